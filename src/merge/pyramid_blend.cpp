#include "merge/pyramid_blend.h"
#include "ImagingLibs/Zuzuzeve/scratch.h"

#include "ImagingLibs/Zuzuzeve/engine_records.h"
#include "ImagingLibs/Zuzuzeve/parallel_for.h"
#include "imageio/kernels/rgbe_codec.h"
#include "merge/pyramid.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

namespace {

// The conversions to the 15-bit scale and the accumulator fills do one
// table look-up or store a sample and stream through memory: 0.5 ns a sample
// for the look-ups and 0.1 ns for a fill on one core (measured), so a thread,
// which costs 30-150 us to create and join on a busy machine, pays for itself
// only from about a million samples: far above the engine's one floor of
// 16384 pixels, which the per-pixel passes here use.
constexpr int64_t kMinSamplesPerStreamingThread = int64_t{1} << 20;
// The streaming passes hand out their samples in chunks of this many.
constexpr int64_t kSampleChunk = 65536;

// Threads for a streaming pass over `count` samples cut into kSampleChunk
// chunks, and the chunk count.
int32_t sample_chunks(uint64_t count)
{
    return static_cast<int32_t>(std::min<uint64_t>((count + kSampleChunk - 1) / kSampleChunk, INT32_MAX));
}

int streaming_threads(int32_t nThreads, int32_t chunks)
{
    return engine_thread_count(nThreads, chunks, kSampleChunk, kMinSamplesPerStreamingThread);
}

// Level sizes and pixel offsets of a pyramid. Sides at least 1 and halving
// each time, so 33 levels reach 1 x 1 from any int32 size.
struct LevelTable {
    int32_t levels = 0; // number of levels described: 0..levels-1
    int32_t w[40] = {};
    int32_t h[40] = {};
    uint64_t off[41] = {}; // pixel offset of level l; off[levels] = total pixels
};

LevelTable level_table(int32_t width, int32_t height, int32_t levels)
{
    LevelTable t;
    levels = std::clamp(levels, 0, 39);
    t.levels = levels;
    int32_t w = width;
    int32_t h = height;
    for (int32_t l = 0; l < levels; ++l) {
        t.w[l] = w;
        t.h[l] = h;
        t.off[l + 1] = t.off[l] + static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
        w = w / 2 + w % 2;
        h = h / 2 + h % 2;
    }
    return t;
}

// floor(log2(min side)) the way the merge has always computed it: the natural
// logarithm times 1/ln 2, rounded to float, then truncated.
int32_t log2_levels(int32_t width, int32_t height)
{
    const int32_t side = std::min(width, height);
    if (side < 1)
        return 0;
    return static_cast<int32_t>(static_cast<float>(std::log(static_cast<double>(side)) * 1.4426950408889634));
}

// ---------------------------------------------------------------------------
// Weight routines

template <class T>
void masks_to_weights_rows(int32_t width, int32_t planes, const unsigned char* masks, T* weights, uint64_t plane,
                           int32_t row0, int32_t row1)
{
    const T full = std::numeric_limits<T>::max();
    for (int32_t y = row0; y < row1; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const uint64_t p = static_cast<uint64_t>(y) * static_cast<uint64_t>(width) + static_cast<uint64_t>(x);
            for (int32_t k = 0; k < planes; ++k) {
                const uint64_t bit = static_cast<uint64_t>(k) * plane + p;
                const bool set = (masks[bit >> 3] >> (7 - (bit & 7))) & 1;
                if (set) {
                    weights[static_cast<uint64_t>(k) * plane + p] = full;
                    break;
                }
                weights[static_cast<uint64_t>(k) * plane + p] = 0;
            }
        }
    }
}

int32_t masks_to_weights_impl(int32_t nThreads, int32_t width, int32_t height, int32_t weightBits, int32_t planes,
                              const unsigned char* masks, void* weights)
{
    if (height <= 0)
        return 0;
    if (width < 0 || planes < 0 || (planes > 0 && (masks == nullptr || weights == nullptr)))
        return -1;
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (weightBits == 8)
        parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
            masks_to_weights_rows(width, planes, masks, static_cast<uint8_t*>(weights), plane, a, b);
        });
    else if (weightBits == 16)
        parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
            masks_to_weights_rows(width, planes, masks, static_cast<uint16_t*>(weights), plane, a, b);
        });
    return height;
}

template <class T>
void complement_range(uint64_t first, uint64_t end, int32_t n, uint64_t plane, T* weights)
{
    const int64_t full = std::numeric_limits<T>::max();
    T* last = weights + static_cast<uint64_t>(n - 1) * plane;
    for (uint64_t p = first; p < end; ++p) {
        int64_t sum = 0;
        for (int32_t k = 0; k + 1 < n; ++k)
            sum += weights[static_cast<uint64_t>(k) * plane + p];
        last[p] = static_cast<T>(std::max<int64_t>(0, full - sum));
    }
}

int32_t weight_complement_impl(int32_t nThreads, int32_t width, int32_t height, int32_t weightBits, int32_t n,
                               void* weights)
{
    if (n < 1 || weights == nullptr)
        return -1;
    if (width < 1 || height < 1 || (weightBits != 8 && weightBits != 16))
        return 0;
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
        const uint64_t first = static_cast<uint64_t>(a) * static_cast<uint64_t>(width);
        const uint64_t end = static_cast<uint64_t>(b) * static_cast<uint64_t>(width);
        if (weightBits == 8)
            complement_range(first, end, n, plane, static_cast<uint8_t*>(weights));
        else
            complement_range(first, end, n, plane, static_cast<uint16_t*>(weights));
    });
    return static_cast<int32_t>(std::min<uint64_t>(plane, INT32_MAX));
}

// Both passes keep a running sum of the window's current contents. When work
// and plane are one buffer a written sample is still inside the next window,
// so the sum takes the new value in its place: the result is that of summing
// the window afresh from the buffers as they stand, sample by sample.
template <class T>
void blur_pass_rows(int32_t r, int32_t width, float x, const T* plane, T* work, bool alias, int32_t row0,
                    int32_t row1)
{
    for (int32_t row = row0; row < row1; ++row) {
        const T* src = plane + static_cast<uint64_t>(row) * static_cast<uint64_t>(width);
        T* dst = work + static_cast<uint64_t>(row) * static_cast<uint64_t>(width);
        int64_t sum = 0;
        for (int32_t c = 0; c <= 2 * r; ++c)
            sum += src[c];
        for (int32_t col = r; col < width - r; ++col) {
            const T out = static_cast<T>(static_cast<uint32_t>(static_cast<float>(sum) * x));
            if (alias)
                sum += int64_t{out} - int64_t{src[col]};
            dst[col] = out;
            if (col + 1 < width - r)
                sum += int64_t{src[col + r + 1]} - int64_t{src[col - r]};
        }
    }
}

