// The threaded Gaussian reduce, pyramid and 8-bit expand give the bytes of
// the plain ones for every thread count, depth, channel count and wrap flag.
#include "pyramid/pyramid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace tv;

namespace {

// Runs the one-thread and threaded routines on the same seeded noise and compares whole buffers,
// so a stray write outside the target level shows as well as a wrong pixel. The helper does this
// for a single reduce, and the tests below it cover the sizes and sample types, a full pyramid and
// the 8-bit expand.
template <class T>
void check_reduce(int W, int H, int nc, int bits, int wrap)
{
    std::mt19937 rng(static_cast<uint32_t>(W * 131 + H * 7 + nc));
    const PyramidLevels lt = pyramid_levels(W, H, 2);
    std::vector<T> plain(lt.total() * static_cast<uint64_t>(nc));
    // Offsets count pixels of one channel, hence the factor nc: 3 x 5 with 3 channels fills 45 of
    // 63 values, and level 1 stays zero until reduced.
    for (uint64_t i = 0; i < lt.off[1] * static_cast<uint64_t>(nc); ++i)
        plain[i] =
            static_cast<T>(bits == 32 ? static_cast<double>(rng() % 100000) / 7.0 : rng() % (bits == 8 ? 256 : 32768));
    std::vector<T> threaded = plain;
    ASSERT_EQ(pyramid_reduce(W, H, lt.w[1], lt.h[1], nc, bits, wrap, 0, lt.off[1] * nc, 0, plain.data()), 1);
    for (int threads : {2, 3, 8, 32}) {
        ASSERT_EQ(pyramid_reduce_threaded(threads, level_step(lt, 0, nc, wrap), bits, 0, lt.off[1] * nc,
                                          threaded.data()),
                  1);
        ASSERT_TRUE(threaded == plain) << W << "x" << H << " nc " << nc << " bits " << bits << " threads " << threads;
    }
}

TEST(ReduceThreads, SameBytesAsOneThread)
{
    for (int wrap : {0, 1})
        for (auto [W, H] : {std::pair{2, 2}, {3, 5}, {301, 277}, {640, 97}}) {
            check_reduce<uint16_t>(W, H, 3, 16, wrap);
            check_reduce<uint16_t>(W, H, 1, 16, wrap);
            check_reduce<uint8_t>(W, H, 3, 8, wrap);
            check_reduce<float>(W, H, 2, 32, wrap);
        }
}

TEST(ReduceThreads, WholePyramid)
{
    const int w = 517, h = 389, levels = 7;
    // Seven reductions need eight levels of room, level 0 included; the last is 5 x 4.
    const PyramidLevels lt = pyramid_levels(w, h, levels + 1);
    std::mt19937 rng(5);
    std::vector<uint16_t> plain(lt.total());
    for (uint64_t i = 0; i < lt.off[1]; ++i)
        plain[i] = static_cast<uint16_t>(rng());
    std::vector<uint16_t> threaded = plain;
    ASSERT_EQ(build_gaussian_pyramid(levels, w, h, 16, 1, plain.data()), levels);
    ASSERT_EQ(build_gaussian_pyramid_threaded(8, levels, w, h, 16, 1, threaded.data()), levels);
    EXPECT_TRUE(threaded == plain);
    // The ninth reduction already gives 2 x 1, so 20 cannot be reached.
    EXPECT_EQ(build_gaussian_pyramid_threaded(8, 20, w, h, 16, 1, threaded.data()), 0); // too deep: refused
}

TEST(ReduceThreads, ExpandSameBytesAsOneThread)
{
    std::mt19937 rng(11);
    for (int wrap : {0, 1})
        for (auto [w, h] : {std::pair{2, 2}, {5, 3}, {301, 277}, {640, 97}, {1031, 64}}) {
            // The coarse size must be the half rounded up, as in the level table: 5 x 3 expands
            // from 3 x 2.
            const int wc = pyramid_half(w), hc = pyramid_half(h);
            std::vector<uint8_t> coarse(static_cast<size_t>(wc) * static_cast<size_t>(hc));
            for (uint8_t& v : coarse)
                v = static_cast<uint8_t>(rng());
            std::vector<uint8_t> plain(static_cast<size_t>(w) * static_cast<size_t>(h));
            ASSERT_EQ(pyramid_expand8(w, h, wc, hc, wrap, coarse.data(), plain.data()), h);
            for (int threads : {2, 3, 8, 32}) {
                // The filler differs from the zeros plain started with, so a pixel that no thread
                // writes cannot match by luck.
                std::vector<uint8_t> threaded(plain.size(), 0x5A);
                ASSERT_EQ(pyramid_expand8_threaded(threads, w, h, wc, hc, wrap, coarse.data(), threaded.data()), h);
                EXPECT_TRUE(threaded == plain) << w << "x" << h << " wrap " << wrap << " threads " << threads;
            }
        }
}

} // namespace
