// "Fusion/Intensive": the tables, the tile layout, the edge-preserving
// smoothing against a brute-force window for every tiling and thread count,
// worked blends, depths, the work buffer and its kept image, refusals.
#include "colorstage/colorstage.h"
#include "fusion/fusion.h"

#include "fusion_runs.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

using namespace tv;

namespace {

ImageDesc desc(int w, int h, int bitsIn, int bitsOut, int bgr = 0, int rowOut = 0)
{
    return fusiontest::image_desc(w, h, bitsIn, bitsOut, bgr, rowOut);
}

// A plane with edges, gradients, flat areas and fine texture: squares of
// 37 pixels alternating between two ramps, with a small ripple.
std::vector<uint8_t> test_plane(int w, int h)
{
    std::vector<uint8_t> plane(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool dark = ((x / 37) + (y / 37)) % 2 == 0;
            const int ramp = dark ? (x + y) % 90 : 140 + (x * 3 + y) % 110;
            plane[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(ramp + ((x * 7 + y * 13) % 5));
        }
    return plane;
}

std::vector<float> intensity_table()
{
    std::vector<float> G(kIntensiveIntensityRadius + 1);
    intensive_intensity_table(kIntensiveIntensityRadius, G.data());
    return G;
}

// The filter at one pixel, its window summed directly.
uint8_t smooth_at(const std::vector<uint8_t>& plane, int w, int h, int r, const std::vector<float>& G, int x, int y)
{
    int hist[256] = {};
    for (int j = std::max(y - r, 0); j <= std::min(y + r, h - 1); ++j)
        for (int i = std::max(x - r, 0); i <= std::min(x + r, w - 1); ++i)
            ++hist[plane[static_cast<size_t>(j * w + i)]];
    const int c = plane[static_cast<size_t>(y * w + x)];
    float A = 0, B = 0;
    for (int l = std::max(c - 150, 0); l <= std::min(c + 150, 255); ++l) {
        const float u = static_cast<float>(hist[l]) * G[static_cast<size_t>(std::abs(c - l))];
        A += u * static_cast<float>(l + 1);
        B += u;
    }
    return B == 0 ? static_cast<uint8_t>(c) : static_cast<uint8_t>(std::clamp(A / B, 0.0f, 255.0f));
}

TEST(Intensive, Tables)
{
    float T[256];
    intensive_exposure_table(0.0f, T);
    EXPECT_NEAR(T[128], 0.99996f, 1e-5f);
    EXPECT_NEAR(T[0], 0.082085f, 1e-6f);
    EXPECT_EQ(T[0], T[255]);
    const float quarter = T[64];        // exp(-10 x 0.249^2) = 0.54
    intensive_exposure_table(50.0f, T); // narrower bell: exp(-50 x 0.249^2)
    EXPECT_NEAR(T[64], 0.045025f, 1e-6f);
    EXPECT_LT(T[64], quarter);
    const std::vector<float> G = intensity_table();
    EXPECT_EQ(G[0], 1.0f);
    EXPECT_NEAR(G[150], 0.049787f, 1e-6f);
}

TEST(Intensive, TileSizeAndLayout)
{
    EXPECT_EQ(edge_preserving_tile_size(1000, 667, 70), 256);
    EXPECT_EQ(edge_preserving_tile_size(200, 150, 70), 140);
    EXPECT_EQ(edge_preserving_tile_size(200, 150, 10), 64);
    EXPECT_EQ(edge_preserving_tile_size(300, 300, 70), 140);
    EXPECT_EQ(edge_preserving_tile_size(300, 300, 20), 128);
    EXPECT_EQ(edge_preserving_tile_size(100, 100, 70), 64);
    EXPECT_EQ(edge_preserving_tile_size(1800, 1200, 70), 512);
    EXPECT_EQ(edge_preserving_tile_size(6000, 4000, 70), 1024);

    // 1100 x 700 with threads: 1100 % 256 = 76 is over a quarter tile, so
    // five columns of 220; 700 % 256 = 188 gives three rows of 233, the
    // last 234.
    std::vector<SmoothTile> tiles(32);
    ASSERT_EQ(edge_preserving_tiles(4, 1100, 700, 70, tiles.data(), 32), 15);
    EXPECT_EQ(tiles[0].width, 220);
    EXPECT_EQ(tiles[0].height, 233);
    EXPECT_EQ(tiles[14].x0, 880);
    EXPECT_EQ(tiles[14].width, 220);
    EXPECT_EQ(tiles[14].y0, 466);
    EXPECT_EQ(tiles[14].height, 234);
    // 1031: 1031 % 256 = 7, four columns, the last 263 wide.
    ASSERT_EQ(edge_preserving_tiles(4, 1031, 517, 70, tiles.data(), 32), 8);
    EXPECT_EQ(tiles[3].width, 1031 - 768);
    EXPECT_EQ(tiles[7].height, 517 - 256);
    // One thread: the whole plane.
    ASSERT_EQ(edge_preserving_tiles(1, 1100, 700, 70, tiles.data(), 32), 1);
    EXPECT_EQ(tiles[0].width, 1100);
    EXPECT_EQ(tiles[0].height, 700);
}

// Every tiling gives the window's own result: threads 1, 2, 5 and 8 give the
// same bytes, and a crop across tile borders matches the direct window.
// 300 x 230 is cut into three columns of 100 (a remainder over a quarter
// tile adds a column) and one row; 281 x 257 into two columns and two rows
// whose last ones take what is left (153 and 129).
TEST(Intensive, SmoothingDoesNotDependOnTiles)
{
    const std::vector<float> G = intensity_table();
    std::vector<SmoothTile> tiles(8);
    ASSERT_EQ(edge_preserving_tiles(4, 300, 230, 9, tiles.data(), 8), 3);
    ASSERT_EQ(edge_preserving_tiles(4, 281, 257, 9, tiles.data(), 8), 4);
    EXPECT_EQ(tiles[3].width, 153);
    EXPECT_EQ(tiles[3].height, 129);
    // Radius 140: windows of up to 281 x 281 samples. In the last plane, 90 %
    // of a window share one value, more than 16-bit counts hold (the
    // smoothing then counts in 32 bits).
    for (auto [w, h, r, flat] : {std::tuple{300, 230, 9, false}, {281, 257, 9, false}, {300, 290, 140, false},
                                 {300, 290, 140, true}}) {
        std::vector<uint8_t> plane = test_plane(w, h);
        if (flat)
            for (size_t p = 0; p < plane.size(); ++p)
                plane[p] = p % 10 == 0 ? 140 : 100;
        std::vector<uint8_t> one(plane.size()), many(plane.size());
        const int step = r > 20 ? 7 : 1; // the direct window is slow for large radii
        ASSERT_EQ(edge_preserving_smooth(1, r, 150, w, h, G.data(), plane.data(), one.data()), h);
        for (int threads : {2, 5, 8}) {
            std::fill(many.begin(), many.end(), 0);
            ASSERT_EQ(edge_preserving_smooth(threads, r, 150, w, h, G.data(), plane.data(), many.data()), h);
            ASSERT_TRUE(many == one) << w << "x" << h << " threads " << threads;
        }
        for (int y = 100; y < 148; y += step)
            for (int x = 90; x < 154; x += step)
                ASSERT_EQ(one[static_cast<size_t>(y * w + x)], smooth_at(plane, w, h, r, G, x, y)) << x << "," << y;
        // The image borders, where the window is clipped.
        for (int x = 0; x < w; x += 37)
            ASSERT_EQ(one[static_cast<size_t>(x)], smooth_at(plane, w, h, r, G, x, 0)) << x;
    }
}

TEST(Intensive, FlatPlanesAndRadiusZero)
{
    const std::vector<float> G = intensity_table();
    const int w = 40, h = 30;
    for (int c : {0, 77, 254, 255}) {
        std::vector<uint8_t> plane(w * h, static_cast<uint8_t>(c)), out(plane.size());
        ASSERT_EQ(edge_preserving_smooth(3, 12, 150, w, h, G.data(), plane.data(), out.data()), h);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint8_t v) { return v == std::min(c + 1, 255); })) << c;
    }
    std::vector<uint8_t> plane = test_plane(w, h), out(plane.size());
    ASSERT_EQ(edge_preserving_smooth(2, 0, 150, w, h, G.data(), plane.data(), out.data()), h);
    for (size_t p = 0; p < plane.size(); ++p)
        ASSERT_EQ(out[p], std::min(plane[p] + 1, 255));
}

