/*
 * Works out pyramid geometry by arithmetic alone, without touching image samples: where each level
 * lies in the shared buffer, and how deep a pyramid can go.
 */
#include "pyramid/levels.h"

#include <algorithm>
#include <cmath>

namespace tv {

PyramidLevels pyramid_levels(int32_t width, int32_t height, int32_t levels)
{
    PyramidLevels t;
    t.count = std::clamp(levels, 0, kMaxPyramidLevels);
    int32_t w = std::max(width, 0);
    int32_t h = std::max(height, 0);
    for (int32_t l = 0; l < t.count; ++l) {
        t.w[l] = w;
        t.h[l] = h;
        // A 5 x 3 image gives levels 5 x 3, 3 x 2, 2 x 1 at offsets 0, 15, 21. Widening precedes
        // the product, which can exceed 32 bits.
        t.off[l + 1] = t.off[l] + static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
        w = pyramid_half(w);
        h = pyramid_half(h);
    }
    return t;
}

int32_t pyramid_log2_levels(int32_t width, int32_t height)
{
    const int32_t side = std::min(width, height);
    if (side < 1)
        return 0;
    return static_cast<int32_t>(static_cast<float>(std::log(static_cast<double>(side)) * 1.4426950408889634));
}

int32_t pyramid_reductions(int32_t width, int32_t height, int32_t wanted)
{
    int32_t done = 0;
    while (done < wanted && width >= 2 && height >= 2) {
        width = pyramid_half(width);
        height = pyramid_half(height);
        ++done;
    }
    return done;
}

} // namespace tv
