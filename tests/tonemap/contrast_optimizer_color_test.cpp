/*
 * Checks the stage that combines a source's colour ratios with a separate luminance plane into 8-
 * or 16-bit RGB. Most tests render a single row through colour_row, which packs the pixels as
 * planar RGBE and fills the output with a marker first, so that expected values can be worked out
 * by hand and unwritten samples show. The settings come from neutral, which fixes the dynamic
 * range and lets a test override single words. Larger scenes compare thread counts and source
 * depths, and the progress test collects its reports in two globals that it must clear before the
 * call.
 */
#include "tonemap/contrast_optimizer_color.h"
#include "tonemap/tonemap.h"

#include "contrast_test_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace tv;

namespace {

using contrast_test::optimizer_settings;
using contrast_test::rgbe_desc;
using contrast_test::threads;
using tvkit::SettingsBlock;

// One RgbePlanarRows row of pixels given as mantissas (the exponent byte
// 128 throughout: the stage reads only colour ratios).
std::vector<uint8_t> rgbe_row(const std::vector<std::array<uint8_t, 3>>& pixels)
{
    // The row holds all reds, then all greens, all blues and all exponents. Pixels {1,2,3} and
    // {4,5,6} become 1 4 2 5 3 6 128 128: the fill sets the exponents, and the loop overwrites the
    // three colour planes.
    const size_t w = pixels.size();
    std::vector<uint8_t> row(4 * w, 128);
    for (size_t x = 0; x < w; ++x)
        for (size_t c = 0; c < 3; ++c)
            row[c * w + x] = pixels[x][c];
    return row;
}

// The output is interleaved, unlike the planar source: at(1, 2), the blue of the second pixel, is
// element 5.
struct Stage {
    int rc = 0;
    std::vector<uint16_t> out;
    uint16_t at(int x, int c) const { return out[3 * static_cast<size_t>(x) + static_cast<size_t>(c)]; }
};

// A one-row image through the stage, 16-bit output.
Stage colour_row(const SettingsBlock& settings, const std::vector<std::array<uint8_t, 3>>& pixels,
                 const std::vector<float>& luminance, int nThreads = 1)
{
    const std::vector<uint8_t> src = rgbe_row(pixels);
    const int w = static_cast<int>(pixels.size());
    Stage s;
    // The marker tells samples the stage never wrote from real output; the column range test
    // depends on it.
    s.out.assign(3 * pixels.size(), 0xA5A5);
    // A successful call on this one-row image returns 1, which is what the tests compare rc with.
    s.rc = tv::contrast_optimizer_color(nullptr, settings.data(), nullptr, src.data(), luminance.data(), s.out.data(),
                                        0.0f, rgbe_desc(w, 1, 16), threads(nThreads));
    return s;
}

// The dynamic range (word 18) 5 and Brightness 0: gamma 0.45454545/0.8.
SettingsBlock neutral(std::initializer_list<std::pair<int, float>> words = {})
{
    // The overrides are applied after the range, so a caller may replace word 18 as well. With
    // range 5 the divisor is 5 x 0.045 + 0.575 = 0.8.
    SettingsBlock b = tvkit::settings_block({{18, 5.0f}});
    for (const auto& [word, value] : words)
        b[static_cast<size_t>(word)] = value;
    return b;
}

// For example, range 2.5 with brightness 0 gives d = 0.6875, and 0.454545 / 0.6875 = 0.661157.
struct GammaCase {
    std::string name;
    float range;
    float brightness;
    double gamma; // worked out from d = (range + brightness) x 0.045 + 0.575
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing case;
// without it the parameter would be shown as raw bytes.
void PrintTo(const GammaCase& c, std::ostream* os)
{
    *os << c.name;
}

class ColourGamma : public ::testing::TestWithParam<GammaCase> {};

// A grey source keeps its ratios (1), so its value is the luminance brought
// to the gamma the range and Brightness give, or 1/2.2 outside 0.2 < d < 1.41.
TEST_P(ColourGamma, GreyTakesTheLuminanceToTheGamma)
{
    const GammaCase& c = GetParam();
    const SettingsBlock s = tvkit::settings_block({{18, c.range}, {8, c.brightness}});
    const std::vector<float> lum = {0.25f, 0.8f};
    // The two greys differ widely in mantissa, 100 and 7, yet must follow the same curve, because
    // only the ratios between the channels count.
    const Stage st = colour_row(s, {{{100, 100, 100}}, {{7, 7, 7}}}, lum);
    ASSERT_EQ(st.rc, 1);
    for (int x = 0; x < 2; ++x) {
        // For luminance 0.25 and gamma 0.568182 this is about 0.455, some 29,800 of 65535.
        const double want = std::pow(static_cast<double>(lum[static_cast<size_t>(x)]), c.gamma) * 65535.0;
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(st.at(x, ch), want, 4.0) << "pixel " << x << " channel " << ch;
    }
}

// The last two cases sit just outside the limits: a sum of 18.6 gives d = 1.412, and -8.4 gives
// 0.197. The names spell out points and signs because GoogleTest accepts only letters, digits and
// underscores in them.
INSTANTIATE_TEST_SUITE_P(
    Table, ColourGamma,
    ::testing::Values(GammaCase{"RangeTwoAndAHalf", 2.5f, 0.0f, 0.661157}, GammaCase{"RangeFive", 5.0f, 0.0f, 0.568182},
                      GammaCase{"RangeEightAndAHalf", 8.5f, 0.0f, 0.474721},
                      GammaCase{"BrightnessAddsToTheRange", 5.0f, 3.5f, 0.474721},
                      GammaCase{"SumOf18Point6FallsBack", 8.5f, 10.1f, 0.454545},
                      GammaCase{"SumOfMinus8Point4FallsBack", 0.0f, -8.4f, 0.454545}),
    [](const ::testing::TestParamInfo<GammaCase>& p) { return p.param.name; });

// Saturation 0 is the exponent 0.5: a pure red source comes out with red =
// L^gamma x (1/0.2126)^0.5, about 2.17 L^gamma, clamped at 1, and no green or blue.
TEST(ContrastColour, PureRedAtSaturationZero)
{
    const double gamma = 0.45454545454545453 / 0.8;
    // The first value stays below the clamp, so the formula itself is tested: 0.05^0.568 is about
    // 0.182, times 2.17 about 0.395. The second is bright enough to reach the clamp.
    const std::vector<float> lum = {0.05f, 0.9f};
    const Stage st = colour_row(neutral(), {{{200, 0, 0}}, {{200, 0, 0}}}, lum);
    ASSERT_EQ(st.rc, 1);
    EXPECT_NEAR(st.at(0, 0), std::pow(0.05, gamma) * std::sqrt(1.0 / 0.2126) * 65535.0, 4.0);
    EXPECT_EQ(st.at(1, 0), 65535) << "2.17 x 0.94 is clamped";
    for (int x = 0; x < 2; ++x) {
        EXPECT_EQ(st.at(x, 1), 0);
        EXPECT_EQ(st.at(x, 2), 0);
    }
}

struct BlackCase {
    std::string name;
    SettingsBlock settings;
};

void PrintTo(const BlackCase& c, std::ostream* os)
{
    *os << c.name;
}

class ColourBlack : public ::testing::TestWithParam<BlackCase> {};

TEST_P(ColourBlack, BlackSourceStaysBlack)
{
    // Black has no defined colour ratios (0/0), and the luminances are well above 0, so a result
    // of 0 must come from the source colour and not from a dark luminance plane.
    const Stage st = colour_row(GetParam().settings, {{{0, 0, 0}}, {{0, 0, 0}}}, {0.5f, 1.0f});
    ASSERT_EQ(st.rc, 1);
    for (uint16_t v : st.out)
        EXPECT_EQ(v, 0);
}

// The cases after Neutral move words that change colour or brightness. A stage that added an
// offset where it should scale would lift black off 0 in one of them.
INSTANTIATE_TEST_SUITE_P(Table, ColourBlack,
                         ::testing::Values(BlackCase{"Neutral", neutral()},
                                           BlackCase{"WarmAndSaturated", neutral({{12, 8.0f}, {13, 10.0f}})},
                                           BlackCase{"LuminanceGain", neutral({{9, 10.0f}})},
                                           BlackCase{"PerColourWords", neutral({{22, 10.0f}, {43, -10.0f}})},
                                           BlackCase{"Brightness", neutral({{8, 10.0f}})}),
                         [](const ::testing::TestParamInfo<BlackCase>& p) { return p.param.name; });

// Luminance 10 (t = 1) doubles the value of a fully saturated pixel and
// leaves a grey alone.
TEST(ContrastColour, LuminanceGainDoublesSaturatedColoursOnly)
{
    const std::vector<std::array<uint8_t, 3>> px = {{{200, 0, 0}}, {{90, 90, 90}}};
    // The red pixel's luminance is low on purpose: its plain value is about 0.395, so the doubled
    // 0.79 still fits under the clamp and the factor can be measured.
    const std::vector<float> lum = {0.05f, 0.3f};
    const Stage plain = colour_row(neutral(), px, lum);
    const Stage gained = colour_row(neutral({{9, 10.0f}}), px, lum);
    ASSERT_EQ(gained.rc, 1);
    EXPECT_NEAR(gained.at(0, 0), 2.0 * plain.at(0, 0), 4.0);
    EXPECT_EQ(gained.at(0, 1), 0);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(gained.at(1, c), plain.at(1, c), 1.0) << "grey channel " << c;
}

// A block whose hue table could not be built still gets its Luminance gain
// without losing its colours: the band renders a saturated orange brighter,
// not grey, and as the built tables do.
TEST(ContrastColour, LuminanceGainWithoutHueTableKeepsTheColours)
{
    const SettingsBlock s = neutral({{9, 10.0f}});
    const std::vector<uint8_t> src = rgbe_row({{{200, 90, 10}}, {{40, 160, 220}}, {{80, 80, 80}}});
    const std::vector<float> lum = {0.04f, 0.06f, 0.3f};
    const ImageDesc d = rgbe_desc(3, 1, 16);

    std::vector<float> hueTable(static_cast<size_t>(tv::kHueTableSize) * 3);
    std::vector<float> curve(static_cast<size_t>(tv::kHueTableSize), 0.0f);
    float g, t, b;
    SettingsBlock copy = s;
    // These words are cleared in a copy for building the tables only; both band calls below get
    // the unchanged block.
    copy[8] = copy[12] = copy[13] = 0.0f;
    ASSERT_GE(tv::build_hue_tables(3, copy.data(), tv::kHueTableSize, tv::kHuePointCount, &g, &t, &b, hueTable.data(),
                                   curve.data()),
              0);
    std::vector<uint16_t> withTables(9), without(9);
    const tv::ContrastColourTables built{hueTable.data(), curve.data(), 0, nullptr};
    // The same curve is passed in both cases, so the missing hue table is the only difference
    // between the two renders.
    const tv::ContrastColourTables none{nullptr, curve.data(), 0, nullptr};
    ASSERT_EQ(tv::contrast_optimizer_color_band(s.data(), built, src.data(), lum.data(), withTables.data(), d, 0, 1), 1);
    ASSERT_EQ(tv::contrast_optimizer_color_band(s.data(), none, src.data(), lum.data(), without.data(), d, 0, 1), 1);
    // The tolerance is one hundredth of full scale, about 655, so the two ways need to agree
    // closely but not bit for bit.
    for (size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(without[i], withTables[i], 0.01 * 65535.0) << "sample " << i;
    // Comparing the renders would not notice if both had turned grey. Red and blue are equal in a
    // grey, so this ratio rules that out.
    EXPECT_GT(without[0], 2 * without[2]) << "the orange keeps its hue";
}

TEST(ContrastColour, ColourTemperatureWarmsAndCools)
{
    // A grey source has equal channels, so any gap between red and blue comes from word 12. The
    // margin of 1000 is about 1.5 % of full scale, far beyond rounding.
    const std::vector<std::array<uint8_t, 3>> grey = {{{120, 120, 120}}};
    const Stage warm = colour_row(neutral({{12, 10.0f}}), grey, {0.4f});
    const Stage cool = colour_row(neutral({{12, -10.0f}}), grey, {0.4f});
    const Stage none = colour_row(neutral(), grey, {0.4f});
    EXPECT_GT(warm.at(0, 0), warm.at(0, 2) + 1000);
    EXPECT_GT(cool.at(0, 2), cool.at(0, 0) + 1000);
    EXPECT_NEAR(none.at(0, 0), none.at(0, 2), 1.0);
}

// A bigger image with every kind of colour work, from 8- and 16-bit and RGBE
// sources: any thread count gives the same bytes, with or without progress.
TEST(ContrastColour, ThreadCountsGiveTheSameImage)
{
    const int w = 400, h = 250;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    const auto rgbe = tvkit::encode_rgbe_planar(scene.rgb.data(), w, h);
    const tvkit::Photo p8 = contrast_test::photo_of(scene, 2.0f, 8);
    const tvkit::Photo p16 = contrast_test::photo_of(scene, 2.0f, 16);
    std::vector<float> lum(static_cast<size_t>(w * h));
    // A ramp from 0 to 999/900 = 1.11, so black and values above 1 are both covered. As 1000 is
    // not a multiple of the width 400, neighbouring rows start at different points of the ramp,
    // and a row given the wrong luminance would show.
    for (size_t i = 0; i < lum.size(); ++i)
        lum[i] = static_cast<float>(i % 1000) / 900.0f;
    const SettingsBlock s = neutral({{9, 4.0f}, {12, 3.0f}, {13, 2.0f}, {23, 6.0f}, {35, -4.0f}, {46, 5.0f}});
    auto progress = [](int*, float) {};
    for (int bitsIn : {32, 8, 16}) {
        ImageDesc d = rgbe_desc(w, h, 16);
        const void* src = rgbe.data();
        // The photo sources are interleaved RGB, and their row length is counted in samples, so 3
        // x w serves for 8 and 16 bits alike. The pointer carries no type; bpsIn tells the stage
        // how to read it.
        if (bitsIn != 32) {
            d.bpsIn = bitsIn;
            d.rowIn = 3 * w;
            src = bitsIn == 8 ? static_cast<const void*>(p8.data8()) : static_cast<const void*>(p16.data16());
        }
        std::vector<uint16_t> one(static_cast<size_t>(3 * w * h)), many(one.size());
        // With one thread the return value is the row count; for six threads the test asks only
        // for a positive one.
        ASSERT_EQ(tv::contrast_optimizer_color(nullptr, s.data(), nullptr, src, lum.data(), one.data(), 0.0f, d, threads(1)), h);
        ASSERT_GT(tv::contrast_optimizer_color(progress, s.data(), nullptr, src, lum.data(), many.data(), 0.2f, d,
                                               threads(6)),
                  0);
        EXPECT_EQ(one, many) << "source bits " << bitsIn;
    }
}

TEST(ContrastColour, ColumnRangeWritesOnlyItsColumns)
{
    std::vector<std::array<uint8_t, 3>> px(10, {{100, 50, 25}});
    // Word 56 is the first column written and word 57 the first one past the end: 3 and 7 cover
    // columns 3 to 6, and the others keep the marker.
    const Stage st = colour_row(neutral({{56, 3.0f}, {57, 7.0f}}), px, std::vector<float>(10, 0.5f));
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(st.at(x, 0) == 0xA5A5, x < 3 || x >= 7) << "column " << x;
}

// The callback captures nothing, so it leaves its reports here. The vectors have no lock, which is
// sound only while the reports come from a single thread, as the test requires.
std::vector<float> g_fractions;
std::vector<std::thread::id> g_reporters;

// About ten reports from the calling thread, each adding a tenth of what was
// left when the stage began.
TEST(ContrastColour, ProgressFromTheCallingThread)
{
    const int w = 64, h = 104;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    const auto rgbe = tvkit::encode_rgbe_planar(scene.rgb.data(), w, h);
    std::vector<float> lum(static_cast<size_t>(w * h), 0.5f);
    std::vector<uint8_t> out(static_cast<size_t>(3 * w * h));
    // Cleared first because a repeated run in the same process would find the earlier reports
    // still here.
    g_fractions.clear();
    g_reporters.clear();
    auto cb = [](int*, float f) {
        g_fractions.push_back(f);
        g_reporters.push_back(std::this_thread::get_id());
    };
    const SettingsBlock s = neutral();
    ASSERT_GT(tv::contrast_optimizer_color(cb, s.data(), nullptr, rgbe.data(), lum.data(), out.data(), 0.6f,
                                           rgbe_desc(w, h, 8), threads(4)),
              0);
    ASSERT_EQ(g_fractions.size(), 10u); // 104 rows: every 10 rows, the last 4 without a report
    for (size_t i = 0; i < g_fractions.size(); ++i) {
        // The stage starts at 0.6, which leaves 0.4, so each report adds 0.04: the first is 0.64
        // and the tenth 1.0.
        EXPECT_NEAR(g_fractions[i], 0.6f + 0.04f * static_cast<float>(i + 1), 1e-5f);
        EXPECT_EQ(g_reporters[i], std::this_thread::get_id());
    }
}

TEST(ContrastColour, RefusalsWriteNothing)
{
    const std::vector<uint8_t> src = rgbe_row({{{1, 2, 3}}, {{4, 5, 6}}});
    const std::vector<float> lum = {0.5f, 0.5f};
    const SettingsBlock s = neutral();
    struct Case {
        const char* name;
        ImageDesc desc;
        bool nullLuminance;
        int rc;
    };
    // An unsupported bit depth, in or out, gives -2; impossible dimensions or a missing luminance
    // plane give -1.
    ImageDesc badOut = rgbe_desc(2, 1, 12);
    ImageDesc badIn = rgbe_desc(2, 1, 8);
    badIn.bpsIn = 10;
    ImageDesc shortRows = rgbe_desc(2, 1, 8);
    // Two RGB pixels need 6 samples a row, so 5 is one too few.
    shortRows.rowOut = 5;
    ImageDesc noRows = rgbe_desc(2, 0, 8);
    for (const Case& c : {Case{"bpsOut 12", badOut, false, -2}, Case{"bpsIn 10", badIn, false, -2},
                          Case{"short rows", shortRows, false, -1}, Case{"no rows", noRows, false, -1},
                          Case{"no luminance", rgbe_desc(2, 1, 8), true, -1}}) {
        // Twelve bytes hold two RGB pixels even at 16 bits. The buffer is refilled for every case,
        // so a stray write is blamed on the right one.
        std::vector<uint8_t> out(12, 0x5A);
        EXPECT_EQ(tv::contrast_optimizer_color(nullptr, s.data(), nullptr, src.data(), c.nullLuminance ? nullptr : lum.data(),
                                               out.data(), 0.0f, c.desc, threads(2)),
                  c.rc)
            << c.name;
        for (uint8_t v : out)
            EXPECT_EQ(v, 0x5A) << c.name;
    }
}

} // namespace
