// Reduction of lateral chromatic aberration: the colour fringes a lens
// leaves when it images red and blue at slightly different scales than
// green. For red and for blue separately the routine measures how the
// channel's edges lie against green's, fits a radial displacement model to
// the measurement and resamples the channel so that its edges fall on
// green's. Green, and in an HDR image the shared exponents, are left as they
// are.
//
// Layouts by bits: 8 and 16 are interleaved R, G, B samples (16-bit in the
// machine's byte order), rows rowBytes apart; 32 is RgbePlanarRows (rows of
// 4 x width bytes; rowBytes is not read).
//
// The measurement: the image is cut into 9 x 9 cells of cw = (width - 1)/9
// by ch = (height - 1)/9 pixels; in each cell up to a budget of green's
// strongest gradient points are sampled (at most 500000 in all). A model of
// amplitude alpha (pixels) and exponent beta displaces grid point (col, row)
// of a 10 x 10 grid at pixel (col x cw, row x ch) radially by
// alpha x r^beta, r = 1 at the first corner; 39 models (beta 0.75, 1, 1.25 by
// alpha -6..6) are scored by how well the displaced channel's gradient meets
// green's at the samples, then 39 finer ones around the winner (steps 0.125
// and 0.2). The winner (lowest score, the first on ties) resamples the
// channel through Catmull-Rom interpolation of the grid and of the plane;
// positions beyond an edge take a smoothed copy of the image's perimeter.
//
// Runs on the calling thread as far as the caller can tell: the plane
// passes, the scoring and the resampling are split over threads created and
// joined within the call, with results that do not depend on the thread
// count. Keeps no state; the caller owns every buffer.
#pragma once

#include <cstdint>

namespace tv {

// mode 0: out receives the corrected image in the layout of pixels (rows
// rowBytes apart for 8 and 16 bits, only the pixels' samples written; for 32
// bits the whole RgbePlanarRows image): green (and the exponent bytes)
// copied, red and blue resampled. Stored values are rounded and clamped: 8
// and 16 bits trunc(v + 0.5) in 0..max; 32 bits the mantissa under the
// pixel's own exponent, in 0..255 (a value its exponent cannot hold stores
// 255).
// mode 1: out receives the sample map instead, width x height x 3 16-bit
// samples packed: white, with every sample pixel a grey of 65535 - 2 x its
// normalised gradient (0 below).
// work: null, or a scratch of (4 x height + 1) x width floats followed by
// width x height bytes that the routine then uses instead of allocating.
// Returns 1; 0 for input it does not handle (width or height below 10 or
// above 589825, bits other than 8, 16 and 32, mode other than 0 and 1,
// rowBytes too short for 8 and 16 bits, null pixels or out), with nothing
// written; -4 out of memory, with nothing written.
int32_t reduce_chromatic_aberration(int32_t width, int32_t height,
                                    int32_t rowBytes, // bytes from one row to the next (8 and 16 bits)
                                    int32_t bits,     // 8, 16 or 32
                                    int32_t* work,    // optional scratch, see above
                                    const unsigned char* pixels, int32_t mode,
                                    void* out);

// reduce_chromatic_aberration with an explicit thread count (clamped to
// 1..32); the public entry passes engine_processor_count().
int32_t reduce_chromatic_aberration_threaded(int32_t nThreads, int32_t width, int32_t height, int32_t rowBytes,
                                             int32_t bits, int32_t* work, const unsigned char* pixels,
                                             int32_t mode, void* out);

// The cubic through p1 (t = 0) and p2 (t = 1) with tangents (p2 - p0)/2 and
// (p3 - p1)/2.
float catmull_rom_1d(float p0, float p1, float p2, float p3, float t);

// Catmull-Rom interpolation of a width x height float plane at (x, y) over
// the 4 x 4 neighbourhood of (trunc x, trunc y); neighbours beyond the
// plane repeat its edge. 0 for a plane without pixels or a position that is
// not a finite number.
float catmull_rom_2d(const float* plane, int32_t width, int32_t height, float x, float y);

// Log histogram of 2048 bins: a value x counts in bin
// trunc(64 ln(|x| + 1) + 0.5) modulo 2048.
inline constexpr int32_t kLogHistogramBins = 2048;
void log_histogram_clear(int32_t* histogram);
void log_histogram_add(int32_t* histogram, float x);
// The bin at which the running count, walking down from bin 2047, first
// exceeds `budget`; -1 when it never does.
int32_t log_histogram_threshold(const int32_t* histogram, int64_t budget);

} // namespace tv
