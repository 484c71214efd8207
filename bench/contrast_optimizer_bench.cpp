// The Contrast Optimizer at 24 megapixels (6000 x 4000, 16-bit output, as
// the full-resolution render) and at preview size (1200 x 800, 8-bit), on
// every processor and on one; the colour-only re-render of the preview from
// kept work data; the fixed-point operator at preview size. Reports pixels
// per second and the process's peak resident memory.
//
// The scene is the test kit's (about 18 stops, a textured patch, colour
// patches, a bright window, a dark corner), generated at full size: the
// method's cost depends on its content (how many coefficients fall outside
// the classes and need a window of their own), so an enlarged small scene
// would flatter it.
//
// Fresh memory: every run allocates its pyramids (about 0.7 GB at 24 MP),
// and the first touch of fresh pages is part of the cost. The "heap kept"
// runs tell the allocator to keep freed memory in the process (as a
// long-running application's heap does after its first render), so they show
// the work without the page faults.
#include "tonemap/tonemap.h"

#include "imageio/imageio.h"
#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

using namespace tv;

namespace {

struct HdrImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgbe;
};

const HdrImage& hdr(int width, int height)
{
    static std::map<std::pair<int, int>, std::unique_ptr<HdrImage>> cache;
    auto& slot = cache[{width, height}];
    if (slot)
        return *slot;
    slot = std::make_unique<HdrImage>();
    slot->width = width;
    slot->height = height;
    const tvkit::Scene scene = tvkit::make_scene(width, height);
    slot->rgbe = tvkit::encode_rgbe_planar(scene.rgb.data(), width, height);
    return *slot;
}

int threads_of(const benchmark::State& state, int arg)
{
    return state.range(arg) == 0 ? engine_processor_count() : static_cast<int>(state.range(arg));
}

ImageDesc desc_of(const HdrImage& h, int bits)
{
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = h.width;
    d.jMax = h.height;
    d.bpsIn = 32;
    d.bpsOut = bits;
    d.rowOut = 3 * h.width;
    return d;
}

void keep_heap(bool keep)
{
    // 1 GB thresholds keep every block of a run in the heap after it is freed;
    // 128 KB is the allocator's usual start.
    mallopt(M_MMAP_THRESHOLD, keep ? (1 << 30) : (128 << 10));
    mallopt(M_TRIM_THRESHOLD, keep ? (1 << 30) : (128 << 10));
}

void counters(benchmark::State& state, const HdrImage& h)
{
    state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(h.width) * h.height,
                                                        benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_mb"] = tvkit::peak_rss_mb();
}

// Args: width, height, threads (0 = every processor), output bits, heap kept (0 or 1).
void contrast_optimizer_render(benchmark::State& state)
{
    const HdrImage& h = hdr(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int bits = static_cast<int>(state.range(3));
    keep_heap(state.range(4) != 0);
    const ImageDesc d = desc_of(h, bits);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads_of(state, 2);
    std::vector<uint8_t> out(static_cast<size_t>(h.width) * static_cast<size_t>(h.height) * 3 * static_cast<size_t>(bits / 8));
    MethodParams factory;
    default_method_params(3, &factory);
    for (auto _ : state) {
        MethodParams p = factory;
        if (tv::contrast_optimizer(nullptr, p.slot, nullptr, 0, nullptr, h.rgbe.data(), d, o, 0, out.data()) <= 0)
            state.SkipWithError("contrast optimizer failed");
        benchmark::ClobberMemory();
    }
    keep_heap(false);
    counters(state, h);
}

// The Step 2 preview after a colour slider moved: only the colour stage, from
// the normalised luminance a runMode 2 render kept. Args: width, height, threads.
void contrast_optimizer_colour_rerender(benchmark::State& state)
{
    const HdrImage& h = hdr(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const ImageDesc d = desc_of(h, 8);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads_of(state, 2);
    std::vector<uint8_t> out(static_cast<size_t>(h.width) * static_cast<size_t>(h.height) * 3);
    std::vector<float> work(pyramid_buffer_size(h.width, h.height));
    MethodParams p;
    default_method_params(3, &p);
    p.slot[19] = 2.0f;
    if (tv::contrast_optimizer(nullptr, p.slot, nullptr, 0, work.data(), h.rgbe.data(), d, o, 0, out.data()) <= 0)
        state.SkipWithError("first render failed");
    int step = 0;
    for (auto _ : state) {
        MethodParams q = p;
        q.slot[13] = static_cast<float>(step % 7 - 3); // Saturation
        q.slot[12] = static_cast<float>(step % 5 - 2); // ColorTemperature
        ++step;
        if (tv::contrast_optimizer(nullptr, q.slot, nullptr, 1, work.data(), h.rgbe.data(), d, o, 0, out.data()) <= 0)
            state.SkipWithError("re-render failed");
        benchmark::ClobberMemory();
    }
    counters(state, h);
}

// Args: width, height, threads.
void contrast_optimizer_fixed_render(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0)), hgt = static_cast<int>(state.range(1));
    static std::map<std::pair<int, int>, tvkit::Photo> photos;
    auto found = photos.find({w, hgt});
    if (found == photos.end()) {
        tvkit::RenderOptions ro;
        ro.exposure = 4.0f;
        found = photos.emplace(std::make_pair(w, hgt), tvkit::render_photo(tvkit::make_scene(w, hgt), ro)).first;
    }
    const tvkit::Photo& photo = found->second;
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = w;
    d.jMax = hgt;
    d.bpsIn = 8;
    d.bpsOut = 8;
    d.rowIn = d.rowOut = 3 * w;
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads_of(state, 2);
    std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(hgt) * 3);
    MethodParams factory;
    default_method_params(3, &factory);
    for (auto _ : state) {
        MethodParams p = factory;
        if (tv::contrast_optimizer_fixed(nullptr, p.slot, 0, nullptr, photo.data8(), 0, d, o, out.data()) <= 0)
            state.SkipWithError("fixed-point operator failed");
        benchmark::ClobberMemory();
    }
    state.counters["pixels_per_s"] =
        benchmark::Counter(static_cast<double>(w) * hgt, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(contrast_optimizer_render)
    ->Args({1200, 800, 0, 8, 0})
    ->Args({1200, 800, 1, 8, 0})
    ->Args({1200, 800, 0, 8, 1})
    ->Args({6000, 4000, 0, 16, 0})
    ->Args({6000, 4000, 0, 16, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(contrast_optimizer_colour_rerender)
    ->Args({1200, 800, 0})
    ->Args({1200, 800, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(contrast_optimizer_fixed_render)->Args({1200, 800, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
