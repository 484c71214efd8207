// Exposure fusion at 24 megapixels (6000 x 4000) and at preview size: the
// weight planes of a three-photo bracket, one photo's Laplacian blend (its
// Gaussian pyramid and weighted levels) and the collapse with the default
// gain. Argument: thread count. Reports pixels of level 0 per second.
#include "fusion/fusion.h"
#include "pyramid/pyramid.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace tv;

namespace {

// A bracket of three 8-bit photos of the kit scene, enlarged to w x h.
std::vector<uint8_t> bracket(int32_t w, int32_t h)
{
    const int factor = 4;
    const std::vector<tvkit::Photo> photos = tvkit::render_bracket(
        tvkit::make_scene(w / factor, h / factor), tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{});
    return tvkit::pack_photos_enlarged8(photos, w, h, factor);
}

void report(benchmark::State& state, int32_t w, int32_t h)
{
    state.counters["pixels_per_s"] =
        benchmark::Counter(static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate);
}

void weights(benchmark::State& state)
{
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    const int32_t threads = static_cast<int32_t>(state.range(2));
    const std::vector<uint8_t> photos = bracket(w, h);
    std::vector<uint16_t> planes(static_cast<size_t>(3) * static_cast<size_t>(w) * static_cast<size_t>(h));
    MethodParams settings{};
    default_method_params(10, &settings);
    for (auto _ : state) {
        int32_t darkest = -1;
        benchmark::DoNotOptimize(fusion_weights(threads, &settings, 3, w, h, 3, 8, 16, photos.data(), nullptr,
                                                nullptr, &darkest, planes.data()));
        benchmark::ClobberMemory();
    }
    report(state, w, h);
}

// The result pyramid of one photo blended with flat weights, ready to be
// accumulated into or collapsed.
struct OnePhoto {
    int32_t L = 0;
    PyramidLevels lt;
    std::vector<uint16_t> weights, photo, result;

    OnePhoto(int32_t w, int32_t h)
        : L(pyramid_log2_levels(w, h) - 1), lt(pyramid_levels(w, h, L + 1)), weights(lt.total(), 40000),
          photo(lt.total() * 3), result(lt.total() * 3, 32767)
    {
        const std::vector<uint8_t> photos = bracket(w, h);
        const size_t samples = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
        for (size_t s = 0; s < samples; ++s)
            photo[s] = static_cast<uint16_t>(photos[samples + s] << 7);
        std::fill(result.begin() + static_cast<std::ptrdiff_t>(lt.off[L] * 3), result.end(), uint16_t{0});
        accumulate_weighted_laplacian(L, w, h, 3, 16, 16, 0, weights.data(), photo.data(), result.data());
    }
};

void accumulate(benchmark::State& state)
{
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    const int32_t threads = static_cast<int32_t>(state.range(2));
    OnePhoto one(w, h);
    for (auto _ : state) {
        // Level 0 stays as it was: every pass rebuilds the same pyramid.
        benchmark::DoNotOptimize(accumulate_weighted_laplacian_threaded(threads, one.L, w, h, 3, 16, 16, 0,
                                                                        one.weights.data(), one.photo.data(),
                                                                        one.result.data()));
        benchmark::ClobberMemory();
    }
    report(state, w, h);
}

void collapse(benchmark::State& state)
{
    const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
    const int32_t threads = static_cast<int32_t>(state.range(2));
    OnePhoto one(w, h);
    const std::vector<uint16_t> blended = one.result;
    std::vector<uint16_t> output(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    for (auto _ : state) {
        state.PauseTiming();
        one.result = blended; // the collapse works in place
        MethodParams settings{};
        default_method_params(10, &settings);
        state.ResumeTiming();
        benchmark::DoNotOptimize(collapse_pyramid_threaded(threads, &settings, one.L, w, h, 3, 16, 0, one.result.data(),
                                                           CollapseOutput{16, w * 3, 0, output.data()}));
        benchmark::ClobberMemory();
    }
    report(state, w, h);
}

} // namespace

BENCHMARK(weights)
    ->Args({6000, 4000, 1})
    ->Args({6000, 4000, 8})
    ->Args({1800, 1200, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(accumulate)
    ->Args({6000, 4000, 1})
    ->Args({6000, 4000, 8})
    ->Args({1800, 1200, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(collapse)
    ->Args({6000, 4000, 1})
    ->Args({6000, 4000, 8})
    ->Args({1800, 1200, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
