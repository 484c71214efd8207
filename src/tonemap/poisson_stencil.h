// The five-point neighbourhood shared by the relaxation, the multigrid
// residual and the conjugate-gradient operator, so that the three agree on
// every neighbour set and on the order of the sums (left, up, right, down),
// and the last step both solvers share. Private to the tone-mapping library.
#pragma once

#include "tonemap/poisson_relax.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tv::stencil {

enum class RowKind { Top, Inner, Bottom };

inline RowKind row_kind(int32_t i, int32_t h)
{
    return i == 0 ? RowKind::Top : i == h - 1 ? RowKind::Bottom : RowKind::Inner;
}

// A row of a level with the rows above and below it: up is null for the top
// row, down for the bottom one. Row is float where the visit writes the row.
template <class Row>
struct Rows {
    const float* up;
    Row* row;
    const float* down;
};

// Calls visit(j, sum, n) for the cells j = first, first + stride, ... < w of
// one row, left to right, with the sum of the cell's n neighbours formed in T
// (float or double) in the order left, up, right, down. `row` is read at the
// time of each visit, so a visit may update row[j] in place (the relaxation
// does; the top-row coupling of the pole then sees cells to the left of the
// middle cell with their new values).
//
// Neighbour sets (w >= 2), by the wrap mode (poisson_relax.h):
//  - kWrapNone: the in-grid neighbours (inner 4, border 3, corners 2);
//  - kWrapCylinder: columns 0 and w-1 are neighbours (the top and bottom
//    rows 3 everywhere, their corners included);
//  - kWrapPole: as the cylinder, and a top-row cell takes the middle cell of
//    the top row (column w/2) as its upper neighbour;
//  - cornersTwo (the multigrid residual): the four corners keep their two
//    in-grid neighbours even when the columns wrap.
template <class T, class Row, class Visit>
inline void visit_row(RowKind kind, int32_t w, int32_t wrap, bool cornersTwo, int32_t first, int32_t stride,
                      Rows<Row> rows, Visit&& visit)
{
    const float* up = rows.up;
    Row* row = rows.row;
    const float* down = rows.down;
    const int32_t last = w - 1;
    const bool columns = wraps_columns(wrap);
    const bool pole = couples_top_row(wrap);
    const bool wrapCorners = columns && !cornersTwo;
    int32_t j = first;
    switch (kind) {
    case RowKind::Inner:
        if (j == 0) {
            if (columns)
                visit(0, T(row[last]) + T(up[0]) + T(row[1]) + T(down[0]), 4);
            else
                visit(0, T(up[0]) + T(row[1]) + T(down[0]), 3);
            j += stride;
        }
        for (; j < last; j += stride)
            visit(j, T(row[j - 1]) + T(up[j]) + T(row[j + 1]) + T(down[j]), 4);
        if (j == last) {
            if (columns)
                visit(last, T(row[last - 1]) + T(up[last]) + T(row[0]) + T(down[last]), 4);
            else
                visit(last, T(row[last - 1]) + T(up[last]) + T(down[last]), 3);
        }
        return;
    case RowKind::Top:
        if (pole && !cornersTwo) {
            const int32_t middle = w / 2;
            for (; j <= last; j += stride) {
                const int32_t l = j == 0 ? last : j - 1;
                const int32_t r = j == last ? 0 : j + 1;
                visit(j, T(row[l]) + T(row[middle]) + T(row[r]) + T(down[j]), 4);
            }
            return;
        }
        if (j == 0) {
            if (wrapCorners)
                visit(0, T(row[last]) + T(row[1]) + T(down[0]), 3);
            else
                visit(0, T(row[1]) + T(down[0]), 2);
            j += stride;
        }
        if (pole) {
            const int32_t middle = w / 2;
            for (; j < last; j += stride)
                visit(j, T(row[j - 1]) + T(row[middle]) + T(row[j + 1]) + T(down[j]), 4);
        } else {
            for (; j < last; j += stride)
                visit(j, T(row[j - 1]) + T(row[j + 1]) + T(down[j]), 3);
        }
        if (j == last) {
            if (wrapCorners)
                visit(last, T(row[last - 1]) + T(row[0]) + T(down[last]), 3);
            else
                visit(last, T(row[last - 1]) + T(down[last]), 2);
        }
        return;
    case RowKind::Bottom:
        if (j == 0) {
            if (wrapCorners)
                visit(0, T(row[last]) + T(up[0]) + T(row[1]), 3);
            else
                visit(0, T(up[0]) + T(row[1]), 2);
            j += stride;
        }
        for (; j < last; j += stride)
            visit(j, T(row[j - 1]) + T(up[j]) + T(row[j + 1]), 3);
        if (j == last) {
            if (wrapCorners)
                visit(last, T(row[last - 1]) + T(up[last]) + T(row[0]), 3);
            else
                visit(last, T(row[last - 1]) + T(up[last]), 2);
        }
        return;
    }
}

// One fine row of the bilinear 2x enlargement (coarse cell (i, j) on fine
// cell (2i, 2j)) from coarse row s, and t, the coarse row below, for an odd
// fine row (null for an even one). Odd cells take the mean of their two or
// four coarse neighbours; an even fine width's last column repeats the last
// coarse column, or in wrap mode lies between it and, across the wrap, the
// first. Shared by the conjugate-gradient solver and the gradient stage's
// product of attenuation factors, so both enlarge alike.
inline void upsample_row(int32_t wc, int32_t wf, bool wrap, const float* s, const float* t, float* out)
{
    const auto mean2 = [](float a, float b) { return (a + b) * 0.5f; };
    const auto mean4 = [](float a, float b, float c, float d) { return (a + b + c + d) * 0.25f; };
    for (int32_t j = 0; j < wc; ++j) {
        const int32_t x = 2 * j;
        out[x] = t == nullptr ? s[j] : mean2(s[j], t[j]);
        if (x + 1 >= wf)
            break;
        if (j + 1 < wc)
            out[x + 1] = t == nullptr ? mean2(s[j], s[j + 1]) : mean4(s[j], s[j + 1], t[j], t[j + 1]);
        else if (wrap)
            out[x + 1] = t == nullptr ? mean2(s[j], s[0]) : mean4(s[j], s[0], t[j], t[0]);
        else
            out[x + 1] = t == nullptr ? s[j] : mean2(s[j], t[j]);
    }
}

// out = exp(u) over w x h floats, each computed in double and stored as a
// float; u and out may be the same buffer. Rows are split into tasks by the
// engine's thread floor; the values do not depend on the split.
template <class Runner>
inline void store_exp(const Runner& runner, int32_t nThreads, int32_t w, int32_t h, const float* u, float* out)
{
    const auto width = static_cast<size_t>(w);
    runner.run_rows(nThreads, h, w, [&](int32_t firstRow, int32_t endRow, int32_t) {
        const size_t end = static_cast<size_t>(endRow) * width;
        for (size_t i = static_cast<size_t>(firstRow) * width; i < end; ++i)
            out[i] = static_cast<float>(std::exp(static_cast<double>(u[i])));
    });
}

} // namespace tv::stencil
