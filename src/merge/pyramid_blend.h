// Laplacian-pyramid blending of N images with one weight map each, the weight
// maps made from 1-bit masks. Deghosting uses it to fill the ghost areas of a
// merged HDR image from single photos: images 0 to N-2 are the photos, each
// with a mask plane marking where it is to be used, and image N-1 is the HDR
// image, which takes the complement of the other weights. Blending in the
// band-pass domain hides the seams. The weight planes, the Gaussian levels
// and the weighted accumulation of Laplacian levels come from the pyramid
// library (pyramid/pyramid.h), which exposure fusion shares.
//
// Layouts:
//  - Masks: planes of 1 bit a pixel, plane k from bit k x width x height,
//    row-major, most significant bit first (the ghostMask order).
//  - Weights: planes of width x height unsigned samples of W = 8 or 16 bits;
//    M = 2^W - 1 is full weight.
//  - Pyramids: level l+1 is (w/2 + w%2) x (h/2 + h%2); the levels of one
//    pyramid lie one after another, offsets counted in samples.
//  - Working scale: every image is brought to unsigned 16-bit samples in
//    0..32767 (the 15-bit scale) before blending; the accumulator holds the
//    band-pass levels offset by 32767 and the low-pass level without offset.
//  - Statistics record: 3 floats, smallest positive, largest and mean
//    luminance Y = 0.2 R + 0.7 G + 0.1 B, in units of 256 x radiance.
//
// All functions run on the calling thread as far as the caller can tell; the
// row passes of merge_pyramid_blend are split over threads created and joined
// within the call and the result does not depend on the thread count.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>
#include <cstdio>

