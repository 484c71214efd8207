// Smoothing filters of the Daza Zuzuzeve renderer, on single float planes
// (row-major, width floats a row, no padding).
//
// The renderer splits the log luminance of an image into a smooth base layer
// and a detail layer. The base layer comes from a bilateral grid: every pixel
// is added into a coarse 3-D grid of cells (x / sigmaS, y / sigmaS,
// (value - minValue) / sigmaR) with three empty cells of margin on each side,
// the grid is blurred with (1, 2, 1) twice along each axis, normalised
// (value sum / weight sum, an empty cell giving 0) and read back at every
// pixel by trilinear interpolation. An optional extra smoothing uses three
// passes of a fractional-width box filter, which together approximate a
// Gaussian of the given sigma at a cost that does not depend on sigma.
//
// Threads: the splat, the slice, the box passes and the direct filter split
// their rows (or columns) over up to pThreadCount threads created and joined
// within the call; each thread writes only its own rows, columns or grid
// cells (the splat gives each thread whole rows of grid cells, whose values
// it adds in image order) and the arithmetic of a row or column does not
// depend on the split, so every thread count gives the same bytes. Blurring
// the grid (some 10^5 cells, at most 2^23 as the renderer holds it) runs on
// the calling thread.
//
// Errors: arguments are checked before anything is written (null planes,
// sizes not above 0, a sigma that is not a finite number above 0, a value
// range that is not finite) and throw the library's exceptions; scratch
// memory that cannot be had throws std::bad_alloc or cOutOfMemoryException.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace DeReraze {

// The grid of BilateralGridFilter: cells of two floats (value sum, weight
// sum), x fastest, then y, then z.
struct sBilateralGrid {
    int32_t fSizeX = 0;
    int32_t fSizeY = 0;
    int32_t fSizeZ = 0;
    float* fCells = nullptr; // 2 x fSizeX x fSizeY x fSizeZ floats, not owned

    int64_t Index(int64_t x, int64_t y, int64_t z) const {
        return 2 * ((z * fSizeY + y) * fSizeX + x);
    }
};

class cTmFilters {
public:
    cTmFilters() = delete;

    // Cells of margin before the data and the slice offset.
    static constexpr int kGridMargin = 3;

    // Writes the edge-preserving base layer of pInput into pOutput (another
    // plane). pMinValue and pMaxValue bound the input values (values outside
    // are taken into the nearest cell). With pPano the image is taken as a
    // 360-degree panorama: columns from trunc(1 - 3 sigmaS) up to
    // width - 1 + 3 sigmaS are splatted, column x reading column x modulo
    // width, so the base layer wraps around horizontally. The result is then
    // smoothed with BoxGaussianBlur of sigma max(width, height) / 3000 x
    // pDetail (nothing happens at pDetail 0).
    // A set cancel flag, seen after the grids are allocated and during the
    // slice, sets pStopped; the output is then incomplete. The flags may be
    // null (no cancel) and may be set from another thread.
    static void BilateralGridFilter(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped,
                                    int pThreadCount, const float* pInput, float* pOutput,
                                    int pWidth, float pSigmaS, float pSigmaR, float pMinValue,
                                    float pMaxValue, float pDetail, int pHeight, bool pPano);

    // The cells of the grid BilateralGridFilter builds for these sizes,
    // sigmas and value range: its x, y and z sizes multiplied; +infinity when
    // an axis is too long to count (the filter then throws).
    static double GridCells(int pWidth, int pHeight, float pSigmaS, float pSigmaR, float pMinValue,
                            float pMaxValue);

    // The fewest cells a grid has: seven along each axis, its margins.
    static constexpr double kSmallestGridCells = 343.0;

    // How FitGrid widens the sigmas: sigmaS alone by `spatial`, then both
    // sigmas by `both` (1: not at all).
    struct sGridWidening {
        double spatial = 1.0;
        double both = 1.0;
    };

