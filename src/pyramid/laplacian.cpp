#include "pyramid/laplacian.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cstdint>

namespace tv {

namespace {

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

} // namespace

int32_t accumulate_laplacian_level_threaded(int32_t nThreads, const LevelStep& step, int32_t accBits,
                                            int32_t weightBits, const uint16_t* level, const uint16_t* next,
                                            const void* weights, uint16_t* acc)
{
    if (accBits != 16)
        return -16;
    const int32_t w = step.w, h = step.h;
    if (weightBits == 8) {
        const float inv = 1.0f / 256.0f;
        parallel_for_bands(engine_thread_count(nThreads, h, w), h, [&](int32_t a, int32_t b) {
            accumulate_level_rows(step, level, next, static_cast<const uint8_t*>(weights), inv, acc, a, b);
        });
    } else if (weightBits == 16) {
        const float inv = 1.0f / 65536.0f;
        parallel_for_bands(engine_thread_count(nThreads, h, w), h, [&](int32_t a, int32_t b) {
            accumulate_level_rows(step, level, next, static_cast<const uint16_t*>(weights), inv, acc, a, b);
        });
    }
    return h;
}

int32_t accumulate_laplacian_level(int32_t w, int32_t h, int32_t wn, int32_t hn, int32_t spp, int32_t accBits,
                                   int32_t weightBits, const uint16_t* level, const uint16_t* next, const void* weights,
                                   uint16_t* accumulator, int32_t wrap)
{
    return accumulate_laplacian_level_threaded(1, LevelStep{w, h, wn, hn, spp, wrap}, accBits, weightBits, level,
                                               next, weights, accumulator);
}

} // namespace tv
