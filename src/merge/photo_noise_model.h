// The settings that steer the photo denoiser (photo_noise_reduction.h), the
// measurement of one photo's noise level, and the values the denoiser's
// passes read, derived from the settings.
//
// Scale: every level, width and brightness here is on the 0..255 scale of
// 8-bit samples; 16-bit photos are measured through their high bytes.
//
// One noise_model is prepared per photo: init_noise_model writes the
// defaults, estimate_noise_model replaces the measured fields, and
// noise_model_to_thresholds turns the record into a NoiseThresholds record
// that the caller owns and hands to the passes. Nothing is kept between
// calls, so two photos may be denoised at the same time with different
// models (a preview and the full-resolution worker).
//
// Everything here runs on the calling thread. Return codes: 1 or a level for
// success; -1 bad argument; -2 nothing to measure; -3 no spread of
// brightness to measure against; -4 out of memory. A failure leaves the model
// unchanged.
#pragma once

#include <cstdint>

namespace tv {

// 21 single-precision settings, in this order (never reorder: the record is
// 84 bytes wherever it is kept).
struct noise_model {
    // Measured noise level (set by the estimate). On entry to the estimate a
    // value in 0.5..1.5 inclusive is a strength factor instead: the measured
    // level is multiplied by 2^(2s - 2), so 0.5 halves and 1.5 doubles it.
    float noise_level;
    // Share of the smoothing width left for a white pixel: the width falls
    // linearly with brightness from the full width (black) to this share.
    float white_threshold_share;
    float threshold_factor[4];   // factor on the smoothing width of pyramid level 0..3
    float source_luma_share;     // source luminance kept where the denoised one is used fully
    // Weight of the source colour differences in the final recombination (the
    // denoised ones get 1 minus it); negative pushes colour past the denoised
    // values, away from the source. Set by the estimate.
    float source_chroma_share;
    float blend_gain[4];         // gain on the smoothing blend factor of level 0..3
    float detail_scale;          // common scale of the luminance detail gains
    float detail_gain[4];        // luminance detail gain of level 0..3
    // Denoised brightness up to which the denoised luminance is used fully, and
    // the width of the ramp above it over which it fades out (both set by the
    // estimate: 100 and 2 x level + 45, at most 155).
    float luma_fade_start;
    float luma_fade_width;
    float chroma_detail_gain;    // colour-difference detail gain, every level
    float reserved;              // not read
};
static_assert(sizeof(noise_model) == 21 * sizeof(float), "noise_model is 21 floats");

// The default level: a clean daylight photo measures about this much.
inline constexpr float kDefaultNoiseLevel = 46.4801f;

// What the denoiser's passes read, indexed by pyramid level where it varies.
// With base = 1.5 x noise_level (0.000015 for a level of 0.00001 or less) and
// e = 0.125 x detail_scale:
//   smooth_width  base x threshold_factor[0], then 0.5, 0.25, 0.125 x base
//                 x threshold_factor[l]
//   detail_gain   e x detail_gain[0], then 2e x detail_gain[l] (double
//                 product, stored as float)
//   bright_attenuation  1 - white_threshold_share, limited to 0..0.99
//   fade_*        the ramp from fade_start to fade_end, value
//                 fade_offset + fade_slope x brightness in between
struct NoiseThresholds {
    float smooth_width[4];
    float blend_gain[4];
    float detail_gain[4];
    float bright_attenuation;
    float chroma_detail_gain;     // 0.125 x the model's
    float fade_start;
    float fade_end;
    float fade_slope;             // -1 / luma_fade_width
    float fade_offset;            // 1 - fade_slope x fade_start
    float denoised_luma_share;    // 1 - source_luma_share
    float denoised_chroma_weight; // 1 - source_chroma_share
};

// Writes the 21 defaults: level 46.4801, white share 0.2, factors and gains
// 1, source luma share 0.3, source chroma share -0.204229, detail scale 0.2,
// fade 100 + 137.96, chroma detail gain 0.2, reserved 1. Returns 1; -1 for a
// null model.
int32_t init_noise_model(noise_model* model);

// The fallback after a failed estimate: keeps the entry noise_level s, writes
// the defaults, and when s is a strength factor (0.5..1.5) sets the level to
// 46.4801 x s.
void reset_noise_model_after_failed_estimate(noise_model* model);

// Measures the noise of an 8-bit interleaved RGB photo (3 bytes a pixel) from
// its 32 x 32 blocks: a 16-sample gradient measure ranks the blocks, the
// quietest blocks of the darker and the brighter half (at most 32 each) get a
// seam measure, and the lowest four seam measures give the level,
// max(35 a - 15, 15), scaled by a strength factor given on entry. Writes
// noise_level, source_chroma_share (-level/350 - 1/14, limited to -0.5..0),
// luma_fade_start (100) and luma_fade_width (2 x level + 45, limited to
// 0..155), and returns the level truncated to an integer.
// scratch: memory the estimate may overwrite with its per-block tables, at
// least 8 x (width/32) x (height/32) + 4 bytes, not overlapping the pixels
// (the denoiser passes its output buffer).
// Returns -1 bad argument; -2 no whole block, or no block whose mean
// brightness lies in 4..251, or no chosen block with a pair of seam samples
// inside 2..253; -3 no block darker than the median brightness; -4 out of
// memory. On failure the model is unchanged.
int32_t estimate_noise_model(int32_t width,
                             int32_t height,
                             int32_t rowLength,   // samples from one row to the next, at least 3 x width
                             noise_model* model,  // in (strength factor) and out
                             void* scratch,       // see above
                             const uint8_t* pixels);

// The values the passes read, from one model (formulas in NoiseThresholds).
void noise_model_to_thresholds(const noise_model* model, NoiseThresholds* thresholds);

// Mean absolute difference across the seams at a quarter, half and three
// quarters of an n x n block of an 8-bit RGB photo (18n pairs of samples,
// vertical and horizontal seams, every channel), scaled to
// sum x 6 (n - 1)^2 / (18n - k) where k pairs were skipped because a sample
// lay outside 2..253. position: the sample offset of the block's top-left
// pixel. Returns -1 when every pair was skipped or n < 4 (no measure).
float block_seam_difference(int32_t rowLength, int32_t n, int64_t position, const uint8_t* pixels);

// Fill indices with 0..count-1 ordered by ascending key, equal keys in index
// order. Return count; 0 with nothing written for count < 1; -4 out of
// memory (nothing written).
int32_t sort_indices_by_int(int32_t count, const int32_t* keys, int32_t* indices);
// An unordered pair of float keys (a NaN) counts as equal.
int32_t sort_indices_by_float(int32_t count, const float* keys, int32_t* indices);

// -1, 0 or 1 comparing the first field of two (key, index) pairs.
int compare_int_key(const void* a, const void* b);
int compare_float_key(const void* a, const void* b);

} // namespace tv
