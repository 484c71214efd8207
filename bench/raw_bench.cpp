// Development of the real 8-megapixel CR2 at full size, against LibRaw's own
// development with the same interpolation on the same file. Each iteration
// opens and unpacks the file, as a development does; ours and LibRaw's both
// end with 16-bit RGB rows in memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include <libraw/libraw.h>

#include "imageio/imageio.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"
#include "kit/testdata.h"

using namespace tv;

namespace {

const char* kCr2 = "raw/canon-eos30d-IMG_5952.CR2";

// Ours: identification already done, then open, unpack, the threaded passes
// and the output curve. Arg: conversion type (0 PPG, 12 AHD).
void BM_DevelopRawCr2(benchmark::State& state)
{
    const auto path = tvkit::testdata_file(kCr2);
    if (!path) {
        state.SkipWithError("test data missing");
        return;
    }
    RawInfo base;
    std::memset(&base, 0, sizeof base);
    if (getRawInfo(path->c_str(), nullptr, &base) != 16) {
        state.SkipWithError("cannot describe the CR2");
        return;
    }
    std::vector<uint8_t> out(size_t(base.words[4]) * size_t(base.words[5]) * 8);
    const RawConversionOptions opt{static_cast<int32_t>(state.range(0)), 0, 0, 0};
    for (auto _ : state) {
        RawInfo info = base;
        benchmark::DoNotOptimize(develop_raw(8, path->c_str(), &opt, &info, 0, 0, out.data()));
    }
    state.counters["pixels/s"] = benchmark::Counter(double(base.words[0]) * base.words[1],
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DevelopRawCr2)->Arg(0)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

// LibRaw alone, none of our passes: open, unpack, dcraw_process with PPG
// (user_qual 2, the camera's white balance) and its 16-bit memory image.
void BM_StockDevelopCr2(benchmark::State& state)
{
    const auto path = tvkit::testdata_file(kCr2);
    if (!path) {
        state.SkipWithError("test data missing");
        return;
    }
    for (auto _ : state) {
        auto raw = std::make_unique<LibRaw>();
        raw->open_file(path->c_str());
        raw->unpack();
        raw->imgdata.params.user_qual = 2;
        raw->imgdata.params.use_camera_wb = 1;
        raw->imgdata.params.output_bps = 16;
        raw->dcraw_process();
        int code = 0;
        libraw_processed_image_t* image = raw->dcraw_make_mem_image(&code);
        benchmark::DoNotOptimize(image);
        LibRaw::dcraw_clear_mem(image);
    }
}
BENCHMARK(BM_StockDevelopCr2)->Unit(benchmark::kMillisecond)->UseRealTime();

// open + unpack alone: the part both share.
void BM_UnpackCr2(benchmark::State& state)
{
    const auto path = tvkit::testdata_file(kCr2);
    if (!path) {
        state.SkipWithError("test data missing");
        return;
    }
    for (auto _ : state) {
        auto raw = std::make_unique<LibRaw>();
        raw->open_file(path->c_str());
        benchmark::DoNotOptimize(raw->unpack());
    }
}
BENCHMARK(BM_UnpackCr2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Describes the DNG of `tiles` tiles at path in every iteration, letting go
// of the identified object each time.
void describe_tiled_dng(benchmark::State& state, const std::string& path, uint32_t tiles)
{
    for (auto _ : state) {
        RawInfo info;
        std::memset(&info, 0, sizeof info);
        if (getRawInfo(path.c_str(), nullptr, &info) != 16) {
            state.SkipWithError("the DNG was not described");
            return;
        }
        release_identified();
    }
    state.counters["tiles/s"] = benchmark::Counter(tiles, benchmark::Counter::kIsIterationInvariantRate);
}

// The description of a 20000 x 20000 colour filter DNG in 6,241 lossless JPEG
// tiles of 256 (a flat field at a bit a sample, 51 MB): LibRaw's
// identification, then the header of every tile read before a development
// may decode them. Nothing is unpacked.
void BM_DescribeTiledLosslessDng(benchmark::State& state)
{
    const uint32_t side = 20000, tile = 256;
    const uint32_t tiles = (side + tile - 1) / tile * ((side + tile - 1) / tile);
    const tvkit::ScratchDir dir("tv_raw_bench");
    const std::string path = tvkit::write_cfa_dng(
        dir, "tiles.dng", side, side, tvkit::kDngLosslessJpeg, true, tile,
        std::vector<std::vector<uint8_t>>(tiles, tvkit::flat_lossless_jpeg(tile, tile, 1)));
    describe_tiled_dng(state, path, tiles);
}
BENCHMARK(BM_DescribeTiledLosslessDng)->Unit(benchmark::kMillisecond)->UseRealTime();

// The description of a 24-megapixel lossy DNG (6016 x 4016 in 384 baseline
// JPEG tiles of 256, a texture at quality 90: 19 MB): LibRaw's
// identification, then each tile's JPEG walked to its scan header before a
// development may decode them. Nothing is decoded.
void BM_DescribeTiledLossyDng(benchmark::State& state)
{
    const uint32_t width = 6016, height = 4016, tile = 256;
    const uint32_t tiles = (width + tile - 1) / tile * ((height + tile - 1) / tile);
    const tvkit::ScratchDir dir("tv_raw_bench");
    const std::vector<uint8_t> jpeg = tvkit::encode_jpeg({int(tile), int(tile), 3, tvkit::kJpegBaseline, 0, false});
    const std::string path = tvkit::write_lossy_dng(
        dir, "lossy.dng", {width, height, tile, std::vector<std::vector<uint8_t>>(tiles, jpeg), 0});
    describe_tiled_dng(state, path, tiles);
}
BENCHMARK(BM_DescribeTiledLossyDng)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
