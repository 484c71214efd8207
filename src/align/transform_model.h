// The transform of feature alignment: one perspective mapping per photo pair,
// made exactly from four point pairs, inverted, and measured by how far it
// moves and bends the photo frame.
//
// PerspectiveTransform: eight float32 a, b, c, d, e, f, g, h in this order. A
// point (x, y) maps to
//   x' = (a x + b y + c) / D,  y' = (d x + e y + f) / D,
//   D = 1e-5 (g x + h y) + 1,
// the perspective terms g and h stored 100000 times larger than the plain
// projective coefficients, so that all eight values have like magnitudes.
// The identity is 1, 0, 0, 0, 1, 0, 0, 0; an affine transform has g = h = 0.
// A pair's transform maps the first (brighter) photo's coordinates to the
// second's. Fits hold the same eight values, in the same order, as doubles.
//
// Every routine runs on the calling thread and allocates nothing.
#pragma once

#include <cstdint>

namespace tv {

struct PerspectiveTransform {
    float a, b, c, d, e, f, g, h;
};

inline constexpr PerspectiveTransform kIdentityTransform = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
inline constexpr double kPerspectiveScale = 1e-5; // g and h are stored x 1e5

struct PointF {
    float x, y;
};

// The point (x, y) through t: numerators in single precision, D and the
// division in double, the result rounded to single precision. Inline: the
// warp maps every output pixel through it.
inline PointF map_perspective_point(const PerspectiveTransform& t, float x, float y)
{
    const double d = kPerspectiveScale * (static_cast<double>(t.g) * x + static_cast<double>(t.h) * y) + 1.0;
    const float nx = t.a * x + t.b * y + t.c;
    const float ny = t.d * x + t.e * y + t.f;
    return PointF{static_cast<float>(nx / d), static_cast<float>(ny / d)};
}

// The same through eight double parameters (a fit's parameter vector), all in
// double precision.
void map_perspective_point_params(const double* params, double x, double y, double* outX, double* outY);

// The eight values as a fit's parameter vector, and back (rounded to float).
void transform_to_params(const PerspectiveTransform& t, double* params);
PerspectiveTransform transform_from_params(const double* params);

// True when all eight values are finite.
bool transform_is_finite(const PerspectiveTransform& t);

// The transform that maps each source point exactly onto its target, in
// closed form and single precision: each quadruple of points is taken as a
// projective basis (columns (x, y, 1) of the first three, scaled by the
// coefficients, from 2 x 2 cross products, that make them add up to the
// fourth); the result is the target basis times the adjugate of the source
// basis, divided by its bottom-right entry. Returns 1; -1 for degenerate
// points (three of a quadruple collinear, or repeated), whose transform would
// not be finite: then the result is not written.
int32_t perspective_from_four_pairs(PerspectiveTransform* result,
                                    PointF source1, PointF target1,
                                    PointF source2, PointF target2,
                                    PointF source3, PointF target3,
                                    PointF source4, PointF target4);

// The inverse of t: the corners of a 1000-pixel square are mapped through t
// and the transform that carries the mapped points back onto the corners is
// made by perspective_from_four_pairs. Returns 1; -1 for a null pointer or a
// transform that folds the square (inverse not written).
int32_t invert_perspective(const PerspectiveTransform* t, PerspectiveTransform* inverse);

// How the frame w x h moves and bends under `tested` (eight doubles) compared
// with `second` (or with the frame itself when `second` is null):
//  - squared displacements of the corners TL (0, 0), TR (w, 0), BL (0, h),
//    BR (w, h) between their two images;
//  - per edge, the absolute difference of the angle each frame's edge makes
//    with an axis-parallel reference, by the law of cosines at a mapped corner
//    (top: at TL' towards TR' against (TL'.x, h); bottom: at BL' towards BR'
//    against (BL'.x, 0); left: at BL' towards TL' against (w, BL'.y); right:
//    at BR' towards TR' against (0, BR'.y)); the plain frame's angles are 90;
//  - optionally the tested frame's interior angles derived from its edge
//    angles: TL = 90 - left + top, TR = 270 - (top + right),
//    BR = right + 90 - bottom, BL = left - 90 + bottom.
// Corners through `tested` in double precision, through `second` as
// map_perspective_point does; angles from float squared lengths, the cosine
// clamped to [-1, 1] against rounding, x 57.29577951308232. Returns 1; -1
// when `tested` or a displacement or edge output is null (nothing written).
int32_t frame_corner_geometry(int32_t w, int32_t h,
                              const PerspectiveTransform* second, // null: the plain frame
                              const double* tested,               // eight parameters
                              float* displacementTL, float* displacementTR,
                              float* displacementBL, float* displacementBR,
                              float* edgeTop, float* edgeBottom, float* edgeLeft, float* edgeRight,
                              float* angleTL, float* angleTR,     // each may be null
                              float* angleBR, float* angleBL);

// The angle at p1 between p1p2 and p1p3, in degrees, by the law of cosines
// (float squared lengths, the cosine clamped to [-1, 1]); 0 when p2 or p3
// coincides with p1.
float vertex_angle_degrees(PointF p1, PointF p2, PointF p3);

} // namespace tv
