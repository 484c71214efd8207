#include "tonemap/method_engines.h"
#include "tonemap/tonemap.h"

#include "fake_engines.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace tv;

namespace {

using namespace method_words;

constexpr uint8_t kSentinel = 0xA7;
constexpr float kCallerRunMode = 7.0f; // what the caller's word 19 holds on entry

// One render's buffers, sized as the Step 2 thumbnails size them, with a
// sentinel-filled output.
struct Job {
    MethodRender render;
    std::vector<MethodParams> settings = std::vector<MethodParams>(1);
    HdrStats stats{};
    std::vector<uint8_t> work;
    std::vector<int32_t> indexFixedExpo;
    std::vector<uint8_t> source;
    std::vector<uint8_t> output;

    MethodBuffers buffers()
    {
        MethodBuffers b;
        b.settings = settings;
        b.stats = &stats;
        b.work = work;
        b.indexFixedExpo = indexFixedExpo;
        b.source = source;
        b.output = output;
        return b;
    }
    float* words() { return settings[0].slot; }
};

Job job(int method, int w = 24, int h = 16, int bitsIn = -1, int bitsOut = 8)
{
    Job j;
    MethodRender& r = j.render;
    r.threads = 2;
    r.photoCount = method >= 10 ? 3 : 1;
    r.width = w;
    r.height = h;
    r.spp = 3;
    r.rowOut = 3 * w;
    r.bitsIn = bitsIn > 0 ? bitsIn : (method >= 10 ? 8 : 32);
    r.bitsOut = bitsOut;
    r.method = method;
    const MethodBufferNeeds needs = method_buffer_needs(r, method == 1 || method == 3);
    j.source.assign(needs.source, 0x30);
    j.output.assign(needs.output, kSentinel);
    j.work.assign(needs.work, 0);
    if (method == 10 || method == 15)
        j.indexFixedExpo.assign(static_cast<size_t>(r.photoCount), -1);
    j.words()[kRunModeWord] = kCallerRunMode;
    return j;
}

int32_t run_fake(Job& j)
{
    return tone_map_by_method_using(fake::engines(), j.render, j.buffers());
}

bool untouched(const std::vector<uint8_t>& v, uint8_t fill = kSentinel)
{
    return std::all_of(v.begin(), v.end(), [fill](uint8_t b) { return b == fill; });
}

// ---- runMode ---------------------------------------------------------------------

struct RunModeCase {
    const char* name;
    int method;
    bool reuse, keep;
    float seen; // word 19 as the engine saw it
};

void PrintTo(const RunModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DispatchRunMode : public ::testing::TestWithParam<RunModeCase> {};

// Keep wins for the methods that keep (1, 3, 4); otherwise reuse for every
// method but the Contrast Optimizer, which takes the reuse flag itself.
// Whatever the engine saw, the caller's word 19 is 0 afterwards.
TEST_P(DispatchRunMode, EngineSeesTheRunModeAndTheCallerGetsZero)
{
    const RunModeCase& c = GetParam();
    Job j = job(c.method);
    j.render.reuse = c.reuse;
    j.render.keep = c.keep;
    fake::reset();
    ASSERT_EQ(run_fake(j), 1);
    ASSERT_EQ(fake::log().calls.size(), 1u);
    EXPECT_EQ(fake::log().calls[0].settings.slot[kRunModeWord], c.seen);
    EXPECT_EQ(j.words()[kRunModeWord], 0.0f);
    if (c.method == 3) {
        EXPECT_EQ(fake::log().calls[0].reuse, c.reuse ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchRunMode,
    ::testing::Values(RunModeCase{"enhancer_plain", 1, false, false, 0.0f},
                      RunModeCase{"enhancer_reuse", 1, true, false, 1.0f},
                      RunModeCase{"enhancer_keep", 1, false, true, 2.0f},
                      RunModeCase{"enhancer_keep_wins", 1, true, true, 2.0f},
                      RunModeCase{"compressor_keep_is_plain", 2, false, true, 0.0f},
                      RunModeCase{"compressor_reuse", 2, true, false, 1.0f},
                      RunModeCase{"optimizer_reuse_is_its_flag", 3, true, false, 0.0f},
                      RunModeCase{"optimizer_keep", 3, false, true, 2.0f},
                      RunModeCase{"zuzuzeve_reuse", 4, true, false, 1.0f},
                      RunModeCase{"zuzuzeve_keep", 4, false, true, 2.0f},
                      RunModeCase{"natural_reuse", 10, true, false, 1.0f},
                      RunModeCase{"intensive_keep_is_plain", 11, false, true, 0.0f},
                      RunModeCase{"mean_blend_takes_no_settings", 12, true, false, 0.0f},
                      RunModeCase{"two_images_plain", 13, false, false, 0.0f},
                      RunModeCase{"average_reuse", 14, true, false, 1.0f},
                      RunModeCase{"interior_keep_is_plain", 15, false, true, 0.0f}),
    [](const ::testing::TestParamInfo<RunModeCase>& i) { return std::string(i.param.name); });

// ---- Fusion codes -------------------------------------------------------------------

// The fusion engine may rewrite the whole block; the caller gets it back as
// given (word 9 included) with word 19 at 0. Code 15 is the engine with word
// 9 = 1; the wrap flag is word 7 as an integer; weights and pyramids 16 bits.
TEST(MethodDispatch, FusionSettingsComeBackAsGiven)
{
    for (int method : {10, 15}) {
        Job j = job(method, 24, 16);
        float* w = j.words();
        for (int i = 0; i < kMethodParamSlots; ++i)
            w[i] = 0.5f * static_cast<float>(i);
        w[kRunModeWord] = kCallerRunMode;
        w[kFusionPanoramaWord] = 1.7f;
        w[kInteriorWord] = 0.0f;
        MethodParams expected = j.settings[0];
        expected.slot[kRunModeWord] = 0.0f;
        fake::reset();
        ASSERT_EQ(run_fake(j), 1) << method;
        ASSERT_EQ(fake::log().calls.size(), 1u);
        const fake::Seen& s = fake::log().calls[0];
        EXPECT_EQ(s.method, method) << "word 9 as the engine saw it";
        EXPECT_EQ(s.wrap, 1);
        EXPECT_EQ(s.weightBits, 16);
        EXPECT_EQ(s.pyramidBits, 16);
        EXPECT_EQ(s.photos, 3);
        EXPECT_EQ(s.desc.bpsIn, 8);
        EXPECT_EQ(s.desc.rowIn, 3 * 24);
        EXPECT_EQ(s.indexFixedExpo, j.indexFixedExpo.data());
        EXPECT_EQ(std::memcmp(&j.settings[0], &expected, sizeof expected), 0) << method;
        EXPECT_TRUE(untouched(std::vector<uint8_t>(j.output.begin(), j.output.begin() + 3 * 24 * 16),
                              fake::fill_of(10)));
    }
}

// "Fusion/Interior" goes through a slot of its own (the same engine today),
// "Fusion/Natural" never through it.
int32_t interior_stand_in(progress_callback, MethodParams* settings, const uint8_t*, int32_t, int32_t, int32_t, double,
                          optimParam, ImageDesc, int32_t, int64_t, unsigned char*, unsigned char*, const int32_t*,
                          const unsigned char*, uint64_t, unsigned char*)
{
    settings->slot[0] = 1234.0f;
    return 77;
}

TEST(MethodDispatch, InteriorHasItsOwnEngineSlot)
{
    EXPECT_EQ(default_method_engines().fusion.interiorFusion, &exposure_fusion);
    MethodEngines engines = fake::engines();
    engines.fusion.interiorFusion = &interior_stand_in;
    for (int method : {10, 15}) {
        Job j = job(method);
        fake::reset();
        EXPECT_EQ(tone_map_by_method_using(engines, j.render, j.buffers()), method == 15 ? 77 : 1);
        EXPECT_EQ(fake::log().calls.size(), method == 15 ? 0u : 1u);
        EXPECT_EQ(j.words()[0], 0.0f) << "the block is restored";
    }
}

// ---- Refusals ------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    int method;
    void (*spoil)(Job&);
    int32_t code;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class DispatchRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Refused before any engine runs: nothing written but word 19.
TEST_P(DispatchRefusals, NothingIsWrittenButWord19)
{
    const RefusalCase& c = GetParam();
    Job j = job(c.method);
    c.spoil(j);
    const std::vector<uint8_t> work = j.work;
    fake::reset();
    EXPECT_EQ(run_fake(j), c.code);
    EXPECT_TRUE(fake::log().calls.empty());
    EXPECT_TRUE(untouched(j.output));
    EXPECT_EQ(j.work, work);
    EXPECT_EQ(j.words()[kRunModeWord], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchRefusals,
    ::testing::Values(
        RefusalCase{"code_0", 0, [](Job&) {}, -2},
        RefusalCase{"code_5", 5, [](Job&) {}, -2},
        RefusalCase{"code_9", 9, [](Job&) {}, -2},
        RefusalCase{"code_16", 16, [](Job&) {}, -2},
        RefusalCase{"negative_code", -3, [](Job&) {}, -2},
        RefusalCase{"enhancer_without_work", 1, [](Job& j) { j.work.clear(); }, -1},
        RefusalCase{"enhancer_keep_needs_the_solution", 1,
                    [](Job& j) {
                        j.render.bitsIn = 8;
                        j.source.resize(3 * 24 * 16);
                        j.work.resize(3 * 24 * 16);
                        j.render.keep = true;
                    },
                    -1},
        RefusalCase{"short_source", 2, [](Job& j) { j.source.pop_back(); }, -1},
        RefusalCase{"short_output", 4, [](Job& j) { j.output.pop_back(); }, -1},
        RefusalCase{"sixteen_bit_output_in_an_eight_bit_buffer", 2, [](Job& j) { j.render.bitsOut = 16; }, -1},
        RefusalCase{"optimizer_work_short_of_the_pyramid", 3, [](Job& j) { j.work.resize(j.work.size() - 4); }, -1},
        RefusalCase{"zuzuzeve_keep_short_of_the_image", 4,
                    [](Job& j) {
                        j.render.keep = true;
                        j.work.assign(3 * 24 * 16 - 1, 0);
                    },
                    -1},
        RefusalCase{"rows_shorter_than_the_width", 2, [](Job& j) { j.render.rowOut = 3 * 24 - 1; }, -1},
        RefusalCase{"no_rows", 3, [](Job& j) { j.render.height = 0; }, -1},
        RefusalCase{"bits_in_12", 1, [](Job& j) { j.render.bitsIn = 12; }, -2},
        RefusalCase{"fusion_from_rgbe", 13, [](Job& j) { j.render.bitsIn = 32; }, -2},
        RefusalCase{"fusion_without_photos", 14, [](Job& j) { j.render.photoCount = 0; }, -1},
        RefusalCase{"fusion_index_shorter_than_the_photos", 10, [](Job& j) { j.indexFixedExpo.pop_back(); }, -1}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// A region map brings further settings blocks (word 55); a block list that
// ends before them, or a map shorter than the image, is refused.
TEST(MethodDispatch, RegionMapNeedsItsBlocks)
{
    Job j = job(2);
    std::vector<uint8_t> map(2 * 24 * 16, 0);
    j.words()[55] = 2.0f;
    MethodBuffers b = j.buffers();
    b.regionMap = map;
    fake::reset();
    EXPECT_EQ(tone_map_by_method_using(fake::engines(), j.render, b), -1);
    j.settings.resize(3);
    b = j.buffers();
    b.regionMap = std::span<const uint8_t>(map).first(map.size() - 1);
    EXPECT_EQ(tone_map_by_method_using(fake::engines(), j.render, b), -1);
    b.regionMap = map;
    EXPECT_EQ(tone_map_by_method_using(fake::engines(), j.render, b), 1);
    EXPECT_TRUE(untouched(std::vector<uint8_t>(j.output.begin(), j.output.end()), fake::fill_of(2)));
}

// The flat entry on the Details Enhancer without a work buffer: -1, where
// the copy of the source would have gone to a null pointer.
TEST(MethodDispatch, FlatEntryRefusesTheEnhancerWithoutWork)
{
    Job j = job(1);
    EXPECT_EQ(tone_map_by_method(2, 1, 24, 16, 3, 72, 32, 8, 1, j.words(), nullptr, &j.stats, 0, 0, 0, 0, nullptr,
                                 nullptr, nullptr, j.source.data(), j.output.data()),
              -1);
    EXPECT_TRUE(untouched(j.output));
    EXPECT_EQ(j.words()[kRunModeWord], 0.0f);
}

// ---- The Details Enhancer's buffers ------------------------------------------------

// The source goes through the work buffer, the image comes from the start
// of the engine's block in whole rows (16-bit, rows wider than the image),
// and the tables are the dispatcher's: entry 0 = 0, the top entry n - 1.
TEST(MethodDispatch, EnhancerReadsItsCopyAndHandsBackWholeRows)
{
    Job j = job(1, 24, 16, 8, 16);
    j.render.rowOut = 3 * 24 + 9;
    j.output.assign(method_buffer_needs(j.render, true).output, kSentinel);
    fake::reset();
    ASSERT_EQ(run_fake(j), 1);
    const fake::Seen& s = fake::log().calls[0];
    EXPECT_EQ(s.input, j.work.data());
    EXPECT_TRUE(std::equal(j.source.begin(), j.source.end(), j.work.begin())) << "the work buffer holds the source";
    EXPECT_EQ(s.linear0, 0.0f);
    EXPECT_EQ(s.linearTop, 255.0f);
    EXPECT_EQ(s.desc.bpsIn, 8);
    EXPECT_EQ(s.desc.rowIn, 3 * 24);
    EXPECT_EQ(j.output.size(), static_cast<size_t>(16 * (3 * 24 + 9) * 2));
    EXPECT_TRUE(untouched(j.output, fake::fill_of(1))) << "every row, all of its 16-bit samples";
    EXPECT_EQ(j.stats.word[0], 11.0f) << "the engine's statistics come back";

    Job k = job(1, 24, 16, 16);
    fake::reset();
    ASSERT_EQ(run_fake(k), 1);
    EXPECT_EQ(fake::log().calls[0].linear0, 0.0f);
    EXPECT_EQ(fake::log().calls[0].linearTop, 65535.0f);
}

// Keep: the engine's kept solution comes back into the work buffer. Reuse:
// it goes to the engine at floatOffset with the caller's statistics, and a
// partial render hands the previous output in at the start of the block.
TEST(MethodDispatch, EnhancerKeptSolutionTravelsThroughTheWorkBuffer)
{
    Job j = job(1, 40, 30);
    j.render.keep = true;
    j.work.assign(method_buffer_needs(j.render, true).work, 0);
    fake::reset();
    ASSERT_EQ(run_fake(j), 1);
    EXPECT_TRUE(untouched(std::vector<uint8_t>(j.work.begin(), j.work.begin() + 4 * 40 * 30), fake::kKeptFill));

    j.render.keep = false;
    j.render.reuse = true;
    j.stats.word[3] = 1.25f;
    j.words()[kFirstColumnWord] = 5.0f;
    j.words()[kEndColumnWord] = 20.0f;
    std::fill(j.output.begin(), j.output.end(), 0x66);
    fake::reset();
    ASSERT_EQ(run_fake(j), 1);
    const fake::Seen& s = fake::log().calls[0];
    EXPECT_EQ(s.settings.slot[kRunModeWord], kRunReuse);
    EXPECT_EQ(s.stats.word[3], 1.25f);
    EXPECT_EQ(s.blockKept, std::vector<uint8_t>(16, fake::kKeptFill));
    EXPECT_EQ(s.blockHead, std::vector<uint8_t>(16, 0x66)) << "the previous output";

    // Columns outside the image ask for no partial render.
    j.words()[kFirstColumnWord] = 39.0f;
    j.words()[kEndColumnWord] = 40.0f;
    std::fill(j.output.begin(), j.output.end(), 0x66);
    fake::reset();
    ASSERT_EQ(run_fake(j), 1);
    EXPECT_EQ(fake::log().calls[0].blockHead, std::vector<uint8_t>(16, 0));
}

// An engine failure: the code, and no output copy.
TEST(MethodDispatch, EnhancerFailureWritesNoOutput)
{
    Job j = job(1);
    fake::reset(-304);
    EXPECT_EQ(run_fake(j), -304);
    EXPECT_TRUE(untouched(j.output));
}

// ---- Statistics and levels -------------------------------------------------------------

// The Tone Compressor measures what it reads unless told the statistics are
// given; either way the caller gets them back.
TEST(MethodDispatch, CompressorStatisticsMeasuredOrGiven)
{
    Job j = job(2, 48, 32);
    const tvkit::Scene scene = tvkit::make_scene(48, 32);
    j.source = tvkit::encode_rgbe_planar(scene.rgb.data(), 48, 32);
    HdrStats measured{};
    const auto table = tvkit::rgbe_exponent_table();
    ASSERT_EQ(compute_hdr_log_stats(48, 32, table.data(), j.source.data(), &measured), 32);
    fake::reset();
    ASSERT_EQ(run_fake(j), 1);
    EXPECT_EQ(std::memcmp(&fake::log().calls[0].stats, &measured, sizeof measured), 0);
    EXPECT_EQ(std::memcmp(&j.stats, &measured, sizeof measured), 0);

    HdrStats given{};
    given.word[3] = -2.5f;
    j.stats = given;
    j.render.statsGiven = true;
    fake::reset();
    ASSERT_EQ(run_fake(j), 1);
    EXPECT_EQ(fake::log().calls[0].stats.word[3], -2.5f);
}

struct LevelsCase {
    const char* name;
    bool levelsGiven;
    float black, white;
    int passMode;
};

void PrintTo(const LevelsCase& c, std::ostream* os)
{
    *os << c.name;
}

class DispatchLevels : public ::testing::TestWithParam<LevelsCase> {};

TEST_P(DispatchLevels, ZuzuzeveRendersWithGivenLevelsOnlyWhenTheyMakeARange)
{
    const LevelsCase& c = GetParam();
    Job j = job(4);
    j.render.levelsGiven = c.levelsGiven;
    j.words()[kBlackLevelWord] = c.black;
    j.words()[kWhiteLevelWord] = c.white;
    fake::reset();
    ASSERT_EQ(run_fake(j), 1);
    EXPECT_EQ(fake::log().calls[0].options.passMode, c.passMode);
}

INSTANTIATE_TEST_SUITE_P(Table, DispatchLevels,
                         ::testing::Values(LevelsCase{"given", true, 10.0f, 200.0f, 1},
                                           LevelsCase{"equal_levels_measured_again", true, 50.0f, 50.0f, 0},
                                           LevelsCase{"no_white_level", true, 0.0f, 0.0f, 0},
                                           LevelsCase{"not_given", false, 10.0f, 200.0f, 0}),
                         [](const ::testing::TestParamInfo<LevelsCase>& i) { return std::string(i.param.name); });

// ---- Real engines ------------------------------------------------------------------------

// An 8-bit photo through the Tone Compressor is the photo converted to
// RgbePlanarRows with the dispatcher's table, measured, and compressed.
TEST(MethodDispatchReal, CompressorOfAPhotoEqualsTheStepsByHand)
{
    const int w = 96, h = 64;
    tvkit::RenderOptions ro;
    ro.exposure = 0.5f;
    const tvkit::Photo photo = tvkit::render_photo(tvkit::make_scene(w, h), ro);
    Job j = job(2, w, h, 8);
    j.source = photo.bytes;
    j.words()[13] = 4.0f;
    j.words()[2] = 3.0f;
    MethodParams settings = j.settings[0];
    settings.slot[kRunModeWord] = 0.0f;
    ASSERT_GT(tone_map_by_method(j.render, j.buffers()), 0);

    std::vector<float> linear(256);
    linearisation_table(0, 256, linear.data());
    linear[0] = 0.0f;
    std::vector<uint8_t> rgbe(4 * w * h);
    ASSERT_EQ(rgb_to_rgbe_rows(8, w, h, 3, 3 * w, 0, linear.data(), photo.bytes.data(), rgbe.data()), h);
    const auto table = tvkit::rgbe_exponent_table();
    HdrStats stats{};
    ASSERT_EQ(compute_hdr_log_stats(w, h, table.data(), rgbe.data(), &stats), h);
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = w;
    d.jMax = h;
    d.bpsIn = 8;
    d.rowIn = d.rowOut = 3 * w;
    optimParam o;
    init_optim_param(&o);
    o.nbProc = 2;
    std::vector<uint8_t> hand(3 * w * h, kSentinel);
    ASSERT_GT(tone_compressor(settings.slot, nullptr, &stats, table.data(), rgbe.data(), hand.data(), d, o), 0);
    EXPECT_EQ(j.output, hand);
    EXPECT_EQ(std::memcmp(&j.stats, &stats, sizeof stats), 0);
}

struct KeepCase {
    const char* name;
    int method;
    int colourWord; // a colour-stage word changed between the renders
    float value;
};

void PrintTo(const KeepCase& c, std::ostream* os)
{
    *os << c.name;
}

class DispatchKeepReuse : public ::testing::TestWithParam<KeepCase> {};

// A render that keeps, then one that reuses with only a colour word
// changed, gives the very image of a fresh render with that word.
TEST_P(DispatchKeepReuse, ReuseEqualsAFreshRender)
{
    const KeepCase& c = GetParam();
    const int w = 72, h = 48;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    const std::vector<uint8_t> hdr = tvkit::encode_rgbe_planar(scene.rgb.data(), w, h);
    MethodParams base;
    default_method_params(c.method, &base);

    Job keep = job(c.method, w, h);
    keep.source = hdr;
    keep.settings[0] = base;
    keep.render.keep = true;
    keep.work.assign(method_buffer_needs(keep.render, true).work, 0);
    ASSERT_GT(tone_map_by_method(keep.render, keep.buffers()), 0);
    if (c.method == 4) {
        EXPECT_GT(keep.words()[kWhiteLevelWord], 0.0f);
    }

    Job reuse = job(c.method, w, h);
    reuse.source = hdr;
    reuse.settings[0] = keep.settings[0]; // with what the keeping render measured
    reuse.words()[c.colourWord] = c.value;
    reuse.render.reuse = true;
    reuse.work = keep.work;
    reuse.stats = keep.stats;
    ASSERT_GT(tone_map_by_method(reuse.render, reuse.buffers()), 0);

    Job fresh = job(c.method, w, h);
    fresh.source = hdr;
    fresh.settings[0] = base;
    fresh.words()[c.colourWord] = c.value;
    ASSERT_GT(tone_map_by_method(fresh.render, fresh.buffers()), 0);
    EXPECT_EQ(reuse.output, fresh.output);
    EXPECT_NE(reuse.output, keep.output) << "the colour word shows";
}

INSTANTIATE_TEST_SUITE_P(Table, DispatchKeepReuse,
                         ::testing::Values(KeepCase{"enhancer_saturation", 1, 2, 25.0f},
                                           KeepCase{"optimizer_saturation", 3, 13, 6.0f},
                                           KeepCase{"zuzuzeve_saturation", 4, 13, 6.0f}),
                         [](const ::testing::TestParamInfo<KeepCase>& i) { return std::string(i.param.name); });

// ---- Real fusion engines -------------------------------------------------------------------

struct FusionCase {
    const char* name;
    int method;
    int bitsIn, bitsOut;
};

void PrintTo(const FusionCase& c, std::ostream* os)
{
    *os << c.name;
}

class DispatchFusion : public ::testing::TestWithParam<FusionCase> {};

// A bracket of three photos through every fusion code: the dispatcher's
// image is the fusion engine's own, called as the dispatcher is to call it,
// and the caller's settings come back as given but for word 19 (the Interior
// rewrite and the collapse gain included).
TEST_P(DispatchFusion, ImageIsTheEnginesAndSettingsComeBack)
{
    const FusionCase& c = GetParam();
    const int w = 40, h = 28;
    tvkit::BracketOptions bo;
    bo.bits = c.bitsIn;
    const std::vector<uint8_t> photos =
        tvkit::pack_photos(tvkit::render_bracket(tvkit::make_scene(w, h), tvkit::exposures_ev(3, 2.0f), bo));

    Job j = job(c.method, w, h, c.bitsIn, c.bitsOut);
    j.render.threads = 3;
    j.source = photos;
    default_method_params(c.method, &j.settings[0]);
    j.words()[kRunModeWord] = kCallerRunMode;
    j.words()[1] = 10.0f; // a Highlights / ExposureBalance the Interior rewrite changes
    if (c.method == 15)
        j.words()[kInteriorWord] = 0.0f; // the dispatcher sets it for the engine and gives 0 back
    MethodParams expected = j.settings[0];
    expected.slot[kRunModeWord] = 0.0f;
    ASSERT_GT(tone_map_by_method(j.render, j.buffers()), 0);
    EXPECT_EQ(std::memcmp(&j.settings[0], &expected, sizeof expected), 0) << "the caller's block as given";
    EXPECT_FALSE(untouched(j.output)) << "an image was written";

    // The engine by hand, on its own copies of the settings and photos.
    MethodParams settings = expected;
    std::vector<uint8_t> source = photos;
    std::vector<uint8_t> hand(j.output.size(), kSentinel);
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = w;
    d.jMax = h;
    d.spp = 3;
    d.bpsIn = c.bitsIn;
    d.bpsOut = c.bitsOut;
    d.rowIn = d.rowOut = 3 * w;
    optimParam o;
    init_optim_param(&o);
    o.nbProc = 3;
    const std::vector<int32_t> index(3, -1);
    int32_t r = 0;
    switch (c.method) {
    case 10:
    case 15:
        if (c.method == 15)
            settings.slot[kInteriorWord] = 1.0f;
        r = exposure_fusion(nullptr, &settings, nullptr, 3, 16, 16, 0.0, o, d, 0, 0, nullptr, source.data(),
                            index.data(), nullptr, 0, hand.data());
        break;
    case 11: r = zq_combi_intensive(3, &settings, nullptr, 3, nullptr, 0, source.data(), d, hand.data()); break;
    case 12: r = mean_photos_with_alpha(3, w, h, 3 * w, 0, c.bitsIn, c.bitsOut, 3, nullptr, source.data(), hand.data()); break;
    case 13: r = fuse_two_photos(3, &settings, nullptr, 3, source.data(), hand.data(), d); break;
    case 14: r = average_photos(3, &settings, nullptr, 3, source.data(), hand.data(), d); break;
    default: FAIL();
    }
    ASSERT_GT(r, 0);
    const size_t imageBytes = static_cast<size_t>(h) * 3 * w * static_cast<size_t>(c.bitsOut / 8);
    EXPECT_TRUE(std::equal(hand.begin(), hand.begin() + imageBytes, j.output.begin()));
}

INSTANTIATE_TEST_SUITE_P(Table, DispatchFusion,
                         ::testing::Values(FusionCase{"natural", 10, 8, 8},
                                           FusionCase{"natural_16_bit", 10, 16, 16},
                                           FusionCase{"intensive", 11, 8, 8},
                                           FusionCase{"mean_blend", 12, 8, 16},
                                           FusionCase{"two_images", 13, 16, 8},
                                           FusionCase{"average", 14, 8, 8},
                                           FusionCase{"interior", 15, 8, 8}),
                         [](const ::testing::TestParamInfo<FusionCase>& i) { return std::string(i.param.name); });

} // namespace

// ---- Settings the engines cannot render ------------------------------------------------

// Preset files whose one value lies beyond what its engine renders, read
// as any reader gives them (up to +-1000 accepted): a black clip of 25 gave
// a black image as a success, and a slider smoothing of 60 with IsPano360
// ran the solver for 36,000 iterations a level (minutes for a preview,
// hours at full size). The dispatcher refuses each with its code and
// writes nothing; the caller's run word comes back 0.
struct PresetFileCase {
    const char* name;
    const char* file; // under tests/fixtures/presets
    int method;
};

void PrintTo(const PresetFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class DispatchRefusesPresetFile : public ::testing::TestWithParam<PresetFileCase> {};

TEST_P(DispatchRefusesPresetFile, WithItsCodeAndWritesNothing)
{
    const PresetFileCase& c = GetParam();
    Job j = job(c.method, 40, 30);
    const std::string path = (tvkit::fixtures_dir() / "presets" / c.file).string();
    ASSERT_GT(read_settings_file(path.c_str(), c.method, &j.settings[0]), 0);
    j.words()[kRunModeWord] = kCallerRunMode;
    EXPECT_EQ(tone_map_by_method(j.render, j.buffers()), kSettingsNotRenderable);
    EXPECT_TRUE(untouched(j.output));
    EXPECT_EQ(j.words()[kRunModeWord], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DispatchRefusesPresetFile,
    ::testing::Values(PresetFileCase{"enhancer_pano_smoothing_60", "enhancer_pano_smoothing_60.xmp", 1},
                      PresetFileCase{"optimizer_black_clip_25", "optimizer_black_clip_25.xmp", 3}),
    [](const ::testing::TestParamInfo<PresetFileCase>& i) { return std::string(i.param.name); });

// Values no preset file can carry but a damaged settings store can: not a
// number anywhere in the block, or a finite 1e20 Sharpness (whose collapse
// gain became not a number on its way to an integer; beyond the +-1000 a
// preset carries). Refused by every code, also in a further block of the
// region map.
TEST(MethodDispatchReal, NonFiniteOrAbsurdSettingsAreRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int method;
        int slot;
        float value;
    };
    for (const Case c : {Case{1, 3, nan}, Case{1, 40, nan}, Case{2, 0, nan}, Case{3, 13, nan}, Case{4, 1, nan},
                         Case{10, 8, 1e20f}, Case{15, 8, -1e20f}, Case{11, 2, nan}, Case{12, 0, nan},
                         Case{13, 6, nan}, Case{14, 12, std::numeric_limits<float>::infinity()}}) {
        SCOPED_TRACE(::testing::Message() << "method " << c.method << " slot " << c.slot);
        Job j = job(c.method, 24, 16);
        default_method_params(c.method, &j.settings[0]);
        j.settings[0].slot[c.slot] = c.value;
        EXPECT_EQ(tone_map_by_method(j.render, j.buffers()), kSettingsNotRenderable);
        EXPECT_TRUE(untouched(j.output));
    }
    // A region map's further block.
    Job j = job(2, 24, 16);
    j.settings.resize(2);
    j.settings[0].slot[55] = 1.0f;
    j.settings[1].slot[2] = nan;
    const std::vector<uint8_t> map(2 * 24 * 16, 0);
    MethodBuffers b = j.buffers();
    b.regionMap = map;
    EXPECT_EQ(tone_map_by_method(j.render, b), kSettingsNotRenderable);
    EXPECT_TRUE(untouched(j.output));
}

// What check_render_settings admits is what the engines render: every core
// setting of a tone-mapping method at either end of its range, on a photo
// of a scene, gives an image with detail left in it (no flat, black or white
// image reported as a success), or a code. A Daza Zuzuzeve Strength of
// 1000, the end a preset file can carry, made a black image.
TEST(MethodDispatchReal, RangeEndsRenderAnImageOrACode)
{
    const int w = 48, h = 32;
    tvkit::RenderOptions ro;
    ro.exposure = 0.5f;
    const tvkit::Photo photo = tvkit::render_photo(tvkit::make_scene(w, h), ro);
    for (const int method : {1, 2, 3, 4}) {
        for (const Setting& s : method_schema(method).settings) {
            const std::optional<SettingRange> range = method_setting_range(method, s.slot);
            if (!s.core || !range || s.form == SettingForm::SmoothingMode)
                continue;
            for (const float v : {range->minimum, range->maximum}) {
                SCOPED_TRACE(::testing::Message() << method_schema(method).name << " " << s.name << " " << v);
                Job j = job(method, w, h, 8);
                j.source = photo.bytes;
                default_method_params(method, &j.settings[0]);
                if (method == 1 && std::string_view(s.name) == "SliderSmoothing")
                    j.words()[setting_slot(Method::DetailsEnhancer, "SmoothingMode")] = 1.0f;
                j.words()[s.slot] = v;
                const int32_t rc = tone_map_by_method(j.render, j.buffers());
                if (rc <= 0) {
                    EXPECT_TRUE(untouched(j.output));
                    continue;
                }
                const std::set<uint8_t> levels(j.output.begin(), j.output.end());
                const double mean = std::accumulate(j.output.begin(), j.output.end(), 0.0) / double(j.output.size());
                EXPECT_GE(levels.size(), 8u);
                EXPECT_GT(mean, 5.0);
                EXPECT_LT(mean, 250.0);
            }
        }
    }
}
