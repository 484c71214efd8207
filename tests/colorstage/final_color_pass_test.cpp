/*
 * Runs final_color_pass on small synthetic photos and compares the samples it leaves in place with
 * values worked out by hand. desc_of describes the buffer, flat_photo and scene_photo fill it,
 * pass makes the call and pixel reads the result back. Settings travel as blocks of floats
 * addressed by word number, chained one after another when a region map chooses between them.
 * Several tests also check the return value, which tells whether rows were processed and how they
 * were split into bands. The last tests call the single-pixel functions, the blend with a source
 * photo and the nearest-value search directly.
 */
#include "colorstage/colorstage.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

using Block = tvkit::SettingsBlock;
using tvkit::settings_block;

// init_image_desc runs first, so the fields not set here hold its values; a test that needs
// another field, such as bpsIn or rowIn for the photo blend, sets it on the returned copy.
ImageDesc desc_of(int w, int h, int bits, int bgr = 0)
{
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = w;
    d.jMax = h;
    d.bpsOut = bits;
    // The row length counts samples, not bytes: a 400-pixel row is 1200 at 8 bits and at 16 bits
    // alike. The test photos have no padding between rows.
    d.rowOut = w * 3;
    d.bgrOrder = bgr;
    return d;
}

// A photo of the test scene (colour patches, gradients, texture, deep
// shadows), 8 or 16 bits.
tvkit::Photo scene_photo(int w, int h, int bits)
{
    tvkit::RenderOptions o;
    o.bits = bits;
    o.exposure = 0.5f;
    return tvkit::render_photo(tvkit::make_scene(w, h), o);
}

// A photo of one colour everywhere.
tvkit::Photo flat_photo(int w, int h, int bits, std::array<uint32_t, 3> rgb)
{
    tvkit::Photo p;
    p.width = w;
    p.height = h;
    p.bits = bits;
    // Width, height and bits must be set before this, because the buffer is sized from
    // sample_count. Samples lie interleaved, so i % 3 picks the channel.
    std::vector<uint16_t> samples(p.sample_count());
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint16_t>(rgb[i % 3]);
    if (bits == 8) {
        // Each sample is narrowed to one byte here, so an 8-bit colour has to stay within 0 to
        // 255; 256 would come out as 0.
        p.bytes.assign(samples.begin(), samples.end());
    } else {
        p.bytes.resize(samples.size() * 2);
        std::memcpy(p.bytes.data(), samples.data(), p.bytes.size());
    }
    return p;
}

// Changes p in place and hands back the pass's own return value. Without a map only the first
// settings block is used. The descriptor is always RGB, so the BGR test calls final_color_pass
// itself.
int pass(tvkit::Photo& p, int method, const float* settings, int threads = 1, const uint8_t* map = nullptr,
         int space = 0)
{
    return tv::final_color_pass(threads, space, method, settings, map, p.data8(), desc_of(p.width, p.height, p.bits));
}

std::array<uint32_t, 3> pixel(const tvkit::Photo& p, int x, int y)
{
    return {p.sample(x, y, 0), p.sample(x, y, 1), p.sample(x, y, 2)};
}

// Fails the creation of every thread after the first.
bool fail_after_first(int threadIndex)
{
    return threadIndex == 0;
}

// The creation hook is global state. Clearing it in the destructor keeps it from leaking into
// later tests, even when a failed ASSERT leaves the test body early.
struct HookGuard {
    explicit HookGuard(parallel_for_create_hook_fn hook) { parallel_for_set_create_hook(hook); }
    ~HookGuard() { parallel_for_set_create_hook(nullptr); }
};

TEST(FinalColourPass, NeutralFusionSettingsLeaveTheImageAndReturnOne)
{
    // A return of 1 marks the early way out. 48 rows on four threads would otherwise give 12, the
    // rows of the last band, so the value shows that no band ran.
    for (int bits : {8, 16}) {
        tvkit::Photo p = scene_photo(64, 48, bits);
        const tvkit::Photo before = p;
        const Block neutral{};
        EXPECT_EQ(pass(p, 10, neutral.data(), 4), 1);
        EXPECT_EQ(p.bytes, before.bytes) << bits;
        EXPECT_EQ(pass(p, 15, neutral.data(), 4), 1);
        EXPECT_EQ(p.bytes, before.bytes) << bits;
    }
}

