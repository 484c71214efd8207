// The second stage of "Fusion/Interior": blends two 8-bit RGB layers into
// the finished image. Layer 0 is the stage-one fusion, layer 1 the lifted
// darkest photo (exposure_fusion.h, interior_layers). On the way it
//  1. measures the dark end factor D and the 98 % point hi98 of layer 0's
//     luminance Y8 = (51 R + 179 G + 25 B) >> 8 and the 95 % point p95 of
//     layer 1's;
//  2. with Highlights (slot 1) below 0 darkens the bright parts of layer 1,
//     d = pow(Y8 / 255, 2^(0.3 s1 + 4)) x (p95 - hi98 + 20) p95 / (hi98 - 20)
//     taken from every sample; with Highlights above 0 brightens layer 0 in
//     L*a*b* (lab_conversions.h), L* += 0.3 pow(Y2 / 255, R) m with the lift
//     luminance Y2 = (19 R + 183 G + 54 B) >> 8;
//  3. weighs each layer by a bell curve over its samples (Highlights shapes
//     them) into 15-bit weights that sum to 32767 or less;
//  4. builds four band pyramids, one per grey key 0, 85, 170, 255: pixels
//     whose lifted colour lies near the key (|R-k| + |G-k| + |B-k| < 307)
//     blend with the band's mean weights, the others with their own;
//  5. fills each level of the output pyramid by interpolating, pixel by
//     pixel, between the two bands whose keys bracket the lifted photo's
//     luminance at that level, and collapses it (bilinear expansion,
//     level_difference.h) into the output.
// Everything after the highlight passes is integer arithmetic on 15-bit
// samples (8-bit x 128) in 16-bit pyramids.
//
// Pyramids: L = trunc(log2 min(w, h)) (pyramid_log2_levels); weight and
// colour pyramids have levels 0..L, band and output pyramids 0..L-1 (the
// top L-1 Gaussian, the others Laplacian). P = pyramid_buffer_size(w, h).
//
// Buffers (the caller's):
//  - layers: 2 x w x h x 3 bytes, layer 0 then layer 1, rows packed;
//    changed in place by the highlight passes.
//  - pyramid scratch: 3 x P 16-bit values or null (then allocated); its
//    content on entry does not matter.
//  - output: at least 3 x P x 2 bytes (2-byte aligned). It holds the two
//    8-bit colour pyramids during the stage and the image at the end, jMax
//    rows of rowOut samples at bpsOut bits; samples of a row beyond w x 3
//    keep what the colour pyramids left there.
// Scratch (allocated, freed before returning): the weight pyramids (4 P
// bytes), the level scratch (6 w h bytes) and one band pyramid per enabled
// band (6 P bytes each).
//
// Threads: T = options.nbProc (0 when useTempFiles is set), at most 32.
// The band pyramids run one band a thread, in batches of up to T bands (a
// band whose thread cannot be started is built on the calling thread); the
// level blend, the highlight passes, the weights, the reduces and the
// collapse split rows by engine_thread_count. The single-precision sums of
// the band analysis run a band a thread, each in pixel order: the bytes do
// not depend on T.
//
// Progress: through report_progress on the calling thread: 0.4 + 0.3 x
// (bands done) / 4 over the band pyramids, 0.7 + 0.28 l / L after level l of
// the level blend, 0.98 at its end.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <cstdint>

