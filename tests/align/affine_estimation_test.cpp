// The affine path: exact recovery from three pairs and refusal of collinear
// ones, the simplex fits lowering their summed absolute error from perturbed
// starts, the robust estimate on a match list with outliers, and chaining by
// matrix products.
#include "align/align.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using tv::PointF;

// Two rows of three, each with the x factor, the y factor and the shift. The point (1000, 0) maps
// to (1029.5, 4.75).
constexpr float kAffine[6] = {1.012f, -0.015f, 17.5f, 0.011f, 0.991f, -6.25f};

// Reads six coefficients only, so it also accepts a 3 x 3 matrix as long as its last row is 0 0 1.
PointF apply(const float* t, PointF p)
{
    return PointF{t[0] * p.x + t[1] * p.y + t[2], t[3] * p.x + t[4] * p.y + t[5]};
}

TEST(AffineFromThreePairs, RecoversTheTransformExactly)
{
    // The fixed seed repeats the same hundred triples on each run with a given standard library,
    // so a nearly collinear triple cannot turn up at random.
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> coord(0.0f, 2000.0f);
    for (int trial = 0; trial < 100; ++trial) {
        const PointF s[3] = {{coord(rng), coord(rng)}, {coord(rng), coord(rng)}, {coord(rng), coord(rng)}};
        float t[6];
        ASSERT_EQ(tv::affine_from_three_pairs(t, s[0], apply(kAffine, s[0]), s[1], apply(kAffine, s[1]), s[2],
                                              apply(kAffine, s[2])),
                  1);
        // Compares mapped points instead of coefficients, because a narrow triangle can magnify
        // rounding in the coefficients while its corners still map correctly. Near 2000
        // neighbouring floats are about 0.00012 apart, so the tolerance spans some sixteen steps.
        for (int k = 0; k < 3; ++k) {
            const PointF want = apply(kAffine, s[k]), got = apply(t, s[k]);
            EXPECT_NEAR(got.x, want.x, 2e-3f);
            EXPECT_NEAR(got.y, want.y, 2e-3f);
        }
    }
}

