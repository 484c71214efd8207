// Perspective estimation: match lists made from a known transform with
// noise and outliers, recovered to a pixel at the frame corners; the early
// exits, the translation bounds of the samples, the retry path with an
// initial transform and its pruning; the same result on every run and on two
// threads at once; then matches found by the real detector and matcher
// between rendered photos.
#include "align/align.h"

#include "align_test_support.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using tv::PerspectiveTransform;
using tv::PointF;

using Matches = aligntest::MatchColumns;

// n matches over a w x h frame: first-photo points spread at random, their
// second-photo points through `truth` plus Gaussian noise (sigma px),
// rounded; a share of them replaced by outliers within a tenth of the frame
// of where they belong. Distances ascend, as the matcher writes them, with
// the outliers scattered among the good matches.
Matches synthetic_matches(int w, int h, const PerspectiveTransform& truth, int n, double sigma,
                          double outlierShare, uint32_t seed)
{
    std::mt19937 rng(seed);
    tvkit::GaussianNoise noise(seed + 1);
    std::uniform_int_distribution<int> px(25, w - 25), py(25, h - 25);
    std::uniform_int_distribution<int> ox(-w / 10, w / 10), oy(-h / 10, h / 10);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    Matches m;
    for (int k = 0; k < n; ++k) {
        const int x = px(rng), y = py(rng);
        const PointF p = tv::map_perspective_point(truth, float(x), float(y));
        int x2 = static_cast<int>(std::lround(p.x + sigma * noise.next()));
        int y2 = static_cast<int>(std::lround(p.y + sigma * noise.next()));
        if (share(rng) < outlierShare) {
            x2 = static_cast<int>(std::lround(p.x)) + ox(rng);
            y2 = static_cast<int>(std::lround(p.y)) + oy(rng);
        }
        m.x1.push_back(x);
        m.y1.push_back(y);
        m.x2.push_back(x2);
        m.y2.push_back(y2);
        m.dist.push_back(0.02f + 0.001f * float(k));
    }
    return m;
}

struct Estimate {
    float score = 0.0f;
    PerspectiveTransform t{};
    int32_t status = -7;
};

Estimate estimate(int w, int h, const Matches& m, const PerspectiveTransform* init = nullptr, int32_t final = 0,
                  float meanLum = 100.0f)
{
    Estimate e;
    e.t = PerspectiveTransform{-9, -9, -9, -9, -9, -9, -9, -9};
    e.score = tv::potentialTransNum(w, h, m.count(), m.x1.data(), m.y1.data(), m.x2.data(), meanLum, m.y2.data(),
                                    m.dist.data(), &e.t, nullptr, 1, 2, final, init, &e.status);
    return e;
}

// The largest distance between the points of the rectangle (x0, y0) ..
// (x1, y1) mapped by a and by b, on a 9 x 9 grid of them (corners included).
double region_error(const PerspectiveTransform& a, const PerspectiveTransform& b, float x0, float y0, float x1,
                    float y1)
{
    double worst = 0.0;
    for (int j = 0; j <= 8; ++j)
        for (int i = 0; i <= 8; ++i) {
            const float x = x0 + (x1 - x0) * float(i) / 8.0f, y = y0 + (y1 - y0) * float(j) / 8.0f;
            const PointF p = tv::map_perspective_point(a, x, y), q = tv::map_perspective_point(b, x, y);
            worst = std::max(worst, std::hypot(double(p.x) - q.x, double(p.y) - q.y));
        }
    return worst;
}

// The same over the whole w x h frame: its corners are where a transform
// errs most.
double corner_error(const PerspectiveTransform& a, const PerspectiveTransform& b, int w, int h)
{
    return region_error(a, b, 0.0f, 0.0f, float(w), float(h));
}

// The same over the bounding box of the first-photo points of the matches:
// what the matches themselves can vouch for.
double matched_region_error(const PerspectiveTransform& a, const PerspectiveTransform& b, const Matches& m)
{
    const auto [x0, x1] = std::minmax_element(m.x1.begin(), m.x1.end());
    const auto [y0, y1] = std::minmax_element(m.y1.begin(), m.y1.end());
    return region_error(a, b, float(*x0), float(*y0), float(*x1), float(*y1));
}

bool is_identity(const PerspectiveTransform& t)
{
    return std::memcmp(&t, &tv::kIdentityTransform, sizeof t) == 0;
}

