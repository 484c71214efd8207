#include "merge/merge.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace tv;

namespace {

int half(int n) { return n / 2 + n % 2; }

// Pixels of levels 0..count-1.
uint64_t level_pixels(int w, int h, int count)
{
    uint64_t sum = 0;
    for (int l = 0; l < count; ++l) {
        sum += static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
        w = half(w);
        h = half(h);
    }
    return sum;
}

// One blend call over a stack built by the caller; the pyramid size is the
// one the merge object passes.
struct Blend {
    int n = 2;
    int width = 64;
    int height = 48;
    int spp = 3;
    int bpsIn = 32;
    int bpsOut = 32;
    int weightBits = 16;
    int accBits = 32;
    int threads = 0;
    std::vector<float> params = std::vector<float>(60, 0.0f);
    std::vector<float> exposures;
    std::vector<uint8_t> stack;
    std::vector<uint8_t> masks;
    std::vector<uint8_t> output;
    float stats[3] = {0.0f, 0.0f, 0.0f};

    int64_t pyramid() const { return MergeToHDR::pyramidPixelCount(width, height); }

    int32_t run(uint8_t fill = 0)
    {
        output.assign(static_cast<size_t>(4 * spp * pyramid()), fill);
        optimParam opt;
        init_optim_param(&opt);
        opt.nbProc = threads;
        return merge_pyramid_blend(nullptr, params.data(), n, width, height, 0, 0.0f, opt, 0, spp, bpsIn, bpsOut,
                                   weightBits, accBits, pyramid(), 0, exposures.empty() ? nullptr : exposures.data(),
                                   stack.data(), nullptr, masks.empty() ? nullptr : masks.data(), stats,
                                   output.data());
    }
};

// A smooth radiance field (about 8 stops, no black) encoded as RgbePlanarRows.
std::vector<uint8_t> smooth_hdr(int width, int height)
{
    std::vector<float> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float base = std::exp2(8.0f * static_cast<float>(x) / static_cast<float>(width) - 6.0f);
            const float wave = 1.0f + 0.3f * std::sin(static_cast<float>(y) * 0.2f);
            float* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = base * wave;
            p[1] = base * 0.8f;
            p[2] = base * (1.2f - 0.2f * wave);
        }
    return tvkit::encode_rgbe_planar(rgb.data(), width, height);
}

// The HDR deghosting stack: one grey 8-bit photo, then the HDR image.
Blend hdr_blend(int width, int height)
{
    Blend b;
    b.width = width;
    b.height = height;
    b.exposures = {1.0f};
    const size_t plane = static_cast<size_t>(width) * height;
    b.stack.assign(plane * 3, 128);
    const auto hdr = smooth_hdr(width, height);
    b.stack.insert(b.stack.end(), hdr.begin(), hdr.end());
    b.masks.assign(plane / 8 + 1, 0);
    return b;
}

float decode(const uint8_t* rgbe, int width, int x, int c)
{
    const uint8_t* row = rgbe; // callers pass the row start
    return rgbe_decode_channel(row[c * width + x], row[3 * width + x]);
}

struct DepthCase {
    int bpsIn, bpsOut, accBits, expected; // expected: result sign class (1 = accepted)
};

TEST(PyramidBlend, BitDepthPairs)
{
    const DepthCase cases[] = {
        {16, 8, 16, -5}, {12, 8, 16, -5}, {8, 24, 16, -5}, // unsupported pairs
        {32, 16, 32, -2}, {32, 32, 16, -2},                // HDR path needs 32/32
        {8, 8, 32, -16}, {16, 16, 32, -16},                // float accumulator refused up front
        {8, 32, 16, 1},  {8, 8, 16, 1},   {16, 16, 16, 1}, {16, 32, 16, 1}, {32, 32, 32, 1},
    };
    for (const DepthCase& c : cases) {
        Blend b;
        b.bpsIn = c.bpsIn;
        b.bpsOut = c.bpsOut;
        b.accBits = c.accBits;
        if (c.bpsIn == 32) {
            b = hdr_blend(64, 48);
            b.bpsOut = c.bpsOut;
            b.accBits = c.accBits;
        } else {
            const int bytes = c.bpsIn == 16 ? 2 : 1;
            b.stack.assign(static_cast<size_t>(2 * 64 * 48 * 3 * bytes), 60);
            b.masks.assign(64 * 48 / 8 + 1, 0xF0);
        }
        const int32_t r = b.run();
        if (c.expected > 0)
            EXPECT_GT(r, 0) << c.bpsIn << "->" << c.bpsOut << " acc " << c.accBits;
        else
            EXPECT_EQ(r, c.expected) << c.bpsIn << "->" << c.bpsOut << " acc " << c.accBits;
    }
}

