#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace tv;

namespace {

// The 3 x 2 image with rows (a b c) and (d e f), pixels numbered 0..5.
struct RotationCase {
    int32_t angle;
    std::vector<int> order; // source pixel of each destination pixel, 2 wide x 3 high
};

const RotationCase kRotations[] = {
    {90, {3, 0, 4, 1, 5, 2}},  // (d a), (e b), (f c)
    {270, {2, 5, 1, 4, 0, 3}}, // (c f), (b e), (a d)
    {-90, {0, 3, 1, 4, 2, 5}}, // (a d), (b e), (c f)
};

TEST(RotateImage90, ThreeByTwoGoldensInEveryLayout)
{
    for (const auto& rc : kRotations) {
        // 8-bit, one sample.
        const std::vector<uint8_t> g8 = {'a', 'b', 'c', 'd', 'e', 'f'};
        std::vector<uint8_t> o8(6, 0);
        EXPECT_EQ(rotate_image_90(rc.angle, 3, 2, 1, 8, g8.data(), o8.data()), 3);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(o8[static_cast<size_t>(i)], g8[static_cast<size_t>(rc.order[static_cast<size_t>(i)])])
                << "angle " << rc.angle;

        // 16-bit RGB: sample c of pixel p holds 1000 p + c.
        std::vector<uint16_t> s16(18), o16(18, 0);
        for (int p = 0; p < 6; ++p)
            for (int c = 0; c < 3; ++c)
                s16[static_cast<size_t>(p * 3 + c)] = static_cast<uint16_t>(1000 * p + c + 40000);
        EXPECT_EQ(rotate_image_90(rc.angle, 3, 2, 3, 16, s16.data(), o16.data()), 3);
        for (int i = 0; i < 6; ++i)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(o16[static_cast<size_t>(i * 3 + c)],
                          s16[static_cast<size_t>(rc.order[static_cast<size_t>(i)] * 3 + c)]);

        // RgbePlanarRows: plane k of pixel p holds 10 p + k; rows of 4 x width.
        std::vector<uint8_t> sr(24), orr(24, 0);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                for (int k = 0; k < 4; ++k)
                    sr[static_cast<size_t>(y * 12 + k * 3 + x)] = static_cast<uint8_t>(10 * (y * 3 + x) + k);
        EXPECT_EQ(rotate_image_90(rc.angle, 3, 2, 3, 32, sr.data(), orr.data()), 3);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 2; ++x)
                for (int k = 0; k < 4; ++k)
                    EXPECT_EQ(orr[static_cast<size_t>(y * 8 + k * 2 + x)],
                              10 * rc.order[static_cast<size_t>(y * 2 + x)] + k)
                        << "angle " << rc.angle << " plane " << k;
    }
}

TEST(RotateImage90, RefusalsWriteNothing)
{
    const std::vector<uint8_t> src(6, 7);
    std::vector<uint8_t> dst(6, 0xA5);
    EXPECT_EQ(rotate_image_90(90, 0, 2, 1, 8, src.data(), dst.data()), 0);
    EXPECT_EQ(rotate_image_90(180, 3, 2, 1, 8, src.data(), dst.data()), -1);
    EXPECT_EQ(rotate_image_90(90, 3, 2, 1, 24, src.data(), dst.data()), -1);
    EXPECT_EQ(rotate_image_90(90, 3, 2, 1, 8, src.data(), nullptr), -1);
    EXPECT_EQ(dst, std::vector<uint8_t>(6, 0xA5));
}

// A 10 x 10 RGB 8-bit source whose sample c of pixel (x, y) is 10 y + x + 100 c.
std::vector<uint8_t> numbered(int spp)
{
    std::vector<uint8_t> v(static_cast<size_t>(100 * spp));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            for (int c = 0; c < spp; ++c)
                v[static_cast<size_t>((y * 10 + x) * spp + c)] = static_cast<uint8_t>(10 * y + x + 50 * c);
    return v;
}

TEST(CropImage, ResultTable)
{
    const auto src = numbered(3);
    struct Case {
        const char* what;
        int32_t srcW, srcH, cw, ch, cx, cy, bits, expected;
    };
    const Case cases[] = {
        {"crop width 4", 10, 10, 4, 5, 0, 0, 8, -1},
        {"source height 4", 10, 4, 5, 5, 0, 0, 8, -1},
        {"x at the width", 10, 10, 5, 5, 10, 0, 8, -2},
        {"negative y", 10, 10, 5, 5, 0, -1, 8, -2},
        {"past the right edge", 10, 10, 6, 5, 5, 0, 8, -2},
        {"past the bottom edge", 10, 10, 5, 6, 0, 5, 8, -2},
        {"unknown bit count", 10, 10, 5, 5, 0, 0, 24, 0},
        {"inside", 10, 10, 5, 6, 5, 4, 8, 6},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> dst(400, 0xA5);
        EXPECT_EQ(crop_image(1, c.srcW, c.srcH, 3, c.srcW * 3, c.bits, c.cw, c.ch, c.cx, c.cy, src.data(),
                             dst.data()),
                  c.expected)
            << c.what;
        if (c.expected <= 0) {
            EXPECT_EQ(dst, std::vector<uint8_t>(400, 0xA5)) << c.what;
        }
    }
    // The whole 5 x 5 image at the origin is copied as it is.
    std::vector<uint8_t> five(75);
    for (size_t i = 0; i < five.size(); ++i)
        five[i] = static_cast<uint8_t>(i * 3);
    std::vector<uint8_t> out(75, 0);
    EXPECT_EQ(crop_image(1, 5, 5, 3, 15, 8, 5, 5, 0, 0, five.data(), out.data()), 5);
    EXPECT_EQ(out, five);
}

