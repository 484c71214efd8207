// The combined preview of Step 1 for three 24-megapixel photos (6000 x 4000
// JPEG files without embedded thumbnails, 2 EV apart):
//  - BM_CombinedPreviewFromThumbnails: from the three listed thumbnails
//    (180 x 120) to the shown preview: the bitmap alignment, the merge and
//    the Details Enhancer; what each tick of a photo costs. Target: at most
//    0.5 s on 8 cores.
//  - BM_PhotosToCombinedPreview: the whole wait after choosing the photos:
//    describing, decoding and reducing them to thumbnails, then the preview.
// The photos are rendered once by the test kit into a temporary folder.
#include "app/common/combined_preview.h"
#include "app/shell/image_selection_model.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"
#include "jpeg_bracket.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace tv;

namespace {

constexpr int kW = 6000, kH = 4000;

const tvbench::JpegBracket& bracket()
{
    static const tvbench::JpegBracket b("tv_combined_bench", kW, kH, {0.25f, 1.0f, 4.0f});
    return b;
}

void BM_CombinedPreviewFromThumbnails(benchmark::State& state)
{
    MemoryUserDefaults defaults;
    ImageSelectionModel model(engine_photo_services(), defaults);
    if (model.addPhotosWithPath(bracket().paths, nullptr) != 3) {
        state.SkipWithError("not every photo was listed");
        return;
    }
    const int threads = read_processor_count(0);
    for (auto _ : state) {
        const auto preview = make_combined_preview(model.document(), defaults, threads);
        if (!preview)
            state.SkipWithError("no combined preview");
        benchmark::DoNotOptimize(preview);
    }
    const ImageShape& t = model.document().thumbnail;
    state.counters["threads"] = threads;
    state.counters["thumb_w"] = t.width;
    state.counters["thumb_h"] = t.height;
}
BENCHMARK(BM_CombinedPreviewFromThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_PhotosToCombinedPreview(benchmark::State& state)
{
    const int threads = read_processor_count(0);
    for (auto _ : state) {
        MemoryUserDefaults defaults;
        ImageSelectionModel model(engine_photo_services(), defaults);
        if (model.addPhotosWithPath(bracket().paths, nullptr) != 3)
            state.SkipWithError("not every photo was listed");
        const auto preview = make_combined_preview(model.document(), defaults, threads);
        if (!preview)
            state.SkipWithError("no combined preview");
        benchmark::DoNotOptimize(preview);
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_PhotosToCombinedPreview)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace
