// Feature matching: a table of hand-built lists for the windows, the ratio
// test against the displaced distance, claims on one feature and the kept
// best; then matches between rendered photos that must follow the known
// shift or rotation.
#include "align/align.h"

#include "align_test_support.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A hand-made feature: position, key and the first two descriptor values
// (the other 62 are 0), so that squared distances are exact sums of two
// squares.
struct HandFeature {
    int32_t x, y, key;
    float u = 0.0f, v = 0.0f;
};

struct List {
    std::vector<int32_t> x, y, key;
    std::vector<float> d;
    int32_t count() const { return static_cast<int32_t>(x.size()); }
};

List list_of(const std::vector<HandFeature>& fs)
{
    List l;
    for (const HandFeature& f : fs) {
        l.x.push_back(f.x);
        l.y.push_back(f.y);
        l.key.push_back(f.key);
        std::array<float, 64> d{};
        d[0] = f.u;
        d[1] = f.v;
        l.d.insert(l.d.end(), d.begin(), d.end());
    }
    return l;
}

struct Match {
    int32_t x1, y1, x2, y2;
    float dist;
    bool operator==(const Match&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Match& m)
{
    return os << "(" << m.x1 << "," << m.y1 << ")->(" << m.x2 << "," << m.y2 << ") d=" << m.dist;
}

struct MatchRun {
    int32_t code = 0;
    std::vector<Match> matches;
    bool untouchedBeyond = true; // the columns past the result hold their sentinels
};

MatchRun run(const List& a, const List& b, int32_t limit, int32_t maxShiftX, int32_t maxShiftY)
{
    const size_t room = static_cast<size_t>(limit) + 4;
    std::vector<int32_t> x1(room, -9), y1(room, -9), x2(room, -9), y2(room, -9);
    std::vector<float> dist(room, -9.0f);
    MatchRun r;
    r.code = tv::match_features(limit, maxShiftX, maxShiftY, a.count(), a.x.data(), a.y.data(), a.key.data(),
                                a.d.data(), b.count(), b.x.data(), b.y.data(), b.key.data(), b.d.data(), x1.data(),
                                y1.data(), x2.data(), y2.data(), dist.data());
    for (int32_t i = 0; i < std::max(r.code, 0); ++i) {
        const size_t k = static_cast<size_t>(i);
        r.matches.push_back(Match{x1[k], y1[k], x2[k], y2[k], dist[k]});
    }
    for (size_t k = static_cast<size_t>(std::max(r.code, 0)); k < room; ++k)
        r.untouchedBeyond = r.untouchedBeyond && x1[k] == -9 && y2[k] == -9 && dist[k] == -9.0f;
    return r;
}

struct MatchCase {
    const char* name;
    std::vector<HandFeature> first;
    std::vector<HandFeature> second;
    int32_t limit;
    std::vector<Match> expected;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

// Windows: maxShiftX 10, maxShiftY 10 around a first-list feature at
// (100, 100) with key 0 unless a case says otherwise.
TEST_P(MatchTable, WritesExactlyTheExpectedMatches)
{
    const MatchCase& c = GetParam();
    const MatchRun r = run(list_of(c.first), list_of(c.second), c.limit, 10, 10);
    EXPECT_EQ(r.code, static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(r.matches, c.expected);
    EXPECT_TRUE(r.untouchedBeyond);
}

const HandFeature kQuery{100, 100, 0};

INSTANTIATE_TEST_SUITE_P(
    Align, MatchTable,
    ::testing::Values(
        // Nothing displaced yet: the first candidate is taken without a ratio
        // test, although the runner-up (1.44) would give a ratio of 0.69.
        MatchCase{"FirstCandidateNearestNeedsNoRatio", {kQuery}, {{101, 101, 0, 1.0f}, {102, 102, 0, 1.2f}}, 5,
                  {{100, 100, 101, 101, 1.0f}}},
        // Distances 4, 1, 2 in scan order: best 1 displaced 4, ratio 0.25,
        // taken, although the true runner-up (2) would give 0.5.
        MatchCase{"RatioAgainstTheDisplacedDistance",
                  {kQuery},
                  {{101, 100, 0, 2.0f}, {102, 100, 0, 1.0f}, {103, 100, 0, 1.0f, 1.0f}},
                  5,
                  {{100, 100, 102, 100, 1.0f}}},
        MatchCase{"RatioAboveFourTenthsRefused", {kQuery}, {{101, 100, 0, 1.0f, 1.0f}, {102, 100, 0, 1.0f}}, 5, {}},
        MatchCase{"KeyWindowEdgesInside", {kQuery, {200, 100, 0, 5.0f}}, {{100, 104, 50, 1.0f}, {200, 104, -50, 5.0f}},
                  5, {{200, 100, 200, 104, 0.0f}, {100, 100, 100, 104, 1.0f}}},
        // A key below the window is passed over; one above it ends the scan,
        // so a good candidate behind it is never seen.
        MatchCase{"KeyBelowPassedOver", {kQuery}, {{100, 100, -51, 0.0f}, {101, 101, 0, 0.5f}}, 5,
                  {{100, 100, 101, 101, 0.25f}}},
        MatchCase{"KeyAboveEndsTheScan", {kQuery}, {{100, 100, 51, 0.0f}, {101, 101, 0, 0.5f}}, 5, {}},
        MatchCase{"ShiftWindowEdgesInside",
                  {{100, 100, 0}, {300, 100, 0, 3.0f}, {500, 100, 0, 6.0f}, {700, 100, 0, 9.0f}},
                  {{110, 110, 0, 0.5f}, {290, 90, 0, 3.5f}, {510, 90, 0, 6.5f}, {690, 110, 0, 9.5f}},
                  5,
                  {{100, 100, 110, 110, 0.25f},
                   {300, 100, 290, 90, 0.25f},
                   {500, 100, 510, 90, 0.25f},
                   {700, 100, 690, 110, 0.25f}}},
        // y above the window is passed over, x outside it too; y below it
        // ends the scan.
        MatchCase{"RowAbovePassedOver", {kQuery}, {{100, 89, 0, 0.0f}, {101, 101, 0, 0.5f}}, 5,
                  {{100, 100, 101, 101, 0.25f}}},
        MatchCase{"ColumnOutsidePassedOver", {kQuery}, {{111, 100, 0, 0.0f}, {89, 100, 0, 0.0f}, {101, 101, 0, 0.5f}},
                  5, {{100, 100, 101, 101, 0.25f}}},
        MatchCase{"RowBelowEndsTheScan", {kQuery}, {{100, 111, 0, 0.0f}, {101, 101, 0, 0.5f}}, 5, {}},
        // Two first-list features choosing one second-list feature: the
        // smaller distance keeps it, in either order; on a tie the first.
        MatchCase{"SmallerClaimWins", {{100, 100, 0, 0.0f}, {104, 100, 0, 0.5f}}, {{102, 100, 0, 1.0f}}, 5,
                  {{104, 100, 102, 100, 0.25f}}},
        MatchCase{"EarlierSmallerClaimKept", {{104, 100, 0, 0.5f}, {100, 100, 0, 0.0f}}, {{102, 100, 0, 1.0f}}, 5,
                  {{104, 100, 102, 100, 0.25f}}},
        MatchCase{"TiedClaimStaysWithTheFirst", {{100, 100, 0, 0.5f}, {104, 100, 0, 1.5f}}, {{102, 100, 0, 1.0f}}, 5,
                  {{100, 100, 102, 100, 0.25f}}},
        // Ascending distances, equal ones in the order they were collected;
        // the limit keeps the smallest.
        MatchCase{"AscendingAndStable",
                  {{100, 100, 0, 0.0f}, {300, 100, 0, 0.0f}, {500, 100, 0, 0.0f}},
                  {{100, 101, 0, 1.0f}, {300, 101, 0, 0.5f}, {500, 101, 0, 0.0f, 0.5f}},
                  5,
                  {{300, 100, 300, 101, 0.25f}, {500, 100, 500, 101, 0.25f}, {100, 100, 100, 101, 1.0f}}},
        MatchCase{"LimitKeepsTheSmallest",
                  {{100, 100, 0, 0.0f}, {300, 100, 0, 0.0f}, {500, 100, 0, 0.0f}},
                  {{100, 101, 0, 1.0f}, {300, 101, 0, 0.5f}, {500, 101, 0, 0.0f, 0.5f}},
                  1,
                  {{300, 100, 300, 101, 0.25f}}},
        MatchCase{"LimitZeroWritesNothing", {kQuery}, {{101, 101, 0, 0.5f}}, 0, {}},
        MatchCase{"EmptyLists", {}, {{101, 101, 0, 0.5f}}, 5, {}}),
    [](const ::testing::TestParamInfo<MatchCase>& c) { return std::string(c.param.name); });

TEST(MatchFeatures, RefusesBadArgumentsWithoutWriting)
{
    const List a = list_of({kQuery}), b = list_of({{101, 101, 0, 0.5f}});
    int32_t x1 = -9, y1 = -9, x2 = -9, y2 = -9;
    float d = -9.0f;
    EXPECT_EQ(tv::match_features(-1, 10, 10, 1, a.x.data(), a.y.data(), a.key.data(), a.d.data(), 1, b.x.data(),
                                 b.y.data(), b.key.data(), b.d.data(), &x1, &y1, &x2, &y2, &d),
              -1);
    EXPECT_EQ(tv::match_features(1, 10, 10, 1, a.x.data(), a.y.data(), nullptr, a.d.data(), 1, b.x.data(),
                                 b.y.data(), b.key.data(), b.d.data(), &x1, &y1, &x2, &y2, &d),
              -1);
    EXPECT_EQ(tv::match_features(1, 10, 10, 1, a.x.data(), a.y.data(), a.key.data(), a.d.data(), 1, b.x.data(),
                                 b.y.data(), b.key.data(), b.d.data(), &x1, &y1, nullptr, &y2, &d),
              -1);
    EXPECT_EQ(x1, -9);
    EXPECT_EQ(d, -9.0f);
}

// ---------------------------------------------------------------------------
// Rendered photos: features of a bright and a two-stop darker photo of the
// kit's scene, the darker one moved or turned by a known amount.

std::vector<Match> match_photos(const tvkit::Photo& a, const tvkit::Photo& b)
{
    const aligntest::FeatureList fa = aligntest::detect_photo(a), fb = aligntest::detect_photo(b);
    EXPECT_GE(fa.count, 100);
    EXPECT_GE(fb.count, 100);
    // Shift windows of a tenth of the frame, as alignment passes them.
    const aligntest::MatchColumns m = aligntest::match_lists(fa, fb, 2000, a.width / 10, a.height / 10);
    std::vector<Match> out;
    for (size_t k = 0; k < m.x1.size(); ++k)
        out.push_back(Match{m.x1[k], m.y1[k], m.x2[k], m.y2[k], m.dist[k]});
    return out;
}

struct GeometryCase {
    const char* name;
    int dx, dy;
    double rotationDeg;
    int bits;
    int minPercentOnTarget;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class MatchesFollowTheTransform : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(MatchesFollowTheTransform, MostMatchesLandWhereTheSceneMoved)
{
    const GeometryCase& c = GetParam();
    const tvkit::Scene scene = tvkit::make_scene(480, 320);
    tvkit::RenderOptions bright, dark;
    bright.bits = dark.bits = c.bits;
    dark.exposure = 0.25f;
    dark.dx = c.dx;
    dark.dy = c.dy;
    dark.rotation_deg = c.rotationDeg;
    const tvkit::Photo a = tvkit::render_photo(scene, bright), b = tvkit::render_photo(scene, dark);
    const tvkit::Homography t = tvkit::scene_to_photo(dark, scene.width, scene.height);

    const std::vector<Match> matches = match_photos(a, b);
    ASSERT_GE(matches.size(), 40u);
    int onTarget = 0;
    for (size_t i = 0; i < matches.size(); ++i) {
        const Match& m = matches[i];
        if (i > 0) {
            EXPECT_LE(matches[i - 1].dist, m.dist); // ascending distances
        }
        const double wx = t[0] * m.x1 + t[1] * m.y1 + t[2], wy = t[3] * m.x1 + t[4] * m.y1 + t[5];
        const double wz = t[6] * m.x1 + t[7] * m.y1 + t[8];
        if (std::hypot(wx / wz - m.x2, wy / wz - m.y2) <= 1.5)
            ++onTarget;
    }
    // The scan's early ends and repeated texture let a few wrong matches
    // through (5 % shifted, 18 % turned: the descriptors are not rotated);
    // the rest follow the scene to well under a pixel.
    EXPECT_GE(onTarget, static_cast<int>(matches.size()) * c.minPercentOnTarget / 100)
        << onTarget << " of " << matches.size() << " matches where the scene moved";
}

INSTANTIATE_TEST_SUITE_P(Align, MatchesFollowTheTransform,
                         ::testing::Values(GeometryCase{"Shift", 7, -4, 0.0, 8, 90},
                                           GeometryCase{"Shift16Bit", -12, 9, 0.0, 16, 90},
                                           GeometryCase{"Rotation", 0, 0, 1.5, 8, 75}),
                         [](const ::testing::TestParamInfo<GeometryCase>& c) { return std::string(c.param.name); });

} // namespace
