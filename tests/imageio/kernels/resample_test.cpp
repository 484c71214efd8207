#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using namespace tv;

namespace {

template <typename T>
std::vector<T> random_samples(size_t n, uint32_t seed, int top)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, top);
    std::vector<T> v(n);
    for (auto& s : v)
        s = static_cast<T>(d(rng));
    return v;
}

// Same size: every pixel but the last row and column is the source's; those
// repeat the row and column before them (never the source's edge).
template <typename T>
void expect_same_size_copy(int32_t code, int top)
{
    constexpr int W = 7, H = 5, S = 3;
    const auto src = random_samples<T>(W * H * S, 41, top);
    std::vector<T> dst(W * H * S, 0);
    ASSERT_EQ(resample_bilinear(W, H, W * S, W, H, W * S, S, code, src.data(), dst.data()), H - 1);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < S; ++c) {
                const int sx = x == W - 1 ? W - 2 : x;
                const int sy = y == H - 1 ? H - 2 : y;
                ASSERT_EQ(dst[(y * W + x) * S + c], src[(sy * W + sx) * S + c])
                    << "code " << code << " at " << x << "," << y << "," << c;
            }
}

TEST(ResampleBilinear, SameSizeCopiesExceptTheRepeatedLastRowAndColumn)
{
    expect_same_size_copy<uint8_t>(kResampleU8, 255);
    expect_same_size_copy<uint16_t>(kResampleU16, 65535);
    expect_same_size_copy<float>(kResampleFloat, 1000);
}

TEST(ResampleBilinear, WorkedValues)
{
    // 4 x 4 -> 2 x 2: (0, 0) read with weight 1, the rest are edge copies.
    std::vector<uint8_t> src4(16);
    for (int i = 0; i < 16; ++i)
        src4[static_cast<size_t>(i)] = static_cast<uint8_t>(10 + i);
    std::vector<uint8_t> dst4(4, 0);
    EXPECT_EQ(resample_bilinear(4, 4, 4, 2, 2, 2, 1, kResampleU8, src4.data(), dst4.data()), 1);
    EXPECT_EQ(dst4, std::vector<uint8_t>(4, 10));

    // 6 x 2 -> 4 x 2: column 1 samples x = 1.5 between 0 and 255: 127.5 truncated.
    const std::vector<uint8_t> src6 = {9, 0, 255, 255, 255, 255, 9, 0, 255, 255, 255, 255};
    std::vector<uint8_t> dst6(8, 1);
    EXPECT_EQ(resample_area(6, 2, 6, 4, 2, 4, 1, kResampleU8, src6.data(), dst6.data()), 1);
    EXPECT_EQ(dst6, (std::vector<uint8_t>{9, 127, 255, 255, 9, 127, 255, 255}));
}

TEST(ResampleBilinear, HighByteModeIsChosenByCodeNeverByTheDestination)
{
    const std::vector<uint16_t> src = {0x1234, 0xABCD, 0x00FF, 0xFF00, 0x8000, 0x7FFF,
                                       0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606};
    // Code 16 into a destination whose first byte happens to be 0xA8 (the
    // old in-band marker) still writes 16-bit samples.
    std::vector<uint16_t> zeroed(12, 0), marked(12, 0x00A8);
    ASSERT_EQ(resample_bilinear(4, 3, 4, 4, 3, 4, 1, kResampleU16, src.data(), zeroed.data()), 2);
    ASSERT_EQ(resample_bilinear(4, 3, 4, 4, 3, 4, 1, kResampleU16, src.data(), marked.data()), 2);
    EXPECT_EQ(zeroed, marked);
    EXPECT_EQ(zeroed[1], 0xABCD);

    std::vector<uint8_t> bytes(12, 0);
    ASSERT_EQ(resample_bilinear(4, 3, 4, 4, 3, 4, 1, kResampleU16HighByte, src.data(), bytes.data()), 2);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x12, 0xAB, 0x00, 0x00, 0x80, 0x7F, 0x01, 0x01, 0x80,
                                           0x7F, 0x01, 0x01}));
}

