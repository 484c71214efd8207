// The kit is the oracle of many later tests, so its own promises are pinned
// here: exact geometry, the response curve, determinism and the reports.
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace tvkit;

TEST(KitScene, SpansFourteenStopsAndIsDeterministic)
{
    const Scene s = make_scene(240, 160);
    EXPECT_GE(s.max_luminance() / s.min_positive_luminance(), std::exp2(14.0f));
    EXPECT_GE(s.dynamic_range_stops(), 14.0);
    EXPECT_EQ(make_scene(240, 160).rgb, s.rgb);
    for (const Rect& r : {s.window, s.dark_corner, s.sky, s.texture})
        EXPECT_FALSE(r.empty());
    ASSERT_EQ(s.patches.size(), 6u);
    // Saturated: the strongest channel of each patch is at least 10x the weakest.
    for (const Rect& r : s.patches) {
        const RGB c = s.radiance(r.x + r.width / 2, r.y + r.height / 2);
        EXPECT_GE(std::max({c[0], c[1], c[2]}), 10.0f * std::min({c[0], c[1], c[2]}));
    }
    // Outside the frame the pattern goes on (the wall keeps darkening to the
    // left) rather than repeating the edge; a caller's buffer repeats its edge.
    EXPECT_LT(s.radiance(-5, 100)[1], s.radiance(0, 100)[1]);
    const Scene copy = make_scene_from_radiance(s.width, s.height, s.rgb);
    EXPECT_EQ(copy.radiance(-5, 100), copy.radiance(0, 100));
    EXPECT_EQ(copy.radiance(300, 200), copy.radiance(239, 159));
    // Tiny frames still work.
    EXPECT_EQ(make_scene(1, 1).rgb.size(), 3u);
}

TEST(KitRender, SameSeedSameBytesOtherSeedOtherNoise)
{
    const Scene s = make_scene(64, 48);
    BracketOptions o;
    o.bits = 16;
    o.noise_sigma = 30.0f;
    o.seed = 7;
    const std::vector<float> ev = exposures_ev(3, 2.0f);
    const auto a = render_bracket(s, ev, o);
    const auto b = render_bracket(s, ev, o);
    ASSERT_EQ(a.size(), 3u);
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].bytes, b[i].bytes) << "photo " << i;
    EXPECT_NE(a[0].bytes, render_photo(s, bracket_photo_options(o, ev[0], 1)).bytes)
        << "photos of one bracket get their own noise";
    EXPECT_EQ(a[1].bytes, render_photo(s, bracket_photo_options(o, ev[1], 1)).bytes);
    o.seed = 8;
    EXPECT_NE(a[1].bytes, render_bracket(s, ev, o)[1].bytes);

    const std::vector<uint8_t> packed = pack_photos(a);
    ASSERT_EQ(packed.size(), 3 * a[0].bytes.size());
    EXPECT_TRUE(std::equal(a[2].bytes.begin(), a[2].bytes.end(), packed.begin() + 2 * static_cast<std::ptrdiff_t>(a[0].bytes.size())));
}

TEST(KitRender, NoiseHasTheAskedSigma)
{
    GaussianNoise g(123);
    double sum = 0.0, sq = 0.0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const double v = g.next();
        sum += v;
        sq += v * v;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(std::sqrt(sq / n), 1.0, 0.01);

    // Output units: the codes of a mid-grey field spread by sigma codes.
    RenderOptions o;
    o.noise_sigma = 4.0f;
    const Photo p = render_photo(make_uniform_scene(100, 100, {0.2f, 0.2f, 0.2f}), o);
    double m = 0.0, m2 = 0.0;
    for (size_t i = 0; i < p.sample_count(); ++i) {
        m += p.sample_at(i);
        m2 += static_cast<double>(p.sample_at(i)) * p.sample_at(i);
    }
    m /= static_cast<double>(p.sample_count());
    const double sd = std::sqrt(m2 / static_cast<double>(p.sample_count()) - m * m);
    EXPECT_NEAR(m, std::pow(0.2f, 1.0f / 2.2f) * 256.0, 0.2);
    EXPECT_NEAR(sd, std::sqrt(16.0 + 1.0 / 12.0), 0.15); // plus the rounding's own spread
}

