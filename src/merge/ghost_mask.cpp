#include "merge/ghost_mask.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "imageio/imageio.h"
#include "merge/exposure_merge.h"
#include "pyramid/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace tv {

namespace {


// The marks are smoothed on a pyramid of 8-bit samples whose sides do not
// wrap.
constexpr int32_t kMarkBits = 8;
constexpr int32_t kNoWrap = 0;

// 1/2.2 as the single-precision constant it was tuned with.
constexpr double kInverseGamma = 0.4545454680919647;

template <class T>
inline uint32_t load8(const unsigned char* base, size_t sample)
{
    if constexpr (sizeof(T) == 1) {
        return base[sample];
    } else {
        uint16_t v;
        std::memcpy(&v, base + 2 * sample, 2);
        return v >> 8u;
    }
}

// Float to int by truncation, defined for every input: not a number gives 0,
// values beyond the int range saturate.
int32_t truncate_to_int(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0f)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Brightness bounds of a photo from its luminance key: below low a pixel is
// too dark to compare in colour, above high too bright. Dark photos get a high
// low bound (their shadows are noise); bright photos a raised high bound until
// their key passes 63999, when most of the photo is clipped.
void bounds_of_key(int32_t key, int32_t* low, int32_t* high)
{
    if (key < 38656) {
        *low = key < 10496 ? 10240
                           : static_cast<int32_t>((150 - (key >> 8)) * 7680 * 0.00909090909090909 + 2560);
        *high = 61440;
    } else {
        *low = 2560;
        if (key < 51200)
            *high = 61440;
        else if (key > 63999)
            *high = 56320;
        else
            *high = static_cast<int32_t>((200 - (key >> 8)) * 5120 * (-0.02) + 61440);
    }
}

// How far the darker photo's prediction is inflated in the shadows, where the
// response is steeper than the 1/2.2 power and noise dominates.
float darkness_factor(int32_t p)
{
    if (p < 2816)
        return 3.0f;
    if (p < 5376)
        return static_cast<float>(4.0 - 0.1 * (p >> 8));
    if (p < 10496)
        return static_cast<float>(2.5 - 0.025 * (p >> 8));
    if (p <= 15615)
        return static_cast<float>(2.1 - 0.015 * (p >> 8));
    return 1.0f;
}

struct ComparePlan {
    int32_t n;
    int32_t width;
    int32_t spp;
    int32_t strength;
    size_t rOff;
    size_t gOff;
    size_t bOff;
    // By position in the order of increasing exposure.
    const unsigned char* const* photo;
    const int32_t* low;
    const int32_t* high;
    const float* ratio; // ratio[m]: position m+1 over position m
    unsigned char* bytes;
};

struct CompareArgs {
    ParallelForArgs header;
    const ComparePlan* plan;
};

template <class T>
void* compare_worker(void* raw)
{
    const auto* a = static_cast<CompareArgs*>(raw);
    const ComparePlan& p = *a->plan;
    const int64_t w = p.width;
    const auto spp = static_cast<size_t>(p.spp);
    for (int32_t y = a->header.start; y < a->header.end; ++y) {
        unsigned char* out = p.bytes + static_cast<size_t>(y) * static_cast<size_t>(w);
        size_t s = static_cast<size_t>(y) * static_cast<size_t>(w) * spp;
        for (int64_t x = 0; x < w; ++x, s += spp) {
            int32_t prevR = 0;
            int32_t prevG = 0;
            int32_t prevB = 0;
            int32_t prevY = 0;
            float sumR = 0.0f;
            float sumG = 0.0f;
            float sumB = 0.0f;
            float weightSum = 0.0f;
            int32_t compared = 0;
            for (int32_t m = 0; m < p.n; ++m) {
                const unsigned char* photo = p.photo[m];
                const auto r = static_cast<int32_t>(load8<T>(photo, s + p.rOff));
                const auto g = static_cast<int32_t>(load8<T>(photo, s + p.gOff));
                const auto b = static_cast<int32_t>(load8<T>(photo, s + p.bOff));
                int32_t lum = 54 * r + 183 * g + 19 * b;
                if (m > 0) {
                    const int32_t lowPrev = p.low[m - 1];
                    const bool prevDark = prevY < lowPrev;
                    const bool curDark = lum < p.low[m];
                    const bool bothBright = !prevDark && !curDark && prevY > p.high[m - 1] && lum > p.high[m];
                    if (!(prevDark && curDark) && !bothBright) {
                        int32_t cr = r, cg = g, cb = b;
                        int32_t pr = prevR, pg = prevG, pb = prevB;
                        int32_t lumPrev = prevY;
                        if (prevDark != curDark) {
                            // Only one side has usable colour: compare greys.
                            if (lum < 513)
                                lum = 512;
                            if (lumPrev < 513)
                                lumPrev = 512;
                            cr = cg = cb = lum >> 8;
                            pr = pg = pb = lumPrev >> 8;
                        }
                        if (lumPrev < 1280)
                            pr = pg = pb = 5;
                        const float factor = darkness_factor(lumPrev) * p.ratio[m - 1];
                        const float weight =
                            std::min(1.0f, static_cast<float>(lumPrev) / static_cast<float>(lowPrev));
                        const float dR = static_cast<float>(cr) - std::min(static_cast<float>(pr) * factor, 255.0f);
                        const float dG = static_cast<float>(cg) - std::min(static_cast<float>(pg) * factor, 255.0f);
                        const float dB = static_cast<float>(cb) - std::min(static_cast<float>(pb) * factor, 255.0f);
                        sumR += std::fabs(dR) * weight;
                        sumG += std::fabs(dG) * weight;
                        sumB += std::fabs(dB) * weight;
                        weightSum += weight;
                        weightSum += weight;
                        weightSum += weight;
                        compared += 3;
                    }
                }
                prevR = r;
                prevG = g;
                prevB = b;
                prevY = lum;
            }
            float score = 0.0f;
            if (compared > 0 && weightSum / static_cast<float>(compared) > 0.25f)
                score = ((sumR + sumG) + sumB) / weightSum;
            out[x] = truncate_to_int(score) / 2 > p.strength ? 255 : 0;
        }
    }
    return nullptr;
}

struct PackArgs {
    ParallelForArgs header;
    const unsigned char* level0;
    int64_t pixels;
    int32_t threshold;
    unsigned char* mask;
};

// Each piece owns whole mask bytes, so rows that share a byte never race.
void* pack_worker(void* raw)
{
    const auto* a = static_cast<PackArgs*>(raw);
    for (int32_t i = a->header.start; i < a->header.end; ++i) {
        const int64_t first = int64_t{i} * 8;
        const int64_t last = std::min<int64_t>(first + 8, a->pixels);
        unsigned bits = 0;
        for (int64_t k = first; k < last; ++k)
            if (static_cast<int32_t>(a->level0[k]) > a->threshold)
                bits |= 0x80u >> static_cast<unsigned>(k - first);
        a->mask[i] = static_cast<unsigned char>(a->mask[i] | bits);
    }
    return nullptr;
}

// Copies every non-zero sample of a level onto its two neighbours along one
// direction (step 1: left and right; step width: above and below), in row
// order so that later samples win, into `copy`, then back into the level.
void grow_marks(unsigned char* level, unsigned char* copy, int32_t w, int32_t h, bool vertical)
{
    const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::memcpy(copy, level, size);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
            const unsigned char v = level[i];
            if (v == 0)
                continue;
            if (vertical) {
                if (y > 0)
                    copy[i - static_cast<size_t>(w)] = v;
                if (y < h - 1)
                    copy[i + static_cast<size_t>(w)] = v;
            } else {
                if (x > 0)
                    copy[i - 1] = v;
                if (x < w - 1)
                    copy[i + 1] = v;
            }
        }
    }
    std::memcpy(level, copy, size);
}

