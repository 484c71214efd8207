/*
 * Turns a bracket of differently exposed photos into one shared-exponent image. The entry point
 * validates its arguments and allocates all scratch before it touches a caller buffer, then sorts
 * the photos by exposure and builds the tone curve and the per-photo weight, clip and step tables.
 * These travel in one read-only Plan to a templated pixel loop, which writes the encoded rows and
 * gathers luminance statistics. The statistics then go back to the caller and supply the greys for
 * a second pass over the stored pixels. The first output byte is an input, so it has to be read
 * before the pixel loop runs.
 */
#include "merge/consistent_merge.h"
#include "merge/merge_weights.h"
#include "merge/photo_samples.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace tv {

namespace {

// One entry per luminance index. The weights 54 + 183 + 19 add up to 256, so the largest index is
// 256 x 255 = 65280 and lookups need no range check.
constexpr int32_t kTableSize = 65536;

// Largest channel of a pixel clipped in every photo.
constexpr float kMarker = 1e9f;

// A brighter photo at or below this luminance index is nearly black: the
// darker photos cannot be better exposed there and their noise is dropped.
constexpr int32_t kNearlyBlack = 1279;

struct StepKnot {
    int32_t j;
    float e;
};
// The j values must rise strictly, because each segment divides by the distance between its two
// knots.
constexpr StepKnot kStepKnots[] = {{0, 0.4f},      {10240, 0.5f},  {15360, 0.75f}, {20480, 1.0f},  {23040, 1.1f},
                                   {25600, 1.25f}, {28160, 1.333f}, {46080, 0.1f},  {51200, 0.0f},  {56320, 0.0f},
                                   {58880, 0.0f},  {61440, 0.0f},  {64000, 0.0f},  {65280, 0.0f}};
constexpr int32_t kStepSegments = static_cast<int32_t>(sizeof kStepKnots / sizeof kStepKnots[0]) - 1;

// (1 - 4F^2)^2 over the whole range: how much a pair's mean luminance is
// trusted by the consistency test.
void fill_symmetric_weight(float* table)
{
    // Peaks at 1 for j = 32768 and falls to 0 at j = 0; j = 16384 gives f = -0.25, u = 0.75 and a
    // weight of 0.5625.
    for (int32_t j = 0; j < kTableSize; ++j) {
        const float f = static_cast<float>(j) / 65536.0f - 0.5f;
        const float u = 1.0f - 4.0f * (f * f);
        table[j] = u * u;
    }
}

// Borrowed pointers only: the tables live in the entry point's scratch and must outlive the pixel
// loop. Arrays marked "by position" follow rising exposure, while byIndex and factorByIndex follow
// the caller's order; mixing the two pairs a photo with another photo's factor.
struct Plan {
    int32_t n;
    int32_t width;
    int32_t height;
    int32_t spp;
    bool bgr;
    bool test;
    float threshold;
    const unsigned char* const* photo; // by position, increasing exposure
    const float* const* weights;       // by position
    const int32_t* clip;               // by position
    const float* factor;               // by position
    const float* step;                 // by position: S_m
    const unsigned char* const* byIndex; // photos in index order (the average)
    const float* factorByIndex;
    const float* curve;
    const float* expected;
    const float* symmetric;
    unsigned char* output;
};

// minY starts above kMarker, so a minimum that no ordinary pixel lowered can be recognised
// afterwards.
struct Stats {
    float minY = 1e11f;
    float maxY = 0.0f;
    float sumY = 0.0f;
    int64_t count = 0;
};

// Visits the photos of each pixel from darkest to brightest, summing weight x curve / exposure
// and, alongside, the disagreement between neighbours. The sums are then settled in a fixed order:
// all clipped, black, inconsistent, and last the shared division by weightSum.
template <class T>
void merge_pixels(const Plan& p, Stats& st)
{
    const int32_t n = p.n;
    const int64_t w = p.width;
    const size_t spp = static_cast<size_t>(p.spp);
    // Grey input reads its single sample three times, so one loop body serves both layouts.
    const size_t gOff = spp == 1 ? 0 : 1;
    const size_t bOff = spp == 1 ? 0 : 2;
    const float* curve = p.curve;
    for (int32_t y = 0; y < p.height; ++y) {
        unsigned char* row = p.output + static_cast<size_t>(y) * static_cast<size_t>(4 * w);
        size_t s = static_cast<size_t>(y) * static_cast<size_t>(w) * spp;
        for (int64_t x = 0; x < w; ++x, s += spp) {
            float weightSum = 0.0f;
            float accR = 0.0f;
            float accG = 0.0f;
            float accB = 0.0f;
            float disagreement = 0.0f;
            int32_t clipped = 0;
            int32_t previous = 0;
            for (int32_t m = 0; m < n; ++m) {
                const unsigned char* photo = p.photo[m];
                const uint32_t r = load_sample<T>(photo, s);
                const uint32_t g = load_sample<T>(photo, s + gOff);
                const uint32_t b = load_sample<T>(photo, s + bOff);
                const auto j = static_cast<int32_t>(54 * eight_bit<T>(r) + 183 * eight_bit<T>(g) +
                                                    19 * eight_bit<T>(b));
                // The two cases exclude each other, as clip positions lie far above kNearlyBlack.
                // The reset comes before this photo's own contribution is added, so that one
                // survives; the disagreement gathered so far is kept.
                if (j > p.clip[m]) {
                    ++clipped;
                } else if (m > 0 && j <= kNearlyBlack) {
                    weightSum = 0.0f;
                    accR = accG = accB = 0.0f;
                }
                if (p.test) {
                    if (m > 0) {
                        // Both table indices stay within 65280, since sum is at most twice that.
                        // Example: photos one stop apart have a step of 8192, so indices 16384 and
                        // 24576 have mean 20480, expected step 1.0 and measured step 8192/8192 =
                        // 1, giving d = 0. A sum below 2 adds nothing, because the symmetric
                        // weight is 0 at index 0.
                        const int32_t sum = previous + j;
                        const float d = p.expected[sum < 2 ? 1 : sum >> 1] -
                                        static_cast<float>(j - previous) / p.step[m];
                        disagreement += d * d * p.symmetric[sum >> 1];
                    }
                    previous = j;
                }
                const float wk = p.weights[m][j];
                weightSum += wk;
                // The factor is the reciprocal exposure and scales the colour sums but not
                // weightSum, so the later division yields a weighted mean of exposure-corrected
                // values.
                const float f = p.factor[m] * wk;
                accR += f * curve[r];
                accG += f * curve[g];
                accB += f * curve[b];
            }
            bool black = false;
            // A weight of 1 lets the marker pass through the shared division unchanged.
            if (clipped == n) {
                accR = accG = accB = kMarker;
                // Written as a negated comparison so that a NaN sum also counts as black. Such a
                // pixel skips both the consistency test and the division by zero.
                weightSum = 1.0f;
            } else if (!(weightSum > 0.0f)) {
                black = true;
            }
            // A pixel clipped in every photo is tested too and can lose its marker to the average.
            // With a single photo there are no pairs, so the disagreement stays 0 and the average
            // is never taken.
            if (!black && p.test && disagreement / static_cast<float>(n) > p.threshold) {
                accR = accG = accB = 0.0f;
                for (int32_t k = 0; k < n; ++k) {
                    const unsigned char* photo = p.byIndex[k];
                    accR += p.factorByIndex[k] * curve[load_sample<T>(photo, s)];
                    accG += p.factorByIndex[k] * curve[load_sample<T>(photo, s + gOff)];
                    accB += p.factorByIndex[k] * curve[load_sample<T>(photo, s + bOff)];
                }
                // Each photo counts once here, so dividing by n turns the sum into the mean.
                weightSum = static_cast<float>(n);
            }
            float vr = 0.0f;
            float vg = 0.0f;
            float vb = 0.0f;
            if (!black) {
                vr = accR / weightSum;
                vg = accG / weightSum;
                vb = accB / weightSum;
            }
            const auto lum = static_cast<float>(0.3 * static_cast<double>(vr) + 0.6 * static_cast<double>(vg) +
                                                0.1 * static_cast<double>(vb));
            // Markers are kept out of the maximum and the mean, whereas black pixels count towards
            // the mean with luminance 0.
            if (static_cast<double>(lum) < kRgbeMarkerValue) {
                st.maxY = std::max(st.maxY, lum);
                st.sumY += lum;
                ++st.count;
            }
            // Zero is excluded so that black pixels do not become the minimum. A marker can still
            // enter here as 1e9, which the fillBlack test later rejects.
            if (lum > 0.0f && lum < st.minY)
                st.minY = lum;
            // The marker follows Y; below it the plain clamped split, so a
            // strongly coloured pixel brighter than the marker value in one
            // channel keeps its colour.
            RgbeBytes px = static_cast<double>(lum) >= kRgbeMarkerValue ? RgbeBytes{255, 255, 255, 255}
                                                                        : rgbe_encode_split(vr, vg, vb);
            if (p.bgr)
                std::swap(px.r, px.b);
            rgbe_store_planar(row, p.width, static_cast<int32_t>(x), px);
        }
    }
}

} // namespace

