// Denoises one tile of a photo in place: a float RGB image on the 0..255
// scale, filtered at four scales. Level 0 is the tile; level k + 1 keeps
// every second pixel of every second row of level k, so it is
// ((w + 1)/2) x ((h + 1)/2). Each level gets a smoothing pass (a 5 x 5
// average of the neighbours whose luminance and colour lie within a width set
// by the measured noise) and a detail pass (which puts back part of the
// difference between the smoothed centre and its neighbours about one width
// away). Detail bands and an edge-guided upsampling carry what the coarse
// levels change back to level 0.
//
// Layouts: a level image of w x h pixels is three planes of w x h floats,
// one after another (R, G, B; or Y, B - Y, R - Y; or o, V, bw), rows packed.
// Planes rather than interleaved pixels, so that the passes work on four
// neighbouring pixels at once.
//  - levels: the four level images one after another, level 0 first;
//  - bands: the same layout; level k's place (k = 0..2) holds band k, the
//    upsampled level k + 1 minus level k; while level k is filtered, its
//    place holds the smoothing pass's blend factor o, flat radius V and width
//    bw per pixel;
//  - smoothed: one level image, the smoothing pass's result;
//  - work_plane: one level image: luminance and colour differences (Y, B - Y,
//    R - Y) of the level being filtered, or the upsampled coarser level.
// Regions hold anything on entry except level 0; levels and bands hold
// 3 x pyramid_area(3, w0, h0) floats, the others 3 x w0 x h0.
//
// Luminance everywhere: Y = 0.299 R + 0.587 G + 0.114 B; green back from Y, R
// and B: G = (Y - 0.299 R - 0.114 B) x 1.7035775. Distances: luminance-colour
// D_yc = 2 |dY| + 0.5 (|dCb| + |dCr|), colour D_rgb = |dR| + |dG| + |dB|, each
// summed in double precision and used as a float.
//
// No allocation, no threads, no failure: a call touches only its own regions
// and reads the caller's thresholds, so any number of tiles may be denoised
// at the same time in different regions.
#pragma once

#include "merge/photo_noise_model.h"

#include <cstdint>