// Columns are independent of each other, so walking rows top to bottom with
// one running sum per column gives the column-by-column result.
template <class T>
void blur_pass_columns(int32_t r, int32_t width, int32_t height, float x, const T* work, T* plane, bool alias,
                       int64_t* colSum, int32_t col0, int32_t col1)
{
    const uint64_t w = static_cast<uint64_t>(width);
    for (int32_t col = col0; col < col1; ++col) {
        int64_t sum = 0;
        for (int32_t row = 0; row <= 2 * r; ++row)
            sum += work[static_cast<uint64_t>(row) * w + static_cast<uint64_t>(col)];
        colSum[col] = sum;
    }
    for (int32_t row = r; row < height - r; ++row) {
        const T* up = work + static_cast<uint64_t>(row - r) * w;
        const T* down = work + static_cast<uint64_t>(row + r + 1) * w;
        T* out = plane + static_cast<uint64_t>(row) * w;
        const bool more = row + 1 < height - r;
        for (int32_t col = col0; col < col1; ++col) {
            int64_t sum = colSum[col];
            const T v = static_cast<T>(static_cast<uint32_t>(static_cast<float>(sum) * x));
            if (alias)
                sum += int64_t{v} - int64_t{out[col]};
            out[col] = v;
            if (more)
                sum += int64_t{down[col]} - int64_t{up[col]};
            colSum[col] = sum;
        }
    }
}

template <class T>
void box_blur(int32_t nThreads, int32_t r, int32_t width, int32_t height, T* work, T* plane, int64_t* colSum)
{
    const float x = 1.0f / static_cast<float>(2 * r + 1);
    const bool alias = work == plane;
    parallel_for_bands(engine_thread_count(nThreads, height - 2 * r, width), height - 2 * r, [&](int32_t a, int32_t b) {
        blur_pass_rows(r, width, x, plane, work, alias, a + r, b + r);
    });
    parallel_for_bands(engine_thread_count(nThreads, width - 2 * r, height), width - 2 * r, [&](int32_t a, int32_t b) {
        blur_pass_columns(r, width, height, x, work, plane, alias, colSum, a + r, b + r);
    });
}

int32_t weight_box_blur_impl(int32_t nThreads, int32_t r, int32_t width, int32_t height, int32_t weightBits,
                             void* work, void* plane, int64_t* colSum)
{
    if (weightBits != 8 && weightBits != 16)
        return 0;
    if (r < 0 || r > 1000000)
        return 0;
    if (2 * r >= height)
        return std::max(r, width - r);
    if (2 * r >= width)
        return r;
    if (work == nullptr || plane == nullptr || colSum == nullptr)
        return 0;
    if (weightBits == 8)
        box_blur(nThreads, r, width, height, static_cast<uint8_t*>(work), static_cast<uint8_t*>(plane), colSum);
    else
        box_blur(nThreads, r, width, height, static_cast<uint16_t*>(work), static_cast<uint16_t*>(plane), colSum);
    return width - r;
}

// ---------------------------------------------------------------------------
// Expansion from the next coarser level

// The prediction of fine pixel (i, j) from coarse pixel (i/2, j/2) and its
// neighbours, positions clamped to the coarse level: the 5-tap binomial
// expansion split by phase, with the weights the blend was tuned on (0.5626
// and 0.0156 rather than 9/16 and 1/64). up/cen/dn are the coarse rows above,
// at and below the centre; l/c/r sample offsets of the columns left, centre
// and right.
inline int32_t predict_even_even(const uint16_t* up, const uint16_t* cen, const uint16_t* dn, int64_t l, int64_t c,
                                 int64_t r)
{
    const int32_t edges = int32_t{up[c]} + dn[c] + cen[l] + cen[r];
    const int32_t diagonals = int32_t{up[l]} + up[r] + dn[l] + dn[r];
    return static_cast<int32_t>(0.5626 * cen[c] + 0.09375 * edges + 0.0156 * diagonals);
}

inline int32_t predict_even_odd(const uint16_t* up, const uint16_t* cen, const uint16_t* dn, int64_t c, int64_t r)
{
    return static_cast<int32_t>(0.375 * (int32_t{cen[c]} + cen[r]) +
                                0.0625 * (int32_t{up[c]} + up[r] + dn[c] + dn[r]));
}

inline int32_t predict_odd_even(const uint16_t* cen, const uint16_t* dn, int64_t l, int64_t c, int64_t r)
{
    return static_cast<int32_t>(0.375 * (int32_t{cen[c]} + dn[c]) +
                                0.0625 * (int32_t{cen[l]} + cen[r] + dn[l] + dn[r]));
}

inline int32_t predict_odd_odd(const uint16_t* cen, const uint16_t* dn, int64_t c, int64_t r)
{
    return (int32_t{cen[c]} + cen[r] + dn[c] + dn[r]) >> 2;
}

