// Warping into the reference frame and the common crop: transform tables
// made by hand (shifts, turns, tilts) against pixels worked out directly,
// identity warps that must give every pixel back (the last row and column
// too), the crop fit, the abandoned crop, thread-count invariance, and the
// cut back to the source photos' shape.
#include "align/align.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using tv::PerspectiveTransform;

constexpr PerspectiveTransform kIdentity = tv::kIdentityTransform;

PerspectiveTransform shift(float c, float f) { return PerspectiveTransform{1, 0, c, 0, 1, f, 0, 0}; }

// A rotation by `degrees` about (cx, cy), with perspective terms g and h.
PerspectiveTransform turn(double degrees, double cx, double cy, float g = 0.0f, float h = 0.0f)
{
    const double r = degrees * 3.14159265358979323846 / 180.0, c = std::cos(r), s = std::sin(r);
    return PerspectiveTransform{float(c), float(-s), float(cx - c * cx + s * cy), float(s), float(c),
                                float(cy - s * cx - c * cy), g, h};
}

// n photos of random samples, 8 or 16 bits.
std::vector<uint8_t> random_stack(int n, int w, int h, int spp, int bits, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size_t(n) * size_t(w) * size_t(h) * size_t(spp) * size_t(bits / 8));
    for (size_t k = 0; k < bytes.size(); k += 4) {
        const uint32_t r = rng();
        for (size_t b = 0; b < 4 && k + b < bytes.size(); ++b)
            bytes[k + b] = static_cast<uint8_t>(r >> (8 * b));
    }
    return bytes;
}

uint32_t sample_at(const std::vector<uint8_t>& stack, int bits, size_t i)
{
    if (bits == 8)
        return stack[i];
    uint16_t v;
    std::memcpy(&v, stack.data() + 2 * i, 2);
    return v;
}

TEST(MapPointThroughChain, AppliesThePairTransformsInOrder)
{
    // Reference photo 2, then photo 0 (shifted), then photo 1 (doubled).
    const PerspectiveTransform table[3] = {shift(5, 3), PerspectiveTransform{2, 0, 0, 0, 2, 0, 0, 0}, kIdentity};
    const int32_t order[3] = {2, 0, 1};
    float x = 0, y = 0;
    tv::map_point_through_chain(0, table, order, 1.5f, 1.0f, &x, &y);
    EXPECT_EQ(x, 1.5f);
    EXPECT_EQ(y, 1.0f);
    tv::map_point_through_chain(1, table, order, 1.5f, 1.0f, &x, &y);
    EXPECT_EQ(x, 6.5f);
    EXPECT_EQ(y, 4.0f);
    tv::map_point_through_chain(2, table, order, 1.5f, 1.0f, &x, &y);
    EXPECT_EQ(x, 13.0f);
    EXPECT_EQ(y, 8.0f);
}

// ---------------------------------------------------------------------------
// Shifts: every output pixel worked out from the source.

struct ShiftCase {
    const char* name;
    int c, f;      // the pair transform's shift
    int keepFrame; // frameSize word 0
    int bits;
    int width, height; // expected output size (photos 40 x 30)
    int originX, originY;
};

void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

