// Two filters on 8-bit grey images offered beside the whole-image kernels:
// an edge-preserving range filter and an edge bit mask. Both run on the
// calling thread; the workflow does not call them.
#pragma once

#include <cstdint>

namespace tv {

// Smooths an image by averaging, around each pixel, only the neighbours whose
// grey value lies close to its own: flat areas are smoothed, edges survive.
// The window is (2 radius + 1) squared pixels, clipped to the image; the
// neighbours counted are those with grey values in [v - range, v + range)
// (bounded to 0..255) around the pixel's own value v; the output is their
// integer mean (truncated).
// src: samplesPerPixel 1 reads a grey image with packed rows (srcRowLength
// unused); 2 or more reads interleaved 8-bit samples, rows srcRowLength or
// width x samplesPerPixel samples apart, whichever is larger, and takes grey
// = trunc(float(0.2 s0 + 0.65 s[(spp-1)/2] + 0.15 s[spp-1])) (double sum).
// dst: width x height bytes, packed.
// A pixel whose interval holds no neighbour is NOT written: with range 0 the
// interval is empty and nothing at all is written, so a caller that may pass
// 0 zero-fills dst first.
// Returns height; -5 when 2 x radius is not below width or not below height;
// -1 for a negative radius, fewer than 1 sample per pixel or a null buffer;
// -4 when the grey copy cannot be allocated (nothing written).
int32_t grey_range_filter(int32_t radius, int32_t range, int32_t width, int32_t height,
                          int32_t samplesPerPixel, int32_t srcRowLength, const uint8_t* src,
                          uint8_t* dst);

// Sets, in mask (width x height bits, bit y x width + x, most significant bit
// first), the bit of every pixel of rows 1 .. height-1 and columns
// 1 .. width-2 whose summed differences to its upper, upper-right, upper-left
// and left neighbours exceed 4 x threshold, and the bits of every border
// pixel. Bits are only ever set. src is a grey image with packed rows.
// Returns height; 0 when height is 0 or below; -1 for a null buffer.
int32_t edge_bit_mask(int32_t threshold, int32_t width, int32_t height, const uint8_t* src,
                      uint8_t* mask);

} // namespace tv
