// Laplacian levels: the expansion of a coarse level to the next finer one,
// and the weighted accumulation of an image's band-pass levels into a blend
// pyramid. Samples are unsigned 16-bit on the 15-bit scale (0..32767); a
// band-pass level of the accumulator holds its values offset by 32767.
//
// The expansion is the 5-tap binomial kernel (1 4 6 4 1)/16 split by the
// phase of the fine pixel, with the weights the blends were tuned on
// (0.5626 and 0.0156 rather than 9/16 and 1/64), so it does not quite
// reproduce a flat level: a flat 25 expands to 24 at even/even positions.
// Coarse rows outside the level repeat the edge row; coarse columns outside
// it repeat the edge column, or with `wrap` (a panorama closing on itself)
// column -1 is the last column and the one after the last is column 0.
// Merge and exposure fusion share it; what they do with the detail when
// collapsing differs and stays with each of them.
#pragma once

#include "pyramid/levels.h"

#include <algorithm>
#include <cstdint>

namespace tv {

namespace laplacian_detail {

// The prediction of fine pixel (i, j) from coarse pixel (i/2, j/2) and its
// neighbours (positions outside the coarse level already replaced by the
// caller), by the phase of (i, j).
// up/cen/dn are the coarse rows above, at and below the centre; l/c/r sample
// offsets of the columns left, centre and right.
inline int32_t predict_even_even(const uint16_t* up, const uint16_t* cen, const uint16_t* dn, int64_t l, int64_t c,
                                 int64_t r)
{
    const int32_t edges = int32_t{up[c]} + dn[c] + cen[l] + cen[r];
    const int32_t diagonals = int32_t{up[l]} + up[r] + dn[l] + dn[r];
    return static_cast<int32_t>(0.5626 * cen[c] + 0.09375 * edges + 0.0156 * diagonals);
}

// The two phases with one missing direction weigh by 3/8 and 1/16: in
// double precision 0.375 a + 0.0625 b of 16-bit sums is exact, so its
// integer part is (6 a + b) >> 4, the same value without the conversions.
inline int32_t predict_even_odd(const uint16_t* up, const uint16_t* cen, const uint16_t* dn, int64_t c, int64_t r)
{
    return (6 * (int32_t{cen[c]} + cen[r]) + (int32_t{up[c]} + up[r] + dn[c] + dn[r])) >> 4;
}

inline int32_t predict_odd_even(const uint16_t* cen, const uint16_t* dn, int64_t l, int64_t c, int64_t r)
{
    return (6 * (int32_t{cen[c]} + dn[c]) + (int32_t{cen[l]} + cen[r] + dn[l] + dn[r])) >> 4;
}

inline int32_t predict_odd_odd(const uint16_t* cen, const uint16_t* dn, int64_t c, int64_t r)
{
    return (int32_t{cen[c]} + cen[r] + dn[c] + dn[r]) >> 2;
}

// Columns go in pairs (even, odd) so the phase is fixed inside each inner
// loop; NC > 0 fixes the channel count at compile time.
template <int NC, class Op>
void expand_rows_n(int32_t w, int32_t wn, int32_t hn, int32_t spp, bool wrap, const uint16_t* next, int32_t row0,
                   int32_t row1, Op& op)
{
    const int32_t leftOfFirst = wrap ? wn - 1 : 0;
    const int32_t rightOfLast = wrap ? 0 : wn - 1;
    const int64_t n = NC > 0 ? NC : spp;
    const int64_t rowN = int64_t{wn} * n;
    for (int32_t i = row0; i < row1; ++i) {
        const int32_t ci = i / 2;
        const uint16_t* cen = next + ci * rowN;
        const uint16_t* up = next + std::max(ci - 1, 0) * rowN;
        const uint16_t* dn = next + std::min(ci + 1, hn - 1) * rowN;
        const int64_t pixelRow = int64_t{i} * w;
        const bool iOdd = (i & 1) != 0;
        for (int32_t cj = 0; 2 * cj < w; ++cj) {
            const int64_t c = int64_t{cj} * n;
            const int64_t l = int64_t{cj > 0 ? cj - 1 : leftOfFirst} * n;
            const int64_t r = int64_t{cj + 1 < wn ? cj + 1 : rightOfLast} * n;
            const int64_t even = pixelRow + 2 * int64_t{cj};
            const bool hasOdd = 2 * cj + 1 < w;
            if (!iOdd) {
                for (int64_t ch = 0; ch < n; ++ch)
                    op(even * n + ch, even, predict_even_even(up, cen, dn, l + ch, c + ch, r + ch));
                if (hasOdd)
                    for (int64_t ch = 0; ch < n; ++ch)
                        op((even + 1) * n + ch, even + 1, predict_even_odd(up, cen, dn, c + ch, r + ch));
            } else {
                for (int64_t ch = 0; ch < n; ++ch)
                    op(even * n + ch, even, predict_odd_even(cen, dn, l + ch, c + ch, r + ch));
                if (hasOdd)
                    for (int64_t ch = 0; ch < n; ++ch)
                        op((even + 1) * n + ch, even + 1, predict_odd_odd(cen, dn, c + ch, r + ch));
            }
        }
    }
}


// Runs of one phase over `count` contiguous coarse samples: the centre
// samples at up/cen/dn[k], their left and right neighbours `n` samples
// before and after. Each neighbour is read through a pointer of its own so
// that the loop has nothing but unit strides (vector code).
inline void even_even_run(const uint16_t* up, const uint16_t* cen, const uint16_t* dn, int64_t n, int64_t count,
                          int32_t* __restrict out)
{
    const uint16_t* __restrict ul = up - n;
    const uint16_t* __restrict uc = up;
    const uint16_t* __restrict ur = up + n;
    const uint16_t* __restrict cl = cen - n;
    const uint16_t* __restrict cc = cen;
    const uint16_t* __restrict cr = cen + n;
    const uint16_t* __restrict dl = dn - n;
    const uint16_t* __restrict dc = dn;
    const uint16_t* __restrict dr = dn + n;
    for (int64_t k = 0; k < count; ++k) {
        const int32_t edges = int32_t{uc[k]} + dc[k] + cl[k] + cr[k];
        const int32_t diagonals = int32_t{ul[k]} + ur[k] + dl[k] + dr[k];
        out[k] = static_cast<int32_t>(0.5626 * cc[k] + 0.09375 * edges + 0.0156 * diagonals);
    }
}

inline void even_odd_run(const uint16_t* up, const uint16_t* cen, const uint16_t* dn, int64_t n, int64_t count,
                         int32_t* __restrict out)
{
    const uint16_t* __restrict uc = up;
    const uint16_t* __restrict ur = up + n;
    const uint16_t* __restrict cc = cen;
    const uint16_t* __restrict cr = cen + n;
    const uint16_t* __restrict dc = dn;
    const uint16_t* __restrict dr = dn + n;
    for (int64_t k = 0; k < count; ++k)
        out[k] = (6 * (int32_t{cc[k]} + cr[k]) + (int32_t{uc[k]} + ur[k] + dc[k] + dr[k])) >> 4;
}

inline void odd_even_run(const uint16_t* cen, const uint16_t* dn, int64_t n, int64_t count, int32_t* __restrict out)
{
    const uint16_t* __restrict cl = cen - n;
    const uint16_t* __restrict cc = cen;
    const uint16_t* __restrict cr = cen + n;
    const uint16_t* __restrict dl = dn - n;
    const uint16_t* __restrict dc = dn;
    const uint16_t* __restrict dr = dn + n;
    for (int64_t k = 0; k < count; ++k)
        out[k] = (6 * (int32_t{cc[k]} + dc[k]) + (int32_t{cl[k]} + cr[k] + dl[k] + dr[k])) >> 4;
}

inline void odd_odd_run(const uint16_t* cen, const uint16_t* dn, int64_t n, int64_t count, int32_t* __restrict out)
{
    const uint16_t* __restrict cc = cen;
    const uint16_t* __restrict cr = cen + n;
    const uint16_t* __restrict dc = dn;
    const uint16_t* __restrict dr = dn + n;
    for (int64_t k = 0; k < count; ++k)
        out[k] = (int32_t{cc[k]} + cr[k] + dc[k] + dr[k]) >> 2;
}

// Rows of pixels in the order for_each_expanded_sample visits them, as
// whole rows: the predictions of one fine row into a row of w x n values.
// Each phase is worked out over its contiguous run of coarse samples (the
// left and right neighbours n samples away), which the compiler turns into
// vector code, and then interleaved; the per-sample visit above keeps the
// neighbours' indices and the phase in the inner loop and does not
// vectorise. Same values. evenCols and oddCols hold wn x n values each.
template <int NC>
void expand_row_n(int32_t w, int32_t wn, int32_t hn, int32_t spp, bool wrap, const uint16_t* next, int32_t i,
                  int32_t* __restrict pred, int32_t* __restrict evenCols, int32_t* __restrict oddCols)
{
    const int64_t n = NC > 0 ? NC : spp;
    const int64_t rowN = int64_t{wn} * n;
    const int32_t ci = i / 2;
    const uint16_t* cen = next + ci * rowN;
    const uint16_t* up = next + std::max(ci - 1, 0) * rowN;
    const uint16_t* dn = next + std::min(ci + 1, hn - 1) * rowN;
    const bool iOdd = (i & 1) != 0;
    const int32_t odds = w / 2; // fine columns 2 cj + 1 inside the level
    const int64_t leftOfFirst = int64_t{wrap ? wn - 1 : 0} * n;
    const int64_t rightOfLast = int64_t{wrap ? 0 : wn - 1} * n;
    // The columns whose neighbours are not the next ones in memory.
    const auto evenAt = [&](int32_t cj) {
        const int64_t c = int64_t{cj} * n;
        const int64_t l = cj > 0 ? c - n : leftOfFirst;
        const int64_t r = cj + 1 < wn ? c + n : rightOfLast;
        for (int64_t ch = 0; ch < n; ++ch)
            evenCols[c + ch] = iOdd ? predict_odd_even(cen, dn, l + ch, c + ch, r + ch)
                                    : predict_even_even(up, cen, dn, l + ch, c + ch, r + ch);
    };
    const auto oddAt = [&](int32_t cj) {
        const int64_t c = int64_t{cj} * n;
        const int64_t r = cj + 1 < wn ? c + n : rightOfLast;
        for (int64_t ch = 0; ch < n; ++ch)
            oddCols[c + ch] = iOdd ? predict_odd_odd(cen, dn, c + ch, r + ch)
                                   : predict_even_odd(up, cen, dn, c + ch, r + ch);
    };
    evenAt(0);
    if (wn > 1)
        evenAt(wn - 1);
    const int64_t evenEnd = int64_t{wn - 1} * n; // inner even columns: 1 .. wn-2
    const int64_t oddEnd = int64_t{std::min(odds, wn - 1)} * n; // odd columns with cj + 1 < wn
    if (!iOdd) {
        if (evenEnd > n)
            even_even_run(up + n, cen + n, dn + n, n, evenEnd - n, evenCols + n);
        even_odd_run(up, cen, dn, n, oddEnd, oddCols);
    } else {
        if (evenEnd > n)
            odd_even_run(cen + n, dn + n, n, evenEnd - n, evenCols + n);
        odd_odd_run(cen, dn, n, oddEnd, oddCols);
    }
    if (odds == wn)
        oddAt(wn - 1);
    for (int32_t cj = 0; cj < odds; ++cj)
        for (int64_t ch = 0; ch < n; ++ch) {
            pred[2 * int64_t{cj} * n + ch] = evenCols[int64_t{cj} * n + ch];
            pred[(2 * int64_t{cj} + 1) * n + ch] = oddCols[int64_t{cj} * n + ch];
        }
    if (odds < wn)
        for (int64_t ch = 0; ch < n; ++ch)
            pred[2 * int64_t{odds} * n + ch] = evenCols[int64_t{odds} * n + ch];
}

} // namespace laplacian_detail

// Calls op(sampleIndexInLevel, pixelIndexInLevel, prediction) for every
// sample of rows row0..row1-1 of a w x h level of spp interleaved 16-bit
// samples, predicted from the wn x hn level `next` (wn = w/2 + w%2,
// hn = h/2 + h%2), in row order. A non-zero `wrap` joins the left and right
// borders of the coarse level.
template <class Op>
void for_each_expanded_sample(int32_t w, int32_t wn, int32_t hn, int32_t spp, int32_t wrap, const uint16_t* next,
                              int32_t row0, int32_t row1, Op op)
{
    const bool joined = wrap != 0;
    if (spp == 3)
        laplacian_detail::expand_rows_n<3>(w, wn, hn, spp, joined, next, row0, row1, op);
    else if (spp == 1)
        laplacian_detail::expand_rows_n<1>(w, wn, hn, spp, joined, next, row0, row1, op);
    else
        laplacian_detail::expand_rows_n<0>(w, wn, hn, spp, joined, next, row0, row1, op);
}

// Scratch of one thread for expand_row: a fine row of predictions and the
// two phases' coarse rows.
struct ExpandRowScratch {
    int32_t* pred = nullptr;     // w x spp values
    int32_t* evenCols = nullptr; // wn x spp values
    int32_t* oddCols = nullptr;  // wn x spp values
};

// Values of ExpandRowScratch a thread needs for fine rows of w pixels.
inline int64_t expand_row_scratch_size(int32_t w, int32_t spp)
{
    return (int64_t{w} + 2 * int64_t{pyramid_half(w)}) * spp;
}

// Points the scratch into `values` (expand_row_scratch_size of them).
inline ExpandRowScratch expand_row_scratch(int32_t w, int32_t spp, int32_t* values)
{
    const int64_t half = int64_t{pyramid_half(w)} * spp;
    return ExpandRowScratch{values, values + int64_t{w} * spp, values + int64_t{w} * spp + half};
}

// The predictions for_each_expanded_sample gives for fine row i, as a row:
// s.pred[x x spp + c] for x < w.
inline void expand_row(int32_t w, int32_t wn, int32_t hn, int32_t spp, int32_t wrap, const uint16_t* next,
                       int32_t i, const ExpandRowScratch& s)
{
    const bool joined = wrap != 0;
    if (spp == 3)
        laplacian_detail::expand_row_n<3>(w, wn, hn, spp, joined, next, i, s.pred, s.evenCols, s.oddCols);
    else if (spp == 1)
        laplacian_detail::expand_row_n<1>(w, wn, hn, spp, joined, next, i, s.pred, s.evenCols, s.oddCols);
    else
        laplacian_detail::expand_row_n<0>(w, wn, hn, spp, joined, next, i, s.pred, s.evenCols, s.oddCols);
}

// The same with the borders not joined (edge columns repeat).
template <class Op>
void for_each_expanded_sample(int32_t w, int32_t wn, int32_t hn, int32_t spp, const uint16_t* next, int32_t row0,
                              int32_t row1, Op op)
{
    for_each_expanded_sample(w, wn, hn, spp, 0, next, row0, row1, op);
}

// One sample of the weighted accumulation below: acc + trunc(float(sample -
// prediction) x weightScale), clamped to 16 bits; weightScale is the pixel's
// weight as a float times 1/2^W.
inline uint16_t accumulate_laplacian_sample(int32_t acc, int32_t sample, int32_t prediction, float weightScale)
{
    const int32_t add = static_cast<int32_t>(static_cast<float>(sample - prediction) * weightScale);
    return static_cast<uint16_t>(std::clamp(acc + add, 0, 65535));
}

// acc[l] = clamp(acc[l] + trunc(float(level[l] - expand(level[l+1])) x
// weight / 2^W), 0, 65535) for every sample of level l (w x h) with the next
// level wn x hn; W = weightBits (8 or 16; other values add nothing), one
// weight a pixel; `wrap` as for the expansion. Returns h; -16 for
// accumulator bits other than 16.
int32_t accumulate_laplacian_level(int32_t w, int32_t h, int32_t wn, int32_t hn, int32_t spp, int32_t accBits,
                                   int32_t weightBits, const uint16_t* level, const uint16_t* next,
                                   const void* weights, uint16_t* accumulator, int32_t wrap = 0);
// The same for the levels of a step, with rows split over nThreads threads;
// same bytes for any count.
int32_t accumulate_laplacian_level_threaded(int32_t nThreads, const LevelStep& step, int32_t accBits,
                                            int32_t weightBits, const uint16_t* level, const uint16_t* next,
                                            const void* weights, uint16_t* accumulator);
// The same onto an accumulator taken to hold `start` (0..65535) in every
// sample, which is then only written: the first image of a blend needs no
// filled accumulator (a fill is one more pass over the largest buffer). A
// negative start adds to the accumulator as it is.
int32_t accumulate_laplacian_level_onto_threaded(int32_t nThreads, const LevelStep& step, int32_t accBits,
                                                 int32_t weightBits, const uint16_t* level, const uint16_t* next,
                                                 const void* weights, int32_t start, uint16_t* accumulator);

} // namespace tv
