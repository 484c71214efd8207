// The automatic-deghosting merge of three 8-bit photos (exposures 1/4, 1, 4,
// a square standing in a different place in the darkest and the brightest
// photo) through MergeToHDR, at 24 megapixels (6000 x 4000) and at preview
// size; the ghost detector alone on one thread and on every processor; and
// the pyramid blend alone on 1, 2, 4 and 8 threads and on every processor.
// Reports pixels per second and the process's peak resident memory.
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

struct Bracket {
    int width = 0;
    int height = 0;
    ByteVector stack; // three photos packed
};

// Rendered at a quarter of the size and enlarged by pixel repetition: the
// merge's cost does not depend on detail, and a 24 MP float scene would cost
// more memory than the merge itself.
const Bracket& bracket(int width, int height)
{
    static std::map<std::pair<int, int>, std::unique_ptr<Bracket>> cache;
    auto& slot = cache[{width, height}];
    if (slot)
        return *slot;
    const int factor = width >= 4000 ? 4 : 1;
    const int sw = width / factor, sh = height / factor;
    tvkit::BracketOptions options;
    options.ghost.colour = {0.0003f, 0.0003f, 0.0003f};
    options.ghost_at = {{0, {sw / 5, sh / 3, sw / 10, sh / 10}}, {2, {sw / 2, sh / 2, sw / 10, sh / 10}}};
    const auto photos = tvkit::render_bracket(tvkit::make_scene(sw, sh), {0.25f, 1.0f, 4.0f}, options);
    slot = std::make_unique<Bracket>();
    slot->width = width;
    slot->height = height;
    slot->stack = tvkit::pack_photos_enlarged8(photos, width, height, factor);
    return *slot;
}

ImageDims dims(int width, int height)
{
    ImageDims d;
    d.width = width;
    d.height = height;
    d.samplesPerPixel = 3;
    d.bitsIn = 8;
    return d;
}

// Args: width, height.
void deghost_merge(benchmark::State& state)
{
    const Bracket& b = bracket(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int32_t ghost[2] = {2, 70};
    for (auto _ : state) {
        MergeToHDR m;
        m.setImageDims(dims(b.width, b.height));
        m.setImageCount(3);
        m.setDeltaT({0.25f, 1.0f, 4.0f});
        auto result = m.mergeImagesToHDR(1, b.stack, 1, 0.0f, ghost);
        if (!result)
            state.SkipWithError("merge failed");
        benchmark::DoNotOptimize(result);
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(b.width) * b.height,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MB"] = tvkit::peak_rss_mb();
}

// The ghost detector alone on the three photos. Args: width, height,
// threads (0 = every processor).
void ghost_mask_only(benchmark::State& state)
{
    const Bracket& b = bracket(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const uint64_t plane = static_cast<uint64_t>(b.width) * static_cast<uint64_t>(b.height);
    const float params[1] = {70.0f};
    std::vector<uint8_t> mask(plane / 8 + 1, 0);
    const int32_t threads = state.range(2) > 0 ? static_cast<int32_t>(state.range(2)) : engine_processor_count();
    for (auto _ : state) {
        std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
        if (ghost_mask_auto_threaded(threads, params, PhotoStack{3, b.width, b.height, 3, 8, b.stack.data()}, -1.0f,
                                     0, exposures.data(), mask.data()) <= 0)
            state.SkipWithError("detector failed");
        benchmark::ClobberMemory();
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(plane),
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MB"] = tvkit::peak_rss_mb();
}

// The blend stage alone: base photo and plain merge, mask from the ghost
// detector. Args: width, height, threads (0 = every processor).
void pyramid_blend_only(benchmark::State& state)
{
    const Bracket& b = bracket(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const uint64_t plane = static_cast<uint64_t>(b.width) * static_cast<uint64_t>(b.height);
    const int64_t S = MergeToHDR::pyramidPixelCount(b.width, b.height);
    std::vector<float> params(60, 0.0f);
    params[0] = 70.0f;
    std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    std::vector<uint8_t> mask(plane / 8 + 1, 0);
    ghost_mask_auto(params.data(), 3, b.width, b.height, 3, 8, -1.0f, 0, exposures.data(), b.stack.data(),
                    mask.data());
    std::vector<uint8_t> stack(plane * 3 + plane * 4);
    std::memcpy(stack.data(), b.stack.data() + plane * 3, plane * 3);
    std::vector<float> curve(256);
    float stats[3];
    merge_exposures_rgbe(nullptr, 0, 3, b.width, b.height, 3, -1.0f, 8, 0, curve.data(), exposures.data(),
                         b.stack.data(), stats, stack.data() + plane * 3);
    std::vector<uint8_t> output(static_cast<size_t>(4 * 3 * S));
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = static_cast<int32_t>(state.range(2));
    const float slotExposure = 1.0f;
    for (auto _ : state) {
        float blendStats[3] = {0.0f, 0.0f, 0.0f};
        const int32_t rc = merge_pyramid_blend(nullptr, params.data(), 2, b.width, b.height, 0, 0.0f, opt, 0, 3, 32,
                                               32, 16, 32, S, 0, &slotExposure, stack.data(), nullptr, mask.data(),
                                               blendStats, output.data());
        if (rc <= 0)
            state.SkipWithError("blend failed");
        benchmark::ClobberMemory();
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(plane),
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MB"] = tvkit::peak_rss_mb();
}

} // namespace

BENCHMARK(deghost_merge)->Args({1200, 800})->Args({6000, 4000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ghost_mask_only)
    ->Args({6000, 4000, 1})
    ->Args({6000, 4000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The CPU column is the processor time of all threads: on a shared machine it
// tells lost scaling from threads that waited for a processor.
BENCHMARK(pyramid_blend_only)
    ->Args({6000, 4000, 1})
    ->Args({6000, 4000, 2})
    ->Args({6000, 4000, 4})
    ->Args({6000, 4000, 8})
    ->Args({6000, 4000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
