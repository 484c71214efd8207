#include "poisson_test_util.h"
#include "kit/poisson_fields.h"

#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

using namespace poisson_test;

// What the caller passes for a size: the coarsest level and the pyramid
// length when W and H are multiples of 2^Q (the solver's exact-halving
// path), zeros otherwise (the solver works them out).
struct Chain {
    int32_t wL = 0;
    int32_t hL = 0;
    uint64_t length = 0; // the caller's pyramid length (multiples only)
    uint64_t room = 0;   // floats a pyramid needs either way
};

Chain chain_of(int w, int h, int q)
{
    Chain c;
    const int unit = 1 << q;
    if (w % unit == 0 && h % unit == 0) {
        c.wL = w >> q;
        c.hL = h >> q;
        for (int k = 0; k <= q; ++k)
            c.length += static_cast<uint64_t>(w >> k) * static_cast<uint64_t>(h >> k);
        c.room = c.length;
    } else {
        const int mx = w / unit, my = h / unit;
        c.room = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
        for (int k = 1; k <= q; ++k)
            c.room += static_cast<uint64_t>(mx << (q - k)) * static_cast<uint64_t>(my << (q - k));
    }
    return c;
}

struct Solved {
    int32_t code = 0;
    std::vector<float> out; // exp(u), W x H
};

// In memory, passMode 0: F is the caller's buffer, the result its level 0.
Solved solve(const std::vector<float>& f, int w, int h, int q, bool wrap, int threads,
             progress_callback progress = nullptr)
{
    const Chain c = chain_of(w, h, q);
    std::vector<float> buffer(c.room, 0.0f);
    std::copy(f.begin(), f.end(), buffer.begin());
    MethodParams p{};
    p.slot[15] = wrap ? 1.0f : 0.0f;
    Solved s;
    s.code = tv::solve_poisson_multigrid(c.wL, c.hL, c.length, 0, q, &p, desc_of(w, h), options(threads), nullptr,
                                         progress, buffer.data());
    s.out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(f.size()));
    return s;
}

// One cycle from a start (passMode 1): U at base, F right after U.
Solved one_cycle(const std::vector<float>& f, const std::vector<double>& start, int w, int h, int q, bool wrap,
                 progress_callback progress = nullptr)
{
    const Chain c = chain_of(w, h, q);
    std::vector<float> buffer(2 * c.room, 0.0f);
    std::copy(start.begin(), start.end(), buffer.begin());
    std::copy(f.begin(), f.end(), buffer.begin() + static_cast<std::ptrdiff_t>(c.room));
    MethodParams p{};
    p.slot[15] = wrap ? 1.0f : 0.0f;
    Solved s;
    s.code = tv::solve_poisson_multigrid(c.wL, c.hL, c.length, static_cast<int64_t>(c.room * 4), q, &p,
                                         desc_of(w, h), options(1, 1), nullptr, progress, buffer.data());
    const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(c.room);
    s.out.assign(first, first + static_cast<std::ptrdiff_t>(f.size()));
    return s;
}

// |f - A u| / |f| with the operator of the wrap mode the solve of a w x h
// image takes (the pole for an equirectangular one, else the cylinder).
double residual_ratio(const std::vector<float>& f, const std::vector<float>& out, int w, int h, bool wrap)
{
    const std::vector<double> u = log_of(out.data(), out.size());
    const std::vector<double> au = apply_operator(u, w, h, wrap_of(wrap, w, h));
    std::vector<double> r(f.size());
    for (size_t k = 0; k < r.size(); ++k)
        r[k] = f[k] - au[k];
    return norm(r) / norm(to_double(f));
}

// The right-hand side the gradient stage would give for the kit's scene.
std::vector<float> scene_rhs(int w, int h)
{
    return poisson_fields::attenuated_divergence(poisson_fields::log_luminance(tvkit::make_scene(w, h)));
}