TEST(FinalColourPass, DazaWithNeutralWordsStillDesaturatesToEightyPercentOfTheSpread)
{
    // The largest channel stays and the others move towards it: the spread shrinks from 150 to
    // 120, so blue goes from 50 to 80 and green, a third of the way up, from 100 to 120. The
    // return of 8 is the row count, since this method has work to do even with neutral words.
    tvkit::Photo p = flat_photo(8, 8, 8, {200, 100, 50});
    const Block neutral{};
    EXPECT_EQ(pass(p, 4, neutral.data()), 8);
    const auto px = pixel(p, 3, 3);
    EXPECT_NEAR(px[0], 200, 1);
    EXPECT_NEAR(px[2], 50 + 0.2 * 150, 1);
    EXPECT_NEAR(px[1], 80 + 120 / 3.0, 1); // still a third of the way up the spread

    // A grey has no spread to shrink, so only rounding may move it.
    tvkit::Photo grey = flat_photo(8, 8, 16, {30000, 30000, 30000});
    pass(grey, 4, neutral.data());
    for (uint32_t v : pixel(grey, 1, 1))
        EXPECT_NEAR(v, 30000, 1);
}

// One grey, one slider value and the exponent expected from it, which is 2^(-slider / 20): +10
// gives 2^-0.5, about 0.707. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct BrightnessCase {
    std::string name;
    int bits;
    uint32_t grey;
    float slider;
    double power;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; without it a failure prints the raw bytes of the struct.
void PrintTo(const BrightnessCase& c, std::ostream* os)
{
    *os << c.name;
}

class Brightness : public ::testing::TestWithParam<BrightnessCase> {};

// +20 halves the exponent, -20 doubles it: c^0.5 and c^2 of a grey.
TEST_P(Brightness, RaisesAGreyToThePowerTwoToTheMinusSliderOverTwenty)
{
    const BrightnessCase& c = GetParam();
    tvkit::Photo p = flat_photo(6, 4, c.bits, {c.grey, c.grey, c.grey});
    const Block settings = settings_block({{6, c.slider}});
    pass(p, 10, settings.data());
    const double max = c.bits == 8 ? 255.0 : 65535.0;
    // Worked for 8 bits and grey 64: +20 gives sqrt(64 / 255) x 255 = 127.7, floored to 127, and
    // -20 gives 64 x 64 / 255 = 16.06, floored to 16.
    const double want = std::floor(std::pow(c.grey / max, c.power) * max);
    const auto px = pixel(p, 5, 3);
    for (uint32_t v : px)
        EXPECT_NEAR(v, want, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Brightness,
    ::testing::Values(BrightnessCase{"Plus20Eight", 8, 64, 20.0f, 0.5}, BrightnessCase{"Minus20Eight", 8, 64, -20.0f, 2.0},
                      BrightnessCase{"Plus20Sixteen", 16, 20000, 20.0f, 0.5},
                      BrightnessCase{"Minus20Sixteen", 16, 20000, -20.0f, 2.0},
                      BrightnessCase{"Plus10Sixteen", 16, 40000, 10.0f, std::pow(2.0, -0.5)}),
    [](const ::testing::TestParamInfo<BrightnessCase>& p) { return p.param.name; });

TEST(FinalColourPass, TemperatureWarmsAndCoolsAndNearSixFiveHundredKelvinIsAlmostIdentity)
{
    const Block warm = settings_block({{12, 10.0f}});
    const Block cool = settings_block({{12, -10.0f}});
    tvkit::Photo a = flat_photo(4, 4, 8, {128, 128, 128});
    pass(a, 10, warm.data());
    EXPECT_GT(pixel(a, 0, 0)[0], 140u);
    EXPECT_LT(pixel(a, 0, 0)[2], 115u);
    tvkit::Photo b = flat_photo(4, 4, 8, {128, 128, 128});
    pass(b, 10, cool.data());
    EXPECT_LT(pixel(b, 0, 0)[0], 128u);
    EXPECT_GT(pixel(b, 0, 0)[2], 128u);

    // t = 0.001 is 6499 K: the factors are close to 1 and only the trip
    // through the linearise and encode tables is left.
    const Block neutralish = settings_block({{12, 0.001f}});
    tvkit::Photo p = scene_photo(96, 64, 8);
    const tvkit::Photo before = p;
    pass(p, 10, neutralish.data());
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c) {
                // The two-code tolerance is claimed for the upper half of the range only; darker
                // samples are not compared.
                if (before.sample(x, y, c) < 128)
                    continue;
                ASSERT_NEAR(p.sample(x, y, c), before.sample(x, y, c), 2.0) << x << "," << y << "," << c;
            }
}