// The transform that applies a, then b.
PerspectiveTransform compose(const PerspectiveTransform& a, const PerspectiveTransform& b)
{
    const double ma[9] = {a.a, a.b, a.c, a.d, a.e, a.f, a.g * 1e-5, a.h * 1e-5, 1.0};
    const double mb[9] = {b.a, b.b, b.c, b.d, b.e, b.f, b.g * 1e-5, b.h * 1e-5, 1.0};
    double m[9];
    tv::multiply_3x3(mb, ma, m);
    const double s = m[8];
    return PerspectiveTransform{float(m[0] / s), float(m[1] / s), float(m[2] / s), float(m[3] / s),
                                float(m[4] / s), float(m[5] / s), float(m[6] / s * 1e5), float(m[7] / s * 1e5)};
}

// A hand-held pair: slightly scaled, turned by about half a degree, moved
// and tilted.
constexpr PerspectiveTransform kTruth{1.006f, 0.009f, 14.0f, -0.008f, 0.996f, -9.0f, 0.6f, -0.4f};
constexpr int kW = 1200, kH = 800;

struct RecoveryCase {
    const char* name;
    int matches;
    double outlierShare;
    uint32_t seed;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class RecoversAKnownPerspective : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoversAKnownPerspective, CornersWithinAPixelDespiteNoiseAndOutliers)
{
    const RecoveryCase& c = GetParam();
    const Matches m = synthetic_matches(kW, kH, kTruth, c.matches, 0.5, c.outlierShare, c.seed);
    const Estimate e = estimate(kW, kH, m);
    EXPECT_EQ(e.status, 0);
    EXPECT_GE(e.score, 0.0f);
    EXPECT_LT(e.score, 5.0f);
    EXPECT_LT(corner_error(e.t, kTruth, kW, kH), 1.0) << e.t.a << " " << e.t.b << " " << e.t.c << " " << e.t.d << " "
                                                       << e.t.e << " " << e.t.f << " " << e.t.g << " " << e.t.h;
}

INSTANTIATE_TEST_SUITE_P(Align, RecoversAKnownPerspective,
                         ::testing::Values(RecoveryCase{"ThirtyPercentOutliers", 160, 0.3, 3},
                                           RecoveryCase{"ThirtyPercentOutliersOtherDraw", 160, 0.3, 4},
                                           RecoveryCase{"MoreMatchesThanTheBudget", 400, 0.3, 6}),
                         [](const ::testing::TestParamInfo<RecoveryCase>& c) { return std::string(c.param.name); });

TEST(PotentialTransNum, SameResultOnEveryRunAndOnTwoThreadsAtOnce)
{
    const Matches m = synthetic_matches(kW, kH, kTruth, 160, 0.5, 0.3, 8);
    const Estimate first = estimate(kW, kH, m);
    const Estimate again = estimate(kW, kH, m);
    Estimate onThread[2];
    std::thread a([&] { onThread[0] = estimate(kW, kH, m); });
    std::thread b([&] { onThread[1] = estimate(kW, kH, m); });
    a.join();
    b.join();
    for (const Estimate* e : {&again, static_cast<const Estimate*>(&onThread[0]), static_cast<const Estimate*>(&onThread[1])}) {
        EXPECT_EQ(e->score, first.score);
        EXPECT_EQ(e->status, first.status);
        EXPECT_EQ(std::memcmp(&e->t, &first.t, sizeof first.t), 0);
    }
}

TEST(PotentialTransNum, NoMatchesGivesTheIdentityWithStatusZero)
{
    const Estimate e = estimate(kW, kH, Matches{});
    EXPECT_EQ(e.score, -1.0f);
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(is_identity(e.t));
}

TEST(PotentialTransNum, BadArgumentsWriteNothing)
{
    const Matches m = synthetic_matches(kW, kH, kTruth, 20, 0.5, 0.0, 9);
    PerspectiveTransform t = kTruth;
    int32_t status = 7;
    EXPECT_EQ(tv::potentialTransNum(0, kH, m.count(), m.x1.data(), m.y1.data(), m.x2.data(), 100.0f, m.y2.data(),
                                    m.dist.data(), &t, nullptr, 1, 2, 0, nullptr, &status),
              -1.0f);
    EXPECT_EQ(tv::potentialTransNum(kW, kH, m.count(), m.x1.data(), m.y1.data(), nullptr, 100.0f, m.y2.data(),
                                    m.dist.data(), &t, nullptr, 1, 2, 0, nullptr, &status),
              -1.0f);
    const PerspectiveTransform broken{1, 0, std::nanf(""), 0, 1, 0, 0, 0};
    EXPECT_EQ(tv::potentialTransNum(kW, kH, m.count(), m.x1.data(), m.y1.data(), m.x2.data(), 100.0f, m.y2.data(),
                                    m.dist.data(), &t, nullptr, 1, 2, 0, &broken, &status),
              -1.0f);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(std::memcmp(&t, &kTruth, sizeof t), 0);
}