TEST(CropImage, FourSamplesLeaveSampleTwoAndRgbePlanesFollowTheRectangle)
{
    const auto src = numbered(4);
    std::vector<uint8_t> dst(5 * 5 * 4, 0xEE);
    ASSERT_EQ(crop_image(1, 10, 10, 4, 40, 8, 5, 5, 3, 2, src.data(), dst.data()), 5);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            const uint8_t* p = &dst[static_cast<size_t>((r * 5 + c) * 4)];
            const int v = 10 * (2 + r) + 3 + c;
            EXPECT_EQ(p[0], v);
            EXPECT_EQ(p[1], v + 50);
            EXPECT_EQ(p[2], 0xEE);
            EXPECT_EQ(p[3], v + 150);
        }

    // RgbePlanarRows 8 x 6: plane k of (x, y) = 40 k + 8 y + x (mod 256).
    std::vector<uint8_t> rgbe(4 * 8 * 6);
    for (int y = 0; y < 6; ++y)
        for (int k = 0; k < 4; ++k)
            for (int x = 0; x < 8; ++x)
                rgbe[static_cast<size_t>(y * 32 + k * 8 + x)] = static_cast<uint8_t>(40 * k + 8 * y + x);
    std::vector<uint8_t> out(4 * 5 * 5, 0);
    ASSERT_EQ(crop_image(1, 8, 6, 0, 0, 32, 5, 5, 2, 1, rgbe.data(), out.data()), 5);
    for (int r = 0; r < 5; ++r)
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 5; ++c)
                EXPECT_EQ(out[static_cast<size_t>(r * 20 + k * 5 + c)], 40 * k + 8 * (r + 1) + c + 2);
}

TEST(CropImage, MaskCropOnlySetsBits)
{
    // 8 x 8 mask with the main diagonal set; crop 5 x 5 at (2, 2) into a
    // destination whose last byte already holds set bits.
    std::vector<uint8_t> mask(8, 0);
    for (int i = 0; i < 8; ++i)
        mask[static_cast<size_t>(i)] = static_cast<uint8_t>(0x80u >> i);
    std::vector<uint8_t> out(4, 0);
    out[3] = 0x7F; // bits 25..31 lie beyond the 25 pixels
    ASSERT_EQ(crop_image(1, 8, 8, 1, 0, 1, 5, 5, 2, 2, mask.data(), out.data()), 5);
    std::vector<uint8_t> expected(4, 0);
    for (int i = 0; i < 5; ++i) {
        const int bit = i * 5 + i;
        expected[static_cast<size_t>(bit >> 3)] |= static_cast<uint8_t>(0x80u >> (bit & 7));
    }
    expected[3] |= 0x7F;
    EXPECT_EQ(out, expected);
}

TEST(CropImage, StackOfSixteenBitImagesBecomesBytes)
{
    // Two 8 x 40 grey 16-bit images; sample (x, y) of image k = (k + 1, 4 y + x)
    // as high and low byte.
    constexpr int W = 8, H = 40;
    std::vector<uint16_t> src(static_cast<size_t>(2 * W * H));
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                src[static_cast<size_t>(k * W * H + y * W + x)] =
                    static_cast<uint16_t>(((4 * y + x + 16 * k) << 8) | 0x77);
    std::vector<uint8_t> dst(2 * 5 * 20, 0);
    ASSERT_EQ(crop_image(2, W, H, 1, W, 16, 5, 20, 1, 10, src.data(), dst.data()), 30);
    for (int k = 0; k < 2; ++k)
        for (int r = 0; r < 20; ++r)
            for (int c = 0; c < 5; ++c)
                EXPECT_EQ(dst[static_cast<size_t>(k * 100 + r * 5 + c)], (4 * (10 + r) + 1 + c + 16 * k) & 0xFF);
    std::vector<uint8_t> untouched(16, 0xA5);
    EXPECT_EQ(crop_image(2, W, H, 1, W, 32, 5, 5, 0, 0, src.data(), untouched.data()), 0);
    EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0xA5));
}

TEST(IsNotCode12Or13, OnlyTwelveAndThirteenAreFalse)
{
    for (int32_t code : {-1, 0, 1, 4, 10, 11, 14, 15, 1213})
        EXPECT_TRUE(is_not_code_12_or_13(code)) << code;
    EXPECT_FALSE(is_not_code_12_or_13(12));
    EXPECT_FALSE(is_not_code_12_or_13(13));
}

