/*
 * Checks the hue-dependent colour settings from the raw settings block down to the finished
 * tables. A block's numbered words are first judged for whether they ask for colour work, then
 * read into global values and per-hue control points, which are spread into smooth curves and
 * combined into one RGB triple per table entry. Expected colours come from a separate hue formula,
 * and output buffers are often pre-filled with impossible values so that an unwritten entry shows.
 * The later tests cover the colour model conversions, the colour space matrices and the histogram
 * helpers on their own.
 */
#include "colorstage/colorstage.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Block = tvkit::SettingsBlock;
using tvkit::settings_block;

// The fully saturated colour of hue h (turns), from the textbook formula
// rather than the sector code under test.
std::array<float, 3> pure_hue(double h)
{
    // Each channel is a ramp around the hue wheel cut to 0..1. At h = 0.5 the raw values are -1, 1
    // and 1, which gives cyan (0, 1, 1).
    auto ch = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
    return {ch(std::fabs(6.0 * h - 3.0) - 1.0), ch(2.0 - std::fabs(6.0 * h - 2.0)),
            ch(2.0 - std::fabs(6.0 * h - 4.0))};
}

// Holds the outputs of one table build together with its return code. The buffers are sized here
// because the builder writes through bare pointers.
struct Tables {
    int rc = 0;
    float saturation = 0, temperature = 0, brightness = 0;
    // No expected hue entry comes near -7, so finding it still there proves that a refused call
    // wrote nothing.
    std::vector<float> hue = std::vector<float>(tv::kHueTableSize * 3, -7.0f);
    std::vector<float> lightness = std::vector<float>(tv::kHueTableSize, 0.0f);

    // Triples are stored interleaved, so entry i starts at float 3 * i. The index is not checked
    // and must stay below kHueTableSize.
    std::array<float, 3> entry(int i) const
    {
        const size_t k = 3 * static_cast<size_t>(i);
        return {hue[k], hue[k + 1], hue[k + 2]};
    }
};

// The return code tells whether a lightness curve was written: 1 when it was, 0 when the lightness
// buffer was left as it came.
Tables build(int method, const Block& block)
{
    Tables t;
    t.rc = tv::build_hue_tables(method, block.data(), tv::kHueTableSize, tv::kHuePointCount, &t.saturation,
                                &t.temperature, &t.brightness, t.hue.data(), t.lightness.data());
    return t;
}

// The first entry stands for hue 0 and the last for hue 1, hence the scale of size - 1. Keep h
// within 0..1, or the result falls outside the table.
int entry_of_hue(double h)
{
    return static_cast<int>(std::lround(h * (tv::kHueTableSize - 1)));
}

// ---- color_adjustment_level -------------------------------------------------

struct LevelCase {
    // Also becomes the suffix of the generated test name, so it must be unique and hold only
    // letters, digits and underscores.
    std::string name;
    unsigned method;
    Block block;
    int level;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as LevelCase. A failure then shows the case name instead of a dump of the bytes.
void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.name;
}

class ColourLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ColourLevel, AnswersWhetherTheBlockAsksForColourWork)
{
    const LevelCase& c = GetParam();
    EXPECT_EQ(tv::color_adjustment_level(c.method, c.block.data()), c.level);
}

