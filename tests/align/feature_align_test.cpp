// The feature alignment driver: tile grid, ranking, seed choice, and whole
// alignments of rendered brackets with known shifts, turns and tilts,
// held against renderings without them; featureless sets, cancels,
// repeatability, bad arguments; and the real phone brackets, checked by the
// bitmap aligner finding nothing left to shift.
#include "align/align.h"

#include "align_test_support.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using tv::PerspectiveTransform;

// ---------------------------------------------------------------------------
// Tile grid

struct GridCase {
    const char* name;
    int w, h;
    int nx, ny, limit;
    int shiftX, shiftY;
    tv::TileRect first, last; // x0, y0, left, top, right, bottom
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class TileGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(TileGrid, CountsMarginsAndShifts)
{
    const GridCase& c = GetParam();
    const int32_t budget = std::max((c.w + c.h) >> 4, 20);
    tv::FeatureTileGrid g;
    ASSERT_EQ(tv::feature_tile_grid(c.w, c.h, budget, &g), 1);
    EXPECT_EQ(g.nx, c.nx);
    EXPECT_EQ(g.ny, c.ny);
    EXPECT_EQ(g.limit, c.limit);
    EXPECT_EQ(g.shiftX, c.shiftX);
    EXPECT_EQ(g.shiftY, c.shiftY);
    const auto same = [](const tv::TileRect& a, const tv::TileRect& b) {
        return a.x0 == b.x0 && a.y0 == b.y0 && a.left == b.left && a.top == b.top && a.right == b.right &&
               a.bottom == b.bottom;
    };
    const tv::TileRect first = tv::feature_tile_rect(g, 0, c.w, c.h);
    const tv::TileRect last = tv::feature_tile_rect(g, g.nx * g.ny - 1, c.w, c.h);
    EXPECT_TRUE(same(first, c.first)) << first.x0 << " " << first.y0 << " " << first.left << " " << first.top << " "
                                      << first.right << " " << first.bottom;
    EXPECT_TRUE(same(last, c.last)) << last.x0 << " " << last.y0 << " " << last.left << " " << last.top << " "
                                    << last.right << " " << last.bottom;
}

INSTANTIATE_TEST_SUITE_P(
    Align, TileGrid,
    ::testing::Values(
        // One tile without margins.
        GridCase{"Square1024", 1024, 1024, 1, 1, 128, 0, 0, {0, 0, 0, 0, 1024, 1024}, {0, 0, 0, 0, 1024, 1024}},
        GridCase{"Small", 300, 200, 1, 1, 31, 0, 0, {0, 0, 0, 0, 300, 200}, {0, 0, 0, 0, 300, 200}},
        // A remainder of 256 adds no tile; the gap centres the grid.
        GridCase{"Width1280", 1280, 800, 1, 1, 130, 128, 0, {128, 0, 108, 0, 1172, 800}, {128, 0, 108, 0, 1172, 800}},
        // 257 adds a clipped second column; L still counts one.
        GridCase{"Width1281", 1281, 800, 2, 1, 130, 0, 0, {0, 0, 0, 0, 1044, 800}, {1024, 0, 1004, 0, 1281, 800}},
        // The row moves down to the bottom edge: cut from row 56.
        GridCase{"Height1100", 900, 1100, 1, 1, 125, 0, 76, {0, 76, 0, 56, 900, 1100}, {0, 76, 0, 56, 900, 1100}},
        // A gap of 15 columns stays at the right; 16 centres by 8.
        GridCase{"Gap15", 1039, 600, 1, 1, 102, 0, 0, {0, 0, 0, 0, 1024, 600}, {0, 0, 0, 0, 1024, 600}},
        GridCase{"Gap16", 1040, 600, 1, 1, 102, 8, 0, {8, 0, 8, 0, 1032, 600}, {8, 0, 8, 0, 1032, 600}},
        // 24 megapixels: 6 x 4 tiles, L = 625 / 15.
        GridCase{"Photo24MP", 6000, 4000, 6, 4, 41, 0, 0, {0, 0, 0, 0, 1044, 1044},
                 {5120, 3072, 5100, 3052, 6000, 4000}}),
    [](const ::testing::TestParamInfo<GridCase>& c) { return std::string(c.param.name); });

TEST(TileGrid, NoTileWithoutPixels)
{
    tv::FeatureTileGrid g{};
    EXPECT_EQ(tv::feature_tile_grid(0, 100, 20, &g), -1);
    EXPECT_EQ(tv::feature_tile_grid(100, 0, 20, &g), -1);
}

// ---------------------------------------------------------------------------
// Ranking and seed choice

TEST(OrderPhotosByLuminance, BrightestFirstEqualSumsInPhotoOrder)
{
    // Four 2 x 1 photos of 16-bit samples: only the high bytes count, so
    // photos 1 and 3 tie although their low bytes differ.
    const int w = 2, h = 1;
    std::vector<uint16_t> stack = {
        0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, // photo 0: 16
        0x40FF, 0x40FF, 0x40FF, 0x4000, 0x4000, 0x4000, // photo 1: 64
        0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, // photo 2: 128
        0x4000, 0x4000, 0x4000, 0x4012, 0x4012, 0x4012, // photo 3: 64
    };
    float mean[4];
    int32_t order[4];
    ASSERT_EQ(tv::order_photos_by_luminance(4, w, h, 3, 16, stack.data(), mean, order), 4);
    EXPECT_EQ((std::array<int32_t, 4>{order[0], order[1], order[2], order[3]}), (std::array<int32_t, 4>{2, 1, 3, 0}));
    // (54 + 183 + 19) v >> 8 = v for grey pixels.
    EXPECT_FLOAT_EQ(mean[0], 16.0f);
    EXPECT_FLOAT_EQ(mean[1], 64.0f);
    EXPECT_FLOAT_EQ(mean[2], 128.0f);

    const tv::LuminanceSum a{0, 5}, b{1, 7};
    EXPECT_GT(tv::compare_luminance_desc(&a, &b), 0);
    EXPECT_LT(tv::compare_luminance_desc(&b, &a), 0);
    EXPECT_EQ(tv::compare_luminance_desc(&a, &a), 0);
}

TEST(PickSeedTransform, SettledPairWithTheSmallestResidualsWins)
{
    // Pair 3's matches moved by (+4, -2). Records 1 and 2 are settled, with
    // a shift of (+4, -2) and of (+3, -2); record 4 has the right shift but
    // still keeps its matches (unsettled); record 5 failed (score -1).
    std::vector<int32_t> x1 = {10, 200, 400, 80, 330, 150, 500}, y1 = {20, 60, 300, 250, 40, 180, 90};
    std::vector<int32_t> x2, y2;
    for (size_t k = 0; k < x1.size(); ++k) {
        x2.push_back(x1[k] + 4);
        y2.push_back(y1[k] - 2);
    }
    x2[0] += 30; // an outlier: only the five smallest residuals count
    int32_t keep = 0;
    std::vector<tv::AlignPhotoRecord> records(6);
    records[1].transform = PerspectiveTransform{1, 0, 4, 0, 1, -2, 0, 0};
    records[2].transform = PerspectiveTransform{1, 0, 3, 0, 1, -2, 0, 0};
    records[4].transform = records[1].transform;
    records[4].x2 = &keep;
    records[5].score = -1.0f;
    records[5].transform = records[1].transform;
    const int32_t count = static_cast<int32_t>(x1.size());
    EXPECT_EQ(tv::pick_seed_transform(6, records.data(), 3, count, x1.data(), y1.data(), x2.data(), y2.data()), 1);
    // Equal values keep the earlier candidate.
    records[2].transform = records[1].transform;
    EXPECT_EQ(tv::pick_seed_transform(6, records.data(), 3, count, x1.data(), y1.data(), x2.data(), y2.data()), 1);
    // Pair 1 is never its own seed; with no matches the first candidate is taken.
    EXPECT_EQ(tv::pick_seed_transform(6, records.data(), 1, count, x1.data(), y1.data(), x2.data(), y2.data()), 2);
    EXPECT_EQ(tv::pick_seed_transform(6, records.data(), 3, 0, nullptr, nullptr, nullptr, nullptr), 1);
    // No settled pair, or a single photo: none.
    records[1].score = records[2].score = -1.0f;
    EXPECT_EQ(tv::pick_seed_transform(6, records.data(), 3, count, x1.data(), y1.data(), x2.data(), y2.data()), -1);
    EXPECT_EQ(tv::pick_seed_transform(1, records.data(), 0, count, x1.data(), y1.data(), x2.data(), y2.data()), -1);
}

// ---------------------------------------------------------------------------
// Rendered brackets

using Homography = tvkit::Homography;

tv::PointF apply(const Homography& m, double x, double y)
{
    const double d = m[6] * x + m[7] * y + m[8];
    return tv::PointF{float((m[0] * x + m[1] * y + m[2]) / d), float((m[3] * x + m[4] * y + m[5]) / d)};
}

// Largest distance between the frame corners mapped through t and through m.
double corner_error(const PerspectiveTransform& t, const Homography& m, int w, int h)
{
    double worst = 0.0;
    for (const auto& c : {std::array<float, 2>{0, 0}, {float(w), 0}, {0, float(h)}, {float(w), float(h)}}) {
        const tv::PointF a = tv::map_perspective_point(t, c[0], c[1]), b = apply(m, c[0], c[1]);
        worst = std::max(worst, std::hypot(double(a.x) - b.x, double(a.y) - b.y));
    }
    return worst;
}

// The W x H rectangle at (x0, y0) of a photo, as a photo.
tvkit::Photo crop(const tvkit::Photo& p, int x0, int y0, int W, int H)
{
    tvkit::Photo out = p;
    out.width = W;
    out.height = H;
    const size_t bytes = size_t(p.bits / 8) * 3;
    out.bytes.resize(size_t(W) * size_t(H) * bytes);
    for (int y = 0; y < H; ++y)
        std::copy_n(p.bytes.begin() + std::ptrdiff_t((size_t(y0 + y) * size_t(p.width) + size_t(x0)) * bytes),
                    size_t(W) * bytes, out.bytes.begin() + std::ptrdiff_t(size_t(y) * size_t(W) * bytes));
    return out;
}

// Photo p of a stack packed at W x H, as a photo.
tvkit::Photo unpack(const std::vector<uint8_t>& stack, int p, int W, int H, int bits)
{
    tvkit::Photo out;
    out.width = W;
    out.height = H;
    out.bits = bits;
    const size_t bytes = size_t(W) * size_t(H) * 3 * size_t(bits / 8);
    out.bytes.assign(stack.begin() + std::ptrdiff_t(size_t(p) * bytes), stack.begin() + std::ptrdiff_t(size_t(p + 1) * bytes));
    return out;
}

// Where an aligned reference photo was cut from its rendering: the crop
// copies the reference exactly.
bool find_cut(const tvkit::Photo& aligned, const tvkit::Photo& full, int* x0, int* y0)
{
    for (int y = 0; y + aligned.height <= full.height && y <= 12; ++y)
        for (int x = 0; x + aligned.width <= full.width && x <= 12; ++x)
            if (crop(full, x, y, aligned.width, aligned.height).bytes == aligned.bytes) {
                *x0 = x;
                *y0 = y;
                return true;
            }
    return false;
}

// A scene with detail everywhere: value noise of cells 4, 9 and 23 pixels
// wide (bilinear between random cell corners), so that features, and the
// matches a transform is fitted to, cover the whole frame.
tvkit::Scene textured_scene(int w, int h, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> lum(size_t(w) * size_t(h), 0.0f);
    for (const int cell : {4, 9, 23}) {
        const int cw = w / cell + 2, ch = h / cell + 2;
        std::vector<float> corner(size_t(cw) * size_t(ch));
        for (float& v : corner)
            v = u(rng);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int cx = x / cell, cy = y / cell;
                const float fx = float(x % cell) / float(cell), fy = float(y % cell) / float(cell);
                const auto at = [&](int i, int j) { return corner[size_t(j) * size_t(cw) + size_t(i)]; };
                const float top = at(cx, cy) * (1 - fx) + at(cx + 1, cy) * fx;
                const float bottom = at(cx, cy + 1) * (1 - fx) + at(cx + 1, cy + 1) * fx;
                lum[size_t(y) * size_t(w) + size_t(x)] += (top * (1 - fy) + bottom * fy) / 3.0f;
            }
    }
    std::vector<float> rgb;
    rgb.reserve(lum.size() * 3);
    for (const float v : lum) {
        const float r = 0.02f + 0.6f * v * v; // about 5 stops of range
        rgb.insert(rgb.end(), {r, r * 0.9f, r * 0.8f});
    }
    return tvkit::make_scene_from_radiance(w, h, std::move(rgb));
}

