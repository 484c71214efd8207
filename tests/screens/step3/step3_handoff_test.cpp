// Step 3 as the workflow runs it, offscreen with the real engine: three
// photos listed from the test data, a final image in the set's document,
// then the Step 3 window worked as a user works it ("Mild Contrast", a crop,
// "Half Size", Save) and the saved file read back. And the test data's RAW
// photos on the whole road, their saved colours read by Little CMS through
// the profile the file embeds.
#include "app/shell/image_selection_controller.h"
#include "app/shell/image_selection_step3.h"
#include "screens/step3/finish_controller.h"
#include "screens/step3/nyx_image_view.h"
#include "app/common/platform_services.h"
#include "ui_Finish.h"
#include "ui_ImageSelection.h"
#include "screens/step2/adjustment_window.h"
#include "screens/step2/image_adjustment_controller.h"

#include "kit/colour_difference.h"
#include "kit/scratch_dir.h"
#include "progress_headlines.h"
#include "kit/testdata.h"
#include "step3_test_support.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

FinishWindow* finish_window()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<FinishWindow*>(w); f && f->isVisible())
            return f;
    return nullptr;
}

template <class T>
T* child(QWidget* w, const char* name)
{
    return w->findChild<T*>(QString::fromLatin1(name));
}

void choose(QComboBox* c, const QString& prefix)
{
    for (int i = 0; i < c->count(); ++i)
        if (c->itemText(i).startsWith(prefix)) {
            c->setCurrentIndex(i);
            emit c->activated(i);
            return;
        }
    ADD_FAILURE() << "no item " << prefix.toStdString();
}

// Tags read back by exiftool in one run ("-" for a missing one).
std::vector<std::string> exif_tags(const std::string& file, const std::vector<const char*>& tags)
{
    QStringList args{"-s3", "-f"};
    for (const char* t : tags)
        args << QString("-") + t;
    args << QString::fromStdString(file);
    QProcess p;
    p.start("exiftool", args);
    p.waitForFinished(20000);
    std::vector<std::string> out;
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        out.push_back(line.trimmed().toStdString());
    out.resize(tags.size());
    return out;
}

// The platform as a whole-road test starts from: settings of their own that
// skip the merge options, and a save panel that answers `savePath` once,
// then cancels.
void start_road(const std::string& savePath)
{
    auto& defaults = static_cast<MemoryUserDefaults&>(*platform().defaults);
    defaults = MemoryUserDefaults{};
    defaults.setInteger(kSkipMergeOptions, 1);
    auto& panel = static_cast<RecordingSavePanel&>(*platform().savePanel);
    panel = RecordingSavePanel{};
    panel.answers = {savePath, std::nullopt};
}

} // namespace