// Level 0 means no colour work, 1 that a global word asks for it, and 2 that only per-hue words
// do. Which word is the global saturation or brightness depends on the method code, so the same
// word can count for one method and be ignored by another. Method 4 gives 1 even for an all-zero
// block, because its saturation is shifted away from zero.
INSTANTIATE_TEST_SUITE_P(
    Table, ColourLevel,
    ::testing::Values(
        LevelCase{"AllZeroDetailsEnhancer", 1, Block{}, 0},
        LevelCase{"AllZeroToneCompressor", 2, Block{}, 0},
        LevelCase{"AllZeroFusion", 10, Block{}, 0},
        LevelCase{"DazaAlwaysWorks", 4, Block{}, 1},
        LevelCase{"CompressorSaturationWord13", 2, settings_block({{13, 1.0f}}), 1},
        LevelCase{"CompressorBrightnessWord0", 2, settings_block({{0, -3.0f}}), 1},
        LevelCase{"CompressorTemperatureWord12", 2, settings_block({{12, 0.5f}}), 1},
        LevelCase{"EnhancerSaturationWord2", 1, settings_block({{2, 4.0f}}), 1},
        LevelCase{"EnhancerWord13IsNotItsSaturation", 1, settings_block({{13, 4.0f}}), 0},
        LevelCase{"FusionBrightnessWord6", 10, settings_block({{6, 2.0f}}), 1},
        LevelCase{"IntensiveSaturationWord1", 11, settings_block({{1, 2.0f}}), 1},
        LevelCase{"AverageUsesWords13And6", 14, settings_block({{6, 2.0f}}), 1},
        LevelCase{"OnlyNinthSaturationWord29", 2, settings_block({{29, 1.0f}}), 2},
        LevelCase{"OnlyHueShiftWord35", 10, settings_block({{35, -3.0f}}), 2},
        LevelCase{"OnlyBrightnessWord49", 3, settings_block({{49, 1.0f}}), 2},
        LevelCase{"CodeSevenSkipsGlobalWords", 7, settings_block({{12, 5.0f}, {13, 5.0f}}), 0},
        LevelCase{"CodeSevenStillSeesPerColourWords", 7, settings_block({{44, 5.0f}}), 2},
        LevelCase{"NotANumberCountsAsZero", 2, settings_block({{13, std::nanf("")}, {21, std::nanf("")}}), 0}),
    [](const ::testing::TestParamInfo<LevelCase>& p) { return p.param.name; });

TEST(ReadColourSettings, DazaSaturationIsShiftedAndOtherMethodsScaleByATenth)
{
    float g, t, b, sat[8], hue[8], bri[8];
    // The per-hue words run in groups: 21 lands in sat[0], 38 in hue[7] and 48 in bri[7], all
    // unscaled. Word 13 is left at zero, so the global saturation is (0 - 2) x 0.1 = -0.2.
    const Block daza0 = settings_block({{8, 3.0f}, {12, -2.0f}, {21, 1.0f}, {38, 2.0f}, {48, 3.0f}});
    EXPECT_EQ(tv::read_colour_settings(4, daza0.data(), &g, &t, &b, sat, hue, bri), 9);
    EXPECT_FLOAT_EQ(g, -0.2f);
    EXPECT_FLOAT_EQ(t, -2.0f);
    EXPECT_FLOAT_EQ(b, 3.0f);
    EXPECT_FLOAT_EQ(sat[0], 1.0f);
    EXPECT_FLOAT_EQ(hue[7], 2.0f);
    EXPECT_FLOAT_EQ(bri[7], 3.0f);

    // For method 4 the factor depends on the sign of the word: 1.2 above zero, 0.8 below.
    tv::read_colour_settings(4, settings_block({{13, 10.0f}}).data(), &g, &t, &b, sat, hue, bri);
    EXPECT_FLOAT_EQ(g, 1.0f); // (10 x 1.2 - 2) x 0.1
    tv::read_colour_settings(4, settings_block({{13, -5.0f}}).data(), &g, &t, &b, sat, hue, bri);
    EXPECT_FLOAT_EQ(g, -0.6f); // (-5 x 0.8 - 2) x 0.1
    tv::read_colour_settings(1, settings_block({{2, 7.0f}, {8, -4.0f}}).data(), &g, &t, &b, sat, hue, bri);
    EXPECT_FLOAT_EQ(g, 0.7f);
    EXPECT_FLOAT_EQ(b, -4.0f);
}

// ---- build_hue_curve --------------------------------------------------------

