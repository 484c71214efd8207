// The relative exposures of a bracket measured from its photos, for sets
// without usable exposure metadata (see estimate_photo_exposures in
// exposure_merge.h).
//
// Neighbouring photos in brightness order are compared through their
// luminance histograms: the pixel at rank q of one photo is the pixel at
// rank q of the other (a camera's curve keeps the order of radiances), so
// the codes at equal ranks give the curve that maps one photo's codes to the
// other's. 512 ranks a pair are read; those where the darker photo is black
// or the brighter clipped say nothing of the exposures and are left out.
//
// Two codes z1 < z2 of one still pixel are log(e2 / e1) apart in exposure,
// which is the integral of the camera's slope T(z) = d ln x / d ln z from z1
// to z2. The slope is fitted to the photos (a smooth curve through 17 knots,
// one every 16 codes, shared by every pair), so a toe, a shoulder or a
// phone's S-curve is followed where a single assumed slope was right for one
// curve only. Photos alone fix its shape but not its scale (any power of a
// response explains the same photos), so the scale is taken from what every
// camera measured here agrees on: over codes 128 .. 192 the slope averages
// 2.1 (test kit's camera curve 2.0, the compact camera 2.3, the two phones
// 1.9 and 2.3, the merge's own 2.2 power 2.2), while below code 64 the same
// cameras run from 0.9 to 1.5 and near white from 2.5 to 6.
//
// Measured on the test kit's brackets of 3 and 5 photos 1, 2 and 3 stops
// apart (8 bits, noise of 1.5 codes): within 0.1 stop of the truth on the
// camera curve and 0.25 on the pure 2.2 power, where the one-key estimate
// was 0.4-4.4 and 0.2-1.8 stops off. The real brackets: see the merge
// tests.
#include "merge/exposure_merge.h"
#include "merge/photo_samples.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tv {

namespace {

// Luminance indices 54 R + 183 G + 19 B of 8-bit values: 0 .. 65280.
constexpr int32_t kIndexBins = 65281;

// The histograms read every k-th pixel of every k-th row, k chosen so that
// about 2^20 pixels are read: 2048 of them stand behind each rank read.
constexpr int64_t kSampleTarget = int64_t{1} << 20;

// Ranks read per pair of photos.
constexpr int32_t kRanks = 512;

// Codes that say nothing of the exposure: a darker photo's code below 6 is
// black or lost in its noise, a brighter photo's above 249 clipped (with
// noise, a few codes below 255 too).
constexpr double kLowestCode = 6.0;
constexpr double kHighestCode = 249.0;

// A pair needs this many ranks inside those codes to be measured; with fewer
// (photos so far apart that no still pixel is seen well in both) its ratio
// comes from the photos' luminance keys and the camera slope table instead.
constexpr int32_t kMinRanks = 16;

// The slope curve: knots every 16 codes from 0 to 256.
constexpr int32_t kKnots = 17;
constexpr double kKnotSpacing = 16.0;

// The band whose mean slope (per unit of ln z) sets the curve's scale, and
// that mean.
constexpr double kBandLow = 128.0;
constexpr double kBandHigh = 192.0;
constexpr double kBandSlope = 2.1;

// The slope of a typical camera at the knots, the mean of the cameras
// named above: where the photos show no codes the fit falls back on it.
constexpr double kTypicalSlope[kKnots] = {0.95, 0.93, 0.97, 1.08, 1.20, 1.32, 1.46, 1.61, 1.76,
                                          1.91, 2.08, 2.34, 2.65, 3.00, 3.50, 4.10, 4.80};

// Weights of the fit's terms against the data (whose rows are averaged):
// the curve's second differences, and its pull towards the typical camera.
constexpr double kSmoothness = 1e-2;
constexpr double kTypicalPull = 1e-4;

// The integral of knot k's hat function over d ln u from a to b (codes,
// 0 < a <= b): the weight of T_k in the exposure step between two codes.
double hat_integral(int32_t k, double a, double b)
{
    double sum = 0.0;
    const double centre = kKnotSpacing * k;
    // Rising side [centre - 16, centre], falling side [centre, centre + 16].
    if (k > 0) {
        const double u0 = centre - kKnotSpacing;
        const double lo = std::max(a, u0), hi = std::min(b, centre);
        if (hi > lo)
            sum += ((hi - lo) - u0 * std::log(hi / lo)) / kKnotSpacing;
    }
    if (k < kKnots - 1) {
        const double u1 = centre + kKnotSpacing;
        const double lo = std::max(a, centre), hi = std::min(b, u1);
        if (hi > lo)
            sum += (u1 * std::log(hi / lo) - (hi - lo)) / kKnotSpacing;
    }
    return sum;
}

// The knot weights of the step between two codes, in either order (a
// darker code above the brighter one gives a negative step).
void step_row(double a, double b, double* row)
{
    const double lo = std::min(a, b), hi = std::max(a, b);
    const double sign = b >= a ? 1.0 : -1.0;
    for (int32_t k = 0; k < kKnots; ++k)
        row[k] = sign * hat_integral(k, lo, hi);
}

// Solves the n x n system a x = y in place (Gaussian elimination with
// partial pivoting); false when it is singular.
bool solve_linear(std::vector<double>& a, std::vector<double>& y, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        int32_t p = i;
        for (int32_t r = i + 1; r < n; ++r)
            if (std::fabs(a[static_cast<size_t>(r * n + i)]) > std::fabs(a[static_cast<size_t>(p * n + i)]))
                p = r;
        const double pivot = a[static_cast<size_t>(p * n + i)];
        if (!(std::fabs(pivot) > 1e-300))
            return false;
        if (p != i) {
            for (int32_t c = 0; c < n; ++c)
                std::swap(a[static_cast<size_t>(i * n + c)], a[static_cast<size_t>(p * n + c)]);
            std::swap(y[static_cast<size_t>(i)], y[static_cast<size_t>(p)]);
        }
        for (int32_t r = i + 1; r < n; ++r) {
            const double f = a[static_cast<size_t>(r * n + i)] / a[static_cast<size_t>(i * n + i)];
            if (f == 0.0)
                continue;
            for (int32_t c = i; c < n; ++c)
                a[static_cast<size_t>(r * n + c)] -= f * a[static_cast<size_t>(i * n + c)];
            y[static_cast<size_t>(r)] -= f * y[static_cast<size_t>(i)];
        }
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        double s = y[static_cast<size_t>(i)];
        for (int32_t c = i + 1; c < n; ++c)
            s -= a[static_cast<size_t>(i * n + c)] * y[static_cast<size_t>(c)];
        y[static_cast<size_t>(i)] = s / a[static_cast<size_t>(i * n + i)];
    }
    return true;
}