    // Holds a grid to pMaxCells cells: sigmas whose grid has more are
    // widened, sigmaS alone first (by the smallest factor, to within
    // 2^(1/16), that brings the grid within the budget) but no further than
    // pSpatialLimit, and when that is not enough both sigmas together from
    // there (again by the smallest such factor), so the grid keeps the
    // proportion of spatial to range smoothing from then on; sigmaS grows no
    // further than twice the longer side (the whole image in one x and one y
    // cell). A pSpatialLimit at or below sigmaS widens both at once. Sigmas
    // whose grid fits, sigmas or a range the filter would refuse, and a budget
    // below kSmallestGridCells are left as they are.
    static void FitGrid(int pWidth, int pHeight, float pMinValue, float pMaxValue, double pMaxCells,
                        float pSpatialLimit, float& pSigmaS, float& pSigmaR);
    // FitGrid in two halves: the widening it makes, and the widening made.
    // A widening found for one size of an image widens another size's sigmas
    // alike (sigmaS held to twice that size's longer side).
    static sGridWidening GridWidening(int pWidth, int pHeight, float pMinValue, float pMaxValue,
                                      double pMaxCells, float pSpatialLimit, float pSigmaS, float pSigmaR);
    static void WidenGrid(int pWidth, int pHeight, const sGridWidening& pWidening, float& pSigmaS,
                          float& pSigmaR);

    // The slice of rows [pFirstRow, pEndRow): pOutput = the normalised grid
    // at (x / sigmaS + 3, y / sigmaS + 3, (v - min) / sigmaR + 3) + min.
    static void BilateralGridSlice(const sBilateralGrid& pGrid, const float* pInput,
                                   float* pOutput, int pWidth, float pSigmaS, float pSigmaR,
                                   float pMinValue, int pFirstRow, int pEndRow);

    // Gaussian-like blur of a plane: three iterations of a horizontal and a
    // vertical box pass of radius r = sigma - 0.58 (sigma above 1) or
    // 0.42 sigma, whose outermost taps weigh 1 - (ceil(r) - r). At the ends of
    // a line only the taps inside it count, so a constant stays constant.
    // pSource and pDestination may be the same plane; sigma at or below 0
    // (or not a number) copies the plane.
    static void BoxGaussianBlur(int pThreadCount, const float* pSource, float* pDestination,
                                int pWidth, int pHeight, float pSigma);

    // The box geometry of a sigma: tap radius pRadius (at least 1) and the
    // weight of the two outermost taps. False when sigma is not above 0.
    static bool BoxTaps(float pSigma, int& pRadius, float& pOuterWeight);
    // Weight sum of the taps of position i that lie inside a line of pLength
    // samples, for every i (pNorm holds pLength values).
    static void BoxNorms(int pLength, int pRadius, float pOuterWeight, double* pNorm);
    // One horizontal pass over rows [pFirstRow, pEndRow) and one vertical
    // pass over columns [pFirstColumn, pEndColumn) (samples of a column
    // pWidth floats apart). pNorm from BoxNorms for the line length.
    static void BoxBlurRows(const float* pSource, float* pDestination, int pWidth, int pFirstRow,
                            int pEndRow, int pRadius, float pOuterWeight, const double* pNorm);
    static void BoxBlurColumns(const float* pSource, float* pDestination, int pWidth,
                               int pHeight, int pFirstColumn, int pEndColumn, int pRadius,
                               float pOuterWeight, const double* pNorm);

    // Direct bilateral filter (not used by the renderer): a window of m + 1 by
    // m + 1 taps, m = trunc(4 sigmaS + 0.5), offsets from -(m / 2) to
    // m - m / 2 (integer halves), spatial weight exp(-(dx^2 + dy^2) /
    // (2 sigmaS^2)); range weight tabulated in 256 steps over
    // [0, 3.0348542587702925 |sigmaR|], 0 beyond it. Returns a new plane of
    // width x height weighted means, owned by the caller.
    static std::unique_ptr<float[]> DirectBilateralFilter(int pThreadCount, const float* pInput,
                                                          int pWidth, float pSigmaS,
                                                          float pSigmaR, int pHeight);
};

} // namespace DeReraze
