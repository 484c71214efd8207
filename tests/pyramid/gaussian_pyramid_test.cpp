#include "pyramid/pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

using namespace tv;

namespace {

int half(int n) { return n / 2 + n % 2; }

template <class T>
constexpr int32_t bits_of()
{
    if constexpr (std::is_same_v<T, uint8_t>)
        return 8;
    else if constexpr (std::is_same_v<T, uint16_t>)
        return 16;
    else
        return 32;
}

// Reduces a W x H x nc level placed in an exact-size buffer together with its
// destination (so reads or writes past either end hit the allocation's edge
// under AddressSanitizer) and returns the destination level. The source must
// come back unchanged.
template <class T>
std::vector<T> reduce(const std::vector<T>& src, int W, int H, int nc, int wrap, bool destinationFirst = false)
{
    const size_t n = src.size();
    const size_t m = static_cast<size_t>(half(W)) * static_cast<size_t>(half(H)) * static_cast<size_t>(nc);
    std::vector<T> buffer(n + m);
    const uint64_t srcOffset = destinationFirst ? m : 0;
    const uint64_t dstOffset = destinationFirst ? 0 : n;
    std::copy(src.begin(), src.end(), buffer.begin() + static_cast<std::ptrdiff_t>(srcOffset));
    EXPECT_EQ(pyramid_reduce(W, H, half(W), half(H), nc, bits_of<T>(), wrap, srcOffset, dstOffset, -1, buffer.data()),
              1);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), buffer.begin() + static_cast<std::ptrdiff_t>(srcOffset)));
    const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(dstOffset);
    return std::vector<T>(first, first + static_cast<std::ptrdiff_t>(m));
}

// How many sides of output pixel (x, y)'s neighbourhood lie off the level.
int missing_sides(int x, int y, int W, int H, bool wrap)
{
    return (y == 0) + (2 * y == H - 1) + (!wrap && x == 0) + (!wrap && 2 * x == W - 1);
}

// Brute force: gather the taps that exist, in a plain 3 x 3 scan, and apply
// the formula for the number of missing sides. Edge taps come out in the
// order U, L, R, D and diagonals UL, UR, DL, DR, the order the float sums use.
template <class T>
std::vector<T> reference_reduce(const std::vector<T>& src, int W, int H, int nc, bool wrap)
{
    const int w = half(W), h = half(H);
    std::vector<T> out(static_cast<size_t>(w * h * nc));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < nc; ++c) {
                const bool top = y == 0, bottom = 2 * y == H - 1;
                const bool left = !wrap && x == 0, right = !wrap && 2 * x == W - 1;
                std::vector<T> edges, diagonals;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if ((dx == 0 && dy == 0) || (dy < 0 && top) || (dy > 0 && bottom) || (dx < 0 && left) ||
                            (dx > 0 && right))
                            continue;
                        const int col = (2 * x + dx + W) % W;
                        const T v = src[static_cast<size_t>(((2 * y + dy) * W + col) * nc + c)];
                        (dx == 0 || dy == 0 ? edges : diagonals).push_back(v);
                    }
                const T m = src[static_cast<size_t>((2 * y * W + 2 * x) * nc + c)];
                const int missing = top + bottom + left + right;
                T v;
                if constexpr (std::is_floating_point_v<T>) {
                    float e = 0, d = 0;
                    for (float t : edges) e += t;
                    for (float t : diagonals) d += t;
                    if (missing == 0)
                        v = static_cast<float>((0.25 * m + 0.125 * double{e}) + 0.0625 * double{d});
                    else if (missing == 1)
                        v = static_cast<float>((double{d} * (1.0 / 12) + m * 0.333) + double{e} * 0.1667);
                    else
                        v = static_cast<float>(0.5 * m + 0.25 * double{edges[0] + edges[1]});
                } else {
                    int e = 0, d = 0;
                    for (T t : edges) e += t;
                    for (T t : diagonals) d += t;
                    if (missing == 0)
                        v = static_cast<T>((m >> 2) + (e >> 3) + (d >> 4));
                    else if (missing == 1)
                        v = static_cast<T>(static_cast<int>((d * (1.0 / 12) + m * 0.333) + e * 0.1667));
                    else
                        v = static_cast<T>((m >> 1) + ((edges[0] + edges[1]) >> 2));
                }
                out[static_cast<size_t>((y * w + x) * nc + c)] = v;
            }
    return out;
}

