#include "merge/merge.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

namespace {

using tv::LevelRect;
using tv::NoiseThresholds;

NoiseThresholds default_thresholds()
{
    tv::noise_model m{};
    tv::init_noise_model(&m);
    NoiseThresholds t{};
    tv::noise_model_to_thresholds(&m, &t);
    return t;
}

// One tile with its four regions, each of exactly the size the contract asks
// for, so that a read past a region's end shows under the address sanitizer.
struct Tile {
    int w = 0;
    int h = 0;
    std::vector<float> levels, bands, smoothed, work;

    Tile(int width, int height) : w(width), h(height)
    {
        const auto area = static_cast<size_t>(tv::pyramid_area(3, width, height));
        levels.assign(3 * area, 0.0f);
        bands.assign(3 * area, -7.0f);
        smoothed.assign(3 * plane(), -7.0f);
        work.assign(3 * plane(), -7.0f);
    }
    size_t plane() const { return static_cast<size_t>(w) * static_cast<size_t>(h); }
    size_t at(int x, int y) const { return static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x); }
    float& sample(int x, int y, int c) { return levels[static_cast<size_t>(c) * plane() + at(x, y)]; }
    void fill(float r, float g, float b)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                sample(x, y, 0) = r;
                sample(x, y, 1) = g;
                sample(x, y, 2) = b;
            }
    }
    void add_noise(float sigma, uint32_t seed)
    {
        tvkit::GaussianNoise noise(seed);
        for (size_t i = 0; i < 3 * plane(); ++i)
            levels[i] = std::round(levels[i] + static_cast<float>(sigma * noise.next()));
    }
    std::vector<float> level0() const { return std::vector<float>(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(3 * plane())); }
    void denoise(const NoiseThresholds& t, LevelRect rect)
    {
        tv::denoise_tile_pyramid(t, w, h, rect, levels.data(), bands.data(), smoothed.data(), work.data());
    }
    LevelRect inner(int margin) const { return LevelRect{margin, w - margin, margin, h - margin}; }
};

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b)
{
    double m = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::fabs(static_cast<double>(a[i]) - b[i]));
    return m;
}

// A flat tile: every neighbour is at distance 0, within the flat radius, so
// the weights add up to 11.6 and o = 1 - 1/12.6; the detail pass finds no
// neighbour to weigh. The tile comes back as it was.
TEST(TileDenoiser, FlatTileIsUnchanged)
{
    const NoiseThresholds t = default_thresholds();
    Tile tile(40, 36);
    tile.fill(120.0f, 80.0f, 40.0f);
    const std::vector<float> before = tile.level0();
    tv::denoise_level(t, 0, tile.w, tile.h, tile.inner(2), tile.levels.data(), tile.bands.data(), tile.smoothed.data(),
                      tile.work.data());
    const size_t p = tile.at(20, 18);
    EXPECT_NEAR(tile.bands[p], 1.0f - 1.0f / 12.6f, 1e-6f);
    const float k = 1.0f - 240.0f * 0.0013071896f * 0.8f;
    EXPECT_FLOAT_EQ(tile.bands[tile.plane() + p], k * 0.00001f);
    EXPECT_FLOAT_EQ(tile.bands[2 * tile.plane() + p], k * t.smooth_width[0]);
    EXPECT_LT(max_abs_diff(tile.level0(), before), 1e-4);

    tile.denoise(t, tile.inner(8));
    EXPECT_LT(max_abs_diff(tile.level0(), before), 1e-3);
}

// The width shrinks with brightness: a white pixel keeps a fifth of a black
// pixel's width with the default model.
TEST(TileDenoiser, BrightPixelsGetAFifthOfTheWidth)
{
    const NoiseThresholds t = default_thresholds();
    for (float v : {0.0f, 255.0f}) {
        Tile tile(12, 12);
        tile.fill(v, v, v);
        tv::level_smooth_pass(t, 0, tile.w, tile.h, tile.inner(2), tile.levels.data(), tile.work.data(),
                              tile.bands.data(), tile.smoothed.data());
        EXPECT_FLOAT_EQ(tile.bands[2 * tile.plane() + tile.at(5, 5)], (v == 0.0f ? 1.0f : 0.2f) * 69.72015f);
    }
}

