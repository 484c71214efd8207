// Hermite spline curves and key-framed splines.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"
#include "dereraze_test_util.h"

using namespace DeReraze;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The renderer's contrast-curve key frames: five frames of two points, six
// floats a point (x, y, previous tangent, next tangent).
const float kContrastFrames[5 * 2 * 6] = {
    0, 0, 1, 1, 0.308f, 1.09f,  1, 1, 1.752f, 2.714f, 1, 1, //
    0, 0, 1, 1, 0.449f, 0.769f, 1, 1, 2.173f, 2.634f, 1, 1, //
    0, 0, 1, 1, 0, 0,           1, 1, 0, 0,           1, 1, //
    0, 0, 1, 1, 0.5f, 0,        1, 1, 1.25f, 0,       1, 1, //
    0, 0, 1, 1, 1, 0,           1, 1, 2.22f, 0,       1, 1,
};

sControlPoint Point(float x, float y) {
    sControlPoint p;
    p.fPosition = {x, y};
    return p;
}

std::vector<sControlPoint> CurrentPoints(cHermiteSpline& c) {
    std::vector<sControlPoint> out;
    for (int i = 0; i < c.GetControlPointCount(); ++i) {
        sControlPoint p;
        p.fPosition = c.GetPointAt(i);
        p.fNextTangent = c.GetNextTangentAt(i);
        p.fPreviousTangent = c.GetPreviousTangentAt(i);
        out.push_back(p);
    }
    return out;
}

// Largest |a - b| over the 65536 maintained float-table entries.
float TableDistance(cHermiteSpline& a, cHermiteSpline& b) {
    const float* ta = a.GetFloatTable();
    const float* tb = b.GetFloatTable();
    float worst = 0.0f;
    for (int k = 0; k <= 65535; ++k)
        worst = std::max(worst, std::fabs(ta[k] - tb[k]));
    return worst;
}

} // namespace

// ---- cHermiteSpline --------------------------------------------------------

TEST(DeRerazeSpline, DefaultCurveIsTheIdentity) {
    cHermiteSpline c;
    const float* t = c.GetFloatTable();
    for (int k = 0; k <= 65535; ++k)
        ASSERT_NEAR(t[k], k / 65535.0, 1.0 / 65535.0) << "entry " << k;
    EXPECT_EQ(t[65536], t[65535]);
    EXPECT_EQ(c.Evaluate(0.0f), 0.0f);
    EXPECT_EQ(c.Evaluate(1.0f), 1.0f);
    EXPECT_EQ(c.GetInterpolationMode(), eSplineInterpolationMode_Smooth);
    EXPECT_FALSE(c.HasManualTangents());
    // Mode 0 gives both ends the chord as their tangents.
    EXPECT_EQ(c.GetNextTangentAt(0).x, 1.0f);
    EXPECT_EQ(c.GetPreviousTangentAt(1).y, 1.0f);
}

// The renderer's hue curves: mode 3 through (0, 0.5) and (1, 0.5) leaves every
// entry of every table at one half.
TEST(DeRerazeSpline, FlatModeCurveIsOneHalfEverywhere) {
    cHermiteSpline c;
    c.SetInterpolationMode(eSplineInterpolationMode_Flat);
    EXPECT_EQ(c.MovePoint(0, 0.0f, 0.5f), 0);
    EXPECT_EQ(c.MovePoint(1, cVector2{1.0f, 0.5f}), 1);
    EXPECT_EQ(c.GetNextTangentAt(0).x, 0.2f);
    EXPECT_EQ(c.GetNextTangentAt(0).y, 0.0f);
    const float* f = c.GetFloatTable();
    for (int k = 0; k <= 65536; ++k)
        ASSERT_EQ(f[k], 0.5f) << "entry " << k;
    const unsigned short* u = c.GetUShortTable();
    const unsigned char* b = c.GetByteTable();
    const float* f256 = c.GetFloatTable256();
    for (int k = 0; k < 256; ++k) {
        EXPECT_EQ(u[257 * k], 32767);
        EXPECT_EQ(b[k], 127);
        EXPECT_EQ(f256[k], 0.5f);
    }
}

