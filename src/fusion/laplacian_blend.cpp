#include "fusion/laplacian_blend.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "pyramid/pyramid.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>

namespace tv {

namespace {

constexpr int32_t kDetailOffset = 32767;
constexpr int32_t kMax15 = 32767;
// Details stored in 16 bits with the offset run from -32767 to 32768.
constexpr int32_t kDetailValues = 65536;

// g = exp(-4.656897e-7 d^2) of the gain, its argument rounded to single
// precision; |d| <= 32768, so d^2 fits in 32 bits.
float detail_gain_factor(int32_t d)
{
    const float arg = static_cast<float>(static_cast<double>(d * d) * -4.656897e-7);
    return static_cast<float>(std::exp(static_cast<double>(arg)));
}

// The gained detail from g; v = float(level gain x 0.2) > 0.
int32_t gained_detail(int32_t d, float v, float g, int32_t variant, int32_t level, int32_t L)
{
    if (variant >= 1 && variant <= 7)
        g = collapse_gain_variant(variant, level, L, g);
    const float fd = static_cast<float>(d);
    const float gained = fd * v * g + fd;
    // Bounded by the rebuilt range anyway; held inside 32 bits so that an
    // absurd gain from a preset cannot make the conversion undefined. An
    // infinite gain times a vanishing g is not a number, which std::clamp
    // lets through: the detail then stays as it was.
    if (!(gained == gained))
        return d;
    return static_cast<int32_t>(std::clamp(gained, -1.0e9f, 1.0e9f));
}

float level_v(float levelGain) { return static_cast<float>(static_cast<double>(levelGain) * 0.2); }

// The coarsest level of one photo: result += trunc(float(photo) x v) where
// that is positive. The merge's blend has a twin of this loop, but it adds
// in 16-bit wrapping arithmetic after clamping each term; here the sum is
// clamped. Every channel is added (for 1 and 3 channels, the only ones the
// engine passes, this is what adding "channel 0 unless spp is 3" gives; for
// other counts adding channel 0 alone would leave the coarse image of the
// others black).
// With `fresh` the result is taken to hold 0 and is only written.
template <class TW>
void add_coarsest(uint64_t pixels, int32_t spp, const uint16_t* photo, const TW* weights, float invScale,
                  bool fresh, uint16_t* result)
{
    const uint64_t n = static_cast<uint64_t>(spp);
    for (uint64_t p = 0; p < pixels; ++p) {
        const float v = static_cast<float>(weights[p]) * invScale;
        for (uint64_t c = 0; c < n; ++c) {
            const uint64_t s = p * n + c;
            const int32_t add = static_cast<int32_t>(static_cast<float>(photo[s]) * v);
            const int32_t was = fresh ? 0 : int32_t{result[s]};
            if (add > 0)
                result[s] = static_cast<uint16_t>(std::min(was + add, 65535));
            else if (fresh)
                result[s] = 0;
        }
    }
}

// Levels 0..L can be built from a w x h level 0: L reductions, each of a
// level with sides of at least 2, and L + 1 levels in the geometry table.
bool pyramid_depth_valid(int32_t L, int32_t w, int32_t h)
{
    return L >= 0 && L < kMaxPyramidLevels && pyramid_reductions(w, h, L) == L;
}

template <class TO>
void write_output_rows(int32_t w, int32_t spp, int32_t rowLength, int32_t channelOrder, const uint16_t* level0,
                       int32_t row0, int32_t row1, TO* output)
{
    const int64_t n = spp;
    const int64_t first = 0;
    const int64_t last = n - 1;
    if (channelOrder == 0) {
        // Samples in their order: one plain loop a row.
        for (int32_t y = row0; y < row1; ++y) {
            const uint16_t* in = level0 + int64_t{y} * w * n;
            TO* out = output + int64_t{y} * rowLength;
            for (int64_t s = 0; s < int64_t{w} * n; ++s) {
                const int32_t v = std::min<int32_t>(in[s], kMax15);
                if constexpr (sizeof(TO) == 1)
                    out[s] = static_cast<TO>(v >> 7);
                else
                    out[s] = static_cast<TO>(v * 2);
            }
        }
        return;
    }
    for (int32_t y = row0; y < row1; ++y) {
        const uint16_t* in = level0 + int64_t{y} * w * n;
        TO* out = output + int64_t{y} * rowLength;
        for (int64_t x = 0; x < w; ++x, in += n, out += n) {
            for (int64_t c = 0; c < n; ++c) {
                int64_t from = c;
                if (channelOrder != 0 && c == first)
                    from = last;
                else if (channelOrder != 0 && c == last)
                    from = first;
                // The collapse clamps every rebuilt value to 15 bits; an
                // unreduced level 0 (rounded weights adding up to a hair over
                // full scale) may reach 32768, which would wrap to 0.
                const int32_t v = std::min<int32_t>(in[from], kMax15);
                if constexpr (sizeof(TO) == 1)
                    out[c] = static_cast<TO>(v >> 7);
                else
                    out[c] = static_cast<TO>(v * 2);
            }
        }
    }
}

// One level of the collapse: level `level` of L rebuilt from its details
// and the rebuilt next level.
struct CollapseLevel {
    int32_t level = 0;
    int32_t L = 0;
    const MethodParams* settings = nullptr; // slot 8 the level's gain, slot 13 the variant
    LevelStep step;
    const float* gTable = nullptr;  // detail_gain_factor of every stored detail (index d + 32767),
                                    // or null to evaluate it sample by sample; the values are the same
    const int32_t* gained = nullptr; // the gained detail of every stored value at this level (null:
                                     // worked out sample by sample, from gTable when there is one)
    const uint16_t* detail = nullptr; // the level's stored details
    uint16_t* fine = nullptr;         // where the rebuilt level goes (the same buffer in place)
    const uint16_t* coarse = nullptr; // the rebuilt next level
};

// The output is written with level 0 when its pixels are given.
int32_t collapse_level_impl(int32_t nThreads, const CollapseLevel& c, const CollapseOutput& out)
{
    const int32_t level = c.level, L = c.L, wl = c.step.w, hl = c.step.h, spp = c.step.spp;
    const float* gTable = c.gTable;
    const int32_t* gained = c.gained;
    const uint16_t* detail = c.detail;
    uint16_t* fine = c.fine;
    const float v = level_v(c.settings->slot[kFusionSharpnessSlot]);
    const bool gain = v > 0.0f;
    const int32_t variant = collapse_gain_variant_of(c.settings->slot[kFusionGainVariantSlot]);
    const auto rebuild = [&](int64_t s, int32_t e) {
        const uint16_t stored = detail[s];
        int32_t d = int32_t{stored} - kDetailOffset;
        if (gained != nullptr) {
            d = gained[stored];
        } else if (gain) {
            const float g = gTable != nullptr ? gTable[stored] : detail_gain_factor(d);
            d = gained_detail(d, v, g, variant, level, L);
        }
        fine[s] = static_cast<uint16_t>(std::clamp<int64_t>(int64_t{d} + e, 0, kMax15));
    };
    const int threads = engine_thread_count(nThreads, hl, wl);
    // The expansion a row at a time (vector code); sample by sample when
    // the rows' scratch cannot be had.
    const int64_t perThread = expand_row_scratch_size(wl, spp);
    Scratch<int32_t> scratch = scratch_alloc<int32_t>(static_cast<size_t>(threads * perThread));
    parallel_for_bands(threads, hl, [&](int band, int32_t a, int32_t b) {
        if (scratch) {
            const ExpandRowScratch rows = expand_row_scratch(wl, spp, scratch.get() + band * perThread);
            const int64_t rowSamples = int64_t{wl} * spp;
            for (int32_t y = a; y < b; ++y) {
                expand_row(wl, c.step.wn, c.step.hn, spp, c.step.wrap, c.coarse, y, rows);
                const int64_t s0 = int64_t{y} * rowSamples;
                if (gained != nullptr) {
                    for (int64_t s = 0; s < rowSamples; ++s)
                        fine[s0 + s] = static_cast<uint16_t>(
                            std::clamp<int64_t>(int64_t{gained[detail[s0 + s]]} + rows.pred[s], 0, kMax15));
                } else {
                    for (int64_t s = 0; s < rowSamples; ++s)
                        rebuild(s0 + s, rows.pred[s]);
                }
            }
        } else {
            for_each_expanded_sample(wl, c.step.wn, c.step.hn, spp, c.step.wrap, c.coarse, a, b,
                                     [&](int64_t s, int64_t, int32_t e) { rebuild(s, e); });
        }
        if (level == 0 && out.pixels != nullptr) {
            if (out.bits == 8)
                write_output_rows(wl, spp, out.rowLength, out.channelOrder, fine, a, b,
                                  static_cast<uint8_t*>(out.pixels));
            else
                write_output_rows(wl, spp, out.rowLength, out.channelOrder, fine, a, b,
                                  static_cast<uint16_t*>(out.pixels));
        }
    });
    return hl;
}

// accumulate_level_laplacian on threads. Offsets in samples: weightOffset
// in the weight pyramid, fineOffset and coarseOffset in the photo pyramid
// (the result level lies at fineOffset too).
int32_t accumulate_level_laplacian_threaded(int32_t nThreads, const LevelStep& step, int32_t weightBits,
                                            uint64_t weightOffset, uint64_t fineOffset, uint64_t coarseOffset,
                                            const void* weightPyramid, const uint16_t* photoPyramid,
                                            uint16_t* resultPyramid, bool fresh = false)
{
    if (weightBits != 8 && weightBits != 16)
        return -2;
    assert(step.wn == pyramid_half(step.w) && step.hn == pyramid_half(step.h));
    assert(weightPyramid != nullptr && photoPyramid != nullptr && resultPyramid != nullptr);
    const auto* weights =
        static_cast<const unsigned char*>(weightPyramid) + weightOffset * static_cast<uint64_t>(weightBits / 8);
    return accumulate_laplacian_level_onto_threaded(nThreads, step, 16, weightBits, photoPyramid + fineOffset,
                                                    photoPyramid + coarseOffset, weights, fresh ? kDetailOffset : -1,
                                                    resultPyramid + fineOffset);
}

int32_t accumulate_weighted_laplacian_impl(int32_t nThreads, int32_t L, int32_t w, int32_t h, int32_t spp,
                                           int32_t pyramidBits, int32_t weightBits, int32_t wrap,
                                           const void* weightPyramid, uint16_t* photoPyramid,
                                           uint16_t* resultPyramid, bool fresh)
{
    if (weightPyramid == nullptr)
        return -1;
    if (photoPyramid == nullptr || resultPyramid == nullptr || spp < 1 || !pyramid_depth_valid(L, w, h))
        return -1;
    if (pyramidBits != 16)
        return -16;
    if (weightBits != 8 && weightBits != 16)
        return -2;

    const PyramidLevels lt = pyramid_levels(w, h, L + 1);
    const uint64_t n = static_cast<uint64_t>(spp);
    for (int32_t l = 0; l < L; ++l) {
        const LevelStep step = level_step(lt, l, spp, wrap);
        pyramid_reduce_threaded(nThreads, step, 16, lt.off[l] * n, lt.off[l + 1] * n, photoPyramid);
        accumulate_level_laplacian_threaded(nThreads, step, weightBits, lt.off[l], lt.off[l] * n, lt.off[l + 1] * n,
                                            weightPyramid, photoPyramid, resultPyramid, fresh);
    }
    const uint64_t pixels = lt.elements(L);
    const uint64_t at = lt.off[L];
    if (weightBits == 8)
        add_coarsest(pixels, spp, photoPyramid + at * n, static_cast<const uint8_t*>(weightPyramid) + at,
                     1.0f / 256.0f, fresh, resultPyramid + at * n);
    else
        add_coarsest(pixels, spp, photoPyramid + at * n, static_cast<const uint16_t*>(weightPyramid) + at,
                     1.0f / 65536.0f, fresh, resultPyramid + at * n);
    return static_cast<int32_t>(std::min<uint64_t>(pixels * n, INT32_MAX));
}

} // namespace

int32_t accumulate_level_laplacian(int32_t wl, int32_t hl, int32_t wn, int32_t hn, int32_t spp, int32_t weightBits,
                                   int32_t wrap, uint64_t weightOffset, uint64_t fineOffset, uint64_t coarseOffset,
                                   const void* weightPyramid, const uint16_t* photoPyramid, uint16_t* resultPyramid)
{
    return accumulate_level_laplacian_threaded(1, LevelStep{wl, hl, wn, hn, spp, wrap}, weightBits, weightOffset,
                                               fineOffset, coarseOffset, weightPyramid, photoPyramid, resultPyramid);
}

int32_t accumulate_weighted_laplacian_threaded(int32_t nThreads, int32_t L, int32_t w, int32_t h, int32_t spp,
                                               int32_t pyramidBits, int32_t weightBits, int32_t wrap,
                                               const void* weightPyramid, uint16_t* photoPyramid,
                                               uint16_t* resultPyramid)
{
    return accumulate_weighted_laplacian_impl(nThreads, L, w, h, spp, pyramidBits, weightBits, wrap, weightPyramid,
                                              photoPyramid, resultPyramid, false);
}

int32_t accumulate_weighted_laplacian_first_threaded(int32_t nThreads, int32_t L, int32_t w, int32_t h, int32_t spp,
                                                     int32_t pyramidBits, int32_t weightBits, int32_t wrap,
                                                     const void* weightPyramid, uint16_t* photoPyramid,
                                                     uint16_t* resultPyramid)
{
    return accumulate_weighted_laplacian_impl(nThreads, L, w, h, spp, pyramidBits, weightBits, wrap, weightPyramid,
                                              photoPyramid, resultPyramid, true);
}

int32_t accumulate_weighted_laplacian(int32_t L, int32_t w, int32_t h, int32_t spp, int32_t pyramidBits,
                                      int32_t weightBits, int32_t wrap, const void* weightPyramid,
                                      uint16_t* photoPyramid, uint16_t* resultPyramid)
{
    return accumulate_weighted_laplacian_threaded(1, L, w, h, spp, pyramidBits, weightBits, wrap, weightPyramid,
                                                  photoPyramid, resultPyramid);
}

float collapse_level_gain(float s8, int32_t level, int32_t L)
{
    if (!(s8 > 5.0f))
        return s8;
    const int32_t half = L / 2;
    // With fewer than 2 levels there is no schedule: 1 / (L/2) would be a
    // division by zero, and the gain would silently vanish as NaN.
    if (half < 1)
        return s8;
    const float b = static_cast<float>(static_cast<double>(s8) * 0.08 - 0.4);
    const float u = static_cast<float>(level) * static_cast<float>(1.0 / half);
    const double bd = b;
    const double ud = u;
    if (level > half)
        return static_cast<float>(1.0 / ((ud - 1.0) * bd + 1.0)) * s8;
    return static_cast<float>((1.0 - ud) * bd + 1.0) * s8;
}

float collapse_gain_variant(int32_t variant, int32_t level, int32_t L, float g)
{
    const int32_t m = L / 2;
    float R = g;
    if (level >= 3 * L / 4)
        R = static_cast<float>(1.5 * static_cast<double>(g));
    else if (level > L / 4 && level < m)
        R = static_cast<float>(1.25 * static_cast<double>(g));
    const float lifted = static_cast<float>(1.4 * static_cast<double>(g));
    const bool fine = level < m;
    switch (variant) {
    case 1: return fine ? g : 0.0f;
    case 2: return fine ? g : 0.2f;
    case 3: return fine ? lifted : 0.0f;
    case 4: return fine ? lifted : 0.2f;
    case 5: return fine || level >= 7 * L / 8 ? R : 0.0f;
    case 6: return fine || level >= 7 * L / 8 ? R : std::min(g, 0.15f);
    case 7: return fine || level >= 13 * L / 16 ? R : std::min(g, 0.15f);
    default: return g;
    }
}

int32_t collapse_gain_variant_of(float slot13)
{
    const float t = slot13 + 0.5f;
    // Tested as a float first: not-a-number and huge values from a preset
    // must not reach the integer conversion.
    return t >= 1.0f && t < 8.0f ? static_cast<int32_t>(t) : 0;
}

int32_t collapse_detail(int32_t d, float levelGain, int32_t variant, int32_t level, int32_t L)
{
    const float v = level_v(levelGain);
    if (!(v > 0.0f))
        return d;
    return gained_detail(d, v, detail_gain_factor(d), variant, level, L);
}

int32_t collapse_pyramid_level(int32_t level, int32_t L, const MethodParams* settings, int32_t wl, int32_t hl,
                               int32_t wn, int32_t hn, int32_t spp, int32_t outBits, int32_t rowLength,
                               int32_t channelOrder, int32_t pyramidBits, int32_t wrap, uint64_t fineOffset,
                               uint64_t coarseOffset, uint16_t* resultPyramid, void* output)
{
    if (pyramidBits != 16)
        return -16;
    if (outBits != 8 && outBits != 16)
        return -2;
    if (hl <= 0)
        return 0;
    assert(settings != nullptr && resultPyramid != nullptr && spp >= 1);
    assert(wn == pyramid_half(wl) && hn == pyramid_half(hl));
    assert(level != 0 || output == nullptr || rowLength >= wl * spp);
    CollapseLevel c;
    c.level = level;
    c.L = L;
    c.settings = settings;
    c.step = LevelStep{wl, hl, wn, hn, spp, wrap};
    c.detail = resultPyramid + fineOffset;
    c.fine = resultPyramid + fineOffset;
    c.coarse = resultPyramid + coarseOffset;
    return collapse_level_impl(1, c, CollapseOutput{outBits, rowLength, channelOrder, output});
}

int32_t collapse_pyramid_threaded(int32_t nThreads, MethodParams* settings, int32_t L, int32_t w, int32_t h,
                                  int32_t spp, int32_t pyramidBits, int32_t wrap, uint16_t* resultPyramid,
                                  const CollapseOutput& out)
{
    return collapse_pyramid_into_threaded(nThreads, settings, L, w, h, spp, pyramidBits, wrap, resultPyramid,
                                          resultPyramid, out);
}

int32_t collapse_pyramid_into_threaded(int32_t nThreads, MethodParams* settings, int32_t L, int32_t w, int32_t h,
                                       int32_t spp, int32_t pyramidBits, int32_t wrap, const uint16_t* blended,
                                       uint16_t* rebuilt, const CollapseOutput& out)
{
    if (settings == nullptr || blended == nullptr || rebuilt == nullptr || spp < 1)
        return -1;
    if (pyramidBits != 16)
        return -16;
    if (out.bits != 8 && out.bits != 16)
        return -2;
    if (L <= 0)
        return 0;
    if (out.pixels == nullptr || !pyramid_depth_valid(L, w, h) || int64_t{out.rowLength} < int64_t{w} * spp)
        return -1;

    // The gain factor depends on the stored detail alone: one table of its
    // 65536 values replaces an exponential per sample (some 40 million of
    // them for a 10-megapixel photo). At a level the gained detail itself
    // depends on the stored detail alone: levels of more samples than the
    // table has entries take it from a table of the level (0.90 -> 0.48
    // billion instructions for a collapse at 1824 x 1216).
    Scratch<float> gTable = scratch_alloc<float>(kDetailValues);
    Scratch<int32_t> gained = scratch_alloc<int32_t>(kDetailValues);
    if (!gTable || !gained)
        return -4;
    // 65536 exponentials take 1.5 ms on one core: a third of a preset
    // thumbnail's budget, so they are spread like a pass of 65536 pixels.
    const int tableThreads = engine_thread_count(nThreads, kDetailValues, 1);
    parallel_for_bands(tableThreads, kDetailValues, [&](int32_t a, int32_t b) {
        for (int32_t u = a; u < b; ++u)
            gTable[static_cast<size_t>(u)] = detail_gain_factor(u - kDetailOffset);
    });

    const PyramidLevels lt = pyramid_levels(w, h, L + 1);
    const uint64_t n = static_cast<uint64_t>(spp);
    if (rebuilt != blended)
        std::copy(blended + lt.off[L] * n, blended + lt.total() * n, rebuilt + lt.off[L] * n);
    const float s8 = settings->slot[kFusionSharpnessSlot];
    const int32_t variant = collapse_gain_variant_of(settings->slot[kFusionGainVariantSlot]);
    for (int32_t l = L - 1; l >= 0; --l) {
        const float levelGain = collapse_level_gain(s8, l, L);
        settings->slot[kFusionSharpnessSlot] = levelGain;
        const float v = level_v(levelGain);
        const bool tabled = v > 0.0f && lt.elements(l) * n > static_cast<uint64_t>(kDetailValues);
        if (tabled)
            parallel_for_bands(tableThreads, kDetailValues, [&](int32_t a, int32_t b) {
                for (int32_t u = a; u < b; ++u)
                    gained[static_cast<size_t>(u)] =
                        gained_detail(u - kDetailOffset, v, gTable[static_cast<size_t>(u)], variant, l, L);
            });
        CollapseLevel c;
        c.level = l;
        c.L = L;
        c.settings = settings;
        c.step = level_step(lt, l, spp, wrap);
        c.gTable = gTable.get();
        c.gained = tabled ? gained.get() : nullptr;
        c.detail = blended + lt.off[l] * n;
        c.fine = rebuilt + lt.off[l] * n;
        c.coarse = rebuilt + lt.off[l + 1] * n;
        CollapseOutput levelOut = out;
        if (l != 0)
            levelOut.pixels = nullptr;
        collapse_level_impl(nThreads, c, levelOut);
    }
    return static_cast<int32_t>(std::min<uint64_t>(lt.off[1] * n, INT32_MAX));
}

int32_t photo_band_levels_threaded(int32_t nThreads, int32_t L, int32_t w, int32_t h, int32_t spp, int32_t wrap,
                                   uint16_t* photoPyramid, int16_t* bands)
{
    if (photoPyramid == nullptr || bands == nullptr || spp < 1 || !pyramid_depth_valid(L, w, h))
        return -1;
    const PyramidLevels lt = pyramid_levels(w, h, L + 1);
    const uint64_t n = static_cast<uint64_t>(spp);
    for (int32_t l = 0; l < L; ++l)
        pyramid_reduce_threaded(nThreads, level_step(lt, l, spp, wrap), 16, lt.off[l] * n, lt.off[l + 1] * n,
                                photoPyramid);
    for (int32_t l = 0; l < L; ++l) {
        const uint16_t* level = photoPyramid + lt.off[l] * n;
        int16_t* band = bands + lt.off[l] * n;
        const int threads = engine_thread_count(nThreads, lt.h[l], lt.w[l]);
        const int64_t perThread = expand_row_scratch_size(lt.w[l], spp);
        Scratch<int32_t> scratch = scratch_alloc<int32_t>(static_cast<size_t>(threads * perThread));
        const uint16_t* next = photoPyramid + lt.off[l + 1] * n;
        parallel_for_bands(threads, lt.h[l], [&](int index, int32_t a, int32_t b) {
            if (!scratch) {
                for_each_expanded_sample(lt.w[l], lt.w[l + 1], lt.h[l + 1], spp, wrap, next, a, b,
                                         [&](int64_t s, int64_t, int32_t pred) {
                                             band[s] = static_cast<int16_t>(int32_t{level[s]} - pred);
                                         });
                return;
            }
            const ExpandRowScratch rows = expand_row_scratch(lt.w[l], spp, scratch.get() + index * perThread);
            const int64_t rowSamples = int64_t{lt.w[l]} * spp;
            for (int32_t y = a; y < b; ++y) {
                expand_row(lt.w[l], lt.w[l + 1], lt.h[l + 1], spp, wrap, next, y, rows);
                const int64_t s0 = int64_t{y} * rowSamples;
                for (int64_t s = 0; s < rowSamples; ++s)
                    band[s0 + s] = static_cast<int16_t>(int32_t{level[s0 + s]} - rows.pred[s]);
            }
        });
    }
    std::copy(photoPyramid + lt.off[L] * n, photoPyramid + lt.total() * n, bands + lt.off[L] * n);
    return L;
}

namespace {

// The pyramids of a blend of n photos: their band levels and weight
// pyramids, and the result.
struct BandBlend {
    int32_t n = 0;
    const int16_t* const* bands = nullptr;
    const uint16_t* const* weights = nullptr;
    uint16_t* result = nullptr;
};

// Rows [a, b) of level l of the blend: acc and scale are rows of w x spp
// values. Each photo's weights are first spread to its samples, so that
// the sums run as one plain loop over the row, which the compiler
// vectorises (a third of the blend's instructions).
template <int NC>
void blend_band_rows(int32_t wl, int32_t spp, bool coarsest, uint64_t levelOffset, int32_t a, int32_t b,
                     const BandBlend& blend, int32_t* __restrict acc, float* __restrict scale)
{
    const int32_t n = blend.n;
    const int16_t* const* bands = blend.bands;
    const uint16_t* const* weights = blend.weights;
    uint16_t* result = blend.result;
    const int64_t c = NC > 0 ? NC : spp;
    const int64_t rowSamples = int64_t{wl} * c;
    constexpr float kInvScale = 1.0f / 65536.0f;
    for (int32_t y = a; y < b; ++y) {
        const uint64_t pixel0 = levelOffset + static_cast<uint64_t>(y) * static_cast<uint64_t>(wl);
        const uint64_t sample0 = pixel0 * static_cast<uint64_t>(c);
        std::fill(acc, acc + rowSamples, coarsest ? 0 : kDetailOffset);
        for (int32_t k = n - 1; k >= 0; --k) {
            const uint16_t* wrow = weights[k] + pixel0;
            const int16_t* __restrict drow = bands[k] + sample0;
            for (int64_t x = 0; x < wl; ++x) {
                const float v = static_cast<float>(wrow[x]) * kInvScale;
                for (int64_t ch = 0; ch < c; ++ch)
                    scale[x * c + ch] = v;
            }
            if (coarsest) {
                for (int64_t s = 0; s < rowSamples; ++s) {
                    const int32_t add = static_cast<int32_t>(static_cast<float>(drow[s]) * scale[s]);
                    acc[s] = add > 0 ? std::min(acc[s] + add, 65535) : acc[s];
                }
            } else {
                for (int64_t s = 0; s < rowSamples; ++s) {
                    const int32_t add = static_cast<int32_t>(static_cast<float>(drow[s]) * scale[s]);
                    acc[s] = std::clamp(acc[s] + add, 0, 65535);
                }
            }
        }
        uint16_t* out = result + sample0;
        for (int64_t s = 0; s < rowSamples; ++s)
            out[s] = static_cast<uint16_t>(acc[s]);
    }
}

} // namespace

int32_t blend_band_levels_threaded(int32_t nThreads, int32_t L, int32_t w, int32_t h, int32_t spp, int32_t n,
                                   const int16_t* const* bands, const uint16_t* const* weightPyramids,
                                   uint16_t* result)
{
    if (bands == nullptr || weightPyramids == nullptr || result == nullptr || spp < 1 || n < 1 ||
        !pyramid_depth_valid(L, w, h))
        return -1;
    const PyramidLevels lt = pyramid_levels(w, h, L + 1);
    const int threads = clamp_engine_threads(nThreads);
    // One row of sums and one of weights a thread.
    const size_t row = static_cast<size_t>(w) * static_cast<size_t>(spp);
    Scratch<int32_t> rows = scratch_alloc<int32_t>(static_cast<size_t>(threads) * row);
    Scratch<float> scales = scratch_alloc<float>(static_cast<size_t>(threads) * row);
    if (!rows || !scales)
        return -4;
    for (int32_t l = 0; l <= L; ++l) {
        const bool coarsest = l == L;
        parallel_for_bands(engine_thread_count(threads, lt.h[l], lt.w[l]), lt.h[l], [&](int band, int32_t a, int32_t b) {
            int32_t* acc = rows.get() + static_cast<size_t>(band) * row;
            float* scale = scales.get() + static_cast<size_t>(band) * row;
            const BandBlend blend{n, bands, weightPyramids, result};
            if (spp == 3)
                blend_band_rows<3>(lt.w[l], spp, coarsest, lt.off[l], a, b, blend, acc, scale);
            else
                blend_band_rows<0>(lt.w[l], spp, coarsest, lt.off[l], a, b, blend, acc, scale);
        });
    }
    return L;
}

int32_t write_level0_output(int32_t nThreads, int32_t w, int32_t h, int32_t spp, int32_t outBits, int32_t rowLength,
                            int32_t channelOrder, const uint16_t* level0, void* output)
{
    if (level0 == nullptr || output == nullptr || w < 1 || spp < 1 || int64_t{rowLength} < int64_t{w} * spp)
        return -1;
    if (outBits != 8 && outBits != 16)
        return -2;
    if (h <= 0)
        return 0;
    parallel_for_bands(engine_thread_count(nThreads, h, w), h, [&](int32_t a, int32_t b) {
        if (outBits == 8)
            write_output_rows(w, spp, rowLength, channelOrder, level0, a, b, static_cast<uint8_t*>(output));
        else
            write_output_rows(w, spp, rowLength, channelOrder, level0, a, b, static_cast<uint16_t*>(output));
    });
    return h;
}

int32_t collapse_pyramid(MethodParams* settings, int32_t L, int32_t w, int32_t h, int32_t spp, int32_t outBits,
                         int32_t pyramidBits, int32_t rowLength, int32_t channelOrder, int32_t wrap,
                         uint16_t* resultPyramid, void* output)
{
    return collapse_pyramid_threaded(1, settings, L, w, h, spp, pyramidBits, wrap, resultPyramid,
                                     CollapseOutput{outBits, rowLength, channelOrder, output});
}

} // namespace tv
