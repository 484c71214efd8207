#include "merge/photo_noise_reduction.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "merge/tile_denoiser.h"

#include <sys/mman.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tv {

namespace {

constexpr int32_t kPyramidLevels = 3; // halvings below the tile

// Everything a call decides before it touches memory.
struct NoisePlan {
    TileGeometry geometry;
    int64_t area;         // A
    int64_t threadFloats; // 6 A + 6 T_x T_y
    int32_t tiles;
    int32_t tileThreads;  // work areas
    int64_t workBytes;
};

// One axis of the tile geometry.
void axis_geometry(int64_t size, int64_t limit, int32_t threads, int64_t margin, int64_t overlap, int64_t* count,
                   int64_t* step, int64_t* tile, int64_t* padded)
{
    const int64_t p = size + 2 * margin;
    int64_t s = std::min(p, limit);
    int64_t n = p / s;
    // More, evenly sized steps so that the last tile is not much larger than
    // the others (it takes the remainder).
    if (threads >= 2 && n >= 2 && static_cast<double>(size - n * s) > 0.25 * static_cast<double>(s)) {
        ++n;
        s = p / n;
    }
    *count = n;
    *step = s;
    *padded = p;
    *tile = n == 1 ? p : std::max(size + margin + overlap - (n - 1) * s, s + 2 * overlap);
}

// -1 bad arguments, -4 too large, 1 planned.
int32_t make_plan(int32_t width, int32_t height, int32_t tileLimit, int32_t threads, NoisePlan* plan)
{
    if (width < 1 || height < 1 || threads < 1)
        return -1;
    threads = std::min(threads, kMaxEngineThreads);
    NoisePlan p{};
    tile_geometry(width, height, std::max(tileLimit, kMinTileLimit), threads, kTileEdgePad, kTileMargin,
                  &p.geometry);
    const TileGeometry& g = p.geometry;
    int64_t tiles = 0, tilePixels = 0, areaPlusTile = 0, threadSamples = 0, workBytes = 0;
    p.area = pyramid_area(kPyramidLevels, g.tile_width, g.tile_height);
    if (p.area < 0 || __builtin_mul_overflow(g.tiles_x, g.tiles_y, &tiles) || tiles > INT32_MAX ||
        __builtin_mul_overflow(g.tile_width, g.tile_height, &tilePixels) ||
        __builtin_add_overflow(p.area, tilePixels, &areaPlusTile) ||
        __builtin_mul_overflow(areaPlusTile, int64_t{6}, &threadSamples))
        return -4;
    p.tiles = static_cast<int32_t>(tiles);
    p.threadFloats = threadSamples;
    p.tileThreads = engine_thread_count(threads, tiles, tilePixels);
    if (__builtin_mul_overflow(threadSamples, int64_t{4} * p.tileThreads, &workBytes))
        return -4;
    p.workBytes = workBytes;
    *plan = p;
    return 1;
}

// A float of the 0..255 scale as a sample of the output: truncated toward
// zero and limited, never wrapped. NaN (never produced) becomes 0.
template <class T>
T limited(float v)
{
    constexpr float top = sizeof(T) == 1 ? 255.0f : 65535.0f;
    if (!(v > 0.0f))
        return 0;
    if (v >= top)
        return static_cast<T>(top);
    return static_cast<T>(v);
}

template <class T>
T tile_sample(float v)
{
    if constexpr (sizeof(T) == 1) {
        return limited<T>(v);
    } else {
        const double scaled = static_cast<double>(v) * 256.0;
        if (!(scaled > 0.0))
            return 0;
        return scaled >= 65535.0 ? T{65535} : static_cast<T>(scaled);
    }
}

// Sample range [first, end) of one tile along an axis and where its inner
// area lies.
struct TileSpan {
    int64_t first;      // first source index
    int64_t end;        // one past the last
    int64_t leadPad;    // pad before the source span (at the photo's edge)
    int64_t buffer;     // buffer size along the axis
    int64_t innerStart; // buffer index of the inner area
    int64_t innerSize;
    int64_t innerImage; // image index of the inner area
};

TileSpan tile_span(int64_t t, int64_t n, int64_t step, int64_t size)
{
    TileSpan s{};
    const bool firstTile = t == 0, lastTile = t == n - 1;
    if (n == 1) {
        s.first = 0;
        s.end = size;
    } else if (firstTile) {
        s.first = 0;
        s.end = step + kTileMargin;
    } else if (lastTile) {
        s.first = (n - 1) * step - kTileMargin;
        s.end = size;
    } else {
        s.first = t * step - kTileMargin;
        s.end = (t + 1) * step + kTileMargin;
    }
    s.leadPad = firstTile ? kTileEdgePad : 0;
    s.buffer = s.leadPad + (s.end - s.first) + (lastTile ? kTileEdgePad : 0);
    s.innerStart = firstTile ? kTileEdgePad : kTileMargin;
    s.innerSize = lastTile ? size - (n - 1) * step : step;
    s.innerImage = t * step;
    return s;
}

template <class T>
void denoise_tiles_typed(const TileJob& job, int32_t threadIndex, int32_t firstTile, int32_t endTile)
{
    const TileGeometry& g = job.geometry;
    float* base = job.work + threadIndex * job.threadFloats;
    float* levels = base;
    float* bands = levels + 3 * job.area;
    float* smoothed = bands + 3 * job.area;
    float* workPlane = smoothed + 3 * g.tile_width * g.tile_height;
    const T* source = static_cast<const T*>(job.photo.source);
    T* output = static_cast<T*>(job.photo.output);
    const size_t row = static_cast<size_t>(job.photo.rowLength);
    // 16-bit samples are brought to the 0..255 scale the thresholds are on.
    const float scale = sizeof(T) == 1 ? 1.0f : 1.0f / 256.0f;

    for (int32_t t = firstTile; t < endTile; ++t) {
        const TileSpan sx = tile_span(t % g.tiles_x, g.tiles_x, g.step_x, job.photo.width);
        const TileSpan sy = tile_span(t / g.tiles_x, g.tiles_y, g.step_y, job.photo.height);
        const size_t bw = static_cast<size_t>(sx.buffer);
        const size_t bh = static_cast<size_t>(sy.buffer);

        // Level 0: the source rectangle as three planes, inside pads at the
        // photo's edges that repeat the edge pixels. (Black pads would count
        // as neighbours of dark pixels and darken a rim of the photo.)
        const size_t plane = bw * bh;
        const size_t spanPixels = static_cast<size_t>(sx.end - sx.first);
        const size_t spanRows = static_cast<size_t>(sy.end - sy.first);
        const size_t leadRows = static_cast<size_t>(sy.leadPad);
        const size_t leadColumns = static_cast<size_t>(sx.leadPad);
        for (size_t r = 0; r < spanRows; ++r) {
            const T* in = source + static_cast<size_t>(sy.first + static_cast<int64_t>(r)) * row +
                          3 * static_cast<size_t>(sx.first);
            float* dst = levels + (leadRows + r) * bw + leadColumns;
            for (size_t i = 0; i < spanPixels; ++i, in += 3) {
                dst[i] = static_cast<float>(in[0]) * scale;
                dst[plane + i] = static_cast<float>(in[1]) * scale;
                dst[2 * plane + i] = static_cast<float>(in[2]) * scale;
            }
            for (size_t c = 0; c < 3; ++c) {
                float* line = dst + c * plane;
                std::fill(line - leadColumns, line, line[0]);
                std::fill(line + spanPixels, line - leadColumns + bw, line[spanPixels - 1]);
            }
        }
        for (size_t c = 0; c < 3; ++c) {
            float* p = levels + c * plane;
            const float* first = p + leadRows * bw;
            const float* last = p + (leadRows + spanRows - 1) * bw;
            for (size_t r = 0; r < leadRows; ++r)
                std::copy(first, first + bw, p + r * bw);
            for (size_t r = leadRows + spanRows; r < bh; ++r)
                std::copy(last, last + bw, p + r * bw);
        }

        const LevelRect inner{static_cast<int32_t>(sx.innerStart), static_cast<int32_t>(sx.innerStart + sx.innerSize),
                              static_cast<int32_t>(sy.innerStart), static_cast<int32_t>(sy.innerStart + sy.innerSize)};
        denoise_tile_pyramid(job.photo.thresholds, static_cast<int32_t>(bw), static_cast<int32_t>(bh), inner, levels, bands,
                             smoothed, workPlane);

        for (int64_t j = 0; j < sy.innerSize; ++j) {
            const float* src = levels + static_cast<size_t>(sy.innerStart + j) * bw + static_cast<size_t>(sx.innerStart);
            T* out = output + static_cast<size_t>(sy.innerImage + j) * row + 3 * static_cast<size_t>(sx.innerImage);
            const size_t pixels = static_cast<size_t>(sx.innerSize);
            for (size_t i = 0; i < pixels; ++i, out += 3) {
                out[0] = tile_sample<T>(src[i]);
                out[1] = tile_sample<T>(src[plane + i]);
                out[2] = tile_sample<T>(src[2 * plane + i]);
            }
        }
    }
}

template <class T>
void final_blend_typed(const FinalBlendJob& job, int32_t firstRow, int32_t endRow)
{
    const NoiseReductionPhoto& photo = job.photo;
    const NoiseThresholds& t = photo.thresholds;
    const T* source = static_cast<const T*>(photo.source);
    T* output = static_cast<T*>(photo.output);
    // The fade is on the 0..255 scale.
    const float brightnessScale = sizeof(T) == 1 ? 1.0f : 1.0f / 256.0f;
    const float lumaShare = t.denoised_luma_share;
    const float chromaWeight = t.denoised_chroma_weight;
    for (int32_t y = firstRow; y < endRow; ++y) {
        const T* s = source + static_cast<size_t>(y) * static_cast<size_t>(photo.rowLength);
        T* d = output + static_cast<size_t>(y) * static_cast<size_t>(photo.rowLength);
        for (int32_t x = 0; x < photo.width; ++x, s += 3, d += 3) {
            float ys, cbs, crs, yd, cbd, crd;
            rgb_to_luma_chroma(&ys, &cbs, &crs, static_cast<float>(s[0]), static_cast<float>(s[1]),
                               static_cast<float>(s[2]));
            rgb_to_luma_chroma(&yd, &cbd, &crd, static_cast<float>(d[0]), static_cast<float>(d[1]),
                               static_cast<float>(d[2]));
            const float b = yd * brightnessScale;
            float fade;
            if (b <= t.fade_start)
                fade = 1.0f;
            else if (b >= t.fade_end)
                fade = 0.0f;
            else
                fade = t.fade_offset + t.fade_slope * b;
            const float denoised = fade * lumaShare;
            // Where the fade is 0 this is exactly the source luminance.
            const float luma = static_cast<float>(static_cast<double>(ys) * (1.0 - static_cast<double>(denoised)) +
                                                  static_cast<double>(yd * denoised));
            const float r = luma + chromaWeight * crd + (1.0f - chromaWeight) * crs;
            const float bl = luma + chromaWeight * cbd + (1.0f - chromaWeight) * cbs;
            const float g = (luma - 0.299f * r - 0.114f * bl) * 1.7035775f;
            d[0] = limited<T>(r);
            d[1] = limited<T>(g);
            d[2] = limited<T>(bl);
        }
    }
}

// Pointers into [first, first + bytes) ranges overlap.
bool overlapping(const void* a, size_t aBytes, const void* b, size_t bBytes)
{
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + bBytes && pb < pa + aBytes;
}

// The work areas are tens of megabytes touched once per call: with the
// system's ordinary 4 KB pages, faulting them in took as long as denoising a
// preview-size photo on three threads (measured: 390 ms against 210 ms on one
// thread). Large pages, where the system grants them, cut the faults 512-fold.
void ask_for_large_pages(void* block, size_t bytes)
{
    constexpr uintptr_t kPage = 4096;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kPage - 1);
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// High bytes of a 16-bit photo's samples, rows kept at their length.
void copy_high_bytes(const uint16_t* source, int32_t width, int32_t height, size_t rowLength, uint8_t* copy)
{
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* s = source + static_cast<size_t>(y) * rowLength;
        uint8_t* d = copy + static_cast<size_t>(y) * rowLength;
        for (size_t i = 0; i < 3 * static_cast<size_t>(width); ++i)
            d[i] = static_cast<uint8_t>(s[i] >> 8);
    }
}

} // namespace