template <class T>
std::vector<T> random_level(std::mt19937& rng, size_t n)
{
    std::vector<T> v(n);
    std::uniform_real_distribution<float> real(-1000.0f, 1000.0f);
    for (auto& s : v) {
        if constexpr (std::is_floating_point_v<T>)
            s = real(rng);
        else
            s = static_cast<T>(rng());
    }
    return v;
}

template <class T>
void check_against_reference(std::mt19937& rng)
{
    for (int W = 2; W <= 9; ++W)
        for (int H = 2; H <= 9; ++H)
            for (int nc : {1, 3}) {
                const auto src = random_level<T>(rng, static_cast<size_t>(W * H * nc));
                std::vector<T> byWrap[2];
                for (int wrap : {0, 1}) {
                    SCOPED_TRACE(::testing::Message() << "bits " << bits_of<T>() << ", " << W << " x " << H
                                                      << " x " << nc << ", wrap " << wrap);
                    const auto expected = reference_reduce(src, W, H, nc, wrap != 0);
                    for (bool destinationFirst : {false, true})
                        ASSERT_EQ(reduce(src, W, H, nc, wrap, destinationFirst), expected);
                    byWrap[wrap] = expected;
                }
                // Joining the borders changes the first and (odd W) last
                // output columns only.
                const int w = half(W);
                const int last = W % 2 ? w - 1 : w;
                for (int y = 0; y < half(H); ++y)
                    for (int i = nc; i < last * nc; ++i) {
                        const size_t k = static_cast<size_t>(y * w * nc + i);
                        ASSERT_EQ(byWrap[0][k], byWrap[1][k]) << W << " x " << H << " row " << y;
                    }
            }
}

TEST(PyramidReduce, MatchesBruteForceOnAllSmallLevels)
{
    std::mt19937 rng(3103);
    check_against_reference<uint8_t>(rng);
    check_against_reference<uint16_t>(rng);
    check_against_reference<float>(rng);
}

struct FlatCase {
    int32_t bits;
    float value, interior, border, corner;
};

template <class T>
void check_flat(const FlatCase& c)
{
    const int sizes[][2] = {{7, 5}, {5, 3}, {4, 4}, {2, 2}, {3, 2}, {2, 3}, {9, 9}};
    for (const auto& s : sizes)
        for (int nc : {1, 3})
            for (int wrap : {0, 1}) {
                const int W = s[0], H = s[1];
                SCOPED_TRACE(::testing::Message() << "value " << c.value << ", bits " << c.bits << ", " << W << " x "
                                                  << H << " x " << nc << ", wrap " << wrap);
                const auto out = reduce(std::vector<T>(static_cast<size_t>(W * H * nc), static_cast<T>(c.value)), W,
                                        H, nc, wrap);
                for (int y = 0; y < half(H); ++y)
                    for (int x = 0; x < half(W); ++x) {
                        const int missing = missing_sides(x, y, W, H, wrap != 0);
                        const float expected = missing == 0 ? c.interior : missing == 1 ? c.border : c.corner;
                        for (int ch = 0; ch < nc; ++ch) {
                            const float got = static_cast<float>(out[static_cast<size_t>((y * half(W) + x) * nc + ch)]);
                            if constexpr (std::is_floating_point_v<T>)
                                ASSERT_NEAR(got, expected, 1e-5f * expected) << "pixel " << x << ", " << y;
                            else
                                ASSERT_EQ(got, expected) << "pixel " << x << ", " << y;
                        }
                    }
            }
}

