#include "poisson_test_util.h"
#include "kit/poisson_fields.h"

#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

using namespace tv;

namespace {

using namespace poisson_test;

// Level sizes of a right-hand-side pyramid: halving while both sides are at
// least 4.
struct Pyramid {
    std::vector<int> w, h;
    std::vector<size_t> start;
    size_t length = 0;
};

Pyramid pyramid_of(int w, int h, int n)
{
    Pyramid p;
    for (int k = 0; k < n; ++k) {
        p.w.push_back(w);
        p.h.push_back(h);
        p.start.push_back(p.length);
        p.length += static_cast<size_t>(w) * static_cast<size_t>(h);
        if (w >= 4 && h >= 4) {
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    }
    return p;
}

MethodParams settings(bool wrap, float word17 = 0.0f, float word18 = 0.0f)
{
    MethodParams p{};
    p.slot[15] = wrap ? 1.0f : 0.0f;
    p.slot[17] = word17;
    p.slot[18] = word18;
    return p;
}

// A consistent right-hand side per level for a wrap mode: zero-mean noise
// without the wrap, the operator applied to noise with it (the pole's
// operator is not symmetric, so zero mean is not enough).
std::vector<float> consistent_pyramid(const Pyramid& p, int32_t wrap, uint32_t seed)
{
    std::vector<float> data(p.length);
    for (size_t k = 0; k < p.w.size(); ++k) {
        const size_t n = static_cast<size_t>(p.w[k]) * static_cast<size_t>(p.h[k]);
        std::vector<float> level;
        if (wrap) {
            const std::vector<double> f =
                apply_operator(to_double(random_field(n, seed + static_cast<uint32_t>(k))), p.w[k], p.h[k], wrap);
            level.assign(f.begin(), f.end());
        } else {
            level = zero_mean_field(n, seed + static_cast<uint32_t>(k));
        }
        std::copy(level.begin(), level.end(), data.begin() + static_cast<std::ptrdiff_t>(p.start[k]));
    }
    return data;
}

// With a large cap and the smallest tolerance the solver reaches the direct
// solution of the equations (after taking out the constant, which they
// leave free): without the wrap, with the cylinder of a 4:3 image and with
// the pole of a 2:1 one.
TEST(ConjugateGradient, ReachesTheDirectSolution)
{
    struct Case {
        int w, h;
        bool wrap;
    };
    for (const Case c : {Case{32, 24, false}, Case{32, 24, true}, Case{32, 16, true}}) {
        const int32_t mode = wrap_of(c.wrap, c.w, c.h);
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " wrap mode " << mode);
        const Pyramid p = pyramid_of(c.w, c.h, 1);
        std::vector<float> data = consistent_pyramid(p, mode, 40);
        const std::vector<double> direct = minus_mean(direct_solve(to_double(data), c.w, c.h, mode));
        const MethodParams s = settings(c.wrap, 40.0f, 2.0f); // cap 4050, tolerance 1e-7
        ASSERT_EQ(tv::solve_poisson_cg(1, &s, nullptr, data.data(), desc_of(c.w, c.h), options(1)), 1);
        EXPECT_LT(max_abs_difference(minus_mean(log_of(data.data(), data.size())), direct), 1e-3);
    }
}

// Several levels are tm20 chained coarse to fine: the coarsest from zero,
// each finer one from the upsampled solution below it, each with its own
// tolerance factor; then exp. The coarser right-hand sides come back
// untouched. 300 x 7 stops halving at 75 x 2: its last level is the one
// before again, and starts from that one's solution as it is.
TEST(ConjugateGradient, LevelsAreTm20ChainedCoarseToFine)
{
    struct Case {
        int w, h, levels;
        bool wrap;
    };
    for (const Case c : {Case{63, 47, 3, true}, Case{64, 48, 4, false}, Case{300, 7, 4, true}, Case{64, 32, 3, true},
                         Case{202, 100, 3, true}}) {
        // Every level wraps as level 0 does: the pole for 64 x 32, the
        // cylinder for 202 x 100, though its levels of 101 x 50 and 51 x 25
        // are 2:1 to a pixel.
        const int32_t mode = wrap_of(c.wrap, c.w, c.h);
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " levels " << c.levels << " wrap mode " << mode);
        const Pyramid p = pyramid_of(c.w, c.h, c.levels);
        const std::vector<float> rhs = consistent_pyramid(p, mode, 40);
        std::vector<float> solved = rhs;
        const MethodParams s = settings(c.wrap);
        ASSERT_EQ(tv::solve_poisson_cg(c.levels, &s, nullptr, solved.data(), desc_of(c.w, c.h), options(1)), 1);

        std::vector<float> x;
        for (int k = c.levels - 1; k >= 0; --k) {
            const size_t n = static_cast<size_t>(p.w[k] * p.h[k]);
            std::vector<float> b(rhs.begin() + static_cast<std::ptrdiff_t>(p.start[k]),
                                 rhs.begin() + static_cast<std::ptrdiff_t>(p.start[k] + n));
            if (k == c.levels - 1) {
                x.assign(n, 0.0f);
            } else {
                std::vector<float> fine(n), rows2(static_cast<size_t>(2 * p.w[k + 1]));
                tv::cg_upsample_solution(p.w[k + 1], p.h[k + 1], p.w[k], p.h[k], mode, x.data(), fine.data(),
                                         rows2.data());
                x = fine;
            }
            const float factor = tv::cg_level_tolerance_factor(k, c.levels, 0, p.w[k], p.h[k]);
            ASSERT_GE(tv::tm20(p.w[k], p.h[k], 50, mode, 1, 0, factor * 0.00001f, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, 0, b.data(), x.data()),
                      0);
        }
        for (size_t k = 0; k < x.size(); ++k)
            ASSERT_EQ(solved[k], static_cast<float>(std::exp(static_cast<double>(x[k])))) << k;
        EXPECT_TRUE(std::equal(solved.begin() + static_cast<std::ptrdiff_t>(x.size()), solved.end(),
                               rhs.begin() + static_cast<std::ptrdiff_t>(x.size())));
    }
}

