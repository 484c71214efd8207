// Next and Process with the real engine on a small JPEG bracket, offscreen:
// the preview merge fills Step 2, Process asks about noise, the progress
// window shows the stages of the full-resolution pass, and the set ends with
// a full-size 16-bit image in the document and the Step 3 hand-off; an
// injected failure closes the progress window, abandons the set's processing
// and enables Step 1 again before the alert. A failure at Next is always
// told: a photo that cannot be loaded by name, a merge that gives nothing in
// words.
#include "app/common/progress_window.h"
#include "app/shell/image_selection_controller.h"
#include "bracket_files.h"
#include "kit/testdata.h"
#include "progress_headlines.h"
#include "screens/step2/core/setting_values.h"
#include "screens/step2/image_adjustment_controller.h"
#include "ui_ImageSelection.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

using namespace tv;

namespace {

constexpr int kW = 96;
constexpr int kH = 64;

// The full-resolution fusion engine: exposure_fusion, or out of memory.
bool g_fusionOutOfMemory = false;
int32_t fusion_engine(progress_callback progress, MethodParams* settings, const uint8_t* regionMap, int32_t n,
                      int32_t weightBits, int32_t pyramidBits, double unused, optimParam options, ImageDesc desc,
                      int32_t wrap, int64_t reserved, unsigned char* kept, unsigned char* photos,
                      const int32_t* indexFixedExpo, const unsigned char* ghostMask, uint64_t workSize,
                      unsigned char* output)
{
    if (g_fusionOutOfMemory)
        return -4;
    return exposure_fusion(progress, settings, regionMap, n, weightBits, pyramidBits, unused, options, desc, wrap,
                           reserved, kept, photos, indexFixedExpo, ghostMask, workSize, output);
}

MemoryUserDefaults& fresh_defaults()
{
    auto* d = dynamic_cast<MemoryUserDefaults*>(platform().defaults);
    if (!d)
        std::abort(); // test_main installs memory defaults
    *d = MemoryUserDefaults{};
    d->setInteger(kSkipMergeOptions, 1);
    return *d;
}

struct ProcessFixture : ::testing::Test {
    MemoryUserDefaults& defaults = fresh_defaults();
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_process"};
    int step3Calls = 0;
    bool progressShown = false;
    tvtest::BracketFiles files;
    std::function<int(const FullResPhoto&, const PhotoSlot&)> decode;
    ImageSelectionController window{nullptr, nullptr, seams()};

    Workflow::Seams seams()
    {
        Workflow::Seams s;
        s.step3 = [this](Workflow&) {
            ++step3Calls;
            window.handleStateStep1Buttons(true);
        };
        s.fullResDecode = [this](const FullResPhoto& p, const PhotoSlot& slot) {
            return decode ? decode(p, slot) : decode_photo_into(p.path, p.description, PhotoPurpose::FullResolution,
                                                                p.orientation, slot);
        };
        s.fullResFusionEngine = fusion_engine;
        return s;
    }

    void SetUp() override
    {
        // Step 2 answers Process as soon as it runs.
        QObject::connect(&window.workflow(), &Workflow::step2Opening, [](ImageAdjustmentController* s2) {
            QTimer::singleShot(0, s2, [s2] { s2->clickProcess(); });
        });
        files = tvtest::write_bracket_jpegs(scratch, "photo", kW, kH, 3);
        window.addPhotosWithPath(files.paths);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy(); }, 10000));
        ASSERT_EQ(window.model().document().photos.size(), 3u);
    }

    // Next, then waits for the full-resolution pass to end.
    bool processed()
    {
        window.clickNext();
        // The preview merge, Step 2 (answered with Process) and the pass run
        // while the event loop serves the test.
        return QTest::qWaitFor(
            [&] {
                ProgressNYX* p = window.workflow().progressWindow();
                progressShown = progressShown || (window.workflow().step2Controller() && p && p->isVisible());
                return window.ui().btnNext->isEnabled() && !window.workflow().processingFullResolution();
            },
            60000);
    }
};