namespace tv {

// Columns x0..x1-1 and rows y0..y1-1 of a level: the pixels a filter
// changes. Pixels outside are read as neighbours but never changed, so the
// rectangle must keep two pixels inside the level on every side.
struct LevelRect {
    int32_t x0;
    int32_t x1;
    int32_t y0;
    int32_t y1;
};

// Pixels of a pyramid: width x height plus `levels` successive halvings, each
// side halved upwards ((w + 1)/2). -1 when it does not fit in 64 bits.
int64_t pyramid_area(int32_t levels, int64_t width, int64_t height);

// Filters level 0 in `rect` (the tile's inner area), levels 1 to 3 in their
// interior (a two-pixel border stays unfiltered) and leaves the result in
// level 0 of `levels`. The other regions are scratch.
void denoise_tile_pyramid(const NoiseThresholds& thresholds,
                          int32_t w0, int32_t h0,   // level 0 size
                          LevelRect rect,           // level 0 pixels to filter
                          float* levels, float* bands, float* smoothed, float* workPlane);

// The two passes on level l (0..3), in place in `level`. An empty rectangle
// changes nothing.
void denoise_level(const NoiseThresholds& thresholds, int32_t l, int32_t w, int32_t h, LevelRect rect,
                   float* level,
                   float* bands,            // the level's place in the bands region
                   float* smoothed, float* workPlane);

// Smoothing pass: for each pixel p of rect, with k = 1 - brightness x
// bright_attenuation (brightness (R + G + B) x 0.0013071896, at most 1),
// width bw = k x smooth_width[l] and flat radius V = k x t(l) (t = 0.00001,
// 0.00002, 0.00004, 0.00008): neighbours within V (D_yc from workPlane) count
// with their base weight b, those up to V + bw with b x (1 + (V - d)/bw).
// smoothed(p) = o x S/W + (1 - o) x p with o = (1 - 1/(W + 1)) x
// blend_gain[l] (p itself when no neighbour counts, o = 0); o, V and bw go to
// `bands`. Base weights: 1 beside the centre, 0.7 diagonal, 0.5 two away in
// line, 0.3 and 0.1 further out.
void level_smooth_pass(const NoiseThresholds& thresholds, int32_t l, int32_t w, int32_t h, LevelRect rect,
                       const float* level, const float* workPlane, float* bands, float* smoothed);

// Detail pass: for each pixel p of rect, neighbours of z = smoothed(p) at
// colour distance d get b x d/bw up to bw and b x (5 - 4 d/bw) below
// 1.25 bw; with M their weighted mean and W their weight, luminance
// Y' = Y_z + (Y_z - Y_M) o' g W and colour differences pushed away from M's by
// chroma_detail_gain x o' W (o' = max(o, 0), g = detail_gain[l]). Writes
// `level`: the smoothing reaches the level image only through this pass.
void level_detail_pass(const NoiseThresholds& thresholds, int32_t l, int32_t w, int32_t h, LevelRect rect,
                       const float* smoothed, const float* bands, float* level);

// Enlarges the coarse level ((W + 1)/2 x (H + 1)/2) to W x H: coarse pixels
// land on even positions; the others are weighted means of their two or four
// coarse neighbours, each weighted by how close the guide (a W x H image) is
// in colour at that neighbour (upsample_weight_of_distance). The outermost
// rows and columns take the coarse pixel (x/2, y/2), so the rule depends only
// on the coarse level and the guide, and building a band and collapsing it
// agree.
void guided_upsample(int32_t W, int32_t H, const float* coarse, const float* guide, float* out);

// ---------------------------------------------------------------------------
// Steps of the passes, for tests and for callers that want one step alone.
// Images are level images as above; pixel indices count pixels within a plane.

inline float float_max(float a, float b) { return a > b ? a : b; }
inline float float_min(float a, float b) { return a < b ? a : b; }

inline void rgb_to_luma_chroma(float* y, float* cb, float* cr, float r, float g, float b)
{
    *y = 0.299f * r + 0.587f * g + 0.114f * b;
    *cb = b - *y;
    *cr = r - *y;
}

inline void luma_chroma_to_rgb(float* r, float* g, float* b, float y, float cb, float cr)
{
    *r = cr + y;
    *b = cb + y;
    *g = (y - 0.299f * *r - 0.114f * *b) * 1.7035775f;
}

// |dR| + |dG| + |dB| of two colours, summed in double.
float colour_distance(float r0, float g0, float b0, float r1, float g1, float b1);

// The guide weight u of a colour distance: 1 up to 10, falling linearly to 0
// at 60 (the two constants of the upsampling).
float upsample_weight_of_distance(float d);

// One neighbour's share of the smoothing pass: at luminance-colour distance d
// it weighs b within the flat radius V, b x (1 + (V - d)/bw) up to Z = V + bw
// (invBw = 1/bw), nothing beyond; its weight goes to the weight sum and its
// weighted R, G, B to the sums.
void smooth_weight_step(float b, float d, float V, float Z, float invBw, float r, float g, float bl,
                        float* weightSum, float* sums);

// One neighbour's share of the detail pass: at colour distance d it weighs
// b x d/bw up to bw and b x (5 - 4 d/bw) below 1.25 bw, nothing beyond.
void detail_weight_step(float b, float d, float bw, float invBw, float r, float g, float bl, float* weightSum,
                        float* sums);

// The flat radius a and width b of a pixel for a level's radius factor x and
// width y: k = 1 - min((R + G + B)/765, 1) x bright_attenuation (the sum taken
// as at least 0), a = k x, b = k y. (The smoothing pass multiplies by
// 0.0013071896 instead of dividing by 765.)
void pixel_thresholds(const NoiseThresholds& thresholds, float* a, float* b, float r, float g, float bl,
                      float x, float y);

// Every second pixel of every second row of a level image. Returns the
// target height.
int32_t decimate_plane(int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth, int32_t targetHeight,
                       const float* source, float* target);

// D_rgb of pixels a and b of an image whose planes hold planeSize floats.
float rgb_distance(int64_t a, int64_t b, int64_t planeSize, const float* image);

// u(D_rgb) of two colours.
float upsample_weight(float r0, float g0, float b0, float r1, float g1, float b1);

// out = b - a, and out = a - b, over the 3 x w x h samples of a level image.
void plane_difference(int32_t w, int32_t h, const float* a, const float* b, float* out);
void plane_difference_reversed(int32_t w, int32_t h, const float* a, const float* b, float* out);

// Contrast between two opposite pixels P1, P4 of the ring around a centre,
// less the contrast along the ring beside them (P0, P2 beside P1; P3, P5
// beside P4): max(0, D(P1, P4) - (1 + x/150) (D(P0, P1) + D(P1, P2) +
// D(P3, P4) + D(P4, P5))), D = D_rgb.
float directional_contrast(int64_t p0, int64_t p1, int64_t p2, int64_t p3, int64_t p4, int64_t p5, float x,
                           int64_t planeSize, const float* image);

// directional_contrast summed over the horizontal, vertical and two diagonal
// directions through `centre` (pixelStep and rowStep in pixels).
float directional_contrast_sum(int64_t pixelStep, int64_t rowStep, int64_t planeSize, const float* image,
                               int64_t centre, float x);

} // namespace tv
