// The plain exposure merge: aligned bracketed photos (8 or 16 bits a sample,
// interleaved, photos packed one after another) become one radiance map in
// RgbePlanarRows, plus the luminance keys and exposure estimates used when a
// set carries no usable exposure metadata.
//
// RgbePlanarRows: h rows of 4w bytes with no padding; within a row w red
// mantissa bytes, then w green, w blue and w exponent bytes (exponent + 128).
// A channel decodes as mantissa x 2^(E - 136) (no half unit added), exponent
// byte 0 is black; readers decode through fill_rgbe_exponent_table(t, -8).
// Luminance statistics of such an image: rgbe_luminance_stats (imageio).
//
// Photo stack: photo k starts at sample k x w x h x spp (the key functions
// take a row length in samples instead of w x spp). The red, green and blue
// samples of a pixel are read at offsets 0, (spp - 1)/2 and spp - 1. The
// luminance index of a pixel is 54 R + 183 G + 19 B of the 8-bit samples
// (16-bit photos: of their high bytes), 0..65280; the key functions bin it
// as index >> 8.
//
// Exposures: one float a photo, larger = brighter; the factor of a photo is
// 1/exposure.
//
// All functions run on the calling thread as far as the caller can tell: the
// merge splits its rows over threads it creates and joins within the call and
// the result does not depend on the thread count. Buffers belong to the
// caller; scratch memory is freed before returning.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>