// Samples may move the frame by at most a fifth of its width, in x and in y
// alike (so on a landscape frame y may move further than a fifth of the
// height), and the first transform by at most 0.3 w in x and 0.3 h in y.
struct TranslationCase {
    const char* name;
    float c, f;
    bool found;
};

void PrintTo(const TranslationCase& c, std::ostream* os) { *os << c.name; }

class TranslationBounds : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(TranslationBounds, FoundOrRefused)
{
    const TranslationCase& c = GetParam();
    const int w = 1000, h = 600;
    const PerspectiveTransform shift{1, 0, c.c, 0, 1, c.f, 0, 0};
    const Matches m = synthetic_matches(w, h, shift, 80, 0.0, 0.0, 10);
    const Estimate e = estimate(w, h, m);
    if (c.found) {
        EXPECT_GE(e.score, 0.0f);
        EXPECT_EQ(e.status, 0);
        EXPECT_LT(corner_error(e.t, shift, w, h), 0.5);
    } else {
        EXPECT_EQ(e.score, -1.0f);
        EXPECT_EQ(e.status, 1);
        EXPECT_TRUE(is_identity(e.t));
    }
}

INSTANTIATE_TEST_SUITE_P(Align, TranslationBounds,
                         ::testing::Values(TranslationCase{"XWithinAFifthOfTheWidth", 190, 0, true},
                                           TranslationCase{"XBeyondAFifthOfTheWidth", 250, 0, false},
                                           TranslationCase{"YBeyondAFifthOfTheHeightButNotTheWidth", 0, -170, true},
                                           TranslationCase{"YBeyondAFifthOfTheWidth", 0, 210, false}),
                         [](const ::testing::TestParamInfo<TranslationCase>& c) { return std::string(c.param.name); });

TEST(PotentialTransNum, RetryFromAnInitialTransformRecoversTheTruth)
{
    const Matches m = synthetic_matches(kW, kH, kTruth, 160, 0.5, 0.3, 11);
    PerspectiveTransform init = kTruth;
    init.c += 4.0f;
    init.f -= 3.0f;
    const Estimate e = estimate(kW, kH, m, &init);
    EXPECT_GE(e.score, 0.0f);
    EXPECT_LT(e.score, 5.0f);
    EXPECT_EQ(e.status, 0);
    EXPECT_LT(corner_error(e.t, kTruth, kW, kH), 1.0);
}

TEST(PotentialTransNum, PruningAgainstTheInitialTransformKeepsAtLeastEight)
{
    // Exactly 8 matches: nothing is pruned and the fit goes on; 7: refused
    // with status 0.
    const Matches eight = synthetic_matches(kW, kH, kTruth, 8, 0.0, 0.0, 12);
    Matches seven = eight;
    for (auto* column : {&seven.x1, &seven.y1, &seven.x2, &seven.y2})
        column->pop_back();
    seven.dist.pop_back();
    const Estimate e8 = estimate(kW, kH, eight, &kTruth);
    EXPECT_GE(e8.score, 0.0f);
    EXPECT_LT(matched_region_error(e8.t, kTruth, eight), 1.5);
    const Estimate e7 = estimate(kW, kH, seven, &kTruth);
    EXPECT_EQ(e7.score, -1.0f);
    EXPECT_EQ(e7.status, 0);
    EXPECT_TRUE(is_identity(e7.t));

    // Ten matches, two of them far off: pruning takes those two out (they
    // are more than ten times further from the initial transform than the
    // closest), and the rest fit to their rounding (either outlier left in
    // would add over 200 to the mean squared residual).
    Matches ten = synthetic_matches(kW, kH, kTruth, 10, 0.0, 0.0, 13);
    ten.x2[3] += 60;
    ten.y2[7] -= 45;
    const Estimate e10 = estimate(kW, kH, ten, &kTruth);
    EXPECT_GE(e10.score, 0.0f);
    EXPECT_LT(e10.score, 2.0f);
    EXPECT_LT(matched_region_error(e10.t, kTruth, ten), 1.5);
}