TEST(HueCurve, PlateausAtEachControlHueReachesEveryEntryAndClosesAtTheFirstValue)
{
    // Neighbours alternate in sign so that the curve must swing hard between control points, which
    // makes a missing plateau visible.
    const float values[8] = {9.0f, -9.0f, 6.0f, -6.0f, 3.0f, -3.0f, 8.0f, -8.0f};
    // The lowest control level is 0.5 - 0.05 x 9 = 0.05, so an entry still at zero at the end can
    // only be one the curve builder skipped.
    std::vector<float> curve(tv::kHueTableSize, 0.0f);
    ASSERT_EQ(tv::build_hue_curve(values, tv::kHueTableSize, curve.data()), tv::kHueTableSize - 1);

    // The control hues are unevenly spaced: 0, 30, 60, 120, 180, 240, 270 and 330 degrees. Their
    // order matches the per-hue words.
    const double hues[8] = {0.0, 1.0 / 12, 1.0 / 6, 1.0 / 3, 0.5, 2.0 / 3, 0.75, 11.0 / 12};
    for (int k = 0; k < 8; ++k) {
        const float c = 0.5f + 0.05f * values[k];
        // The window is cut off at the table ends rather than wrapped, so for red only entries 0
        // to 10 are checked here.
        const int centre = entry_of_hue(hues[k]);
        // Ten entries either side stay within 0.002 of the control value; a
        // plain linear interpolation between these neighbours would drift by
        // up to 0.05 there.
        for (int i = std::max(0, centre - 10); i <= std::min(tv::kHueTableSize - 1, centre + 10); ++i)
            EXPECT_NEAR(curve[static_cast<size_t>(i)], c, 0.002f) << "hue " << k << " entry " << i;
    }
    // Hue 1 is red again, so the curve has to end on the first control value or the wheel would
    // show a seam.
    EXPECT_FLOAT_EQ(curve.back(), 0.5f + 0.05f * values[0]);
    for (size_t i = 0; i < curve.size(); ++i)
        ASSERT_GT(curve[i], 0.0f) << "entry " << i << " was never reached";
}

TEST(HueCurve, NeutralPointsGiveAFlatHalf)
{
    const float values[8] = {};
    std::vector<float> curve(tv::kHueTableSize, 0.0f);
    tv::build_hue_curve(values, tv::kHueTableSize, curve.data());
    for (float v : curve)
        ASSERT_FLOAT_EQ(v, 0.5f);
    EXPECT_EQ(tv::build_hue_curve(values, 0, curve.data()), -1);
}

// ---- build_hue_tables -------------------------------------------------------

TEST(HueTables, NeutralSettingsGiveThePureHueOfEveryEntryAndNoLightnessCurve)
{
    Tables t = build(2, Block{});
    EXPECT_EQ(t.rc, 0);
    // The closing entry is left out because the formula gives red at hue 1 while the table may
    // repeat the entry before it.
    for (int i = 0; i < tv::kHueTableSize - 1; ++i) {
        const auto want = pure_hue(static_cast<double>(i) / (tv::kHueTableSize - 1));
        const auto got = t.entry(i);
        for (int c = 0; c < 3; ++c)
            ASSERT_NEAR(got[static_cast<size_t>(c)], want[static_cast<size_t>(c)], 1e-5f) << "entry " << i;
    }
    // The closing entry lies on hue 1 (red) or repeats its neighbour.
    const auto last = t.entry(tv::kHueTableSize - 1);
    EXPECT_FLOAT_EQ(last[0], 1.0f);
    EXPECT_LT(last[2], 0.002f);
    for (float v : t.lightness)
        ASSERT_EQ(v, 0.0f); // left alone
}

