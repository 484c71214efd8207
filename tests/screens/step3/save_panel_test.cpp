// The real save panel of Step 3, driven offscreen as a user drives it: the
// formats are the chooser's type filter, the "Open with" controls show
// below it, a chosen or typed TIFF is written as a 16-bit TIFF (read back
// with libtiff), and the chosen application is started with the saved file
// (a fake application: a script that writes down its arguments, started by
// the workspace with an argument list). The folder it opens in, what it
// shows of the folder's files, the panel kept between runs, the names too
// long for the file system, and the size and columns it keeps, each
// readable.
#include "screens/step3/finish_controller.h"
#include "app/common/platform_services.h"
#include "app/common/saving_with_metadata.h"
#include "ui_Finish.h"

#include "kit/event_wait.h"
#include "kit/scratch_dir.h"
#include "step3_test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFile>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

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

// Works the save panel's chooser as the user would, once it shows; a panel
// the drive leaves open is cancelled.
class ChooserDriver {
public:
    using Drive = std::function<void(QWidget* panel, QFileDialog* chooser, QLineEdit* name)>;
    explicit ChooserDriver(Drive drive) : drive_(std::move(drive))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { step(); });
        timer_.start(10);
    }
    bool driven() const { return driven_; }

private:
    void step()
    {
        QWidget* modal = QApplication::activeModalWidget();
        auto* chooser = modal ? modal->findChild<QFileDialog*>() : nullptr;
        if (!chooser || driven_)
            return;
        driven_ = true;
        timer_.stop();
        auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!name) {
            ADD_FAILURE() << "no file name field";
            chooser->reject();
            return;
        }
        drive_(modal, chooser, name);
        if (QApplication::activeModalWidget() == modal)
            chooser->reject();
    }
    Drive drive_;
    QTimer timer_;
    bool driven_ = false;
};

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

    ChooserDriver driver([&](QWidget* modal, QFileDialog* chooser, QLineEdit* name) {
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
    const std::optional<std::string> path = finish.pathToSave("/photos/IMG_9_600x400.CR2");
    ASSERT_TRUE(driver.driven());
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
        ASSERT_TRUE(tvkit::eventually([&] { return args.exists() && args.size() > 0; }));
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

namespace {

// Runs the real save panel on `request`, worked by `drive`. The answer, or
// nothing when cancelled.
std::optional<SavePanelAnswer> run_panel(const SavePanelRequest& request, const ChooserDriver::Drive& drive)
{
    ChooserDriver driver(drive);
    QtSavePanel panel;
    const std::optional<SavePanelAnswer> answer = panel.run(nullptr, request, nullptr);
    EXPECT_TRUE(driver.driven());
    return answer;
}

const std::vector<SaveFileType> kPhotoTypes = {{"TIFF 16-bit", "tif"}, {"JPEG", "jpg"}};

} // namespace

// The photo's save panel opens in its folder, also after the preset folder
// was visited in Step 2; a folder since removed (or a Documents folder never
// made) opens its nearest parent, never the folder visited last.
TEST(SavePanelFolder, AMissingFolderOpensItsParentNotTheFolderVisitedLast)
{
    tvkit::ScratchDir dir("tv_save_folder");
    std::filesystem::create_directories(dir.path("presets"));
    std::filesystem::create_directories(dir.path("home/Pictures"));
    // Step 2's "Save Preset..." panel, visited and closed.
    QTimer::singleShot(0, [] {
        if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()))
            d->reject();
    });
    QFileDialog::getSaveFileName(nullptr, QString(), QString::fromStdString(dir.path("presets/My preset").string()),
                                 QStringLiteral("*.xmp *.XMP"), nullptr, QFileDialog::DontUseNativeDialog);

    struct Case {
        std::string folder;
        std::filesystem::path opens;
    };
    const Case cases[] = {
        {dir.path("home/Pictures").string(), dir.path("home/Pictures")},
        {dir.path("home/Documents").string(), dir.path("home")},
        {dir.path("home/Gone/Deeper").string(), dir.path("home")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        SavePanelRequest request;
        request.directory = c.folder;
        request.proposedName = "IMG_1_600x400";
        request.fileTypes = kPhotoTypes;
        request.selectedFileType = 1;
        const auto answer = run_panel(request, [&](QWidget*, QFileDialog* chooser, QLineEdit* name) {
            EXPECT_EQ(chooser->directory().absolutePath().toStdString(), c.opens.string());
            QTest::keyClick(name, Qt::Key_Return); // Enter saves where it opened
        });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->path, (c.opens / "IMG_1_600x400.jpg").string());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path("presets")));
}

