#include "fusion/intensive.h"

#include "fusion/sample_positions.h"

#include "colorstage/colorstage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tv {

namespace {

int32_t clamp_radius(float slot, int32_t w, int32_t h)
{
    const float limit = static_cast<float>(std::max(w, h));
    if (!(slot >= 0.0f)) // negative (a preset) and not-a-number
        return 0;
    return static_cast<int32_t>(std::min(slot, limit));
}

// The smoothing, tile by tile, row by row. Sliding one window histogram
// down a column (2r + 1 samples in and 2r + 1 out a pixel, 282 for the
// default radius of 70) spent 70 % of its time waiting on increments of
// bins just incremented, neighbouring samples being mostly equal. Instead
// every column keeps the histogram of its 2r + 1 rows (one sample in and
// one out a row), and a window's histogram is its left neighbour's plus
// one column minus another: 256 bins in a loop the compiler vectorises. The
// bin sums of four neighbouring pixels are formed in one loop over the
// bins, four independent chains of additions where one chain alone waits
// on each addition; each pixel's sums still take its own bins in
// increasing order, so the bytes are those of the plain window (3.2x
// faster at 1800 x 1200 on one core). A window holds (2r + 1)^2 samples:
// counts fit in 16 bits up to r = 127 and go to 32 bits above.
constexpr int32_t kBins = 256;
constexpr int32_t kGroup = 4;

template <class C>
struct TileScratch {
    Scratch<C> columns; // a histogram for each column of the tile and r on either side
    Scratch<float> G;   // 511 entries: G[|d|] at 255 + d within the intensity radius, 0 beyond
};

// The G of a pixel of value c at bin l: g[255 - c + l].
template <class C, int K>
void smooth_group(int32_t count, int32_t ir, const uint8_t* centre, const float* gExt, C (*hist)[kBins],
                  uint8_t* out)
{
    int32_t cmin = 255, cmax = 0;
    for (int32_t j = 0; j < count; ++j) {
        cmin = std::min<int32_t>(cmin, centre[j]);
        cmax = std::max<int32_t>(cmax, centre[j]);
    }
    int32_t from = std::max(cmin - ir, 0), to = std::min(cmax + ir, 255);
    // Empty bins add exact zeros to the sums: skip those at either end that
    // are empty in all K windows (bins of a window beyond `count`, left from
    // an earlier group, only make the range wider).
    const auto empty = [&](int32_t l) {
        C any = 0;
        for (int32_t j = 0; j < K; ++j)
            any = static_cast<C>(any | hist[j][l]);
        return any == 0;
    };
    while (from < to && empty(from))
        ++from;
    while (to > from && empty(to))
        --to;
    // Four chains, spelled out so that they stay in registers.
    static_assert(K == 4);
    const float* g0 = gExt + 255 - centre[0];
    const float* g1 = gExt + 255 - (count > 1 ? centre[1] : 0);
    const float* g2 = gExt + 255 - (count > 2 ? centre[2] : 0);
    const float* g3 = gExt + 255 - (count > 3 ? centre[3] : 0);
    const C* h0 = hist[0];
    const C* h1 = hist[1];
    const C* h2 = hist[2];
    const C* h3 = hist[3];
    float A0 = 0.0f, A1 = 0.0f, A2 = 0.0f, A3 = 0.0f, B0 = 0.0f, B1 = 0.0f, B2 = 0.0f, B3 = 0.0f;
    for (int32_t l = from; l <= to; ++l) {
        const float level = static_cast<float>(l + 1);
        const float u0 = static_cast<float>(h0[l]) * g0[l];
        const float u1 = static_cast<float>(h1[l]) * g1[l];
        const float u2 = static_cast<float>(h2[l]) * g2[l];
        const float u3 = static_cast<float>(h3[l]) * g3[l];
        A0 += u0 * level;
        A1 += u1 * level;
        A2 += u2 * level;
        A3 += u3 * level;
        B0 += u0;
        B1 += u1;
        B2 += u2;
        B3 += u3;
    }
    const float A[K] = {A0, A1, A2, A3}, B[K] = {B0, B1, B2, B3};
    for (int32_t j = 0; j < count; ++j) {
        uint8_t v = centre[j];
        if (B[j] != 0.0f)
            v = static_cast<uint8_t>(std::clamp(A[j] / B[j], 0.0f, 255.0f));
        out[j] = v;
    }
}

// next = prev + add - sub, either side possibly missing (the image's edge);
// each branch a loop the compiler vectorises.
template <class C>
void slide_window(const C* __restrict prev, const C* __restrict add, const C* __restrict sub, C* __restrict next)
{
    if (add != nullptr && sub != nullptr) {
        for (int32_t l = 0; l < kBins; ++l)
            next[l] = static_cast<C>(prev[l] + add[l] - sub[l]);
    } else if (add != nullptr) {
        for (int32_t l = 0; l < kBins; ++l)
            next[l] = static_cast<C>(prev[l] + add[l]);
    } else if (sub != nullptr) {
        for (int32_t l = 0; l < kBins; ++l)
            next[l] = static_cast<C>(prev[l] - sub[l]);
    } else {
        std::copy(prev, prev + kBins, next);
    }
}

template <class C>
void smooth_tile_typed(int32_t r, int32_t ir, const SmoothTile& tile, int32_t w, int32_t h, const uint8_t* src,
                       TileScratch<C>& scratch, uint8_t* dst)
{
    // Columns [c0, c1) feed the tile's windows.
    const int32_t c0 = std::max(tile.x0 - r, 0);
    const int32_t c1 = std::min(tile.x0 + tile.width + r, w);
    C(*columns)[kBins] = reinterpret_cast<C(*)[kBins]>(scratch.columns.get());
    const auto column = [&](int32_t x) { return columns[x - c0]; };
    std::fill(scratch.columns.get(), scratch.columns.get() + static_cast<size_t>(c1 - c0) * kBins, C{0});
    const auto row_of = [&](int32_t y) { return src + static_cast<uint64_t>(y) * static_cast<uint64_t>(w); };
    for (int32_t y = std::max(tile.y0 - r, 0); y <= std::min(tile.y0 + r, h - 1); ++y) {
        const uint8_t* row = row_of(y);
        for (int32_t x = c0; x < c1; ++x)
            ++column(x)[row[x]];
    }
    // The windows of a group of pixels, a ring: the first of the next group
    // follows from the last of this one.
    C hist[kGroup][kBins] = {};
    for (int32_t y = tile.y0; y < tile.y0 + tile.height; ++y) {
        if (y > tile.y0) {
            if (y - r - 1 >= 0) {
                const uint8_t* row = row_of(y - r - 1);
                for (int32_t x = c0; x < c1; ++x)
                    --column(x)[row[x]];
            }
            if (y + r < h) {
                const uint8_t* row = row_of(y + r);
                for (int32_t x = c0; x < c1; ++x)
                    ++column(x)[row[x]];
            }
        }
        // The first window of the row from its columns; each next one from
        // its left neighbour.
        C* first = hist[0];
        std::fill(first, first + kBins, C{0});
        for (int32_t x = std::max(tile.x0 - r, 0); x <= std::min(tile.x0 + r, w - 1); ++x) {
            const C* col = column(x);
            for (int32_t l = 0; l < kBins; ++l)
                first[l] = static_cast<C>(first[l] + col[l]);
        }
        const uint8_t* centre = row_of(y);
        uint8_t* out = dst + static_cast<uint64_t>(y) * static_cast<uint64_t>(w);
        const int32_t end = tile.x0 + tile.width;
        for (int32_t x = tile.x0; x < end; x += kGroup) {
            const int32_t count = std::min(kGroup, end - x);
            for (int32_t j = x == tile.x0 ? 1 : 0; j < count; ++j) {
                const C* prev = hist[(j + kGroup - 1) % kGroup];
                C* next = hist[j];
                const int32_t in = x + j + r, gone = x + j - r - 1;
                slide_window(prev, in < w ? column(in) : nullptr, gone >= 0 ? column(gone) : nullptr, next);
            }
            smooth_group<C, kGroup>(count, ir, centre + x, scratch.G.get(), hist, out + x);
        }
    }
}

void trace_smoothing(int32_t k, std::chrono::steady_clock::duration took)
{
    std::fprintf(stderr, "image %d  - smoothing:  %ld sec.\n", k,
                 static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
}

} // namespace

void intensive_exposure_table(float strength, float* table)
{
    const float k = static_cast<float>(static_cast<double>(strength) * 0.8 + 10.0);
    for (int32_t i = 0; i < 256; ++i) {
        const float x = static_cast<float>(i * 0.00392156862745098);
        const float d = x - 0.5f;
        const float arg = -k * (d * d);
        table[i] = static_cast<float>(std::exp(static_cast<double>(arg)));
    }
}

void intensive_intensity_table(int32_t radius, float* table)
{
    for (int32_t d = 0; d <= radius; ++d)
        table[d] = static_cast<float>(std::exp(-static_cast<double>(d * d) * 0.00013333333));
}

int32_t edge_preserving_tile_size(int32_t w, int32_t h, int32_t r)
{
    const int64_t P = int64_t{w} * int64_t{h};
    const int64_t twice = 2 * int64_t{r};
    if (P > 4227136)
        return 1024;
    if (P > 1048576)
        return 512;
    if (P > 262144)
        return 256;
    if (P >= 65537)
        return twice >= 129 ? static_cast<int32_t>(twice) : 128;
    if (P >= 16385)
        return twice >= 65 ? static_cast<int32_t>(twice) : 64;
    return 64;
}

int32_t edge_preserving_tiles(int32_t threads, int32_t w, int32_t h, int32_t r, SmoothTile* tiles, int32_t capacity)
{
    if (w < 1 || h < 1)
        return 0;
    const int32_t e = edge_preserving_tile_size(w, h, r);
    int32_t tw = std::min(w, e), th = std::min(h, e);
    int32_t mx = w / tw, my = h / th;
    if (threads >= 2) {
        if (mx > 1 && static_cast<float>(w % tw) > 0.25f * static_cast<float>(tw)) {
            ++mx;
            tw = w / mx;
        }
        if (my > 1 && static_cast<float>(h % th) > 0.25f * static_cast<float>(th)) {
            ++my;
            th = h / my;
        }
    }
    if (threads < 2 || int64_t{mx} * my == 1) {
        if (capacity >= 1 && tiles != nullptr)
            tiles[0] = SmoothTile{0, 0, w, h};
        return 1;
    }
    int32_t count = 0;
    for (int32_t j = 0; j < my; ++j)
        for (int32_t i = 0; i < mx; ++i, ++count) {
            if (count >= capacity || tiles == nullptr)
                continue;
            const int32_t x0 = i * tw, y0 = j * th;
            tiles[count] = SmoothTile{x0, y0, i == mx - 1 ? w - x0 : tw, j == my - 1 ? h - y0 : th};
        }
    return count;
}

namespace {

// Counts of a window of (2r + 1)^2 samples fit in 16 bits up to this radius.
constexpr int32_t kShortCountsRadius = 127;

// Scratch for any tile of at most `columns` columns (r on either side
// included) and the extended G. False when out of memory.
template <class C>
bool make_tile_scratch(int32_t columns, int32_t ir, const float* G, TileScratch<C>& s)
{
    s.columns = scratch_alloc<C>(static_cast<size_t>(std::max(columns, 1)) * kBins);
    s.G = scratch_alloc<float>(2 * 255 + 1);
    if (!s.columns || !s.G)
        return false;
    for (int32_t d = -255; d <= 255; ++d)
        s.G[static_cast<size_t>(255 + d)] = std::abs(d) <= ir ? G[std::abs(d)] : 0.0f;
    return true;
}

int32_t tile_columns(const SmoothTile& tile, int32_t r, int32_t w)
{
    return std::min(tile.x0 + tile.width + r, w) - std::max(tile.x0 - r, 0);
}

template <class C>
int32_t smooth_tiles(int32_t threads, int32_t r, int32_t ir, const SmoothTile* tiles, int32_t count, int32_t w,
                     int32_t h, const float* G, const uint8_t* src, uint8_t* dst)
{
    // One scratch a band, for the widest tile, before anything is written.
    int32_t widest = 0;
    for (int32_t t = 0; t < count; ++t)
        widest = std::max(widest, tile_columns(tiles[t], r, w));
    const int bands = clamp_engine_threads(std::min(threads, count));
    TileScratch<C> scratch[kMaxEngineThreads];
    for (int b = 0; b < bands; ++b)
        if (!make_tile_scratch(widest, ir, G, scratch[b]))
            return -4;
    parallel_for_bands(bands, count, [&](int band, int32_t a, int32_t b) {
        for (int32_t t = a; t < b; ++t)
            smooth_tile_typed(r, ir, tiles[t], w, h, src, scratch[band], dst);
    });
    return h;
}

} // namespace

int32_t edge_preserving_smooth_tile(int32_t r, int32_t intensityRadius, const SmoothTile& tile, int32_t w, int32_t h,
                                    const float* G, const uint8_t* src, uint8_t* dst)
{
    if (tile.width < 1 || tile.height < 1)
        return tile.height;
    const int32_t rc = r <= kShortCountsRadius
                           ? smooth_tiles<uint16_t>(1, r, intensityRadius, &tile, 1, w, h, G, src, dst)
                           : smooth_tiles<uint32_t>(1, r, intensityRadius, &tile, 1, w, h, G, src, dst);
    return rc < 0 ? rc : tile.height;
}

int32_t edge_preserving_smooth(int32_t threads, int32_t r, int32_t intensityRadius, int32_t w, int32_t h,
                               const float* G, const uint8_t* src, uint8_t* dst)
{
    if (w < 0 || h < 0 || G == nullptr || ((src == nullptr || dst == nullptr) && w > 0 && h > 0) ||
        (src == dst && src != nullptr))
        return -1;
    if (w == 0 || h == 0)
        return 0;
    r = std::clamp(r, 0, std::max(w, h));
    intensityRadius = std::clamp(intensityRadius, 0, 255);
    const int32_t count = edge_preserving_tiles(threads, w, h, r, nullptr, 0);
    Scratch<SmoothTile> tiles = scratch_alloc<SmoothTile>(static_cast<size_t>(count));
    if (!tiles)
        return -4;
    edge_preserving_tiles(threads, w, h, r, tiles.get(), count);
    return r <= kShortCountsRadius
               ? smooth_tiles<uint16_t>(threads, r, intensityRadius, tiles.get(), count, w, h, G, src, dst)
               : smooth_tiles<uint32_t>(threads, r, intensityRadius, tiles.get(), count, w, h, G, src, dst);
}

int32_t zq_combi_intensive(int32_t threads, const MethodParams* settings, const uint8_t* regionMap, int32_t n,
                           uint8_t* workBuffer, uint64_t workBytes, const void* photos, ImageDesc desc, void* output)
{
    const int32_t w = desc.iMax, h = desc.jMax, spp = desc.spp;
    const bool reuse = settings != nullptr && settings->slot[kFusionRunModeSlot] == 1.0f;
    if (settings == nullptr || n < 1 || w < 0 || h < 0 || spp < 1 || int64_t{desc.rowOut} < int64_t{w} * spp ||
        (w > 0 && h > 0 && ((photos == nullptr && !reuse) || output == nullptr)))
        return -1;
    if ((desc.bpsIn != 8 && desc.bpsIn != 16) || (desc.bpsOut != 8 && desc.bpsOut != 16))
        return -2;
    if (!checked_size_product({n, w, h, spp, desc.bpsIn / 8}) || !checked_size_product({desc.rowOut, h, 2}) ||
        (desc.bpsIn == 16 && reinterpret_cast<uintptr_t>(photos) % 2 != 0) ||
        (desc.bpsOut == 16 && reinterpret_cast<uintptr_t>(output) % 2 != 0))
        return -1;
    const int nThreads = clamp_engine_threads(threads);
    const uint64_t imageBytes = static_cast<uint64_t>(desc.rowOut) * static_cast<uint64_t>(h);
    const bool canKeep = workBuffer != nullptr && desc.bpsOut == 8 && workBytes >= imageBytes;

    // The kept image of an earlier run: only the colour stage runs again.
    if (reuse) {
        if (!canKeep)
            return -1;
        if (h > 0)
            std::memcpy(output, workBuffer, imageBytes);
        const int rc = final_color_pass(nThreads, 0, kMethodFusionIntensive, settings->slot, regionMap, output, desc);
        return rc < 0 ? rc : h - 1;
    }
    if (w == 0 || h == 0)
        return h;

    const int32_t r = clamp_radius(settings->slot[kIntensiveRadiusSlot], w, h);
    const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    const uint64_t planeBytes = pixels * static_cast<uint64_t>(n);
    const bool planesInWork = workBuffer != nullptr && workBytes >= planeBytes;
    Scratch<uint8_t> ownPlanes;
    if (!planesInWork) {
        ownPlanes = scratch_alloc<uint8_t>(planeBytes);
        if (!ownPlanes)
            return -4;
    }
    Scratch<uint8_t> luminance = scratch_alloc<uint8_t>(pixels);
    if (!luminance)
        return -4;
    uint8_t* planes = planesInWork ? workBuffer : ownPlanes.get();

    std::fprintf(
        stderr,
        "zq_combi_intensive %d x %d  - spatialRadius: %d  intensRadius: %d - skipFusion? %d  -  memWork set? %d\n", w,
        h, r, kIntensiveIntensityRadius, 0, workBuffer != nullptr ? 1 : 0);
    float T[256];
    float G[kIntensiveIntensityRadius + 1];
    intensive_exposure_table(settings->slot[kIntensiveStrengthSlot], T);
    intensive_intensity_table(kIntensiveIntensityRadius, G);

    const int bandThreads = engine_thread_count(nThreads, h, w);
    const int32_t mid = (spp - 1) / 2, last = spp - 1;
    const uint64_t photoSamples = pixels * static_cast<uint64_t>(spp);
    for (int32_t k = 0; k < n; ++k) {
        const auto started = std::chrono::steady_clock::now();
        parallel_for_bands(bandThreads, h, [&](int32_t a, int32_t b) {
            for (uint64_t p = static_cast<uint64_t>(a) * static_cast<uint64_t>(w);
                 p < static_cast<uint64_t>(b) * static_cast<uint64_t>(w); ++p) {
                const uint64_t s = static_cast<uint64_t>(k) * photoSamples + p * static_cast<uint64_t>(spp);
                uint64_t y;
                if (desc.bpsIn == 8) {
                    const auto* q = static_cast<const uint8_t*>(photos) + s;
                    y = (54 * uint64_t{q[0]} + 183 * uint64_t{q[mid]} + 19 * uint64_t{q[last]}) >> 8;
                } else {
                    const auto* q = static_cast<const uint16_t*>(photos) + s;
                    y = (54 * uint64_t{q[0]} + 183 * uint64_t{q[mid]} + 19 * uint64_t{q[last]}) >> 16;
                }
                luminance[p] = static_cast<uint8_t>(std::min<uint64_t>(y, 255));
            }
        });
        const int32_t rc = edge_preserving_smooth(nThreads, r, kIntensiveIntensityRadius, w, h, G, luminance.get(),
                                                  planes + static_cast<uint64_t>(k) * pixels);
        if (rc < 0)
            return rc;
        trace_smoothing(k, std::chrono::steady_clock::now() - started);
    }
    luminance.reset();

    // Each sample on the output's scale before it is weighted.
    const float scale = desc.bpsIn == desc.bpsOut ? 1.0f : (desc.bpsIn == 8 ? 256.0f : 1.0f / 256.0f);
    const float top = desc.bpsOut == 8 ? 255.0f : 65535.0f;
    const SamplePositions pos(spp, desc.bgrOrder);
    parallel_for_bands(bandThreads, h, [&](int32_t a, int32_t b) {
        for (int32_t y = a; y < b; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const uint64_t p = static_cast<uint64_t>(y) * static_cast<uint64_t>(w) + static_cast<uint64_t>(x);
                float W = 0.0f;
                for (int32_t k = 0; k < n; ++k)
                    W += T[planes[static_cast<uint64_t>(k) * pixels + p]];
                const float inv = 1.0f / W;
                const uint64_t at = static_cast<uint64_t>(y) * static_cast<uint64_t>(desc.rowOut) +
                                    static_cast<uint64_t>(x) * static_cast<uint64_t>(spp);
                for (int32_t i = 0; i < 3; ++i) {
                    float sum = 0.0f;
                    for (int32_t k = 0; k < n; ++k) {
                        const uint64_t s =
                            static_cast<uint64_t>(k) * photoSamples + p * static_cast<uint64_t>(spp) + pos.in[i];
                        const float sample =
                            static_cast<float>(sample_at(static_cast<const unsigned char*>(photos), desc.bpsIn, s));
                        sum += T[planes[static_cast<uint64_t>(k) * pixels + p]] * (sample * scale);
                    }
                    const float v = W > 0.0f ? sum * inv : 0.0f;
                    // Not-a-number (an absurd strength) counts as 0.
                    const float q = v >= 1.0f ? std::min(v, top) : 0.0f;
                    store_sample(static_cast<unsigned char*>(output), desc.bpsOut, at + pos.out[i],
                                 static_cast<uint32_t>(q));
                }
            }
    });
    ownPlanes.reset();
    if (canKeep)
        std::memcpy(workBuffer, output, imageBytes);
    const int rc = final_color_pass(nThreads, 0, kMethodFusionIntensive, settings->slot, regionMap, output, desc);
    return rc < 0 ? rc : h;
}

} // namespace tv
