// Translation alignment by threshold bitmaps: brackets rendered with known
// whole-pixel shifts come back aligned exactly (shifts, crop, every byte of
// the rewritten photos), plus the depth rule, the reduction weights, the
// target adjustment and the kept "no move" rule of the search.
#include "align/align.h"

#include "kit/kit.h"
#include "align_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Shift = std::array<int, 2>;

struct Bracket {
    int w = 0, h = 0, bits = 8, spp = 3;
    std::vector<tvkit::Photo> photos;
    std::vector<uint8_t> stack;
    int n() const { return static_cast<int>(photos.size()); }
};

// The kit's scene seen through each exposure with the content moved by
// each shift; brightest first, so the reference is photo 1.
Bracket render(int w, int h, const std::vector<float>& exposures, const std::vector<Shift>& shifts, int bits = 8)
{
    tvkit::BracketOptions options;
    options.bits = bits;
    for (const Shift& s : shifts)
        options.shifts.push_back({s[0], s[1]});
    Bracket b;
    b.w = w;
    b.h = h;
    b.bits = bits;
    b.photos = tvkit::render_bracket(tvkit::make_scene(w, h), exposures, options);
    b.stack = tvkit::pack_photos(b.photos);
    return b;
}

struct Found {
    int32_t code = 0;
    std::vector<Shift> shifts;
};

Found find(const Bracket& b, float fraction = 0.08f)
{
    std::vector<int32_t> sx(static_cast<size_t>(b.n()), -99), sy(static_cast<size_t>(b.n()), -99);
    Found f;
    f.code = tv::find_bitmap_shifts(b.n(), b.w, b.h, b.spp, b.bits, fraction, b.stack.data(), sx.data(), sy.data());
    for (size_t i = 0; i < sx.size(); ++i)
        f.shifts.push_back({sx[i], sy[i]});
    return f;
}

// What photo p must look like after alignment: source pixel (i + ox, j + oy)
// at (i, j), white where that lies outside the photo.
std::vector<uint8_t> expected_photo(const Bracket& b, int p, int ox, int oy, int outW, int outH)
{
    const size_t pixelBytes = static_cast<size_t>(b.spp) * static_cast<size_t>(b.bits / 8);
    const std::vector<uint8_t>& src = b.photos[static_cast<size_t>(p)].bytes;
    std::vector<uint8_t> out(static_cast<size_t>(outW) * static_cast<size_t>(outH) * pixelBytes, 0xFF);
    for (int j = 0; j < outH; ++j)
        for (int i = 0; i < outW; ++i) {
            const int x = i + ox, y = j + oy;
            if (x >= b.w || y >= b.h)
                continue;
            std::memcpy(out.data() + (static_cast<size_t>(j) * static_cast<size_t>(outW) + static_cast<size_t>(i)) *
                                         pixelBytes,
                        src.data() + (static_cast<size_t>(y) * static_cast<size_t>(b.w) + static_cast<size_t>(x)) *
                                         pixelBytes,
                        pixelBytes);
        }
    return out;
}

// Aligns a copy of the bracket and checks shifts, size, result and every
// photo against the rendered shifts (measured from the reference, photo 1).
void expect_aligned(const Bracket& b, const std::vector<Shift>& rendered, bool crop)
{
    std::vector<Shift> want;
    for (const Shift& s : rendered)
        want.push_back({s[0] - rendered[1][0], s[1] - rendered[1][1]});
    const Found f = find(b);
    ASSERT_EQ(f.code, 0);
    ASSERT_EQ(f.shifts, want);

    int minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (const Shift& s : want) {
        minX = std::min(minX, s[0]);
        maxX = std::max(maxX, s[0]);
        minY = std::min(minY, s[1]);
        maxY = std::max(maxY, s[1]);
    }
    const int outW = crop ? b.w - (maxX - minX) : b.w, outH = crop ? b.h - (maxY - minY) : b.h;
    std::vector<uint8_t> stack = b.stack;
    int32_t frame[2] = {crop ? 0 : 1, -5};
    ASSERT_EQ(tv::align_photos_by_bitmaps(b.n(), b.w, b.h, b.spp, b.bits, frame, 0.08f, stack.data()),
              (maxX - minX) + (maxY - minY));
    EXPECT_EQ(frame[0], outW);
    EXPECT_EQ(frame[1], outH);
    const size_t photoBytes = static_cast<size_t>(outW) * static_cast<size_t>(outH) * static_cast<size_t>(b.spp) *
                              static_cast<size_t>(b.bits / 8);
    for (int p = 0; p < b.n(); ++p) {
        const std::vector<uint8_t> expected =
            expected_photo(b, p, want[static_cast<size_t>(p)][0] - minX, want[static_cast<size_t>(p)][1] - minY, outW,
                           outH);
        const auto at = stack.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(p) * photoBytes);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at)) << "photo " << p;
    }
}

