// Writing a 24-megapixel Radiance file (the merge's result) on 1, 2, 4 and 8
// threads, against copying the same file's bytes in the same run: the
// writer's floor is the copy, what the file system takes for the bytes.
// The image is smooth light with fine noise, so the run-length coding meets
// both runs (the exponents) and literal stretches (the mantissas), as in a
// merged photo. Files go to the temporary folder and are removed.
#include "imageio/imageio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tv;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

const std::vector<unsigned char>& planar_rows()
{
    static const std::vector<unsigned char> px = [] {
        std::vector<unsigned char> v(size_t(kWidth) * kHeight * 4);
        uint32_t seed = 12345;
        for (int y = 0; y < kHeight; ++y) {
            unsigned char* row = v.data() + size_t(y) * 4 * kWidth;
            for (int x = 0; x < kWidth; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const float noise = 1.0f + 0.02f * (float(seed >> 24) / 255.0f - 0.5f);
                const float light = std::exp2(6.0f * float(x) / kWidth - 3.0f) * (0.5f + float(y) / kHeight);
                rgbe_store_planar(row, kWidth, x,
                                  rgbe_encode_split(light * noise, 0.8f * light, 0.6f * light * noise));
            }
        }
        return v;
    }();
    return px;
}

std::string temp_path(const char* name)
{
    return (fs::temp_directory_path() / ("tv-bench-rgbe-" + std::to_string(getpid()) + name)).string();
}

void set_rate(benchmark::State& state)
{
    state.counters["pixels/s"] = benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_WriteRadiance(benchmark::State& state)
{
    const auto& px = planar_rows();
    const std::string path = temp_path(".hdr");
    for (auto _ : state) {
        if (zq_io_rgbe_write_with_exif(path.c_str(), kWidth, kHeight, nullptr, nullptr, px.data(),
                                       int(state.range(0))) != kHeight)
            state.SkipWithError("write failed");
    }
    state.counters["MB"] = double(fs::file_size(path)) / 1e6;
    fs::remove(path);
    set_rate(state);
}

// The floor: the same file's bytes copied to a new file beside it.
void BM_CopyRadianceFile(benchmark::State& state)
{
    const std::string from = temp_path("-src.hdr");
    const std::string to = temp_path("-copy.hdr");
    if (zq_io_rgbe_write_with_exif(from.c_str(), kWidth, kHeight, nullptr, nullptr, planar_rows().data(), 0) !=
        kHeight)
        state.SkipWithError("write failed");
    for (auto _ : state)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::remove(from);
    fs::remove(to);
    set_rate(state);
}

BENCHMARK(BM_CopyRadianceFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteRadiance)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
