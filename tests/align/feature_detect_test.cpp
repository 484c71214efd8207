// Feature detection and description: blobs found where they were drawn,
// the scan's borders and cap, descriptors that survive an exposure change,
// and the small linear solver against Eigen.
#include "align/align.h"

#include "kit/kit.h"

#include <Eigen/Dense>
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

namespace {

struct Features {
    int32_t count = 0;
    std::vector<int32_t> x, y, key;
    std::vector<float> descriptors;

    const float* descriptor(int32_t i) const { return descriptors.data() + static_cast<size_t>(i) * 64; }
};

Features detect(const std::vector<uint8_t>& plane, int w, int h, int cap = tv::kFeatureCap,
                tv::FeatureDetectRoom* keptRoom = nullptr)
{
    Features f;
    const size_t room = static_cast<size_t>(cap) + 2; // cap + 1 and a sentinel
    f.x.assign(room, -7);
    f.y.assign(room, -7);
    f.key.assign(room, -7);
    f.descriptors.assign(room * 64, -7.0f);
    f.count = tv::detect_features(1, w, h, cap, 0, 0, plane.data(), nullptr, f.x.data(), f.y.data(), f.key.data(),
                                  f.descriptors.data(), keptRoom);
    return f;
}

struct Blob {
    double cx, cy; // centre, pixels
    double amplitude; // > 0 bright, < 0 dark
};

// A grey plane with Gaussian blobs of sigma 3.2 px. With the responses
// scaled by (L/9)^4 the 15-pixel layer peaks for blobs of sigma 2.6 to 3.3:
// one of sigma 2 peaks in the 9-pixel layer (which is not scanned) and goes
// unseen, ones of 2.8 to 3 also leave saddle minima of the response on a
// ring around them, and from 3.4 the scale offset passes the limit of 0.5.
std::vector<uint8_t> blob_plane(int w, int h, const std::vector<Blob>& blobs, double background = 128.0)
{
    constexpr double kSigma = 3.2;
    std::vector<uint8_t> plane(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = background;
            for (const Blob& b : blobs) {
                const double d2 = (x - b.cx) * (x - b.cx) + (y - b.cy) * (y - b.cy);
                v += b.amplitude * std::exp(-d2 / (2.0 * kSigma * kSigma));
            }
            plane[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        }
    return plane;
}

// A fine random texture: uniform noise smoothed by a 3 x 3 box, rich in
// blob-like extrema at the detector's scales.
std::vector<uint8_t> texture_plane(int w, int h, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<int> noise(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int& v : noise)
        v = static_cast<int>(rng() % 256u);
    std::vector<uint8_t> plane(noise.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sum = 0, n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = std::clamp(x + dx, 0, w - 1), yy = std::clamp(y + dy, 0, h - 1);
                    sum += noise[static_cast<size_t>(yy) * static_cast<size_t>(w) + static_cast<size_t>(xx)];
                    ++n;
                }
            plane[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                static_cast<uint8_t>(sum / n);
        }
    return plane;
}

// The integral image as detect_features builds it (sums modulo 2^32).
std::vector<int32_t> integral_of(const std::vector<uint8_t>& plane, int w, int h)
{
    std::vector<int32_t> ii(plane.size());
    for (int y = 0; y < h; ++y) {
        uint32_t row = 0;
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
            row += plane[i];
            const uint32_t above = y > 0 ? static_cast<uint32_t>(ii[i - static_cast<size_t>(w)]) : 0u;
            ii[i] = static_cast<int32_t>(above + row);
        }
    }
    return ii;
}

float norm(const float* d)
{
    double s = 0.0;
    for (int i = 0; i < 64; ++i)
        s += static_cast<double>(d[i]) * d[i];
    return static_cast<float>(std::sqrt(s));
}

float distance2(const float* a, const float* b)
{
    float s = 0.0f;
    for (int i = 0; i < 64; ++i)
        s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}

// ---------------------------------------------------------------------------

TEST(ExtractLuminance8, WeighsFirstMiddleAndLastSampleOfEachPixel)
{
    // 8-bit RGB, and RGBA-like spp 4 (samples 0, 1 and 3), from an offset.
    const uint8_t rgb[] = {9, 9, 200, 100, 50, 255, 0, 0};
    uint8_t out[2] = {0, 0};
    ASSERT_EQ(tv::extract_luminance8(2, 1, 3, 8, 2, rgb, out), 1);
    EXPECT_EQ(out[0], (54 * 200 + 183 * 100 + 19 * 50) >> 8);
    EXPECT_EQ(out[1], (54 * 255 + 183 * 0 + 19 * 0) >> 8);

    const uint8_t rgba[] = {10, 20, 99, 30};
    ASSERT_EQ(tv::extract_luminance8(1, 1, 4, 8, 0, rgba, out), 1);
    EXPECT_EQ(out[0], (54 * 10 + 183 * 20 + 19 * 30) >> 8);

    // 16-bit: the high bytes; low bytes make no difference.
    const uint16_t rgb16[] = {0x80FF, 0x4001, 0xFF80};
    ASSERT_EQ(tv::extract_luminance8(1, 1, 3, 16, 0, rgb16, out), 1);
    EXPECT_EQ(out[0], (54 * 0x80 + 183 * 0x40 + 19 * 0xFF) >> 8);

    // Unsupported depth: 0 and nothing written.
    out[0] = 77;
    EXPECT_EQ(tv::extract_luminance8(1, 1, 3, 12, 0, rgb, out), 0);
    EXPECT_EQ(out[0], 77);
    EXPECT_EQ(tv::extract_luminance8(1, 1, 3, 8, 0, nullptr, out), -1);
}

TEST(DetectFeatures, FindsBlobsWithinAPixelAndSignsKeysByBrightness)
{
    const int w = 180, h = 160;
    const std::vector<Blob> blobs = {
        {45.3, 50.7, 110.0}, {120.6, 44.2, 60.0},   // bright
        {60.4, 115.3, -100.0}, {132.2, 118.8, -60.0} // dark
    };
    const Features f = detect(blob_plane(w, h, blobs), w, h);
    for (const Blob& b : blobs) {
        int nearest = -1;
        double best = 1e9;
        for (int i = 0; i < f.count; ++i) {
            const double d = std::hypot(f.x[static_cast<size_t>(i)] - b.cx, f.y[static_cast<size_t>(i)] - b.cy);
            if (d < best) {
                best = d;
                nearest = i;
            }
        }
        EXPECT_LE(best, 1.0) << "blob at " << b.cx << ", " << b.cy;
        const int32_t key = f.key[static_cast<size_t>(nearest)];
        if (b.amplitude > 0)
            EXPECT_LE(key, 0) << "bright blob at " << b.cx << ", " << b.cy;
        else
            EXPECT_GE(key, 0) << "dark blob at " << b.cx << ", " << b.cy;
        EXPECT_NEAR(norm(f.descriptor(nearest)), 1.0f, 1e-5f);
    }
    // Nothing else in the plane is a blob.
    EXPECT_EQ(f.count, 4);
}

TEST(DetectFeatures, UniformPlaneAndTooSmallPlanesHaveNone)
{
    for (const uint8_t grey : {uint8_t{0}, uint8_t{128}, uint8_t{255}}) {
        const std::vector<uint8_t> plane(200u * 150u, grey);
        EXPECT_EQ(detect(plane, 200, 150).count, 0) << int{grey};
    }
    // A blob in a 42-pixel-high plane: no row to scan.
    EXPECT_EQ(detect(blob_plane(100, 42, {{50.0, 21.0, 120.0}}), 100, 42).count, 0);
    EXPECT_EQ(detect(blob_plane(100, 43, {{50.0, 21.0, 120.0}}), 100, 43).count, 1);
}

// Where a blob centred exactly on a column (or row) is found: the scan
// covers 21 .. size - 22 and nothing outside.
struct BorderCase {
    const char* name;
    bool alongX; // the blob moves along x (else along y)
    int at;      // its column (row); negative: counted from the far edge, -1 = last
    bool found;
};

void PrintTo(const BorderCase& c, std::ostream* os) { *os << c.name; }

class ScanBorder : public ::testing::TestWithParam<BorderCase> {};

TEST_P(ScanBorder, FirstAndLastExaminedColumnsAndRows)
{
    const BorderCase& c = GetParam();
    const int w = 96, h = 90;
    const int size = c.alongX ? w : h;
    const int pos = c.at >= 0 ? c.at : size + c.at;
    const double cx = c.alongX ? pos : w / 2.0, cy = c.alongX ? h / 2.0 : pos;
    const Features f = detect(blob_plane(w, h, {{cx, cy, 120.0}}), w, h);
    if (!c.found) {
        EXPECT_EQ(f.count, 0);
        return;
    }
    ASSERT_EQ(f.count, 1);
    EXPECT_EQ(f.x[0], std::lround(cx));
    EXPECT_EQ(f.y[0], std::lround(cy));
}

INSTANTIATE_TEST_SUITE_P(Align, ScanBorder,
                         ::testing::Values(BorderCase{"column20", true, 20, false},
                                           BorderCase{"column21", true, 21, true},
                                           BorderCase{"columnWMinus22", true, -22, true},
                                           BorderCase{"columnWMinus21", true, -21, false},
                                           BorderCase{"row20", false, 20, false},
                                           BorderCase{"row21", false, 21, true},
                                           BorderCase{"rowHMinus22", false, -22, true},
                                           BorderCase{"rowHMinus21", false, -21, false}),
                         [](const ::testing::TestParamInfo<BorderCase>& c) { return std::string(c.param.name); });

TEST(DetectFeatures, RichTextureStopsAtTheCapPlusOne)
{
    const int w = 512, h = 512;
    const std::vector<uint8_t> plane = texture_plane(w, h, 5);
    // The texture holds more points than the cap allows...
    EXPECT_GT(detect(plane, w, h, 100000).count, tv::kFeatureSetCapacity);
    // ... so the scan ends at the point that finds the cap already full.
    const Features f = detect(plane, w, h);
    ASSERT_EQ(f.count, tv::kFeatureSetCapacity);
    EXPECT_EQ(f.x[static_cast<size_t>(f.count)], -7); // nothing written past cap + 1 entries
    EXPECT_EQ(detect(plane, w, h, 0).count, 1);
    EXPECT_EQ(detect(plane, w, h, 25).count, 26);
    for (int i = 0; i < f.count; ++i) {
        EXPECT_NEAR(norm(f.descriptor(i)), 1.0f, 1e-5f) << i;
        EXPECT_GE(f.x[static_cast<size_t>(i)], 20);
        EXPECT_LE(f.x[static_cast<size_t>(i)], w - 21);
    }
}

// The aligner keeps one room a thread and detects tile after tile in it,
// tiles of different sizes: what a tile finds must not depend on what the
// room held before (a larger tile's integral image, its response rows).
TEST(DetectFeatures, AKeptRoomFindsWhatAFreshOneFinds)
{
    const struct {
        int w, h;
        uint32_t seed;
    } tiles[] = {{300, 200, 1}, {512, 384, 2}, {180, 260, 3}, {512, 384, 4}, {64, 64, 5}};
    tv::FeatureDetectRoom kept;
    for (const auto& t : tiles) {
        const std::vector<uint8_t> plane = texture_plane(t.w, t.h, t.seed);
        const Features fresh = detect(plane, t.w, t.h);
        const Features reused = detect(plane, t.w, t.h, tv::kFeatureCap, &kept);
        ASSERT_GT(fresh.count, 0) << t.w << " x " << t.h;
        EXPECT_EQ(reused.count, fresh.count) << t.w << " x " << t.h;
        EXPECT_EQ(reused.x, fresh.x) << t.w << " x " << t.h;
        EXPECT_EQ(reused.y, fresh.y) << t.w << " x " << t.h;
        EXPECT_EQ(reused.key, fresh.key) << t.w << " x " << t.h;
        EXPECT_EQ(reused.descriptors, fresh.descriptors) << t.w << " x " << t.h;
    }
    EXPECT_GE(kept.pixels, size_t{512} * 384);
}

TEST(DetectFeatures, RefusesWhatItDoesNotBuildAndWritesNothing)
{
    const std::vector<uint8_t> plane = blob_plane(100, 100, {{50.0, 50.0, 120.0}});
    Features f = detect(plane, 100, 100);
    ASSERT_EQ(f.count, 1);
    const auto refused = [&](int octaves, int offX, int offY, int cap) {
        std::vector<int32_t> x(4, -7), y(4, -7), k(4, -7);
        std::vector<float> d(256, -7.0f);
        const int32_t rc = tv::detect_features(octaves, 100, 100, cap, offX, offY, plane.data(), nullptr, x.data(),
                                               y.data(), k.data(), d.data());
        return rc == -1 && x[0] == -7 && y[0] == -7 && k[0] == -7 && d[0] == -7.0f;
    };
    EXPECT_TRUE(refused(2, 0, 0, 3));
    EXPECT_TRUE(refused(1, 5, 0, 3));
    EXPECT_TRUE(refused(1, 0, 5, 3));
    EXPECT_TRUE(refused(1, 0, 0, -1));
}

TEST(DescribeFeatures, DescriptorsBarelyChangeWithExposure)
{
    // A textured tile of the kit's scene at two exposures two stops apart,
    // and the same tile with every value halved.
    const tvkit::Scene scene = tvkit::make_scene(360, 240);
    tvkit::RenderOptions bright, dark;
    dark.exposure = 0.25f;
    const tvkit::Photo p1 = tvkit::render_photo(scene, bright);
    const tvkit::Photo p2 = tvkit::render_photo(scene, dark);
    const int w = scene.width, h = scene.height;
    std::vector<uint8_t> a(static_cast<size_t>(w) * static_cast<size_t>(h)), b(a.size()), half(a.size());
    ASSERT_EQ(tv::extract_luminance8(w, h, 3, 8, 0, p1.data8(), a.data()), h);
    ASSERT_EQ(tv::extract_luminance8(w, h, 3, 8, 0, p2.data8(), b.data()), h);
    for (size_t i = 0; i < a.size(); ++i)
        half[i] = static_cast<uint8_t>(a[i] / 2);

    const Features f = detect(a, w, h);
    ASSERT_GE(f.count, 50);
    const auto describe = [&](const std::vector<uint8_t>& plane) {
        const std::vector<int32_t> ii = integral_of(plane, w, h);
        std::vector<int32_t> key(f.key.begin(), f.key.begin() + f.count);
        std::vector<float> d(static_cast<size_t>(f.count) * 64);
        EXPECT_EQ(tv::describe_features(f.count, w, f.x.data(), f.y.data(), key.data(), ii.data(), d.data()), f.count);
        return d;
    };
    const std::vector<float> same = describe(a), darker = describe(b), halved = describe(half);
    int bothNear = 0;
    for (int i = 0; i < f.count; ++i) {
        const float* d0 = f.descriptor(i);
        const size_t at = static_cast<size_t>(i) * 64;
        EXPECT_EQ(distance2(d0, same.data() + at), 0.0f) << i; // describe_features is what detect used
        EXPECT_NEAR(norm(darker.data() + at), 1.0f, 1e-5f);
        EXPECT_LT(distance2(d0, halved.data() + at), 0.01f) << i;
        if (distance2(d0, darker.data() + at) < 0.01f)
            ++bothNear;
    }
    // Two stops through the camera curve are not a plain scale, yet nine in
    // ten descriptors move by less than 0.01 (squared; the median is 0.001),
    // where two unrelated features of the scene lie about 1 apart.
    EXPECT_GE(bothNear, f.count * 9 / 10);
}

TEST(IntegralBoxSum, MatchesBruteForceAndSurvivesWrappedSums)
{
    const int w = 37, h = 23;
    const std::vector<uint8_t> plane = texture_plane(w, h, 3);
    std::vector<int32_t> ii = integral_of(plane, w, h);
    const auto brute = [&](int x0, int y0, int x1, int y1) {
        int32_t s = 0;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                s += plane[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
        return s;
    };
    std::mt19937 rng(9);
    for (int t = 0; t < 200; ++t) {
        int x0 = static_cast<int>(rng() % w), x1 = static_cast<int>(rng() % w);
        int y0 = static_cast<int>(rng() % h), y1 = static_cast<int>(rng() % h);
        if (x0 > x1)
            std::swap(x0, x1);
        if (y0 > y1)
            std::swap(y0, y1);
        ASSERT_EQ(tv::integral_box_sum(x0, y0, x1, y1, 0, w, ii.data()), brute(x0, y0, x1, y1))
            << x0 << "," << y0 << " .. " << x1 << "," << y1;
    }
    // A base offset selects a sub-image; sums of a plane so large that its
    // integral wraps past 2^32 (simulated by a constant added to every
    // entry, as wrapping would leave the differences) stay exact.
    EXPECT_EQ(tv::integral_box_sum(1, 1, 3, 2, static_cast<int64_t>(w) + 1, w, ii.data()), brute(2, 2, 4, 3));
    std::vector<int32_t> wrapped(ii.size());
    for (size_t i = 0; i < ii.size(); ++i)
        wrapped[i] = static_cast<int32_t>(static_cast<uint32_t>(ii[i]) + 0xFFFFF000u);
    EXPECT_EQ(tv::integral_box_sum(5, 4, 30, 20, 0, w, wrapped.data()), brute(5, 4, 30, 20));
}

// ---------------------------------------------------------------------------

class SolveLinearSystem : public ::testing::TestWithParam<int> {};

TEST_P(SolveLinearSystem, AgreesWithEigenOnRandomSystems)
{
    const int n = GetParam();
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    for (int t = 0; t < 50; ++t) {
        Eigen::MatrixXd a(n, n);
        Eigen::VectorXd b(n);
        std::vector<double> rowMajor(static_cast<size_t>(n * n)), rhs(static_cast<size_t>(n)), x(static_cast<size_t>(n));
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c)
                rowMajor[static_cast<size_t>(r * n + c)] = a(r, c) = u(rng);
            rhs[static_cast<size_t>(r)] = b(r) = u(rng);
        }
        ASSERT_EQ(tv::solve_linear_system(n, rowMajor.data(), rhs.data(), x.data()), 1);
        const Eigen::VectorXd ref = a.fullPivLu().solve(b);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(x[static_cast<size_t>(i)], ref(i), 1e-9 * std::max(1.0, std::fabs(ref(i)))) << "system " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Align, SolveLinearSystem, ::testing::Values(1, 3, 6));

TEST(SolveLinearSystemPivots, ZeroPivotFailsAndLeavesTheSolution)
{
    // A zero column (first pivot) and a rank-deficient matrix (last pivot).
    std::vector<std::vector<double>> singular = {{0, 1, 2, 0, 3, 4, 0, 5, 6}, {1, 2, 3, 2, 4, 6, 1, 1, 1}};
    for (auto& m : singular) {
        double b[3] = {1, 2, 3}, x[3] = {-7, -7, -7};
        EXPECT_EQ(tv::solve_linear_system(3, m.data(), b, x), -1);
        EXPECT_EQ(x[0], -7.0);
        EXPECT_EQ(x[2], -7.0);
    }
    // Partial pivoting: a zero in the top-left corner is not a failure.
    double m[4] = {0, 1, 1, 0}, b[2] = {2, 3}, x[2];
    ASSERT_EQ(tv::solve_linear_system(2, m, b, x), 1);
    EXPECT_EQ(x[0], 3.0);
    EXPECT_EQ(x[1], 2.0);
    EXPECT_EQ(tv::solve_linear_system(0, m, b, x), -1);
}

} // namespace
