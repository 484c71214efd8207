// The Step 2 preset thumbnails of a 3-photo set: every shown factory preset
// (39) rendered from preview buffers of 1824 x 1216 (working size 456 x
// 304), as the window's background thread renders them, from the
// decimation to the last image handed over. Target: at most 1.5 s on 8
// cores. The preview HDR and photos are the test kit's scene and bracket
// (2 EV apart); the factory settings files are read from the source tree.
#include "screens/step2/core/preset_thumbnails.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

using namespace tv;

namespace {

constexpr int kW = 1824, kH = 1216;

const ThumbnailSource& source()
{
    static const ThumbnailSource s = [] {
        const tvkit::Scene scene = tvkit::make_scene(kW, kH);
        ThumbnailSource t;
        t.width = kW;
        t.height = kH;
        t.spp = 3;
        t.photoCount = 3;
        t.hdr = std::make_shared<std::vector<uint8_t>>(tvkit::encode_rgbe_planar(scene.data(), kW, kH));
        t.photos = std::make_shared<std::vector<uint8_t>>(
            tvkit::pack_photos(tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), {})));
        return t;
    }();
    return s;
}

std::vector<PresetThumbRecord> presets()
{
    const auto folder = tvkit::resources_dir() / "presets";
    return shown_factory_presets(3, folder_resource_loader(folder.string()));
}

void BM_AllPresetThumbnails(benchmark::State& state)
{
    ThumbnailSource src = source();
    src.threads = static_cast<int32_t>(state.range(0));
    const auto list = presets();
    ThumbnailRunState run;
    int handed = 0;
    for (auto _ : state) {
        handed = run_preset_thumbnails(src, list, run, [](size_t, ThumbnailImage&& img) {
            benchmark::DoNotOptimize(img.pixels.data());
        });
        if (handed != static_cast<int>(list.size()))
            state.SkipWithError("a preset gave no thumbnail");
    }
    const Size w = thumb_working_size(kW, kH);
    state.counters["thumbnails"] = handed;
    state.counters["threads"] = src.threads;
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(w.width) * w.height * handed,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AllPresetThumbnails)
    ->Arg(1)
    ->Arg(engine_processor_count())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace
