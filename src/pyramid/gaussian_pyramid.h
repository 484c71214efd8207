// Gaussian pyramids: one level halves the previous one with the 3 x 3
// binomial kernel (1 2 1) x (1 2 1) / 16, renormalised where it runs off the
// level.
//
// A level is w x h pixels of `channels` interleaved samples, rows packed, of
// unsigned 8-bit, unsigned 16-bit or float samples (bits 8, 16, 32). The levels
// of a pyramid lie one after another in one caller-owned buffer, addressed by
// offsets counted in samples (levels.h gives sizes and offsets). Level l+1 is
// (w/2 + w%2) x (h/2 + h%2); its pixel (x, y) is centred on pixel (2x, 2y) of
// level l.
// Plain functions without state that allocate nothing; they run on the
// calling thread, the _threaded forms split rows over threads they create
// and join within the call.
#pragma once

#include "pyramid/levels.h"

#include <cstdint>

namespace tv {

// The one-side-missing formula on integer samples before its rounding:
// ((d1 + d2) / 12 + 0.333 M) + 0.1667 (e1 + e2 + e3) in double, the sums
// of the diagonals and edges given. The weights are 0.333 and 0.1667 rather
// than 1/3 and 1/6: border samples of a flat area come out a hair lower
// than the interior (65535 gives 65519), and the blending callers were
// tuned on exactly these values.
inline double reduce_border_sum(int32_t m, int32_t edges, int32_t diagonals)
{
    return (static_cast<double>(diagonals) * (1.0 / 12) + static_cast<double>(m) * 0.333) +
           static_cast<double>(edges) * 0.1667;
}

// Writes level w x h at dstOffset from level W x H at srcOffset of `buffer`.
// Requires W, H >= 2, w = W/2 + W%2, h = H/2 + H%2, channels >= 1, a buffer
// aligned for the sample type, and source and destination not overlapping.
//   interior   (9 taps):  integers (M>>2) + ((L+R+U+D)>>3) + ((diagonals)>>4);
//                         floats 0.25 M + 0.125 edges + 0.0625 diagonals
//   one side missing:     (d1+d2)/12 + 0.333 M + 0.1667 (e1+e2+e3) in double,
//                         truncated for integers (so a flat 100 gives 99)
//   corner (two missing): integers (M>>1) + ((e1+e2)>>2); floats 0.5 M + 0.25 ...
// A side is missing on the first output row and column, on the last output
// row when H is odd and on the last output column when W is odd. A non-zero
// `wrap` joins the left and right borders (column -1 is column W-1 and column
// W is column 0, in the tap's own row), so no column is ever missing.
// Returns 1; 0 with nothing written when bits is not 8, 16 or 32 or the sizes
// break the requirements above.
int32_t pyramid_reduce(int32_t W, int32_t H,     // source level size
                       int32_t w, int32_t h,     // destination level size
                       int32_t channels,         // interleaved samples per pixel
                       int32_t bits,             // 8, 16 or 32 (float)
                       int32_t wrap,             // non-zero: left and right borders joined
                       uint64_t srcOffset,       // in samples from the buffer start
                       uint64_t dstOffset,       // in samples from the buffer start
                       int64_t reserved,         // not used
                       void* buffer);

// pyramid_reduce of the step's fine level (W x H, the step's channels and
// wrap flag) into its coarse level, with the output rows split over up to
// nThreads threads (engine_thread_count decides how many), created and
// joined within the call: the same bytes for any count.
int32_t pyramid_reduce_threaded(int32_t nThreads, const LevelStep& step, int32_t bits, uint64_t srcOffset,
                                uint64_t dstOffset, void* buffer);

// One output row of pyramid_reduce on 16-bit samples, from its source rows
// of W pixels wherever they are: mid is source row 2y, up source row 2y-1
// (null for output row 0) and dn source row 2y+1 (null when that row is
// past the last). Writes the W/2 + W%2 pixels of `out`; the same bytes as
// pyramid_reduce gives that row. For callers that make source rows on the
// fly rather than keep a whole source level; W >= 2, channels >= 1.
void pyramid_reduce_row16(int32_t W, int32_t channels, int32_t wrap, const uint16_t* up, const uint16_t* mid,
                          const uint16_t* dn, uint16_t* out);

// The name exposure fusion knows the same reduction by.
inline int32_t fusion_pyramid_reduce(int32_t W, int32_t H, int32_t w, int32_t h, int32_t nc, int32_t bits,
                                     int32_t wrap, uint64_t srcOffset, uint64_t dstOffset, int64_t reserved,
                                     void* buffer)
{
    return pyramid_reduce(W, H, w, h, nc, bits, wrap, srcOffset, dstOffset, reserved, buffer);
}

// With one-channel level 0 at the start of `buffer`, builds levels 1 to
// `levels`, each right behind the previous one. Returns `levels`; 0 when
// `levels` <= 0, bits is not 8, 16 or 32 or a level to be reduced would have
// a side below 2 (then nothing is written).
int32_t build_gaussian_pyramid(int32_t levels, int32_t width, int32_t height, int32_t bits, int32_t wrap,
                               void* buffer);
// The same with each reduction's rows split over up to nThreads threads.
int32_t build_gaussian_pyramid_threaded(int32_t nThreads, int32_t levels, int32_t width, int32_t height,
                                        int32_t bits, int32_t wrap, void* buffer);

// Enlarges the 8-bit one-channel coarse level wc x hc (wc = w/2 + w%2,
// hc = h/2 + h%2) to the fine level w x h by the 5-tap binomial kernel
// (1 4 6 4 1)/16 split by phase; neighbours outside the coarse level repeat
// its edge samples, except that a non-zero `wrap` takes the left neighbour of
// the first fine columns from the last coarse column. Returns h; 0 (nothing
// written) when h <= 0 or the sizes do not match.
int32_t pyramid_expand8(int32_t w, int32_t h,     // fine level size
                        int32_t wc, int32_t hc,   // coarse level size
                        int32_t wrap,
                        const uint8_t* coarse,
                        uint8_t* fine);
// The same with the fine rows split over up to nThreads threads: the same
// bytes for any count.
int32_t pyramid_expand8_threaded(int32_t nThreads, int32_t w, int32_t h, int32_t wc, int32_t hc, int32_t wrap,
                                 const uint8_t* coarse, uint8_t* fine);

} // namespace tv
