#include "align/reglib.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cstddef>

namespace tv {

namespace {

constexpr int32_t kKeyWindow = 50;         // scale keys within +-0.5 of a layer step
constexpr float kNoDistance = 100000000.0f; // start of the best and displaced distances
constexpr float kNoMatchFrom = 99999999.0f; // a distance this large means "none found"
constexpr float kMaxRatio = 0.4f;          // best / displaced, squared distances
constexpr int32_t kMaxCollected = 100000;

// Squared distance of two descriptors. Eight running sums, one per lane of
// the 64 values taken eight at a time, added pairwise at the end: a fixed
// order that the compiler can vectorise without reassociating anything.
inline float descriptor_distance(const float* a, const float* b)
{
    float lane[8] = {};
    for (int i = 0; i < kDescriptorLength; i += 8)
        for (int l = 0; l < 8; ++l) {
            const float d = a[i + l] - b[i + l];
            lane[l] += d * d;
        }
    return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}

struct Collected {
    int32_t first;  // index in the first list
    int32_t second; // index in the second list
    float dist;
};

} // namespace

int32_t match_features(int32_t limit, int32_t maxShiftX, int32_t maxShiftY, int32_t count1, const int32_t* x1,
                       const int32_t* y1, const int32_t* key1, const float* descriptors1, int32_t count2,
                       const int32_t* x2, const int32_t* y2, const int32_t* key2, const float* descriptors2,
                       int32_t* outX1, int32_t* outY1, int32_t* outX2, int32_t* outY2, float* outDist)
{
    if (limit < 0 || count1 < 0 || count2 < 0)
        return -1;
    if (count1 > 0 && (x1 == nullptr || y1 == nullptr || key1 == nullptr || descriptors1 == nullptr))
        return -1;
    if (count2 > 0 && (x2 == nullptr || y2 == nullptr || key2 == nullptr || descriptors2 == nullptr))
        return -1;
    if (limit > 0 && (outX1 == nullptr || outY1 == nullptr || outX2 == nullptr || outY2 == nullptr ||
                      outDist == nullptr))
        return -1;

    // Each first-list feature adds at most one entry.
    const int32_t capacity = std::min(count1, kMaxCollected);
    Scratch<Collected> collected = scratch_alloc<Collected>(static_cast<size_t>(capacity));
    Scratch<int32_t> claimOf = scratch_alloc<int32_t>(static_cast<size_t>(count2)); // collection slot or -1
    Scratch<int32_t> rank = scratch_alloc<int32_t>(static_cast<size_t>(capacity));
    if (!collected || !claimOf || !rank)
        return -4;
    std::fill(claimOf.get(), claimOf.get() + count2, -1);

    int32_t size = 0;
    for (int32_t j = 0; j < count1 && size < kMaxCollected; ++j) {
        // 64-bit window edges: no overflow whatever the caller's values.
        const int64_t keyLow = int64_t{key1[j]} - kKeyWindow, keyHigh = int64_t{key1[j]} + kKeyWindow;
        const int64_t yLow = int64_t{y1[j]} - maxShiftY, yHigh = int64_t{y1[j]} + maxShiftY;
        const int64_t xLow = int64_t{x1[j]} - maxShiftX, xHigh = int64_t{x1[j]} + maxShiftX;
        const float* dj = descriptors1 + static_cast<ptrdiff_t>(j) * kDescriptorLength;
        float best = kNoDistance, displaced = kNoDistance;
        int32_t bestK = -1;
        for (int32_t k = 0; k < count2; ++k) {
            if (key2[k] < keyLow)
                continue;
            if (key2[k] > keyHigh)
                break;
            if (y2[k] < yLow)
                continue;
            if (y2[k] > yHigh)
                break;
            if (x2[k] < xLow || x2[k] > xHigh)
                continue;
            const float d = descriptor_distance(dj, descriptors2 + static_cast<ptrdiff_t>(k) * kDescriptorLength);
            if (d < best) {
                displaced = best;
                best = d;
                bestK = k;
            }
        }
        if (!(best < kNoMatchFrom))
            continue;
        if (!(displaced >= kNoMatchFrom || best / displaced <= kMaxRatio))
            continue;

        const int32_t slot = claimOf[bestK];
        if (slot >= 0) {
            if (best < collected[slot].dist) {
                collected[slot].first = j;
                collected[slot].dist = best;
            }
            continue;
        }
        claimOf[bestK] = size;
        collected[size++] = Collected{j, bestK, best};
    }

    // Smallest distances first, ties in collection order: the slot index
    // breaks ties, so an unstable sort (which allocates nothing) is enough.
    for (int32_t i = 0; i < size; ++i)
        rank[i] = i;
    std::sort(rank.get(), rank.get() + size, [&](int32_t a, int32_t b) {
        return collected[a].dist < collected[b].dist || (collected[a].dist == collected[b].dist && a < b);
    });
    const int32_t written = std::min(size, limit);
    for (int32_t i = 0; i < written; ++i) {
        const Collected& m = collected[rank[i]];
        outX1[i] = x1[m.first];
        outY1[i] = y1[m.first];
        outX2[i] = x2[m.second];
        outY2[i] = y2[m.second];
        outDist[i] = m.dist;
    }
    return written;
}

} // namespace tv