std::vector<std::string> headlines(const NotificationRecorder& r) { return tvtest::progress_headlines(r); }

// Every alert shown, for a count that is not what was expected: which one
// came too many (or is missing) is the whole story of such a failure.
std::string said(const RecordingAlertSink& sink)
{
    std::string out = "alerts shown:";
    for (const Alert& a : sink.alerts())
        out += "\n  [" + a.title + "] " + a.message;
    return out;
}

} // namespace

TEST_F(ProcessFixture, ProcessShowsTheStagesAndEndsWithTheFullSizeImage)
{
    NotificationRecorder progress(kProgressReportUpdated);
    ASSERT_TRUE(processed());
    EXPECT_TRUE(progressShown);
    EXPECT_EQ(window.workflow().progressWindow(), nullptr);

    // Three photos, no preference: the noise question for a bracket. The
    // question is the alert's main text (shown in the box, not only in a
    // title bar that cuts it); the note goes below it.
    ASSERT_FALSE(alerts.alerts().empty());
    EXPECT_EQ(alerts.alerts()[0].title, "Do you want to reduce the noise on your bracketed photos before processing?");
    EXPECT_EQ(alerts.alerts()[0].message, "Noise reduction adds processing times, but is recommended if your photos "
                                          "are RAW files.\n\n(Note: You can switch this prompt off in Preferences)");
    EXPECT_EQ(alerts.alerts()[0].buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(alerts.alerts()[0].setName, "photo_0.jpg"); // named in its title
    // Step 2 left with Process: the last settings are stored.
    EXPECT_EQ(defaults.integerForKey(kLastSettingsMethod), 1);
    EXPECT_TRUE(method_params_default(defaults, last_settings_param_key(1)));
    EXPECT_TRUE(defaults.stringForKey(kLastSettingsPresetName));

    const std::vector<std::string> h = headlines(progress);
    const auto loading = std::find(h.begin(), h.end(), "Loading photo_0.jpg...");
    ASSERT_NE(loading, h.end());
    ASSERT_GE(h.end() - loading, 3);
    EXPECT_EQ(*(loading + 1), "Loading photo_1.jpg...");
    EXPECT_EQ(*(loading + 2), "Loading photo_2.jpg...");
    EXPECT_NE(std::find(loading, h.end(), "Reducing noise..."), h.end());
    EXPECT_NE(std::find(loading, h.end(), "Tone mapping..."), h.end());

    EXPECT_EQ(step3Calls, 1);
    const ZQHdrImageDocument& doc = window.model().document();
    ASSERT_TRUE(doc.getFinalImageFullRes());
    const auto info = doc.getZQImageInfosDico();
    EXPECT_GT(doc.working.width, kW * 9 / 10);
    EXPECT_EQ(info.at(kWidthFullRes), doc.working.width);
    EXPECT_EQ(info.at(kBitsPerSampleFinal), 16);
    EXPECT_EQ(doc.getFinalImageFullRes()->size(), size_t(doc.working.width) * doc.working.height * 3 * 2);
    EXPECT_TRUE(window.ui().btnNext->isEnabled());
}

TEST_F(ProcessFixture, AWorkerFailureClosesTheProgressWindowAndReenablesStepOne)
{
    decode = [](const FullResPhoto&, const PhotoSlot&) { return -3; };
    ASSERT_TRUE(processed());
    EXPECT_TRUE(progressShown);
    EXPECT_EQ(window.workflow().progressWindow(), nullptr);
    EXPECT_EQ(step3Calls, 0);
    ASSERT_FALSE(alerts.alerts().empty());
    EXPECT_EQ(alerts.alerts().back().title, "Error");
    // A photo that fails to decode is named, and why; not a bare code.
    EXPECT_EQ(alerts.alerts().back().message,
              "Could not read photo_0.jpg\r\nThe file is damaged: its image data ends early or is corrupt.");
    // The set's processing state is gone: Step 1 works at the thumbnails'
    // size again and the Step 2 controller is released.
    const ZQHdrImageDocument& doc = window.model().document();
    EXPECT_FALSE(doc.getFinalImageFullRes());
    EXPECT_FALSE(doc.getMergedHdrForPreview());
    EXPECT_EQ(doc.working.width, doc.thumbnail.width);
    EXPECT_EQ(doc.bpsOut, 8);
    EXPECT_EQ(window.workflow().step2Controller(), nullptr);
    EXPECT_TRUE(window.ui().btnNext->isEnabled());
    EXPECT_TRUE(window.ui().btnBrowse->isEnabled());
}

// Fusion/Natural running out of memory at full size is told once, in the
// words the tone mappers' lack of memory gets; not the fusion's alert
// followed by a bare return code.
TEST_F(ProcessFixture, AFusionOutOfMemoryGivesOneAlertInWords)
{
    // Step 2 opens on the last method used, with its last settings.
    defaults.setInteger(kLastSettingsMethod, kMethodFusionNatural);
    set_method_params_default(defaults, last_settings_param_key(kMethodFusionNatural),
                              default_params(kMethodFusionNatural));
    g_fusionOutOfMemory = true;
    const bool done = processed();
    g_fusionOutOfMemory = false;
    ASSERT_TRUE(done);
    EXPECT_EQ(step3Calls, 0);
    const std::vector<Alert> shown = alerts.alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Error");
    EXPECT_EQ(shown[0].message, full_res_failure_message(kFullResNoMemory));
    EXPECT_TRUE(window.ui().btnNext->isEnabled());
}

TEST_F(ProcessFixture, APhotoDeletedBeforeNextIsNamedAndTheSetStays)
{
    std::filesystem::remove(files.paths[1]);
    window.clickNext();
    // The preview merge loads the photos on a worker; the alert comes when
    // it ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alerts.alerts().empty(); }, 10000));
    EXPECT_EQ(window.workflow().step2Controller(), nullptr);
    ASSERT_EQ(alerts.alerts().size(), 1u) << said(alerts);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].message,
              "Could not read photo_1.jpg\r\nThe file is no longer there: it was moved, renamed or deleted.");
    EXPECT_EQ(window.model().document().photos.size(), 3u);
    EXPECT_TRUE(window.ui().btnNext->isEnabled());
    EXPECT_TRUE(window.ui().btnBrowse->isEnabled());
}