// Calls op(sampleIndexInLevel, pixelIndexInLevel, prediction) for every
// sample of rows row0..row1-1 of a w x h level, predicted from the wn x hn
// level `next`. Columns go in pairs (even, odd) so the phase is fixed inside
// each inner loop; NC > 0 fixes the channel count at compile time.
template <int NC, class Op>
void predict_rows_n(int32_t w, int32_t wn, int32_t hn, int32_t spp, const uint16_t* next, int32_t row0,
                    int32_t row1, Op& op)
{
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
            const int64_t l = int64_t{std::max(cj - 1, 0)} * n;
            const int64_t r = int64_t{std::min(cj + 1, wn - 1)} * n;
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

template <class Op>
void predict_rows(int32_t w, int32_t wn, int32_t hn, int32_t spp, const uint16_t* next, int32_t row0, int32_t row1,
                  Op op)
{
    if (spp == 3)
        predict_rows_n<3>(w, wn, hn, spp, next, row0, row1, op);
    else if (spp == 1)
        predict_rows_n<1>(w, wn, hn, spp, next, row0, row1, op);
    else
        predict_rows_n<0>(w, wn, hn, spp, next, row0, row1, op);
}

template <class TW>
void accumulate_level_rows(int32_t w, int32_t wn, int32_t hn, int32_t spp, const uint16_t* level,
                           const uint16_t* next, const TW* weights, float invScale, uint16_t* acc, int32_t row0,
                           int32_t row1)
{
    predict_rows(w, wn, hn, spp, next, row0, row1, [&](int64_t s, int64_t p, int32_t pred) {
        const int32_t d = int32_t{level[s]} - pred;
        const float f = static_cast<float>(weights[p]) * invScale;
        const int32_t add = static_cast<int32_t>(static_cast<float>(d) * f);
        acc[s] = static_cast<uint16_t>(std::clamp(int32_t{acc[s]} + add, 0, 65535));
    });
}

int32_t accumulate_laplacian_level_impl(int32_t nThreads, int32_t w, int32_t h, int32_t wn, int32_t hn,
                                        int32_t spp, int32_t accBits, int32_t weightBits, const uint16_t* level,
                                        const uint16_t* next, const void* weights, uint16_t* acc)
{
    if (accBits != 16)
        return -16;
    if (weightBits == 8) {
        const float inv = 1.0f / 256.0f;
        parallel_for_bands(engine_thread_count(nThreads, h, w), h, [&](int32_t a, int32_t b) {
            accumulate_level_rows(w, wn, hn, spp, level, next, static_cast<const uint8_t*>(weights), inv, acc, a, b);
        });
    } else if (weightBits == 16) {
        const float inv = 1.0f / 65536.0f;
        parallel_for_bands(engine_thread_count(nThreads, h, w), h, [&](int32_t a, int32_t b) {
            accumulate_level_rows(w, wn, hn, spp, level, next, static_cast<const uint16_t*>(weights), inv, acc, a,
                                  b);
        });
    }
    return h;
}

int32_t expand_add_level_impl(int32_t nThreads, int32_t w, int32_t h, int32_t wn, int32_t hn, int32_t spp,
                              int32_t bits, uint16_t* level, const uint16_t* next)
{
    if (bits != 16)
        return -16;
    parallel_for_bands(engine_thread_count(nThreads, h, w), h, [&](int32_t a, int32_t b) {
        predict_rows(w, wn, hn, spp, next, a, b, [&](int64_t s, int64_t, int32_t pred) {
            level[s] = static_cast<uint16_t>(std::clamp(int32_t{level[s]} + pred - 32767, 0, 65535));
        });
    });
    return h;
}

template <class TW>
void accumulate_low_pass(uint64_t pixels, int32_t spp, const uint16_t* image, const TW* weights, float invScale,
                         uint16_t* acc)
{
    for (uint64_t p = 0; p < pixels; ++p) {
        const float f = static_cast<float>(weights[p]) * invScale;
        for (int32_t c = 0; c < spp; ++c) {
            const uint64_t s = p * static_cast<uint64_t>(spp) + static_cast<uint64_t>(c);
            const int32_t v = std::clamp(static_cast<int32_t>(static_cast<float>(image[s]) * f), 0, 65535);
            acc[s] = static_cast<uint16_t>(acc[s] + v); // 16-bit arithmetic, as the accumulator is
        }
    }
}

int32_t accumulate_image_pyramid_impl(int32_t nThreads, const LevelTable& lt, int32_t L, int32_t spp,
                                      int32_t accBits, int32_t weightBits, int32_t edgeFlag,
                                      const void* weightPyramid, std::FILE* weightFile, void* fileBuffer,
                                      uint16_t* image, uint16_t* acc)
{
    if (weightPyramid == nullptr && (weightFile == nullptr || fileBuffer == nullptr))
        return -1;
    if (accBits != 16)
        return -16;
    const uint64_t wb = static_cast<uint64_t>(weightBits / 8);
    const uint64_t n = static_cast<uint64_t>(spp);
    auto weight_level = [&](int32_t l) -> const void* {
        const uint64_t count = static_cast<uint64_t>(lt.w[l]) * static_cast<uint64_t>(lt.h[l]);
        if (weightPyramid != nullptr)
            return static_cast<const unsigned char*>(weightPyramid) + lt.off[l] * wb;
        const size_t got = std::fread(fileBuffer, wb, count, weightFile);
        if (got != count) {
            std::fprintf(stderr,
                         l < L ? "accumulate_image_pyramid - could not read fpPyramPoids - returned %d instead of %d\n"
                               : "accumulate_image_pyramid - could not read fpPyramPoids low pass - returned %d "
                                 "instead of %d\n",
                         static_cast<int>(got), static_cast<int>(count));
            return nullptr;
        }
        return fileBuffer;
    };
    for (int32_t l = 0; l < L; ++l) {
        pyramid_reduce(lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], spp, 16, edgeFlag, lt.off[l] * n,
                       lt.off[l + 1] * n, 0, image);
        const void* weights = weight_level(l);
        if (weights == nullptr)
            return -3;
        accumulate_laplacian_level_impl(nThreads, lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], spp, accBits,
                                        weightBits, image + lt.off[l] * n, image + lt.off[l + 1] * n, weights,
                                        acc + lt.off[l] * n);
    }
    const void* weights = weight_level(L);
    if (weights == nullptr)
        return -3;
    const uint64_t pixels = static_cast<uint64_t>(lt.w[L]) * static_cast<uint64_t>(lt.h[L]);
    if (weightBits == 8)
        accumulate_low_pass(pixels, spp, image + lt.off[L] * n, static_cast<const uint8_t*>(weights), 1.0f / 256.0f,
                            acc + lt.off[L] * n);
    else
        accumulate_low_pass(pixels, spp, image + lt.off[L] * n, static_cast<const uint16_t*>(weights),
                            1.0f / 65536.0f, acc + lt.off[L] * n);
    return static_cast<int32_t>(std::min<uint64_t>(pixels * n, INT32_MAX));
}

// ---------------------------------------------------------------------------
// Output

// m / 256 = f x 2^e: the bytes decode as mantissa x 2^(E - 128) = q, the
// units of 256 x radiance the statistics use.
RgbeBytes encode_blend_pixel(float r, float g, float b)
{
    const float m = std::max(r, std::max(g, b));
    if (!(static_cast<double>(m) > 1e-32))
        return {0, 0, 0, 0};
    if (static_cast<double>(m) >= 999999999.0)
        return {255, 255, 255, 255};
    int e = 0;
    const double f = std::frexp(static_cast<double>(m) / 256.0, &e);
    const double s = f * 256.0 / static_cast<double>(m);
    auto mant = [s](float q) -> uint8_t {
        const double v = static_cast<double>(q) * s;
        if (!(v > 0.0))
            return 0;
        return v >= 255.0 ? uint8_t{255} : static_cast<uint8_t>(static_cast<int32_t>(v));
    };
    const uint8_t eb = e >= 127 ? uint8_t{255} : (e < -128 ? uint8_t{0} : static_cast<uint8_t>(e + 128));
    return {mant(r), mant(g), mant(b), eb};
}

struct RowStats {
    float minY;
    float maxY;
    double sum;
    int64_t count;
};