// RgbePlanarRows of one row: R plane, G plane, B plane, E plane.
std::vector<uint8_t> planar_row(const std::vector<RgbeBytes>& px)
{
    const size_t w = px.size();
    std::vector<uint8_t> row(4 * w);
    for (size_t x = 0; x < w; ++x) {
        row[x] = px[x].r;
        row[w + x] = px[x].g;
        row[2 * w + x] = px[x].b;
        row[3 * w + x] = px[x].e;
    }
    return row;
}

TEST(ResampleBilinear, RgbeBlackNeighboursAndAnInterpolatedOne)
{
    // Columns 1 and 2 hold 0.5 and 1.5 (mantissas under 2^(E - 136)):
    // halfway, column 1 of the 4-wide result is exactly 1.0 = 128 x 2^(129-136).
    // Column 2 reads only black pixels (exponent byte 0) whose mantissas
    // are not zero; column 0 a black one with weight 1.
    const auto row = planar_row({{200, 7, 9, 0}, {128, 64, 0, 128}, {192, 96, 0, 129}, {50, 60, 70, 0},
                                 {1, 2, 3, 0}, {0, 0, 0, 0}});
    std::vector<uint8_t> src = row;
    src.insert(src.end(), row.begin(), row.end());
    std::vector<uint8_t> dst(4 * 4 * 2, 0xEE);
    ASSERT_EQ(resample_bilinear(6, 2, 0, 4, 2, 0, 3, kResampleRgbe, src.data(), dst.data()), 1);
    const int w = 4;
    for (int x : {0, 2})
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(dst[k * w + x], 0) << "black pixel " << x << " plane " << k;
    EXPECT_EQ(dst[1], 128);
    EXPECT_EQ(dst[w + 1], 64);
    EXPECT_EQ(dst[2 * w + 1], 0);
    EXPECT_EQ(dst[3 * w + 1], 129);
    // Second row and last column are edge copies of all four planes.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(dst[k * w + 3], dst[k * w + 2]);
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(dst[4 * w + k * w + x], dst[k * w + x]);
    }

    // Floats into RgbePlanarRows: the same 1.0 from 0.5 and 1.5.
    const std::vector<float> f = {0, 0, 0, 0.5f, 0.25f, 0, 1.5f, 0.75f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<float> f2 = f;
    f2.insert(f2.end(), f.begin(), f.end());
    std::vector<uint8_t> out(4 * 4 * 2, 0xEE);
    ASSERT_EQ(resample_bilinear(6, 2, 18, 4, 2, 0, 3, kResampleFloatToRgbe, f2.data(), out.data()), 1);
    EXPECT_EQ(out[1], 128);
    EXPECT_EQ(out[w + 1], 64);
    EXPECT_EQ(out[3 * w + 1], 129);
    EXPECT_EQ(out[3 * w], 0);
}

TEST(ResampleBilinear, RefusalsLeaveTheDestinationUntouched)
{
    const std::vector<uint8_t> src(6 * 6 * 3, 50);
    struct Case {
        int32_t srcW, srcH, dstW, dstH, srcRow, spp, code, expected;
    };
    const Case cases[] = {
        {6, 6, 3, 3, 18, 3, 24, 0},  // unknown sample type code
        {6, 6, 3, 3, 18, 3, 0, 0},
        {6, 6, 1, 3, 18, 3, 8, -1},  // destination narrower than 2
        {6, 6, 3, 1, 18, 3, 8, -1},  // destination lower than 2
        {0, 6, 3, 3, 18, 3, 8, -1},  // empty source
        {6, 6, 3, 3, 17, 3, 8, -1},  // source row shorter than its pixels
        {6, 6, 3, 3, 18, 0, 8, -1},  // no samples
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> dst(64, 0xA5);
        EXPECT_EQ(resample_bilinear(c.srcW, c.srcH, c.srcRow, c.dstW, c.dstH, c.dstW * 3, c.spp, c.code,
                                    src.data(), dst.data()),
                  c.expected)
            << "code " << c.code << " dst " << c.dstW << "x" << c.dstH;
        EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xA5));
    }
    std::vector<uint8_t> dst(64, 0xA5);
    EXPECT_EQ(resample_bilinear(6, 6, 18, 3, 3, 9, 3, kResampleU8, nullptr, dst.data()), -1);
    EXPECT_EQ(resample_bilinear(6, 6, 18, 3, 3, 9, 3, kResampleU8, src.data(), nullptr), -1);
}