TEST(AffineFromThreePairs, CollinearSourcesAreRefusedAndNothingWritten)
{
    float t[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(tv::affine_from_three_pairs(t, {0, 0}, {1, 1}, {10, 10}, {11, 11}, {20, 20}, {21, 21}), -1);
    // Here two sources coincide although their targets differ. Such a triple spans no area either
    // and has to be refused like the three points on a diagonal above.
    EXPECT_EQ(tv::affine_from_three_pairs(t, {5, 5}, {1, 1}, {5, 5}, {2, 2}, {30, 7}, {3, 3}), -1);
    for (const float v : t)
        EXPECT_EQ(v, 9.0f);
}

// Parallel columns: index k in all five describes one match, so they must stay equally long. The
// library takes them as separate pointers with one count.
struct Pairs {
    std::vector<int32_t> x1, y1, x2, y2;
    std::vector<float> dist;
};

// n matches of kAffine with noise (sigma px), rounded, a share replaced by
// outliers; distances ascending.
Pairs affine_matches(int w, int h, int n, double sigma, double outlierShare, uint32_t seed)
{
    std::mt19937 rng(seed);
    tvkit::GaussianNoise noise(seed + 1);
    std::uniform_int_distribution<int> px(0, w - 1), py(0, h - 1), off(-60, 60);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    Pairs p;
    for (int k = 0; k < n; ++k) {
        const PointF s{float(px(rng)), float(py(rng))};
        const PointF t = apply(kAffine, s);
        // Drawn for every match, also when the share is 0, where the test is false for any draw
        // from [0, 1).
        const bool outlier = share(rng) < outlierShare;
        p.x1.push_back(int32_t(s.x));
        p.y1.push_back(int32_t(s.y));
        // An outlier is the true target moved by up to 60 px on each axis, so a few may still land
        // close to it.
        p.x2.push_back(int32_t(std::lround(t.x + sigma * noise.next())) + (outlier ? off(rng) : 0));
        p.y2.push_back(int32_t(std::lround(t.y + sigma * noise.next())) + (outlier ? off(rng) : 0));
        // The distance follows the position in the list and not the quality of the match, so
        // outliers are spread over all ranks and cannot be told by their distance.
        p.dist.push_back(0.01f * float(k));
    }
    return p;
}

struct SimplexCase {
    const char* name;
    int params; // 6 affine, 8 perspective
};

void PrintTo(const SimplexCase& c, std::ostream* os) { *os << c.name; }

class SimplexFit : public ::testing::TestWithParam<SimplexCase> {};

TEST_P(SimplexFit, LowersTheSummedAbsoluteErrorFromAPerturbedStart)
{
    const int n = GetParam().params;
    const Pairs p = affine_matches(1000, 700, 40, 0.3, 0.0, 22);
    const int32_t m = static_cast<int32_t>(p.x1.size());
    // Both error functions return whole numbers, so comparisons between fits are exact and need no
    // tolerance.
    auto error = [&](const float* t) {
        return n == 6 ? tv::affine_l1_error(m, t, 0, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data())
                      : tv::perspective_l1_error(m, t, 0, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data());
    };
    // Start vertices: the truth moved by 3 px and 0.004 in turn.
    std::vector<float> vertices;
    int32_t bestStart = 0;
    for (int v = 0; v <= n; ++v) {
        float t[8] = {kAffine[0], kAffine[1], kAffine[2], kAffine[3], kAffine[4], kAffine[5], 0.0f, 0.0f};
        const int j = (v + 2) % n;
        // A factor changed by 0.004 moves a point at x = 1000 by 4 px, about as far as the 3 px
        // step on the shifts at indices 2 and 5. The two perspective terms take a larger step of
        // 0.5.
        t[j] += (j == 2 || j == 5) ? 3.0f : (j >= 6 ? 0.5f : 0.004f);
        // Vertices are packed n floats apiece, n + 1 of them: 42 floats for the affine fit, where
        // the two trailing zeros are dropped, and 72 for the perspective one.
        vertices.insert(vertices.end(), t, t + n);
        bestStart = v == 0 ? error(t) : std::min(bestStart, error(t));
    }
    std::vector<float> result(static_cast<size_t>(n), -1.0f);
    const int32_t code = n == 6 ? tv::simplex_fit_affine(n, m, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(),
                                                         vertices.data(), result.data())
                                : tv::simplex_fit_perspective(n, m, p.x1.data(), p.y1.data(), p.x2.data(),
                                                              p.y2.data(), vertices.data(), result.data());
    ASSERT_EQ(code, 1);
    // Strictly less than the best start vertex, so a fit that merely hands back one of its inputs
    // fails.
    EXPECT_LT(error(result.data()), bestStart);
}

INSTANTIATE_TEST_SUITE_P(Align, SimplexFit,
                         ::testing::Values(SimplexCase{"Affine", 6}, SimplexCase{"Perspective", 8}),
                         [](const ::testing::TestParamInfo<SimplexCase>& c) { return std::string(c.param.name); });

// Why leftover start vertices are filled: with one real vertex and six all
// zero (a = e = 0), every reflection lands far off and the 15 iterations
// never improve on the start; the same start with its moved copies does.
TEST(SimplexFitAffine, ZeroVerticesStallTheFitWhereMovedCopiesDoNot)
{
    const Pairs p = affine_matches(1200, 800, 40, 0.5, 0.0, 26);
    const int32_t m = static_cast<int32_t>(p.x1.size());
    const float start[6] = {kAffine[0] + 0.003f, kAffine[1], kAffine[2] + 4.0f,
                            kAffine[3],          kAffine[4] - 0.002f, kAffine[5] - 3.0f};
    auto error = [&](const float* t) {
        return tv::affine_l1_error(m, t, 0, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data());
    };
    std::vector<float> zeros(42, 0.0f), moved(42);
    std::copy(start, start + 6, zeros.begin());
    for (int v = 0; v < 7; ++v) {
        std::copy(start, start + 6, moved.begin() + 6 * v);
        if (v > 0) {
            // Vertices 1 to 6 move coefficients 2, 3, 4, 5, 0 and 1, each exactly once, so
            // together with the unmoved vertex 0 they span all six directions.
            const int j = (v + 1) % 6;
            moved[static_cast<size_t>(6 * v + j)] += (j == 2 || j == 5) ? 1.0f : 0.002f;
        }
    }
    float fromZeros[6], fromMoved[6];
    ASSERT_EQ(tv::simplex_fit_affine(6, m, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), zeros.data(),
                                     fromZeros),
              1);
    ASSERT_EQ(tv::simplex_fit_affine(6, m, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), moved.data(),
                                     fromMoved),
              1);
    EXPECT_EQ(error(fromZeros), error(start));
    // The halving is an integer division and rounds down, which makes the bound slightly stricter
    // for odd errors.
    EXPECT_LT(error(fromMoved), error(start) / 2);
}