int32_t output_rgbe(int32_t nThreads, int32_t width, int32_t height, int32_t spp, const uint16_t* level0,
                    float* stats, unsigned char* output)
{
    Scratch<double> curve = scratch_alloc_zeroed<double>(65536);
    Scratch<RowStats> rows = scratch_alloc_zeroed<RowStats>(static_cast<size_t>(height));
    if (!curve || !rows)
        return -4;
    const float minimum = stats[0];
    const float range = stats[0] < stats[1] ? stats[1] - stats[0] : 1.0f;
    // The accumulator holds 16-bit samples, so the power is tabulated once.
    for (int32_t s = 0; s < 65536; ++s)
        curve[s] = std::pow(static_cast<double>(s) * (1.0 / 32768.0), 2.2000000476837158);
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t n = static_cast<uint64_t>(spp);
    parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
        for (int32_t y = a; y < b; ++y) {
            RowStats st{1e9f, 0.0f, 0.0, 0};
            unsigned char* row = output + static_cast<uint64_t>(y) * 4 * w;
            const uint16_t* src = level0 + static_cast<uint64_t>(y) * w * n;
            for (int32_t x = 0; x < width; ++x) {
                float q[3];
                for (int c = 0; c < 3; ++c) {
                    const double v = static_cast<double>(minimum) +
                                     curve[src[static_cast<uint64_t>(x) * n + static_cast<uint64_t>(c)]] *
                                         static_cast<double>(range);
                    q[c] = static_cast<float>(std::max(0.0, v));
                }
                const float Y = static_cast<float>((0.2 * q[0] + 0.7 * q[1]) + 0.1 * q[2]);
                if (Y < 1e9f) {
                    st.maxY = std::max(st.maxY, Y);
                    st.sum += Y;
                    ++st.count;
                }
                if (Y > 0.0f && Y < st.minY)
                    st.minY = Y;
                rgbe_store_planar(row, width, x, encode_blend_pixel(q[0], q[1], q[2]));
            }
            rows[y] = st;
        }
    });
    // Rows combined in order: the statistics do not depend on the thread count.
    float minY = 1e9f;
    float maxY = 0.0f;
    double sum = 0.0;
    int64_t count = 0;
    for (int32_t y = 0; y < height; ++y) {
        minY = std::min(minY, rows[y].minY);
        maxY = std::max(maxY, rows[y].maxY);
        sum += rows[y].sum;
        count += rows[y].count;
    }
    stats[0] = minY;
    stats[1] = maxY;
    stats[2] = static_cast<float>(sum / static_cast<double>(count == 0 ? 1 : count));
    // Saturated pixels become a grey of the largest luminance and black ones a
    // grey of the smallest; an image without a positive pixel keeps its black
    // pixels black rather than turning them into a grey of the 1e9 start value.
    const RgbeBytes bright = encode_blend_pixel(maxY, maxY, maxY);
    const bool haveMin = minY < 1e9f;
    const RgbeBytes dark = haveMin ? encode_blend_pixel(minY, minY, minY) : RgbeBytes{0, 0, 0, 0};
    parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
        for (int32_t y = a; y < b; ++y) {
            unsigned char* row = output + static_cast<uint64_t>(y) * 4 * w;
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t e = row[3 * w + static_cast<uint64_t>(x)];
                if (e == 255)
                    rgbe_store_planar(row, width, x, bright);
                else if (e == 0 && haveMin)
                    rgbe_store_planar(row, width, x, dark);
            }
        }
    });
    return height;
}

void rgb_to_hsl(double r, double g, double b, double& h, double& s, double& l)
{
    const double mx = std::max(r, std::max(g, b));
    const double mn = std::min(r, std::min(g, b));
    l = (mx + mn) / 2.0;
    const double d = mx - mn;
    if (d <= 0.0) {
        h = 0.0;
        s = 0.0;
        return;
    }
    s = l > 0.5 ? d / (2.0 - mx - mn) : d / (mx + mn);
    if (mx == r)
        h = (g - b) / d + (g < b ? 6.0 : 0.0);
    else if (mx == g)
        h = (b - r) / d + 2.0;
    else
        h = (r - g) / d + 4.0;
    h /= 6.0;
}

double hue_to_channel(double p, double q, double t)
{
    if (t < 0.0)
        t += 1.0;
    if (t > 1.0)
        t -= 1.0;
    if (t < 1.0 / 6.0)
        return p + (q - p) * 6.0 * t;
    if (t < 0.5)
        return q;
    if (t < 2.0 / 3.0)
        return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
    return p;
}

void hsl_to_rgb(double h, double s, double l, double& r, double& g, double& b)
{
    if (s <= 0.0) {
        r = g = b = l;
        return;
    }
    const double q = l < 0.5 ? l * (1.0 + s) : l + s - l * s;
    const double p = 2.0 * l - q;
    r = hue_to_channel(p, q, h + 1.0 / 3.0);
    g = hue_to_channel(p, q, h);
    b = hue_to_channel(p, q, h - 1.0 / 3.0);
}

uint16_t clamp16(double v)
{
    if (!(v > 0.0))
        return 0;
    return v >= 65535.0 ? uint16_t{65535} : static_cast<uint16_t>(static_cast<int32_t>(v));
}

int32_t output_integer(int32_t nThreads, const float* params, int32_t width, int32_t height, int32_t spp,
                       int32_t bpsOut, int32_t rowOut, int32_t bgrOrder, const uint16_t* level0, void* output)
{
    const uint64_t n = static_cast<uint64_t>(spp);
    const uint64_t row = rowOut > 0 ? static_cast<uint64_t>(rowOut) : static_cast<uint64_t>(width) * n;
    const float saturation = params[3];
    const float power = params[6];
    const float white = params[4];
    const float black = params[5];
    const bool colour = spp >= 3 && (saturation != 0.0f || power != 0.0f);
    const bool levels = white > 0.0f || black > 0.0f;
    const double gammaExp = std::pow(2.0, -static_cast<double>(power) / 20.0);
    const double blackV = 0.01 * static_cast<double>(black);
    const double levelScale = 65536.0 / ((1.0 - 0.01 * static_cast<double>(white)) * 65536.0 - blackV);
    parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
        for (int32_t y = a; y < b; ++y) {
            const uint16_t* src = level0 + static_cast<uint64_t>(y) * static_cast<uint64_t>(width) * n;
            for (int32_t x = 0; x < width; ++x) {
                const uint16_t* px = src + static_cast<uint64_t>(x) * n;
                const uint64_t o = static_cast<uint64_t>(y) * row + static_cast<uint64_t>(x) * n;
                if (bpsOut == 8) {
                    auto* out = static_cast<uint8_t*>(output) + o;
                    for (uint64_t c = 0; c < n; ++c) {
                        const uint64_t dc = bgrOrder != 0 ? n - 1 - c : c;
                        out[dc] = static_cast<uint8_t>(std::min(255, px[c] >> 7));
                    }
                    continue;
                }
                double v[64];
                for (uint64_t c = 0; c < n && c < 64; ++c)
                    v[c] = 2.0 * px[c];
                if (colour) {
                    double r = v[0] / 65536.0, g = v[(n - 1) / 2] / 65536.0, bl = v[n - 1] / 65536.0;
                    if (saturation != 0.0f) {
                        double h, s, l;
                        rgb_to_hsl(r, g, bl, h, s, l);
                        s = std::min(1.0, s * (1.0 + 0.1 * static_cast<double>(saturation)));
                        hsl_to_rgb(h, s, l, r, g, bl);
                    }
                    if (power != 0.0f) {
                        r = std::pow(std::max(0.0, r), gammaExp);
                        g = std::pow(std::max(0.0, g), gammaExp);
                        bl = std::pow(std::max(0.0, bl), gammaExp);
                    }
                    v[0] = r * 65536.0;
                    v[(n - 1) / 2] = g * 65536.0;
                    v[n - 1] = bl * 65536.0;
                }
                auto* out = static_cast<uint16_t*>(output) + o;
                for (uint64_t c = 0; c < n && c < 64; ++c) {
                    double value = v[c];
                    if (levels)
                        value = (value - blackV) * levelScale;
                    const uint64_t dc = bgrOrder != 0 ? n - 1 - c : c;
                    out[dc] = clamp16(value);
                }
            }
        }
    });
    return height;
}