struct ShiftCase {
    const char* name;
    int dx, dy;
    int bits;
    int perspective;
};

void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

class FeatureShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(FeatureShift, RecoveredInsideTheCommonCrop)
{
    // A bright photo and one half as exposed whose content moved by
    // (dx, dy): aligned and cut, the darker one must match its rendering
    // without the shift, cut at the same place.
    const ShiftCase& c = GetParam();
    const int w = 720, h = 540;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    tvkit::RenderOptions bright, dark, darkStill;
    bright.bits = dark.bits = darkStill.bits = c.bits;
    dark.exposure = darkStill.exposure = 0.5f;
    dark.dx = c.dx;
    dark.dy = c.dy;
    const tvkit::Photo a = tvkit::render_photo(scene, bright), b = tvkit::render_photo(scene, dark);
    const tvkit::Photo still = tvkit::render_photo(scene, darkStill);
    // The darker photo first: the reference is found by brightness.
    std::vector<uint8_t> stack = tvkit::pack_photos({b, a});
    int32_t frame[2] = {0, 0};
    ASSERT_EQ(tv::align_photos_by_features(4, w / 10, h / 10, c.perspective, 2, w, h, 3, c.bits, frame, stack.data(),
                                           nullptr),
              1);
    EXPECT_NEAR(frame[0], w - std::abs(c.dx), 1);
    EXPECT_NEAR(frame[1], h - std::abs(c.dy), 1);

