#include "pyramid/gaussian_pyramid.h"
#include "pyramid/levels.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cassert>
#include <cstddef>
#include <type_traits>

namespace tv {

namespace {

// Border weights of the float path (the integer path takes
// reduce_border_sum, whose comment says why they are what they are).
constexpr double kDiagonalWeight = 1.0 / 12;
constexpr double kMiddleWeight = 0.333;
constexpr double kEdgeWeight = 0.1667;

// The three formulas, by how many sides of the 3 x 3 neighbourhood are
// missing. Edge taps are passed in the order U, L, R, D and diagonal taps in
// the order UL, UR, DL, DR (those that exist): float sums are formed in that
// order, so every pass gives bit-identical results for the same pixel.
template <class T>
inline T interior(T m, T u, T l, T r, T d, T ul, T ur, T dl, T dr)
{
    if constexpr (std::is_floating_point_v<T>) {
        const float edges = ((u + l) + r) + d;
        const float diagonals = ((ul + ur) + dl) + dr;
        return static_cast<float>((0.25 * static_cast<double>(m) + 0.125 * static_cast<double>(edges)) +
                                  0.0625 * static_cast<double>(diagonals));
    } else {
        // Each group shifted on its own, no rounding constant: never above
        // the sample range (a flat 255 gives 63 + 127 + 63 = 253).
        const int32_t edges = ((int32_t{u} + l) + r) + d;
        const int32_t diagonals = ((int32_t{ul} + ur) + dl) + dr;
        return static_cast<T>((int32_t{m} >> 2) + (edges >> 3) + (diagonals >> 4));
    }
}

template <class T>
inline T border(T m, T e1, T e2, T e3, T d1, T d2)
{
    if constexpr (std::is_floating_point_v<T>) {
        const float edges = (e1 + e2) + e3;
        const float diagonals = d1 + d2;
        return static_cast<float>((static_cast<double>(diagonals) * kDiagonalWeight +
                                   static_cast<double>(m) * kMiddleWeight) +
                                  static_cast<double>(edges) * kEdgeWeight);
    } else {
        const int32_t edges = (int32_t{e1} + e2) + e3;
        const int32_t diagonals = int32_t{d1} + d2;
        // Truncated: the weights sum below 1.
        return static_cast<T>(static_cast<int32_t>(reduce_border_sum(m, edges, diagonals)));
    }
}

template <class T>
inline T corner(T m, T e1, T e2)
{
    if constexpr (std::is_floating_point_v<T>) {
        const float edges = e1 + e2;
        return static_cast<float>(0.5 * static_cast<double>(m) + 0.25 * static_cast<double>(edges));
    } else {
        return static_cast<T>((int32_t{m} >> 1) + ((int32_t{e1} + e2) >> 2));
    }
}

// One output pixel at the start or end of a row, where a column may be
// missing or wrapped. up / dn are null on a missing row; left / right are the
// sample offsets of the neighbouring columns in their rows, -1 when missing.
// Only two pixels a row come here, so the tap selection may test freely.
template <class T>
void edge_pixel(const T* up, const T* mid, const T* dn, int64_t left, int64_t centre, int64_t right,
                int32_t nc, T* out)
{
    const int missing = (up == nullptr) + (dn == nullptr) + (left < 0) + (right < 0);
    assert(missing <= 2);
    for (int32_t c = 0; c < nc; ++c) {
        T edges[4] = {};      // gathered U, L, R, D
        T diagonals[4] = {};  // gathered UL, UR, DL, DR
        int ne = 0;
        int nd = 0;
        if (up) {
            edges[ne++] = up[centre + c];
            if (left >= 0)
                diagonals[nd++] = up[left + c];
            if (right >= 0)
                diagonals[nd++] = up[right + c];
        }
        if (left >= 0)
            edges[ne++] = mid[left + c];
        if (right >= 0)
            edges[ne++] = mid[right + c];
        if (dn) {
            edges[ne++] = dn[centre + c];
            if (left >= 0)
                diagonals[nd++] = dn[left + c];
            if (right >= 0)
                diagonals[nd++] = dn[right + c];
        }
        const T m = mid[centre + c];
        T v;
        if (missing == 0)
            v = interior(m, edges[0], edges[1], edges[2], edges[3], diagonals[0], diagonals[1], diagonals[2],
                         diagonals[3]);
        else if (missing == 1)
            v = border(m, edges[0], edges[1], edges[2], diagonals[0], diagonals[1]);
        else
            v = corner(m, edges[0], edges[1]);
        out[c] = v;
    }
}

enum class RowKind { Top, Inner, Bottom };

// Output pixels x0..x1-1 of one row, all with both horizontal neighbours.
// No tests inside, so the loop vectorises; NC > 0 fixes the channel count at
// compile time, NC == 0 takes it from nc.
template <class T, int NC, RowKind K>
void inner_span(const T* __restrict up, const T* __restrict mid, const T* __restrict dn, int32_t x0, int32_t x1,
                int32_t nc, T* __restrict out)
{
    const int64_t n = NC > 0 ? NC : nc;
    for (int64_t x = x0; x < x1; ++x) {
        const int64_t i = 2 * x * n;
        const int64_t o = x * n;
        for (int64_t c = 0; c < n; ++c) {
            const int64_t k = i + c;
            if constexpr (K == RowKind::Inner)
                out[o + c] = interior(mid[k], up[k], mid[k - n], mid[k + n], dn[k], up[k - n], up[k + n],
                                      dn[k - n], dn[k + n]);
            else if constexpr (K == RowKind::Top)
                out[o + c] = border(mid[k], mid[k - n], mid[k + n], dn[k], dn[k - n], dn[k + n]);
            else
                out[o + c] = border(mid[k], up[k], mid[k - n], mid[k + n], up[k - n], up[k + n]);
        }
    }
}

// One output row from its source rows: mid is source row 2y, up row 2y-1
// (null on the first output row), dn row 2y+1 (null past the last).
template <class T, int NC>
void reduce_row(const T* up, const T* mid, const T* dn, int32_t W, int32_t nc, bool wrap, T* out)
{
    // Output columns 1 .. W/2 - 1 have input neighbours on both sides; with an
    // odd W the last output column sits on input column W-1 and has none on
    // its right.
    const int32_t innerEnd = W / 2;
    const int64_t wrapLeft = wrap ? int64_t{W - 1} * nc : -1;
    const int64_t wrapRight = wrap ? 0 : -1;
    edge_pixel(up, mid, dn, wrapLeft, 0, int64_t{nc}, nc, out);
    if (up == nullptr)
        inner_span<T, NC, RowKind::Top>(up, mid, dn, 1, innerEnd, nc, out);
    else if (dn == nullptr)
        inner_span<T, NC, RowKind::Bottom>(up, mid, dn, 1, innerEnd, nc, out);
    else
        inner_span<T, NC, RowKind::Inner>(up, mid, dn, 1, innerEnd, nc, out);
    if ((W % 2) != 0) {
        const int64_t centre = int64_t{W - 1} * nc;
        edge_pixel(up, mid, dn, centre - nc, centre, wrapRight, nc, out + int64_t{pyramid_half(W) - 1} * nc);
    }
}

// Output rows y0..y1-1 of the reduced level (h rows in all).
// The fine level of the step is the source (W x H), its coarse level the
// destination.
template <class T, int NC>
void reduce_level(const T* src, const LevelStep& step, T* dst, int32_t y0, int32_t y1)
{
    const int32_t W = step.w, H = step.h, nc = step.spp;
    const bool wrap = step.wrap != 0;
    const int64_t rowIn = int64_t{W} * nc;        // samples
    const int64_t rowOut = int64_t{step.wn} * nc; // samples

    // Top row, inner rows, then the bottom row (it lacks its lower neighbours
    // only when H is odd).
    for (int32_t y = y0; y < y1; ++y) {
        const T* mid = src + int64_t{2} * y * rowIn;
        reduce_row<T, NC>(y > 0 ? mid - rowIn : nullptr, mid, 2 * y + 1 < H ? mid + rowIn : nullptr, W, nc, wrap,
                          dst + int64_t{y} * rowOut);
    }
}

template <class T>
void reduce_typed(void* buffer, uint64_t srcOffset, uint64_t dstOffset, const LevelStep& step, int32_t y0,
                  int32_t y1)
{
    const T* src = static_cast<const T*>(buffer) + srcOffset;
    T* dst = static_cast<T*>(buffer) + dstOffset;
    switch (step.spp) {
    case 1: reduce_level<T, 1>(src, step, dst, y0, y1); break;
    case 2: reduce_level<T, 2>(src, step, dst, y0, y1); break;
    case 3: reduce_level<T, 3>(src, step, dst, y0, y1); break;
    case 4: reduce_level<T, 4>(src, step, dst, y0, y1); break;
    default: reduce_level<T, 0>(src, step, dst, y0, y1); break;
    }
}

int32_t sample_bytes(int32_t bits)
{
    switch (bits) {
    case 8: return 1;
    case 16: return 2;
    case 32: return 4;
    default: return 0;
    }
}

// The level sizes and placement pyramid_reduce relies on: sides of at least
// 2 (a side of 1 has no neighbourhood), halves rounded up, offsets whose
// sample ranges fit in memory and do not overlap, samples aligned.
bool reduce_arguments_valid(int32_t W, int32_t H, int32_t w, int32_t h, int32_t nc, int32_t bytes,
                            uint64_t srcOffset, uint64_t dstOffset, const void* buffer)
{
    if (buffer == nullptr || W < 2 || H < 2 || nc < 1 || w != pyramid_half(W) || h != pyramid_half(H))
        return false;
    if (reinterpret_cast<uintptr_t>(buffer) % static_cast<uintptr_t>(bytes) != 0)
        return false;
    const auto srcCount = checked_size_product({W, H, nc, bytes});
    const auto dstCount = checked_size_product({w, h, nc, bytes});
    if (!srcCount || !dstCount)
        return false;
    const uint64_t srcSamples = *srcCount / static_cast<uint64_t>(bytes);
    const uint64_t dstSamples = *dstCount / static_cast<uint64_t>(bytes);
    const uint64_t limit = static_cast<uint64_t>(SIZE_MAX) / static_cast<uint64_t>(bytes);
    if (srcOffset > limit || dstOffset > limit || srcSamples > limit - srcOffset || dstSamples > limit - dstOffset)
        return false;
    return srcOffset + srcSamples <= dstOffset || dstOffset + dstSamples <= srcOffset;
}

} // namespace

int32_t pyramid_reduce(int32_t W, int32_t H, int32_t w, int32_t h, int32_t channels, int32_t bits, int32_t wrap,
                       uint64_t srcOffset, uint64_t dstOffset, int64_t /*reserved*/, void* buffer)
{
    return pyramid_reduce_threaded(1, LevelStep{W, H, w, h, channels, wrap}, bits, srcOffset, dstOffset, buffer);
}

int32_t pyramid_reduce_threaded(int32_t nThreads, const LevelStep& step, int32_t bits, uint64_t srcOffset,
                                uint64_t dstOffset, void* buffer)
{
    const int32_t bytes = sample_bytes(bits);
    if (bytes == 0)
        return 0;
    const int32_t W = step.w, h = step.hn;
    const bool valid =
        reduce_arguments_valid(W, step.h, step.wn, h, step.spp, bytes, srcOffset, dstOffset, buffer);
    // Callers stop their pyramids before a side drops below 2; catch a caller
    // that does not in debug builds, and write nothing in release builds.
    assert(valid);
    if (!valid)
        return 0;

    // Each output row reads two or three source rows of W pixels.
    parallel_for_bands(engine_thread_count(nThreads, h, int64_t{W} * 2), h, [&](int32_t y0, int32_t y1) {
        switch (bits) {
        case 8: reduce_typed<uint8_t>(buffer, srcOffset, dstOffset, step, y0, y1); break;
        case 16: reduce_typed<uint16_t>(buffer, srcOffset, dstOffset, step, y0, y1); break;
        default: reduce_typed<float>(buffer, srcOffset, dstOffset, step, y0, y1); break;
        }
    });
    return 1;
}

void pyramid_reduce_row16(int32_t W, int32_t channels, int32_t wrap, const uint16_t* up, const uint16_t* mid,
                          const uint16_t* dn, uint16_t* out)
{
    switch (channels) {
    case 1: reduce_row<uint16_t, 1>(up, mid, dn, W, channels, wrap != 0, out); break;
    case 3: reduce_row<uint16_t, 3>(up, mid, dn, W, channels, wrap != 0, out); break;
    default: reduce_row<uint16_t, 0>(up, mid, dn, W, channels, wrap != 0, out); break;
    }
}

int32_t build_gaussian_pyramid(int32_t levels, int32_t width, int32_t height, int32_t bits, int32_t wrap,
                               void* buffer)
{
    return build_gaussian_pyramid_threaded(1, levels, width, height, bits, wrap, buffer);
}

int32_t build_gaussian_pyramid_threaded(int32_t nThreads, int32_t levels, int32_t width, int32_t height,
                                        int32_t bits, int32_t wrap, void* buffer)
{
    if (levels <= 0 || sample_bytes(bits) == 0 || buffer == nullptr)
        return 0;
    // Check the whole chain first, so that a pyramid too deep for its level 0
    // is refused before any level is written rather than half built.
    if (pyramid_reductions(width, height, levels) < levels)
        return 0;
    const PyramidLevels lt = pyramid_levels(width, height, levels + 1);
    for (int32_t l = 0; l < levels; ++l)
        if (pyramid_reduce_threaded(nThreads, level_step(lt, l, 1, wrap), bits, lt.off[l], lt.off[l + 1], buffer) ==
            0)
            return 0;
    return levels;
}

int32_t pyramid_expand8(int32_t w, int32_t h, int32_t wc, int32_t hc, int32_t wrap, const uint8_t* coarse,
                        uint8_t* fine)
{
    return pyramid_expand8_threaded(1, w, h, wc, hc, wrap, coarse, fine);
}

int32_t pyramid_expand8_threaded(int32_t nThreads, int32_t w, int32_t h, int32_t wc, int32_t hc, int32_t wrap,
                                 const uint8_t* coarse, uint8_t* fine)
{
    if (h <= 0 || w <= 0 || coarse == nullptr || fine == nullptr || wc != pyramid_half(w) || hc != pyramid_half(h))
        return 0;

    // Each output row reads three coarse rows of w / 2 samples.
    parallel_for_bands(engine_thread_count(nThreads, h, w), h, [&](int32_t firstRow, int32_t endRow) {
        for (int32_t i = firstRow; i < endRow; ++i) {
            const int32_t r = i / 2;
            const uint8_t* pu = coarse + int64_t{r > 0 ? r - 1 : 0} * wc;
            const uint8_t* pm = coarse + int64_t{r} * wc;
            const uint8_t* pd = coarse + int64_t{r + 1 < hc ? r + 1 : hc - 1} * wc;
            uint8_t* out = fine + int64_t{i} * w;
            const bool oddRow = (i & 1) != 0;
            for (int32_t j = 0; j < w; ++j) {
                const int32_t c = j / 2;
                const int32_t cl = c > 0 ? c - 1 : (wrap ? wc - 1 : 0);
                const int32_t cr = c + 1 < wc ? c + 1 : wc - 1;
                int32_t v;
                if (!oddRow) {
                    if ((j & 1) == 0)
                        v = (144 * pm[c] + 24 * (pu[c] + pd[c] + pm[cl] + pm[cr]) + 4 * (pu[cl] + pu[cr] + pd[cl] + pd[cr])) >> 8;
                    else
                        v = (96 * (pm[c] + pm[cr]) + 16 * (pu[c] + pu[cr] + pd[c] + pd[cr])) >> 8;
                } else {
                    if ((j & 1) == 0)
                        v = (96 * (pm[c] + pd[c]) + 16 * (pm[cl] + pm[cr] + pd[cl] + pd[cr])) >> 8;
                    else
                        v = (pm[c] + pm[cr] + pd[c] + pd[cr]) >> 2;
                }
                out[j] = static_cast<uint8_t>(v);
            }
        }
    });
    return h;
}

} // namespace tv