struct ShiftCase {
    const char* name;
    int dx, dy;
    bool as_homography; // the same move through the bilinear warp path
};
void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

class KitShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(KitShift, MovesContentByWholePixels)
{
    const ShiftCase& c = GetParam();
    const Scene s = make_scene(120, 90);
    const Photo ref = render_photo(s, RenderOptions{});
    RenderOptions o;
    if (c.as_homography)
        o.homography = Homography{1, 0, static_cast<double>(c.dx), 0, 1, static_cast<double>(c.dy), 0, 0, 1};
    else {
        o.dx = c.dx;
        o.dy = c.dy;
    }
    const Photo moved = render_photo(s, o);
    const auto m = scene_to_photo(o, s.width, s.height);
    EXPECT_EQ(m[2], c.dx);
    EXPECT_EQ(m[5], c.dy);
    int64_t compared = 0;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const int sx = x - c.dx, sy = y - c.dy;
            if (sx < 0 || sy < 0 || sx >= s.width || sy >= s.height)
                continue;
            ++compared;
            for (int ch = 0; ch < 3; ++ch)
                ASSERT_EQ(moved.sample(x, y, ch), ref.sample(sx, sy, ch)) << "at " << x << "," << y;
        }
    EXPECT_GT(compared, 0);
    EXPECT_NE(moved.bytes, ref.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, KitShift,
                         ::testing::Values(ShiftCase{"right_down", 7, 3, false}, ShiftCase{"left_up", -5, -11, false},
                                           ShiftCase{"warp_right_up", 4, -2, true}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST(KitRender, RotationTurnsAboutTheCentre)
{
    const Scene s = make_scene(81, 61); // odd: the centre is a pixel centre
    RenderOptions o;
    o.rotation_deg = 3.0;
    const Photo ref = render_photo(s, RenderOptions{});
    const Photo rot = render_photo(s, o);
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ(rot.sample(40, 30, ch), ref.sample(40, 30, ch));
    // A point 30 px right of the centre lands 30 sin(3 deg) = 1.57 px lower:
    // the mapping says where it goes, and the image must follow it.
    const auto m = scene_to_photo(o, 81, 61);
    EXPECT_NEAR(m[3] * 70 + m[4] * 30 + m[5], 30 + 30 * std::sin(3.0 * 3.141592653589793 / 180.0), 1e-9);
    EXPECT_GT(count_pixels_beyond(rot, ref, 8.0), 100);
}

TEST(KitRender, ExposureDoublingFollowsTheCurveAndTheWindowClips)
{
    const Scene s = make_scene(200, 140);
    BracketOptions o;
    o.bits = 16;
    const auto p = render_bracket(s, {0.25f, 0.5f}, o);
    int64_t checked = 0;
    for (size_t i = 0; i < p[0].sample_count(); ++i) {
        const double lo = p[0].sample_at(i), hi = p[1].sample_at(i);
        if (lo < 2000.0 || hi > 60000.0)
            continue; // quantisation dominates at the bottom, clipping at the top
        ++checked;
        ASSERT_NEAR(hi / lo, std::pow(2.0, 1.0 / 2.2), 1e-3) << "sample " << i;
    }
    EXPECT_GT(checked, 10000);

    // Bracket of 5 at 2 EV: the window's panes are whole in the shortest and
    // pinned to white in the longest.
    BracketOptions o8;
    const auto b = render_bracket(s, exposures_ev(5, 2.0f), o8);
    const Rect& w = s.window;
    const int px = w.x + w.width / 4, py = w.y + w.height / 4; // inside a pane
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_LT(b[0].sample(px, py, ch), 250u);
        EXPECT_EQ(b[4].sample(px, py, ch), 255u);
    }
    // The dark corner still shows in the longest exposure and is (nearly) black in the shortest.
    const int cx = s.dark_corner.x + 1, cy = s.dark_corner.y + s.dark_corner.height - 2;
    EXPECT_GT(b[4].sample(cx, cy, 1), 4u);
    EXPECT_LE(b[0].sample(cx, cy, 1), 1u);
}

// The camera curve: linear below code 21 (two stops more light give four
// times the code), about x^0.45 in the middle, compressed by the shoulder in
// the highlights, white only from 2.5; its inverse puts a code back where it
// came from; the default curve's bytes do not change with it.
TEST(KitRender, CameraCurveHasALinearToeAndAShoulder)
{
    const auto code = [](float x) { return response_curve(Curve::Camera, x) * 256.0f; };
    EXPECT_NEAR(code(0.004f) / code(0.001f), 4.0, 1e-4);
    EXPECT_NEAR(code(0.018f), 20.8, 0.1);
    const float mid = code(0.4f) / code(0.1f); // two stops in the middle
    EXPECT_GT(mid, 1.9f);
    EXPECT_LT(mid, 2.3f);
    EXPECT_LT(code(2.0f) / code(1.0f), 1.1f); // one stop in the shoulder
    EXPECT_NEAR(code(1.0f), 236.6, 0.1);
    EXPECT_GT(code(2.5f), 255.5f);
    EXPECT_EQ(code(2.5f), code(9.0f));
    for (float y : {0.0f, 0.01f, 0.05f, 0.3f, 0.7f, 0.9f, 0.99f})
        EXPECT_NEAR(response_curve(Curve::Camera, response_inverse(Curve::Camera, y)), y, 1e-5) << y;
    EXPECT_FLOAT_EQ(response_inverse(Curve::Camera, 1.0f), 2.5f);
    EXPECT_NEAR(response_curve(Curve::Power22, response_inverse(Curve::Power22, 0.4f)), 0.4f, 1e-6);

    const Scene s = make_scene(64, 48);
    BracketOptions camera;
    camera.curve = Curve::Camera;
    const auto a = render_bracket(s, {1.0f}, {});
    const auto b = render_bracket(s, {1.0f}, camera);
    RenderOptions plain;
    EXPECT_EQ(a[0].bytes, render_photo(s, plain).bytes);
    EXPECT_NE(a[0].bytes, b[0].bytes);
    for (int y = 0; y < s.height; y += 7)
        for (int x = 0; x < s.width; x += 5)
            EXPECT_EQ(b[0].sample(x, y, 1), static_cast<uint32_t>(std::clamp(
                                                std::floor(code(s.radiance(x, y)[1]) + 0.5f), 0.0f, 255.0f)));
}

TEST(KitRender, GhostAppearsOnlyWhereAsked)
{
    const Scene s = make_scene(100, 80);
    BracketOptions o;
    o.shifts = {{0, 0}, {2, 1}, {0, 0}};
    o.ghost.shape = GhostShape::Disc;
    o.ghost.textured = true;
    const Rect at{30, 20, 16, 12};
    o.ghost_at = {{1, at}};
    BracketOptions without = o;
    without.ghost_at.clear();
    const auto clean = render_bracket(s, {0.5f, 1.0f, 2.0f}, without);
    const auto ghosted = render_bracket(s, {0.5f, 1.0f, 2.0f}, o);
    EXPECT_TRUE(ghosted[0].ghost_rect.empty());
    EXPECT_TRUE(ghosted[2].ghost_rect.empty());
    EXPECT_EQ(ghosted[0].bytes, clean[0].bytes);
    EXPECT_EQ(ghosted[2].bytes, clean[2].bytes);

    const Rect g = ghosted[1].ghost_rect;
    EXPECT_EQ(g.x, 32);
    EXPECT_EQ(g.y, 21);
    EXPECT_EQ(g.width, 16);
    EXPECT_EQ(g.height, 12);
    const int64_t changed = count_pixels_beyond(ghosted[1], clean[1], 0.0);
    EXPECT_GT(changed, 16 * 12 / 2); // most of the disc
    const std::vector<uint8_t> mask = ghost_mask(ghosted, 0);
    EXPECT_TRUE(images_near(ghosted[1], clean[1], 0.0, 0, mask.data()));
}

TEST(KitCompare, ImagesNearFindsOnePixelAndSaysWhere)
{
    const Photo a = render_photo(make_scene(40, 30), RenderOptions{});
    Photo b = a;
    b.set_sample(13, 7, 2, b.sample(13, 7, 2) ^ 0x40u);

    EXPECT_TRUE(images_near(a, a, 0.0, 0));
    EXPECT_TRUE(images_near(b, a, 0.0, 1));
    EXPECT_TRUE(images_near(b, a, 64.0, 0));
    const DiffStats st = diff_stats(b, a);
    EXPECT_EQ(st.max_abs, 64.0);
    EXPECT_EQ(st.max_x, 13);
    EXPECT_EQ(st.max_y, 7);
    EXPECT_EQ(st.max_c, 2);
    EXPECT_DOUBLE_EQ(st.mean_abs, 64.0 / (40 * 30 * 3));

    const auto dir = std::filesystem::path(::testing::TempDir()) / "tvkit_images_near";
    std::filesystem::remove_all(dir);
    ASSERT_EQ(setenv("TV_TEST_OUTPUT_DIR", dir.c_str(), 1), 0);
    const ::testing::AssertionResult r = images_near(b, a, 0.0, 0);
    unsetenv("TV_TEST_OUTPUT_DIR");
    ASSERT_FALSE(r);
    const std::string msg = r.message();
    EXPECT_NE(msg.find("1 of 1200 pixels"), std::string::npos) << msg;
    EXPECT_NE(msg.find("at (13, 7)"), std::string::npos) << msg;
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        ++files;
        std::ifstream f(e.path(), std::ios::binary);
        std::string magic;
        f >> magic;
        EXPECT_TRUE(magic == "P6" || magic == "P5") << e.path();
    }
    EXPECT_EQ(files, 3);
    std::filesystem::remove_all(dir);

    // Sizes or depths that differ are a failure, not a crash.
    RenderOptions o16;
    o16.bits = 16;
    EXPECT_FALSE(images_near(render_photo(make_scene(40, 30), o16), a, 1e9, 1000000));
}