namespace {

struct NameCase {
    const char* name;
    std::string typed;
    int fileType;       // the type chosen in the filter
    size_t savedBytes;  // the name's bytes with the extension it is saved with
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

std::string repeated(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct OverlongName : ::testing::TestWithParam<NameCase> {};

} // namespace

// A name the file system cannot hold (255 bytes on the file systems of a
// Linux home) turns Save off with the reason shown under the chooser, and
// Enter keeps the panel open; at the limit the name is saved. Bytes count,
// not characters ("é" is two), and so does the extension the caller adds.
TEST_P(OverlongName, SaysWhyAndIsNotSavedPastTheLimit)
{
    const NameCase& c = GetParam();
    tvkit::ScratchDir dir("tv_save_name");
    ASSERT_EQ(::pathconf(dir.dir().c_str(), _PC_NAME_MAX), 255) << "a file system with another name limit";
    const bool tooLong = c.savedBytes > 255;
    SavePanelRequest request;
    request.directory = dir.dir().string();
    request.proposedName = "IMG_1_600x400";
    request.fileTypes = kPhotoTypes;
    request.selectedFileType = c.fileType;
    const auto answer = run_panel(request, [&](QWidget* panel, QFileDialog* chooser, QLineEdit* name) {
        name->setText(QString::fromStdString(c.typed));
        auto* reason = panel->findChild<QLabel*>(QStringLiteral("lblNameTooLong"));
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(reason->isVisibleTo(panel), tooLong);
        if (tooLong) {
            EXPECT_EQ(reason->text().toStdString(),
                      "The name is longer than the file system allows: " + std::to_string(c.savedBytes) +
                          " bytes, where 255 is the most.");
        }
        auto* buttons = chooser->findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        EXPECT_EQ(buttons->button(QDialogButtonBox::Save)->isEnabled(), !tooLong);
        QTest::keyClick(name, Qt::Key_Return);
    });
    EXPECT_EQ(answer.has_value(), !tooLong);
    if (answer) {
        EXPECT_EQ(answer->path, dir.path(c.typed).string());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Step3, OverlongName,
    ::testing::Values(NameCase{"AtTheLimit", repeated("a", 251) + ".jpg", 1, 255},
                      NameCase{"OneByteOver", repeated("a", 252) + ".jpg", 1, 256},
                      // Saved with ".tif" added: 252 + 4.
                      NameCase{"OverWithTheAddedExtension", repeated("a", 252), 0, 256},
                      NameCase{"AtTheLimitWithTheAddedExtension", repeated("a", 251), 0, 255},
                      // 130 characters, which the chooser alone lets through.
                      NameCase{"TwoByteCharacters", repeated("\xc3\xa9", 126) + ".jpg", 1, 256}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return std::string(p.param.name); });

// What the panel shows for a file comes from its name alone: a file whose
// name does not tell its type is not opened to find out (Qt's own icons
// and types read the start of each such file on the main thread, which
// held the panel's first frame on a busy disk). A PDF under an unknown
// extension is listed by that extension.
TEST(SavePanelFolder, ListsFilesByTheirNamesWithoutReadingThem)
{
    tvkit::ScratchDir dir("tv_save_listing");
    std::ofstream(dir.path("notes.data")) << "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< >>\nendobj\n";
    std::filesystem::create_directories(dir.path("Album"));
    SavePanelRequest request; // no file types: every file shows
    request.directory = dir.dir().string();
    request.proposedName = "IMG_1_600x400";
    run_panel(request, [&](QWidget*, QFileDialog* chooser, QLineEdit*) {
        auto* model = chooser->findChild<QFileSystemModel*>();
        ASSERT_NE(model, nullptr);
        const QString file = QString::fromStdString(dir.path("notes.data").string());
        const QString folder = QString::fromStdString(dir.path("Album").string());
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->index(file).isValid() && model->index(folder).isValid(); }));
        EXPECT_EQ(model->type(model->index(file)).toStdString(), "data File");
        EXPECT_EQ(model->type(model->index(folder)).toStdString(), "Folder");
    });
}

