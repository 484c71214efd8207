// The Tone Compressor and its statistics at 24 megapixels (6000 x 4000) and
// at preview size, on every processor and on one: with all settings 0 (one
// power a pixel) and with the colour work on (white balance, saturation and
// hue tables: two more colour-model conversions a pixel). Reports pixels per
// second.
#include "tonemap/tonemap.h"

#include "imageio/imageio.h"
#include "kit/kit.h"

#include <benchmark/benchmark.h>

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
    tv::HdrStats stats{};
};

const float* exponent_table()
{
    static const std::array<float, 256> table = tvkit::rgbe_exponent_table();
    return table.data();
}

// The test scene encoded at a quarter of the size and enlarged by pixel
// repetition: the curve's cost does not depend on detail, and a 24 MP float
// scene would cost more memory than the pass itself.
const HdrImage& hdr(int width, int height)
{
    static std::map<std::pair<int, int>, std::unique_ptr<HdrImage>> cache;
    auto& slot = cache[{width, height}];
    if (slot)
        return *slot;
    const int factor = width >= 4000 ? 4 : 1;
    const int sw = width / factor, sh = height / factor;
    const tvkit::Scene scene = tvkit::make_scene(sw, sh);
    slot = std::make_unique<HdrImage>();
    slot->width = width;
    slot->height = height;
    slot->rgbe.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float* p = scene.data() + 3 * (static_cast<size_t>(y / factor) * static_cast<size_t>(sw) +
                                                 static_cast<size_t>(x / factor));
            rgbe_store_planar(slot->rgbe.data() + static_cast<size_t>(y) * 4 * static_cast<size_t>(width), width, x,
                              rgbe_encode_split(p[0], p[1], p[2]));
        }
    tv::compute_hdr_log_stats(width, height, exponent_table(), slot->rgbe.data(), &slot->stats);
    return *slot;
}

int threads_of(const benchmark::State& state)
{
    return state.range(2) == 0 ? engine_processor_count() : static_cast<int>(state.range(2));
}

// Args: width, height, threads (0 = every processor), colour work (0 or 1).
void tone_compressor_pass(benchmark::State& state)
{
    const HdrImage& h = hdr(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    float settings[60] = {};
    if (state.range(3) != 0) {
        settings[12] = 3.0f;  // temperature
        settings[13] = 4.0f;  // saturation
        settings[23] = 6.0f;  // saturation of yellow
        settings[35] = -4.0f; // hue shift of cyan
        settings[46] = 5.0f;  // brightness of blue
    }
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = h.width;
    d.jMax = h.height;
    d.bpsIn = 32;
    d.bpsOut = 16;
    d.rowOut = h.width * 3;
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads_of(state);
    std::vector<uint16_t> out(static_cast<size_t>(h.width) * static_cast<size_t>(h.height) * 3);
    for (auto _ : state) {
        if (tv::tone_compressor(settings, nullptr, &h.stats, exponent_table(), h.rgbe.data(), out.data(), d, o) <= 0)
            state.SkipWithError("tone compressor failed");
        benchmark::ClobberMemory();
    }
    state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(h.width) * h.height,
                                                        benchmark::Counter::kIsIterationInvariantRate);
}

// The statistics the front measures before every render (one thread).
// Args: width, height.
void hdr_log_stats(benchmark::State& state)
{
    const HdrImage& h = hdr(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        tv::HdrStats s{};
        if (tv::compute_hdr_log_stats(h.width, h.height, exponent_table(), h.rgbe.data(), &s) != h.height)
            state.SkipWithError("statistics failed");
        benchmark::DoNotOptimize(s);
    }
    state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(h.width) * h.height,
                                                        benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(tone_compressor_pass)
    ->Args({6000, 4000, 0, 0})
    ->Args({6000, 4000, 0, 1})
    ->Args({6000, 4000, 1, 0})
    ->Args({1200, 800, 0, 1})
    ->Args({1200, 800, 1, 0})
    ->Args({1200, 800, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(hdr_log_stats)->Args({6000, 4000})->Args({1200, 800})->Unit(benchmark::kMillisecond)->UseRealTime();
