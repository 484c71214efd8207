// The full-resolution pass with the real engine on small JPEG brackets: the
// stages it posts, what it leaves in the document, upright portrait photos,
// its error codes, and the decision of what Process must redo; and a RAW set
// of a fake photo service whose reader goes another way at Process.
#include "app/common/full_resolution.h"
#include "app/common/temporary_files.h"
#include "app/shell/image_selection_model.h"
#include "bracket_files.h"
#include "fake_set.h"
#include "progress_headlines.h"
#include "tonemap/tonemap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <ostream>

#include <cmath>

using namespace tv;

namespace {

constexpr int kW = 96;
constexpr int kH = 64;

struct FullRes : ::testing::Test {
    MemoryUserDefaults defaults;
    ImageSelectionModel model{engine_photo_services(), defaults};
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_fullres"};

    void add(const std::vector<std::string>& paths) { ASSERT_EQ(model.addPhotosWithPath(paths, nullptr), int(paths.size())); }

    // A job as Process starts it, run inline.
    std::unique_ptr<FullResJob> job(int32_t method)
    {
        auto j = std::make_unique<FullResJob>();
        j->method = method;
        j->processorCount = 2;
        const FullResPlan plan = plan_full_res_pass(model.document(), method, 1);
        begin_full_res_job(*j, model.document(), defaults, plan);
        j->runOnMain = [](const std::function<void()>& f) { f(); };
        return j;
    }
};

std::vector<std::string> headlines(const NotificationRecorder& r) { return tvtest::progress_headlines(r); }

} // namespace

TEST_F(FullRes, DetailsEnhancerShowsItsStagesAndLeavesASixteenBitImage)
{
    const auto files = tvtest::write_bracket_jpegs(scratch, "photo", kW, kH, 3);
    add(files.paths);
    NotificationRecorder progress(kProgressReportUpdated);
    auto j = job(kMethodDetailsEnhancer);
    ASSERT_EQ(processAtFullRes(*j), kFullResDone);

    const std::vector<std::string> h = headlines(progress);
    ASSERT_GE(h.size(), 5u);
    EXPECT_EQ(h[0], "Loading photo_0.jpg...");
    EXPECT_EQ(h[1], "Loading photo_1.jpg...");
    EXPECT_EQ(h[2], "Loading photo_2.jpg...");
    EXPECT_NE(std::find(h.begin(), h.end(), "Aligning source images..."), h.end());
    EXPECT_NE(std::find(h.begin(), h.end(), "Tone mapping..."), h.end());

    ZQHdrImageDocument& doc = model.document();
    adopt_full_res_results(*j, doc);
    const ImageInfoDico info = doc.getZQImageInfosDico();
    const int w = doc.working.width, hh = doc.working.height;
    EXPECT_GT(w, kW * 9 / 10); // the alignment crop takes at most a margin
    EXPECT_EQ(info.at(kBitsPerSampleFinal), 16);
    EXPECT_EQ(info.at(kRowFullRes), 3 * w);
    EXPECT_EQ(info.at(kWidthFullRes), w);
    EXPECT_EQ(info.at(kCountSourcePhotos), 3);
    ASSERT_TRUE(doc.getFinalImageFullRes());
    EXPECT_EQ(doc.getFinalImageFullRes()->size(), size_t(w) * hh * 3 * 2);
    EXPECT_TRUE(doc.getMergedHdrFullRes());
    EXPECT_EQ(doc.bpsOut, 16);
    // The set's document owns the temporary file now, not the job.
    EXPECT_FALSE(doc.getSourcePhotosDumpPath().empty());
    j.reset();
    EXPECT_TRUE(std::filesystem::exists(doc.getSourcePhotosDumpPath()));

    // Process again with another tone-mapping method: the HDR is reused, no
    // photo is loaded again.
    const FullResPlan plan = plan_full_res_pass(doc, kMethodToneCompressor, 2);
    EXPECT_FALSE(plan.reload);
    EXPECT_FALSE(plan.ask);
    EXPECT_EQ(plan.hdr, doc.getMergedHdrFullRes());
    progress.clear();
    auto again = job(kMethodToneCompressor);
    ASSERT_EQ(processAtFullRes(*again), kFullResDone);
    for (const std::string& t : headlines(progress))
        EXPECT_EQ(t.rfind("Loading", 0), std::string::npos) << t;
}