int32_t tile_geometry(int32_t width, int32_t height, int32_t tileLimit, int32_t threads, int32_t margin,
                      int32_t overlap, TileGeometry* geometry)
{
    if (geometry == nullptr || width < 1 || height < 1 || tileLimit < 1 || threads < 1 || margin < 0 || overlap < 0)
        return -1;
    TileGeometry g{};
    axis_geometry(width, tileLimit, threads, margin, overlap, &g.tiles_x, &g.step_x, &g.tile_width, &g.padded_width);
    axis_geometry(height, tileLimit, threads, margin, overlap, &g.tiles_y, &g.step_y, &g.tile_height,
                  &g.padded_height);
    *geometry = g;
    return 1;
}

int64_t noise_reduction_work_size(int32_t width, int32_t height, int32_t tileLimit, int32_t threads)
{
    NoisePlan plan;
    const int32_t rc = make_plan(width, height, tileLimit, threads, &plan);
    return rc < 0 ? rc : plan.workBytes;
}

void* denoise_tiles_worker(void* raw)
{
    const auto* job = static_cast<const TileJob*>(raw);
    denoise_tiles(*job, job->header.threadIndex, job->header.start, job->header.end);
    return nullptr;
}

void denoise_tiles(const TileJob& job, int32_t threadIndex, int32_t firstTile, int32_t endTile)
{
    if (job.photo.bits == 16)
        denoise_tiles_typed<uint16_t>(job, threadIndex, firstTile, endTile);
    else
        denoise_tiles_typed<uint8_t>(job, threadIndex, firstTile, endTile);
}