    const tvkit::Photo ref = unpack(stack, 1, frame[0], frame[1], c.bits);
    int x0 = -1, y0 = -1;
    ASSERT_TRUE(find_cut(ref, a, &x0, &y0));
    const tvkit::Photo moved = unpack(stack, 0, frame[0], frame[1], c.bits);
    const tvkit::DiffStats d = tvkit::diff_stats(moved, crop(still, x0, y0, frame[0], frame[1]));
    ASSERT_TRUE(d.comparable);
    const double level = c.bits == 16 ? 257.0 : 1.0;
    EXPECT_LT(d.mean_abs / level, 2.0) << "cut at " << x0 << ", " << y0;
    std::printf("%s: %d x %d cut at (%d, %d), mean difference %.3f levels, largest %.0f at (%d, %d)\n", c.name, frame[0], frame[1],
                x0, y0, d.mean_abs / level, d.max_abs / level, d.max_x, d.max_y);
}

INSTANTIATE_TEST_SUITE_P(Align, FeatureShift,
                         ::testing::Values(ShiftCase{"RightAndUp", 7, -4, 8, 1}, ShiftCase{"LeftAndDown", -9, 6, 8, 1},
                                           ShiftCase{"RightAndUp16Bit", 7, -4, 16, 1},
                                           ShiftCase{"RightAndUpAffine", 7, -4, 8, 0}),
                         [](const ::testing::TestParamInfo<ShiftCase>& c) { return std::string(c.param.name); });