// The temporary file is written while the fusion runs, except for Interior,
// which lays its layers over the photos: either way it holds the aligned
// photos, so a fusion from it gives the first run's image.
struct FusionCase {
    const char* name;
    int32_t method;
};

class FusionFromTemporaryFile : public FullRes, public ::testing::WithParamInterface<FusionCase> {};

TEST_P(FusionFromTemporaryFile, LoadsAndAlignsNothingAndFusesTheSame)
{
    const int32_t method = GetParam().method;
    const auto files = tvtest::write_bracket_jpegs(scratch, "photo", kW, kH, 3);
    add(files.paths);
    defaults.setInteger(dictionary_entry_key(kGhostRemovalSettings, kNeedGhostRemoval), 1);
    NotificationRecorder firstRun(kProgressReportUpdated);
    auto first = job(method);
    ASSERT_TRUE(first->needDeghost);
    ASSERT_EQ(processAtFullRes(*first), kFullResDone);
    const std::vector<std::string> h = headlines(firstRun);
    EXPECT_NE(std::find(h.begin(), h.end(), "Aligning source images..."), h.end());
    EXPECT_NE(std::find(h.begin(), h.end(), "Detecting ghosts..."), h.end());
    EXPECT_EQ(h.back(), "Fusing images...");
    adopt_full_res_results(*first, model.document());
    ASSERT_FALSE(model.document().getSourcePhotosDumpPath().empty());
    const Bytes firstImage = *model.document().getFinalImageFullRes();

    NotificationRecorder progress(kProgressReportUpdated);
    auto second = job(method);
    EXPECT_FALSE(second->arguments.loadAndAlign());
    EXPECT_EQ(second->arguments.selectedSourceOrig.size(), 3u);
    ASSERT_EQ(processAtFullRes(*second), kFullResDone);
    for (const std::string& t : headlines(progress)) {
        EXPECT_EQ(t.rfind("Loading", 0), std::string::npos) << t;
        EXPECT_NE(t, "Aligning source images...");
    }
    // The same photos fused the same way.
    EXPECT_EQ(*second->doc.getFinalImageFullRes(), firstImage);
}

INSTANTIATE_TEST_SUITE_P(Methods, FusionFromTemporaryFile,
                         ::testing::Values(FusionCase{"Natural", kMethodFusionNatural},
                                           FusionCase{"Interior", kMethodFusionInterior}),
                         [](const ::testing::TestParamInfo<FusionCase>& i) { return std::string(i.param.name); });

// The file a tone-mapping job writes while it merges holds the aligned
// photos: a fusion from it gives the image of a fusion that loads and
// aligns them afresh.
// The aligned photos are written while they are merged, so that they can go
// before the tone map starts (held on, they were half a Tone Compressor
// job's peak memory): when the merge ends, the file is there, whole.
TEST_F(FullRes, ToneMappingJobHasWrittenTheAlignedPhotosWhenTheMergeEnds)
{
    const auto files = tvtest::write_bracket_jpegs(scratch, "photo", kW, kH, 3);
    add(files.paths);
    auto j = job(kMethodToneCompressor);
    std::vector<std::string> stages;
    std::string fileAtMergeEnd;
    std::uintmax_t bytesAtMergeEnd = 0;
    j->stageEnded = [&](const char* stage) {
        stages.push_back(stage);
        if (std::string(stage) != "merge")
            return;
        fileAtMergeEnd = j->doc.getSourcePhotosDumpPath();
        std::error_code ec;
        bytesAtMergeEnd = fileAtMergeEnd.empty() ? 0 : std::filesystem::file_size(fileAtMergeEnd, ec);
    };
    ASSERT_EQ(processAtFullRes(*j), kFullResDone);
    EXPECT_EQ(stages, (std::vector<std::string>{"decode", "merge", "tone map"}));
    ASSERT_FALSE(fileAtMergeEnd.empty());
    EXPECT_EQ(fileAtMergeEnd, j->doc.getSourcePhotosDumpPath());
    const ImageShape& s = j->doc.working;
    EXPECT_EQ(bytesAtMergeEnd, std::uintmax_t(3) * s.width * s.height * s.samples);
}

