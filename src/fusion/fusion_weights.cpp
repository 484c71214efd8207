#include "fusion/fusion_weights.h"
#include "fusion/luminance_bins.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace tv {

namespace {

// Share of the 16-bit scale each sample's tone value contributes to E: 0.7,
// 0.2 and 0.1 of 65536.
constexpr float kMidShare = 45875.2f;
constexpr float kFirstShare = 13107.2f;
constexpr float kLastShare = 6553.6f;

// A sample counts as saturated above these.
constexpr int32_t kSaturated8 = 250;
constexpr int32_t kSaturated16 = 64000;

constexpr int32_t kCurveSize = 65536;

// Brackets of up to this many photos keep a pixel's raw weights on the stack.
constexpr int32_t kCachedPhotos = 16;

// The weight curve is held inside [kCurveFloor, FLT_MAX]. Strengths above
// about 12.5 overflow its top entries to infinity, and above about 130 its
// first entry (base 1.000001 to a power of 10^8 and more) underflows to 0:
// a pixel where every photo sits at tone value 0 (black, or blown out under
// the shaped curve) would then get no weight at all and a blown sky would
// blend to black. The floor keeps a balance factor (at least 0.1) times the
// curve a normal float; no strength below about 130 produces an entry
// under it, and none on the sliders an entry above FLT_MAX.
constexpr float kCurveFloor = FLT_MIN * 16.0f;

int32_t table_size(int32_t bits) { return bits == 8 ? 256 : 65536; }

template <class T>
void luminance_histogram(const T* p, uint64_t pixels, int32_t spp, int64_t* histogram, int64_t& saturated)
{
    const int32_t mid = (spp - 1) / 2;
    const int32_t last = spp - 1;
    const int32_t limit = sizeof(T) == 1 ? kSaturated8 : kSaturated16;
    constexpr int shift = sizeof(T) == 1 ? 0 : 8; // the high byte of 16-bit samples
    int64_t count = 0;
    for (uint64_t i = 0; i < pixels; ++i, p += spp) {
        const int32_t a = p[0];
        const int32_t b = p[mid];
        const int32_t c = p[last];
        count += (a > limit && b > limit && c > limit) ? 1 : 0;
        ++histogram[(54 * (a >> shift) + 183 * (b >> shift) + 19 * (c >> shift)) >> 8];
    }
    saturated = count;
}

int32_t brightness_key(const int64_t* histogram, float area)
{
    const int32_t m = histogram_bin(histogram, area, 0.5);
    if (m <= 4)
        return histogram_bin(histogram, area, 0.95);
    const int32_t key = 256 * m;
    return key > 64512 ? 65536 + histogram_bin(histogram, area, 0.17) : key;
}

// Keys, saturated counts and the order with the caller's scratch of n floats.
// Photos go to threads of their own: each histogram is a whole pass over one
// photo, and the counts are integers, so nothing depends on the split.
void luminance_keys(int32_t nThreads, const PhotoStack& stack, int32_t* saturated, int32_t* keys, int32_t* order,
                    float* keyValues)
{
    const int32_t n = stack.n, w = stack.width, h = stack.height, spp = stack.spp, bits = stack.bits;
    const void* photos = stack.photos;
    const uint64_t pixels = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    const float area = static_cast<float>(w) * static_cast<float>(h);
    // With more threads than photos each photo is cut into bands of rows
    // as well (three photos on four threads left a quarter of the machine
    // idle); the counts of a photo's bands are added up afterwards.
    const int threads = engine_thread_count(nThreads, int64_t{n} * h, w);
    int32_t bands = std::clamp<int32_t>((threads + n - 1) / n, 1, std::max<int32_t>(h, 1));
    constexpr size_t kBins = 257; // the histogram and the saturated count
    Scratch<int64_t> counts = scratch_alloc_zeroed<int64_t>(static_cast<size_t>(n) * bands * kBins);
    if (!counts)
        bands = 1;
    const int32_t pieces = n * bands;
    parallel_for_bands(engine_thread_count(nThreads, pieces, static_cast<int64_t>(pixels) / bands), pieces,
                       [&](int32_t a, int32_t b) {
        for (int32_t piece = a; piece < b; ++piece) {
            const int32_t k = piece / bands, band = piece % bands;
            const int64_t y0 = int64_t{h} * band / bands, y1 = int64_t{h} * (band + 1) / bands;
            int64_t local[kBins] = {};
            int64_t* histogram = counts ? counts.get() + static_cast<size_t>(piece) * kBins : local;
            const uint64_t first = (static_cast<uint64_t>(k) * pixels + static_cast<uint64_t>(y0) * w) *
                                   static_cast<uint64_t>(spp);
            const uint64_t span = static_cast<uint64_t>(y1 - y0) * static_cast<uint64_t>(w);
            if (bits == 8)
                luminance_histogram(static_cast<const uint8_t*>(photos) + first, span, spp, histogram,
                                    histogram[256]);
            else
                luminance_histogram(static_cast<const uint16_t*>(photos) + first, span, spp, histogram,
                                    histogram[256]);
            if (!counts) {
                saturated[k] = static_cast<int32_t>(std::min<int64_t>(histogram[256], INT32_MAX));
                keys[k] = brightness_key(histogram, area);
            }
        }
    });
    if (counts)
        for (int32_t k = 0; k < n; ++k) {
            int64_t* sum = counts.get() + static_cast<size_t>(k) * bands * kBins;
            for (int32_t band = 1; band < bands; ++band)
                for (size_t i = 0; i < kBins; ++i)
                    sum[i] += sum[static_cast<size_t>(band) * kBins + i];
            saturated[k] = static_cast<int32_t>(std::min<int64_t>(sum[256], INT32_MAX));
            keys[k] = brightness_key(sum, area);
        }
    // Keys are below 2^17, exact as floats. The ascending ranking lists equal
    // values higher index first, so read backwards it gives decreasing keys
    // with equal keys in increasing index order.
    for (int32_t k = 0; k < n; ++k)
        keyValues[k] = static_cast<float>(keys[k]);
    sort_indices_ascending(n, keyValues, order);
    std::reverse(order, order + n);
}

// Whether bit `index` of the mask is set, most significant bit first.
bool mask_bit(const unsigned char* mask, uint64_t index)
{
    return ((mask[index >> 3] >> (7 - (index & 7))) & 1) != 0;
}

// The photo the ghost mask forces at a pixel (global pixel index), -1 none.
int32_t forced_photo(int32_t n, const int32_t* indexFixedExpo, const unsigned char* ghostMask, uint64_t plane,
                     uint64_t pixel)
{
    for (int32_t k = 0; k < n; ++k) {
        int32_t governing = -1;
        for (int32_t j = 0; j < n; ++j)
            if (indexFixedExpo[j] == k)
                governing = j;
        if (governing >= 0 && mask_bit(ghostMask, static_cast<uint64_t>(governing) * plane + pixel))
            return k;
    }
    return -1;
}

// The stored weight of a share r of full scale computed in single
// precision, as store_weight stores it: r is below 2^24, so its fraction
// r - trunc(r) is exact in single precision and the comparison with a half
// decides as it would in double. This is the pass's inner store: kept free
// of conversions to double, it takes a third of the weights' time off.
template <class TW>
inline void store_weight_single(float r, TW full, TW* out)
{
    if (!(r > 0.0f)) {
        *out = 0;
        return;
    }
    if (r >= static_cast<float>(full)) {
        *out = full;
        return;
    }
    int32_t q = static_cast<int32_t>(r);
    if (r - static_cast<float>(q) > 0.5f)
        ++q;
    *out = static_cast<TW>(std::min<int32_t>(q, full));
}

template <class TW>
void store_weight(double r, int32_t weightBits, TW* out)
{
    if constexpr (std::is_same_v<TW, float>) {
        (void)weightBits;
        *out = static_cast<float>(r);
    } else {
        const double full = static_cast<double>((int64_t{1} << weightBits) - 1);
        // r >= 0 here; not-a-number and negatives (which the clamped tables
        // rule out) store 0 rather than reach an integer conversion.
        if (!(r > 0.0)) {
            *out = 0;
            return;
        }
        if (r >= full) {
            *out = static_cast<TW>(full);
            return;
        }
        int64_t q = static_cast<int64_t>(r);
        if (r - static_cast<double>(q) > 0.5)
            ++q;
        *out = static_cast<TW>(std::min<int64_t>(q, static_cast<int64_t>(full)));
    }
}

// The arguments of fusion_weights_band, for its kernel typed by the photo
// samples (TP) and the weights (TW).
struct WeightsBand {
    int32_t n, w, rows, h, spp, bits, weightBits;
    const float* tables;
    const float* curve;
    const float* factors;
    const void* photos;
    const int32_t* indexFixedExpo;
    const unsigned char* ghostMask;
    void* weights;
    int32_t firstRow;
};

template <class TP, class TW>
void weights_band(const WeightsBand& band)
{
    const int32_t n = band.n, w = band.w, rows = band.rows, h = band.h, spp = band.spp, bits = band.bits;
    const int32_t weightBits = band.weightBits, firstRow = band.firstRow;
    const float* tables = band.tables;
    const float* curve = band.curve;
    const float* factors = band.factors;
    const TP* photos = static_cast<const TP*>(band.photos);
    const int32_t* indexFixedExpo = band.indexFixedExpo;
    const unsigned char* ghostMask = band.ghostMask;
    TW* weights = static_cast<TW*>(band.weights);
    const uint64_t plane = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    const uint64_t photoStride = plane * static_cast<uint64_t>(spp);
    const uint64_t T = static_cast<uint64_t>(table_size(bits));
    const int32_t mid = (spp - 1) / 2;
    const int32_t last = spp - 1;
    const bool override = indexFixedExpo != nullptr && indexFixedExpo[0] >= 0;
    const float scale = static_cast<float>(int64_t{1} << (weightBits == 32 ? 0 : weightBits));

    // Photo k's curve value at band pixel p; raw weight = factor x curve
    // value. The ghost override makes the curve value 1 for the forced photo
    // and 0 for the others.
    const auto curve_value = [&](int32_t k, uint64_t p, int32_t forced) -> float {
        if (forced >= 0)
            return k == forced ? 1.0f : 0.0f;
        const TP* s = photos + static_cast<uint64_t>(k) * photoStride + p * static_cast<uint64_t>(spp);
        const float* t = tables + static_cast<uint64_t>(k) * T;
        const float e = t[s[mid]] * kMidShare + t[s[0]] * kFirstShare + t[s[last]] * kLastShare;
        // e lies in 0 .. 65536 (tone values in 0 .. 1); the top end folds
        // into the curve's last entry.
        const int32_t i = e > 0.0f ? static_cast<int32_t>(std::min(e, 65535.0f)) : 0;
        return curve[i];
    };
    const auto factor = [&](int32_t k, int32_t forced) -> float {
        return forced < 0 && factors[k] > 0.0f ? factors[k] : 1.0f;
    };

    // The raw weights of a pixel are needed twice (sum, then shares); up to
    // kCachedPhotos of them are kept rather than looked up again, which
    // takes a third off the pass for a bracket of three.
    float cache[kCachedPhotos];
    const bool cached = n <= kCachedPhotos;
    const TW full = std::is_same_v<TW, float> ? TW{} : static_cast<TW>((int64_t{1} << weightBits) - 1);

    for (int32_t row = 0; row < rows; ++row) {
        for (int32_t x = 0; x < w; ++x) {
            const uint64_t p = static_cast<uint64_t>(row) * static_cast<uint64_t>(w) + static_cast<uint64_t>(x);
            const uint64_t global = static_cast<uint64_t>(firstRow) * static_cast<uint64_t>(w) + p;
            const int32_t forced = override ? forced_photo(n, indexFixedExpo, ghostMask, plane, global) : -1;
            const auto out = [&](int32_t k) { return weights + static_cast<uint64_t>(k) * plane + p; };

            float d = 0.0f;
            for (int32_t k = 0; k < n; ++k) {
                const float wk = factor(k, forced) * curve_value(k, p, forced);
                if (cached)
                    cache[k] = wk;
                d += wk;
            }

            if (!(d > 0.0f)) {
                for (int32_t k = 0; k < n; ++k)
                    *out(k) = TW{};
                continue;
            }
            const float inv = 1.0f / d;
            if (d <= FLT_MAX && inv * scale <= FLT_MAX) {
                for (int32_t k = 0; k < n; ++k) {
                    const float wk = cached ? cache[k] : factor(k, forced) * curve_value(k, p, forced);
                    if constexpr (std::is_same_v<TW, float>)
                        *out(k) = wk / d;
                    else
                        store_weight_single(inv * scale * wk, full, out(k));
                }
            } else {
                // The raw weights overflowed single precision, or their sum is
                // so small that its inverse times full scale does (a large
                // factor times a large curve value, or the curve's floor, from
                // extreme settings). Factors and curve values are finite and
                // normal, so products, sum and shares are exact enough in
                // double precision: normalise there.
                double sum = 0.0;
                for (int32_t k = 0; k < n; ++k)
                    sum += static_cast<double>(factor(k, forced)) * static_cast<double>(curve_value(k, p, forced));
                for (int32_t k = 0; k < n; ++k) {
                    const double wk =
                        static_cast<double>(factor(k, forced)) * static_cast<double>(curve_value(k, p, forced));
                    store_weight(wk / sum * static_cast<double>(scale), weightBits, out(k));
                }
            }
        }
    }
}

// Entries first..end-1 of fusion_tone_table.
void tone_table_entries(float shadowsContrast, int32_t saturated, int64_t pixels, int32_t size, int32_t first,
                        int32_t end, float* table)
{
    const float T = static_cast<float>(size);
    const int32_t half = size / 2;
    if (!(shadowsContrast > 0.0f)) {
        for (int32_t j = first; j < end; ++j) {
            const float a = (static_cast<float>(j) - static_cast<float>(half)) / T;
            const float arg = -12.499999f * (a * a);
            table[j] = static_cast<float>(std::exp(static_cast<double>(arg)));
        }
        return;
    }
    const double s2 = shadowsContrast;
    const float share =
        pixels > 0 ? static_cast<float>(saturated) * static_cast<float>(1.0 / static_cast<double>(pixels)) : 0.0f;
    double M;
    if (share < 0.05f)
        M = 2.0;
    else if (share > 0.2f)
        M = s2 + 1.0;
    else
        M = (6.666666666666667 * static_cast<double>(share) - 0.33333333333333337) * (s2 - 1.0) + 2.0;
    const double N = share < 0.2f ? 1.0 + s2 : 0.5 * s2 + 1.5;
    const float J = static_cast<float>(std::pow(2.0, 0.6424479953819163 * N));
    for (int32_t j = first; j < end; ++j) {
        const float x = static_cast<float>(j) / T;
        double t;
        if (j < half) {
            const float base = 1.0f - 2.0f * x;
            t = 1.0 - std::pow(static_cast<double>(base), M);
        } else {
            const float base = 2.0f * x - 1.0f;
            const double power = std::pow(static_cast<double>(base), N);
            // A scale that overflowed (a huge shape setting) times 0 is 0,
            // not a NaN, at the middle of the range.
            t = 1.0 - (power == 0.0 ? 0.0 : static_cast<double>(J) * power);
        }
        table[j] = static_cast<float>(std::max(t, 0.0));
    }
}

// Entries first..end-1 of fusion_weight_curve.
void weight_curve_entries(float strength, int32_t first, int32_t end, float* curve)
{
    const double slope = strength >= 0.0f ? 0.2 : 0.1;
    const float P = static_cast<float>(std::pow(2.0, static_cast<double>(strength) * slope + 0.5));
    for (int32_t i = first; i < end; ++i) {
        const float base = std::max(1.0f - static_cast<float>(i) / 65536.0f, 0.0f) + 0.000001f;
        const float c = static_cast<float>(std::pow(static_cast<double>(base), -static_cast<double>(P)));
        // Not-a-number (from a not-a-number strength) counts as overflow.
        curve[i] = c >= kCurveFloor ? (c <= FLT_MAX ? c : FLT_MAX) : (c >= 0.0f ? kCurveFloor : FLT_MAX);
    }
}

} // namespace