// A level count of 0 (an image too small for a pyramid) still solves the
// finest level instead of handing back exp of its right-hand side.
TEST(ConjugateGradient, NoLevelsSolvesTheFinestLevel)
{
    const int w = 20, h = 16;
    const std::vector<float> f = zero_mean_field(static_cast<size_t>(w * h), 3);
    const MethodParams s = settings(false);
    std::vector<float> none = f, one = f;
    ASSERT_EQ(tv::solve_poisson_cg(0, &s, nullptr, none.data(), desc_of(w, h), options(1)), 1);
    ASSERT_EQ(tv::solve_poisson_cg(1, &s, nullptr, one.data(), desc_of(w, h), options(1)), 1);
    EXPECT_EQ(none, one);
}

// Nothing to integrate: no iteration, and exp(0) everywhere.
TEST(ConjugateGradient, ZeroRightHandSideGivesOnes)
{
    const int w = 30, h = 20;
    std::vector<float> b(static_cast<size_t>(w * h), 0.0f), x(b.size(), 0.0f);
    EXPECT_EQ(tv::tm20(w, h, 50, 0, 1, 0, 1e-5f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, b.data(),
                       x.data()),
              0);
    const Pyramid p = pyramid_of(w, h, 3);
    std::vector<float> data(p.length, 0.0f);
    const MethodParams s = settings(true);
    ASSERT_EQ(tv::solve_poisson_cg(3, &s, nullptr, data.data(), desc_of(w, h), options(2)), 1);
    for (size_t k = 0; k < static_cast<size_t>(w * h); ++k)
        ASSERT_EQ(data[k], 1.0f) << k;
}

