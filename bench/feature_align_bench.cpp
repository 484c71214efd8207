// Feature alignment of whole brackets, warp and crop included, on every
// processor: 3 and 5 photos at a preview size (1200 x 800, rendered) and at
// 24 megapixels (6000 x 4000: rendered at 3000 x 2000 and enlarged by pixel
// repetition, which doubles the shifts), each photo but the reference
// moved and turned a little as a hand-held camera does; and the real phone
// brackets at full size (4032 x 2268) when the test data is present.
// Reports pixels per second of the whole stack and the process's peak
// resident memory (which includes the inputs of the cases run before).
#include "align/align.h"
#include "imageio/imageio.h"

#include "kit/kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tv;

namespace {

struct Stack {
    int width = 0;
    int height = 0;
    int n = 0;
    std::vector<uint8_t> bytes;
};

const Stack& rendered(int width, int height, int n)
{
    static std::map<std::tuple<int, int, int>, std::unique_ptr<Stack>> cache;
    auto& slot = cache[{width, height, n}];
    if (slot)
        return *slot;
    const int factor = width >= 4000 ? 2 : 1;
    tvkit::BracketOptions options;
    options.shifts = {{0, 0}, {4, -2}, {-3, 3}, {6, 1}, {-2, -5}};
    options.rotations_deg = {0.0, 0.15, -0.2, 0.1, -0.25};
    const std::vector<float> exposures = n == 3 ? std::vector<float>{1.0f, 0.4f, 0.16f}
                                                : std::vector<float>{1.0f, 0.5f, 0.25f, 0.125f, 0.0625f};
    const auto photos =
        tvkit::render_bracket(tvkit::make_scene(width / factor, height / factor), exposures, options);
    slot = std::make_unique<Stack>();
    slot->width = width;
    slot->height = height;
    slot->n = n;
    slot->bytes = tvkit::pack_photos_enlarged8(photos, width, height, factor);
    return *slot;
}

// The phone bracket's first n photos, decoded at full size; empty without
// the test data.
const Stack& phone(int n)
{
    static std::map<int, std::unique_ptr<Stack>> cache;
    auto& slot = cache[n];
    if (slot)
        return *slot;
    slot = std::make_unique<Stack>();
    static const char* files[5] = {"20240401_184958.JPG", "20240401_185017.JPG", "20240401_185036.JPG",
                                   "20240401_185047.JPG", "20240401_185055.JPG"};
    for (int p = 0; p < n; ++p) {
        const auto path = tvkit::testdata_file(std::string("brackets/phone-library1/") + files[p]);
        if (!path)
            return *slot = Stack{};
        std::ifstream in(*path, std::ios::binary | std::ios::ate);
        std::vector<uint8_t> file(static_cast<size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
        int32_t w = 0, h = 0, spp = 0;
        if (zqread_jpg_thumbnail(file.data(), file.size(), 1, &w, &h, &spp, nullptr, nullptr, 0) <= 0 || spp != 3)
            return *slot = Stack{};
        const size_t at = slot->bytes.size();
        slot->bytes.resize(at + static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
        zqread_jpg_thumbnail(file.data(), file.size(), 0, &w, &h, &spp, nullptr, slot->bytes.data() + at,
                             slot->bytes.size() - at);
        slot->width = w;
        slot->height = h;
    }
    slot->n = n;
    return *slot;
}

void align(benchmark::State& state, const Stack& s)
{
    if (s.n == 0) {
        state.SkipWithError("test data not found");
        return;
    }
    std::vector<uint8_t> work(s.bytes.size());
    int32_t frame[2] = {0, 0};
    for (auto _ : state) {
        state.PauseTiming();
        work = s.bytes;
        frame[0] = 0;
        state.ResumeTiming();
        const int32_t rc = tv::align_photos_by_features(engine_processor_count(), s.width / 10, s.height / 10, 1, s.n,
                                                        s.width, s.height, 3, 8, frame, work.data(), nullptr);
        if (rc < 0)
            state.SkipWithError("alignment failed");
        benchmark::ClobberMemory();
    }
    state.counters["pixels_per_s"] = benchmark::Counter(double(s.n) * s.width * s.height,
                                                        benchmark::Counter::kIsIterationInvariantRate);
    state.counters["crop_w"] = frame[0];
    state.counters["crop_h"] = frame[1];
    state.counters["peak_rss_MB"] = tvkit::peak_rss_mb();
}

// Args: width, height, photos.
void feature_align(benchmark::State& state)
{
    align(state, rendered(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                          static_cast<int>(state.range(2))));
}

// Args: photos.
void feature_align_phone(benchmark::State& state) { align(state, phone(static_cast<int>(state.range(0)))); }

} // namespace

BENCHMARK(feature_align)
    ->Args({1200, 800, 3})
    ->Args({1200, 800, 5})
    ->Args({6000, 4000, 3})
    ->Args({6000, 4000, 5})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(feature_align_phone)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
