// The shared final colour pass at 24 megapixels (6000 x 4000) and at preview
// size, in place on an 8- or 16-bit photo of the test scene, on every
// processor and on one: the Daza Zuzuzeve's default (hue tables only) and
// the full colour work (brightness exponent and white balance on top).
// Reports pixels per second.
#include "colorstage/colorstage.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

using namespace tv;

namespace {

struct Image {
    int width = 0;
    int height = 0;
    int bits = 8;
    std::vector<uint8_t> bytes;
};

// The test scene's middle exposure, rendered at a quarter of the size and
// enlarged by pixel repetition (the pass does not care about detail).
const Image& source(int width, int height, int bits)
{
    static std::map<std::tuple<int, int, int>, std::unique_ptr<Image>> cache;
    auto& slot = cache[{width, height, bits}];
    if (slot)
        return *slot;
    const int factor = width >= 4000 ? 4 : 1;
    tvkit::RenderOptions o;
    o.bits = bits;
    const tvkit::Photo p = tvkit::render_photo(tvkit::make_scene(width / factor, height / factor), o);
    slot = std::make_unique<Image>();
    slot->width = width;
    slot->height = height;
    slot->bits = bits;
    const size_t bytesPerSample = static_cast<size_t>(bits / 8);
    slot->bytes.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 * bytesPerSample);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::memcpy(slot->bytes.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3 * bytesPerSample,
                        p.bytes.data() + p.index(x / factor, y / factor, 0) * bytesPerSample, 3 * bytesPerSample);
    return *slot;
}

int threads_of(const benchmark::State& state)
{
    return state.range(3) == 0 ? engine_processor_count() : static_cast<int>(state.range(3));
}

// Args: width, height, bits, threads (0 = every processor), full colour work (0 or 1).
void final_colour_pass(benchmark::State& state)
{
    const Image& src = source(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                              static_cast<int>(state.range(2)));
    float settings[60] = {};
    if (state.range(4) != 0) {
        settings[8] = 4.0f;   // brightness exponent
        settings[12] = -3.0f; // temperature
        settings[22] = 5.0f;  // saturation of orange
        settings[44] = -4.0f; // brightness of green
    }
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = src.width;
    d.jMax = src.height;
    d.bpsOut = src.bits;
    d.rowOut = src.width * 3;
    std::vector<uint8_t> image = src.bytes;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(image.data(), src.bytes.data(), image.size());
        state.ResumeTiming();
        if (tv::final_color_pass(threads_of(state), 0, 4, settings, nullptr, image.data(), d) <= 0)
            state.SkipWithError("colour pass failed");
        benchmark::ClobberMemory();
    }
    state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(src.width) * src.height,
                                                        benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(final_colour_pass)
    ->Args({6000, 4000, 8, 0, 0})
    ->Args({6000, 4000, 8, 0, 1})
    ->Args({6000, 4000, 16, 0, 1})
    ->Args({6000, 4000, 8, 1, 0})
    ->Args({1200, 800, 8, 0, 1})
    ->Args({1200, 800, 8, 1, 0})
    ->Args({1200, 800, 8, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
