// Robust estimation of the perspective transform that carries the first
// photo of a neighbouring pair onto the second, from the pair's MatchList:
//  1. random minimal samples from the best matches (the seed pool), each made
//     into an exact transform (four pairs, then three-pair affine models),
//     screened for plausibility and scored by its inliers;
//  2. a consensus set of the matches that took part in the best samples;
//  3. a least-squares fit of all eight values (lmmin) whose residuals punish
//     transforms that bend the frame;
//  4. an elimination loop that takes matches out of the fit, the least
//     similar first, while each removal makes the fit markedly better.
//
// Runs on the calling thread. The draws come from a stream of the
// estimation's own, started afresh by every call (align_detail::RandomStream,
// seed 0), so a call's result depends only on its arguments,
// and estimations may run on several threads at once. All working memory is
// allocated by the call and freed before it returns.
#pragma once

#include "align/transform_model.h"

#include <algorithm>
#include <cstdint>

namespace tv {

// The size limit of the seed pool of a w x h alignment: (w + h) >> 4, at
// least 20. The estimators work it out from the sizes they are given, and
// the feature alignment shares it among its tiles, so it travels with the
// call and alignments on different threads cannot disturb each other.
inline constexpr int32_t kMinFeatureBudget = 20;
inline int32_t align_feature_budget(int32_t w, int32_t h)
{
    return static_cast<int32_t>(std::max<int64_t>((int64_t{w} + h) >> 4, kMinFeatureBudget));
}

// One record per photo pair of a feature alignment, indexed by position in
// the luminance order: record i (i >= 1) is the pair photo order[i-1] ->
// order[i]; record 0 is not used. All fields start at zero or null. The five
// columns are the pair's kept matches (owned by the alignment), held only
// while the pair needs another attempt; a record whose x1 is null counts as
// settled for the angle tolerance below.
struct AlignPhotoRecord {
    int32_t matchCount = 0;
    int32_t* x1 = nullptr;
    int32_t* y1 = nullptr;
    int32_t* x2 = nullptr;
    int32_t* y2 = nullptr;
    float* dist = nullptr;
    PerspectiveTransform transform = {};
    float score = 0.0f;   // mean squared residual of the estimate; -1 = none
    int32_t seedPair = 0; // record whose transform seeded the estimate; -1 the identity; 0 none yet
};

// The data record of the fit, handed through lmmin to transform_residuals.
// The number of matches is the residual count divided by 2.
struct ResidualData {
    const int32_t* x1;
    const int32_t* y1;
    const int32_t* x2;
    const int32_t* y2;
    const PerspectiveTransform* init; // initial transform, or null
    int32_t width;
    int32_t height;
    float angleTolerance; // degrees
};

// A match and its squared error against the initial transform.
struct MatchError {
    int32_t index;
    float error;
};

// Finds the transform of pair i. Returns
//   >= 0  the score: mean squared residual of the fitted matches (square
//         pixels); *out holds the transform; *status 0, or 1 when the
//         estimate is unreliable;
//   -1    no transform: *out is the identity and *status 1, except with no
//         matches or (with an initial transform) fewer than 8 after pruning,
//         where *status is 0; also for bad arguments (w or h below 1, n < 0,
//         a null column, out or status), which write nothing;
//   -4    out of memory; nothing written.
// The alignment treats a status of 1, a score above 200 and -1 alike as a
// failed estimate. The columns are not modified. On the final pass with no
// sample of 5 inliers, one line "potentialTransNum: ..." goes to stderr
// before the fallback fit of the first pool entries.
float potentialTransNum(int32_t w,
                        int32_t h,
                        int32_t n,                          // number of matches
                        const int32_t* x1,                  // MatchList columns
                        const int32_t* y1,
                        const int32_t* x2,
                        float meanLum,                      // mean luminance (0..255) of the second photo
                        const int32_t* y2,
                        const float* dist,
                        PerspectiveTransform* out,
                        const AlignPhotoRecord* records,    // the alignment's records (may be null: none settled)
                        int32_t i,                          // pair index, 1 .. photoCount - 1
                        int32_t photoCount,
                        int32_t final,                      // 1 on the alignment's final pass
                        const PerspectiveTransform* init,   // initial transform, or null
                        int32_t* status);

// The evaluate routine of the fit (lmmin's calling convention): for each
// match k, residuals 2k and 2k + 1 are (x2 - X / D) x 0.001 and
// (y2 - Y / D) x 0.001 under the parameters, in double precision. With an
// initial transform, every residual is then multiplied by (1 + 0.01 p), p the
// geometry penalty against it (corner shift limit 200 px, edge-angle limit
// 1 degree; see transform_geometry_penalty), when p > 0; and by
// (sum of |angle - 90| + 10) when any interior angle of the mapped frame
// departs from 90 by more than the tolerance. Never sets *info.
void transform_residuals(const double* par, int m_dat, const void* data, double* fvec, int* info);

// Comparator (qsort convention) on MatchError: -1 when the first error is
// larger or the two are not comparable, 1 when it is smaller, 0 when equal;
// the larger error sorts first.
int compare_error_desc(const void* first, const void* second);

// Fills a 625-word generator state: position word 2496 (the entries used
// up), then the entries 0, 1, ..., 623. The estimation does not use it; see
// mt_next_untempered.
void init_mt_state(int32_t* state);

} // namespace tv