TEST(PyramidReduce, FlatLevelsGiveWorkedValues)
{
    // {bits, value, interior, border, corner}: the border weights add up to
    // 0.99976667, so integer borders truncate one below a flat value.
    const FlatCase cases[] = {
        {8, 100, 100, 99, 100},     {8, 255, 253, 254, 254},       {8, 7, 5, 6, 6},
        {16, 65535, 65533, 65519, 65534}, {16, 1, 0, 0, 0},         {16, 100, 100, 99, 100},
        {32, 100, 100, 99.976667f, 100},  {32, 1, 1, 0.99976667f, 1},
    };
    for (const auto& c : cases) {
        if (c.bits == 8)
            check_flat<uint8_t>(c);
        else if (c.bits == 16)
            check_flat<uint16_t>(c);
        else
            check_flat<float>(c);
    }
}

TEST(PyramidReduce, LayoutOfCornersBordersAndInterior)
{
    struct Case { int W, H, wrap; std::vector<uint8_t> expected; };
    const Case cases[] = {
        {2, 2, 0, {100}},
        {4, 4, 0, {100, 99, 99, 100}},
        {5, 3, 0, {100, 99, 100, 100, 99, 100}},  // column 2 and row 1 lack their far neighbours
        {5, 5, 0, {100, 99, 100, 99, 100, 99, 100, 99, 100}},
        {5, 3, 1, {99, 99, 99, 99, 99, 99}},      // joined borders: no corners
        {5, 5, 1, {99, 99, 99, 100, 100, 100, 99, 99, 99}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reduce(std::vector<uint8_t>(static_cast<size_t>(c.W * c.H), 100), c.W, c.H, 1, c.wrap), c.expected)
            << c.W << " x " << c.H << " wrap " << c.wrap;
}

TEST(PyramidReduce, WorkedPixels)
{
    constexpr uint16_t X = 9999; // taps the pixel under test must not read
    // 2 x 2: the corner formula with M 100, R 50, D 30; the diagonal is unused.
    const std::vector<uint16_t> corner = {100, 50, 30, X};
    EXPECT_EQ(reduce(corner, 2, 2, 1, 0)[0], 70);
    EXPECT_EQ(reduce(std::vector<uint8_t>{100, 50, 30, 200}, 2, 2, 1, 0)[0], 70);
    EXPECT_EQ(reduce(std::vector<float>{100, 50, 30, 1e6f}, 2, 2, 1, 0)[0], 70.0f);

    // Top-row pixel (1, 0) of a 4 x 2 level: M 1200, L 600, R 900, D 300, DL 60, DR 120.
    const std::vector<uint16_t> border = {X, 600, 1200, 900, X, 60, 300, 120};
    EXPECT_EQ(reduce(border, 4, 2, 1, 0)[1], 714);
    const std::vector<float> borderF(border.begin(), border.end());
    EXPECT_NEAR(reduce(borderF, 4, 2, 1, 0)[1], 714.66f, 1e-3f);

    // Pixel (1, 1) of a 4 x 4 level: M 1000, L 200, R 300, U 400, D 500,
    // UL 16, UR 32, DL 48, DR 64.
    const std::vector<uint16_t> inner = {X, X,   X,    X,   X, 16, 400, 32,
                                         X, 200, 1000, 300, X, 48, 500, 64};
    EXPECT_EQ(reduce(inner, 4, 4, 1, 0)[3], 435);
    const std::vector<float> innerF(inner.begin(), inner.end());
    EXPECT_EQ(reduce(innerF, 4, 4, 1, 0)[3], 435.0f);
}

TEST(PyramidReduce, WrapOnATwoPixelWideLevel)
{
    // Column 1 is both the left and the right neighbour of column 0.
    const std::vector<uint8_t> level = {90, 60, 30, 120, 150, 12};
    EXPECT_EQ(reduce(level, 2, 3, 1, 1), (std::vector<uint8_t>{74, 78}));  // border formula
    EXPECT_EQ(reduce(level, 2, 3, 1, 0), (std::vector<uint8_t>{67, 85}));  // corner formula
}

// The row form, fed each source row from a buffer of its own (as a caller
// making rows on the fly does), gives every row of the level form: first and
// last rows, odd and even sides, wrap, the channel counts with their own
// code (1, 3) and the general one (4).
TEST(PyramidReduce, RowFormGivesTheLevelFormsRows)
{
    std::mt19937 rng(11);
    for (int wrap : {0, 1})
        for (int nc : {1, 3, 4})
            for (auto [W, H] : {std::pair{2, 2}, {3, 3}, {2, 5}, {17, 8}, {64, 33}}) {
                std::vector<uint16_t> level(static_cast<size_t>(W) * H * nc);
                for (auto& v : level)
                    v = static_cast<uint16_t>(rng() % 32768);
                const std::vector<uint16_t> expected = reduce(level, W, H, nc, wrap);
                const size_t rowIn = static_cast<size_t>(W) * nc;
                const size_t rowOut = static_cast<size_t>(half(W)) * nc;
                for (int y = 0; y < half(H); ++y) {
                    // Exact-size copies: a read past a row hits its allocation's edge.
                    auto copy = [&](int r) {
                        return r < 0 || r >= H ? std::vector<uint16_t>()
                                               : std::vector<uint16_t>(level.begin() + r * rowIn,
                                                                       level.begin() + (r + 1) * rowIn);
                    };
                    const auto up = copy(2 * y - 1), mid = copy(2 * y), dn = copy(2 * y + 1);
                    std::vector<uint16_t> out(rowOut, 0xBEEF);
                    pyramid_reduce_row16(W, nc, wrap, up.empty() ? nullptr : up.data(), mid.data(),
                                         dn.empty() ? nullptr : dn.data(), out.data());
                    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + y * rowOut))
                        << W << "x" << H << " nc " << nc << " wrap " << wrap << " row " << y;
                }
            }
}

