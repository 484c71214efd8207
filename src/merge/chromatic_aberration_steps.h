// The steps of reduce_chromatic_aberration, for its own file and its tests
// (not part of the merge library's public header).
//
// Planes are width x height floats, row by row. A step that splits its work
// over threads takes them from CaContext::bands and writes disjoint parts
// only; its result does not depend on the count.
#pragma once

#include "merge/chromatic_aberration.h"

#include <cstdint>

namespace tv {

// Grid points of the displacement model per side, and its padded side
// (indices -1 .. 11).
inline constexpr int32_t kCaGridSide = 10;
inline constexpr int32_t kCaPaddedSide = 13;
inline constexpr int32_t kCaGridFloats = 2 * kCaGridSide * kCaGridSide;       // dx, dy per point
inline constexpr int32_t kCaPaddedFloats = 2 * kCaPaddedSide * kCaPaddedSide; // dx, dy per point
inline constexpr int32_t kCaCandidates = 39;
inline constexpr int32_t kCaMaxSamples = 500000;
// Cells sampled per side; the model's interpolation adds a tenth column and
// row that reach the right and bottom edges.
inline constexpr int32_t kCaSampleCells = 9;

struct CaContext {
    int32_t width;
    int32_t height;
    int32_t cw; // (width - 1)/9
    int32_t ch; // (height - 1)/9
    int bands; // threads for a whole-plane pass
    float* columns;      // bands x height x column-block floats for the vertical passes
    float* rows;         // bands x width floats for the horizontal passes
    double* energies;    // height doubles: the gradient energy row by row
    int32_t* histograms; // bands x kLogHistogramBins counters for the sampling
};

// Green's gradient samples, stored cell by cell.
struct GradientSamples {
    float* value;     // the gradient (normalised once green's energy is known)
    uint16_t* dx;     // offsets inside the cell
    uint16_t* dy;
    uint8_t* cellX;   // 0 .. 8
    uint8_t* cellY;
    int32_t count;
};

// How a channel's plane is compressed into 0..16 before its gradient is
// taken: the depth, and for 32 bits green's minimum and 65536/(max - min).
struct ToneScale {
    int32_t bits;
    float greenMin;
    float scale;
};

struct RadialModel {
    float beta;
    float alpha;
    float grid[kCaGridFloats]; // point 10 x row + col: dx, dy
};

// Copies channel 0 (R), 1 (G) or 2 (B) into a plane: integer samples as
// their values; RgbePlanarRows mantissas times exponentTable[E]. For 32 bits
// *minimum (from 1e10) and *maximum (from 0) receive the plane's range when
// they are not null.
void extract_channel_plane(const CaContext& c, int32_t rowBytes, int32_t bits, const unsigned char* pixels,
                           int32_t channel, const float* exponentTable, float* plane, float* minimum,
                           float* maximum);

// 8 and 16 bits: v^(1/2) and v^(1/4); 32 bits: 15.999939 x
// (f x 65537/2^32)^0.11363637 of f = (v - greenMin) x scale, 15.999939 above
// 65535, 0 below 0.
void tone_compress(const CaContext& c, const ToneScale& tone, float* plane);

// Divides by 729, then three times a horizontal and a vertical running sum
// of 3 (edges repeated), each sum starting from 1e-6 x the largest magnitude
// of the divided plane. In place.
void triple_box_blur(const CaContext& c, float* plane);

// Sobel magnitude of the blurred plane into `gradient`; 0 on the outermost
// rows and columns, where any of the 8 neighbours is 6 or less, and where
// the squared magnitude is below the smallest normal float. Returns the
// energy 1e-10 + the sum of the squared magnitudes.
double sobel_magnitude_masked(const CaContext& c, const float* blurred, float* gradient);

// Multiplies the outermost rows and columns by 0, the next ones by 1/2
// (corners by the product).
void taper_borders(const CaContext& c, float* plane);

// Samples green's tapered gradient cell by cell (flags: width x height
// bytes, cleared here). Returns the number of samples.
int32_t select_gradient_samples(const CaContext& c, const float* gradient, uint8_t* flags,
                                GradientSamples& samples);

// The displacement grid of amplitude alpha and exponent beta.
void radial_candidate_grid(const CaContext& c, float alpha, float beta, float* grid);

// Extends a 10 x 10 grid linearly to indices -1, 10 and 11 on both axes.
void pad_displacement_grid(const float* grid, float* padded);

// Scores `count` padded grids against the samples: each sample takes off its
// value times the gradient read at its displaced position (when that lies
// in columns 1 .. width - 3 and rows 1 .. height - 3).
void score_displacement_candidates(const CaContext& c, const GradientSamples& samples, const float* gradient,
                                   const float* padded, int32_t count, float* scores);

// Two search rounds of 39 candidates; the winner of the second is the model.
RadialModel search_radial_model(const CaContext& c, const GradientSamples& samples, const float* gradient);

// Measures one channel against green: on the first call green's plane is
// compressed, blurred and sampled as well (samples normalised by green's
// energy). `channel` and `green` are destroyed; `gradient` is scratch.
RadialModel fit_channel_displacement(const CaContext& c, const ToneScale& tone, bool firstCall, float* green,
                                     float* channel, float* gradient, uint8_t* flags, GradientSamples& samples);

// The displacement of a pixel in cell (i, j) at fractions (fx, fy) of the
// cell, from a padded grid.
void displacement_at(const float* padded, int32_t i, int32_t j, float fx, float fy, float* dx, float* dy);

// Resamples `plane` by a model grid into `out`, with the perimeter rules.
// perimeter: 4 x (width + height) floats of scratch.
void resample_with_displacement(const CaContext& c, const float* plane, const float* grid, float* perimeter,
                                float* out);

// The per-pixel loop of the resampling, from a padded grid and the
// smoothed perimeter (top row, right column, bottom row right to left, left
// column bottom to top).
void warp_plane_by_grid(const CaContext& c, const float* plane, const float* padded, const float* smoothed,
                        float* out);

// Writes a plane back as channel 0 or 2 of out (layout of pixels): 8 and 16
// bits rounded and clamped; 32 bits as the mantissa under the pixel's
// exponent byte in `pixels` (exponentTable as for the extraction).
void store_channel_plane(const CaContext& c, int32_t rowBytes, int32_t bits, const float* plane, int32_t channel,
                         const float* exponentTable, const unsigned char* pixels, void* out);

} // namespace tv