namespace tv {

// Weighted radiance merge:
//   channel = sum_i w_i x curve(Z_i) / e_i / sum_i w_i
// with per-photo weights over the luminance index that fall to 0 at black and
// at each photo's clip position (64000 for the darkest photo down to 60160
// for the brightest). A pixel clipped in every photo becomes a grey of the
// image's highest merged luminance, a pixel black in every photo a grey of its
// lowest positive luminance (the post-pass; an image with no such value leaves
// those pixels black).
//
// Exposures: exposureMode <= -0.5 takes the caller's exposures as they are,
// unless one of them is not a finite positive number: then, as with
// exposureMode 0, they are measured from the photos (estimate_photo_exposures,
// middle photo of the brightness order = 1) and written back. A positive
// exposureMode x spaces the photos x stops apart by brightness. A single
// photo has factor 1 whatever the exposures hold (they are not touched).
//
// stats receives min (over Y > 0), max and mean of Y = 0.2 R + 0.7 G + 0.1 B
// of the merged pixels, each x 256; max and mean leave out pixels clipped in
// every photo.
//
// Progress: before row y when y % (h / 16) == 50 (so only for h >= 816, 16
// reports), fraction y/h; a cancel request is ignored.
//
// Returns the height; -1 bad argument (n < 1, negative sizes, spp < 1, null
// buffers, a stack too large to address); -2 bits not 8 or 16; -4 out of
// memory. On failure nothing is written (curve, exposures, stats, output).
int32_t merge_exposures_rgbe(progress_callback progress, // null: no reports
                             int32_t postPass,           // 2 skips the grey post-pass
                             int32_t n,                  // photos, at least 1
                             int32_t width,
                             int32_t height,
                             int32_t spp,                // samples a pixel (3)
                             float exposureMode,         // see above
                             int32_t bits,               // 8 or 16
                             int32_t curveMode,          // 1: gamma = curve[0] on entry; else 2.2
                             float* curve,               // 2^bits floats, filled with (i/2^bits)^gamma
                             float* exposures,           // n floats, in or out
                             const void* photos,         // n x w x h x spp samples
                             float* stats,               // 3 floats out: min, max, mean (x 256)
                             unsigned char* output);     // w x h x 4 bytes, RgbePlanarRows

// merge_exposures_rgbe with an explicit thread count (clamped to 1..32) and
// the photos (n, width, height, spp, bits) as one PhotoStack; the
// result is byte-identical for every count. merge_exposures_rgbe passes
// engine_processor_count().
int32_t merge_exposures_rgbe_threaded(int32_t nThreads, progress_callback progress, int32_t postPass,
                                      const PhotoStack& photoStack, float exposureMode, int32_t curveMode,
                                      float* curve, float* exposures, float* stats, unsigned char* output);

// One luminance key a photo (8.8 fixed point) from its 256-bin histogram of
// index >> 8: normally the median bin x 256; for a dark photo (median bin
// 0..4) the 95th-percentile bin unscaled; for a bright photo (median bin
// 253..255) 65536 + the 17th-percentile bin. So dark keys sort below every
// normal key (1280..64512) and bright keys above. The bin of rank r is the
// first bin whose running count exceeds r (256 when none does); ranks are
// floor(0.5 P), floor(0.95 P), floor(0.17 P) with P = float(w) x float(h).
// Returns floor(0.5 x w x h) (limited to INT32_MAX); -1 for a bad argument
// (n < 1, negative sizes, spp < 1 or rowLength < w x spp, null buffers);
// -2 for bits other than 8 or 16. Keys are written only on success.
int32_t photo_luminance_keys(int32_t n, int32_t width, int32_t height,
                             int32_t rowLength,  // samples from one row to the next
                             int32_t spp, int32_t bits,
                             const void* photos, // photo k at k x rowLength x height samples
                             int32_t* keys);     // n ints out

// Ranks the photos by decreasing key (equal keys keep index order; keys
// below -999998 are missing and go last, in index order) and writes one
// exposure a photo:
//   step > 0: photo at position j gets 2^((n/2 - j) x step);
//   otherwise: chained log2 ratios of neighbouring keys through the camera
//   slope table, the photo at position n/2 getting exposure 1. Keys are taken
//   in 1..65535 (a black photo's key of 0 would make the ratio infinite).
// log2Switch 1 (estimate only) writes log2 exposures by position instead of
// exposures by photo. On return keys[j] holds the photo at position j.
// Returns n; 0 when n < 1; -1 for null arrays, -4 out of memory (nothing
// written then).
int32_t estimate_exposures(int32_t log2Switch, int32_t n,
                           int32_t* keys,      // n keys in, n photo indices out
                           float* exposures,   // n floats out
                           float step);        // > 0: fixed spacing in stops

// The exposures of a set without usable metadata, measured from the photos
// (one float a photo, larger = brighter, the middle photo of the brightness
// order at 1). step > 0 spaces the photos `step` stops apart by their
// luminance keys (estimate_exposures). Otherwise neighbours in brightness
// order are compared rank by rank through their luminance histograms (pixels
// of equal rank in two photos are one radiance), leaving out ranks where the
// darker photo is black or the brighter clipped, and the camera's slope
// d ln(exposure) / d ln(code) is fitted to what the ranks show, its scale
// set by the mean of 2.1 that cameras agree on over codes 128 .. 192; a
// pair too far apart to measure takes the key estimate's step.
// exposure_estimate.cpp says more and gives the accuracy measured.
// Returns n; -1 bad argument (n < 1, sizes below 1, spp < 1, rowLength <
// w x spp, null buffers); -2 bits other than 8 or 16; -4 out of memory.
// The exposures are written only on success.
int32_t estimate_photo_exposures(int32_t n, int32_t width, int32_t height,
                                 int32_t rowLength,  // samples from one row to the next
                                 int32_t spp, int32_t bits,
                                 const void* photos, // photo k at k x rowLength x height samples
                                 float step,         // > 0: fixed spacing in stops
                                 float* exposures);  // n floats out

// Whether n exposures can be used as given: each positive and finite, and
// its reciprocal finite too (the merge divides by it). The merge and the
// ghost mask measure the exposures from the photos otherwise.
bool exposures_usable(int32_t n, const float* exposures);

// The mean histogram bin of each photo x 256, rounded: a brightness key that
// only ranks photos. Returns the height; every key 0 for bits other than 8 or
// 16 or an empty image; -1 for a bad argument (nothing written).
int32_t mean_luminance_per_photo(int32_t n, int32_t width, int32_t height, int32_t rowLength, int32_t spp,
                                 int32_t bits, const void* photos, int32_t* keys);

} // namespace tv
