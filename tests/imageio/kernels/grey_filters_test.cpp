/*
 * Checks two kernels on small hand-made images: grey_range_filter, which averages the neighbours
 * close in value to a pixel, and edge_bit_mask, which sets one bit per marked pixel. The tests
 * compare the returned row count or error code and then the output with values worked out by hand.
 * Filter output that must stay untouched is prefilled with 0xA5, so a stray write shows. The mask
 * tests read the bits through two helpers, one for the one-pixel border and one for the interior.
 */
#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace tv;

namespace {

TEST(GreyRangeFilter, RefusesWindowsAsWideAsTheImage)
{
    const std::vector<uint8_t> src(4 * 9, 10);
    std::vector<uint8_t> dst(4 * 9, 0xA5);
    // Radius 2 needs a window of 2 x 2 + 1 = 5 pixels, more than the 4 available, first across and
    // then down. The refusal has to come before dst is written.
    EXPECT_EQ(grey_range_filter(2, 50, 4, 9, 1, 4, src.data(), dst.data()), -5);
    EXPECT_EQ(grey_range_filter(2, 50, 9, 4, 1, 9, src.data(), dst.data()), -5);
    EXPECT_EQ(dst, std::vector<uint8_t>(4 * 9, 0xA5));
}

TEST(GreyRangeFilter, FlatStaysFlatAndAStepEdgeStaysSharp)
{
    constexpr int W = 9, H = 7;
    for (int range : {1, 50, 300}) {
        const std::vector<uint8_t> flat(W * H, 77);
        std::vector<uint8_t> out(W * H, 0);
        ASSERT_EQ(grey_range_filter(2, range, W, H, 1, W, flat.data(), out.data()), H);
        EXPECT_EQ(out, flat) << "range " << range;
    }
    // A colour image of one colour: grey = trunc(float(0.2 x 10 + 0.65 x 200 + 0.15 x 40)) = 138,
    // with rows padded beyond their pixels.
    std::vector<uint8_t> colour(static_cast<size_t>((W * 3 + 5) * H), 0xEE);
    // Rows are 9 x 3 + 5 = 32 bytes apart; a filter that ignored the stride would take the 0xEE
    // padding for pixels and miss 138.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* p = &colour[static_cast<size_t>(y * (W * 3 + 5) + x * 3)];
            p[0] = 10;
            p[1] = 200;
            p[2] = 40;
        }
    std::vector<uint8_t> grey(W * H, 0);
    ASSERT_EQ(grey_range_filter(1, 20, W, H, 3, W * 3 + 5, colour.data(), grey.data()), H);
    EXPECT_EQ(grey, std::vector<uint8_t>(W * H, 138));

    // Left half 0, right half 200: with range 50 each side averages only itself.
    std::vector<uint8_t> step(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            step[static_cast<size_t>(y * W + x)] = x < 4 ? 0 : 200;
    std::vector<uint8_t> out(W * H, 1);
    ASSERT_EQ(grey_range_filter(2, 50, W, H, 1, W, step.data(), out.data()), H);
    EXPECT_EQ(out, step);
}

TEST(GreyRangeFilter, AveragesOnlyNeighboursWithinRange)
{
    // 5 x 5 of 20 with a 10 in the middle, radius 1.
    std::vector<uint8_t> img(25, 20);
    img[12] = 10;
    std::vector<uint8_t> wide(25, 0), narrow(25, 0);
    ASSERT_EQ(grey_range_filter(1, 15, 5, 5, 1, 5, img.data(), wide.data()), 5);
    ASSERT_EQ(grey_range_filter(1, 5, 5, 5, 1, 5, img.data(), narrow.data()), 5);
    EXPECT_EQ(wide[12], (8 * 20 + 10) / 9); // all nine in [-5, 25)
    EXPECT_EQ(wide[11], (8 * 20 + 10) / 9);
    EXPECT_EQ(wide[0], 20);                 // the 10 lies outside its window
    EXPECT_EQ(narrow[12], 10);              // [5, 15): only itself
    EXPECT_EQ(narrow[11], 20);              // [15, 25): the 10 is left out
}

TEST(GreyRangeFilter, RangeZeroWritesNothing)
{
    const std::vector<uint8_t> src(36, 90);
    std::vector<uint8_t> dst(36, 0xA5);
    // With range 0 the half-open interval [90, 90) is empty, so a pixel does not even match itself
    // and there is nothing to average; the row count is still returned.
    EXPECT_EQ(grey_range_filter(1, 0, 6, 6, 1, 6, src.data(), dst.data()), 6);
    EXPECT_EQ(dst, std::vector<uint8_t>(36, 0xA5));
}

std::vector<int> set_interior_bits(const std::vector<uint8_t>& mask, int w, int h)
{
    std::vector<int> bits;
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            const int i = y * w + x;
            // Bits run on from row to row without padding, highest bit first: in a 9-wide image
            // pixel (1, 1) is i = 10, so byte 1 and mask 0x80 >> 2 = 0x20.
            if (mask[static_cast<size_t>(i >> 3)] & (0x80 >> (i & 7)))
                bits.push_back(i);
        }
    return bits;
}

bool border_all_set(const std::vector<uint8_t>& mask, int w, int h)
{
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (y != 0 && y != h - 1 && x != 0 && x != w - 1)
                continue;
            const int i = y * w + x;
            if (!(mask[static_cast<size_t>(i >> 3)] & (0x80 >> (i & 7))))
                return false;
        }
    return true;
}

TEST(EdgeBitMask, FlatImageMarksTheBorderOnly)
{
    constexpr int W = 9, H = 6;
    const std::vector<uint8_t> flat(W * H, 130);
    // 54 bits round up to 7 bytes, leaving 2 spare bits that neither helper looks at.
    std::vector<uint8_t> mask((W * H + 7) / 8, 0);
    ASSERT_EQ(edge_bit_mask(0, W, H, flat.data(), mask.data()), H);
    EXPECT_TRUE(border_all_set(mask, W, H));
    EXPECT_TRUE(set_interior_bits(mask, W, H).empty());
    EXPECT_EQ(edge_bit_mask(0, W, 0, flat.data(), mask.data()), 0);
}

TEST(EdgeBitMask, BrightPixelMarksItselfItsRightAndTheThreeBelow)
{
    constexpr int W = 8, H = 8;
    std::vector<uint8_t> img(W * H, 0);
    img[3 * W + 3] = 255;
    std::vector<uint8_t> mask(W * H / 8, 0);
    ASSERT_EQ(edge_bit_mask(10, W, H, img.data(), mask.data()), H);
    // Bits come back in rising pixel order, so the list has to be written that way: 27, 28, 34,
    // 35, 36.
    EXPECT_EQ(set_interior_bits(mask, W, H),
              (std::vector<int>{3 * W + 3, 3 * W + 4, 4 * W + 2, 4 * W + 3, 4 * W + 4}));
    EXPECT_TRUE(border_all_set(mask, W, H));
}

} // namespace
