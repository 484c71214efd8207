// Three one-pass blends of aligned photos that the method dispatcher
// reaches for presets of their method codes: "Average" (14), "Fusion/2
// images" (13) and the mean blend of code 12, which no setting selects.
//
// Photos: n images of w x h pixels, spp interleaved unsigned samples of
// bpsIn = 8 or 16 bits (native byte order, 2-byte aligned), rows packed,
// images back to back. Output: jMax rows of rowOut samples at bpsOut = 8 or
// 16 bits. Of each pixel the first, middle ((spp - 1)/2) and last samples
// are blended and written (R, G, B with three), the first and last
// exchanged when bgrOrder (channelOrder) is set; other samples of the
// output are left as they are.
//
// Depth changes: 8-bit photos to 16-bit output x 256 (not x 257), 16-bit
// photos to 8-bit output >> 8, except where an entry says otherwise.
//
// "Average" and "Fusion/2 images" finish with final_color_pass (colour
// space 0, their own method code, the region map), whose failure is theirs;
// code 12 has no colour stage. All three run their passes over bands of
// rows on up to `threads` threads (code 12 on the calling thread) with the
// same bytes for any count.
//
// Codes: h on success (0 when h is 0); -1 a bad argument (null buffers,
// n < 1, negative sizes, spp < 1, rowOut below w x spp), -2 a depth other
// than 8 or 16, -4 out of memory (nothing written); a negative code of the
// colour stage is passed up.
#pragma once

#include "fusion/fusion_settings.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <cstdint>

namespace tv {

// The per-pixel integer mean of the n photos (unsigned division: 10 and 11
// give 10), converted to the output depth and clamped to it, then the colour
// stage with method 14.
int32_t average_photos(int32_t threads, const MethodParams* settings, const uint8_t* regionMap, int32_t n,
                       const void* photos, void* output, ImageDesc desc);

// Two photos mixed by a soft mask from the darker one:
//  - photo indices A = slot 0 (0 when n or more) and B = slot 1 (n - 1 when
//    n or more), truncated; negative and not-a-number values give 0;
//  - grid means m = (sum of first + middle + last over every cs-th column
//    and rs-th row) / (spp x 2500), cs = w/50 + 1 (1 below 51 pixels), rs
//    the same for rows; 16-bit photos by their high bytes. The dark photo D
//    is B when m_B < m_A, else A; the light one L the other;
//  - mask m = trunc(clamp(float(s - 204) x 0.38333333, -128, 127)) + 128
//    (50 to 255) with s the sum of D's first, middle and last samples;
//    box-blurred as integer averages of the in-image values, along rows
//    from 10 left to 9 right, then along columns from 10 above to 10 below;
//  - each channel L x (1 - r) + D x r with r = float(blurred / 256):
//    truncated for 8-bit photos to 8-bit output, trunc(value x 255) for
//    8-bit photos to 16-bit output, and for 16-bit photos truncated to 16
//    bits (>> 8 for 8-bit output); clamped to the output range;
// then the colour stage with method 13.
int32_t fuse_two_photos(int32_t threads, const MethodParams* settings, const uint8_t* regionMap, int32_t n,
                        const void* photos, void* output, ImageDesc desc);

// The mean of average_photos without colour stage, then a soft light of
// each channel c (0..max) against p, the box-blurred (radius 4n + 2, in-image
// integer averages, rows then columns) plane of 255 - (19 first + 183
// middle + 54 last) >> 8 of the mean (>> 16 for a 16-bit mean): 8-bit
// output min(255, ((c p / 256) (255 - c) + (255 - ((255 - c)(255 - p) >> 8))
// c) >> 8); 16-bit output min(65535, (((c p) >> 16)(65535 - c) + (255 -
// (((65535 - c)(255 - p)) >> 16)) c) >> 8). With one sample a pixel the
// plane is not blurred. planeBuffer: 2 x w x h bytes of scratch, or null to
// have them allocated (the photos are never used as scratch).
int32_t mean_photos_with_alpha(int32_t n, int32_t w, int32_t h, int32_t rowOut, int32_t channelOrder, int32_t bpsIn,
                               int32_t bpsOut, int32_t spp,
                               uint8_t* planeBuffer, // null or 2 x w x h bytes
                               const void* photos, void* output);

// The photo index "Fusion/2 images" reads from a settings slot: the
// truncated value, 0 for negative or not-a-number values and
// `whenTooLarge` for n or more.
int32_t two_images_photo_index(float slot, int32_t n, int32_t whenTooLarge);

} // namespace tv