TEST(EstimateAffineTransform, RecoversTheTransformDespiteOutliers)
{
    const int w = 1200, h = 800;
    const Pairs p = affine_matches(w, h, 150, 0.5, 0.3, 23);
    // Pins the number that the seed count below depends on: of 150 matches only 125 enter the
    // pool, and 124 seeds are expected from it. The smaller tests show the same step, 5 from 6
    // matches and 2 from 3.
    ASSERT_EQ(tv::align_feature_budget(w, h), 125); // the seeds' pool
    float t[6];
    const int32_t seeds = tv::estimate_affine_transform(w, h, static_cast<int32_t>(p.x1.size()), p.x1.data(),
                                                        p.y1.data(), p.x2.data(), p.y2.data(), p.dist.data(), t);
    EXPECT_EQ(seeds, 124);
    // The difference between two affine maps is itself affine, so its length is greatest at a
    // corner of the rectangle. Four corners within 1.5 px therefore bound the error over the whole
    // image.
    for (const PointF c : {PointF{0, 0}, PointF{float(w), 0}, PointF{0, float(h)}, PointF{float(w), float(h)}}) {
        const PointF want = apply(kAffine, c), got = apply(t, c);
        EXPECT_LT(std::hypot(got.x - want.x, got.y - want.y), 1.5f) << c.x << ", " << c.y;
    }
}

TEST(EstimateAffineTransform, FewSeedsStillGiveAFullSimplex)
{
    // Six matches: five seeds, so two of the seven start
    // vertices come from no seed. They are the best model moved a little,
    // and the fit still explains every match to its rounding (the summed
    // error it minimises is truncated to whole pixels).
    const int w = 1200, h = 800;
    // Without noise or outliers a target is off only by its rounding, at most half a pixel per
    // axis or about 0.71 px in all, which leaves room below the 1.5 px bound.
    const Pairs p = affine_matches(w, h, 6, 0.0, 0.0, 25);
    float t[6];
    EXPECT_EQ(tv::estimate_affine_transform(w, h, 6, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(),
                                            p.dist.data(), t),
              5);
    for (size_t k = 0; k < p.x1.size(); ++k) {
        const PointF got = apply(t, PointF{float(p.x1[k]), float(p.y1[k])});
        EXPECT_LT(std::hypot(got.x - float(p.x2[k]), got.y - float(p.y2[k])), 1.5f) << "match " << k;
    }
}

TEST(EstimateAffineTransform, TooFewInliersGiveTheIdentity)
{
    const Pairs p = affine_matches(1200, 800, 3, 0.0, 0.0, 24);
    float t[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(tv::estimate_affine_transform(1200, 800, 3, p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(),
                                            p.dist.data(), t),
              2);
    const float identity[6] = {1, 0, 0, 0, 1, 0};
    // A byte comparison asks for the exact identity, where even a negative zero would fail. The
    // call still reports its 2 seeds, so a positive return value alone does not mean that a
    // transform was fitted.
    EXPECT_EQ(std::memcmp(t, identity, sizeof t), 0);
    EXPECT_EQ(tv::estimate_affine_transform(1200, 800, 0, nullptr, nullptr, nullptr, nullptr, nullptr, t), 0);
}

// The right-hand factor acts first. For p = (123, 456) the shift gives (128, 453), and kAffine
// takes that to about (140.241, 444.081); the factors in the other order would give a different
// shift.
TEST(MultiplySquareMatrices, ChainsAffineTransformsAsTheirComposition)
{
    // [kAffine; 0 0 1] x [shift by (5, -3)] maps p to kAffine(p + (5, -3)).
    const float a[9] = {kAffine[0], kAffine[1], kAffine[2], kAffine[3], kAffine[4], kAffine[5], 0, 0, 1};
    const float b[9] = {1, 0, 5, 0, 1, -3, 0, 0, 1};
    float c[9];
    ASSERT_EQ(tv::multiply_square_matrices(3, a, b, c), 3);
    const PointF p{123, 456};
    const PointF want = apply(kAffine, PointF{p.x + 5, p.y - 3}), got = apply(c, p);
    EXPECT_NEAR(got.x, want.x, 1e-3f);
    EXPECT_NEAR(got.y, want.y, 1e-3f);
    EXPECT_EQ(c[6], 0.0f);
    EXPECT_EQ(c[7], 0.0f);
    EXPECT_EQ(c[8], 1.0f);
}

} // namespace
