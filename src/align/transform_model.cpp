/*
 * Builds, inverts and measures the perspective transforms that carry one photo's coordinates onto
 * its neighbour's. Four point pairs become a transform by way of two projective bases; inversion
 * takes the same route, mapping a square forward and solving for the way back. The frame
 * measurement maps the four frame corners and compares their shifts and edge angles with a second
 * transform or with the plain frame. Degenerate point sets are reported only through the return
 * value, with the result left unwritten, so callers must look at it. No state is kept between
 * calls.
 */
#include "align/transform_model.h"

#include "align/matrix3.h"

#include <algorithm>
#include <cmath>

namespace tv {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr float kSquareSide = 1000.0f; // the square through which transforms are inverted

// Twice the signed area of the triangle spanned by p and q; 0 when they are parallel or one of
// them is zero, which is what the collinearity tests rely on.
float cross(PointF p, PointF q) { return p.x * q.y - p.y * q.x; }
PointF minus(PointF p, PointF q) { return PointF{p.x - q.x, p.y - q.y}; }

// The projective basis of four points: columns l_i (x_i, y_i, 1) of the
// first three with l1 p1 + l2 p2 + l3 p3 = p4, by Cramer's rule (each 3 x 3
// determinant with a row of ones is a 2 x 2 cross product of differences).
// False when three of the points are collinear: a coefficient or the common
// determinant is 0, and the basis does not span the plane.
bool projective_basis(const PointF p[4], float* m)
{
    // For the corners (0,0), (1,0), (0,1), (1,1) this gives det = 1 and l = -1, 1, 1: minus the
    // first point plus the second and third is (1,1), and the weights add up to 1, the third
    // coordinate of the fourth point.
    const float det = cross(minus(p[1], p[0]), minus(p[2], p[0]));
    const float l1 = cross(minus(p[1], p[3]), minus(p[2], p[3])) / det;
    const float l2 = cross(minus(p[3], p[0]), minus(p[2], p[0])) / det;
    const float l3 = cross(minus(p[1], p[0]), minus(p[3], p[0])) / det;
    // The quotients above may already be infinite or NaN when det is 0; they are dropped here. The
    // comparison is exact, so nearly collinear points pass, and NaN coordinates pass too and are
    // caught by the finiteness test of the final transform.
    if (det == 0.0f || l1 == 0.0f || l2 == 0.0f || l3 == 0.0f)
        return false;
    // The matrix is stored row by row: x terms in 0 to 2, y terms in 3 to 5, the weights in 6 to
    // 8.
    const float l[3] = {l1, l2, l3};
    for (int i = 0; i < 3; ++i) {
        m[i] = l[i] * p[i].x;
        m[3 + i] = l[i] * p[i].y;
        m[6 + i] = l[i];
    }
    return true;
}

// Angle at b between ba and bc, in degrees.
float law_of_cosines_degrees(PointF b, PointF a, PointF c)
{
    const PointF ba = minus(a, b), bc = minus(c, b), ac = minus(c, a);
    const float ba2 = ba.x * ba.x + ba.y * ba.y;
    const float bc2 = bc.x * bc.x + bc.y * bc.y;
    const float ac2 = ac.x * ac.x + ac.y * ac.y;
    const float denominator = 2.0f * std::sqrt(bc2) * std::sqrt(ba2);
    // Written as a negated test so that a NaN length returns 0 as well as a side of length zero.
    if (!(denominator > 0.0f))
        return 0.0f;
    const float cosine = std::clamp((bc2 + ba2 - ac2) / denominator, -1.0f, 1.0f);
    return static_cast<float>(std::acos(static_cast<double>(cosine)) * kDegreesPerRadian);
}

// Filled by position from corner arrays in the order TL, TR, BL, BR; reordering the fields would
// silently swap edges.
struct Frame {
    PointF tl, tr, bl, br;
};

// Top, bottom, left and right edge angles of a mapped frame.
void edge_angles(const Frame& q, float w, float h, float* out)
{
    // Each reference point shares one coordinate with the mapped corner and takes the other from
    // the unmapped frame. In a 100 x 100 frame with TL' at (0,0) and TR' at (100,100), the
    // reference is (0,100) and the top angle is 45 instead of 90.
    out[0] = law_of_cosines_degrees(q.tl, q.tr, PointF{q.tl.x, h});
    out[1] = law_of_cosines_degrees(q.bl, q.br, PointF{q.bl.x, 0.0f});
    out[2] = law_of_cosines_degrees(q.bl, q.tl, PointF{w, q.bl.y});
    out[3] = law_of_cosines_degrees(q.br, q.tr, PointF{0.0f, q.br.y});
}

} // namespace

void map_perspective_point_params(const double* p, double x, double y, double* outX, double* outY)
{
    const double d = kPerspectiveScale * (p[6] * x + p[7] * y) + 1.0;
    *outX = (p[0] * x + p[1] * y + p[2]) / d;
    *outY = (p[3] * x + p[4] * y + p[5]) / d;
}

void transform_to_params(const PerspectiveTransform& t, double* p)
{
    const float v[8] = {t.a, t.b, t.c, t.d, t.e, t.f, t.g, t.h};
    // Widening float to double is exact, so transform_from_params gives back the same values if
    // the fit has not changed them.
    std::copy(v, v + 8, p);
}

PerspectiveTransform transform_from_params(const double* p)
{
    return PerspectiveTransform{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
                                static_cast<float>(p[3]), static_cast<float>(p[4]), static_cast<float>(p[5]),
                                static_cast<float>(p[6]), static_cast<float>(p[7])};
}

