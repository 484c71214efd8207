// The transform model: exact transforms through random quadrilaterals,
// inversion composed with the transform, refusal of degenerate points, and
// the frame geometry of transforms whose displacements and angles are known
// by hand.
#include "align/align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

namespace {

using tv::PerspectiveTransform;
using tv::PointF;

// The corners go top-left, top-right, bottom-left, bottom-right, which is the order
// jittered_square fills in.
struct Quad {
    PointF p[4];
};

// A convex-ish quadrilateral: the corners of a square of side `side` at
// (x0, y0), each moved by up to `jitter` pixels.
Quad jittered_square(std::mt19937& rng, float x0, float y0, float side, float jitter)
{
    std::uniform_real_distribution<float> j(-jitter, jitter);
    const PointF c[4] = {{x0, y0}, {x0 + side, y0}, {x0, y0 + side}, {x0 + side, y0 + side}};
    Quad q;
    // Each corner draws its x offset and then its y offset from the shared generator, so adding or
    // removing a draw changes all later quadrilaterals of the run.
    for (int k = 0; k < 4; ++k)
        q.p[k] = PointF{c[k].x + j(rng), c[k].y + j(rng)};
    return q;
}

// A jitter of 100 on sides of 1000 and 950 cannot bring three corners onto one line, so each of
// the 500 solves has to succeed. Four point pairs fix the eight coefficients, which is why the
// corners must land on their targets up to rounding.
TEST(PerspectiveFromFourPairs, RandomQuadsMapOntoTheirTargets)
{
    std::mt19937 rng(7);
    double worst = 0.0;
    for (int trial = 0; trial < 500; ++trial) {
        const Quad s = jittered_square(rng, 0.0f, 0.0f, 1000.0f, 100.0f);
        const Quad t = jittered_square(rng, -50.0f, 40.0f, 950.0f, 100.0f);
        PerspectiveTransform m;
        ASSERT_EQ(tv::perspective_from_four_pairs(&m, s.p[0], t.p[0], s.p[1], t.p[1], s.p[2], t.p[2], s.p[3], t.p[3]),
                  1);
        for (int k = 0; k < 4; ++k) {
            const PointF q = tv::map_perspective_point(m, s.p[k].x, s.p[k].y);
            worst = std::max(worst, std::hypot(double(q.x) - t.p[k].x, double(q.y) - t.p[k].y));
        }
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(PerspectiveFromFourPairs, DegeneratePointsAreRefusedAndNothingWritten)
{
    const PointF a{0, 0}, b{100, 0}, c{0, 100}, d{100, 100};
    // In each set three of the four points lie on one line. The first uses a twice, the second
    // puts (50, 0) between a and b, and the third puts (200, 0) on the extension of a to b.
    struct Degenerate {
        const char* what;
        PointF s[4];
    } const cases[] = {{"repeated point", {a, b, a, d}},
                       {"three collinear sources", {a, b, PointF{50, 0}, d}},
                       {"fourth on a line of two others", {a, b, c, PointF{200, 0}}}};
    for (const Degenerate& g : cases) {
        PerspectiveTransform m;
        // A recognisable byte pattern makes a partial write visible, and memcmp then compares the
        // bits themselves, not float values.
        std::memset(&m, 0x7f, sizeof m);
        const PerspectiveTransform before = m;
        // The same points serve first as sources and then as targets, because a degenerate set has
        // to be refused on either side.
        EXPECT_EQ(tv::perspective_from_four_pairs(&m, g.s[0], a, g.s[1], b, g.s[2], c, g.s[3], d), -1) << g.what;
        EXPECT_EQ(tv::perspective_from_four_pairs(&m, a, g.s[0], b, g.s[1], c, g.s[2], d, g.s[3]), -1)
            << g.what << " (targets)";
        EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0) << g.what;
    }
}

TEST(InvertPerspective, ComposesWithTheTransformToTheIdentity)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> scale(0.9f, 1.1f), shear(-0.05f, 0.05f), shift(-60.0f, 60.0f),
        bend(-3.0f, 3.0f);
    double worst = 0.0;
    for (int trial = 0; trial < 200; ++trial) {
        // The braces draw the values in order: scale on the diagonal, shear beside it, shifts
        // third and sixth, and the two perspective terms last.
        const PerspectiveTransform t{scale(rng), shear(rng), shift(rng), shear(rng), scale(rng), shift(rng),
                                     bend(rng),  bend(rng)};
        PerspectiveTransform inv;
        ASSERT_EQ(tv::invert_perspective(&t, &inv), 1);
        // Steps of 125 are exact in float, so the loops reach 1000 and cover a 9 x 9 grid, 81
        // points for each transform.
        for (float y = 0.0f; y <= 1000.0f; y += 125.0f)
            for (float x = 0.0f; x <= 1000.0f; x += 125.0f) {
                const PointF there = tv::map_perspective_point(t, x, y);
                const PointF back = tv::map_perspective_point(inv, there.x, there.y);
                worst = std::max(worst, std::hypot(double(back.x) - x, double(back.y) - y));
            }
    }
    EXPECT_LT(worst, 0.01);
}

TEST(InvertPerspective, TransformThatFoldsTheSquareHasNoInverse)
{
    // Both output coordinates equal x, so the linear part has determinant 1 x 0 - 0 x 1 = 0.
    const PerspectiveTransform flat{1, 0, 0, 1, 0, 0, 0, 0}; // every point onto the diagonal
    PerspectiveTransform inv = tv::kIdentityTransform;
    // A marker value: a refused inversion must leave the output as it was.
    inv.c = 42.0f;
    EXPECT_EQ(tv::invert_perspective(&flat, &inv), -1);
    EXPECT_EQ(inv.c, 42.0f);
}

// ---------------------------------------------------------------------------
// Frame geometry on a 1200 x 800 frame.

struct GeometryCase {
    const char* name;
    PerspectiveTransform tested;
    bool againstTested; // compare with the tested transform itself instead of the plain frame
    // Squared distances in pixels, in the order TL, TR, BL, BR. The angles below are listed round
    // the frame instead, so the last two places differ between the arrays.
    float displacement[4];
    // How far each edge has turned, in degrees.
    float edge[4];
    float angle[4]; // TL, TR, BR, BL
    // Applies to the edges and angles only; displacements are held to a fixed 1e-2. A tolerance of
    // 0 asks for exact equality.
    float tolerance;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class FrameCornerGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(FrameCornerGeometry, DisplacementsEdgeTurnsAndCornerAngles)
{
    const GeometryCase& c = GetParam();
    double params[8];
    // The tested transform goes in as eight doubles, while the one it is compared with is passed
    // as a struct, or as null for the plain frame.
    tv::transform_to_params(c.tested, params);
    float disp[4], edge[4], angle[4];
    ASSERT_EQ(tv::frame_corner_geometry(1200, 800, c.againstTested ? &c.tested : nullptr, params, &disp[0], &disp[1],
                                        &disp[2], &disp[3], &edge[0], &edge[1], &edge[2], &edge[3], &angle[0],
                                        &angle[1], &angle[2], &angle[3]),
              1);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(disp[k], c.displacement[k], 1e-2) << "corner " << k;
        EXPECT_NEAR(edge[k], c.edge[k], c.tolerance) << "edge " << k;
        EXPECT_NEAR(angle[k], c.angle[k], c.tolerance) << "angle " << k;
    }
}

constexpr float kSin1 = 0.017452406f, kCos1 = 0.9998477f; // one degree
// Turning by one degree about the top-left corner moves TR by
// 2 x 1200 sin(0.5 degrees), BL by 2 x 800 sin(0.5), BR by 2 x 1442.2 sin(0.5)
// (squared below).
constexpr float kTurnTR = 438.6379f, kTurnBL = 194.9502f, kTurnBR = 633.5881f;

// The translation moves each corner by 30 and 40 pixels, giving 900 + 1600 = 2500. In the turn,
// the squared distance of BR is the sum of those of TR and BL, 438.6379 + 194.9502 = 633.5881,
// because the squared diagonal is the sum of the squared sides.
INSTANTIATE_TEST_SUITE_P(
    Align, FrameCornerGeometry,
    ::testing::Values(
        GeometryCase{"Identity", tv::kIdentityTransform, false, {0, 0, 0, 0}, {0, 0, 0, 0}, {90, 90, 90, 90}, 0.0f},
        GeometryCase{"Translation",
                     {1, 0, 30, 0, 1, -40, 0, 0},
                     false,
                     {2500, 2500, 2500, 2500},
                     {0, 0, 0, 0},
                     {90, 90, 90, 90},
                     1e-4f},
        GeometryCase{"TurnOneDegree",
                     {kCos1, -kSin1, 0, kSin1, kCos1, 0, 0, 0},
                     false,
                     {0, kTurnTR, kTurnBL, kTurnBR},
                     {1, 1, 1, 1},
                     {90, 90, 90, 90},
                     2e-3f},
        GeometryCase{"SameAsTheOtherTransform",
                     {1.01f, 0.02f, 15, -0.01f, 0.99f, -8, 1.5f, -0.7f},
                     true,
                     {0, 0, 0, 0},
                     {0, 0, 0, 0},
                     // Perspective: the frame is no longer a rectangle; the
                     // angles between its mapped edges, worked out apart.
                     {89.39711f, 91.08498f, 89.59299f, 89.92492f},
                     2e-3f}),
    [](const ::testing::TestParamInfo<GeometryCase>& c) { return std::string(c.param.name); });

TEST(FrameCornerGeometry, RefusesMissingOutputs)
{
    const double identity[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    // All outputs that are supplied point at this one variable, so a single check afterwards shows
    // that none was written. The missing ones are the fourth displacement and the four angles.
    float v = 7.0f;
    EXPECT_EQ(tv::frame_corner_geometry(100, 100, nullptr, identity, &v, &v, &v, nullptr, &v, &v, &v, &v, nullptr,
                                        nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(v, 7.0f);
}

} // namespace