TEST(ConjugateGradient, CapAndToleranceFromTheSettings)
{
    // The coarsest level 0.0001 (1 with passMode 1); the others 1 below
    // w + h = 3202, then 20 ln(0.001 trunc((w + h) / 2)).
    EXPECT_EQ(tv::cg_level_tolerance_factor(5, 6, 0, 188, 125), 0.0001f);
    EXPECT_EQ(tv::cg_level_tolerance_factor(0, 1, 0, 6000, 4000), 0.0001f);
    EXPECT_EQ(tv::cg_level_tolerance_factor(2, 3, 1, 100, 80), 1.0f);
    EXPECT_EQ(tv::cg_level_tolerance_factor(0, 6, 0, 1000, 750), 1.0f);
    EXPECT_EQ(tv::cg_level_tolerance_factor(0, 6, 0, 1601, 1600), 1.0f);
    EXPECT_NEAR(tv::cg_level_tolerance_factor(0, 6, 0, 1601, 1601), 9.41257, 1e-4);
    EXPECT_NEAR(tv::cg_level_tolerance_factor(1, 6, 0, 2000, 1500), 11.192, 1e-3);
    EXPECT_NEAR(tv::cg_level_tolerance_factor(0, 6, 0, 4000, 3000), 25.055, 1e-3);

    struct Cap {
        float word17;
        int32_t cap;
    };
    for (const Cap c : {Cap{0.0f, 50}, Cap{10.0f, 150}, Cap{-10.0f, 16}, Cap{20.0f, 150},
                        Cap{std::numeric_limits<float>::quiet_NaN(), 0}, Cap{1000.0f, 150},
                        Cap{std::numeric_limits<float>::infinity(), 150}}) {
        const MethodParams s = settings(false, c.word17);
        EXPECT_EQ(tv::cg_iteration_cap(&s), c.cap) << c.word17;
    }
    struct Tolerance {
        float word18;
        float tolerance;
    };
    for (const Tolerance t : {Tolerance{-2.0f, 0.0003f}, Tolerance{-1.0f, 0.0001f}, Tolerance{0.0f, 0.00001f},
                              Tolerance{0.9f, 0.00001f}, Tolerance{1.0f, 0.000001f}, Tolerance{2.0f, 0.0000001f},
                              Tolerance{3.0f, 0.000001f}, Tolerance{-3.0f, 0.000001f},
                              Tolerance{std::numeric_limits<float>::infinity(), 0.000001f}}) {
        const MethodParams s = settings(false, 0.0f, t.word18);
        EXPECT_EQ(tv::cg_base_tolerance(&s), t.tolerance) << t.word18;
    }
}

std::vector<float> g_reports;
void record(int*, float fraction) { g_reports.push_back(fraction); }

// Level 0 reports 0.45, then one report per iteration up to 30 % of the cap,
// ending at 0.80. A cap below 4 would make that 0 iterations: the step is
// then one iteration long, not 0.35 / 0.
TEST(ConjugateGradient, ProgressRunsFromZeroFortyFiveToZeroEighty)
{
    struct Case {
        float word17;
        size_t reports;
        float step;
    };
    for (const Case c : {Case{10.0f, 46, 0.35f / 45.0f}, Case{-24.2f, 2, 0.35f}}) {
        const int w = 64, h = 48;
        std::vector<float> data = zero_mean_field(static_cast<size_t>(w * h), 17);
        const MethodParams s = settings(false, c.word17, 2.0f); // more iterations than the cap
        g_reports.clear();
        ASSERT_EQ(tv::solve_poisson_cg(1, &s, record, data.data(), desc_of(w, h), options(1)), 1);
        ASSERT_EQ(g_reports.size(), c.reports) << c.word17;
        for (size_t k = 0; k < g_reports.size(); ++k)
            EXPECT_NEAR(g_reports[k], 0.45f + static_cast<float>(k) * c.step, 1e-5f) << c.word17 << " report " << k;
        EXPECT_NEAR(g_reports.back(), 0.80f, 1e-5f);
    }
}

TEST(ConjugateGradient, RefusesBadArgumentsWithoutWriting)
{
    const MethodParams s = settings(false);
    std::vector<float> data(64, 0.5f);
    EXPECT_EQ(tv::solve_poisson_cg(1, nullptr, nullptr, data.data(), desc_of(8, 8), options(1)), -1);
    EXPECT_EQ(tv::solve_poisson_cg(1, &s, nullptr, nullptr, desc_of(8, 8), options(1)), -1);
    EXPECT_EQ(tv::solve_poisson_cg(1, &s, nullptr, data.data(), desc_of(1, 64), options(1)), -1);
    EXPECT_EQ(tv::solve_poisson_cg(-1, &s, nullptr, data.data(), desc_of(8, 8), options(1)), -1);
    EXPECT_EQ(data, std::vector<float>(64, 0.5f));
}

