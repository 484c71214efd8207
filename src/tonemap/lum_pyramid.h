// The luminance pyramid kernels of the Contrast Optimizer: reduction of one
// Gaussian level to the next (3 x 3 binomial, borders renormalised, optional
// horizontal wrap for 360-degree panoramas), its banded threaded form,
// bilinear expansion to the next finer size, and the detail (Laplacian) level
// as fine minus expanded coarse. One family works on float levels, the lum16
// family on signed 16-bit levels in integer arithmetic.
//
// These are the Contrast Optimizer's own kernels, not the Gaussian pyramid of
// the merge and fusion (pyramid/gaussian_pyramid.h): their border weights differ (corners 0.444 /
// 0.222 / 0.111 here) and the detail level has a scaled 16-bit form.
//
// Levels: row-major blocks of samples, rows packed; the levels of a pyramid
// lie back to back in one buffer, addressed by offsets in samples. The next
// coarser level of a W x H level is (W/2 + W%2) x (H/2 + H%2); coarse sample
// (i, k) sits over fine sample (2i, 2k). Wrap mode (non-zero flag): column -1
// is the last column and the column after the last is column 0; rows never
// wrap.
//
// Reduction weights of the float family (summed in double, stored as float):
//   interior            centre 0.25   edges 0.125 each   diagonals 0.0625 each
//   one side missing    centre 0.333  edges 0.1667 each  diagonals 0.08333333333333333 each
//   corner              centre 0.444  edges 0.222 each   diagonal 0.111
// so a constant level keeps its value inside and is scaled by 0.99977 along
// a border and by 0.999 at a corner. A side is missing for the top output
// row, for the bottom output row when the source height is odd, for the left
// output column and for the right output column when the source width is odd
// (in wrap mode no column is missing). The lum16 family truncates each term:
//   interior  (edges >> 3) + (centre >> 2) + (diagonals >> 4)
//   one side  centre/3 + edges/6 + diagonals/12
//   corner    (4 centre + 2 edges + diagonal)/9
// A level of a single row or a single column (the last reduction when the
// shorter image side is a power of two, small windows) has both sides of one
// direction missing, which none of the weights above covers: there the
// missing taps are dropped and the binomial weights (1 2 1) x (1 2 1) of the
// taps present are renormalised to 1 (truncating division for lum16).
//
// Expansion: fine (i, j) from coarse sample s, r = i/2, u = j/2:
//   even, even  s(r, u);   even, odd  (s(r, u) + s(r, u+1)) / 2;
//   odd, even   (s(r, u) + s(r+1, u)) / 2;   odd, odd  the mean of the four
// in float (x 0.5, x 0.25), or with >> 1 and >> 2 for lum16. Row r + 1 is r
// itself past the last coarse row; column u + 1 is column 0 past the last in
// wrap mode, else u itself.
//
// Threads: only the _parallel forms start threads (created and joined within
// the call, one band of output rows each, at least the engine's pixel floor
// a band); the result is byte-identical for any thread count, and a band
// whose thread cannot be created runs on the calling thread. The kernels
// allocate nothing and report no progress.
//
// Return codes: the rows written (coarse or fine); -1 for a bad argument
// (null buffer, sizes below 1, a coarse size that does not halve the fine
// one, an unknown band kind or detail form).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// Band kinds of lum_pyramid_reduce: which border rows a band of output rows
// holds. The caller moves both offsets to the band's first row (source offset
// + source width x 2 x first row, destination offset + destination width x
// first row).
inline constexpr int32_t kLumBandFirst = 0;   // starts with the top border row
inline constexpr int32_t kLumBandLastOdd = 1; // ends with the bottom border row (odd source height)
inline constexpr int32_t kLumBandWhole = 2;   // the whole level (rows = the coarse height)
inline constexpr int32_t kLumBandMiddle = 10; // neither border

// Detail forms of lum_pyramid_detail.
inline constexpr int32_t kLumDetailFloat = 32; // float samples
inline constexpr int32_t kLumDetailInt16 = 16; // (int)(difference x scale), clamped to -32767..32767

// ---- Float family ----------------------------------------------------------

// Reduces `rows` output rows of one band in place in `buffer`.
int32_t lum_pyramid_reduce(int32_t srcWidth, int32_t srcHeight, // the whole source level
                           int32_t dstWidth,                    // srcWidth/2 + srcWidth%2
                           int32_t rows,                        // output rows of this band
                           int32_t bandKind,                    // kLumBand...
                           int32_t wrap,
                           uint64_t srcOffset,                  // band's first source row, in samples
                           uint64_t dstOffset,                  // band's first output row, in samples
                           float* buffer);

