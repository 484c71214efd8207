// One pixel between linear RGB (Adobe RGB (1998) primaries, D65 white) and
// CIE L*a*b* (reference white 0.95047, 1, 1.08883), with the fixed
// single/double constants the "Fusion/Interior" highlight brightening was
// tuned with: the cube root is pow(x, 0.33333), the thresholds are
// compared strictly (a value equal to 0.008856, or an L* equal to
// 7.99962521, takes the linear branch), matrix products are formed in
// double and each result kept in single precision.
//
// Black gives L* = 0, a* = b* = 0; white (1, 1, 1) gives L* = 100 with a*
// and b* within 1e-5 of 0.
//
// Plain functions on the calling thread, no state, no allocation.
#pragma once

#include <cstdint>

namespace tv {

// mode non-zero: rgb holds the linear R, G, B. mode 0 (table form): the
// linear values are linearTable[codes[k]] (codes trusted to index the
// table). Writes L*, a*, b* into lab[0..2].
void rgb_to_lab(int32_t mode, const float* rgb, const float* linearTable, const int32_t* codes, float* lab);

// mode non-zero: writes the linear R, G, B into rgb, unclamped. mode 0
// (table form): codes[k] = encodeTable[index], index = trunc(single(maxIndex
// x c) + 0.5) clamped to 0..maxIndex; a channel that is not a number takes
// index 0 and an infinite one the clamp end of its sign, so the table is
// never read outside 0..maxIndex.
void lab_to_rgb(int32_t mode, const float* lab, float* rgb, int32_t maxIndex, const int32_t* encodeTable,
                int32_t* codes);

} // namespace tv
