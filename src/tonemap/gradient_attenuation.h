// The gradient stage of the Details Enhancer: log luminance H of the source,
// its statistics, a Gaussian pyramid of H, per level a factor that shrinks
// large gradients more than small ones, the factors of several levels
// multiplied together, and the divergence of the attenuated gradient field:
// the right-hand side of the Poisson equation the solvers integrate
// (poisson_multigrid.h, poisson_cg.h).
//
// Two variants, chosen by settings word 16 ("SmoothingMode") truncated:
//  - Light (0, attenuate_gradients_fixed): five pyramid levels, one
//    right-hand side at full size for the multigrid solver; values beyond
//    +-100 are set to 0;
//  - slider (non-zero, attenuate_gradients_levels): L + 4 levels (L the
//    entry's level count), one right-hand side per level 0 .. L - 2 for the
//    conjugate-gradient solver, each from the factors of a window of six
//    levels (five when word 18 is above 0).
//
// Settings words read: 0 ToneCompression (exponent p = -(0.6 w0 + 7) 0.01),
// 3 WhiteClip (statistics point at 1 - 0.01 w3), 6 DetailContrast (D =
// 2^(0.125 w6 + 0.55) above 2, else 2^(0.4 w6)), 7 Microsmoothing (offset
// m = w7 / 15 up to 11, else 0.1 w7 - 0.3667), 15 IsPano360 (wrap-around at
// the left and right borders), 16 SmoothingMode, 18 (window width).
//
// Float area: the levels lie end to end from its start, level 0 (w x h)
// first, each further level (ceil(w/2), ceil(h/2)) of the one above while
// both its sides exceed 5. A level that cannot halve ends the pyramid: the
// product and the windows then use the levels that exist, so an elongated
// image gets fewer levels rather than factors nobody computed. The right-
// hand side of level k ends in level k's slot. Per level the slot holds in
// turn log luminance, gradient magnitudes, attenuation factors, the product.
// The source region receives a copy of the log-luminance pyramid (the source
// image there is destroyed); the right-hand sides read H from that copy.
//
// Per level k (scale s_k = 0.5^(k+1)): central differences inside, one-sided
// ones on the border, each beyond +-100 counted as 0; magnitude g =
// sqrt(gx^2 + gy^2) s_k; alpha = 0.1 D mean(g); factor ((g + m mean(g)) /
// alpha)^p for g > 0.00001, else 0 (a level with alpha <= 0 keeps its
// magnitudes, all 0). Product: Phi_j = phi_j x up(Phi_j+1), up being the
// bilinear enlargement of the solvers (cg_upsample_solution). Right-hand
// side: div of (Phi dH/dx, Phi dH/dy) with forward differences, terms that
// would reach outside the image 0, so the values of a level sum to 0 (up to
// rounding): the equation has a solution with zero-flux borders.
//
// Statistics (HdrStats, this method's reading; words 7-9 untouched): see
// EnhancerStatsWord. Pixels without light (RGBE exponent byte 0, or
// luminance 0) count nowhere and take the mean log luminance, so they make no
// gradient spike.
//
// Panorama (word 15; the wrap mode of enhancer_wrap_mode, decided on the
// photo's size, optimParam::photo): the pyramid and the gradients wrap their
// columns; at the pole (an equirectangular photo) the missing row above the top row is also
// taken from the top row itself (its first sample above and above-left, its
// middle sample above-right; the top row's vertical differences reach its
// middle sample). The right-hand side has no wrap.
//
// Threads: the passes over a level split its rows into bands by the engine's
// floor (engine_thread_count) on one team started and joined by the call; a
// band whose thread cannot be had runs on the calling thread. Sums are formed
// per row and added in row order, so every value is the same for every thread
// count. Out of core everything runs on the calling thread.
//
// Progress: 0.06 after the pyramid, 0.18 and 0.30 after level 0's gradients
// and factors, 0.36 after the product (Light mode).
//
// Out of core (optimParam.useTempFiles non-zero; RgbePlanarRows only): the
// source comes from optimParam.sourceFile; its rows go to tempPath0 (left
// there on success for the final pass, which reads them back), the log-
// luminance pyramid to tempPath2 instead of the source region (removed before
// returning). Both are created exclusively with mode 0600.
//
// Return codes: the number of right-hand sides written (1 in Light mode) on
// success; -1 bad argument (null buffers or settings, a side below 10, an
// 8- or 16-bit source out of core) or a file that cannot be created; -2 a
// short write or read of a temporary file; -4 out of memory (nothing written).
#pragma once

#include "colorstage/colorstage.h"

#include "imageio/imageio.h"

#include <cstdint>