void fusion_tone_table(float shadowsContrast, int32_t saturated, int64_t pixels, int32_t size, float* table)
{
    tone_table_entries(shadowsContrast, saturated, pixels, size, 0, size, table);
}

void fusion_weight_curve(float strength, float* curve) { weight_curve_entries(strength, 0, kCurveSize, curve); }

void fusion_balance_factors(float balance, int32_t n, const int32_t* order, float* factors)
{
    std::fill(factors, factors + n, 0.0f);
    // "Integer part non-zero", written so that NaN counts as 0.
    if (n < 2 || !(balance >= 1.0f || balance <= -1.0f))
        return;
    const int32_t h2 = n / 2;
    const float invH2 = static_cast<float>(1.0 / h2);
    for (int32_t p = 0; p < n; ++p) {
        const float rank = static_cast<float>(h2 - p) * invH2;
        const float e = static_cast<float>(std::pow(2.0, static_cast<double>(rank * balance) * 0.25));
        float f = e * e;
        if (!(static_cast<double>(f) >= 0.1))
            f = 0.1f;
        factors[order[p]] = std::min(f, FLT_MAX);
    }
}

int32_t fusion_luminance_keys(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bits, const void* photos,
                              int32_t* saturated, int32_t* keys, int32_t* order)
{
    return fusion_luminance_keys_threaded(1, PhotoStack{n, w, h, spp, bits, photos}, saturated, keys, order);
}

