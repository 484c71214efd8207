// The second stage of "Fusion/Interior": its weight curves, the band
// analysis and the level interpolation on hand-made planes, the fall-back
// to layer 0 when no band is enabled, the highlight passes at their
// degenerate points, thread invariance (also with threads that cannot be
// started), refusals, and the engine running it end to end.
#include "colorstage/colorstage.h"
#include "fusion/fusion.h"
#include "pyramid/pyramid.h"

#include "blend_pipeline.h"
#include "fusion_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;
using fusiontest::Photos;

namespace {

constexpr uint16_t kSentinel = 0xA5A5;

struct StageRun {
    int32_t code = 0;
    std::vector<uint8_t> layers; // after the run
    std::vector<uint16_t> out;   // the whole output buffer
};

struct StageOptions {
    int outBits = 8;
    int threads = 4;
    int rowOut = 0; // 0: 3 w
    float highlights = 0.0f;
    float slot10 = 5.625f;
    int bgr = 0;
    int spp = 3;
};

MethodParams stage_settings(const StageOptions& o)
{
    MethodParams s{};
    s.slot[kInteriorHighlightsSlot] = o.highlights;
    s.slot[kFusionInteriorLiftSlot] = o.slot10;
    s.slot[kFusionInteriorStageSlot] = 1.0f;
    return s;
}

StageRun run_stage(const std::vector<uint8_t>& layers, int w, int h, const StageOptions& o = {})
{
    ImageDesc d = fusiontest::image_desc(w, h, 8, o.outBits, o.bgr, o.rowOut);
    d.spp = o.spp;
    const MethodParams s = stage_settings(o);
    optimParam options;
    init_optim_param(&options);
    options.nbProc = o.threads;
    StageRun r;
    r.layers = layers;
    r.out = fusiontest::output_buffer(d, kSentinel);
    r.code = interior_second_stage(2, nullptr, &s, 0, r.layers.data(), d, options, nullptr, nullptr, 0, nullptr,
                                   reinterpret_cast<uint8_t*>(r.out.data()));
    return r;
}

// Layers from two photos of the kit scene: layer 0 the brighter, layer 1
// the darker.
std::vector<uint8_t> scene_layers(int w, int h)
{
    const Photos p = fusiontest::scene_bracket(2, w, h, 8, 3.0f);
    std::vector<uint8_t> layers(p.bytes.begin() + static_cast<std::ptrdiff_t>(p.photo_bytes()), p.bytes.end());
    layers.insert(layers.end(), p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(p.photo_bytes()));
    return layers;
}

// Output sample i as written: a byte or a 16-bit value.
int sample_at(const StageRun& r, int bits, size_t i)
{
    return bits == 8 ? reinterpret_cast<const uint8_t*>(r.out.data())[i] : r.out[i];
}

// ---------------------------------------------------------------------------
// Weight curves.

struct CurveCase {
    std::string name;
    float s1;
};

void PrintTo(const CurveCase& c, std::ostream* os)
{
    *os << c.name;
}

class InteriorCurves : public ::testing::TestWithParam<CurveCase> {};

// At a = -0.5 (index 64) and a = +0.5 (index 192): below mid-grey both
// curves keep their Highlights-0 shape; above it a negative s1 widens c0 by
// 0.035 s1, a positive one narrows c1 by 0.025 s1, and from s1 = 1 cuts it
// with the logistic factor.
TEST_P(InteriorCurves, AtHalfwayPoints)
{
    const double s = GetParam().s1;
    float c0[256], c1[256];
    interior_weight_curves(GetParam().s1, 0.0f, c0, c1);
    const double q = 0.25; // a^2
    EXPECT_FLOAT_EQ(c0[64], static_cast<float>(std::exp(-2 * q)));
    EXPECT_FLOAT_EQ(c1[64], static_cast<float>(std::exp(-3 * q)));
    const double width0 = s < 0 ? static_cast<float>(0.5 + 0.035 * s) : 0.5;
    EXPECT_FLOAT_EQ(c0[192], static_cast<float>(std::exp(-q / width0)));
    double v1 = std::exp(-3 * q);
    if (s > 0) {
        v1 = std::exp(-q / static_cast<float>(1.0 / 3.0 - 0.025 * s));
        if (s >= 1)
            v1 /= 1.0 + std::exp(12.8 * s * (0.5 + 0.1 * s - 1.0));
    }
    EXPECT_FLOAT_EQ(c1[192], static_cast<float>(v1));
}

INSTANTIATE_TEST_SUITE_P(Fusion, InteriorCurves,
                         ::testing::Values(CurveCase{"Zero", 0}, CurveCase{"MinusFive", -5}, CurveCase{"One", 1},
                                           CurveCase{"Half", 0.5f}, CurveCase{"Thirteen", 13}),
                         [](const ::testing::TestParamInfo<CurveCase>& param) { return param.param.name; });

// Beyond the Highlights range where the widths reach 0 the curves keep the
// widths at the range's ends: finite weights, never inf or NaN.
TEST(InteriorCurves, ExtremeHighlightsStayFinite)
{
    for (float s1 : {-14.3f, -40.0f, 13.4f, 100.0f})
        for (float family : {0.0f, 1.0f}) {
            float c0[256], c1[256];
            interior_weight_curves(s1, family, c0, c1);
            for (int i = 0; i < 256; ++i) {
                ASSERT_TRUE(std::isfinite(c0[i]) && c0[i] >= 0.0f) << s1 << " " << i;
                ASSERT_TRUE(std::isfinite(c1[i]) && c1[i] >= 0.0f) << s1 << " " << i;
            }
        }
    float a0[256], a1[256], b0[256], b1[256];
    interior_weight_curves(-40.0f, 0.0f, a0, a1);
    interior_weight_curves(-14.0f, 0.0f, b0, b1);
    EXPECT_TRUE(std::equal(a0, a0 + 256, b0));
}

// ---------------------------------------------------------------------------
// The level interpolation on hand-made band planes: constant planes of
// 1000, 2000, 3000, 4000 for bands 0..3.

TEST(InteriorLevelRows, BracketingBandsAndDisabledBand)
{
    // Greys whose g = (32640 v) >> 15 is 0, 85, 200 and 254.
    const int wl = 4, hl = 1;
    const uint8_t greys[wl] = {0, 86, 201, 255};
    std::vector<uint8_t> layers(static_cast<size_t>(2 * wl * 3), 0);
    for (int x = 0; x < wl; ++x)
        std::fill_n(layers.begin() + (wl + x) * 3, 3, greys[x]); // layer 1
    const int64_t plane = wl * 3;
    std::vector<int16_t> bands(static_cast<size_t>(4 * plane));
    for (int j = 0; j < 4; ++j)
        std::fill_n(bands.begin() + j * plane, plane, static_cast<int16_t>(1000 * (j + 1)));
    const int32_t keys[4] = {0, 85, 170, 255};
    MethodParams s = stage_settings({});
    std::vector<int16_t> out(static_cast<size_t>(plane));

    const uint8_t* levelLayers[2] = {layers.data(), layers.data() + wl * 3};
    const int64_t all[4] = {0, plane, 2 * plane, 3 * plane};
    interior_level_rows(wl, hl, 0, hl, &s, 3, 0, levelLayers, keys, all, bands.data(), out.data());
    // g 0: band 0; g 85: band 1 exactly; g 200: m = 55/85 between bands 2
    // and 3, trunc(4000 x 0.35294116 + 3000 x 0.64705884) = 3352; g 254:
    // m = 1/85, trunc(4000 x 84/85 + 3000 / 85) = 3988.
    EXPECT_EQ(out, (std::vector<int16_t>{1000, 1000, 1000, 2000, 2000, 2000, 3352, 3352, 3352, 3988, 3988, 3988}));

    // Band 0 disabled: planes 1..3 packed, band 0 reading band 1's.
    std::vector<int16_t> packed(bands.begin() + plane, bands.end());
    const int64_t offsets[4] = {0, 0, plane, 2 * plane};
    interior_level_rows(wl, hl, 0, hl, &s, 3, 0, levelLayers, keys, offsets, packed.data(), out.data());
    EXPECT_EQ(out[0], 2000);
    EXPECT_EQ(out[3], 2000);
}

// ---------------------------------------------------------------------------
// The band analysis on layer-1 pyramids of two greys side by side.

struct BandCase {
    std::string name;
    uint8_t left, right;       // greys of layer 1's halves
    int enabled;               // N
    int64_t offsets[4];        // in planes of 3 x P
};

void PrintTo(const BandCase& c, std::ostream* os)
{
    *os << c.name;
}

class InteriorBandWeights : public ::testing::TestWithParam<BandCase> {};

// Y8 of grey v is (255 v) >> 8: 0 -> 0, 86 -> 85, 171 -> 170. A disabled
// band takes the plane of the highest enabled band among 1..j-1 (plane 0
// when there is none).
TEST_P(InteriorBandWeights, EnabledBandsAndPlaneOffsets)
{
    const BandCase& c = GetParam();
    const int w = 64, h = 32, L = pyramid_log2_levels(w, h);
    const uint64_t P = pyramid_buffer_size(w, h);
    const PyramidLevels lt = pyramid_levels(w, h, L + 1);
    std::vector<uint8_t> colour(2 * 3 * P, 0);
    std::vector<uint16_t> weights(2 * P, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::fill_n(colour.begin() + static_cast<std::ptrdiff_t>(3 * P + 3 * (y * w + x)), 3,
                        x < w / 2 ? c.left : c.right);
            weights[static_cast<size_t>(y * w + x)] = 1000;
            weights[P + static_cast<size_t>(y * w + x)] = 2000;
        }
    for (int l = 0; l < L; ++l) {
        pyramid_reduce8(lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], 3, 0, static_cast<int64_t>(3 * (P + lt.off[l])),
                        static_cast<int64_t>(3 * (P + lt.off[l + 1])), colour.data());
        for (int k = 0; k < 2; ++k)
            pyramid_reduce16(lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], 1, 0, static_cast<int64_t>(k * P + lt.off[l]),
                             static_cast<int64_t>(k * P + lt.off[l + 1]), reinterpret_cast<int16_t*>(weights.data()));
    }
    std::vector<uint8_t> scratch(static_cast<size_t>(2 * w * h * 3));
    InteriorBandTable t;
    ASSERT_EQ(interior_band_weights(L - 1, w, h, 3, scratch.data(), weights.data(), colour.data(), 0, &t), c.enabled);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(t.band[j].planeOffset, c.offsets[j] * static_cast<int64_t>(3 * P)) << j;
        if (t.band[j].layer1Weight >= 0) {
            // Flat weights average to themselves, give or take the single-
            // precision sums.
            EXPECT_NEAR(t.band[j].layer1Weight, 2000, 1) << j;
            EXPECT_NEAR(t.band[j].layer0Weight, 1000, 1) << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fusion, InteriorBandWeights,
                         ::testing::Values(BandCase{"BlackAndDark", 0, 86, 2, {0, 1, 1, 1}},
                                           BandCase{"BlackAndLight", 0, 171, 2, {0, 0, 1, 1}},
                                           BandCase{"DarkAndLight", 86, 171, 2, {0, 0, 1, 1}},
                                           BandCase{"NoKeyNear", 40, 130, 0, {0, 0, 0, 0}}),
                         [](const ::testing::TestParamInfo<BandCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// No band enabled: layer 0 is the image.

struct FallbackCase {
    std::string name;
    int w, h;
    bool lowLift;  // layer 1 with luminance 20..60 only
    float slot10;
};

void PrintTo(const FallbackCase& c, std::ostream* os)
{
    *os << c.name;
}

class InteriorFallback : public ::testing::TestWithParam<FallbackCase> {};

// Written at the output depth (8-bit copy, 16-bit v x 256) in rows of
// rowOut samples; never the colour pyramids left in the output buffer.
TEST_P(InteriorFallback, WritesLayerZero)
{
    const FallbackCase& c = GetParam();
    std::vector<uint8_t> layers = scene_layers(c.w, c.h);
    const size_t samples = static_cast<size_t>(c.w * c.h * 3);
    if (c.lowLift)
        for (size_t i = samples; i < 2 * samples; ++i)
            layers[i] = static_cast<uint8_t>(20 + layers[i] % 41);
    for (int bits : {8, 16}) {
        const int rowOut = 3 * c.w + 5;
        const StageRun r = run_stage(layers, c.w, c.h, {.outBits = bits, .rowOut = rowOut, .slot10 = c.slot10});
        ASSERT_EQ(r.code, 1);
        for (int y = 0; y < c.h; ++y)
            for (int i = 0; i < 3 * c.w; ++i) {
                const int v = layers[static_cast<size_t>(y * 3 * c.w + i)];
                ASSERT_EQ(sample_at(r, bits, static_cast<size_t>(y * rowOut + i)), bits == 8 ? v : v * 256)
                    << c.w << "x" << c.h << " " << bits;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Fusion, InteriorFallback,
                         ::testing::Values(FallbackCase{"FiveByFive", 5, 5, false, 5.625f},
                                           FallbackCase{"SevenByNine", 7, 9, false, 5.625f},
                                           FallbackCase{"OneRow", 40, 1, false, 5.625f},
                                           FallbackCase{"LiftMissesEveryBand", 64, 64, true, 5.625f},
                                           FallbackCase{"AnalysisOff", 64, 48, false, -1.0f}),
                         [](const ::testing::TestParamInfo<FallbackCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// The highlight passes at their degenerate points.

// Layer 0 of one grey, layer 1 a ramp of greys.
std::vector<uint8_t> grey_layers(int w, int h, uint8_t grey0)
{
    std::vector<uint8_t> layers(static_cast<size_t>(2 * w * h * 3), grey0);
    for (int p = 0; p < w * h; ++p)
        std::fill_n(layers.begin() + (w * h + p) * 3, 3, static_cast<uint8_t>(p * 255 / (w * h - 1)));
    return layers;
}

TEST(InteriorHighlights, DarkeningNeverRaisesASample)
{
    const int w = 48, h = 40;
    const size_t samples = static_cast<size_t>(w * h * 3);
    // 98 % point of layer 0 at 15 (k would be negative: samples pushed past
    // 255), at 20 (k infinite) and at 29 (the darkening runs).
    for (uint8_t grey : {15, 20, 29}) {
        const std::vector<uint8_t> layers = grey_layers(w, h, grey);
        const StageRun r = run_stage(layers, w, h, {.highlights = -10.0f});
        ASSERT_EQ(r.code, 1);
        size_t lowered = 0;
        for (size_t i = samples; i < 2 * samples; ++i) {
            ASSERT_LE(r.layers[i], layers[i]) << int{grey} << " at " << i - samples;
            lowered += r.layers[i] < layers[i];
        }
        EXPECT_EQ(lowered > 0, grey > 20) << int{grey};
    }
}

// Layer 0 black: a 98 % point of 0 would make the brightening infinite.
// The run finishes (clean under UBSan), layer 0 stays black.
TEST(InteriorHighlights, NearBlackBrightensNothing)
{
    const int w = 48, h = 40;
    const std::vector<uint8_t> layers = grey_layers(w, h, 0);
    for (float s1 : {5.0f, 40.0f, -40.0f}) {
        const StageRun r = run_stage(layers, w, h, {.highlights = s1});
        ASSERT_EQ(r.code, 1);
        EXPECT_TRUE(std::all_of(r.layers.begin(), r.layers.begin() + w * h * 3, [](uint8_t v) { return v == 0; }));
    }
    // A bright layer 0 is brightened: its bright pixels rise, none falls
    // beyond the round trip of the gamma tables (about a code a channel
    // from mid-grey up; the 256 linear steps of the table form are coarser
    // than a code in the shadows, whose darkest codes come back as 0).
    std::vector<uint8_t> bright = scene_layers(w, h);
    const StageRun r = run_stage(bright, w, h, {.highlights = 8.0f});
    ASSERT_EQ(r.code, 1);
    int risen = 0, fallen = 0;
    for (size_t i = 0; i < static_cast<size_t>(w * h * 3); i += 3) {
        if (std::min({bright[i], bright[i + 1], bright[i + 2]}) < 128)
            continue;
        const int before = bright[i] + bright[i + 1] + bright[i + 2];
        const int after = r.layers[i] + r.layers[i + 1] + r.layers[i + 2];
        ASSERT_GE(after, before - 6) << i;
        risen += after > before;
        fallen += after < before;
    }
    EXPECT_GT(risen, 10 * fallen);
}

// ---------------------------------------------------------------------------
// Threads.

bool refuse_every_thread(int)
{
    return false;
}

TEST(InteriorStage, SameBytesForAnyThreadCount)
{
    const int w = 160, h = 130;
    const std::vector<uint8_t> layers = scene_layers(w, h);
    for (float s1 : {-6.0f, 0.0f, 4.0f}) {
        const StageRun one = run_stage(layers, w, h, {.outBits = 16, .threads = 1, .highlights = s1});
        ASSERT_EQ(one.code, 1);
        // Not the fall-back: the image differs from layer 0.
        size_t differ = 0;
        for (size_t i = 0; i < static_cast<size_t>(w * h * 3); ++i)
            differ += one.out[i] != one.layers[i] * 256;
        EXPECT_GT(differ, static_cast<size_t>(w * h));
        for (int threads : {2, 3, 8}) {
            const StageRun many = run_stage(layers, w, h, {.outBits = 16, .threads = threads, .highlights = s1});
            EXPECT_TRUE(many.out == one.out) << s1 << " " << threads;
            EXPECT_TRUE(many.layers == one.layers) << s1 << " " << threads;
        }
        // Threads that cannot be started leave their bands and rows to the
        // calling thread.
        parallel_for_set_create_hook(refuse_every_thread);
        const StageRun refused = run_stage(layers, w, h, {.outBits = 16, .threads = 4, .highlights = s1});
        parallel_for_set_create_hook(nullptr);
        EXPECT_TRUE(refused.out == one.out) << s1;
    }
}

// ---------------------------------------------------------------------------
// Refusals write nothing.

TEST(InteriorStage, RefusalsWriteNothing)
{
    const int w = 32, h = 24;
    const std::vector<uint8_t> layers = scene_layers(w, h);
    const auto untouched = [](const StageRun& r) {
        return std::all_of(r.out.begin(), r.out.end(), [](uint16_t v) { return v == kSentinel; });
    };
    StageRun r = run_stage(layers, w, h, {.bgr = 1});
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(untouched(r));
    EXPECT_TRUE(r.layers == layers);
    r = run_stage(layers, w, h, {.outBits = 32});
    EXPECT_EQ(r.code, -2);
    EXPECT_TRUE(untouched(r));
    r = run_stage(layers, w, h, {.spp = 4});
    EXPECT_EQ(r.code, -2);
    EXPECT_TRUE(untouched(r));
}

// ---------------------------------------------------------------------------
// The engine runs it.

// An Interior run is its stage one (the test pipeline's blend), the two
// layers, the second stage and the colour stage, in that order.
TEST(InteriorStage, EngineRunsBothStages)
{
    const Photos p = fusiontest::scene_bracket(3, 120, 90);
    MethodParams s = fusiontest::interior_defaults();
    s.slot[kInteriorHighlightsSlot] = 3.0f;
    s.slot[kInteriorShadowsSlot] = 20.0f;
    s.slot[kInteriorDepthHighlightsSlot] = 5.0f;
    s.slot[6] = 3.0f; // Brightness, for the colour stage
    for (int outBits : {8, 16}) {
        const fusiontest::FusionRun r = fusiontest::fuse(p, s, fusiontest::RunOptions{.outBits = outBits});
        ASSERT_EQ(r.code, 1);

        MethodParams blend = s;
        blend.slot[kFusionStrengthSlot] = 0.0f;
        blend.slot[kFusionExposureBalanceSlot] = 20.0f * 0.4f;
        blend.slot[kFusionShadowsContrastSlot] = 0.0f;
        const fusiontest::Blend b = fusiontest::blend_photos(2, blend, p.n, p.w, p.h, 3, 8, outBits, 0, p.bytes.data());
        ASSERT_GE(b.code, 0);
        const size_t samples = p.photo_bytes();
        std::vector<uint8_t> layers(2 * samples), scratch(samples);
        int32_t darkest = 0;
        std::vector<uint16_t> weights(static_cast<size_t>(3 * p.w * p.h));
        ASSERT_GE(fusion_weights(1, &blend, 3, p.w, p.h, 3, 8, 16, p.bytes.data(), nullptr, nullptr, &darkest,
                                 weights.data()),
                  0);
        ASSERT_EQ(interior_layers(p.w, p.h, 3, outBits, b.output.data(), 8, p.bytes.data(), darkest,
                                  interior_lift_gamma(5.0f), scratch.data(), layers.data()),
                  p.h);

        const StageRun st = run_stage(layers, p.w, p.h, {.outBits = outBits, .highlights = 3.0f});
        ASSERT_EQ(st.code, 1);
        // The layers as the second stage leaves them (layer 0 brightened).
        EXPECT_TRUE(std::equal(st.layers.begin(), st.layers.end(), r.photos.begin())) << outBits;
        ImageDesc d = fusiontest::image_desc(p.w, p.h, 8, outBits);
        std::vector<uint16_t> expected = st.out;
        ASSERT_GE(final_color_pass(2, 0, kMethodFusionInterior, r.settings.slot, nullptr, expected.data(), d), 0);
        EXPECT_TRUE(std::equal(r.image.begin(), r.image.end(), reinterpret_cast<const uint8_t*>(expected.data())))
            << outBits;
    }
}

// A kept buffer gives the photos their bytes back; one 8-bit photo is too
// small to hold the two layers, which then get a buffer of their own.
TEST(InteriorStage, EngineKeepsPhotosAndHandlesOnePhoto)
{
    const Photos p = fusiontest::scene_bracket(3, 64, 48);
    std::vector<unsigned char> kept(2 * p.photo_bytes());
    const fusiontest::FusionRun r =
        fusiontest::fuse(p, fusiontest::interior_defaults(), fusiontest::RunOptions{.kept = kept.data()});
    ASSERT_EQ(r.code, 1);
    EXPECT_TRUE(r.photos == p.bytes);
    const fusiontest::FusionRun plain = fusiontest::fuse(p, fusiontest::interior_defaults());
    EXPECT_TRUE(plain.image == r.image);

    const auto firstPhoto = p.bytes.begin() + static_cast<std::ptrdiff_t>(p.photo_bytes());
    const Photos one{1, p.w, p.h, 8, std::vector<uint8_t>(p.bytes.begin(), firstPhoto)};
    const fusiontest::FusionRun single = fusiontest::fuse(one, fusiontest::interior_defaults());
    ASSERT_EQ(single.code, 1);
    EXPECT_TRUE(single.photos == one.bytes);

    Photos bgr = p;
    EXPECT_EQ(fusiontest::fuse(bgr, fusiontest::interior_defaults(), fusiontest::RunOptions{.bgr = 1}).code, -1);
}

} // namespace
