/*
 * Estimates a response gamma from a photo stack, derives statistics from a logarithmic histogram,
 * selects medians and mixes two 8-bit images. For the gamma, a sparse grid of positions usable in
 * every photo is gathered first, the photos are ordered by mean brightness, and neighbours in that
 * order are compared through code ratios and exposure ratios. The histogram routine uses its
 * arrays for both input and output, so a caller must refill them before another call. Both median
 * functions share one in-place selection that reorders their arrays.
 */
#include "merge/response_stats.h"
#include "merge/photo_samples.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>
#include <utility>

namespace tv {

namespace {

// The sample grid has at most 50 columns and 50 rows (steps width/50 + 1
// and height/50 + 1).
constexpr int32_t kGridSide = 50;
// Also the row stride of the luma and sums tables: photo k starts at k x 2500 however few
// positions are kept.
constexpr int32_t kMaxPositions = kGridSide * kGridSide;

constexpr int32_t kLogBins = 65536;

struct Position {
    int32_t x;
    int32_t y;
};

// Gathers, for every photo, s0 + s1 + s2 and the luma of every kept
// position; returns the number of kept positions.
template <class T>
int32_t gather(int32_t n, int32_t width, int32_t height, int32_t spp, const unsigned char* stack, size_t photoBytes,
               Position* kept, uint8_t* luma, int32_t* sums)
{
    // A width of 6000 gives a step of 121 and columns 0 to 5929, which are 50; a width of 50 gives
    // a step of 2 and 25 columns. The + 1 also keeps the step above zero for images narrower than
    // 50 pixels.
    const int32_t stepX = width / 50 + 1;
    const int32_t stepY = height / 50 + 1;
    auto lumaAt = [&](int32_t k, size_t s, int32_t* sum) {
        const unsigned char* photo = stack + static_cast<size_t>(k) * photoBytes;
        const uint32_t s0 = eight_bit<T>(load_sample<T>(photo, s));
        const uint32_t s1 = eight_bit<T>(load_sample<T>(photo, s + 1));
        const uint32_t s2 = eight_bit<T>(load_sample<T>(photo, s + 2));
        *sum = static_cast<int32_t>(s0 + s1 + s2);
        return static_cast<int32_t>(0.1 * s0 + 0.6 * s1 + 0.3 * s2);
    };
    int32_t count = 0;
    for (int32_t y = 0; y < height; y += stepY) {
        for (int32_t x = 0; x < width; x += stepX) {
            const size_t s = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                             static_cast<size_t>(spp);
            // A position counts only if its luma lies in 1..254 in all photos, so index i means
            // the same place in each photo's row. The values are stored in a second pass, once the
            // last photo has agreed.
            bool keep = true;
            for (int32_t k = 0; k < n && keep; ++k) {
                int32_t sum = 0;
                const int32_t l = lumaAt(k, s, &sum);
                keep = l >= 1 && l <= 254;
            }
            if (!keep)
                continue;
            for (int32_t k = 0; k < n; ++k) {
                int32_t sum = 0;
                luma[static_cast<size_t>(k) * kMaxPositions + static_cast<size_t>(count)] =
                    static_cast<uint8_t>(lumaAt(k, s, &sum));
                sums[static_cast<size_t>(k) * kMaxPositions + static_cast<size_t>(count)] = sum;
            }
            kept[count++] = Position{x, y};
        }
    }
    return count;
}

// Weight of a photo's mean brightness in the gamma average: highest for
// mid-grey photos, none for black or white ones.
int32_t brightness_weight(int32_t mean)
{
    // The peak is 128 at a mean of 128; a mean of 200 gives 55.
    return mean < 129 ? mean : 255 - mean;
}

// Partition-based selection toward rank (n - 1)/2, every swap also applied
// through `swapExtra`.
template <class SwapExtra>
float select_rank(float* v, int32_t n, const SwapExtra& swapExtra)
{
    // For an even n this is the lower of the two middle ranks: {7, 1, 5, 3} has k = 1 and yields
    // 3, not 4.
    const int32_t k = (n - 1) / 2;
    auto swap = [&](int32_t i, int32_t j) {
        std::swap(v[i], v[j]);
        swapExtra(i, j);
    };
    int32_t l = 0;
    int32_t ir = n - 1;
    for (;;) {
        // At most two elements are left between l and ir, so one comparison finishes the order and
        // rank k is in place.
        if (ir <= l + 1) {
            if (ir == l + 1 && v[ir] < v[l])
                swap(l, ir);
            return v[k];
        }
        // The middle element goes to l + 1, then three comparisons order v[l], v[l + 1] and v[ir].
        // The pivot is thus the median of three, which avoids the slowest splits on input that is
        // already sorted.
        const int32_t mid = l + (ir - l) / 2;
        swap(mid, l + 1);
        if (v[l] > v[ir])
            swap(l, ir);
        if (v[l + 1] > v[ir])
            swap(l + 1, ir);
        if (v[l] > v[l + 1])
            swap(l, l + 1);
        // v[l] <= pivot <= v[ir] bound both scans; a NaN stops a scan as
        // well (every comparison with it is false), so neither leaves the
        // range.
        int32_t i = l + 1;
        int32_t j = ir;
        const float pivot = v[l + 1];
        for (;;) {
            do
                ++i;
            while (i < ir && v[i] < pivot);
            do
                --j;
            while (j > l && v[j] > pivot);
            if (j < i)
                break;
            swap(i, j);
        }
        // Puts the pivot at its final rank j: nothing larger stands before it and nothing smaller
        // after it.
        swap(l + 1, j);
        // Keeps the side that contains k. When j equals k both bounds move past each other, and
        // the next turn returns the pivot.
        if (j >= k)
            ir = j - 1;
        if (j <= k)
            l = i;
    }
}

} // namespace

// Returns the gamma times 1000, cut to an integer, or 2200 when no pair of photos gives a usable
// value, as with n = 1. Negative results are -1 for bad arguments or fewer than two kept
// positions, -2 for bits other than 8 or 16, and -4 when memory runs out.
int32_t estimate_response_gamma(int32_t n, int32_t width, int32_t height, int32_t bits, int32_t spp,
                                const float* exposures, const void* photos)
{
    if (width <= 0 || height <= 0 || n < 1 || spp < 3 || exposures == nullptr || photos == nullptr)
        return -1;
    if (bits != 8 && bits != 16)
        return -2;
    const std::optional<size_t> stackBytes = checked_size_product({n, width, height, spp, bits / 8});
    if (!stackBytes)
        return -1;
    const auto count = static_cast<size_t>(n);
    auto luma = scratch_alloc<uint8_t>(count * kMaxPositions);
    auto sums = scratch_alloc<int32_t>(count * kMaxPositions);
    auto kept = scratch_alloc<Position>(kMaxPositions);
    auto means = scratch_alloc<int32_t>(count);
    auto order = scratch_alloc<int32_t>(count);
    if (!luma || !sums || !kept || !means || !order)
        return -4;

    const auto* stack = static_cast<const unsigned char*>(photos);
    const size_t photoBytes = *stackBytes / count;
    const int32_t found = bits == 16
                              ? gather<uint16_t>(n, width, height, spp, stack, photoBytes, kept.get(), luma.get(), sums.get())
                              : gather<uint8_t>(n, width, height, spp, stack, photoBytes, kept.get(), luma.get(), sums.get());
    if (found <= 1)
        return -1;
    // The last kept position takes no part in the means or the ratios. Since found is at least 2
    // here, used is never zero as a divisor.
    const int32_t used = found - 1;

    for (int32_t k = 0; k < n; ++k) {
        int64_t total = 0;
        for (int32_t p = 0; p < used; ++p)
            total += sums[static_cast<size_t>(k) * kMaxPositions + static_cast<size_t>(p)];
        // The sums cover three samples, so the division by 3 brings the mean back to 0..255, the
        // range brightness_weight expects.
        means[k] = static_cast<int32_t>(total / used) / 3;
    }
    // Brightest first; equal means keep their index order, so every photo
    // takes part whatever its mean.
    std::iota(order.get(), order.get() + n, 0);
    std::stable_sort(order.get(), order.get() + n, [&](int32_t a, int32_t b) { return means[a] > means[b]; });

    float weighted = 0.0f;
    int64_t weights = 0;
    for (int32_t p = 0; p + 1 < n; ++p) {
        const int32_t b = order[p];
        const int32_t d = order[p + 1];
        // A pair without a positive exposure ratio says nothing of the curve.
        if (!(exposures[d] > 0.0f) || !(exposures[b] > 0.0f) || !std::isfinite(exposures[b] / exposures[d]))
            continue;
        float inverseSum = 0.0f;
        int32_t counted = 0;
        const uint8_t* lb = luma.get() + static_cast<size_t>(b) * kMaxPositions;
        const uint8_t* ld = luma.get() + static_cast<size_t>(d) * kMaxPositions;
        for (int32_t i = 0; i < used; ++i) {
            const int32_t cb = lb[i];
            const int32_t cd = ld[i];
            // Both codes must be mid-range, 65 to 191, so positions near black or white in either
            // photo do not enter the ratio.
            if (cb < 65 || cb > 191 || cd < 65 || cd > 191)
                continue;
            // Equal codes give a logarithm of 0, which has no reciprocal, so they are skipped.
            const float e = std::log(static_cast<float>(cb) / static_cast<float>(cd));
            if (e == 0.0f)
                continue;
            inverseSum += 1.0f / e;
            ++counted;
        }
        // With a power-law response, log(code ratio) = log(exposure ratio) / gamma. Each position
        // therefore gives log(exposure ratio) / e, and the common factor is taken out of the
        // average. An exposure ratio of 4 with codes 180 and 96 gives 1.386 / 0.629, about 2.205.
        const float gamma =
            counted > 0 ? std::log(exposures[b] / exposures[d]) * inverseSum / static_cast<float>(counted) : 0.0f;
        // Written as a negation so that a NaN is dropped too. Pairs with no counted position
        // arrive as 0 and drop out here, as do pairs whose exposures run against their brightness.
        if (!(gamma > 1.0f && gamma < 3.2f))
            continue;
        // Means of 100 and 200 give (100 + 55) / 2 = 77, so pairs of mid-grey photos dominate the
        // average.
        const int32_t w = (brightness_weight(means[b]) + brightness_weight(means[d])) / 2;
        weighted += static_cast<float>(w) * gamma;
        weights += w;
    }
    const float gamma = weights > 0 ? weighted / static_cast<float>(weights) : 2.2f;
    return static_cast<int32_t>(gamma * 1000.0f);
}

// On entry record[0] and record[1] are the smallest and largest value of the histogram's range. On
// success record[1] becomes the logarithmic mean, record[2] the median, record[4] the low
// percentile and record[3] the ratio of high to low percentile; record[0] stays. Returns the
// median's bin, or -1 with both arrays untouched.
int32_t log_histogram_stats(int32_t a, int32_t b, const int32_t* histogram, float* quartiles, float* record)
{
    if (histogram == nullptr || quartiles == nullptr || record == nullptr)
        return -1;
    if (!(record[0] > 0.0f && record[0] < record[1]) || !std::isfinite(record[1]))
        return -1;
    const double lo = std::log(static_cast<double>(record[0]));
    const double hi = std::log(static_cast<double>(record[1]));
    // Width of a bin in natural-log units: bin j starts at exp(lo + j x v).
    const double v = (hi - lo) / kLogBins;
    if (!(v > 0.0))
        return -1;

    double low = 0.002;
    double high = 0.9995;
    // A record[2] of exactly 1 asks for the caller's own percentile fractions in record[3] and
    // record[4]; one out of range falls back to its default. They must be read here, before the
    // results overwrite them.
    if (record[2] == 1.0f) {
        low = record[3] < 0.0f || record[3] >= 0.05f ? 0.002 : static_cast<double>(record[3]);
        high = record[4] > 0.9f && record[4] <= 1.0f ? static_cast<double>(record[4]) : 0.9995;
    }

    int64_t total = int64_t{a} * int64_t{b};
    int32_t first = 0;
    // Bins below 0.0001 are left out of the mean and the percentiles, and their counts come off
    // the total. For a range of 0.00001 to 10, a sixth of the bins is skipped and first is 10922.
    if (record[0] < 0.0001f) {
        const double skip = std::trunc((std::log(0.0001) - lo) / v);
        // Nothing left to count when every bin stands below 0.0001.
        if (skip > kLogBins - 1)
            return -1;
        first = static_cast<int32_t>(skip);
        for (int32_t j = 0; j < first; ++j)
            total -= histogram[j];
    }
    double counted = 0.0;
    double moment = 0.0;
    for (int32_t j = first; j < kLogBins; ++j) {
        counted += histogram[j];
        moment += static_cast<double>(j) * histogram[j];
    }
    // An empty histogram has no mean and no percentiles.
    if (!(counted > 0.0))
        return -1;
    // The comparison is strict: with a total of 100 the median is the bin holding the 51st count.
    // A fraction of 1 is never exceeded, so the result is kLogBins, which maps to the top of the
    // range.
    auto bin_exceeding = [&](double fraction) {
        const double target = fraction * static_cast<double>(total);
        double run = 0.0;
        for (int32_t j = first; j < kLogBins; ++j) {
            run += histogram[j];
            if (run > target)
                return j;
        }
        return kLogBins;
    };
    const int32_t lowBin = bin_exceeding(low);
    const int32_t medianBin = bin_exceeding(0.5);
    const int32_t highBin = bin_exceeding(high);

    // A quartiles[0] of exactly 1 requests the values at 25, 50, 75 and 100 % of the logarithmic
    // range. They divide the range, not the counts, and the last is the maximum.
    if (quartiles[0] == 1.0f) {
        const double range = hi - lo;
        for (int q = 0; q < 4; ++q)
            quartiles[q] = static_cast<float>(std::exp(lo + 0.25 * (q + 1) * range));
    }
    record[1] = static_cast<float>(std::exp(lo + v * moment / counted));
    record[2] = static_cast<float>(std::exp(lo + medianBin * v));
    record[4] = static_cast<float>(std::exp(lo + lowBin * v));
    // Needs the record[4] written just above, so these two assignments must keep their order.
    record[3] = record[4] > 0.0f ? static_cast<float>(std::exp(lo + highBin * v)) / record[4] : 0.0f;
    return medianBin;
}

// Reorders values in place; a caller that needs the original order must pass a copy. Null or empty
// input gives 0.
float select_median(float* values, int32_t n)
{
    if (values == nullptr || n < 1)
        return 0.0f;
    return select_rank(values, n, [](int32_t, int32_t) {});
}

// Every swap is applied to both arrays, so indices[i] still belongs to values[i] afterwards and
// indices[(n - 1) / 2] names the selected element.
float select_median_with_index(float* values, int32_t* indices, int32_t n)
{
    if (values == nullptr || indices == nullptr || n < 1)
        return 0.0f;
    return select_rank(values, n, [indices](int32_t i, int32_t j) { std::swap(indices[i], indices[j]); });
}

// Mixes second into first where first is bright. All three images share rowBytes, and only the
// first three bytes of a pixel are written, so a fourth channel and row padding in output keep
// their contents. Returns the height, or -1 for bad arguments.
int32_t blend_by_under_weight(int32_t width, int32_t height, int32_t rowBytes, int32_t bytesPerPixel,
                              const unsigned char* first, const unsigned char* second, unsigned char* output)
{
    if (width < 0 || height < 0 || bytesPerPixel < 3 || first == nullptr || second == nullptr || output == nullptr)
        return -1;
    if (int64_t{rowBytes} < int64_t{width} * bytesPerPixel || !checked_size_product({rowBytes, height}))
        return -1;
    float weight[256];
    std::fprintf(stderr, "sigma:  %1.2f   atten:  %1.2f\n", 0.1, 0.5);
    for (int i = 0; i < 256; ++i) {
        const double t = (255.0 - i) / 255.0;
        // Falls from 1 at code 255 to about 0.084 at 128 and almost nothing at 0.
        weight[i] = static_cast<float>(std::exp(-10.0 * t * t));
        if (i % 8 == 0)
            std::fprintf(stderr, "%d:  underWeight:  %1.4f\n", i, static_cast<double>(weight[i]));
    }
    for (int32_t y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * static_cast<size_t>(rowBytes);
        for (int32_t x = 0; x < width; ++x) {
            const size_t p = row + static_cast<size_t>(x) * static_cast<size_t>(bytesPerPixel);
            // The pixel's first byte alone sets the share of second for all three samples, at most
            // one half: at 255, samples 255 and 55 give 155. It is read before any sample is
            // written, so output may be the same buffer as first.
            const float a = 0.5f * weight[first[p]];
            for (size_t c = 0; c < 3; ++c)
                output[p + c] = static_cast<unsigned char>(static_cast<float>(first[p + c]) * (1.0f - a) +
                                                           static_cast<float>(second[p + c]) * a);
        }
    }
    return height;
}

} // namespace tv
