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
#include "kit/icc_kinds.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"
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

// What one set's road from listing to saving showed and saved.
struct Road {
    Bytes setProfile, step2Profile, step3Profile; // the profile each step shows through
    bool saved = false;
    Bytes icc;        // the saved file's profile, as exiftool extracts it
    std::string colorSpace; // its Exif ColorSpace as exiftool -n prints it, "" for none
    std::vector<uint8_t> pixels; // its samples (16-bit ones in the machine's order)
    int width = 0, height = 0, bits = 8;
};

Bytes profile_of(const SharedBytes& p) { return p ? *p : Bytes{}; }

// The photos on the whole road: listed, Next, Step 2 with its defaults,
// Process, Step 3 saved at half size under `saved` (its extension picks JPEG
// or 16-bit TIFF), the saved file read back by exiftool and libjpeg or
// libtiff.
Road run_road(const std::vector<std::string>& photos, const std::filesystem::path& saved)
{
    Road road;
    RecordingAlertSink alerts;
    start_road(saved.string());
    ImageSelectionController window;
    QObject::connect(&window.workflow(), &Workflow::step2Opening, [&](ImageAdjustmentController* s2) {
        road.step2Profile = profile_of(s2->profileData());
        QTimer::singleShot(0, s2, [s2] { s2->clickProcess(); });
    });
    window.addPhotosWithPath(photos);
    if (!QTest::qWaitFor([&] { return !window.busy() && !window.combinedPreviewPending(); }, 60000) ||
        window.imageCount() != static_cast<int>(photos.size())) {
        ADD_FAILURE() << "the photos were not listed";
        return road;
    }
    road.setProfile = window.model().document().description.profile;

    QPointer<FinishWindow> seen;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        FinishWindow* f = finish_window();
        if (!f || f == seen)
            return;
        seen = f;
        const auto& meta = window.model().document().getMetadataDico();
        if (const auto it = meta.find(kColorSyncProfileData); it != meta.end())
            road.step3Profile = profile_of(it->second);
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
    road.saved = window.workflow().lastStep3Outcome() == static_cast<int>(Step3Outcome::Saved) &&
                 std::filesystem::exists(saved);
    if (!road.saved)
        return road;
    const std::string embedded = exiftool_output({"-b", "-ICC_Profile"}, saved.string());
    road.icc.assign(embedded.begin(), embedded.end());
    road.colorSpace = exiftool_output({"-s3", "-n", "-ExifIFD:ColorSpace"}, saved.string());
    road.colorSpace.erase(road.colorSpace.find_last_not_of("\n") + 1);
    const bool jpeg = saved.extension() == ".jpg";
    EXPECT_TRUE(jpeg ? tvkit::decode_jpeg_scaled(saved, 1, road.pixels, road.width, road.height)
                     : tvkit::read_rgb_tiff(saved, road.pixels, road.width, road.height, road.bits));
    EXPECT_EQ(road.bits, jpeg ? 8 : 16);
    return road;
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
    const RawRoad& c = GetParam();
    TV_REQUIRE_TESTDATA(photo, c.file);
    if (exiftool_output({"-ver"}, "").empty())
        GTEST_SKIP() << "exiftool is not installed: the saved file's profile and tags cannot be read";
    tvkit::ScratchDir out("tv_raw_road");
    Bytes srgb;
    ASSERT_GT(application_profile(0, &srgb), 0);

    const Road road = run_road({photo.string()}, out.dir() / c.saveAs);
    EXPECT_TRUE(road.setProfile == srgb) << "the set's profile is not sRGB";
    ASSERT_TRUE(road.saved);
    EXPECT_TRUE(road.step2Profile == srgb) << "Step 2 shows through another profile";
    EXPECT_TRUE(road.step3Profile == srgb) << "Step 3 shows through another profile";
    EXPECT_TRUE(road.icc == srgb) << "the saved file embeds another profile";
    const tvkit::ImageView image =
        road.bits == 16 ? tvkit::ImageView::u16(reinterpret_cast<const uint16_t*>(road.pixels.data()), road.width,
                                                road.height, 3)
                        : tvkit::ImageView::u8(road.pixels.data(), road.width, road.height, 3);
    const tvkit::ColourDifference d = tvkit::difference_through_profile(image, road.icc);
    ASSERT_TRUE(d.read) << "Little CMS cannot read the saved file's profile";
    EXPECT_LE(d.mean, 0.5) << "largest " << d.max;
    ASSERT_GT(d.saturatedPixels, 0);
    EXPECT_LE(d.saturatedMean, 0.5) << "largest " << d.saturatedMax << " over " << d.saturatedPixels << " pixels";

    // The tags agree with the profile.
    EXPECT_NE(tvkit::profile_description(road.icc).find("sRGB"), std::string::npos);
    EXPECT_EQ(road.colorSpace, c.colorSpace);
}

