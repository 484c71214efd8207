// One Step 2 slider release: the preview rendered anew at the default level
// of a 24-megapixel set. A 6000 x 4000 photo's largest level is 1824 x 1216;
// the workflow hands over preview buffers at its Contrast Optimizer base size
// (2561 x 1707), so every method but the Contrast Optimizer renders from the
// reduced copies at 1824 x 1216, and the Contrast Optimizer from the buffers
// at 2561 x 1707 (its base size). The reduced copies are made once per level,
// outside the timing, as in the window.
//
// Cases: each method after a move of its brightness slider, slot 8 (the
// Contrast Optimizer once as after a change of a core setting, a full
// render, and once reusing its work data; for the fusion methods slot 8 is
// Sharpness, which the fusion renders meet by collapsing their kept blend
// again), and after a move of a slider that feeds the method's expensive
// stages: the Details Enhancer's tone compression (a new Poisson solve), the
// Tone Compressor's compression, the Contrast Optimizer's strength, the Daza
// Zuzuzeve's strength (tone curves) and microcontrast (base layer too), and
// the fusion sliders by the stages they feed. The renderer keeps what the
// settings that did not move feed, as the window's does. Real time (the
// fronts spread their work over threads). Reports the preview pixels per
// second. The window's own share (the colour conversion to the display and
// the label's pixmap) is not included.
#include "screens/step2/core/live_preview.h"
#include "screens/step2/core/setting_values.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace tv;

namespace {

constexpr int32_t kLevel = 4;

PreviewRenderer& renderer()
{
    static PreviewRenderer r = [] {
        const SizeF orig{6000, 4000};
        const SizeF buffers = tm3BasePreviewSize(previewDimForSizeLevel(kLevel, orig), orig);
        const int32_t W = static_cast<int32_t>(buffers.width), H = static_cast<int32_t>(buffers.height);
        // The kit scene at a quarter size, enlarged: its window, dark corner
        // and texture at the buffers' size.
        const int factor = 4;
        const tvkit::Scene scene = tvkit::make_scene(W / factor + 1, H / factor + 1);
        std::vector<float> rgb(static_cast<size_t>(W) * H * 3);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c)
                    rgb[(static_cast<size_t>(y) * W + x) * 3 + c] =
                        scene.rgb[(static_cast<size_t>(y / factor) * scene.width + x / factor) * 3 + c];
        const std::vector<tvkit::Photo> photos = tvkit::render_bracket(
            tvkit::make_scene(W / factor + 1, H / factor + 1), tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{});
        PreviewSources s;
        s.width = W;
        s.height = H;
        s.spp = 3;
        s.imageCount = 3;
        s.hdr = std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(rgb.data(), W, H));
        s.photos = std::make_shared<const Bytes>(tvkit::pack_photos_enlarged8(photos, W, H, factor));
        s.dims.width = W;
        s.dims.height = H;
        s.dims.samplesPerPixel = 3;
        s.dims.bitsIn = s.dims.bitsOut = 8;
        PreviewRenderer pr;
        pr.setSources(std::move(s));
        pr.setOrigImageDim(orig);
        pr.changeSize(kLevel, false);
        return pr;
    }();
    return r;
}

// Moves `slot` by a step each iteration (brightness, slot 8, is a core
// setting of no method).
void release(benchmark::State& state, int method, int slot, bool sameCore)
{
    PreviewRenderer& r = renderer();
    MethodParams params = default_params(method);
    // A first render builds what the renderer keeps (the Contrast
    // Optimizer's work data, the tone mappers' keep, the fusion stages).
    if (!r.render(method, params, false)) {
        state.SkipWithError("render failed");
        return;
    }
    float step = 0.1f;
    for (auto _ : state) {
        params.slot[slot] += step;
        step = -step; // back and forth: the settings stay in range
        benchmark::DoNotOptimize(r.render(method, params, sameCore));
    }
    const auto [w, h] = r.renderSize(method);
    state.counters["width"] = w;
    state.counters["height"] = h;
    state.counters["pixels_per_s"] =
        benchmark::Counter(static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK_CAPTURE(release, DetailsEnhancer, 1, 8, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, DetailsEnhancerToneCompression, 1, 0, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, ToneCompressor, 2, 8, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, ToneCompressorCompression, 2, 1, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, ContrastOptimizerCoreChange, 3, 8, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, ContrastOptimizerBrightness, 3, 8, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, ContrastOptimizerStrength, 3, 0, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, DazaZuzuzeve, 4, 8, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, DazaZuzuzeveStrength, 4, 0, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, DazaZuzuzeveMicrocontrast, 4, 5, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, FusionNatural, 10, 8, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, FusionInterior, 15, 8, false)->Unit(benchmark::kMillisecond)->UseRealTime();
// The fusion sliders by the stages they feed: Natural's Accentuation (slot
// 0, the weights: every stage but the photos' band levels) and Saturation
// (3, the colour stage); Interior's Shadows (2, the weights), Highlights
// (1, the second stage) and Saturation (3).
BENCHMARK_CAPTURE(release, FusionNaturalAccentuation, 10, 0, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, FusionNaturalSaturation, 10, 3, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, FusionInteriorShadows, 15, 2, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, FusionInteriorHighlights, 15, 1, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(release, FusionInteriorSaturation, 15, 3, false)->Unit(benchmark::kMillisecond)->UseRealTime();