struct TransformCase {
    const char* name;
    int dx, dy;
    double rotationDeg, scale;
    double tiltX, tiltY; // projective terms of the centred homography, per pixel
    int bits;
};

void PrintTo(const TransformCase& c, std::ostream* os) { *os << c.name; }

class KnownTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(KnownTransform, CornersWithinHalfAPixelAndTheWarpMatchesTheStillRendering)
{
    // On a scene with detail everywhere: on the standard scene the detail,
    // and so the matches, lie in its lower half, and the corners above are
    // reached by extrapolation (0.7 to 1.3 px off there, measured).
    const TransformCase& c = GetParam();
    const int w = 800, h = 600;
    const tvkit::Scene scene = textured_scene(w, h, 3);
    tvkit::RenderOptions bright, dark, still;
    bright.bits = dark.bits = still.bits = c.bits;
    dark.exposure = still.exposure = 0.4f;
    dark.dx = c.dx;
    dark.dy = c.dy;
    dark.rotation_deg = c.rotationDeg;
    dark.homography = Homography{c.scale, 0, 0, 0, c.scale, 0, c.tiltX, c.tiltY, 1};
    std::vector<uint8_t> stack = tvkit::pack_photos({tvkit::render_photo(scene, bright), tvkit::render_photo(scene, dark)});
    int32_t order[2];
    PerspectiveTransform table[2];
    const tv::PhotoStack photos{2, w, h, 3, c.bits, stack.data()};
    ASSERT_EQ(tv::find_feature_transforms(4, w / 10, h / 10, 1, photos, nullptr, order, table), 1);
    EXPECT_EQ(order[0], 0);
    const double e = corner_error(table[1], tvkit::scene_to_photo(dark, w, h), w, h);
    EXPECT_LT(e, 0.5);