// Enlarging by two or more used to read one pixel past the source; the
// neighbour is now clamped. Exact-size heap buffers let AddressSanitizer see
// any stray read.
TEST(ResampleBilinear, EnlargingClampsToTheLastSourcePixel)
{
    const std::vector<uint8_t> ramp = {0, 100};
    std::vector<uint8_t> wide(4 * 2, 0);
    ASSERT_EQ(resample_bilinear(2, 1, 2, 4, 2, 4, 1, kResampleU8, ramp.data(), wide.data()), 1);
    // x = 0, 0.5, 1.0 (neighbour clamped to column 1), then the edge copy.
    EXPECT_EQ(wide, (std::vector<uint8_t>{0, 50, 100, 100, 0, 50, 100, 100}));

    const auto src = random_samples<uint8_t>(10 * 10 * 3, 7, 255);
    std::vector<uint8_t> big(25 * 25 * 3, 0);
    EXPECT_EQ(resample_bilinear(10, 10, 30, 25, 25, 75, 3, kResampleU8, src.data(), big.data()), 24);
    const auto f = random_samples<float>(10 * 10 * 3, 8, 100);
    std::vector<float> bigf(25 * 25 * 3, 0.0f);
    EXPECT_EQ(resample_bilinear(10, 10, 30, 25, 25, 75, 3, kResampleFloat, f.data(), bigf.data()), 24);
    const auto rgbe = random_samples<uint8_t>(10 * 10 * 4, 9, 255);
    std::vector<uint8_t> bigr(25 * 25 * 4, 0);
    EXPECT_EQ(resample_bilinear(10, 10, 0, 25, 25, 0, 3, kResampleRgbe, rgbe.data(), bigr.data()), 24);
}

TEST(ResampleBilinear, FourSamplesCarryTheFirstMiddleAndLast)
{
    // 4 samples: channels 0, 1 and 3 are carried; sample 2 of the
    // destination keeps what it held.
    const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> dst(16, 0xCC);
    ASSERT_EQ(resample_bilinear(2, 2, 8, 2, 2, 8, 4, kResampleU8, src.data(), dst.data()), 1);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(dst[static_cast<size_t>(p * 4)], 1);
        EXPECT_EQ(dst[static_cast<size_t>(p * 4 + 1)], 2);
        EXPECT_EQ(dst[static_cast<size_t>(p * 4 + 2)], 0xCC);
        EXPECT_EQ(dst[static_cast<size_t>(p * 4 + 3)], 4);
    }
}

TEST(ResampleBilinear, OutputDoesNotDependOnTheThreadCount)
{
    constexpr int W = 1531, H = 1021, DW = 613, DH = 509;
    const auto src = random_samples<uint8_t>(size_t{W} * H * 3, 11, 255);
    const auto rgbe = random_samples<uint8_t>(size_t{W} * H * 4, 12, 255);
    struct Case {
        int32_t code;
        const std::vector<uint8_t>* src;
        size_t dstBytes;
    };
    const Case cases[] = {{kResampleU8, &src, size_t{DW} * DH * 3}, {kResampleRgbe, &rgbe, size_t{DW} * DH * 4}};
    for (const auto& c : cases) {
        std::vector<uint8_t> one(c.dstBytes, 0), many(c.dstBytes, 0), odd(c.dstBytes, 0);
        ASSERT_EQ(resample_bilinear_threads(W, H, W * 3, DW, DH, DW * 3, 3, c.code, c.src->data(), one.data(), 1), DH - 1);
        ASSERT_EQ(resample_bilinear_threads(W, H, W * 3, DW, DH, DW * 3, 3, c.code, c.src->data(), many.data(), 8), DH - 1);
        ASSERT_EQ(resample_bilinear_threads(W, H, W * 3, DW, DH, DW * 3, 3, c.code, c.src->data(), odd.data(), 7), DH - 1);
        EXPECT_TRUE(one == many) << "code " << c.code;
        EXPECT_TRUE(one == odd) << "code " << c.code;
    }
}

} // namespace
