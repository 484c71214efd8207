// The Laplacian blend and collapse of exposure fusion: the detail gain and
// its level schedule worked by hand, the rebuilt levels against a reference
// for every small size, one photo reproduced through blend and collapse,
// channel order, thread counts and refusals.
#include "fusion/fusion.h"
#include "pyramid/pyramid.h"

#include "blend_pipeline.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace tv;

namespace {

int half(int n) { return n / 2 + n % 2; }

MethodParams gain_settings(float s8, float variant = 0.0f)
{
    MethodParams p{};
    p.slot[kFusionSharpnessSlot] = s8;
    p.slot[kFusionGainVariantSlot] = variant;
    return p;
}

// ---------------------------------------------------------------------------
// The gain, worked by hand.

struct GainCase {
    float s8;
    int L, level, d;
    int expected;
};

void PrintTo(const GainCase& c, std::ostream* os)
{
    *os << "s8 " << c.s8 << " L " << c.L << " level " << c.level << " d " << c.d;
}

class DetailGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(DetailGain, WorkedByHand)
{
    const GainCase& c = GetParam();
    EXPECT_EQ(collapse_detail(c.d, collapse_level_gain(c.s8, c.level, c.L), 0, c.level, c.L), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fusion, DetailGain,
    ::testing::Values(GainCase{0, 8, 0, 1000, 1000},      // no gain: d + e
                      GainCase{-3, 8, 3, -700, -700},
                      GainCase{2, 8, 0, 1000, 1251},      // v = 0.4, g = 0.627702
                      GainCase{2, 8, 0, -1000, -1251},
                      GainCase{2, 8, 5, 1000, 1251},      // at most 5: the same gain at every level
                      GainCase{2, 8, 0, 1465, 1680},      // g = 0.368
                      GainCase{2, 8, 0, 3145, 3157},      // g below 0.01
                      GainCase{2, 8, 0, 1, 1},            // truncation eats small gains
                      GainCase{10, 8, 0, 1000, 2757},     // level 0 gain 14
                      GainCase{10, 8, 7, 1000, 1965},     // level 7 gain 7.692308
                      GainCase{10, 8, 7, -200, -502}));

// Sharpness 10 over 8 levels: 7.692308, 8.333333, 9.090909 at levels 7, 6,
// 5, then 10 to 14; the collapse leaves slot 8 at the level-0 value. With
// one level there is no schedule (the gain would divide by L/2 = 0).
TEST(CollapseGain, LevelSchedule)
{
    const float expected[8] = {14, 13, 12, 11, 10, 9.090909f, 8.333333f, 7.692308f};
    for (int l = 0; l < 8; ++l)
        EXPECT_NEAR(collapse_level_gain(10.0f, l, 8), expected[l], 2e-6f) << l;
    EXPECT_EQ(collapse_level_gain(10.0f, 0, 1), 10.0f);
    EXPECT_EQ(collapse_level_gain(5.0f, 0, 8), 5.0f);
    EXPECT_TRUE(std::isnan(collapse_level_gain(std::numeric_limits<float>::quiet_NaN(), 0, 8)));
    EXPECT_EQ(collapse_detail(1000, std::numeric_limits<float>::quiet_NaN(), 0, 0, 8), 1000);

    const int w = 256, h = 256; // 8 reductions down to 1 x 1
    const PyramidLevels lt = pyramid_levels(w, h, 9);
    std::vector<uint16_t> result(lt.total(), 32767);
    std::vector<uint8_t> out(static_cast<size_t>(w * h));
    MethodParams settings = gain_settings(10.0f);
    EXPECT_EQ(collapse_pyramid(&settings, 8, w, h, 1, 8, 16, w, 0, 0, result.data(), out.data()),
              static_cast<int32_t>(lt.off[1]));
    EXPECT_EQ(settings.slot[kFusionSharpnessSlot], 14.0f);
}

// A finite Sharpness of 1e20 gives an infinite level gain; times the
// vanishing g of a large detail that is not a number, which must not reach
// the integer conversion: the detail stays as it was.
TEST(CollapseGain, InfiniteGainOnALargeDetailKeepsTheDetail)
{
    const float gain = collapse_level_gain(1e20f, 0, 8);
    ASSERT_TRUE(std::isinf(gain));
    EXPECT_EQ(collapse_detail(30000, gain, 0, 0, 8), 30000);
    EXPECT_EQ(collapse_detail(-30000, gain, 0, 0, 8), -30000);
}

struct VariantCase {
    int variant, level, L;
    float g, expected;
};

void PrintTo(const VariantCase& c, std::ostream* os)
{
    *os << "variant " << c.variant << " level " << c.level << " of " << c.L;
}

class GainVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(GainVariant, Table)
{
    const VariantCase& c = GetParam();
    EXPECT_FLOAT_EQ(collapse_gain_variant(c.variant, c.level, c.L, c.g), c.expected);
}

// L = 16: m = 8, L/4 = 4, 3L/4 = 12, 13L/16 = 13, 7L/8 = 14.
INSTANTIATE_TEST_SUITE_P(
    Fusion, GainVariant,
    ::testing::Values(VariantCase{0, 3, 16, 0.5f, 0.5f}, VariantCase{8, 9, 16, 0.5f, 0.5f},
                      VariantCase{1, 7, 16, 0.5f, 0.5f}, VariantCase{1, 8, 16, 0.5f, 0.0f},
                      VariantCase{2, 9, 16, 0.5f, 0.2f}, VariantCase{3, 0, 16, 0.5f, 0.7f},
                      VariantCase{4, 10, 16, 0.5f, 0.2f}, VariantCase{5, 2, 16, 0.5f, 0.5f},
                      VariantCase{5, 6, 16, 0.5f, 0.625f}, VariantCase{5, 13, 16, 0.5f, 0.0f},
                      VariantCase{5, 14, 16, 0.5f, 0.75f}, VariantCase{6, 13, 16, 0.5f, 0.15f},
                      VariantCase{6, 13, 16, 0.1f, 0.1f}, VariantCase{7, 12, 16, 0.5f, 0.15f},
                      VariantCase{7, 13, 16, 0.5f, 0.75f}));

TEST(GainVariant, FromSlot13)
{
    EXPECT_EQ(collapse_gain_variant_of(0.0f), 0);
    EXPECT_EQ(collapse_gain_variant_of(0.6f), 1);
    EXPECT_EQ(collapse_gain_variant_of(7.4f), 7);
    EXPECT_EQ(collapse_gain_variant_of(7.5f), 0);
    EXPECT_EQ(collapse_gain_variant_of(-0.4f), 0);
    EXPECT_EQ(collapse_gain_variant_of(1e30f), 0);
    EXPECT_EQ(collapse_gain_variant_of(std::numeric_limits<float>::quiet_NaN()), 0);
}

// ---------------------------------------------------------------------------
// Rebuilding one level against a reference, for every size.

// A result pyramid of L levels: details within `spread` of the offset on
// levels 0..L-1, the coarse level from `coarse(sample index)`.
template <class Coarse>
std::vector<uint16_t> detail_pyramid(const PyramidLevels& lt, int L, int spp, int spread, std::mt19937& rng,
                                     Coarse coarse)
{
    std::vector<uint16_t> pyr(lt.total() * static_cast<uint64_t>(spp));
    const size_t details = lt.off[L] * static_cast<uint64_t>(spp);
    for (size_t s = 0; s < pyr.size(); ++s)
        pyr[s] = static_cast<uint16_t>(s < details ? 32767 + static_cast<int>(rng() % (2 * spread + 1)) - spread
                                                   : coarse(s));
    return pyr;
}

// Level 0 rebuilt from random details and a random rebuilt level 1, written
// out; the reference takes the expansion from the pyramid library (checked
// there against its tap-by-tap formula) and does the rest sample by sample.
// The output rows are two samples longer than the image: the padding must
// keep its value.
TEST(CollapseLevel, MatchesReferenceForEverySize)
{
    std::mt19937 rng(17);
    for (int spp : {1, 3})
        for (int wrap : {0, 1})
            for (int h = 2; h <= 9; ++h)
                for (int w = 2; w <= 9; ++w) {
                    const int wn = half(w), hn = half(h);
                    const int outBits = (w + h) % 2 == 0 ? 8 : 16;
                    const int order = (w * h) % 3 == 0 ? 1 : 0;
                    const MethodParams settings = gain_settings(w % 2 == 0 ? 2.0f : 0.0f, h == 5 ? 5.0f : 0.0f);
                    std::vector<uint16_t> pyr(static_cast<size_t>((w * h + wn * hn) * spp));
                    const size_t fineSamples = static_cast<size_t>(w * h * spp);
                    for (size_t s = 0; s < pyr.size(); ++s)
                        pyr[s] = static_cast<uint16_t>(s < fineSamples ? rng() % 65536 : rng() % 32768);
                    const std::vector<uint16_t> before = pyr;

                    const int rowLength = w * spp + 2;
                    std::vector<uint8_t> out(static_cast<size_t>(rowLength * h * outBits / 8), 0x77);
                    ASSERT_EQ(collapse_pyramid_level(0, 1, &settings, w, h, wn, hn, spp, outBits, rowLength, order,
                                                     16, wrap, 0, fineSamples, pyr.data(), out.data()),
                              h);

                    std::vector<uint16_t> expected(before.begin(), before.begin() + static_cast<ptrdiff_t>(fineSamples));
                    const float levelGain = settings.slot[kFusionSharpnessSlot];
                    const int variant = collapse_gain_variant_of(settings.slot[kFusionGainVariantSlot]);
                    for_each_expanded_sample(w, wn, hn, spp, wrap, before.data() + fineSamples, 0, h,
                                             [&](int64_t s, int64_t, int32_t e) {
                                                 const int32_t d = collapse_detail(expected[s] - 32767, levelGain,
                                                                                   variant, 0, 1);
                                                 expected[s] = static_cast<uint16_t>(std::clamp(d + e, 0, 32767));
                                             });
                    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), pyr.begin())) << w << "x" << h;
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < rowLength; ++x) {
                            const size_t o = static_cast<size_t>(y * rowLength + x);
                            uint32_t got = outBits == 8 ? out[o] : 0;
                            if (outBits == 16) {
                                uint16_t v;
                                std::memcpy(&v, out.data() + 2 * o, 2);
                                got = v;
                            }
                            uint32_t want = outBits == 8 ? 0x77u : 0x7777u;
                            if (x < w * spp) {
                                int c = x % spp;
                                if (order != 0 && spp > 1 && (c == 0 || c == spp - 1))
                                    c = spp - 1 - c;
                                const uint32_t v = expected[static_cast<size_t>(y * w * spp + x - x % spp + c)];
                                want = outBits == 8 ? v >> 7 : v * 2;
                            }
                            ASSERT_EQ(got, want) << w << "x" << h << " at " << x << "," << y;
                        }
                }
}