// The dot products sum blocks fixed by the length, so the threads change no
// bit of the solve, even where a level spans several blocks.
TEST(ConjugateGradient, SameBitsForAnyThreadCount)
{
    const int w = 100, h = 700; // 87 rows a thread with 8 threads; 70000 cells, two dot blocks
    const Pyramid p = pyramid_of(w, h, 2);
    const std::vector<float> rhs = consistent_pyramid(p, kWrapNone, 5);
    const MethodParams s = settings(false);
    std::vector<float> one = rhs;
    ASSERT_EQ(tv::solve_poisson_cg(2, &s, nullptr, one.data(), desc_of(w, h), options(1)), 1);
    for (const int threads : {1, 3, 8}) {
        std::vector<float> other = rhs;
        ASSERT_EQ(tv::solve_poisson_cg(2, &s, nullptr, other.data(), desc_of(w, h), options(threads)), 1);
        EXPECT_EQ(other, one) << threads << " threads";
    }
}

// The residual kept in the caller's spare memory (filled with garbage that
// must not leak in) gives the same bits; a spare one float short is not
// used and left as it was.
TEST(ConjugateGradient, SpareMemoryGivesTheSameBits)
{
    const int w = 100, h = 700;
    const Pyramid p = pyramid_of(w, h, 3);
    const std::vector<float> rhs = consistent_pyramid(p, kWrapNone, 9);
    const MethodParams s = settings(false);
    std::vector<float> plain = rhs;
    ASSERT_EQ(tv::solve_poisson_cg(3, &s, nullptr, plain.data(), desc_of(w, h), options(3)), 1);
    const size_t n = static_cast<size_t>(w) * h;
    for (const size_t spareFloats : {n, n + 7, n - 1}) {
        std::vector<float> spare(spareFloats, std::numeric_limits<float>::quiet_NaN());
        std::vector<float> data = rhs;
        ASSERT_EQ(tv::solve_poisson_cg(3, &s, nullptr, data.data(), desc_of(w, h), options(3), spare.data(),
                                       spare.size()),
                  1);
        EXPECT_EQ(data, plain) << spareFloats;
        const bool untouched =
            std::all_of(spare.begin(), spare.end(), [](float v) { return std::isnan(v); });
        EXPECT_EQ(untouched, spareFloats < n) << spareFloats;
    }
}

// ---- Upsampling

// The bilinear rules, cell by cell, from a separate copy of the coarse grid.
std::vector<float> reference_upsample(const std::vector<float>& s, int wc, int hc, int wf, int hf, bool wrap)
{
    auto at = [&](int i, int j) { return s[static_cast<size_t>(i * wc + j)]; };
    std::vector<float> out(static_cast<size_t>(wf * hf));
    for (int y = 0; y < hf; ++y)
        for (int x = 0; x < wf; ++x) {
            const int i = y / 2, j = x / 2;
            const bool rowBelow = y % 2 == 1 && i + 1 < hc; // else built like an even row
            const bool colRight = x % 2 == 1;
            const int jr = j + 1 < wc ? j + 1 : wrap ? 0 : -1; // -1: repeat the last column
            float v = 0.0f;
            if (!colRight || jr < 0)
                v = rowBelow ? (at(i, j) + at(i + 1, j)) * 0.5f : at(i, j);
            else
                v = rowBelow ? (at(i, j) + at(i, jr) + at(i + 1, j) + at(i + 1, jr)) * 0.25f
                             : (at(i, j) + at(i, jr)) * 0.5f;
            out[static_cast<size_t>(y * wf + x)] = v;
        }
    return out;
}

// In place, the coarse grid sits at the end of the fine grid's memory (the
// solver's workspace). Every size pair and parity, both modes: in place,
// out of place and the cell-by-cell rules agree bit for bit.
TEST(ConjugateGradientUpsampling, InPlaceMatchesOutOfPlaceForEverySize)
{
    for (int wrap = 0; wrap < 2; ++wrap)
        for (int wc = 2; wc <= 24; ++wc)
            for (int hc = 2; hc <= 20; ++hc)
                for (int wf : {2 * wc - 1, 2 * wc})
                    for (int hf : {2 * hc - 1, 2 * hc}) {
                        const size_t nc = static_cast<size_t>(wc * hc), nf = static_cast<size_t>(wf * hf);
                        const std::vector<float> coarse = random_field(nc, static_cast<uint32_t>(wc * 100 + hc));
                        std::vector<float> rows2(static_cast<size_t>(2 * wc));
                        std::vector<float> apart(nf);
                        tv::cg_upsample_solution(wc, hc, wf, hf, wrap, coarse.data(), apart.data(), rows2.data());
                        std::vector<float> inPlace(nf, -1.0f);
                        std::copy(coarse.begin(), coarse.end(), inPlace.end() - static_cast<std::ptrdiff_t>(nc));
                        tv::cg_upsample_solution(wc, hc, wf, hf, wrap, inPlace.data() + (nf - nc), inPlace.data(),
                                                 rows2.data());
                        ASSERT_EQ(apart, reference_upsample(coarse, wc, hc, wf, hf, wrap != 0))
                            << wc << "x" << hc << " -> " << wf << "x" << hf << " wrap " << wrap;
                        ASSERT_EQ(inPlace, apart) << wc << "x" << hc << " -> " << wf << "x" << hf << " wrap " << wrap;
                    }
}