void* final_blend_worker(void* raw)
{
    const auto* job = static_cast<const FinalBlendJob*>(raw);
    final_blend_rows(*job, job->header.start, job->header.end);
    return nullptr;
}

void final_blend_rows(const FinalBlendJob& job, int32_t firstRow, int32_t endRow)
{
    if (job.photo.bits == 16)
        final_blend_typed<uint16_t>(job, firstRow, endRow);
    else
        final_blend_typed<uint8_t>(job, firstRow, endRow);
}

int32_t reduce_photo_noise(int32_t width, int32_t height, int32_t spp, int32_t rowLength, int32_t bits,
                           int32_t tileLimit, int32_t threads, noise_model* model, void* work, const void* source,
                           void* output)
{
    if (model == nullptr || source == nullptr || output == nullptr || width < 1 || height < 1 || threads < 1)
        return -1;
    if (spp != 3 || (bits != 8 && bits != 16))
        return -2;
    const int64_t bytesPerSample = bits / 8;
    const auto photoBytes = checked_size_product({height - 1, rowLength, bytesPerSample});
    if (int64_t{rowLength} < int64_t{3} * width || !photoBytes ||
        (bits == 16 && (reinterpret_cast<uintptr_t>(source) % 2 != 0 || reinterpret_cast<uintptr_t>(output) % 2 != 0)) ||
        (work != nullptr && reinterpret_cast<uintptr_t>(work) % alignof(float) != 0))
        return -1;
    const size_t extent = *photoBytes + 3 * static_cast<size_t>(width) * static_cast<size_t>(bytesPerSample);
    if (overlapping(source, extent, output, extent))
        return -1;

    NoisePlan plan;
    const int32_t planned = make_plan(width, height, tileLimit, threads, &plan);
    if (planned < 0)
        return planned;
    if (static_cast<uint64_t>(plan.workBytes) > SIZE_MAX)
        return -4;
    const size_t workBytes = static_cast<size_t>(plan.workBytes);

    // Everything is had before anything is written. The estimate reads an
    // 8-bit photo: an 8-bit source itself, or the high bytes of a 16-bit one,
    // which share the work buffer when it is large enough (the work areas are
    // used only after the estimate).
    const size_t copyBytes = bits == 16 ? *checked_size_product({height, rowLength}) : 0;
    const size_t blocks = static_cast<size_t>(width / 32) * static_cast<size_t>(height / 32);
    Scratch<int32_t> blockTables = scratch_alloc<int32_t>(2 * blocks + 1);
    Scratch<unsigned char> ownWork;
    Scratch<uint8_t> ownCopy;
    unsigned char* workArea = static_cast<unsigned char*>(work);
    if (workArea == nullptr) {
        ownWork = scratch_alloc<unsigned char>(std::max(workBytes, copyBytes));
        workArea = ownWork.get();
        if (workArea != nullptr)
            ask_for_large_pages(workArea, std::max(workBytes, copyBytes));
    }
    uint8_t* copy = nullptr;
    if (bits == 16) {
        if (workArea != nullptr && (work == nullptr || workBytes >= copyBytes)) {
            copy = workArea;
        } else {
            ownCopy = scratch_alloc<uint8_t>(copyBytes);
            copy = ownCopy.get();
        }
    }
    if (!blockTables || workArea == nullptr || (bits == 16 && copy == nullptr))
        return -4;

    // The noise level, or the defaults when the photo gives none.
    const uint8_t* pixels8 = static_cast<const uint8_t*>(source);
    if (bits == 16) {
        copy_high_bytes(static_cast<const uint16_t*>(source), width, height, static_cast<size_t>(rowLength), copy);
        pixels8 = copy;
    }
    if (estimate_noise_model(width, height, rowLength, model, blockTables.get(), pixels8) < 0)
        reset_noise_model_after_failed_estimate(model);
    NoiseThresholds thresholds;
    noise_model_to_thresholds(model, &thresholds);

    const NoiseReductionPhoto photo{width, height, rowLength, bits, source, output, thresholds};

    // Tile pass: a shared queue of tiles, since edge tiles are smaller; each
    // thread keeps its own work area, so who takes which tile does not change
    // a byte.
    TileJob tiles{};
    tiles.photo = photo;
    tiles.work = reinterpret_cast<float*>(workArea);
    tiles.threadFloats = plan.threadFloats;
    tiles.area = plan.area;
    tiles.geometry = plan.geometry;
    parallel_for_chunked(0, plan.tiles, 1, plan.tileThreads, nullptr, denoise_tiles_worker, nullptr, &tiles,
                         sizeof tiles);
    ownWork.reset();

    FinalBlendJob blend{};
    blend.photo = photo;
    parallel_for(0, height, engine_thread_count(std::min(threads, kMaxEngineThreads), height, width),
                 final_blend_worker, &blend, sizeof blend);
    return 1;
}

float elapsed_seconds(int64_t startSeconds, int64_t startMicroseconds)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<float>(static_cast<double>(now.tv_usec - startMicroseconds) * 1e-6 +
                              static_cast<double>(now.tv_sec - startSeconds));
}

void profile_log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string message;
    if (length > 0) {
        message.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(message.data(), message.size(), format, again);
        message.resize(static_cast<size_t>(length));
    }
    va_end(again);
    std::fputs(message.c_str(), stdout);
    // The path is built at each call, as long as HOME is.
    const char* home = std::getenv("HOME");
    if (home == nullptr)
        return;
    const std::string path = std::string(home) + "/ZQProfileLog.txt";
    if (FILE* file = std::fopen(path.c_str(), "a")) {
        std::fputs(message.c_str(), file);
        std::fclose(file);
    }
}

} // namespace tv