class ShiftedTable : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftedTable, EveryPixelFromItsSourceOrWhite)
{
    // Three photos; the reference is photo 1, photo 2 moves by (c, f), and
    // photo 0 follows photo 2 without a move of its own.
    const ShiftCase& c = GetParam();
    const int n = 3, w = 40, h = 30, spp = 3;
    const PerspectiveTransform table[3] = {kIdentity, kIdentity, shift(float(c.c), float(c.f))};
    const int32_t order[3] = {1, 2, 0};
    const std::vector<uint8_t> before = random_stack(n, w, h, spp, c.bits, 11);
    std::vector<uint8_t> stack = before;
    int32_t frame[2] = {c.keepFrame, 0};
    ASSERT_EQ(tv::warp_and_crop_photos(3, tv::PhotoTransforms{1, table, order}, n, w, h, spp, c.bits, frame,
                                       stack.data(), nullptr),
              1);
    ASSERT_EQ(frame[0], c.width);
    ASSERT_EQ(frame[1], c.height);
    const uint32_t white = c.bits == 8 ? 255u : 65535u;
    const int moveX[3] = {c.c, 0, c.c}, moveY[3] = {c.f, 0, c.f};
    int wrong = 0;
    for (int p = 0; p < n; ++p)
        for (int j = 0; j < c.height; ++j)
            for (int i = 0; i < c.width; ++i) {
                const int x = i - c.originX + moveX[p], y = j - c.originY + moveY[p];
                const bool inside = x >= 0 && x < w && y >= 0 && y < h;
                for (int s = 0; s < spp; ++s) {
                    const size_t out = ((size_t(p) * size_t(c.height) + size_t(j)) * size_t(c.width) + size_t(i)) * spp + size_t(s);
                    const uint32_t expected =
                        inside ? sample_at(before, c.bits, ((size_t(p) * h + size_t(y)) * w + size_t(x)) * spp + size_t(s))
                               : white;
                    if (sample_at(stack, c.bits, out) != expected && ++wrong < 5)
                        ADD_FAILURE() << "photo " << p << " pixel (" << i << ", " << j << ") sample " << s;
                }
            }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Align, ShiftedTable,
    ::testing::Values(
        // The reference's own corner (0, 0) starts the crop.
        ShiftCase{"CropRightAndDown", 5, 3, 0, 8, 35, 27, 0, 0},
        // The crop starts at the reference's (5, 3).
        ShiftCase{"CropLeftAndUp", -5, -3, 0, 8, 35, 27, -5, -3},
        ShiftCase{"CropLeftAndUp16Bit", -5, -3, 0, 16, 35, 27, -5, -3},
        // Without the crop the content moves 5 left and 3 up; the strips
        // beyond the reference's frame are white.
        ShiftCase{"FullFrameLeftAndUp", -5, -3, 1, 8, 40, 30, -5, -3},
        ShiftCase{"FullFrameRightAndDown", 5, 3, 1, 16, 40, 30, 0, 0},
        // Nothing moves: every photo comes back whole.
        ShiftCase{"Identity", 0, 0, 0, 8, 40, 30, 0, 0}),
    [](const ::testing::TestParamInfo<ShiftCase>& c) { return std::string(c.param.name); });

TEST(WarpPhotoRows, AnIdentityChainGivesBackEveryPixelLastRowAndColumnIncluded)
{
    // Two pair transforms that cancel: the bilinear path with weights 0 at
    // every pixel, also at the last column and row, whose right and lower
    // neighbours do not exist.
    for (const int bits : {8, 16}) {
        const int w = 23, h = 17, spp = 3;
        const PerspectiveTransform table[3] = {kIdentity, shift(1, 1), shift(-1, -1)};
        const int32_t order[3] = {0, 1, 2};
        const std::vector<uint8_t> stack = random_stack(3, w, h, spp, bits, 5);
        const size_t photoBytes = size_t(w) * h * spp * size_t(bits / 8);
        std::vector<uint8_t> out(photoBytes, 0xAB);
        ASSERT_EQ(tv::warp_photo_threaded(4, w, h, int64_t{w} * spp, w, h, spp, bits, 0, 0, 1, order, table, 2,
                                          int64_t{2} * w * h * spp, stack.data(), out.data()),
                  h);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), stack.begin() + std::ptrdiff_t(2 * photoBytes))) << bits;
    }
}