// One photo's luminance-index histogram over the sampled pixels, as
// running counts.
template <class T>
void cumulative_histogram(const unsigned char* photo, int32_t width, int32_t height, int64_t rowLength, int32_t spp,
                          int32_t step, uint32_t* cumulative)
{
    std::fill(cumulative, cumulative + kIndexBins, 0u);
    const size_t gOff = static_cast<size_t>((spp - 1) / 2);
    const size_t bOff = static_cast<size_t>(spp - 1);
    const size_t stride = static_cast<size_t>(step) * static_cast<size_t>(spp);
    for (int32_t y = step / 2; y < height; y += step) {
        size_t s = static_cast<size_t>(y) * static_cast<size_t>(rowLength) +
                   static_cast<size_t>(step / 2) * static_cast<size_t>(spp);
        for (int32_t x = step / 2; x < width; x += step, s += stride) {
            const uint32_t r = eight_bit<T>(load_sample<T>(photo, s));
            const uint32_t g = eight_bit<T>(load_sample<T>(photo, s + gOff));
            const uint32_t b = eight_bit<T>(load_sample<T>(photo, s + bOff));
            ++cumulative[54 * r + 183 * g + 19 * b];
        }
    }
    for (int32_t j = 1; j < kIndexBins; ++j)
        cumulative[j] += cumulative[j - 1];
}

// The code (0 .. 255, fractional) at rank fraction q: the bin where the
// running count reaches q x total, the pixels of a bin spread evenly over it.
double code_at_rank(const uint32_t* cumulative, double q)
{
    const double total = cumulative[kIndexBins - 1];
    const double target = q * total;
    const uint32_t* at = std::lower_bound(cumulative, cumulative + kIndexBins, target,
                                          [](uint32_t c, double t) { return static_cast<double>(c) < t; });
    const auto j = static_cast<int32_t>(std::min<ptrdiff_t>(at - cumulative, kIndexBins - 1));
    const double before = j > 0 ? cumulative[j - 1] : 0.0;
    const double inBin = static_cast<double>(cumulative[j]) - before;
    const double f = inBin > 0.0 ? (target - before) / inBin : 0.5;
    return std::max(0.0, (static_cast<double>(j) - 0.5 + f) / 256.0);
}

} // namespace

bool exposures_usable(int32_t n, const float* exposures)
{
    for (int32_t i = 0; i < n; ++i) {
        const float e = exposures[i];
        if (!(e > 0.0f) || !std::isfinite(e) || !std::isfinite(1.0f / e))
            return false;
    }
    return true;
}

