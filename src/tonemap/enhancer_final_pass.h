// The last stage of the Details Enhancer (calc_tm3): from the compressed
// luminance the Poisson solvers hand back (one positive float a pixel), the
// source image and the settings it writes the finished 8- or 16-bit image.
// Also the 2x enlargement the entry seeds its full-size solve with.
//
// Per pixel, in this order:
//  1. source colour R, G, B (RgbePlanarRows mantissas, the linearisation
//     table's values of 8- or 16-bit samples, or floats for mode 10) and
//     Y = 0.2126 R + 0.7152 G + 0.0722 B; a pixel with Y <= 0 (or RGBE
//     exponent byte 0) is written black;
//  2. L = the normalised solution, x = the log luminance (as the gradient
//     stage took it);
//  3. global curve (ShadowsClipping > 0 or its weight > 0): an adaptive
//     logarithmic mapping D of Y relative to the geometric mean, bias exponent
//     0.23, raised to 0.45 (0.35 + 0.011 (S - 50) above Saturation 50);
//     v = weight D + (1 - weight) L, the weight falling with Strength;
//  4. soft shadow clip (ShadowsClipping > 0): below the black log the value
//     goes smoothly to 0.02;
//  5. colour temperature (word 12 non-zero): X and Z scaled in linear sRGB;
//  6. saturation exponent: a base from Saturation, moved by
//     SaturationHighlights above the balance log and by SaturationShadows
//     below it (smooth steps), limited to 0..1;
//  7. Lo = v^brightExp (Brightness: 2^(-B/10) below 0, else 2^(-0.15 B);
//     exponents outside (0.34, 2.01) count as 1);
//  8. each channel (Ch / Y)^sat x Lo;
//  9. HighlightsSmoothing / ShadowsSmoothing: a blend toward a simply mapped
//     copy (k Ch)^0.45 where it is brighter / darker than Lo, the copy's HSL
//     saturation raised by 1 + 0.1 trunc(S) (for S > 0 or S < -2);
// 10. the per-colour hue tables and lightness curve (hue_tables.h) when the
//     block sets only per-colour words;
// 11. with a region map, the result of a further block (its brightness, base
//     saturation 0.05 S + 0.5, temperature and tables) blended in;
// 12. quantised: x 255 or 65535, limited, truncated; R, G, B order (B, G, R
//     with bgrOrder), or three planes R, G, B of iMax x jMax with outLayout 3.
//
// Range step (normalise_luminance_range, skipped for runMode 1, whose
// solution is a kept, normalised one): values above 5 count as 5; a 65536-bin
// histogram between min and max places the black point (BlackClip x 0.5 % of
// the pixels below it) and the white point (WhiteClip % above it, the top bin
// never counted), and every value becomes max((v - lo) / (hi - lo), 0).
//
// Settings words read: 1 Strength, 2 Saturation, 3 WhiteClip, 4 BlackClip,
// 8 Brightness, 9 HighlightsSmoothing, 10 ShadowsSmoothing, 11
// ShadowsClipping, 12 ColorTemperature, 13 SaturationHighlights, 14
// SaturationShadows, 19 runMode, 21-28, 31-38, 41-48 the per-colour words,
// 55 chainCount (only with a region map), 56 and 57 the columns rendered
// (from word 56 when 0 < word 56 < iMax - 1, up to word 57 when
// 0 < word 57 < iMax; the other columns of the output are not written).
// HdrStats: words 0-6 as the gradient stage writes them (EnhancerStatsWord).
//
// Threads: the tables are built on the calling thread; the rows are split into
// nbProc bands (fewer when the engine's floor says so) on one team of threads
// started and joined within the call; the first band runs on the calling
// thread and reports progress 0.8 + 0.02 k as it goes (0.82 after its first
// row). A band whose thread cannot be had runs on the calling thread. The
// image is the same for every thread count.
//
// Out of core (optimParam.useTempFiles, RgbePlanarRows only): the source rows
// are read one at a time from tempPath0 (left there by the gradient stage),
// on the calling thread; source may be null. The solution may then share
// memory with the output as long as it starts at least 2 x iMax x jMax bytes
// after it (the rows are written before the solution rows they would cover
// are read).
#pragma once