// 4 x 3 to 8 x 6 in wrap mode, worked by hand: fine column 7 lies between
// coarse columns 3 and 0, fine row 5 repeats fine row 4. In place, the
// corner cell (5, 7) reads coarse cell (2, 0) after the cells before it have
// been written over it, which is why the rows are copied first.
TEST(ConjugateGradientUpsampling, WrapColumnAndLastRowByHand)
{
    const std::vector<float> s = {0, 1, 2, 3, //
                                  4, 5, 6, 7, //
                                  8, 9, 10, 11};
    std::vector<float> fine(48, 0.0f);
    std::copy(s.begin(), s.end(), fine.begin() + 36);
    std::vector<float> rows2(8);
    tv::cg_upsample_solution(4, 3, 8, 6, 1, fine.data() + 36, fine.data(), rows2.data());
    const std::vector<float> row0 = {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 1.5f};
    const std::vector<float> row1 = {2, 2.5f, 3, 3.5f, 4, 4.5f, 5, 3.5f};
    const std::vector<float> row4 = {8, 8.5f, 9, 9.5f, 10, 10.5f, 11, 9.5f};
    EXPECT_EQ(std::vector<float>(fine.begin(), fine.begin() + 8), row0);
    EXPECT_EQ(std::vector<float>(fine.begin() + 8, fine.begin() + 16), row1);
    EXPECT_EQ(std::vector<float>(fine.begin() + 32, fine.begin() + 40), row4);
    EXPECT_EQ(std::vector<float>(fine.begin() + 40, fine.end()), row4);
}

// ---- Vector kernels

// A w x h grid of A u in float, neighbours summed in the list's order.
std::vector<float> reference_laplacian(const std::vector<float>& u, int w, int h, int32_t wrap)
{
    std::vector<float> out(u.size());
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const auto nb = neighbours(i, j, w, h, wrap);
            float sum = u[static_cast<size_t>(nb[0])];
            for (size_t k = 1; k < nb.size(); ++k)
                sum = sum + u[static_cast<size_t>(nb[k])];
            const size_t c = static_cast<size_t>(i * w + j);
            out[c] = sum - static_cast<float>(nb.size()) * u[c];
        }
    return out;
}

TEST(ConjugateGradientKernels, LaplacianMatchesTheNeighbourSetsForAnyThreadCount)
{
    struct Case {
        int w, h;
    };
    for (int32_t wrap : {kWrapNone, kWrapPole, kWrapCylinder})
        for (const Case c : {Case{9, 7}, Case{10, 8}, Case{2, 2}, Case{3, 5}, Case{40, 700}}) {
            SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " wrap mode " << wrap);
            const std::vector<float> u = random_field(static_cast<size_t>(c.w * c.h), 12, 3.0f);
            const std::vector<float> expected = reference_laplacian(u, c.w, c.h, wrap);
            for (int threads : {1, 3, 8}) {
                std::vector<float> out(u.size(), 7.0f);
                tv::cg_laplacian(threads, c.w, c.h, wrap, u.data(), out.data());
                EXPECT_EQ(out, expected) << threads << " threads";
            }
            std::vector<float> inPlace = u;
            EXPECT_EQ(tv::cg_laplacian_in_place(c.w, c.h, wrap, inPlace.data()), 1);
            EXPECT_EQ(inPlace, expected);
        }
}