TEST(PotentialTransNum, DegenerateMatchesFailWithoutANonFiniteTransform)
{
    // Every first-photo point the same: no sample can be made.
    Matches same = synthetic_matches(kW, kH, kTruth, 40, 0.0, 0.0, 14);
    std::fill(same.x1.begin(), same.x1.end(), 300);
    std::fill(same.y1.begin(), same.y1.end(), 200);
    // Every point on one line: samples are degenerate.
    Matches line = synthetic_matches(kW, kH, kTruth, 40, 0.0, 0.0, 15);
    for (size_t k = 0; k < line.x1.size(); ++k) {
        line.y1[k] = 400;
        const PointF p = tv::map_perspective_point(kTruth, float(line.x1[k]), 400.0f);
        line.x2[k] = static_cast<int32_t>(std::lround(p.x));
        line.y2[k] = static_cast<int32_t>(std::lround(p.y));
    }
    for (const Matches* m : {&same, &line})
        for (int32_t final : {0, 1}) {
            const Estimate e = estimate(kW, kH, *m, nullptr, final);
            EXPECT_TRUE(std::isfinite(e.score)) << "final " << final;
            EXPECT_TRUE(tv::transform_is_finite(e.t));
            EXPECT_EQ(e.status, 1) << "final " << final;
        }
}

TEST(PotentialTransNum, FinalPassOnASingleMatchReportsAFailureNotAnInfiniteScore)
{
    const Matches one = synthetic_matches(kW, kH, kTruth, 1, 0.0, 0.0, 16);
    for (int32_t final : {0, 1}) {
        const Estimate e = estimate(kW, kH, one, nullptr, final);
        EXPECT_EQ(e.score, -1.0f) << "final " << final;
        EXPECT_EQ(e.status, 1);
        EXPECT_TRUE(is_identity(e.t));
    }
}

// ---------------------------------------------------------------------------
// The real detector and matcher on a rendered pair: a bright photo and a
// two-stop darker one seen through a known homography.

PerspectiveTransform from_homography(const tvkit::Homography& hm)
{
    const double s = hm[8];
    return PerspectiveTransform{float(hm[0] / s), float(hm[1] / s), float(hm[2] / s),
                                float(hm[3] / s), float(hm[4] / s), float(hm[5] / s),
                                float(hm[6] / s * 1e5), float(hm[7] / s * 1e5)};
}

struct RenderedCase {
    const char* name;
    int dx, dy;
    double rotationDeg;
    double tiltX, tiltY; // projective terms of the homography, per pixel of the centred frame
    int bits;
};

void PrintTo(const RenderedCase& c, std::ostream* os) { *os << c.name; }

class RenderedPair : public ::testing::TestWithParam<RenderedCase> {};

TEST_P(RenderedPair, EstimateFromDetectedMatchesHitsTheRenderedTransform)
{
    const RenderedCase& c = GetParam();
    const int w = 800, h = 560;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    tvkit::RenderOptions bright, dark;
    bright.bits = dark.bits = c.bits;
    dark.exposure = 0.25f;
    dark.dx = c.dx;
    dark.dy = c.dy;
    dark.rotation_deg = c.rotationDeg;
    if (c.tiltX != 0.0 || c.tiltY != 0.0)
        dark.homography = tvkit::Homography{1, 0, 0, 0, 1, 0, c.tiltX, c.tiltY, 1};
    const tvkit::Photo a = tvkit::render_photo(scene, bright), b = tvkit::render_photo(scene, dark);
    const PerspectiveTransform truth = from_homography(tvkit::scene_to_photo(dark, w, h));

    const int32_t budget = (w + h) >> 4;
    const Matches m = aligntest::match_lists(aligntest::detect_photo(a), aligntest::detect_photo(b), budget, w / 10, h / 10);
    ASSERT_GE(m.count(), 20);
    const Estimate e = estimate(w, h, m, nullptr, 0, 120.0f);
    EXPECT_EQ(e.status, 0);
    EXPECT_GE(e.score, 0.0f);
    EXPECT_LT(e.score, 5.0f);
    // The scene's detail, and so its matches, cluster in part of the frame:
    // the transform is held to a pixel where they are and to two at the
    // frame corners, which it reaches by extrapolation.
    EXPECT_LT(matched_region_error(e.t, truth, m), 1.0) << m.count() << " matches, score " << e.score;
    EXPECT_LT(corner_error(e.t, truth, w, h), 2.0) << m.count() << " matches, score " << e.score;
}