#include "tonemap/gradient_attenuation.h"

#include <cstdint>

namespace tv {

// Source kind of calc_tm3 beyond those of the gradient stage: 32-bit float
// interleaved samples, rows of rowIn floats.
inline constexpr int32_t kEnhancerFloat = 10;

// Returns the row count of the last band on success; -1 bad argument (null
// buffers, settings or statistics, sizes below 1, rows shorter than iMax x
// spp, a missing table) or, out of core, a source file that cannot be opened;
// -2 an unknown source kind or bpsOut not 8 or 16; -4 out of memory; -5 a
// range step whose black point is not below its white point; -312 a short
// read out of core. On failure the output, the solution and the keep buffer
// are untouched (out of core, rows already written stay).
int32_t calc_tm3(int32_t mode,                 // 0 RGBE, 1 16-bit, 2 8-bit, 10 float
                 const MethodParams* params,   // block 0, then the chained blocks of a region map
                 const uint8_t* regionMap,     // null: none (2 bytes a pixel: weight, block)
                 const HdrStats* stats,        // words 0-6 of the gradient stage
                 const float* exponentTable,   // 256 floats, 2^(E - 136); mode 0
                 const float* linearTable,     // 256 or 65536 floats; modes 1 and 2
                 ImageDesc desc, optimParam opt,
                 progress_callback progress,   // null: no reports
                 int32_t keepFlag,             // 1: copy the normalised solution to keep
                 float* keep,                  // iMax x jMax floats, or null
                 const void* source,           // null out of core
                 float* solution,              // iMax x jMax floats, normalised in place
                 void* output);

// The range step over width x height values, in place. Returns height;
// -1 bad argument; -4 no histogram; -5 black point not below white point
// (values untouched).
int32_t normalise_luminance_range(const MethodParams* params, float* values, int32_t width, int32_t height);

// Writes the 2x enlargement of a sw x sh grid into tw x th (at most twice each
// side). Target (i, j) is built around source (i/2, j/2):
//   both even:   0.5626 centre + 0.09375 edge neighbours + 0.0156 diagonals
//   i even, j odd: 0.375 (centre + right) + 0.0625 (above, above-right, below, below-right)
//   i odd, j even: 0.375 (centre + below) + 0.0625 (left, right, below-left, below-right)
//   both odd:    0.25 (centre + right + below + below-right)
// A neighbour beyond the first or last row or column is replaced by the
// centre's row or column, except that with wrap the columns wrap around.
// (0.5626 and 0.0156, not 0.5625 and 0.015625: the weights the enhancer was
// tuned with; they still add up to 1.) Returns th.
int32_t upsample_2x(int32_t tw, int32_t th, int32_t sw, int32_t sh, int32_t wrap, const float* source,
                    float* target);
// Target rows firstRow .. endRow-1 of the same enlargement (bands of rows may
// run side by side: they write disjoint rows).
void upsample_2x_rows(int32_t tw, int32_t th, int32_t sw, int32_t sh, int32_t wrap, const float* source,
                      float* target, int32_t firstRow, int32_t endRow);

// Coefficients a3, a2, a1, a0 of y = a3 x^3 + a2 x^2 + a1 x + a0 through
// (e, g) with zero slope at e and its inflection at (l, d); all four 0 when
// l equals e. Two such halves make the smooth steps of the pass.
void cubic_half_step(double coefficients[4], double e, double g, double l, double d);

// The smooth step from ya at a to yb at b (and beyond b, away from a), made of
// two cubic halves joined at the midpoint; 0 when a equals b and x is a.
double smooth_ramp(double x, double a, double b, double ya, double yb);

} // namespace tv