TEST(PyramidReduce, RefusedCallsWriteNothing)
{
    std::vector<uint16_t> buffer(64);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<uint16_t>(i * 37 + 5);
    const auto before = buffer;
    for (int32_t bits : {0, 12, 24, 64})
        EXPECT_EQ(pyramid_reduce(4, 4, 2, 2, 1, bits, 0, 0, 16, 0, buffer.data()), 0) << "bits " << bits;
    EXPECT_EQ(buffer, before);

    // Outside the contract: a side of 1, a wrong destination size, a
    // destination overlapping the source. Debug builds stop at once.
    const auto call = [&](int W, int H, int w, int h, uint64_t dst) {
        return pyramid_reduce(W, H, w, h, 1, 16, 0, 0, dst, 0, buffer.data());
    };
#ifdef NDEBUG
    EXPECT_EQ(call(1, 4, 1, 2, 16), 0);
    EXPECT_EQ(call(4, 4, 3, 2, 16), 0);
    EXPECT_EQ(call(4, 4, 2, 2, 10), 0);
    EXPECT_EQ(buffer, before);
#else
    EXPECT_DEATH(call(1, 4, 1, 2, 16), "");
    EXPECT_DEATH(call(4, 4, 2, 2, 10), "");
#endif
}

TEST(BuildGaussianPyramid, ChainsReductionsBehindEachOther)
{
    std::mt19937 rng(41);
    struct Case { int W, H, levels; };
    for (const auto& c : {Case{8, 8, 3}, Case{5, 3, 2}, Case{9, 6, 1}}) {
        size_t total = 0;
        for (int l = 0, w = c.W, h = c.H; l <= c.levels; ++l, w = half(w), h = half(h))
            total += static_cast<size_t>(w * h);
        auto built = random_level<uint16_t>(rng, total);
        auto chained = built;
        uint64_t offset = 0;
        for (int l = 0, w = c.W, h = c.H; l < c.levels; ++l, w = half(w), h = half(h)) {
            const uint64_t next = offset + static_cast<uint64_t>(w * h);
            ASSERT_EQ(pyramid_reduce(w, h, half(w), half(h), 1, 16, 1, offset, next, 0, chained.data()), 1);
            offset = next;
        }
        EXPECT_EQ(build_gaussian_pyramid(c.levels, c.W, c.H, 16, 1, built.data()), c.levels);
        EXPECT_EQ(built, chained) << c.W << " x " << c.H;
    }

    // Nothing to build, an unknown sample type, or a chain that would reduce
    // a 1 x 1 level: 0 and nothing written.
    std::vector<uint8_t> buffer(85, 7);
    EXPECT_EQ(build_gaussian_pyramid(0, 8, 8, 8, 0, buffer.data()), 0);
    EXPECT_EQ(build_gaussian_pyramid(-2, 8, 8, 8, 0, buffer.data()), 0);
    EXPECT_EQ(build_gaussian_pyramid(2, 8, 8, 24, 0, buffer.data()), 0);
    EXPECT_EQ(build_gaussian_pyramid(4, 8, 8, 8, 0, buffer.data()), 0);
    EXPECT_EQ(buffer, std::vector<uint8_t>(85, 7));
}

