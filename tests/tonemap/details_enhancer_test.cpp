// The Details Enhancer end to end: level counts and work sizes worked out by
// hand, the reduced first pass, odd and elongated sizes in every mode (the
// sanitizer build runs these), the small sizes the windows render at with
// the panorama wrap, a window in a dark room, keep and reuse,
// Radiance sources, the out-of-core road, thread counts and progress.
#include "tonemap/details_enhancer.h"

#include "enhancer_test_util.h"
#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tv;

namespace {

using namespace enhancer_test;

struct SizeCase {
    const char* name;
    int w, h;
    bool slider;
    float lightSmoothing; // word 5
    int levels;
    int64_t s2;           // pyramid samples (-1: not checked)
    int64_t floatOffset;  // (-1: not checked)
    int64_t total;        // (-1: not checked)
};

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class WorkSize : public ::testing::TestWithParam<SizeCase> {};

// 4000 x 3000, Light mode: levels of 4000x3000, 2000x1500, 1000x750, 500x375,
// 250x188, 125x94, 63x47, 32x24, 16x12 give S2 = 16000171; the gradient
// pyramid (four halvings) S1 = 15984500; floatOffset = 4 S2 (above the 48 MB
// of input); total = floatOffset + 4 S2 (above the 36 MB of 8-bit output).
TEST_P(WorkSize, LevelsAndBytes)
{
    const SizeCase& c = GetParam();
    MethodParams p = c.slider ? defaults() : light_mode();
    p.slot[5] = c.lightSmoothing;
    int64_t offsets[2] = {0, 0}, total = 0;
    EXPECT_EQ(tv::details_enhancer_work_size(0, &p, offsets, &total, desc_of(c.w, c.h)), c.levels);
    if (c.s2 >= 0) {
        EXPECT_EQ(offsets[1], c.s2);
    }
    if (c.floatOffset >= 0) {
        EXPECT_EQ(offsets[0], c.floatOffset);
    }
    if (c.total >= 0) {
        EXPECT_EQ(total, c.total);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WorkSize,
    ::testing::Values(SizeCase{"light_4000x3000", 4000, 3000, false, 1.0f, 8, 16000171, 64000684, 128001368},
                      SizeCase{"slider_4000x3000", 4000, 3000, true, 1.0f, 7, -1, -1, -1},
                      SizeCase{"light_very_low_smoothing", 4000, 3000, false, 4.0f, 5, -1, -1, -1},
                      // log2 of 17 caps the count at 3.
                      SizeCase{"light_2001x17", 2001, 17, false, 1.0f, 3, -1, -1, -1},
                      SizeCase{"slider_37x1000", 37, 1000, true, 1.0f, 2, -1, -1, -1},
                      SizeCase{"tiny_12x12", 12, 12, true, 1.0f, 1, -1, -1, -1},
                      SizeCase{"side_below_10", 9, 100, true, 1.0f, -1, -1, -1, -1}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct ReducedCase {
    const char* name;
    int w, h;
    int count, wr, hr;
};

void PrintTo(const ReducedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReducedSize : public ::testing::TestWithParam<ReducedCase> {};

// passMode 9 writes the reduced size as two ints and nothing else.
TEST_P(ReducedSize, IsBelowALongMeasureOf1025)
{
    const ReducedCase& c = GetParam();
    const MethodParams p = light_mode();
    std::vector<uint8_t> work(64, 0xEE);
    const uint8_t dummy[4] = {};
    tv::HdrStats st{};
    EXPECT_EQ(tv::details_enhancer(0, &p, nullptr, &st, exponent_table(), nullptr, desc_of(c.w, c.h), options(2, 9),
                                   nullptr, dummy, work.data()),
              c.count);
    int32_t sides[2];
    std::memcpy(sides, work.data(), sizeof sides);
    EXPECT_EQ(sides[0], c.wr);
    EXPECT_EQ(sides[1], c.hr);
    EXPECT_TRUE(std::all_of(work.begin() + 8, work.end(), [](uint8_t b) { return b == 0xEE; }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReducedSize,
                         ::testing::Values(ReducedCase{"landscape_4000x3000", 4000, 3000, 3, 1000, 750},
                                           // Portrait: the long measure is 3h/4.
                                           ReducedCase{"portrait_3000x4000", 3000, 4000, 3, 750, 1000},
                                           ReducedCase{"just_above_1025", 1100, 700, 2, 550, 350}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct SweepCase {
    int w, h;
    bool slider;
    int passMode;
};

void PrintTo(const SweepCase& c, std::ostream* os)
{
    *os << c.w << "x" << c.h << (c.slider ? " slider" : " light") << " passMode " << c.passMode;
}

class OddSizes : public ::testing::TestWithParam<SweepCase> {};

// Odd and elongated images in both modes and pass modes: every buffer the
// stages touch lies inside the work size (the sanitizer build checks), and an
// image comes out.
TEST_P(OddSizes, RenderInsideTheirWorkBuffer)
{
    const SweepCase& c = GetParam();
    const Render r = render(scene_hdr(c.w, c.h), c.slider ? defaults() : light_mode(), 2, c.passMode);
    ASSERT_GT(r.result, 0);
    double sum = 0.0;
    for (uint8_t b : r.image)
        sum += b;
    const double mean = sum / static_cast<double>(r.image.size());
    EXPECT_GT(mean, 20.0);
    EXPECT_LT(mean, 235.0);
}

std::vector<SweepCase> sweep_cases()
{
    std::vector<SweepCase> cases;
    for (const auto& [w, h] : {std::pair{37, 1000}, std::pair{1000, 41}, std::pair{2001, 17}, std::pair{513, 4000}})
        for (const bool slider : {false, true})
            for (const int passMode : {0, 1})
                cases.push_back({w, h, slider, passMode});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sweep, OddSizes, ::testing::ValuesIn(sweep_cases()));

// Sizes the windows render at: preset thumbnails and previews of small or
// panoramic photos (a preview is never larger than the photo, and a preview
// below 800 pixels in width plus height is its own thumbnail size), from the
// smallest side the method takes up.
struct SmallSizeCase {
    const char* name;
    int w, h;
};

void PrintTo(const SmallSizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class SmallSizes : public ::testing::TestWithParam<SmallSizeCase> {};

// With the panorama wrap on or off, in Light mode at every smoothing level
// and in slider mode across the smoothing slider (and with the detail and
// compression sliders at their ends), every size renders an image with the
// scene's structure: not blank, not one grey or white, and its luminance
// following the scene's log luminance.
TEST_P(SmallSizes, RenderTheScenesStructure)
{
    const SmallSizeCase& c = GetParam();
    const tvkit::Scene scene = tvkit::make_scene(c.w, c.h);
    const Hdr hdr = hdr_of(scene);
    const std::vector<double> logLum = log_luminance(scene);
    struct Setting {
        const char* name;
        std::vector<std::pair<int, float>> words;
    };
    std::vector<Setting> settings;
    for (const float smoothing : {-10.0f, -5.0f, 0.0f, 5.0f, 7.0f, 10.0f})
        settings.push_back({"slider smoothing", {{17, smoothing}}});
    for (const float level : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f})
        settings.push_back({"light smoothing", {{16, 0.0f}, {5, level}}});
    for (const float v : {-10.0f, 10.0f}) {
        settings.push_back({"detail contrast, smoothing 10", {{6, v}, {17, 10.0f}}});
        settings.push_back({"tone compression, smoothing 10", {{0, v}, {17, 10.0f}}});
    }
    for (const float wrap : {0.0f, 1.0f})
        for (const Setting& s : settings) {
            MethodParams p = defaults();
            p.slot[15] = wrap;
            for (const auto& [word, value] : s.words)
                p.slot[word] = value;
            std::ostringstream what;
            what << s.name << (wrap != 0.0f ? ", wrap" : "") << ":";
            for (const auto& [word, value] : s.words)
                what << " word " << word << " = " << value;
            SCOPED_TRACE(what.str());
            const Render r = render(hdr, p);
            ASSERT_GT(r.result, 0);
            const std::vector<double> y = luminance(r, c.w, c.h);
            const tvkit::SeriesStats st = tvkit::series_stats(y);
            EXPECT_GT(st.mean, 15.0);
            EXPECT_LT(st.mean, 240.0);
            EXPECT_GT(st.sd, 12.0);
            EXPECT_GT(tvkit::pearson(y, logLum), 0.6);
        }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallSizes,
                         ::testing::Values(SmallSizeCase{"smallest_10x10", 10, 10},
                                           SmallSizeCase{"thin_80x10", 80, 10},
                                           SmallSizeCase{"tall_10x80", 10, 80},
                                           SmallSizeCase{"four_to_three_40x30", 40, 30},
                                           SmallSizeCase{"panorama_96x24", 96, 24},
                                           SmallSizeCase{"panorama_120x30", 120, 30},
                                           SmallSizeCase{"upright_panorama_30x120", 30, 120},
                                           SmallSizeCase{"three_to_two_120x80", 120, 80},
                                           SmallSizeCase{"four_to_three_160x120", 160, 120},
                                           SmallSizeCase{"panorama_240x60", 240, 60},
                                           SmallSizeCase{"wide_panorama_545x68", 545, 68},
                                           SmallSizeCase{"panorama_thumbnail_440x110", 440, 110},
                                           SmallSizeCase{"panorama_preview_880x220", 880, 220}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(DetailsEnhancer, SidesBelowTenAreRefusedUntouched)
{
    const MethodParams p = defaults();
    const std::vector<uint8_t> source(9 * 100 * 4, 100);
    std::vector<uint8_t> work(10000, 0x3C);
    tv::HdrStats st{};
    for (const auto& [w, h] : {std::pair{9, 100}, std::pair{100, 9}})
        EXPECT_EQ(tv::details_enhancer(0, &p, nullptr, &st, exponent_table(), nullptr, desc_of(w, h), options(1),
                                       nullptr, source.data(), work.data()),
                  -1);
    EXPECT_TRUE(std::all_of(work.begin(), work.end(), [](uint8_t b) { return b == 0x3C; }));
}

// A window 1e5 times brighter than the room: the room comes up out of the
// dark, the window keeps its clouds.
TEST(DetailsEnhancer, WindowInADarkRoom)
{
    const int w = 240, h = 160;
    const Hdr hdr = hdr_of(window_room(w, h));
    for (const bool slider : {false, true}) {
        const Render r = render(hdr, slider ? defaults() : light_mode(), 2);
        ASSERT_GT(r.result, 0);
        double room = 0.0, window = 0.0, window2 = 0.0;
        int roomN = 0, windowN = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* px = r.image.data() + 3 * (static_cast<size_t>(y) * w + static_cast<size_t>(x));
                const double v = (px[0] + px[1] + px[2]) / 3.0;
                if (x > w / 2 + 4 && x < w * 7 / 8 - 4 && y > h / 6 + 4 && y < h / 2 - 4) {
                    window += v;
                    window2 += v * v;
                    ++windowN;
                } else if (x < w / 3) {
                    room += v;
                    ++roomN;
                }
            }
        room /= roomN;
        window /= windowN;
        const double spread = std::sqrt(window2 / windowN - window * window);
        // Measured: room 48 (Light) and 54 (slider), window 166 and 198,
        // its spread 26 and 29.
        EXPECT_GT(room, 35.0) << (slider ? "slider" : "light");
        EXPECT_LT(window, 250.0) << (slider ? "slider" : "light");
        EXPECT_GT(window, room) << (slider ? "slider" : "light");
        EXPECT_GT(spread, 12.0) << (slider ? "slider" : "light");
    }
}

// The reduced first pass only seeds the full-size solve: the image stays
// close to the single pass (and differs from it, so the seed was used). Both
// stop short of convergence: four V-cycles from zero leave the lowest
// frequencies unsolved, one cycle from the seed keeps the reduced solve's.
// Measured on this scene: 28.2 dB, and the two-pass solution the nearer to a
// converged one (rms 0.174 against 0.201 of the normalised solution).
TEST(DetailsEnhancer, TwoPassesCloseToOne)
{
    const Hdr hdr = scene_hdr(1100, 700);
    const Render one = render(hdr, light_mode(), 2, 0);
    const Render two = render(hdr, light_mode(), 2, 1);
    ASSERT_GT(one.result, 0);
    ASSERT_GT(two.result, 0);
    EXPECT_NE(one.image, two.image);
    const double psnr =
        tvkit::psnr(tvkit::ImageView::u8(one.image.data(), hdr.w, hdr.h, 3), tvkit::ImageView::u8(two.image.data(), hdr.w, hdr.h, 3));
    EXPECT_GT(psnr, 26.0);
}

// SmoothingMode is read truncated, once: 0.5 is Light mode, and a hand-made
// 2 is slider mode, which runs one pass whatever passMode asks.
TEST(DetailsEnhancer, SmoothingModeIsTruncatedOnce)
{
    const Hdr hdr = scene_hdr(600, 400); // a long side above 512: passMode 1 would run two passes
    MethodParams half = light_mode();
    half.slot[16] = 0.5f;
    EXPECT_EQ(render(hdr, half, 2, 1).image, render(hdr, light_mode(), 2, 1).image);
    MethodParams two = defaults();
    two.slot[16] = 2.0f;
    const Render asked = render(hdr, two, 2, 1);
    ASSERT_GT(asked.result, 0);
    EXPECT_EQ(asked.image, render(hdr, defaults(), 2, 0).image);
}

// runMode 2 keeps the normalised solution after the image; runMode 1 with
// only the saturation changed then gives the bytes of a fresh render.
TEST(DetailsEnhancer, KeepThenReuseMatchesAFreshRender)
{
    const Hdr hdr = scene_hdr(200, 150);
    for (const bool slider : {false, true}) {
        MethodParams p = slider ? defaults() : light_mode();
        std::vector<uint8_t> work;
        p.slot[19] = 2.0f;
        const Render kept = render(p, desc_of(hdr.w, hdr.h), options(2), hdr.rgbe.data(), &work);
        ASSERT_GT(kept.result, 0);
        p.slot[19] = 0.0f;
        EXPECT_EQ(kept.image, render(hdr, p, 2).image);

        tv::HdrStats stats = kept.stats;
        p.slot[2] = 6.0f;
        p.slot[19] = 1.0f;
        const Render reused = render(p, desc_of(hdr.w, hdr.h), options(2), hdr.rgbe.data(), &work, nullptr, &stats);
        ASSERT_GT(reused.result, 0);
        p.slot[19] = 0.0f;
        const Render fresh = render(hdr, p, 2);
        EXPECT_EQ(reused.image, fresh.image) << (slider ? "slider" : "light");
    }
}

// A partial re-render draws only columns 50 .. 119 over the previous output.
TEST(DetailsEnhancer, PartialReuseDrawsOnlyItsColumns)
{
    const Hdr hdr = scene_hdr(200, 150);
    MethodParams p = defaults();
    p.slot[19] = 2.0f;
    std::vector<uint8_t> work;
    const Render kept = render(p, desc_of(hdr.w, hdr.h), options(2), hdr.rgbe.data(), &work);
    ASSERT_GT(kept.result, 0);
    const std::vector<float> solution(reinterpret_cast<const float*>(work.data() + kept.floatOffset),
                                      reinterpret_cast<const float*>(work.data() + kept.floatOffset) + 200 * 150);
    tv::HdrStats stats = kept.stats;
    p.slot[19] = 1.0f;
    p.slot[8] = -5.0f;
    const Render whole = render(p, desc_of(hdr.w, hdr.h), options(2), hdr.rgbe.data(), &work, nullptr, &stats);
    // The caller puts the kept solution and the previous image back.
    std::memcpy(work.data() + kept.floatOffset, solution.data(), solution.size() * sizeof(float));
    std::memcpy(work.data(), kept.image.data(), kept.image.size());
    p.slot[56] = 50.0f;
    p.slot[57] = 120.0f;
    const Render part = render(p, desc_of(hdr.w, hdr.h), options(2), hdr.rgbe.data(), &work, nullptr, &stats);
    ASSERT_GT(part.result, 0);
    for (size_t i = 0; i < part.image.size(); ++i) {
        const size_t x = (i / 3) % 200;
        ASSERT_EQ(part.image[i], x >= 50 && x < 120 ? whole.image[i] : kept.image[i]) << "sample " << i;
    }
}

// A Radiance file gives the image of the same pixels in a buffer; its name
// must say .hdr or .HDR; another size is the reader's -200 minus 100.
TEST(DetailsEnhancer, RadianceSource)
{
    const Hdr hdr = scene_hdr(160, 120);
    tvkit::ScratchDir dir("tv_enhancer");
    const std::string upper = dir.path("scene.HDR").string();
    ASSERT_EQ(zq_io_rgbe_write_with_exif(upper.c_str(), hdr.w, hdr.h, nullptr, nullptr, hdr.rgbe.data()), hdr.h);
    const Render fromBuffer = render(hdr, defaults(), 2);
    for (const int passMode : {0, 1}) {
        optimParam o = options(2, passMode);
        o.sourceFile = upper.c_str();
        const Render fromFile = render(light_mode(), desc_of(hdr.w, hdr.h), o, nullptr);
        ASSERT_GT(fromFile.result, 0) << passMode;
        EXPECT_EQ(fromFile.image, render(hdr, light_mode(), 2, passMode).image) << passMode;
    }
    // runMode 2 keeps the solution for a file source too.
    MethodParams keep = defaults();
    keep.slot[19] = 2.0f;
    optimParam o = options(2);
    o.sourceFile = upper.c_str();
    const Render keptFromFile = render(keep, desc_of(hdr.w, hdr.h), o, nullptr);
    const Render keptFromBuffer = render(keep, desc_of(hdr.w, hdr.h), options(2), hdr.rgbe.data());
    ASSERT_GT(keptFromFile.result, 0);
    EXPECT_EQ(keptFromFile.image, fromBuffer.image);
    EXPECT_EQ(keptFromFile.work, keptFromBuffer.work);

    const std::string mixed = dir.path("scene.Hdr").string();
    const std::string bare = dir.path("scene").string();
    std::filesystem::copy_file(upper, mixed);
    std::filesystem::copy_file(upper, bare);
    for (const std::string& name : {mixed, bare}) {
        o.sourceFile = name.c_str();
        EXPECT_EQ(render(defaults(), desc_of(hdr.w, hdr.h), o, nullptr).result, -11) << name;
    }
    o.sourceFile = nullptr;
    EXPECT_EQ(render(defaults(), desc_of(hdr.w, hdr.h), o, nullptr).result, -10);
    o.sourceFile = upper.c_str();
    EXPECT_EQ(render(defaults(), desc_of(hdr.w + 2, hdr.h), o, nullptr).result, -300);
}

// Out of core from a Radiance file: the same image as in memory (one thread,
// so the slider mode's sums are added alike), and no file left behind.
TEST(DetailsEnhancer, OutOfCoreGivesTheImageOfMemory)
{
    const Hdr hdr = scene_hdr(520, 400); // slider mode: four levels, the solver's files in use
    tvkit::ScratchDir dir("tv_enhancer_files");
    const std::string source = dir.path("scene.hdr").string();
    ASSERT_EQ(zq_io_rgbe_write_with_exif(source.c_str(), hdr.w, hdr.h, nullptr, nullptr, hdr.rgbe.data()), hdr.h);
    std::string paths[6];
    const char* names[6] = {"t0", "t1", "t2", "t3", "t4", "t5"};
    for (int k = 0; k < 6; ++k)
        paths[k] = dir.path(names[k]).string();
    for (const bool slider : {false, true}) {
        const MethodParams p = slider ? defaults() : light_mode();
        optimParam o = options(1);
        o.useTempFiles = 1;
        o.sourceFile = source.c_str();
        o.tempPath0 = paths[0].c_str();
        o.tempPath1 = paths[1].c_str();
        o.tempPath2 = paths[2].c_str();
        o.tempPath3 = paths[3].c_str();
        o.tempPath4 = paths[4].c_str();
        o.tempPath5 = paths[5].c_str();
        const Render files = render(p, desc_of(hdr.w, hdr.h), o, nullptr);
        ASSERT_GT(files.result, 0) << (slider ? "slider" : "light");
        EXPECT_EQ(files.image, render(hdr, p, 1).image) << (slider ? "slider" : "light");
        int left = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.dir()))
            left += entry.path().filename() != "scene.hdr";
        EXPECT_EQ(left, 0);
    }
}

// Light mode and slider mode are the same image for every thread count (here
// the solver keeps its levels on one thread: fewer than 81 rows a thread).
TEST(DetailsEnhancer, SameImageForEveryThreadCount)
{
    const Hdr hdr = scene_hdr(300, 200);
    for (const bool slider : {false, true}) {
        const MethodParams p = slider ? defaults() : light_mode();
        EXPECT_EQ(render(hdr, p, 1).image, render(hdr, p, 3).image) << (slider ? "slider" : "light");
    }
}

// Packed output rows are drawn straight at the start of work from the input
// where it is (the solver keeps scratch in the source's place meanwhile);
// padded rows take the road through the float area. Both give the same
// pixels, and a work buffer full of an earlier render's garbage gives the
// image of a zeroed one.
TEST(DetailsEnhancer, PackedPaddedAndDirtyWorkGiveOneImage)
{
    const Hdr hdr = scene_hdr(240, 160);
    for (const int bits : {8, 16}) {
        const ImageDesc packed = desc_of(hdr.w, hdr.h, bits);
        const Render clean = render(defaults(), packed, options(3), hdr.rgbe.data());
        ASSERT_GT(clean.result, 0) << bits;

        std::vector<uint8_t> dirty(clean.work.size(), 0xA5);
        EXPECT_EQ(render(defaults(), packed, options(3), hdr.rgbe.data(), &dirty).image, clean.image) << bits;

        ImageDesc padded = packed;
        padded.rowOut = packed.rowOut + 5;
        const Render wide = render(defaults(), padded, options(3), hdr.rgbe.data());
        ASSERT_GT(wide.result, 0) << bits;
        const size_t sample = static_cast<size_t>(bits / 8);
        const size_t rowBytes = static_cast<size_t>(packed.rowOut) * sample;
        for (size_t y = 0; y < static_cast<size_t>(hdr.h); ++y) {
            const auto at = clean.image.begin() + static_cast<std::ptrdiff_t>(y * rowBytes);
            const auto wideAt =
                wide.image.begin() + static_cast<std::ptrdiff_t>(y * static_cast<size_t>(padded.rowOut) * sample);
            ASSERT_TRUE(std::equal(at, at + static_cast<std::ptrdiff_t>(rowBytes), wideAt)) << bits << " row " << y;
        }
    }
}

// A photo tall enough that the slider mode's solver splits its finest levels
// over the threads (at least 81 rows a thread: 400 rows take 4 threads on
// level 0 and 2 on level 1) must still give one image: the dot products of
// conjugate gradients are summed in blocks fixed by the level's size, never by
// the thread count. 200 x 400 cells also span more than one such block.
TEST(DetailsEnhancer, SliderModeSameImageWhenTheSolverSplitsItsLevels)
{
    const Hdr hdr = scene_hdr(200, 400);
    const MethodParams p = defaults();
    const Render one = render(hdr, p, 1);
    ASSERT_GT(one.result, 0);
    for (const int threads : {2, 3, 4})
        EXPECT_EQ(render(hdr, p, threads).image, one.image) << threads << " threads";
}

TEST(DetailsEnhancer, ProgressRisesToOneOnTheCallingThread)
{
    const Hdr hdr = scene_hdr(400, 300);
    const std::vector<float>& reports = ProgressLog::reports;
    for (const bool slider : {false, true}) {
        ProgressLog::begin();
        const Render r = render(slider ? defaults() : light_mode(), desc_of(hdr.w, hdr.h), options(4), hdr.rgbe.data(),
                                nullptr, &ProgressLog::record);
        ASSERT_GT(r.result, 0);
        EXPECT_FALSE(ProgressLog::offThread);
        ASSERT_GE(reports.size(), 6u);
        EXPECT_FLOAT_EQ(reports.front(), 0.06f);
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
        EXPECT_FLOAT_EQ(reports.back(), 1.0f);
        EXPECT_NE(std::find(reports.begin(), reports.end(), 0.4f), reports.end());
        EXPECT_NE(std::find(reports.begin(), reports.end(), 0.8f), reports.end());
    }
}

// 8- and 16-bit photos go in through the linearisation table; an odd size
// makes the 16-bit source's bytes no whole number of floats, so the float
// area's offset must be rounded up (the sanitizer build checks alignment).
// The two depths of one photo give nearly the same image.
TEST(DetailsEnhancer, EightAndSixteenBitPhotosAgree)
{
    const tvkit::Scene scene = tvkit::make_scene(61, 47);
    tvkit::RenderOptions ro;
    ro.exposure = 0.25f;
    std::vector<uint8_t> images[2];
    for (const int bits : {8, 16}) {
        ro.bits = bits;
        const tvkit::Photo photo = tvkit::render_photo(scene, ro);
        std::vector<float> table(size_t{1} << bits);
        ASSERT_EQ(tv::linearisation_table(0, static_cast<int32_t>(table.size()), table.data()),
                  static_cast<int32_t>(table.size()));
        ImageDesc d = desc_of(61, 47);
        d.bpsIn = bits;
        for (const bool slider : {false, true}) {
            const MethodParams p = slider ? defaults() : light_mode();
            const int32_t mode = bits == 16 ? 1 : 2;
            int64_t offsets[2], total;
            ASSERT_GT(tv::details_enhancer_work_size(mode, &p, offsets, &total, d), 0);
            EXPECT_EQ(offsets[0] % 4, 0);
            std::vector<uint8_t> work(static_cast<size_t>(total));
            tv::HdrStats st{};
            ASSERT_GT(tv::details_enhancer(mode, &p, nullptr, &st, nullptr, table.data(), d, options(2), nullptr,
                                           photo.data8(), work.data()),
                      0)
                << bits << (slider ? " slider" : " light");
            if (slider)
                images[bits / 16].assign(work.begin(), work.begin() + 61 * 47 * 3);
        }
    }
    EXPECT_GT(tvkit::psnr(tvkit::ImageView::u8(images[0].data(), 61, 47, 3),
                          tvkit::ImageView::u8(images[1].data(), 61, 47, 3)),
              40.0); // measured 51.6 dB
}

TEST(DetailsEnhancer, RefusalsByCode)
{
    const Hdr hdr = scene_hdr(40, 30);
    const MethodParams p = defaults();
    tv::HdrStats st{};
    EXPECT_EQ(tv::details_enhancer(0, &p, nullptr, &st, exponent_table(), nullptr, desc_of(40, 30), options(1), nullptr,
                                   hdr.rgbe.data(), nullptr),
              -400);
    ImageDesc d = desc_of(40, 30);
    d.srcFormat = 10;
    std::vector<uint8_t> work(1 << 20, 0);
    EXPECT_EQ(tv::details_enhancer(0, &p, nullptr, &st, exponent_table(), nullptr, d, options(1), nullptr,
                                   hdr.rgbe.data(), work.data()),
              -2);
    // A kept solution after a 16-bit image that reaches past floatOffset
    // would overwrite the image's end.
    MethodParams keep = p;
    keep.slot[19] = 2.0f;
    EXPECT_EQ(tv::details_enhancer(0, &keep, nullptr, &st, exponent_table(), nullptr, desc_of(40, 30, 16), options(1),
                                   nullptr, hdr.rgbe.data(), work.data()),
              -1);
    // A word that is not a number (a white clip of NaN reached the clip
    // counts' conversion and made a black image): refused before the work
    // block is touched.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        for (const int word : {3, 17, 40}) {
            MethodParams q = p;
            q.slot[word] = bad;
            std::fill(work.begin(), work.end(), uint8_t{0x5A});
            EXPECT_EQ(tv::details_enhancer(0, &q, nullptr, &st, exponent_table(), nullptr, desc_of(40, 30), options(1),
                                           nullptr, hdr.rgbe.data(), work.data()),
                      tv::kSettingsNotRenderable)
                << word << " " << bad;
            EXPECT_TRUE(std::all_of(work.begin(), work.end(), [](uint8_t b) { return b == 0x5A; }));
        }
    }
}

} // namespace