// Two flat grey photos whose smoothed luminances are 128 and 250: weights
// T[128] = 0.99996 and T[250] = 0.0995, about 91 % from the first.
TEST(Intensive, WorkedBlendOfTwoFlatPhotos)
{
    const int w = 20, h = 16;
    std::vector<uint8_t> photos(static_cast<size_t>(2 * w * h * 3));
    std::fill(photos.begin(), photos.begin() + w * h * 3, 127); // luminance 127, smoothed 128
    std::fill(photos.begin() + w * h * 3, photos.end(), 249);
    MethodParams s{};
    default_method_params(kMethodFusionIntensive, &s);
    float T[256];
    intensive_exposure_table(0.0f, T);
    const float W = T[128] + T[250];
    EXPECT_NEAR(T[128] / W, 0.91, 0.005);
    for (int outBits : {8, 16}) {
        std::vector<uint16_t> out(static_cast<size_t>(w * h * 3));
        ASSERT_EQ(zq_combi_intensive(2, &s, nullptr, 2, nullptr, 0, photos.data(), desc(w, h, 8, outBits), out.data()),
                  h);
        const float k = outBits == 8 ? 1.0f : 256.0f;
        const float v = (T[128] * (127.0f * k) + T[250] * (249.0f * k)) * (1.0f / W);
        const uint32_t expected = static_cast<uint32_t>(v);
        EXPECT_EQ(sample_at(reinterpret_cast<const unsigned char*>(out.data()), outBits, 0), expected) << outBits;
        EXPECT_EQ(sample_at(reinterpret_cast<const unsigned char*>(out.data()), outBits, w * h * 3 - 1), expected);
    }
}

