#include "tonemap/contrast_optimizer.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "colorstage/colorstage.h"
#include "imageio/imageio.h"
#include "tonemap/contrast_optimizer_color.h"
#include "tonemap/contrast_optimizer_parts.h"
#include "tonemap/lum_pyramid.h"
#include "tonemap/lum_pyramid_rows.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace tv {

namespace {

using namespace contrast;

constexpr int kRgbeDepth = 32;
// Rows a band keeps in its row scratch: three remapped source rows and one
// expanded row.
constexpr int64_t kScratchRows = 4;
// Window pyramids of the direct coefficients are built on every thread at
// once only while all of them together stay within 64 M floats (256 MB, the
// 8 threads of level 9 of a 24 MP image); larger windows (the coarsest
// levels of big images, a handful of coefficients) are built one at a time
// with their passes banded over the threads.
constexpr uint64_t kParallelWindowBudget = uint64_t{64} << 20;
// Runs of coefficients a combining thread takes from the queue, on average:
// enough that the expensive direct ones spread evenly, few enough that the
// queue's lock costs nothing against them.
constexpr int64_t kCombineRunsPerThread = 32;

// ---- Remapping ---------------------------------------------------------------

struct Remap {
    double lo;    // g - sigma
    double hi;    // g + sigma
    double m;
    double loEdge; // (g - sigma)(1 - m)
    double hiEdge; // (g + sigma)(1 - m)

    float operator()(float x) const
    {
        const double v = x;
        const double moved = v * m + (v > hi ? hiEdge : loEdge);
        return v > hi || v < lo ? static_cast<float>(moved) : x;
    }
    bool outside(float x) const
    {
        const double v = x;
        return v > hi || v < lo;
    }
    // n samples, four at a time with AVX2 where the processor has it, else
    // two at a time in vector registers: the same operations as operator()
    // without its branches (a branch a sample costs several times the
    // arithmetic on images whose values straddle the band).
    void apply(const float* src, float* dst, int64_t n) const
    {
        typedef double Pair __attribute__((vector_size(16)));
        typedef long long Mask __attribute__((vector_size(16)));
        const Pair vhi = {hi, hi}, vlo = {lo, lo}, vm = {m, m}, vhiEdge = {hiEdge, hiEdge}, vloEdge = {loEdge, loEdge};
        int64_t i = lum_rows::remap_wide(src, dst, n, lo, hi, m, loEdge, hiEdge);
        for (; i + 2 <= n; i += 2) {
            const Pair v = {static_cast<double>(src[i]), static_cast<double>(src[i + 1])};
            const Mask above = v > vhi;
            const Mask below = v < vlo;
            const Pair moved = v * vm + (above ? vhiEdge : vloEdge);
            const Pair out = (above | below) ? moved : v;
            dst[i] = static_cast<float>(out[0]);
            dst[i + 1] = static_cast<float>(out[1]);
        }
        for (; i < n; ++i)
            dst[i] = (*this)(src[i]);
    }
};

Remap make_remap(float g, const LevelRemap& r)
{
    const double gd = g;
    const double lo = gd - r.sigma, hi = gd + r.sigma;
    return {lo, hi, r.slope, lo * (1.0 - r.slope), hi * (1.0 - r.slope)};
}

// Rows of a window of level 0 remapped on the fly into three rotating row
// buffers, so no remapped pyramid ever holds its level 0: a class pyramid's
// window is the whole image, a direct coefficient's a few blocks around it.
struct WindowRows {
    const float* L0;
    int32_t imageWidth;
    const Window* win;
    int64_t firstRow; // window row of the band's row 0
    Remap remap;
    float* slots;     // 3 x win->width floats
    int64_t tag[3] = {-1, -1, -1};
    int next = 0;

    const float* row(int64_t y)
    {
        const int64_t at = firstRow + y;
        for (int s = 0; s < 3; ++s)
            if (tag[s] == at)
                return slots + s * win->width;
        float* dst = slots + next * win->width;
        const float* src = L0 + (win->r0 + at) * imageWidth;
        if (win->modulo) {
            for (int32_t x = 0; x < win->width; ++x) {
                int32_t col = (win->first + x) % imageWidth;
                if (col < 0)
                    col += imageWidth;
                dst[x] = remap(src[col]);
            }
        } else {
            remap.apply(src + win->first, dst, win->width);
        }
        tag[next] = at;
        next = (next + 1) % 3;
        return dst;
    }

    // The remapped sample at window row y, column x.
    float at(int64_t y, int32_t x) const
    {
        int32_t col = win->first + x;
        if (win->modulo) {
            col %= imageWidth;
            if (col < 0)
                col += imageWidth;
        }
        return remap(L0[(win->r0 + y) * imageWidth + col]);
    }
};

Window whole_image(int32_t w, int32_t h)
{
    Window win;
    win.rows = h;
    win.width = w;
    win.wholeRow = true;
    return win;
}

// ---- The run ----------------------------------------------------------------

struct Run : RunImages<float> {
    float* pool = nullptr;       // per-thread pyramids
    uint64_t poolFloats = 0;
    float* rows = nullptr;       // per-band row scratch
    uint64_t rowBands = 0;       // bands the row scratch has room for
    // The smallest and largest L0 value of every aligned block of 2^(q + 2)
    // pixels, for q = 0 .. top - 1 (the blocks the windows of levels 1 .. top
    // are made of).
    LumPyramidLayout blockLayout;
    const float* blockMin = nullptr;
    const float* blockMax = nullptr;

