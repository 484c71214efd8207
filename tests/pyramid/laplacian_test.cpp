// The Laplacian kernels the merge and exposure fusion share: the expansion
// of a coarse level by phase, and the weighted accumulation of a band-pass
// level, which adds trunc(detail x weight / 2^W) to the accumulator.
#include "pyramid/pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using namespace tv;

namespace {

int half(int n) { return n / 2 + n % 2; }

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
    accumulate_laplacian_level_threaded(1, W, H, half(W), half(H), spp, 16, 16, big.data(), coarse.data(),
                                        bigWeights.data(), one.data());
    accumulate_laplacian_level_threaded(7, W, H, half(W), half(H), spp, 16, 16, big.data(), coarse.data(),
                                        bigWeights.data(), many.data());
    EXPECT_TRUE(one == many);
}

} // namespace
