// Noise reduction of one 8- or 16-bit RGB photo, done before the photos of a
// set are aligned and merged. The photo's noise is measured (its 8-bit
// values; photo_noise_model.h), the photo is cut into overlapping tiles that
// are denoised through a four-level pyramid (tile_denoiser.h) on worker
// threads, and the denoised and the source luminance and colour differences
// are recombined row by row, the denoising fading out in bright areas.
//
// Contract:
//  - Photo (source and output): interleaved R, G, B, 3 samples a pixel, rows
//    of rowLength samples; 8-bit samples are bytes, 16-bit samples native
//    16-bit words (2-byte aligned). Only the 3 x width samples of each row are
//    read or written. Source and output must not overlap; the source is only
//    read and the output's content on entry does not matter.
//  - Buffers belong to the caller. All scratch memory (or the caller's work
//    buffer) is had before anything is written, and freed before returning.
//  - Threads: tiles and rows are spread over threads created and joined
//    within the call. The result depends on the thread count only through
//    the tiling, which differs between one thread and several: any two
//    counts of two or more give identical bytes. Everything a call reads
//    (model, thresholds) is its own, so calls may overlap.
//  - No progress reports.
//  - Codes: 1 success; -1 bad argument; -2 unsupported layout (samples a
//    pixel not 3, bits not 8 or 16); -4 out of memory, or a work area too
//    large to address. On failure the output and the model are untouched.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "merge/photo_noise_model.h"

#include <cstdint>

namespace tv {

// The denoiser works on tiles of about the limit a side; the workflow passes
// 1024 for up to four processors and 512 for more. Smaller limits become
// this: every step is then at least 48 pixels, so the 32-pixel margins of a
// tile stay inside the photo.
inline constexpr int32_t kMinTileLimit = 96;
// Pixels of real image around every tile's inner area, and the pad at the
// photo's edges (the edge pixels repeated).
inline constexpr int32_t kTileMargin = 32;
inline constexpr int32_t kTileEdgePad = 8;

// How a photo is cut, per axis (x shown): padded size P = width + 2 x margin;
// step = min(P, tile limit); n = P/step. With two or more threads, n >= 2 and
// width - n x step above a quarter step, one more tile: n + 1, step = P/n.
// Tile buffer size T = P for one tile, else max(width + margin + overlap -
// (n - 1) x step, step + 2 x overlap). Exact integers (the single-precision
// arithmetic this replaces agreed below 2^24).
struct TileGeometry {
    int64_t tiles_x;
    int64_t tiles_y;
    int64_t step_x;
    int64_t step_y;
    int64_t tile_width;    // T_x, the widest tile buffer
    int64_t tile_height;   // T_y
    int64_t padded_width;  // P_x
    int64_t padded_height; // P_y
};

// Returns 1; -1 for sizes or a limit below 1, threads below 1, or a negative
// margin or overlap (nothing written).
int32_t tile_geometry(int32_t width, int32_t height, int32_t tileLimit, int32_t threads,
                      int32_t margin,      // edge pad: 8 in the denoiser
                      int32_t overlap,     // tile margin: 32 in the denoiser
                      TileGeometry* geometry);

// Bytes of the work buffer reduce_photo_noise needs: one area per tile
// thread (the thread count limited by the tiles there are and by the engine's
// thread floor), each 24 x (2 T_x T_y + W1 H1 + W2 H2 + W3 H3) bytes for the
// four-level pyramid of the widest tile. A tile limit below 96 counts as 96.
// Returns -1 for sizes or threads below 1, -4 when the size does not fit in
// 64 bits.
int64_t noise_reduction_work_size(int32_t width, int32_t height, int32_t tileLimit, int32_t threads);

// Denoises `source` into `output`. The model is estimated from the photo (its
// 8-bit values) and then read; when the estimate fails the model gets the
// defaults, with a strength factor (a noise_level of 0.5..1.5 on entry)
// kept. work: null, or the caller's buffer of noise_reduction_work_size
// bytes, 4-byte aligned, used instead of allocating; a 16-bit photo's 8-bit
// copy also goes there when it fits.
int32_t reduce_photo_noise(int32_t width,
                           int32_t height,
                           int32_t spp,          // samples a pixel: 3
                           int32_t rowLength,    // samples from one row to the next
                           int32_t bits,         // 8 or 16
                           int32_t tileLimit,    // 512 or 1024 in the workflow
                           int32_t threads,      // 1 or more; above 32 counts as 32
                           noise_model* model,   // in (strength factor) and out
                           void* work,           // null or the caller's work buffer
                           const void* source,
                           void* output);

// The photo a run works on, as both passes see it.
struct NoiseReductionPhoto {
    int32_t width;
    int32_t height;
    int64_t rowLength;       // samples
    int32_t bits;            // 8 or 16
    const void* source;
    void* output;            // the tile pass writes it, the final pass rewrites it
    NoiseThresholds thresholds;
};

// The record of the tile pass, one copy per thread (parallel_for).
struct TileJob {
    ParallelForArgs header;  // thread index owns work area `threadIndex`
    NoiseReductionPhoto photo;
    float* work;             // the work areas, one after another
    int64_t threadFloats;    // floats of one area
    int64_t area;            // A, pixels of the widest tile's pyramid
    TileGeometry geometry;
};

// parallel_for worker of the tile pass: denoise_tiles over its range.
void* denoise_tiles_worker(void* job);

// Denoises tiles firstTile..endTile-1 (numbered row by row) in work area
// `threadIndex`, each tile's inner area written to the output (8-bit: the
// float truncated and limited to 0..255; 16-bit: times 256 in double,
// truncated and limited to 0..65535).
void denoise_tiles(const TileJob& job, int32_t threadIndex, int32_t firstTile, int32_t endTile);

// The record of the final pass (parallel_for over rows).
struct FinalBlendJob {
    ParallelForArgs header;
    NoiseReductionPhoto photo; // output in: the tile pass's result
};

void* final_blend_worker(void* job);

// Rows firstRow..endRow-1: with fade O (1 up to fade_start, 0 from fade_end,
// linear between, on the denoised luminance on the 0..255 scale), luminance
// Y = Y_s (1 - O s) + Y_d O s with s = denoised_luma_share, colour
// differences w x denoised + (1 - w) x source with w = denoised_chroma_weight,
// green from Y and the unlimited R and B; each sample truncated and limited.
void final_blend_rows(const FinalBlendJob& job, int32_t firstRow, int32_t endRow);

// Seconds since (startSeconds, startMicroseconds) of the system clock.
float elapsed_seconds(int64_t startSeconds, int64_t startMicroseconds);

// Prints the message on the standard output and appends it to
// "ZQProfileLog.txt" in the folder named by HOME (only the standard output
// when HOME is unset or the file cannot be opened). For timing by hand.
void profile_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace tv