INSTANTIATE_TEST_SUITE_P(Align, RenderedPair,
                         ::testing::Values(RenderedCase{"Shift", 9, -6, 0.0, 0.0, 0.0, 8},
                                           RenderedCase{"TurnAndShift", -5, 4, 0.6, 0.0, 0.0, 8},
                                           RenderedCase{"Tilt16Bit", 3, 2, 0.0, 2e-5, -1.5e-5, 16}),
                         [](const ::testing::TestParamInfo<RenderedCase>& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------------------
// Real photos: the hand-held phone brackets, central 2048 x 1152 pixels, cut
// into two 1024-pixel tiles as the alignment cuts photos, matched tile by
// tile with the per-tile limit of the budget. No ground truth exists, so the
// transforms are held to the matches they were fitted to (status 0, a small
// score) and to each other: the transform from photo p straight to photo
// p + 2, estimated from their own matches two exposure steps apart, agrees
// with the chain through photo p + 1.

constexpr int kTiles = 2, kTileSide = 1024, kTileTop = (aligntest::kCropH - kTileSide) / 2;

std::vector<aligntest::FeatureList> tile_features(const std::vector<uint8_t>& stack, int p)
{
    std::vector<aligntest::FeatureList> tiles;
    for (int t = 0; t < kTiles; ++t)
        tiles.push_back(aligntest::detect_stack_rect(stack, aligntest::kCropW, aligntest::kCropH, p, t * kTileSide,
                                                     kTileTop, kTileSide, kTileSide));
    return tiles;
}

Matches match_tiles(const std::vector<aligntest::FeatureList>& a, const std::vector<aligntest::FeatureList>& b,
                    int32_t limit)
{
    Matches all;
    for (size_t t = 0; t < a.size(); ++t)
        all.append(aligntest::match_lists(a[t], b[t], limit, aligntest::kCropW / 10, aligntest::kCropH / 10));
    return all;
}

class PhoneBracket : public ::testing::TestWithParam<aligntest::PhoneCase> {};

TEST_P(PhoneBracket, NeighbourTransformsFitTheirMatchesAndChainConsistently)
{
    const aligntest::PhoneCase& c = GetParam();
    TV_REQUIRE_TESTDATA(first, std::string("brackets/") + c.folder + "/" + c.files[0]);
    const int w = aligntest::kCropW, h = aligntest::kCropH;
    std::vector<uint8_t> stack;
    ASSERT_TRUE(aligntest::decode_bracket_centres(first.parent_path(), c, stack));
    std::vector<std::vector<aligntest::FeatureList>> features;
    for (int p = 0; p < 5; ++p)
        features.push_back(tile_features(stack, p));

    const int32_t limit = ((w + h) >> 4) / kTiles; // the per-tile share of the budget
    auto estimate_pair = [&](int p, int q) {
        const Matches m = match_tiles(features[size_t(p)], features[size_t(q)], limit);
        const Estimate e = estimate(w, h, m);
        std::printf("%s %d -> %d: %d matches, score %.3f, status %d, T = %.5f %.5f %.3f  %.5f %.5f %.3f  %.4f %.4f\n",
                    c.name, p + 1, q + 1, m.count(), double(e.score), e.status, double(e.t.a), double(e.t.b),
                    double(e.t.c), double(e.t.d), double(e.t.e), double(e.t.f), double(e.t.g), double(e.t.h));
        return e;
    };
    std::vector<Estimate> next;
    for (int p = 0; p + 1 < 5; ++p) {
        next.push_back(estimate_pair(p, p + 1));
        EXPECT_EQ(next.back().status, 0) << "photos " << p + 1 << " -> " << p + 2;
        EXPECT_GE(next.back().score, 0.0f);
        EXPECT_LT(next.back().score, 3.0f);
    }
    for (int p = 0; p + 2 < 5; ++p) {
        const Estimate skip = estimate_pair(p, p + 2);
        if (skip.status != 0)
            continue; // two exposure steps apart the matches may be too few
        const PerspectiveTransform chain = compose(next[size_t(p)].t, next[size_t(p) + 1].t);
        // Three estimates' errors add up; they are least at the centre and
        // largest at the corners of the tiles' band (2.6 px at most seen).
        const float top = float(kTileTop), bottom = float(kTileTop + kTileSide);
        EXPECT_LT(region_error(skip.t, chain, w / 2.0f, h / 2.0f, w / 2.0f, h / 2.0f), 1.0)
            << "photos " << p + 1 << " -> " << p + 3;
        EXPECT_LT(region_error(skip.t, chain, 0.0f, top, float(w), bottom), 3.5) << "photos " << p + 1 << " -> " << p + 3;
    }
}

INSTANTIATE_TEST_SUITE_P(Align, PhoneBracket, ::testing::ValuesIn(aligntest::kPhoneCases), aligntest::phone_case_name);

} // namespace