// A preview merge that gives nothing at Next is told, in words that say
// what to try, and the set stays in Step 1 as it was, Next working again.
TEST_F(ProcessFixture, AMergeThatGivesNothingAtNextIsToldAndTheSetStays)
{
    Workflow::Seams seams;
    int merges = 0;
    seams.previewMerge = [&merges](const std::vector<MergePhoto>& photos) {
        merges += static_cast<int>(photos.size());
        return SharedBytes{};
    };
    ImageSelectionController failing(nullptr, nullptr, seams);
    failing.addPhotosWithPath(files.paths);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !failing.busy(); }, 10000));
    bool step2Opened = false;
    QObject::connect(&failing.workflow(), &Workflow::step2Opening, [&] { step2Opened = true; });
    failing.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alerts.alerts().empty(); }, 10000));
    EXPECT_EQ(merges, 3);
    ASSERT_EQ(alerts.alerts().size(), 1u) << said(alerts);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].message, preview_merge_failure_message());
    EXPECT_EQ(alerts.alerts()[0].message.rfind("Could not merge the photos into an HDR image for Step 2.", 0), 0u);
    EXPECT_FALSE(step2Opened);
    EXPECT_EQ(failing.workflow().step2Controller(), nullptr);
    EXPECT_EQ(failing.workflow().progressWindow(), nullptr);
    EXPECT_FALSE(failing.model().document().getMergedHdrForPreview());
    EXPECT_EQ(failing.model().document().photos.size(), 3u);
    EXPECT_TRUE(failing.ui().btnNext->isEnabled());
    EXPECT_TRUE(failing.ui().btnBrowse->isEnabled());
}