// collapse_pyramid takes its gain factors from a table; the same levels
// collapsed one by one (factor evaluated per sample) give the same bytes.
TEST(CollapseLevel, TableGivesTheSameBytes)
{
    const int w = 37, h = 29, spp = 3, L = 3;
    const PyramidLevels lt = pyramid_levels(w, h, L + 1);
    std::mt19937 rng(2);
    std::vector<uint16_t> pyr = detail_pyramid(lt, L, spp, 2000, rng, [&](size_t) { return rng() % 32768; });
    std::vector<uint16_t> byLevel = pyr;
    std::vector<uint8_t> a(static_cast<size_t>(w * h * spp)), b(a.size());
    MethodParams settings = gain_settings(7.0f);
    ASSERT_GE(collapse_pyramid(&settings, L, w, h, spp, 8, 16, w * spp, 0, 1, pyr.data(), a.data()), 0);
    for (int l = L - 1; l >= 0; --l) {
        const MethodParams levelSettings = gain_settings(collapse_level_gain(7.0f, l, L));
        ASSERT_EQ(collapse_pyramid_level(l, L, &levelSettings, lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], spp, 8,
                                         w * spp, 0, 16, 1, lt.off[l] * spp, lt.off[l + 1] * spp, byLevel.data(),
                                         b.data()),
                  lt.h[l]);
    }
    EXPECT_TRUE(pyr == byLevel);
    EXPECT_TRUE(a == b);
}