    float* row_scratch(int band) const
    {
        return rows + static_cast<uint64_t>(band) * kScratchRows * static_cast<uint64_t>(w);
    }
};

// f(band, first, end) over the rows of a pass, in bands over the threads.
template <class F>
void for_bands(int threads, int32_t rows, int64_t rowPixels, const F& f)
{
    const int bands = engine_thread_count(threads, rows, rowPixels);
    parallel_for_bands(bands, rows, [&](int32_t first, int32_t end) { f(lum_rows::band_of(first, rows, bands), first, end); });
}

// ---- Log luminance ------------------------------------------------------------

// table: for RgbePlanarRows the exponent table (entry E = 2^(E - 136)); for
// 8- or 16-bit samples the linearisation (i/max)^2.2 x max.
void log_luminance_image(const ImageDesc& d, const void* source, const float* table, float* out, int threads)
{
    const int64_t w = d.iMax;
    const auto* bytes = static_cast<const unsigned char*>(source);
    const ChannelPositions ch = channel_positions(d.spp, d.bgrOrder != 0);
    for_bands(threads, d.jMax, w, [&](int, int32_t first, int32_t end) {
        for (int64_t y = first; y < end; ++y) {
            float* o = out + y * w;
            if (d.bpsIn == kRgbeDepth) {
                const unsigned char* row = bytes + y * 4 * w;
                for (int64_t x = 0; x < w; ++x) {
                    const float Y = 0.2126f * row[x] + 0.7152f * row[w + x] + 0.0722f * row[2 * w + x];
                    o[x] = Y > 0.0f ? static_cast<float>(std::log(static_cast<double>(Y * table[row[3 * w + x]]))) : 0.0f;
                }
            } else {
                for (int64_t x = 0; x < w; ++x) {
                    const size_t at = static_cast<size_t>(y * d.rowIn + x * d.spp);
                    const float Y = 0.2126f * table[sample_at(bytes, d.bpsIn, at + ch.r)] +
                                    0.7152f * table[sample_at(bytes, d.bpsIn, at + ch.g)] +
                                    0.0722f * table[sample_at(bytes, d.bpsIn, at + ch.b)];
                    o[x] = Y > 0.0f ? static_cast<float>(std::log(static_cast<double>(Y))) : 0.0f;
                }
            }
        }
    });
}

// ---- Details --------------------------------------------------------------------

// out = fine - expand(coarse) for level k of a pyramid laid out as r.layout
// (fine rows from fineRow(band, i)), float or scaled 16-bit.
template <class FineRow, class Out>
void level_detail(const Run& r, int k, const float* coarse, int threads, float* rowsBase, FineRow fineRow, Out* out,
                  float scale)
{
    const LumPyramidLayout& L = r.layout;
    const int32_t fw = L.width[k], fh = L.height[k];
    for_bands(threads, fh, fw, [&](int band, int32_t first, int32_t end) {
        float* expanded = rowsBase + (static_cast<int64_t>(band) * kScratchRows + 3) * r.w;
        for (int32_t i = first; i < end; ++i) {
            const float* f = fineRow(band, i);
            lum_rows::expand_row<float>(coarse, L.width[k + 1], L.height[k + 1], r.wrap, i, fw, expanded);
            Out* o = out + static_cast<int64_t>(i) * fw;
            for (int32_t j = 0; j < fw; ++j) {
                if constexpr (std::is_same_v<Out, float>)
                    o[j] = f[j] - expanded[j];
                else
                    o[j] = lum_rows::scaled_detail(f[j] - expanded[j], scale);
            }
        }
    });
}

// Level 1 of the pyramid of a remapped window, reduced straight from the
// window of L0; rows banded over the threads, each band with kScratchRows x
// w floats of row scratch from rowsBase.
void reduce_window(const Run& r, const Window& win, const Remap& m, bool wrap, float* level1, float* rowsBase,
                   int threads)
{
    const int32_t dw = win.width / 2 + win.width % 2, dh = win.rows / 2 + win.rows % 2;
    for_bands(threads, dh, dw, [&](int band, int32_t first, int32_t end) {
        WindowRows rows{r.L0, r.w, &win, 2 * int64_t{first}, m,
                        rowsBase + static_cast<int64_t>(band) * kScratchRows * r.w};
        lum_rows::reduce_band<float>(rows, win.width, end - first, first == 0, end == dh && win.rows % 2 != 0, wrap, dw,
                                     level1 + static_cast<int64_t>(first) * dw);
    });
}

// One class: the remapped pyramid around g and its 16-bit details (scale Q)
// in `plane` (laid out like B). scratch holds levels 1 .. top + 1; rowsBase
// the row scratch of `threads` bands. With LightingEffect above 0 every
// level has a remapping, and so a pyramid, of its own: onlyLevel 0 .. top
// then builds that level's details alone (-1 all of them).
void build_class_pyramid(const Run& r, float g, float Q, int16_t* plane, float* scratch, float* rowsBase, int threads,
                         int onlyLevel = -1)
{
    const LumPyramidLayout& L = r.layout;
    const Window image = whole_image(r.w, r.h);
    auto level = [&](int k) { return scratch + (L.offset[k] - L.offset[1]); };
    auto detail = [&](int k, const Remap& m) {
        if (k == 0) {
            level_detail(
                r, 0, level(1), threads, rowsBase,
                [&](int band, int32_t i) {
                    WindowRows rows{r.L0, r.w, &image, i, m, rowsBase + static_cast<int64_t>(band) * kScratchRows * r.w};
                    return rows.row(0);
                },
                plane, Q);
        } else {
            const float* fine = level(k);
            const int32_t fw = L.width[k];
            level_detail(
                r, k, level(k + 1), threads, rowsBase,
                [&](int, int32_t i) { return fine + static_cast<int64_t>(i) * fw; }, plane + L.offset[k], Q);
        }
    };
    auto reduce = [&](int k) {
        lum_pyramid_reduce_parallel(L.width[k], L.height[k], L.width[k + 1], L.height[k + 1], r.wrap ? 1 : 0,
                                    L.offset[k] - L.offset[1], L.offset[k + 1] - L.offset[1], threads, scratch);
    };

    if (r.controls.lighting == 0.0f) {
        // The same band and slope at every level: one pyramid serves them all.
        const Remap m = make_remap(g, level_remap(r.controls, level_terms(r.controls, 0, r.top)));
        reduce_window(r, image, m, r.wrap, level(1), rowsBase, threads);
        detail(0, m);
        for (int k = 1; k <= r.top; ++k) {
            reduce(k);
            detail(k, m);
        }
        return;
    }
    for (int k = onlyLevel < 0 ? 0 : onlyLevel; k <= (onlyLevel < 0 ? r.top : onlyLevel); ++k) {
        const Remap m = make_remap(g, level_remap(r.controls, level_terms(r.controls, k, r.top)));
        reduce_window(r, image, m, r.wrap, level(1), rowsBase, threads);
        for (int q = 1; q <= k; ++q)
            reduce(q);
        detail(k, m);
    }
}

// ---- Combination ---------------------------------------------------------------

// The min/max blocks: 4 x 4 blocks of L0 first, then each level from 2 x 2
// blocks of the one before.
void build_blocks(const Run& r, float* mins, float* maxs)
{
    const LumPyramidLayout& BL = r.blockLayout;
    for (int q = 0; q < BL.levels; ++q) {
        const int32_t bw = BL.width[q];
        const int32_t side = q == 0 ? 4 : 2;
        const int32_t srcW = q == 0 ? r.w : BL.width[q - 1];
        const int32_t srcH = q == 0 ? r.h : BL.height[q - 1];
        const float* srcMin = q == 0 ? r.L0 : mins + BL.offset[q - 1];
        const float* srcMax = q == 0 ? r.L0 : maxs + BL.offset[q - 1];
        for_bands(r.threads, BL.height[q], int64_t{bw} * side * side, [&](int, int32_t first, int32_t end) {
            for (int32_t i = first; i < end; ++i)
                for (int32_t j = 0; j < bw; ++j) {
                    float mn = srcMin[static_cast<int64_t>(i) * side * srcW + static_cast<int64_t>(j) * side];
                    float mx = srcMax[static_cast<int64_t>(i) * side * srcW + static_cast<int64_t>(j) * side];
                    for (int32_t y = i * side; y < std::min(srcH, (i + 1) * side); ++y)
                        for (int32_t x = j * side; x < std::min(srcW, (j + 1) * side); ++x) {
                            mn = std::min(mn, srcMin[static_cast<int64_t>(y) * srcW + x]);
                            mx = std::max(mx, srcMax[static_cast<int64_t>(y) * srcW + x]);
                        }
                    mins[BL.offset[q] + static_cast<uint64_t>(i) * bw + j] = mn;
                    maxs[BL.offset[q] + static_cast<uint64_t>(i) * bw + j] = mx;
                }
        });
    }
}


// Whether any sample of the window lies outside the band: from the
// min/max blocks for the windows of levels 1 and up (which are unions of
// whole blocks of 2^(k+1) pixels), else sample by sample.
bool window_outside(const Run& r, int k, const Window& win, const Remap& m)
{
    if (k >= 1 && !win.modulo && r.blockMin != nullptr) {
        const int q = k - 1; // blocks of 2^(k+1): level k - 1 of the block layout
        const LumPyramidLayout& BL = r.blockLayout;
        const int shift = k + 1;
        const int32_t i0 = win.r0 >> shift, i1 = (win.r0 + win.rows - 1) >> shift;
        const int32_t j0 = win.first >> shift, j1 = (win.first + win.width - 1) >> shift;
        float mn = r.blockMin[BL.offset[q] + static_cast<uint64_t>(i0) * BL.width[q] + j0];
        float mx = r.blockMax[BL.offset[q] + static_cast<uint64_t>(i0) * BL.width[q] + j0];
        for (int32_t i = i0; i <= i1; ++i)
            for (int32_t j = j0; j <= j1; ++j) {
                const uint64_t at = BL.offset[q] + static_cast<uint64_t>(i) * BL.width[q] + j;
                mn = std::min(mn, r.blockMin[at]);
                mx = std::max(mx, r.blockMax[at]);
            }
        return m.outside(mn) || m.outside(mx);
    }
    for (int32_t y = 0; y < win.rows; ++y) {
        const float* src = r.L0 + static_cast<int64_t>(win.r0 + y) * r.w;
        for (int32_t x = 0; x < win.width; ++x) {
            int32_t col = win.first + x;
            if (win.modulo) {
                col %= r.w;
                if (col < 0)
                    col += r.w;
            }
            if (m.outside(src[col]))
                return true;
        }
    }
    return false;
}

// Floats a direct coefficient of level k needs: the window pyramid's levels
// 1 .. k + 1 (level 0 is remapped on the fly) and, when it runs on one
// thread, the row scratch of its one band.
uint64_t window_floats(int k, int32_t w, int32_t h)
{
    const int32_t rows = static_cast<int32_t>(max_window_rows(k, h));
    const int32_t cols = static_cast<int32_t>(max_window_cols(k, w));
    const LumPyramidLayout wl = lum_pyramid_layout(cols, rows, k + 2);
    return wl.total - wl.size(0);
}

// Where a direct coefficient reduces its window: the window pyramid
// (window_floats(k) floats), the row scratch of `threads` bands, and the
// threads its passes run on.
struct WindowScratch {
    float* pyramid;
    float* rowsBase;
    int threads;
};

// The coefficient (o, j) of level k computed from its remapped window:
// `plain` when nothing in the window lies outside the band.
float direct_coefficient(const Run& r, int k, int32_t o, int32_t j, float G, const LevelRemap& lr, float plain,
                         const WindowScratch& s)
{
    const Window win = coefficient_window(k, o, j, r.w, r.h, r.wrap);
    if (win.rows < 1 || win.width < 1)
        return 0.0f;
    const Remap m = make_remap(G, lr);
    if (!window_outside(r, k, win, m))
        return plain;
    const LumPyramidLayout wl = lum_pyramid_layout(win.width, win.rows, k + 2);
    const bool wrap = r.wrap && win.wholeRow;
    const uint64_t base = wl.offset[1];
    float* pyramid = s.pyramid;
    reduce_window(r, win, m, wrap, pyramid, s.rowsBase, s.threads);
    for (int q = 1; q <= k; ++q)
        lum_pyramid_reduce_parallel(wl.width[q], wl.height[q], wl.width[q + 1], wl.height[q + 1], wrap ? 1 : 0,
                                    wl.offset[q] - base, wl.offset[q + 1] - base, s.threads, pyramid);
    const int32_t ri = win.rowIn >> k;
    const int32_t ci = win.colIn >> k;
    if (ri >= wl.height[k] || ci >= wl.width[k])
        return 0.0f;
    float fine;
    if (k == 0) {
        const WindowRows rows{r.L0, r.w, &win, 0, m, nullptr};
        fine = rows.at(ri, ci);
    } else {
        fine = pyramid[wl.offset[k] - base + static_cast<uint64_t>(ri) * wl.width[k] + ci];
    }
    return fine - lum_rows::expand_at<float>(pyramid + (wl.offset[k + 1] - base), wl.width[k + 1], wl.height[k + 1],
                                             wrap, ri, ci);
}

// Replaces every plain detail coefficient of level k (in `details`) by its
// interpolated or directly computed value.
void combine_level_details(const Run& r, int k, const LevelRemap& lr, float detailScale, float* details)
{
    const LumPyramidLayout& L = r.layout;
    const int32_t wk = L.width[k], hk = L.height[k];
    const float* G = r.B + L.offset[k];
    const int count = r.classCount;
    const float* v = r.classes.values;
    const float inverse = 1.0f / 32767.0f;

    auto coefficient = [&](int32_t o, int32_t j, const WindowScratch& scratch) {
        const int64_t at = static_cast<int64_t>(o) * wk + j;
        const float g = G[at];
        ClassBracket c;
        if (class_bracket(v, count, g, &c)) {
            const uint64_t offset = L.offset[k] + static_cast<uint64_t>(at);
            const float upper = r.planes[static_cast<uint64_t>(c.upper) * r.pyramidSamples + offset];
            const float lower = r.planes[static_cast<uint64_t>(c.lower) * r.pyramidSamples + offset];
            const float K = c.K;
            details[at] = (upper * (1.0f - K) + lower * K) * detailScale * inverse;
            return;
        }
        details[at] = direct_coefficient(r, k, o, j, g, lr, details[at], scratch);
    };

    const int64_t winArea = max_window_rows(k, r.h) * max_window_cols(k, r.w);
    const uint64_t perBand = window_floats(k, r.w, r.h) + kScratchRows * static_cast<uint64_t>(max_window_cols(k, r.w));
    const int workers = engine_thread_count(r.threads, int64_t{wk} * hk, winArea);
    if (workers >= 2 && static_cast<uint64_t>(workers) * perBand <= r.poolFloats) {
        // Every thread its own window pyramid. The direct coefficients
        // gather where the image has the most contrast (a handful of rows,
        // or of the few coefficients of a coarse level): even bands left one
        // thread with most of them, so the threads take short runs from a
        // queue instead, of rows where a level has plenty, else of single
        // coefficients.
        const int64_t runs = int64_t{workers} * kCombineRunsPerThread;
        const bool byRows = hk >= runs || int64_t{wk} * hk > INT32_MAX;
        const int64_t units = byRows ? hk : int64_t{wk} * hk;
        parallel_for_queue(workers, static_cast<int32_t>(units), static_cast<int32_t>(units / runs),
                           [&](int slot, int32_t first, int32_t end) {
                               float* pyramid = r.pool + static_cast<uint64_t>(slot) * perBand;
                               float* rowsBase =
                                   pyramid + (perBand - kScratchRows * static_cast<uint64_t>(max_window_cols(k, r.w)));
                               if (byRows) {
                                   for (int32_t o = first; o < end; ++o)
                                       for (int32_t j = 0; j < wk; ++j)
                                           coefficient(o, j, {pyramid, rowsBase, 1});
                               } else {
                                   for (int32_t i = first; i < end; ++i)
                                       coefficient(i / wk, i % wk, {pyramid, rowsBase, 1});
                               }
                           });
        return;
    }
    // One coefficient at a time, its window's passes over the threads.
    for (int32_t o = 0; o < hk; ++o)
        for (int32_t j = 0; j < wk; ++j)
            coefficient(o, j, {r.Z, r.rows, r.threads});
}

// ---- Normalisation --------------------------------------------------------------

inline int32_t bin_of(float x)
{
    if (!(x >= 1.0f))
        return 0;
    return x > 65535.0f ? kHistogramBins - 1 : static_cast<int32_t>(x);
}

// Linear luminances (w x h, after the exponential) into A, with the black and
// white clips. Returns the rows, or -101/-102.
int normalize_luminance_clip(int32_t w, int32_t h, float whiteClip, float blackClip, const float* lum, float* A,
                             int32_t* histogram, int32_t* bandHistograms, int threads)
{
    const int64_t n = int64_t{w} * h;
    if (n < 1)
        return -102;
    float M = -1e9f, t = 1e9f;
    float maxOf[kMaxEngineThreads], minOf[kMaxEngineThreads];
    std::fill(maxOf, maxOf + kMaxEngineThreads, -1e9f);
    std::fill(minOf, minOf + kMaxEngineThreads, 1e9f);
    // Not-a-number values take no part (and end up black).
    for_bands(threads, h, w, [&](int band, int32_t first, int32_t end) {
        float mx = -1e9f, mn = 1e9f;
        for (int64_t i = int64_t{first} * w; i < int64_t{end} * w; ++i) {
            mx = std::max(mx, lum[i]);
            mn = std::min(mn, lum[i]);
        }
        maxOf[band] = mx;
        minOf[band] = mn;
    });
    for (int b = 0; b < kMaxEngineThreads; ++b) {
        M = std::max(M, maxOf[b]);
        t = std::min(t, minOf[b]);
    }
    if (!(t >= 0.0f))
        return -101;
    if (!(M >= 0.0f))
        return -102;

    float v;
    if (M > t)
        v = 65535.0f / (M - t);
    else if (M >= 1e-30f)
        v = 32767.5f / M;
    else
        v = 3.27675e8f;
    const float shift = M > t ? t : 0.0f;
    for_bands(threads, h, w, [&](int, int32_t first, int32_t end) {
        for (int64_t i = int64_t{first} * w; i < int64_t{end} * w; ++i)
            A[i] = (lum[i] - shift) * v;
    });
    // Per-band counts added in band order (integers: the same for any split).
    std::fill(histogram, histogram + kHistogramBins, 0);
    const int bands = engine_thread_count(threads, h, w);
    if (bands <= 1 || bandHistograms == nullptr) {
        for (int64_t i = 0; i < n; ++i)
            ++histogram[bin_of(A[i])];
    } else {
        parallel_for_bands(bands, h, [&](int32_t first, int32_t end) {
            int32_t* own = bandHistograms + static_cast<int64_t>(lum_rows::band_of(first, h, bands)) * kHistogramBins;
            std::fill(own, own + kHistogramBins, 0);
            for (int64_t i = int64_t{first} * w; i < int64_t{end} * w; ++i)
                ++own[bin_of(A[i])];
        });
        for (int b = 0; b < bands; ++b)
            for (int j = 0; j < kHistogramBins; ++j)
                histogram[j] += bandHistograms[static_cast<int64_t>(b) * kHistogramBins + j];
    }

    const double onePercent = static_cast<double>(w) * 0.01 * static_cast<double>(h);
    const double blackTarget = static_cast<double>(blackClip) * onePercent;
    const double whiteTarget = (100.0 - static_cast<double>(whiteClip)) * onePercent;
    int32_t black = 0;
    if (blackTarget > 0.0) {
        black = kHistogramBins - 1;
        float running = 0.0f;
        for (int32_t j = 0; j < kHistogramBins - 1; ++j) {
            running += static_cast<float>(histogram[j]);
            if (static_cast<double>(running) >= blackTarget) {
                black = j + 1;
                break;
            }
        }
    }
    int32_t white = kHistogramBins - 1;
    if (whiteTarget < static_cast<double>(n)) {
        white = 0;
        int64_t remaining = n;
        for (int32_t b = kHistogramBins - 1; b >= 1; --b) {
            remaining -= histogram[b];
            if (static_cast<double>(remaining) <= whiteTarget) {
                white = b - 1;
                break;
            }
        }
    }
    // Every pixel but the darkest bin clipped: no division by 0.
    const float divisor = white > 0 ? static_cast<float>(white) : 1.0f;
    const float blackPoint = static_cast<float>(black);
    for_bands(threads, h, w, [&](int, int32_t first, int32_t end) {
        for (int64_t i = int64_t{first} * w; i < int64_t{end} * w; ++i)
            A[i] = std::max(0.0f, (A[i] - blackPoint) / divisor);
    });
    return h;
}

// ---- Memory -------------------------------------------------------------------------

} // namespace

