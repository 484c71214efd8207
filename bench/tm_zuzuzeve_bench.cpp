// The Daza Zuzuzeve renderer through its flat entry cpp_tm_zuzuzeve, from an
// RGBE image at 24 megapixels (6000 x 4000, 16-bit output as the full-size
// render makes it) and at the Step 2 preview size (1800 x 1200, 8-bit), on
// every processor and on one; with the Factory settings and with the finest
// grid stored values can ask for (Lighting and Microcontrast at the top of
// their holds, the grid then held to its budget). Reports pixels per second
// and the process's peak resident memory (run one case alone, with
// --benchmark_filter, for its own peak).
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

// In namespace tv, where the engine's names are, before and after they move
// there from the global namespace.
namespace tv {
namespace {

struct Hdr {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgbe; // RgbePlanarRows
};

// The test scene at a quarter of the size, each pixel repeated 4 x 4 times
// at 24 MP: a 24 MP float scene would cost more memory than the render
// measured. The renderer's cost depends on the size, not on the detail.
const Hdr& hdr(int width, int height)
{
    static std::map<std::pair<int, int>, std::unique_ptr<Hdr>> cache;
    auto& slot = cache[{width, height}];
    if (slot)
        return *slot;
    const int factor = width >= 4000 ? 4 : 1;
    const int sw = width / factor, sh = height / factor;
    const tvkit::Scene scene = tvkit::make_scene(sw, sh);
    const std::vector<uint8_t> small = tvkit::encode_rgbe_planar(scene.data(), sw, sh);
    slot = std::make_unique<Hdr>();
    slot->width = width;
    slot->height = height;
    slot->rgbe.resize(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const uint8_t* src = small.data() + static_cast<size_t>(y / factor) * sw * 4;
        uint8_t* dst = slot->rgbe.data() + static_cast<size_t>(y) * width * 4;
        for (int plane = 0; plane < 4; ++plane)
            for (int x = 0; x < width; ++x)
                dst[static_cast<size_t>(plane) * width + x] =
                    src[static_cast<size_t>(plane) * sw + x / factor];
    }
    return *slot;
}

// Args: width, height, output bits, threads (0 = every processor), finest
// grid (1) or the factory settings (0).
void tm_zuzuzeve(benchmark::State& state)
{
    const Hdr& h = hdr(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int bits = static_cast<int>(state.range(2));
    ImageDesc desc;
    init_image_desc(&desc);
    desc.iMax = h.width;
    desc.jMax = h.height;
    desc.bpsIn = 32;
    desc.bpsOut = bits;
    desc.rowIn = 3 * h.width;
    desc.rowOut = 3 * h.width;
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = state.range(3) == 0 ? engine_processor_count() : static_cast<int>(state.range(3));
    std::vector<uint8_t> out(static_cast<size_t>(h.width) * h.height * 3 * (bits / 8));
    for (auto _ : state) {
        float params[60] = {};
        params[0] = 50.0f;       // Strength
        params[3] = 0.6035908f;  // WhiteClip
        if (state.range(4) != 0)
            for (const char* name : {"Lighting", "Microcontrast"}) {
                const Setting* s = find_setting(Method::DazaZuzuzeve, name);
                params[s->slot] = s->render_max;
            }
        if (cpp_tm_zuzuzeve(0, params, h.rgbe.data(), out.data(), desc, opt) != 1)
            state.SkipWithError("render failed");
        benchmark::ClobberMemory();
    }
    state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(h.width) * h.height,
                                                        benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MB"] = tvkit::peak_rss_mb();
}

BENCHMARK(tm_zuzuzeve)
    ->Args({6000, 4000, 16, 0, 0})
    ->Args({6000, 4000, 16, 1, 0})
    ->Args({1800, 1200, 8, 0, 0})
    ->Args({1800, 1200, 8, 1, 0})
    ->Args({6000, 4000, 16, 0, 1})
    ->Args({1800, 1200, 8, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace tv
