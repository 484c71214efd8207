// The colour stage of the Contrast Optimizer: the normalised luminance the
// method computed (one value a pixel, mostly 0..1) and the source pixels'
// colours become the 8- or 16-bit output image.
//
// Per pixel, with the source colour R, G, B (linear) and its luminance
// Y = 0.2126 R + 0.7152 G + 0.0722 B: a black source (Y <= 0) stays black;
// otherwise an optional white balance to a colour temperature (in XYZ, Y
// kept), then the luminance brought to display gamma, L^gamma, times the
// colour's ratios to its own luminance raised to the saturation exponent,
// C_out = L^gamma x (C'/Y)^s; then the per-colour controls through the hue
// table and lightness curve, and a Luminance gain that brightens saturated
// colours and leaves greys alone.
//
// Settings words (one block of 60 floats; a region map is accepted and not
// used, as the method renders every pixel with its first block):
//   8 Brightness, 18 dynamic range: gamma = 0.45454545454545453 / d with
//     d = (word 18 + word 8) x 0.045 + 0.575 when 0.2 < d < 1.41, else
//     1/2.2 (a range of 5 at Brightness 0 gives d 0.8 and gamma 0.568);
//   13 Saturation: s = word 13 x 0.05 + 0.5;
//   9 Luminance: t = word 9 x 0.1, the gain (t + 1) of fully saturated pixels;
//   12 ColorTemperature: white balance to (int)(word 12 x -260 + 6500) kelvin
//     when not 0;
//   21-28, 31-38, 41-48: the per-colour controls (hue_tables.h);
//   56, 57: only columns [word 56, word 57) are written when
//     0 < word 56 < iMax - 1 and 0 < word 57 < iMax.
//
// Source: RgbePlanarRows when bpsIn is 32 (only the mantissas are read: the
// shared exponent cancels in C/Y), else 8- or 16-bit interleaved samples,
// rows of rowIn samples, linearised as (i/max)^2.2 x max. Output: bpsOut 8 or
// 16, rows of rowOut samples. Red is sample 0 and blue sample spp - 1 (the
// other way round with bgrOrder), green (spp - 1)/2, in source and output.
//
// Threads: the tables are built on the calling thread; the rows run in bands
// on threads created and joined within the call (a band whose thread cannot
// be created runs on the calling thread); the image does not depend on the
// thread count. Progress, with a callback, on the calling thread: about ten
// reports, each adding a tenth of what was left at the start.
//
// Returns the rows of the last band (jMax with one band); -1 bad argument,
// -2 bpsIn not 8, 16 or 32 or bpsOut not 8 or 16, -4 out of memory. Nothing
// is written on failure.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>

namespace tv {

// What the bands of one run read besides the settings.
struct ContrastColourTables {
    const float* hueTable;       // kHueTableSize x 3 floats, or null: the block has no tables
    const float* lightnessCurve; // kHueTableSize floats; read when lightness is 1
    int lightness;               // 1: the lightness curve exists
    const float* linearise;      // 2^bpsIn floats for 8- or 16-bit sources; null for RgbePlanarRows
};

int contrast_optimizer_color(progress_callback progress, // null: no reports
                             const float* settings,      // one block, read only
                             const uint8_t* regionMap,   // accepted, not used
                             const void* source,
                             const float* luminance,     // iMax x jMax, rows of iMax
                             void* output,
                             float progressSoFar,        // the fraction reached before this stage
                             ImageDesc desc, optimParam options);

// Rows [firstRow, endRow) with tables built by the caller; no checks. Without
// a hue table, a Luminance gain still brightens saturated pixels (every
// channel scaled by the gain weighted by the pixel's saturation), so a block
// whose tables could not be built keeps its colours. Returns the rows.
int contrast_optimizer_color_band(const float* settings, const ContrastColourTables& tables, const void* source,
                                  const float* luminance, void* output, ImageDesc desc, int32_t firstRow,
                                  int32_t endRow);

// The stage of the fixed-point operator (contrast_optimizer_fixed.h): the
// luminance is 16-bit, 0..32767, and L = min((v / 32767)^gamma, 1); 8- or
// 16-bit sources only, linearised with the darkest entry raised to 1/max (as
// the fixed-point log luminance is); the hue table and lightness curve are
// built only when the block has per-colour words, and there is no Luminance
// gain. Same codes.
int contrast_optimizer_color_fixed(progress_callback progress, const float* settings, const void* source,
                                   const int16_t* luminance, void* output, float progressSoFar, ImageDesc desc,
                                   optimParam options);

int contrast_optimizer_color_fixed_band(const float* settings, const ContrastColourTables& tables, const void* source,
                                        const int16_t* luminance, void* output, ImageDesc desc, int32_t firstRow,
                                        int32_t endRow);

} // namespace tv
