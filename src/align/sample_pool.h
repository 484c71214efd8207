// The seed pool of the robust estimators: the matches most likely right,
// from which the random samples are drawn. Private to the align library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tv::align_detail {

enum class PoolKey {
    Distance,          // the squared descriptor distance as it is
    TruncatedDistance, // truncated to an integer: distances below 1 all count as 0
};

// Entries 0 .. seeds - 1 of the pool (poolSize entries) are the matches with
// the smallest keys, in ascending order, the lower match index first among
// equal keys: what choosing the smallest untaken key `seeds` times gives.
// The last entry, poolSize - 1, which that choice does not reach, holds match
// 0. `order` is scratch of n entries.
inline void fill_seed_pool(int32_t n, const float* dist, int32_t poolSize, int32_t seeds, PoolKey keyKind,
                           int32_t* order, int32_t* pool)
{
    if (poolSize < 1)
        return;
    auto key = [&](int32_t k) {
        const float d = dist[k];
        if (std::isnan(d)) // never the smallest
            return std::numeric_limits<float>::infinity();
        return keyKind == PoolKey::TruncatedDistance ? std::trunc(d) : d;
    };
    for (int32_t k = 0; k < n; ++k)
        order[k] = k;
    std::partial_sort(order, order + seeds, order + n, [&](int32_t a, int32_t b) {
        const float ka = key(a), kb = key(b);
        return ka < kb || (ka == kb && a < b);
    });
    std::copy(order, order + seeds, pool);
    pool[poolSize - 1] = 0;
}

} // namespace tv::align_detail