int32_t pyramid_blend_output_impl(int32_t nThreads, const float* params, int32_t width, int32_t height,
                                  int32_t spp, int32_t bpsOut, int32_t rowOut, int32_t bgrOrder,
                                  const uint16_t* level0, float* stats, void* output)
{
    if (height < 1 || width < 1) {
        if (bpsOut == 32 && stats != nullptr) {
            stats[0] = 1e9f;
            stats[1] = 0.0f;
            stats[2] = 0.0f;
        }
        return height < 1 ? height : 0;
    }
    if (bpsOut == 32)
        return output_rgbe(nThreads, width, height, spp, level0, stats, static_cast<unsigned char*>(output));
    if (bpsOut == 8 || bpsOut == 16)
        return output_integer(nThreads, params, width, height, spp, bpsOut, rowOut, bgrOrder, level0, output);
    return -2;
}

int32_t collapse_impl(int32_t nThreads, const float* params, const LevelTable& lt, int32_t L, int32_t spp,
                      int32_t bpsOut, int32_t accBits, int32_t rowOut, int32_t bgrOrder, uint16_t* acc, float* stats,
                      void* output)
{
    if (L < 1)
        return 0;
    const uint64_t n = static_cast<uint64_t>(spp);
    for (int32_t l = L - 1; l >= 0; --l) {
        const int32_t r = expand_add_level_impl(nThreads, lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], spp, accBits,
                                                acc + lt.off[l] * n, acc + lt.off[l + 1] * n);
        if (r < 0)
            return r;
    }
    const int32_t r = pyramid_blend_output_impl(nThreads, params, lt.w[0], lt.h[0], spp, bpsOut, rowOut, bgrOrder,
                                                acc, stats, output);
    if (r < 0)
        return r;
    return static_cast<int32_t>(std::min<uint64_t>(lt.off[L] * n, INT32_MAX));
}

// ---------------------------------------------------------------------------
// Conversion to the 15-bit scale

uint16_t to_15bit(double entry)
{
    const double v = entry + 0.5;
    if (!(v > 0.0))
        return 0;
    return v >= 32767.0 ? uint16_t{32767} : static_cast<uint16_t>(static_cast<int32_t>(v));
}

// The HDR image: every (exponent, mantissa) pair has one 15-bit value, so the
// power is tabulated over the 65536 pairs instead of taken per sample.
void hdr_to_15bit(int32_t nThreads, int32_t width, int32_t height, int32_t spp, const unsigned char* hdr,
                  float minimum, float scale, uint16_t* table, uint16_t* out)
{
    float exponent[256];
    fill_rgbe_exponent_table(exponent, 0);
    for (int32_t e = 0; e < 256; ++e) {
        for (int32_t m = 0; m < 256; ++m) {
            const float value = e != 0 ? static_cast<float>(m) * exponent[e] : 0.0f;
            const float v = (value - minimum) * scale;
            uint16_t s = 0;
            if (v > 0.0f)
                s = to_15bit(32768.0 * std::pow(static_cast<double>(v), 0.4545454680919647));
            table[e * 256 + m] = s;
        }
    }
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t n = static_cast<uint64_t>(spp);
    parallel_for_bands(engine_thread_count(nThreads, height, width), height, [&](int32_t a, int32_t b) {
        for (int32_t y = a; y < b; ++y) {
            const unsigned char* row = hdr + static_cast<uint64_t>(y) * 4 * w;
            uint16_t* dst = out + static_cast<uint64_t>(y) * w * n;
            for (uint64_t x = 0; x < w; ++x) {
                const uint16_t* t = table + row[3 * w + x] * 256;
                uint16_t* px = dst + x * n;
                px[0] = t[row[x]];
                px[1] = t[row[w + x]];
                px[2] = t[row[2 * w + x]];
                for (uint64_t c = 3; c < n; ++c)
                    px[c] = 0;
            }
        }
    });
}

// A photo of the deghosting stack, put on the HDR image's normalised scale
// through its exposure. The HDR image's minimum is subtracted here as it is
// from the HDR image: the output adds it back to every pixel, so a photo
// converted without it would come out brighter by that minimum.
void photo_to_15bit(int32_t nThreads, uint64_t pixels, int32_t spp, const uint8_t* photo, float minimum,
                    float scale, float exposure, uint16_t* out)
{
    uint16_t table[256];
    const double toHdr = 256.0 / static_cast<double>(exposure);
    for (int32_t i = 0; i < 256; ++i) {
        const double value = std::pow(static_cast<double>(i) / 256.0, 2.2000000476837158) * toHdr;
        const double a = (value - static_cast<double>(minimum)) * static_cast<double>(scale);
        const double entry = a > 0.0 ? 32768.0 * std::pow(a, 0.4545454680919647) : 0.0;
        table[i] = to_15bit(entry);
    }
    const uint64_t count = pixels * static_cast<uint64_t>(spp);
    const int32_t chunks = sample_chunks(count);
    parallel_for_bands(streaming_threads(nThreads, chunks), chunks, [&](int32_t a, int32_t b) {
        const uint64_t end = std::min(count, static_cast<uint64_t>(b) * kSampleChunk);
        for (uint64_t i = static_cast<uint64_t>(a) * kSampleChunk; i < end; ++i)
            out[i] = table[photo[i]];
    });
}

template <class T>
void integer_to_15bit(int32_t nThreads, uint64_t count, const T* photo, uint16_t* out)
{
    const int32_t chunks = sample_chunks(count);
    parallel_for_bands(streaming_threads(nThreads, chunks), chunks, [&](int32_t a, int32_t b) {
        const uint64_t end = std::min(count, static_cast<uint64_t>(b) * kSampleChunk);
        for (uint64_t i = static_cast<uint64_t>(a) * kSampleChunk; i < end; ++i) {
            if constexpr (std::is_same_v<T, uint8_t>)
                out[i] = static_cast<uint16_t>(photo[i] << 7);
            else
                out[i] = static_cast<uint16_t>(photo[i] >> 1);
        }
    });
}

// Fills in parallel: the first touch of fresh pages (hundreds of megabytes
// at 24 MP) is itself the cost, and it spreads over threads.
template <class T>
void parallel_fill(int32_t nThreads, T* p, uint64_t count, T value)
{
    const int32_t chunks = sample_chunks(count);
    parallel_for_bands(streaming_threads(nThreads, chunks), chunks, [&](int32_t a, int32_t b) {
        std::fill(p + static_cast<uint64_t>(a) * kSampleChunk, p + std::min(count, static_cast<uint64_t>(b) * kSampleChunk),
                  value);
    });
}