TEST(ConjugateGradientKernels, UpdateIsElementwiseForAnyThreadCount)
{
    const int64_t n = 1001;
    const std::vector<float> x = random_field(static_cast<size_t>(n), 1), y = random_field(static_cast<size_t>(n), 2);
    std::vector<float> serial(static_cast<size_t>(n));
    tv::cg_axpy_serial(n, x.data(), y.data(), serial.data(), 0.37f);
    for (size_t k = 0; k < serial.size(); ++k)
        ASSERT_EQ(serial[k], x[k] + 0.37f * y[k]);
    for (int threads : {1, 2, 7, 8, 32}) {
        std::vector<float> out(static_cast<size_t>(n), 0.0f);
        tv::tm20a_threaded(threads, n, x.data(), y.data(), out.data(), 0.37f);
        EXPECT_EQ(out, serial) << threads << " threads";
    }
}

// A block's sum by hand: two groups of four lanes over each 8 elements,
// lanes l and l + 4 added, the pairs joined, then the tail one by one. A
// vector longer than one dot block is summed block by block (kCgDotBlock
// elements, the last one shorter), the block sums joined in order from the
// first, whatever the thread count.
TEST(ConjugateGradientKernels, DotProductSumsInItsStatedOrder)
{
    constexpr size_t kBlock = tv::kCgDotBlock;
    const size_t length = 2 * kBlock + 100;
    const std::vector<float> x = random_field(length, 31), y = random_field(length, 32);
    auto by_hand = [&](size_t b, size_t e) {
        const float* xs = x.data() + b;
        const float* ys = y.data() + b;
        const size_t n = e - b;
        float lane[8] = {};
        size_t i = 0;
        for (; i + 8 <= n; i += 8)
            for (size_t l = 0; l < 8; ++l)
                lane[l] += xs[i + l] * ys[i + l];
        float sum = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
        for (; i < n; ++i)
            sum += xs[i] * ys[i];
        return sum;
    };
    for (size_t n : {size_t{0}, size_t{5}, size_t{8}, size_t{19}, size_t{100}}) {
        float serial = -1.0f;
        tv::cg_dot(1, static_cast<int64_t>(n), x.data(), y.data(), &serial);
        EXPECT_EQ(serial, by_hand(0, n)) << n;
    }
    const float joined = (by_hand(0, kBlock) + by_hand(kBlock, 2 * kBlock)) + by_hand(2 * kBlock, length);
    double exact = 0.0;
    for (size_t k = 0; k < length; ++k)
        exact += static_cast<double>(x[k]) * y[k];
    EXPECT_NEAR(joined, exact, 1e-3 * std::sqrt(static_cast<double>(length)));
    for (const int threads : {1, 2, 3, 8}) {
        float blocked = -1.0f;
        tv::cg_dot(threads, static_cast<int64_t>(length), x.data(), y.data(), &blocked);
        EXPECT_EQ(blocked, joined) << threads << " threads";
    }
    float one = -1.0f; // exactly one block: the serial sum
    tv::cg_dot(4, static_cast<int64_t>(kBlock), x.data(), y.data(), &one);
    EXPECT_EQ(one, by_hand(0, kBlock));
}

TEST(ConjugateGradientKernels, VectorFilesSayWhatWentWrong)
{
    tvkit::ScratchDir dir("tv_cg");
    const std::string path = dir.path("v.bin").string();
    std::FILE* f = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    const std::vector<float> v = random_field(10, 3);
    EXPECT_EQ(tv::cg_write_vector(f, 5, 10, v.data()), 4);
    std::vector<float> back(10);
    EXPECT_EQ(tv::cg_read_vector(f, 5, 10, back.data()), 4);
    EXPECT_EQ(back, v);
    EXPECT_EQ(tv::cg_read_vector(f, 10, 10, back.data()), -21); // only 5 floats left
    EXPECT_EQ(tv::cg_write_vector(f, -1, 10, v.data()), -20);
    std::fclose(f);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* p = fdopen(fds[0], "rb");
    EXPECT_EQ(tv::cg_read_vector(p, 0, 1, back.data()), -20);
    std::fclose(p);
    close(fds[1]);
}

// ---- Out of core

