// The exposure merge's per-photo weight rules, shared by the plain merge and
// the consistency-tested merge. Inside the merge library only.
#pragma once

#include <cstdint>

namespace tv {

// Entries of a weight table: one per luminance index.
constexpr int32_t kMergeWeightTableSize = 65536;

// Clip position of one photo on the luminance-index scale, from single
// precision log2 exposures in double arithmetic.
inline int32_t clip_position(float logE, float logMin, float logMax)
{
    if (!(logMax > logMin))
        return 64000;
    double share = (static_cast<double>(logE) - static_cast<double>(logMin)) /
                   (static_cast<double>(logMax) - static_cast<double>(logMin));
    // Only an overflowing fixed step can make the logs infinite; keep the
    // conversion to int defined whatever comes.
    if (!(share >= 0.0))
        share = 0.0;
    if (share > 1.0)
        share = 1.0;
    return static_cast<int32_t>(64000.0 - 3840.0 * share);
}

// The weight table of a photo clipping at `clip`: (1 - 4F^2)^2 up to
// `lowerBranchEnd`, then narrowed to reach zero at the clip, zero above it.
// The plain merge ends its lower branch at 32768, the consistency-tested
// merge at 32769; both as the merges have always computed them.
inline void fill_weight_table(int32_t clip, int32_t lowerBranchEnd, float* table)
{
    const float t = static_cast<float>(0.5 - static_cast<double>(clip) * 65537.0 / 4294967296.0);
    const float t2 = t * t;
    for (int32_t j = 0; j < kMergeWeightTableSize; ++j) {
        const float f = static_cast<float>(j) / 65536.0f - 0.5f;
        float u = 0.0f;
        if (j > clip)
            u = 0.0f;
        else if (j > lowerBranchEnd)
            u = 1.0f - (f * f) / t2;
        else
            u = 1.0f - 4.0f * (f * f);
        table[j] = u * u;
    }
}

} // namespace tv
