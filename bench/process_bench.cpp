// Process on three 24-megapixel JPEG photos (6000 x 4000), from the listed
// set to the final image in the document, as the user waits behind the
// progress window: the photos decoded upright into the merge's stack,
// aligned (features), merged and tone-mapped with the Details Enhancer at
// 16 bits; and the same set fused with Fusion/Natural. No noise reduction
// (the user's choice). Target: at most 5 s on 8 cores, decoding included.
#include "app/common/full_resolution.h"
#include "app/shell/image_selection_model.h"
#include "jpeg_bracket.h"

#include <benchmark/benchmark.h>

using namespace tv;

namespace {

constexpr int kW = 6000, kH = 4000;

const tvbench::JpegBracket& bracket()
{
    static const tvbench::JpegBracket b("tv_process_bench", kW, kH, {0.25f, 1.0f, 4.0f});
    return b;
}

void process(benchmark::State& state, int32_t method)
{
    RecordingAlertSink alerts;
    MemoryUserDefaults defaults;
    ImageSelectionModel model(engine_photo_services(), defaults);
    if (model.addPhotosWithPath(bracket().paths, nullptr) != 3) {
        state.SkipWithError("the bracket could not be listed");
        return;
    }
    for (auto _ : state) {
        FullResJob job;
        job.method = method;
        job.processorCount = engine_processor_count();
        begin_full_res_job(job, model.document(), defaults, plan_full_res_pass(model.document(), method, 1));
        job.runOnMain = [](const std::function<void()>& f) { f(); };
        if (processAtFullRes(job) != kFullResDone) {
            state.SkipWithError("the full-resolution pass failed");
            return;
        }
        benchmark::DoNotOptimize(job.doc.getFinalImageFullRes()->data());
    }
    state.counters["pixels/s"] =
        benchmark::Counter(double(kW) * kH * 3 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ProcessDetailsEnhancer(benchmark::State& state) { process(state, kMethodDetailsEnhancer); }
void BM_ProcessFusionNatural(benchmark::State& state) { process(state, kMethodFusionNatural); }

} // namespace

BENCHMARK(BM_ProcessDetailsEnhancer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ProcessFusionNatural)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
