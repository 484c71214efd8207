// Bilinear expansion of a coarse pyramid level to the next finer one at
// half-pixel steps, stored or subtracted: the 16-bit Laplacian levels of the
// "Fusion/Interior" second stage are made and collapsed with these. (The
// Natural blend expands with the 9-tap kernel of pyramid/laplacian.h.)
//
// Levels: fine fw x fh, coarse cw x ch with cw = fw/2 + fw%2 and ch = fh/2 +
// fh%2 (the reduce's sizes); nc = 1 or 3 interleaved samples, rows packed.
// Coarse and fine must not overlap.
//
// Expansion E at fine pixel (j, i), from coarse x = j/2, y = i/2, the right
// column xr = x + 1 (at the last column: column 0 with wrap, else x) and the
// lower row yd = y + 1 (at the last row: y; rows never wrap), by parity:
//   i even, j even: c(x, y)
//   i even, j odd:  (c(x, y) + c(xr, y)) >> 1
//   i odd,  j even: (c(x, y) + c(x, yd)) >> 1
//   i odd,  j odd:  (c(x, y) + c(xr, y) + c(x, yd) + c(xr, yd)) >> 2
// in 32-bit integers with arithmetic shifts (3 and -6 average to -2).
// Results are stored modulo 2^16 without saturation; 15-bit level data keeps
// the differences inside the signed range.
//
// Each returns fh (nothing touched when fw or fh is 0); -1 when nc is not 1
// or 3, a size is negative or the coarse size is not the rounded-up half of
// the fine size (also an assertion in debug builds), or a pointer is null,
// with nothing touched. They run on the calling thread and keep no state
// (the _threaded forms split the rows).
#pragma once

#include <cstdint>

namespace tv {

// fine = fine - E.
int32_t laplacian_subtract16(int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t nc, int32_t wrap,
                             const int16_t* coarse, int16_t* fine);

// fine = E.
int32_t pyramid_expand16(int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t nc, int32_t wrap,
                         const int16_t* coarse, int16_t* fine);

// The same with the fine rows split over up to nThreads threads
// (engine_thread_count decides how many): the same bytes for any count.
int32_t laplacian_subtract16_threaded(int32_t nThreads, int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t nc,
                                      int32_t wrap, const int16_t* coarse, int16_t* fine);
int32_t pyramid_expand16_threaded(int32_t nThreads, int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t nc,
                                  int32_t wrap, const int16_t* coarse, int16_t* fine);

// fine = fine - 128 x E, E taken from an 8-bit coarse level: the finest
// Laplacian level, on the 15-bit scale, of a fine level that holds 128 times
// an 8-bit layer.
int32_t laplacian_subtract8to16(int32_t fw, int32_t fh, int32_t cw, int32_t ch, int32_t nc, int32_t wrap,
                                const uint8_t* coarse, int16_t* fine);

} // namespace tv
