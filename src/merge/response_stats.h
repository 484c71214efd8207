// Small statistics around the merge: the camera's response gamma estimated
// from a bracket with known exposures, a summary of a 65536-bin logarithmic
// histogram, median selection (also carrying an index array), and a blend of
// two 8-bit images weighted by the brightness of the first.
//
// Each runs on the calling thread, keeps no state and frees its scratch
// before returning; on failure nothing is written.
#pragma once

#include <cstdint>

namespace tv {

// The response gamma x 1000, truncated. Sample positions: every
// (width/50 + 1)-th column of every (height/50 + 1)-th row, row by row, kept
// where every photo's luma trunc(0.1 s0 + 0.6 s1 + 0.3 s2) (8-bit samples or
// high bytes, stored order) lies in 1..254; the first e - 1 of the e kept
// positions are used. Photos are ranked by their mean brightness (the
// integer mean of s0 + s1 + s2 over those positions, divided by 3), brightest
// first, equal means in index order. Each neighbouring pair (brighter b,
// darker d, exposure of d not 0) gives ln(e_b/e_d) x mean(1/ln(c_b/c_d)) over
// the positions where both lumas lie in 65..191; pairs strictly between 1 and
// 3.2 are averaged, weighted by trunc((h(m_b) + h(m_d))/2) with h(m) = m
// below 129 and 255 - m from there. No such pair: 2.2.
// Returns the estimate; -1 when the width or height is not positive, fewer
// than two positions qualify, or a buffer is missing (n < 1, spp < 3, null);
// -2 bits other than 8 or 16.
int32_t estimate_response_gamma(int32_t n, int32_t width, int32_t height, int32_t bits, int32_t spp,
                                 const float* exposures, // n floats, larger = brighter
                                 const void* photos);    // n photos of w x h x spp samples, packed

// Statistics of a histogram of log values: bin j stands for e^(lo + j v)
// with lo = ln record[0], v = (ln record[1] - lo)/65536.
//  record on entry: [0] smallest, [1] largest value of the range, [2]
//  options (1.0: take the fractions from [3] and [4]), [3] low fraction
//  (0.002 unless in [0, 0.05)), [4] high fraction (0.9995 unless in
//  (0.9, 1]);
//  record on return: [1] geometric mean, [2] median value, [3] high over
//  low percentile value (0 when the low one is not positive), [4] low
//  percentile value.
// quartiles[0] exactly 1.0 on entry asks for e^(lo + 0.25 R), e^(lo + 0.5 R),
// e^(lo + 0.75 R), e^(lo + R), R = ln record[1] - lo. When record[0] is below
// 0.0001 the bins standing for values below 0.0001 are left out, and their
// counts taken off the total a x b. The percentile bins are the first at
// which the running count exceeds the fraction of the total (65536 when
// none does).
// Returns the median bin; -1 unless 0 < record[0] < record[1], when nothing
// is left to count, or for null arrays (nothing written then).
int32_t log_histogram_stats(int32_t a, int32_t b, const int32_t* histogram, // 65536 counts
                            float* quartiles, // 4 floats
                            float* record);   // 5 floats, in and out

// The lower median (rank (n - 1)/2) by partitioning around the median of
// the first, middle and last elements of the active range; values are
// reordered in place so that nothing before that rank is larger and nothing
// after it smaller. 0 (nothing touched) for n < 1 or a null array.
float select_median(float* values, int32_t n);

// select_median that makes every swap in `indices` too, so that
// indices[(n - 1)/2] names the median's origin.
float select_median_with_index(float* values, int32_t* indices, int32_t n);

// 8-bit images with three samples at the start of each pixel: each output
// sample is trunc(first x (1 - a) + second x a) with a = 0.5 x
// e^(-10 ((255 - f)/255)^2), f the pixel's first sample in the first image
// (so a dark pixel keeps the first image, a white one is mixed half and
// half). Prints its weight table to stderr. Returns the height; -1 bad
// argument (negative sizes, bytesPerPixel < 3, rowBytes too short, null
// buffers).
int32_t blend_by_under_weight(int32_t width, int32_t height, int32_t rowBytes, int32_t bytesPerPixel,
                              const unsigned char* first, const unsigned char* second, unsigned char* output);

} // namespace tv