// 8-bit output is the 16-bit output's high byte, whatever the photos' depth:
// 16-bit photos enter scaled by 1/256 (not clamped white), 8-bit photos x 256.
TEST(Intensive, DepthsAgree)
{
    const int w = 64, h = 40;
    for (int bits : {8, 16}) {
        tvkit::BracketOptions options;
        options.bits = bits;
        const std::vector<tvkit::Photo> bracket =
            tvkit::render_bracket(tvkit::make_scene(w, h), tvkit::exposures_ev(3, 2.0f), options);
        const std::vector<uint8_t> photos = tvkit::pack_photos(bracket);
        MethodParams s{};
        default_method_params(kMethodFusionIntensive, &s);
        std::vector<uint8_t> out8(static_cast<size_t>(w * h * 3));
        std::vector<uint16_t> out16(out8.size());
        ASSERT_EQ(zq_combi_intensive(3, &s, nullptr, 3, nullptr, 0, photos.data(), desc(w, h, bits, 8), out8.data()),
                  h);
        ASSERT_EQ(zq_combi_intensive(3, &s, nullptr, 3, nullptr, 0, photos.data(), desc(w, h, bits, 16), out16.data()),
                  h);
        for (size_t i = 0; i < out8.size(); ++i)
            ASSERT_EQ(out8[i], out16[i] >> 8) << bits << " " << i;
        EXPECT_LT(*std::min_element(out8.begin(), out8.end()), 200);
    }
}

TEST(Intensive, SameBytesForAnyThreadCountAndChannelOrder)
{
    const int w = 200, h = 150;
    const std::vector<tvkit::Photo> bracket =
        tvkit::render_bracket(tvkit::make_scene(w, h), tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{});
    const std::vector<uint8_t> photos = tvkit::pack_photos(bracket);
    MethodParams s{};
    default_method_params(kMethodFusionIntensive, &s);
    s.slot[kIntensiveStrengthSlot] = 20.0f;
    s.slot[kIntensiveRadiusSlot] = 25.0f; // tiles of 64 with threads
    std::vector<uint8_t> one(static_cast<size_t>(w * h * 3)), many(one.size()), bgr(one.size());
    ASSERT_EQ(zq_combi_intensive(1, &s, nullptr, 3, nullptr, 0, photos.data(), desc(w, h, 8, 8), one.data()), h);
    ASSERT_EQ(zq_combi_intensive(8, &s, nullptr, 3, nullptr, 0, photos.data(), desc(w, h, 8, 8), many.data()), h);
    EXPECT_TRUE(one == many);
    ASSERT_EQ(zq_combi_intensive(8, &s, nullptr, 3, nullptr, 0, photos.data(), desc(w, h, 8, 8, 1), bgr.data()), h);
    for (size_t p = 0; p < one.size(); p += 3)
        ASSERT_TRUE(bgr[p] == one[p + 2] && bgr[p + 1] == one[p + 1] && bgr[p + 2] == one[p]) << p;

    // A radius from a preset below 0 counts as 0.
    MethodParams negative = s, zero = s;
    negative.slot[kIntensiveRadiusSlot] = -30.0f;
    zero.slot[kIntensiveRadiusSlot] = 0.0f;
    ASSERT_EQ(zq_combi_intensive(4, &negative, nullptr, 3, nullptr, 0, photos.data(), desc(w, h, 8, 8), many.data()),
              h);
    ASSERT_EQ(zq_combi_intensive(4, &zero, nullptr, 3, nullptr, 0, photos.data(), desc(w, h, 8, 8), one.data()), h);
    EXPECT_TRUE(one == many);
}

