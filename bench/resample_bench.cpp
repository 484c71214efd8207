// Resampling a 24-megapixel 8-bit RGB photo (6000 x 4000) to the Step 2
// preview size and to a preset thumbnail, as the workflow does on the main
// thread while the user waits. Arg 0: thread count (0 = the engine's count).
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace tv;

namespace {

constexpr int kSrcW = 6000, kSrcH = 4000;

const std::vector<uint8_t>& photo()
{
    static const std::vector<uint8_t> p = [] {
        std::vector<uint8_t> v(size_t{kSrcW} * kSrcH * 3);
        std::mt19937 rng(24);
        for (auto& s : v)
            s = static_cast<uint8_t>(rng() >> 24);
        return v;
    }();
    return p;
}

void run(benchmark::State& state, int dstW, int dstH)
{
    const auto& src = photo();
    std::vector<uint8_t> dst(size_t{static_cast<size_t>(dstW)} * dstH * 3);
    const int threads = state.range(0) == 0 ? engine_processor_count() : static_cast<int>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(resample_bilinear_threads(kSrcW, kSrcH, kSrcW * 3, dstW, dstH, dstW * 3, 3,
                                                           kResampleU8, src.data(), dst.data(), threads));
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
    state.SetItemsProcessed(state.iterations() * int64_t{dstW} * dstH);
}

void BM_Resample24MpToPreview(benchmark::State& state) { run(state, 1800, 1200); }
void BM_Resample24MpToThumbnail(benchmark::State& state) { run(state, 120, 80); }

} // namespace

BENCHMARK(BM_Resample24MpToPreview)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Resample24MpToThumbnail)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
