// The multi-resolution blend of exposure fusion: each photo's Laplacian
// levels, weighted by the Gaussian levels of its weight plane, are added
// into one result pyramid, which is then collapsed from the coarsest level
// up with a local-contrast gain and written out at 8 or 16 bits.
//
// Layouts (the geometry of pyramid/levels.h): level 0 is w x h, level l+1
// is (w_l/2 + w_l%2) x (h_l/2 + h_l%2), levels back to back in one buffer,
// offsets counted in samples, channels interleaved.
//  - Photo pyramid: spp channels of unsigned 16-bit samples on the 15-bit
//    scale (0..32767; 8-bit photos x 128, 16-bit photos / 2).
//  - Weight pyramid: one channel of 8- or 16-bit weights (full scale 2^W).
//  - Result pyramid: spp channels of unsigned 16-bit samples. Levels 0..L-1
//    hold detail offset by 32767 and start at 32767; level L holds the
//    blended coarse image and starts at 0 (the caller fills them).
//  - Output: rows of `rowLength` samples, spp samples a pixel.
//
// The expansion of a coarse level (pyramid/laplacian.h) is the same in the
// blend and the collapse; with `wrap` the left and right borders are joined
// in every filter (panoramas closing on themselves).
//
// The plain entries (accumulate_level_laplacian, accumulate_weighted_laplacian,
// collapse_pyramid_level, collapse_pyramid) run on the calling thread; each
// _threaded form splits the rows over up to nThreads threads and gives the
// same bytes.
#pragma once

#include "fusion/fusion_settings.h"

#include "imageio/imageio.h"

#include <cstdint>

