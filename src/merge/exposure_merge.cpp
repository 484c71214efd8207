#include "merge/exposure_merge.h"
#include "merge/merge_weights.h"
#include "merge/photo_samples.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "imageio/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace tv {

namespace {

constexpr int kLumaBins = 256;
constexpr int kWeightTableSize = 65536;

// The merge gathers its statistics slab by slab on one thread, in row order,
// so the float sum comes out as a one-thread pass would give it. Slabs of
// about two million pixels keep the two Y buffers at 16 MB and the joins
// between slabs few (each costs a thread start and the wait for the slowest).
constexpr int64_t kSlabPixels = int64_t{1} << 21;

// Largest channel of a pixel clipped in every photo: the over-exposure marker.
constexpr float kMarker = 1e9f;

// ---------------------------------------------------------------------------
// Luminance histograms of one photo, rows split over threads; integer counts,
// so the split cannot change them.

struct HistogramArgs {
    ParallelForArgs header;
    const unsigned char* photo;
    int64_t width;
    int64_t rowLength; // samples
    int32_t spp;
    int64_t (*partial)[kLumaBins]; // one histogram per piece
};

template <class T>
void* histogram_worker(void* raw)
{
    auto* a = static_cast<HistogramArgs*>(raw);
    int64_t* hist = a->partial[a->header.threadIndex];
    const size_t gOff = static_cast<size_t>((a->spp - 1) / 2);
    const size_t bOff = static_cast<size_t>(a->spp - 1);
    for (int32_t y = a->header.start; y < a->header.end; ++y) {
        size_t s = static_cast<size_t>(y) * static_cast<size_t>(a->rowLength);
        for (int64_t x = 0; x < a->width; ++x, s += static_cast<size_t>(a->spp)) {
            const uint32_t r = eight_bit<T>(load_sample<T>(a->photo, s));
            const uint32_t g = eight_bit<T>(load_sample<T>(a->photo, s + gOff));
            const uint32_t b = eight_bit<T>(load_sample<T>(a->photo, s + bOff));
            ++hist[(54 * r + 183 * g + 19 * b) >> 8];
        }
    }
    return nullptr;
}

void luminance_histogram(const unsigned char* photo, int32_t width, int32_t height, int64_t rowLength,
                         int32_t spp, int32_t bits, int64_t* histogram)
{
    int64_t partial[kMaxEngineThreads][kLumaBins] = {};
    const int nThreads = engine_thread_count(engine_processor_count(), height, width);
    HistogramArgs args{};
    args.photo = photo;
    args.width = width;
    args.rowLength = rowLength;
    args.spp = spp;
    args.partial = partial;
    parallel_for(0, height, nThreads, bits == 16 ? histogram_worker<uint16_t> : histogram_worker<uint8_t>,
                 &args, sizeof args);
    std::fill(histogram, histogram + kLumaBins, int64_t{0});
    for (const auto& piece : partial)
        for (int b = 0; b < kLumaBins; ++b)
            histogram[b] += piece[b];
}

// Checks shared by the two key functions; the byte count of the whole stack
// (its last photo included) must be addressable.
bool key_arguments_ok(int32_t n, int32_t width, int32_t height, int32_t rowLength, int32_t spp, int32_t bits,
                      const void* photos, const int32_t* keys)
{
    if (n < 1 || width < 0 || height < 0 || spp < 1 || photos == nullptr || keys == nullptr)
        return false;
    if (int64_t{rowLength} < int64_t{width} * spp)
        return false;
    const int64_t bytes = bits == 16 ? 2 : 1;
    return checked_size_product({n, rowLength, height, bytes}).has_value();
}

// The first bin whose running count exceeds the rank, 256 when none does.
int32_t bin_of_rank(const int64_t* histogram, int64_t rank)
{
    int64_t run = 0;
    for (int32_t b = 0; b < kLumaBins; ++b) {
        run += histogram[b];
        if (run > rank)
            return b;
    }
    return kLumaBins;
}

// ---------------------------------------------------------------------------
// Camera slope table of the exposure estimate: the local slope of the
// response between two neighbouring photos' luminances, piecewise linear in
// the key (each segment slope x j + offset in single precision); 0 above
// 65280, reached only where both keys are at white and the log ratio is 0.

struct SlopeKnot {
    int32_t j;
    float t;
};
constexpr SlopeKnot kSlopeKnots[] = {{0, 1.1f},     {2048, 1.2f},  {3584, 1.3f},  {15360, 1.5f}, {23040, 1.8f},
                                     {32000, 2.3f}, {40960, 3.3f}, {48640, 4.7f}, {65280, 6.0f}};

float camera_slope(int32_t j)
{
    constexpr int segments = static_cast<int>(sizeof kSlopeKnots / sizeof kSlopeKnots[0]) - 1;
    if (j < 0 || j > kSlopeKnots[segments].j)
        return 0.0f;
    int s = 0;
    while (s < segments - 1 && j >= kSlopeKnots[s + 1].j)
        ++s;
    const SlopeKnot a = kSlopeKnots[s];
    const SlopeKnot b = kSlopeKnots[s + 1];
    const float slope = (b.t - a.t) / static_cast<float>(b.j - a.j);
    const float offset = a.t - slope * static_cast<float>(a.j);
    return slope * static_cast<float>(j) + offset;
}

// ---------------------------------------------------------------------------
// The merge's pixel pass.

struct MergePlan {
    int32_t n;
    int32_t width;
    int32_t spp;
    // By position in the order of increasing exposure.
    const unsigned char* const* photo;
    const float* const* weights;
    const int32_t* clip;
    const float* factor;
    const float* curve;
    unsigned char* output;
};

// Rows y0..y1-1: merged pixels into the output, their Y into `luma` (row y0
// first).
template <class T>
void merge_rows(const MergePlan& p, int32_t y0, int32_t y1, float* luma)
{
    const int32_t n = p.n;
    const int64_t w = p.width;
    const size_t spp = static_cast<size_t>(p.spp);
    const size_t gOff = (spp - 1) / 2;
    const size_t bOff = spp - 1;
    const float* curve = p.curve;
    for (int32_t y = y0; y < y1; ++y, luma += w) {
        unsigned char* out = p.output + static_cast<size_t>(y) * static_cast<size_t>(4 * w);
        size_t s = static_cast<size_t>(y) * static_cast<size_t>(w) * spp;
        for (int64_t x = 0; x < w; ++x, s += spp) {
            float weightSum = 0.0f;
            float accR = 0.0f;
            float accG = 0.0f;
            float accB = 0.0f;
            bool allClipped = true;
            for (int32_t k = 0; k < n; ++k) {
                const unsigned char* photo = p.photo[k];
                const uint32_t r = load_sample<T>(photo, s);
                const uint32_t g = load_sample<T>(photo, s + gOff);
                const uint32_t b = load_sample<T>(photo, s + bOff);
                const int32_t j = static_cast<int32_t>(54 * eight_bit<T>(r) + 183 * eight_bit<T>(g) +
                                                       19 * eight_bit<T>(b));
                const float wk = p.weights[k][j];
                if (j <= p.clip[k])
                    allClipped = false;
                weightSum += wk;
                const float f = p.factor[k] * wk;
                accR += f * curve[r];
                accG += f * curve[g];
                accB += f * curve[b];
            }
            float vr = 0.0f;
            float vg = 0.0f;
            float vb = 0.0f;
            if (allClipped) {
                vr = vg = vb = kMarker;
            } else if (weightSum > 0.0f) {
                const float inv = 1.0f / weightSum;
                vr = accR * inv;
                vg = accG * inv;
                vb = accB * inv;
            }
            luma[x] = static_cast<float>(0.1 * static_cast<double>(vb) +
                                         (0.7 * static_cast<double>(vg) + 0.2 * static_cast<double>(vr)));
            rgbe_store_planar(out, p.width, static_cast<int32_t>(x), rgbe_encode_pixel(vr, vg, vb));
        }
    }
}

// The merge statistics, gathered pixel after pixel in row order: the float
// sum depends on that order, so it is never split.
struct MergeStats {
    float minY = kMarker;
    float maxY = 0.0f;
    float sumY = 0.0f;
    int64_t count = 0;
};

void gather_stats(const float* luma, int64_t count, MergeStats& st)
{
    float lo = st.minY;
    float hi = st.maxY;
    float sum = st.sumY;
    int64_t counted = st.count;
    for (int64_t i = 0; i < count; ++i) {
        const float lum = luma[i];
        if (static_cast<double>(lum) < kRgbeMarkerValue) {
            hi = std::max(hi, lum);
            sum += lum;
            ++counted;
        }
        if (lum > 0.0f && lum < lo)
            lo = lum;
    }
    st.minY = lo;
    st.maxY = hi;
    st.sumY = sum;
    st.count = counted;
}

// One slab: piece 0 gathers the statistics of the previous slab while pieces
// 1..bands merge this slab's rows, so the one sequential sum runs beside the
// pixel work instead of after it.
struct SlabArgs {
    ParallelForArgs header;
    const MergePlan* plan;
    int32_t firstRow;
    int32_t endRow;
    int32_t bands;
    float* luma;          // this slab's Y
    const float* pending; // the previous slab's Y, or null
    int64_t pendingCount;
    MergeStats* stats;
};

template <class T>
void* slab_worker(void* raw)
{
    const auto* a = static_cast<SlabArgs*>(raw);
    for (int32_t piece = a->header.start; piece < a->header.end; ++piece) {
        if (piece == 0) {
            if (a->pending != nullptr)
                gather_stats(a->pending, a->pendingCount, *a->stats);
            continue;
        }
        const int64_t rows = a->endRow - a->firstRow;
        const auto y0 = static_cast<int32_t>(a->firstRow + rows * (piece - 1) / a->bands);
        const auto y1 = static_cast<int32_t>(a->firstRow + rows * piece / a->bands);
        merge_rows<T>(*a->plan, y0, y1,
                      a->luma + static_cast<size_t>(y0 - a->firstRow) * static_cast<size_t>(a->plan->width));
    }
    return nullptr;
}

// Post-pass: markers become a grey of the largest merged luminance, zero
// pixels a grey of the smallest positive one (when there is one).
struct GreyArgs {
    ParallelForArgs header;
    unsigned char* output;
    int32_t width;
    RgbeBytes greyMax;
    RgbeBytes greyMin;
    bool fillBlack;
};

void* grey_worker(void* raw)
{
    const auto* a = static_cast<GreyArgs*>(raw);
    const int64_t w = a->width;
    for (int32_t y = a->header.start; y < a->header.end; ++y) {
        unsigned char* row = a->output + static_cast<size_t>(y) * static_cast<size_t>(4 * w);
        const unsigned char* exponent = row + 3 * w;
        for (int64_t x = 0; x < w; ++x) {
            if (exponent[x] == 255)
                rgbe_store_planar(row, a->width, static_cast<int32_t>(x), a->greyMax);
            else if (exponent[x] == 0 && a->fillBlack)
                rgbe_store_planar(row, a->width, static_cast<int32_t>(x), a->greyMin);
        }
    }
    return nullptr;
}

} // namespace

