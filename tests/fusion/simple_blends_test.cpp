// "Average", "Fusion/2 images" and the mean blend of code 12: worked values
// on flat photos, depth changes, channel order, photo indices from the
// settings, the two-images mask against a direct reference, thread counts
// and refusals.
#include "colorstage/colorstage.h"
#include "fusion/fusion.h"

#include "fusion_runs.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace tv;

namespace {

// Runs the average, two-photo and mean-with-alpha blends on small in-memory photos and compares
// the output samples with values worked out by hand or by slower code written in the test. Flat
// photos are packed one after another into a Stack, a blend is called with an ImageDesc giving
// size, depths and channel order, and the packed result is read back at the output depth. Several
// output buffers start with a marker value, so a sample left unwritten shows up. A blend returns
// the image height on success and a negative value when it refuses its arguments.
ImageDesc desc(int w, int h, int bitsIn, int bitsOut, int bgr = 0, int rowOut = 0)
{
    return fusiontest::image_desc(w, h, bitsIn, bitsOut, bgr, rowOut);
}

// Photos given pixel by pixel as (r, g, b) per photo, all pixels alike, as
// 8- or 16-bit samples in a 16-bit-aligned buffer.
struct Stack {
    std::vector<uint16_t> storage;
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(storage.data()); }
};

// Packs the photos with no gap between rows or photos, so one running index addresses the whole
// buffer. With 5 x 4 photos, photo 1 starts at sample 60.
Stack flat_stack(const std::vector<std::array<uint32_t, 3>>& colours, int w, int h, int bits)
{
    Stack s;
    const size_t samples = static_cast<size_t>(w * h * 3) * colours.size();
    // Rounds the byte count up to whole 16-bit words, because an odd number of 8-bit samples would
    // otherwise lose its last byte: 3 samples need (3 + 1) / 2 = 2 words.
    s.storage.assign((samples * (bits / 8) + 1) / 2, 0);
    size_t i = 0;
    for (const auto& c : colours)
        for (int p = 0; p < w * h; ++p)
            for (uint32_t v : c)
                store_sample(s.bytes(), bits, i++, v);
    return s;
}

// Reads the first `count` samples at the given depth. At 8 bits two samples share one word of
// `out`, so out[i] itself is not sample i.
std::vector<uint32_t> samples_of(const std::vector<uint16_t>& out, int bits, size_t count)
{
    std::vector<uint32_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = sample_at(reinterpret_cast<const unsigned char*>(out.data()), bits, i);
    return v;
}

// Every one of the pixels of a packed RGB output holds `expected`.
void expect_every_pixel(const std::vector<uint16_t>& out, int bits, int pixels, const std::array<uint32_t, 3>& expected)
{
    const std::vector<uint32_t> got = samples_of(out, bits, static_cast<size_t>(pixels) * 3);
    // The colour repeats after three samples, so i % 3 picks the channel. ASSERT_EQ leaves only
    // this helper at the first mismatch; the calling test carries on.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i % 3]) << "sample " << i;
}

// ---------------------------------------------------------------------------
// Average.

struct AverageCase {
    std::string name;
    // One colour per photo, so the length is also the photo count passed to the blend.
    std::vector<std::array<uint32_t, 3>> photos;
    int bitsIn, bitsOut, bgr;
    // In the order the samples lie in the output: with bgr set, the last input channel comes
    // first.
    std::array<uint32_t, 3> expected;
};

// GoogleTest finds this overload through the argument's type and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const AverageCase& c, std::ostream* os)
{
    *os << c.name;
}

class Average : public ::testing::TestWithParam<AverageCase> {};

TEST_P(Average, WorkedPixel)
{
    const AverageCase& c = GetParam();
    const int w = 5, h = 4, n = static_cast<int>(c.photos.size());
    Stack s = flat_stack(c.photos, w, h, c.bitsIn);
    // 0xBEEF reads as 48879 at 16 bits and as 239 or 190 at 8 bits, and no Average case expects
    // one of these. One word per sample leaves room for either output depth.
    std::vector<uint16_t> out(static_cast<size_t>(w * h * 3), 0xBEEF);
    MethodParams none{};
    ASSERT_EQ(average_photos(2, &none, nullptr, n, s.bytes(), out.data(), desc(w, h, c.bitsIn, c.bitsOut, c.bgr)), h);
    expect_every_pixel(out, c.bitsOut, w * h, c.expected);
}