    int32_t frame[2] = {0, 0};
    ASSERT_EQ(tv::align_photos_by_features(4, w / 10, h / 10, 1, 2, w, h, 3, c.bits, frame, stack.data(), nullptr), 1);
    int x0 = -1, y0 = -1;
    ASSERT_TRUE(find_cut(unpack(stack, 0, frame[0], frame[1], c.bits), tvkit::render_photo(scene, bright), &x0, &y0));
    const tvkit::DiffStats d = tvkit::diff_stats(unpack(stack, 1, frame[0], frame[1], c.bits),
                                                 crop(tvkit::render_photo(scene, still), x0, y0, frame[0], frame[1]));
    const double level = c.bits == 16 ? 257.0 : 1.0;
    EXPECT_LT(d.mean_abs / level, 2.0);
    std::printf("%s: corners %.3f px off; %d x %d cut at (%d, %d), mean difference %.3f levels\n", c.name, e, frame[0],
                frame[1], x0, y0, d.mean_abs / level);
}

INSTANTIATE_TEST_SUITE_P(Align, KnownTransform,
                         ::testing::Values(TransformCase{"TurnAndScale", 0, 0, 0.5, 1.01, 0.0, 0.0, 8},
                                           TransformCase{"TiltAndShift16Bit", 6, -3, -0.3, 1.0, 2e-5, -1.5e-5, 16}),
                         [](const ::testing::TestParamInfo<TransformCase>& c) { return std::string(c.param.name); });

// A bracket of three photos, each moved and turned a little.
struct Stack {
    int w, h;
    std::vector<uint8_t> bytes;
};

Stack moved_bracket(int w, int h)
{
    const tvkit::Scene scene = textured_scene(w, h, 7);
    tvkit::BracketOptions options;
    options.shifts = {{0, 0}, {5, -3}, {-4, 6}};
    options.rotations_deg = {0.0, 0.2, -0.3};
    return Stack{w, h, tvkit::pack_photos(tvkit::render_bracket(scene, {1.0f, 0.45f, 0.2f}, options))};
}

TEST(AlignPhotosByFeatures, SameBytesOnEveryRunAndForAnyThreadCount)
{
    const Stack s = moved_bracket(1300, 320); // two tile columns
    std::vector<std::vector<uint8_t>> results;
    std::vector<std::array<int32_t, 2>> frames;
    for (const int threads : {1, 8, 8}) {
        std::vector<uint8_t> stack = s.bytes;
        int32_t frame[2] = {0, 0};
        ASSERT_EQ(tv::align_photos_by_features(threads, s.w / 10, s.h / 10, 1, 3, s.w, s.h, 3, 8, frame, stack.data(),
                                               nullptr),
                  2);
        frames.push_back({frame[0], frame[1]});
        results.push_back(stack);
    }
    for (size_t k = 1; k < results.size(); ++k) {
        EXPECT_EQ(frames[k], frames[0]);
        EXPECT_TRUE(results[k] == results[0]) << "run " << k;
    }
}