TEST(Step3Workflow, SaveWritesTheFinishedCroppedHalfSizeImageAndEmptiesTheList)
{
    TV_REQUIRE_TESTDATA(dir, "brackets/sony-rx100m6-autobracket");
    tvkit::ScratchDir out("tv_step3_save");
    RecordingAlertSink alerts;
    auto& panel = static_cast<RecordingSavePanel&>(*platform().savePanel);
    panel = RecordingSavePanel{};
    // A second panel (after a failed save) is cancelled.
    panel.answers = {(out.dir() / "finished").string(), std::nullopt};
    platform().defaults->removeKey(kLastSaveFormat);

    ImageSelectionController window;
    std::vector<std::string> paths;
    for (const char* f : {"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG"})
        paths.push_back((dir / f).string());
    window.addPhotosWithPath(paths);
    // The combined preview's merge names the base photo whose Exif the save
    // copies (Next's merge would name it again).
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy() && !window.combinedPreviewPending(); }, 20000));
    ASSERT_EQ(window.imageCount(), 3);

    // The final image: the middle photo at 16 bits, as the full-resolution
    // pass would leave one.
    ZQHdrImageDocument& doc = window.model().document();
    const auto decoded = window.model().getImageData(doc.photos[1], 0);
    ASSERT_TRUE(decoded);
    const int w = decoded->wImage, h = decoded->hImage;
    const Bytes& photo = *decoded->imageBufData;
    tvtest::set_final_image16(doc, w, h, [&](int x, int y, int c) {
        return static_cast<uint16_t>(photo[(static_cast<size_t>(y) * w + x) * 3 + c] * 257);
    });
    doc.indexBasePhoto = 1;

    int cropW = 0, cropH = 0;
    bool progressClosed = false;
    QTimer::singleShot(0, [&] {
        FinishWindow* f = finish_window();
        ASSERT_TRUE(f);
        // The image's controls wait until its first image shows.
        auto* shown = child<NYXImageView>(f, "imvFinalImage");
        ASSERT_TRUE(QTest::qWaitFor([shown] { return !shown->preparing(); }, 30000));
        choose(child<QComboBox>(f, "cmbContrastPreset"), "Mild Contrast");
        child<QPushButton>(f, "btnToolCrop")->click();
        auto* ratio = child<QCheckBox>(f, "chkCropFixedRatio");
        if (ratio->isChecked())
            ratio->click();
        auto* view = child<NYXImageView>(f, "imvFinalImage");
        tvtest::drag(view, {view->width() / 10, view->height() / 10}, {view->width() * 7 / 10, view->height() * 8 / 10});
        child<QPushButton>(f, "btnCropApply")->click();
        const QString full = child<QComboBox>(f, "cmbSaveSize")->itemText(0);
        std::sscanf(full.toStdString().c_str(), "Full Size (%d x %d)", &cropW, &cropH);
        choose(child<QComboBox>(f, "cmbSaveSize"), "Half Size");
        child<QPushButton>(f, "btnSave")->click();
    });
    Step3Handoff handoff;
    handoff.processed.method = 1;
    window.workflow().showStep3Finish(handoff);
    // Step 3 shows without a loop of its own; the finishing pass and the
    // save run as jobs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.workflow().lastStep3Outcome() >= 0; }, 60000));
    progressClosed = window.workflow().progressWindow() == nullptr;

    EXPECT_TRUE(progressClosed);
    ASSERT_GT(cropW, 0);
    EXPECT_LT(cropW, w);
    const std::string saved = (out.dir() / "finished.jpg").string();
    for (const Alert& a : alerts.alerts())
        ADD_FAILURE() << a.title << ": " << a.message;
    ASSERT_TRUE(std::filesystem::exists(saved));
    // The base photo's Exif, copied by exiftool.
    const auto got = exif_tags(saved, {"ImageWidth", "ImageHeight", "Model", "ExposureTime"});
    const auto base = exif_tags(paths[1], {"Model", "ExposureTime"});
    EXPECT_EQ(got[0], std::to_string(cropW / 2));
    EXPECT_EQ(got[1], std::to_string(cropH / 2));
    EXPECT_EQ(got[2], base[0]);
    EXPECT_EQ(got[3], base[1]);
    EXPECT_EQ(window.imageCount(), 0);
    EXPECT_TRUE(window.model().document().photos.empty());
    EXPECT_EQ(window.workflow().lastStep3Outcome(), static_cast<int>(Step3Outcome::Saved));
    EXPECT_EQ(panel.requests.at(0).proposedName, "DSC08196_" + std::to_string(cropW / 2) + "x" + std::to_string(cropH / 2));
}