// The panel is built once: a second run shows the same chooser, and the
// chooser outlives the run (letting it go writes Qt's dialog settings and
// waits for the disk). Readied on a folder, it has listed it before it
// opens.
TEST(SavePanelFolder, TheChooserIsKeptAndReadiedBeforeItOpens)
{
    tvkit::ScratchDir dir("tv_save_ready");
    std::ofstream(dir.path("IMG_0.jpg")) << "x";
    QtSavePanel panel;
    panel.prepare(dir.dir().string());
    // The chooser of a panel not shown, and the number of files it lists
    // in the folder.
    const auto readied = [&]() -> QFileDialog* {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* chooser = w->findChild<QFileDialog*>(); chooser && !w->isVisible())
                return chooser;
        return nullptr;
    };
    const auto listed = [&](QFileDialog* chooser) {
        auto* model = chooser->findChild<QFileSystemModel*>();
        return model ? model->rowCount(model->index(QString::fromStdString(dir.dir().string()))) : 0;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return readied() && listed(readied()) == 1; }));
    QPointer<QFileDialog> first = readied();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        SavePanelRequest request;
        request.directory = dir.dir().string();
        request.directoryExists = true;
        request.proposedName = "IMG_1_600x400";
        request.fileTypes = kPhotoTypes;
        request.selectedFileType = 1; // JPEG: the photo shows
        ChooserDriver driver([&](QWidget*, QFileDialog* chooser, QLineEdit*) {
            EXPECT_EQ(chooser, first.data());
            EXPECT_EQ(chooser->directory().absolutePath().toStdString(), dir.dir().string());
            EXPECT_EQ(listed(chooser), 1);
            chooser->reject();
        });
        EXPECT_FALSE(panel.run(nullptr, request, nullptr));
        EXPECT_TRUE(driver.driven());
        EXPECT_FALSE(first.isNull());
    }
}

// A name limit the caller read off the main thread is the one the panel
// holds names to, in the folder it was read for.
TEST(SavePanelFolder, HoldsNamesToTheLimitTheCallerRead)
{
    tvkit::ScratchDir dir("tv_save_limit");
    SavePanelRequest request;
    request.directory = dir.dir().string();
    request.directoryExists = true;
    request.nameLimit = 20;
    request.proposedName = "IMG_1_600x400";
    request.fileTypes = kPhotoTypes;
    request.selectedFileType = 1;
    const auto answer = run_panel(request, [&](QWidget* panel, QFileDialog*, QLineEdit* name) {
        name->setText(QStringLiteral("twenty-one-bytes1.jpg"));
        auto* reason = panel->findChild<QLabel*>(QStringLiteral("lblNameTooLong"));
        ASSERT_NE(reason, nullptr);
        EXPECT_TRUE(reason->isVisibleTo(panel));
        EXPECT_EQ(reason->text().toStdString(),
                  "The name is longer than the file system allows: 21 bytes, where 20 is the most.");
        QTest::keyClick(name, Qt::Key_Return); // refused: the panel stays
    });
    EXPECT_FALSE(answer);
}

namespace {

// The panel's file list in detail, and what a column needs to show its
// header and every item whole.
struct FileList {
    QTreeView* view = nullptr;
    int needed(int column) const
    {
        const QAbstractItemView* items = view; // the tree view hides the measure of its items
        return std::max(view->header()->sectionSizeHint(column), items->sizeHintForColumn(column));
    }
    // The width of a column that shows on screen.
    int shown(int column) const
    {
        const int start = view->header()->sectionViewportPosition(column);
        const int end = std::min(start + view->header()->sectionSize(column), view->viewport()->width());
        return std::max(0, end - std::max(0, start));
    }
};

FileList file_list(QWidget* panel) { return {panel->findChild<QTreeView*>(QStringLiteral("treeView"))}; }

// A size as GoogleTest prints it.
std::pair<int, int> dims(QSize s) { return {s.width(), s.height()}; }

} // namespace

