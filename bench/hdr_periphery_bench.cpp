// The clean-up passes of a merged HDR image at 24 megapixels (6000 x 4000)
// and at preview size: chromatic-aberration reduction and HDR noise
// reduction (strength 120, both passes), on every processor and on one.
// The image is a merged bracket of the test scene, merged at a quarter of
// the size and enlarged by pixel repetition. Reports pixels per second.
#include "merge/merge.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

using namespace tv;

namespace {

const std::vector<uint8_t>& merged(int width, int height)
{
    static std::map<std::pair<int, int>, std::unique_ptr<std::vector<uint8_t>>> cache;
    auto& slot = cache[{width, height}];
    if (slot)
        return *slot;
    const int factor = width >= 4000 ? 4 : 1;
    const int w = width / factor, h = height / factor;
    const std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    tvkit::BracketOptions options;
    options.noise_sigma = 2.0f;
    const auto stack = tvkit::pack_photos(tvkit::render_bracket(tvkit::make_scene(w, h), exposures, options));
    std::vector<uint8_t> small(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    std::vector<float> curve(256), given = exposures;
    float stats[3];
    merge_exposures_rgbe(nullptr, 0, 3, w, h, 3, -1.0f, 8, 0, curve.data(), given.data(), stack.data(), stats,
                         small.data());
    slot = std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int plane = 0; plane < 4; ++plane)
            for (int x = 0; x < width; ++x)
                (*slot)[static_cast<size_t>(y) * 4 * static_cast<size_t>(width) + static_cast<size_t>(plane * width + x)] =
                    small[static_cast<size_t>(y / factor) * 4 * static_cast<size_t>(w) + static_cast<size_t>(plane * w + x / factor)];
    return *slot;
}

int threads_of(const benchmark::State& state)
{
    return state.range(2) == 0 ? engine_processor_count() : static_cast<int>(state.range(2));
}

// Args: width, height, threads (0 = every processor).
void chromatic_aberration(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto& image = merged(w, h);
    std::vector<uint8_t> out(image.size());
    for (auto _ : state) {
        const int32_t r = reduce_chromatic_aberration_threaded(threads_of(state), w, h, 4 * w, 32, nullptr,
                                                               image.data(), 0, out.data());
        if (r != 1)
            state.SkipWithError("reduce_chromatic_aberration failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate);
}

void hdr_noise(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto& image = merged(w, h);
    std::vector<uint8_t> out(image.size());
    for (auto _ : state) {
        const int32_t r =
            reduce_hdr_noise_threaded(threads_of(state), 120, w, h, 4 * w, 3, 32, image.data(), out.data());
        if (r != h)
            state.SkipWithError("reduce_hdr_noise failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

// Preview size and 24 megapixels, on every processor and on one.
void sizes(benchmark::internal::Benchmark* b)
{
    for (const auto& size : {std::pair{1500, 1000}, std::pair{6000, 4000}})
        for (int threads : {0, 1})
            b->Args({size.first, size.second, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(chromatic_aberration)->Apply(sizes);
BENCHMARK(hdr_noise)->Apply(sizes);