TEST(AlignPhotosByFeatures, TwoAlignmentsAtOnceGiveWhatEachGivesAlone)
{
    // Different sizes, so different feature budgets: nothing one call keeps
    // may leak into the other.
    const Stack a = moved_bracket(1300, 320), b = moved_bracket(640, 400);
    auto align = [](const Stack& s, std::vector<uint8_t>* out, std::array<int32_t, 2>* frame) {
        *out = s.bytes;
        int32_t f[2] = {0, 0};
        tv::align_photos_by_features(2, s.w / 10, s.h / 10, 1, 3, s.w, s.h, 3, 8, f, out->data(), nullptr);
        *frame = {f[0], f[1]};
    };
    std::vector<uint8_t> aAlone, bAlone, aTogether, bTogether;
    std::array<int32_t, 2> fa{}, fb{}, ga{}, gb{};
    align(a, &aAlone, &fa);
    align(b, &bAlone, &fb);
    std::thread other([&] { align(b, &bTogether, &gb); });
    align(a, &aTogether, &ga);
    other.join();
    EXPECT_EQ(fa, ga);
    EXPECT_EQ(fb, gb);
    EXPECT_TRUE(aAlone == aTogether);
    EXPECT_TRUE(bAlone == bTogether);
}

TEST(AlignPhotosByFeatures, APairThatFailsAloneIsRetriedFromASettledNeighbour)
{
    // The darkest photo, ten times darker than its neighbour, shows little
    // but the scene's brightest parts: its pair's own estimate fails, and
    // the retry seeded with the first pair's transform (the same move)
    // finds it.
    const int w = 640, h = 480;
    tvkit::BracketOptions options;
    options.shifts = {{0, 0}, {4, -3}, {8, -6}};
    const std::vector<uint8_t> stack =
        tvkit::pack_photos(tvkit::render_bracket(tvkit::make_scene(w, h), {1.0f, 0.3f, 0.03f}, options));
    int32_t order[3];
    PerspectiveTransform table[3];
    ::testing::internal::CaptureStderr();
    const int32_t rc = tv::find_feature_transforms(4, w / 10, h / 10, 1, tv::PhotoStack{3, w, h, 3, 8, stack.data()},
                                                   nullptr, order, table);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 2);
    EXPECT_NE(trace.find("k: 1  - cntMatch2:"), std::string::npos) << trace;
    const Homography pairMove{1, 0, 4, 0, 1, -3, 0, 0, 1};
    EXPECT_LT(corner_error(table[1], pairMove, w, h), 1.0);
    EXPECT_LT(corner_error(table[2], pairMove, w, h), 1.0);
}

TEST(AlignPhotosByFeatures, OnePhotoComesBackAsItWas)
{
    const Stack s = moved_bracket(300, 200);
    std::vector<uint8_t> stack(s.bytes.begin(), s.bytes.begin() + std::ptrdiff_t(s.bytes.size() / 3));
    const std::vector<uint8_t> before = stack;
    int32_t frame[2] = {0, 0};
    EXPECT_EQ(tv::align_photos_by_features(4, 30, 20, 1, 1, s.w, s.h, 3, 8, frame, stack.data(), nullptr), 0);
    EXPECT_EQ(frame[0], s.w);
    EXPECT_EQ(frame[1], s.h);
    EXPECT_TRUE(stack == before);
}

struct FlatCase {
    const char* name;
    int bits;
    int keepFrame;
};

void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.name; }

