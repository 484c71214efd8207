// parallel_for over a trivial row pass on a 24-megapixel 16-bit RGB image:
// the cost of creating and joining the threads of one call against a pass
// that is all memory traffic, for 1, 2, 4 and 8 threads.
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace tv;

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000; // 24 MP
constexpr int kSpp = 3;

struct RowPassArgs {
    ParallelForArgs header;
    uint16_t* pixels;
    size_t rowSamples;
    uint16_t add;
};

void* add_to_rows(void* p)
{
    const auto* a = static_cast<const RowPassArgs*>(p);
    for (int y = a->header.start; y < a->header.end; ++y) {
        uint16_t* row = a->pixels + static_cast<size_t>(y) * a->rowSamples;
        for (size_t i = 0; i < a->rowSamples; ++i)
            row[i] = static_cast<uint16_t>(row[i] + a->add); // wraps: only the traffic matters
    }
    return nullptr;
}

void BM_ParallelForRowPass24MP(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    static std::vector<uint16_t> image(static_cast<size_t>(kWidth) * kHeight * kSpp, 1000);
    RowPassArgs args{{}, image.data(), static_cast<size_t>(kWidth) * kSpp, 1};
    for (auto _ : state) {
        parallel_for(0, kHeight, threads, add_to_rows, &args, sizeof args);
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
    state.counters["pixels/s"] = benchmark::Counter(
        static_cast<double>(kWidth) * kHeight, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ParallelForRowPass24MP)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
