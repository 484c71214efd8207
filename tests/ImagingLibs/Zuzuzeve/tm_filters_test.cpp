// The renderer's filters: bilateral grid, fractional box blur, direct
// bilateral filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"
#include "dereraze_test_util.h"

using namespace DeReraze;

namespace {

std::vector<float> RandomPlane(int w, int h, float lo, float hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> p(static_cast<size_t>(w) * h);
    for (float& v : p)
        v = d(rng);
    return p;
}

std::vector<float> Grid(const std::vector<float>& in, int w, int h, float sigmaS, float sigmaR,
                        float detail, bool pano, int threads) {
    const auto [mn, mx] = std::minmax_element(in.begin(), in.end());
    std::vector<float> out(in.size(), -7.0f);
    cTmFilters::BilateralGridFilter(nullptr, nullptr, threads, in.data(), out.data(), w, sigmaS,
                                    sigmaR, *mn, *mx, detail, h, pano);
    return out;
}

} // namespace

// A constant plane gives a grid of one value cell (z size 7 when min = max)
// and comes back unchanged; inside a wider value range it comes back within
// the rounding of the normalisation.
TEST(TmFilters, ConstantPlaneStaysConstant) {
    const int w = 37, h = 23;
    std::vector<float> in(w * h, 0.7f), out(w * h, 0.0f);
    cTmFilters::BilateralGridFilter(nullptr, nullptr, 1, in.data(), out.data(), w, 2.5f, 0.3f,
                                    0.7f, 0.7f, 0.0f, h, false);
    for (float v : out)
        ASSERT_EQ(v, 0.7f);
    cTmFilters::BilateralGridFilter(nullptr, nullptr, 1, in.data(), out.data(), w, 2.5f, 0.3f,
                                    -1.3f, 4.0f, 0.0f, h, false);
    for (float v : out)
        ASSERT_NEAR(v, 0.7f, 1e-6f);
}

// Edge preserving: a step far larger than sigmaR keeps both sides apart,
// while a plain blur would mix them over several sigmaS.
TEST(TmFilters, BilateralGridKeepsAStep) {
    const int w = 64, h = 16;
    std::vector<float> in(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            in[y * w + x] = x < w / 2 ? 0.0f : 3.0f;
    const std::vector<float> out = Grid(in, w, h, 4.0f, 0.2f, 0.0f, false, 1);
    for (int y = 0; y < h; ++y) {
        EXPECT_NEAR(out[y * w + w / 2 - 1], 0.0f, 1e-5f);
        EXPECT_NEAR(out[y * w + w / 2], 3.0f, 1e-5f);
    }
}

TEST(TmFilters, SameBytesForEveryThreadCount) {
    const int w = 211, h = 157;
    const std::vector<float> in = RandomPlane(w, h, -3.0f, 2.0f, 5);
    for (bool pano : {false, true}) {
        const std::vector<float> one = Grid(in, w, h, 6.0f, 0.35f, 3.0f, pano, 1);
        for (int threads : {2, 3, 8}) {
            const std::vector<float> many = Grid(in, w, h, 6.0f, 0.35f, 3.0f, pano, threads);
            EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0)
                << threads << " threads, pano " << pano;
        }
    }
}