// A lone outlier within the width of its flat surroundings is pulled in; a
// step far wider than V + bw is left alone on both sides.
TEST(TileDenoiser, OutlierPulledInStepEdgeKept)
{
    const NoiseThresholds t = default_thresholds();
    Tile spot(48, 48);
    spot.fill(50.0f, 50.0f, 50.0f);
    for (int c = 0; c < 3; ++c)
        spot.sample(24, 24, c) = 62.0f;
    spot.denoise(t, spot.inner(8));
    for (int c = 0; c < 3; ++c)
        EXPECT_LT(std::fabs(spot.sample(24, 24, c) - 50.0f), 3.0f) << c;

    Tile step(48, 48);
    for (int y = 0; y < step.h; ++y)
        for (int x = 0; x < step.w; ++x)
            for (int c = 0; c < 3; ++c)
                step.sample(x, y, c) = x < 21 ? 30.0f : 200.0f;
    const std::vector<float> before = step.level0();
    step.denoise(t, step.inner(8));
    EXPECT_LT(max_abs_diff(step.level0(), before), 1e-3);
}

// With the coarser levels made neutral (no blend), building the bands and
// collapsing them gives back level 0 as its own filter left it: the guide of
// each upsampling is the same both times.
TEST(TileDenoiser, UnchangedCoarseLevelsReconstructLevelZero)
{
    NoiseThresholds t = default_thresholds();
    for (int l = 1; l < 4; ++l)
        t.blend_gain[l] = 0.0f;
    Tile tile(53, 47);
    tile.fill(90.0f, 110.0f, 70.0f);
    tile.add_noise(6.0f, 11);
    const std::vector<float> noisy = tile.level0();
    Tile alone = tile;
    tile.denoise(t, tile.inner(8));
    tv::denoise_level(t, 0, alone.w, alone.h, alone.inner(8), alone.levels.data(), alone.bands.data(),
                      alone.smoothed.data(), alone.work.data());
    EXPECT_GT(max_abs_diff(alone.level0(), noisy), 1.0); // level 0's own filter did change it
    EXPECT_LT(max_abs_diff(tile.level0(), alone.level0()), 1e-3);
}

struct RectCase {
    int level;
    int w;
    int h;
    LevelRect rect;
};
void PrintTo(const RectCase& c, std::ostream* os)
{
    *os << "level " << c.level << " " << c.w << "x" << c.h << " rect x " << c.rect.x0 << ".." << c.rect.x1 << " y "
        << c.rect.y0 << ".." << c.rect.y1;
}

class LevelRectangle : public ::testing::TestWithParam<RectCase> {};