class FeaturelessSet : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FeaturelessSet, SucceedsWithThePhotosUnchanged)
{
    // Nothing to match: every pair keeps the identity, and the photos,
    // their last row and column included, come back as they were.
    const FlatCase& c = GetParam();
    const int w = 300, h = 200;
    tvkit::BracketOptions options;
    options.bits = c.bits;
    const std::vector<uint8_t> before = tvkit::pack_photos(
        tvkit::render_bracket(tvkit::make_uniform_scene(w, h, {0.3f, 0.2f, 0.1f}), {1.0f, 0.5f, 0.25f}, options));
    std::vector<uint8_t> stack = before;
    int32_t frame[2] = {c.keepFrame, 77};
    EXPECT_EQ(tv::align_photos_by_features(4, w / 10, h / 10, 1, 3, w, h, 3, c.bits, frame, stack.data(), nullptr), 0);
    EXPECT_EQ(frame[0], w);
    EXPECT_EQ(frame[1], h);
    EXPECT_TRUE(stack == before);
}

INSTANTIATE_TEST_SUITE_P(Align, FeaturelessSet,
                         ::testing::Values(FlatCase{"Cropped", 8, 0}, FlatCase{"FullFrame", 8, 1},
                                           FlatCase{"Cropped16Bit", 16, 0}),
                         [](const ::testing::TestParamInfo<FlatCase>& c) { return std::string(c.param.name); });

// The progress callback's record: the fractions seen, and the call (from 0)
// at which it asks to cancel.
struct ProgressLog {
    int cancelAt = -1;
    std::vector<float> seen;
};
ProgressLog g_log;

void logging_callback(int* cancel, float fraction)
{
    if (static_cast<int>(g_log.seen.size()) == g_log.cancelAt)
        *cancel = 1;
    g_log.seen.push_back(fraction);
}

