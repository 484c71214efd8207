// Noise reduction of one photo at 24 megapixels (6000 x 4000) and at preview
// size, 8 and 16 bits, on every processor and on one, with the tile limit the
// workflow passes (1024 up to four processors, 512 above). Reports pixels per
// second and the process's peak resident memory (photo, output and work areas).
#include "merge/merge.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

using namespace tv;

namespace {

struct Photo {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb8;
    std::vector<uint16_t> rgb16;
};

// The test scene with noise of 3 codes, rendered at a quarter of the size and
// enlarged by pixel repetition for 24 MP: the denoiser's cost hardly depends
// on the content, and a 24 MP float scene would cost more memory than the
// denoiser itself.
const Photo& photo(int width, int height, int bits)
{
    static std::map<std::tuple<int, int, int>, std::unique_ptr<Photo>> cache;
    auto& slot = cache[{width, height, bits}];
    if (slot)
        return *slot;
    const int factor = width >= 4000 ? 4 : 1;
    tvkit::RenderOptions o;
    o.noise_sigma = 3.0f;
    const tvkit::Photo small = tvkit::render_photo(tvkit::make_scene(width / factor, height / factor), o);
    slot = std::make_unique<Photo>();
    slot->width = width;
    slot->height = height;
    slot->rgb8 = tvkit::pack_photos_enlarged8({small}, width, height, factor);
    if (bits == 16) {
        slot->rgb16.resize(slot->rgb8.size());
        for (size_t i = 0; i < slot->rgb8.size(); ++i)
            slot->rgb16[i] = static_cast<uint16_t>(slot->rgb8[i] * 257);
        slot->rgb8.clear();
        slot->rgb8.shrink_to_fit();
    }
    return *slot;
}

// Args: width, height, threads (0 = every processor), bits.
void reduce_noise(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(3));
    const Photo& p = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), bits);
    const int threads = state.range(2) == 0 ? engine_processor_count() : static_cast<int>(state.range(2));
    const int tileLimit = engine_processor_count() >= 5 ? 512 : 1024;
    const size_t samples = static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 3;
    std::vector<uint8_t> out8(bits == 8 ? samples : 0);
    std::vector<uint16_t> out16(bits == 16 ? samples : 0);
    for (auto _ : state) {
        tv::noise_model model{};
        tv::init_noise_model(&model);
        const void* source = bits == 8 ? static_cast<const void*>(p.rgb8.data()) : p.rgb16.data();
        void* output = bits == 8 ? static_cast<void*>(out8.data()) : out16.data();
        const int32_t rc = tv::reduce_photo_noise(p.width, p.height, 3, p.width * 3, bits, tileLimit, threads,
                                                  &model, nullptr, source, output);
        if (rc != 1)
            state.SkipWithError("noise reduction failed");
        benchmark::ClobberMemory();
    }
    state.counters["pixels_per_s"] = benchmark::Counter(static_cast<double>(p.width) * p.height,
                                                        benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MB"] = tvkit::peak_rss_mb();
}

} // namespace

BENCHMARK(reduce_noise)
    ->Args({6000, 4000, 0, 8})
    ->Args({6000, 4000, 0, 16})
    ->Args({1200, 800, 0, 8})
    ->Args({1200, 800, 1, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