TEST(HueTables, SaturationPlusTenAtRedDoublesTheGainThere)
{
    // Word 21 is the saturation at red. A value of 10 lifts the curve there from 0.5 to 0.5 + 0.05
    // x 10 = 1, twice the neutral level.
    Tables t = build(2, settings_block({{21, 10.0f}}));
    EXPECT_EQ(t.rc, 0);
    // gain 2: S = V = 1.5, so red spreads to (1.5, -0.75, -0.75) and is
    // clamped by the pass.
    const auto red = t.entry(0);
    EXPECT_NEAR(red[0], 1.5f, 1e-5f);
    // The two lower channels are V x (1 - S) = 1.5 x (1 - 1.5) = -0.75. The table keeps such
    // out-of-range values as they are.
    EXPECT_NEAR(red[1], -0.75f, 1e-5f);
    EXPECT_NEAR(red[2], -0.75f, 1e-5f);
    // A plateau of that gain around red, none left at cyan.
    EXPECT_NEAR(t.entry(20)[0], 1.5f, 0.002f);
    const auto cyan = t.entry(entry_of_hue(0.5));
    EXPECT_NEAR(cyan[0], 0.0f, 0.002f);
    EXPECT_NEAR(cyan[1], 1.0f, 0.002f);
}

TEST(HueTables, GlobalSaturationOfDazaAtZeroDesaturatesEveryEntryToEightyPercent)
{
    Tables t = build(4, Block{});
    EXPECT_FLOAT_EQ(t.saturation, -0.2f);
    for (int i = 0; i < tv::kHueTableSize; ++i) {
        const auto e = t.entry(i);
        // A pure hue has maximum 1 and minimum 0. Lowering its saturation to 1 - 0.2 = 0.8 keeps
        // the maximum and raises the minimum to 1 - 0.8 = 0.2.
        ASSERT_NEAR(std::max({e[0], e[1], e[2]}), 1.0f, 1e-6f) << i;
        ASSERT_NEAR(std::min({e[0], e[1], e[2]}), 0.2f, 1e-6f) << i;
    }
}

// The shift is wrapped from below too: without that, red's -0.08333 left a
// negative hue, the first sector with a negative fraction, and the shift was
// clamped away to plain red.
TEST(HueTables, NegativeHueShiftOfRedTurnsItTowardMagenta)
{
    // Word 31 is the hue shift at red, where -10 means a full step of 1/12 turn backwards.
    Tables t = build(2, settings_block({{31, -10.0f}}));
    const auto red = t.entry(0); // hue 0 - 0.08333 = 0.91667: (1, 0, 0.5)
    EXPECT_NEAR(red[0], 1.0f, 1e-4f);
    EXPECT_NEAR(red[1], 0.0f, 1e-4f);
    EXPECT_NEAR(red[2], 0.5f, 1e-3f);
}

TEST(HueTables, HueShiftOfCyanUsesTheWiderStep)
{
    // Word 35 is the hue shift at cyan. Here -10 moves the hue by 1/6 turn, twice the step used at
    // red.
    Tables t = build(10, settings_block({{35, -10.0f}}));
    const auto cyan = t.entry(entry_of_hue(0.5)); // 0.5 - 0.16667: green
    EXPECT_NEAR(cyan[0], 0.0f, 0.005f);
    EXPECT_NEAR(cyan[1], 1.0f, 1e-5f);
    EXPECT_NEAR(cyan[2], 0.0f, 0.005f);
    // Outside 91..219 degrees the step is 0.08333: yellow (60) -> 30 degrees.
    Tables y = build(10, settings_block({{33, -10.0f}}));
    const auto yellow = y.entry(entry_of_hue(1.0 / 6));
    EXPECT_NEAR(yellow[0], 1.0f, 1e-4f);
    EXPECT_NEAR(yellow[1], 0.5f, 0.005f);
}

TEST(HueTables, LightnessWordsWriteTheCurveAndReportIt)
{
    // Word 45 is the lightness at cyan: 0.5 + 0.05 x 10 = 1, while red, with no setting, stays at
    // the neutral 0.5.
    Tables t = build(3, settings_block({{45, 10.0f}}));
    EXPECT_EQ(t.rc, 1);
    EXPECT_NEAR(t.lightness[static_cast<size_t>(entry_of_hue(0.5))], 1.0f, 1e-4f);
    EXPECT_NEAR(t.lightness[0], 0.5f, 1e-4f);
}

