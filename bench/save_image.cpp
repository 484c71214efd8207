// Saving the finished image: a 24-megapixel 16-bit RGB buffer written as a
// TIFF (16 bits a sample) and as a quality-100 JPEG (high bytes), the two
// formats of the save panel. Files go to the temporary folder and are removed.
#include "imageio/imageio.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tv;

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

const std::vector<uint16_t>& image()
{
    static const std::vector<uint16_t> px = [] {
        std::vector<uint16_t> v(size_t(kWidth) * kHeight * 3);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uint16_t((i * 2654435761u) >> 7); // busy content, like a photo's detail
        return v;
    }();
    return px;
}

std::string temp_path(const char* ext)
{
    return (std::filesystem::temp_directory_path() / ("tv-bench-save-" + std::to_string(getpid()) + ext)).string();
}

void BM_WriteTiff16(benchmark::State& state)
{
    const auto& px = image();
    ImageDims info{};
    info.width = kWidth;
    info.height = kHeight;
    info.samplesPerPixel = 3;
    info.bitsOut = 16;
    info.resolutionOrRowLength = 300;
    info.orientation = 1;
    const std::string path = temp_path(".tif");
    for (auto _ : state) {
        const int32_t rows = write_tiff_with_blocks(reinterpret_cast<const uint8_t*>(px.data()), &info, kWidth * 6,
                                                    {}, path.c_str());
        if (rows != kHeight)
            state.SkipWithError("write_tiff failed");
    }
    std::filesystem::remove(path);
    state.counters["pixels/s"] = benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_WriteJpegQ100(benchmark::State& state)
{
    const auto& px = image();
    ImageDims info{};
    info.width = kWidth;
    info.height = kHeight;
    info.samplesPerPixel = 3;
    info.resolutionOrRowLength = 300;
    info.yResolution = 300;
    info.is16to8 = 1; // 16-bit source, high bytes written
    const std::string path = temp_path(".jpg");
    for (auto _ : state) {
        const int32_t rows = write_jpeg_with_blocks(path.c_str(), 100, &info, kWidth * 3, {},
                                                    reinterpret_cast<const uint8_t*>(px.data()));
        if (rows != kHeight)
            state.SkipWithError("JPEG write failed");
    }
    std::filesystem::remove(path);
    state.counters["pixels/s"] = benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_WriteTiff16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteJpegQ100)->Unit(benchmark::kMillisecond)->UseRealTime();
