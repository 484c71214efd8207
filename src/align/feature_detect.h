// Feature points of one luminance tile: a Fast-Hessian detector on box
// filters of 9, 15 and 21 pixels over a 32-bit integral image (one octave),
// refined to sub-pixel position and scale, and a 64-value Haar descriptor of
// unit length that photos of different exposure share.
//
// FeatureSet: parallel columns, one entry per feature. Callers size them for
// the cap plus one (kFeatureSetCapacity for the cap kFeatureCap), because
// the detector stores the point that stops its scan:
//   x, y        int32, whole pixels relative to the plane
//   key         int32, sub-layer scale offset in hundredths (truncated), plus
//               100 x octave (always 0), its sign that of the Laplacian:
//               negative at bright blobs, positive at dark ones (or 0)
//   descriptor  64 float32 a feature, feature k at element 64 k
//
// Every routine runs on the calling thread, keeps no state between calls and
// allocates only scratch memory that it frees before it returns (or, for
// detect_features, keeps in the caller's room).
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>

namespace tv {

inline constexpr int32_t kFeatureCap = 1309;                     // the cap every caller passes
inline constexpr int32_t kFeatureSetCapacity = kFeatureCap + 1;  // entries of a FeatureSet
inline constexpr int32_t kDescriptorLength = 64;                 // floats a feature

// A caller's FeatureSet columns (not owned).
struct FeatureSet {
    int32_t count = 0;
    int32_t* x = nullptr;
    int32_t* y = nullptr;
    int32_t* key = nullptr;
    float* descriptor = nullptr; // kDescriptorLength floats an entry
};

// Luminance (54 c0 + 183 cm + 19 cl) >> 8 of the samples at 0, (spp - 1) / 2
// and spp - 1 of every pixel (the high byte of 16-bit samples). Rows of
// width x spp samples start at sample `startOffset` of `pixels`. Returns the
// height; 0 for bps other than 8 or 16; -1 for null buffers, negative sizes or
// spp < 1. Nothing is written unless the result is the height.
int32_t extract_luminance8(int32_t width, int32_t height, int32_t spp, int32_t bps,
                           int64_t startOffset,  // samples before the first pixel
                           const void* pixels,   // 8-bit or native 16-bit samples
                           uint8_t* plane);      // width x height bytes out

// Finds blob-like points of the plane and describes them:
//  - responses Dxx Dyy - 0.81 Dxy^2 at 20 <= x < w - 20, 20 <= y < h - 20 for
//    the three filter sizes (scaled 1, 1/7.72 and 1/29.64 to one scale),
//  - a scan of 21 <= x <= w - 22, 21 <= y <= h - 22 of the 15-pixel layer for
//    strict 3 x 3 x 3 extrema of magnitude at least 10000,
//  - a sub-pixel offset from the 3 x 3 Hessian of the responses, kept when
//    it lies within limits that tighten while the plane yields features
//    faster than the scan advances and loosen while it yields them slower,
//    so that the cap is spread over the whole plane,
//  - positions rounded to whole pixels (halves up), descriptors at them.
// The scan stops when a point is kept while `cap` points are already held,
// so at most cap + 1 points come out. A plane smaller than 43 pixels either
// way has none. A point whose Hessian is singular is dropped with the trace
// "<row>  <column> rejete - resolution impossible" on stderr.
// Returns the count; -1 for null buffers, negative sizes or cap, an octave
// count other than 1 or non-zero offsets (the only detection built); -4 out
// of memory (nothing written).
// Work room of detect_features for one thread: a caller that detects tile
// after tile keeps one, so that each tile does not allocate, fault in and
// free its own integral image (4 MB a tile at 24 MP; churned on worker
// threads, those blocks stayed resident in the allocator's per-thread pools
// through the merge that follows). Grows to the largest plane asked of it.
struct FeatureDetectRoom {
    Scratch<int32_t> integral;
    Scratch<float> responseRows;
    size_t pixels = 0;
    size_t width = 0;
    // False when out of memory (the room is then empty).
    bool reserve(int32_t planeWidth, int32_t planeHeight);
};

int32_t detect_features(int32_t octaves,       // 1
                        int32_t width,
                        int32_t height,
                        int32_t cap,           // kFeatureCap in every caller
                        int32_t offsetX,       // 0
                        int32_t offsetY,       // 0
                        const uint8_t* plane,  // width x height bytes
                        const void* reserved,  // not read
                        int32_t* x,            // the FeatureSet columns, cap + 1 entries
                        int32_t* y,
                        int32_t* key,
                        float* descriptors,    // 64 x (cap + 1) floats
                        FeatureDetectRoom* room = nullptr); // null: a room of its own

// Descriptors of `count` features, from the integral image of their plane
// (entry (x, y) = sum of columns 0..x of rows 0..y, stored modulo 2^32):
// a 32 x 32 window (columns x - 16 .. x + 15, rows y - 16 .. y + 15), not
// rotated and not scaled with the feature, in 4 x 4 sub-regions of four 4 x 4
// blocks; block dx = left half - right half, dy = top half - bottom half;
// entries 16 j + 4 k + 0..3 = sums of dx, |dx|, dy, |dy| over sub-region
// (row j, column k); then scaled to unit length (float). Sets each key's sign
// from the Laplacian of the 15-pixel filter (-|key| when negative, else
// |key|). Every feature must lie at least 17 pixels inside the plane on each
// side (detect_features keeps at least 20). Returns count; -1 for null
// buffers or a negative count.
int32_t describe_features(int32_t count,
                          int32_t width,           // stride of the integral image
                          const int32_t* x,
                          const int32_t* y,
                          int32_t* key,            // signs set in place
                          const int32_t* integral,
                          float* descriptors);     // 64 x count floats out

// Solves A s = b by Gaussian elimination with partial pivoting (the first of
// equal candidates is taken as pivot row). A (n x n, row-major) and b are
// destroyed. Returns 1; -1 when a pivot is zero (solution untouched) or for
// n < 1 or null buffers.
int32_t solve_linear_system(int32_t n, double* matrix, double* rhs, double* solution);

// Sum of the plane over columns x0..x1 and rows y0..y1 (inclusive) from four
// lookups of the integral image at integral[base + row x stride + column];
// lookups left of column 0 or above row 0 count as 0.
int32_t integral_box_sum(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int64_t base, int32_t stride,
                         const int32_t* integral);

} // namespace tv