TEST_F(FullRes, TemporaryFileOfAToneMappingJobHoldsTheAlignedPhotos)
{
    const auto files = tvtest::write_bracket_jpegs(scratch, "photo", kW, kH, 3);
    add(files.paths);
    auto fresh = job(kMethodFusionNatural);
    ASSERT_TRUE(fresh->arguments.loadAndAlign());
    ASSERT_EQ(processAtFullRes(*fresh), kFullResDone);
    remove_temporary_file(fresh->doc.getSourcePhotosDumpPath());

    auto toneMapped = job(kMethodToneCompressor);
    ASSERT_EQ(processAtFullRes(*toneMapped), kFullResDone);
    adopt_full_res_results(*toneMapped, model.document());
    ASSERT_FALSE(model.document().getSourcePhotosDumpPath().empty());
    auto fromFile = job(kMethodFusionNatural);
    ASSERT_FALSE(fromFile->arguments.loadAndAlign());
    ASSERT_EQ(processAtFullRes(*fromFile), kFullResDone);
    EXPECT_EQ(*fromFile->doc.getFinalImageFullRes(), *fresh->doc.getFinalImageFullRes());
}

TEST_F(FullRes, PortraitPhotosTaggedOrientationSixComeOutUpright)
{
    // The same portrait scene stored upright and stored wide with orientation
    // 6 must give the same image.
    const int w = 64, h = 96;
    defaults.setInteger(dictionary_entry_key(kAlignmentSettingsV3, kNeedAlignment), 0);
    const auto upright = tvtest::write_bracket_jpegs(scratch, "upright", w, h, 3, false);
    add(upright.paths);
    auto a = job(kMethodDetailsEnhancer);
    ASSERT_EQ(processAtFullRes(*a), kFullResDone);

    model.resetImageSelection(nullptr);
    const auto turned = tvtest::write_bracket_jpegs(scratch, "turned", w, h, 3, true);
    add(turned.paths);
    ASSERT_EQ(model.document().photos[0].orientation, 6);
    auto b = job(kMethodDetailsEnhancer);
    ASSERT_EQ(processAtFullRes(*b), kFullResDone);

    EXPECT_EQ(b->doc.working.width, w);
    EXPECT_EQ(b->doc.working.height, h);
    const Bytes& ia = *a->doc.getFinalImageFullRes();
    const Bytes& ib = *b->doc.getFinalImageFullRes();
    ASSERT_EQ(ia.size(), ib.size());
    const auto* sa = reinterpret_cast<const uint16_t*>(ia.data());
    const auto* sb = reinterpret_cast<const uint16_t*>(ib.data());
    double diff = 0;
    for (size_t i = 0; i < ia.size() / 2; ++i)
        diff += std::abs(int(sa[i]) - int(sb[i]));
    // JPEG coding of the turned photos differs a little; a photo left on its
    // side would differ by a large part of the range.
    EXPECT_LT(diff / double(ia.size() / 2), 65535 * 0.02);
}