int32_t thread_count(const optimParam& opt)
{
    return opt.nbProc > 0 ? std::min(opt.nbProc, kMaxEngineThreads) : engine_processor_count();
}


// ---------------------------------------------------------------------------
// Out-of-core mode

struct ScratchFiles {
    std::FILE* stack = nullptr;   // the image stack
    std::FILE* planes = nullptr;  // the weight planes
    std::FILE* pyramid = nullptr; // the current weight pyramid
    ~ScratchFiles()
    {
        for (std::FILE* f : {stack, planes, pyramid})
            if (f != nullptr)
                std::fclose(f);
    }
};

bool write_all(std::FILE* f, const void* data, uint64_t bytes)
{
    return std::fwrite(data, 1, bytes, f) == bytes && std::fflush(f) == 0;
}

// The photo stack moves to scratch files and the caller's stack buffer is
// reused for the weight planes and then the accumulator, so that only the
// weight pyramid and one row are allocated. Scratch files are opened only at
// the caller's temporary paths: sourceFile names a real Radiance input and
// is never opened for writing. Returns false (nothing changed, caller's
// stack intact) when the mode cannot be set up; the merge then runs in
// memory. Otherwise *result holds the merge's result.
bool blend_out_of_core(int32_t nThreads, progress_callback progress, const float* params, int32_t n, int32_t width,
                       int32_t height, int32_t rowOut, const optimParam& opt, int32_t bgrOrder, int32_t spp,
                       int32_t bpsIn, int32_t bpsOut, int32_t weightBits, int32_t edgeFlag, const LevelTable& lt,
                       int32_t L, uint64_t S, void* images, const unsigned char* masks, float* stats, void* output,
                       int32_t* result)
{
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const uint64_t nspp = static_cast<uint64_t>(spp);
    const uint64_t wb = static_cast<uint64_t>(weightBits / 8);
    const uint64_t sampleBytes = static_cast<uint64_t>(bpsIn / 8);
    const uint64_t stackBytes = static_cast<uint64_t>(n) * plane * nspp * sampleBytes;
    const uint64_t accSamples = nspp * S;
    // The stack buffer must hold the weight planes and later the accumulator,
    // aligned for 16-bit samples.
    if (stackBytes < static_cast<uint64_t>(n) * plane * wb || stackBytes < accSamples * 2 ||
        reinterpret_cast<uintptr_t>(images) % alignof(uint16_t) != 0)
        return false;

    ScratchFiles files;
    files.stack = std::fopen(opt.tempPath0, "wb+");
    files.planes = files.stack ? std::fopen(opt.tempPath1, "wb+") : nullptr;
    files.pyramid = files.planes ? std::fopen(opt.tempPath2, "wb+") : nullptr;
    if (files.pyramid == nullptr)
        return false;
    Scratch<unsigned char> rowBuffer = scratch_alloc<unsigned char>(nspp * static_cast<uint64_t>(width) * sampleBytes);
    Scratch<unsigned char> weightPyramid = scratch_alloc<unsigned char>(S * wb);
    Scratch<int64_t> colSum = scratch_alloc_zeroed<int64_t>(static_cast<size_t>(width));
    if (!rowBuffer || !weightPyramid || !colSum) {
        *result = -4;
        return true;
    }
    if (!write_all(files.stack, images, stackBytes))
        return false; // the stack buffer is still intact

    // Weight planes 0..N-1 in the stack buffer.
    auto* buffer = static_cast<unsigned char*>(images);
    parallel_fill(nThreads, buffer, static_cast<uint64_t>(n) * plane * wb, static_cast<unsigned char>(0));
    int32_t r = masks_to_weights_impl(nThreads, width, height, weightBits, n - 1, masks, buffer);
    if (r < 0) {
        *result = r;
        return true;
    }
    if (n >= 2) {
        const int32_t radius = params[0] > 0.0f ? 30 : 10;
        if (2 * radius < height && 2 * radius < width) {
            const uint64_t band = static_cast<uint64_t>(radius) * static_cast<uint64_t>(width) * wb;
            std::memset(output, 0, band);
            std::memset(static_cast<unsigned char*>(output) + plane * wb - band, 0, band);
        }
        for (int32_t k = 0; k + 1 < n; ++k)
            weight_box_blur_impl(nThreads, radius, width, height, weightBits, output,
                                 buffer + static_cast<uint64_t>(k) * plane * wb, colSum.get());
    }
    r = weight_complement_impl(nThreads, width, height, weightBits, n, buffer);
    if (r < 0) {
        *result = r;
        return true;
    }
    if (!write_all(files.planes, buffer, static_cast<uint64_t>(n) * plane * wb)) {
        *result = -2;
        return true;
    }
    const float p0 = 0.3f;
    report_progress(progress, p0);

    // The accumulator takes the stack buffer's place.
    auto* acc = reinterpret_cast<uint16_t*>(buffer);
    parallel_fill(nThreads, acc, lt.off[L] * nspp, uint16_t{32767});
    parallel_fill(nThreads, acc + lt.off[L] * nspp, accSamples - lt.off[L] * nspp, uint16_t{0});
    auto* image = static_cast<uint16_t*>(output);
    const uint64_t rowSamples = nspp * static_cast<uint64_t>(width);
    for (int32_t k = n - 1; k >= 0; --k) {
        const uint64_t planeBytes = plane * wb;
        if (std::fseek(files.planes, static_cast<long>(static_cast<uint64_t>(k) * planeBytes), SEEK_SET) != 0 ||
            std::fread(weightPyramid.get(), 1, planeBytes, files.planes) != planeBytes) {
            std::fprintf(stderr, "merge_pyramid_blend - could not read fpPoids - returned %d instead of %d\n", -1,
                         static_cast<int>(std::min<uint64_t>(planeBytes, INT32_MAX)));
            *result = -3;
            return true;
        }
        for (int32_t l = 0; l < L; ++l)
            pyramid_reduce(lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], 1, weightBits, edgeFlag, lt.off[l],
                           lt.off[l + 1], 0, weightPyramid.get());
        if (std::fseek(files.pyramid, 0, SEEK_SET) != 0 ||
            !write_all(files.pyramid, weightPyramid.get(), lt.off[L + 1] * wb) ||
            std::fseek(files.pyramid, 0, SEEK_SET) != 0) {
            *result = -2;
            return true;
        }
        const uint64_t imageOffset = static_cast<uint64_t>(k) * plane * nspp * sampleBytes;
        if (std::fseek(files.stack, static_cast<long>(imageOffset), SEEK_SET) != 0) {
            *result = -3;
            return true;
        }
        for (int32_t y = 0; y < height; ++y) {
            const size_t got = std::fread(rowBuffer.get(), sampleBytes, rowSamples, files.stack);
            if (got != rowSamples) {
                std::fprintf(stderr,
                             "merge_pyramid_blend - could not read fpSource - returned %d instead of %d  at  %d\n",
                             static_cast<int>(got), static_cast<int>(rowSamples), y);
                *result = -3;
                return true;
            }
            uint16_t* dst = image + static_cast<uint64_t>(y) * rowSamples;
            if (bpsIn == 8) {
                for (uint64_t i = 0; i < rowSamples; ++i)
                    dst[i] = static_cast<uint16_t>(rowBuffer[i] << 7);
            } else {
                for (uint64_t i = 0; i < rowSamples; ++i) {
                    uint16_t v;
                    std::memcpy(&v, rowBuffer.get() + 2 * i, 2);
                    dst[i] = static_cast<uint16_t>(v >> 1);
                }
            }
        }
        // The weight levels come back from the file into the pyramid buffer,
        // whose contents the file now holds.
        r = accumulate_image_pyramid_impl(nThreads, lt, L, spp, 16, weightBits, edgeFlag, nullptr, files.pyramid,
                                          weightPyramid.get(), image, acc);
        if (r < 0) {
            *result = r;
            return true;
        }
        report_progress(progress, p0 + static_cast<float>(n - k) * (0.8f - p0) / static_cast<float>(n));
    }
    weightPyramid.reset();
    *result = collapse_impl(nThreads, params, lt, L, spp, bpsOut, 16, rowOut, bgrOrder, acc, stats, output);
    report_progress(progress, 0.95f);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Public entries

