// The Contrast Optimizer in 16-bit fixed point, for 8-bit photos: the same
// stages as contrast_optimizer.h (log luminance, Gaussian pyramid, class
// pyramids, per-coefficient combination, collapse, exponential,
// normalisation, colour stage) with every sample a signed 16-bit integer and
// the lum16 pyramid kernels (lum_pyramid.h). Nothing in the application
// renders through it; it is kept beside the float operator as a compact
// member of the family (half the memory) and tested against it.
//
// Where it differs from the float operator:
//  - Log luminance: 5913 units a natural-log unit, so the luminance range
//    1/255 .. 255 of an 8-bit photo spans -32767 .. 32767: (int)(ln(Y) x 5913
//    + 0.5), clamped, with the linearisation's darkest entry raised to 1/255
//    (a black pixel has the log value of luminance 1/255, not 0).
//  - Classes: always four, 4351 units (0.7358 log units) apart, without the
//    coverage search (fewer for a level of almost no contrast); words 10, 3
//    and 4 (class mode, WhiteClip, BlackClip) are set to 0, so the
//    normalisation never clips; word 18 is measured as the float operator
//    measures it.
//  - Remapping in integers: band sigma = (int)(sigma0 x 5913 / (word 5 + 1)),
//    slope q = (int)(m x 32768), x outside the band becomes
//    (edge x (32768 - q) + x q) >> 15, saturated to +-32767. Class planes hold
//    the details unscaled. Direct coefficients never wrap.
//  - Collapse: each sum saturated to 0 .. 32767 (log values below 0, very
//    dark pixels, become 0); exponential v' = min((int)exp(v / 5913), 32767);
//    normalisation in place on pyramid level 0 to 0 .. 32767 between the
//    darkest (at least 0) and brightest value.
//  - Colour stage: contrast_optimizer_color_fixed.
//  - Work data: pyramid_buffer_size(w, h) 16-bit values (the pyramid); after
//    any run given work data its first w x h values hold the normalised
//    luminance, and a reuse call renders only the colour stage from them.
//  - Diagnostic traces of the coefficient combination on the standard error
//    stream: for each level the first four direct coefficients whose window
//    needed a pyramid and the first seven interpolated coefficients that
//    differ from their plain value (they never change a result).
//
// Work area in the output block: from contrast_optimizer_fixed_work_offset,
// [A: 2wh][B: 2N][Z: 2N] bytes (N = contrast_optimizer_pyramid_size), each
// slot used when the area reaches its end.
//
// Threads, progress (base 0.05) and the words written back (5, 7, 10, 11, 18,
// and 3, 4 cleared) as the float operator, when the image is made.
//
// Returns the colour stage's rows of its last band; -1 bad argument; -2
// bpsIn not 8 (a 16-bit photo would render from a constant log luminance:
// black) or bpsOut not 8 or 16; -4 out of memory; -102 an image without
// pixels. On failure the output and the settings are untouched.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstddef>
#include <cstdint>

namespace tv {

int contrast_optimizer_fixed(progress_callback progress, // null: no reports
                             float* settings,            // 60 floats, the caller's private copy
                             int reuse,                  // non-zero with work data: colour stage only
                             int16_t* workData,          // null, or pyramid_buffer_size(w, h) values
                             const uint8_t* source,      // 8-bit interleaved samples
                             size_t workBytes,           // work area behind the image in the output block
                             ImageDesc desc, optimParam options,
                             void* output);

// 2wh + 4N bytes. Returns 1; -1 for a null count or sizes below 1.
int contrast_optimizer_fixed_work_size(int nThreads, // not used
                                       size_t* bytes, ImageDesc desc);

// The log luminance of an 8-bit photo as the operator starts from: w x h
// values into out. Returns jMax; -1 bad argument; -2 bpsIn not 8.
int log_luminance_image_fixed(ImageDesc desc, const uint8_t* source, int16_t* out, int nThreads);

// max(2wh, wh x spp x bpsOut / 8) bytes, rounded up to a multiple of 2.
size_t contrast_optimizer_fixed_work_offset(ImageDesc desc);

} // namespace tv