// A level filter changes the pixels of its rectangle and nothing else, and
// every pixel gets the same result whether it is filtered four at a time or
// alone (here: a one-pixel rectangle at a time).
TEST_P(LevelRectangle, ChangesOnlyTheRectangleAndLanesAgree)
{
    const RectCase& c = GetParam();
    NoiseThresholds t = default_thresholds();
    Tile tile(c.w, c.h);
    tile.fill(70.0f, 60.0f, 50.0f);
    tile.add_noise(8.0f, 5);
    const std::vector<float> before = tile.level0();

    Tile whole = tile;
    tv::denoise_level(t, c.level, whole.w, whole.h, c.rect, whole.levels.data(), whole.bands.data(),
                      whole.smoothed.data(), whole.work.data());
    const std::vector<float> after = whole.level0();
    bool changedInside = false;
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const size_t i = static_cast<size_t>(ch) * tile.plane() + tile.at(x, y);
                const bool inside = x >= c.rect.x0 && x < c.rect.x1 && y >= c.rect.y0 && y < c.rect.y1;
                if (!inside) {
                    ASSERT_EQ(after[i], before[i]) << x << "," << y;
                }
                changedInside = changedInside || (inside && after[i] != before[i]);
            }
    EXPECT_TRUE(changedInside);

    // Pixel by pixel: the smoothing pass reads the unfiltered level, the
    // detail pass the smoothed one, so run each pass one pixel at a time.
    Tile single = tile;
    const size_t plane = single.plane();
    for (size_t p = 0; p < plane; ++p)
        tv::rgb_to_luma_chroma(&single.work[p], &single.work[plane + p], &single.work[2 * plane + p],
                               single.levels[p], single.levels[plane + p], single.levels[2 * plane + p]);
    std::copy(single.levels.begin(), single.levels.begin() + static_cast<std::ptrdiff_t>(3 * plane),
              single.smoothed.begin());
    for (int y = c.rect.y0; y < c.rect.y1; ++y)
        for (int x = c.rect.x0; x < c.rect.x1; ++x)
            tv::level_smooth_pass(t, c.level, c.w, c.h, LevelRect{x, x + 1, y, y + 1}, single.levels.data(),
                                  single.work.data(), single.bands.data(), single.smoothed.data());
    for (int y = c.rect.y0; y < c.rect.y1; ++y)
        for (int x = c.rect.x0; x < c.rect.x1; ++x)
            tv::level_detail_pass(t, c.level, c.w, c.h, LevelRect{x, x + 1, y, y + 1}, single.smoothed.data(),
                                  single.bands.data(), single.levels.data());
    const std::vector<float> alone = single.level0();
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_EQ(std::memcmp(&alone[i], &after[i], sizeof(float)), 0) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(TileDenoiser, LevelRectangle,
                         ::testing::Values(RectCase{0, 29, 21, LevelRect{8, 22, 8, 13}},
                                           RectCase{1, 23, 19, LevelRect{2, 21, 2, 17}},
                                           RectCase{2, 12, 10, LevelRect{2, 10, 2, 8}},
                                           RectCase{3, 7, 6, LevelRect{2, 5, 2, 4}}));

// Upsampling rules worked by hand on a fine guide whose coarse level is its
// own decimation: the even positions are the coarse pixels; between them the
// guide decides.
TEST(TileDenoiser, GuidedUpsampleWorkedValues)
{
    // 9 x 5, one colour per column: black up to column 3, white from 4, and
    // column 2 red 35, a colour distance of 35 from black (u = 0.5).
    const int W = 9, H = 5, cw = 5, ch = 3;
    std::vector<float> guide(3 * W * H), coarse(3 * cw * ch), out(3 * W * H, -1.0f);
    auto g = [&](int x, int y, int c) -> float& { return guide[static_cast<size_t>(c * W * H + y * W + x)]; };
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                g(x, y, c) = x <= 3 ? 0.0f : 255.0f;
    for (int y = 0; y < H; ++y)
        g(2, y, 0) = 35.0f;
    ASSERT_EQ(tv::decimate_plane(W, H, cw, ch, guide.data(), coarse.data()), ch);
    tv::guided_upsample(W, H, coarse.data(), guide.data(), out.data());
    auto o = [&](int x, int y) { return out[static_cast<size_t>(y * W + x)]; }; // red plane

    EXPECT_EQ(o(4, 2), 255.0f);                                       // a coarse pixel
    EXPECT_FLOAT_EQ(o(1, 2), (1.0f * 0.0f + 0.5f * 35.0f) / 1.5f);     // u 1 to black, 0.5 to red 35
    EXPECT_FLOAT_EQ(o(3, 2), (0.5f * 35.0f + 0.01f * 255.0f) / 0.51f); // white is too far: the floor 0.01
    EXPECT_FLOAT_EQ(o(5, 2), 255.0f);                                  // like both
    EXPECT_EQ(o(8, 2), coarse[static_cast<size_t>(1 * cw + 4)]);       // last column: the nearest coarse pixel
    EXPECT_EQ(o(3, 0), coarse[1]);                                     // first row likewise

    // Odd rows: a guide row unlike both rows around it falls back to halves
    // (even columns) and quarters (odd columns).
    std::vector<float> guide2(3 * 5 * 5), coarse2(3 * 3 * 3), out2(3 * 5 * 5);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                guide2[static_cast<size_t>(c * 25 + y * 5 + x)] = y == 1 ? 255.0f : (y == 0 ? 0.0f : 100.0f);
    tv::decimate_plane(5, 5, 3, 3, guide2.data(), coarse2.data());
    tv::guided_upsample(5, 5, coarse2.data(), guide2.data(), out2.data());
    EXPECT_FLOAT_EQ(out2[1 * 5 + 2], 50.0f); // (0 + 100)/2
    EXPECT_FLOAT_EQ(out2[1 * 5 + 1], 50.0f); // (0 + 0 + 100 + 100)/4
}