int32_t masks_to_weights(int32_t width, int32_t height, int32_t weightBits, int32_t planes, const unsigned char* masks,
                         void* weights)
{
    return masks_to_weights_impl(1, width, height, weightBits, planes, masks, weights);
}

int32_t weight_complement(int32_t width, int32_t height, int32_t weightBits, int32_t n, void* weights)
{
    return weight_complement_impl(1, width, height, weightBits, n, weights);
}

int32_t weight_box_blur(int32_t radius, int32_t width, int32_t height, int32_t weightBits, int32_t, void* work,
                        void* plane)
{
    if (weightBits != 8 && weightBits != 16)
        return 0;
    Scratch<int64_t> colSum;
    if (radius >= 0 && 2 * static_cast<int64_t>(radius) < height && 2 * static_cast<int64_t>(radius) < width) {
        colSum = scratch_alloc_zeroed<int64_t>(static_cast<size_t>(width));
        if (!colSum)
            return -4;
    }
    return weight_box_blur_impl(1, radius, width, height, weightBits, work, plane, colSum.get());
}

int32_t accumulate_image_pyramid(int32_t levels, int32_t width, int32_t height, int32_t spp, int32_t, int32_t accBits,
                                 int32_t weightBits, int32_t edgeFlag, const void* weightPyramid, std::FILE* weightFile,
                                 void* fileBuffer, uint16_t* imagePyramid, uint16_t* accumulator)
{
    if (levels < 0 || width < 1 || height < 1 || spp < 1 || imagePyramid == nullptr || accumulator == nullptr ||
        (weightBits != 8 && weightBits != 16))
        return -1;
    const LevelTable lt = level_table(width, height, levels + 1);
    if (lt.levels != levels + 1)
        return -1;
    return accumulate_image_pyramid_impl(1, lt, levels, spp, accBits, weightBits, edgeFlag, weightPyramid, weightFile,
                                         fileBuffer, imagePyramid, accumulator);
}

int32_t accumulate_laplacian_level(int32_t w, int32_t h, int32_t wn, int32_t hn, int32_t spp, int32_t accBits,
                                   int32_t weightBits, const uint16_t* level, const uint16_t* next, const void* weights,
                                   uint16_t* accumulator)
{
    return accumulate_laplacian_level_impl(1, w, h, wn, hn, spp, accBits, weightBits, level, next, weights,
                                           accumulator);
}

int32_t expand_add_level(int32_t w, int32_t h, int32_t wn, int32_t hn, int32_t spp, int32_t bits, uint16_t* level,
                         const uint16_t* next)
{
    return expand_add_level_impl(1, w, h, wn, hn, spp, bits, level, next);
}

int32_t collapse_blend_pyramid(const float* params, int32_t levels, int32_t width, int32_t height, int32_t spp,
                               int32_t bpsOut, int32_t accBits, int32_t rowOut, int32_t bgrOrder, int32_t,
                               uint16_t* accumulator, float* stats, void* output)
{
    if (levels < 1)
        return 0;
    const LevelTable lt = level_table(width, height, levels + 1);
    return collapse_impl(1, params, lt, levels, spp, bpsOut, accBits, rowOut, bgrOrder, accumulator, stats, output);
}

int32_t pyramid_blend_output(const float* params, int32_t width, int32_t height, int32_t spp, int32_t bpsOut,
                             int32_t rowOut, int32_t bgrOrder, const uint16_t* level0, float* stats, void* output)
{
    return pyramid_blend_output_impl(1, params, width, height, spp, bpsOut, rowOut, bgrOrder, level0, stats, output);
}