TEST(FinalColourPass, WhiteBalanceFactorsAndWhitePoint)
{
    // The -1 values are markers: a component that still holds one afterwards was not written. The
    // middle component is compared exactly because the white point is scaled to a Y of 1.
    float white[3] = {-1.0f, -1.0f, -1.0f};
    tv::cct_white_point(6500, white);
    EXPECT_NEAR(white[0], 0.9502f, 1e-3f);
    EXPECT_EQ(white[1], 1.0f);
    EXPECT_NEAR(white[2], 1.0877f, 1e-3f);
    float fx = 0.0f, fz = 0.0f;
    ASSERT_TRUE(tv::white_balance_factors(0.0f, &fx, &fz)); // 6500 K
    EXPECT_NEAR(fx, 1.0f, 0.002f);
    EXPECT_NEAR(fz, 1.0f, 0.002f);
    // A preset far off the slider makes a kelvin of 0 or below: no white
    // point, factors left as they were.
    float untouched[3] = {-1.0f, -1.0f, -1.0f};
    tv::cct_white_point(0, untouched);
    EXPECT_EQ(untouched[1], -1.0f);
    // The 5 is a marker too. Both a slider that is too large and a NaN must return false before fx
    // is written.
    fx = fz = 5.0f;
    EXPECT_FALSE(tv::white_balance_factors(25.0f, &fx, &fz));
    EXPECT_FALSE(tv::white_balance_factors(std::nanf(""), &fx, &fz));
    EXPECT_EQ(fx, 5.0f);
}

TEST(FinalColourPass, FusionClipsStretchFifteenToEightyFivePercentAndMeetingClipsDoNothing)
{
    // A clip of 10 cuts 15 percent off its end. 38 / 255 = 0.149 falls just below the low cut and
    // becomes 0, 217 / 255 = 0.851 just above the high one and becomes 255, and 128 lands at about
    // 128.2.
    const Block clip = settings_block({{4, 10.0f}, {5, 10.0f}});
    for (const auto& [in, out] : std::vector<std::pair<uint32_t, double>>{
             {38, 0.0}, {128, (128 / 255.0 - 0.15) / 0.7 * 255}, {217, 255.0}, {250, 255.0}}) {
        tvkit::Photo p = flat_photo(4, 4, 8, {in, in, in});
        pass(p, 10, clip.data());
        EXPECT_NEAR(pixel(p, 2, 2)[1], out, 1.0) << in;
    }
    // These clips leave no range to stretch over, so the division by the remaining width must not
    // happen. The return is still 4, the row count, not the 1 of neutral settings.
    const Block meeting = settings_block({{4, 40.0f}, {5, 40.0f}});
    tvkit::Photo p = flat_photo(4, 4, 8, {128, 128, 128});
    EXPECT_EQ(pass(p, 15, meeting.data()), 4);
    for (uint32_t v : pixel(p, 2, 2))
        EXPECT_NEAR(v, 128, 1);
}

TEST(FinalColourPass, GreyKeepsItsValueUnderPerColourAndColourBrightness)
{
    // Equal channels have no hue for the per-colour words to act on and no spread for the colour
    // words to scale, so strong settings must still leave a grey alone.
    const Block perColour = settings_block({{41, 10.0f}, {43, -10.0f}, {45, 10.0f}, {47, 10.0f}});
    const Block dazaColour = settings_block({{7, 10.0f}, {13, 10.0f}});
    for (uint32_t g : {10u, 128u, 250u}) {
        // Only the float round trip of the sample (x 1/255, x 255, truncated)
        // may take a code off.
        tvkit::Photo p = flat_photo(4, 4, 8, {g, g, g});
        pass(p, 11, perColour.data());
        for (uint32_t v : pixel(p, 1, 1))
            EXPECT_NEAR(v, g, 1) << g;
        tvkit::Photo d = flat_photo(4, 4, 8, {g, g, g});
        pass(d, 4, dazaColour.data());
        for (uint32_t v : pixel(d, 1, 1))
            EXPECT_NEAR(v, g, 1) << g;
    }
}

