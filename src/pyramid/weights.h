// Weight planes for blending N images: made from 1-bit masks, blurred with a
// box, and completed so the planes of a pixel add up to full weight. The
// deghosting merge builds its weights with them and exposure fusion reuses
// them on its own weight planes.
//
// Layouts:
//  - Masks: planes of 1 bit a pixel, plane k from bit k x width x height,
//    row-major, most significant bit first (the ghostMask order).
//  - Weights: planes of width x height unsigned samples of W = 8 or 16 bits;
//    M = 2^W - 1 is full weight.
//
// The plain forms run on the calling thread; the _threaded forms split rows
// (or columns) over nThreads threads created and joined within the call
// (fewer for small planes, by engine_thread_count) and give the same bytes
// for every thread count.
#pragma once

#include <cstdint>

namespace tv {

// For every pixel walks planes 0..planes-1: a clear mask bit writes 0 into
// that weight plane, the first set bit writes M and ends the walk (later
// planes are left as they are: callers pass zero-filled weights). W other
// than 8 or 16 writes nothing. Returns the height; 0 when height <= 0;
// -1 for null buffers or a negative width or plane count.
int32_t masks_to_weights(int32_t width, int32_t height, int32_t weightBits, int32_t planes,
                         const unsigned char* masks, void* weights);
int32_t masks_to_weights_threaded(int32_t nThreads, int32_t width, int32_t height, int32_t weightBits,
                                  int32_t planes, const unsigned char* masks, void* weights);

// Plane n-1 = max(0, M - sum of planes 0..n-2), pixel by pixel; with n = 1
// plane 0 = M. Returns width x height (limited to INT32_MAX); 0 when that is
// below 1 or W is not 8 or 16; -1 for n < 1 or a null buffer.
int32_t weight_complement(int32_t width, int32_t height, int32_t weightBits, int32_t n, void* weights);
int32_t weight_complement_threaded(int32_t nThreads, int32_t width, int32_t height, int32_t weightBits, int32_t n,
                                   void* weights);

// Blurs one plane in place with a (2r+1) x (2r+1) box in two passes, rows
// then columns, each sample the integer part of (sum of the window) x
// float(1/(2r+1)). Pass 1 writes work rows r..h-r-1, columns r..w-r-1;
// pass 2 writes the same part of the plane from work rows row-r..row+r, so
// the work rows pass 1 leaves alone (0..r-1 and h-r..h-1) enter the sums as
// they are (zero in the pyramid merge, which makes the weights fade towards
// the top and bottom). The frame of r samples around the plane keeps its
// values. work may be the plane itself (exposure fusion does that): each
// sample is then computed from the current contents, in row order for pass 1
// and column-wise top to bottom for pass 2.
// Returns 0 for W other than 8 or 16 or a bad argument; without touching the
// plane max(r, width - r) when 2r >= height and r when 2r >= width; after a
// blur width - r; -4 when the column sums cannot be allocated.
int32_t weight_box_blur(int32_t radius, int32_t width, int32_t height, int32_t weightBits, int32_t unused,
                        void* work, void* plane);
// The same with the caller's scratch of `width` column sums (columnSums),
// so that a caller can allocate everything before it writes anything; 0
// when columnSums is null and a blur is due.
int32_t weight_box_blur_threaded(int32_t nThreads, int32_t radius, int32_t width, int32_t height,
                                 int32_t weightBits, void* work, void* plane, int64_t* columnSums);

} // namespace tv
