// Alignment's building blocks: feature detection on one 1024 x 1024 tile
// (the driver's largest), matching the features of two such tiles two
// stops apart, and translation alignment of three 8-bit photos by threshold
// bitmaps at 24 megapixels (6000 x 4000) and at the Step 1 thumbnail's
// size. All run on the calling thread. Reports pixels per second (tile
// pixels for matching) and the process's peak resident memory.
#include "align/align.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr int kTile = 1024;

struct TileFeatures {
    std::vector<uint8_t> plane;
    std::vector<int32_t> x, y, key;
    std::vector<float> d;
    int32_t count = 0;
};

// The test scene at tile size, at exposure 1 and two stops darker moved by
// (9, -6): every part of the scene (sky, window, patches, texture) in one
// tile, as a real photo's tile holds a mix.
const TileFeatures& tile(int which)
{
    static std::unique_ptr<TileFeatures> tiles[2];
    if (tiles[which])
        return *tiles[which];
    const tvkit::Scene scene = tvkit::make_scene(kTile, kTile);
    tvkit::RenderOptions options;
    if (which == 1) {
        options.exposure = 0.25f;
        options.dx = 9;
        options.dy = -6;
    }
    const tvkit::Photo photo = tvkit::render_photo(scene, options);
    auto t = std::make_unique<TileFeatures>();
    t->plane.resize(static_cast<size_t>(kTile) * kTile);
    tv::extract_luminance8(kTile, kTile, 3, 8, 0, photo.data8(), t->plane.data());
    t->x.resize(tv::kFeatureSetCapacity);
    t->y.resize(tv::kFeatureSetCapacity);
    t->key.resize(tv::kFeatureSetCapacity);
    t->d.resize(static_cast<size_t>(tv::kFeatureSetCapacity) * tv::kDescriptorLength);
    t->count = tv::detect_features(1, kTile, kTile, tv::kFeatureCap, 0, 0, t->plane.data(), nullptr, t->x.data(),
                                   t->y.data(), t->key.data(), t->d.data());
    tiles[which] = std::move(t);
    return *tiles[which];
}

void detect_tile(benchmark::State& state)
{
    const TileFeatures& t = tile(0);
    TileFeatures out = t;
    for (auto _ : state) {
        const int32_t n = tv::detect_features(1, kTile, kTile, tv::kFeatureCap, 0, 0, t.plane.data(), nullptr,
                                              out.x.data(), out.y.data(), out.key.data(), out.d.data());
        if (n != t.count)
            state.SkipWithError("detection changed");
        benchmark::ClobberMemory();
    }
    state.counters["features"] = t.count;
    state.counters["pixels_per_s"] =
        benchmark::Counter(static_cast<double>(kTile) * kTile, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MB"] = tvkit::peak_rss_mb();
}

// Args: the per-tile match limit (the driver's budget share).
void match_tiles(benchmark::State& state)
{
    const TileFeatures& a = tile(0);
    const TileFeatures& b = tile(1);
    const int32_t limit = static_cast<int32_t>(state.range(0));
    std::vector<int32_t> x1(static_cast<size_t>(limit)), y1(x1), x2(x1), y2(x1);
    std::vector<float> dist(static_cast<size_t>(limit));
    int32_t m = 0;
    for (auto _ : state) {
        m = tv::match_features(limit, kTile / 10, kTile / 10, a.count, a.x.data(), a.y.data(), a.key.data(),
                               a.d.data(), b.count, b.x.data(), b.y.data(), b.key.data(), b.d.data(), x1.data(),
                               y1.data(), x2.data(), y2.data(), dist.data());
        if (m < 0)
            state.SkipWithError("matching failed");
        benchmark::ClobberMemory();
    }
    state.counters["features"] = static_cast<double>(a.count + b.count);
    state.counters["matches"] = m;
    state.counters["pixels_per_s"] =
        benchmark::Counter(static_cast<double>(kTile) * kTile, benchmark::Counter::kIsIterationInvariantRate);
}

struct Stack {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes; // three photos packed
};

// Three photos two stops apart, the outer two moved against the middle
// one; large sizes are rendered at a quarter and enlarged by pixel
// repetition (moving the content by four times the shift).
const Stack& stack(int width, int height)
{
    static std::map<std::pair<int, int>, std::unique_ptr<Stack>> cache;
    auto& slot = cache[{width, height}];
    if (slot)
        return *slot;
    const int factor = width >= 4000 ? 4 : 1;
    tvkit::BracketOptions options;
    options.shifts = {{2, -1}, {0, 0}, {-1, 1}};
    const auto photos =
        tvkit::render_bracket(tvkit::make_scene(width / factor, height / factor), {4.0f, 1.0f, 0.25f}, options);
    slot = std::make_unique<Stack>();
    slot->width = width;
    slot->height = height;
    slot->bytes = tvkit::pack_photos_enlarged8(photos, width, height, factor);
    return *slot;
}

// Args: width, height, crop (0) or full frame (1).
void bitmap_align(benchmark::State& state)
{
    const Stack& s = stack(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<uint8_t> work(s.bytes.size());
    for (auto _ : state) {
        state.PauseTiming();
        work = s.bytes;
        state.ResumeTiming();
        int32_t frame[2] = {static_cast<int32_t>(state.range(2)), 0};
        const int32_t rc = tv::align_photos_by_bitmaps(3, s.width, s.height, 3, 8, frame, 0.08f, work.data());
        if (rc <= 0)
            state.SkipWithError("no shift found");
        benchmark::ClobberMemory();
    }
    state.counters["pixels_per_s"] = benchmark::Counter(3.0 * s.width * s.height,
                                                        benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MB"] = tvkit::peak_rss_mb();
}

} // namespace

BENCHMARK(detect_tile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(match_tiles)->Arg(2000)->Arg(150)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bitmap_align)
    ->Args({6000, 4000, 0})
    ->Args({6000, 4000, 1})
    ->Args({600, 400, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