TEST(PyramidExpand8, ConstantStaysConstant)
{
    const int sizes[][2] = {{1, 1}, {2, 2}, {3, 5}, {8, 7}, {9, 9}};
    for (const auto& s : sizes)
        for (int v : {0, 1, 128, 255})
            for (int wrap : {0, 1}) {
                const int w = s[0], h = s[1];
                const std::vector<uint8_t> coarse(static_cast<size_t>(half(w) * half(h)), static_cast<uint8_t>(v));
                std::vector<uint8_t> fine(static_cast<size_t>(w * h), 3);
                EXPECT_EQ(pyramid_expand8(w, h, half(w), half(h), wrap, coarse.data(), fine.data()), h);
                EXPECT_EQ(fine, std::vector<uint8_t>(fine.size(), static_cast<uint8_t>(v)))
                    << w << " x " << h << " value " << v << " wrap " << wrap;
            }
}

TEST(PyramidExpand8, PhasesEdgesAndWrap)
{
    // A step from 0 to 255 between the two coarse columns, worked by hand:
    // even fine columns weigh 6/8 on their coarse sample, odd ones 4/8 on two.
    const std::vector<uint8_t> vertical = {0, 255, 0, 255};
    std::vector<uint8_t> fine(16);
    ASSERT_EQ(pyramid_expand8(4, 4, 2, 2, 0, vertical.data(), fine.data()), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::vector<uint8_t>(fine.begin() + 4 * i, fine.begin() + 4 * i + 4),
                  (std::vector<uint8_t>{31, 127, 223, 255})) << "row " << i;

    // Wrapped, column 0 sees the last coarse column on its left.
    ASSERT_EQ(pyramid_expand8(4, 4, 2, 2, 1, vertical.data(), fine.data()), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::vector<uint8_t>(fine.begin() + 4 * i, fine.begin() + 4 * i + 4),
                  (std::vector<uint8_t>{63, 127, 223, 255})) << "row " << i;

    // The same step across rows: wrap does not join top and bottom.
    const std::vector<uint8_t> horizontal = {0, 0, 255, 255};
    ASSERT_EQ(pyramid_expand8(4, 4, 2, 2, 1, horizontal.data(), fine.data()), 4);
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ((std::vector<uint8_t>{fine[static_cast<size_t>(j)], fine[static_cast<size_t>(4 + j)],
                                        fine[static_cast<size_t>(8 + j)], fine[static_cast<size_t>(12 + j)]}),
                  (std::vector<uint8_t>{31, 127, 223, 255})) << "column " << j;

    std::vector<uint8_t> untouched(4, 9);
    EXPECT_EQ(pyramid_expand8(4, 0, 2, 0, 0, vertical.data(), untouched.data()), 0);
    EXPECT_EQ(pyramid_expand8(2, 2, 2, 1, 0, vertical.data(), untouched.data()), 0); // sizes do not match
    EXPECT_EQ(untouched, std::vector<uint8_t>(4, 9));
}

} // namespace
