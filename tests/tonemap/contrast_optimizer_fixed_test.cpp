#include "tonemap/tonemap.h"

#include "contrast_test_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tv;

namespace {

using contrast_test::optimizer_settings;
using contrast_test::photo_desc;
using contrast_test::threads;
using tvkit::SettingsBlock;

struct Fixed {
    int rc = 0;
    std::vector<uint8_t> out;
    SettingsBlock settings{};
};

Fixed render_fixed(const tvkit::Photo& photo, SettingsBlock s, int nThreads = 1, int16_t* work = nullptr, int reuse = 0,
                   int bitsOut = 8)
{
    Fixed f;
    f.out.assign(static_cast<size_t>(3 * photo.width * photo.height * bitsOut / 8), 0x5A);
    ImageDesc d = photo_desc(photo.width, photo.height, 8, bitsOut);
    f.rc = tv::contrast_optimizer_fixed(nullptr, s.data(), reuse, work, photo.data8(), 0, d, threads(nThreads),
                                        f.out.data());
    f.settings = s;
    return f;
}

std::vector<uint8_t> render_float(const tvkit::Photo& photo, SettingsBlock s)
{
    std::vector<uint8_t> out(static_cast<size_t>(3 * photo.width * photo.height));
    EXPECT_GT(tv::contrast_optimizer(nullptr, s.data(), nullptr, 0, nullptr, photo.data8(),
                                     photo_desc(photo.width, photo.height, 8), threads(2), 0, out.data()),
              0);
    return out;
}

tvkit::Photo scene_photo(int w, int h, float exposure = 1.0f)
{
    return contrast_test::photo_of(tvkit::make_scene(w, h), exposure, 8);
}

// 5913 units a log unit over the luminance range of an 8-bit photo: black
// has the value of luminance 1/255 (not 0), white that of 255.
TEST(ContrastOptimizerFixed, LogLuminanceOfBlackAndWhite)
{
    const uint8_t px[6] = {0, 0, 0, 255, 255, 255};
    int16_t out[2] = {};
    ASSERT_EQ(tv::log_luminance_image_fixed(photo_desc(2, 1, 8), px, out, 1), 1);
    EXPECT_NEAR(out[0], static_cast<int>(std::log(1.0 / 255.0) * 5913.0 + 0.5), 1);
    EXPECT_NEAR(out[1], static_cast<int>(std::log(255.0) * 5913.0 + 0.5), 1);
    EXPECT_EQ(tv::log_luminance_image_fixed(photo_desc(2, 1, 16), px, out, 1), -2);
}

// The clip words are cleared on entry: any WhiteClip and BlackClip render the
// same image, and the caller's copy reads 0 in words 3 and 4 afterwards.
TEST(ContrastOptimizerFixed, ClipWordsHaveNoEffect)
{
    const tvkit::Photo photo = scene_photo(80, 60);
    const Fixed none = render_fixed(photo, optimizer_settings({{3, 0.0f}, {4, 0.0f}}));
    const Fixed clipped = render_fixed(photo, optimizer_settings({{3, 10.0f}, {4, 10.0f}}));
    ASSERT_EQ(none.rc, 60);
    EXPECT_EQ(none.out, clipped.out);
    EXPECT_EQ(clipped.settings[3], 0.0f);
    EXPECT_EQ(clipped.settings[4], 0.0f);
    EXPECT_EQ(clipped.settings[10], 0.0f);
    EXPECT_GE(clipped.settings[18], 2.5f);
    EXPECT_LE(clipped.settings[18], 8.5f);
}

// The 16-bit operator stays close to the float one given the same (unclipped)
// settings, and measures the same dynamic range.
TEST(ContrastOptimizerFixed, CloseToTheFloatOperator)
{
    const tvkit::Photo photo = contrast_test::photo_of(tvkit::make_scene(160, 120), 4.0f, 8);
    for (float lighting : {0.0f, 20.0f}) {
        const SettingsBlock s = optimizer_settings({{2, lighting}, {3, 0.0f}, {4, 0.0f}});
        const Fixed fixed = render_fixed(photo, s, 2);
        SettingsBlock fs = s;
        std::vector<uint8_t> flt(fixed.out.size());
        ASSERT_GT(tv::contrast_optimizer(nullptr, fs.data(), nullptr, 0, nullptr, photo.data8(), photo_desc(160, 120, 8),
                                         threads(2), 0, flt.data()),
                  0);
        ASSERT_EQ(fixed.rc, 120);
        EXPECT_GT(tvkit::psnr(contrast_test::view8(fixed.out, 160, 120), contrast_test::view8(flt, 160, 120)), 25.0)
            << "LightingEffect " << lighting;
        EXPECT_NEAR(fixed.settings[18], fs[18], 0.1f);
    }
}

// A white balance keeps every channel: the colours of a warm render follow
// the float operator's (the source luminance stays the Y of the balance).
TEST(ContrastOptimizerFixed, WhiteBalanceKeepsTheColours)
{
    const tvkit::Photo photo = scene_photo(96, 72, 2.0f);
    const SettingsBlock s = optimizer_settings({{3, 0.0f}, {4, 0.0f}, {12, 6.0f}});
    const Fixed fixed = render_fixed(photo, s, 2);
    const std::vector<uint8_t> flt = render_float(photo, s);
    ASSERT_GT(fixed.rc, 0);
    double green = 0.0;
    for (size_t i = 1; i < fixed.out.size(); i += 3)
        green += fixed.out[i];
    EXPECT_GT(green / static_cast<double>(fixed.out.size() / 3), 20.0);
    EXPECT_GT(tvkit::psnr(contrast_test::view8(fixed.out, 96, 72), contrast_test::view8(flt, 96, 72)), 25.0);
}

// After a run with work data its first w x h values hold the normalised
// luminance; a reuse call renders new colour words from it alone, as a
// plain run with those words does.
TEST(ContrastOptimizerFixed, ReuseRendersTheColourStageOnly)
{
    const tvkit::Photo photo = scene_photo(90, 64);
    std::vector<int16_t> work(pyramid_buffer_size(90, 64));
    const Fixed first = render_fixed(photo, optimizer_settings(), 3, work.data());
    ASSERT_GT(first.rc, 0);
    EXPECT_TRUE(std::all_of(work.begin(), work.begin() + 90 * 64, [](int16_t v) { return v >= 0 && v <= 32767; }));

    const std::initializer_list<std::pair<int, float>> colour = {{8, 2.0f}, {13, -4.0f}, {12, 3.0f}, {33, 8.0f}};
    SettingsBlock again = optimizer_settings(colour);
    again[18] = first.settings[18];
    const Fixed reused = render_fixed(photo, again, 3, work.data(), 1);
    const Fixed plain = render_fixed(photo, optimizer_settings(colour), 3);
    EXPECT_EQ(reused.out, plain.out);
    EXPECT_NE(reused.out, first.out);
}

TEST(ContrastOptimizerFixed, SameImageForEveryThreadCount)
{
    const tvkit::Photo photo = scene_photo(200, 150);
    for (const SettingsBlock& s : {optimizer_settings(), optimizer_settings({{2, 0.0f}, {15, 1.0f}})}) {
        const Fixed one = render_fixed(photo, s, 1, nullptr, 0, 16);
        const Fixed many = render_fixed(photo, s, 6, nullptr, 0, 16);
        EXPECT_EQ(one.out, many.out);
        EXPECT_EQ(one.settings, many.settings);
    }
}

// The combination traces its first direct and interpolated coefficients of
// each level on the standard error stream, and only there.
TEST(ContrastOptimizerFixed, TracesTheCombination)
{
    const tvkit::Photo photo = scene_photo(64, 48);
    ::testing::internal::CaptureStderr();
    const Fixed f = render_fixed(photo, optimizer_settings());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_GT(f.rc, 0);
    EXPECT_NE(err.find(" - Edge   - g0: "), std::string::npos);
    EXPECT_NE(err.find(" - interp. ("), std::string::npos);
    const size_t lines = static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
    EXPECT_LE(lines, 11u * 6u) << "at most 4 + 7 lines a level";
}

TEST(ContrastOptimizerFixed, RefusalsWriteNothing)
{
    const tvkit::Photo photo = scene_photo(16, 12);
    struct Case {
        const char* name;
        ImageDesc desc;
        int rc;
    };
    for (const Case& c : {Case{"16-bit photo", photo_desc(16, 12, 16), -2}, Case{"bpsOut 12", photo_desc(16, 12, 8, 12), -2},
                          Case{"no pixels", photo_desc(16, 0, 8), -102}}) {
        SettingsBlock s = optimizer_settings();
        const SettingsBlock before = s;
        std::vector<uint8_t> out(16 * 12 * 6, 0x5A);
        EXPECT_EQ(tv::contrast_optimizer_fixed(nullptr, s.data(), 0, nullptr, photo.data8(), 0, c.desc, threads(2),
                                               out.data()),
                  c.rc)
            << c.name;
        EXPECT_EQ(s, before) << c.name;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0x5A; })) << c.name;
    }
}

} // namespace