// The result is the sample offset of the low-pass level, which tells the
// level count L.
TEST(PyramidBlend, LevelCounts)
{
    struct Case {
        int w, h, word1, L;
    } cases[] = {{1000, 750, 0, 7}, {1000, 750, 1, 6}, {100, 100, 0, 5}};
    for (const Case& c : cases) {
        Blend b;
        b.n = 1;
        b.width = c.w;
        b.height = c.h;
        b.bpsIn = 8;
        b.accBits = 16;
        b.params[1] = static_cast<float>(c.word1);
        b.stack.assign(static_cast<size_t>(c.w) * c.h * 3, 90);
        EXPECT_EQ(b.run(), static_cast<int32_t>(level_pixels(c.w, c.h, c.L) * 3)) << c.w << "x" << c.h;
    }
    // Smaller side 2 or 3: no band-pass level, result 0, output untouched.
    for (int side : {2, 3}) {
        Blend b;
        b.n = 1;
        b.width = 40;
        b.height = side;
        b.bpsIn = 8;
        b.accBits = 16;
        b.stack.assign(static_cast<size_t>(40 * side * 3), 90);
        EXPECT_EQ(b.run(0xAB), 0);
        EXPECT_TRUE(std::all_of(b.output.begin(), b.output.end(), [](uint8_t v) { return v == 0xAB; }));
    }
}

// Photos filling ghost areas fade out over a radius in proportion to the
// long side (30 pixels at 6000, 10 for a zero strength, at least 2), and the
// blend keeps the levels whose samples lie closer than twice that radius.
TEST(PyramidBlend, DeghostingFeatherAndLevels)
{
    const struct {
        int w, h;
        bool strong;
        int radius;
    } radii[] = {{6000, 4000, true, 30}, {4000, 6000, true, 30}, {6000, 4000, false, 10}, {4032, 3024, true, 20},
                 {1200, 800, true, 6},   {880, 586, true, 4},    {100, 50, true, 2},      {9504, 6336, true, 48}};
    for (const auto& c : radii)
        EXPECT_EQ(deghost_feather_radius(c.w, c.h, c.strong), c.radius) << c.w << "x" << c.h << " " << c.strong;
    const std::pair<int, int> levels[] = {{30, 5}, {20, 5}, {16, 4}, {6, 3}, {4, 2}, {3, 2}, {2, 1}, {1, 1}};
    for (auto [radius, L] : levels)
        EXPECT_EQ(deghost_blend_levels(radius), L) << radius;
}

// One all-clear mask: the HDR image takes weight 65535/65536 everywhere and
// comes back up to that factor, the 15-bit quantisation and the mantissa
// truncation of the encoding.
TEST(PyramidBlend, ClearMaskReproducesHdr)
{
    Blend b = hdr_blend(160, 120);
    std::vector<uint8_t> hdr(b.stack.end() - 160 * 120 * 4, b.stack.end());
    // The 15-bit scale spans the luminance range, so a channel brighter than
    // the brightest luminance or darker than the darkest is clipped to it:
    // those are left out.
    float mn = 0.0f, mx = 0.0f, mean = 0.0f;
    rgbe_luminance_stats(160, 120, hdr.data(), &mn, &mx, &mean);
    const double brightest = 0.95 * mx / 256.0;
    const double darkest = 1.05 * mn / 256.0;
    ASSERT_GT(b.run(), 0);
    double worst = 0.0;
    for (int y = 0; y < 120; ++y) {
        const uint8_t* in = hdr.data() + static_cast<size_t>(y) * 160 * 4;
        const uint8_t* out = b.output.data() + static_cast<size_t>(y) * 160 * 4;
        for (int x = 0; x < 160; ++x)
            for (int c = 0; c < 3; ++c) {
                const double want = decode(in, 160, x, c);
                const double got = decode(out, 160, x, c);
                if (want > brightest || want < darkest)
                    continue;
                worst = std::max(worst, std::fabs(got - want) / want);
            }
    }
    // The darkest samples sit near 15-bit value 300, where one unit of the
    // scale is 0.7 % of the radiance; mantissas lose up to 0.8 %.
    EXPECT_LT(worst, 0.03);
    // Statistics describe the output: mean between min and max.
    EXPECT_GT(b.stats[0], 0.0f);
    EXPECT_LT(b.stats[0], b.stats[2]);
    EXPECT_LT(b.stats[2], b.stats[1]);
}

