#include "tonemap/contrast_optimizer_parts.h"

#include "colorstage/colorstage.h"
#include "imageio/imageio.h"
#include "tonemap/contrast_optimizer.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace tv::contrast {

namespace {

float word(const float* settings, int index)
{
    const float v = settings[index];
    return v == v ? v : 0.0f;
}

// Bin of a value: (int)((x - lo) x e), below 1 in bin 0, above 65535 in the last.
inline int32_t bin_of(float x, float lo, float e)
{
    const float v = (x - lo) * e;
    if (!(v >= 1.0f))
        return 0;
    if (v > 65535.0f)
        return kHistogramBins - 1;
    return static_cast<int32_t>(v);
}

// Samples a band of a banded pass over a level takes as one unit.
constexpr int64_t kBandUnit = 4096;

// Bands of up to `threads` for a pass over n samples, and the units they split.
struct LevelBands {
    int bands;
    int32_t units;
};

LevelBands level_bands(uint64_t n, int threads)
{
    const int64_t units = static_cast<int64_t>((n + kBandUnit - 1) / kBandUnit);
    if (units > INT32_MAX)
        return {1, 0};
    return {engine_thread_count(threads, units, kBandUnit), static_cast<int32_t>(units)};
}

// One level counted into histogram and its running sums (cumulative[b] =
// bins 0..b). With bandHistograms (kHistogramBins counters for each of
// `threads` bands) the samples are counted in bands over the threads and
// the counts added: integers, so the same histogram for any split.
template <class T>
void count_level(const T* level, uint64_t n, float lo, float e, int32_t* histogram, int64_t* cumulative,
                 int32_t* bandHistograms = nullptr, int threads = 1)
{
    std::fill(histogram, histogram + kHistogramBins, 0);
    const LevelBands split = level_bands(n, threads);
    if (split.bands <= 1 || bandHistograms == nullptr) {
        for (uint64_t i = 0; i < n; ++i)
            ++histogram[bin_of(static_cast<float>(level[i]), lo, e)];
    } else {
        parallel_for_bands(split.bands, split.units, [&](int band, int32_t first, int32_t end) {
            int32_t* own = bandHistograms + static_cast<int64_t>(band) * kHistogramBins;
            std::fill(own, own + kHistogramBins, 0);
            const uint64_t from = static_cast<uint64_t>(first) * kBandUnit;
            const uint64_t to = std::min<uint64_t>(n, static_cast<uint64_t>(end) * kBandUnit);
            for (uint64_t i = from; i < to; ++i)
                ++own[bin_of(static_cast<float>(level[i]), lo, e)];
        });
        for (int band = 0; band < split.bands; ++band) {
            const int32_t* own = bandHistograms + static_cast<int64_t>(band) * kHistogramBins;
            for (int j = 0; j < kHistogramBins; ++j)
                histogram[j] += own[j];
        }
    }
    int64_t sum = 0;
    for (int b = 0; b < kHistogramBins; ++b) {
        sum += histogram[b];
        cumulative[b] = sum;
    }
}

// The start of the fullest window of `width` bins (bins s + 1 .. s + width),
// over starts 0 .. 65535 - width (at least start 0); the first on ties.
int32_t best_window(const int64_t* cumulative, int64_t width, int64_t* count)
{
    const int64_t lastStart = std::max<int64_t>(0, kHistogramBins - 1 - width);
    const int64_t span = std::min<int64_t>(width, kHistogramBins - 1);
    int64_t best = -1;
    int32_t at = 0;
    for (int64_t s = 0; s <= lastStart; ++s) {
        const int64_t c = cumulative[s + span] - cumulative[s];
        if (c > best) {
            best = c;
            at = static_cast<int32_t>(s);
        }
    }
    *count = best;
    return at;
}

// The smallest bin at or above which at least half (rounded down) of the
// levels' window starts lie.
int32_t common_start(const int32_t* starts, int levels)
{
    const int need = levels / 2;
    if (need < 1)
        return 0;
    int32_t sorted[kLumMaxLevels];
    std::copy(starts, starts + levels, sorted);
    std::sort(sorted, sorted + levels);
    return sorted[need - 1];
}

// The smallest and largest value of a level (values that are not a number
// take no part), in bands over the threads: each band's extremes, then
// theirs in band order, which keeps the first of equal values (0 or -0) as
// one pass from the start would.
template <class T>
void level_range(const T* level, uint64_t n, float* lo, float* hi, int threads = 1)
{
    auto range = [&](uint64_t from, uint64_t to, float* bandLo, float* bandHi) {
        float mn = 9999999.0f, mx = -9999999.0f;
        for (uint64_t i = from; i < to; ++i) {
            const float v = static_cast<float>(level[i]);
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        *bandLo = mn;
        *bandHi = mx;
    };
    const LevelBands b = level_bands(n, threads);
    if (b.bands <= 1) {
        range(0, n, lo, hi);
        return;
    }
    float los[kMaxEngineThreads], his[kMaxEngineThreads];
    parallel_for_bands(b.bands, b.units, [&](int band, int32_t first, int32_t end) {
        range(static_cast<uint64_t>(first) * kBandUnit, std::min<uint64_t>(n, static_cast<uint64_t>(end) * kBandUnit),
              &los[band], &his[band]);
    });
    float mn = 9999999.0f, mx = -9999999.0f;
    for (int band = 0; band < b.bands; ++band) {
        mn = std::min(mn, los[band]);
        mx = std::max(mx, his[band]);
    }
    *lo = mn;
    *hi = mx;
}

// A unit of bins as an integer, held where the window arithmetic cannot
// overflow (a level of almost no contrast has a scale near infinity).
int64_t unit_bins(double bins)
{
    if (!(bins > 0.0))
        return 0;
    return bins >= 1073741824.0 ? 1073741824 : static_cast<int64_t>(bins);
}

float clamp_range(float r)
{
    return std::clamp(r, 2.5f, 8.5f);
}

// Dynamic range of level 1 in bins: the 99.95 % bin minus the 3 % bin.
float percentile_spread(uint64_t n, const int32_t* histogram)
{
    const int64_t high = histogram_percentile_index(n, kHistogramBins, histogram, 0.9995f);
    const int64_t low = histogram_percentile_index(n, kHistogramBins, histogram, 0.03f);
    return static_cast<float>(high - low);
}

// The class window chosen on level 0: bins from `lo` at e bins a log unit,
// `count` classes `unit` bins apart in a window `width` bins wide from bin
// `start`.
struct ClassWindow {
    float lo;
    float e;
    int64_t width;
    int64_t unit;
    int count;
    int32_t start;
};

// The histogram of a level and its running sum.
struct LevelHistogram {
    int32_t* histogram;
    int64_t* cumulative;
    int32_t* bandHistograms = nullptr; // see count_level
    int threads = 1;
};

template <class T>
void windows_and_values(int detailLevels, const LumPyramidLayout& layout, const T* pyramid, const ClassWindow& c,
                        const LevelHistogram& bins, Classes* out, bool fixedPoint)
{
    int32_t starts[kLumMaxLevels] = {c.start};
    for (int i = 1; i < detailLevels; ++i) {
        count_level(pyramid + layout.offset[i], layout.size(i), c.lo, c.e, bins.histogram, bins.cumulative,
                    bins.bandHistograms, bins.threads);
        int64_t inWindow = 0;
        starts[i] = best_window(bins.cumulative, c.width, &inWindow);
        if (i == 1) {
            const float spread = percentile_spread(layout.size(1), bins.histogram);
            // 16-bit levels hold 5913 units a log unit.
            out->dynamicRange = clamp_range(fixedPoint ? spread / c.e / 5913.0f : spread / c.e);
            out->rangeMeasured = true;
        }
    }
    const int32_t S = common_start(starts, detailLevels);
    out->count = std::clamp(c.count, 0, kMaxClasses);
    for (int j = 0; j < out->count; ++j)
        out->values[j] = c.lo + static_cast<float>(S + j * c.unit) / c.e;
}

} // namespace

Controls read_controls(const float* settings)
{
    Controls c;
    const double strength = word(settings, kStrengthWord);
    const double compression = word(settings, kToneCompressionWord);
    c.beta = strength < 50.0 ? 0.9 - 0.007 * strength : 1.1 - 0.011 * strength;
    c.sigma0 = compression > 0.0 ? 0.92 - compression * 0.05 : 0.92 - compression * 0.1;
    c.lighting = word(settings, kLightingWord);
    c.mode = compression < 0.0 ? 4 : (compression < 2.0 ? 2 : 0);
    return c;
}

LevelTerms level_terms(const Controls& c, int k, int top)
{
    // top 0 (a one-pixel side) has a single detail level: its fraction is 0.
    const float f = top > 0 ? static_cast<float>(k) * (1.0f / static_cast<float>(top)) : 0.0f;
    const double f5 = std::pow(static_cast<double>(f), 5.0);
    const double le = c.lighting;
    return {static_cast<float>(le * f5 * 0.015), static_cast<float>((std::exp2(0.04 * le) - 1.0) * f5)};
}

LevelRemap level_remap(const Controls& c, const LevelTerms& t)
{
    const double slope = c.beta / (static_cast<double>(t.slope) + 1.0);
    return {c.sigma0 / (static_cast<double>(t.band) + 1.0), slope > 0.0 ? std::min(slope, 1.0) : 0.0};
}

ProgressPlan progress_plan(bool classesWanted, float lighting, bool fixedPoint)
{
    if (!classesWanted && !fixedPoint)
        return {0.03f, 0.0f, 0.8f};
    if (lighting > 0.0f)
        return {0.05f, 0.5f, 0.3f};
    return {0.05f, 0.2f, 0.4f};
}

void choose_classes(int detailLevels, const LumPyramidLayout& layout, int mode, const float* pyramid,
                    int32_t* histogram, int64_t* cumulative, Classes* out, int32_t* bandHistograms, int threads)
{
    float lo, hi;
    level_range(pyramid, layout.size(0), &lo, &hi, threads);
    const float e = hi > lo ? 65535.0f / (hi - lo) : 1.0f;
    const uint64_t n = layout.size(0);
    count_level(pyramid, n, lo, e, histogram, cumulative, bandHistograms, threads);

    const int64_t unit = unit_bins(static_cast<double>(e) * (0.46 + 0.092 * mode));
    int64_t width = 0;
    int count = 0;
    int32_t start = 0;
    for (int l = 4; l <= kMaxClasses; ++l) {
        width = l * unit;
        int64_t inWindow = 0;
        if (width >= kHistogramBins) {
            width = kHistogramBins - 1;
            count = static_cast<int>((kHistogramBins - 1) / unit);
            start = best_window(cumulative, width, &inWindow);
        } else {
            count = l;
            start = best_window(cumulative, width, &inWindow);
        }
        const double coverage = static_cast<double>(histogram[0] + inWindow) * 100.0 / static_cast<double>(n);
        if (coverage > 85.0)
            break;
    }
    windows_and_values(detailLevels, layout, pyramid, {lo, e, width, unit, count, start},
                       {histogram, cumulative, bandHistograms, threads}, out, false);
}

void choose_classes_fixed(int detailLevels, const LumPyramidLayout& layout, const int16_t* pyramid,
                          int32_t* histogram, int64_t* cumulative, Classes* out)
{
    float lo, hi;
    level_range(pyramid, layout.size(0), &lo, &hi);
    const float e = hi > lo ? 65535.0f / (hi - lo) : 1.0f;
    count_level(pyramid, layout.size(0), lo, e, histogram, cumulative);

    const int64_t unit = unit_bins(static_cast<double>(e) * 4351.0);
    int64_t width = 4 * unit;
    int count = 4;
    if (unit >= 16384) {
        width = kHistogramBins - 1;
        count = static_cast<int>((kHistogramBins - 1) / unit);
    }
    int64_t inWindow = 0;
    const int32_t start = best_window(cumulative, width, &inWindow);
    windows_and_values(detailLevels, layout, pyramid, {lo, e, width, unit, count, start}, {histogram, cumulative}, out,
                       true);
}

RunShape run_shape(const ImageDesc& desc, const optimParam& options, const float* words)
{
    RunShape r;
    r.w = desc.iMax;
    r.h = desc.jMax;
    r.wh = static_cast<uint64_t>(r.w) * static_cast<uint64_t>(r.h);
    r.threads = options.useTempFiles != 0 ? 1 : clamp_engine_threads(options.nbProc);
    r.wrap = setting_as_int(words[kPanoramaWord]) != 0;
    r.controls = read_controls(words);
    r.top = lum_pyramid_top(r.w, r.h);
    r.layout = lum_pyramid_layout(r.w, r.h, r.top + 2);
    r.pyramidSamples = contrast_optimizer_pyramid_size(r.w, r.h);
    return r;
}

unsigned char* lent_area(void* output, size_t workBytes, size_t offset, size_t alignment)
{
    if (workBytes == 0 || reinterpret_cast<uintptr_t>(output) % alignment != 0)
        return nullptr;
    return static_cast<unsigned char*>(output) + offset;
}

size_t work_area_offset(const ImageDesc& desc, size_t sampleBytes)
{
    const size_t wh = static_cast<size_t>(std::max(desc.iMax, 0)) * static_cast<size_t>(std::max(desc.jMax, 0));
    const size_t image =
        wh * static_cast<size_t>(std::max(desc.spp, 0)) * static_cast<size_t>(std::max(desc.bpsOut, 0)) / 8;
    const size_t at = std::max(sampleBytes * wh, image);
    return (at + sampleBytes - 1) / sampleBytes * sampleBytes;
}

int work_area_size(const ImageDesc& desc, size_t sampleBytes, uint64_t pyramidSamples, size_t* bytes)
{
    if (bytes == nullptr || desc.iMax < 1 || desc.jMax < 1)
        return -1;
    const uint64_t wh = static_cast<uint64_t>(desc.iMax) * static_cast<uint64_t>(desc.jMax);
    *bytes = static_cast<size_t>(sampleBytes * (wh + 2 * pyramidSamples));
    return 1;
}

Window coefficient_window(int k, int32_t o, int32_t j, int32_t w, int32_t h, bool wrap)
{
    const int64_t s = int64_t{1} << k;
    Window win;
    const int64_t r0 = std::max<int64_t>(0, (o / 2 - 1) * 2 * s);
    const int64_t r1 = std::min<int64_t>(2 * s * (o / 2 + o % 2 + 1), h);
    win.r0 = static_cast<int32_t>(r0);
    win.rows = static_cast<int32_t>(r1 - r0);
    win.rowIn = static_cast<int32_t>(std::max<int64_t>(0, o * s - r0));

    const int64_t c0 = (j / 2 - 1) * 2 * s;
    const int64_t c1 = 2 * s * (j / 2 + j % 2 + 1);
    const bool oneSide = (c0 < 0 && c1 < w) || (c0 >= 0 && c1 >= w);
    int64_t first, width;
    if (wrap && oneSide) {
        if (c1 - c0 < w - 1) {
            first = c0;
            width = c1 - c0;
            win.modulo = true;
        } else {
            first = 0;
            width = w;
        }
    } else {
        first = std::max<int64_t>(0, c0);
        width = std::min<int64_t>(c1, w) - first;
    }
    win.first = static_cast<int32_t>(first);
    win.width = static_cast<int32_t>(width);
    win.wholeRow = !win.modulo && first == 0 && width == w;
    win.colIn = static_cast<int32_t>(std::max<int64_t>(0, j * s - first));
    return win;
}

} // namespace tv::contrast