// A listed photo replaced by one of another size (saved again under its
// name): Next names it and says the file changed; at Process the pass's
// alert gives its code, then names it and says what to do. Step 2 does not
// open, or its result is dropped, and the set stays.
TEST_F(ProcessFixture, APhotoReplacedByOneOfAnotherSizeIsTold)
{
    defaults.setInteger(dictionary_entry_key(kNoiseReductionSettingsV3, kNeedNoiseReduction), 1); // no question
    const std::string larger = tvtest::write_bracket_jpegs(scratch, "larger", kW * 2, kH * 2, 1).paths[0];
    const auto replace = [&] {
        std::filesystem::copy_file(larger, files.paths[1], std::filesystem::copy_options::overwrite_existing);
    };
    replace();
    ASSERT_TRUE(processed());
    ASSERT_EQ(alerts.alerts().size(), 1u) << said(alerts);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].message,
              "Could not read photo_1.jpg\r\nThe file has changed since it was added: it now holds a photo of "
              "another size. Reset the list and add the photos again.");
    EXPECT_EQ(window.workflow().step2Controller(), nullptr);
    EXPECT_TRUE(window.ui().btnNext->isEnabled());

    // Listed again at its new size, and replaced by the old size once Step 2
    // shows.
    window.resetImageSelection();
    files = tvtest::write_bracket_jpegs(scratch, "again", kW * 2, kH * 2, 3);
    window.addPhotosWithPath(files.paths);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy(); }, 10000));
    const std::string smaller = tvtest::write_bracket_jpegs(scratch, "smaller", kW, kH, 1).paths[0];
    QObject::connect(&window.workflow(), &Workflow::step2Opening, [&] {
        std::filesystem::copy_file(smaller, files.paths[1], std::filesystem::copy_options::overwrite_existing);
    });
    ASSERT_TRUE(processed());
    EXPECT_EQ(step3Calls, 0);
    ASSERT_EQ(alerts.alerts().size(), 2u) << said(alerts);
    const std::string message = alerts.alerts()[1].message;
    // The code stays, followed by the photo named as at Next.
    EXPECT_EQ(message, "Could not process image at full resolution - return code is: -2\r\n\r\nCould not read "
                       "again_1.jpg\r\nThe file has changed since it was added: it now holds a photo of another "
                       "size. Reset the list and add the photos again.");
    EXPECT_EQ(window.model().document().photos.size(), 3u);
    EXPECT_TRUE(window.ui().btnNext->isEnabled());
}

// A photo of the set that is deleted, cut short or overwritten inside after
// it was listed: Next (the preview load) or Process (the full-resolution
// load, the real decode) refuses it with the alert naming it and why, Step 2
// does not open or its result is dropped, and the set stays as it was.
namespace {

const char* const kGoneText = "The file is no longer there: it was moved, renamed or deleted.";
const char* const kDamagedText = "The file is damaged: its image data ends early or is corrupt.";

enum class Harm { Delete, Cut, Overwrite };
enum class When { BeforeNext, BeforeProcess };

struct HarmCase {
    const char* name;
    Harm harm;
    When when;
    const char* message;
};

void PrintTo(const HarmCase& c, std::ostream* os) { *os << c.name; }

struct HarmedPhoto : ProcessFixture, ::testing::WithParamInterface<HarmCase> {
    void harm(const std::string& path) const
    {
        switch (GetParam().harm) {
        case Harm::Delete: std::filesystem::remove(path); break;
        case Harm::Cut: std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2); break;
        case Harm::Overwrite: {
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(path) * 6 / 10));
            for (int i = 0; i < 128; ++i)
                f.write("\xFF\xD9", 2); // end markers inside the image data
            break;
        }
        }
    }
};

} // namespace