int32_t photo_luminance_keys(int32_t n, int32_t width, int32_t height, int32_t rowLength, int32_t spp,
                             int32_t bits, const void* photos, int32_t* keys)
{
    if (!key_arguments_ok(n, width, height, rowLength, spp, bits, photos, keys))
        return -1;
    if (bits != 8 && bits != 16)
        return -2;
    const auto* stack = static_cast<const unsigned char*>(photos);
    const size_t photoBytes =
        static_cast<size_t>(rowLength) * static_cast<size_t>(height) * static_cast<size_t>(bits / 8);
    // P is a product of floats; 0.5 P is exact, the other ranks go through double.
    const float pixels = static_cast<float>(width) * static_cast<float>(height);
    const auto rankMedian = static_cast<int64_t>(std::floor(0.5f * pixels));
    const auto rank95 = static_cast<int64_t>(std::floor(0.95 * static_cast<double>(pixels)));
    const auto rank17 = static_cast<int64_t>(std::floor(0.17 * static_cast<double>(pixels)));
    for (int32_t k = 0; k < n; ++k) {
        int64_t histogram[kLumaBins];
        luminance_histogram(stack + static_cast<size_t>(k) * photoBytes, width, height, rowLength, spp, bits,
                            histogram);
        const int32_t median = bin_of_rank(histogram, rankMedian);
        int32_t key = 0;
        if (median <= 4) {
            key = bin_of_rank(histogram, rank95);
        } else {
            key = median * 256;
            if (key > 0xFC00)
                key = 0x10000 + bin_of_rank(histogram, rank17);
        }
        keys[k] = key;
    }
    return static_cast<int32_t>(std::min<int64_t>(int64_t{width} * height / 2, std::numeric_limits<int32_t>::max()));
}

