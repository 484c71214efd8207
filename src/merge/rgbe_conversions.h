// Conversions out of RgbePlanarRows: interleaved float or half-float RGB,
// optionally stretched between two luminance statistics, and 8-bit RGB or
// grey for display; and the float-to-half conversion they use.
//
// Decoding is the engine's rule: channel = mantissa x 2^(E - 136), exponent
// byte 0 is black. Each routine reads the image, writes only its output,
// splits its rows over threads created and joined within the call (the
// output does not depend on the thread count) and keeps no state.
#pragma once

#include <cstdint>

namespace tv {

// IEEE 754 binary32 to binary16 bit pattern, rounding to nearest with ties
// to even: results beyond the largest half (65504) become infinity, results
// below half the smallest subnormal (2^-25, the tie included) a signed zero;
// infinity stays infinity; a NaN stays a NaN with its top 10 mantissa bits
// (the lowest set when they would all be 0).
uint16_t float_to_half(float value);

// Interleaved R, G, B elements, output[y x outRowLength + 3x + c]: floats,
// or half floats (float_to_half) when halfSwitch is non-zero. With a
// positive target the values are stretched: lo and hi are e^(minimum log
// luminance) and e^(99.5 % point) of compute_hdr_log_stats, and when hi - lo
// is positive every channel becomes max((v - lo) x target/(hi - lo), 0).
// Pixels of exponent byte 0 are three zeros.
// Returns the height; 0 when the height is below 1 (nothing written); -1
// bad argument (negative width, null buffers, outRowLength < 3 x width);
// -4 out of memory (nothing written).
int32_t rgbe_to_float_rgb(int32_t width, int32_t height,
                          int32_t outRowLength,   // elements from one row to the next
                          int32_t target,         // > 0 stretches to 0..target
                          int32_t halfSwitch,     // non-zero: 16-bit half floats
                          const unsigned char* image, // RgbePlanarRows
                          void* output);

// 8 bits for display: with s = 2^(E - 136) x exposureScale every channel
// becomes trunc(min(pow(mantissa x s, 0.45) x 256, 255)). With outSpp 3 the
// output is packed R, G, B; with any other count one grey byte,
// trunc(0.2 R8 + 0.7 G8 + 0.1 B8), starts each pixel of outSpp bytes (the
// others are not written). Exponent byte 0 gives zero bytes.
// Returns the height; 0 when the height is below 1; -1 bad argument
// (negative width, outSpp < 1, null buffers).
int32_t rgbe_to_rgb8(int32_t width, int32_t height, int32_t outSpp, const unsigned char* image,
                     unsigned char* output, float exposureScale);

} // namespace tv
