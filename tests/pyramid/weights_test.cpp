// The weight planes of a blend: made from masks, completed to full weight,
// box-blurred (also in place, as exposure fusion does), and the same bytes
// from the threaded forms whatever the thread count.
#include "pyramid/pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using namespace tv;

namespace {

TEST(WeightRoutines, Complement)
{
    std::vector<uint16_t> w = {65535, 0, 0, 0};
    EXPECT_EQ(weight_complement(2, 1, 16, 2, w.data()), 2);
    EXPECT_EQ(w[2], 0);
    EXPECT_EQ(w[3], 65535);

    std::vector<uint16_t> three = {40000, 40000, 0};
    EXPECT_EQ(weight_complement(1, 1, 16, 3, three.data()), 1);
    EXPECT_EQ(three[2], 0); // never below 0

    std::vector<uint8_t> eight = {100, 7, 0, 0};
    EXPECT_EQ(weight_complement(2, 1, 8, 2, eight.data()), 2);
    EXPECT_EQ(eight[2], 155);
    EXPECT_EQ(eight[3], 248);

    std::vector<uint16_t> single = {1, 2};
    EXPECT_EQ(weight_complement(2, 1, 16, 1, single.data()), 2);
    EXPECT_EQ(single[0], 65535);
    EXPECT_EQ(single[1], 65535);

    EXPECT_EQ(weight_complement(2, 1, 12, 2, w.data()), 0);
    EXPECT_EQ(weight_complement(0, 5, 16, 2, w.data()), 0);
}

TEST(WeightRoutines, MasksToWeights)
{
    // 8 pixels, two planes: pixel 0 set in both, pixel 1 only in plane 1,
    // pixel 2 in neither.
    const std::vector<uint8_t> masks = {0x80, 0xC0};
    std::vector<uint16_t> w(16, 777);
    EXPECT_EQ(masks_to_weights(8, 1, 16, 2, masks.data(), w.data()), 1);
    EXPECT_EQ(w[0], 65535);
    EXPECT_EQ(w[8], 777); // the walk ended at plane 0
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(w[9], 65535);
    EXPECT_EQ(w[2], 0);
    EXPECT_EQ(w[10], 0);
    std::vector<uint16_t> untouched(16, 777);
    EXPECT_EQ(masks_to_weights(8, 1, 12, 2, masks.data(), untouched.data()), 1);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](uint16_t v) { return v == 777; }));
    EXPECT_EQ(masks_to_weights(8, 0, 16, 2, masks.data(), w.data()), 0);
}

TEST(WeightRoutines, BoxBlurSizesThatDoNotBlur)
{
    std::vector<uint16_t> plane(15 * 15);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<uint16_t>(i * 97);
    const auto before = plane;
    std::vector<uint16_t> work(plane.size(), 0);
    EXPECT_EQ(weight_box_blur(10, 15, 15, 16, 0, work.data(), plane.data()), 10);
    EXPECT_EQ(plane, before);
    std::vector<uint16_t> wide(40 * 15, 3);
    std::vector<uint16_t> tall(15 * 40, 3);
    std::vector<uint16_t> scratch(600, 0);
    EXPECT_EQ(weight_box_blur(10, 40, 15, 16, 0, scratch.data(), wide.data()), 30);  // max(r, w - r)
    EXPECT_EQ(weight_box_blur(10, 15, 40, 16, 0, scratch.data(), tall.data()), 10);  // 2r >= width
    EXPECT_EQ(weight_box_blur(2, 15, 40, 8, 0, scratch.data(), tall.data()), 13);
    EXPECT_EQ(weight_box_blur(2, 15, 40, 12, 0, scratch.data(), tall.data()), 0);
}

// A uniform field: with a work buffer holding the same field the inner part
// is the value through two truncating passes; with the merge's zero work
// buffer the first inner row sums r + 1 filled rows of 2r + 1.
TEST(WeightRoutines, BoxBlurUniformField)
{
    const int r = 3, w = 20, h = 16;
    const float x = 1.0f / 7.0f;
    const auto pass = [x](uint32_t v, int rows) {
        return static_cast<uint32_t>(static_cast<float>(v * static_cast<uint32_t>(rows)) * x);
    };
    std::vector<uint16_t> plane(static_cast<size_t>(w * h), 50000);
    std::vector<uint16_t> work(plane.size(), 50000);
    EXPECT_EQ(weight_box_blur(r, w, h, 16, 0, work.data(), plane.data()), w - r);
    const uint32_t once = pass(50000, 7);
    const uint32_t inner = static_cast<uint32_t>(static_cast<float>(once * 7) * x);
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx) {
            const bool frame = yy < r || yy >= h - r || xx < r || xx >= w - r;
            EXPECT_EQ(plane[static_cast<size_t>(yy * w + xx)], frame ? 50000u : inner) << xx << "," << yy;
        }

    std::vector<uint16_t> faded(static_cast<size_t>(w * h), 50000);
    std::vector<uint16_t> zero(faded.size(), 0);
    weight_box_blur(r, w, h, 16, 0, zero.data(), faded.data());
    const uint32_t top = static_cast<uint32_t>(static_cast<float>(once * 4) * x);
    EXPECT_EQ(faded[static_cast<size_t>(r * w + 10)], top);
    EXPECT_EQ(faded[static_cast<size_t>((h - r - 1) * w + 10)], top);
    EXPECT_EQ(faded[static_cast<size_t>(8 * w + 10)], inner);

    // In place (exposure fusion): a uniform field stays within one unit.
    std::vector<uint16_t> same(static_cast<size_t>(w * h), 50000);
    weight_box_blur(r, w, h, 16, 0, same.data(), same.data());
    for (uint16_t v : same)
        EXPECT_NEAR(v, 50000, 2);
}

// The threaded forms split rows (and the blur's columns) over threads; every
// count gives the one-thread bytes. 8-bit and 16-bit planes, blur in place
// and from a separate work plane.
TEST(WeightRoutines, ThreadedFormsGiveTheOneThreadBytes)
{
    const int w = 301, h = 257, planes = 3;
    std::mt19937 rng(7);
    std::vector<uint8_t> masks(static_cast<size_t>(planes) * w * h / 8 + 1);
    for (auto& b : masks)
        b = static_cast<uint8_t>(rng());
    for (int bits : {8, 16}) {
        const size_t bytes = static_cast<size_t>(planes + 1) * w * h * static_cast<size_t>(bits / 8);
        std::vector<uint8_t> reference;
        for (int threads : {1, 3, 8}) {
            std::vector<uint8_t> weights(bytes, 0);
            std::vector<int64_t> columns(static_cast<size_t>(w), 0);
            ASSERT_EQ(masks_to_weights_threaded(threads, w, h, bits, planes, masks.data(), weights.data()), h);
            std::vector<uint8_t> work(static_cast<size_t>(w) * h * static_cast<size_t>(bits / 8), 0);
            ASSERT_EQ(weight_box_blur_threaded(threads, 10, w, h, bits, work.data(), weights.data(), columns.data()),
                      w - 10);
            uint8_t* second = weights.data() + static_cast<size_t>(w) * h * static_cast<size_t>(bits / 8);
            ASSERT_EQ(weight_box_blur_threaded(threads, 4, w, h, bits, second, second, columns.data()), w - 4);
            ASSERT_EQ(weight_complement_threaded(threads, w, h, bits, planes + 1, weights.data()), w * h);
            if (reference.empty())
                reference = weights;
            else
                EXPECT_TRUE(weights == reference) << bits << " bits, " << threads << " threads";
        }
    }
}

} // namespace
