// The affine path of feature alignment: robust estimation of a six-value
// affine transform for one photo pair, the exact transform through three
// point pairs, downhill-simplex fits of the summed absolute residuals, and
// the matrix product with which affine pair transforms are chained.
//
// Affine transform: six float32 a, b, c, d, e, f, the first six values of a
// PerspectiveTransform: x' = a x + b y + c, y' = d x + e y + f. Identity
// 1, 0, 0, 0, 1, 0. Matches are MatchList columns (int32 x1, y1, x2, y2).
// Simplex: n + 1 vertices of n float32 parameters, one after another.
//
// Everything runs on the calling thread; scratch memory is freed before
// returning, and a failing routine leaves its result unwritten.
#pragma once

#include "align/transform_model.h"

#include <cstdint>

namespace tv {

// Estimates the affine transform of a pair: seeds are the best matches by
// distance (at most align_feature_budget(w, h) of them), each seed takes the
// widest-spread of six random point pairs as its three-pair model, models
// are scored by their inliers (squared error below 4), and a simplex fit of
// the consensus set refines the best. Writes the identity when no model has
// 5 inliers or the best moves the frame by more than a fifth of its width or
// height. Returns the number of seeds (0 when there are none); -1 for bad
// arguments (nothing written); -4 out of memory (nothing written). Draws come
// from a stream of the call's own, as in potentialTransNum.
int32_t estimate_affine_transform(int32_t w, int32_t h,
                                  int32_t n,                // number of matches
                                  const int32_t* x1, const int32_t* y1,
                                  const int32_t* x2, const int32_t* y2,
                                  const float* dist,
                                  float* result);           // six values

// The affine transform that maps each source point onto its target: the
// 6 x 6 system with rows (x, y, 0, 0, 1, 0 | x') and (0, 0, x, y, 0, 1 | y')
// per pair, unknowns (a, b, d, e, c, f), solved in double precision by
// solve_linear_system and stored as float32 a, b, c, d, e, f. Returns 1; -1
// for a zero pivot (collinear or repeated sources) or a null result, which
// is then not written.
int32_t affine_from_three_pairs(float* result,
                                PointF source1, PointF target1,
                                PointF source2, PointF target2,
                                PointF source3, PointF target3);

// The summed absolute residuals of m matches under the six-value affine
// transform starting at transforms[index] (perspective_l1_error: the eight
// values there, the denominator in double precision), in single precision,
// truncated to an integer; 0 for m below 1.
int32_t affine_l1_error(int32_t m, const float* transforms, int32_t index, const int32_t* x1, const int32_t* y1,
                        const int32_t* x2, const int32_t* y2);
int32_t perspective_l1_error(int32_t m, const float* transforms, int32_t index, const int32_t* x1,
                             const int32_t* y1, const int32_t* x2, const int32_t* y2);

// Downhill simplex (Nelder-Mead) on affine_l1_error from n + 1 start
// vertices: reflection, expansion, contraction and shrink towards the best;
// it ends after 15 iterations, when the best value is 0, or when
// |(worst - best) / (best + worst)| < 0.001; the result is the vertex that
// was best at the start of the last iteration. Returns 1; -1 for bad
// arguments; -4 out of memory (result not written).
int32_t simplex_fit_affine(int32_t n,                // parameters: 6
                           int32_t m,                // matches
                           const int32_t* x1, const int32_t* y1,
                           const int32_t* x2, const int32_t* y2,
                           const float* vertices,    // (n + 1) x n start vertices
                           float* result);           // n values

// The same on perspective_l1_error, n = 8, with the stop tolerance 0.0001
// and at most 150000 iterations.
int32_t simplex_fit_perspective(int32_t n, int32_t m, const int32_t* x1, const int32_t* y1, const int32_t* x2,
                                const int32_t* y2, const float* vertices, float* result);

// C = A B for n x n float32 matrices, row by row (C may not alias A or B).
// Returns n; -1 for n below 1 or a null matrix.
int32_t multiply_square_matrices(int32_t n, const float* a, const float* b, float* c);

} // namespace tv
