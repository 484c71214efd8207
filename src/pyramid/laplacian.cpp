/*
 * Adds the detail of a fine level, its samples minus the prediction expanded from the next coarser
 * level, to a 16-bit accumulator under one weight per pixel. The entry points all end in
 * accumulate_laplacian_level_onto_threaded, which picks the weight type and scale and hands over
 * to accumulate_level. That splits the rows into bands; in each band a row is predicted, its
 * weights are spread to the samples, and the products are summed. When the scratch rows cannot be
 * allocated, a sample-by-sample path gives the same values. Bands share the inputs read-only and
 * write separate accumulator rows.
 */
#include "pyramid/laplacian.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cstdint>

namespace tv {

namespace {

// Needs no scratch memory. The indices s and p count from the start of the level, so the pointers
// must be those of the whole level even when a band starts further down.
template <class TW>
void accumulate_level_rows(const LevelStep& step, const uint16_t* level, const uint16_t* next, const TW* weights,
                           float invScale, uint16_t* acc, int32_t row0, int32_t row1)
{
    for_each_expanded_sample(step.w, step.wn, step.hn, step.spp, step.wrap, next, row0, row1,
                             [&](int64_t s, int64_t p, int32_t pred) {
                                 acc[s] = accumulate_laplacian_sample(acc[s], level[s], pred,
                                                                      static_cast<float>(weights[p]) * invScale);
                             });
}

// One row of sums from the row's predictions and its weights spread to
// the samples: a plain loop, which the compiler vectorises.
inline void accumulate_row(int64_t samples, const uint16_t* __restrict level, const int32_t* __restrict pred,
                           const float* __restrict scale, uint16_t* __restrict acc)
{
    for (int64_t s = 0; s < samples; ++s) {
        // The cast truncates towards zero, so opposite details cancel: level 100, prediction 25
        // and scale 0.5 give 37.5 and add 37, while a difference of -75 adds -37.
        const int32_t add = static_cast<int32_t>(static_cast<float>(int32_t{level[s]} - pred[s]) * scale[s]);
        // Clamping has to come before the narrowing: 65530 + 37 is 65567, which would wrap to 31
        // instead of stopping at 65535.
        acc[s] = static_cast<uint16_t>(std::clamp(int32_t{acc[s]} + add, 0, 65535));
    }
}

// The same onto an accumulator that holds `start` everywhere, which is
// only written.
inline void accumulate_row_from(int64_t samples, const uint16_t* __restrict level, const int32_t* __restrict pred,
                                const float* __restrict scale, int32_t start, uint16_t* __restrict acc)
{
    for (int64_t s = 0; s < samples; ++s) {
        const int32_t add = static_cast<int32_t>(static_cast<float>(int32_t{level[s]} - pred[s]) * scale[s]);
        // acc is not read here, so its memory may be uninitialised; start 32767 with add -37
        // stores 32730.
        acc[s] = static_cast<uint16_t>(std::clamp(start + add, 0, 65535));
    }
}

// accumulate_level_rows a row at a time: visiting the samples one by one,
// with the phase and the neighbours' indices worked out in the inner loop,
// took some 40 % of a preset thumbnail's render.
template <int NC, class TW>
void accumulate_rows_by_row(const LevelStep& step, const uint16_t* level, const uint16_t* next, const TW* weights,
                            float invScale, uint16_t* acc, int32_t row0, int32_t row1, const ExpandRowScratch& rows,
                            float* scale, int32_t start)
{
    const int64_t n = NC > 0 ? NC : step.spp;
    const int64_t w = step.w;
    for (int32_t y = row0; y < row1; ++y) {
        expand_row(step.w, step.wn, step.hn, step.spp, step.wrap, next, y, rows);
        const int64_t s0 = int64_t{y} * w * n;
        // Weights advance by pixels, samples by pixels times channels: with w = 4, n = 3 and y = 2
        // the samples start at 24 and the weights at 8.
        const TW* wrow = weights + int64_t{y} * w;
        for (int64_t x = 0; x < w; ++x) {
            const float v = static_cast<float>(wrow[x]) * invScale;
            for (int64_t c = 0; c < n; ++c)
                scale[x * n + c] = v;
        }
        if (start < 0)
            accumulate_row(w * n, level + s0, rows.pred, scale, acc + s0);
        else
            accumulate_row_from(w * n, level + s0, rows.pred, scale, start, acc + s0);
    }
}

// start < 0: the accumulator is added to; else it is taken to hold `start`.
template <class TW>
void accumulate_level(int32_t nThreads, const LevelStep& step, const uint16_t* level, const uint16_t* next,
                      const TW* weights, float invScale, int32_t start, uint16_t* acc)
{
    const int32_t w = step.w, h = step.h;
    // This one count sizes both scratch buffers and is passed to parallel_for_bands; the two uses
    // must agree, since each band indexes its own slice.
    const int threads = engine_thread_count(nThreads, h, w);
    const int64_t perThread = expand_row_scratch_size(w, step.spp);
    const int64_t rowSamples = int64_t{w} * step.spp;
    Scratch<int32_t> scratch = scratch_alloc<int32_t>(static_cast<size_t>(threads * perThread));
    Scratch<float> scales = scratch_alloc<float>(static_cast<size_t>(threads * rowSamples));
    if (!scratch || !scales) {
        // Without room for the rows the samples are visited one by one.
        parallel_for_bands(threads, h, [&](int32_t a, int32_t b) {
            // The fallback adds to what acc holds, so each band must fill its own rows with start
            // before summing into them.
            if (start >= 0)
                std::fill(acc + int64_t{a} * rowSamples, acc + int64_t{b} * rowSamples, static_cast<uint16_t>(start));
            accumulate_level_rows(step, level, next, weights, invScale, acc, a, b);
        });
        return;
    }
    parallel_for_bands(threads, h, [&](int band, int32_t a, int32_t b) {
        const ExpandRowScratch rows = expand_row_scratch(w, step.spp, scratch.get() + band * perThread);
        float* scale = scales.get() + band * rowSamples;
        if (step.spp == 3)
            accumulate_rows_by_row<3>(step, level, next, weights, invScale, acc, a, b, rows, scale, start);
        else
            accumulate_rows_by_row<0>(step, level, next, weights, invScale, acc, a, b, rows, scale, start);
    });
}

} // namespace

int32_t accumulate_laplacian_level_threaded(int32_t nThreads, const LevelStep& step, int32_t accBits,
                                            int32_t weightBits, const uint16_t* level, const uint16_t* next,
                                            const void* weights, uint16_t* acc)
{
    return accumulate_laplacian_level_onto_threaded(nThreads, step, accBits, weightBits, level, next, weights, -1,
                                                    acc);
}

int32_t accumulate_laplacian_level_onto_threaded(int32_t nThreads, const LevelStep& step, int32_t accBits,
                                                 int32_t weightBits, const uint16_t* level, const uint16_t* next,
                                                 const void* weights, int32_t start, uint16_t* acc)
{
    if (accBits != 16)
        return -16;
    // Every negative start becomes -1, the mark for adding. The upper limit keeps the fallback's
    // cast to 16 bits from wrapping: 70000 would fill with 4464.
    start = start < 0 ? -1 : std::min(start, 65535);
    // The largest weight falls just short of one: 255 / 256 of a difference of 100 is 99.6, which
    // adds 99.
    if (weightBits == 8)
        accumulate_level(nThreads, step, level, next, static_cast<const uint8_t*>(weights), 1.0f / 256.0f, start,
                         acc);
    else if (weightBits == 16)
        accumulate_level(nThreads, step, level, next, static_cast<const uint16_t*>(weights), 1.0f / 65536.0f, start,
                         acc);
    return step.h;
}

int32_t accumulate_laplacian_level(int32_t w, int32_t h, int32_t wn, int32_t hn, int32_t spp, int32_t accBits,
                                   int32_t weightBits, const uint16_t* level, const uint16_t* next, const void* weights,
                                   uint16_t* accumulator, int32_t wrap)
{
    // The step is filled by position, so these values must follow the field order of LevelStep.
    return accumulate_laplacian_level_threaded(1, LevelStep{w, h, wn, hn, spp, wrap}, accBits, weightBits, level,
                                               next, weights, accumulator);
}

} // namespace tv
