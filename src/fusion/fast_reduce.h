// The 3 x 3 binomial reduce (1 2 1 by 1 2 1, in sixteenths) of the
// "Fusion/Interior" second stage: its one-channel 16-bit weight planes, its
// 16-bit band images and its 8-bit colour pyramids. The same level layout,
// output size and centring as pyramid_reduce (pyramid/pyramid.h), but
//  - without wrap the edge is repeated (row -1 read as row 0, column W as
//    column W-1, ...) and every output pixel takes the full nine-tap formula;
//  - with wrap the left and right borders are joined and the first output
//    row (and the last when H is odd) takes the six-tap border formula
//    ((d1 + d2) / 12 + 0.333 M) + 0.1667 (e1 + e2 + e3) in double, the
//    weights of pyramid_reduce, which leave a flat border row a little low.
// Full formula, E = L + R + U + D and Q = UL + UR + DL + DR:
//   16 bits: (M >> 2) + (E >> 3) + (Q >> 4), each term rounded down alone;
//   8 bits:  (4 M + 2 E + Q + 7) >> 4, the nearest integer with an exact
//            half rounded down (12/16 gives 1, 8/16 gives 0).
// Border formula: 16 bits truncated (so identical to pyramid_reduce for
// samples 0..32767, the 15-bit scale); 8 bits rounded to single precision,
// then half up (double + 0.5, truncated).
//
// Level W x H at srcOffset, reduced level (W/2 + W%2) x (H/2 + H%2) at
// dstOffset, nc interleaved samples a pixel, rows packed, offsets counted in
// samples; the two levels must not overlap. Without wrap the callers pass 1
// or 3 channels (every channel is computed, each from its own taps). Sizes
// are trusted: W, H >= 2, the exact halves, 16-bit samples in 0..32767
// (assertions in debug builds). No return value; nothing is allocated.
// The plain forms run on the calling thread; the _threaded forms split the
// output rows over up to nThreads threads (the same bytes for any count).
#pragma once

#include "pyramid/pyramid.h"

#include <cstdint>

namespace tv {

void pyramid_reduce16(int32_t W, int32_t H, int32_t w, int32_t h, int32_t nc, int32_t wrap, int64_t srcOffset,
                      int64_t dstOffset, int16_t* buffer);
void pyramid_reduce8(int32_t W, int32_t H, int32_t w, int32_t h, int32_t nc, int32_t wrap, int64_t srcOffset,
                     int64_t dstOffset, uint8_t* buffer);

// The step's fine level (W x H, its channels and wrap flag) into its coarse
// level.
void pyramid_reduce16_threaded(int32_t nThreads, const LevelStep& step, int64_t srcOffset, int64_t dstOffset,
                               int16_t* buffer);
void pyramid_reduce8_threaded(int32_t nThreads, const LevelStep& step, int64_t srcOffset, int64_t dstOffset,
                              uint8_t* buffer);

} // namespace tv