// ---------------------------------------------------------------------------
// The blend: accumulation against the kernels it is made of, and one photo
// reproduced.

// The accumulated levels equal the pyramid library's level accumulation on
// an independently reduced pyramid, and the coarsest level adds
// trunc(photo x weight / 65536) where positive, for sizes 2..9 with as many
// levels as they allow (up to 3).
TEST(AccumulateWeighted, MatchesItsKernels)
{
    std::mt19937 rng(8);
    for (int wrap : {0, 1})
        for (int h = 2; h <= 9; ++h)
            for (int w = 2; w <= 9; ++w) {
                const int spp = 3;
                const int L = pyramid_reductions(w, h, 3);
                const PyramidLevels lt = pyramid_levels(w, h, L + 1);
                std::vector<uint16_t> photo(lt.total() * spp, 0), weights(lt.total()), result(lt.total() * spp);
                for (size_t s = 0; s < static_cast<size_t>(w * h * spp); ++s)
                    photo[s] = static_cast<uint16_t>(rng() % 32768);
                for (auto& v : weights)
                    v = static_cast<uint16_t>(rng());
                fusiontest::init_result_pyramid(lt, L, spp, result);
                std::vector<uint16_t> refPhoto = photo, refResult = result;

                ASSERT_EQ(accumulate_weighted_laplacian(L, w, h, spp, 16, 16, wrap, weights.data(), photo.data(),
                                                        result.data()),
                          static_cast<int32_t>(lt.elements(L) * spp));
                for (int l = 0; l < L; ++l) {
                    ASSERT_EQ(pyramid_reduce(lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], spp, 16, wrap,
                                             lt.off[l] * spp, lt.off[l + 1] * spp, 0, refPhoto.data()),
                              1);
                    accumulate_laplacian_level(lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], spp, 16, 16,
                                               refPhoto.data() + lt.off[l] * spp,
                                               refPhoto.data() + lt.off[l + 1] * spp, weights.data() + lt.off[l],
                                               refResult.data() + lt.off[l] * spp, wrap);
                }
                for (uint64_t p = lt.off[L]; p < lt.total(); ++p)
                    for (int c = 0; c < spp; ++c) {
                        const size_t s = static_cast<size_t>(p * spp + static_cast<uint64_t>(c));
                        const float v = static_cast<float>(weights[p]) / 65536.0f;
                        refResult[s] = static_cast<uint16_t>(
                            refResult[s] + static_cast<int32_t>(static_cast<float>(refPhoto[s]) * v));
                    }
                ASSERT_TRUE(photo == refPhoto) << w << "x" << h;
                ASSERT_TRUE(result == refResult) << w << "x" << h;
            }
}

