// The fusion engine of "Fusion/Natural" and "Fusion/Interior": the kernel
// chain it runs (held against the test pipeline), its depths, thread
// counts, ghost override, Interior settings, images too small for a
// pyramid, refusals, the kept image, progress, the memory estimate and the
// lifted photo of the Interior second stage.
#include "colorstage/colorstage.h"
#include "fusion/fusion.h"
#include "pyramid/pyramid.h"

#include "blend_pipeline.h"
#include "fusion_runs.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;
using fusiontest::fuse;
using fusiontest::FusionRun;
using fusiontest::Photos;
using fusiontest::RunOptions;

namespace {

// The test pipeline's blend finished by the colour stage: what the engine
// must give for Natural (and for Interior's stage one with its rewritten
// settings).
std::vector<uint8_t> chain(const Photos& p, const MethodParams& settings, int method, int outBits, int wrap = 0)
{
    fusiontest::Blend b =
        fusiontest::blend_photos(2, settings, p.n, p.w, p.h, 3, p.bits, outBits, wrap, p.bytes.data());
    EXPECT_GE(b.code, 0);
    ImageDesc d = fusiontest::desc_of(p, RunOptions{outBits});
    EXPECT_GE(final_color_pass(2, 0, method, settings.slot, nullptr, b.output.data(), d), 0);
    return b.output;
}

// ---------------------------------------------------------------------------
// The chain and its depths.

TEST(ExposureFusion, NaturalIsTheBlendChainFinishedByTheColourStage)
{
    Photos p = fusiontest::scene_bracket(3, 96, 72);
    MethodParams plain = fusiontest::natural_defaults();
    MethodParams coloured = plain;
    coloured.slot[3] = 30.0f; // Saturation
    coloured.slot[4] = 4.0f;  // WhiteClip: applied for the fusion methods only
    for (const MethodParams& s : {plain, coloured})
        for (int outBits : {8, 16}) {
            const FusionRun r = fuse(p, s, RunOptions{outBits});
            ASSERT_EQ(r.code, 1);
            EXPECT_TRUE(r.image == chain(p, s, kMethodFusionNatural, outBits)) << outBits;
        }
}

struct DepthCase {
    std::string name;
    int bits;
    bool interior;
    int wrap;
};

void PrintTo(const DepthCase& c, std::ostream* os)
{
    *os << c.name;
}

class NeutralColour : public ::testing::TestWithParam<DepthCase> {};

// With the colour stage doing nothing (default settings), 8-bit output is
// the 16-bit output shifted: v >> 7 against 2v.
TEST_P(NeutralColour, EightBitOutputIsSixteenBitShifted)
{
    const DepthCase& c = GetParam();
    Photos p = fusiontest::scene_bracket(3, 101, 67, c.bits);
    const MethodParams s = c.interior ? fusiontest::interior_defaults() : fusiontest::natural_defaults();
    const FusionRun r8 = fuse(p, s, RunOptions{.outBits = 8, .wrap = c.wrap});
    const FusionRun r16 = fuse(p, s, RunOptions{.outBits = 16, .wrap = c.wrap});
    ASSERT_EQ(r8.code, 1);
    ASSERT_EQ(r16.code, 1);
    size_t differ = 0;
    for (size_t i = 0; i < r8.image.size(); ++i)
        differ += r8.image[i] != (fusiontest::u16_at(r16.image, i) >> 8);
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(*std::max_element(r8.image.begin(), r8.image.end()), 200);
}

INSTANTIATE_TEST_SUITE_P(Fusion, NeutralColour,
                         ::testing::Values(DepthCase{"Natural8", 8, false, 0}, DepthCase{"Natural16", 16, false, 0},
                                           DepthCase{"NaturalWrapped", 8, false, 1}, DepthCase{"Interior8", 8, true, 0},
                                           DepthCase{"Interior16", 16, true, 0}),
                         [](const ::testing::TestParamInfo<DepthCase>& param) { return param.param.name; });

// One photo, no gain: weight 65535/65536 at every level. The 8-bit output
// is the photo or one below it (truncation at every level; 71 % of the
// samples of this scene): an exact copy would mean a wrong kernel, larger
// errors wrong scales or offsets. The reduce's border weights stay within
// the same bound.
TEST(ExposureFusion, OnePhotoComesBackWithinOneCode)
{
    Photos p = fusiontest::scene_bracket(1, 160, 120);
    MethodParams s{};
    const FusionRun r = fuse(p, s);
    ASSERT_EQ(r.code, 1);
    size_t below = 0, outside = 0;
    for (size_t i = 0; i < p.bytes.size(); ++i) {
        const int d = int{p.bytes[i]} - r.image[i];
        below += d == 1;
        outside += d < 0 || d > 1;
    }
    EXPECT_EQ(outside, 0u);
    EXPECT_GT(below, p.bytes.size() / 2);
}

// ---------------------------------------------------------------------------
// Threads, ghosts and the Interior settings.

TEST(ExposureFusion, SameBytesForAnyThreadCount)
{
    Photos p = fusiontest::scene_bracket(3, 257, 131);
    MethodParams natural = fusiontest::natural_defaults();
    natural.slot[kFusionSharpnessSlot] = 9.0f;
    natural.slot[kFusionExposureBalanceSlot] = 3.0f;
    MethodParams interior = fusiontest::interior_defaults();
    interior.slot[kInteriorShadowsSlot] = 40.0f;
    for (const MethodParams& s : {natural, interior}) {
        const FusionRun one = fuse(p, s, RunOptions{.outBits = 16, .threads = 1});
        ASSERT_EQ(one.code, 1);
        for (int threads : {2, 3, 8, 32})
            EXPECT_TRUE(fuse(p, s, RunOptions{.outBits = 16, .threads = threads}).image == one.image) << threads;
    }
}

// A mask set at every pixel, fixing photo 1: photo 0 weighs 0 at every level
// and adds nothing, so the run is the one-photo run of photo 1.
TEST(ExposureFusion, FullGhostMaskGivesTheOnePhotoRun)
{
    Photos two = fusiontest::scene_bracket(2, 90, 70);
    Photos one{
        1, two.w, two.h, 8,
        std::vector<uint8_t>(two.bytes.begin() + static_cast<std::ptrdiff_t>(two.photo_bytes()), two.bytes.end())};
    const std::vector<unsigned char> mask(static_cast<size_t>(two.w * two.h) / 8 + 1, 0xFF);
    const int32_t fixed[2] = {1, -1};
    const MethodParams s = fusiontest::natural_defaults();
    const FusionRun masked = fuse(two, s, RunOptions{.fixed = fixed, .mask = mask.data()});
    ASSERT_EQ(masked.code, 1);
    EXPECT_TRUE(masked.image == fuse(one, s).image);

    // The same list without a mask forces nothing.
    EXPECT_TRUE(fuse(two, s, RunOptions{.fixed = fixed}).image == fuse(two, s).image);
}

struct InteriorCase {
    std::string name;
    float depthHighlights, highlights, shadows, sharpness;
    float balance; // slot 1 during the blend
};

void PrintTo(const InteriorCase& c, std::ostream* os)
{
    *os << c.name;
}

class InteriorStageOne : public ::testing::TestWithParam<InteriorCase> {};

// Interior's stage one is the Natural blend with rewritten settings
// (Shadows x 0.4 or x 0.8 as the balance, no curve or shape setting): the
// second stage's layer 0, left in the photos buffer. With Highlights above
// 0 the second stage brightens that layer in place, so the comparison
// holds for Highlights 0 or below.
TEST_P(InteriorStageOne, BlendsWithRewrittenSettings)
{
    const InteriorCase& c = GetParam();
    Photos p = fusiontest::scene_bracket(3, 80, 64);
    MethodParams s{};
    s.slot[kInteriorDepthHighlightsSlot] = c.depthHighlights;
    s.slot[kInteriorHighlightsSlot] = c.highlights;
    s.slot[kInteriorShadowsSlot] = c.shadows;
    s.slot[kFusionSharpnessSlot] = c.sharpness;
    s.slot[kFusionInteriorSlot] = 1.0f;
    s.slot[6] = 4.0f; // Brightness, for the colour stage
    const FusionRun r = fuse(p, s);
    ASSERT_EQ(r.code, 1);

    MethodParams blend = s;
    blend.slot[kFusionStrengthSlot] = 0.0f;
    blend.slot[kFusionExposureBalanceSlot] = c.balance;
    blend.slot[kFusionShadowsContrastSlot] = 0.0f;
    if (c.highlights <= 0.0f) {
        const fusiontest::Blend b =
            fusiontest::blend_photos(2, blend, p.n, p.w, p.h, 3, p.bits, 8, 0, p.bytes.data());
        ASSERT_GE(b.code, 0);
        EXPECT_TRUE(std::equal(b.output.begin(), b.output.begin() + static_cast<std::ptrdiff_t>(p.photo_bytes()),
                               r.photos.begin()));
    }

    // What the run leaves in the settings.
    const int32_t L = fusion_level_count(p.w, p.h);
    EXPECT_EQ(r.settings.slot[kFusionStrengthSlot], 0.0f);
    EXPECT_EQ(r.settings.slot[kInteriorHighlightsSlot], c.highlights);
    EXPECT_EQ(r.settings.slot[kInteriorShadowsSlot], 0.0f);
    EXPECT_EQ(r.settings.slot[kFusionInteriorLiftSlot], 5.625f);
    EXPECT_EQ(r.settings.slot[kFusionInteriorStageSlot], 1.0f);
    EXPECT_EQ(r.settings.slot[kFusionSharpnessSlot], collapse_level_gain(c.sharpness, 0, L));
}

INSTANTIATE_TEST_SUITE_P(Fusion, InteriorStageOne,
                         ::testing::Values(InteriorCase{"Shadows50", 0, 7, 50, 2, 20},
                                           InteriorCase{"ShadowsMinus5", 30, -3, -5, 2, -4},
                                           InteriorCase{"ShadowsTwoGivesNoFactors", -20, 0, 2, 0, 0.8f},
                                           InteriorCase{"GainScheduled", 10, 5, 0, 10, 0}),
                         [](const ::testing::TestParamInfo<InteriorCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Sizes.

TEST(ExposureFusion, LevelCount)
{
    EXPECT_EQ(fusion_level_count(1000, 667), 8);
    EXPECT_EQ(fusion_level_count(8192, 9000), 12);
    EXPECT_EQ(fusion_level_count(40000, 32768), 14);
    EXPECT_EQ(fusion_level_count(4, 4), 1);
    EXPECT_EQ(fusion_level_count(3, 100), 0);
    EXPECT_EQ(fusion_level_count(1, 1), 0);
}

// Every size's photo pyramid fits the output the engine asks for, and so
// does the image.
TEST(ExposureFusion, PhotoPyramidFitsTheOutput)
{
    for (int w = 1; w <= 160; ++w)
        for (int h = 1; h <= 160; ++h) {
            const PyramidLevels lt = pyramid_levels(w, h, fusion_level_count(w, h) + 1);
            ASSERT_LE(lt.total(), pyramid_buffer_size(w, h)) << w << "x" << h;
        }
    ImageDesc d{};
    d.iMax = 20;
    d.jMax = 10;
    d.spp = 3;
    d.bpsOut = 16;
    d.rowOut = 300; // a Step 1 record's resolution as row length
    EXPECT_EQ(exposure_fusion_output_bytes(d), 300u * 10u * 2u);
    d.rowOut = 60;
    EXPECT_EQ(exposure_fusion_output_bytes(d), 3u * pyramid_buffer_size(20, 10) * 2u);
    d.rowOut = 59;
    EXPECT_EQ(exposure_fusion_output_bytes(d), 0u);
}

// Shorter side below 4: no pyramid; the image is the per-pixel weighted
// average, sum of trunc(15-bit sample x weight / 65536), written as the
// collapse writes.
TEST(ExposureFusion, TinyImagesAreWeightedAverages)
{
    for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {2, 7}, {3, 3}, {100, 3}}) {
        Photos p = fusiontest::scene_bracket(3, std::max(w, 8), std::max(h, 8));
        // Crop the top left w x h of each photo.
        std::vector<uint8_t> cropped;
        for (int k = 0; k < 3; ++k)
            for (int y = 0; y < h; ++y) {
                const auto row = p.bytes.begin() + static_cast<std::ptrdiff_t>(k * p.photo_bytes() + y * p.w * 3);
                cropped.insert(cropped.end(), row, row + w * 3);
            }
        Photos tiny{3, w, h, 8, cropped};
        const MethodParams s = fusiontest::natural_defaults();
        std::vector<uint16_t> weights(static_cast<size_t>(3 * w * h));
        int32_t darkest = 0;
        ASSERT_EQ(
            fusion_weights(1, &s, 3, w, h, 3, 8, 16, tiny.bytes.data(), nullptr, nullptr, &darkest, weights.data()), h);
        const FusionRun r = fuse(tiny, s);
        ASSERT_EQ(r.code, 1) << w << "x" << h;
        for (int px = 0; px < w * h; ++px)
            for (int c = 0; c < 3; ++c) {
                int32_t v = 0;
                for (int k = 0; k < 3; ++k) {
                    const float share = static_cast<float>(weights[static_cast<size_t>(k * w * h + px)]) / 65536.0f;
                    v += static_cast<int32_t>(
                        static_cast<float>(tiny.bytes[static_cast<size_t>(k * w * h * 3 + px * 3 + c)] << 7) * share);
                }
                ASSERT_EQ(r.image[static_cast<size_t>(px * 3 + c)], std::min(v, 32767) >> 7) << w << "x" << h;
            }
    }
}

// A row longer than the image and B, G, R output: the same pixels in place.
TEST(ExposureFusion, RowLengthAndChannelOrder)
{
    Photos p = fusiontest::scene_bracket(2, 40, 30);
    const MethodParams s = fusiontest::natural_defaults();
    const FusionRun packed = fuse(p, s, RunOptions{16});
    const FusionRun wide = fuse(p, s, RunOptions{.outBits = 16, .rowOut = 40 * 3 + 7, .bgr = 1});
    ASSERT_EQ(wide.code, 1);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(fusiontest::u16_at(wide.image, static_cast<size_t>(y * (40 * 3 + 7) + x * 3 + c)),
                          fusiontest::u16_at(packed.image, static_cast<size_t>((y * 40 + x) * 3 + 2 - c)));
}

// ---------------------------------------------------------------------------
// Refusals.

struct RefusalCase {
    std::string name;
    int32_t expected;
    void (*spoil)(Photos& p, RunOptions& o, int& n, bool& nullSettings);
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, LeavesOutputKeptBufferAndSettingsAlone)
{
    const RefusalCase& c = GetParam();
    Photos p = fusiontest::scene_bracket(2, 24, 20);
    RunOptions o;
    int n = p.n;
    bool nullSettings = false;
    c.spoil(p, o, n, nullSettings);
    std::vector<unsigned char> kept(static_cast<size_t>(2 * 24 * 20 * 3), 0x5A);
    o.kept = kept.data();

    ImageDesc d = fusiontest::desc_of(p, o);
    d.iMax = p.w; // as spoiled
    std::vector<uint16_t> out(4096, 0xA5A5);
    MethodParams s = fusiontest::interior_defaults();
    s.slot[kInteriorShadowsSlot] = 12.0f;
    const MethodParams before = s;
    optimParam options;
    init_optim_param(&options);
    options.nbProc = 2;
    EXPECT_EQ(exposure_fusion(nullptr, nullSettings ? nullptr : &s, nullptr, n, o.weightBits, o.pyramidBits, 0.0,
                              options, d, 0, 0, o.kept, p.bytes.data(), nullptr, nullptr, o.workSize,
                              reinterpret_cast<unsigned char*>(out.data())),
              c.expected);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 0xA5A5; }));
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](unsigned char v) { return v == 0x5A; }));
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fusion, Refusal,
    ::testing::Values(RefusalCase{"NoPhotos", -1, [](Photos&, RunOptions&, int& n, bool&) { n = 0; }},
                      RefusalCase{"NoSettings", -1, [](Photos&, RunOptions&, int&, bool& ns) { ns = true; }},
                      RefusalCase{"WorkArea", -1, [](Photos&, RunOptions& o, int&, bool&) { o.workSize = 1 << 20; }},
                      RefusalCase{"ZeroWidth", -1, [](Photos& p, RunOptions&, int&, bool&) { p.w = 0; }},
                      RefusalCase{"ShortRow", -1, [](Photos&, RunOptions& o, int&, bool&) { o.rowOut = 24 * 3 - 1; }},
                      RefusalCase{"TwelveBitPhotos", -2, [](Photos& p, RunOptions&, int&, bool&) { p.bits = 12; }},
                      RefusalCase{"FloatOutput", -2, [](Photos&, RunOptions& o, int&, bool&) { o.outBits = 32; }},
                      RefusalCase{"FloatWeights", -2, [](Photos&, RunOptions& o, int&, bool&) { o.weightBits = 32; }},
                      RefusalCase{"EightBitPyramids", -16,
                                  [](Photos&, RunOptions& o, int&, bool&) { o.pyramidBits = 8; }}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// The kept image and progress.

TEST(ExposureFusion, KeptImageRedoesOnlyTheColourStage)
{
    Photos p = fusiontest::scene_bracket(3, 64, 48);
    MethodParams s = fusiontest::natural_defaults();
    s.slot[3] = 40.0f; // Saturation
    std::vector<unsigned char> kept(static_cast<size_t>(2 * p.w * p.h * 3), 0);
    const FusionRun first = fuse(p, s, RunOptions{.kept = kept.data()});
    ASSERT_EQ(first.code, 1);
    // The kept image is the one before the colour stage.
    MethodParams plain = s;
    plain.slot[3] = 0.0f;
    const FusionRun uncoloured = fuse(p, plain);
    EXPECT_TRUE(std::equal(uncoloured.image.begin(), uncoloured.image.end(), kept.begin()));

    MethodParams again = s;
    again.slot[kFusionRunModeSlot] = 1.0f;
    Photos none{3, p.w, p.h, 8, std::vector<uint8_t>(p.bytes.size(), 0)}; // not read
    const FusionRun reused = fuse(none, again, RunOptions{.kept = kept.data()});
    ASSERT_EQ(reused.code, 1);
    EXPECT_TRUE(reused.image == first.image);

    // 16-bit output keeps nothing.
    std::vector<unsigned char> untouched(kept.size(), 0x33);
    ASSERT_EQ(fuse(p, s, RunOptions{.outBits = 16, .kept = untouched.data()}).code, 1);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](unsigned char v) { return v == 0x33; }));
}