int32_t estimate_exposures(int32_t log2Switch, int32_t n, int32_t* keys, float* exposures, float step)
{
    if (n < 1)
        return 0;
    if (keys == nullptr || exposures == nullptr)
        return -1;
    auto order = scratch_alloc<int32_t>(static_cast<size_t>(n));
    auto taken = scratch_alloc<unsigned char>(static_cast<size_t>(n));
    auto logs = scratch_alloc<float>(static_cast<size_t>(n));
    if (!order || !taken || !logs)
        return -4;
    std::fill(taken.get(), taken.get() + n, static_cast<unsigned char>(0));

    // Selection by decreasing key: a later equal key never displaces an
    // earlier one; missing keys follow in index order.
    constexpr int32_t kMissingBelow = -999998;
    int32_t placed = 0;
    for (;;) {
        int32_t best = -1;
        for (int32_t i = 0; i < n; ++i)
            if (taken[i] == 0 && keys[i] >= kMissingBelow && (best < 0 || keys[i] > keys[best]))
                best = i;
        if (best < 0)
            break;
        taken[best] = 1;
        order[placed++] = best;
    }
    for (int32_t i = 0; i < n; ++i)
        if (taken[i] == 0)
            order[placed++] = i;

    const int32_t middle = n / 2;
    if (step > 0.0f) {
        for (int32_t j = 0; j < n; ++j)
            exposures[order[j]] =
                static_cast<float>(std::pow(2.0, static_cast<double>(middle - j) * static_cast<double>(step)));
    } else {
        // Keys limited to 1..65535: a key of 0 (black at the 95th percentile)
        // would make the ratio of neighbours infinite.
        auto keyAt = [&](int32_t j) {
            const int32_t k = keys[order[j]];
            return static_cast<float>(std::clamp<int32_t>(k, 1, 65535));
        };
        const float toLog2 = static_cast<float>(-1.0 / std::log(2.0));
        logs[middle] = 0.0f;
        for (int32_t j = middle + 1; j < n; ++j) {
            const float a = keyAt(j - 1);
            const float b = keyAt(j);
            const float coef = camera_slope(static_cast<int32_t>((a + b) * 0.5f)) * toLog2;
            logs[j] = static_cast<float>(static_cast<double>(logs[j - 1]) +
                                         static_cast<double>(coef) * std::log(static_cast<double>(a / b)));
        }
        for (int32_t j = middle - 1; j >= 0; --j) {
            const float a = keyAt(j);
            const float b = keyAt(j + 1);
            const float coef = camera_slope(static_cast<int32_t>((a + b) * 0.5f)) * toLog2;
            logs[j] = static_cast<float>(static_cast<double>(logs[j + 1]) -
                                         static_cast<double>(coef) * std::log(static_cast<double>(a / b)));
        }
        for (int32_t j = 0; j < n; ++j) {
            if (log2Switch == 1)
                exposures[j] = logs[j];
            else
                exposures[order[j]] = static_cast<float>(std::exp2(static_cast<double>(logs[j])));
        }
    }
    std::memcpy(keys, order.get(), static_cast<size_t>(n) * sizeof(int32_t));
    return n;
}

