// The bilinear level kernels of the second stage: the worked 2 x 2
// expansion, floor rounding of negative sums, the small and odd levels, a
// round trip through subtract and expand, and every size against a
// reference written from the table of parities.
#include "fusion/fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using namespace tv;

namespace {

int half(int n) { return n / 2 + n % 2; }

// E at fine (j, i), channel k, straight from the parity table.
template <class T>
int32_t reference_e(const std::vector<T>& coarse, int cw, int ch, int nc, bool wrap, int j, int i, int k)
{
    const int x = j / 2, y = i / 2;
    const int xr = x < cw - 1 ? x + 1 : (wrap ? 0 : x);
    const int yd = y < ch - 1 ? y + 1 : y;
    const auto c = [&](int cx, int cy) { return int32_t{coarse[static_cast<size_t>((cy * cw + cx) * nc + k)]}; };
    const bool iOdd = (i % 2) != 0, jOdd = (j % 2) != 0;
    if (!iOdd && !jOdd)
        return c(x, y);
    if (!iOdd)
        return (c(x, y) + c(xr, y)) >> 1;
    if (!jOdd)
        return (c(x, y) + c(x, yd)) >> 1;
    return (c(x, y) + c(xr, y) + c(x, yd) + c(xr, yd)) >> 2;
}

std::vector<int16_t> expand(const std::vector<int16_t>& coarse, int fw, int fh, int nc, int wrap)
{
    std::vector<int16_t> fine(static_cast<size_t>(fw * fh * nc), 12345);
    EXPECT_EQ(pyramid_expand16(fw, fh, half(fw), half(fh), nc, wrap, coarse.data(), fine.data()), fh);
    return fine;
}

TEST(LevelDifference, WorkedTwoByTwo)
{
    const std::vector<int16_t> coarse = {100, 200, 50, -40};
    EXPECT_EQ(expand(coarse, 4, 4, 1, 0), (std::vector<int16_t>{100, 150, 200, 200, //
                                                                 75, 77, 80, 80,     //
                                                                 50, 5, -40, -40,    //
                                                                 50, 5, -40, -40}));
    EXPECT_EQ(expand(coarse, 4, 4, 1, 1), (std::vector<int16_t>{100, 150, 200, 150, //
                                                                 75, 77, 80, 77,     //
                                                                 50, 5, -40, 5,      //
                                                                 50, 5, -40, 5}));
    // 3 and -6 average to -2: the shift rounds towards minus infinity.
    EXPECT_EQ(expand({3, -6}, 4, 1, 1, 0), (std::vector<int16_t>{3, -2, -6, -6}));
}

TEST(LevelDifference, SmallAndOddLevels)
{
    // 1 x 1: the coarse sample itself, or subtracted from the fine one.
    EXPECT_EQ(expand({-77}, 1, 1, 1, 1), (std::vector<int16_t>{-77}));
    std::vector<int16_t> fine = {1000};
    const std::vector<int16_t> one = {-77};
    EXPECT_EQ(laplacian_subtract16(1, 1, 1, 1, 1, 0, one.data(), fine.data()), 1);
    EXPECT_EQ(fine[0], 1077);
    // A 5-wide fine level reads coarse columns 0..2 only (the exact-size
    // buffer shows a read beyond under AddressSanitizer); three channels
    // use the same taps.
    const std::vector<int16_t> coarse3 = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    const std::vector<int16_t> e = expand(coarse3, 5, 1, 3, 0);
    EXPECT_EQ(std::vector<int16_t>(e.begin() + 12, e.end()), (std::vector<int16_t>{70, 80, 90}));
    EXPECT_EQ(std::vector<int16_t>(e.begin() + 3, e.begin() + 6), (std::vector<int16_t>{25, 35, 45}));
    // Sizes 0: nothing to do; two or four channels, or no coarse level:
    // refused, nothing touched.
    std::vector<int16_t> untouched(8, 9);
    EXPECT_EQ(pyramid_expand16(0, 4, 0, 2, 1, 0, coarse3.data(), untouched.data()), 4);
    EXPECT_EQ(pyramid_expand16(4, 0, 2, 0, 1, 0, coarse3.data(), untouched.data()), 0);
    EXPECT_EQ(laplacian_subtract16(2, 2, 1, 1, 2, 0, coarse3.data(), untouched.data()), -1);
    EXPECT_EQ(pyramid_expand16(2, 2, 1, 1, 4, 1, coarse3.data(), untouched.data()), -1);
    EXPECT_EQ(laplacian_subtract16(2, 2, 1, 1, 1, 0, nullptr, untouched.data()), -1);
    EXPECT_EQ(laplacian_subtract8to16(2, 2, 1, 1, 2, 0, nullptr, untouched.data()), -1);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](int16_t v) { return v == 9; }));
}

