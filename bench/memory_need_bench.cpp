// What Process holds at its peak for a set of one photo, by method: the
// figures behind least_bytes_to_process (preview_sizes.h), the least a
// photo needs for Step 1 to list it. A 12-megapixel JPEG (4000 x 3000) is
// listed, then Process runs on it in a forked child of its own; the
// argument is 1 with noise reduction and ghost removal, the dearest
// choices.
// Counters: peak_MB, the resident memory the pass added at its peak (the
// child's high-water mark from the moment it starts, tvkit::run_in_child);
// B/px, that peak a pixel of the photo.
#include "app/common/full_resolution.h"
#include "app/shell/image_selection_model.h"
#include "imageio/imageio.h"
#include "kit/child_run.h"
#include "kit/render.h"
#include "kit/scene.h"
#include "kit/scratch_dir.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace tv;

namespace {

constexpr int kW = 4000, kH = 3000;

// One photo of a scene, as our JPEG writer saves it (quality 92).
std::string write_photo(const tvkit::ScratchDir& dir)
{
    const tvkit::Photo photo = tvkit::render_photo(tvkit::make_scene(kW, kH), tvkit::RenderOptions{});
    ImageDims info{};
    info.width = kW;
    info.height = kH;
    info.samplesPerPixel = 3;
    const std::string path = dir.path("photo.jpg").string();
    if (ZQwritejpg(path.c_str(), 92, &info, kW * 3, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr,
                   photo.data8()) != kH)
        std::abort();
    return path;
}

void BM_ProcessPeak(benchmark::State& state, int32_t method)
{
    const bool dearest = state.range(0) != 0;
    const tvkit::ScratchDir scratch("tv_memory_need_bench");
    const std::vector<std::string> paths{write_photo(scratch)};
    double peak = 0;
    for (auto _ : state) {
        const tvkit::ChildRun r = tvkit::run_in_child(
            [&] {
                RecordingAlertSink alerts;
                MemoryUserDefaults defaults;
                if (dearest)
                    defaults.setInteger(dictionary_entry_key(kGhostRemovalSettings, kNeedGhostRemoval), 1);
                ImageSelectionModel model(engine_photo_services(), defaults);
                if (model.addPhotosWithPath(paths, nullptr) != 1)
                    return 1;
                FullResJob job;
                job.method = method;
                job.processorCount = engine_processor_count();
                begin_full_res_job(job, model.document(), defaults,
                                   plan_full_res_pass(model.document(), method, dearest ? 0 : 1));
                job.runOnMain = [](const std::function<void()>& f) { f(); };
                return processAtFullRes(job) == kFullResDone ? 0 : 2;
            },
            600);
        if (r.code != 0 || r.addedMb < 0) {
            state.SkipWithError("the pass failed");
            return;
        }
        peak = std::max(peak, r.addedMb);
    }
    const double pixels = double(kW) * kH;
    state.counters["peak_MB"] = peak;
    state.counters["B/px"] = peak * 1048576.0 / pixels;
}

} // namespace

BENCHMARK_CAPTURE(BM_ProcessPeak, DetailsEnhancer, kMethodDetailsEnhancer)
    ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ProcessPeak, ToneCompressor, kMethodToneCompressor)
    ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ProcessPeak, ContrastOptimizer, kMethodContrastOptimizer)
    ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ProcessPeak, DazaZuzuzeve, kMethodDazaZuzuzeve)
    ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ProcessPeak, FusionNatural, kMethodFusionNatural)
    ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ProcessPeak, FusionInterior, kMethodFusionInterior)
    ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