int32_t fusion_luminance_keys_threaded(int32_t threads, const PhotoStack& stack, int32_t* saturated, int32_t* keys,
                                       int32_t* order)
{
    const int32_t n = stack.n, w = stack.width, h = stack.height, spp = stack.spp, bits = stack.bits;
    const void* photos = stack.photos;
    if (n < 1 || w < 0 || h < 0 || spp < 1 || saturated == nullptr || keys == nullptr || order == nullptr ||
        (photos == nullptr && w > 0 && h > 0))
        return -1;
    if (bits != 8 && bits != 16)
        return -2;
    Scratch<float> keyValues = scratch_alloc<float>(static_cast<size_t>(n));
    if (!keyValues)
        return -4;
    luminance_keys(clamp_engine_threads(threads), stack, saturated, keys, order, keyValues.get());
    return n;
}

int32_t fusion_weights_band(int32_t n, int32_t w, int32_t rows, int32_t h, int32_t spp, int32_t bits,
                            int32_t weightBits, const float* tables, const float* curve, const float* factors,
                            const void* photos, const int32_t* indexFixedExpo, const unsigned char* ghostMask,
                            void* weights, int32_t firstRow)
{
    if (rows < 1)
        return 0;
    assert(n >= 1 && w >= 0 && spp >= 1 && firstRow >= 0 && firstRow + rows <= h);
    assert(bits == 8 || bits == 16);
    assert(tables != nullptr && curve != nullptr && factors != nullptr && weights != nullptr);
    assert(indexFixedExpo == nullptr || indexFixedExpo[0] < 0 || ghostMask != nullptr);
    const WeightsBand band{n, w, rows, h, spp, bits, weightBits, tables, curve, factors,
                           photos, indexFixedExpo, ghostMask, weights, firstRow};
    // `weight` names the weights' type by its value's.
    const auto run = [&](auto weight) {
        using TW = decltype(weight);
        if (bits == 8)
            weights_band<uint8_t, TW>(band);
        else
            weights_band<uint16_t, TW>(band);
    };
    switch (weightBits) {
    case 8: run(uint8_t{}); break;
    case 16: run(uint16_t{}); break;
    case 32: run(float{}); break;
    default: assert(false && "weight bits must be 8, 16 or 32"); break;
    }
    return rows;
}

