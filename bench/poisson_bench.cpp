// The two Poisson solvers of the Details Enhancer on the right-hand sides of
// the kit's scene, at preview size and at 24 megapixels, with the level
// counts the Details Enhancer gives those sizes: conjugate gradients with the
// default iteration cap and tolerance (slider mode), multigrid V-cycles
// (Light mode). Reports pixels per second. The last argument is the thread
// count: 0 for the processor count, 1 for one core (a figure that a busy
// machine disturbs least).
#include "tonemap/tonemap.h"

#include "kit/scene.h"
#include "kit/poisson_fields.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

using namespace tv;

namespace {

const tvkit::Scene& scene(int w, int h)
{
    static std::map<std::pair<int, int>, tvkit::Scene> cache;
    auto it = cache.find({w, h});
    if (it == cache.end())
        it = cache.emplace(std::make_pair(w, h), tvkit::make_scene(w, h)).first;
    return it->second;
}

ImageDesc desc_of(int w, int h)
{
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = w;
    d.jMax = h;
    return d;
}

optimParam options(int threads)
{
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    return o;
}

int threads_of(const benchmark::State& state)
{
    const int t = static_cast<int>(state.range(3));
    return t > 0 ? t : engine_processor_count();
}

// Args: width, height, levels (the Details Enhancer's level count minus 1), threads.
void BM_SolvePoissonCg(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const int levels = static_cast<int>(state.range(2));
    const std::vector<float> rhs = poisson_fields::rhs_pyramid(scene(w, h), levels);
    std::vector<float> data = rhs;
    MethodParams params{}; // word 17 = 0: cap 50; word 18 = 0: tolerance 1e-5
    const size_t n0 = static_cast<size_t>(w) * static_cast<size_t>(h);
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(n0), data.begin());
        state.ResumeTiming();
        benchmark::DoNotOptimize(tv::solve_poisson_cg(levels, &params, nullptr, data.data(), desc_of(w, h),
                                                      options(threads_of(state))));
        benchmark::ClobberMemory();
    }
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(n0), benchmark::Counter::kIsIterationInvariantRate);
}

// Args: width, height, Q, threads. The sizes are not multiples of 2^Q, so the first
// step is the area-weighted one, as for most photos.
void BM_SolvePoissonMultigrid(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const int q = static_cast<int>(state.range(2));
    const std::vector<float> rhs = poisson_fields::rhs_pyramid(scene(w, h), 1);
    const size_t n0 = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::vector<float> data(n0 * 2);
    MethodParams params{};
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(rhs.begin(), rhs.end(), data.begin());
        state.ResumeTiming();
        benchmark::DoNotOptimize(tv::solve_poisson_multigrid(0, 0, 0, 0, q, &params, desc_of(w, h),
                                                             options(threads_of(state)), nullptr, nullptr,
                                                             data.data()));
        benchmark::ClobberMemory();
    }
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(n0), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(BM_SolvePoissonCg)
    ->Args({1024, 683, 3, 0})
    ->Args({6000, 4000, 6, 0})
    ->Args({6000, 4000, 6, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SolvePoissonMultigrid)
    ->Args({1024, 683, 5, 0})
    ->Args({6000, 4000, 8, 0})
    ->Args({6000, 4000, 8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
