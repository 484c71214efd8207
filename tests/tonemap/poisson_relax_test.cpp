#include "poisson_test_util.h"

#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

using poisson_test::neighbours;

// Red-black Gauss-Seidel written out plainly: for each iteration, colour 0
// then colour 1, each over the top row, the inner rows and the bottom row,
// left to right; neighbours summed in float in the order the neighbour list
// gives (left, up or middle, right, down).
void reference_relax(std::vector<float>& u, const std::vector<float>& f, int w, int h, int32_t wrap, float scale,
                     int iterations)
{
    for (int t = 0; t < iterations; ++t)
        for (int colour = 0; colour < 2; ++colour)
            for (int i = 0; i < h; ++i)
                for (int j = 0; j < w; ++j) {
                    if ((i + j) % 2 != colour)
                        continue;
                    const auto nb = neighbours(i, j, w, h, wrap);
                    float sum = 0.0f;
                    bool first = true;
                    for (int c : nb) {
                        sum = first ? u[static_cast<size_t>(c)] : sum + u[static_cast<size_t>(c)];
                        first = false;
                    }
                    const size_t k = static_cast<size_t>(i * w + j);
                    const float d = sum - scale * f[k];
                    u[k] = nb.size() == 4   ? d * 0.25f
                           : nb.size() == 2 ? d * 0.5f
                                            : static_cast<float>(static_cast<double>(d) * 0.3333);
                }
}

struct RelaxCase {
    const char* name;
    int w;
    int h;
    int32_t wrap; // kWrapNone, kWrapPole, kWrapCylinder
};

void PrintTo(const RelaxCase& c, std::ostream* os) { *os << c.name; }

class RelaxAgainstReference : public ::testing::TestWithParam<RelaxCase> {};