namespace tv {

// Pixels of a photo that the blend takes as values instead of through the
// photo's codes (input bits 32): `count` pixel indices, ascending, and three
// values each (R, G, B) on the HDR image's scale, where a code c of the
// photo stands for (c / 256)^2.2 x 256 / exposure. Where a photo filling a
// ghost area clips, the merge object gives the values of the photos that
// record the scene there (ghost_fill.h).
struct SlotFill {
    uint64_t count = 0;
    const uint32_t* pixels = nullptr;
    const float* rgb = nullptr;
};

// Blends N images by their masks. Input bits 32 (the deghosting case):
// images 0..N-2 are interleaved 8-bit photos of spp samples, image N-1 an
// RgbePlanarRows image at byte offset (N-1) x width x height x spp; exposures
// (N-1 finite positive floats, larger = brighter) relate the photos to the
// HDR image; output bits and accumulator bits must both be 32 (which selects
// the 16-bit accumulator of this path). Input bits 8 or 16: N interleaved
// photos of that depth, accumulator bits 16.
//
// params (60 floats): word 0 > 0 blurs the weights with radius 30, else 10
// (input bits 32: see deghost_feather_radius); word 1 > 0 drops one pyramid
// level; words 3 to 6 are colour options of
// 16-bit output. The pyramid size S (pixels) must cover the levels used (the
// sum over a pyramid of trunc(log2(min side)) levels always does).
//
// output: the result, and before that working space, so it must hold
// 4 x spp x S bytes (32-bit output) or the larger of 2 x spp x S bytes and
// the output rows (8/16-bit output). The image pyramids' levels 1..L lie at
// their offsets; level 0 is never stored (its rows are made from the stack
// as they are needed), and its place holds the weights when they fit (N = 2
// with spp 3); with 32-bit output the upper half holds the accumulator.
// What does not fit comes from large blocks (large_blocks.h). Result bytes:
// width x height x 4 of RgbePlanarRows (32), or rows of rowOut samples
// (rowOut <= 0: width x spp) in the channel order chosen by bgrOrder.
//
// Input bits 32: the 15-bit scale spans the HDR image's luminance range,
// widened to the luminance of the photo pixels that have weight (on the HDR
// image's scale through their exposures), so that a photo filling a ghost
// area keeps its own darkest and brightest values. Without the widening a
// dark object moving past came out no darker than its faded image in the
// merge, which sets the merge's floor. With no mask bit set the range is
// the HDR image's own.
//
// fills (input bits 32, null for none): one per photo, the pixels of that
// photo given as values (SlotFill); they count in the widened range too.
//
// A base HDR image that is black or empty (its smallest luminance not below
// its largest) has nothing to blend into: it is copied to the output
// unchanged and its measured statistics are returned.
//
// opt: nbProc > 0 caps the threads (else the processor count); useTempFiles
// with tempPath0, tempPath1 and tempPath2 all set and 8/16-bit input with
// N > 2 or 16 bits moves the image stack, the weight planes and the weight
// pyramid to those scratch files (the image stack buffer is then reused as
// accumulator and is overwritten). sourceFile is never touched. When a file
// cannot be opened or written the merge runs in memory.
//
// Returns a value above 0 on success; 0 when the image is too small for a
// pyramid level (output untouched); -5 an unsupported pair of input and output
// bits (16 in, 8 out included); -2 input 32 without output and accumulator 32,
// weight bits not 8 or 16, or a short write to a scratch file; -16 an
// accumulator other than 16 bits with 8/16-bit input; -1 a bad argument (null
// buffers, N < 1, negative sizes, spp out of range, S too small, bad
// exposures); -3 a failed read from a scratch file; -4 out of memory.
int32_t merge_pyramid_blend(progress_callback progress,   // null: no reports
                            const float* params,          // 60 floats
                            int32_t n,                    // images N
                            int32_t width,
                            int32_t height,
                            int32_t rowOut,               // samples; 8/16-bit output only
                            float unused,                 // not read
                            optimParam opt,               // see above
                            int32_t bgrOrder,             // 8/16-bit output: non-zero B, G, R
                            int32_t spp,                  // samples per pixel (3)
                            int32_t bpsIn,                // 8, 16 or 32
                            int32_t bpsOut,               // 8, 16 or 32
                            int32_t weightBits,           // W: 8 or 16
                            int32_t accBits,              // 32 with 32-bit input, else 16
                            int64_t pyramidSize,          // S, pixels
                            int32_t edgeFlag,             // wrap flag for pyramid_reduce
                            const float* exposures,       // N-1 floats (32-bit input)
                            void* images,                 // the image stack
                            const int32_t* indexFixedExpo, // not read
                            const unsigned char* masks,   // N-1 mask planes (null when N = 1)
                            float* stats,                 // 3 floats, in and out
                            void* output,
                            const SlotFill* fills = nullptr); // N-1 (input bits 32) or null

// How photos fill ghost areas (input bits 32). A photo takes full weight on
// its whole mask: its weights are the mask grown by the radius r and then
// box-blurred by r, so they fall from full at the mask's edge to nothing 2r
// beyond it. r is deghost_feather_radius, 30 pixels on a 6000-pixel long
// side (10 when params word 0 is not above 0) and in proportion to the long
// side, so that a preview merged from reduced photos is a reduced copy of
// the full-size result. The blend keeps only the levels whose samples lie
// closer than 2r (deghost_blend_levels), so that no level reaches across
// the mask further than the feather does. Where weights of several photos
// overlap they are scaled down to full weight in all.
// Weights blurred across the mask's edge (30 pixels at every size) and
// levels down to a sample for 64 to 256 pixels left a haze of the merge's
// object inside the mask (x1.12-1.24 on the test kit's flat backdrop, and
// x1.18 at preview size where the full-size result had x1.10) and a wide
// dark ring around it (-3 to -5 %); now x1.00 and within 0.15 %.
int32_t deghost_feather_radius(int32_t width, int32_t height, bool strong);
// The largest level count L, at least 1, with 2^L < 2 x radius.
int32_t deghost_blend_levels(int32_t radius);
// How far from a mask bit a photo's pixels still reach the blended result:
// the feather's 2r and four samples of the coarsest level kept (each level's
// reduction reads its neighbours, and the coarsest one's weights reach a
// sample beyond the feather).
int32_t deghost_blend_reach(int32_t width, int32_t height, bool strong);

// Adds one image's weighted Laplacian pyramid into the accumulator. The
// image's level 0 (spp interleaved 16-bit samples on the 15-bit scale) is at
// the start of imagePyramid, which gets levels 1..L built in it. Weights come
// from weightPyramid (W bits, levels 0..L) or, when that is null, level by
// level from weightFile (read at its current position into fileBuffer, which
// holds level 0's samples). Returns the sample count of level L x spp; -1
// without weight pyramid and file; -16 for accumulator bits other than 16;
// -3 when a weight level cannot be read.
int32_t accumulate_image_pyramid(int32_t levels, int32_t width, int32_t height, int32_t spp, int32_t unused,
                                 int32_t accBits, int32_t weightBits, int32_t edgeFlag,
                                 const void* weightPyramid, std::FILE* weightFile, void* fileBuffer,
                                 uint16_t* imagePyramid, uint16_t* accumulator);

// level[l] = clamp(level[l] + expand(level[l+1]) - 32767, 0, 65535): undoes
// one band-pass level. Returns h; -16 for bits other than 16.
int32_t expand_add_level(int32_t w, int32_t h, int32_t wn, int32_t hn, int32_t spp, int32_t bits,
                         uint16_t* level, const uint16_t* next);

// Collapses the accumulator (levels 0..L) and writes the output with
// pyramid_blend_output's rules: levels 1..L-1 are collapsed in place, level
// 0 row by row into the output (it keeps its band-pass values). Returns the
// sample offset of level L (above 0); 0 when L < 1 (nothing written); -16
// for accumulator bits other than 16; -4 out of memory.
int32_t collapse_blend_pyramid(const float* params, int32_t levels, int32_t width, int32_t height, int32_t spp,
                               int32_t bpsOut, int32_t accBits, int32_t rowOut, int32_t bgrOrder, int32_t unused,
                               uint16_t* accumulator, float* stats, void* output);

// Writes the blended level 0 (15-bit scale, 16-bit samples): 32 bits as
// RgbePlanarRows, q = max(0, min + (s / 32768)^2.2 x (max - min)) from the
// incoming statistics (range 1 when min is not below max), with the result's
// statistics written back and a post-pass that greys pixels whose exponent
// byte is 255 (grey of the largest Y) or 0 (grey of the smallest positive Y;
// left black when the image has none); 8 bits as s >> 7; 16 bits as 2 s with
// the colour options of params words 3 to 6. Returns the height; with a
// height below 1 the statistics become {1e9, 0, 0}.
int32_t pyramid_blend_output(const float* params, int32_t width, int32_t height, int32_t spp, int32_t bpsOut,
                             int32_t rowOut, int32_t bgrOrder, const uint16_t* level0, float* stats, void* output);

} // namespace tv
