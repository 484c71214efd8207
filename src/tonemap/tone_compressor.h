// The Tone Compressor (method code 2): a global operator that maps every
// pixel of an HDR image through one sigmoid curve placed by the image's
// log-luminance statistics (compute_hdr_log_stats), with white balance,
// saturation and the per-colour hue tables applied in the same pass.
//
// Curve: the median luminance is scaled to e^a (a = -1.5, or 0.5 - 0.5 d for
// a 99.5 % point more than d > 4 above the median). Each channel value v of a
// pixel of luminance L becomes M v / (v + sigma) with the adaptation level
// sigma = (((1 - K) e^a + K L) B)^w + 1e-20: K from Contrast (the pixel's
// own share), w from the statistics bent by Compression, B from Brightness.
// The curve's ends (of the darkest and brightest luminance) are then moved
// in by BlackClip x 0.02 and WhiteClip x 0.03 of their spread and stretched
// to the full output range.
//
// Settings words (60 floats a block): 0 Brightness, 1 Compression,
// 2 Contrast, 3 WhiteClip, 4 BlackClip, 12 ColorTemperature (its integer
// part), 13 Saturation (applied when its integer part is not 0), 21-28,
// 31-38, 41-48 the per-colour words; with a region map, word 55 the number of
// further blocks after the first, and always 56 and 57 a column range (only
// columns from word 56 when 0 < word 56 < iMax - 1, up to word 57 when
// 0 < word 57 < iMax, are written).
//
// Source: RgbePlanarRows of iMax x jMax decoded through the exponent table
// (entry E = 2^(E - 136)); with srcFormat 10, interleaved floats, spp a
// pixel, rows of spp x iMax. bpsIn and rowIn are not read.
// Output: bpsOut 8 or 16, rows of rowOut samples, red at sample 0 and blue at
// spp - 1 (swapped with bgrOrder), green at (spp - 1)/2, other samples not
// written; with outLayout 3 three planes R, G, B of iMax x jMax samples.
//
// Region map (optional): 2 bytes a pixel, rows of iMax: weight a of the
// other block and its index (255 none, beyond the last the last). A pixel of
// a = 0 or index 255 takes the first block; otherwise the first block's
// result x m/256 + the other's x (1 - m/256), m = 255 - a. The other block
// brings its own brightness, white balance, saturation and tables; its clip
// range uses its own brightness with the first block's clips, contrast and
// compression.
#pragma once

#include "colorstage/colorstage.h"

#include <cstdint>

namespace tv {

// Threads: the tables are built on the calling thread, then nbProc (1..32)
// row bands run on threads created and joined within the call (the engine's
// pixel floor decides how many are worth starting; a band whose thread
// cannot be created runs on the calling thread). The result does not depend
// on the thread count. No progress is reported.
//
// Returns the rows of the last band (jMax with outLayout 3); -1 bad argument
// (null buffers, sizes below 1, spp < 1, interleaved rows shorter than
// iMax x spp); -2 bpsOut not 8 or 16; -4 out of memory; -5 statistics whose
// minimum is not below their maximum, or clips that leave no output range
// (WhiteClip x 0.03 + BlackClip x 0.02 of the spread reaching 1); -9 a word
// of the first block that is not finite. Nothing is written on failure.
int tone_compressor(const float* settings,      // 60 x (1 + chain) floats
                    const uint8_t* regionMap,   // null: none
                    const HdrStats* stats,      // read only
                    const float* exponentTable, // 256 floats; not read for float sources
                    const void* source, void* output, ImageDesc desc, optimParam options);

// Rearranges an interleaved image (iMax x jMax pixels of spp samples of
// bpsOut bits, rows without gaps) in place into three planes R, G, B, red
// taken from sample 0 (spp - 1 with bgrOrder), green from (spp - 1)/2, blue
// from the other end. scratch holds iMax x jMax x spp samples. Returns jMax;
// 0 for bit depths other than 8 and 16 or an image without rows; -1 for null
// buffers, spp < 1 or a negative width.
int to_planar_rgb(void* scratch, void* image, ImageDesc desc);

} // namespace tv
