#include "fusion/fast_reduce.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "pyramid/pyramid.h"

#include <cassert>
#include <type_traits>

namespace tv {

namespace {

template <class T>
inline T full(int32_t m, int32_t edges, int32_t diagonals)
{
    if constexpr (std::is_same_v<T, uint8_t>)
        return static_cast<T>((4 * m + 2 * edges + diagonals + 7) >> 4);
    else
        return static_cast<T>((m >> 2) + (edges >> 3) + (diagonals >> 4));
}

// The border formula of pyramid_reduce, so that the 16-bit results of both
// reduces agree; 8 bits round it half up through single precision.
template <class T>
inline T border(int32_t m, int32_t edges, int32_t diagonals)
{
    const double v = reduce_border_sum(m, edges, diagonals);
    if constexpr (std::is_same_v<T, uint8_t>)
        return static_cast<T>(static_cast<int32_t>(static_cast<double>(static_cast<float>(v)) + 0.5));
    else
        return static_cast<T>(static_cast<int32_t>(v));
}

// One output pixel from the columns lc, cc, rc (sample offsets within a
// row) of the rows up, mid, dn; a null up or dn is a missing row (wrap on,
// first or odd last row), which takes the border formula.
template <class T>
void pixel(const T* up, const T* mid, const T* dn, int64_t lc, int64_t cc, int64_t rc, int32_t nc, T* out)
{
    for (int32_t c = 0; c < nc; ++c) {
        const int32_t m = mid[cc + c];
        const int32_t lr = int32_t{mid[lc + c]} + mid[rc + c];
        if (up != nullptr && dn != nullptr)
            out[c] = full<T>(m, lr + up[cc + c] + dn[cc + c],
                             int32_t{up[lc + c]} + up[rc + c] + dn[lc + c] + dn[rc + c]);
        else {
            const T* v = up != nullptr ? up : dn;
            out[c] = border<T>(m, lr + v[cc + c], int32_t{v[lc + c]} + v[rc + c]);
        }
    }
}

// Output columns x0..x1-1 of one row, all with both horizontal neighbours
// inside the level: no tests in the loop. NC > 0 fixes the channel count.
template <class T, int NC, bool Full>
void inner_span(const T* __restrict up, const T* __restrict mid, const T* __restrict dn, int32_t x0, int32_t x1,
                int32_t nc, T* __restrict out)
{
    const int64_t n = NC > 0 ? NC : nc;
    for (int64_t x = x0; x < x1; ++x) {
        const int64_t i = 2 * x * n;
        for (int64_t c = 0; c < n; ++c) {
            const int64_t k = i + c;
            const int32_t m = mid[k];
            const int32_t lr = int32_t{mid[k - n]} + mid[k + n];
            if constexpr (Full)
                out[x * n + c] =
                    full<T>(m, lr + up[k] + dn[k], int32_t{up[k - n]} + up[k + n] + dn[k - n] + dn[k + n]);
            else
                out[x * n + c] = border<T>(m, lr + up[k], int32_t{up[k - n]} + up[k + n]); // up: the one row there
        }
    }
}

template <class T, int NC>
void reduce_rows(const T* src, int32_t W, int32_t H, int32_t w, int32_t nc, bool wrap, T* dst, int32_t y0,
                 int32_t y1)
{
    const int64_t rowIn = int64_t{W} * nc;
    const int64_t rowOut = int64_t{w} * nc;
    const int64_t n = nc;
    // Without wrap a missing row or column is the edge one repeated; with
    // wrap a missing column is the other border's and a missing row stays
    // missing (the border formula).
    const int64_t firstLeft = wrap ? int64_t{W - 1} * n : 0;
    const int64_t lastCentre = int64_t{W - 1} * n;
    const int64_t lastRight = wrap ? 0 : lastCentre;
    for (int32_t y = y0; y < y1; ++y) {
        const T* mid = src + int64_t{2} * y * rowIn;
        const T* up = y > 0 ? mid - rowIn : (wrap ? nullptr : mid);
        const T* dn = 2 * y + 1 < H ? mid + rowIn : (wrap ? nullptr : mid);
        T* out = dst + int64_t{y} * rowOut;
        pixel(up, mid, dn, firstLeft, 0, n, nc, out);
        if (up != nullptr && dn != nullptr)
            inner_span<T, NC, true>(up, mid, dn, 1, W / 2, nc, out);
        else
            inner_span<T, NC, false>(up != nullptr ? up : dn, mid, nullptr, 1, W / 2, nc, out);
        if (W % 2 != 0)
            pixel(up, mid, dn, lastCentre - n, lastCentre, lastRight, nc, out + rowOut - n);
    }
}

template <class T>
void reduce(int32_t nThreads, const LevelStep& step, int64_t srcOffset, int64_t dstOffset, T* buffer)
{
    const int32_t W = step.w, H = step.h, w = step.wn, h = step.hn, nc = step.spp, wrap = step.wrap;
    assert(W >= 2 && H >= 2 && nc >= 1 && w == pyramid_half(W) && h == pyramid_half(H));
    assert(srcOffset + int64_t{W} * H * nc <= dstOffset || dstOffset + int64_t{w} * h * nc <= srcOffset);
    const T* src = buffer + srcOffset;
    T* dst = buffer + dstOffset;
    // Each output row reads three source rows of W pixels.
    parallel_for_bands(engine_thread_count(nThreads, h, int64_t{W} * 2), h, [&](int32_t y0, int32_t y1) {
        switch (nc) {
        case 1: reduce_rows<T, 1>(src, W, H, w, nc, wrap != 0, dst, y0, y1); break;
        case 3: reduce_rows<T, 3>(src, W, H, w, nc, wrap != 0, dst, y0, y1); break;
        default: reduce_rows<T, 0>(src, W, H, w, nc, wrap != 0, dst, y0, y1); break;
        }
    });
}

} // namespace

void pyramid_reduce16_threaded(int32_t nThreads, const LevelStep& step, int64_t srcOffset, int64_t dstOffset,
                               int16_t* buffer)
{
    if (step.wrap != 0) {
        // With wrap both reduces take the same formulas for 15-bit samples
        // (full in the inside rows, the border formula truncated on the
        // missing ones), so the general one serves, on the same bits read
        // as unsigned.
        const int32_t done = pyramid_reduce_threaded(nThreads, step, 16, static_cast<uint64_t>(srcOffset),
                                                     static_cast<uint64_t>(dstOffset), buffer);
        assert(done == 1);
        (void)done;
        return;
    }
    reduce<int16_t>(nThreads, step, srcOffset, dstOffset, buffer);
}

void pyramid_reduce8_threaded(int32_t nThreads, const LevelStep& step, int64_t srcOffset, int64_t dstOffset,
                              uint8_t* buffer)
{
    reduce<uint8_t>(nThreads, step, srcOffset, dstOffset, buffer);
}

void pyramid_reduce16(int32_t W, int32_t H, int32_t w, int32_t h, int32_t nc, int32_t wrap, int64_t srcOffset,
                      int64_t dstOffset, int16_t* buffer)
{
    pyramid_reduce16_threaded(1, LevelStep{W, H, w, h, nc, wrap}, srcOffset, dstOffset, buffer);
}

void pyramid_reduce8(int32_t W, int32_t H, int32_t w, int32_t h, int32_t nc, int32_t wrap, int64_t srcOffset,
                     int64_t dstOffset, uint8_t* buffer)
{
    pyramid_reduce8_threaded(1, LevelStep{W, H, w, h, nc, wrap}, srcOffset, dstOffset, buffer);
}

} // namespace tv