std::vector<float> g_fractions;
void record_fraction(int*, float f)
{
    g_fractions.push_back(f);
}

TEST(ExposureFusion, ProgressAfterTheWeightsAndEachPhoto)
{
    Photos p = fusiontest::scene_bracket(3, 40, 32);
    for (bool interior : {false, true}) {
        g_fractions.clear();
        ASSERT_EQ(fuse(p, interior ? fusiontest::interior_defaults() : fusiontest::natural_defaults(),
                       RunOptions{.progress = record_fraction})
                      .code,
                  1);
        const double p0 = interior ? 0.12 : 0.3, span = interior ? 0.2 : 0.5;
        // Interior goes on with its second stage: rising from 0.4 to 0.98.
        ASSERT_EQ(g_fractions.size() == 4u, !interior);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(g_fractions[static_cast<size_t>(i)], p0 + i / 3.0 * span, 1e-6) << interior << i;
        if (interior) {
            EXPECT_GT(g_fractions[4], 0.4f);
            EXPECT_TRUE(std::is_sorted(g_fractions.begin(), g_fractions.end())) << ::testing::PrintToString(g_fractions);
            EXPECT_EQ(g_fractions.back(), 0.98f);
        }
    }
}

TEST(ExposureFusion, MemoryEstimate)
{
    ImageDesc d{};
    d.iMax = 1000;
    d.jMax = 600;
    d.spp = 3;
    const uint64_t P = pyramid_buffer_size(1000, 600); // 900000
    uint64_t size = 0;
    ASSERT_EQ(fusion_memory_estimate(1, 3, 16, 16, &size, d), 1);
    EXPECT_EQ(size, 3 * P * 2 + (P + 600000 * 2) * 2);
    ASSERT_EQ(fusion_memory_estimate(2, 3, 16, 16, &size, d), 1);
    EXPECT_EQ(size, std::max(3 * P * 2 + (P + 600000 * 2) * 2, 3 * P * 2 + 4 * P + 6 * (600000 + 4 * P)));
    size = 7;
    EXPECT_EQ(fusion_memory_estimate(3, 3, 16, 16, &size, d), -1);
    EXPECT_EQ(fusion_memory_estimate(1, 0, 16, 16, &size, d), -1);
    EXPECT_EQ(size, 7u);
}