// The whole road with the real engine: three photos, Next, Step 2 with its
// defaults, Process, Step 3; back to Step 2 and Process again (the
// full-resolution HDR is reused: no photo is loaded), then "Mild Contrast",
// a crop, "Half Size" and Save.
TEST(Step3Workflow, ProcessBackProcessAgainThenSave)
{
    TV_REQUIRE_TESTDATA(dir, "brackets/sony-rx100m6-autobracket");
    tvkit::ScratchDir out("tv_step3_e2e");
    RecordingAlertSink alerts;
    start_road((out.dir() / "road").string());

    ImageSelectionController window;
    QObject::connect(&window.workflow(), &Workflow::step2Opening, [](ImageAdjustmentController* s2) {
        QTimer::singleShot(0, s2, [s2] { s2->clickProcess(); });
    });
    std::vector<std::string> paths;
    for (const char* f : {"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG"})
        paths.push_back((dir / f).string());
    window.addPhotosWithPath(paths);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy(); }, 20000));

    // Step 3 is worked by a watcher: the first visit goes back, the second
    // finishes and saves.
    int visits = 0;
    // Held by QPointer: the second visit's window may be allocated where the
    // first one was, and a plain pointer would take it for the first.
    QPointer<FinishWindow> seen;
    int cropW = 0, cropH = 0;
    SharedBytes hdrAtFirstVisit;
    std::unique_ptr<NotificationRecorder> secondPass;
    bool processedAgain = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        // Back in Step 2 (which runs again without a new opening): Process.
        ImageAdjustmentController* s2 = window.workflow().step2Controller();
        if (visits == 1 && !processedAgain && s2 && s2->window()->isVisible()) {
            processedAgain = true;
            s2->clickProcess();
            return;
        }
        FinishWindow* f = finish_window();
        if (!f || f == seen)
            return;
        seen = f;
        if (++visits == 1) {
            hdrAtFirstVisit = window.model().document().getMergedHdrFullRes();
            secondPass = std::make_unique<NotificationRecorder>(kProgressReportUpdated);
            child<QPushButton>(f, "btnBack")->click();
            return;
        }
        choose(child<QComboBox>(f, "cmbContrastPreset"), "Mild Contrast");
        child<QPushButton>(f, "btnToolCrop")->click();
        auto* view = child<NYXImageView>(f, "imvFinalImage");
        tvtest::drag(view, {view->width() / 8, view->height() / 8}, {view->width() * 3 / 4, view->height() * 3 / 4});
        child<QPushButton>(f, "btnCropApply")->click();
        std::sscanf(child<QComboBox>(f, "cmbSaveSize")->itemText(0).toStdString().c_str(), "Full Size (%d x %d)",
                    &cropW, &cropH);
        choose(child<QComboBox>(f, "cmbSaveSize"), "Half Size");
        child<QPushButton>(f, "btnSave")->click();
    });
    watcher.start(20);
    window.clickNext();
    // The first visit ends with Back; the second with Save.
    (void)QTest::qWaitFor([&] { return visits >= 2 && window.workflow().lastStep3Outcome() != static_cast<int>(Step3Outcome::Back); },
                    60000);
    watcher.stop();

    EXPECT_EQ(visits, 2);
    EXPECT_EQ(window.workflow().lastStep3Outcome(), static_cast<int>(Step3Outcome::Saved));
    // Processing again after going back loaded no photo: the HDR was reused.
    ASSERT_TRUE(secondPass);
    ASSERT_TRUE(hdrAtFirstVisit);
    for (const std::string& t : tvtest::progress_headlines(*secondPass))
        EXPECT_EQ(t.rfind("Loading", 0), std::string::npos) << t;

    const std::string saved = (out.dir() / "road.jpg").string();
    for (const Alert& a : alerts.alerts())
        if (a.title == "Error")
            ADD_FAILURE() << a.message;
    ASSERT_TRUE(std::filesystem::exists(saved));
    ASSERT_GT(cropW, 0);
    const auto got = exif_tags(saved, {"ImageWidth", "ImageHeight", "Model", "ExposureTime"});
    EXPECT_EQ(got[0], std::to_string(cropW / 2));
    EXPECT_EQ(got[1], std::to_string(cropH / 2));
    EXPECT_EQ(got[2], exif_tags(paths[0], {"Model"})[0]);
    EXPECT_NE(got[3], "-");
    EXPECT_EQ(window.imageCount(), 0);
    EXPECT_TRUE(window.model().document().photos.empty());
    EXPECT_EQ(window.workflow().step2Controller(), nullptr);
    EXPECT_TRUE(window.ui().btnBrowse->isEnabled());
}

namespace {

// exiftool's output for these arguments and the file (binary with -b).
std::string exiftool_output(QStringList arguments, const std::string& file)
{
    arguments << QString::fromStdString(file);
    QProcess p;
    p.start("exiftool", arguments);
    p.waitForFinished(20000);
    return p.readAllStandardOutput().toStdString();
}

struct RawRoad {
    const char* name;
    const char* file;
    const char* saveAs;         // the name typed in the save panel; its extension picks the format
    const char* colorSpace;     // the saved Exif ColorSpace as exiftool -n prints it, "" for none
};

void PrintTo(const RawRoad& r, std::ostream* os) { *os << r.name; }

// The CR2 says ColorSpace sRGB, which the saved file keeps; the DNG says
// none, and the saved file adds none (its profile says it).
const RawRoad kRawRoads[] = {
    {"cr2_jpeg", "raw/canon-eos30d-IMG_5952.CR2", "road.jpg", "1"},
    {"cr2_tiff", "raw/canon-eos30d-IMG_5952.CR2", "road.tif", "1"},
    {"dng_jpeg", "raw/canon-kissx4-colorchart.dng", "road.jpg", ""},
    {"dng_tiff", "raw/canon-kissx4-colorchart.dng", "road.tif", ""},
};

struct RawSetColours : ::testing::TestWithParam<RawRoad> {};

} // namespace

