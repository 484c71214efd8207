// Whole fusion runs: "Fusion/Natural" of three 8-bit photos at 24
// megapixels (6000 x 4000) into 16 bits, at the Step 2 preview size (1800 x
// 1200) and at the preset thumbnail size (450 x 300) into 8 bits;
// "Fusion/Interior" (both stages) at 24 megapixels and preview size; the
// other fusion methods at preview size. Arguments: width, height, threads.
// Reports pixels of the image per second and the peak resident memory of
// the process (inputs included: run one benchmark alone, with
// --benchmark_filter, to read a run's peak).
#include "fusion/fusion.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace tv;

namespace {

struct Photos {
    int32_t w, h;
    std::vector<uint8_t> bytes; // three photos back to back
};

// Three photos of the kit scene two stops apart, enlarged to w x h.
Photos bracket(int32_t w, int32_t h)
{
    const int factor = w >= 4000 ? 4 : 1;
    const std::vector<tvkit::Photo> photos = tvkit::render_bracket(
        tvkit::make_scene(w / factor, h / factor), tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{});
    return Photos{w, h, tvkit::pack_photos_enlarged8(photos, w, h, factor)};
}

ImageDesc desc_of(const Photos& p, int32_t outBits)
{
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = p.w;
    d.jMax = p.h;
    d.spp = 3;
    d.bpsIn = 8;
    d.bpsOut = outBits;
    d.rowOut = p.w * 3;
    return d;
}

MethodParams defaults(int method)
{
    MethodParams p{};
    default_method_params(method, &p);
    return p;
}

void report(benchmark::State& state, int32_t w, int32_t h)
{
    state.counters["pixels_per_s"] =
        benchmark::Counter(static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MB"] = tvkit::peak_rss_mb();
}

void run_engine(benchmark::State& state, Photos& p, const MethodParams& settingsIn, int32_t outBits)
{
    const int32_t threads = static_cast<int32_t>(state.range(2));
    const ImageDesc d = desc_of(p, outBits);
    std::vector<uint16_t> out((exposure_fusion_output_bytes(d) + 1) / 2);
    optimParam options;
    init_optim_param(&options);
    options.nbProc = threads;
    for (auto _ : state) {
        MethodParams settings = settingsIn;
        const int32_t rc =
            exposure_fusion(nullptr, &settings, nullptr, 3, 16, 16, 0.0, options, d, 0, 0, nullptr, p.bytes.data(),
                            nullptr, nullptr, 0, reinterpret_cast<unsigned char*>(out.data()));
        if (rc != 1)
            state.SkipWithError("the fusion failed");
        benchmark::ClobberMemory();
    }
    report(state, p.w, p.h);
}

void natural(benchmark::State& state)
{
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    Photos p = bracket(w, h);
    // 16-bit output at full size (the worker), 8-bit at preview and thumbnail size.
    run_engine(state, p, defaults(kMethodFusionNatural), w >= 4000 ? 16 : 8);
}

void interior(benchmark::State& state)
{
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    Photos p = bracket(w, h);
    run_engine(state, p, defaults(kMethodFusionInterior), w >= 4000 ? 16 : 8);
}

// The Fusion object as the Step 2 preview calls it: output allocated, a
// private settings copy, the result trimmed to the image.
void front(benchmark::State& state)
{
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    Photos p = bracket(w, h);
    ImageDims dims{};
    dims.width = w;
    dims.height = h;
    dims.samplesPerPixel = 3;
    dims.bitsIn = 8;
    dims.bitsOut = w >= 4000 ? 16 : 8;
    dims.resolution = w * 3;
    for (auto _ : state) {
        Fusion f;
        f.setParam(defaults(kMethodFusionNatural));
        f.setImageDimsFrom(dims);
        f.setImageCount(3);
        benchmark::DoNotOptimize(f.processFusion(p.bytes, nullptr, kMethodFusionNatural));
    }
    report(state, w, h);
}

// One of the single-pass blends of the dispatcher on a three-photo bracket.
template <class Blend>
void run_blend(benchmark::State& state, const MethodParams& settings, Blend blend)
{
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    const int32_t threads = static_cast<int32_t>(state.range(2));
    Photos p = bracket(w, h);
    const ImageDesc d = desc_of(p, 8);
    std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(blend(threads, &settings, p.bytes.data(), d, out.data()));
    report(state, w, h);
}

void intensive(benchmark::State& state)
{
    run_blend(state, defaults(kMethodFusionIntensive),
              [](int32_t threads, const MethodParams* s, const void* photos, ImageDesc d, void* out) {
                  return zq_combi_intensive(threads, s, nullptr, 3, nullptr, 0, photos, d, out);
              });
}

void two_images(benchmark::State& state)
{
    MethodParams settings{};
    settings.slot[kTwoImagesSecondSlot] = 2.0f;
    run_blend(state, settings, [](int32_t threads, const MethodParams* s, const void* photos, ImageDesc d, void* out) {
        return fuse_two_photos(threads, s, nullptr, 3, photos, out, d);
    });
}

} // namespace

BENCHMARK(natural)
    ->Args({6000, 4000, 8})
    ->Args({6000, 4000, 1})
    ->Args({1800, 1200, 8})
    ->Args({450, 300, 8})
    ->Args({450, 300, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(interior)
    ->Args({6000, 4000, 8})
    ->Args({1800, 1200, 8})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(front)->Args({6000, 4000, 8})->Args({1800, 1200, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(intensive)->Args({1800, 1200, 8})->Args({450, 300, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(two_images)->Args({1800, 1200, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