struct ChainCase {
    const char* name;
    int w;
    int h;
    int q;
    double maxResidual; // after the four cycles, relative to |f|
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class MultigridChains : public ::testing::TestWithParam<ChainCase> {};

// Four V-cycles bring the residual of the gradient stage's kind of right-
// hand side well down, with and without the wrap (the pole on the 2:1
// sizes, the cylinder on the others), on exact and area-weighted chains of
// odd and elongated sizes, with the same bits for 1 and 8 threads.
TEST_P(MultigridChains, ReducesTheResidualWithTheSameBitsForAnyThreadCount)
{
    const ChainCase c = GetParam();
    const std::vector<float> f = scene_rhs(c.w, c.h);
    for (bool wrap : {false, true}) {
        const Solved one = solve(f, c.w, c.h, c.q, wrap, 1);
        ASSERT_EQ(one.code, c.h) << "wrap " << wrap;
        EXPECT_LT(residual_ratio(f, one.out, c.w, c.h, wrap), c.maxResidual) << "wrap " << wrap;
        const Solved eight = solve(f, c.w, c.h, c.q, wrap, 8);
        EXPECT_EQ(0, std::memcmp(one.out.data(), eight.out.data(), one.out.size() * sizeof(float)))
            << "wrap " << wrap;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MultigridChains,
    ::testing::Values(ChainCase{"exact_64x48_q3", 64, 48, 3, 0.02}, ChainCase{"area_70x50_q3", 70, 50, 3, 0.02},
                      ChainCase{"area_1000x700_q5", 1000, 700, 5, 0.02},
                      ChainCase{"tall_37x301_q3", 37, 301, 3, 0.02},
                      ChainCase{"wide_257x33_q4", 257, 33, 4, 0.02},
                      ChainCase{"exact_wide_512x32_q4", 512, 32, 4, 0.02},
                      ChainCase{"equirectangular_128x64_q3", 128, 64, 3, 0.02},
                      ChainCase{"equirectangular_area_141x70_q3", 141, 70, 3, 0.02}),
    [](const ::testing::TestParamInfo<ChainCase>& i) { return std::string(i.param.name); });

// Single cycles, each starting from the solution of the one before
// (passMode 1), converge to the direct solution of the same equations, on
// the exact and on the area-weighted chain: the residual, the level scales,
// the restriction and the prolongation all have to be right for that. (Four
// cycles from zero do not get there: the coarsest level is never solved.)
TEST(Multigrid, RepeatedCyclesConvergeToTheDirectSolution)
{
    struct Case {
        int w, h;
    };
    for (const Case c : {Case{64, 48}, Case{70, 50}}) {
        const std::vector<float> f = zero_mean_field(static_cast<size_t>(c.w * c.h), 11);
        const std::vector<double> direct = minus_mean(direct_solve(to_double(f), c.w, c.h, false));
        std::vector<double> u(f.size(), 0.0);
        double previous = 1e300;
        for (int cycle = 0; cycle < 64; ++cycle) {
            const Solved s = one_cycle(f, u, c.w, c.h, 3, false);
            ASSERT_EQ(s.code, c.h);
            u = log_of(s.out.data(), s.out.size());
            if (cycle < 8) {
                const double residual = residual_ratio(f, s.out, c.w, c.h, false);
                EXPECT_LT(residual, previous) << c.w << "x" << c.h << " cycle " << cycle;
                previous = residual;
            }
        }
        // The solution spans about 10; 0.3333 for 1/3 on the border keeps
        // the relaxation's fixed point a few thousandths away.
        EXPECT_LT(max_abs_difference(minus_mean(u), direct), 0.02) << c.w << "x" << c.h;
    }
}

// Nothing to integrate: exp(0) everywhere, whatever the chain and mode.
TEST(Multigrid, ZeroRightHandSideGivesOnes)
{
    for (bool wrap : {false, true})
        for (const int w : {64, 70}) {
            const int h = w == 64 ? 48 : 50; // exact and area-weighted chains
            const Solved s = solve(std::vector<float>(static_cast<size_t>(w * h), 0.0f), w, h, 3, wrap, 2);
            ASSERT_EQ(s.code, h);
            EXPECT_EQ(s.out, std::vector<float>(s.out.size(), 1.0f)) << w << " wrap " << wrap;
        }
}

std::vector<float> g_reports;
void record(int*, float fraction) { g_reports.push_back(fraction); }

// Level 0's relaxation reports: 6 steps down, 4 up, per cycle.
TEST(Multigrid, ProgressRunsInStepsOfTheCall)
{
    const int w = 64, h = 48;
    const std::vector<float> f = zero_mean_field(static_cast<size_t>(w * h), 2);
    g_reports.clear();
    ASSERT_EQ(solve(f, w, h, 3, false, 1, record).code, h);
    ASSERT_EQ(g_reports.size(), 40u);
    for (size_t i = 0; i < g_reports.size(); ++i)
        EXPECT_NEAR(g_reports[i], 0.40 + 0.01 * static_cast<double>(i), 1e-5) << i;

    g_reports.clear();
    ASSERT_EQ(one_cycle(f, std::vector<double>(f.size(), 0.0), w, h, 3, false, record).code, h);
    ASSERT_EQ(g_reports.size(), 10u);
    for (size_t i = 0; i < g_reports.size(); ++i)
        EXPECT_NEAR(g_reports[i], 0.40 + 0.04 * static_cast<double>(i), 1e-5) << i;
}

// Refusals come before anything is written.
TEST(Multigrid, RefusesBadArgumentsWithoutWriting)
{
    const int w = 64, h = 48;
    const Chain c = chain_of(w, h, 3);
    MethodParams p{};
    struct Case {
        const char* name;
        int32_t wL, hL;
        uint64_t length;
        int32_t levels;
        int64_t rhsOffset;
        int passMode;
        int32_t expected;
    };
    const Case cases[] = {
        {"no levels", c.wL, c.hL, c.length, 0, 0, 0, -2},
        {"negative levels", c.wL, c.hL, c.length, -1, 0, 0, -2},
        {"levels beyond the short side", c.wL, c.hL, c.length, 5, 0, 0, -1},
        {"coarsest width no halving reaches", 7, c.hL, c.length, 3, 0, 0, -1},
        {"coarsest height of another level", c.wL, 12, c.length, 3, 0, 0, -1},
        {"pyramid too short", c.wL, c.hL, c.length - 1, 3, 0, 0, -1},
        {"right-hand side over the solution", c.wL, c.hL, c.length, 3, 16, 1, -1},
        {"right-hand side not on a float", c.wL, c.hL, c.length, 3, static_cast<int64_t>(c.length) * 4 + 2, 1, -1},
    };
    for (const Case& k : cases) {
        std::vector<float> buffer(2 * c.room, 0.25f);
        const std::vector<float> before = buffer;
        EXPECT_EQ(tv::solve_poisson_multigrid(k.wL, k.hL, k.length, k.rhsOffset, k.levels, &p, desc_of(w, h),
                                              options(2, k.passMode), nullptr, nullptr, buffer.data()),
                  k.expected)
            << k.name;
        EXPECT_EQ(buffer, before) << k.name;
    }
    std::vector<float> buffer(c.room, 0.25f);
    EXPECT_EQ(tv::solve_poisson_multigrid(c.wL, c.hL, c.length, 0, 3, nullptr, desc_of(w, h), options(1), nullptr,
                                          nullptr, buffer.data()),
              -1);
}

// Out of core, F lives in the caller's stream and U at base; the result is
// the in-memory one bit for bit, left at base and in tempPath1, a file of
// mode 0600, and no other file is left behind. The Details Enhancer passes
// the stream of tempPath1 itself, which the result then replaces.
TEST(MultigridOutOfCore, SameBitsAsInMemory)
{
    struct Case {
        int w, h, q;
        bool wrap;
        int passMode;
        bool rhsAtTempPath1;
    };
    for (const Case c : {Case{70, 50, 3, false, 0, false}, Case{64, 48, 3, true, 0, true},
                         Case{70, 50, 3, true, 1, true}}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " wrap " << c.wrap << " passMode " << c.passMode);
        const std::vector<float> f = scene_rhs(c.w, c.h);
        const std::vector<double> start =
            c.passMode == 1 ? to_double(random_field(f.size(), 8, 0.5f)) : std::vector<double>(f.size(), 0.0);
        const Solved memory = c.passMode == 1 ? one_cycle(f, start, c.w, c.h, c.q, c.wrap)
                                              : solve(f, c.w, c.h, c.q, c.wrap, 4);
        ASSERT_EQ(memory.code, c.h);

        tvkit::ScratchDir dir("tv_multigrid");
        const Chain chain = chain_of(c.w, c.h, c.q);
        const std::string rhsPath = dir.path(c.rhsAtTempPath1 ? "result" : "rhs").string();
        const std::string resultPath = dir.path("result").string();
        std::FILE* rhs = std::fopen(rhsPath.c_str(), "w+b");
        ASSERT_NE(rhs, nullptr);
        std::vector<float> pyramid(chain.room, 0.0f);
        std::copy(f.begin(), f.end(), pyramid.begin());
        ASSERT_EQ(std::fwrite(pyramid.data(), sizeof(float), pyramid.size(), rhs), pyramid.size());
        std::vector<float> base(chain.room, 0.0f);
        std::copy(start.begin(), start.end(), base.begin());
        optimParam o = options(4, c.passMode);
        o.useTempFiles = 1;
        o.tempPath1 = resultPath.c_str();
        MethodParams p{};
        p.slot[15] = c.wrap ? 1.0f : 0.0f;
        ASSERT_EQ(tv::solve_poisson_multigrid(chain.wL, chain.hL, chain.length, 0, c.q, &p, desc_of(c.w, c.h), o, rhs,
                                              nullptr, base.data()),
                  c.h);
        EXPECT_EQ(0, std::memcmp(base.data(), memory.out.data(), memory.out.size() * sizeof(float)));

        std::vector<float> saved(memory.out.size() + 1, 0.0f);
        std::FILE* in = std::fopen(resultPath.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(std::fread(saved.data(), sizeof(float), saved.size(), in), memory.out.size());
        std::fclose(in);
        saved.pop_back();
        EXPECT_EQ(saved, memory.out);
        struct stat st{};
        ASSERT_EQ(stat(resultPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        size_t files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.dir()))
            ++files;
        EXPECT_EQ(files, c.rhsAtTempPath1 ? 1u : 2u);
    }
}

// A failure out of core removes the result file and closes the stream.
TEST(MultigridOutOfCore, FailuresLeaveNoResultFile)
{
    const int w = 64, h = 48;
    const Chain chain = chain_of(w, h, 3);
    tvkit::ScratchDir dir("tv_multigrid");
    const std::string rhsPath = dir.path("rhs").string();
    const std::string resultPath = dir.path("result").string();
    MethodParams p{};
    std::vector<float> base(chain.room, 0.0f);

    // The right-hand side ends inside level 0: the residual cannot be read.
    std::FILE* rhs = std::fopen(rhsPath.c_str(), "w+b");
    ASSERT_NE(rhs, nullptr);
    const std::vector<float> f = zero_mean_field(static_cast<size_t>(w * h / 2), 3);
    ASSERT_EQ(std::fwrite(f.data(), sizeof(float), f.size(), rhs), f.size());
    optimParam o = options(1);
    o.useTempFiles = 1;
    o.tempPath1 = resultPath.c_str();
    EXPECT_EQ(tv::solve_poisson_multigrid(chain.wL, chain.hL, chain.length, 0, 3, &p, desc_of(w, h), o, rhs, nullptr,
                                          base.data()),
              -2);
    EXPECT_FALSE(std::filesystem::exists(resultPath));

    // tempPath1 in a folder that does not exist.
    rhs = std::fopen(rhsPath.c_str(), "r+b");
    ASSERT_NE(rhs, nullptr);
    const std::string nowhere = dir.path("missing/result").string();
    o.tempPath1 = nowhere.c_str();
    EXPECT_EQ(tv::solve_poisson_multigrid(chain.wL, chain.hL, chain.length, 0, 3, &p, desc_of(w, h), o, rhs, nullptr,
                                          base.data()),
              -1);
}

} // namespace