INSTANTIATE_TEST_SUITE_P(TestData, RawSetColours, ::testing::ValuesIn(kRawRoads),
                         [](const ::testing::TestParamInfo<RawRoad>& i) { return std::string(i.param.name); });

// Camera JPEGs and TIFFs on the whole road, their Exif written by the test
// kit: a set of two photos (1/100 s and 1/25 s) listed, processed and saved
// as RawSetColours does. A camera set to Adobe RGB (1998) writes ColorSpace
// "uncalibrated" and the interoperability index "R03" and no profile: the
// set is described with the application's Adobe RGB (1998) profile, Steps 2
// and 3 show through it and the saved file embeds it, with the copied
// "uncalibrated" beside it. A photo's own profile wins over its Exif, and
// the saved ColorSpace says that profile's space, also when it describes
// itself in a version 4 'mluc' text (Little CMS's sRGB). A photo whose Exif
// says sRGB, or that has none, keeps no profile, as before.
namespace {

enum class CameraFile { Jpeg, Tiff };
enum class OwnProfile { None, LittleCmsSrgb, AdobeRgb };

constexpr int kCameraW = 96, kCameraH = 64;

struct CameraRoad {
    const char* name;
    CameraFile source;
    uint16_t colorSpace; // the photos' Exif ColorSpace, 0 none
    const char* interopIndex;
    OwnProfile own;
    const char* saveAs;
    const char* profile;    // the saved profile's description as Little CMS reads it, "" for no profile
    const char* colorSpaceSaved; // the saved Exif ColorSpace as exiftool -n prints it, "" for none
};

void PrintTo(const CameraRoad& r, std::ostream* os) { *os << r.name; }

const CameraRoad kCameraRoads[] = {
    {"jpeg_adobe_rgb_camera", CameraFile::Jpeg, 0xFFFF, "R03", OwnProfile::None, "road.jpg", "Adobe RGB (1998)", "65535"},
    {"tiff_adobe_rgb_camera", CameraFile::Tiff, 0xFFFF, "R03", OwnProfile::None, "road.tif", "Adobe RGB (1998)", "65535"},
    {"jpeg_own_v4_srgb_profile", CameraFile::Jpeg, 0xFFFF, "R03", OwnProfile::LittleCmsSrgb, "road.tif", "sRGB built-in",
     "1"},
    {"tiff_own_v4_srgb_profile", CameraFile::Tiff, 0xFFFF, "R03", OwnProfile::LittleCmsSrgb, "road.jpg", "sRGB built-in",
     "1"},
    {"jpeg_srgb_camera", CameraFile::Jpeg, 1, "R98", OwnProfile::None, "road.tif", "", "1"},
    {"tiff_srgb_camera", CameraFile::Tiff, 1, "R98", OwnProfile::None, "road.jpg", "", "1"},
    {"jpeg_without_exif", CameraFile::Jpeg, 0, "", OwnProfile::None, "road.jpg", "", ""},
    {"tiff_without_exif", CameraFile::Tiff, 0, "", OwnProfile::None, "road.tif", "", ""},
};

Bytes own_profile(OwnProfile own)
{
    Bytes icc;
    if (own == OwnProfile::LittleCmsSrgb) {
        icc = tvkit::srgb_v4_profile();
    } else if (own == OwnProfile::AdobeRgb) {
        EXPECT_GT(application_profile(1, &icc), 0);
    }
    return icc;
}

// The two photos of a camera's set, written into dir.
std::vector<std::string> camera_set(const tvkit::ScratchDir& dir, CameraFile source, uint16_t colorSpace,
                                    const char* interopIndex, OwnProfile own)
{
    const Bytes icc = own_profile(own);
    std::vector<std::string> paths;
    for (const uint32_t den : {100u, 25u}) {
        const tvkit::CameraExif exif{colorSpace || *interopIndex ? 1u : 0u, den, colorSpace, interopIndex};
        const std::string name = "camera_" + std::to_string(den);
        if (source == CameraFile::Jpeg) {
            const Bytes jpeg = tvkit::encode_jpeg({kCameraW, kCameraH, 3});
            paths.push_back(
                dir.write(name + ".jpg", tvkit::jpeg_with_exif(icc.empty() ? jpeg : tvkit::jpeg_with_icc_chunks(jpeg, icc), exif)));
            continue;
        }
        Bytes rgb(size_t(kCameraW) * kCameraH * 3);
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = uint8_t((i % 3 == 0 ? 37 : i % 3 == 1 ? 101 : 163) * (i / 3) % 256);
        paths.push_back(tvkit::write_camera_tiff(dir, name + ".tif", kCameraW, kCameraH, rgb, exif, icc));
    }
    return paths;
}

struct CameraSetColours : ::testing::TestWithParam<CameraRoad> {
    void SetUp() override
    {
        if (exiftool_output({"-ver"}, "").empty())
            GTEST_SKIP() << "exiftool is not installed: the saved file's profile and tags cannot be read";
    }
};

} // namespace