// A black HDR image (nothing to normalise by) is handed back unchanged with
// its own statistics instead of a flat grey.
TEST(PyramidBlend, BlackHdrComesBackUnchanged)
{
    Blend b = hdr_blend(64, 48);
    const size_t plane = 64 * 48;
    std::fill(b.stack.begin() + static_cast<std::ptrdiff_t>(plane * 3), b.stack.end(), uint8_t{0});
    std::fill(b.masks.begin(), b.masks.end(), uint8_t{0xFF});
    ASSERT_GT(b.run(0x55), 0);
    EXPECT_TRUE(std::all_of(b.output.begin(), b.output.begin() + static_cast<std::ptrdiff_t>(plane * 4),
                            [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(b.stats[1], 0.0f);
    EXPECT_EQ(b.stats[2], 0.0f);
}

// A mask fully set over an HDR image that holds the photo's own radiance
// (plus one bright corner, so the image has a range): the output keeps that
// radiance. Were the HDR minimum not taken off the photo as it is off the HDR
// image, the photo would come out brighter by that minimum, here twice as
// bright.
TEST(PyramidBlend, FullMaskKeepsThePhotoRadiance)
{
    const int w = 128, h = 96;
    const float want = static_cast<float>(std::pow(128.0 / 256.0, 2.2) / 2.0);
    std::vector<float> rgb(static_cast<size_t>(w * h * 3), want);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[static_cast<size_t>((y * w + x) * 3 + c)] = 4.0f * want;
    Blend b = hdr_blend(w, h);
    const auto hdr = tvkit::encode_rgbe_planar(rgb.data(), w, h);
    std::copy(hdr.begin(), hdr.end(), b.stack.begin() + static_cast<std::ptrdiff_t>(w * h * 3));
    b.exposures = {2.0f};
    std::fill(b.masks.begin(), b.masks.end(), uint8_t{0xFF});
    ASSERT_GT(b.run(), 0);
    for (int y = 20; y < h; ++y)
        for (int x = 20; x < w; ++x) {
            const uint8_t* row = b.output.data() + static_cast<size_t>(y) * w * 4;
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(decode(row, w, x, c), want, want * 0.02) << x << "," << y;
        }
}

TEST(PyramidBlend, ResultIndependentOfThreadCount)
{
    Blend one = hdr_blend(640, 480);
    // A blob of photo in the middle of a clear mask.
    for (int y = 200; y < 280; ++y)
        for (int x = 300; x < 380; ++x) {
            const size_t bit = static_cast<size_t>(y) * 640 + x;
            one.masks[bit >> 3] = static_cast<uint8_t>(one.masks[bit >> 3] | (0x80 >> (bit & 7)));
        }
    one.params[0] = 70.0f;
    Blend many = one;
    one.threads = 1;
    many.threads = 8;
    ASSERT_GT(one.run(), 0);
    ASSERT_GT(many.run(), 0);
    EXPECT_EQ(0, std::memcmp(one.output.data(), many.output.data(), 640 * 480 * 4));
    EXPECT_EQ(0, std::memcmp(one.stats, many.stats, sizeof one.stats));
}

struct ThreadCase {
    const char* name;
    int width, height; // odd sides give levels with a last half-covered row and column
    int bpsIn, bpsOut, accBits;
    int photos = 2;    // integer input: the images blended
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

class PyramidBlendThreads : public ::testing::TestWithParam<ThreadCase> {};

// Every stage (weights, their pyramid, the image pyramids, the collapse and
// the output) gives the same bytes on 1 thread as on 2, 3 and 8, for the
// deghosting path and the integer one, at sizes whose levels split into
// bands of different heights. The larger sizes give every thread a band of
// level 0, whose rows are made from the source by each band on its own (a
// band's first rows need source rows of the band before); with three
// 16-bit-weighted photos the weights no longer fit in the output and take
// a block of their own.
TEST_P(PyramidBlendThreads, SameBytesForEveryThreadCount)
{
    const ThreadCase& c = GetParam();
    Blend base = hdr_blend(c.width, c.height);
    base.bpsIn = c.bpsIn;
    base.bpsOut = c.bpsOut;
    base.accBits = c.accBits;
    const size_t plane = static_cast<size_t>(c.width) * c.height;
    if (c.bpsIn != 32) {
        // 8-bit photos: a ramp, its mirror, then shifted ramps.
        base.n = c.photos;
        base.stack.assign(plane * 3 * static_cast<size_t>(c.photos), 0);
        for (size_t p = 0; p < plane; ++p)
            for (int ch = 0; ch < 3; ++ch) {
                const auto v = static_cast<uint8_t>((p * 7 + static_cast<size_t>(ch) * 40) % 251);
                base.stack[p * 3 + static_cast<size_t>(ch)] = v;
                base.stack[plane * 3 + p * 3 + static_cast<size_t>(ch)] = static_cast<uint8_t>(250 - v);
                for (size_t k = 2; k < static_cast<size_t>(c.photos); ++k)
                    base.stack[k * plane * 3 + p * 3 + static_cast<size_t>(ch)] =
                        static_cast<uint8_t>((v + 60 * k) % 251);
            }
        base.masks.assign(plane * static_cast<size_t>(c.photos - 1) / 8 + 1, 0);
    }
    // Plane k marks a block of its own, the blocks overlapping.
    for (int k = 0; k + 1 < base.n; ++k)
        for (int y = c.height / 3 + k * c.height / 8; y < c.height / 2 + k * c.height / 8; ++y)
            for (int x = c.width / 4; x < c.width / 2; ++x) {
                const size_t bit = static_cast<size_t>(k) * plane + static_cast<size_t>(y) * c.width + x;
                base.masks[bit >> 3] = static_cast<uint8_t>(base.masks[bit >> 3] | (0x80 >> (bit & 7)));
            }
    base.params[0] = 70.0f;
    const size_t bytes = c.bpsOut == 32 ? plane * 4 : plane * 3 * static_cast<size_t>(c.bpsOut / 8);
    Blend one = base;
    one.threads = 1;
    ASSERT_GT(one.run(), 0);
    for (int threads : {2, 3, 8}) {
        Blend many = base;
        many.threads = threads;
        ASSERT_GT(many.run(), 0) << threads;
        EXPECT_EQ(0, std::memcmp(one.output.data(), many.output.data(), bytes)) << threads;
        EXPECT_EQ(0, std::memcmp(one.stats, many.stats, sizeof one.stats)) << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PyramidBlendThreads,
                         ::testing::Values(ThreadCase{"hdr_odd", 321, 239, 32, 32, 32},
                                           ThreadCase{"photos_8_to_16", 257, 193, 8, 16, 16},
                                           ThreadCase{"hdr_every_thread_a_band", 701, 499, 32, 32, 32},
                                           ThreadCase{"three_photos_own_weights", 503, 389, 8, 16, 16, 3}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PyramidBlend, BadArguments)
{
    Blend b = hdr_blend(64, 48);
    b.exposures = {0.0f};
    EXPECT_EQ(b.run(), -1); // an exposure that relates nothing
    b = hdr_blend(64, 48);
    b.output.assign(static_cast<size_t>(4 * 3 * b.pyramid()), 0);
    optimParam opt;
    init_optim_param(&opt);
    // A pyramid size that cannot hold the levels.
    EXPECT_EQ(merge_pyramid_blend(nullptr, b.params.data(), 2, 64, 48, 0, 0.0f, opt, 0, 3, 32, 32, 16, 32, 64 * 48, 0,
                                  b.exposures.data(), b.stack.data(), nullptr, b.masks.data(), b.stats,
                                  b.output.data()),
              -1);
    b.weightBits = 12;
    EXPECT_EQ(b.run(), -2);
}

// The out-of-core mode moves the stack and the weights through scratch
// files at the caller's temporary paths and gives the in-memory result byte
// for byte. sourceFile (a real input elsewhere) is never opened for writing;
// a path that cannot be opened falls back to memory with the stack intact.
TEST(PyramidBlend, OutOfCoreMatchesMemory)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "tv_pyramid_blend_ooc";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string source = (dir / "input.hdr").string();
    {
        std::FILE* f = std::fopen(source.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("#?RADIANCE\n", f);
        std::fclose(f);
    }
    const std::string t0 = (dir / "t0").string(), t1 = (dir / "t1").string(), t2 = (dir / "t2").string();
    const std::string missing = (dir / "no" / "such" / "dir").string();

    struct Case {
        int bits, n;
    } cases[] = {{8, 3}, {16, 2}};
    for (const Case& c : cases) {
        const int w = 120, h = 90;
        const size_t plane = static_cast<size_t>(w * h);
        std::mt19937 rng(7);
        std::vector<uint16_t> stack16(plane * 3 * static_cast<size_t>(c.n));
        for (auto& v : stack16)
            v = static_cast<uint16_t>(rng() % (c.bits == 8 ? 256 : 65536));
        std::vector<uint8_t> stack(stack16.size() * static_cast<size_t>(c.bits / 8));
        if (c.bits == 8)
            std::transform(stack16.begin(), stack16.end(), stack.begin(), [](uint16_t v) { return uint8_t(v); });
        else
            std::memcpy(stack.data(), stack16.data(), stack.size());
        std::vector<uint8_t> masks((plane * static_cast<size_t>(c.n - 1) + 7) / 8);
        for (auto& m : masks)
            m = static_cast<uint8_t>(rng());

        const int64_t S = MergeToHDR::pyramidPixelCount(w, h);
        std::vector<float> params(60, 0.0f);
        auto run = [&](optimParam opt, std::vector<uint8_t> images, std::vector<uint8_t>* after) {
            std::vector<uint8_t> out(static_cast<size_t>(2 * 3 * S) + plane * 6, 0);
            float stats[3] = {0, 0, 0};
            const int32_t r = merge_pyramid_blend(nullptr, params.data(), c.n, w, h, 0, 0.0f, opt, 0, 3, c.bits,
                                                  c.bits, 16, 16, S, 0, nullptr, images.data(), nullptr,
                                                  masks.data(), stats, out.data());
            EXPECT_GT(r, 0);
            if (after)
                *after = images;
            out.resize(plane * 3 * static_cast<size_t>(c.bits / 8));
            return out;
        };
        optimParam memory;
        init_optim_param(&memory);
        optimParam files = memory;
        files.useTempFiles = 1;
        files.sourceFile = source.c_str();
        files.tempPath0 = t0.c_str();
        files.tempPath1 = t1.c_str();
        files.tempPath2 = t2.c_str();
        std::vector<uint8_t> after;
        const auto inMemory = run(memory, stack, nullptr);
        EXPECT_EQ(run(files, stack, &after), inMemory) << c.bits << " bits";
        EXPECT_NE(after, stack); // the stack buffer served as scratch
        EXPECT_EQ(fs::file_size(t0), stack.size());
        EXPECT_EQ(fs::file_size(source), 11u);

        optimParam broken = files;
        broken.tempPath2 = missing.c_str();
        EXPECT_EQ(run(broken, stack, &after), inMemory);
        EXPECT_EQ(after, stack);
    }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The merge's own accumulation and collapse

// The low-pass accumulation of two images whose weights are 65535 and 0.
TEST(BlendPyramid, LowPassAccumulation)
{
    const std::vector<uint16_t> weightsA = {65535, 0}, weightsB = {0, 65535};
    std::vector<uint16_t> a = {30000, 30000, 30000, 1000, 1000, 1000};
    std::vector<uint16_t> b = {20000, 20000, 20000, 9000, 9000, 9000};
    std::vector<uint16_t> acc(6, 0);
    EXPECT_EQ(accumulate_image_pyramid(0, 2, 1, 3, 0, 16, 16, 0, weightsA.data(), nullptr, nullptr, a.data(),
                                       acc.data()),
              6);
    EXPECT_EQ(accumulate_image_pyramid(0, 2, 1, 3, 0, 16, 16, 0, weightsB.data(), nullptr, nullptr, b.data(),
                                       acc.data()),
              6);
    const auto scaled = [](int v) { return static_cast<uint16_t>(static_cast<float>(v) * (65535.0f / 65536.0f)); };
    EXPECT_EQ(acc[0], scaled(30000));
    EXPECT_EQ(acc[3], scaled(9000));
    EXPECT_EQ(accumulate_image_pyramid(0, 2, 1, 3, 0, 16, 16, 0, nullptr, nullptr, nullptr, a.data(), acc.data()),
              -1);
}

// A flat band-pass level expands to itself: the prediction of a flat coarse
// level is the flat value (the weights sum to 1), so an offset level of
// 32767 plus the coarse value gives the value back.
TEST(BlendPyramid, ExpandAddFlat)
{
    const int w = 7, h = 5;
    std::vector<uint16_t> level(static_cast<size_t>(w * h), 32767);
    std::vector<uint16_t> next(static_cast<size_t>(half(w) * half(h)), 1000);
    EXPECT_EQ(expand_add_level(w, h, half(w), half(h), 1, 16, level.data(), next.data()), h);
    for (uint16_t v : level)
        EXPECT_NEAR(v, 1000, 1);
    EXPECT_EQ(expand_add_level(w, h, half(w), half(h), 1, 32, level.data(), next.data()), -16);
}

} // namespace

// The grey post-pass of the 32-bit output: a saturated pixel (its value past
// the merge's marker) becomes a grey of the largest luminance, a black one a
// grey of the smallest positive one, wherever their rows are; every other
// pixel keeps its own colour. Rows without such pixels are skipped by the
// pass, so the extremes sit in the first and the last row with a plain row
// between.
TEST(BlendPyramid, OutputGreysSaturatedAndBlackPixelsInTheirRows)
{
    const int w = 3, h = 3;
    // 15-bit samples; with the range {0, 2e9} a full sample passes the marker.
    const std::vector<uint16_t> level0 = {0,     0,     0,     9000,  12000, 15000, 20000, 16000, 12000,
                                          14000, 10000, 6000,  8000,  8000,  9000,  11000, 13000, 15000,
                                          12000, 12000, 12000, 16000, 17000, 18000, 32767, 32767, 32767};
    const std::vector<float> params(60, 0.0f);
    float stats[3] = {0.0f, 2e9f, 0.0f};
    std::vector<uint8_t> out(static_cast<size_t>(w * h * 4), 0xEE);
    ASSERT_EQ(pyramid_blend_output(params.data(), w, h, 3, 32, 0, 0, level0.data(), stats, out.data()), h);
    auto value = [&](int x, int y, int c) { return decode(out.data() + y * w * 4, w, x, c); };
    auto isGrey = [&](int x, int y) { return value(x, y, 0) == value(x, y, 1) && value(x, y, 1) == value(x, y, 2); };
    ASSERT_GT(stats[0], 0.0f);
    ASSERT_LT(stats[1], 1e9f);
    // Row 0: black → the smallest positive luminance; row 2: saturated → the largest.
    // The statistics count in units of 256 x radiance.
    EXPECT_TRUE(isGrey(0, 0));
    EXPECT_NEAR(256.0f * value(0, 0, 0), stats[0], stats[0] * 0.01f);
    EXPECT_TRUE(isGrey(2, 2));
    EXPECT_NEAR(256.0f * value(2, 2, 0), stats[1], stats[1] * 0.01f);
    // Every other pixel keeps its colour, including those beside the extremes.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool kept = !(x == 0 && y == 0) && !(x == 2 && y == 2) && !(y == 2 && x == 0);
            EXPECT_TRUE(!kept || !isGrey(x, y)) << x << "," << y;
        }
}
