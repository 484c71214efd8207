// The real save panel of Step 3, driven offscreen as a user drives it: the
// formats are the chooser's type filter, the "Open with" controls show
// below it, a chosen or typed TIFF is written as a 16-bit TIFF (read back
// with libtiff), and the chosen application is started with the saved file
// (a fake application: a script that writes down its arguments, started by
// the workspace with an argument list).
#include "screens/step3/finish_controller.h"
#include "app/common/platform_services.h"
#include "app/common/saving_with_metadata.h"
#include "ui_Finish.h"

#include "kit/scratch_dir.h"
#include "step3_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFile>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <ostream>

using namespace tv;

namespace {

struct PanelCase {
    const char* name;
    bool chooseTiffInFilter; // else the JPEG filter stays and the name is typed
    const char* typedName;   // nullptr: the proposed name as the panel shows it
    bool typedByKeys;        // typed key by key (else set at once, no edit seen)
    const char* filterAfterTyping;
    bool openWith;
    const char* savedName;
};

void PrintTo(const PanelCase& c, std::ostream* os) { *os << c.name; }

// The sample (x, y, c) of the final image.
uint16_t sample(int x, int y, int c) { return static_cast<uint16_t>(x * 97 + y * 31 + c * 1000 + 500); }

// Restores a platform service when the test ends.
template <class T>
struct Swap {
    Swap(T*& slot, T* replacement) : slot_(slot), previous_(slot) { slot_ = replacement; }
    ~Swap() { slot_ = previous_; }
    T*& slot_;
    T* previous_;
};

struct SavePanelTest : ::testing::TestWithParam<PanelCase> {};

} // namespace