// An S-curve with an overshooting middle: every derived table is read off
// the float table, truncating.
TEST(DeRerazeSpline, DerivedTablesFollowTheFloatTable) {
    cHermiteSpline c(0.0f, 0.0f, 0.3f, 0.05f, 0.7f, 1.1f, 1.0f, 1.0f);
    const float* f = c.GetFloatTable();
    const unsigned short* u = c.GetUShortTable();
    const float* f256 = c.GetFloatTable256();
    const unsigned char* b = c.GetByteTable();
    for (int k = 0; k <= 65535; ++k) {
        ASSERT_GE(f[k], 0.0f);
        ASSERT_LE(f[k], 1.0f);
        ASSERT_EQ(u[k], static_cast<unsigned short>(f[k] * 65535.0f)) << "entry " << k;
    }
    for (int k = 0; k < 256; ++k) {
        EXPECT_EQ(f256[k], f[257 * k]);
        EXPECT_EQ(b[k], static_cast<unsigned char>(f[257 * k] * 255.0f));
    }
    EXPECT_EQ(f[65536], f[65535]);
    // The curve passes through its points (to the table's resolution).
    EXPECT_NEAR(c.Evaluate(0.3f), 0.05f, 2e-5);
    EXPECT_EQ(c.Evaluate(0.7f), 1.0f); // 1.1 clamped
}

TEST(DeRerazeSpline, LinearModeDrawsStraightSegments) {
    cHermiteSpline c(0.0f, 0.0f, 0.5f, 1.0f, 1.0f, 0.0f);
    c.SetInterpolationMode(eSplineInterpolationMode_Linear);
    EXPECT_NEAR(c.Evaluate(0.25f), 0.5f, 2e-5);
    EXPECT_NEAR(c.Evaluate(0.75f), 0.5f, 2e-5);
    EXPECT_NEAR(c.Evaluate(0.5f), 1.0f, 2e-5);
}

// Outside its points a curve is flat at the end point's y, clamped to [0, 1].
TEST(DeRerazeSpline, EndsAreFlatAndClamped) {
    cHermiteSpline inner(0.2f, 0.3f, 0.8f, 0.6f);
    EXPECT_EQ(inner.Evaluate(0.0f), 0.3f);
    EXPECT_EQ(inner.Evaluate(0.1999f), 0.3f);
    EXPECT_EQ(inner.Evaluate(0.81f), 0.6f);
    EXPECT_EQ(inner.Evaluate(1.0f), 0.6f);

    cHermiteSpline wild(0.2f, -0.5f, 0.8f, 1.5f);
    EXPECT_EQ(wild.Evaluate(0.1f), 0.0f);
    EXPECT_EQ(wild.Evaluate(0.9f), 1.0f);
    const float* t = wild.GetFloatTable();
    for (int k = 0; k <= 65536; ++k) {
        ASSERT_GE(t[k], 0.0f);
        ASSERT_LE(t[k], 1.0f);
    }
}

// x outside [0, 1] reads the nearest end of the table: taking the index's
// low 16 bits instead would wrap -0.5 and 1.5 into the middle of the curve.
TEST(DeRerazeSpline, EvaluateClampsItsArgument) {
    cHermiteSpline c(0.0f, 0.1f, 1.0f, 0.9f);
    c.SetInterpolationMode(eSplineInterpolationMode_Linear);
    EXPECT_EQ(c.Evaluate(-0.5f), c.Evaluate(0.0f));
    EXPECT_EQ(c.Evaluate(-1e30f), 0.1f);
    EXPECT_EQ(c.Evaluate(1.5f), c.Evaluate(1.0f));
    EXPECT_EQ(c.Evaluate(std::numeric_limits<float>::infinity()), 0.9f);
    EXPECT_EQ(c.Evaluate(kNaN), 0.1f);
}

// A last point beyond x = 1 leaves the walk one entry short of the top; that
// entry continues the curve instead of keeping a value from an earlier shape.
TEST(DeRerazeSpline, LastPointBeyondOneStillFillsTheTopEntry) {
    cHermiteSpline c;
    c.SetInterpolationMode(eSplineInterpolationMode_Linear);
    EXPECT_EQ(c.GetFloatTable()[65535], 1.0f);
    c.MovePoint(1, 2.0f, 1.0f); // now y = x / 2
    const float* t = c.GetFloatTable();
    EXPECT_NEAR(t[65534], 0.5f, 1e-4);
    EXPECT_EQ(t[65535], t[65534]);
    EXPECT_EQ(t[65536], t[65535]);
    EXPECT_NEAR(c.Evaluate(1.0f), 0.5f, 1e-4);
}

