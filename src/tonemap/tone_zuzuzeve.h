// The Daza Zuzuzeve (method code 4) as the fronts call it: the imaging
// core's renderer (cpp_tm_zuzuzeve) wrapped in a two-pass scheme for large
// images, the kept-result protocol of runMode (settings word 19) and the
// shared colour stage (final_color_pass with method code 4).
//
// Two passes: the renderer's statistics stage (its black and white levels,
// settings words 17 and 18) costs in proportion to the image. For an image
// whose long side L is above 2048 (2048 itself is one pass) the levels are
// measured on a zero-filled copy reduced by imageio's resampler to a long
// side of 1024 and a short side of trunc(float(S) x 1024 / float(L)), never
// below 2 (the resampler needs two of each), then the full image is
// rendered with passMode 1 and those levels. The copy is rendered as a size
// of the photo the image shows (options.photo, else the image itself), so
// its grid is widened as the full render's is.
//
// passMode (optimParam): 0 as above; 1 no statistics run (the renderer takes
// words 17 and 18 when word 18 > 0 and word 18 >= word 17, else measures);
// 9 the statistics run only (reduced when L > 2048, else on the source
// itself), returning 9 with the output untouched.
//
// Kept result (optional, jMax x rowOut bytes, 8-bit output only):
//  - runMode 1: the kept 8-bit render is copied to the output and only the
//    colour stage runs;
//  - runMode 2: after the render and before the colour stage the 8-bit
//    output is copied to the kept buffer.
// A 16-bit output neither keeps nor reuses (a kept result is 8-bit).
//
// Source: 8- or 16-bit interleaved rows of rowIn samples, or RgbePlanarRows
// (bpsIn 32). Output: bpsOut 8 or 16, jMax rows of rowOut samples.
//
// Threads: the renderer and the colour stage spread their rows over nbProc
// threads (at least 1) created and joined within their calls; the
// resampler runs on the calling thread. No progress is reported.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>
#include <cstdio>

namespace tv {

// Returns 1 when the image was rendered and coloured; 9 for passMode 9.
// Failures: -1 null settings, source or output, sizes below 1, rows shorter
// than iMax x spp; -2 bpsIn not 8, 16 or 32, bpsOut not 8 or 16; -4 no
// memory for the reduced copy; otherwise the negative code of the renderer
// (then the output is untouched and the colour stage does not run) or of
// the colour stage. Settings words 17 and 18 may hold levels measured by a
// statistics run that came before a failure.
int32_t tone_zuzuzeve(int32_t colourSpace,      // renderer's: 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB
                      float* settings,          // 60 words of method code 4 (x (1 + chain) with a region map)
                      const uint8_t* regionMap, // null: none; for the colour stage
                      uint8_t* keptResult,      // null, or jMax x rowOut bytes
                      const void* source, void* output, ImageDesc desc, optimParam options);

// tone_zuzuzeve for a preview that keeps a renderer session (zuzuzeve.h)
// between renders of one source: a single-pass image (long side up to 2048,
// passMode 0, no kept result) renders through the session, which reruns
// only the stages whose settings changed; anything else renders as
// tone_zuzuzeve does. sameInput: the source holds the bytes of the
// session's last render. The same results and bytes as tone_zuzuzeve.
int32_t tone_zuzuzeve_in_session(ZuzuzeveSession* session, bool sameInput, int32_t colourSpace, float* settings,
                                 const uint8_t* regionMap, const void* source, void* output, ImageDesc desc,
                                 optimParam options);

// The reduced size of the statistics run for a width x height image: the
// long side 1024, the short side trunc(float(short) x 1024 / float(long)),
// at least 2. Only meaningful for a long side above 2048.
void zuzuzeve_statistics_size(int32_t width, int32_t height, int32_t* reducedWidth, int32_t* reducedHeight);

// Routines of this module that nothing in the application calls.

// v = pow(a x 0.01, p) x 200000 in double; its integer part, plus 1 when
// the fraction is above 0.5.
int32_t scaled_power_int(int32_t a, double p);
// v = pow(a x 0.1, p) x 100 in double, made an integer the same way.
int32_t scaled_power_float(float a, double p);
// zq_io_read_rgbe with width size[0] and height size[1]; -1 for a null size.
int32_t read_rgbe_with_size(const char* path, const int32_t size[2], unsigned char* output);
// Sets words 0-8 and 31-35 of a 36-word record to 0 (nothing for null).
void clear_record_words(int32_t* record);
// Eight bytes, most significant first, as one 64-bit integer; -1 when the
// stream is null or ends before the eighth byte.
int64_t read_be64(std::FILE* stream);

} // namespace tv
