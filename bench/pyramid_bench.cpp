// One pyramid reduction of a full-resolution level, as the merge and exposure
// fusion run it per photo. Reports source pixels per second.
#include "pyramid/pyramid.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace tv;

namespace {

template <class T>
void reduce_level(benchmark::State& state)
{
    const int32_t W = static_cast<int32_t>(state.range(0));
    const int32_t H = static_cast<int32_t>(state.range(1));
    const int32_t nc = static_cast<int32_t>(state.range(2));
    const int32_t w = W / 2 + W % 2;
    const int32_t h = H / 2 + H % 2;
    const size_t srcSamples = static_cast<size_t>(W) * static_cast<size_t>(H) * static_cast<size_t>(nc);
    const size_t dstSamples = static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(nc);
    std::vector<T> buffer(srcSamples + dstSamples);
    uint32_t seed = 12345;
    for (size_t i = 0; i < srcSamples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        if constexpr (sizeof(T) == 4)
            buffer[i] = static_cast<T>(seed >> 16) * 0.001f;
        else
            buffer[i] = static_cast<T>(seed >> 16);
    }
    const int32_t bits = sizeof(T) == 1 ? 8 : sizeof(T) == 2 ? 16 : 32;
    const int32_t wrap = static_cast<int32_t>(state.range(3));
    for (auto _ : state) {
        benchmark::DoNotOptimize(pyramid_reduce(W, H, w, h, nc, bits, wrap, 0, srcSamples, 0, buffer.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(W) * H);
    state.counters["src_pixels_per_s"] =
        benchmark::Counter(static_cast<double>(W) * H, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

// 24 megapixels (6000 x 4000): the merge's photo pyramids are 16-bit three
// channel, its weight pyramids one channel; preview size for comparison.
BENCHMARK_TEMPLATE(reduce_level, uint16_t)
    ->Args({6000, 4000, 3, 0})
    ->Args({6000, 4000, 3, 1})
    ->Args({6000, 4000, 1, 0})
    ->Args({1200, 800, 3, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(reduce_level, uint8_t)->Args({6000, 4000, 3, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(reduce_level, float)->Args({6000, 4000, 3, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