TEST_P(HarmedPhoto, IsNamedAndTheSetStays)
{
    const HarmCase& c = GetParam();
    bool step2Opened = false;
    QObject::connect(&window.workflow(), &Workflow::step2Opening, [&](ImageAdjustmentController*) {
        step2Opened = true;
        // Before the Process queued by the fixture runs.
        if (c.when == When::BeforeProcess)
            harm(files.paths[1]);
    });
    if (c.when == When::BeforeNext)
        harm(files.paths[1]);
    ASSERT_TRUE(processed());
    EXPECT_EQ(step2Opened, c.when == When::BeforeProcess);
    EXPECT_EQ(step3Calls, 0);
    ASSERT_FALSE(alerts.alerts().empty());
    EXPECT_EQ(alerts.alerts().back().title, "Error");
    EXPECT_EQ(alerts.alerts().back().message, std::string("Could not read photo_1.jpg\r\n") + c.message);
    const ZQHdrImageDocument& doc = window.model().document();
    EXPECT_EQ(doc.photos.size(), 3u);
    EXPECT_FALSE(doc.getFinalImageFullRes());
    EXPECT_FALSE(doc.getMergedHdrForPreview());
    EXPECT_EQ(window.workflow().step2Controller(), nullptr);
    EXPECT_EQ(window.workflow().progressWindow(), nullptr);
    EXPECT_TRUE(window.ui().btnNext->isEnabled());
    EXPECT_TRUE(window.ui().btnBrowse->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HarmedPhoto,
    ::testing::Values(HarmCase{"cut_before_next", Harm::Cut, When::BeforeNext, kDamagedText},
                      HarmCase{"overwritten_before_next", Harm::Overwrite, When::BeforeNext, kDamagedText},
                      HarmCase{"deleted_before_process", Harm::Delete, When::BeforeProcess, kGoneText},
                      HarmCase{"cut_before_process", Harm::Cut, When::BeforeProcess, kDamagedText},
                      HarmCase{"overwritten_before_process", Harm::Overwrite, When::BeforeProcess, kDamagedText}),
    [](const ::testing::TestParamInfo<HarmCase>& i) { return std::string(i.param.name); });

// A TIFF or RAW photo of the set replaced by one of another size (another
// camera's file saved under its name), before Next or before Process: named
// as a JPEG is, with what to do. A RAW photo may rightly load smaller than
// it was listed (its embedded preview stands in), and a development takes
// the size of the file listed: its file is asked whether it is still the
// photo listed. At Process the pass's code stays in the alert, followed by
// the photo and what to do.
namespace {

enum class Kind { Tiff, Dng };

struct ReplaceCase {
    const char* name;
    Kind kind;
    When when;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

struct ReplacedPhoto : ProcessFixture, ::testing::WithParamInterface<ReplaceCase> {
    std::string extension;

    std::string write(const std::string& name, int w, int h) const
    {
        if (GetParam().kind == Kind::Dng)
            return tvkit::write_small_cfa_dng(scratch, name + ".dng", uint32_t(w), uint32_t(h));
        const auto photo = tvkit::render_bracket(tvkit::make_scene(w, h), tvkit::exposures_ev(1, 2.0f), {});
        return tvkit::write_tiff_photo(scratch, name + ".tif", {w, h, 3, 8, 0, false, 1}, photo[0].bytes);
    }

    void SetUp() override
    {
        defaults.setInteger(dictionary_entry_key(kNoiseReductionSettingsV3, kNeedNoiseReduction), 1);
        QObject::connect(&window.workflow(), &Workflow::step2Opening, [](ImageAdjustmentController* s2) {
            QTimer::singleShot(0, s2, [s2] { s2->clickProcess(); });
        });
        files.paths.clear();
        for (int i = 0; i < 3; ++i)
            files.paths.push_back(write("photo_" + std::to_string(i), kW, kH));
        window.addPhotosWithPath(files.paths);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy(); }, 30000));
        ASSERT_EQ(window.model().document().photos.size(), 3u);
    }
};

} // namespace