struct TempPaths {
    explicit TempPaths(const tvkit::ScratchDir& dir)
        : in(dir.path("in").string()), x(dir.path("x").string()), p(dir.path("p").string()),
          r(dir.path("r").string()), t(dir.path("t").string())
    {
    }
    optimParam options(int threads) const
    {
        optimParam o = poisson_test::options(threads);
        o.useTempFiles = 1;
        o.tempPath1 = in.c_str();
        o.tempPath2 = x.c_str();
        o.tempPath3 = p.c_str();
        o.tempPath4 = r.c_str();
        o.tempPath5 = t.c_str();
        return o;
    }
    std::string in, x, p, r, t;
};

size_t files_in(const tvkit::ScratchDir& dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.dir()))
        ++n;
    return n;
}

// Out of core the two finest levels keep their vectors in files, in two
// halves or one chunk, yet with the same level thread counts the result is
// the in-memory one bit for bit, the coarser right-hand sides included; it
// is also in tempPath1 (mode 0600), and every other file is gone.
TEST(ConjugateGradientOutOfCore, SameBitsAsInMemory)
{
    struct Case {
        int w, h, levels, threads;
        bool wrap;
    };
    // 40 x 1300 with 4 threads: every level has at least 81 rows a thread,
    // so memory mode uses 4 threads everywhere, like the out-of-core mode.
    // 60 x 1300 spans two dot blocks on level 0, the second starting inside
    // the second half that the files hand over.
    for (const Case c : {Case{33, 27, 3, 1, false}, Case{48, 40, 4, 1, true}, Case{40, 1300, 3, 4, false},
                         Case{60, 1300, 3, 3, false}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " levels " << c.levels << " threads " << c.threads);
        const Pyramid p = pyramid_of(c.w, c.h, c.levels);
        const std::vector<float> rhs = consistent_pyramid(p, wrap_of(c.wrap, c.w, c.h), 60);
        const MethodParams s = settings(c.wrap);
        std::vector<float> memory = rhs, files = rhs;
        ASSERT_EQ(tv::solve_poisson_cg(c.levels, &s, nullptr, memory.data(), desc_of(c.w, c.h), options(c.threads)),
                  1);
        tvkit::ScratchDir dir("tv_cg");
        const TempPaths paths(dir);
        ASSERT_EQ(tv::solve_poisson_cg(c.levels, &s, nullptr, files.data(), desc_of(c.w, c.h),
                                       paths.options(c.threads)),
                  1);
        EXPECT_EQ(0, std::memcmp(memory.data(), files.data(), memory.size() * sizeof(float)));

        const size_t n0 = static_cast<size_t>(c.w * c.h);
        std::vector<float> saved(n0 + 1, 0.0f);
        std::FILE* in = std::fopen(paths.in.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(std::fread(saved.data(), sizeof(float), saved.size(), in), n0);
        std::fclose(in);
        EXPECT_EQ(0, std::memcmp(saved.data(), memory.data(), n0 * sizeof(float)));
        struct stat st{};
        ASSERT_EQ(stat(paths.in.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(files_in(dir), 1u);
    }
}

// A scratch path that is taken, or a result folder that does not exist:
// the solve fails and leaves no file of its own behind (a file that was
// already there is not the solve's to remove).
TEST(ConjugateGradientOutOfCore, FailuresLeaveNoFilesBehind)
{
    const int w = 33, h = 27;
    const Pyramid p = pyramid_of(w, h, 3);
    const MethodParams s = settings(false);
    tvkit::ScratchDir dir("tv_cg");
    const TempPaths paths(dir);

    std::FILE* taken = std::fopen(paths.r.c_str(), "wb");
    ASSERT_NE(taken, nullptr);
    std::fclose(taken);
    std::vector<float> data = consistent_pyramid(p, kWrapNone, 2);
    EXPECT_EQ(tv::solve_poisson_cg(3, &s, nullptr, data.data(), desc_of(w, h), paths.options(1)), -20);
    EXPECT_EQ(files_in(dir), 1u);
    EXPECT_TRUE(std::filesystem::exists(paths.r));
    std::filesystem::remove(paths.r);

    optimParam o = paths.options(1);
    const std::string nowhere = dir.path("missing/in").string();
    o.tempPath1 = nowhere.c_str();
    data = consistent_pyramid(p, kWrapNone, 2);
    EXPECT_EQ(tv::solve_poisson_cg(3, &s, nullptr, data.data(), desc_of(w, h), o), -1);
    EXPECT_EQ(files_in(dir), 0u);
}

} // namespace