// The rules of the upsampling written out plainly, pixel by pixel, against
// the routine (which handles four column pairs at a time) on a random guide.
TEST(TileDenoiser, GuidedUpsampleMatchesItsRules)
{
    for (auto [W, H] : {std::pair{37, 23}, std::pair{20, 11}, std::pair{3, 3}}) {
        const int cw = (W + 1) / 2, ch = (H + 1) / 2;
        const size_t fp = static_cast<size_t>(W * H), cp = static_cast<size_t>(cw * ch);
        std::vector<float> guide(3 * fp), coarse(3 * cp), out(3 * fp);
        tvkit::GaussianNoise noise(static_cast<uint32_t>(W));
        for (float& v : guide)
            v = static_cast<float>(100.0 + 20.0 * noise.next());
        for (float& v : coarse)
            v = static_cast<float>(100.0 + 20.0 * noise.next());
        tv::guided_upsample(W, H, coarse.data(), guide.data(), out.data());

        auto G = [&](int x, int y) {
            const size_t i = static_cast<size_t>(y * W + x);
            return std::array<float, 3>{guide[i], guide[fp + i], guide[2 * fp + i]};
        };
        auto Q = [&](int i, int j, int c) { return coarse[static_cast<size_t>(c) * cp + static_cast<size_t>(j * cw + i)]; };
        auto u = [&](int x0, int y0, int x1, int y1) {
            const auto a = G(x0, y0), b = G(x1, y1);
            const double d = std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]) + std::fabs(a[2] - b[2]);
            return d <= 10.0 ? 1.0 : (d <= 60.0 ? (10.0 - d) / 50.0 + 1.0 : 0.0);
        };
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c) {
                    double want;
                    if (x == 0 || y == 0 || x == W - 1 || y == H - 1 || (x % 2 == 0 && y % 2 == 0)) {
                        want = Q(x / 2, y / 2, c);
                    } else if (y % 2 == 0) {
                        const double a = std::max(u(x, y, x - 1, y), 0.01), b = std::max(u(x, y, x + 1, y), 0.01);
                        want = (a * Q((x - 1) / 2, y / 2, c) + b * Q((x + 1) / 2, y / 2, c)) / (a + b);
                    } else if (x % 2 == 0) {
                        double a = u(x, y, x, y - 1), b = u(x, y, x, y + 1);
                        if (a + b == 0.0)
                            a = b = 0.5;
                        else {
                            const double s = a + b;
                            a /= s;
                            b /= s;
                        }
                        want = a * Q(x / 2, (y - 1) / 2, c) + b * Q(x / 2, (y + 1) / 2, c);
                    } else {
                        double w[4], s = 0.0;
                        int k = 0;
                        for (int dy : {-1, 1})
                            for (int dx : {-1, 1})
                                s += (w[k++] = u(x, y, x + dx, y + dy));
                        want = 0.0;
                        k = 0;
                        for (int dy : {-1, 1})
                            for (int dx : {-1, 1}) {
                                want += (s == 0.0 ? 0.25 : w[k] / s) * Q((x + dx) / 2, (y + dy) / 2, c);
                                ++k;
                            }
                    }
                    ASSERT_NEAR(out[static_cast<size_t>(c) * fp + static_cast<size_t>(y * W + x)], want, 1e-3)
                        << W << "x" << H << " at " << x << "," << y << " channel " << c;
                }
    }
}