// A fine level holding 128 times the expansion of an 8-bit coarse level has
// an all-zero finest Laplacian level.
TEST(LevelDifference, EightBitLayerOfItsOwnExpansionGivesZero)
{
    std::mt19937 rng(3);
    const int fw = 9, fh = 7, nc = 3;
    std::vector<uint8_t> coarse8(static_cast<size_t>(half(fw) * half(fh) * nc));
    for (auto& v : coarse8)
        v = static_cast<uint8_t>(rng());
    const std::vector<int16_t> coarse16(coarse8.begin(), coarse8.end());
    for (int wrap : {0, 1}) {
        std::vector<int16_t> fine = expand(coarse16, fw, fh, nc, wrap);
        for (auto& v : fine)
            v = static_cast<int16_t>(v * 128);
        EXPECT_EQ(laplacian_subtract8to16(fw, fh, half(fw), half(fh), nc, wrap, coarse8.data(), fine.data()), fh);
        EXPECT_TRUE(std::all_of(fine.begin(), fine.end(), [](int16_t v) { return v == 0; }));
    }
}

// Every fine size 1..9 x 1..9, one and three channels, wrap off and on:
// each kernel against the reference (values from the whole 16-bit range, so
// the storage wraps modulo 2^16), and subtract followed by adding the
// expansion restores the fine level exactly.
TEST(LevelDifference, EverySizeMatchesReferenceAndRoundTrips)
{
    std::mt19937 rng(12);
    for (int nc : {1, 3})
        for (int wrap : {0, 1})
            for (int fh = 1; fh <= 9; ++fh)
                for (int fw = 1; fw <= 9; ++fw) {
                    const int cw = half(fw), ch = half(fh);
                    std::vector<int16_t> coarse(static_cast<size_t>(cw * ch * nc));
                    std::vector<uint8_t> coarse8(coarse.size());
                    std::vector<int16_t> fine(static_cast<size_t>(fw * fh * nc));
                    for (auto& v : coarse)
                        v = static_cast<int16_t>(rng());
                    for (auto& v : coarse8)
                        v = static_cast<uint8_t>(rng());
                    for (auto& v : fine)
                        v = static_cast<int16_t>(rng());

                    std::vector<int16_t> sub = fine, sub8 = fine, expanded(fine.size());
                    ASSERT_EQ(laplacian_subtract16(fw, fh, cw, ch, nc, wrap, coarse.data(), sub.data()), fh);
                    ASSERT_EQ(laplacian_subtract8to16(fw, fh, cw, ch, nc, wrap, coarse8.data(), sub8.data()), fh);
                    ASSERT_EQ(pyramid_expand16(fw, fh, cw, ch, nc, wrap, coarse.data(), expanded.data()), fh);
                    for (int i = 0; i < fh; ++i)
                        for (int j = 0; j < fw; ++j)
                            for (int k = 0; k < nc; ++k) {
                                const size_t s = static_cast<size_t>((i * fw + j) * nc + k);
                                const int32_t e = reference_e(coarse, cw, ch, nc, wrap != 0, j, i, k);
                                const int32_t e8 = reference_e(coarse8, cw, ch, nc, wrap != 0, j, i, k);
                                ASSERT_EQ(expanded[s], static_cast<int16_t>(e)) << fw << "x" << fh;
                                ASSERT_EQ(sub[s], static_cast<int16_t>(fine[s] - e)) << fw << "x" << fh;
                                ASSERT_EQ(sub8[s], static_cast<int16_t>(fine[s] - 128 * e8)) << fw << "x" << fh;
                                ASSERT_EQ(static_cast<int16_t>(sub[s] + expanded[s]), fine[s]);
                            }
                }
}

// The row-split forms give the plain forms' bytes for any thread count.
TEST(LevelDifference, ThreadedFormsMatch)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> value(-20000, 20000);
    for (int nc : {1, 3})
        for (int wrap : {0, 1}) {
            const int fw = 301, fh = 263, cw = fw / 2 + 1, ch = fh / 2 + 1;
            std::vector<int16_t> coarse(static_cast<size_t>(cw * ch * nc)), fine(static_cast<size_t>(fw * fh * nc));
            for (int16_t& v : coarse)
                v = static_cast<int16_t>(value(rng));
            for (int16_t& v : fine)
                v = static_cast<int16_t>(value(rng));
            for (int threads : {2, 3, 8}) {
                std::vector<int16_t> plain = fine, split = fine;
                ASSERT_EQ(laplacian_subtract16(fw, fh, cw, ch, nc, wrap, coarse.data(), plain.data()), fh);
                ASSERT_EQ(laplacian_subtract16_threaded(threads, fw, fh, cw, ch, nc, wrap, coarse.data(), split.data()),
                          fh);
                EXPECT_TRUE(plain == split) << nc << " " << wrap << " " << threads;
                ASSERT_EQ(pyramid_expand16(fw, fh, cw, ch, nc, wrap, coarse.data(), plain.data()), fh);
                ASSERT_EQ(pyramid_expand16_threaded(threads, fw, fh, cw, ch, nc, wrap, coarse.data(), split.data()), fh);
                EXPECT_TRUE(plain == split) << nc << " " << wrap << " " << threads;
            }
        }
}

} // namespace
