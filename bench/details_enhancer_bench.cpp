// The Details Enhancer on a merged HDR image: three exposures of the kit's
// scene (rendered at a quarter of the size and enlarged by pixel repetition,
// as the merge benchmark does) merged into RgbePlanarRows, then tone-mapped
// at 24 megapixels (6000 x 4000, 16-bit output, as the full-resolution
// worker asks) and at the Step 2 preview size (1800 x 1200, 8-bit output).
// Default settings (slider mode, conjugate gradients) and Light mode with the
// reduced first pass. Reports pixels per second and the peak resident memory
// of the process (MB) after the run; the last argument is the thread count
// (0: every processor). One benchmark adds the merge to the timing.
#include "tonemap/tonemap.h"

#include "imageio/imageio.h"
#include "kit/kit.h"
#include "merge/merge.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

using namespace tv;

namespace {

const float* exponent_table()
{
    static const std::array<float, 256> table = tvkit::rgbe_exponent_table();
    return table.data();
}

struct Bracket {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> photos; // three 8-bit photos, packed
    std::vector<uint8_t> rgbe;   // their merge
};

int32_t merge(Bracket& b, int threads)
{
    std::vector<float> curve(256);
    std::vector<float> exposures = tvkit::exposures_ev(3, 2.0f);
    float stats[3];
    return merge_exposures_rgbe_threaded(threads, nullptr, 0, PhotoStack{3, b.width, b.height, 3, 8, b.photos.data()},
                                         -1.0f, 0, curve.data(), exposures.data(), stats, b.rgbe.data());
}

const Bracket& bracket(int width, int height)
{
    static std::map<std::pair<int, int>, std::unique_ptr<Bracket>> cache;
    auto& slot = cache[{width, height}];
    if (slot)
        return *slot;
    const int factor = width >= 4000 ? 4 : 1;
    const tvkit::Scene scene = tvkit::make_scene(width / factor, height / factor);
    const std::vector<tvkit::Photo> photos = tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), {});
    slot = std::make_unique<Bracket>();
    slot->width = width;
    slot->height = height;
    slot->photos = factor > 1 ? tvkit::pack_photos_enlarged8(photos, width, height, factor) : tvkit::pack_photos(photos);
    slot->rgbe.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    merge(*slot, engine_processor_count());
    return *slot;
}

int threads_of(const benchmark::State& state)
{
    return state.range(3) == 0 ? engine_processor_count() : static_cast<int>(state.range(3));
}

struct Run {
    ImageDesc desc;
    optimParam options;
    MethodParams params;
    int64_t workBytes = 0;
};

// Args: width, height, Light mode with two passes (0 or 1), threads.
Run run_of(const benchmark::State& state, const Bracket& b)
{
    Run r{};
    init_image_desc(&r.desc);
    r.desc.iMax = b.width;
    r.desc.jMax = b.height;
    r.desc.bpsIn = 8;
    r.desc.bpsOut = b.width >= 4000 ? 16 : 8;
    r.desc.rowIn = r.desc.rowOut = b.width * 3;
    init_optim_param(&r.options);
    r.options.nbProc = threads_of(state);
    // The worker asks for two passes above a long side of 2000; slider mode keeps one.
    r.options.passMode = b.width > 2000 ? 1 : 0;
    default_method_params(1, &r.params);
    if (state.range(2) != 0)
        r.params.slot[16] = 0.0f;
    tv::details_enhancer_work_size(0, &r.params, nullptr, &r.workBytes, r.desc);
    return r;
}

// One render on a fresh zero-filled work block, as the front allocates it.
bool render(const Run& r, const Bracket& b)
{
    Scratch<unsigned char> work = tv::details_enhancer_work_block(r.workBytes, r.options.nbProc);
    tv::HdrStats stats{};
    return work && tv::details_enhancer(0, &r.params, nullptr, &stats, exponent_table(), nullptr, r.desc, r.options,
                                        nullptr, b.rgbe.data(), work.get()) > 0;
}

void report(benchmark::State& state, const Run& r)
{
    state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(r.desc.iMax) * r.desc.jMax,
                                                        benchmark::Counter::kIsIterationInvariantRate);
    state.counters["work_MB"] = static_cast<double>(r.workBytes) / 1e6;
    state.counters["peak_MB"] = tvkit::peak_rss_mb();
}

void details_enhancer_render(benchmark::State& state)
{
    const Bracket& b = bracket(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const Run r = run_of(state, b);
    for (auto _ : state) {
        if (!render(r, b))
            state.SkipWithError("details enhancer failed");
        benchmark::ClobberMemory();
    }
    report(state, r);
}

// The merge of the three photos and the render, as the worker runs them.
void merge_and_details_enhancer(benchmark::State& state)
{
    const Bracket& cached = bracket(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Bracket b = cached;
    const Run r = run_of(state, b);
    for (auto _ : state) {
        if (merge(b, r.options.nbProc) != b.height || !render(r, b))
            state.SkipWithError("merge or details enhancer failed");
        benchmark::ClobberMemory();
    }
    report(state, r);
}

} // namespace

BENCHMARK(details_enhancer_render)
    ->Args({6000, 4000, 0, 0})
    ->Args({6000, 4000, 1, 0})
    ->Args({1800, 1200, 0, 0})
    ->Args({1800, 1200, 1, 0})
    ->Args({1800, 1200, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(merge_and_details_enhancer)->Args({6000, 4000, 0, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