TEST(DeRerazeSpline, PointsCloserThanTheMinimumSpacingArePushedApart) {
    cHermiteSpline c(0.3f, 0.2f, 0.3f, 0.8f);
    EXPECT_EQ(c.GetPointAt(0).x, 0.3f);
    EXPECT_EQ(c.GetPointAt(1).x, 0.3f + 0.000001f);
    EXPECT_EQ(c.GetPointAt(0).y, 0.2f);
    // Equal x keep the order they were given in.
    cHermiteSpline reversed(0.3f, 0.8f, 0.3f, 0.2f);
    EXPECT_EQ(reversed.GetPointAt(0).y, 0.8f);
    // Spacing is cumulative: three equal x end up 1e-6 apart each.
    cHermiteSpline three(0.5f, 0.0f, 0.5f, 0.5f, 0.5f, 1.0f);
    EXPECT_EQ(three.GetPointAt(2).x, (0.5f + 0.000001f) + 0.000001f);
}

// Many points on few x values: a sort that is not stable would mix the y of
// equal x (an introsort does at this size), and the curve would then depend
// on how the sort happened to run.
TEST(DeRerazeSpline, SortIsStable) {
    std::vector<sControlPoint> pts;
    for (int i = 0; i < 48; ++i)
        pts.push_back(Point(static_cast<float>((i * 7) % 4) * 0.25f, static_cast<float>(i) / 48.0f));
    cHermiteSpline c;
    c.SetControlPoints(eSplineInterpolationMode_Manual, 48, pts.data());
    // Point i and point i + 4 share their x: their order must be kept.
    for (int i = 0; i + 4 < 48; ++i) {
        ASSERT_EQ(pts[i].fPosition.x, pts[i + 4].fPosition.x);
        EXPECT_LT(c.FindPointIndex(i), c.FindPointIndex(i + 4)) << "points " << i << ", " << i + 4;
    }
}

TEST(DeRerazeSpline, MovePointReturnsTheNewIndex) {
    cHermiteSpline c(0.0f, 0.0f, 0.5f, 0.5f, 1.0f, 1.0f);
    EXPECT_EQ(c.MovePoint(0, cVector2{0.9f, 0.1f}), 1);
    EXPECT_EQ(c.GetPointAt(1).x, 0.9f);
    EXPECT_EQ(c.GetPointAt(1).y, 0.1f);
    EXPECT_EQ(c.GetPointAt(0).x, 0.5f);
    EXPECT_EQ(c.FindPointIndex(1), 0); // fID is the index before the re-sort
    EXPECT_EQ(c.FindPointIndex(7), -1);
}

TEST(DeRerazeSpline, RemovePointMovesTheLastIntoItsPlace) {
    cHermiteSpline c(0.0f, 0.0f, 0.25f, 0.5f, 0.5f, 0.25f, 1.0f, 1.0f);
    c.RemovePointAt(1);
    ASSERT_EQ(c.GetControlPointCount(), 3);
    EXPECT_EQ(c.GetPointAt(0).x, 0.0f);
    EXPECT_EQ(c.GetPointAt(1).x, 0.5f);
    EXPECT_EQ(c.GetPointAt(2).x, 1.0f);
    EXPECT_EQ(c.FindPointIndex(1), 2); // the old last point sat at index 1
}