// The 3 x 2 image (a b c) over (d e f), pixels 0..5, shown in each Exif
// orientation; worked out by hand from where the stored top row and left
// column belong.
struct ExifCase {
    int32_t orientation;
    int dstWidth;
    std::vector<int> order; // source pixel of each destination pixel, row by row
};

const ExifCase kExifCases[] = {
    {1, 3, {0, 1, 2, 3, 4, 5}}, // (a b c), (d e f)
    {2, 3, {2, 1, 0, 5, 4, 3}}, // (c b a), (f e d)
    {3, 3, {5, 4, 3, 2, 1, 0}}, // (f e d), (c b a)
    {4, 3, {3, 4, 5, 0, 1, 2}}, // (d e f), (a b c)
    {5, 2, {0, 3, 1, 4, 2, 5}}, // (a d), (b e), (c f)
    {6, 2, {3, 0, 4, 1, 5, 2}}, // (d a), (e b), (f c)
    {7, 2, {5, 2, 4, 1, 3, 0}}, // (f c), (e b), (d a)
    {8, 2, {2, 5, 1, 4, 0, 3}}, // (c f), (b e), (a d)
};

TEST(CopyExifOriented8bit, ThreeByTwoGoldensInOneAndThreeSamples)
{
    for (const auto& ec : kExifCases) {
        const int dstHeight = 6 / ec.dstWidth;
        for (int spp : {1, 3}) {
            // Sample c of pixel p holds 10 p + c + 1.
            std::vector<uint8_t> src(static_cast<size_t>(6 * spp)), dst(src.size(), 0);
            for (int p = 0; p < 6; ++p)
                for (int c = 0; c < spp; ++c)
                    src[static_cast<size_t>(p * spp + c)] = static_cast<uint8_t>(10 * p + c + 1);
            ASSERT_EQ(copy_exif_oriented_8bit(ec.orientation, 3, 2, spp, src.data(), dst.data()), dstHeight)
                << "orientation " << ec.orientation;
            for (int i = 0; i < 6; ++i)
                for (int c = 0; c < spp; ++c)
                    EXPECT_EQ(dst[static_cast<size_t>(i * spp + c)],
                              src[static_cast<size_t>(ec.order[static_cast<size_t>(i)] * spp + c)])
                        << "orientation " << ec.orientation << " samples " << spp << " pixel " << i;
        }
    }
}

TEST(CopyExifOriented8bit, InversesRestoreAndQuarterTurnsMatchTheOtherRotations)
{
    // 7 x 5 RGB, every sample different enough to catch a misplaced pixel.
    const int w = 7, h = 5;
    std::vector<uint8_t> src(static_cast<size_t>(w * h * 3));
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i * 7 + 3);
    const int inverse[9] = {0, 1, 2, 3, 4, 5, 8, 7, 6};
    for (int o = 1; o <= 8; ++o) {
        std::vector<uint8_t> shown(src.size()), back(src.size());
        const int32_t dh = copy_exif_oriented_8bit(o, w, h, 3, src.data(), shown.data());
        ASSERT_EQ(dh, o >= 5 ? w : h);
        const int32_t dw = o >= 5 ? h : w;
        ASSERT_EQ(copy_exif_oriented_8bit(inverse[o], dw, dh, 3, shown.data(), back.data()), h);
        EXPECT_EQ(back, src) << "orientation " << o;
    }
    std::vector<uint8_t> ours(src.size()), theirs(src.size());
    ASSERT_GT(copy_exif_oriented_8bit(6, w, h, 3, src.data(), ours.data()), 0);
    ASSERT_GT(rotate_image_90(90, w, h, 3, 8, src.data(), theirs.data()), 0);
    EXPECT_EQ(ours, theirs);
    ASSERT_GT(copy_exif_oriented_8bit(8, w, h, 3, src.data(), ours.data()), 0);
    ASSERT_GT(copy_oriented_rgb8(5, w, h, 3, src.data(), theirs.data()), 0);
    EXPECT_EQ(ours, theirs);
}

TEST(CopyExifOriented8bit, RefusalsWriteNothing)
{
    const std::vector<uint8_t> src(6, 7);
    std::vector<uint8_t> dst(6, 0xA5);
    EXPECT_EQ(copy_exif_oriented_8bit(0, 3, 2, 1, src.data(), dst.data()), -1);
    EXPECT_EQ(copy_exif_oriented_8bit(9, 3, 2, 1, src.data(), dst.data()), -1);
    EXPECT_EQ(copy_exif_oriented_8bit(3, 3, 1, 2, src.data(), dst.data()), -1);
    EXPECT_EQ(copy_exif_oriented_8bit(3, 3, 2, 1, nullptr, dst.data()), -1);
    EXPECT_EQ(copy_exif_oriented_8bit(3, 3, 2, 1, src.data(), nullptr), -1);
    EXPECT_EQ(copy_exif_oriented_8bit(3, 0, 2, 1, src.data(), dst.data()), 0);
    EXPECT_EQ(copy_exif_oriented_8bit(6, 3, -1, 1, src.data(), dst.data()), 0);
    EXPECT_EQ(dst, std::vector<uint8_t>(6, 0xA5));
}

} // namespace