int32_t mean_luminance_per_photo(int32_t n, int32_t width, int32_t height, int32_t rowLength, int32_t spp,
                                 int32_t bits, const void* photos, int32_t* keys)
{
    // The photos are not read for a depth the keys cannot be formed from, so
    // only the keys need to be there then.
    if (n < 1 || keys == nullptr)
        return -1;
    if ((bits != 8 && bits != 16) || width <= 0 || height <= 0) {
        std::fill(keys, keys + n, 0);
        return height;
    }
    if (!key_arguments_ok(n, width, height, rowLength, spp, bits, photos, keys))
        return -1;
    const auto* stack = static_cast<const unsigned char*>(photos);
    const size_t photoBytes =
        static_cast<size_t>(rowLength) * static_cast<size_t>(height) * static_cast<size_t>(bits / 8);
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    for (int32_t k = 0; k < n; ++k) {
        int64_t histogram[kLumaBins];
        luminance_histogram(stack + static_cast<size_t>(k) * photoBytes, width, height, rowLength, spp, bits,
                            histogram);
        // The bins are summed exactly: a running float sum stops growing once
        // it passes 2^32 or so, which a 24 MP photo reaches, and bright photos
        // would then tie with darker ones.
        int64_t sum = 0;
        for (int32_t b = 0; b < kLumaBins; ++b)
            sum += histogram[b] * b;
        const auto mean = static_cast<float>(static_cast<double>(sum) * 256.0 / pixels);
        keys[k] = static_cast<int32_t>(mean + 0.5f);
    }
    return height;
}