TEST_F(FullRes, ErrorsHaveTheirOwnCodes)
{
    const size_t liveFiles = live_temporary_file_count();
    const auto files = tvtest::write_bracket_jpegs(scratch, "photo", kW, kH, 2);
    add(files.paths);
    {
        auto j = job(kMethodDetailsEnhancer);
        j->decodeInto = [](const FullResPhoto&, const PhotoSlot&) { return -3; };
        EXPECT_EQ(processAtFullRes(*j), kFullResDecodeFailed);
        ASSERT_TRUE(j->failedPhoto);
        EXPECT_EQ(j->failedPhoto->path, files.paths[0]);
        EXPECT_EQ(j->failedPhoto->problem, PhotoProblem::Damaged);
    }
    // Refused for the memory or for its scans, each says so at Next; a photo
    // too large names the size it was listed at.
    for (const auto& [code, problem] : {std::pair{kMemoryRoomExceeded, PhotoProblem::TooLarge},
                                        std::pair{kJpegTooManyScans, PhotoProblem::TooManyScans}}) {
        auto j = job(kMethodDetailsEnhancer);
        j->decodeInto = [code](const FullResPhoto&, const PhotoSlot&) { return code; };
        EXPECT_EQ(processAtFullRes(*j), kFullResDecodeFailed);
        ASSERT_TRUE(j->failedPhoto);
        EXPECT_EQ(j->failedPhoto->problem, problem);
        EXPECT_EQ(photo_failure_alert(*j->failedPhoto).message,
                  "Could not read " + std::filesystem::path(files.paths[0]).filename().string() + "\r\n" +
                      (problem == PhotoProblem::TooLarge
                           ? "The photo is " + std::to_string(kW) + " x " + std::to_string(kH) +
                                 " pixels: more than this computer's memory can hold."
                           : photo_problem_text(problem)));
    }
    {
        auto j = job(kMethodDetailsEnhancer);
        j->photoList = [&] {
            auto list = full_res_photo_list(model.document());
            list[1].expected.width -= 2; // a photo decoded at another size
            return list;
        };
        EXPECT_EQ(processAtFullRes(*j), kFullResInconsistentSize);
    }
    {
        auto j = job(kMethodDetailsEnhancer);
        j->photoList = [&] {
            auto list = full_res_photo_list(model.document());
            for (auto& p : list)
                p.selected = false;
            return list;
        };
        EXPECT_EQ(processAtFullRes(*j), kFullResDecodeFailed);
    }
    {
        // A fusion that runs out of memory says so, as tone mapping does,
        // and shows no alert of its own (the workflow's is the one).
        const size_t alertsBefore = alerts.alerts().size();
        auto j = job(kMethodFusionNatural);
        j->fusionEngine = [](progress_callback, MethodParams*, const uint8_t*, int32_t, int32_t, int32_t, double,
                             optimParam, ImageDesc, int32_t, int64_t, unsigned char*, unsigned char*, const int32_t*,
                             const unsigned char*, uint64_t, unsigned char*) -> int32_t { return -4; };
        EXPECT_EQ(processAtFullRes(*j), kFullResNoMemory);
        EXPECT_FALSE(j->doc.getFinalImageFullRes());
        EXPECT_EQ(alerts.alerts().size(), alertsBefore);
    }
    {
        // An unknown method leaves no final image: an error, not Step 3.
        auto j = job(7);
        EXPECT_EQ(processAtFullRes(*j), kFullResNoFinalImage);
        EXPECT_FALSE(j->doc.getFinalImageFullRes());
    }
    {
        // Settings the method cannot render: refused, no final image, and
        // not taken for a lack of memory.
        auto j = job(kMethodDetailsEnhancer);
        MethodParams p{};
        default_method_params(kMethodDetailsEnhancer, &p);
        p.slot[3] = std::numeric_limits<float>::quiet_NaN();
        j->params = p;
        EXPECT_EQ(processAtFullRes(*j), kFullResNoFinalImage);
        EXPECT_FALSE(j->doc.getFinalImageFullRes());
    }
    // A photo deleted after Step 1 is named, and why.
    std::filesystem::remove(files.paths[1]);
    auto j = job(kMethodDetailsEnhancer);
    EXPECT_EQ(processAtFullRes(*j), kFullResDecodeFailed);
    ASSERT_TRUE(j->failedPhoto);
    EXPECT_EQ(j->failedPhoto->path, files.paths[1]);
    EXPECT_EQ(j->failedPhoto->problem, PhotoProblem::Missing);
    // No job leaves a temporary file behind once it is gone.
    j.reset();
    EXPECT_EQ(live_temporary_file_count(), liveFiles);
}