bool transform_is_finite(const PerspectiveTransform& t)
{
    const float v[8] = {t.a, t.b, t.c, t.d, t.e, t.f, t.g, t.h};
    return std::all_of(v, v + 8, [](float x) { return std::isfinite(x); });
}

int32_t perspective_from_four_pairs(PerspectiveTransform* result, PointF source1, PointF target1, PointF source2,
                                    PointF target2, PointF source3, PointF target3, PointF source4, PointF target4)
{
    if (result == nullptr)
        return -1;
    const PointF src[4] = {source1, source2, source3, source4};
    const PointF dst[4] = {target1, target2, target3, target4};
    float s[9], t[9], adj[9], m[9];
    if (!projective_basis(src, s) || !projective_basis(dst, t))
        return -1;
    // The adjugate is the inverse times the determinant. That common factor needs no division of
    // its own, because dividing by m[8] below removes it.
    align_detail::adjugate3(s, adj);
    align_detail::multiply3(t, adj, m);
    // A zero or tiny scale is not tested here: it makes entries infinite or NaN, which the
    // finiteness test rejects before the result is written.
    const float scale = m[8];
    const PerspectiveTransform r{m[0] / scale, m[1] / scale, m[2] / scale, m[3] / scale, m[4] / scale,
                                 m[5] / scale, m[6] / scale * 100000.0f, m[7] / scale * 100000.0f};
    if (!transform_is_finite(r))
        return -1;
    *result = r;
    return 1;
}

int32_t invert_perspective(const PerspectiveTransform* t, PerspectiveTransform* inverse)
{
    if (t == nullptr || inverse == nullptr)
        return -1;
    // Four points, no three on a line, fix a perspective mapping completely, so the corners of one
    // square are enough to recover the whole inverse.
    const PointF c1{0.0f, 0.0f}, c2{kSquareSide, 0.0f}, c3{0.0f, kSquareSide}, c4{kSquareSide, kSquareSide};
    const PointF q1 = map_perspective_point(*t, c1.x, c1.y), q2 = map_perspective_point(*t, c2.x, c2.y);
    const PointF q3 = map_perspective_point(*t, c3.x, c3.y), q4 = map_perspective_point(*t, c4.x, c4.y);
    // The mapped points are the sources and the corners the targets, which reverses the direction
    // of t. All points are computed before the result is written, so inverse may be the same
    // object as t.
    return perspective_from_four_pairs(inverse, q1, c1, q2, c2, q3, c3, q4, c4);
}

int32_t frame_corner_geometry(int32_t w, int32_t h, const PerspectiveTransform* second, const double* tested,
                              float* displacementTL, float* displacementTR, float* displacementBL,
                              float* displacementBR, float* edgeTop, float* edgeBottom, float* edgeLeft,
                              float* edgeRight, float* angleTL, float* angleTR, float* angleBR, float* angleBL)
{
    if (tested == nullptr || displacementTL == nullptr || displacementTR == nullptr || displacementBL == nullptr ||
        displacementBR == nullptr || edgeTop == nullptr || edgeBottom == nullptr || edgeLeft == nullptr ||
        edgeRight == nullptr)
        return -1;
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    const PointF corners[4] = {{0.0f, 0.0f}, {fw, 0.0f}, {0.0f, fh}, {fw, fh}}; // TL, TR, BL, BR

    double tx[4], ty[4];
    PointF other[4], mine[4];
    for (int k = 0; k < 4; ++k) {
        map_perspective_point_params(tested, corners[k].x, corners[k].y, &tx[k], &ty[k]);
        // The float copy serves the angles only; the displacements below use the double positions.
        mine[k] = PointF{static_cast<float>(tx[k]), static_cast<float>(ty[k])};
        other[k] = second != nullptr ? map_perspective_point(*second, corners[k].x, corners[k].y) : corners[k];
    }
    float* displacement[4] = {displacementTL, displacementTR, displacementBL, displacementBR};
    for (int k = 0; k < 4; ++k) {
        const double dx = tx[k] - other[k].x, dy = ty[k] - other[k].y;
        *displacement[k] = static_cast<float>(dx * dx + dy * dy);
    }

    // Without a second transform the reference is the plain frame, whose edges all stand at 90
    // degrees, so no angles need computing for it.
    float otherAngles[4] = {90.0f, 90.0f, 90.0f, 90.0f}, testedAngles[4];
    if (second != nullptr)
        edge_angles(Frame{other[0], other[1], other[2], other[3]}, fw, fh, otherAngles);
    edge_angles(Frame{mine[0], mine[1], mine[2], mine[3]}, fw, fh, testedAngles);
    float* edge[4] = {edgeTop, edgeBottom, edgeLeft, edgeRight};
    for (int k = 0; k < 4; ++k)
        *edge[k] = std::fabs(otherAngles[k] - testedAngles[k]);

    // The edge angles cancel in the sum of the four interior angles, which is 360 before rounding;
    // with every edge at 90 each corner comes out as 90.
    const float top = testedAngles[0], bottom = testedAngles[1], left = testedAngles[2], right = testedAngles[3];
    if (angleTL != nullptr)
        *angleTL = 90.0f - left + top;
    if (angleTR != nullptr)
        *angleTR = 270.0f - (top + right);
    if (angleBR != nullptr)
        *angleBR = right + 90.0f - bottom;
    if (angleBL != nullptr)
        *angleBL = left - 90.0f + bottom;
    return 1;
}

float vertex_angle_degrees(PointF p1, PointF p2, PointF p3) { return law_of_cosines_degrees(p1, p2, p3); }

} // namespace tv