// The work buffer holds the smoothed planes when it can, and the image
// before the colour stage when it can; a run with slot 19 = 1 then redoes
// only the colour stage. A buffer too small for either is not written.
TEST(Intensive, WorkBufferAndKeptImage)
{
    const int w = 50, h = 40, n = 2;
    const std::vector<tvkit::Photo> bracket =
        tvkit::render_bracket(tvkit::make_scene(w, h), tvkit::exposures_ev(n, 2.0f), tvkit::BracketOptions{});
    const std::vector<uint8_t> photos = tvkit::pack_photos(bracket);
    MethodParams s{};
    default_method_params(kMethodFusionIntensive, &s);
    s.slot[1] = 20.0f; // Saturation: the colour stage changes the image
    const ImageDesc d = desc(w, h, 8, 8);
    std::vector<uint8_t> reference(static_cast<size_t>(w * h * 3));
    ASSERT_EQ(zq_combi_intensive(2, &s, nullptr, n, nullptr, 0, photos.data(), d, reference.data()), h);

    // Too small for the planes (n x w x h) and for the image (h x rowOut).
    std::vector<uint8_t> tiny(static_cast<size_t>(w * h), 0x11), out(reference.size());
    ASSERT_EQ(zq_combi_intensive(2, &s, nullptr, n, tiny.data(), tiny.size(), photos.data(), d, out.data()), h);
    EXPECT_TRUE(out == reference);
    EXPECT_TRUE(std::all_of(tiny.begin(), tiny.end(), [](uint8_t v) { return v == 0x11; }));

    // Room for the planes (n x w x h < h x rowOut): used, but nothing kept.
    std::vector<uint8_t> planes(static_cast<size_t>(n * w * h), 0);
    ASSERT_EQ(zq_combi_intensive(2, &s, nullptr, n, planes.data(), planes.size(), photos.data(), d, out.data()), h);
    EXPECT_TRUE(out == reference);
    MethodParams reuse = s;
    reuse.slot[kFusionRunModeSlot] = 1.0f;
    EXPECT_EQ(zq_combi_intensive(2, &reuse, nullptr, n, planes.data(), planes.size(), photos.data(), d, out.data()),
              -1);

    // Room for the image: kept before the colour stage, then reused.
    std::vector<uint8_t> work(static_cast<size_t>(w * h * 3), 0);
    ASSERT_EQ(zq_combi_intensive(2, &s, nullptr, n, work.data(), work.size(), photos.data(), d, out.data()), h);
    EXPECT_TRUE(out == reference);
    std::vector<uint8_t> coloured = work;
    ASSERT_GE(final_color_pass(2, 0, kMethodFusionIntensive, s.slot, nullptr, coloured.data(), d), 0);
    EXPECT_TRUE(coloured == reference);
    std::fill(out.begin(), out.end(), 0);
    EXPECT_EQ(zq_combi_intensive(2, &reuse, nullptr, n, work.data(), work.size(), nullptr, d, out.data()), h - 1);
    EXPECT_TRUE(out == reference);
}

TEST(Intensive, RefusalsWriteNothing)
{
    const int w = 10, h = 8;
    std::vector<uint8_t> photos(static_cast<size_t>(2 * w * h * 3), 90);
    MethodParams s{};
    std::vector<uint8_t> out(static_cast<size_t>(w * h * 3 * 2), 0x42);
    const std::vector<uint8_t> before = out;
    EXPECT_EQ(zq_combi_intensive(2, &s, nullptr, 0, nullptr, 0, photos.data(), desc(w, h, 8, 8), out.data()), -1);
    EXPECT_EQ(zq_combi_intensive(2, nullptr, nullptr, 2, nullptr, 0, photos.data(), desc(w, h, 8, 8), out.data()), -1);
    EXPECT_EQ(zq_combi_intensive(2, &s, nullptr, 2, nullptr, 0, nullptr, desc(w, h, 8, 8), out.data()), -1);
    EXPECT_EQ(zq_combi_intensive(2, &s, nullptr, 2, nullptr, 0, photos.data(), desc(w, h, 8, 12), out.data()), -2);
    EXPECT_EQ(zq_combi_intensive(2, &s, nullptr, 2, nullptr, 0, photos.data(), desc(w, h, 32, 8), out.data()), -2);
    EXPECT_TRUE(out == before);
    const std::vector<float> G = intensity_table();
    EXPECT_EQ(edge_preserving_smooth(2, 3, 150, w, h, G.data(), photos.data(), photos.data()), -1);
    EXPECT_EQ(edge_preserving_smooth(2, 3, 150, -1, h, G.data(), photos.data(), out.data()), -1);
    EXPECT_EQ(edge_preserving_smooth(2, 3, 150, w, h, nullptr, photos.data(), out.data()), -1);
    EXPECT_TRUE(out == before);
}

} // namespace