TEST(HueTables, RefusesBadArgumentsWithoutWriting)
{
    // Wrong point count and null settings block are each refused with -1. The hue buffer must
    // still hold its initial fill after both calls.
    Tables t;
    const Block b = settings_block({{21, 5.0f}});
    EXPECT_EQ(tv::build_hue_tables(2, b.data(), tv::kHueTableSize, 7, &t.saturation, &t.temperature,
                                   &t.brightness, t.hue.data(), t.lightness.data()),
              -1);
    EXPECT_EQ(tv::build_hue_tables(2, nullptr, tv::kHueTableSize, 8, &t.saturation, &t.temperature,
                                   &t.brightness, t.hue.data(), t.lightness.data()),
              -1);
    EXPECT_EQ(t.hue[0], -7.0f);
}

// ---- Colour models ----------------------------------------------------------

TEST(ColourModels, WorkedValues)
{
    float h, s, l;
    tv::rgb_to_hsl(1.0f, 1.0f, 1.0f, &h, &s, &l);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(l, 1.0f);
    tv::rgb_to_hsl(1.0f, 0.5f, 0.5f, &h, &s, &l);
    EXPECT_EQ(h, 0.0f);
    EXPECT_EQ(l, 0.75f);
    // The divisor carries a small offset of about 0.00001, so the result is 0.5 / 0.50001, just
    // under 1. Exact equality pins that constant down.
    EXPECT_EQ(s, static_cast<float>(0.5 / (2.0000099999997474 - 1.5)));
    tv::rgb_to_hsl(0.2f, 0.4f, 0.8f, &h, &s, &l); // blue side: (R - G)/d + 4
    EXPECT_NEAR(h, (4.0 + (0.2 - 0.4) / 0.6) / 6.0, 1e-6);

    float r, g, b;
    // With zero saturation the hue must have no influence, and the lightness has to come through
    // bit for bit.
    for (float hue : {0.0f, 0.3f, 0.9f}) {
        tv::hsl_to_rgb(hue, 0.0f, 0.37f, &r, &g, &b);
        EXPECT_EQ(r, 0.37f);
        EXPECT_EQ(g, 0.37f);
        EXPECT_EQ(b, 0.37f);
    }
    float v;
    tv::rgb_to_hsv(0.0f, 0.0f, 0.0f, &h, &s, &v);
    // Black has a maximum of 0, so dividing the spread by it would give NaN. Saturation must be
    // reported as 0 instead.
    EXPECT_EQ(s, 0.0f);
    tv::rgb_to_hsv(0.8f, 0.2f, 0.2f, &h, &s, &v);
    EXPECT_FLOAT_EQ(v, 0.8f);
    EXPECT_FLOAT_EQ(s, 0.75f);
    EXPECT_EQ(h, 0.0f);
}

TEST(ColourModels, HslAndHsvRoundTripOverAnRgbGrid)
{
    for (int ri = 0; ri <= 10; ++ri)
        for (int gi = 0; gi <= 10; ++gi)
            for (int bi = 0; bi <= 10; ++bi) {
                const float rgb[3] = {ri / 10.0f, gi / 10.0f, bi / 10.0f};
                float h, s, l, back[3];
                tv::rgb_to_hsl(rgb[0], rgb[1], rgb[2], &h, &s, &l);
                tv::hsl_to_rgb(h, s, l, &back[0], &back[1], &back[2]);
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(back[c], rgb[c], 1e-4f) << "HSL " << ri << "," << gi << "," << bi;

                float hv, sv, vv;
                tv::rgb_to_hsv(rgb[0], rgb[1], rgb[2], &hv, &sv, &vv);
                // Clears the HSL result, which is already close to the input and would hide a
                // channel that hsv_to_rgb failed to write.
                back[0] = back[1] = back[2] = -1.0f;
                tv::hsv_to_rgb(hv, sv, vv, &back[0], &back[1], &back[2]);
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(back[c], rgb[c], 1e-5f) << "HSV " << ri << "," << gi << "," << bi;
            }
}