TEST(KitCompare, PsnrOfIdenticalIsInfiniteAndOfOneErrorIsKnown)
{
    std::vector<uint8_t> a(300, 100), b = a;
    EXPECT_TRUE(std::isinf(psnr(ImageView::u8(a.data(), 10, 10, 3), ImageView::u8(b.data(), 10, 10, 3))));
    b[17] = 100 + 51;
    // MSE = 51^2 / 300, so PSNR = 10 log10(255^2 * 300 / 51^2) = 10 log10(7500).
    EXPECT_NEAR(psnr(ImageView::u8(a.data(), 10, 10, 3), ImageView::u8(b.data(), 10, 10, 3)), 10.0 * std::log10(7500.0),
                1e-9);
    std::vector<float> f(12, 0.5f);
    EXPECT_TRUE(std::isinf(psnr(ImageView::f32(f.data(), 2, 2, 3), ImageView::f32(f.data(), 2, 2, 3))));
}

TEST(KitCompare, RgbePlanarRoundTripKeepsEightBitsOfMantissa)
{
    const Scene s = make_scene(50, 40);
    const auto planar = encode_rgbe_planar(s.data(), s.width, s.height);
    ASSERT_EQ(planar.size(), 50u * 40u * 4u);
    const auto back = decode_rgbe_planar(planar.data(), s.width, s.height);
    for (size_t p = 0; p < back.size() / 3; ++p) {
        const float m = std::max({s.rgb[3 * p], s.rgb[3 * p + 1], s.rgb[3 * p + 2]});
        for (size_t c = 0; c < 3; ++c)
            ASSERT_NEAR(back[3 * p + c], s.rgb[3 * p + c], m / 128.0f) << "pixel " << p;
    }
}

// The test-data folder is the kit's own setting: tests reach it through the
// kit's functions, which agree with each other whether or not it exists.
TEST(KitTestData, FolderComesFromTheKit)
{
    const std::string configured = tv_testdata_dir();
    EXPECT_FALSE(configured.empty());
    const auto dir = testdata_dir();
    EXPECT_EQ(dir.has_value(), std::filesystem::is_directory(configured));
    if (dir) {
        EXPECT_EQ(*dir, std::filesystem::path(configured));
    }
    EXPECT_FALSE(testdata_file("no such file, surely").has_value());
}

} // namespace