namespace tv {

// Slots of the settings block read by the second stage beyond Highlights
// (slot 1). Only slot 10 and 18 are set by the engine; 14, 16 and 17 stay 0
// in every call but are honoured.
inline constexpr int kInteriorClashSlot = 14;       // above 70: clash reduction of layer 1's weights
inline constexpr int kInteriorGhostWeightsSlot = 16; // exactly 1: base weights from the ghost mask
inline constexpr int kInteriorCurveFamilySlot = 17;  // above 0: the second family of weight curves

// The four grey-level bands.
inline constexpr int kInteriorBands = 4;

struct InteriorBand {
    int32_t key = 0;            // 0, 85, 170, 255
    int16_t layer1Weight = -1;  // mean weight of layer 1; -1: disabled
    int16_t layer0Weight = -1;  // mean weight of layer 0; -1: disabled
    int64_t planeOffset = 0;    // samples from the start of the band pyramids
};

struct InteriorBandTable {
    InteriorBand band[kInteriorBands];
    int32_t enabled = 0; // N, the enabled bands
};

// One run of the second stage. Returns 1 (also when no band is enabled: the
// shorter side is 7 pixels or less, fewer than two levels, a negative slot
// 10, or a lifted photo whose luminance misses every band window; the
// output is then layer 0 after the highlight passes, written as 8-bit
// copy or v x 256); -1 for a bad argument (layer count other than 2, null
// layers, settings or output, sizes below 1, rowOut below 3 w, a
// misaligned output or pyramid scratch, bgrOrder other than 0, a non-zero
// work area), -2 for spp other than 3 or bpsOut other than 8 or 16, -4
// when a buffer cannot be had, a negative result of the ghost-mask weights
// (slot 16 = 1) passed on. An argument refusal writes nothing; a later
// failure leaves layers and output undefined.
int32_t interior_second_stage(int32_t layerCount,             // 2
                              progress_callback progress,     // may be null
                              const MethodParams* settings,   // slots 1, 10, 14, 16, 17, 18
                              int32_t wrap,                   // non-zero: left and right borders joined
                              uint8_t* layers,                // 2 x w x h x 3 bytes, changed in place
                              ImageDesc desc,                 // iMax, jMax, spp, bpsOut, rowOut, bgrOrder
                              optimParam options,             // nbProc, useTempFiles
                              const uint8_t* ghostMask,       // read only when slot 16 is 1
                              int16_t* pyramidScratch,        // null or 3 x P values
                              uint64_t workSize,              // 0
                              uint8_t* workArea,              // null
                              uint8_t* output);               // 3 x P x 2 bytes

// The band analysis: for levels 0..top-1 of the colour pyramids (8-bit,
// layer 0 at colourPyramids, layer 1 at colourPyramids + 3 x P) and of the
// weight pyramids (plane 0 for layer 0, plane 1 at weightPyramids + P),
// the pixels whose layer-1 Y8 lies strictly within 10 of a key. Level
// `decidingLevel` (0) enables a band with at least two such pixels and
// gives it that level's mean weights; the final weights are the truncated
// means over the levels above it that had two or more. Each band's sums
// are formed in single precision in pixel order (one band a thread, up to
// four). levelScratch: w x h bytes (the pixels' bands). Returns N.
int32_t interior_band_weights(int32_t top, int32_t w, int32_t h, int32_t spp, uint8_t* levelScratch,
                              const uint16_t* weightPyramids, const uint8_t* colourPyramids, int32_t decidingLevel,
                              InteriorBandTable* table, int32_t nThreads = 1);

// One band pyramid in `plane` (3 x P values): level 0 is (c0 x 128 x W0 +
// c1 x 128 x W1) >> 15 (32767 from 2^30 up) with the band's weights where
// layer 1 lies within 307 of the key and the pixel's own base weights
// elsewhere; levels 1..top by pyramid_reduce16, each finer level then
// replaced by its difference from the expansion. Returns top, 0 when top <
// 1 (level 0 only). nThreads splits the rows of its passes.
int32_t interior_band_pyramid(int32_t top, int32_t wrap, const uint16_t* weightPyramids, const uint8_t* layers,
                              int32_t key, const ImageDesc& desc, int32_t layer1Weight, int32_t layer0Weight,
                              int16_t* plane, int32_t nThreads = 1);

// Level l (wl x hl) of the output pyramid from the band pyramids: rows
// split by engine_thread_count over options.nbProc threads, each running
// interior_level_rows. levelLayers[k] is level l of layer k's colour
// pyramid; levelOffset is level l's sample offset in a band plane. Returns
// hl.
int32_t interior_level_blend(int32_t wl, int32_t hl, int32_t level, const MethodParams* settings,
                             int64_t levelOffset, const uint8_t* const* levelLayers, const ImageDesc& desc,
                             const optimParam& options, const int32_t* keys, const int64_t* planeOffsets,
                             const int16_t* bands, int16_t* outLevel);

// Rows [first, end) of interior_level_blend: g = (6528 R + 22912 G + 3200
// B) >> 15 (= Y8) of layer slot 18 (1; any value above 1 reads layer 1),
// the bands h and u that bracket g, m = (key_u - g) / (key_u - key_h) in
// single (1 when the keys coincide) and out = trunc(A_u (1 - m) +
// single(A_h m)) in double.
void interior_level_rows(int32_t wl, int32_t hl, int32_t first, int32_t end, const MethodParams* settings,
                         int32_t spp, int64_t levelOffset, const uint8_t* const* levelLayers, const int32_t* keys,
                         const int64_t* planeOffsets, const int16_t* bands, int16_t* outLevel);

// The weight curves over the sample value of layer 0 (c0) and layer 1
// (c1), 256 entries each, a = (i - 128) / 128, from Highlights s1 and the
// curve family (slot 17); s1 is clamped to [-14, 13] for the curve widths
// (beyond, a width would reach 0 or below), the logistic cut-off of c1
// takes it as it is. With s1 = 0: c0 = exp(-2 a^2), c1 = exp(-3 a^2). An
// entry that is not a finite number is 0.
void interior_weight_curves(float s1, float curveFamily, float* c0, float* c1);

} // namespace tv