int32_t fusion_weights(int32_t threads, const MethodParams* settings, int32_t n, int32_t w, int32_t h, int32_t spp,
                       int32_t bits, int32_t weightBits, const void* photos, const int32_t* indexFixedExpo,
                       const unsigned char* ghostMask, int32_t* darkest, void* weights)
{
    return fusion_weights_keyed(threads, settings, PhotoStack{n, w, h, spp, bits, photos}, weightBits, indexFixedExpo,
                                ghostMask, KnownRanking{}, darkest, weights);
}

int32_t fusion_weights_keyed(int32_t threads, const MethodParams* settings, const PhotoStack& stack,
                             int32_t weightBits, const int32_t* indexFixedExpo, const unsigned char* ghostMask,
                             const KnownRanking& known, int32_t* darkest, void* weights)
{
    const int32_t n = stack.n, w = stack.width, h = stack.height, spp = stack.spp, bits = stack.bits;
    const void* photos = stack.photos;
    const int32_t* knownSaturated = known.saturated;
    const int32_t* knownOrder = known.order;
    // Arguments first.
    if (settings == nullptr || darkest == nullptr || n < 1 || w < 0 || h < 0 || spp < 1)
        return -1;
    if (bits != 8 && bits != 16)
        return -2;
    if (weightBits != 8 && weightBits != 16 && weightBits != 32)
        return -2;
    const bool override = indexFixedExpo != nullptr && indexFixedExpo[0] >= 0;
    if (override && ghostMask == nullptr)
        return -1;
    if (!checked_size_product({n, w, h, spp, bits / 8}) || !checked_size_product({n, w, h, weightBits / 8}))
        return -1;
    if (w > 0 && h > 0 && (photos == nullptr || weights == nullptr))
        return -1;

    // Then every table and list, so that a failure writes nothing.
    const int32_t T = table_size(bits);
    const size_t count = static_cast<size_t>(n);
    Scratch<float> tables = scratch_alloc<float>(count * static_cast<size_t>(T));
    Scratch<float> curve = scratch_alloc<float>(kCurveSize);
    Scratch<float> factors = scratch_alloc<float>(count);
    Scratch<float> keyValues = scratch_alloc<float>(count);
    Scratch<int32_t> lists = scratch_alloc<int32_t>(3 * count);
    if (!tables || !curve || !factors || !keyValues || !lists)
        return -4;
    int32_t* saturated = lists.get();
    int32_t* keys = saturated + n;
    int32_t* order = keys + n;

    const int32_t nThreads = std::min(threads, kMaxEngineThreads);
    const int64_t pixels = int64_t{w} * int64_t{h};
    if (knownSaturated != nullptr && knownOrder != nullptr) {
        std::copy(knownSaturated, knownSaturated + n, saturated);
        std::copy(knownOrder, knownOrder + n, order);
    } else {
        luminance_keys(nThreads, stack, saturated, keys, order, keyValues.get());
    }
    *darkest = order[n - 1];

    const float s0 = settings->slot[kFusionStrengthSlot];
    const float s1 = settings->slot[kFusionExposureBalanceSlot];
    const float s2 = settings->slot[kFusionShadowsContrastSlot];
    // The curve's 65536 powers (and the 65536-entry tables of 16-bit
    // photos) take some 1.5 ms each on one core, a large part of a preset
    // thumbnail: they are spread like a pass over 65536 pixels. The bell
    // does not depend on the photo: one table, copied.
    const int32_t ownTables = s2 > 0.0f ? n : 1;
    const auto table = [&](int32_t k) { return tables.get() + static_cast<size_t>(k) * static_cast<size_t>(T); };
    parallel_for_bands(engine_thread_count(nThreads, kCurveSize, 1), kCurveSize, [&](int32_t a, int32_t b) {
        weight_curve_entries(s0, a, b, curve.get());
        for (int32_t k = 0; k < ownTables; ++k)
            tone_table_entries(s2, saturated[k], pixels, T, std::min(a, T), std::min(b, T), table(k));
    });
    for (int32_t k = ownTables; k < n; ++k)
        std::memcpy(table(k), table(0), static_cast<size_t>(T) * sizeof(float));
    fusion_balance_factors(s1, n, order, factors.get());

    const uint64_t sampleBytes = static_cast<uint64_t>(spp) * static_cast<uint64_t>(bits / 8);
    const uint64_t weightBytes = static_cast<uint64_t>(weightBits / 8);
    parallel_for_bands(engine_thread_count(nThreads, h, w), h, [&](int32_t a, int32_t b) {
        const uint64_t first = static_cast<uint64_t>(a) * static_cast<uint64_t>(w);
        fusion_weights_band(n, w, b - a, h, spp, bits, weightBits, tables.get(), curve.get(), factors.get(),
                            static_cast<const unsigned char*>(photos) + first * sampleBytes, indexFixedExpo,
                            ghostMask, static_cast<unsigned char*>(weights) + first * weightBytes, a);
    });
    return h;
}

} // namespace tv