int32_t fill_expected_step_table(float* table)
{
    if (table == nullptr)
        return -1;
    for (int32_t s = 0; s < kStepSegments; ++s) {
        const StepKnot a = kStepKnots[s];
        const StepKnot b = kStepKnots[s + 1];
        // Halfway between 10240 and 15360, j = 12800 gives 2560 x 0.25 / 5120 + 0.5 = 0.625. The
        // end knot belongs to the next segment, which is why the last one is stored after the
        // loop.
        for (int32_t j = a.j; j < b.j; ++j)
            table[j] = static_cast<float>(j - a.j) * (b.e - a.e) / static_cast<float>(b.j - a.j) + a.e;
    }
    table[kStepKnots[kStepSegments].j] = 0.0f;
    return kStepSegments;
}

int32_t merge_exposures_consistent(int32_t planeSwitch, int32_t n, int32_t width, int32_t height, int32_t spp,
                                   int32_t bits, float exposureScale, int32_t curveMode, float* curve,
                                   float* exposures, const void* photos, float* stats, unsigned char* output)
{
    if (n < 1 || width < 0 || (spp != 1 && spp < 3) || curve == nullptr || exposures == nullptr ||
        photos == nullptr || stats == nullptr || output == nullptr)
        return -1;
    // Comes after the argument check but before the bit depth check, so an empty image returns 0
    // whatever its bits. Later code can rely on a positive height.
    if (height < 1)
        return 0;
    if (bits != 8 && bits != 16)
        return -2;
    // The negated comparison rejects NaN, and the reciprocal test rejects values so small that 1/e
    // overflows.
    for (int32_t i = 0; i < n; ++i)
        if (!(exposures[i] > 0.0f) || !std::isfinite(exposures[i]) || !std::isfinite(1.0f / exposures[i]))
            return -1;
    // Exposures scaled so that the photo with exactly n/2 smaller exposures
    // (the median) gets 2 x exposureScale; 1 stands in when no photo has
    // that rank (ties).
    const int32_t half = n / 2;
    float reference = 1.0f;
    // For exposures 4, 1, 2 half is 1, and only 2 has exactly one smaller value, so it becomes the
    // reference; exposureScale 0.5 then gives scale 0.5 and exposures 2, 0.5, 1. With 1, 1, 2 the
    // ranks are 0, 0, 2 and the reference stays 1.
    for (int32_t i = 0; i < n; ++i) {
        int32_t smaller = 0;
        for (int32_t k = 0; k < n; ++k)
            smaller += exposures[k] < exposures[i] ? 1 : 0;
        if (smaller == half) {
            reference = exposures[i];
            break;
        }
    }
    const auto scale =
        static_cast<float>(2.0 * static_cast<double>(exposureScale) / static_cast<double>(reference));
    // Valid inputs can still overflow or underflow once scaled, and this is also where a zero,
    // negative or NaN exposureScale is caught.
    for (int32_t i = 0; i < n; ++i) {
        const float e = exposures[i] * scale;
        if (!(e > 0.0f) || !std::isfinite(e) || !std::isfinite(1.0f / e))
            return -1;
    }
    const int64_t sampleBytes = bits / 8;
    // Once both products are known to fit, the pixel loop's size_t offsets cannot overflow.
    const std::optional<size_t> stackBytes = checked_size_product({n, width, height, spp, sampleBytes});
    if (!stackBytes || !checked_size_product({width, height, 4}))
        return -1;

    const auto count = static_cast<size_t>(n);
    auto order = scratch_alloc<int32_t>(count);
    auto scaled = scratch_alloc<float>(count);
    auto photoAt = scratch_alloc<const unsigned char*>(count);
    auto byIndex = scratch_alloc<const unsigned char*>(count);
    auto weightsAt = scratch_alloc<const float*>(count);
    auto clipAt = scratch_alloc<int32_t>(count);
    auto factorAt = scratch_alloc<float>(count);
    auto factorByIndex = scratch_alloc<float>(count);
    auto stepAt = scratch_alloc<float>(count);
    auto weights = scratch_alloc<float>(count * kTableSize);
    auto symmetric = scratch_alloc<float>(kTableSize);
    auto expected = scratch_alloc_zeroed<float>(kTableSize);
    if (!order || !scaled || !photoAt || !byIndex || !weightsAt || !clipAt || !factorAt || !factorByIndex ||
        !stepAt || !weights || !symmetric || !expected)
        return -4;

    // Curve.
    double gamma = 2.2;
    double factor = 1.0;
    if (curveMode == 1) {
        // Mode 1 takes its gamma from the slot that the fill below overwrites, so the read must
        // come first.
        gamma = static_cast<double>(curve[0]);
    } else if (curveMode == 2) {
        gamma = 0.45;
        factor = 65535.0;
    }
    const int32_t levels = 1 << bits;
    for (int32_t i = 1; i < levels; ++i)
        curve[i] = static_cast<float>(std::pow(static_cast<double>(i) / static_cast<double>(levels), gamma) * factor);
    // Keeps the darkest sample above the 0 that the power formula would give it for a positive
    // gamma.
    curve[0] = curve[1];

    for (int32_t i = 0; i < n; ++i)
        scaled[i] = exposures[i] * scale;
    // The near-black reset, the neighbour test and the step table all depend on this ascending
    // order.
    sort_indices_ascending(n, scaled.get(), order.get());
    fill_symmetric_weight(symmetric.get());
    fill_expected_step_table(expected.get());

    const float logMin = std::log2(scaled[order[0]]);
    const float logMax = std::log2(scaled[order[n - 1]]);
    const auto* stack = static_cast<const unsigned char*>(photos);
    const size_t photoBytes = *stackBytes / count;
    for (int32_t i = 0; i < n; ++i) {
        factorByIndex[i] = 1.0f / scaled[i];
        byIndex[i] = stack + static_cast<size_t>(i) * photoBytes;
    }
    for (int32_t m = 0; m < n; ++m) {
        const int32_t i = order[m];
        const int32_t clip = n == 1 ? 64000 : clip_position(std::log2(scaled[i]), logMin, logMax);
        float* table = weights.get() + static_cast<size_t>(m) * kTableSize;
        fill_weight_table(clip, 32769, table);
        photoAt[m] = byIndex[i];
        weightsAt[m] = table;
        clipAt[m] = clip;
        factorAt[m] = factorByIndex[i];
        if (m == 0) {
            stepAt[m] = 1.0f;
        } else {
            // The ratio of reciprocals equals this exposure over the next darker one, so stops is
            // not negative. Two stops give 16384; equal exposures would give 0, and the fixed
            // value avoids dividing by it.
            const float stops = std::log2(factorByIndex[order[m - 1]] / factorByIndex[i]);
            stepAt[m] = stops < 0.0001f ? 2457.6f : 8192.0f * stops;
        }
    }

    Plan plan{};
    plan.n = n;
    plan.width = width;
    plan.height = height;
    plan.spp = spp;
    plan.bgr = planeSwitch == 0;
    // The switch is the output's first byte as the caller left it (an
    // image without columns has none).
    const unsigned char testSwitch = width > 0 ? output[0] : 0;
    plan.test = testSwitch != 0;
    plan.threshold = testSwitch == 2 ? 0.8f : 1.0f;
    plan.photo = photoAt.get();
    plan.weights = weightsAt.get();
    plan.clip = clipAt.get();
    plan.factor = factorAt.get();
    plan.step = stepAt.get();
    plan.byIndex = byIndex.get();
    plan.factorByIndex = factorByIndex.get();
    plan.curve = curve;
    plan.expected = expected.get();
    plan.symmetric = symmetric.get();
    plan.output = output;

    Stats st;
    if (bits == 16)
        merge_pixels<uint16_t>(plan, st);
    else
        merge_pixels<uint8_t>(plan, st);

    stats[0] = st.minY * 256.0f;
    stats[1] = st.maxY * 256.0f;
    // stats[2] keeps the caller's value when no pixel counted.
    if (st.count > 0)
        stats[2] = static_cast<float>(static_cast<double>(st.sumY) * 256.0 / static_cast<double>(st.count));
    // Done last and in the caller's order. Passing the same array to a second call would treat
    // these reciprocals as exposures.
    std::memcpy(exposures, factorByIndex.get(), count * sizeof(float));

    if (planeSwitch != 2 && width > 0) {
        const RgbeBytes greyMax = rgbe_encode_pixel(st.maxY, st.maxY, st.maxY);
        // Only a real luminance fills the black pixels: with none (every
        // pixel clipped or black) the start value would turn them white.
        const bool fillBlack = st.minY < kMarker;
        const RgbeBytes greyMin = rgbe_encode_pixel(st.minY, st.minY, st.minY);
        const int64_t w = width;
        for (int32_t y = 0; y < height; ++y) {
            unsigned char* row = output + static_cast<size_t>(y) * static_cast<size_t>(4 * w);
            for (int64_t x = 0; x < w; ++x) {
                // The exponent plane is the fourth in each row, hence the offset 3 x w. The
                // replacement greys have equal channels, so the pass works the same for either
                // colour order.
                const unsigned char e = row[3 * w + x];
                if (e == 255)
                    rgbe_store_planar(row, width, static_cast<int32_t>(x), greyMax);
                else if (e == 0 && fillBlack)
                    rgbe_store_planar(row, width, static_cast<int32_t>(x), greyMin);
            }
        }
    }
    return height;
}

} // namespace tv