bool exposures_usable(int32_t n, const float* exposures)
{
    for (int32_t i = 0; i < n; ++i) {
        const float e = exposures[i];
        if (!(e > 0.0f) || !std::isfinite(e) || !std::isfinite(1.0f / e))
            return false;
    }
    return true;
}

} // namespace

int32_t ghost_mask_reduction_depth(int32_t width, int32_t height)
{
    const int32_t side = std::max(width, height);
    if (side < 1000)
        return 2;
    if (side < 2000)
        return 3;
    if (side < 4000)
        return 4;
    if (side < 8000)
        return 5;
    return 6;
}

int32_t ghost_mask_threshold(int32_t strength)
{
    if (strength >= 70)
        return 15;
    return static_cast<int32_t>(static_cast<double>(strength) * 0.6 - 27.0);
}

int32_t ghost_mask_auto(const float* params, int32_t n, int32_t width, int32_t height, int32_t spp, int32_t bits,
                        float exposureMode, int32_t channelOrder, float* exposures, const void* photos,
                        unsigned char* mask)
{
    return ghost_mask_auto_threaded(engine_processor_count(), params, n, width, height, spp, bits, exposureMode,
                                    channelOrder, exposures, photos, mask);
}

int32_t ghost_mask_auto_threaded(int32_t nThreads, const float* params, int32_t n, int32_t width, int32_t height,
                                 int32_t spp, int32_t bits, float exposureMode, int32_t channelOrder,
                                 float* exposures, const void* photos, unsigned char* mask)
{
    // Arguments.
    if (params == nullptr || mask == nullptr || width < 0 || height < 0)
        return -1;
    if (n >= 1 && (exposures == nullptr || photos == nullptr || spp < 1))
        return -1;
    const int64_t pixels = int64_t{width} * height;
    // The result counts bits in 32 bits.
    if (pixels > int64_t{std::numeric_limits<int32_t>::max()} - 7)
        return -1;
    if (n >= 1) {
        if (!checked_size_product({n, width, height, spp, bits == 16 ? 2 : 1}) ||
            int64_t{width} * spp > std::numeric_limits<int32_t>::max())
            return -1;
    }
    if (bits != 8 && bits != 16)
        return -2;
    if (pixels == 0)
        return 0;
    nThreads = std::clamp<int32_t>(nThreads, 1, kMaxEngineThreads);
    const int32_t strength = truncate_to_int(params[0]);
    const int32_t photoCount = std::max(n, 0);
    const auto count = static_cast<size_t>(std::max(photoCount, 1));

    // The pyramid the marks are smoothed on; a level is only reduced while
    // both its sides are at least 2.
    int32_t depth = pyramid_reductions(width, height, ghost_mask_reduction_depth(width, height));
    const PyramidLevels levels = pyramid_levels(width, height, depth + 1);
    const size_t pyramidBytes = static_cast<size_t>(levels.total());

    // Scratch. Without room for the pyramid the marks are thresholded as they
    // are; without room for the growing copy they are not grown.
    auto keys = scratch_alloc<int32_t>(count);
    auto orderKeys = scratch_alloc<int32_t>(count);
    auto estimated = scratch_alloc<float>(count);
    auto order = scratch_alloc<int32_t>(count);
    auto low = scratch_alloc<int32_t>(count);
    auto high = scratch_alloc<int32_t>(count);
    auto lowAt = scratch_alloc<int32_t>(count);
    auto highAt = scratch_alloc<int32_t>(count);
    auto ratio = scratch_alloc<float>(count);
    auto photoAt = scratch_alloc<const unsigned char*>(count);
    if (!keys || !orderKeys || !estimated || !order || !low || !high || !lowAt || !highAt || !ratio || !photoAt)
        return -4;
    auto bytes = large_block<unsigned char>(pyramidBytes, false);
    bool pyramid = static_cast<bool>(bytes);
    if (!pyramid) {
        bytes = scratch_alloc<unsigned char>(static_cast<size_t>(pixels));
        if (!bytes)
            return -4;
        depth = 0;
    }
    const size_t coarseSize = static_cast<size_t>(levels.w[depth]) * static_cast<size_t>(levels.h[depth]);
    auto growCopy = pyramid ? scratch_alloc<unsigned char>(coarseSize) : Scratch<unsigned char>();

    unsigned char* level0 = bytes.get();
    if (photoCount < 1) {
        // Nothing to compare: a uniform field, all marked only for a
        // negative strength.
        std::memset(level0, strength < 0 ? 255 : 0, static_cast<size_t>(pixels));
    } else {
        // Keys and bounds of every photo, in input order.
        if (photo_luminance_keys(photoCount, width, height, width * spp, spp, bits, photos, keys.get()) < 0)
            return -1;
        const bool estimate = exposureMode > -0.5f || !exposures_usable(photoCount, exposures);
        if (estimate) {
            // Estimated from the keys computed above; estimate_exposures
            // reorders its key array, so it gets a copy.
            std::memcpy(orderKeys.get(), keys.get(), count * sizeof(int32_t));
            const float step = exposureMode > -0.5f ? exposureMode : 0.0f;
            const int32_t done = estimate_exposures(0, photoCount, orderKeys.get(), estimated.get(), step);
            if (done < 0)
                return done;
            if (!exposures_usable(photoCount, estimated.get()))
                return -1;
        } else {
            std::memcpy(estimated.get(), exposures, count * sizeof(float));
        }
        const float* e = estimated.get();
        for (int32_t k = 0; k < photoCount; ++k)
            bounds_of_key(keys[k], &low[k], &high[k]);
        sort_indices_ascending(photoCount, e, order.get());
        const auto* stack = static_cast<const unsigned char*>(photos);
        const size_t photoBytes = static_cast<size_t>(pixels) * static_cast<size_t>(spp) *
                                  static_cast<size_t>(bits / 8);
        for (int32_t m = 0; m < photoCount; ++m) {
            const auto i = static_cast<size_t>(order[m]);
            photoAt[m] = stack + i * photoBytes;
            // The bounds travel with the photo being compared, so the order
            // the photos arrive in cannot change the mask.
            lowAt[m] = low[i];
            highAt[m] = high[i];
            if (m + 1 < photoCount)
                ratio[m] = static_cast<float>(
                    std::pow(static_cast<double>(e[order[m + 1]] / e[order[m]]), kInverseGamma));
        }
        if (estimate)
            std::memcpy(exposures, e, count * sizeof(float));

        ComparePlan plan{};
        plan.n = photoCount;
        plan.width = width;
        plan.spp = spp;
        plan.strength = strength;
        plan.rOff = channelOrder != 0 ? static_cast<size_t>(spp - 1) : 0;
        plan.gOff = static_cast<size_t>((spp - 1) / 2);
        plan.bOff = channelOrder != 0 ? 0 : static_cast<size_t>(spp - 1);
        plan.photo = photoAt.get();
        plan.low = lowAt.get();
        plan.high = highAt.get();
        plan.ratio = ratio.get();
        plan.bytes = level0;
        CompareArgs args{};
        args.plan = &plan;
        parallel_for(0, height, engine_thread_count(nThreads, height, width),
                     bits == 16 ? compare_worker<uint16_t> : compare_worker<uint8_t>, &args, sizeof args);
    }

    // Smooth at a coarse level, grow there, and bring the marks back.
    if (pyramid && depth > 0)
        build_gaussian_pyramid(depth, width, height, kMarkBits, kNoWrap, bytes.get());
    if (pyramid && growCopy) {
        unsigned char* coarse = bytes.get() + levels.off[depth];
        grow_marks(coarse, growCopy.get(), levels.w[depth], levels.h[depth], false);
        grow_marks(coarse, growCopy.get(), levels.w[depth], levels.h[depth], true);
    }
    if (pyramid) {
        for (int32_t l = depth; l >= 1; --l)
            pyramid_expand8(levels.w[l - 1], levels.h[l - 1], levels.w[l], levels.h[l], kNoWrap,
                            bytes.get() + levels.off[l], bytes.get() + levels.off[l - 1]);
    }

    // Threshold into the caller's bit plane.
    const int64_t maskBytes = (pixels + 7) / 8;
    PackArgs pack{};
    pack.level0 = level0;
    pack.pixels = pixels;
    pack.threshold = ghost_mask_threshold(strength);
    pack.mask = mask;
    parallel_for(0, static_cast<int>(maskBytes), engine_thread_count(nThreads, maskBytes, 8), pack_worker, &pack,
                 sizeof pack);
    return static_cast<int32_t>(maskBytes * 8);
}

} // namespace tv
