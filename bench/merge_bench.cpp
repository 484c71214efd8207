// The plain exposure merge and the automatic ghost mask on three 8-bit
// photos (exposures 1/4, 1, 4) at 24 megapixels (6000 x 4000) and at preview
// size, on every processor and on one. Reports pixels per second and the
// process's peak resident memory (photos, output and scratch together).
#include "merge/merge.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

using namespace tv;

namespace {

struct Bracket {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> stack; // three photos packed
};

// The test scene rendered at a quarter of the size and enlarged by pixel
// repetition: the merge's cost does not depend on detail, and a 24 MP float
// scene would cost more memory than the merge itself.
const Bracket& bracket(int width, int height)
{
    static std::map<std::pair<int, int>, std::unique_ptr<Bracket>> cache;
    auto& slot = cache[{width, height}];
    if (slot)
        return *slot;
    const int factor = width >= 4000 ? 4 : 1;
    const int sw = width / factor, sh = height / factor;
    const auto photos = tvkit::render_bracket(tvkit::make_scene(sw, sh), {0.25f, 1.0f, 4.0f}, {});
    slot = std::make_unique<Bracket>();
    slot->width = width;
    slot->height = height;
    slot->stack = tvkit::pack_photos_enlarged8(photos, width, height, factor);
    return *slot;
}

int threads_of(const benchmark::State& state)
{
    return state.range(2) == 0 ? engine_processor_count() : static_cast<int>(state.range(2));
}

// Args: width, height, threads (0 = every processor), exposure mode (-1
// metadata exposures, 0 estimated).
void plain_merge(benchmark::State& state)
{
    const Bracket& b = bracket(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const float mode = static_cast<float>(state.range(3));
    std::vector<float> curve(256);
    std::vector<uint8_t> out(static_cast<size_t>(b.width) * static_cast<size_t>(b.height) * 4);
    float stats[3];
    for (auto _ : state) {
        float exposures[3] = {0.25f, 1.0f, 4.0f};
        const int32_t rc = merge_exposures_rgbe_threaded(threads_of(state), nullptr, 0,
                                                         PhotoStack{3, b.width, b.height, 3, 8, b.stack.data()}, mode,
                                                         0, curve.data(), exposures, stats, out.data());
        if (rc != b.height)
            state.SkipWithError("merge failed");
        benchmark::ClobberMemory();
    }
    state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(b.width) * b.height,
                                                        benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MB"] = tvkit::peak_rss_mb();
}

// Args: width, height, threads (0 = every processor).
void ghost_mask(benchmark::State& state)
{
    const Bracket& b = bracket(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<uint8_t> mask(static_cast<size_t>(b.width) * static_cast<size_t>(b.height) / 8 + 1);
    const float params[1] = {70.0f};
    for (auto _ : state) {
        float exposures[3] = {0.25f, 1.0f, 4.0f};
        std::fill(mask.begin(), mask.end(), 0);
        const int32_t rc = ghost_mask_auto_threaded(threads_of(state), params,
                                                    PhotoStack{3, b.width, b.height, 3, 8, b.stack.data()}, -1.0f, 0,
                                                    exposures, mask.data());
        if (rc < 0)
            state.SkipWithError("ghost mask failed");
        benchmark::ClobberMemory();
    }
    state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(b.width) * b.height,
                                                        benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MB"] = tvkit::peak_rss_mb();
}

} // namespace

BENCHMARK(plain_merge)
    ->Args({6000, 4000, 0, -1})
    ->Args({6000, 4000, 0, 0})
    ->Args({6000, 4000, 1, -1})
    ->Args({1200, 800, 0, -1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(ghost_mask)
    ->Args({6000, 4000, 0})
    ->Args({6000, 4000, 1})
    ->Args({1200, 800, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
