// Row-range kernels behind lum_pyramid.h, shared by the float and the 16-bit
// family and by the Contrast Optimizer's own passes (which reduce straight
// from a remapped source and split passes over threads themselves). Private
// to the tonemap library.
//
// Source rows come through a `Rows` object with `const T* row(int64_t y)`,
// y counted from the band's first source row (so -1 is the row above the
// band): a plain buffer, or a source remapped on the fly. The kernel asks for
// rows 2i - 1, 2i, 2i + 1 of output row i in that order and keeps the three
// pointers only while it writes row i.
#pragma once

#include "tonemap/lum_pyramid.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace tv::lum_rows {

template <class T>
struct Arith;

// Wide (AVX-512 and AVX2) forms of the two float kernels the Contrast
// Optimizer spends most of its time in, taken where the processor has them
// (checked at run time) unless lum_rows_allow_wide_path(false) asked for the
// baseline: the same double operations in the same order per sample, eight
// or four samples at a time, so the same bits either way.
// The interior outputs k, k + 1, ... of a reduced row, eight then four at a
// time while k + 4 <= eastLimit; returns the first output left to do (k
// itself on the baseline path).
int32_t reduce_interior_wide(const float* n, const float* c, const float* s, int32_t k, int32_t eastLimit,
                             float* out);
// The first samples of a remapping (x outside [lo, hi] becomes x m + loEdge
// below, x m + hiEdge above), eight then four at a time; returns how many
// were done (0 on the baseline path).
int64_t remap_wide(const float* src, float* dst, int64_t count, double lo, double hi, double m, double loEdge,
                   double hiEdge);

// Float levels: every sum in double, the result stored as float.
template <>
struct Arith<float> {
    static float interior(double c, double edges, double diagonals)
    {
        return static_cast<float>(0.25 * c + 0.125 * edges + 0.0625 * diagonals);
    }
    static float side(double c, double edges, double diagonals)
    {
        return static_cast<float>(0.333 * c + 0.1667 * edges + 0.08333333333333333 * diagonals);
    }
    static float corner(double c, double edges, double diagonal)
    {
        return static_cast<float>(0.444 * c + 0.222 * edges + 0.111 * diagonal);
    }
    static float renormalised(double weighted, int weight) { return static_cast<float>(weighted / weight); }
    static float half(float a, float b) { return (a + b) * 0.5f; }
    static float quarter(float a, float b, float c, float d) { return (a + b + c + d) * 0.25f; }
    using Sum = double;
    using WeightedSum = double;
};

// 16-bit levels: integer sums, each term truncated.
template <>
struct Arith<int16_t> {
    static int16_t interior(int32_t c, int32_t edges, int32_t diagonals)
    {
        return static_cast<int16_t>((edges >> 3) + (c >> 2) + (diagonals >> 4));
    }
    static int16_t side(int32_t c, int32_t edges, int32_t diagonals)
    {
        return static_cast<int16_t>(c / 3 + edges / 6 + diagonals / 12);
    }
    static int16_t corner(int32_t c, int32_t edges, int32_t diagonal)
    {
        return static_cast<int16_t>((4 * c + 2 * edges + diagonal) / 9);
    }
    static int16_t renormalised(int64_t weighted, int weight) { return static_cast<int16_t>(weighted / weight); }
    static int16_t half(int16_t a, int16_t b) { return static_cast<int16_t>((int32_t{a} + b) >> 1); }
    static int16_t quarter(int16_t a, int16_t b, int16_t c, int16_t d)
    {
        return static_cast<int16_t>((int32_t{a} + b + c + d) >> 2);
    }
    using Sum = int32_t;
    using WeightedSum = int64_t;
};

// Source rows of a level in a buffer.
template <class T>
struct BufferRows {
    const T* first; // the band's first source row
    int64_t width;
    const T* row(int64_t y) const { return first + y * width; }
};