TEST_P(SavePanelTest, WritesWhatWasChosenAndOpensItWithTheApplication)
{
    const PanelCase& c = GetParam();
    tvkit::ScratchDir dir("tv_save_panel");
    // A fake application and its desktop entry.
    const std::string opened = dir.path("opened.txt").string();
    const std::string program = dir.path("fake-viewer").string();
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir.path("apps"));
    std::ofstream(dir.path("apps/fake-viewer.desktop"))
        << "[Desktop Entry]\nType=Application\nName=Fake Viewer\nExec=" << program
        << " %f\nMimeType=image/tiff;image/jpeg;\n";

    QtSavePanel panel;
    QtWorkspace workspace;
    Swap<SavePanel> usePanel(platform().savePanel, &panel);
    Swap<Workspace> useWorkspace(platform().workspace, &workspace);
    UserDefaults& defaults = *platform().defaults;
    defaults.removeKey(kLastSaveFormat); // JPEG preselected
    defaults.removeKey(kCheckOpenSavedImage);
    defaults.setString(kLastSaveDirectory, dir.dir().string());

    ZQHdrImageDocument doc;
    tvtest::set_final_image16(doc, 600, 400, sample);
    doc.working = {600, 400, 3, 16}; // as the full-resolution pass leaves it
    FinishController finish;
    finish.setApplicationFolders({dir.path("apps").string()});
    finish.setPointerToZQDoc(&doc);
    Ui::Finish& u = finish.ui();

    bool driven = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* chooser = modal ? modal->findChild<QFileDialog*>() : nullptr;
        if (!chooser || driven)
            return;
        driven = true;
        auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!name) {
            ADD_FAILURE() << "no file name field";
            chooser->reject();
            return;
        }
        EXPECT_EQ(chooser->nameFilters(), (QStringList{"TIFF 16-bit (*.tif)", "JPEG (*.jpg)"}));
        EXPECT_EQ(chooser->selectedNameFilter(), "JPEG (*.jpg)");
        EXPECT_EQ(name->text(), "IMG_9_600x400.jpg");
        // The accessory shows, with its height, inside the panel.
        const QRect accessory(u.accessorySaveView->mapTo(modal, QPoint(0, 0)), u.accessorySaveView->size());
        EXPECT_TRUE(u.chkOpenSaved->isVisible());
        EXPECT_TRUE(u.cmbApp->isVisible());
        EXPECT_GE(accessory.height(), u.chkOpenSaved->sizeHint().height());
        EXPECT_TRUE(modal->rect().contains(accessory)) << accessory.y() << " + " << accessory.height();
        EXPECT_EQ(u.cmbApp->itemText(0), "Fake Viewer");

        if (c.chooseTiffInFilter) {
            // The type popup, as the user works it: the name follows.
            auto* types = chooser->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            if (types) {
                types->setCurrentIndex(0);
                emit types->activated(0);
            } else {
                chooser->selectNameFilter(QStringLiteral("TIFF 16-bit (*.tif)"));
            }
            EXPECT_EQ(name->text(), "IMG_9_600x400.tif");
        }
        if (c.typedName && c.typedByKeys) {
            name->clear();
            QTest::keyClicks(name, QString::fromLatin1(c.typedName));
        } else if (c.typedName) {
            name->setText(QString::fromLatin1(c.typedName));
        }
        EXPECT_EQ(chooser->selectedNameFilter().toStdString(), c.filterAfterTyping);
        if (c.typedName) {
            EXPECT_EQ(name->text().toStdString(), c.typedName);
        }
        if (c.openWith) {
            u.chkOpenSaved->click();
            EXPECT_TRUE(u.cmbApp->isEnabled());
        }
        QTest::keyClick(name, Qt::Key_Return); // Save
    });
    driver.start(10);
    const std::optional<std::string> path = finish.pathToSave("/photos/IMG_9_600x400.CR2");
    driver.stop();
    ASSERT_TRUE(driven);
    const std::string expected = dir.path(c.savedName).string();
    ASSERT_EQ(path, std::optional<std::string>(expected));
    // The accessory went back to the window, hidden.
    EXPECT_EQ(u.accessorySaveView->parentWidget(), finish.window());
    EXPECT_FALSE(u.accessorySaveView->isVisible());

    // Saved as the workflow saves it.
    MivoMiscUtils utils(saving_services());
    utils.setImageDimsFrom(doc.imageDimsData());
    SaveSettingsDico settings;
    settings.settingsMethod = 1;
    ASSERT_EQ(utils.saveProcessedImage(doc.getFinalImageFullRes().get(), *path, finish.openInAppPath(), &settings).code,
              kSaveDone);

    TIFF* tif = TIFFOpen(path->c_str(), "r");
    ASSERT_NE(tif, nullptr) << "not a TIFF: " << *path;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, spp = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    EXPECT_EQ(width, 600u);
    EXPECT_EQ(height, 400u);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(spp, 3);
    std::vector<uint16_t> row(static_cast<size_t>(TIFFScanlineSize(tif)) / 2);
    for (uint32_t y : {0u, 199u, 399u}) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
        for (int x : {0, 321, 599})
            for (int s = 0; s < 3; ++s)
                EXPECT_EQ(row[static_cast<size_t>(x) * 3 + s], sample(x, static_cast<int>(y), s)) << x << "," << y;
    }
    TIFFClose(tif);

    if (c.openWith) {
        EXPECT_EQ(finish.openInAppPath(), dir.path("apps/fake-viewer.desktop").string());
        QFile args(QString::fromStdString(opened));
        QTRY_VERIFY_WITH_TIMEOUT(args.exists() && args.size() > 0, 10000);
        ASSERT_TRUE(args.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(args.readAll()).trimmed().toStdString(), expected);
    } else {
        EXPECT_EQ(finish.openInAppPath(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Step3, SavePanelTest,
    ::testing::Values(
        PanelCase{"TiffChosenAndOpened", true, nullptr, false, "TIFF 16-bit (*.tif)", true, "IMG_9_600x400.tif"},
        // The name set without an edit leaves the filter at JPEG: the
        // typed extension still decides.
        PanelCase{"TiffTyped", false, "typed.tif", false, "JPEG (*.jpg)", false, "typed.tif"},
        // Typed by the user, in capitals, past the extension: the filter
        // follows as soon as the name ends in .TIF, keeps TIFF after it, and
        // the name stays as typed.
        PanelCase{"TiffTypedByKeys", false, "keyed.TIFF", true, "TIFF 16-bit (*.tif)", false, "keyed.tif"}),
    [](const ::testing::TestParamInfo<PanelCase>& p) { return std::string(p.param.name); });