uint64_t contrast_optimizer_pyramid_size(int32_t width, int32_t height)
{
    if (width < 1 || height < 1)
        return 0;
    const LumPyramidLayout L = lum_pyramid_layout(width, height, lum_pyramid_top(width, height) + 2);
    return std::max<uint64_t>(pyramid_buffer_size(width, height), L.total);
}

size_t contrast_optimizer_work_offset(ImageDesc desc)
{
    return work_area_offset(desc, sizeof(float));
}

int contrast_optimizer_work_size(int /*nThreads*/, size_t* bytes, ImageDesc desc)
{
    return work_area_size(desc, sizeof(float), contrast_optimizer_pyramid_size(desc.iMax, desc.jMax), bytes);
}

int contrast_optimizer(progress_callback progress, float* settings, const uint8_t* regionMap, int reuse,
                       float* workData, const void* source, ImageDesc desc, optimParam options, size_t workBytes,
                       void* output)
{
    if (settings == nullptr || source == nullptr || output == nullptr)
        return -1;
    if (desc.iMax < 1 || desc.jMax < 1)
        return -102;
    if (desc.spp < 1 || int64_t{desc.rowOut} < int64_t{desc.iMax} * desc.spp)
        return -1;
    if ((desc.bpsIn != 8 && desc.bpsIn != 16 && desc.bpsIn != kRgbeDepth) || (desc.bpsOut != 8 && desc.bpsOut != 16))
        return -2;
    if (desc.bpsIn != kRgbeDepth && int64_t{desc.rowIn} < int64_t{desc.iMax} * desc.spp)
        return -1;
    // A word that is not a number made a black image; refused before
    // anything is written.
    if (check_finite_words(settings) != 1)
        return kSettingsNotRenderable;

    if (reuse != 0 && workData != nullptr)
        return contrast_optimizer_color(progress, settings, regionMap, source, workData, output, 0.0f, desc, options);

    // The engine works on its own copy of the words and hands the ones it
    // writes back only when the image is made.
    float words[kMethodParamSlots];
    std::memcpy(words, settings, sizeof words);

    Run r;
    static_cast<RunShape&>(r) = run_shape(desc, options, words);
    const LumPyramidLayout& L = r.layout;
    const uint64_t wh = r.wh;

    const bool classesWanted = !(words[kClassModeWord] < 0.0f);
    const ProgressPlan plan = progress_plan(classesWanted, r.controls.lighting, false);
    words[kClassModeWord] = static_cast<float>(r.controls.mode);

    // ---- Memory: A, B and Z from what the caller lends, the rest allocated.
    unsigned char* area = lent_area(output, workBytes, contrast_optimizer_work_offset(desc), alignof(float));
    const size_t aBytes = static_cast<size_t>(wh) * sizeof(float);
    WorkBuffers<float> buffers;
    if (!place_work_buffers(area, workBytes, workData, pyramid_buffer_size(r.w, r.h), wh, r.pyramidSamples, &buffers))
        return -4;
    r.A = buffers.A;
    r.B = buffers.B;
    r.Z = buffers.Z;
    // Level 0 of B is the log luminance every remapping reads (L0), and it
    // stays so until the collapse: level 0's combined details stay in A, and
    // the coarser levels are combined in a buffer of their own, a quarter of
    // A's size. A copy of L0 beside B took 4wh bytes (92 MiB at 24 MP; the
    // 24 MP job's peak fell by 68 MiB without it).
    r.L0 = r.B;
    Scratch<float> coarseDetails = large_block<float>(L.size(1), false);
    Scratch<float> table = scratch_alloc<float>(desc.bpsIn == kRgbeDepth ? 256 : size_t{1} << desc.bpsIn);
    Scratch<int32_t> histogram = scratch_alloc<int32_t>(kHistogramBins * (1 + static_cast<size_t>(r.threads)));
    Scratch<int64_t> cumulative = scratch_alloc<int64_t>(kHistogramBins);
    if (r.top >= 1)
        r.blockLayout = lum_pyramid_layout((r.w + 3) / 4, (r.h + 3) / 4, r.top);
    Scratch<float> blocks = scratch_alloc<float>(2 * r.blockLayout.total);
    if (!coarseDetails || !table || !histogram || !cumulative || !blocks)
        return -4;

    // ---- Log luminance and its Gaussian pyramid.
    if (desc.bpsIn == kRgbeDepth) {
        fill_rgbe_exponent_table(table.get(), -8);
    } else {
        const size_t levels = size_t{1} << desc.bpsIn;
        const double top = static_cast<double>(levels - 1);
        for (size_t i = 0; i < levels; ++i)
            table[i] = static_cast<float>(std::pow(static_cast<double>(i) / top, 2.2) * top);
    }
    log_luminance_image(desc, source, table.get(), r.B, r.threads);
    for (int k = 0; k <= r.top; ++k)
        lum_pyramid_reduce_parallel(L.width[k], L.height[k], L.width[k + 1], L.height[k + 1], r.wrap ? 1 : 0,
                                    L.offset[k], L.offset[k + 1], r.threads, r.B);
    if (r.blockLayout.levels > 0) {
        build_blocks(r, blocks.get(), blocks.get() + r.blockLayout.total);
        r.blockMin = blocks.get();
        r.blockMax = blocks.get() + r.blockLayout.total;
    }

    if (classesWanted) {
        choose_classes(r.top + 1, L, r.controls.mode, r.B, histogram.get(), cumulative.get(), &r.classes,
                       histogram.get() + kHistogramBins, r.threads);
        r.classCount = record_classes(r.classes, words);
    }
    float fraction = plan.base;
    report_progress(progress, fraction);

    // ---- Class planes, per-thread pyramids and row scratch.
    // Every level a plane is read at is written by its build first: no need
    // to clear them (0.4 GB at 24 MP).
    Scratch<int16_t> planes;
    if (r.classCount > 0 && !(planes = large_block<int16_t>(static_cast<uint64_t>(r.classCount) * r.pyramidSamples, false)))
        return -4;
    r.planes = planes.get();
    const uint64_t classScratch = L.total - L.offset[1];
    // With LightingEffect above 0 the levels of a class are independent
    // builds: threads beyond the classes have levels to take.
    const int buildTasks = r.controls.lighting != 0.0f ? r.classCount * (r.top + 1) : r.classCount;
    int builders = r.threads > 1 ? std::min(r.threads, buildTasks) : 1;
    uint64_t combineFloats = 0;
    for (int k = 0; k <= r.top; ++k) {
        const uint64_t win = window_floats(k, r.w, r.h) + kScratchRows * static_cast<uint64_t>(max_window_cols(k, r.w));
        const uint64_t all = static_cast<uint64_t>(r.threads) * win;
        if (r.threads > 1 && all <= kParallelWindowBudget)
            combineFloats = std::max(combineFloats, all);
    }
    Scratch<float> pool;
    const uint64_t classFloats = builders > 1 ? static_cast<uint64_t>(builders - 1) * classScratch : 0;
    if (std::max(classFloats, combineFloats) > 0 && !(pool = large_block<float>(std::max(classFloats, combineFloats), false))) {
        // Without room for a pyramid a thread, the classes are built one
        // after another and the large windows one at a time.
        builders = 1;
        if (combineFloats > 0 && !(pool = large_block<float>(combineFloats, false)))
            combineFloats = 0;
    }
    const bool levelTasks = builders > 1 && r.controls.lighting != 0.0f;
    r.pool = pool.get();
    r.poolFloats = pool ? std::max(builders > 1 ? classFloats : 0, combineFloats) : 0;
    // Row scratch: one set a band, for the largest number of bands that run at once.
    uint64_t rowBands = static_cast<uint64_t>(r.threads);
    if (builders > 1)
        for (int left = r.classCount; left > 0; left -= std::min(builders, left)) {
            const int inBatch = std::min(builders, left);
            rowBands = std::max<uint64_t>(rowBands, static_cast<uint64_t>(inBatch) *
                                                        static_cast<uint64_t>(build_threads(r.threads, inBatch, left)));
        }
    Scratch<float> rows = large_block<float>(rowBands * kScratchRows * static_cast<uint64_t>(r.w), false);
    if (!rows)
        return -4;
    r.rows = rows.get();
    r.rowBands = rowBands;

    // ---- Detail levels, from the finest.
    for (int k = 0; k <= r.top; ++k) {
        const float* fine = r.B + L.offset[k];
        const int32_t fw = L.width[k];
        float* details = k == 0 ? r.A : coarseDetails.get();
        level_detail(
            r, k, r.B + L.offset[k + 1], r.threads, r.rows,
            [&](int, int32_t i) { return fine + static_cast<int64_t>(i) * fw; }, details, 0.0f);

        if (k == 0 && r.classCount > 0) {
            float largestOf[kMaxEngineThreads];
            std::fill(largestOf, largestOf + kMaxEngineThreads, -999999.0f);
            for_bands(r.threads, r.h, r.w, [&](int band, int32_t first, int32_t end) {
                float m = -999999.0f;
                for (uint64_t i = static_cast<uint64_t>(first) * r.w; i < static_cast<uint64_t>(end) * r.w; ++i)
                    m = std::max(m, std::fabs(r.A[i]));
                largestOf[band] = m;
            });
            const float largest = *std::max_element(largestOf, largestOf + kMaxEngineThreads);
            words[kDetailScaleWord] = largest;
            const float Q = largest > 0.0f ? 32767.0f / largest : 1.0f;
            auto build = [&](int c, int slot, int own, int onlyLevel) {
                float* scratch = slot == 0 ? r.Z : r.pool + static_cast<uint64_t>(slot - 1) * classScratch;
                float* rowsBase =
                    r.rows + static_cast<uint64_t>(slot) * static_cast<uint64_t>(own) * kScratchRows * static_cast<uint64_t>(r.w);
                build_class_pyramid(r, r.classes.values[c], Q, r.planes + static_cast<uint64_t>(c) * r.pyramidSamples,
                                    scratch, rowsBase, own, onlyLevel);
            };
            if (levelTasks) {
                // Every (level, class) pair is a task of one thread; the
                // finest level's, which cost the most, are taken first.
                const int classes = r.classCount;
                parallel_for_queue(builders, classes * (r.top + 1), 1, [&](int slot, int32_t first, int32_t end) {
                    for (int32_t t = first; t < end; ++t)
                        build(t % classes, slot, 1, t / classes);
                });
                fraction += plan.classSpan;
                report_progress(progress, fraction);
            } else {
                build_classes_in_batches(
                    r.classCount, builders, r.threads, [&](int c, int slot, int own) { build(c, slot, own, -1); },
                    [&](int batches) {
                        fraction += plan.classSpan / static_cast<float>(batches);
                        report_progress(progress, fraction);
                    });
            }
        }

        const LevelTerms terms = level_words(r.controls, k, r.top, words);
        combine_level_details(r, k, level_remap(r.controls, terms), words[kDetailScaleWord], details);

        fraction += plan.levelSpan / static_cast<float>(r.top + 1);
        report_progress(progress, fraction);
        if (k > 0)
            copy_in_bands(r.threads, r.B + L.offset[k], details, L.size(k) * sizeof(float));
    }

    // ---- Collapse, exponential, normalisation. Level 0 (L0 until now) is
    // written from the details in A.
    for (int k = r.top; k >= 0; --k) {
        float* fine = r.B + L.offset[k];
        const float* details = k == 0 ? r.A : fine;
        const float* coarse = r.B + L.offset[k + 1];
        const int32_t fw = L.width[k];
        for_bands(r.threads, L.height[k], fw, [&](int band, int32_t first, int32_t end) {
            float* expanded = r.row_scratch(band);
            for (int32_t i = first; i < end; ++i) {
                lum_rows::expand_row<float>(coarse, L.width[k + 1], L.height[k + 1], r.wrap, i, fw, expanded);
                float* f = fine + static_cast<int64_t>(i) * fw;
                const float* d = details + static_cast<int64_t>(i) * fw;
                for (int32_t j = 0; j < fw; ++j)
                    f[j] = d[j] + expanded[j];
            }
        });
    }
    for_bands(r.threads, r.h, r.w, [&](int, int32_t first, int32_t end) {
        for (uint64_t i = static_cast<uint64_t>(first) * r.w; i < static_cast<uint64_t>(end) * r.w; ++i)
            r.B[i] = static_cast<float>(std::exp(static_cast<double>(r.B[i])));
    });
    const int normalised = normalize_luminance_clip(r.w, r.h, words[kWhiteClipWord], words[kBlackClipWord], r.B, r.A,
                                                    histogram.get(), histogram.get() + kHistogramBins, r.threads);
    if (normalised < 0)
        return normalised;
    if (words[kRunModeWord] == 2.0f && workData != nullptr)
        copy_in_bands(r.threads, workData, r.A, aBytes);

    const int rc = contrast_optimizer_color(progress, words, regionMap, source, r.A, output, fraction, desc, options);
    if (rc > 0)
        for (int w : {kLevelBandWord, kLevelSlopeWord, kClassModeWord, kDetailScaleWord, kDynamicRangeWord})
            settings[w] = words[w];
    return rc;
}

} // namespace tv