TEST(WarpPhotoRows, SameBytesForAnyThreadCountAndAnOutputLowerThanTheThreads)
{
    const int w = 300, h = 200, spp = 3;
    const PerspectiveTransform table[2] = {kIdentity, turn(1.5, 150, 100, 0.3f, -0.2f)};
    const int32_t order[2] = {0, 1};
    const std::vector<uint8_t> stack = random_stack(2, w, h, spp, 16, 9);
    const int outW = 280, outH = 180;
    const size_t rowBytes = size_t(outW) * spp * 2;
    std::vector<uint8_t> one(rowBytes * outH), many(rowBytes * outH, 1), low(rowBytes * 3, 2);
    const int64_t offset = int64_t{w} * h * spp;
    ASSERT_EQ(tv::warp_photo_threaded(1, w, h, int64_t{w} * spp, outW, outH, spp, 16, -7, -9, 1, order, table, 1,
                                      offset, stack.data(), one.data()),
              outH);
    ASSERT_EQ(tv::warp_photo_threaded(8, w, h, int64_t{w} * spp, outW, outH, spp, 16, -7, -9, 1, order, table, 1,
                                      offset, stack.data(), many.data()),
              outH);
    EXPECT_TRUE(one == many);
    ASSERT_EQ(tv::warp_photo_threaded(8, w, h, int64_t{w} * spp, outW, 3, spp, 16, -7, -9, 1, order, table, 1, offset,
                                      stack.data(), low.data()),
              3);
    EXPECT_TRUE(std::equal(low.begin(), low.end(), one.begin()));
    // The rows entry writes from the first row it is given.
    std::vector<uint8_t> band(rowBytes * 5);
    ASSERT_EQ(tv::warp_photo_rows(w, h, int64_t{w} * spp, outW, 40, 45, spp, 16, -7, -9, 1, order, table, 1, offset,
                                  stack.data(), band.data()),
              45);
    EXPECT_TRUE(std::equal(band.begin(), band.end(), one.begin() + std::ptrdiff_t(40 * rowBytes)));
    EXPECT_EQ(tv::warp_photo_rows(w, h, int64_t{w} * spp, outW, 40, 45, spp, 12, -7, -9, 1, order, table, 1, offset,
                                  stack.data(), band.data()),
              0);
}

// ---------------------------------------------------------------------------
// The crop

TEST(FindCommonCrop, FitOfATurnedPhotoStaysInsideAndBeatsTheBounds)
{
    const int w = 600, h = 400;
    const PerspectiveTransform table[2] = {kIdentity, turn(2.0, 300, 200)};
    const int32_t order[2] = {0, 1};
    tv::CommonCrop crop;
    ASSERT_EQ(tv::find_common_crop(1, 2, w, h, table, order, &crop), 1);
    EXPECT_EQ(crop.abandoned, 0);
    // Bounds alone cut away both corners' reach on every side.
    EXPECT_GT(crop.boundsWidth, 0);
    EXPECT_GE(double(crop.width) * crop.height, double(crop.boundsWidth) * crop.boundsHeight);
    const tv::CropFitData data{w, h, 2, table, order};
    double residuals[9];
    tv::crop_rect_residuals(crop.fit, 9, &data, residuals, nullptr);
    double outside = 0.0;
    for (int k = 0; k < 8; ++k)
        outside += residuals[k];
    EXPECT_LT(outside, 0.01);
    std::printf("bounds %d x %d, fit %.3f x %.3f at (%.3f, %.3f), taken %d, crop %d x %d\n", crop.boundsWidth,
                crop.boundsHeight, crop.fit[2], crop.fit[3], -crop.fit[0], -crop.fit[1], crop.fitTaken, crop.width,
                crop.height);
}

TEST(WarpAndCropPhotos, CropKeepingTooLittleLeavesThePhotosAsTheyWere)
{
    // A pair transform that would cut 75 % of the width.
    const int n = 2, w = 40, h = 30, spp = 3;
    const PerspectiveTransform table[2] = {kIdentity, shift(30, 0)};
    const int32_t order[2] = {0, 1};
    const std::vector<uint8_t> before = random_stack(n, w, h, spp, 8, 3);
    std::vector<uint8_t> stack = before;
    int32_t frame[2] = {0, 0};
    const tv::PhotoTransforms transforms{1, table, order};
    EXPECT_EQ(tv::warp_and_crop_photos(2, transforms, n, w, h, spp, 8, frame, stack.data(), nullptr), 0);
    EXPECT_EQ(frame[0], w);
    EXPECT_EQ(frame[1], h);
    EXPECT_TRUE(stack == before);
    tv::CommonCrop crop;
    tv::find_common_crop(1, n, w, h, table, order, &crop);
    EXPECT_EQ(crop.abandoned, 1);
    EXPECT_EQ(crop.loX, 0.0f);
    EXPECT_EQ(crop.hiX, 0.0f);
}