// The first photo of a blend onto a result that is not read gives the
// bytes of the fill followed by the accumulation: every sample written
// (the result starts as random bytes), weights of 8 and 16 bits, borders
// joined or not, one and three channels, one and four threads, at sizes
// around the engine's thread floor (a thread for every 16384 pixels of a
// level: 256 x 129 takes two, 640 x 301 four) and small ones with L = 0
// (only the coarse level) and L = 1.
TEST(AccumulateWeighted, FirstPhotoNeedsNoFill)
{
    struct Size {
        int w, h;
    };
    std::mt19937 rng(21);
    for (const Size sz : {Size{3, 2}, Size{5, 4}, Size{9, 7}, Size{181, 90}, Size{256, 129}, Size{640, 301}})
        for (int spp : {3, 1})
            for (int weightBits : {16, 8})
                for (int wrap : {0, 1})
                    for (int threads : {1, 4}) {
                        const int w = sz.w, h = sz.h;
                        const int L = fusion_level_count(w, h);
                        const PyramidLevels lt = pyramid_levels(w, h, L + 1);
                        std::vector<uint16_t> photo(lt.total() * spp, 0);
                        std::vector<uint8_t> weights(lt.total() * static_cast<uint64_t>(weightBits / 8));
                        for (size_t s = 0; s < static_cast<size_t>(w * h * spp); ++s)
                            photo[s] = static_cast<uint16_t>(rng() % 32768);
                        for (auto& v : weights)
                            v = static_cast<uint8_t>(rng());
                        std::vector<uint16_t> filled(lt.total() * spp), fresh(filled.size());
                        fusiontest::init_result_pyramid(lt, L, spp, filled);
                        for (auto& v : fresh)
                            v = static_cast<uint16_t>(rng());
                        std::vector<uint16_t> photoAgain = photo;
                        const int32_t a = accumulate_weighted_laplacian_threaded(
                            threads, L, w, h, spp, 16, weightBits, wrap, weights.data(), photo.data(), filled.data());
                        const int32_t b = accumulate_weighted_laplacian_first_threaded(
                            threads, L, w, h, spp, 16, weightBits, wrap, weights.data(), photoAgain.data(),
                            fresh.data());
                        ASSERT_EQ(a, b);
                        ASSERT_TRUE(fresh == filled) << w << "x" << h << " spp " << spp << " weights "
                                                     << weightBits << " wrap " << wrap << " threads " << threads;
                    }
}