// One output sample whose neighbourhood lacks at least one side: n or s null
// for a missing row, xw or xe -1 for a missing column.
template <class T>
T border_sample(const T* n, const T* c, const T* s, int32_t xw, int32_t xc, int32_t xe)
{
    using A = Arith<T>;
    using Sum = typename A::Sum;
    const bool rowsBoth = n == nullptr && s == nullptr;
    const bool colsBoth = xw < 0 && xe < 0;
    if (rowsBoth || colsBoth) {
        // A single row or column: the binomial taps present, renormalised.
        typename A::WeightedSum weighted = 0;
        int weight = 0;
        const T* rowPtr[3] = {n, c, s};
        const int rowWeight[3] = {1, 2, 1};
        const int32_t col[3] = {xw, xc, xe};
        const int colWeight[3] = {1, 2, 1};
        for (int r = 0; r < 3; ++r) {
            if (rowPtr[r] == nullptr)
                continue;
            for (int q = 0; q < 3; ++q) {
                if (col[q] < 0)
                    continue;
                const int wgt = rowWeight[r] * colWeight[q];
                weighted += static_cast<typename A::WeightedSum>(rowPtr[r][col[q]]) * wgt;
                weight += wgt;
            }
        }
        return A::renormalised(weighted, weight);
    }
    Sum edges = 0, diagonals = 0;
    int missing = 0;
    if (n != nullptr) {
        edges += static_cast<Sum>(n[xc]);
        if (xw >= 0)
            diagonals += static_cast<Sum>(n[xw]);
        if (xe >= 0)
            diagonals += static_cast<Sum>(n[xe]);
    } else {
        ++missing;
    }
    if (s != nullptr) {
        edges += static_cast<Sum>(s[xc]);
        if (xw >= 0)
            diagonals += static_cast<Sum>(s[xw]);
        if (xe >= 0)
            diagonals += static_cast<Sum>(s[xe]);
    } else {
        ++missing;
    }
    if (xw >= 0)
        edges += static_cast<Sum>(c[xw]);
    else
        ++missing;
    if (xe >= 0)
        edges += static_cast<Sum>(c[xe]);
    else
        ++missing;
    const Sum centre = static_cast<Sum>(c[xc]);
    if (missing == 0)
        return A::interior(centre, edges, diagonals);
    if (missing == 1)
        return A::side(centre, edges, diagonals);
    return A::corner(centre, edges, diagonals);
}

// Reduces `rows` output rows of a band: output row i from source rows
// 2i - 1 .. 2i + 1 of `src`. topBorder: the band's first row is the level's
// top row; bottomBorder: its last row is the level's bottom row of an odd
// source height (no row 2i + 1).
template <class T, class Rows>
void reduce_band(Rows& src, int32_t srcWidth, int32_t rows, bool topBorder, bool bottomBorder, bool wrap,
                 int32_t dstWidth, T* dst)
{
    using A = Arith<T>;
    using Sum = typename A::Sum;
    // Columns whose east neighbour exists without wrapping: 2k + 1 < srcWidth.
    const int32_t eastLimit = srcWidth / 2; // k < eastLimit has column 2k + 1
    for (int32_t i = 0; i < rows; ++i) {
        const T* n = (i == 0 && topBorder) ? nullptr : src.row(2 * int64_t{i} - 1);
        const T* c = src.row(2 * int64_t{i});
        const T* s = (i == rows - 1 && bottomBorder) ? nullptr : src.row(2 * int64_t{i} + 1);
        T* out = dst + static_cast<int64_t>(i) * dstWidth;
        const bool interiorRow = n != nullptr && s != nullptr;
        auto border = [&](int32_t k) {
            const int32_t xc = 2 * k;
            int32_t xw = xc - 1;
            int32_t xe = xc + 1;
            if (xw < 0)
                xw = wrap ? srcWidth - 1 : -1;
            if (xe >= srcWidth)
                xe = wrap ? xe - srcWidth : -1;
            out[k] = border_sample<T>(n, c, s, xw, xc, xe);
        };
        if (!interiorRow) {
            for (int32_t k = 0; k < dstWidth; ++k)
                border(k);
            continue;
        }
        border(0);
        // The common case, without the border bookkeeping and without
        // branches, so it vectorises; the same sums in the same order as
        // border_sample's interior case.
        int32_t k = 1;
        if constexpr (std::is_same_v<T, float>)
            k = reduce_interior_wide(n, c, s, k, eastLimit, out);
        for (; k < eastLimit; ++k) {
            const int32_t x = 2 * k;
            const Sum edges = static_cast<Sum>(n[x]) + static_cast<Sum>(s[x]) + static_cast<Sum>(c[x - 1]) +
                              static_cast<Sum>(c[x + 1]);
            const Sum diagonals = static_cast<Sum>(n[x - 1]) + static_cast<Sum>(n[x + 1]) +
                                  static_cast<Sum>(s[x - 1]) + static_cast<Sum>(s[x + 1]);
            out[k] = A::interior(static_cast<Sum>(c[x]), edges, diagonals);
        }
        for (int32_t b = std::max(1, eastLimit); b < dstWidth; ++b)
            border(b);
    }
}