namespace tv {

// The Details Enhancer's reading of the ten HdrStats words (logs are natural).
enum EnhancerStatsWord : int {
    kEnhancerGeoMean = 0,         // exp(mean log luminance)
    kEnhancerMaxOverMean = 1,     // exp(max log) / word 0 (written only when word 0 > 0)
    kEnhancerMinLuminance = 2,    // exp(min log)
    kEnhancerLogBalance = 3,      // log at the balance fraction Z
    kEnhancerLogBalanceLow = 4,   // log at Z / 2
    kEnhancerLogBalanceHigh = 5,  // log at Z / 2 + 0.5
    kEnhancerLogWhite = 6,        // log at 1 - 0.01 WhiteClip
};

// Source kinds of the stages: 0 RgbePlanarRows, 1 16-bit and 2 8-bit
// interleaved RGB read through the linearisation table; -1 no conversion (the
// caller has put the log luminance into level 0 of the float area already).
inline constexpr int32_t kEnhancerRgbe = 0;
inline constexpr int32_t kEnhancerRgb16 = 1;
inline constexpr int32_t kEnhancerRgb8 = 2;
inline constexpr int32_t kEnhancerNoConversion = -1;

// Dispatches on trunc(word 16): attenuate_gradients_levels when non-zero,
// else attenuate_gradients_fixed (which ignores levels).
int32_t attenuate_gradients(int32_t mode,                 // source kind
                            const MethodParams* params,   // words 0, 3, 6, 7, 15, 16, 18
                            int32_t levels,               // L of the entry (slider mode)
                            HdrStats* stats,              // words 0-6 written
                            const float* exponentTable,   // 256 floats, 2^(E - 136); mode 0
                            const float* linearTable,     // 256 or 65536 floats; modes 1, 2
                            ImageDesc desc,               // iMax, jMax, spp, rowIn, bgrOrder
                            optimParam opt,               // nbProc, useTempFiles, sourceFile, tempPath0, tempPath2, photo
                            progress_callback progress,   // null: no reports
                            unsigned char* source,        // source image in; the H pyramid copy out (null out of core)
                            float* floatArea);            // right-hand sides out

int32_t attenuate_gradients_fixed(int32_t mode, const MethodParams* params, HdrStats* stats,
                                  const float* exponentTable, const float* linearTable, ImageDesc desc,
                                  optimParam opt, progress_callback progress, unsigned char* source,
                                  float* floatArea);

int32_t attenuate_gradients_levels(int32_t mode, const MethodParams* params, int32_t levels, HdrStats* stats,
                                   const float* exponentTable, const float* linearTable, ImageDesc desc,
                                   optimParam opt, progress_callback progress, unsigned char* source,
                                   float* floatArea);

// Log luminance of every pixel into dest (width x height floats) and stats
// words 0-2. Y = 0.2126 R + 0.7152 G + 0.0722 B in single precision:
//  - RgbePlanarRows: mantissa bytes times the exponent table's entry; a pixel
//    of exponent byte 0 or Y <= 0 is without light;
//  - 8- and 16-bit rows (rowLength samples apart, red at sample 0 and blue at
//    spp - 1, swapped with bgrOrder, green at (spp - 1)/2) through the table,
//    H = ln(max(Y, Ymin)) with Ymin = (1/N)^2.2 N, N = 255 or 65535 (the
//    linear value of code 1): every pixel has light.
// Pixels without light take the mean log of the others (1e9 when there are
// none, and then the statistics are not written). Runs on `threads` threads
// (1..32; the engine's floor decides); the values do not depend on the count.
// Returns height; 1 for mode -1 (nothing done); -1 a side below 10 or a bad
// argument (nothing done).
int32_t enhancer_log_luminance(int32_t mode, int32_t spp, int32_t rowLength, int32_t bgrOrder, int32_t width,
                               int32_t height, HdrStats* stats, const float* exponentTable,
                               const float* linearTable, const void* source, float* dest, int32_t threads);

// Out of core: reads the Radiance file at sourcePath into dest (width x height
// x 4 bytes), writes its rows to rowsPath (a new file, left there on success)
// and reads them back row by row to put the log luminance into dest. Pixels
// without light take the smallest log (only when more than one pixel has no
// light). Returns height; -1 a side below 10, a file that cannot be opened or
// created; -2 a short write or read; -4 out of memory; the reader's code
// minus 100 when the Radiance file cannot be read whole.
int32_t enhancer_log_luminance_from_file(const char* sourcePath, const char* rowsPath, int32_t width,
                                         int32_t height, HdrStats* stats, const float* exponentTable, float* dest);

// Replaces each value v of `rows` rows of `width` values from values[first]
// by ((v + c) (1/alpha))^p when v > 0.00001, else by 0.
void attenuation_factors_rows(int32_t width, int32_t rows, int64_t first, float* values, float alpha, float p,
                              float c);

// Argument record of one band of attenuation_factors_thread.
struct AttenuationBandArgs {
    int32_t width;
    int32_t rows;        // rows of the level
    int64_t first;       // index of the level's first value
    float* values;
    float alpha;
    float p;
    float c;
    int32_t threadIndex;
    int32_t threadCount;
};

// Band body: rows [t rows / n, (t + 1) rows / n) of the level. Returns null.
void* attenuation_factors_thread(void* args);

// The balance search over a histogram of `total` values: from fraction
// `start`, while the bin of the fraction (histogram_percentile_index) is not
// inside (binCount/4 - 1, 0.9 binCount], multiply the fraction by 0.99 when
// the bin is above (or none qualifies) and by 1.01 when below; at most 40
// adjustments. *fraction receives the final fraction. Returns the number of
// adjustments made; -1 for a null histogram or output, or binCount < 4.
int32_t balance_quantile_fraction(uint64_t total, int32_t binCount, const int32_t* histogram, float start,
                                  float* fraction);

} // namespace tv