// Mode 1 splits the segment at the curve's own point: the new point lies on
// the curve and the tables keep their values.
TEST(DeRerazeSpline, AddPointInManualModeKeepsTheShape) {
    cHermiteSpline identity;
    identity.SetInterpolationMode(eSplineInterpolationMode_Manual);
    cHermiteSpline before(identity);
    const int index = identity.AddPoint(cVector2{0.5f, 0.9f});
    ASSERT_EQ(index, 1);
    EXPECT_NEAR(identity.GetPointAt(1).x, 0.5f, 1.0f / 300.0f);
    EXPECT_NEAR(identity.GetPointAt(1).y, identity.GetPointAt(1).x, 1e-6);
    EXPECT_LT(TableDistance(identity, before), 1e-4f);

    // A strongly bent curve (the first contrast key frame), split off-centre.
    // Its table lies up to 1.01e-4 from the exact cubic (100 samples a
    // segment); the split curve's, sampled twice as finely, closer: the two
    // tables may differ by about that much, the curve itself not at all.
    cInterpolatedHermiteSpline bent;
    bent.SetKeyFrames(eSplineInterpolationMode_Manual, 2, 1, kContrastFrames);
    cHermiteSpline bentBefore(bent);
    EXPECT_EQ(bent.AddPoint(0.3f, 0.0f), 1);
    EXPECT_EQ(bent.GetControlPointCount(), 3);
    EXPECT_LT(TableDistance(bent, bentBefore), 1.5e-4f);
    EXPECT_GE(bent.GetPointAt(1).x, 0.3f);
    EXPECT_NEAR(bent.Evaluate(bent.GetPointAt(1).x), bent.GetPointAt(1).y, 1e-4);

    // Outside the points' x range the new point gets flat tangents.
    cHermiteSpline inner(0.2f, 0.2f, 0.8f, 0.8f);
    inner.SetInterpolationMode(eSplineInterpolationMode_Manual);
    EXPECT_EQ(inner.AddPoint(0.9f, 0.9f), 2);
    EXPECT_EQ(inner.GetNextTangentAt(2).x, 0.25f);
    EXPECT_EQ(inner.GetPreviousTangentAt(2).y, 0.0f);
}

TEST(DeRerazeSpline, AddPointInSmoothModeComputesTangents) {
    cHermiteSpline c;
    EXPECT_EQ(c.AddPoint(0.5f, 0.8f), 1);
    EXPECT_EQ(c.GetPointAt(1).y, 0.8f);
    EXPECT_EQ(c.GetNextTangentAt(1).x, 0.5f); // (P2 - P0) / 2
    EXPECT_EQ(c.GetNextTangentAt(1).y, 0.5f);
    EXPECT_NEAR(c.Evaluate(0.5f), 0.8f, 2e-5);
}

TEST(DeRerazeSpline, TangentsAreStoredInManualModeOnly) {
    cHermiteSpline c;
    c.SetNextTangentAt(0, 3.0f, 0.0f);
    EXPECT_EQ(c.GetNextTangentAt(0).x, 1.0f); // mode 0 recomputes
    c.SetInterpolationMode(eSplineInterpolationMode_Manual);
    EXPECT_TRUE(c.HasManualTangents());
    c.SetNextTangentAt(0, cVector2{0.0f, 0.0f});
    c.SetPreviousTangentAt(1, 0.0f, 0.0f);
    EXPECT_EQ(c.GetNextTangentAt(0).x, 0.0f);
    // Zero tangents at both ends: y = 3t^2 - 2t^3 along x likewise, so the
    // curve stays the identity and the change is seen through the tables.
    EXPECT_NEAR(c.Evaluate(0.25f), 0.25f, 2e-5);
    c.GetNextTangentAt(0) = cVector2{0.0f, 3.0f}; // a reference: the caller refreshes
    c.UpdatePointArray();
    EXPECT_GT(c.Evaluate(0.25f), 0.3f);
}

TEST(DeRerazeSpline, CopiesCompareEqualAndKeepTheirOwnTables) {
    cHermiteSpline a(0.0f, 0.2f, 0.6f, 0.9f, 1.0f, 1.0f);
    a.SetInterpolationMode(eSplineInterpolationMode_Flat);
    cHermiteSpline b(a);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    const float before = b.Evaluate(0.3f);
    a.MovePoint(1, 0.6f, 0.1f);
    EXPECT_TRUE(a != b);
    EXPECT_EQ(b.Evaluate(0.3f), before);
    EXPECT_NE(a.Evaluate(0.3f), before);
    cHermiteSpline c(b);
    c.SetInterpolationMode(eSplineInterpolationMode_Smooth);
    EXPECT_TRUE(c != b); // the mode counts
}