// Column u + 1 of a coarse row for expansion.
inline int32_t next_coarse_column(int32_t u, int32_t coarseWidth, bool wrap)
{
    if (u + 1 < coarseWidth)
        return u + 1;
    return wrap ? 0 : u;
}

// Fine row i of the expansion of a coarseWidth x coarseHeight level.
template <class T>
void expand_row(const T* coarse, int32_t coarseWidth, int32_t coarseHeight, bool wrap, int32_t i,
                int32_t fineWidth, T* out)
{
    using A = Arith<T>;
    const int32_t r = i / 2;
    const int32_t r1 = std::min(r + 1, coarseHeight - 1);
    const T* a = coarse + static_cast<int64_t>(r) * coarseWidth;
    const T* b = coarse + static_cast<int64_t>(r1) * coarseWidth;
    if ((i & 1) == 0) {
        for (int32_t j = 0; j < fineWidth; ++j) {
            const int32_t u = j / 2;
            out[j] = (j & 1) == 0 ? a[u] : A::half(a[u], a[next_coarse_column(u, coarseWidth, wrap)]);
        }
    } else {
        for (int32_t j = 0; j < fineWidth; ++j) {
            const int32_t u = j / 2;
            if ((j & 1) == 0) {
                out[j] = A::half(a[u], b[u]);
            } else {
                const int32_t u1 = next_coarse_column(u, coarseWidth, wrap);
                out[j] = A::quarter(a[u], a[u1], b[u], b[u1]);
            }
        }
    }
}

// The expansion at one fine position (i, j).
template <class T>
T expand_at(const T* coarse, int32_t coarseWidth, int32_t coarseHeight, bool wrap, int32_t i, int32_t j)
{
    using A = Arith<T>;
    const int32_t r = i / 2;
    const int32_t u = j / 2;
    const T* a = coarse + static_cast<int64_t>(r) * coarseWidth;
    if ((i & 1) == 0 && (j & 1) == 0)
        return a[u];
    const int32_t u1 = next_coarse_column(u, coarseWidth, wrap);
    if ((i & 1) == 0)
        return A::half(a[u], a[u1]);
    const T* b = coarse + static_cast<int64_t>(std::min(r + 1, coarseHeight - 1)) * coarseWidth;
    if ((j & 1) == 0)
        return A::half(a[u], b[u]);
    return A::quarter(a[u], a[u1], b[u], b[u1]);
}

// A float difference scaled into a 16-bit detail sample: clamped to
// -32767..32767 before the conversion (not a number gives 0).
inline int16_t scaled_detail(float difference, float scale)
{
    const float v = difference * scale;
    if (!(v == v))
        return 0;
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32767.0f)
        return -32767;
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

inline int16_t clamped_detail(int32_t difference)
{
    return static_cast<int16_t>(std::clamp(difference, -32767, 32767));
}

// The band split of a banded pass: the band index of a band starting at
// `first` when [0, count) is cut into `pieces` bands of count / pieces rows,
// the last taking the rest.
inline int band_of(int32_t first, int32_t count, int pieces)
{
    const int32_t per = std::max<int32_t>(1, count / std::max(pieces, 1));
    return std::min(pieces - 1, static_cast<int>(first / per));
}

} // namespace tv::lum_rows