struct CancelCase {
    const char* name;
    int cancelAt;  // call that cancels; -1 none
    bool honoured; // -1000 with everything untouched, or a finished alignment
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class Cancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(Cancel, BeforeTheWarpNothingChangesAfterItTheAlignmentFinishes)
{
    const CancelCase& c = GetParam();
    const Stack s = moved_bracket(1300, 320); // two tile columns
    std::vector<uint8_t> stack = s.bytes;
    int32_t frame[2] = {0, -5};
    g_log = ProgressLog{c.cancelAt, {}};
    const int32_t rc =
        tv::align_photos_by_features(4, s.w / 10, s.h / 10, 1, 3, s.w, s.h, 3, 8, frame, stack.data(), logging_callback);
    if (c.honoured) {
        EXPECT_EQ(rc, -1000);
        EXPECT_EQ(frame[0], 0);
        EXPECT_EQ(frame[1], -5);
        EXPECT_TRUE(stack == s.bytes);
        EXPECT_EQ(static_cast<int>(g_log.seen.size()), c.cancelAt + 1); // no report after the cancel
    } else {
        std::vector<uint8_t> expected = s.bytes;
        int32_t expectedFrame[2] = {0, 0};
        ASSERT_EQ(tv::align_photos_by_features(4, s.w / 10, s.h / 10, 1, 3, s.w, s.h, 3, 8, expectedFrame,
                                               expected.data(), nullptr),
                  2);
        EXPECT_EQ(rc, 2);
        EXPECT_EQ(frame[0], expectedFrame[0]);
        EXPECT_EQ(frame[1], expectedFrame[1]);
        EXPECT_TRUE(stack == expected);
        // Two passes of two tiles, the last chance before the warp, then
        // one report a photo.
        const std::vector<float> all = {0.9f * 1 / 4, 0.9f * 2 / 4, 0.9f * 3 / 4, 0.9f, 0.9f,
                                        0.9f + 0.1f * 1 / 3, 0.9f + 0.1f * 2 / 3, 1.0f};
        ASSERT_EQ(g_log.seen.size(), all.size());
        for (size_t k = 0; k < all.size(); ++k)
            EXPECT_FLOAT_EQ(g_log.seen[k], all[k]) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Align, Cancel,
                         ::testing::Values(CancelCase{"FirstTile", 0, true}, CancelCase{"LastTile", 3, true},
                                           CancelCase{"BeforeTheWarp", 4, true}, CancelCase{"DuringTheWarp", 5, false},
                                           CancelCase{"Never", -1, false}),
                         [](const ::testing::TestParamInfo<CancelCase>& c) { return std::string(c.param.name); });

struct BadCase {
    const char* name;
    int n, w, h, spp, bits;
    bool nullPhotos, nullFrame;
    int32_t code;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadArguments : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadArguments, RefusedWithNothingWritten)
{
    const BadCase& c = GetParam();
    std::vector<uint8_t> stack(2 * 64 * 48 * 3 * 2, 0x5A);
    const std::vector<uint8_t> before = stack;
    int32_t frame[2] = {-7, -9};
    EXPECT_EQ(tv::align_photos_by_features(4, 6, 4, 1, c.n, c.w, c.h, c.spp, c.bits, c.nullFrame ? nullptr : frame,
                                           c.nullPhotos ? nullptr : stack.data(), nullptr),
              c.code);
    EXPECT_EQ(frame[0], -7);
    EXPECT_EQ(frame[1], -9);
    EXPECT_TRUE(stack == before);
}

INSTANTIATE_TEST_SUITE_P(Align, BadArguments,
                         ::testing::Values(BadCase{"NoWidth", 2, 0, 48, 3, 8, false, false, -1},
                                           BadCase{"NoHeight", 2, 64, 0, 3, 8, false, false, -1},
                                           BadCase{"NoPhotos", 0, 64, 48, 3, 8, false, false, -1},
                                           BadCase{"NoSamples", 2, 64, 48, 0, 8, false, false, -1},
                                           BadCase{"TwelveBits", 2, 64, 48, 3, 12, false, false, -2},
                                           BadCase{"NullPhotos", 2, 64, 48, 3, 8, true, false, -1},
                                           BadCase{"NullFrame", 2, 64, 48, 3, 8, false, true, -1}),
                         [](const ::testing::TestParamInfo<BadCase>& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------------------
// Real photos: the hand-held phone brackets' central 2048 x 1152 pixels
// (two tiles), all five photos. No ground truth exists; the bitmap aligner,
// which measures shifts in its own way, must find none left.

class PhoneBracketAlignment : public ::testing::TestWithParam<aligntest::PhoneCase> {};

TEST_P(PhoneBracketAlignment, NothingLeftToShift)
{
    const aligntest::PhoneCase& c = GetParam();
    TV_REQUIRE_TESTDATA(first, std::string("brackets/") + c.folder + "/" + c.files[0]);
    const int w = aligntest::kCropW, h = aligntest::kCropH;
    std::vector<uint8_t> stack;
    ASSERT_TRUE(aligntest::decode_bracket_centres(first.parent_path(), c, stack));
    int32_t before[2][5];
    ASSERT_EQ(tv::find_bitmap_shifts(5, w, h, 3, 8, 0.08f, stack.data(), before[0], before[1]), 0);

    int32_t frame[2] = {0, 0};
    ASSERT_EQ(tv::align_photos_by_features(4, w / 10, h / 10, 1, 5, w, h, 3, 8, frame, stack.data(), nullptr), 4);
    EXPECT_GT(frame[0], 0.95 * w);
    EXPECT_GT(frame[1], 0.95 * h);
    int32_t after[2][5];
    ASSERT_EQ(tv::find_bitmap_shifts(5, frame[0], frame[1], 3, 8, 0.08f, stack.data(), after[0], after[1]), 0);
    std::printf("%s: %d x %d; bitmap shifts before", c.name, frame[0], frame[1]);
    for (int p = 0; p < 5; ++p)
        std::printf(" (%d, %d)", before[0][p], before[1][p]);
    std::printf(", after");
    for (int p = 0; p < 5; ++p)
        std::printf(" (%d, %d)", after[0][p], after[1][p]);
    std::printf("\n");
    for (int p = 0; p < 5; ++p) {
        EXPECT_LE(std::abs(after[0][p]), 1) << p;
        EXPECT_LE(std::abs(after[1][p]), 1) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Align, PhoneBracketAlignment, ::testing::ValuesIn(aligntest::kPhoneCases),
                         aligntest::phone_case_name);

} // namespace
