// Adding five 24-megapixel JPEG photos (6000 x 4000, no embedded thumbnail)
// to an empty Step 1 set until every thumbnail is listed: the description
// and the checks, the decoding (side by side, one photo a thread) and the
// thumbnails, as the user waits after choosing the photos. The photos are
// rendered once by the test kit into a temporary folder. Target: at most 1 s
// on 8 cores.
#include "app/shell/image_selection_model.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"
#include "jpeg_bracket.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace tv;

namespace {

constexpr int kW = 6000, kH = 4000;

const tvbench::JpegBracket& bracket()
{
    static const tvbench::JpegBracket b("tv_step1_bench", kW, kH, {0.25f, 0.5f, 1.0f, 2.0f, 4.0f});
    return b;
}

void BM_AddFiveJpegs(benchmark::State& state)
{
    const auto& paths = bracket().paths;
    RecordingAlertSink alerts; // nothing should be shown; keeps stderr quiet if it is
    for (auto _ : state) {
        tv::MemoryUserDefaults defaults;
        tv::ImageSelectionModel model(tv::engine_photo_services(), defaults);
        const int listed = model.addPhotosWithPath(paths, nullptr);
        if (listed != 5)
            state.SkipWithError("not every photo was listed");
        benchmark::DoNotOptimize(model.document().photos.data());
    }
    state.counters["threads"] = tv::read_processor_count(0);
}
BENCHMARK(BM_AddFiveJpegs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One photo decoded into the workflow's 8-bit buffer, on the calling thread:
// the share of a single photo in the figure above.
void BM_DecodeOneJpeg(benchmark::State& state)
{
    const auto& paths = bracket().paths;
    tv::MemoryUserDefaults defaults;
    tv::ImageSelectionModel model(tv::engine_photo_services(), defaults);
    for (auto _ : state) {
        auto photo = model.getImageData(paths[2], 1);
        if (!photo)
            state.SkipWithError("the photo could not be decoded");
        benchmark::DoNotOptimize(photo);
    }
}
BENCHMARK(BM_DecodeOneJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