// One reduction of a whole level, as the banded form splits it.
struct LumReduceArgs {
    int32_t srcWidth;
    int32_t srcHeight;
    int32_t dstWidth;
    int32_t dstHeight;
    int32_t wrap;
    uint64_t srcOffset; // level offsets in samples
    uint64_t dstOffset;
    int32_t nThreads;   // bands the level is cut into
    void* buffer;       // float* for lum_pyramid_*, int16_t* for lum16_pyramid_*
};

// Band `threadIndex` of `threadCount`: q = dstHeight / threadCount rows from
// row threadIndex x q, the last band taking the rest. Returns its rows.
int32_t lum_pyramid_reduce_band(const LumReduceArgs& args, int threadIndex, int threadCount);

// The whole level, banded over up to nThreads threads (the engine's thread
// floor decides how many are worth starting). Returns dstHeight.
int32_t lum_pyramid_reduce_parallel(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight,
                                    int32_t wrap, uint64_t srcOffset, uint64_t dstOffset, int nThreads,
                                    float* buffer);

// The coarse level expanded to dstWidth x dstHeight into `out`. Returns dstHeight.
int32_t lum_pyramid_expand(int32_t dstWidth, int32_t dstHeight, int32_t coarseWidth, int32_t coarseHeight,
                           int32_t wrap, const float* coarse, float* out);

// fine - expansion of coarse, sample by sample: float samples (form 32) or
// int16 (form 16, (int)(difference x scale) clamped to -32767..32767; not a
// number gives 0). `out` may be `fine` itself for form 32. Returns fineHeight.
int32_t lum_pyramid_detail(int32_t fineWidth, int32_t fineHeight, int32_t coarseWidth, int32_t coarseHeight,
                           int32_t form, int32_t wrap, float scale, const float* coarse, const float* fine,
                           void* out);

// ---- Signed 16-bit family (integer arithmetic) ------------------------------

int32_t lum16_pyramid_reduce(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t rows,
                             int32_t bandKind, int32_t wrap, uint64_t srcOffset, uint64_t dstOffset,
                             int16_t* buffer);
int32_t lum16_pyramid_reduce_band(const LumReduceArgs& args, int threadIndex, int threadCount);
int32_t lum16_pyramid_reduce_parallel(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight,
                                      int32_t wrap, uint64_t srcOffset, uint64_t dstOffset, int nThreads,
                                      int16_t* buffer);
int32_t lum16_pyramid_expand(int32_t dstWidth, int32_t dstHeight, int32_t coarseWidth, int32_t coarseHeight,
                             int32_t wrap, const int16_t* coarse, int16_t* out);
// fine - expansion, clamped to -32767..32767 (no scale). Returns fineHeight.
int32_t lum16_pyramid_detail(int32_t fineWidth, int32_t fineHeight, int32_t coarseWidth, int32_t coarseHeight,
                             int32_t wrap, const int16_t* coarse, const int16_t* fine, int16_t* out);

// ---- Geometry shared by every pyramid of the method -------------------------

inline constexpr int kLumMaxLevels = 34;

// Levels 0 .. levels - 1 of a width x height level 0, back to back.
struct LumPyramidLayout {
    int levels = 0;
    int32_t width[kLumMaxLevels] = {};
    int32_t height[kLumMaxLevels] = {};
    uint64_t offset[kLumMaxLevels] = {}; // in samples from the buffer start
    uint64_t total = 0;                  // samples of all levels

    uint64_t size(int k) const { return static_cast<uint64_t>(width[k]) * static_cast<uint64_t>(height[k]); }
};

// The layout of `levels` levels (1 .. kLumMaxLevels); an empty layout for
// sizes below 1 or a level count out of range.
LumPyramidLayout lum_pyramid_layout(int32_t width, int32_t height, int levels);

// The index of the coarsest detail level: trunc(float(ln(min(w, h)) x
// 1.4426950408889634)), so a power of two gives exactly its log2 (512 -> 9).
// 0 for sides below 2.
int lum_pyramid_top(int32_t width, int32_t height);

// The float reductions' instruction paths, for tests: AVX2 where the
// processor has it, else baseline x86-64, the same bits either way. Whether
// later calls may take the wide path (true at start); returns whether this
// processor has it. Process-wide: set it only while no reduction runs.
bool lum_rows_allow_wide_path(bool allowed);

} // namespace tv
