// The percentile search of the fusion engines' 256-bin luminance
// histograms: the brightness keys of the weights and the lift point of the
// Interior second stage.
#pragma once

#include <cstdint>

namespace tv {

// The first bin at which the running count exceeds trunc(q x area), with
// area = float(w) x float(h) formed in single precision and the product in
// double (histogram_percentile_index of imageio forms it in single
// precision, which differs for some sizes); 256 when no bin does.
inline int32_t histogram_bin(const int64_t* histogram, float area, double q)
{
    const int64_t threshold = static_cast<int64_t>(q * static_cast<double>(area));
    int64_t sum = 0;
    for (int32_t b = 0; b < 256; ++b) {
        sum += histogram[b];
        if (sum > threshold)
            return b;
    }
    return 256;
}

} // namespace tv