// Opened again, in the same session or the next, the panel has the size and
// the column widths the user left it with (made anew from its contents,
// the second opening was 606 x 714 where the first had been 642 x 474).
TEST(SavePanelLayout, OpenedAgainKeepsTheSizeAndColumnsTheUserLeft)
{
    tvkit::ScratchDir dir("tv_save_layout");
    MemoryUserDefaults defaults;
    Swap<UserDefaults> useDefaults(platform().defaults, &defaults);
    QWidget step3;
    step3.resize(1000, 700);
    step3.show();
    SavePanelRequest request;
    request.directory = dir.dir().string();
    request.directoryExists = true;
    request.proposedName = "IMG_1_600x400";
    request.fileTypes = kPhotoTypes;
    request.selectedFileType = 1;

    QSize own, left;
    int nameOwn = 0, nameLeft = 0, typeOwn = 0;
    const auto openedAs = [&](QtSavePanel& panel, const std::function<void(QWidget*, const FileList&)>& work) {
        ChooserDriver driver([&](QWidget* modal, QFileDialog* chooser, QLineEdit*) {
            const FileList list = file_list(modal);
            ASSERT_NE(list.view, nullptr);
            work(modal, list);
            chooser->reject();
        });
        EXPECT_FALSE(panel.run(&step3, request, nullptr));
        EXPECT_TRUE(driver.driven());
    };
    QtSavePanel panel;
    openedAs(panel, [&](QWidget* modal, const FileList& list) {
        own = modal->size();
        nameOwn = list.view->header()->sectionSize(0);
        typeOwn = list.view->header()->sectionSize(2);
        left = modal->size() + QSize(150, 90);
        modal->resize(left);
        nameLeft = list.view->header()->sectionSize(0) + 60;
        list.view->header()->resizeSection(0, nameLeft);
    });
    for (int opening = 2; opening <= 3; ++opening)
        openedAs(panel, [&](QWidget* modal, const FileList& list) {
            SCOPED_TRACE(opening);
            EXPECT_EQ(dims(modal->size()), dims(left));
            EXPECT_EQ(list.view->header()->sectionSize(0), nameLeft);
        });
    // The next session's panel.
    QtSavePanel later;
    openedAs(later, [&](QWidget* modal, const FileList& list) {
        EXPECT_EQ(dims(modal->size()), dims(left));
        EXPECT_EQ(list.view->header()->sectionSize(0), nameLeft);
    });
    // Sizes that cannot be used are not: the panel's own ones then. The
    // chooser lays itself out anew in each panel, from a listing of its
    // places that arrives while it opens: its own size and its columns come
    // out some pixels apart from one panel to the next, the more so on a
    // loaded machine (2 px of height; Name cut to its readable width by a
    // list that showed 14 px narrower for a moment; 29 px of width and the
    // Type column 64 px against 56, seen under a full test run). A panel of
    // the stored sizes is told from its own by far more: a height of 1e9 cut
    // to the screen, a Type column of 170 px.
    defaults.setNumbers(kWindowSizeSavePanel, {-5.0, 1e9});
    defaults.setNumbers(kSavePanelColumnWidths, {0.0, 80.0, 170.0, 90.0});
    QtSavePanel damaged;
    openedAs(damaged, [&](QWidget* modal, const FileList& list) {
        constexpr int kColumnSettles = 16;
        EXPECT_NEAR(modal->width(), own.width(), own.width() / 8);
        EXPECT_NEAR(modal->height(), own.height(), own.height() / 8);
        EXPECT_NEAR(list.view->header()->sectionSize(0), nameOwn, own.width() / 8);
        EXPECT_NEAR(list.view->header()->sectionSize(2), typeOwn, kColumnSettles);
    });
}

// At its smallest the panel shows every column of its file list, each
// with its header and its texts whole (a 17 MB photo's size showed
// "17....MiB", a date "16 Dec...:52:06"), and the places beside it.
TEST(SavePanelLayout, EveryColumnIsReadableAtTheSmallestSize)
{
    tvkit::ScratchDir dir("tv_save_columns");
    {
        std::ofstream(dir.path("IMG_0001.jpg")) << "x";
    }
    std::filesystem::resize_file(dir.path("IMG_0001.jpg"), 18200000); // sparse: 17.36 MiB
    std::ofstream(dir.path("notes.tiff")) << "x";
    std::filesystem::create_directories(dir.path("Album"));
    MemoryUserDefaults defaults;
    Swap<UserDefaults> useDefaults(platform().defaults, &defaults);
    SavePanelRequest request;
    request.directory = dir.dir().string();
    request.directoryExists = true;
    request.proposedName = "IMG_1_600x400"; // no file types: every file shows
    run_panel(request, [&](QWidget* modal, QFileDialog* chooser, QLineEdit*) {
        const FileList list = file_list(modal);
        ASSERT_NE(list.view, nullptr);
        auto* model = chooser->findChild<QFileSystemModel*>();
        ASSERT_NE(model, nullptr);
        ASSERT_TRUE(tvkit::eventually([&] { return model->rowCount(list.view->rootIndex()) == 3; }));
        modal->resize(modal->minimumSize());
        ASSERT_TRUE(tvkit::eventually([&] { return list.view->viewport()->width() <= modal->width(); }));
        QApplication::processEvents();
        for (int c = 0; c < 4; ++c) {
            SCOPED_TRACE(list.view->model()->headerData(c, Qt::Horizontal).toString().toStdString());
            EXPECT_FALSE(list.view->header()->isSectionHidden(c));
            EXPECT_GE(list.shown(c), list.needed(c));
        }
        auto* places = modal->findChild<QListView*>(QStringLiteral("sidebar"));
        ASSERT_NE(places, nullptr);
        EXPECT_GE(places->viewport()->width(), static_cast<const QAbstractItemView*>(places)->sizeHintForColumn(0));
    });
}