// The panorama wrap reaches 3 sigmaS past each edge in the grid: only
// columns near the edges change, and there the bright left edge and the dark
// right edge mix.
TEST(TmFilters, PanoramaChangesOnlyTheEdgeColumns) {
    const int w = 120, h = 10;
    const float sigmaS = 5.0f;
    std::vector<float> in(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            in[y * w + x] = 1.0f - static_cast<float>(x) / (w - 1);
    // sigmaR beyond the value range: one z cell, a plain spatial blur.
    const std::vector<float> flat = Grid(in, w, h, sigmaS, 10.0f, 0.0f, false, 1);
    const std::vector<float> pano = Grid(in, w, h, sigmaS, 10.0f, 0.0f, true, 1);
    const int reach = static_cast<int>(4 * sigmaS);
    for (int y = 0; y < h; ++y) {
        for (int x = reach; x < w - reach; ++x)
            ASSERT_EQ(flat[y * w + x], pano[y * w + x]) << x;
        EXPECT_LT(pano[y * w], flat[y * w] - 0.05f);
        EXPECT_GT(pano[y * w + w - 1], flat[y * w + w - 1] + 0.05f);
    }
}

TEST(TmFilters, CancelBeforeTheSliceLeavesTheOutput) {
    const int w = 20, h = 20;
    std::vector<float> in(w * h, 1.0f), out(w * h, -7.0f);
    std::atomic<bool> cancel{true}, stopped{false};
    cTmFilters::BilateralGridFilter(&cancel, &stopped, 4, in.data(), out.data(), w, 2.0f, 0.3f,
                                    1.0f, 1.0f, 0.0f, h, false);
    EXPECT_TRUE(stopped.load());
    for (float v : out)
        ASSERT_EQ(v, -7.0f);
}

TEST(TmFilters, BadSigmasAndRangesThrow) {
    std::vector<float> in(16, 0.0f), out(16);
    auto run = [&](float sigmaS, float sigmaR, float mn, float mx) {
        return MessageOf<cArgumentException>([&] {
            cTmFilters::BilateralGridFilter(nullptr, nullptr, 1, in.data(), out.data(), 4, sigmaS,
                                            sigmaR, mn, mx, 0.0f, 4, false);
        });
    };
    EXPECT_EQ(run(0.0f, 0.3f, 0, 1), "Argument pSigmaS must be a number greater than zero.");
    EXPECT_EQ(run(-2.0f, 0.3f, 0, 1), "Argument pSigmaS must be a number greater than zero.");
    EXPECT_EQ(run(2.0f, NAN, 0, 1), "Argument pSigmaR must be a number greater than zero.");
    EXPECT_EQ(run(2.0f, 0.3f, 1, 0),
              "Arguments pMinValue and pMaxValue must be finite and ordered.");
    EXPECT_EQ(MessageOf<cOutOfMemoryException>([&] {
                  cTmFilters::BilateralGridFilter(nullptr, nullptr, 1, in.data(), out.data(), 4,
                                                  1e-30f, 0.3f, 0, 1, 0.0f, 4, false);
              }),
              "Cannot alloc bilateral grid.");
}

TEST(TmFilters, BoxTapsOfSigmaOneAndAbove) {
    int n = 0;
    float outer = 0.0f;
    ASSERT_TRUE(cTmFilters::BoxTaps(1.0f, n, outer));
    EXPECT_EQ(n, 1);
    EXPECT_NEAR(outer, 0.42f, 1e-6f);
    ASSERT_TRUE(cTmFilters::BoxTaps(3.0f, n, outer)); // r = 2.42
    EXPECT_EQ(n, 3);
    EXPECT_NEAR(outer, 0.42f, 1e-5f);
    EXPECT_FALSE(cTmFilters::BoxTaps(0.0f, n, outer));
}

TEST(TmFilters, BoxBlurOfSigmaZeroCopies) {
    const int w = 9, h = 7;
    const std::vector<float> in = RandomPlane(w, h, 0.0f, 1.0f, 2);
    std::vector<float> out(in.size(), -1.0f);
    cTmFilters::BoxGaussianBlur(4, in.data(), out.data(), w, h, 0.0f);
    EXPECT_EQ(out, in);
}

// At the ends of a line only the taps inside count: a constant stays exactly
// constant, ends included, and an impulse far from the edges keeps its sum and
// spreads symmetrically with about the asked sigma.
TEST(TmFilters, BoxBlurKeepsConstantsAndMass) {
    const int w = 81, h = 61;
    std::vector<float> constant(w * h, 0.1f), out(w * h);
    cTmFilters::BoxGaussianBlur(3, constant.data(), out.data(), w, h, 6.5f);
    for (float v : out)
        ASSERT_EQ(v, 0.1f);

    std::vector<float> impulse(w * h, 0.0f);
    impulse[(h / 2) * w + w / 2] = 1.0f;
    const float sigma = 3.0f;
    cTmFilters::BoxGaussianBlur(1, impulse.data(), out.data(), w, h, sigma);
    double sum = 0.0, spread = 0.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            sum += out[y * w + x];
            spread += out[y * w + x] * (x - w / 2) * (x - w / 2);
        }
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_NEAR(std::sqrt(spread), sigma, 0.15 * sigma);
    EXPECT_EQ(out[(h / 2) * w + w / 2 - 3], out[(h / 2) * w + w / 2 + 3]);
    EXPECT_EQ(out[(h / 2 - 2) * w + w / 2], out[(h / 2 + 2) * w + w / 2]);
}