// A RAW set listed from its embedded previews (48 x 32 of photos of 60 x 40,
// described by a fake photo service) and loaded at Next, processed while the
// reader goes the other way on the second photo, as a reader short of memory
// does: finding no preview in the description only, the set goes through;
// developed at its own size, it stops with the set's sizes unmixed, and the
// photo is not said to have changed.
namespace {

struct RoadCase {
    const char* name;
    int previewMisses; // descriptions at Process that find no preview
    bool developed;    // the decode at Process develops the photo
    int32_t code;
    std::optional<PhotoProblem> problem;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

struct RawRoadAtProcess : ::testing::TestWithParam<RoadCase>, tvtest::FakeSet {
    // Listed, and loaded at Next at the previews' size.
    void SetUp() override
    {
        services.photos["/p/IMG_1.CR2"] = tvtest::raw_preview_photo(60, 40, 48, 32, 100);
        services.photos["/p/IMG_2.CR2"] = tvtest::raw_preview_photo(60, 40, 48, 32, 101);
        ASSERT_EQ(model.addPhotosWithPath({"/p/IMG_1.CR2", "/p/IMG_2.CR2"}, nullptr), 2);
        ASSERT_TRUE(model.loadPreviewPhotos(Size{48, 32}, nullptr));
        ASSERT_EQ(model.document().description.size.width, 48);
    }
};

} // namespace

TEST_P(RawRoadAtProcess, TellsTheFileFromTheRoad)
{
    const RoadCase& c = GetParam();
    tvtest::FakePhoto& second = services.photos["/p/IMG_2.CR2"];
    second.previewMisses = c.previewMisses;
    if (c.developed)
        second.pixels = [] { return tvtest::flat_rgb(60, 40); };
    FullResJob j;
    j.method = kMethodFusionNatural;
    j.processorCount = 2;
    begin_full_res_job(j, model.document(), defaults, plan_full_res_pass(model.document(), j.method, 1));
    j.runOnMain = [](const std::function<void()>& f) { f(); };
    j.services = &services;
    j.decodeInto = [this](const FullResPhoto& p, const PhotoSlot& slot) {
        PhotoImage image;
        if (const int r = services.decode(p.path, p.description, PhotoPurpose::FullResolution, p.orientation,
                                          PhotoGrey::AsRgb, &image);
            r <= 0)
            return r;
        if (image.width != slot.width || image.height != slot.height || image.samples != slot.samples)
            return -2;
        std::memcpy(slot.pixels, image.pixels.data(), image.pixels.size());
        return 1;
    };
    EXPECT_EQ(processAtFullRes(j), c.code);
    EXPECT_EQ(second.previewMisses, 0);
    ASSERT_EQ(j.failedPhoto.has_value(), c.problem.has_value());
    if (!c.problem)
        return;
    EXPECT_EQ(j.failedPhoto->path, "/p/IMG_2.CR2");
    EXPECT_EQ(j.failedPhoto->problem, *c.problem);
    EXPECT_EQ(full_res_failure_message(c.code, &*j.failedPhoto),
              "Could not process image at full resolution - return code is: -2\r\n\r\nCould not read IMG_2.CR2\r\n" +
                  photo_problem_text(*c.problem));
}

INSTANTIATE_TEST_SUITE_P(Roads, RawRoadAtProcess,
                         ::testing::Values(RoadCase{"preview_missed_by_its_description", 1, false, kFullResDone,
                                                    std::nullopt},
                                           RoadCase{"developed_at_its_own_size", 0, true, kFullResInconsistentSize,
                                                    PhotoProblem::RawReadAnotherWay}),
                         [](const ::testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });

// Process renders the photo, not the merge's crop of it: a 1202 x 600
// panorama cropped by the alignment to 1200 x 600 (twice as wide as high)
// keeps the wrap of its full size, which its previews and thumbnails had
// (the top row a border, not the pole): the final image is the front's
// render of the HDR told the photo's size.
TEST(FullResPass, RendersTheMergeAsASizeOfThePhoto)
{
    const int w = 1200, h = 600;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    const SharedBytes hdr = std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(scene.rgb.data(), w, h));
    MethodParams p;
    default_method_params(kMethodDetailsEnhancer, &p);
    p.slot[setting_slot(Method::DetailsEnhancer, "IsPano360")] = 1.0f;

    FullResJob job;
    job.method = kMethodDetailsEnhancer;
    job.params = p;
    job.processorCount = 2;
    job.arguments.needLoadAndAlignAtFullRes = false;
    job.arguments.mergedHdrData = hdr;
    job.doc.description.size = {1202, 600, 3, 8};
    job.doc.working = {w, h, 3, 8};
    job.runOnMain = [](const std::function<void()>& f) { f(); };
    ASSERT_EQ(processAtFullRes(job), kFullResDone);
    ASSERT_TRUE(job.doc.getFinalImageFullRes());

    ToneMap front;
    front.setTMParam1(p);
    front.setImageDimsFrom(tvkit::rgb_dims(w, h, 16));
    front.setPhotoSize({1202, 600});
    const std::optional<ByteVector> reference = front.enhancerToneMap(true, *hdr);
    ASSERT_TRUE(reference);
    EXPECT_TRUE(*job.doc.getFinalImageFullRes() == *reference);
}