// The mean is truncated before the depth changes: in EightToSixteenTimes256, (1 + 2) / 2 gives 1
// and then 1 x 256 = 256, where scaling first would give 384. SixteenBits needs a sum wider than
// 16 bits: 65535 + 65534 + 0 = 131069, and a third of that truncates to 43689.
INSTANTIATE_TEST_SUITE_P(
    Fusion, Average,
    ::testing::Values(AverageCase{"OnePhotoIsItself", {{200, 17, 3}}, 8, 8, 0, {200, 17, 3}},
                      AverageCase{"IntegerDivision", {{10, 10, 10}, {11, 11, 12}}, 8, 8, 0, {10, 10, 11}},
                      AverageCase{"EightToSixteenTimes256", {{255, 1, 0}, {255, 2, 0}}, 8, 16, 0, {65280, 256, 0}},
                      AverageCase{"SixteenToEightShifted", {{65535, 300, 512}}, 16, 8, 0, {255, 1, 2}},
                      AverageCase{"SixteenBits", {{65535, 1, 7}, {65534, 2, 8}, {0, 3, 9}}, 16, 16, 0, {43689, 2, 8}},
                      AverageCase{"ChannelOrder", {{10, 20, 30}, {12, 22, 32}}, 8, 8, 1, {31, 21, 11}}),
    [](const ::testing::TestParamInfo<AverageCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Fusion/2 images.

TEST(TwoImages, PhotoIndexFromASlot)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(two_images_photo_index(7.0f, 3, 2), 2); // n or more: the replacement
    // For three photos, 3 is the first index past the end, so the replacement 0 comes back.
    EXPECT_EQ(two_images_photo_index(3.0f, 3, 0), 0);
    EXPECT_EQ(two_images_photo_index(1.9f, 3, 2), 1);  // truncated
    EXPECT_EQ(two_images_photo_index(-1.0f, 3, 2), 0); // a preset's negative value
    // A NaN compares false with any number, so it needs a defined result of its own: photo 0, not
    // the replacement 2.
    EXPECT_EQ(two_images_photo_index(nan, 3, 2), 0);
    // 1e30 does not fit an int and converting it is undefined behaviour in C++, so the range has
    // to be checked while the value is still a float.
    EXPECT_EQ(two_images_photo_index(1e30f, 3, 2), 2);
}

struct TwoCase {
    std::string name;
    std::vector<std::array<uint32_t, 3>> photos;
    // Raw slot values as a preset would hold them, possibly out of range, as in IndicesClamped.
    float a, b;
    int bitsIn, bitsOut;
    std::array<uint32_t, 3> expected; // at every pixel (flat photos blur to themselves)
};

void PrintTo(const TwoCase& c, std::ostream* os)
{
    *os << c.name;
}

class TwoImagesFlat : public ::testing::TestWithParam<TwoCase> {};

TEST_P(TwoImagesFlat, WorkedPixel)
{
    const TwoCase& c = GetParam();
    // Larger than the 20 x 21 blur window, so some pixels see a full window and those near the
    // border a clipped one. Both kinds must return the flat value.
    const int w = 30, h = 25, n = static_cast<int>(c.photos.size());
    Stack s = flat_stack(c.photos, w, h, c.bitsIn);
    std::vector<uint16_t> out(static_cast<size_t>(w * h * 3), 0xBEEF);
    MethodParams settings{};
    settings.slot[kTwoImagesFirstSlot] = c.a;
    settings.slot[kTwoImagesSecondSlot] = c.b;
    ASSERT_EQ(fuse_two_photos(3, &settings, nullptr, n, s.bytes(), out.data(), desc(w, h, c.bitsIn, c.bitsOut)), h);
    expect_every_pixel(out, c.bitsOut, w * h, c.expected);
}

// The mask comes from the sum s of the dark photo's three samples. For s = 0, (0 - 204) x
// 0.38333333 = -78.2 truncates to -78, and adding 128 gives 50. For s = 540 the product 128.8 is
// clamped to 127, which gives 255, so r = 255/256 and the result is 180 x r + 250 x (1 - r) =
// 180.27, stored as 180.
INSTANTIATE_TEST_SUITE_P(
    Fusion, TwoImagesFlat,
    ::testing::Values(
        // A black dark photo: mask 50, r = 50/256, 255 x (1 - r) = 205.2.
        TwoCase{"BlackDarkPhoto", {{0, 0, 0}, {255, 255, 255}}, 0, 1, 8, 8, {205, 205, 205}},
        // A dark photo whose samples add up to 540: mask 255, the dark photo almost alone.
        TwoCase{"BrightDarkPhoto", {{180, 180, 180}, {250, 250, 250}}, 0, 1, 8, 8, {180, 180, 180}},
        // Equal grid means: photo A counts as the dark one.
        TwoCase{"EqualMeansTakeADark", {{0, 0, 0}, {0, 0, 0}}, 1, 0, 8, 8, {0, 0, 0}},
        // Photo A (1) makes the mask: s = 30 gives 62, r = 0.2421875.
        TwoCase{"EqualMeansAIsTheMask", {{10, 0, 20}, {0, 20, 10}}, 1, 0, 8, 8, {7, 4, 17}},
        // Slot 1 = 7 for three photos is photo 2; slot 0 = -1 is photo 0.
        TwoCase{"IndicesClamped", {{0, 0, 0}, {90, 90, 90}, {255, 255, 255}}, -1, 7, 8, 8, {205, 205, 205}},
        // 8-bit photos to 16-bit output: the blended value x 255 (205.195 x 255).
        TwoCase{"EightToSixteenTimes255", {{0, 0, 0}, {255, 255, 255}}, 0, 1, 8, 16, {52324, 52324, 52324}},
        // 16-bit photos (high bytes for the mask) into 8-bit output: 52735 >> 8.
        TwoCase{"SixteenToEight", {{0, 0, 0}, {65535, 65535, 65535}}, 0, 1, 16, 8, {205, 205, 205}},
        TwoCase{"SixteenBits", {{0, 0, 0}, {65535, 65535, 65535}}, 0, 1, 16, 16, {52735, 52735, 52735}}),
    [](const ::testing::TestParamInfo<TwoCase>& param) { return param.param.name; });

// Random photos against a direct reference of every step (grid means,
// mask, the two box windows summed pixel by pixel, the blend).
TEST(TwoImages, MatchesADirectReference)
{
    const int w = 67, h = 53, n = 2;
    // The fixed seed gives the same photos on each run, so a mismatch can be reproduced.
    std::mt19937 rng(24);
    std::vector<uint8_t> photos(static_cast<size_t>(n * w * h * 3));
    for (auto& v : photos)
        v = static_cast<uint8_t>(rng() % 256);
    // Photo 0 now holds values of at most 85, which leaves no doubt that its grid mean is the
    // lower one. The reference below depends on this, as it builds the mask from photo 0 without
    // comparing means.
    for (size_t i = 0; i < photos.size() / 2; ++i) // photo 0 the darker
        photos[i] = static_cast<uint8_t>(photos[i] / 3);
    MethodParams settings{};
    settings.slot[kTwoImagesSecondSlot] = 1.0f;
    for (int threads : {1, 4}) {
        std::vector<uint8_t> out(static_cast<size_t>(w * h * 3));
        ASSERT_EQ(fuse_two_photos(threads, &settings, nullptr, n, photos.data(), out.data(), desc(w, h, 8, 8)), h);

        std::vector<int> mask(static_cast<size_t>(w * h)), rows(mask.size()), blurred(mask.size());
        for (int p = 0; p < w * h; ++p) {
            const int s = photos[static_cast<size_t>(3 * p)] + photos[static_cast<size_t>(3 * p + 1)] +
                          photos[static_cast<size_t>(3 * p + 2)];
            // The cast truncates toward zero before 128 is added: -78.2 becomes -78 and then 50,
            // while adding first would give 49.8 and so 49. Here s lies between 0 and 255, which
            // keeps the mask within 50 to 147.
            mask[static_cast<size_t>(p)] =
                static_cast<int>(std::clamp(static_cast<float>(s - 204) * 0.38333333f, -128.0f, 127.0f)) + 128;
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The horizontal window is lopsided, 10 pixels to the left and 9 to the right. At
                // the border it is clipped and divided by the pixels really summed: x = 0 covers 0
                // to 9, so count is 10.
                int sum = 0, count = 0;
                for (int i = std::max(x - 10, 0); i <= std::min(x + 9, w - 1); ++i, ++count)
                    sum += mask[static_cast<size_t>(y * w + i)];
                // Dividing here and again after the vertical pass truncates twice. Summing the
                // whole window once and dividing at the end could differ by one.
                rows[static_cast<size_t>(y * w + x)] = sum / count;
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The vertical window is symmetric, 21 rows when complete, and sums the already
                // averaged rows, not the mask.
                int sum = 0, count = 0;
                for (int j = std::max(y - 10, 0); j <= std::min(y + 10, h - 1); ++j, ++count)
                    sum += rows[static_cast<size_t>(j * w + x)];
                blurred[static_cast<size_t>(y * w + x)] = sum / count;
            }
        for (int p = 0; p < w * h; ++p)
            for (int c = 0; c < 3; ++c) {
                const float r = static_cast<float>(blurred[static_cast<size_t>(p)]) / 256.0f;
                // Photo 1 starts at sample w * h * 3. Both products are 8-bit values times a
                // multiple of 1/256, which a float holds exactly, so the comparison below needs no
                // tolerance.
                const float v = static_cast<float>(photos[static_cast<size_t>(w * h * 3 + 3 * p + c)]) * (1.0f - r) +
                                static_cast<float>(photos[static_cast<size_t>(3 * p + c)]) * r;
                ASSERT_EQ(out[static_cast<size_t>(3 * p + c)], static_cast<uint8_t>(v)) << p << " " << c;
            }
    }
}

// The colour stage runs with the method's own code: Brightness (slot 6)
// changes the image, and the result is the plain blend put through
// final_color_pass with code 13 (14 for Average).
TEST(SimpleBlends, ColourStageWithTheirOwnMethodCode)
{
    tvkit::BracketOptions options;
    const std::vector<tvkit::Photo> bracket =
        tvkit::render_bracket(tvkit::make_scene(40, 30), tvkit::exposures_ev(2, 2.0f), options);
    std::vector<uint8_t> photos = tvkit::pack_photos(bracket);
    MethodParams plain{}, bright{};
    // Without this both slots would name photo 0 and the two-photo blend would have nothing to
    // mix.
    plain.slot[kTwoImagesSecondSlot] = bright.slot[kTwoImagesSecondSlot] = 1.0f;
    bright.slot[6] = 5.0f;
    const ImageDesc d = desc(40, 30, 8, 8);
    for (auto blend : {fuse_two_photos, average_photos}) {
        std::vector<uint8_t> a(40 * 30 * 3), b(a.size());
        ASSERT_EQ(blend(2, &plain, nullptr, 2, photos.data(), a.data(), d), 30);
        ASSERT_EQ(blend(2, &bright, nullptr, 2, photos.data(), b.data(), d), 30);
        // Guards the last check: if Brightness had no effect at all, comparing the two paths would
        // prove nothing.
        EXPECT_FALSE(a == b);
        const int method = blend == average_photos ? kMethodAverage : kMethodFusionTwoImages;
        // Works in place on the plain blend, with the same slots the bright run used, so `a` has
        // to catch up with `b`.
        ASSERT_GE(final_color_pass(2, 0, method, bright.slot, nullptr, a.data(), d), 0);
        EXPECT_TRUE(a == b);
    }
}

// ---------------------------------------------------------------------------
// Code 12.

// Flat photos: the plane is flat too (the blur keeps it), so every sample is
// the soft light of the mean c against p = 255 - luminance.
TEST(MeanWithAlpha, SoftLightOfTheMean)
{
    const int w = 12, h = 9;
    for (int bits : {8, 16}) {
        // Puts the 8-bit colours into the high byte at 16 bits, so both depths describe the same
        // picture.
        const uint32_t scale = bits == 8 ? 1 : 256;
        Stack s =
            flat_stack({{100 * scale, 50 * scale, 200 * scale}, {102 * scale, 52 * scale, 200 * scale}}, w, h, bits);
        const std::vector<uint16_t> photosBefore = s.storage;
        std::vector<uint16_t> out(static_cast<size_t>(w * h * 3));
        ASSERT_EQ(mean_photos_with_alpha(2, w, h, w * 3, 0, bits, bits, 3, nullptr, s.bytes(), out.data()), h);
        EXPECT_TRUE(s.storage == photosBefore); // the photos are not scratch
        const std::vector<uint32_t> got = samples_of(out, bits, static_cast<size_t>(w * h * 3));
        const int64_t mean[3] = {101 * int64_t{scale}, 51 * int64_t{scale}, 200 * int64_t{scale}};
        // The weights add up to 256. The sum for the means 101, 51 and 200 is 22052, and 22052 >>
        // 8 = 86; at 16 bits the extra factor 256 is removed by the longer shift. So p is 169 on
        // the 0 to 255 scale at either depth.
        const int64_t lum = (19 * mean[0] + 183 * mean[1] + 54 * mean[2]) >> (bits == 8 ? 8 : 16);
        const int64_t p = 255 - lum;
        for (int c = 0; c < 3; ++c) {
            const int64_t v = mean[c];
            // For v = 101 at 8 bits: 66 x 154 + (255 - 51) x 101 = 30768, and 30768 >> 8 = 120. At
            // 16 bits v is 25856 and the result 30732. The inner shifts truncate on their own, so
            // merging them would change the low bits.
            const int64_t expected =
                bits == 8 ? std::min<int64_t>(
                                255, ((v * p / 256) * (255 - v) + (255 - (((255 - v) * (255 - p)) >> 8)) * v) >> 8)
                          : std::min<int64_t>(
                                65535,
                                ((((v * p) >> 16) * (65535 - v)) + (255 - (((65535 - v) * (255 - p)) >> 16)) * v) >> 8);
            EXPECT_EQ(got[static_cast<size_t>(c)], static_cast<uint32_t>(expected)) << bits << " " << c;
            // The last pixel sits in the opposite corner, where the blur window is clipped on the
            // other sides.
            EXPECT_EQ(got[static_cast<size_t>((w * h - 1) * 3 + c)], static_cast<uint32_t>(expected));
        }
    }
}

// ---------------------------------------------------------------------------
// Threads, depths and refusals.

TEST(SimpleBlends, SameBytesForAnyThreadCount)
{
    tvkit::BracketOptions options;
    options.bits = 16;
    // 97 rows do not divide evenly among 2, 5 or 32 threads, so the bands of rows cannot all be
    // equal.
    const std::vector<tvkit::Photo> bracket =
        tvkit::render_bracket(tvkit::make_scene(211, 97), tvkit::exposures_ev(3, 2.0f), options);
    std::vector<uint8_t> photos = tvkit::pack_photos(bracket);
    MethodParams settings{};
    settings.slot[kTwoImagesSecondSlot] = 2.0f;
    settings.slot[3] = 4.0f;
    for (int outBits : {8, 16}) {
        const ImageDesc d = desc(211, 97, 16, outBits);
        // Sized for 16-bit output. With 8-bit output only the first half is written and the rest
        // stays zero in both buffers, so whole vectors can still be compared.
        std::vector<uint16_t> one(211 * 97 * 3), many(one.size());
        for (auto blend : {fuse_two_photos, average_photos}) {
            ASSERT_EQ(blend(1, &settings, nullptr, 3, photos.data(), one.data(), d), 97);
            for (int threads : {2, 5, 32}) {
                ASSERT_EQ(blend(threads, &settings, nullptr, 3, photos.data(), many.data(), d), 97);
                EXPECT_TRUE(one == many) << threads;
            }
        }
    }
}

// Pins the return codes: -1 for a missing photo, pointer or row length, -2 for a sample depth that
// is not supported.
TEST(SimpleBlends, RefusalsWriteNothing)
{
    const int w = 8, h = 6;
    std::vector<uint8_t> photos(static_cast<size_t>(2 * w * h * 3), 100);
    MethodParams settings{};
    std::vector<uint8_t> out(static_cast<size_t>(w * h * 3 * 2), 0x77);
    const std::vector<uint8_t> before = out;
    for (auto blend : {fuse_two_photos, average_photos}) {
        EXPECT_EQ(blend(1, &settings, nullptr, 0, photos.data(), out.data(), desc(w, h, 8, 8)), -1);
        EXPECT_EQ(blend(1, nullptr, nullptr, 2, photos.data(), out.data(), desc(w, h, 8, 8)), -1);
        EXPECT_EQ(blend(1, &settings, nullptr, 2, nullptr, out.data(), desc(w, h, 8, 8)), -1);
        // A row of 8 RGB pixels needs 24 samples, so a row length of 23 is the largest that must
        // be refused.
        EXPECT_EQ(blend(1, &settings, nullptr, 2, photos.data(), out.data(), desc(w, h, 8, 8, 0, w * 3 - 1)), -1);
        EXPECT_EQ(blend(1, &settings, nullptr, 2, photos.data(), out.data(), desc(w, h, 12, 8)), -2);
        EXPECT_EQ(blend(1, &settings, nullptr, 2, photos.data(), out.data(), desc(w, h, 8, 32)), -2);
        // An empty image is no error: the result is the number of rows, here 0.
        EXPECT_EQ(blend(1, &settings, nullptr, 2, photos.data(), out.data(), desc(w, 0, 8, 8)), 0);
    }
    EXPECT_EQ(mean_photos_with_alpha(2, w, h, w * 3, 0, 8, 8, 3, nullptr, photos.data(), nullptr), -1);
    EXPECT_EQ(mean_photos_with_alpha(2, w, h, w * 3, 0, 8, 24, 3, nullptr, photos.data(), out.data()), -2);
    // One comparison at the end covers the calls above, since they share the same output buffer.
    EXPECT_TRUE(out == before);
}

} // namespace
