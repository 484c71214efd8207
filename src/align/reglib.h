// Feature registration: pairing the features of two neighbouring photos of a
// bracket, tile by tile.
//
// MatchList: five parallel columns, one entry per match, owned by the caller
// and sized for the limit it passes:
//   x1, y1  int32, the feature in the first list (the brighter photo)
//   x2, y2  int32, the matched feature in the second list
//   dist    float32, squared distance of the two 64-value descriptors
//
// Runs on the calling thread; scratch memory is freed before returning.
#pragma once

#include "align/feature_detect.h"

#include <cstdint>

namespace tv {

// A caller's MatchList columns (not owned).
struct MatchList {
    int32_t* x1 = nullptr;
    int32_t* y1 = nullptr;
    int32_t* x2 = nullptr;
    int32_t* y2 = nullptr;
    float* dist = nullptr;
};

// For each first-list feature j in order, scans the second list from its
// start:
//   key(k) < key(j) - 50 or y(k) < y(j) - maxShiftY: passed over;
//   key(k) > key(j) + 50 or y(k) > y(j) + maxShiftY: the scan ends for j
//     (as if the list were sorted by key and y; it is not, so candidates
//     behind such a feature are never seen: kept, because the matches, and
//     the transforms fitted to them, are defined with these ends);
//   x(k) outside x(j) +- maxShiftX: passed over;
// (window edges inclusive), otherwise the squared descriptor distance d.
// A d below the best so far makes the old best the "displaced" distance.
// j is matched when a candidate was found and either nothing was displaced
// or best / displaced <= 0.4 (float); one match per second-list feature, a
// later claim taking it only with a strictly smaller distance. At most 100000
// matches are collected (the search ends when full). The min(collected,
// limit) smallest distances are written in ascending order, ties in order of
// collection. Returns the count written; -1 for a negative count or limit or
// null columns; -4 out of memory (nothing written). The lists are not
// modified.
int32_t match_features(int32_t limit,
                       int32_t maxShiftX,
                       int32_t maxShiftY,
                       int32_t count1, const int32_t* x1, const int32_t* y1, const int32_t* key1,
                       const float* descriptors1,   // 64 floats a feature
                       int32_t count2, const int32_t* x2, const int32_t* y2, const int32_t* key2,
                       const float* descriptors2,
                       int32_t* outX1, int32_t* outY1, int32_t* outX2, int32_t* outY2,
                       float* outDist);             // the MatchList columns, limit entries

} // namespace tv
