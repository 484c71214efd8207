// The Radiance shared-exponent (RGBE) pixel encoding used by every HDR buffer
// of the engine (RgbePlanarRows), and the luminance statistics of such a
// buffer. One implementation for the file readers and for the merge, so an
// image encoded by one decodes identically in the other.
#pragma once

#include <cstdint>

namespace tv {

struct RgbeBytes {
    uint8_t r, g, b, e;
};

// Largest channel Q at or above this is the merge's over-exposure marker.
inline constexpr double kRgbeMarkerValue = 999999999.0;

// The plain frexp split: channels that are negative, not a number or infinite
// count as 0 (so a bad sample never wraps a mantissa byte); with Q the largest
// channel, Q <= 1e-32 gives four zero bytes; otherwise Q = m x 2^e with m in
// [0.5, 1), s = m x 256 / Q (double, rounded to float), each mantissa byte is
// trunc(channel x s) in float limited to 0..255 and the exponent byte e + 128.
// Values too large for the exponent byte saturate to four 255 bytes.
RgbeBytes rgbe_encode_split(float r, float g, float b);

// The merge's encoding: as rgbe_encode_split, except that only channels that
// are not a number count as 0 (negative ones end as zero mantissa bytes),
// Q >= 999999999 (compared in double, infinity included) gives the marker,
// four 255 bytes, and an exponent of 127 or more gives exponent byte 255.
RgbeBytes rgbe_encode_pixel(float r, float g, float b);

// A grey of value v: v = m x 2^e with m in [0.5, 1) gives R = G = B =
// trunc(m x 256) and E = e + 128. v <= 0 (or not a number) gives black; a
// value beyond the exponent byte saturates to four 255 bytes.
RgbeBytes rgbe_encode_grey(float v);

// Channel value of a mantissa byte under exponent byte E: mantissa x 2^(E-136);
// exponent byte 0 is black.
float rgbe_decode_channel(uint8_t mantissa, uint8_t e);

// Stores one pixel into row x of a RgbePlanarRows row (R plane, G, B, E).
inline void rgbe_store_planar(unsigned char* row, int32_t width, int32_t x, RgbeBytes p)
{
    row[x] = p.r;
    row[width + x] = p.g;
    row[2 * static_cast<int64_t>(width) + x] = p.b;
    row[3 * static_cast<int64_t>(width) + x] = p.e;
}

// Luminance statistics of a RgbePlanarRows image of width x rows pixels
// (rows of 4 x width bytes), in units of 256 times the decoded luminance.
// For each pixel with exponent byte E != 0: v = ((54 R + 183 G + 19 B) >> 8)
// x 2^(E - 128) in float; the mean sums v in double over those pixels (0 when
// there are none). Largest (from 0) and smallest above 1e-7 (from 1e11) are
// taken over pixels with E in 51..199 only.
// *maxLum is also an input: exactly 1.0 on entry (and a positive largest
// found) asks for the image to be re-encoded in place with every channel
// divided by the largest luminance (rgbe_encode_pixel); any other value leaves
// the image alone. Cannot fail.
void rgbe_luminance_stats(int32_t width, int32_t rows, unsigned char* image, float* minLum,
                          float* maxLum, float* meanLum);

// The smallest and largest of rgbe_luminance_stats (the same values) with
// the rows split over up to nThreads threads; the image is only read.
void rgbe_luminance_range(int32_t nThreads, int32_t width, int32_t rows, const unsigned char* image, float* minLum,
                          float* maxLum);

} // namespace tv