TEST(ColourModels, ScaledFormsDivideAndMultiply)
{
    const float rgb[3] = {2.0f, 1.0f, 1.0f};
    float hsl[3] = {-1.0f, -1.0f, -1.0f};
    tv::rgb_to_hsl_scaled(rgb, hsl, 0.5f);
    EXPECT_EQ(hsl[0], -1.0f); // x < 1: unwritten
    // Dividing by 2 first gives (1, 0.5, 0.5), whose lightness is (1 + 0.5) / 2 = 0.75.
    tv::rgb_to_hsl_scaled(rgb, hsl, 2.0f);
    EXPECT_EQ(hsl[2], 0.75f);
    float back[3];
    tv::hsl_to_rgb_scaled(hsl, back, 2.0f);
    EXPECT_NEAR(back[0], 2.0f, 1e-4f);
    EXPECT_NEAR(back[1], 1.0f, 1e-4f);
}

// ---- Small helpers ----------------------------------------------------------

TEST(ColourSpaces, EachMatrixInvertsTheOtherAndUnknownSpacesLeaveTheOutputs)
{
    for (int space = 0; space < 3; ++space) {
        float to[9], from[9];
        ASSERT_EQ(tv::colour_space_matrices(space, to, from), 1);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // Multiplies the two row-major matrices and compares with the identity. The
                // tolerance of 2e-4 leaves room for rounded coefficients.
                double sum = 0.0;
                for (int k = 0; k < 3; ++k)
                    sum += static_cast<double>(to[3 * i + k]) * from[3 * k + j];
                EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 2e-4) << "space " << space;
            }
        // Y of white is 1.
        EXPECT_NEAR(to[3] + to[4] + to[5], 1.0f, 1e-4f);
    }
    // Only element 0 gets the marker 7, the rest are zero, so only that element is checked. An
    // unknown space still returns 1, so the return value does not reveal that nothing was written.
    float to[9] = {7.0f}, from[9] = {7.0f};
    EXPECT_EQ(tv::colour_space_matrices(3, to, from), 1);
    EXPECT_EQ(to[0], 7.0f);
    EXPECT_EQ(from[0], 7.0f);
}

TEST(ColourHistograms, LumaAndChannelBinsAndTheLargestSmallBin)
{
    const uint8_t px[6] = {255, 255, 255, 10, 20, 30};
    // Four runs of 256 bins: luma first, then the three channels in sample order.
    int32_t hist[1024] = {};
    ASSERT_EQ(tv::luma_channel_histograms(2, 1, 3, px, hist), 1);
    EXPECT_EQ(hist[255], 1);
    // The weights add up to 256, so white stays at bin 255. This pixel gives (540 + 3660 + 570) >>
    // 8 = 4770 >> 8 = 18.
    EXPECT_EQ(hist[(54 * 10 + 183 * 20 + 19 * 30) >> 8], 1);
    EXPECT_EQ(hist[256 + 10], 1);
    EXPECT_EQ(hist[512 + 20], 1);
    EXPECT_EQ(hist[768 + 30], 1);
    EXPECT_EQ(hist[768 + 255], 1);

    int32_t bins[256] = {};
    bins[3] = 40;
    bins[9] = 60;
    bins[100] = 500;
    // The limit is a twentieth of the pixel count. Of the bins, 40 lies below 50 while 60 and 500
    // do not.
    EXPECT_EQ(tv::largest_bin_below_fraction(1000, bins), 40); // limit 50
    EXPECT_EQ(tv::largest_bin_below_fraction(10, bins), 1);    // nothing below 0
}

} // namespace
