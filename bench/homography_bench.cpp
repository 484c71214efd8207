// Perspective estimation of one photo pair at the budgets of a 24-megapixel
// photo (6000 x 4000: budget 625, about 700 matches from 24 tiles) and of a
// preview (1200 x 800: budget 125, 160 matches), from synthetic match lists
// of a known hand-held transform with 0.5 px noise and 30 % outliers; a
// plain call and a call with an initial transform (the driver's retry, whose
// elimination refits the whole seed pool). Runs on the calling thread;
// reports matches per second.
#include "align/align.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr tv::PerspectiveTransform kTruth{1.006f, 0.009f, 14.0f, -0.008f, 0.996f, -9.0f, 0.6f, -0.4f};

struct Matches {
    int w, h, n;
    std::vector<int32_t> x1, y1, x2, y2;
    std::vector<float> dist;
};

Matches make_matches(int w, int h, int n)
{
    std::mt19937 rng(5);
    tvkit::GaussianNoise noise(6);
    std::uniform_int_distribution<int> px(25, w - 25), py(25, h - 25), ox(-w / 10, w / 10), oy(-h / 10, h / 10);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    Matches m{w, h, n, {}, {}, {}, {}, {}};
    for (int k = 0; k < n; ++k) {
        const int x = px(rng), y = py(rng);
        const tv::PointF p = tv::map_perspective_point(kTruth, float(x), float(y));
        const bool outlier = share(rng) < 0.3;
        m.x1.push_back(x);
        m.y1.push_back(y);
        m.x2.push_back(int32_t(std::lround(p.x + 0.5 * noise.next())) + (outlier ? ox(rng) : 0));
        m.y2.push_back(int32_t(std::lround(p.y + 0.5 * noise.next())) + (outlier ? oy(rng) : 0));
        m.dist.push_back(0.02f + 0.001f * float(k));
    }
    return m;
}

void estimate(benchmark::State& state)
{
    const bool full = state.range(0) != 0, withInit = state.range(1) != 0;
    const Matches m = full ? make_matches(6000, 4000, 700) : make_matches(1200, 800, 160);
    tv::PerspectiveTransform init = kTruth;
    init.c += 4.0f;
    for (auto _ : state) {
        tv::PerspectiveTransform t;
        int32_t status = 0;
        const float score = tv::potentialTransNum(m.w, m.h, m.n, m.x1.data(), m.y1.data(), m.x2.data(), 100.0f,
                                                  m.y2.data(), m.dist.data(), &t, nullptr, 1, 2, 0,
                                                  withInit ? &init : nullptr, &status);
        benchmark::DoNotOptimize(score);
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * m.n);
    state.SetLabel(std::string(full ? "24 MP budget" : "preview budget") + (withInit ? ", initial transform" : ""));
}

} // namespace

BENCHMARK(estimate)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
