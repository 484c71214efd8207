// The Contrast Optimizer (method code 3): local Laplacian filtering of the
// natural-log luminance of an HDR image, then the colour stage
// (contrast_optimizer_color.h) into an 8- or 16-bit image.
//
// The log luminance gets a Gaussian pyramid (lum_pyramid.h), top =
// lum_pyramid_top(w, h) detail levels 0..top and a residual top + 1. Each
// detail coefficient is replaced by the one the same position would have if
// the whole image were first remapped around the local Gaussian value G:
// differences within the band [G - sigma, G + sigma] stay, larger ones are
// compressed by the slope m. For speed, up to eight class pyramids are built
// in advance, remapped around evenly spaced luminances (the classes) and
// held as 16-bit planes; a coefficient whose G lies between two classes is
// interpolated from them, any other is computed directly from a remapped
// window of the image around it (and keeps its plain value when nothing in
// the window lies outside the band). The pyramid is then collapsed,
// exponentiated and normalised with the black and white clips.
//
// Settings words (the caller's private copy; the engine writes 5, 7, 10, 11
// and 18 back when it succeeds):
//   0 Strength: slope beta = 0.9 - 0.007 Strength below 50, else
//     1.1 - 0.011 Strength (0.55 at 50, 0 at 100);
//   1 ToneCompression: band half-width sigma0 = 0.92 - 0.05 ToneCompression
//     above 0, else 0.92 - 0.1 ToneCompression; class mode (word 10) 4 below
//     0, 2 below 2, else 0, the classes 0.46 + 0.092 x mode log units apart;
//   2 LightingEffect: with f = k/top, level k's band is sigma0 / (word 5 + 1)
//     and its slope beta / (word 7 + 1) (limited to 0..1), word 5 =
//     LightingEffect x f^5 x 0.015, word 7 = (2^(0.04 LightingEffect) - 1) x f^5;
//   3 WhiteClip, 4 BlackClip: percentages of pixels clipped by the normalisation;
//   10 on entry: negative disables the classes (every coefficient direct);
//     written: the class mode, or -1 when no class could be placed;
//   11 written: the largest plain detail of level 0 (the planes' scale);
//   15 IsPano360: non-zero (as an integer) joins the left and right borders;
//   18 written: the dynamic range measured on level 1 (3 % to 99.95 %, natural
//     log units, 2.5..8.5), which sets the colour stage's gamma; unchanged when
//     the classes are disabled or the image has one detail level;
//   19 runMode: 2 keeps the normalised luminance in the work data;
//   8, 9, 12, 13, 21-48, 56, 57: the colour stage's.
//
// Source: RgbePlanarRows when bpsIn is 32 (luminance of the mantissas times
// 2^(E - 136)), else 8- or 16-bit interleaved samples, rows of rowIn, red at
// sample 0 and blue at spp - 1 (swapped by bgrOrder), linearised as
// (i/max)^2.2 x max. A pixel of luminance 0 gets the log value 0. Output:
// bpsOut 8 or 16, rows of rowOut samples.
//
// Memory: the run needs a luminance image A (4wh bytes), the pyramid B and a
// scratch pyramid Z (4N bytes each, N = contrast_optimizer_pyramid_size), the
// details of the coarser levels (about wh bytes), the class planes (2N bytes
// a class) and per-thread scratch. A caller can lend A, B and Z: a work area
// of workBytes behind the image in the output block, starting
// contrast_optimizer_work_offset bytes in, laid out [A][B][Z]
// (contrast_optimizer_work_size bytes); or work data of at least
// pyramid_buffer_size(w, h) floats, which then holds B (and Z follows A in
// the work area). A buffer is taken from the work area only
// when the area reaches the end of its slot; everything else is allocated
// for the run (so is all of it when the output block is not aligned for
// floats), the image-sized buffers as large blocks (large_blocks.h) that a
// later run finds already touched. The output image itself is written only
// by the colour stage.
//
// Work data and reuse (the Step 2 preview): after a successful run with word
// 19 = 2 and work data, the first w x h floats of the work data hold the
// normalised luminance. A later call with a non-zero reuse flag and that work
// data renders only the colour stage from it: valid for the same source and
// size with equal words 0-4 and 15 and word 18 as the first run wrote it;
// words 8, 9, 12, 13 and 21-48 may differ. A reuse flag without work data
// makes a plain run.
//
// Threads: nbProc (1..32; useTempFiles non-zero runs everything on the
// calling thread). With LightingEffect above 0 each level of each class
// pyramid is a build of its own, which the threads take from a queue;
// without it the classes are built in batches of one thread a class, each
// build's reductions banded over the threads its batch leaves. The
// combination of the detail coefficients takes short runs of rows (single
// coefficients on the coarse levels) from a queue; the reductions, the
// collapse and the colour stage split their rows over threads. All are
// created and joined within the call; a thread that cannot be created has
// its share run on the calling thread. The image does not depend on the
// thread count.
//
// Progress, with a callback, on the calling thread: the base (0.05, or 0.03
// with the classes disabled), then the class builds (0.5 with LightingEffect
// above 0, else 0.2; none when disabled) and the levels (0.3, 0.4 or 0.8),
// then the colour stage's reports toward 1. A reuse call starts from 0.
//
// Returns the colour stage's rows of its last band; -1 bad argument (null
// settings, source or output, rows shorter than iMax x spp); -2 bpsIn not 8, 16 or
// 32 or bpsOut not 8 or 16; -4 out of memory; -9 a settings word that is not
// finite; -101 a normalisation whose
// darkest luminance is not >= 0; -102 an image without pixels (iMax or jMax
// below 1) or whose brightest luminance is not >= 0. On failure the output
// and the settings are untouched (a work area or work data may hold scratch).
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstddef>
#include <cstdint>

namespace tv {

int contrast_optimizer(progress_callback progress, // null: no reports
                       float* settings,            // 60 floats, the caller's private copy
                       const uint8_t* regionMap,   // accepted, not used
                       int reuse,                  // non-zero with work data: colour stage only
                       float* workData,            // null, or pyramid_buffer_size(w, h) floats
                       const void* source,
                       ImageDesc desc, optimParam options,
                       size_t workBytes,           // work area behind the image in the output block; 0 none
                       void* output);

// The work area that lets a run allocate nothing large itself:
// 4wh + 8N bytes. Returns 1; -1 for a null count or sizes below 1.
int contrast_optimizer_work_size(int nThreads, // not used
                                 size_t* bytes, ImageDesc desc);

// Floats of one pyramid of the run: pyramid_buffer_size(w, h), or the exact
// size of the levels 0 .. top + 1 where that is larger (images of a few
// pixels, 5 x 5 among them, whose levels need one or two more).
uint64_t contrast_optimizer_pyramid_size(int32_t width, int32_t height);

// Where the work area starts in the output block: max(4wh, wh x spp x
// bpsOut / 8) bytes, rounded up to a multiple of 4 so the area holds floats.
size_t contrast_optimizer_work_offset(ImageDesc desc);

} // namespace tv