TEST_P(CameraSetColours, OneProfileFromListingToTheSavedFile)
{
    const CameraRoad& c = GetParam();
    tvkit::ScratchDir out("tv_camera_road");
    const Bytes own = own_profile(c.own);
    Bytes expected = own;
    if (expected.empty() && *c.profile) {
        ASSERT_GT(application_profile(1, &expected), 0);
    }

    const Road road = run_road(camera_set(out, c.source, c.colorSpace, c.interopIndex, c.own), out.dir() / c.saveAs);
    EXPECT_TRUE(road.setProfile == expected) << "the set's profile is another";
    ASSERT_TRUE(road.saved);
    EXPECT_TRUE(road.step2Profile == expected) << "Step 2 shows through another profile";
    EXPECT_TRUE(road.step3Profile == expected) << "Step 3 shows through another profile";
    EXPECT_TRUE(road.icc == expected) << "the saved file embeds another profile";
    EXPECT_EQ(tvkit::profile_description(road.icc), c.profile);
    EXPECT_EQ(road.colorSpace, c.colorSpaceSaved);
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraSetColours, ::testing::ValuesIn(kCameraRoads),
                         [](const ::testing::TestParamInfo<CameraRoad>& i) { return std::string(i.param.name); });

// The label says what the pixels are and changes none of them: a set of
// Adobe RGB camera JPEGs saves the samples the same set with the profile
// embedded by hand saves, and the samples it saved as an sRGB set before.
TEST(CameraSetColours, TheLabelChangesNoSavedSample)
{
    if (exiftool_output({"-ver"}, "").empty())
        GTEST_SKIP() << "exiftool is not installed: the saved file's profile and tags cannot be read";
    tvkit::ScratchDir out("tv_camera_pixels");
    Bytes adobe;
    ASSERT_GT(application_profile(1, &adobe), 0);
    auto road_of = [&](const char* folder, uint16_t colorSpace, const char* interop, OwnProfile own) {
        const tvkit::ScratchDir dir(std::string("tv_camera_pixels_") + folder);
        return run_road(camera_set(dir, CameraFile::Jpeg, colorSpace, interop, own), out.dir() / (std::string(folder) + ".tif"));
    };
    const Road byExif = road_of("exif", 0xFFFF, "R03", OwnProfile::None);
    const Road byHand = road_of("hand", 0xFFFF, "R03", OwnProfile::AdobeRgb);
    const Road asSrgb = road_of("srgb", 1, "R98", OwnProfile::None);
    ASSERT_TRUE(byExif.saved && byHand.saved && asSrgb.saved);
    EXPECT_TRUE(byExif.icc == adobe);
    EXPECT_TRUE(byHand.icc == adobe);
    EXPECT_TRUE(asSrgb.icc.empty());
    ASSERT_FALSE(byExif.pixels.empty());
    EXPECT_TRUE(byExif.pixels == byHand.pixels);
    EXPECT_TRUE(byExif.pixels == asSrgb.pixels);
}