// One combination of depth, method and settings for the thread comparison. With map set, the test
// chains two further blocks behind these settings and passes a region map.
struct ThreadCase {
    std::string name;
    int bits;
    int method;
    Block settings;
    bool map;
};

void PrintTo(const ThreadCase& c, std::ostream* os)
{
    *os << c.name;
}

class ColourPassThreads : public ::testing::TestWithParam<ThreadCase> {};

// A region map of all three kinds of pixel: first block alone, blends, and
// the other block alone.
std::vector<uint8_t> stripes_map(int w, int h)
{
    // Two bytes per pixel: the weight of the other block, then its index.
    std::vector<uint8_t> map(static_cast<size_t>(w) * static_cast<size_t>(h) * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = 2 * (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x));
            // Steps of 7 reach all 256 weights within 256 columns, so a row of 400 pixels covers
            // both extremes and every blend between them.
            map[i] = static_cast<uint8_t>((x * 7 + y) % 256);
            // Every fifth column holds 255, which means the first block alone. The rest hold 0, 1
            // or 2; with two other blocks in the chain, 2 is past the end and falls back to the
            // last one.
            map[i + 1] = static_cast<uint8_t>(x % 5 == 0 ? 255 : x % 3);
        }
    return map;
}

TEST_P(ColourPassThreads, EveryThreadCountAndFailedThreadsGiveTheSameImage)
{
    const ThreadCase& c = GetParam();
    const int w = 400, h = 400;
    std::vector<float> settings = tvkit::settings_chain({c.settings});
    if (c.map) {
        Block first = c.settings;
        // Word 55 of the first block holds the number of other blocks that follow it in the chain.
        first[55] = 2;
        settings = tvkit::settings_chain({first,
                                          settings_block({{6, 12.0f}, {8, -8.0f}, {12, -6.0f}, {21, 5.0f}, {44, -6.0f}}),
                                          settings_block({{13, -10.0f}, {3, -10.0f}, {36, 10.0f}})});
    }
    const std::vector<uint8_t> map = c.map ? stripes_map(w, h) : std::vector<uint8_t>();
    const uint8_t* m = c.map ? map.data() : nullptr;
    const tvkit::Photo source = scene_photo(w, h, c.bits);

    tvkit::Photo one = source;
    ASSERT_EQ(pass(one, c.method, settings.data(), 1, m), h);
    // Without a visible change, the comparisons below would pass even if some bands had never run.
    ASSERT_NE(one.bytes, source.bytes);
    tvkit::Photo eight = source;
    // The return is the height of the last band, which takes the remainder: 400 / 8 = 50 rows for
    // each of the first seven, and 400 - 350 = 50 for the last.
    EXPECT_EQ(pass(eight, c.method, settings.data(), 8, m), h - 7 * (h / 8));
    EXPECT_EQ(eight.bytes, one.bytes);

    // Threads that cannot be created: their bands run here, nothing is left undone.
    HookGuard guard(fail_after_first);
    tvkit::Photo failing = source;
    pass(failing, c.method, settings.data(), 8, m);
    EXPECT_EQ(failing.bytes, one.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ColourPassThreads,
    ::testing::Values(
        ThreadCase{"DazaEight", 8, 4, settings_block({{8, 5.0f}, {12, 3.0f}, {7, 4.0f}, {41, 8.0f}, {33, 6.0f}}), false},
        ThreadCase{"FusionSixteen", 16, 10, settings_block({{3, 4.0f}, {4, 5.0f}, {5, 3.0f}, {12, -4.0f}, {22, 9.0f}}), false},
        ThreadCase{"FusionMapEight", 8, 15, settings_block({{3, -4.0f}, {35, -9.0f}}), true},
        ThreadCase{"DazaMapSixteen", 16, 4, settings_block({{12, 2.0f}}), true}),
    [](const ::testing::TestParamInfo<ThreadCase>& p) { return p.param.name; });

TEST(FinalColourPass, TenRowsOnFourThreadsRunAsOneBand)
{
    // 10 / 4 leaves only 2 rows a band, and the return of 10 shows a single band instead. 12 / 4
    // makes 3 rows a band and is split, so the return is 3. The two images differ only in height.
    tvkit::Photo p = flat_photo(20000, 10, 8, {90, 120, 200});
    const Block s = settings_block({{6, 3.0f}});
    EXPECT_EQ(pass(p, 10, s.data(), 4), 10);
    tvkit::Photo q = flat_photo(20000, 12, 8, {90, 120, 200});
    EXPECT_EQ(pass(q, 10, s.data(), 4), 3);
}

TEST(FinalColourPass, RegionMapWeightsPickAndBlendTheOtherBlock)
{
    const int w = 8, h = 2;
    const Block firstBlock = settings_block({{21, 4.0f}, {55, 1.0f}});
    const Block otherBlock = settings_block({{6, 20.0f}});
    const std::vector<float> settings = tvkit::settings_chain({firstBlock, otherBlock});

    // What each block makes of the pixel on its own.
    tvkit::Photo alone = flat_photo(1, 1, 8, {64, 90, 200});
    pass(alone, 10, firstBlock.data());
    const auto first = pixel(alone, 0, 0);
    alone = flat_photo(1, 1, 8, {64, 90, 200});
    pass(alone, 10, otherBlock.data());
    const auto other = pixel(alone, 0, 0);
    ASSERT_NE(first, other);

    std::vector<uint8_t> map(static_cast<size_t>(w * h * 2), 0);
    // Each column is one case, its weight above and its index below: column 2 blends about half
    // and half, column 3 has full weight but index 255, and column 6 has an index past the last
    // block.
    const uint8_t weights[8] = {0, 255, 128, 255, 1, 0, 200, 255};
    const uint8_t index[8] = {0, 0, 0, 255, 0, 255, 7, 0};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            map[static_cast<size_t>(2 * (y * w + x))] = weights[x];
            map[static_cast<size_t>(2 * (y * w + x) + 1)] = index[x];
        }
    tvkit::Photo p = flat_photo(w, h, 8, {64, 90, 200});
    pass(p, 10, settings.data(), 1, map.data());
    for (int c = 0; c < 3; ++c) {
        // The two factors add up to 256, as in 127 + 129, so the shift by 8 brings the sum back to
        // 8 bits. Weight 0 needs its own case: the formula would still mix in 1/256 of the other
        // block and turn 200 against 0 into 199.
        const uint32_t f = first[static_cast<size_t>(c)], o = other[static_cast<size_t>(c)];
        // (first x (255 - a) + other x (a + 1)) >> 8; a = 255 takes the other alone;
        // a = 0 or index 255 the first alone; an index past the last block the last.
        const uint32_t want[8] = {f, o, (f * 127 + o * 129) >> 8, f, (f * 254 + o * 2) >> 8, f, (f * 55 + o * 201) >> 8, o};
        // Reading the second row also checks that the map advances by two bytes for each pixel of
        // the width: its entries start at byte 16.
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(p.sample(x, 1, c), want[x]) << "column " << x << " channel " << c;
    }
}