// The step helpers, on values worked by hand.
TEST(TileDenoiser, StepHelpers)
{
    // 3 x 3, red 30 in the right column: only left against right has contrast
    // across without contrast along the ring.
    std::vector<float> ring(27, 0.0f);
    for (int y = 0; y < 3; ++y)
        ring[static_cast<size_t>(y * 3 + 2)] = 30.0f;
    EXPECT_EQ(tv::directional_contrast_sum(1, 3, 9, ring.data(), 4, 0.0f), 30.0f);
    EXPECT_EQ(tv::directional_contrast(0, 3, 6, 2, 5, 8, 0.0f, 9, ring.data()), 30.0f);
    EXPECT_EQ(tv::rgb_distance(3, 5, 9, ring.data()), 30.0f);

    const NoiseThresholds t = default_thresholds();
    float a = 0.0f, b = 0.0f;
    tv::pixel_thresholds(t, &a, &b, 255.0f, 255.0f, 255.0f, 1.0f, 10.0f);
    EXPECT_FLOAT_EQ(a, 0.2f);
    EXPECT_FLOAT_EQ(b, 2.0f);
    tv::pixel_thresholds(t, &a, &b, -5.0f, 0.0f, 0.0f, 1.0f, 10.0f);
    EXPECT_EQ(b, 10.0f);

    EXPECT_EQ(tv::upsample_weight(0, 0, 0, 4, 3, 3), 1.0f);
    EXPECT_FLOAT_EQ(tv::upsample_weight(0, 0, 0, 35, 0, 0), 0.5f);
    EXPECT_EQ(tv::upsample_weight(0, 0, 0, 61, 0, 0), 0.0f);

    float r = 0.0f, g = 0.0f, bl = 0.0f, y = 0.0f, cb = 0.0f, cr = 0.0f;
    tv::rgb_to_luma_chroma(&y, &cb, &cr, 200.0f, 100.0f, 50.0f);
    tv::luma_chroma_to_rgb(&r, &g, &bl, y, cb, cr);
    EXPECT_NEAR(r, 200.0f, 1e-4f);
    EXPECT_NEAR(g, 100.0f, 1e-3f);
    EXPECT_NEAR(bl, 50.0f, 1e-4f);

    // Smoothing weights: full within V, falling to 0 at V + bw, none beyond;
    // detail weights rise to b at bw and fall to 0 at 1.25 bw.
    float wsum = 0.0f, sums[3] = {0.0f, 0.0f, 0.0f};
    tv::smooth_weight_step(0.5f, 5.0f, 0.0f, 10.0f, 0.1f, 2.0f, 4.0f, 6.0f, &wsum, sums);
    EXPECT_FLOAT_EQ(wsum, 0.25f);
    EXPECT_FLOAT_EQ(sums[2], 1.5f);
    tv::smooth_weight_step(0.5f, 10.5f, 0.0f, 10.0f, 0.1f, 2.0f, 4.0f, 6.0f, &wsum, sums);
    EXPECT_FLOAT_EQ(wsum, 0.25f);
    wsum = 0.0f;
    tv::detail_weight_step(0.5f, 10.0f, 10.0f, 0.1f, 1.0f, 1.0f, 1.0f, &wsum, sums);
    EXPECT_FLOAT_EQ(wsum, 0.5f);
    tv::detail_weight_step(0.5f, 11.25f, 10.0f, 0.1f, 1.0f, 1.0f, 1.0f, &wsum, sums);
    EXPECT_FLOAT_EQ(wsum, 0.75f); // 0.5 x (5 - 4.5)
    tv::detail_weight_step(0.5f, 12.5f, 10.0f, 0.1f, 1.0f, 1.0f, 1.0f, &wsum, sums);
    EXPECT_FLOAT_EQ(wsum, 0.75f);
}

} // namespace