TEST_P(ReplacedPhoto, IsNamedWithWhatToDo)
{
    const ReplaceCase& c = GetParam();
    const std::string other = write("other", kW + 32, kH + 24);
    const auto replace = [&] {
        std::filesystem::copy_file(other, files.paths[1], std::filesystem::copy_options::overwrite_existing);
    };
    bool step2Opened = false;
    QObject::connect(&window.workflow(), &Workflow::step2Opening, [&](ImageAdjustmentController*) {
        if (c.when == When::BeforeProcess && !step2Opened)
            replace();
        step2Opened = true;
    });
    if (c.when == When::BeforeNext)
        replace();
    ASSERT_TRUE(processed());
    EXPECT_EQ(step2Opened, c.when == When::BeforeProcess);
    EXPECT_EQ(step3Calls, 0);
    const std::string named = "Could not read " + std::filesystem::path(files.paths[1]).filename().string() +
                              "\r\n" + photo_problem_text(PhotoProblem::Changed);
    ASSERT_EQ(alerts.alerts().size(), 1u) << said(alerts);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].message,
              c.when == When::BeforeNext
                  ? named
                  : "Could not process image at full resolution - return code is: -2\r\n\r\n" + named);
    EXPECT_EQ(window.model().document().photos.size(), 3u);
    EXPECT_EQ(window.workflow().step2Controller(), nullptr);
    EXPECT_TRUE(window.ui().btnNext->isEnabled());

    // Put back, the set goes through.
    std::filesystem::copy_file(files.paths[0], files.paths[1], std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(processed());
    EXPECT_EQ(step3Calls, 1);
    EXPECT_EQ(alerts.alerts().size(), 1u) << said(alerts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacedPhoto,
    ::testing::Values(ReplaceCase{"tiff_before_next", Kind::Tiff, When::BeforeNext},
                      ReplaceCase{"tiff_before_process", Kind::Tiff, When::BeforeProcess},
                      ReplaceCase{"raw_before_next", Kind::Dng, When::BeforeNext},
                      ReplaceCase{"raw_before_process", Kind::Dng, When::BeforeProcess}),
    [](const ::testing::TestParamInfo<ReplaceCase>& i) { return std::string(i.param.name); });

// The camera's own case: three CR2s listed, the middle one overwritten by
// another camera's RAW file (a DNG) before Next, then, put back, before
// Process. Each time the photo is named with what to do.
TEST_F(ProcessFixture, ACameraRawReplacedByAnotherCamerasIsNamed)
{
    TV_REQUIRE_TESTDATA(cr2, "raw/canon-eos30d-IMG_5952.CR2");
    TV_REQUIRE_TESTDATA(dng, "raw/canon-kissx4-colorchart.dng");
    defaults.setInteger(dictionary_entry_key(kNoiseReductionSettingsV3, kNeedNoiseReduction), 1);
    window.resetImageSelection();
    std::vector<std::string> raws;
    for (int i = 0; i < 3; ++i) {
        raws.push_back(scratch.path("IMG_" + std::to_string(i) + ".CR2").string());
        std::filesystem::copy_file(cr2, raws.back());
        std::filesystem::permissions(raws.back(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    }
    window.addPhotosWithPath(raws);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy(); }, 60000));
    ASSERT_EQ(window.model().document().photos.size(), 3u);
    const auto overwrite = [&](const std::filesystem::path& from) {
        std::filesystem::copy_file(from, raws[1], std::filesystem::copy_options::overwrite_existing);
    };
    const std::string named = "Could not read IMG_1.CR2\r\n" + photo_problem_text(PhotoProblem::Changed);

    overwrite(dng);
    ASSERT_TRUE(processed());
    ASSERT_EQ(alerts.alerts().size(), 1u) << said(alerts);
    EXPECT_EQ(alerts.alerts()[0].message, named);

    overwrite(cr2);
    bool replaced = false;
    QObject::connect(&window.workflow(), &Workflow::step2Opening, [&](ImageAdjustmentController*) {
        if (!replaced)
            overwrite(dng);
        replaced = true;
    });
    ASSERT_TRUE(processed());
    EXPECT_TRUE(replaced);
    EXPECT_EQ(step3Calls, 0);
    ASSERT_EQ(alerts.alerts().size(), 2u) << said(alerts);
    EXPECT_EQ(alerts.alerts()[1].message,
              "Could not process image at full resolution - return code is: -2\r\n\r\n" + named);
    EXPECT_EQ(window.model().document().photos.size(), 3u);
    EXPECT_TRUE(window.ui().btnNext->isEnabled());
}
