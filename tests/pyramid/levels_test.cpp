// The one pyramid geometry: level sizes and offsets, the log2 depth the merge
// and fusion take, and how far a level can be reduced; values worked by hand.
#include "pyramid/pyramid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace tv;

namespace {

// Checks level arithmetic only, without touching pixels: the first test covers the level table
// with its clamped and empty cases, and the parameterised one runs each DepthCase through both
// depth functions.
TEST(PyramidLevels, SizesAndOffsetsHalveRoundingUp)
{
    const PyramidLevels t = pyramid_levels(5, 3, 3);
    ASSERT_EQ(t.count, 3);
    EXPECT_EQ(std::vector<int32_t>(t.w, t.w + 3), (std::vector<int32_t>{5, 3, 2}));
    EXPECT_EQ(std::vector<int32_t>(t.h, t.h + 3), (std::vector<int32_t>{3, 2, 1}));
    // There is one more offset than levels: 15, then 15 + 3 x 2 = 21, then 21 + 2 x 1 = 23, the
    // total.
    EXPECT_EQ(std::vector<uint64_t>(t.off, t.off + 4), (std::vector<uint64_t>{0, 15, 21, 23}));
    EXPECT_EQ(t.total(), 23u);
    EXPECT_EQ(t.elements(1), 6u);

    EXPECT_EQ(pyramid_levels(6000, 4000, 2).total(), 24000000u + 6000000u);
    EXPECT_EQ(pyramid_levels(10, 10, 0).total(), 0u);
    EXPECT_EQ(pyramid_levels(10, 10, 1000).count, kMaxPyramidLevels);
    EXPECT_EQ(pyramid_levels(-4, 10, 2).total(), 0u);
}

struct DepthCase {
    const char* name;
    int32_t width, height;
    int32_t log2Levels;
    int32_t wanted, reductions;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DepthCase.
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class PyramidDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(PyramidDepth, Log2LevelsAndReductions)
{
    const DepthCase& c = GetParam();
    EXPECT_EQ(pyramid_log2_levels(c.width, c.height), c.log2Levels);
    // The log2 rounds down but sizes round up, so the two can differ: 5 x 3 has log2 1 yet reduces
    // twice. The wanted count caps the result, as with 6 for 6000 x 4000.
    EXPECT_EQ(pyramid_reductions(c.width, c.height, c.wanted), c.reductions);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PyramidDepth,
    ::testing::Values(DepthCase{"PowerOfTwoIsExact", 8, 8, 3, 6, 3},          // 8, 4, 2, then 1 x 1
                      DepthCase{"ShorterSideDecides", 5, 3, 1, 6, 2},         // 5x3, 3x2, then 2x1
                      DepthCase{"PreviewSize", 1000, 667, 9, 2, 2},
                      DepthCase{"Photo24Mp", 6000, 4000, 11, 6, 6},
                      DepthCase{"OnePixel", 1, 1, 0, 3, 0},
                      DepthCase{"OneRowCannotReduce", 7, 1, 0, 3, 0},
                      DepthCase{"NoImage", 0, 5, 0, 3, 0}),
    [](const ::testing::TestParamInfo<DepthCase>& c) { return std::string(c.param.name); });

} // namespace