TEST(DeRerazeSpline, RefusalsAndTheirMessages) {
    cHermiteSpline two;
    cInterpolatedHermiteSpline keyed;
    const sControlPoint one[1] = {Point(0.5f, 0.5f)};
    const float floats[12] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    struct Case {
        const char* name;
        std::function<std::string()> message;
        const char* expected;
    };
    const Case cases[] = {
        {"SetControlPoints one point",
         [&] {
             return MessageOf<cArgumentException>(
                 [&] { two.SetControlPoints(eSplineInterpolationMode_Smooth, 1, one); });
         },
         "Argument pControlPointCount must be greater or equal than two."},
        {"SetControlPoints null",
         [&] {
             return MessageOf<cArgumentNullException>(
                 [&] { two.SetControlPoints(eSplineInterpolationMode_Smooth, 2, nullptr); });
         },
         "Argument pCPs cannot be null."},
        {"RemovePointAt on two points",
         [&] { return MessageOf<cInvalidOperationException>([&] { two.RemovePointAt(0); }); },
         "Cannot remove control point. The curve must have at least two control points."},
        {"RemovePointAt negative",
         [&] { return MessageOf<cArgumentException>([&] { two.RemovePointAt(-1); }); },
         "Argument pIndex must be greater than or equal to zero."},
        {"RemovePointAt past the end",
         [&] { return MessageOf<cArgumentException>([&] { two.RemovePointAt(2); }); },
         "Argument pIndex must be less than fCount."},
        {"GetPointAt past the end",
         [&] { return MessageOf<cArgumentException>([&] { two.GetPointAt(2); }); },
         "Argument pIndex must be less than fCount."},
        {"MovePoint negative",
         [&] { return MessageOf<cArgumentException>([&] { two.MovePoint(-1, 0.0f, 0.0f); }); },
         "Argument pIndex must be greater than or equal to zero."},
        {"SetPreviousTangentAt past the end",
         [&] {
             return MessageOf<cArgumentException>([&] { two.SetPreviousTangentAt(5, 0.0f, 0.0f); });
         },
         "Argument pIndex must be less than fCount."},
        {"Clone",
         [&] { return MessageOf<cInvalidOperationException>([&] { delete two.Clone(); }); },
         "Method 'cHermiteSpline::Clone()' is not implemented."},
        {"SetKeyFrames points, no frame",
         [&] {
             return MessageOf<cArgumentException>(
                 [&] { keyed.SetKeyFrames(eSplineInterpolationMode_Manual, 2, 0, one); });
         },
         "Argument pKeyFrameCount must be greater than or equal to one."},
        {"SetKeyFrames floats, no frame",
         [&] {
             return MessageOf<cArgumentException>(
                 [&] { keyed.SetKeyFrames(eSplineInterpolationMode_Manual, 2, 0, floats); });
         },
         "Argument pKeyFrameCount must be greater or equal than one."},
        {"SetKeyFrames points, one point",
         [&] {
             return MessageOf<cArgumentException>(
                 [&] { keyed.SetKeyFrames(eSplineInterpolationMode_Manual, 1, 1, one); });
         },
         "Argument pControlPointCount must be greater than or equal to two."},
        {"SetKeyFrames floats, one point",
         [&] {
             return MessageOf<cArgumentException>(
                 [&] { keyed.SetKeyFrames(eSplineInterpolationMode_Manual, 1, 1, floats); });
         },
         "Argument pControlPointCount must be greater or equal than two."},
        {"SetKeyFrames null",
         [&] {
             return MessageOf<cArgumentNullException>([&] {
                 keyed.SetKeyFrames(eSplineInterpolationMode_Manual, 2, 1,
                                    static_cast<const float*>(nullptr));
             });
         },
         "Argument pCPs cannot be null."},
        {"StoreKeyFrame past the end",
         [&] { return MessageOf<cArgumentException>([&] { keyed.StoreKeyFrame(2); }); },
         "Argument pKeyFrame must be less than fKeyFrameCount."},
        {"LoadKeyFrame negative",
         [&] { return MessageOf<cArgumentException>([&] { keyed.LoadKeyFrame(-1); }); },
         "Argument pKeyFrame must be greater than or equal to zero."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.message(), c.expected) << c.name;
    // Nothing was changed by any refusal.
    EXPECT_TRUE(two == cHermiteSpline());
    EXPECT_TRUE(static_cast<cHermiteSpline&>(keyed) == cHermiteSpline());
    EXPECT_EQ(keyed.GetKeyFrameCount(), 2);
}

// ---- cInterpolatedHermiteSpline ----------------------------------------------

namespace {

struct PositionCase {
    const char* name;
    float t;
    int lower; // frame pair and weight of the upper frame that t must give
    float h;
};

void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

const PositionCase kPositions[] = {
    {"zero", 0.0f, 0, 0.0f},          {"quarter", 0.25f, 1, 0.0f},
    {"half", 0.5f, 2, 0.0f},          {"three_quarters", 0.75f, 3, 0.0f},
    {"one", 1.0f, 3, 1.0f},           {"eighth", 0.125f, 0, 0.5f},
    {"seven_eighths", 0.875f, 3, 0.5f}, {"negative", -0.5f, 0, 0.0f},
    {"beyond_one", 2.0f, 3, 1.0f},    {"nan", kNaN, 0, 0.0f},
};

class KeyFramePositions : public ::testing::TestWithParam<PositionCase> {};

} // namespace

TEST_P(KeyFramePositions, BlendTheTwoNeighbouringFrames) {
    const PositionCase& c = GetParam();
    cContrastCurve curve;
    curve.SetKeyFrames(eSplineInterpolationMode_Manual, 2, 5, kContrastFrames);
    ASSERT_EQ(curve.GetKeyFrameCount(), 5);
    curve.SetKeyFramePosition(c.t);
    const sControlPoint* lo = curve.GetKeyFrames() + 2 * c.lower;
    const sControlPoint* up = lo + 2;
    auto blend = [&](float a, float b) { return a * (1.0f - c.h) + b * c.h; };
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(curve.GetPointAt(j).x, blend(lo[j].fPosition.x, up[j].fPosition.x));
        EXPECT_EQ(curve.GetPointAt(j).y, blend(lo[j].fPosition.y, up[j].fPosition.y));
        EXPECT_EQ(curve.GetNextTangentAt(j).x, blend(lo[j].fNextTangent.x, up[j].fNextTangent.x));
        EXPECT_EQ(curve.GetNextTangentAt(j).y, blend(lo[j].fNextTangent.y, up[j].fNextTangent.y));
        EXPECT_EQ(curve.GetPreviousTangentAt(j).x,
                  blend(lo[j].fPreviousTangent.x, up[j].fPreviousTangent.x));
        EXPECT_EQ(curve.GetPreviousTangentAt(j).y,
                  blend(lo[j].fPreviousTangent.y, up[j].fPreviousTangent.y));
    }
    // Positions on a frame reproduce that frame exactly.
    if (c.h == 0.0f || c.h == 1.0f) {
        const sControlPoint* frame = c.h == 0.0f ? lo : up;
        const std::vector<sControlPoint> now = CurrentPoints(curve);
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(now[j].fNextTangent.x, frame[j].fNextTangent.x);
            EXPECT_EQ(now[j].fPreviousTangent.y, frame[j].fPreviousTangent.y);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ContrastFrames, KeyFramePositions, ::testing::ValuesIn(kPositions),
                         [](const ::testing::TestParamInfo<PositionCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(DeRerazeKeyFrames, FramesAreStoredAsGiven) {
    cInterpolatedHermiteSpline c;
    c.SetKeyFrames(eSplineInterpolationMode_Manual, 2, 5, kContrastFrames);
    const sControlPoint* f = c.GetKeyFrames();
    EXPECT_EQ(f[0].fNextTangent.x, 0.308f);
    EXPECT_EQ(f[0].fPreviousTangent.x, 1.0f);
    EXPECT_EQ(f[3].fPreviousTangent.y, 2.634f);
    EXPECT_EQ(f[3].fID, 1);
    EXPECT_EQ(f[9].fPreviousTangent.x, 2.22f);
    // Frame 0 is the current curve.
    EXPECT_EQ(c.GetNextTangentAt(0).y, 1.09f);
    // Worked from the exact cubics (dense evaluation in double): frame 0
    // lifts the shadows, the middle frame (zero tangents: a smoothstep in x
    // and y alike) is the identity, frame 4 is a strong S. The tables lie
    // within 1.01e-4 of the exact curves.
    const struct {
        float t, x, y;
    } worked[] = {{0.0f, 0.1f, 0.1682f}, {0.0f, 0.5f, 0.4163f}, {0.5f, 0.3f, 0.3001f},
                  {1.0f, 0.1f, 0.0361f}, {1.0f, 0.5f, 0.7591f}, {1.0f, 0.9f, 0.9935f},
                  {0.75f, 0.2f, 0.2007f}};
    for (const auto& w : worked) {
        c.SetKeyFramePosition(w.t);
        EXPECT_NEAR(c.Evaluate(w.x), w.y, 2e-4) << "t " << w.t << ", x " << w.x;
    }
}

// Handing a curve its own key frames back, with another point count, must
// not read frames that the new layout has released.
TEST(DeRerazeKeyFrames, OwnFramesCanBeGivenBack) {
    cInterpolatedHermiteSpline c(0.0f, 0.0f, 0.5f, 0.7f, 1.0f, 1.0f);
    c.SetKeyFrames(eSplineInterpolationMode_Manual, 3, 2, c.GetKeyFrames());
    c.SetKeyFrames(eSplineInterpolationMode_Manual, 2, 1, c.GetKeyFrames());
    EXPECT_EQ(c.GetControlPointCount(), 2);
    EXPECT_EQ(c.GetKeyFrameCount(), 1);
    EXPECT_EQ(c.GetPointAt(1).y, 0.7f);
    EXPECT_EQ(c.GetKeyFrames()[1].fPosition.x, 0.5f);
}

TEST(DeRerazeKeyFrames, OutOfOrderFramesAreResortedWhenBlended) {
    const sControlPoint frames[4] = {Point(1.0f, 1.0f), Point(0.0f, 0.0f),  // frame 0
                                     Point(1.0f, 0.5f), Point(0.0f, 0.5f)}; // frame 1
    cInterpolatedHermiteSpline c;
    c.SetKeyFrames(eSplineInterpolationMode_Linear, 2, 2, frames);
    EXPECT_EQ(c.GetKeyFrames()[0].fPosition.x, 1.0f); // stored unsorted
    c.SetKeyFramePosition(0.5f);
    EXPECT_EQ(c.GetPointAt(0).x, 0.0f);
    EXPECT_EQ(c.GetPointAt(0).y, 0.25f);
    EXPECT_EQ(c.GetPointAt(1).y, 0.75f);
    EXPECT_NEAR(c.Evaluate(0.5f), 0.5f, 2e-5);
}

TEST(DeRerazeKeyFrames, OneFrameNeverMoves) {
    cInterpolatedHermiteSpline c(0.0f, 0.2f, 1.0f, 0.7f);
    const sControlPoint frame[2] = {Point(0.0f, 0.1f), Point(1.0f, 0.9f)};
    c.SetKeyFrames(eSplineInterpolationMode_Smooth, 2, 1, frame);
    c.MovePoint(0, 0.0f, 0.4f);
    c.SetKeyFramePosition(0.7f);
    EXPECT_EQ(c.GetPointAt(0).y, 0.4f);
    EXPECT_EQ(c.GetKeyFrameCount(), 1);
}

// Adding or removing a point lays every frame out again as the current
// points; moving one does not.
TEST(DeRerazeKeyFrames, PointCountChangesResetEveryFrame) {
    cContrastCurve c;
    c.SetKeyFrames(eSplineInterpolationMode_Manual, 2, 5, kContrastFrames);
    c.MovePoint(0, 0.0f, 0.1f);
    EXPECT_EQ(c.GetKeyFrames()[2].fPosition.y, 0.0f);
    c.AddPoint(0.5f, 0.5f);
    ASSERT_EQ(c.GetKeyFrameCount(), 5);
    const std::vector<sControlPoint> now = CurrentPoints(c);
    for (int k = 0; k < 5; ++k)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(c.GetKeyFrames()[3 * k + j].fPosition.x, now[j].fPosition.x)
                << "frame " << k << " point " << j;
    c.RemovePointAt(1);
    EXPECT_EQ(c.GetKeyFrames()[4 * 2 + 1].fPosition.y, c.GetPointAt(1).y);
}

TEST(DeRerazeKeyFrames, StoreAndLoadRoundTrip) {
    cInterpolatedHermiteSpline c;
    c.SetKeyFrames(eSplineInterpolationMode_Manual, 2, 5, kContrastFrames);
    c.SetKeyFramePosition(0.125f);
    const std::vector<sControlPoint> blended = CurrentPoints(c);
    c.StoreKeyFrame(4);
    c.LoadKeyFrame(0);
    EXPECT_EQ(c.GetNextTangentAt(0).y, 1.09f);
    c.LoadKeyFrame(4);
    const std::vector<sControlPoint> back = CurrentPoints(c);
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(back[j].fPosition.x, blended[j].fPosition.x);
        EXPECT_EQ(back[j].fNextTangent.y, blended[j].fNextTangent.y);
    }
    // Refused indices touch nothing.
    EXPECT_EQ(MessageOf<cArgumentException>([&] { c.StoreKeyFrame(5); }),
              "Argument pKeyFrame must be less than fKeyFrameCount.");
    EXPECT_EQ(c.GetKeyFrames()[9].fNextTangent.x, 1.0f);
}
