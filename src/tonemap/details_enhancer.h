// The Details Enhancer (method code 1), the default tone-mapping method: it
// compresses the dynamic range of an HDR image in the gradient domain. The
// gradient stage (gradient_attenuation.h) differentiates the log luminance
// and attenuates large gradients more than small ones; a Poisson solve
// integrates the attenuated field back (multigrid in Light mode, conjugate
// gradients in slider mode, poisson_multigrid.h, poisson_cg.h); the final
// pass (enhancer_final_pass.h) turns the compressed luminance and the source
// colours into the 8- or 16-bit image.
//
// Work buffer: the caller allocates details_enhancer_work_size's total bytes,
// zero-filled, and the stages work inside it; on success the image (jMax rows
// of rowOut samples of bpsOut bits, as calc_tm3 writes them) starts at work.
// It is split at floatOffset:
//   [0, floatOffset)  the source image; during the gradient stage the log-
//                     luminance pyramid; at the end the output image;
//   [floatOffset, ..) the gradient stage's right-hand sides and the solvers'
//                     arrays; then the compressed luminance; after a runMode
//                     2 call the kept solution (iMax x jMax floats).
// floatOffset = max(input bytes, 4 max(S1, S2)) rounded up to whole floats,
// S1 = n + the cells of N further levels of the gradient pyramid (halving
// while both sides are at least 6; N = 4 in Light mode, L + 3 in slider mode),
// S2 = n + the cells of L levels halving while both sides are at least 10;
// a level that cannot halve is counted again. Input bytes: 4 n for
// RgbePlanarRows, jMax x rowIn samples of 16 or 8 bits for modes 1 and 2.
// Output bytes: jMax x rowOut x bpsOut / 8. Total: floatOffset + max(output
// bytes, 4 max(S1, S2)).
//
// Level count L: (round(log2(w/32)) + round(log2(h/32))) / 2 (rounding as
// trunc(x + 0.5), the halving truncating toward zero); Light mode adds
// 2 - trunc(word 5); below 2 it is 1; then held below trunc(log2 w) and
// trunc(log2 h) (at least 1). 4000 x 3000: 8 in Light mode (word 5 = 1), 7 in
// slider mode.
//
// Settings words read here (the stages read more): 5 Light-mode smoothing
// (level count), 15 IsPano360, 16 SmoothingMode (trunc: 0 Light, otherwise
// slider), 19 runMode, 56 and 57 the columns of a partial re-render.
//
// The 360-degree wrap (word 15) is decided once, on the photo the image shows
// (optimParam::photo, else iMax x jMax; enhancer_wrap.h): the left and right
// borders join, and only an equirectangular photo (2:1 to a pixel) has its
// top row meet at the pole. The stages, every level of their pyramids and
// the reduced pass all take that decision.
//
// runMode (word 19):
//  - 2.0: a full render that leaves the normalised solution (n floats) at
//    work + floatOffset for later reuse (the output must then end before
//    floatOffset: refused otherwise);
//  - 1.0: reuse: the caller has put a kept solution at work + floatOffset and
//    passes the HdrStats of the run that kept it; only the final pass runs
//    (colour, saturation, clip settings may have changed). With words 56/57
//    inside the image only those columns are rendered over the previous
//    output, which the caller leaves at the start of work;
//  - anything else: a full render.
//
// passMode (optimParam), Light mode only (slider mode always runs one pass):
//  - 1: when the long measure (w, or 3h/4 for a portrait image) exceeds 512,
//    the whole chain first runs on a copy reduced below a long measure of
//    1025 (the resampler of imageio); its solution, enlarged level by level
//    (upsample_2x), starts a single V-cycle of the full-size multigrid over
//    min(L, count + 1) levels. A reduced pass that cannot run (a copy too
//    small, a failed stage) leaves a single full-size pass;
//  - 9: only the reduced size: wr and hr as two int32 at the start of work,
//    the reduced level count returned;
//  - other values: one full-size pass.
//
// Source: input (not overlapping work), or the Radiance file
// optimParam.sourceFile (name ending in a dot and "hdr" or "HDR", longer
// extensions starting with them accepted) when input is null; then mode must
// be 0. Only srcFormat 0 is accepted.
//
// Out of core (optimParam.useTempFiles non-zero; RgbePlanarRows from
// sourceFile only): the float area is work itself; the source rows go to
// tempPath0, the log-luminance pyramid to tempPath2, in Light mode the right-
// hand side to tempPath1 for the multigrid solver, in slider mode the solver's
// own files to tempPath1 .. tempPath5. Every file is created exclusively
// (mode 0600) and removed before returning. One pass, no keep or reuse.
//
// Threads: every stage spreads its rows over nbProc threads that it starts and
// joins within the call; the image is the same for every thread count, except
// that the slider mode's conjugate gradients add their dot products per
// thread (poisson_cg.h): its image is reproducible at a fixed thread count.
//
// Progress (on the calling thread): the gradient stage 0.06 .. 0.36, 0.4 after
// it, the solver 0.40 .. 0.80, 0.8 after it, the final pass 0.82 .. 1.0, then
// 1.0; a reuse reports only the final pass and 1.0.
#pragma once