TEST(TmFilters, BoxBlurInPlaceEqualsOutOfPlaceOnAnyThreadCount) {
    const int w = 133, h = 47;
    const std::vector<float> in = RandomPlane(w, h, -1.0f, 1.0f, 9);
    std::vector<float> ref(in.size());
    cTmFilters::BoxGaussianBlur(1, in.data(), ref.data(), w, h, 2.2f);
    for (int threads : {1, 5}) {
        std::vector<float> inPlace = in;
        cTmFilters::BoxGaussianBlur(threads, inPlace.data(), inPlace.data(), w, h, 2.2f);
        EXPECT_EQ(inPlace, ref) << threads;
    }
}

// The direct filter returns its result to the caller: a constant stays, a
// step survives.
TEST(TmFilters, DirectBilateralFilterReturnsItsResult) {
    const int w = 30, h = 12;
    std::vector<float> in(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            in[y * w + x] = x < w / 2 ? 0.25f : 2.0f;
    const std::unique_ptr<float[]> out = cTmFilters::DirectBilateralFilter(3, in.data(), w, 1.5f, 0.1f, h);
    ASSERT_NE(out, nullptr);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_NEAR(out[y * w + x], in[y * w + x], 1e-6f);
}

namespace {

// A grid the settings ask for, held to a budget; sigmaS may widen alone up
// to spatialLimit first (0: both at once).
struct FitCase {
    const char* name;
    int w, h;
    float sigmaS, sigmaR, range;
    double budget;
    float spatialLimit;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class GridFit : public ::testing::TestWithParam<FitCase> {};

// The factor FitGrid steps by.
constexpr double kStep = 1.0442737824274138; // 2^(1/16)

} // namespace

// A grid over the budget is held: sigmaS alone widens first, by the smallest
// step that brings the cells within the budget, but not past the spatial
// limit; when the limit is not enough, both sigmas widen from there by one
// factor, again the smallest such step (one step less does not fit); sigmaS
// never past twice the longer side. A grid that fits keeps its sigmas. The
// filter then takes what FitGrid gives.
TEST_P(GridFit, WidensJustEnoughSpatialFirst) {
    const FitCase& c = GetParam();
    auto cells = [&](double s, double r) {
        return cTmFilters::GridCells(c.w, c.h, static_cast<float>(s), static_cast<float>(r), 0.0f, c.range);
    };
    float s = c.sigmaS, r = c.sigmaR;
    cTmFilters::FitGrid(c.w, c.h, 0.0f, c.range, c.budget, c.spatialLimit, s, r);
    if (cells(c.sigmaS, c.sigmaR) <= c.budget) {
        EXPECT_EQ(s, c.sigmaS);
        EXPECT_EQ(r, c.sigmaR);
        return;
    }
    EXPECT_LE(cells(s, r), c.budget);
    const double widest = 2.0 * std::max(c.w, c.h);
    const double limit = std::min(double{c.spatialLimit}, widest);
    if (r == c.sigmaR) {
        // sigmaS alone, within its limit.
        EXPECT_GT(s, c.sigmaS);
        EXPECT_LE(s, limit * (1.0 + 1e-6));
        EXPECT_GT(cells(s / kStep, r), c.budget) << "one step less fits";
    } else {
        // Both, from sigmaS at its limit (or as asked, past it).
        const double k = double{r} / double{c.sigmaR};
        EXPECT_GT(k, 1.0);
        const double spatial = std::max(double{c.sigmaS}, limit);
        EXPECT_GT(cells(spatial, c.sigmaR), c.budget) << "sigmaS alone at its limit would have fitted";
        EXPECT_NEAR(double{s}, std::min(spatial * k, widest), 1e-6 * spatial * k) << "both by one factor";
        EXPECT_GT(cells(std::min(spatial * k / kStep, widest), double{c.sigmaR} * k / kStep), c.budget)
            << "one step less fits";
    }

    if (c.w * c.h > 100000)
        return;
    const std::vector<float> in =
        c.range > 0.0f ? RandomPlane(c.w, c.h, 0.0f, c.range, 9) : std::vector<float>(c.w * c.h, 0.0f);
    std::vector<float> out(in.size(), -7.0f);
    cTmFilters::BilateralGridFilter(nullptr, nullptr, 2, in.data(), out.data(), c.w, s, r, 0.0f, c.range, 0.0f,
                                    c.h, false);
    for (float v : out) {
        ASSERT_GE(v, -1e-4f);
        ASSERT_LE(v, c.range + 1e-4f);
    }
}

// The renderer's sigmas at 1824 x 1216 and 40 x 30: Microcontrast 0 gives
// sigmaS = 0.025 x the long side (45.6, the renderer's spatial limit), 20
// gives 0.00166667 x, 21 gives 0.0005 x; Lighting 0 gives sigmaR 0.32, 25
// gives 0.02; the last values below where they reach zero give 3e-8 and
// 1.7e-6 x the long side / 1000. A log range of 77 is the widest (a black
// pixel and the brightest float).
INSTANTIATE_TEST_SUITE_P(
    Table, GridFit,
    ::testing::Values(FitCase{"defaults_fit", 1824, 1216, 45.6f, 0.32f, 77.06f, 8388608.0, 45.6f},
                      FitCase{"microcontrast_20_fits_on_a_photo", 1824, 1216, 3.04f, 0.32f, 3.5f, 8388608.0, 45.6f},
                      FitCase{"microcontrast_21_spatial_alone", 1824, 1216, 0.912f, 0.32f, 3.5f, 8388608.0, 45.6f},
                      FitCase{"both_corners_spatial_alone", 1824, 1216, 3.04f, 0.02f, 3.5f, 8388608.0, 45.6f},
                      FitCase{"both_corners_widest_range", 1824, 1216, 3.04f, 0.02f, 77.06f, 8388608.0, 45.6f},
                      FitCase{"lighting_at_its_edge", 1824, 1216, 45.6f, 3e-8f, 77.06f, 8388608.0, 45.6f},
                      FitCase{"lighting_at_its_edge_fine_space", 1824, 1216, 3.04f, 3e-8f, 77.06f, 8388608.0, 45.6f},
                      FitCase{"microcontrast_at_its_edge", 1824, 1216, 1.7e-6f, 0.32f, 3.5f, 8388608.0, 45.6f},
                      FitCase{"both_at_once", 1824, 1216, 3.04f, 0.02f, 3.5f, 8388608.0, 0.0f},
                      FitCase{"both_at_once_widest_range", 1824, 1216, 3.04f, 0.02f, 77.06f, 8388608.0, 0.0f},
                      FitCase{"tiny_image", 40, 30, 0.0666667f, 0.02f, 3.5f, 1048576.0, 1.0f},
                      FitCase{"tiny_image_limit_past_the_widest", 40, 30, 0.0666667f, 1e-6f, 3.5f, 1048576.0, 1000.0f},
                      FitCase{"uniform_image", 40, 30, 0.0666667f, 0.02f, 0.0f, 1048576.0, 1.0f}),
    [](const ::testing::TestParamInfo<FitCase>& i) { return std::string(i.param.name); });

// Sigmas or a range the filter refuses, and a budget no grid can meet (its
// margins alone are 7 x 7 x 7 cells), are left for the filter to refuse.
TEST(TmFilters, FitGridLeavesWhatTheFilterRefuses) {
    struct Case {
        float sigmaS, sigmaR, minValue, maxValue;
        double budget;
    };
    for (const Case c : {Case{0.0f, 0.3f, 0.0f, 1.0f, 1e6}, Case{-2.0f, 0.3f, 0.0f, 1.0f, 1e6},
                         Case{1e-30f, NAN, 0.0f, 1.0f, 1e6}, Case{1e-30f, 0.3f, 1.0f, 0.0f, 1e6},
                         Case{1e-30f, 0.3f, 0.0f, INFINITY, 1e6}, Case{1e-30f, 0.3f, 0.0f, 1.0f, 342.0}}) {
        float s = c.sigmaS, r = c.sigmaR;
        cTmFilters::FitGrid(100, 100, c.minValue, c.maxValue, c.budget, 50.0f, s, r);
        EXPECT_EQ(std::memcmp(&s, &c.sigmaS, sizeof s), 0) << c.sigmaS << " " << c.budget;
        EXPECT_EQ(std::memcmp(&r, &c.sigmaR, sizeof r), 0) << c.sigmaR << " " << c.budget;
    }
}
