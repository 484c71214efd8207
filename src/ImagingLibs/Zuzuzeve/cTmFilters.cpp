#include "ImagingLibs/Zuzuzeve/cTmFilters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"
#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cRendererCommon.h"
#include "ImagingLibs/Zuzuzeve/row_bands.h"

namespace DeReraze {

namespace {

using detail::StopIfRequested;
using detail::WasStopped;

// The largest grid accepted: 2^28 cells are 2 GiB a grid, and two grids are
// needed. The renderer's grids hold some 10^5 to 10^6 cells (about 1000 / f
// cells along the long side, f the microcontrast factor, times the value
// range over sigmaR), and it holds them to 2^23 whatever the settings
// (FitGrid); only a direct caller's absurd sigmas come near this.
constexpr double kMaxGridCells = 268435456.0;

// Range weights of the direct filter are tabulated in this many steps; the
// cut-off is the distance at which the Gaussian falls to exp(-4.605) = 1 %.
constexpr int kRangeSteps = 256;
constexpr double kRangeCutoff = 3.0348542587702925;

void CheckSigma(const detail::sThrowSite& pSite, float pSigma, const char* pMessage) {
    if (!(pSigma > 0.0f) || !std::isfinite(pSigma))
        detail::ThrowAt<cArgumentException>(pSite, pMessage);
}

void CheckPlane(const detail::sThrowSite& pSite, const void* pPlane, const char* pMessage) {
    detail::CheckNotNull(pSite, pPlane, pMessage);
}

// Cells along one axis: trunc(extent / sigma + 0.5) + 7 (three of margin
// before the data, at least three after it). Computed in single precision
// like the cell positions; -1 for an axis too long to count.
int64_t GridAxis(float pExtent, float pSigma) {
    const float cells = pExtent / pSigma + 0.5f;
    if (!(cells < static_cast<float>(kMaxGridCells)))
        return -1;
    return static_cast<int64_t>(cells) + 2 * cTmFilters::kGridMargin + 1;
}

// The three axes of a grid; false when one is too long to count.
bool GridAxes(int pWidth, int pHeight, float pSigmaS, float pSigmaR, float pMinValue, float pMaxValue,
              int64_t pSize[3]) {
    pSize[0] = GridAxis(static_cast<float>(pWidth - 1), pSigmaS);
    pSize[1] = GridAxis(static_cast<float>(pHeight - 1), pSigmaS);
    pSize[2] = GridAxis(pMaxValue - pMinValue, pSigmaR);
    return pSize[0] > 0 && pSize[1] > 0 && pSize[2] > 0;
}

// The factor by which FitGrid widens both sigmas at each try: 2^(1/16), so
// that the grid it settles on is at most some 13 % below the budget in cells.
constexpr double kFitStep = 1.0442737824274138;

// Cell of a position already offset by the margin: trunc, kept inside the
// grid (a value outside [minValue, maxValue], or not a number, would
// otherwise address memory outside it).
int64_t CellOf(float pPosition, int64_t pSize) {
    if (!(pPosition >= 0.0f))
        return 0;
    if (pPosition >= static_cast<float>(pSize - 1))
        return pSize - 1;
    return static_cast<int64_t>(pPosition);
}

// Lower cell and fraction of a slice position, so that both cells read lie
// inside the grid.
void Locate(float pPosition, int64_t pSize, int64_t& pCell, float& pFraction) {
    if (!(pPosition > 0.0f)) {
        pCell = 0;
        pFraction = 0.0f;
    } else if (pPosition >= static_cast<float>(pSize - 1)) {
        pCell = pSize - 2;
        pFraction = 1.0f;
    } else {
        pCell = static_cast<int64_t>(pPosition);
        pFraction = pPosition - static_cast<float>(pCell);
    }
}

// One (1, 2, 1) pass along the axis whose neighbours are pStep floats apart,
// over the interior cells (every axis from 1 to size - 2). The outermost
// layer of the destination is never written. With pNormalise the value
// channel becomes value sum / weight sum (a weight sum of 0 counting as 1).
void BlurGrid(const sBilateralGrid& pGrid, const float* pSource, float* pDestination,
              int64_t pStep, bool pNormalise) {
    for (int64_t z = 1; z < pGrid.fSizeZ - 1; ++z)
        for (int64_t y = 1; y < pGrid.fSizeY - 1; ++y) {
            const int64_t first = pGrid.Index(1, y, z);
            const int64_t last = pGrid.Index(pGrid.fSizeX - 2, y, z);
            for (int64_t i = first; i <= last; i += 2) {
                const float value =
                    pSource[i - pStep] + 2.0f * pSource[i] + pSource[i + pStep];
                const float weight =
                    pSource[i + 1 - pStep] + 2.0f * pSource[i + 1] + pSource[i + 1 + pStep];
                pDestination[i] = pNormalise ? value / (weight == 0.0f ? 1.0f : weight) : value;
                pDestination[i + 1] = weight;
            }
        }
}

// Positive remainder: the panorama reaches up to 3 sigmaS beyond each edge,
// which for a narrow image can be more than three widths.
int64_t WrapColumn(int64_t pX, int64_t pWidth) {
    const int64_t r = pX % pWidth;
    return r < 0 ? r + pWidth : r;
}

} // namespace

// ---- bilateral grid ----------------------------------------------------------

void cTmFilters::BilateralGridFilter(const std::atomic<bool>* pCancel,
                                     std::atomic<bool>* pStopped, int pThreadCount,
                                     const float* pInput, float* pOutput, int pWidth,
                                     float pSigmaS, float pSigmaR, float pMinValue,
                                     float pMaxValue, float pDetail, int pHeight, bool pPano) {
    CheckPlane(DERERAZE_SITE, pInput, "Argument pInput cannot be null.");
    CheckPlane(DERERAZE_SITE, pOutput, "Argument pOutput cannot be null.");
    detail::CheckPositive(DERERAZE_SITE, pWidth, "Argument pWidth must be greater than zero.");
    detail::CheckPositive(DERERAZE_SITE, pHeight, "Argument pHeight must be greater than zero.");
    CheckSigma(DERERAZE_SITE, pSigmaS, "Argument pSigmaS must be a number greater than zero.");
    CheckSigma(DERERAZE_SITE, pSigmaR, "Argument pSigmaR must be a number greater than zero.");
    if (!std::isfinite(pMinValue) || !std::isfinite(pMaxValue) || pMaxValue < pMinValue)
        DERERAZE_THROW(cArgumentException,
                       "Arguments pMinValue and pMaxValue must be finite and ordered.");

    sBilateralGrid grid;
    int64_t size[3];
    if (!GridAxes(pWidth, pHeight, pSigmaS, pSigmaR, pMinValue, pMaxValue, size) ||
        static_cast<double>(size[0]) * static_cast<double>(size[1]) * static_cast<double>(size[2]) > kMaxGridCells)
        DERERAZE_THROW(cOutOfMemoryException, "Cannot alloc bilateral grid.");
    const int64_t sizeX = size[0], sizeY = size[1], sizeZ = size[2];
    grid.fSizeX = static_cast<int32_t>(sizeX);
    grid.fSizeY = static_cast<int32_t>(sizeY);
    grid.fSizeZ = static_cast<int32_t>(sizeZ);
    const size_t floats = static_cast<size_t>(2 * sizeX * sizeY * sizeZ);
    std::vector<float> gridA(floats, 0.0f);
    std::vector<float> gridB(floats, 0.0f);

    if (StopIfRequested(pCancel, pStopped))
        return;

    // Splat: every pixel adds (v - min, 1) to its cell. Rows of one y cell
    // touch no other row's cells, so whole y cells are spread over threads;
    // within one, rows go in order, and every cell receives its values in
    // the order of a single pass over the image.
    const float margin = static_cast<float>(kGridMargin) + 0.5f;
    int64_t firstColumn = 0;
    float columnLimit = static_cast<float>(pWidth);
    if (pPano) {
        firstColumn = static_cast<int64_t>(1.0f - 3.0f * pSigmaS);
        columnLimit = static_cast<float>(pWidth - 1) + 3.0f * pSigmaS;
    }
    std::vector<int64_t> columnCell, columnSource;
    for (int64_t x = firstColumn; static_cast<float>(x) < columnLimit; ++x) {
        columnCell.push_back(CellOf(static_cast<float>(x) / pSigmaS + margin, sizeX));
        columnSource.push_back(pPano ? WrapColumn(x, pWidth) : x);
    }
    std::vector<int> cellRows{0}; // first row of each y cell, then the height
    for (int y = 1; y < pHeight; ++y)
        if (CellOf(static_cast<float>(y) / pSigmaS + margin, sizeY) !=
            CellOf(static_cast<float>(y - 1) / pSigmaS + margin, sizeY))
            cellRows.push_back(y);
    cellRows.push_back(pHeight);
    const int cellCount = static_cast<int>(cellRows.size()) - 1;

    float* cellsA = gridA.data();
    const size_t columns = columnCell.size();
    const int splatBands = tv::row_band_count(
        pThreadCount, cellCount, static_cast<int64_t>(columns) * pHeight / cellCount);
    tv::for_each_row_band(splatBands, cellCount, [&](int, int c0, int c1) {
        const int firstRow = cellRows[static_cast<size_t>(c0)];
        const int endRow = cellRows[static_cast<size_t>(c1)];
        for (int y = firstRow; y < endRow; ++y) {
            const int64_t cy = CellOf(static_cast<float>(y) / pSigmaS + margin, sizeY);
            const float* row = pInput + static_cast<int64_t>(y) * pWidth;
            for (size_t k = 0; k < columns; ++k) {
                const float v = row[columnSource[k]] - pMinValue;
                const int64_t cz = CellOf(v / pSigmaR + margin, sizeZ);
                const int64_t i = grid.Index(columnCell[k], cy, cz);
                cellsA[i] += v;
                cellsA[i + 1] += 1.0f;
            }
        }
    });

    // Blur: x, x, y, y, z, z, ping-pong; the last pass normalises and leaves
    // the grid in A.
    float* cellsB = gridB.data();
    const int64_t stepX = 2;
    const int64_t stepY = 2 * sizeX;
    const int64_t stepZ = 2 * sizeX * sizeY;
    BlurGrid(grid, cellsA, cellsB, stepX, false);
    BlurGrid(grid, cellsB, cellsA, stepX, false);
    BlurGrid(grid, cellsA, cellsB, stepY, false);
    BlurGrid(grid, cellsB, cellsA, stepY, false);
    BlurGrid(grid, cellsA, cellsB, stepZ, false);
    BlurGrid(grid, cellsB, cellsA, stepZ, true);
    gridB = std::vector<float>(); // not needed by the slice
    grid.fCells = cellsA;

    const int bands = tv::row_band_count(pThreadCount, pHeight, pWidth);
    tv::for_each_row_band(bands, pHeight, [&](int, int y0, int y1) {
        if (StopIfRequested(pCancel, pStopped))
            return;
        BilateralGridSlice(grid, pInput, pOutput, pWidth, pSigmaS, pSigmaR, pMinValue, y0, y1);
    });
    if (WasStopped(pStopped))
        return;

    const float sigma = static_cast<float>(std::max(pWidth, pHeight)) * 0.00033333333f * pDetail;
    if (sigma > 0.0f)
        BoxGaussianBlur(pThreadCount, pOutput, pOutput, pWidth, pHeight, sigma);
}

double cTmFilters::GridCells(int pWidth, int pHeight, float pSigmaS, float pSigmaR, float pMinValue,
                             float pMaxValue) {
    int64_t size[3];
    if (!GridAxes(pWidth, pHeight, pSigmaS, pSigmaR, pMinValue, pMaxValue, size))
        return std::numeric_limits<double>::infinity();
    return static_cast<double>(size[0]) * static_cast<double>(size[1]) * static_cast<double>(size[2]);
}

cTmFilters::sGridWidening cTmFilters::GridWidening(int pWidth, int pHeight, float pMinValue, float pMaxValue,
                                                   double pMaxCells, float pSpatialLimit, float pSigmaS,
                                                   float pSigmaR) {
    const bool usable = pWidth > 0 && pHeight > 0 && pSigmaS > 0.0f && std::isfinite(pSigmaS) &&
                        pSigmaR > 0.0f && std::isfinite(pSigmaR) && std::isfinite(pMaxValue - pMinValue) &&
                        pMaxValue >= pMinValue && pMaxCells >= kSmallestGridCells;
    sGridWidening k;
    auto fits = [&](const sGridWidening& w) {
        float sigmaS = pSigmaS, sigmaR = pSigmaR;
        WidenGrid(pWidth, pHeight, w, sigmaS, sigmaR);
        return GridCells(pWidth, pHeight, sigmaS, sigmaR, pMinValue, pMaxValue) <= pMaxCells;
    };
    if (!usable || fits(k))
        return k;
    // The first guesses undo the excess of the grid's data cells (counted in
    // double: an axis may be too long for the grid's own count); the margins
    // leave them a little short, the steps make up the rest.
    const double range = double{pMaxValue} - double{pMinValue};
    const double data = std::max(1.0, (pWidth - 1) / double{pSigmaS}) *
                        std::max(1.0, (pHeight - 1) / double{pSigmaS}) * std::max(1.0, range / double{pSigmaR});
    // sigmaS alone, up to the limit.
    const double room = std::min(double{pSpatialLimit}, 2.0 * std::max(pWidth, pHeight)) / double{pSigmaS};
    if (room > 1.0) {
        for (k.spatial = std::max(1.0, std::sqrt(data / pMaxCells)); k.spatial < room; k.spatial *= kFitStep)
            if (fits(k))
                return k;
        k.spatial = room;
        if (fits(k))
            return k;
    }
    // Then both together.
    for (k.both = std::max(1.0, std::cbrt(data / (k.spatial * k.spatial) / pMaxCells));; k.both *= kFitStep)
        if (fits(k))
            return k;
}

void cTmFilters::WidenGrid(int pWidth, int pHeight, const sGridWidening& pWidening, float& pSigmaS,
                           float& pSigmaR) {
    // Past twice the longer side the image lies in one x and one y cell
    // (extent / sigma + 0.5 below 1): a wider sigmaS saves nothing and would
    // only widen a panorama's wrap-around, whose columns are splatted one by
    // one out to 3 sigmaS beyond each edge.
    const double widest = std::max(double{pSigmaS}, 2.0 * std::max(pWidth, pHeight));
    if (pWidening.spatial != 1.0)
        pSigmaS = static_cast<float>(std::min(pSigmaS * pWidening.spatial, widest));
    if (pWidening.both != 1.0) {
        pSigmaS = static_cast<float>(std::min(pSigmaS * pWidening.both, widest));
        pSigmaR = static_cast<float>(pSigmaR * pWidening.both);
    }
}

void cTmFilters::FitGrid(int pWidth, int pHeight, float pMinValue, float pMaxValue, double pMaxCells,
                         float pSpatialLimit, float& pSigmaS, float& pSigmaR) {
    WidenGrid(pWidth, pHeight,
              GridWidening(pWidth, pHeight, pMinValue, pMaxValue, pMaxCells, pSpatialLimit, pSigmaS, pSigmaR),
              pSigmaS, pSigmaR);
}

void cTmFilters::BilateralGridSlice(const sBilateralGrid& pGrid, const float* pInput,
                                    float* pOutput, int pWidth, float pSigmaS, float pSigmaR,
                                    float pMinValue, int pFirstRow, int pEndRow) {
    const float* g = pGrid.fCells;
    const float margin = static_cast<float>(kGridMargin);
    const int64_t stepY = 2 * int64_t{pGrid.fSizeX};
    const int64_t stepZ = stepY * pGrid.fSizeY;
    // The x cell and fraction of every column, as the pixel loop would
    // compute them.
    std::vector<int64_t> columnCell(static_cast<size_t>(pWidth));
    std::vector<float> columnFraction(static_cast<size_t>(pWidth));
    for (int x = 0; x < pWidth; ++x)
        Locate(static_cast<float>(x) / pSigmaS + margin, pGrid.fSizeX,
               columnCell[static_cast<size_t>(x)], columnFraction[static_cast<size_t>(x)]);
    for (int y = pFirstRow; y < pEndRow; ++y) {
        int64_t iy;
        float fy;
        Locate(static_cast<float>(y) / pSigmaS + margin, pGrid.fSizeY, iy, fy);
        const float* in = pInput + static_cast<int64_t>(y) * pWidth;
        float* out = pOutput + static_cast<int64_t>(y) * pWidth;
        for (int x = 0; x < pWidth; ++x) {
            int64_t iz;
            float fz;
            Locate((in[x] - pMinValue) / pSigmaR + margin, pGrid.fSizeZ, iz, fz);
            const float fx = columnFraction[static_cast<size_t>(x)];
            const float* c = g + pGrid.Index(columnCell[static_cast<size_t>(x)], iy, iz);
            // Value channel only: x first, then y, then z.
            const float x00 = c[0] + fx * (c[2] - c[0]);
            const float x10 = c[stepY] + fx * (c[stepY + 2] - c[stepY]);
            const float x01 = c[stepZ] + fx * (c[stepZ + 2] - c[stepZ]);
            const float x11 = c[stepZ + stepY] + fx * (c[stepZ + stepY + 2] - c[stepZ + stepY]);
            const float y0 = x00 + fy * (x10 - x00);
            const float y1 = x01 + fy * (x11 - x01);
            out[x] = (y0 + fz * (y1 - y0)) + pMinValue;
        }
    }
}

// ---- box blur ------------------------------------------------------------------

bool cTmFilters::BoxTaps(float pSigma, int& pRadius, float& pOuterWeight) {
    if (!(pSigma > 0.0f))
        return false;
    const float r = pSigma > 1.0f ? pSigma - 0.58f : 0.42f * pSigma;
    const float n = std::ceil(r);
    // Beyond 2^30 taps every line lies inside the inner window anyway.
    const float capped = std::min(n, 1073741824.0f);
    pRadius = std::max(1, static_cast<int>(capped));
    pOuterWeight = 1.0f - (n - r);
    return true;
}

void cTmFilters::BoxNorms(int pLength, int pRadius, float pOuterWeight, double* pNorm) {
    const int64_t n = pRadius;
    for (int64_t i = 0; i < pLength; ++i) {
        const int64_t lo = std::max<int64_t>(i - n + 1, 0);
        const int64_t hi = std::min<int64_t>(i + n - 1, pLength - 1);
        double w = static_cast<double>(hi - lo + 1);
        if (i - n >= 0)
            w += pOuterWeight;
        if (i + n <= pLength - 1)
            w += pOuterWeight;
        pNorm[i] = w;
    }
}

namespace {

// The sliding window of one line, shared by the row and column passes: the
// inner taps' sum runs in double, so that a constant line stays exactly
// constant (its partial sums are exact) and long lines do not drift.
// pAt(t) reads sample t of the line, pPut(i, v) writes output i. The column
// pass does the same steps for several columns side by side.
template <class tAt, class tPut>
void SlideLine(int64_t pLength, int64_t pRadius, double pOuter, const double* pNorm, tAt pAt,
               tPut pPut) {
    double inner = 0.0;
    for (int64_t t = 0; t <= std::min(pRadius - 1, pLength - 1); ++t)
        inner += pAt(t);
    for (int64_t i = 0; i < pLength; ++i) {
        double sum = inner;
        if (i - pRadius >= 0)
            sum += pOuter * pAt(i - pRadius);
        if (i + pRadius < pLength)
            sum += pOuter * pAt(i + pRadius);
        pPut(i, static_cast<float>(sum / pNorm[i]));
        if (i + pRadius < pLength)
            inner += pAt(i + pRadius);
        if (i - pRadius + 1 >= 0)
            inner -= pAt(i - pRadius + 1);
    }
}

} // namespace

void cTmFilters::BoxBlurRows(const float* pSource, float* pDestination, int pWidth,
                             int pFirstRow, int pEndRow, int pRadius, float pOuterWeight,
                             const double* pNorm) {
    for (int y = pFirstRow; y < pEndRow; ++y) {
        const float* in = pSource + static_cast<int64_t>(y) * pWidth;
        float* out = pDestination + static_cast<int64_t>(y) * pWidth;
        SlideLine(
            pWidth, pRadius, pOuterWeight, pNorm, [in](int64_t t) { return double{in[t]}; },
            [out](int64_t i, float v) { out[i] = v; });
    }
}

void cTmFilters::BoxBlurColumns(const float* pSource, float* pDestination, int pWidth,
                                int pHeight, int pFirstColumn, int pEndColumn, int pRadius,
                                float pOuterWeight, const double* pNorm) {
    // Columns side by side in blocks, so that each step reads a run of one
    // row (memory order) instead of one float per row. The arithmetic of a
    // column is that of SlideLine, whatever the block.
    constexpr int kBlock = 64;
    const int64_t n = pRadius;
    const int64_t len = pHeight;
    const double outer = pOuterWeight;
    double inner[kBlock];
    for (int c0 = pFirstColumn; c0 < pEndColumn; c0 += kBlock) {
        const int lanes = std::min(kBlock, pEndColumn - c0);
        auto at = [&](int64_t t) { return pSource + t * pWidth + c0; };
        for (int k = 0; k < lanes; ++k)
            inner[k] = 0.0;
        for (int64_t t = 0; t <= std::min(n - 1, len - 1); ++t) {
            const float* row = at(t);
            for (int k = 0; k < lanes; ++k)
                inner[k] += row[k];
        }
        for (int64_t i = 0; i < len; ++i) {
            const float* before = i - n >= 0 ? at(i - n) : nullptr;
            const float* after = i + n < len ? at(i + n) : nullptr;
            const float* leaving = i - n + 1 >= 0 ? at(i - n + 1) : nullptr;
            float* out = pDestination + i * pWidth + c0;
            for (int k = 0; k < lanes; ++k) {
                double sum = inner[k];
                if (before != nullptr)
                    sum += outer * before[k];
                if (after != nullptr)
                    sum += outer * after[k];
                out[k] = static_cast<float>(sum / pNorm[i]);
                if (after != nullptr)
                    inner[k] += after[k];
                if (leaving != nullptr)
                    inner[k] -= leaving[k];
            }
        }
    }
}

void cTmFilters::BoxGaussianBlur(int pThreadCount, const float* pSource, float* pDestination,
                                 int pWidth, int pHeight, float pSigma) {
    CheckPlane(DERERAZE_SITE, pSource, "Argument pSource cannot be null.");
    CheckPlane(DERERAZE_SITE, pDestination, "Argument pDestination cannot be null.");
    detail::CheckPositive(DERERAZE_SITE, pWidth, "Argument pWidth must be greater than zero.");
    detail::CheckPositive(DERERAZE_SITE, pHeight, "Argument pHeight must be greater than zero.");
    const size_t count = static_cast<size_t>(pWidth) * static_cast<size_t>(pHeight);
    int radius = 0;
    float outer = 0.0f;
    if (!BoxTaps(pSigma, radius, outer)) {
        if (pSource != pDestination)
            std::memcpy(pDestination, pSource, count * sizeof(float));
        return;
    }
    std::unique_ptr<float[]> scratch(new float[count]);
    std::vector<double> rowNorm(static_cast<size_t>(pWidth));
    std::vector<double> columnNorm(static_cast<size_t>(pHeight));
    BoxNorms(pWidth, radius, outer, rowNorm.data());
    BoxNorms(pHeight, radius, outer, columnNorm.data());

    const int rowBands = tv::row_band_count(pThreadCount, pHeight, pWidth);
    const int columnBands = tv::row_band_count(pThreadCount, pWidth, pHeight);
    for (int iteration = 0; iteration < 3; ++iteration) {
        const float* from = iteration == 0 ? pSource : pDestination;
        tv::for_each_row_band(rowBands, pHeight, [&](int, int y0, int y1) {
            BoxBlurRows(from, scratch.get(), pWidth, y0, y1, radius, outer, rowNorm.data());
        });
        tv::for_each_row_band(columnBands, pWidth, [&](int, int x0, int x1) {
            BoxBlurColumns(scratch.get(), pDestination, pWidth, pHeight, x0, x1, radius, outer,
                           columnNorm.data());
        });
    }
}

// ---- direct filter -----------------------------------------------------------------

std::unique_ptr<float[]> cTmFilters::DirectBilateralFilter(int pThreadCount, const float* pInput,
                                                           int pWidth, float pSigmaS,
                                                           float pSigmaR, int pHeight) {
    CheckPlane(DERERAZE_SITE, pInput, "Argument pInput cannot be null.");
    detail::CheckPositive(DERERAZE_SITE, pWidth, "Argument pWidth must be greater than zero.");
    detail::CheckPositive(DERERAZE_SITE, pHeight, "Argument pHeight must be greater than zero.");
    CheckSigma(DERERAZE_SITE, pSigmaS, "Argument pSigmaS must be a number greater than zero.");
    CheckSigma(DERERAZE_SITE, std::fabs(pSigmaR),
               "Argument pSigmaR must be a number other than zero.");
    const float taps = 4.0f * pSigmaS + 0.5f;
    if (!(taps < 65536.0f))
        DERERAZE_THROW(cArgumentException, "Argument pSigmaS is too large.");
    const int m = static_cast<int>(taps);
    const int low = -(m / 2);
    const int high = m - m / 2;

    const int side = m + 1;
    std::vector<float> spatial(static_cast<size_t>(side) * static_cast<size_t>(side));
    const double twoSigmaS2 = 2.0 * double{pSigmaS} * double{pSigmaS};
    for (int dy = low; dy <= high; ++dy)
        for (int dx = low; dx <= high; ++dx)
            spatial[static_cast<size_t>((dy - low) * side + (dx - low))] =
                static_cast<float>(std::exp(-(dx * dx + dy * dy) / twoSigmaS2));
    const double sigmaR = std::fabs(double{pSigmaR});
    const float cutoff = static_cast<float>(kRangeCutoff * sigmaR);
    float range[kRangeSteps];
    for (int i = 0; i < kRangeSteps; ++i) {
        const double d = i * double{cutoff} / (kRangeSteps - 1);
        range[i] = static_cast<float>(std::exp(-(d * d) / (2.0 * sigmaR * sigmaR)));
    }
    const float toStep = static_cast<float>(kRangeSteps - 1) / cutoff;

    std::unique_ptr<float[]> result(
        new float[static_cast<size_t>(pWidth) * static_cast<size_t>(pHeight)]);
    float* out = result.get();
    const int bands = tv::row_band_count(pThreadCount, pHeight, int64_t{pWidth} * side * side);
    tv::for_each_row_band(bands, pHeight, [&](int, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < pWidth; ++x) {
                const float centre = pInput[static_cast<int64_t>(y) * pWidth + x];
                double sum = 0.0, weights = 0.0;
                for (int dy = low; dy <= high; ++dy) {
                    const int yy = y + dy;
                    if (yy < 0 || yy >= pHeight)
                        continue;
                    const float* row = pInput + static_cast<int64_t>(yy) * pWidth;
                    const float* sw = spatial.data() + (dy - low) * side;
                    for (int dx = low; dx <= high; ++dx) {
                        const int xx = x + dx;
                        if (xx < 0 || xx >= pWidth)
                            continue;
                        const float diff = std::fabs(row[xx] - centre);
                        if (!(diff <= cutoff))
                            continue;
                        const int step = std::min(static_cast<int>(diff * toStep), kRangeSteps - 1);
                        const double w = double{sw[dx - low]} * range[step];
                        sum += w * row[xx];
                        weights += w;
                    }
                }
                out[static_cast<int64_t>(y) * pWidth + x] =
                    weights > 0.0 ? static_cast<float>(sum / weights)
                                  : std::numeric_limits<float>::quiet_NaN();
            }
    });
    return result;
}

} // namespace DeReraze