TEST(FinalColourPass, BgrOrderSwapsOnlyWhereTheChannelsSit)
{
    const Block s = settings_block({{12, 6.0f}, {21, 7.0f}, {6, -3.0f}});
    tvkit::Photo rgb = scene_photo(60, 40, 16);
    tvkit::Photo bgr = rgb;
    for (int y = 0; y < bgr.height; ++y)
        for (int x = 0; x < bgr.width; ++x) {
            // Red is kept aside because the next line overwrites its place. Both photos then hold
            // the same colours in opposite channel order.
            const uint32_t r = bgr.sample(x, y, 0);
            bgr.set_sample(x, y, 0, bgr.sample(x, y, 2));
            bgr.set_sample(x, y, 2, r);
        }
    pass(rgb, 10, s.data());
    tv::final_color_pass(1, 0, 10, s.data(), nullptr, bgr.data8(), desc_of(60, 40, 16, 1));
    for (int y = 0; y < rgb.height; ++y)
        for (int x = 0; x < rgb.width; ++x) {
            ASSERT_EQ(rgb.sample(x, y, 0), bgr.sample(x, y, 2));
            ASSERT_EQ(rgb.sample(x, y, 2), bgr.sample(x, y, 0));
        }
}

TEST(FinalColourPass, RefusalsLeaveTheImageUntouched)
{
    tvkit::Photo p = scene_photo(16, 8, 8);
    const tvkit::Photo before = p;
    const Block s = settings_block({{6, 5.0f}});
    // All four refused calls share one image, so the single comparison at the end covers them all.
    // An unsupported depth gives -2, the other bad arguments -1.
    ImageDesc d = desc_of(16, 8, 8);
    d.bpsOut = 12;
    EXPECT_EQ(tv::final_color_pass(2, 0, 10, s.data(), nullptr, p.data8(), d), -2);
    EXPECT_EQ(tv::final_color_pass(2, 3, 10, s.data(), nullptr, p.data8(), desc_of(16, 8, 8)), -1);
    EXPECT_EQ(tv::final_color_pass(2, 0, 10, nullptr, nullptr, p.data8(), desc_of(16, 8, 8)), -1);
    d = desc_of(16, 8, 8);
    // Shorter than the 16 x 3 = 48 samples that a row needs.
    d.rowOut = 40;
    EXPECT_EQ(tv::final_color_pass(2, 0, 10, s.data(), nullptr, p.data8(), d), -1);
    EXPECT_EQ(p.bytes, before.bytes);
}