// ---------------------------------------------------------------------------
// The lifted photo of the Interior second stage.

TEST(InteriorLift, GammaFromDepthHighlights)
{
    EXPECT_DOUBLE_EQ(interior_lift_gamma(-20.0f), 0.5);
    EXPECT_DOUBLE_EQ(interior_lift_gamma(30.0f), 4.2);
    EXPECT_DOUBLE_EQ(interior_lift_gamma(0.0f), 1.2);
    EXPECT_DOUBLE_EQ(interior_lift_gamma(-4.0f), 1.0);
}

TEST(InteriorLift, PointAndTable)
{
    // 100 x 100 pixels of 50 and one of 250: the count passes 9999 only at
    // the bright pixel's bin, (255 x 250) >> 8.
    std::vector<uint8_t> photo(100 * 100 * 3, 50);
    std::fill_n(photo.begin() + 3 * 4321, 3, 250);
    EXPECT_EQ(interior_lift_point(100, 100, 3, photo.data()), 249);
    photo[3 * 4321 + 1] = 50;
    EXPECT_EQ(interior_lift_point(100, 100, 3, photo.data()), (51 * 250 + 179 * 50 + 25 * 250) >> 8);
    EXPECT_EQ(interior_lift_point(0, 5, 3, photo.data()), 256);

    uint8_t t[256];
    interior_lift_table(255, 1.0, t);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(t[i], i); // no stretch, no gamma
    interior_lift_table(128, 1.0, t);
    EXPECT_EQ(t[64], 128);
    EXPECT_EQ(t[127], 253);
    EXPECT_EQ(t[200], 255);
    interior_lift_table(256, 2.0, t); // no point below the top: gamma alone
    EXPECT_EQ(t[128], 64);
    interior_lift_table(0, 1.2, t); // a black photo: an infinite stretch gives 0
    EXPECT_TRUE(std::all_of(t, t + 256, [](uint8_t v) { return v == 0; }));
}

// The layers may be built over the photos themselves: the darkest photo
// goes through scratch first.
TEST(InteriorLift, LayersOverThePhotosBuffer)
{
    Photos p = fusiontest::scene_bracket(2, 30, 20);
    const size_t samples = p.photo_bytes();
    std::vector<uint8_t> blended(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        const uint16_t v = static_cast<uint16_t>(i * 37);
        std::memcpy(blended.data() + 2 * i, &v, 2);
    }
    const std::vector<uint8_t> photos = p.bytes;
    std::vector<uint8_t> scratch(samples);
    const double g = interior_lift_gamma(10.0f);
    ASSERT_EQ(interior_layers(30, 20, 3, 16, blended.data(), 8, p.bytes.data(), 0, g, scratch.data(), p.bytes.data()),
              20);
    uint8_t t[256];
    interior_lift_table(interior_lift_point(30, 20, 3, photos.data()), g, t);
    for (size_t i = 0; i < samples; ++i) {
        ASSERT_EQ(p.bytes[i], static_cast<uint8_t>(static_cast<uint16_t>(i * 37) >> 8));
        ASSERT_EQ(p.bytes[samples + i], t[photos[i]]);
    }
}

} // namespace