// Every member against the plain reference, bit for bit, with the level
// placed at an offset inside larger pyramids so that the addressing is
// checked too; the tall cases are split into two bands by 2 threads.
TEST_P(RelaxAgainstReference, EveryMemberMatchesBitForBit)
{
    const RelaxCase c = GetParam();
    const size_t n = static_cast<size_t>(c.w * c.h);
    const int64_t index = 37;
    const float scale = 4.0f;
    const std::vector<float> u0 = poisson_test::random_field(n, 3, 2.0f);
    const std::vector<float> f = poisson_test::random_field(n, 4, 0.5f);
    std::vector<float> expected = u0;
    reference_relax(expected, f, c.w, c.h, c.wrap, scale, 2);

    std::vector<float> fp(n + 50, -7.0f);
    std::copy(f.begin(), f.end(), fp.begin() + index);
    for (int member = 0; member < 5; ++member) {
        std::vector<float> up(n + 50, 99.0f);
        std::copy(u0.begin(), u0.end(), up.begin() + index);
        if (member == 0)
            tv::relax_red_black_serial(c.w, c.h, c.wrap, scale, index, up.data(), fp.data(), 2, {}, 0, nullptr);
        else if (member == 1)
            tv::relax_red_black(c.w, c.h, c.wrap, scale, index, up.data(), fp.data(), 1, 2, {});
        else if (member == 2)
            tv::relax_red_black(c.w, c.h, c.wrap, scale, index, up.data(), fp.data(), 8, 2, {});
        else if (member == 3)
            tv::relax_poisson(c.w, c.h, c.wrap, scale, index, up.data(), fp.data(), 4, 2, {}, 0, nullptr);
        else
            tv::relax_red_black(c.w, c.h, c.wrap, scale, index, up.data(), fp.data(), 2, 2, {});
        for (size_t k = 0; k < n; ++k)
            ASSERT_EQ(up[index + static_cast<int64_t>(k)], expected[k]) << "member " << member << " cell " << k;
        for (int64_t k = 0; k < index; ++k)
            ASSERT_EQ(up[static_cast<size_t>(k)], 99.0f) << "member " << member << " wrote before the level";
        for (size_t k = static_cast<size_t>(index) + n; k < up.size(); ++k)
            ASSERT_EQ(up[k], 99.0f) << "member " << member << " wrote after the level";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelaxAgainstReference,
                         ::testing::Values(RelaxCase{"odd_9x7", 9, 7, kWrapNone},
                                           RelaxCase{"odd_9x7_wrap", 9, 7, kWrapPole},
                                           RelaxCase{"odd_9x7_cylinder", 9, 7, kWrapCylinder},
                                           RelaxCase{"even_10x8", 10, 8, kWrapNone},
                                           RelaxCase{"even_10x8_wrap", 10, 8, kWrapPole},
                                           RelaxCase{"even_10x8_cylinder", 10, 8, kWrapCylinder},
                                           RelaxCase{"smallest_2x2_wrap", 2, 2, kWrapPole},
                                           RelaxCase{"smallest_2x2_cylinder", 2, 2, kWrapCylinder},
                                           RelaxCase{"narrow_3x5_wrap", 3, 5, kWrapPole},
                                           RelaxCase{"two_rows_6x2", 6, 2, kWrapNone},
                                           RelaxCase{"two_rows_6x2_cylinder", 6, 2, kWrapCylinder},
                                           RelaxCase{"two_bands_20x170", 20, 170, kWrapNone},
                                           RelaxCase{"two_bands_21x171_wrap", 21, 171, kWrapPole},
                                           RelaxCase{"two_bands_21x171_cylinder", 21, 171, kWrapCylinder}),
                         [](const ::testing::TestParamInfo<RelaxCase>& i) { return std::string(i.param.name); });

// The wrap-mode coupling to the middle of the top row follows the left-to-
// right order: in the half-sweep of the middle cell's colour, cells to its
// left see its old value, cells to its right its new value.
TEST(RelaxRedBlack, TopRowCellsSeeTheMiddleCellInLeftToRightOrder)
{
    const int w = 8, h = 4; // middle cell (0, 4), colour 0
    std::vector<float> u(static_cast<size_t>(w * h), 0.0f);
    std::vector<float> f(u.size(), 0.0f);
    u[4] = 8.0f;
    tv::relax_red_black_serial(w, h, 1, 1.0f, 0, u.data(), f.data(), 1, {}, 0, nullptr);
    // Colour 0 of the top row is cells 0, 2, 4, 6, and nothing of colour 1
    // changes them afterwards. Left, middle, right and down are 0 but for
    // the middle cell: 8 before it is updated, then (0 + 8 + 0 + 0) / 4 = 2.
    EXPECT_EQ(u[0], 2.0f); // 8 / 4
    EXPECT_EQ(u[2], 2.0f); // 8 / 4
    EXPECT_EQ(u[4], 2.0f); // its own old value as the middle neighbour
    EXPECT_EQ(u[6], 0.5f); // the middle's new value: 2 / 4
}

// One iteration at a fixed point of the equations leaves U where it is, up
// to float rounding and the 0.3333 that stands for 1/3 at the borders.
TEST(RelaxRedBlack, ExactSolutionIsAFixedPoint)
{
    for (int32_t wrap : {kWrapNone, kWrapPole, kWrapCylinder}) {
        const int w = 23, h = 17;
        const float scale = 16.0f;
        const std::vector<double> u = poisson_test::to_double(poisson_test::random_field(static_cast<size_t>(w * h), 9, 3.0f));
        const std::vector<double> au = poisson_test::apply_operator(u, w, h, wrap);
        std::vector<float> f(au.size()), v(u.begin(), u.end());
        for (size_t k = 0; k < f.size(); ++k)
            f[k] = static_cast<float>(au[k] / scale);
        tv::relax_red_black_serial(w, h, wrap, scale, 0, v.data(), f.data(), 1, {}, 0, nullptr);
        double change = 0.0;
        for (size_t k = 0; k < v.size(); ++k)
            change = std::max(change, std::fabs(v[k] - u[k]));
        EXPECT_LT(change, 3.0 * 3e-4) << "wrap mode " << wrap; // |u| <= 3, border factor 1 - 0.9999
        EXPECT_GT(change, 0.0) << "wrap mode " << wrap;         // 0.3333 is not 1/3
    }
}

// Tall levels are split into row bands over threads; the bits must not move.
TEST(RelaxRedBlack, OneAndEightThreadsGiveTheSameBits)
{
    for (int32_t wrap : {kWrapNone, kWrapPole, kWrapCylinder}) {
        const int w = 1000, h = 700; // 87 rows a thread: banded
        const size_t n = static_cast<size_t>(w) * h;
        const std::vector<float> f = poisson_test::random_field(n, 21, 1.0f);
        std::vector<float> one = poisson_test::random_field(n, 22, 1.0f);
        std::vector<float> eight = one;
        tv::relax_red_black(w, h, wrap, 2.0f, 0, one.data(), f.data(), 1, 2, {});
        tv::relax_red_black(w, h, wrap, 2.0f, 0, eight.data(), f.data(), 8, 2, {});
        EXPECT_EQ(0, std::memcmp(one.data(), eight.data(), n * sizeof(float))) << "wrap mode " << wrap;
    }
}

std::atomic<int> g_threadsCreated{0};
bool count_creation(int)
{
    ++g_threadsCreated;
    return true;
}

// Bands only when each of the threads gets at least 80 rows.
TEST(RelaxRedBlack, BandsStartAtEightyRowsAThread)
{
    struct Case {
        int h;
        bool banded;
    };
    for (const Case c : {Case{639, false}, Case{640, true}}) {
        const int w = 64;
        std::vector<float> u(static_cast<size_t>(w * c.h), 1.0f), f(u.size(), 0.0f);
        g_threadsCreated = 0;
        parallel_for_set_create_hook(count_creation);
        tv::relax_inner_rows(w, c.h, 0, 1.0f, 0, u.data(), f.data(), 8, 0);
        parallel_for_set_create_hook(nullptr);
        EXPECT_EQ(g_threadsCreated.load() > 0, c.banded) << c.h << " rows";
    }
}

std::vector<float> g_reports;
void record(int*, float fraction) { g_reports.push_back(fraction); }

TEST(RelaxRedBlack, ReportsEveryHalfSweepAndNothingWithoutIterations)
{
    const int w = 12, h = 10;
    std::vector<float> u(static_cast<size_t>(w * h), 1.0f), f(u.size(), 0.5f);
    const std::vector<float> before = u;
    g_reports.clear();
    EXPECT_EQ(tv::relax_poisson(w, h, 0, 1.0f, 0, u.data(), f.data(), 1, 0, {record, 0.4f, 0.01f}, 0, nullptr), 1);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(u, before);

    tv::relax_poisson(w, h, 0, 1.0f, 0, u.data(), f.data(), 1, 2, {record, 0.4f, 0.01f}, 0, nullptr);
    ASSERT_EQ(g_reports.size(), 4u);
    for (size_t s = 0; s < 4; ++s)
        EXPECT_FLOAT_EQ(g_reports[s], 0.4f + 0.01f * static_cast<float>(s));
}

// The serial routine can read F row by row from the solver's file, with the
// level at byte 4 x its first index; the result is the in-memory one. A file
// that ends early stops it with -2, one that cannot seek with -1.
TEST(RelaxRedBlack, RightHandSideFromAFile)
{
    tvkit::ScratchDir dir("tv_relax");
    const int w = 31, h = 19;
    const int64_t index = 100;
    const size_t n = static_cast<size_t>(w * h);
    const std::vector<float> fp = poisson_test::random_field(static_cast<size_t>(index) + n, 5, 1.0f);
    const std::vector<float> u0 = poisson_test::random_field(static_cast<size_t>(index) + n, 6, 1.0f);
    const std::string path = (dir.path("f.bin")).string();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(fp.data(), sizeof(float), fp.size(), out), fp.size());
    std::fclose(out);

    for (bool wrap : {false, true}) {
        std::vector<float> memory = u0, fromFile = u0;
        tv::relax_red_black_serial(w, h, wrap, 3.0f, index, memory.data(), fp.data(), 3, {}, 0, nullptr);
        std::FILE* in = std::fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        // relax_poisson sends a file to the serial routine whatever the thread count.
        EXPECT_EQ(tv::relax_poisson(w, h, wrap, 3.0f, index, fromFile.data(), nullptr, 8, 3, {}, 1, in), 1);
        std::fclose(in);
        EXPECT_EQ(memory, fromFile) << "wrap " << wrap;
    }

    // Truncated after the first rows of the level: -2, the rows before it relaxed.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>((index + 5 * w) * 4)), 0);
    std::vector<float> u = u0;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(tv::relax_red_black_serial(w, h, 0, 3.0f, index, u.data(), nullptr, 1, {}, 1, in), -2);
    std::fclose(in);
    EXPECT_NE(u, u0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* pipeIn = fdopen(fds[0], "rb");
    EXPECT_EQ(tv::relax_red_black_serial(w, h, 0, 3.0f, index, u.data(), nullptr, 1, {}, 1, pipeIn), -1);
    std::fclose(pipeIn);
    close(fds[1]);
}

TEST(RelaxRedBlack, RefusesLevelsItCannotRelax)
{
    std::vector<float> u(16, 1.0f), f(16, 0.0f);
    EXPECT_EQ(tv::relax_red_black_serial(1, 16, 0, 1.0f, 0, u.data(), f.data(), 1, {}, 0, nullptr), -1);
    EXPECT_EQ(tv::relax_red_black_serial(16, 1, 0, 1.0f, 0, u.data(), f.data(), 1, {}, 0, nullptr), -1);
    EXPECT_EQ(tv::relax_red_black(4, 4, 0, 1.0f, 0, u.data(), nullptr, 2, 1, {}), -1);
    EXPECT_EQ(tv::relax_red_black_serial(4, 4, 0, 1.0f, 0, u.data(), nullptr, 1, {}, 1, nullptr), -1);
    EXPECT_EQ(u, std::vector<float>(16, 1.0f));
}

} // namespace
