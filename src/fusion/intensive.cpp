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

// Smoothing of one column span of a tile: the window histogram is built at
// the tile's first row and slid down.
void smooth_column(int32_t r, int32_t ir, int32_t x, int32_t y0, int32_t y1, int32_t w, int32_t h, const float* G,
                   const uint8_t* src, uint8_t* dst)
{
    int32_t hist[256] = {};
    const int32_t xa = std::max(x - r, 0), xb = std::min(x + r, w - 1);
    int32_t lo = 255, hi = 0; // the occupied bins lie within [lo, hi]
    const auto add_row = [&](int32_t y, int32_t step) {
        const uint8_t* row = src + static_cast<uint64_t>(y) * static_cast<uint64_t>(w);
        for (int32_t i = xa; i <= xb; ++i) {
            hist[row[i]] += step;
            lo = std::min<int32_t>(lo, row[i]);
            hi = std::max<int32_t>(hi, row[i]);
        }
    };
    for (int32_t y = std::max(y0 - r, 0); y <= std::min(y0 + r, h - 1); ++y)
        add_row(y, 1);
    for (int32_t y = y0; y < y1; ++y) {
        if (y > y0) {
            if (y - r - 1 >= 0)
                add_row(y - r - 1, -1);
            if (y + r < h)
                add_row(y + r, 1);
        }
        // Empty bins add exact zeros to both sums: only the occupied range
        // needs visiting. The pixel itself keeps the window non-empty.
        while (hist[lo] == 0)
            ++lo;
        while (hist[hi] == 0)
            --hi;
        const int32_t c = src[static_cast<uint64_t>(y) * static_cast<uint64_t>(w) + static_cast<uint64_t>(x)];
        const int32_t from = std::max({c - ir, 0, lo});
        const int32_t to = std::min({c + ir, 255, hi});
        float A = 0.0f, B = 0.0f;
        for (int32_t l = from; l <= to; ++l) {
            const float u = static_cast<float>(hist[l]) * G[std::abs(c - l)];
            A += u * static_cast<float>(l + 1);
            B += u;
        }
        uint8_t v = static_cast<uint8_t>(c);
        if (B != 0.0f)
            v = static_cast<uint8_t>(std::clamp(A / B, 0.0f, 255.0f));
        dst[static_cast<uint64_t>(y) * static_cast<uint64_t>(w) + static_cast<uint64_t>(x)] = v;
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

int32_t edge_preserving_smooth_tile(int32_t r, int32_t intensityRadius, const SmoothTile& tile, int32_t w, int32_t h,
                                    const float* G, const uint8_t* src, uint8_t* dst)
{
    for (int32_t x = tile.x0; x < tile.x0 + tile.width; ++x)
        smooth_column(r, intensityRadius, x, tile.y0, tile.y0 + tile.height, w, h, G, src, dst);
    return tile.height;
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
    parallel_for_bands(std::clamp(threads, 1, kMaxEngineThreads), count, [&](int32_t a, int32_t b) {
        for (int32_t t = a; t < b; ++t)
            edge_preserving_smooth_tile(r, intensityRadius, tiles[static_cast<size_t>(t)], w, h, G, src, dst);
    });
    return h;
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
    const int nThreads = std::clamp(threads, 1, kMaxEngineThreads);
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
