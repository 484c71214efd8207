// "Fusion/Intensive" (method code 11): each photo weighs in at a pixel by a
// bell over its *smoothed* luminance there, so that the weights change at
// the scene's edges rather than with every texture. The smoothing is an
// edge-preserving sliding-histogram filter: the value at a pixel is the
// mean of the values of its square window, each weighted by how close it
// is to the pixel's own value.
//
// Photos: n images of w x h pixels, spp interleaved unsigned samples of
// bpsIn = 8 or 16 bits (native byte order, 2-byte aligned), rows packed,
// images back to back; the first, middle ((spp - 1)/2) and last samples of
// a pixel are read (R, G, B). Output: jMax rows of rowOut samples at bpsOut
// = 8 or 16 bits; those three samples are written, the first and last
// exchanged with bgrOrder. Planes: w x h bytes, rows packed.
//
// Threads: the smoothing splits each plane into tiles smoothed on up to
// `threads` threads at a time, the blend splits rows; every tile reads its
// whole window from the source plane, so the bytes depend neither on the
// tiling nor on the thread count.
//
// Codes: h on success (h - 1 when the blend is skipped for a kept image);
// -1 a bad argument, -2 a depth other than 8 or 16, -4 out of memory
// (nothing written to the output); a negative code of the colour stage is
// passed up. Two trace lines per run go to stderr (size and radius; the
// seconds each photo's smoothing took).
#pragma once

#include "fusion/fusion_settings.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <cstdint>

namespace tv {

// The intensity radius of every smoothing: bins up to 150 away count.
inline constexpr int32_t kIntensiveIntensityRadius = 150;

// T[i] = float(exp(-k x (float(i x 0.00392156862745098) - 0.5)^2)) for i =
// 0..255 with k = float(strength x 0.8 + 10), the square and product in
// single precision: T[128] = 0.99996 and T[0] = T[255] = 0.082 at strength 0.
void intensive_exposure_table(float strength, float* table);

// G[d] = float(exp(-d^2 x 0.00013333333)) for d = 0..radius (radius + 1
// entries): the weight of a value d away; G[150] = 0.049787.
void intensive_intensity_table(int32_t radius, float* table);

// The tile side by pixel count P = w x h: 1024 above 4227136, 512 above
// 1048576, 256 above 262144; from 65537 2r when that is at least 129, else
// 128; from 16385 2r when at least 65, else 64; below, 64 (1000 x 667 gives
// 256; 200 x 150 with r = 70 gives 140).
int32_t edge_preserving_tile_size(int32_t w, int32_t h, int32_t r);

// One tile of a plane: pixels [x0, x0 + width) x [y0, y0 + height).
struct SmoothTile {
    int32_t x0 = 0, y0 = 0, width = 0, height = 0;
};

// How a plane is cut: tiles of tw = min(w, e) by th = min(h, e) (e the
// tile side), w / tw across and h / th down; with 2 or more threads a
// remainder above a quarter tile adds one tile across (or down) and the
// tiles shrink to w / (count) (h / (count)). The last tile of each row and
// column takes what is left. Writes at most `capacity` tiles in row order
// and returns how many the plane has (one whole-plane tile for fewer than 2
// threads); 0 for an empty plane.
int32_t edge_preserving_tiles(int32_t threads, int32_t w, int32_t h, int32_t r, SmoothTile* tiles, int32_t capacity);

// Smooths one tile of src into the same pixels of dst. At pixel (x, y)
// with value c: H = the histogram of the values in the window [x - r, x + r]
// x [y - r, y + r] clipped to the plane (kept per column and slid along
// each row of the tile); over the bins l from max(c - ir, 0) to min(c + ir, 255), u = H[l]
// x G[|c - l|], A = sum u (l + 1), B = sum u in single precision in
// increasing l; the result is trunc(A / B) clamped to 0..255 (c when B is
// 0). A window of equal values c gives c + 1 (255 stays 255). G holds ir + 1
// entries. Returns the tile's height; -4 when its scratch cannot be
// allocated (nothing written). Arguments are trusted.
int32_t edge_preserving_smooth_tile(int32_t r, int32_t intensityRadius, const SmoothTile& tile, int32_t w, int32_t h,
                                    const float* G, const uint8_t* src, uint8_t* dst);

// Smooths a whole w x h plane, src into dst (not the same plane), tile by
// tile on up to `threads` threads (radius r clamped to 0..max(w, h),
// intensity radius to 0..255). Returns h (0 for an empty plane); -1 for a
// bad argument, -4 out of memory (dst untouched).
int32_t edge_preserving_smooth(int32_t threads, int32_t r, int32_t intensityRadius, int32_t w, int32_t h,
                               const float* G, const uint8_t* src, uint8_t* dst);

// The "Fusion/Intensive" blend:
//  1. slot 19 exactly 1 skips the blend: the kept image (h x rowOut bytes
//     of 8-bit output in the work buffer, left by an earlier run) is copied
//     to the output, the colour stage runs and h - 1 is returned; -1 when
//     the work buffer cannot hold such an image or the output is 16-bit.
//  2. For every photo its luminance (54 first + 183 middle + 19 last) >> 8
//     (>> 16 for 16-bit photos) is smoothed with r = trunc(slot 2) (clamped
//     to 0..max(w, h)) into plane k of the work buffer when workBytes holds
//     n x w x h bytes, else into planes allocated for the run.
//  3. Each pixel: u_k = T[smoothed_k] (strength slot 0), W = sum u_k; each
//     sample v = (sum u_k x sample_k) x (1 / W) in single precision, 0 when W
//     is not above 0; 8-bit photos enter x 256 for 16-bit output, 16-bit
//     photos x 1/256 for 8-bit output. Written trunc(v), clamped to the
//     output range.
//  4. With a work buffer of at least h x rowOut bytes and 8-bit output the
//     image is kept there (before the colour stage) for step 1 of a later
//     run; then the colour stage with method 11.
int32_t zq_combi_intensive(int32_t threads, const MethodParams* settings, const uint8_t* regionMap, int32_t n,
                           uint8_t* workBuffer, // null, or workBytes bytes of scratch and kept image
                           uint64_t workBytes, const void* photos, ImageDesc desc, void* output);

} // namespace tv