int32_t merge_exposures_rgbe(progress_callback progress, int32_t postPass, int32_t n, int32_t width,
                             int32_t height, int32_t spp, float exposureMode, int32_t bits, int32_t curveMode,
                             float* curve, float* exposures, const void* photos, float* stats,
                             unsigned char* output)
{
    return merge_exposures_rgbe_threaded(engine_processor_count(), progress, postPass,
                                         PhotoStack{n, width, height, spp, bits, photos}, exposureMode, curveMode,
                                         curve, exposures, stats, output);
}

int32_t merge_exposures_rgbe_threaded(int32_t nThreads, progress_callback progress, int32_t postPass,
                                      const PhotoStack& photoStack, float exposureMode, int32_t curveMode,
                                      float* curve, float* exposures, float* stats, unsigned char* output)
{
    const int32_t n = photoStack.n, width = photoStack.width, height = photoStack.height, spp = photoStack.spp;
    const int32_t bits = photoStack.bits;
    const void* photos = photoStack.photos;
    // Arguments.
    if (n < 1 || width < 0 || height < 0 || spp < 1 || curve == nullptr || exposures == nullptr ||
        photos == nullptr || stats == nullptr || output == nullptr)
        return -1;
    if (bits != 8 && bits != 16)
        return -2;
    const int64_t sampleBytes = bits / 8;
    const std::optional<size_t> stackBytes = checked_size_product({n, width, height, spp, sampleBytes});
    const std::optional<size_t> outputBytes = checked_size_product({width, height, 4});
    if (!stackBytes || !outputBytes || int64_t{width} * spp > std::numeric_limits<int32_t>::max())
        return -1;
    nThreads = clamp_engine_threads(nThreads);

    // Scratch, all of it before anything of the caller's is written.
    const auto count = static_cast<size_t>(n);
    const int64_t slabRows =
        std::min<int64_t>(std::max<int64_t>(height, 1),
                          std::max<int64_t>(2 * nThreads, kSlabPixels / std::max<int64_t>(width, 1)));
    auto order = scratch_alloc<int32_t>(count);
    auto clips = scratch_alloc<int32_t>(count);
    auto factors = scratch_alloc<float>(count);
    auto estimated = scratch_alloc<float>(count);
    auto photoAt = scratch_alloc<const unsigned char*>(count);
    auto weightsAt = scratch_alloc<const float*>(count);
    auto clipAt = scratch_alloc<int32_t>(count);
    auto factorAt = scratch_alloc<float>(count);
    auto weights = scratch_alloc<float>(count * kWeightTableSize);
    auto luma = scratch_alloc<float>(2 * static_cast<size_t>(slabRows) * static_cast<size_t>(std::max(width, 1)));
    if (!order || !clips || !factors || !estimated || !photoAt || !weightsAt || !clipAt || !factorAt ||
        !weights || !luma)
        return -4;

    // Exposures and their order.
    const auto* stack = static_cast<const unsigned char*>(photos);
    const size_t photoBytes = *stackBytes / count;
    if (n == 1) {
        order[0] = 0;
        factors[0] = 1.0f;
        clips[0] = 64000;
    } else {
        const bool estimate = exposureMode > -0.5f || !exposures_usable(n, exposures);
        if (estimate) {
            // A metadata exposure that is zero, negative or not finite would
            // give infinite or undefined radiance: the whole set is then
            // estimated from the photos, as without metadata.
            const float step = exposureMode > -0.5f ? exposureMode : 0.0f;
            const int32_t done =
                estimate_photo_exposures(n, width, height, width * spp, spp, bits, photos, step, estimated.get());
            if (done < 0)
                return done;
            // Only a fixed step of hundreds of stops overflows a float.
            if (!exposures_usable(n, estimated.get()))
                return -1;
        } else {
            std::memcpy(estimated.get(), exposures, count * sizeof(float));
        }
        const float* e = estimated.get();
        sort_indices_ascending(n, e, order.get());
        for (int32_t i = 0; i < n; ++i)
            factors[i] = 1.0f / e[i];
        const float logMin = std::log2(e[order[0]]);
        const float logMax = std::log2(e[order[n - 1]]);
        for (int32_t i = 0; i < n; ++i)
            clips[i] = clip_position(std::log2(e[i]), logMin, logMax);
        if (estimate)
            std::memcpy(exposures, e, count * sizeof(float));
    }

    // Response curve (i / 2^bits)^gamma; entry 0 repeats entry 1 so black
    // samples never decode to exactly 0.
    const int32_t levels = 1 << bits;
    const double gamma = curveMode == 1 ? static_cast<double>(curve[0]) : 2.2;
    for (int32_t i = 1; i < levels; ++i)
        curve[i] = static_cast<float>(std::pow(static_cast<double>(i) / static_cast<double>(levels), gamma));
    curve[0] = curve[1];
    for (int32_t i = 0; i < n; ++i)
        fill_weight_table(clips[i], 32768, weights.get() + static_cast<size_t>(i) * kWeightTableSize);
    for (int32_t k = 0; k < n; ++k) {
        const auto i = static_cast<size_t>(order[k]);
        photoAt[k] = stack + i * photoBytes;
        weightsAt[k] = weights.get() + i * kWeightTableSize;
        clipAt[k] = clips[i];
        factorAt[k] = factors[i];
    }

    // Pixel pass, slab by slab (two Y buffers: one being written, one being
    // summed).
    MergePlan plan{};
    plan.n = n;
    plan.width = width;
    plan.spp = spp;
    plan.photo = photoAt.get();
    plan.weights = weightsAt.get();
    plan.clip = clipAt.get();
    plan.factor = factorAt.get();
    plan.curve = curve;
    plan.output = output;
    const bool wide = bits == 16;
    const parallel_for_worker_fn worker = wide ? slab_worker<uint16_t> : slab_worker<uint8_t>;
    const size_t slabFloats = static_cast<size_t>(slabRows) * static_cast<size_t>(std::max(width, 1));
    float* lumaBuffers[2] = {luma.get(), luma.get() + slabFloats};

    MergeStats st;
    const float* pending = nullptr;
    int64_t pendingCount = 0;
    int slab = 0;
    const int32_t progressStep = height / 16; // 0 below 16 rows: no reports then
    int32_t y = 0;
    while (y < height) {
        if (progressStep > 0 && y % progressStep == 50)
            report_progress(progress, static_cast<float>(y) / static_cast<float>(height));
        int64_t end = std::min<int64_t>(height, y + slabRows);
        if (progress != nullptr && progressStep > 50) {
            // End the slab at the next reporting row, so every report comes
            // when exactly the rows above it are merged.
            int64_t next = int64_t{y} - y % progressStep + 50;
            if (next <= y)
                next += progressStep;
            end = std::min(end, next);
        }
        float* lumaNow = lumaBuffers[slab & 1];
        // As many merging bands as threads, beside the piece that sums: the
        // sum of a slab takes a fraction of its merge, so with one band fewer
        // a processor stood idle most of each slab (the merge of 3 x 24 MP
        // ran on about 2.5 of 4 processors).
        const int bands = nThreads < 2 ? 1 : engine_thread_count(nThreads, end - y, width);
        if (bands < 2) {
            // Too little to share: everything here, in order.
            if (wide)
                merge_rows<uint16_t>(plan, y, static_cast<int32_t>(end), lumaNow);
            else
                merge_rows<uint8_t>(plan, y, static_cast<int32_t>(end), lumaNow);
            if (pending != nullptr)
                gather_stats(pending, pendingCount, st);
        } else {
            SlabArgs args{};
            args.plan = &plan;
            args.firstRow = y;
            args.endRow = static_cast<int32_t>(end);
            args.bands = bands;
            args.luma = lumaNow;
            args.pending = pending;
            args.pendingCount = pendingCount;
            args.stats = &st;
            parallel_for(0, bands + 1, bands + 1, worker, &args, sizeof args);
        }
        pending = lumaNow;
        pendingCount = (end - y) * int64_t{width};
        ++slab;
        y = static_cast<int32_t>(end);
    }
    if (pending != nullptr)
        gather_stats(pending, pendingCount, st);
    const float minY = st.minY;
    const float maxY = st.maxY;
    const float sumY = st.sumY;
    const int64_t countY = st.count;
    stats[0] = minY * 256.0f;
    stats[1] = maxY * 256.0f;
    stats[2] = static_cast<float>(static_cast<double>(sumY) * 256.0 /
                                  static_cast<double>(countY > 0 ? countY : 1));

    if (postPass != 2 && width > 0 && height > 0) {
        GreyArgs grey{};
        grey.output = output;
        grey.width = width;
        // A value at or below 1e-32 (every pixel clipped, so no largest
        // value) encodes as black rather than as 0/0.
        grey.greyMax = rgbe_encode_pixel(maxY, maxY, maxY);
        // No positive luminance anywhere: black pixels stay black instead of
        // becoming a grey of the start value.
        grey.fillBlack = minY < kMarker;
        grey.greyMin = rgbe_encode_pixel(minY, minY, minY);
        parallel_for(0, height, engine_thread_count(nThreads, height, width), grey_worker, &grey, sizeof grey);
    }
    return height;
}

} // namespace tv
