// The consistency-tested exposure merge: a variant of merge_exposures_rgbe
// that checks, pixel by pixel, whether the photos of a bracket agree with one
// another the way their exposure steps predict, and puts a plain average of
// all photos where they do not. It also drops the darker photos'
// contributions where a brighter photo is nearly black, rescales the
// exposures so that the median photo's becomes twice a given value, and can
// write its colour planes in blue-green-red order.
//
// Layouts as in exposure_merge.h (photo stack, luminance index 54 R + 183 G
// + 19 B of the 8-bit samples or high bytes, RgbePlanarRows, clip positions
// from 64000 for the darkest photo to 60160 for the brightest). Pixels are
// encoded with the merge's clamped rules (imageio's rgbe_codec): a mantissa
// never wraps and the exponent byte never wraps past 255.
//
// Runs on the calling thread; keeps no state; scratch is freed before
// returning; on failure nothing is written (curve, exposures, stats, output).
#pragma once

#include <cstdint>

namespace tv {

// The expected luminance step between two neighbouring photos one stop
// apart, by their mean luminance index: piecewise linear through (0, 0.4),
// (10240, 0.5), (15360, 0.75), (20480, 1.0), (23040, 1.1), (25600, 1.25),
// (28160, 1.333), (46080, 0.1), (51200, 0), each segment
// (j - j0)(E1 - E0)/(j1 - j0) + E0 in float; 0 from 51200 up to and
// including 65280; entries above 65280 are left as the caller had them.
// Returns 13, the number of segments; -1 for a null table.
int32_t fill_expected_step_table(float* table); // 65536 floats

// Merges a bracket like merge_exposures_rgbe, with these differences:
//  - exposures (in: one positive finite value a photo, larger = brighter)
//    are first scaled so that the photo with exactly n/2 smaller exposures
//    gets 2 x exposureScale, then replaced in place by their reciprocals;
//  - curve modes: 1 gamma = curve[0] on entry, factor 1; 2 gamma 0.45,
//    factor 65535; otherwise gamma 2.2, factor 1 (entry i = (i/2^bits)^gamma
//    x factor, entry 0 = entry 1);
//  - weight tables break at 32769 instead of 32768;
//  - where a brighter photo's index is at most 1279 the darker photos'
//    contributions are dropped;
//  - consistency test, switched by output[0] on entry (0 off, 2 on with
//    threshold 0.8, anything else on with 1.0): per neighbouring pair
//    d = E[(p + j)/2] - (j - p)/S, S = 8192 x (stops between them) (2457.6
//    below 0.0001 stops), D += d^2 x H[(p + j)/2] with the symmetric weight
//    H; when D/n exceeds the threshold the pixel becomes the plain average of
//    all photos, sum of factor x curve(sample), over n;
//  - Y = 0.3 R + 0.6 G + 0.1 B; the marker (four 255 bytes) where Y >=
//    999999999; minimum from 1e11; the mean is written only when a pixel
//    counted;
//  - planeSwitch 0 writes the planes blue, green, red, exponent; 2 skips the
//    grey post-pass (markers and black pixels stay).
// Returns the height; 0 when the height is below 1 (nothing written); -1 bad
// argument (n < 1, negative width, spp 2 or below 1, null buffers, an
// exposure that is not finite and positive before or after the scaling, so
// a scale of 0 or below too, sizes that cannot be addressed); -2 bits other
// than 8 or 16; -4 out of memory.
int32_t merge_exposures_consistent(int32_t planeSwitch,    // 0 BGR planes, 2 no post-pass, else RGB
                                   int32_t n,              // photos
                                   int32_t width, int32_t height,
                                   int32_t spp,            // 1 (grey) or at least 3; R, G, B at 0, 1, 2
                                   int32_t bits,           // 8 or 16
                                   float exposureScale,    // median photo's exposure becomes 2 x this
                                   int32_t curveMode,      // see above
                                   float* curve,           // 2^bits floats, filled here
                                   float* exposures,       // n floats: exposures in, factors out
                                   const void* photos,     // n x w x h x spp samples
                                   float* stats,           // 3 floats out: min, max, mean (x 256)
                                   unsigned char* output); // w x h x 4 bytes; output[0] switches the test

} // namespace tv