TEST(WarpAndCropPhotos, BadArgumentsWriteNothing)
{
    const PerspectiveTransform table[2] = {kIdentity, shift(3, 0)};
    const int32_t order[2] = {0, 1};
    std::vector<uint8_t> stack = random_stack(2, 20, 10, 3, 8, 1);
    const std::vector<uint8_t> before = stack;
    int32_t frame[2] = {-3, -4};
    const tv::PhotoTransforms transforms{1, table, order};
    EXPECT_EQ(tv::warp_and_crop_photos(2, transforms, 0, 20, 10, 3, 8, frame, stack.data(), nullptr), -1);
    EXPECT_EQ(tv::warp_and_crop_photos(2, transforms, 2, 20, 0, 3, 8, frame, stack.data(), nullptr), -1);
    EXPECT_EQ(tv::warp_and_crop_photos(2, tv::PhotoTransforms{1, nullptr, order}, 2, 20, 10, 3, 8, frame, stack.data(),
                                       nullptr),
              -1);
    EXPECT_EQ(tv::warp_and_crop_photos(2, transforms, 2, 20, 10, 3, 32, frame, stack.data(), nullptr), -2);
    EXPECT_EQ(frame[0], -3);
    EXPECT_EQ(frame[1], -4);
    EXPECT_TRUE(stack == before);
}

// ---------------------------------------------------------------------------
// Back to the source photos' shape

struct RatioCase {
    const char* name;
    int n;
    int sourceW, sourceH;
    int alignedW, alignedH;
    int spp, bits;
    int32_t result;
    int newW, newH;
};

void PrintTo(const RatioCase& c, std::ostream* os) { *os << c.name; }

class CropToSourceRatio : public ::testing::TestWithParam<RatioCase> {};

TEST_P(CropToSourceRatio, CutAtTheTopLeftAndPacked)
{
    const RatioCase& c = GetParam();
    const int n = c.n;
    const std::vector<uint8_t> before = random_stack(n, c.alignedW, c.alignedH, c.spp, c.bits, 21);
    std::vector<uint8_t> stack = before;
    int32_t frame[2] = {c.alignedW, c.alignedH};
    ASSERT_EQ(tv::crop_aligned_to_source_ratio(n, c.sourceW, c.sourceH, c.spp, c.bits, frame, stack.data()), c.result);
    ASSERT_EQ(frame[0], c.newW);
    ASSERT_EQ(frame[1], c.newH);
    // Every sample of every kept pixel, however many a pixel has.
    const size_t bytes = size_t(c.bits / 8);
    const size_t oldRow = size_t(c.alignedW) * c.spp * bytes, newRow = size_t(c.newW) * c.spp * bytes;
    bool same = true;
    for (int p = 0; p < n && same; ++p)
        for (int y = 0; y < c.newH && same; ++y) {
            const auto from = before.begin() + std::ptrdiff_t((size_t(p) * c.alignedH + size_t(y)) * oldRow);
            same = std::equal(from, from + std::ptrdiff_t(newRow),
                              stack.begin() + std::ptrdiff_t((size_t(p) * c.newH + size_t(y)) * newRow));
        }
    EXPECT_TRUE(same);
}

INSTANTIATE_TEST_SUITE_P(
    Align, CropToSourceRatio,
    ::testing::Values(
        // Keys 150 and 151: the aligned photos are relatively wider.
        RatioCase{"Wider", 1, 3000, 2000, 2950, 1960, 3, 8, 2940, 2940, 1960},
        // Keys 150 and 146: relatively taller, the height goes.
        RatioCase{"Taller16Bit", 3, 300, 200, 290, 199, 3, 16, 290, 290, 193},
        RatioCase{"FourSamples", 2, 300, 200, 295, 196, 4, 8, 294, 294, 196},
        // Equal keys change nothing.
        RatioCase{"SameShape", 2, 300, 200, 297, 198, 3, 8, 0, 297, 198},
        // A new side below 5 pixels is not cut.
        RatioCase{"TooSmall", 2, 300, 20, 30, 6, 3, 8, 0, 30, 6}),
    [](const ::testing::TestParamInfo<RatioCase>& c) { return std::string(c.param.name); });

} // namespace