struct RoundTripCase {
    std::string name;
    int w, h, spp, bits, outBits, wrap;
    double tolerance; // in output codes; 0: the 16-bit bound above
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class OnePhoto : public ::testing::TestWithParam<RoundTripCase> {};

// One photo: weight 65535 at every pixel (a hair under full), no gain. Each
// level loses at most one 15-bit unit of detail to truncation and one in the
// expansion, and the weight pyramid itself sinks as it is reduced (a flat
// 65535 gives 65533 inside and 65519 on a border): within one code of 8-bit
// output. 16-bit output (15 bits x 2) shows these losses: up to 16 L / 65536
// of the value plus 2 L + 1 units, some 0.1 % for L = 4 (measured 47 codes).
TEST_P(OnePhoto, BlendAndCollapseReproduceIt)
{
    const RoundTripCase& c = GetParam();
    tvkit::RenderOptions render;
    render.bits = c.bits;
    render.exposure = 8.0f;
    tvkit::Photo photo = tvkit::render_photo(tvkit::make_scene(c.w, c.h), render);
    if (c.spp != 3) { // keep the first c.spp samples of each pixel
        std::vector<uint8_t> bytes;
        const size_t bytesPerSample = static_cast<size_t>(c.bits / 8);
        for (size_t p = 0; p < static_cast<size_t>(c.w * c.h); ++p)
            bytes.insert(bytes.end(), photo.bytes.begin() + static_cast<ptrdiff_t>(p * 3 * bytesPerSample),
                         photo.bytes.begin() + static_cast<ptrdiff_t>((p * 3 + static_cast<size_t>(c.spp)) * bytesPerSample));
        photo.bytes = bytes;
        photo.spp = c.spp;
    }
    const fusiontest::Blend b =
        fusiontest::blend_photos(4, gain_settings(0.0f), 1, c.w, c.h, c.spp, c.bits, c.outBits, c.wrap,
                                 photo.data8());
    ASSERT_GE(b.code, 0);
    EXPECT_TRUE(std::all_of(b.weights.begin(), b.weights.end(), [](uint16_t v) { return v == 65535; }));
    double worst = 0;
    const size_t samples = static_cast<size_t>(c.w * c.h * c.spp);
    for (size_t s = 0; s < samples; ++s) {
        const double in = photo.sample_at(s);
        double out;
        if (c.outBits == 8) {
            out = b.output[s];
        } else {
            uint16_t v;
            std::memcpy(&v, b.output.data() + 2 * s, 2);
            out = v;
        }
        // The output scale: 8-bit input to 8-bit output, 16-bit input
        // (halved, then doubled) to 16-bit output.
        const double expected = c.bits == c.outBits ? in : (c.outBits == 8 ? in / 257.0 : in * 257.0);
        worst = std::max(worst, std::abs(out - expected));
    }
    const double L = fusiontest::blend_levels(c.w, c.h);
    const double bound = c.tolerance > 0 ? c.tolerance : 2.0 * (32767.0 * 16.0 * L / 65536.0 + 2.0 * L + 1.0);
    EXPECT_LE(worst, bound);
}

INSTANTIATE_TEST_SUITE_P(
    Fusion, OnePhoto,
    ::testing::Values(RoundTripCase{"Rgb8", 96, 64, 3, 8, 8, 0, 1},
                      RoundTripCase{"Rgb8Wrapped", 97, 61, 3, 8, 8, 1, 1},
                      RoundTripCase{"OddSizes8", 45, 33, 3, 8, 8, 0, 1},
                      RoundTripCase{"Rgb16To8", 80, 48, 3, 16, 8, 0, 1},
                      RoundTripCase{"Rgb16", 80, 48, 3, 16, 16, 1, 0},
                      // Two channels: every channel's coarse image is blended.
                      RoundTripCase{"TwoChannels", 40, 36, 2, 8, 8, 0, 1},
                      RoundTripCase{"OneChannel", 40, 36, 1, 8, 8, 1, 1}),
    [](const ::testing::TestParamInfo<RoundTripCase>& param) { return param.param.name; });

// With the channel-order flag a three-sample image is written B, G, R.
TEST(Collapse, ChannelOrderWritesBgr)
{
    const int w = 16, h = 12, spp = 3, L = 2;
    const PyramidLevels lt = pyramid_levels(w, h, L + 1);
    std::mt19937 rng(6);
    std::vector<uint16_t> pyr = detail_pyramid(lt, L, spp, 100, rng, [](size_t s) { return 8000 * (s % 3 + 1); });
    std::vector<uint16_t> again = pyr;
    std::vector<uint8_t> rgb(static_cast<size_t>(w * h * spp)), bgr(rgb.size());
    MethodParams s1 = gain_settings(2.0f), s2 = gain_settings(2.0f);
    ASSERT_GE(collapse_pyramid(&s1, L, w, h, spp, 8, 16, w * spp, 0, 0, pyr.data(), rgb.data()), 0);
    ASSERT_GE(collapse_pyramid(&s2, L, w, h, spp, 8, 16, w * spp, 1, 0, again.data(), bgr.data()), 0);
    for (size_t p = 0; p < static_cast<size_t>(w * h); ++p) {
        EXPECT_EQ(bgr[3 * p], rgb[3 * p + 2]);
        EXPECT_EQ(bgr[3 * p + 1], rgb[3 * p + 1]);
        EXPECT_EQ(bgr[3 * p + 2], rgb[3 * p]);
    }
    EXPECT_LT(rgb[0], rgb[2]); // the red plane is the darkest of the three
}

// ---------------------------------------------------------------------------
// Threads and refusals.

TEST(Blend, SameForAnyThreadCount)
{
    const int w = 320, h = 200;
    const std::vector<tvkit::Photo> bracket =
        tvkit::render_bracket(tvkit::make_scene(w, h), tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{});
    const std::vector<uint8_t> photos = tvkit::pack_photos(bracket);
    MethodParams settings{};
    settings.slot[kFusionStrengthSlot] = 3.0f;
    settings.slot[kFusionSharpnessSlot] = 8.0f;
    for (int wrap : {0, 1}) {
        const fusiontest::Blend one = fusiontest::blend_photos(1, settings, 3, w, h, 3, 8, 16, wrap, photos.data());
        const fusiontest::Blend many = fusiontest::blend_photos(8, settings, 3, w, h, 3, 8, 16, wrap, photos.data());
        ASSERT_GE(one.code, 0);
        EXPECT_TRUE(one.output == many.output);
    }
}

TEST(Blend, RefusalsWriteNothing)
{
    const int w = 12, h = 10, spp = 3, L = 2;
    const PyramidLevels lt = pyramid_levels(w, h, L + 1);
    const std::vector<uint16_t> weights(lt.total(), 40000);
    std::vector<uint16_t> photo(lt.total() * spp, 1234), result(lt.total() * spp, 4321);
    const std::vector<uint16_t> photoBefore = photo, resultBefore = result;

    EXPECT_EQ(accumulate_weighted_laplacian(L, w, h, spp, 16, 16, 0, nullptr, photo.data(), result.data()), -1);
    EXPECT_EQ(accumulate_weighted_laplacian(L, w, h, spp, 8, 16, 0, weights.data(), photo.data(), result.data()), -16);
    EXPECT_EQ(accumulate_weighted_laplacian(L, w, h, spp, 16, 32, 0, weights.data(), photo.data(), result.data()), -2);
    EXPECT_EQ(accumulate_weighted_laplacian(5, w, h, spp, 16, 16, 0, weights.data(), photo.data(), result.data()), -1);
    EXPECT_EQ(accumulate_weighted_laplacian(-1, w, h, spp, 16, 16, 0, weights.data(), photo.data(), result.data()), -1);
    EXPECT_TRUE(photo == photoBefore && result == resultBefore);

    MethodParams settings = gain_settings(10.0f);
    std::vector<uint8_t> out(static_cast<size_t>(w * h * spp * 2), 0x3C);
    const std::vector<uint8_t> outBefore = out;
    EXPECT_EQ(collapse_pyramid(&settings, L, w, h, spp, 32, 16, w * spp, 0, 0, result.data(), out.data()), -2);
    EXPECT_EQ(collapse_pyramid(&settings, L, w, h, spp, 8, 8, w * spp, 0, 0, result.data(), out.data()), -16);
    EXPECT_EQ(collapse_pyramid(&settings, L, w, h, spp, 8, 16, w * spp - 1, 0, 0, result.data(), out.data()), -1);
    EXPECT_EQ(collapse_pyramid(&settings, 5, w, h, spp, 8, 16, w * spp, 0, 0, result.data(), out.data()), -1);
    EXPECT_EQ(collapse_pyramid(&settings, 0, w, h, spp, 8, 16, w * spp, 0, 0, result.data(), out.data()), 0);
    EXPECT_EQ(collapse_pyramid_level(0, L, &settings, w, h, half(w), half(h), spp, 8, w * spp, 0, 12, 0, 0,
                                     static_cast<uint64_t>(w * h * spp), result.data(), out.data()),
              -16);
    EXPECT_TRUE(out == outBefore && result == resultBefore);
    EXPECT_EQ(settings.slot[kFusionSharpnessSlot], 10.0f);
}

} // namespace
