// The fast 1-2-1 reduce of the Interior second stage: the worked values,
// a brute-force reference over every small size with exact-size buffers
// (no read or write outside the two levels under the sanitizers), the
// agreement with the general pyramid reduce, and thread invariance.
#include "fusion/fusion.h"
#include "pyramid/pyramid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace tv;

namespace {

// One level reduced: the W x H source followed directly by the destination,
// in a buffer of exactly that many samples.
template <class T>
std::vector<T> reduced(const std::vector<T>& level, int W, int H, int nc, int wrap)
{
    const int w = pyramid_half(W), h = pyramid_half(H);
    std::vector<T> buffer(level);
    buffer.resize(level.size() + static_cast<size_t>(w * h * nc));
    const int64_t dst = static_cast<int64_t>(level.size());
    if constexpr (sizeof(T) == 2)
        pyramid_reduce16(W, H, w, h, nc, wrap, 0, dst, buffer.data());
    else
        pyramid_reduce8(W, H, w, h, nc, wrap, 0, dst, buffer.data());
    return std::vector<T>(buffer.begin() + dst, buffer.end());
}

// ---------------------------------------------------------------------------
// Worked values.

struct WorkedCase {
    std::string name;
    int bits, W, H, wrap;
    std::vector<int> level; // one channel
    std::vector<int> expected;
};

void PrintTo(const WorkedCase& c, std::ostream* os)
{
    *os << c.name;
}

class FastReduceWorked : public ::testing::TestWithParam<WorkedCase> {};

TEST_P(FastReduceWorked, Value)
{
    const WorkedCase& c = GetParam();
    std::vector<int> got;
    if (c.bits == 16) {
        const std::vector<int16_t> level(c.level.begin(), c.level.end());
        for (int16_t v : reduced(level, c.W, c.H, 1, c.wrap))
            got.push_back(v);
    } else {
        const std::vector<uint8_t> level(c.level.begin(), c.level.end());
        for (uint8_t v : reduced(level, c.W, c.H, 1, c.wrap))
            got.push_back(v);
    }
    EXPECT_EQ(got, c.expected);
}

std::vector<int> flat(int n, int v)
{
    return std::vector<int>(static_cast<size_t>(n), v);
}

// A 5 x 5 level of zeros with v at its centre.
std::vector<int> centre(int v)
{
    std::vector<int> l = flat(25, 0);
    l[12] = v;
    return l;
}

// 3 x 3 results of a flat 5 x 5 (odd H: the last row is a border row too).
std::vector<int> rows3(int border, int inner)
{
    return {border, border, border, inner, inner, inner, border, border, border};
}

INSTANTIATE_TEST_SUITE_P(
    Fusion, FastReduceWorked,
    ::testing::Values(
        // Edges repeated: M 9/16, R and D 3/16, DR 1/16; with wrap the border formula.
        WorkedCase{"Sixteen2x2", 16, 2, 2, 0, {16740, 23496, 1900, 30515}, {16084}},
        WorkedCase{"Sixteen2x2Wrapped", 16, 2, 2, 1, {16740, 23496, 1900, 30515}, {18810}},
        WorkedCase{"Eight2x2", 8, 2, 2, 0, {130, 183, 14, 237}, {125}},
        WorkedCase{"Eight2x2Wrapped", 8, 2, 2, 1, {130, 183, 14, 237}, {146}},
        // The last column takes column 0 as its right neighbour with wrap.
        WorkedCase{"Sixteen5x2",
                   16,
                   5,
                   2,
                   0,
                   {0, 1000, 2000, 3000, 4000, 0, 1000, 2000, 3000, 4000},
                   {250, 2000, 3750}},
        WorkedCase{"Sixteen5x2Wrapped",
                   16,
                   5,
                   2,
                   1,
                   {0, 1000, 2000, 3000, 4000, 0, 1000, 2000, 3000, 4000},
                   {1250, 1999, 2748}},
        WorkedCase{"FlatTop", 16, 5, 5, 0, flat(25, 32767), flat(9, 32765)},
        WorkedCase{"FlatTopWrapped", 16, 5, 5, 1, flat(25, 32767), rows3(32759, 32765)},
        WorkedCase{"Flat100Wrapped", 16, 5, 5, 1, flat(25, 100), rows3(99, 100)},
        WorkedCase{"FlatOne", 16, 4, 4, 0, flat(16, 1), flat(4, 0)},
        WorkedCase{"Eight255", 8, 5, 5, 0, flat(25, 255), flat(9, 255)},
        WorkedCase{"Eight255Wrapped", 8, 5, 5, 1, flat(25, 255), flat(9, 255)},
        WorkedCase{"EightOne", 8, 5, 5, 0, flat(25, 1), flat(9, 1)},
        // 12/16 rounds up, a half (8/16) down; 16 bits drop both.
        WorkedCase{"EightTwelveSixteenths", 8, 5, 5, 0, centre(3), {0, 0, 0, 0, 1, 0, 0, 0, 0}},
        WorkedCase{"EightHalfRoundsDown", 8, 5, 5, 0, centre(2), flat(9, 0)},
        WorkedCase{"SixteenTwelveSixteenths", 16, 5, 5, 0, centre(3), flat(9, 0)}),
    [](const ::testing::TestParamInfo<WorkedCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Every size from 2 to 9, odd and even, against a reference that reads each
// tap through the border rule.

template <class T>
int tap(const std::vector<T>& l, int W, int H, int nc, int wrap, int x, int y, int c)
{
    if (wrap)
        x = (x + W) % W;
    else
        x = std::clamp(x, 0, W - 1);
    y = std::clamp(y, 0, H - 1);
    return l[static_cast<size_t>((y * W + x) * nc + c)];
}

template <class T>
int reference(const std::vector<T>& l, int W, int H, int nc, int wrap, int ox, int oy, int c)
{
    const int x = 2 * ox, y = 2 * oy;
    const auto t = [&](int dx, int dy) { return tap(l, W, H, nc, wrap, x + dx, y + dy, c); };
    const int m = t(0, 0);
    const bool noUp = wrap && y == 0, noDown = wrap && y + 1 >= H;
    if (noUp || noDown) {
        const int dy = noUp ? 1 : -1;
        const double v = (static_cast<double>(t(-1, dy) + t(1, dy)) / 12.0 + m * 0.333) +
                         static_cast<double>(t(-1, 0) + t(1, 0) + t(0, dy)) * 0.1667;
        if constexpr (sizeof(T) == 2)
            return static_cast<int>(v);
        else
            return static_cast<int>(static_cast<double>(static_cast<float>(v)) + 0.5);
    }
    const int e = t(-1, 0) + t(1, 0) + t(0, -1) + t(0, 1);
    const int q = t(-1, -1) + t(1, -1) + t(-1, 1) + t(1, 1);
    if constexpr (sizeof(T) == 2)
        return (m >> 2) + (e >> 3) + (q >> 4);
    else
        return (4 * m + 2 * e + q + 7) >> 4;
}

template <class T>
void check_all_sizes(int maxValue)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(0, maxValue);
    for (int nc : {1, 3})
        for (int wrap : {0, 1})
            for (int W = 2; W <= 9; ++W)
                for (int H = 2; H <= 9; ++H) {
                    std::vector<T> level(static_cast<size_t>(W * H * nc));
                    for (T& v : level)
                        v = static_cast<T>(value(rng));
                    const std::vector<T> out = reduced(level, W, H, nc, wrap);
                    const int w = pyramid_half(W), h = pyramid_half(H);
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            for (int c = 0; c < nc; ++c)
                                ASSERT_EQ(out[static_cast<size_t>((y * w + x) * nc + c)],
                                          reference(level, W, H, nc, wrap, x, y, c))
                                    << W << "x" << H << " nc " << nc << " wrap " << wrap << " at " << x << "," << y;
                }
}

TEST(FastReduce, EverySmallSizeMatchesTheReference)
{
    check_all_sizes<int16_t>(32767);
    check_all_sizes<uint8_t>(255);
}

// 16 bits with wrap is the general reduce pixel for pixel; without wrap the
// two agree away from the borders (the general one leaves a missing side
// out where this one repeats the edge).
TEST(FastReduce, SixteenBitsAgreeWithTheGeneralReduce)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> value(0, 32767);
    for (auto [W, H] : {std::pair{37, 23}, {40, 30}, {9, 2}}) {
        for (int wrap : {0, 1}) {
            std::vector<int16_t> level(static_cast<size_t>(W * H * 3));
            for (int16_t& v : level)
                v = static_cast<int16_t>(value(rng));
            const std::vector<int16_t> fast = reduced(level, W, H, 3, wrap);
            const int w = pyramid_half(W), h = pyramid_half(H);
            std::vector<uint16_t> buffer(level.begin(), level.end());
            buffer.resize(level.size() + static_cast<size_t>(w * h * 3));
            ASSERT_EQ(pyramid_reduce(W, H, w, h, 3, 16, wrap, 0, level.size(), 0, buffer.data()), 1);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const bool border = y == 0 || x == 0 || (H % 2 != 0 && y == h - 1) || (W % 2 != 0 && x == w - 1);
                    if (!wrap && border)
                        continue;
                    for (int c = 0; c < 3; ++c) {
                        const size_t i = static_cast<size_t>((y * w + x) * 3 + c);
                        ASSERT_EQ(fast[i], static_cast<int16_t>(buffer[level.size() + i]))
                            << W << "x" << H << " wrap " << wrap << " at " << x << "," << y;
                    }
                }
        }
    }
}

TEST(FastReduce, SameBytesForAnyThreadCount)
{
    const int W = 301, H = 257;
    std::mt19937 rng(3);
    std::vector<uint8_t> level8(static_cast<size_t>(W * H * 3));
    for (uint8_t& v : level8)
        v = static_cast<uint8_t>(rng());
    const int w = pyramid_half(W), h = pyramid_half(H);
    for (int wrap : {0, 1}) {
        std::vector<uint8_t> one = level8, many = level8;
        one.resize(level8.size() + static_cast<size_t>(w * h * 3));
        many.resize(one.size());
        pyramid_reduce8_threaded(1, LevelStep{W, H, w, h, 3, wrap}, 0, static_cast<int64_t>(level8.size()),
                                 one.data());
        pyramid_reduce8_threaded(8, LevelStep{W, H, w, h, 3, wrap}, 0, static_cast<int64_t>(level8.size()),
                                 many.data());
        EXPECT_TRUE(one == many) << wrap;
    }
}

} // namespace