int32_t merge_pyramid_blend(progress_callback progress, const float* params, int32_t n, int32_t width, int32_t height,
                            int32_t rowOut, float, optimParam opt, int32_t bgrOrder, int32_t spp, int32_t bpsIn,
                            int32_t bpsOut, int32_t weightBits, int32_t accBits, int64_t pyramidSize, int32_t edgeFlag,
                            const float* exposures, void* images, const int32_t*, const unsigned char* masks,
                            float* stats, void* output)
{
    auto supported = [](int32_t b) { return b == 8 || b == 16 || b == 32; };
    if (!supported(bpsIn) || !supported(bpsOut) || (bpsIn == 16 && bpsOut == 8)) {
        std::fprintf(stderr, "merge_pyramid_blend - bpsIn=%d  and bpsOut=%d is not a supported case\n", bpsIn, bpsOut);
        return -5;
    }
    int32_t acc = accBits;
    if (bpsIn == 32) {
        if (bpsOut != 32 || accBits != 32)
            return -2;
        acc = 16; // "32" names the HDR path; its accumulator is the 16-bit one
    } else if (accBits != 16) {
        // Only the 16-bit accumulator is complete; a float one would add
        // nothing to the pyramid and collapse garbage.
        return -16;
    }
    if (weightBits != 8 && weightBits != 16)
        return -2;
    if (n < 1 || width < 0 || height < 0 || spp < 1 || spp > 64 || params == nullptr || images == nullptr ||
        stats == nullptr || output == nullptr || (n > 1 && masks == nullptr))
        return -1;
    if ((bpsIn == 32 || bpsOut == 32) && spp < 3)
        return -1;
    if (bpsIn == 32 && n > 1) {
        if (exposures == nullptr)
            return -1;
        for (int32_t k = 0; k + 1 < n; ++k)
            if (!std::isfinite(exposures[k]) || !(exposures[k] > 0.0f))
                return -1;
    }
    if (bpsOut != 32 && rowOut > 0 && static_cast<int64_t>(rowOut) < static_cast<int64_t>(width) * spp)
        return -1;

    const int32_t V = log2_levels(width, height);
    const int32_t L = V - 1 - ((bpsOut == 32 && V >= 7) ? 1 : 0) - (params[1] > 0.0f ? 1 : 0);
    if (L < 1)
        return 0; // too small for a band-pass level: nothing to blend
    const LevelTable lt = level_table(width, height, L + 1);
    if (pyramidSize < 0 || static_cast<uint64_t>(pyramidSize) < lt.off[L + 1])
        return -1;

    const int32_t nThreads = thread_count(opt);
    if (bpsIn != 32 && opt.useTempFiles != 0 && opt.tempPath0 != nullptr && opt.tempPath1 != nullptr &&
        opt.tempPath2 != nullptr && (n > 2 || bpsIn == 16)) {
        int32_t result = 0;
        if (blend_out_of_core(nThreads, progress, params, n, width, height, rowOut, opt, bgrOrder, spp, bpsIn,
                              bpsOut, weightBits, edgeFlag, lt, L, static_cast<uint64_t>(pyramidSize), images, masks,
                              stats, output, &result))
            return result;
    }
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const uint64_t S = static_cast<uint64_t>(pyramidSize);
    const auto weightCount = checked_size_product({n - 1, width, height});
    const auto accCount = checked_size_product({spp, pyramidSize});
    if (!weightCount || !accCount || *weightCount > SIZE_MAX / 2 - S)
        return -1;
    const uint64_t wb = static_cast<uint64_t>(weightBits / 8);
    const uint64_t nspp = static_cast<uint64_t>(spp);

    // Weights: planes 0..N-2, then the weight pyramid area whose level 0 is
    // plane N-1.
    // Planes 0..N-2 must start at 0 (masks_to_weights leaves the planes after
    // a pixel's first set bit alone); everything else is written before read.
    Scratch<unsigned char> weights = scratch_alloc<unsigned char>((*weightCount + S) * wb);
    Scratch<int64_t> colSum = scratch_alloc_zeroed<int64_t>(static_cast<size_t>(width));
    if (!weights || !colSum)
        return -4;
    parallel_fill(nThreads, weights.get(), *weightCount * wb, static_cast<unsigned char>(0));
    int32_t r = masks_to_weights_impl(nThreads, width, height, weightBits, n - 1, masks, weights.get());
    if (r < 0)
        return r;
    if (n >= 2) {
        const int32_t radius = params[0] > 0.0f ? 30 : 10;
        // The blur's work rows outside its inner band enter the column sums;
        // they are cleared here rather than trusted to the caller.
        if (2 * radius < height && 2 * radius < width) {
            const uint64_t band = static_cast<uint64_t>(radius) * static_cast<uint64_t>(width) * wb;
            std::memset(output, 0, band);
            std::memset(static_cast<unsigned char*>(output) + plane * wb - band, 0, band);
        }
        for (int32_t k = 0; k + 1 < n; ++k)
            r = weight_box_blur_impl(nThreads, radius, width, height, weightBits, output,
                                     weights.get() + static_cast<uint64_t>(k) * plane * wb, colSum.get());
        if (r < 0)
            return r;
    }
    colSum.reset();
    r = weight_complement_impl(nThreads, width, height, weightBits, n, weights.get());
    if (r < 0)
        return r;
    const float p0 = accBits == 32 ? 0.1f : 0.3f;
    report_progress(progress, p0);

    Scratch<uint16_t> accumulator = scratch_alloc<uint16_t>(*accCount);
    // 15-bit values of every (exponent, mantissa) pair of the HDR image.
    Scratch<uint16_t> hdrTable = scratch_alloc_zeroed<uint16_t>(bpsIn == 32 ? 65536 : 1);
    if (!accumulator || !hdrTable)
        return -4;
    // Band-pass levels start at the offset 32767, the low-pass level at 0.
    parallel_fill(nThreads, accumulator.get(), lt.off[L] * nspp, uint16_t{32767});
    parallel_fill(nThreads, accumulator.get() + lt.off[L] * nspp, *accCount - lt.off[L] * nspp, uint16_t{0});

    unsigned char* weightPyramid = weights.get() + static_cast<uint64_t>(n - 1) * plane * wb;
    auto* image = static_cast<uint16_t*>(output);
    auto* stack = static_cast<unsigned char*>(images);
    float scale = 1.0f;
    for (int32_t k = n - 1; k >= 0; --k) {
        if (k < n - 1)
            std::memcpy(weightPyramid, weights.get() + static_cast<uint64_t>(k) * plane * wb, plane * wb);
        for (int32_t l = 0; l < L; ++l)
            pyramid_reduce(lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], 1, weightBits, edgeFlag, lt.off[l],
                           lt.off[l + 1], 0, weightPyramid);
        if (bpsIn == 32) {
            const unsigned char* photo = stack + static_cast<uint64_t>(k) * plane * nspp;
            if (k == n - 1) {
                float mn = 0.0f, mx = 0.0f, mean = 0.0f;
                rgbe_luminance_stats(width, height, const_cast<unsigned char*>(photo), &mn, &mx, &mean);
                if (!(mn < mx)) {
                    // A black or empty HDR image has no range to normalise by:
                    // hand it back as it is rather than a flat grey.
                    std::memcpy(output, photo, plane * 4);
                    stats[0] = mn;
                    stats[1] = mx;
                    stats[2] = mean;
                    return height;
                }
                stats[0] = mn;
                stats[1] = mx;
                stats[2] = mean;
                scale = 1.0f / (mx - mn);
                hdr_to_15bit(nThreads, width, height, spp, photo, mn, scale, hdrTable.get(), image);
            } else {
                photo_to_15bit(nThreads, plane, spp, photo, stats[0], scale, exposures[k], image);
            }
        } else if (bpsIn == 8) {
            integer_to_15bit(nThreads, plane * nspp, stack + static_cast<uint64_t>(k) * plane * nspp, image);
        } else {
            const auto* photos = reinterpret_cast<const uint16_t*>(stack);
            integer_to_15bit(nThreads, plane * nspp, photos + static_cast<uint64_t>(k) * plane * nspp, image);
        }
        r = accumulate_image_pyramid_impl(nThreads, lt, L, spp, acc, weightBits, edgeFlag, weightPyramid, nullptr,
                                          nullptr, image, accumulator.get());
        if (r < 0)
            return r;
        report_progress(progress, p0 + static_cast<float>(n - k) * (0.8f - p0) / static_cast<float>(n));
    }
    weights.reset();
    r = collapse_impl(nThreads, params, lt, L, spp, bpsOut, acc, rowOut, bgrOrder, accumulator.get(), stats, output);
    report_progress(progress, 0.95f);
    return r;
}
