// The Laplacian kernels the merge and exposure fusion share: the expansion
// of a coarse level by phase (edge columns repeated or, for panoramas,
// wrapped), and the weighted accumulation of a band-pass level, which adds
// trunc(detail x weight / 2^W) to the accumulator.
#include "pyramid/pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using namespace tv;

namespace {

int half(int n) { return n / 2 + n % 2; }

// The expansion written out tap by tap: c(i, j) is coarse pixel (x/2 + i,
// y/2 + j), rows outside the level clamped, columns clamped or wrapped.
int32_t reference_expand(const std::vector<uint16_t>& coarse, int wn, int hn, int spp, bool wrap, int x, int y,
                         int ch)
{
    const auto c = [&](int i, int j) {
        int cx = x / 2 + i;
        const int cy = std::clamp(y / 2 + j, 0, hn - 1);
        if (cx < 0)
            cx = wrap ? wn - 1 : 0;
        if (cx >= wn)
            cx = wrap ? 0 : wn - 1;
        return int32_t{coarse[static_cast<size_t>((cy * wn + cx) * spp + ch)]};
    };
    const bool xOdd = (x & 1) != 0;
    const bool yOdd = (y & 1) != 0;
    if (!xOdd && !yOdd)
        return static_cast<int32_t>(0.5626 * c(0, 0) + 0.09375 * (c(-1, 0) + c(1, 0) + c(0, -1) + c(0, 1)) +
                                    0.0156 * (c(-1, -1) + c(1, -1) + c(-1, 1) + c(1, 1)));
    if (xOdd && !yOdd)
        return static_cast<int32_t>(0.375 * (c(0, 0) + c(1, 0)) + 0.0625 * (c(0, -1) + c(1, -1) + c(0, 1) + c(1, 1)));
    if (!xOdd && yOdd)
        return static_cast<int32_t>(0.375 * (c(0, 0) + c(0, 1)) + 0.0625 * (c(-1, 0) + c(1, 0) + c(-1, 1) + c(1, 1)));
    return (c(0, 0) + c(1, 0) + c(0, 1) + c(1, 1)) >> 2;
}

// Every expanded sample of a w x h level, by the kernel.
std::vector<int32_t> expand_all(const std::vector<uint16_t>& coarse, int w, int h, int spp, int wrap)
{
    std::vector<int32_t> out(static_cast<size_t>(w * h * spp), -1);
    for_each_expanded_sample(w, half(w), half(h), spp, wrap, coarse.data(), 0, h,
                             [&](int64_t s, int64_t, int32_t v) { out[static_cast<size_t>(s)] = v; });
    return out;
}

// The same a row at a time, as the blends expand.
std::vector<int32_t> expand_all_rows(const std::vector<uint16_t>& coarse, int w, int h, int spp, int wrap)
{
    std::vector<int32_t> out(static_cast<size_t>(w * h * spp), -1);
    std::vector<int32_t> scratch(static_cast<size_t>(expand_row_scratch_size(w, spp)), -1);
    const ExpandRowScratch rows = expand_row_scratch(w, spp, scratch.data());
    for (int y = 0; y < h; ++y) {
        expand_row(w, half(w), half(h), spp, wrap, coarse.data(), y, rows);
        std::copy(rows.pred, rows.pred + w * spp, out.begin() + y * w * spp);
    }
    return out;
}

// Fine pixel (1, 1) of a 2 x 2 coarse level is the integer mean of the four
// coarse pixels; the other phases weigh their neighbours and add up to the
// coarse value on a flat level.
TEST(LaplacianExpand, PhasesWorkedByHand)
{
    const std::vector<uint16_t> coarse = {100, 200, 300, 401};
    std::vector<int32_t> fine(16, -1);
    for_each_expanded_sample(4, 2, 2, 1, coarse.data(), 0, 4,
                             [&](int64_t s, int64_t p, int32_t v) {
                                 EXPECT_EQ(s, p);
                                 fine[static_cast<size_t>(s)] = v;
                             });
    EXPECT_EQ(fine[5], (100 + 200 + 300 + 401) >> 2);
    EXPECT_EQ(fine[1], static_cast<int32_t>(0.375 * (100 + 200) + 0.0625 * (100 + 200 + 300 + 401)));
    EXPECT_EQ(fine[4], static_cast<int32_t>(0.375 * (100 + 300) + 0.0625 * (100 + 200 + 300 + 401)));
    EXPECT_TRUE(std::none_of(fine.begin(), fine.end(), [](int32_t v) { return v < 0; }));

    const std::vector<uint16_t> flat(6, 1000);
    for_each_expanded_sample(5, 3, 2, 1, flat.data(), 0, 3, [](int64_t, int64_t, int32_t v) { EXPECT_NEAR(v, 1000, 1); });
}

// The tuned weights do not quite add up to 1 in double precision: a flat
// level loses 1 at even/even positions for 4232 of the 32768 values (25 among
// them) and is reproduced at every other position.
TEST(LaplacianExpand, FlatLevelLosesOneAtEvenEven)
{
    const std::vector<int32_t> flat25 = expand_all(std::vector<uint16_t>(9, 25), 5, 5, 1, 0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(flat25[static_cast<size_t>(y * 5 + x)], (x % 2 == 0 && y % 2 == 0) ? 24 : 25) << x << "," << y;

    int losing = 0;
    for (int v = 0; v < 32768; ++v) {
        const std::vector<int32_t> e = expand_all(std::vector<uint16_t>(4, static_cast<uint16_t>(v)), 4, 4, 1, 1);
        losing += e[0] == v - 1;
        EXPECT_TRUE(e[0] == v || e[0] == v - 1) << v;
        EXPECT_EQ(e[1], v);
        EXPECT_EQ(e[4], v);
        EXPECT_EQ(e[5], v);
    }
    EXPECT_EQ(losing, 4232);
}

// Borders: rows repeat at the top and bottom; the last column of an odd-width
// level takes its right neighbours from the last coarse column, or from
// column 0 when the borders are joined, and column 0 its left ones from the
// last column.
TEST(LaplacianExpand, BordersRepeatOrWrap)
{
    // 3 x 2 coarse level for a 5 x 3 fine level.
    const std::vector<uint16_t> coarse = {1000, 2000, 9000, 3000, 4000, 12000};
    const std::vector<int32_t> edge = expand_all(coarse, 5, 3, 1, 0);
    const std::vector<int32_t> joined = expand_all(coarse, 5, 3, 1, 1);
    // Fine (4, 0), even/even on coarse column 2: right neighbour 9000 (repeat) or 1000 (wrap).
    EXPECT_EQ(edge[4], static_cast<int32_t>(0.5626 * 9000 + 0.09375 * (2000 + 9000 + 9000 + 12000) +
                                            0.0156 * (2000 + 9000 + 4000 + 12000)));
    EXPECT_EQ(joined[4], static_cast<int32_t>(0.5626 * 9000 + 0.09375 * (2000 + 1000 + 9000 + 12000) +
                                              0.0156 * (2000 + 1000 + 4000 + 3000)));
    // Fine (0, 2), even/even on coarse row 1: the row below repeats row 1;
    // the left neighbour is column 0 itself, or column 2 when joined.
    EXPECT_EQ(edge[10], static_cast<int32_t>(0.5626 * 3000 + 0.09375 * (3000 + 4000 + 1000 + 3000) +
                                             0.0156 * (1000 + 2000 + 3000 + 4000)));
    EXPECT_EQ(joined[10], static_cast<int32_t>(0.5626 * 3000 + 0.09375 * (12000 + 4000 + 1000 + 3000) +
                                               0.0156 * (9000 + 2000 + 12000 + 4000)));
}

// The kernel, sample by sample and a row at a time, against the
// tap-by-tap reference on random levels of every fine size from 1 x 1 to
// 9 x 9 (rows of 17 and 18 too: several inner columns), one, three and four
// channels, borders joined or not. The coarse level sits in an exact-size
// buffer, so a read outside it shows under AddressSanitizer.
TEST(LaplacianExpand, MatchesReferenceForEverySize)
{
    std::mt19937 rng(11);
    // The 15-bit scale the blends use, and every 16-bit value.
    for (uint32_t range : {32768u, 65536u})
    for (int spp : {1, 3, 4})
        for (int wrap : {0, 1})
            for (int h = 1; h <= 9; ++h)
                for (int w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 18}) {
                    std::vector<uint16_t> coarse(static_cast<size_t>(half(w) * half(h) * spp));
                    for (auto& v : coarse)
                        v = static_cast<uint16_t>(rng() % range);
                    const std::vector<int32_t> got = expand_all(coarse, w, h, spp, wrap);
                    ASSERT_EQ(expand_all_rows(coarse, w, h, spp, wrap), got)
                        << w << "x" << h << " spp " << spp << " wrap " << wrap;
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            for (int c = 0; c < spp; ++c)
                                ASSERT_EQ(got[static_cast<size_t>((y * w + x) * spp + c)],
                                          reference_expand(coarse, half(w), half(h), spp, wrap != 0, x, y, c))
                                    << w << "x" << h << " spp " << spp << " wrap " << wrap << " at " << x << "," << y;
                }
}

// A level that is its own expansion plus 100 adds trunc(100 x 32768/65536)
// to a band-pass accumulator at 32767; the threaded form gives the same
// bytes on a larger level; an accumulator other than 16 bits is refused.
TEST(LaplacianAccumulate, DetailTimesWeight)
{
    const int w = 9, h = 7, spp = 3;
    std::mt19937 rng(3);
    std::vector<uint16_t> next(static_cast<size_t>(half(w) * half(h) * spp));
    for (auto& v : next)
        v = static_cast<uint16_t>(rng() % 30000);
    std::vector<uint16_t> level(static_cast<size_t>(w * h * spp));
    for_each_expanded_sample(w, half(w), half(h), spp, next.data(), 0, h, [&](int64_t s, int64_t, int32_t v) {
        level[static_cast<size_t>(s)] = static_cast<uint16_t>(v + 100);
    });
    const std::vector<uint16_t> weights(static_cast<size_t>(w * h), 32768);
    std::vector<uint16_t> acc(level.size(), 32767);
    EXPECT_EQ(accumulate_laplacian_level(w, h, half(w), half(h), spp, 16, 16, level.data(), next.data(),
                                         weights.data(), acc.data()),
              h);
    for (uint16_t v : acc)
        EXPECT_EQ(v, 32767 + 50);
    EXPECT_EQ(accumulate_laplacian_level(w, h, half(w), half(h), spp, 32, 16, level.data(), next.data(),
                                         weights.data(), acc.data()),
              -16);

    const int W = 640, H = 301;
    std::vector<uint16_t> big(static_cast<size_t>(W * H * spp)), coarse(static_cast<size_t>(half(W) * half(H) * spp));
    std::vector<uint16_t> bigWeights(static_cast<size_t>(W * H));
    for (auto& v : big)
        v = static_cast<uint16_t>(rng() % 32768);
    for (auto& v : coarse)
        v = static_cast<uint16_t>(rng() % 32768);
    for (auto& v : bigWeights)
        v = static_cast<uint16_t>(rng());
    std::vector<uint16_t> one(big.size(), 32767), many(big.size(), 32767);
    accumulate_laplacian_level_threaded(1, LevelStep{W, H, half(W), half(H), spp}, 16, 16, big.data(),
                                        coarse.data(), bigWeights.data(), one.data());
    accumulate_laplacian_level_threaded(7, LevelStep{W, H, half(W), half(H), spp}, 16, 16, big.data(),
                                        coarse.data(), bigWeights.data(), many.data());
    EXPECT_TRUE(one == many);
}

// The accumulation takes its prediction from the expansion, wrapped when
// the borders are joined: against the reference on random levels of sizes
// 1..9 (and rows of 17), one, three and four channels, with clamping at
// both ends of the accumulator exercised by random starts.
TEST(LaplacianAccumulate, MatchesReference)
{
    std::mt19937 rng(5);
    for (int wrap : {1, 0})
    for (int spp : {3, 1, 4})
    for (int h = 1; h <= 9; ++h)
        for (int w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 17}) {
            std::vector<uint16_t> next(static_cast<size_t>(half(w) * half(h) * spp));
            std::vector<uint16_t> level(static_cast<size_t>(w * h * spp));
            std::vector<uint16_t> weights(static_cast<size_t>(w * h));
            std::vector<uint16_t> acc(level.size());
            for (auto& v : next)
                v = static_cast<uint16_t>(rng() % 32768);
            for (auto& v : level)
                v = static_cast<uint16_t>(rng() % 32768);
            for (auto& v : weights)
                v = static_cast<uint16_t>(rng());
            for (auto& v : acc)
                v = static_cast<uint16_t>(rng());
            std::vector<uint16_t> expected = acc;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < spp; ++c) {
                        const size_t s = static_cast<size_t>((y * w + x) * spp + c);
                        const int32_t d =
                            level[s] - reference_expand(next, half(w), half(h), spp, wrap != 0, x, y, c);
                        const float f = static_cast<float>(weights[static_cast<size_t>(y * w + x)]) / 65536.0f;
                        const int32_t add = static_cast<int32_t>(static_cast<float>(d) * f);
                        expected[s] = static_cast<uint16_t>(std::clamp(expected[s] + add, 0, 65535));
                    }
            ASSERT_EQ(accumulate_laplacian_level(w, h, half(w), half(h), spp, 16, 16, level.data(), next.data(),
                                                 weights.data(), acc.data(), wrap),
                      h);
            ASSERT_TRUE(acc == expected) << w << "x" << h << " spp " << spp << " wrap " << wrap;
        }
}

} // namespace