namespace tv {

// Adds level l of one photo: for every sample, with v = weight / 2^W in
// single precision and d = photo - expansion of level l+1, result +=
// trunc(float(d) x v), clamped to 0..65535 at each addition (so the order
// of the photos matters at the clamps). Offsets in samples: weightOffset in
// the weight pyramid, fineOffset (level l) and coarseOffset (level l+1) in
// the photo pyramid; the result level lies at fineOffset too. Returns h_l;
// -2 for weight bits other than 8 or 16. Sizes are trusted.
int32_t accumulate_level_laplacian(int32_t wl, int32_t hl,     // level l
                                   int32_t wn, int32_t hn,     // level l+1
                                   int32_t spp, int32_t weightBits, int32_t wrap,
                                   uint64_t weightOffset, uint64_t fineOffset, uint64_t coarseOffset,
                                   const void* weightPyramid, const uint16_t* photoPyramid,
                                   uint16_t* resultPyramid);

// Builds the photo's Gaussian pyramid (levels 1..L by fusion_pyramid_reduce,
// spp channels, the wrap flag) in photoPyramid, whose level 0 is filled on
// entry, adds its levels 0..L-1 with accumulate_level_laplacian and then the
// coarsest level: result_L += trunc(float(photo_L) x v) where that is
// positive, clamped to 65535. Returns the samples added at level L (pixels x
// spp); -1 without weight pyramid or for another bad argument (L < 0, a
// pyramid too deep for w x h: every reduced level needs sides of at least
// 2), -16 for pyramid bits other than 16, -2 for weight bits other than 8
// or 16. On a failure nothing is written.
int32_t accumulate_weighted_laplacian(int32_t L,                   // coarsest level
                                      int32_t w, int32_t h, int32_t spp,
                                      int32_t pyramidBits,         // 16
                                      int32_t weightBits,          // 8 or 16
                                      int32_t wrap,
                                      const void* weightPyramid,   // levels 0..L
                                      uint16_t* photoPyramid,      // level 0 in, levels 0..L out
                                      uint16_t* resultPyramid);    // added to
int32_t accumulate_weighted_laplacian_threaded(int32_t nThreads, int32_t L, int32_t w, int32_t h, int32_t spp,
                                               int32_t pyramidBits, int32_t weightBits, int32_t wrap,
                                               const void* weightPyramid, uint16_t* photoPyramid,
                                               uint16_t* resultPyramid);
// The same for the first photo of a blend, onto a result pyramid that is
// not read: it is taken to hold what the caller would fill it with (32767
// at levels 0..L-1, 0 at level L) and every sample of levels 0..L is
// written, so the fill, a pass over the largest buffer, is not needed.
// Same bytes as the fill followed by accumulate_weighted_laplacian; same
// codes.
int32_t accumulate_weighted_laplacian_first_threaded(int32_t nThreads, int32_t L, int32_t w, int32_t h, int32_t spp,
                                                     int32_t pyramidBits, int32_t weightBits, int32_t wrap,
                                                     const void* weightPyramid, uint16_t* photoPyramid,
                                                     uint16_t* resultPyramid);

// The collapse gain of level l of L levels from the Sharpness setting s8:
// s8 itself when s8 <= 5; above, s8 x (1 + b) at level 0 falling to s8 / (1
// + b) at level L, with b = s8 x 0.08 - 0.4 (s8 = 10, L = 8: 7.692308,
// 8.333333, 9.090909 at levels 7, 6, 5, then 10, 11, 12, 13, 14). With L < 2
// there is no schedule (L/2 would divide by zero): s8.
float collapse_level_gain(float s8, int32_t level, int32_t L);

// The level-dependent variant g' of the detail gain g selected by slot 13
// (variant 1..7; any other variant gives g): level l of L levels, m = L/2,
// R = 1.5 g from level 3L/4, 1.25 g for L/4 < l < m, else g.
//   variant    l < m     l >= m
//      1        g         0
//      2        g         0.2
//      3      1.4 g       0
//      4      1.4 g       0.2
//      5        R         R from level 7L/8, else 0
//      6        R         R from level 7L/8, else min(g, 0.15)
//      7        R         R from level 13L/16, else min(g, 0.15)
float collapse_gain_variant(int32_t variant, int32_t level, int32_t L, float g);

// Slot 13 as a variant number: trunc(slot 13 + 0.5) when that is 1..7, else 0.
int32_t collapse_gain_variant_of(float slot13);

// One detail after the gain: with v = float(levelGain x 0.2), when v > 0,
// g = exp(-4.656897e-7 d^2) (g' of the variant when it is 1..7) and the
// detail becomes trunc(float(d) x v x g + float(d)): d = 1000 at gain 2
// gives 1251; large details are raised less (g < 0.01 from |d| = 3145).
int32_t collapse_detail(int32_t d, float levelGain, int32_t variant, int32_t level, int32_t L);

// Rebuilds level l in place from its detail and the rebuilt level l+1:
// value = clamp(gained detail + expansion, 0, 32767), the gain taken from
// slot 8 (and the variant from slot 13) of the settings. For level 0 it also
// writes each pixel to the output at y x rowLength + x x spp: value >> 7 for
// 8-bit output, value x 2 for 16-bit output, every sample of the pixel (R,
// G, B with three), the first and last exchanged when channelOrder is
// non-zero (B, G, R). Returns h_l (0 when h_l <= 0);
// -16 for pyramid bits other than 16, -2 for output bits other than 8 or 16
// (nothing written). Sizes are trusted.
int32_t collapse_pyramid_level(int32_t level, int32_t L, const MethodParams* settings,
                               int32_t wl, int32_t hl, int32_t wn, int32_t hn, int32_t spp,
                               int32_t outBits,        // 8 or 16
                               int32_t rowLength,      // output row, in samples
                               int32_t channelOrder,   // non-zero: first and last exchanged
                               int32_t pyramidBits,    // 16
                               int32_t wrap,
                               uint64_t fineOffset, uint64_t coarseOffset, // samples
                               uint16_t* resultPyramid,
                               void* output);          // written for level 0 only

// Where the collapse writes the finished image (the output arguments of
// collapse_pyramid).
struct CollapseOutput {
    int32_t bits = 8;         // 8 or 16
    int32_t rowLength = 0;    // samples from one row to the next
    int32_t channelOrder = 0; // non-zero: first and last sample of a pixel exchanged
    void* pixels = nullptr;
};

// Collapses levels L-1 down to 0, setting slot 8 of the settings to each
// level's collapse_level_gain before that level (it ends at the level-0
// value), and writes the image to the output. Returns the sample offset of
// level 1 (the last coarse level read); 0 when L <= 0 (nothing written); -1
// for a bad argument (null buffers, an output row shorter than w x spp, L
// too deep for w x h), -16 for pyramid bits other than 16, -2 for output
// bits other than 8 or 16, -4 when its table of gain factors cannot be
// allocated. On a failure nothing is written.
int32_t collapse_pyramid(MethodParams* settings,   // slot 8 rewritten
                         int32_t L, int32_t w, int32_t h, int32_t spp,
                         int32_t outBits, int32_t pyramidBits,
                         int32_t rowLength,          // samples
                         int32_t channelOrder, int32_t wrap,
                         uint16_t* resultPyramid,    // rebuilt in place
                         void* output);
int32_t collapse_pyramid_threaded(int32_t nThreads, MethodParams* settings, int32_t L, int32_t w, int32_t h,
                                  int32_t spp, int32_t pyramidBits, int32_t wrap, uint16_t* resultPyramid,
                                  const CollapseOutput& out);

// collapse_pyramid_threaded out of place: the blended pyramid is read and
// left as it is, the levels are rebuilt in `rebuilt` (a buffer of the same
// geometry; it may be `blended` itself, the in-place collapse). For callers
// that collapse one blend again with another gain. Same codes.
int32_t collapse_pyramid_into_threaded(int32_t nThreads, MethodParams* settings, int32_t L, int32_t w, int32_t h,
                                       int32_t spp, int32_t pyramidBits, int32_t wrap, const uint16_t* blended,
                                       uint16_t* rebuilt, const CollapseOutput& out);

// ---------------------------------------------------------------------------
// The blend again with other weights. The band-pass levels of a photo
// (level l minus the expansion of level l+1) do not depend on any setting:
// a caller that blends the same photos again (the Step 2 preview) keeps
// them and blends all photos at once, which gives the bytes of
// accumulate_weighted_laplacian run photo by photo from the last photo to
// the first (each sample is added up in that same order).

// Builds the photo's Gaussian levels 1..L in photoPyramid (level 0 filled
// on entry; spp channels, the wrap flag) and writes `bands`, a pyramid of
// the same geometry of signed 16-bit samples: levels 0..L-1 the photo's
// level minus the expansion of its next level (-32767..32767), level L the
// photo's coarsest level. Rows split over up to nThreads threads. Returns
// L; -1 for a bad argument (null buffers, spp < 1, a pyramid too deep).
int32_t photo_band_levels_threaded(int32_t nThreads, int32_t L, int32_t w, int32_t h, int32_t spp, int32_t wrap,
                                   uint16_t* photoPyramid, int16_t* bands);

// The result pyramid of n photos from their band levels and 16-bit weight
// pyramids (levels 0..L, one weight a pixel): every sample starts at 32767
// (levels below L) or 0 (level L) and takes photo n-1 first down to photo 0
// as accumulate_weighted_laplacian adds them. Writes every sample of
// `result` (no fill needed). Rows split over up to nThreads threads.
// Returns L; -1 for a bad argument, -4 when the row scratch cannot be
// allocated (nothing written).
int32_t blend_band_levels_threaded(int32_t nThreads, int32_t L, int32_t w, int32_t h, int32_t spp, int32_t n,
                                   const int16_t* const* bands,            // n photos' band levels
                                   const uint16_t* const* weightPyramids,  // n 16-bit weight pyramids
                                   uint16_t* result);

// Writes a finished level 0 (w x h pixels of spp samples on the 15-bit
// scale, values above 32767 taken as 32767) to the output as the collapse
// writes its last level: value >> 7 for 8-bit output, value x 2 for 16-bit
// output, the first and last sample exchanged when channelOrder is set.
// The fusion engine writes with it when the image is too small for a
// pyramid (L = 0): the result pyramid's only level is then the blended
// image itself. Rows split over up to nThreads threads. Returns h (0 when
// h <= 0); -1 for a bad argument (null buffers, w or spp below 1, a row
// shorter than w x spp), -2 for output bits other than 8 or 16 (nothing
// written).
int32_t write_level0_output(int32_t nThreads, int32_t w, int32_t h, int32_t spp, int32_t outBits,
                            int32_t rowLength,      // output row, in samples
                            int32_t channelOrder,   // non-zero: first and last exchanged
                            const uint16_t* level0, void* output);

} // namespace tv