#include "colorstage/colorstage.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <cstdint>

namespace tv {

// The smallest side the Details Enhancer renders: below it there is no log
// luminance to differentiate (and no pyramid), and every entry refuses the
// image. The application keeps every image it hands to this method at least
// this large.
inline constexpr int32_t kEnhancerMinSide = 10;

// Returns the level count L and writes offsets[0] = floatOffset, offsets[1] =
// S2 and *total (either may be null). -1 (nothing written) for null settings,
// a side below 10, spp < 1, an unknown mode, a srcFormat other than 0, bpsOut
// not 8 or 16, or rows shorter than iMax x spp.
int32_t details_enhancer_work_size(int32_t mode,                // 0 RGBE, 1 16-bit, 2 8-bit
                                   const MethodParams* params,  // words 5, 16
                                   int64_t* offsets,            // 2 values or null
                                   int64_t* total,              // or null
                                   ImageDesc desc);

// A zero-filled work block of `bytes` (the work size's total) for callers
// that have no allocator of their own: from 4 MB on aligned to 2 MB and
// advised as huge pages, so that first touching it takes a page fault every
// 2 MB rather than every 4 kB, and zeroed in bands on up to `threads`
// threads. On the shared test machine touching a 272 MB block (24
// megapixels) of 4 kB pages took 1.5 to 2.4 s, more than the whole render;
// in huge pages 40 ms when the system has them free. Null when memory runs
// out.
Scratch<unsigned char> details_enhancer_work_block(int64_t bytes, int32_t threads);

// Whether a solution kept with settings a serves a reuse (runMode 1) with
// settings b: they agree, bit for bit, on every word but the run mode and
// those only the final pass reads (1, 2, 8 to 14 and 21 to 49). False for a
// null block.
bool same_enhancer_solution_words(const MethodParams* a, const MethodParams* b);

// Returns the final pass's result (the last band's rows) on success; for
// passMode 9 the reduced level count. Failures:
//   -10  input and sourceFile both null ("Input buffer is null and
//        optimParam.sourceFile null as well" on the standard output)
//   -11  sourceFile not named as a Radiance file
//   -12  a Radiance source with passMode 1 whose work size is below twice the
//        image ("work has %zu bytes allocated, which is less than twice the
//        size of the input image %zu")
//   -400 work null
//   -1   other bad arguments (see details_enhancer_work_size; null statistics;
//        a missing table; an 8- or 16-bit mode with a file source; out of core
//        with an input buffer; a runMode 2 output that reaches floatOffset)
//   -2   unknown mode or srcFormat, bpsOut not 8 or 16
//   -4   no reduced work buffer
//   -9   a word of block 0 that is not finite (kSettingsNotRenderable)
//   r - 100  the Radiance reader failed with r (-300: another size)
//   -150, -151  tempPath1 cannot be created or written (out of core)
//   -304, -305  no solution copy, no keep buffer
//   other negative codes of the gradient stage, the solver or the final pass.
// On failure no image is produced and the content of work is undefined.
int32_t details_enhancer(int32_t mode,                 // 0 RGBE, 1 16-bit, 2 8-bit interleaved
                         const MethodParams* params,   // block 0, then the chained blocks of a region map
                         const uint8_t* regionMap,     // null: none; read by the final pass
                         HdrStats* stats,              // written by the gradient stage, read by the final pass
                         const float* exponentTable,   // 256 floats, 2^(E - 136)
                         const float* linearTable,     // 256 or 65536 floats; modes 1 and 2
                         ImageDesc desc,
                         optimParam opt,               // nbProc, useTempFiles, sourceFile, temp paths, passMode
                         progress_callback progress,   // null: no reports
                         const unsigned char* input,   // null: read sourceFile
                         unsigned char* work);         // details_enhancer_work_size's total bytes

} // namespace tv