// ---------------------------------------------------------------------------

struct ShiftCase {
    const char* name;
    std::vector<float> exposures;  // brightest first
    std::vector<Shift> shifts;     // rendered, per photo
    int bits;
};

void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

class KnownShifts : public ::testing::TestWithParam<ShiftCase> {};

// 320 x 240 photos search 3 levels: shifts up to 7 pixels between
// neighbours.
TEST_P(KnownShifts, AreFoundExactlyAndTheCropHoldsTheCommonArea)
{
    const ShiftCase& c = GetParam();
    const Bracket b = render(320, 240, c.exposures, c.shifts, c.bits);
    expect_aligned(b, c.shifts, true);
}

TEST_P(KnownShifts, WithoutCropTheFrameKeepsItsSizeAndFillsWhite)
{
    const ShiftCase& c = GetParam();
    const Bracket b = render(320, 240, c.exposures, c.shifts, c.bits);
    expect_aligned(b, c.shifts, false);
}

// Random shifts of every photo (the reference too), up to 3 pixels either
// way from its neighbour in brightness order. Larger steps are within reach
// (7 pixels at 3 levels) but a coarse level that rounds the wrong way costs
// a pixel now and then on this scene (2 brackets in 60 at 4 to 7 pixels),
// and a neighbour moved both right and down can meet the "no move" rule
// (see NoMoveRule): the method's limits, not faults.
std::vector<ShiftCase> known_shift_cases()
{
    std::vector<ShiftCase> cases = {
        {"TwoStopsApart", {1.0f, 0.25f}, {{3, -2}, {0, 0}}, 8},
        {"TwoStopsApart16Bit", {1.0f, 0.25f}, {{3, -2}, {0, 0}}, 16},
        {"AroundTheReference", {4.0f, 1.0f, 0.25f}, {{3, -2}, {0, 0}, {-1, 4}}, 8},
        {"AroundTheReference16Bit", {4.0f, 1.0f, 0.25f}, {{3, -2}, {0, 0}, {-1, 4}}, 16},
    };
    static const char* names[] = {"Random1", "Random2", "Random3", "Random4", "Random5", "Random6"};
    std::mt19937 rng(18);
    std::uniform_int_distribution<int> step(-3, 3), base(-3, 3);
    const auto relative = [&]() {
        Shift r{step(rng), step(rng)};
        if (r[0] > 0 && r[1] > 0)
            r[1] = -r[1];
        return r;
    };
    for (int k = 0; k < 6; ++k) {
        // Three photos two stops apart or five a stop apart.
        const int n = k % 2 == 0 ? 3 : 5;
        const std::vector<float> exposures =
            n == 3 ? std::vector<float>{4.0f, 1.0f, 0.25f} : std::vector<float>{4.0f, 2.0f, 1.0f, 0.5f, 0.25f};
        std::vector<Shift> s(static_cast<size_t>(n));
        s[1] = {base(rng), base(rng)};
        for (size_t i = 0; i < s.size(); ++i) {
            if (i == 1)
                continue;
            const Shift& from = s[i == 0 ? 1 : i - 1];
            const Shift r = relative();
            s[i] = {from[0] + r[0], from[1] + r[1]};
        }
        cases.push_back({names[k], exposures, s, k == 5 ? 16 : 8});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Align, KnownShifts, ::testing::ValuesIn(known_shift_cases()),
                         [](const ::testing::TestParamInfo<ShiftCase>& c) { return std::string(c.param.name); });

TEST(BitmapAlign, AroundTheReferenceCropsFourColumnsAndSixRows)
{
    // The case worked out by hand: shifts (3, -2) and (-1, 4) around the
    // reference span 4 columns and 6 rows.
    const Bracket b = render(320, 240, {4.0f, 1.0f, 0.25f}, {{3, -2}, {0, 0}, {-1, 4}});
    std::vector<uint8_t> stack = b.stack;
    int32_t frame[2] = {0, 0};
    EXPECT_EQ(tv::align_photos_by_bitmaps(3, 320, 240, 3, 8, frame, 0.08f, stack.data()), 10);
    EXPECT_EQ(frame[0], 316);
    EXPECT_EQ(frame[1], 234);
}

TEST(BitmapAlign, IdenticalPhotosAndOnePhotoComeBackUnchanged)
{
    // Identical photos differ by 0 bits at (0, 0) on every level; one photo
    // has no reference to be measured against.
    for (const Bracket& b : {render(200, 150, {1.0f, 1.0f, 1.0f}, {}), render(200, 150, {1.0f}, {{5, 5}})})
        for (const int keep : {0, 1}) {
            std::vector<uint8_t> stack = b.stack;
            int32_t frame[2] = {keep, 0};
            EXPECT_EQ(tv::align_photos_by_bitmaps(b.n(), 200, 150, 3, 8, frame, 0.08f, stack.data()), 0);
            EXPECT_EQ(frame[0], 200);
            EXPECT_EQ(frame[1], 150);
            EXPECT_EQ(stack, b.stack);
        }
}

TEST(BitmapAlign, PhotosOfFiftyColumnsOrFewerAreNotSearched)
{
    // 50 columns: log2(0.04 x 50) lands just below 1, no level; 51: one
    // level, which reaches a shift of 1.
    const Bracket narrow = render(50, 60, {1.0f, 0.25f}, {{1, 1}, {0, 0}});
    std::vector<uint8_t> stack = narrow.stack;
    int32_t frame[2] = {0, 0};
    EXPECT_EQ(tv::align_photos_by_bitmaps(2, 50, 60, 3, 8, frame, 0.08f, stack.data()), 0);
    EXPECT_EQ(stack, narrow.stack);
    EXPECT_EQ(frame[0], 50);

    const Bracket wider = render(51, 60, {1.0f, 0.25f}, {{1, 0}, {0, 0}});
    EXPECT_EQ(find(wider).shifts, (std::vector<Shift>{{1, 0}, {0, 0}}));
}

TEST(BitmapAlign, ExtraSamplesTravelWithTheirPixel)
{
    // Four samples a pixel: the fourth (an index of the source pixel) moves
    // with the first three; where nothing is left it is white like them.
    const Bracket rgb = render(160, 120, {1.0f, 0.25f}, {{2, -1}, {0, 0}});
    Bracket b = rgb;
    b.spp = 4;
    b.stack.clear();
    for (tvkit::Photo& p : b.photos) {
        std::vector<uint8_t> four;
        for (size_t i = 0; i < p.bytes.size() / 3; ++i) {
            four.insert(four.end(), p.bytes.begin() + static_cast<std::ptrdiff_t>(3 * i),
                        p.bytes.begin() + static_cast<std::ptrdiff_t>(3 * i + 3));
            four.push_back(static_cast<uint8_t>(i * 7));
        }
        p.bytes = four;
        p.spp = 4;
        b.stack.insert(b.stack.end(), four.begin(), four.end());
    }
    expect_aligned(b, {{2, -1}, {0, 0}}, false);
    expect_aligned(b, {{2, -1}, {0, 0}}, true);
}

// A bright rectangle moved one pixel right and down against the reference
// in a 64-pixel-wide photo (one level). When the rectangle is at least
// twice as wide as it is high, the nine counts never rise in scan order
// (176, 168, 160, 100, 90, 80, 24, 12, 0 for 40 x 6), and such a level is
// taken as "no move", although the last candidate matches exactly: the
// search is kept as it was defined. A tall rectangle is found.
struct RectangleCase {
    const char* name;
    int rw, rh;
    Shift found;
};

void PrintTo(const RectangleCase& c, std::ostream* os) { *os << c.name; }

class NoMoveRule : public ::testing::TestWithParam<RectangleCase> {};

TEST_P(NoMoveRule, CountsThatNeverRiseMeanNoMove)
{
    const RectangleCase& c = GetParam();
    const int w = 64, h = 48;
    Bracket b;
    b.w = w;
    b.h = h;
    for (int p = 0; p < 2; ++p) {
        tvkit::Photo photo;
        photo.width = w;
        photo.height = h;
        photo.bytes.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 60);
        const int x0 = 10 + (p == 0 ? 1 : 0), y0 = 8 + (p == 0 ? 1 : 0);
        for (int y = y0; y < y0 + c.rh; ++y)
            for (int x = x0; x < x0 + c.rw; ++x)
                for (int s = 0; s < 3; ++s)
                    photo.set_sample(x, y, s, 200);
        b.photos.push_back(photo);
        b.stack.insert(b.stack.end(), photo.bytes.begin(), photo.bytes.end());
    }
    // Equal brightness: photo 1 is the reference.
    EXPECT_EQ(find(b).shifts, (std::vector<Shift>{c.found, {0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Align, NoMoveRule,
                         ::testing::Values(RectangleCase{"WideRectangleStays", 40, 6, {0, 0}},
                                           RectangleCase{"TallRectangleFound", 6, 30, {1, 1}}),
                         [](const ::testing::TestParamInfo<RectangleCase>& c) { return std::string(c.param.name); });

TEST(BitmapAlign, RefusalsLeavePhotosAndFrameUntouched)
{
    const Bracket b = render(120, 90, {1.0f, 0.25f}, {{2, 2}, {0, 0}});
    const auto refused = [&](int n, int w, int h, int spp, int bits, void* photos, int expected) {
        std::vector<uint8_t> stack = b.stack;
        int32_t frame[2] = {-5, -6};
        const int32_t rc =
            tv::align_photos_by_bitmaps(n, w, h, spp, bits, frame, 0.08f, photos == nullptr ? nullptr : stack.data());
        return rc == expected && frame[0] == -5 && frame[1] == -6 && stack == b.stack;
    };
    void* some = reinterpret_cast<void*>(1);
    EXPECT_TRUE(refused(0, 120, 90, 3, 8, some, -1));
    EXPECT_TRUE(refused(2, 0, 90, 3, 8, some, -1));
    EXPECT_TRUE(refused(2, 120, 90, 2, 8, some, -1));
    EXPECT_TRUE(refused(2, 120, 90, 3, 12, some, -2));
    EXPECT_TRUE(refused(2, 120, 90, 3, 8, nullptr, -1));
    EXPECT_TRUE(refused(2, 65536, 65536, 3, 8, some, -1)); // more pixels than a histogram counts
    std::vector<uint8_t> stack = b.stack;
    EXPECT_EQ(tv::align_photos_by_bitmaps(2, 120, 90, 3, 8, nullptr, 0.08f, stack.data()), -1);
    int32_t x[2] = {-99, -99}, y[2] = {-99, -99};
    EXPECT_EQ(tv::find_bitmap_shifts(2, 120, 90, 3, 12, 0.08f, stack.data(), x, y), -2);
    EXPECT_EQ(x[0], -99);
    EXPECT_EQ(tv::find_bitmap_shifts(2, 120, 90, 3, 8, 0.08f, stack.data(), x, nullptr), -1);
}

// ---------------------------------------------------------------------------

struct DepthCase {
    int width;
    float fraction;
    int levels;
};

TEST(BitmapSearchLevels, DepthFollowsTheWidthInSinglePrecisionQuarters)
{
    const DepthCase cases[] = {
        {1600, 0.08f, 5}, // 0.02f x 3200 = 63.9999986: 5, not 6
        {1000, 0.08f, 5}, // shifts up to 31 pixels
        {3200, 0.08f, 6}, // 127.999997: 6
        {50, 0.08f, 0},   // 1.99999996: no search
        {51, 0.08f, 1},
        {400, 0.08f, 3},  // 15.9999996: 3, not 4
        {401, 0.08f, 4},
        {1000, 0.0f, 0},
        {1000, -0.08f, 0},
        {1000, std::numeric_limits<float>::quiet_NaN(), 0},
        {1000, 1.0e30f, tv::kBitmapMaxLevels},
    };
    for (const DepthCase& c : cases)
        EXPECT_EQ(tv::bitmap_search_levels(c.width, c.fraction), c.levels) << c.width << " at " << c.fraction;
}

struct ReduceCase {
    const char* name;
    int w, h;     // input plane
    int ix, iy;   // the one pixel at 255
    int ox, oy;   // the output pixel looked at
    int expected; // 255 x weight >> 8
};

void PrintTo(const ReduceCase& c, std::ostream* os) { *os << c.name; }

class HalvingReduce : public ::testing::TestWithParam<ReduceCase> {};

// An 8 x 6 plane halves to 4 x 3: output (x, y) is centred on (2x+1, 2y+1);
// column 3 and row 2 are the last ones.
TEST_P(HalvingReduce, WeighsEachNeighbourByItsPlace)
{
    const ReduceCase& c = GetParam();
    std::vector<uint8_t> plane(static_cast<size_t>(c.w) * static_cast<size_t>(c.h), 0);
    plane[static_cast<size_t>(c.iy) * static_cast<size_t>(c.w) + static_cast<size_t>(c.ix)] = 255;
    std::vector<uint8_t> out(static_cast<size_t>(c.w / 2) * static_cast<size_t>(c.h / 2), 77);
    tv::halving_reduce(plane.data(), c.w, c.h, out.data());
    EXPECT_EQ(out[static_cast<size_t>(c.oy) * static_cast<size_t>(c.w / 2) + static_cast<size_t>(c.ox)], c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Align, HalvingReduce,
    ::testing::Values(ReduceCase{"InsideCentre64", 8, 6, 3, 1, 1, 0, 63}, ReduceCase{"InsideEdge32", 8, 6, 4, 1, 1, 0, 31},
                      ReduceCase{"InsideCorner16", 8, 6, 4, 2, 1, 0, 15},
                      ReduceCase{"LastColumnCentre85", 8, 6, 7, 1, 3, 0, 84},
                      ReduceCase{"LastColumnLeft43", 8, 6, 6, 1, 3, 0, 42},
                      ReduceCase{"LastColumnUpperLeft21", 8, 6, 6, 2, 3, 1, 20},
                      ReduceCase{"LastRowCentre83", 8, 6, 3, 5, 1, 2, 82},
                      ReduceCase{"LastRowRight43", 8, 6, 4, 5, 1, 2, 42},
                      ReduceCase{"LastRowUpperRight21", 8, 6, 4, 4, 1, 2, 20},
                      ReduceCase{"LastPixelCentre113", 8, 6, 7, 5, 3, 2, 112},
                      ReduceCase{"LastPixelLeft57", 8, 6, 6, 5, 3, 2, 56},
                      ReduceCase{"LastPixelUpperLeft16", 8, 6, 6, 4, 3, 2, 15},
                      // An odd ninth column and seventh row are never read.
                      ReduceCase{"OddColumnUnread", 9, 7, 8, 5, 3, 2, 0},
                      ReduceCase{"OddRowUnread", 9, 7, 7, 6, 3, 2, 0}),
    [](const ::testing::TestParamInfo<ReduceCase>& c) { return std::string(c.param.name); });

TEST(HalvingReduceUniform, BottomRowAndLastPixelComeOutDarker)
{
    const std::vector<uint8_t> plane(8u * 6u, 100);
    std::vector<uint8_t> out(4u * 3u);
    tv::halving_reduce(plane.data(), 8, 6, out.data());
    const std::vector<uint8_t> expected = {100, 100, 100, 100, //
                                           100, 100, 100, 100, //
                                           99,  99,  99,  94};  // 254 and 243 in 256ths
    EXPECT_EQ(out, expected);
}

TEST(AdjustPercentileBin, MovesTheCountUntilItsBinIsInRange)
{
    // Photo 0: 50 pixels at 10 and 50 at 100. Photo 1: 100 pixels at 250.
    std::vector<int32_t> histograms(512, 0);
    histograms[10] = 50;
    histograms[100] = 50;
    histograms[256 + 250] = 100;
    // Bin 10 is too dark: 40 -> 42 -> 44 -> 46 -> 48 -> 50, whose bin is 100.
    EXPECT_EQ(tv::adjust_percentile_bin(histograms.data(), 0, 0, 40), 50);
    EXPECT_EQ(tv::adjust_percentile_bin(histograms.data(), 0, 0, 60), 60);
    // A count of every pixel has no bin (256) and comes down: 100 -> 95, bin 100.
    EXPECT_EQ(tv::adjust_percentile_bin(histograms.data(), 0, 0, 100), 95);
    // Always too bright: 40 rounds in all, fewer when some were made already.
    EXPECT_EQ(tv::adjust_percentile_bin(histograms.data(), 1, 0, 50), 0);
    EXPECT_EQ(tv::adjust_percentile_bin(histograms.data(), 1, 39, 50), 47);
    EXPECT_EQ(tv::adjust_percentile_bin(histograms.data(), 1, 40, 50), 50);
}

TEST(BuildBitmapPyramid, PacksMostSignificantBitFirstAndLeavesTheTailClear)
{
    // 20 x 4 photo: luminance rises along the row; the last 20 mod 8 = 4
    // pixels of each row are never set. Threshold at the median count.
    const int w = 20, h = 4;
    std::vector<uint8_t> photo(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int s = 0; s < 3; ++s)
                photo[(static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 3 + static_cast<size_t>(s)] =
                    static_cast<uint8_t>(10 * x);
    std::vector<int32_t> histogram(256, -1);
    std::vector<uint8_t> plane(static_cast<size_t>(w) * h), scratch(plane.size());
    std::vector<uint8_t> bits(static_cast<size_t>(tv::bitmap_pyramid_bytes(w, h, 2)), 0xEE);
    ASSERT_EQ(bits.size(), 4u * 3u + 2u * 2u);
    // 80 pixels, 4 a value: the count 39 is first exceeded at value 90.
    EXPECT_EQ(tv::build_bitmap_pyramid(w, h, 3, 8, 0, histogram.data(), plane.data(), scratch.data(), photo.data(),
                                       bits.data(), 2, 39),
              90);
    EXPECT_EQ(histogram[90], 4);
    EXPECT_EQ(histogram[91], 0);
    for (int y = 0; y < h; ++y) {
        // Pixels 10 .. 15 are above 90; 16 .. 19 are the tail.
        EXPECT_EQ(bits[static_cast<size_t>(y) * 3 + 0], 0x00);
        EXPECT_EQ(bits[static_cast<size_t>(y) * 3 + 1], 0x3F);
        EXPECT_EQ(bits[static_cast<size_t>(y) * 3 + 2], 0x00);
    }
    // Level 1 (10 x 2) is filled from a level 20 wide: its first byte holds
    // pixels 0 .. 7; centre pixel 2x+1 of 10 (2x+1) > 90 from x = 5.
    EXPECT_EQ(bits[12], 0x07);
    EXPECT_EQ(bits[13], 0x00);
}

// ---------------------------------------------------------------------------
// Real photos: a hand-held phone bracket (indoors, 1/4 s to 1/15 s, five
// frames a stop or so apart, 4032 x 2268), its central 2048 x 1152 pixels.

using aligntest::kCropH;
using aligntest::kCropW;

// The features of photo p's central t x t pixels.
constexpr int kTile = 768;

aligntest::FeatureList central_features(const std::vector<uint8_t>& stack, int w, int h, int p)
{
    return aligntest::detect_stack_rect(stack, w, h, p, (w - kTile) / 2, (h - kTile) / 2, kTile, kTile);
}

// The median displacement of the matches from the first features (the
// brighter photo's) to the second.
Shift median_match_displacement(const aligntest::FeatureList& a, const aligntest::FeatureList& b)
{
    const aligntest::MatchColumns m = aligntest::match_lists(a, b, 2000, kTile / 10, kTile / 10);
    EXPECT_GE(m.count(), 30);
    if (m.count() <= 0)
        return Shift{99, 99};
    std::vector<int> dx, dy;
    for (size_t i = 0; i < m.x1.size(); ++i) {
        dx.push_back(m.x2[i] - m.x1[i]);
        dy.push_back(m.y2[i] - m.y1[i]);
    }
    const auto half = static_cast<std::ptrdiff_t>(m.count() / 2);
    std::nth_element(dx.begin(), dx.begin() + half, dx.end());
    std::nth_element(dy.begin(), dy.begin() + half, dy.end());
    return Shift{dx[static_cast<size_t>(half)], dy[static_cast<size_t>(half)]};
}

TEST(BitmapAlignRealPhotos, HandHeldShiftsAgreeWithFeatureMatches)
{
    TV_REQUIRE_TESTDATA(first, "brackets/phone-library1/20240401_184958.JPG");
    std::vector<uint8_t> stack;
    const int w = kCropW, h = kCropH;
    stack.reserve(5u * kCropW * kCropH * 3u);
    ASSERT_TRUE(aligntest::decode_bracket_centres(first.parent_path(), aligntest::kPhoneCases[0], stack));

    std::vector<int32_t> sx(5), sy(5);
    ASSERT_EQ(tv::find_bitmap_shifts(5, w, h, 3, 8, 0.08f, stack.data(), sx.data(), sy.data()), 0);
    std::string found;
    for (size_t p = 0; p < 5; ++p)
        found += " (" + std::to_string(sx[p]) + ", " + std::to_string(sy[p]) + ")";
    RecordProperty("bitmap_shifts", found);
    std::printf("bitmap shifts at %d x %d against photo 2:%s\n", w, h, found.c_str());
    EXPECT_EQ(sx[1], 0);
    EXPECT_EQ(sy[1], 0);

    // A second, independent measure: the matched features of neighbouring
    // photos move by the same amount, to a pixel (the frames also turn a
    // little, which neither measure follows).
    std::vector<aligntest::FeatureList> features;
    for (int p = 0; p < 5; ++p)
        features.push_back(central_features(stack, w, h, p));
    for (int p = 0; p + 1 < 5; ++p) {
        const Shift byFeatures =
            median_match_displacement(features[static_cast<size_t>(p)], features[static_cast<size_t>(p) + 1]);
        const size_t a = static_cast<size_t>(p), b = a + 1;
        std::printf("photos %d -> %d: bitmaps (%d, %d), features (%d, %d)\n", p + 1, p + 2, sx[b] - sx[a],
                    sy[b] - sy[a], byFeatures[0], byFeatures[1]);
        EXPECT_NEAR(sx[b] - sx[a], byFeatures[0], 1) << "photos " << p << " and " << p + 1;
        EXPECT_NEAR(sy[b] - sy[a], byFeatures[1], 1) << "photos " << p << " and " << p + 1;
    }
}

} // namespace