int32_t estimate_photo_exposures(int32_t n, int32_t width, int32_t height, int32_t rowLength, int32_t spp,
                                 int32_t bits, const void* photos, float step, float* exposures)
{
    if (n < 1 || width < 1 || height < 1 || spp < 1 || photos == nullptr || exposures == nullptr ||
        int64_t{rowLength} < int64_t{width} * spp)
        return -1;
    if (bits != 8 && bits != 16)
        return -2;
    if (!checked_size_product({n, rowLength, height, bits / 8}))
        return -1;
    const auto count = static_cast<size_t>(n);
    auto keys = scratch_alloc<int32_t>(count);
    auto estimated = scratch_alloc<float>(count);
    if (!keys || !estimated)
        return -4;
    // The photos' luminance keys: a fixed step ranks the photos by them, and
    // pairs too far apart to measure take their ratio from them.
    if (const int32_t r = photo_luminance_keys(n, width, height, rowLength, spp, bits, photos, keys.get()); r < 0)
        return r;
    if (const int32_t r = estimate_exposures(0, n, keys.get(), estimated.get(), step); r < 0)
        return r;
    if (step > 0.0f || n == 1) {
        std::memcpy(exposures, estimated.get(), count * sizeof(float));
        return n;
    }
    // keys[] now holds the photos by decreasing key; the key estimate's log2
    // steps between neighbours in that order are the fallback.

    const int64_t pixels = int64_t{width} * height;
    const auto sampleStep = std::max<int32_t>(
        1, static_cast<int32_t>(std::sqrt(static_cast<double>(pixels) / static_cast<double>(kSampleTarget))));
    auto histograms = scratch_alloc<uint32_t>(count * kIndexBins);
    if (!histograms)
        return -4;
    const auto* stack = static_cast<const unsigned char*>(photos);
    const size_t photoBytes =
        static_cast<size_t>(rowLength) * static_cast<size_t>(height) * static_cast<size_t>(bits / 8);
    const int64_t sampled = (pixels / sampleStep) / sampleStep;
    // One photo a thread: each histogram is counted by one thread alone.
    parallel_for_bands(engine_thread_count(engine_processor_count(), n, sampled), n, [&](int32_t a, int32_t b) {
        for (int32_t k = a; k < b; ++k) {
            uint32_t* h = histograms.get() + static_cast<size_t>(k) * kIndexBins;
            if (bits == 16)
                cumulative_histogram<uint16_t>(stack + static_cast<size_t>(k) * photoBytes, width, height, rowLength,
                                               spp, sampleStep, h);
            else
                cumulative_histogram<uint8_t>(stack + static_cast<size_t>(k) * photoBytes, width, height, rowLength,
                                              spp, sampleStep, h);
        }
    });

    // Photos by increasing key order (darkest first), as the key estimate
    // ranked them.
    std::vector<int32_t> order(count);
    for (size_t j = 0; j < count; ++j)
        order[j] = keys[count - 1 - j];
    const int32_t pairs = n - 1;

    // The fit: least squares over every measured rank of every pair of
    //   sum_k T_k x step_row(k) - r_pair = 0,
    // each pair's r eliminated (it is the mean of its rows' steps), plus
    // smoothness and the pull to the typical camera, under the band's mean.
    std::vector<double> normal(static_cast<size_t>(kKnots * kKnots), 0.0);
    std::vector<double> rhs(kKnots, 0.0);
    std::vector<std::vector<double>> meanRow(static_cast<size_t>(pairs), std::vector<double>(kKnots, 0.0));
    std::vector<bool> measured(static_cast<size_t>(pairs), false);
    std::vector<double> rows(static_cast<size_t>(kRanks) * kKnots);
    int64_t totalRanks = 0;
    std::vector<double> allRows;
    for (int32_t p = 0; p < pairs; ++p) {
        const uint32_t* darker = histograms.get() + static_cast<size_t>(order[static_cast<size_t>(p)]) * kIndexBins;
        const uint32_t* brighter =
            histograms.get() + static_cast<size_t>(order[static_cast<size_t>(p + 1)]) * kIndexBins;
        int32_t got = 0;
        for (int32_t i = 0; i < kRanks; ++i) {
            const double q = (i + 0.5) / kRanks;
            const double a = code_at_rank(darker, q);
            const double b = code_at_rank(brighter, q);
            if (a < kLowestCode || b > kHighestCode || b < kLowestCode || a > kHighestCode)
                continue;
            step_row(a, b, rows.data() + static_cast<size_t>(got) * kKnots);
            ++got;
        }
        if (got < kMinRanks)
            continue;
        measured[static_cast<size_t>(p)] = true;
        std::vector<double>& mean = meanRow[static_cast<size_t>(p)];
        for (int32_t i = 0; i < got; ++i)
            for (int32_t k = 0; k < kKnots; ++k)
                mean[static_cast<size_t>(k)] += rows[static_cast<size_t>(i * kKnots + k)] / got;
        for (int32_t i = 0; i < got; ++i)
            for (int32_t k = 0; k < kKnots; ++k)
                allRows.push_back(rows[static_cast<size_t>(i * kKnots + k)] - mean[static_cast<size_t>(k)]);
        totalRanks += got;
    }

    std::vector<double> slope(kTypicalSlope, kTypicalSlope + kKnots);
    if (totalRanks > 0) {
        const double w = 1.0 / static_cast<double>(totalRanks);
        const size_t rowCount = allRows.size() / kKnots;
        for (size_t i = 0; i < rowCount; ++i) {
            const double* row = allRows.data() + i * kKnots;
            for (int32_t r = 0; r < kKnots; ++r) {
                if (row[r] == 0.0)
                    continue;
                for (int32_t c = 0; c < kKnots; ++c)
                    normal[static_cast<size_t>(r * kKnots + c)] += w * row[r] * row[c];
            }
        }
        for (int32_t k = 1; k + 1 < kKnots; ++k) {
            const int32_t idx[3] = {k - 1, k, k + 1};
            const double coef[3] = {1.0, -2.0, 1.0};
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    normal[static_cast<size_t>(idx[r] * kKnots + idx[c])] += kSmoothness * coef[r] * coef[c];
        }
        for (int32_t k = 0; k < kKnots; ++k) {
            normal[static_cast<size_t>(k * kKnots + k)] += kTypicalPull;
            rhs[static_cast<size_t>(k)] += kTypicalPull * kTypicalSlope[k];
        }
        // The band's mean slope, through a Lagrange multiplier.
        const int32_t m = kKnots + 1;
        std::vector<double> system(static_cast<size_t>(m * m), 0.0);
        std::vector<double> y(static_cast<size_t>(m), 0.0);
        for (int32_t r = 0; r < kKnots; ++r) {
            for (int32_t c = 0; c < kKnots; ++c)
                system[static_cast<size_t>(r * m + c)] = normal[static_cast<size_t>(r * kKnots + c)];
            y[static_cast<size_t>(r)] = rhs[static_cast<size_t>(r)];
        }
        const double band = std::log(kBandHigh / kBandLow);
        for (int32_t k = 0; k < kKnots; ++k) {
            const double c = hat_integral(k, kBandLow, kBandHigh) / band;
            system[static_cast<size_t>(k * m + kKnots)] = c;
            system[static_cast<size_t>(kKnots * m + k)] = c;
        }
        y[static_cast<size_t>(kKnots)] = kBandSlope;
        if (solve_linear(system, y, m))
            std::copy(y.begin(), y.begin() + kKnots, slope.begin());
    }

    // log2 steps between neighbours, darkest first, and the exposures with
    // the middle photo of the brightness order at 1.
    std::vector<double> log2Exposure(count, 0.0);
    for (int32_t p = 0; p < pairs; ++p) {
        double log2Step = 0.0;
        if (measured[static_cast<size_t>(p)]) {
            double nats = 0.0;
            for (int32_t k = 0; k < kKnots; ++k)
                nats += meanRow[static_cast<size_t>(p)][static_cast<size_t>(k)] * slope[static_cast<size_t>(k)];
            log2Step = nats / std::log(2.0);
        } else {
            // The key estimate's step between the same two photos (the
            // orders agree: both rank by key).
            const float brighterE = estimated[order[static_cast<size_t>(p + 1)]];
            const float darkerE = estimated[order[static_cast<size_t>(p)]];
            log2Step = std::log2(static_cast<double>(brighterE) / static_cast<double>(darkerE));
        }
        log2Exposure[static_cast<size_t>(p + 1)] = log2Exposure[static_cast<size_t>(p)] + log2Step;
    }
    // The middle of the order by decreasing key is position n - 1 - n/2 here.
    const double middle = log2Exposure[count - 1 - count / 2];
    for (size_t j = 0; j < count; ++j) {
        const double e = std::exp2(log2Exposure[j] - middle);
        estimated[order[j]] = static_cast<float>(e);
    }
    for (size_t j = 0; j < count; ++j)
        if (!(estimated[j] > 0.0f) || !std::isfinite(estimated[j]))
            return -1;
    std::memcpy(exposures, estimated.get(), count * sizeof(float));
    return n;
}

} // namespace tv
