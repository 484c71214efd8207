// The pixel work of the Step 3 finishing: the HSL map of an image, a
// Gaussian blur of one 8-bit plane, and the finishing pass itself (an unsharp
// mask on the lightness with a threshold, the sharpened pixels rebuilt from
// hue, saturation and the new lightness, then the contrast curve on every
// channel). Plain C++, no interface code.
//
// Layouts:
//  - Image: width x height pixels, interleaved, 8 or 16 bits a sample (16-bit
//    samples in machine order), rows of rowLength samples (rowLength >=
//    width x samplesPerPixel). Colour indices in a pixel: red 0, green
//    (samplesPerPixel - 1) / 2, blue samplesPerPixel - 1 (with 1 sample all
//    three fall on it: grey); bgr != 0 swaps red and blue.
//  - hslMap: 3 bytes a pixel (hue, saturation, lightness), width x 3 bytes a
//    row, rows packed; same width and height as the image it describes.
//  - ContrastCurveLUT: kContrastCurveEntries unsigned 16-bit transfer values,
//    one per 16-bit level; an 8-bit image uses entry 256 k >> 8 for level k.
//  - SharpenParams: amount (> 0 turns sharpening on), radius (the blur takes
//    twice it, truncated), threshold (truncated; a lightness that differs
//    from its blurred value by more than it is sharpened).
//
// Buffers are the caller's; the routines keep no pointer after returning.
// Threads: the *_threaded drivers split the rows into bands run on threads
// created and joined within the call (engine_thread_count decides how many
// are worth starting); their output is byte for byte that of one call on
// the whole image, whatever the thread count. A thread the system refuses
// runs its band on the calling thread, so no band is ever skipped and no
// thread outlives the call. No progress is reported (one pass takes well
// under a second at preview size).
//
// Return codes: the row count on success (the image's height for the
// drivers); 0 when there is nothing to do or the depth is neither 8 nor 16
// (nothing written); -1 a null buffer, fewer than 1 sample a pixel, a row
// length shorter than a row or a row range outside the image; -2 the blur
// was given a depth other than 8; -4 out of memory. On any result below 1
// the image and the map are untouched: all scratch is had before the first
// write.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>
#include <vector>

namespace tv {

inline constexpr int32_t kContrastCurveEntries = 65536;

// One transfer value per 16-bit level (kContrastCurveEntries entries).
using ContrastCurveLUT = std::vector<uint16_t>;

// The identity table (entry k = k).
ContrastCurveLUT identity_contrast_curve();

struct SharpenParams {
    float amount = 1.0f;
    float radius = 0.0f;
    float threshold = 0.0f;
    bool operator==(const SharpenParams&) const = default;
};

// Fills `rows` rows of map from image (bytes: hue6 x 255, saturation x 255,
// (max + min) x 127.5, each truncated). Returns rows; 0 for no rows or a
// depth other than 8 or 16; with a width below 1 returns rows, writing
// nothing.
int32_t build_hsl_map(int32_t width, int32_t rows, int32_t samplesPerPixel, int32_t bgr, int32_t rowLength,
                      int32_t bitsPerSample, const void* image, uint8_t* map);

// The same over up to `threads` threads (disjoint bands of rows).
// minPixelsPerThread: the thread floor (tests pass 1 to split small images).
int32_t build_hsl_map_threaded(int32_t threads, int32_t width, int32_t height, int32_t samplesPerPixel,
                               int32_t bgr, int32_t rowLength, int32_t bitsPerSample, const void* image,
                               uint8_t* map, int64_t minPixelsPerThread = kMinPixelsPerThread);

// Blurs a single 8-bit plane (width bytes a row) with 2 x radius + 1 taps of
// unnormalised Gaussian weights exp(-2 ((i - radius) / radius)^2), each
// output divided by the sum of the weights that fell inside the plane,
// horizontally then vertically, each pass truncated to bytes. Radius 0 is
// the identity (dst = src). samplesPerPixel must be 1. Returns height; -2
// for a depth other than 8; -4 out of memory; -1 a bad argument.
int32_t gaussian_blur8(int32_t radius, int32_t width, int32_t height, int32_t samplesPerPixel,
                       int32_t bitsPerSample, int32_t unused, const uint8_t* src, uint8_t* dst);

// Finishes rows firstRow .. endRow - 1 of an image of `rows` rows, in place.
// The blur reads every row of the image given, so a band passes a window
// holding its neighbours. map: the hslMap of those `rows` rows, or null
// (computed in scratch). lut: kContrastCurveEntries entries. Returns endRow.
int32_t apply_finish_pass(int32_t width, int32_t rows, int32_t firstRow, int32_t endRow, int32_t samplesPerPixel,
                          int32_t bgr, int32_t rowLength, int32_t bitsPerSample, const uint16_t* lut,
                          const SharpenParams& params, const uint8_t* map, void* image);

// The whole image over up to `threads` threads. Each band runs on a window
// reaching 2 x radius + 1 rows beyond it on each side (cut at the image's
// edges), so the blur sees the same neighbours as one call on the whole
// image; bands are never shorter than that overlap (fewer threads then).
int32_t apply_finish_pass_threaded(int32_t threads, int32_t width, int32_t height, int32_t samplesPerPixel,
                                   int32_t bgr, int32_t rowLength, int32_t bitsPerSample, const uint16_t* lut,
                                   const SharpenParams& params, const uint8_t* map, void* image,
                                   int64_t minPixelsPerThread = kMinPixelsPerThread);

} // namespace tv