// The alert of a failed pass says when memory ran out; other codes are
// named by number, and then what failed and what the user can do.
TEST(FullResPlanning, FailureMessages)
{
    const std::string memory = full_res_failure_message(kFullResNoMemory);
    EXPECT_NE(memory.find("not enough memory"), std::string::npos) << memory;
    EXPECT_EQ(memory.find("-4"), std::string::npos) << memory;
    const struct {
        int32_t code;
        const char* what; // a word of what failed
    } told[] = {{kFullResInconsistentSize, "size"}, {kFullResMergeFailed, "merged"}, {kFullResNoFinalImage, "method"}};
    for (const auto& t : told) {
        const std::string m = full_res_failure_message(t.code);
        const std::string head =
            "Could not process image at full resolution - return code is: " + std::to_string(t.code) + "\r\n\r\n";
        EXPECT_EQ(m.rfind(head, 0), 0u) << m;
        EXPECT_NE(m.find(t.what, head.size()), std::string::npos) << m;
        EXPECT_NE(m.find("again.", head.size()), std::string::npos) << m;
    }
    EXPECT_EQ(full_res_failure_message(kFullResDecodeFailed),
              "Could not process image at full resolution - return code is: -1");
}

TEST(FullResPlanning, WhatProcessRedoes)
{
    ZQHdrImageDocument doc;
    // No full-resolution pass yet: reload; noise reduction by the preference.
    struct Row {
        int32_t method;
        std::optional<int> need;
        bool nr;
        bool ask;
    };
    for (const Row& r : {Row{1, 0, true, false}, Row{1, 1, false, false}, Row{1, 2, false, true},
                         Row{1, std::nullopt, false, true}, Row{10, 2, true, false}, Row{15, std::nullopt, true, false}}) {
        const FullResPlan p = plan_full_res_pass(doc, r.method, r.need);
        EXPECT_TRUE(p.reload);
        EXPECT_EQ(p.ask, r.ask) << r.method;
        if (!r.ask) {
            EXPECT_EQ(p.noiseReduction, r.nr) << r.method;
        }
    }
    // After a pass: a large enough HDR is reused by a tone-mapping method,
    // never by fusion; a short one is not.
    doc.setZQImageInfosFrom({{kWidthFullRes, 10}, {kHeightFullRes, 8}, {kSamplesPerPixel, 3},
                             {kCountSourcePhotos, 2}, {kBitsPerSampleOrig, 8}});
    doc.setMergedHdrFullRes(std::make_shared<const Bytes>(10 * 8 * 4));
    FullResPlan p = plan_full_res_pass(doc, 3, 2);
    EXPECT_FALSE(p.reload);
    EXPECT_TRUE(p.noiseReduction);
    EXPECT_FALSE(p.ask);
    EXPECT_TRUE(p.hdr);
    ASSERT_TRUE(p.fullSize);
    EXPECT_EQ(*p.fullSize, (ImageShape{10, 8, 3, 8}));
    EXPECT_TRUE(plan_full_res_pass(doc, 10, 2).reload);
    doc.setMergedHdrFullRes(std::make_shared<const Bytes>(10 * 8 * 4 - 1));
    EXPECT_TRUE(plan_full_res_pass(doc, 3, 1).reload);
    // The temporary file of two photos serves fusion; a short one does not.
    Bytes two(2 * 10 * 8 * 3, 7);
    ASSERT_TRUE(doc.writeSourcePhotosDump(two.data(), two.size()));
    p = plan_full_res_pass(doc, 10, 1);
    EXPECT_FALSE(p.reload);
    ASSERT_EQ(p.photos.size(), 2u);
    EXPECT_EQ(p.photos[1]->size(), 240u);
    remove_temporary_file(doc.getSourcePhotosDumpPath());
    ASSERT_TRUE(doc.writeSourcePhotosDump(two.data(), two.size() - 1));
    EXPECT_TRUE(plan_full_res_pass(doc, 10, 1).reload);
    doc.release();
}

TEST(FullResPlanning, ShortNames)
{
    EXPECT_EQ(preview_short_name("IMG_20240401_175701.CR2"), "IMG_...701.CR2"); // 23 characters
    EXPECT_EQ(preview_short_name("IMG_175701.CR2"), "IMG_175701.CR2");         // 14
    EXPECT_EQ(full_res_short_name("IMG_20240401_1757011.CR2"), "IMG_202...757011.CR2");
    EXPECT_EQ(full_res_short_name("IMG_20240401_1757.CR2"), "IMG_20240401_1757.CR2"); // 21
}