// A RAW photo, developed into sRGB, on the whole road: listed, Next, Step 2
// with its defaults, Process, Step 3 saved at half size as JPEG or as a
// 16-bit TIFF. One profile from listing to saving: the set's, the one
// Steps 2 and 3 show through and the saved file's are the application's
// sRGB profile. Every method works on the developed samples as they are,
// so the colours they stand for are the samples read as sRGB; read through
// the profile the file embeds, a viewer shows the same. Under the Adobe
// RGB (1998) label RAW sets had, CIEDE2000 means were 2.9 (CR2) and 3.2
// (DNG), 4.2 to 4.7 on the saturated pixels, and ColorSpace said 65535.
TEST_P(RawSetColours, TheSavedFileShowsTheDevelopedColours)
{
    const RawRoad& road = GetParam();
    TV_REQUIRE_TESTDATA(photo, road.file);
    if (exiftool_output({"-ver"}, "").empty())
        GTEST_SKIP() << "exiftool is not installed: the saved file's profile and tags cannot be read";
    tvkit::ScratchDir out("tv_raw_road");
    RecordingAlertSink alerts;
    const std::filesystem::path saved = out.dir() / road.saveAs;
    start_road(saved.string());

    Bytes srgb;
    ASSERT_GT(application_profile(0, &srgb), 0);
    auto profile_of = [](const SharedBytes& p) { return p ? *p : Bytes{}; };

    ImageSelectionController window;
    Bytes step2Profile, step3Profile;
    QObject::connect(&window.workflow(), &Workflow::step2Opening, [&](ImageAdjustmentController* s2) {
        step2Profile = profile_of(s2->profileData());
        QTimer::singleShot(0, s2, [s2] { s2->clickProcess(); });
    });
    window.addPhotosWithPath({photo.string()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy() && !window.combinedPreviewPending(); }, 60000));
    ASSERT_EQ(window.imageCount(), 1);
    EXPECT_TRUE(window.model().document().description.profile == srgb) << "the set's profile is not sRGB";

    QPointer<FinishWindow> seen;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        FinishWindow* f = finish_window();
        if (!f || f == seen)
            return;
        seen = f;
        const auto& meta = window.model().document().getMetadataDico();
        if (const auto it = meta.find(kColorSyncProfileData); it != meta.end())
            step3Profile = profile_of(it->second);
        choose(child<QComboBox>(f, "cmbSaveSize"), "Half Size");
        child<QPushButton>(f, "btnSave")->click();
    });
    watcher.start(20);
    window.clickNext();
    (void)QTest::qWaitFor([&] { return window.workflow().lastStep3Outcome() >= 0; }, 180000);
    watcher.stop();
    // (A question, such as whether to reduce noise, takes its default.)
    for (const Alert& a : alerts.alerts())
        if (a.title == "Error")
            ADD_FAILURE() << a.message;
    ASSERT_EQ(window.workflow().lastStep3Outcome(), static_cast<int>(Step3Outcome::Saved));
    ASSERT_TRUE(std::filesystem::exists(saved));
    EXPECT_TRUE(step2Profile == srgb) << "Step 2 shows through another profile";
    EXPECT_TRUE(step3Profile == srgb) << "Step 3 shows through another profile";

    const std::string embedded = exiftool_output({"-b", "-ICC_Profile"}, saved.string());
    const Bytes icc(embedded.begin(), embedded.end());
    EXPECT_TRUE(icc == srgb) << "the saved file embeds another profile";
    std::vector<uint8_t> pixels;
    int w = 0, h = 0, bits = 8;
    const bool jpeg = saved.extension() == ".jpg";
    ASSERT_TRUE(jpeg ? tvkit::decode_jpeg_scaled(saved, 1, pixels, w, h) : tvkit::read_rgb_tiff(saved, pixels, w, h, bits));
    EXPECT_EQ(bits, jpeg ? 8 : 16);
    const tvkit::ImageView image = bits == 16
                                       ? tvkit::ImageView::u16(reinterpret_cast<const uint16_t*>(pixels.data()), w, h, 3)
                                       : tvkit::ImageView::u8(pixels.data(), w, h, 3);
    const tvkit::ColourDifference d = tvkit::difference_through_profile(image, icc);
    ASSERT_TRUE(d.read) << "Little CMS cannot read the saved file's profile";
    EXPECT_LE(d.mean, 0.5) << "largest " << d.max;
    ASSERT_GT(d.saturatedPixels, 0);
    EXPECT_LE(d.saturatedMean, 0.5) << "largest " << d.saturatedMax << " over " << d.saturatedPixels << " pixels";

    // The tags agree with the profile.
    EXPECT_NE(exiftool_output({"-s3", "-ProfileDescription"}, saved.string()).find("sRGB"), std::string::npos);
    std::string space = exiftool_output({"-s3", "-n", "-ExifIFD:ColorSpace"}, saved.string());
    space.erase(space.find_last_not_of("\n") + 1);
    EXPECT_EQ(space, road.colorSpace);
}

INSTANTIATE_TEST_SUITE_P(TestData, RawSetColours, ::testing::ValuesIn(kRawRoads),
                         [](const ::testing::TestParamInfo<RawRoad>& i) { return std::string(i.param.name); });