TEST(FinalColourPass, ProPhotoWorksOnItsOwnGamma)
{
    // The same grey and the same slider go through both colour spaces; the results must differ
    // because each linearises and encodes with its own curve.
    const Block warm = settings_block({{12, 5.0f}});
    tvkit::Photo srgb = flat_photo(4, 4, 16, {30000, 30000, 30000});
    tvkit::Photo pro = srgb;
    pass(srgb, 10, warm.data(), 1, nullptr, 0);
    pass(pro, 10, warm.data(), 1, nullptr, 2);
    EXPECT_GT(pixel(pro, 0, 0)[0], 30000u);
    EXPECT_LT(pixel(pro, 0, 0)[2], 30000u);
    EXPECT_NE(pixel(pro, 0, 0), pixel(srgb, 0, 0));
}

// ---- Single-pixel forms and the photo blend ---------------------------------

TEST(ColourPixel, HueAdjustAndWhiteBalanceForms)
{
    // The table holds three floats for each hue bin. The curve's 0.75 stands for the gain of 1.5,
    // and the saturation is 1 - 0.2 / 0.6 = 2/3, so the factor is 1 + 0.5 x 2/3. Red becomes 0.6 x
    // 4/3 = 0.8, or 204, and the other two 0.2 x 4/3, or 68.
    std::vector<float> table(tv::kHueTableSize * 3, 0.0f);
    std::vector<float> curve(tv::kHueTableSize, 0.75f);
    table[0] = 1.0f; // bin 0: pure red
    int r, g, b;
    // floor 0.2, value 0.6, gain 1.5 weighted by saturation 2/3: factor 4/3.
    tv::hue_adjust_pixel(1, 0, curve.data(), table.data(), 0.2f, 0.6f, 1.0f, 0.0f, 255.0f, &r, &g, &b);
    EXPECT_NEAR(r, 0.8 * 255, 1.0);
    EXPECT_NEAR(g, 0.8 / 3 * 255, 1.0);
    EXPECT_EQ(b, g);

    // Straight-line tables and identity matrices cancel out, which leaves only the two factors:
    // blue is halved from 200 to 100 while red and green stay.
    std::vector<float> lin(256);
    std::vector<uint16_t> enc(256);
    for (int i = 0; i < 256; ++i) {
        lin[static_cast<size_t>(i)] = static_cast<float>(i) / 255.0f;
        enc[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
    }
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    tv::white_balance_pixel(100, 150, 200, 8, lin.data(), enc.data(), 1.0f, 0.5f, identity, identity, &r, &g, &b);
    EXPECT_NEAR(r, 100, 1);
    EXPECT_NEAR(g, 150, 1);
    EXPECT_NEAR(b, 100, 1);
    // With a depth of 12 the result is the linear value scaled to 65535, about 25700, and not an
    // entry of the encode table, which ends at 255.
    tv::white_balance_pixel(100, 150, 200, 12, lin.data(), enc.data(), 1.0f, 1.0f, identity, identity, &r, &g, &b);
    EXPECT_EQ(r, static_cast<int>(100.0f / 255.0f * 65535.0f));
}

TEST(PhotoBlend, OpacityMixesTheNearestPhotoAndNoOpacityChangesNothing)
{
    const int w = 4, h = 4;
    tvkit::Photo image = flat_photo(w, h, 8, {0, 100, 255});
    // Two source photos lie back to back, the first all 200 and the second all 10, so a blended
    // value tells which one was picked.
    std::vector<uint8_t> photos(static_cast<size_t>(w * h * 3 * 2));
    std::fill(photos.begin(), photos.begin() + w * h * 3, uint8_t{200});
    std::fill(photos.begin() + w * h * 3, photos.end(), uint8_t{10});
    ImageDesc d = desc_of(w, h, 8);
    d.bpsIn = 8;
    d.rowIn = w * 3;
    const float exposures[2] = {1.0f, 4.0f};

    Block none{};
    tvkit::Photo same = image;
    EXPECT_EQ(tv::blend_with_source_photo(2, 2, none.data(), exposures, nullptr, photos.data(), d, nullptr,
                                          same.data8()),
              1);
    EXPECT_EQ(same.bytes, image.bytes);

    // Word 51 is the opacity in percent and word 52 the value looked up among the exposures: 1.2
    // is nearest to 1.0, the first photo.
    const Block half = settings_block({{51, 50.0f}, {52, 1.2f}});
    EXPECT_EQ(tv::blend_with_source_photo(1, 2, half.data(), exposures, nullptr, photos.data(), d, nullptr,
                                          image.data8()),
              h);
    // w = k = trunc(0.5 x 65535) = 32767: (32767 x 200 + 32767 x v) >> 16.
    const auto px = pixel(image, 1, 1);
    // The two weights add up to 65534 and the shift truncates, so the results are 99, 149 and 227,
    // a little below the exact halves.
    EXPECT_EQ(px[0], (32767u * 200u + 32767u * 0u) >> 16);
    EXPECT_EQ(px[1], (32767u * 200u + 32767u * 100u) >> 16);
    EXPECT_EQ(px[2], (32767u * 200u + 32767u * 255u) >> 16);

    // 3.0 lies 1 from the exposure 4.0 and 2 from 1.0, so the second photo is picked. On a black
    // image that gives 64879 x 10 >> 16 = 9, where the first photo would have given 197.
    const Block nearSecond = settings_block({{51, 99.0f}, {52, 3.0f}});
    tvkit::Photo dark = flat_photo(w, h, 8, {0, 0, 0});
    tv::blend_with_source_photo(1, 2, nearSecond.data(), exposures, nullptr, photos.data(), d, nullptr, dark.data8());
    EXPECT_EQ(pixel(dark, 0, 0)[0], (static_cast<uint32_t>(0.99 * 65535) * 10u) >> 16);
}

TEST(NearestValue, TiesFollowTheSignOfTheTarget)
{
    // The values are unsorted on purpose of the search: it returns a position in this array, not a
    // rank. Ties go away from zero, and a target of exactly 0 takes the earlier entry.
    const float v[5] = {-2.0f, 2.0f, 5.0f, -1.0f, 1.0f};
    EXPECT_EQ(tv::nearest_value_index(5, v, 5.0f), 2);
    EXPECT_EQ(tv::nearest_value_index(5, v, 0.0f), 3);  // -1 and 1: the first
    EXPECT_EQ(tv::nearest_value_index(5, v, 1.5f), 1);  // 1 and 2: the larger
    EXPECT_EQ(tv::nearest_value_index(5, v, -1.5f), 0); // -2 and -1: the smaller
    EXPECT_EQ(tv::nearest_value_index(5, v, 40.0f), 2);
    EXPECT_EQ(tv::nearest_value_index(1, v, 40.0f), 0);
    // A null array gives 0 as well, so the result alone does not tell it from a match at the first
    // position.
    EXPECT_EQ(tv::nearest_value_index(5, nullptr, 1.0f), 0);
}

} // namespace
