// The Step 3 finishing at save time on a 24-megapixel 16-bit image (6000 x
// 4000): the whole full-resolution run (copy, HSL map, contrast table,
// sharpening and curve, as Save runs it) and the kernel pass alone with the
// map given, on every processor and on one, plus the 8-bit preview run at
// the same size (the preview copy is the final image at full size). Reports
// pixels per second.
#include "screens/step3/core/finishing_pass.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

using namespace tv;

namespace {

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

// The test scene's middle exposure at a quarter of the size, enlarged by
// pixel repetition, 16 bits.
const Bytes& source16()
{
    static Bytes bytes;
    if (!bytes.empty())
        return bytes;
    const int factor = 4;
    tvkit::RenderOptions o;
    o.bits = 16;
    const tvkit::Photo p = tvkit::render_photo(tvkit::make_scene(kWidth / factor, kHeight / factor), o);
    bytes.resize(static_cast<size_t>(kWidth) * kHeight * 3 * 2);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            std::memcpy(bytes.data() + (static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)) * 6,
                        p.bytes.data() + p.index(x / factor, y / factor, 0) * 2, 6);
    return bytes;
}

int threads_of(const benchmark::State& state)
{
    return state.range(1) == 0 ? engine_processor_count() : static_cast<int>(state.range(1));
}

// "Medium Contrast" with the sharpening of args(0): 1 Mild, 2 Medium, 3 Strong.
FinishSettings settings_of(const benchmark::State& state)
{
    static const char* const titles[] = {"None", "Mild Sharpening", "Medium Sharpening", "Strong Sharpening"};
    return {{-50.0f, 0.0f, 0.0f, 25.0f}, sharpenParamsForTitle(titles[state.range(0)])};
}

void set_pixels_rate(benchmark::State& state)
{
    state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight,
                                                        benchmark::Counter::kIsIterationInvariantRate);
}

// The document holding the 16-bit final image, and Step 3 opened on it
// with a control touched.
bool open_finishing(benchmark::State& state, ZQHdrImageDocument& doc, FinishControllerCore& core,
                    const SharedBytes& image)
{
    doc.setZQImageInfosFrom({{kWidthFullRes, kWidth}, {kHeightFullRes, kHeight}, {kRowFullRes, kWidth * 3},
                             {kSamplesPerPixel, 3}, {kBitsPerSampleFinal, 16}});
    doc.setFinalImageFullRes(image);
    core.setPointerToZQDoc(&doc);
    if (!core.updateInputImageForProcess()) {
        state.SkipWithError("no preview copy");
        return false;
    }
    core.needRefreshImage = true;
    return true;
}

// Args: sharpening (0..3), threads (0 = every processor).
void finishing_full_resolution_run(benchmark::State& state)
{
    const SharedBytes original = std::make_shared<const Bytes>(source16());
    ZQHdrImageDocument doc;
    FinishControllerCore core(threads_of(state));
    if (!open_finishing(state, doc, core, original))
        return;
    const FinishSettings settings = settings_of(state);
    for (auto _ : state) {
        state.PauseTiming();
        doc.setFinalImageFullRes(original);
        doc.setHslMap(nullptr);
        state.ResumeTiming();
        if (core.refreshImage(true, settings) <= 0)
            state.SkipWithError("pass failed");
    }
    set_pixels_rate(state);
}

// Args: sharpening (0..3), threads (0 = every processor).
void finishing_kernel_pass_16bit(benchmark::State& state)
{
    const Bytes& src = source16();
    Bytes map(static_cast<size_t>(kWidth) * kHeight * 3);
    build_hsl_map_threaded(engine_processor_count(), kWidth, kHeight, 3, 0, kWidth * 3, 16, src.data(), map.data());
    const FinishSettings settings = settings_of(state);
    const ContrastCurveLUT lut = contrastCurveForSliders(settings.contrast);
    Bytes image = src;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(image.data(), src.data(), image.size());
        state.ResumeTiming();
        if (apply_finish_pass_threaded(threads_of(state), kWidth, kHeight, 3, 0, kWidth * 3, 16, lut.data(),
                                       settings.sharpen, map.data(), image.data()) <= 0)
            state.SkipWithError("pass failed");
        benchmark::ClobberMemory();
    }
    set_pixels_rate(state);
}

// Args: sharpening (0..3), threads (0 = every processor). The preview run
// with the map already in the document, as every control change after the
// first runs it.
void finishing_preview_run(benchmark::State& state)
{
    ZQHdrImageDocument doc;
    FinishControllerCore core(threads_of(state));
    if (!open_finishing(state, doc, core, std::make_shared<const Bytes>(source16())))
        return;
    const FinishSettings settings = settings_of(state);
    core.refreshImage(false, settings); // builds the map
    for (auto _ : state)
        if (core.refreshImage(false, settings) <= 0)
            state.SkipWithError("pass failed");
    set_pixels_rate(state);
}

} // namespace

BENCHMARK(finishing_full_resolution_run)
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({3, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(finishing_kernel_pass_16bit)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(finishing_preview_run)->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
