// Development of the real 8-megapixel CR2 at full size (PPG), against
// LibRaw's own dcraw_process with the same interpolation on the same file.
// Each iteration opens and unpacks the file, as a development does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "imageio/raw/raw_develop.h"
#include "imageio/raw/raw_info.h"
#include "imageio/raw/zq_libraw.h"
#include "kit/testdata.h"

namespace {

const char* kCr2 = "raw/canon-eos30d-IMG_5952.CR2";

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

// open + unpack + processing; stock = 1 runs LibRaw::dcraw_process.
void BM_ProcessCr2(benchmark::State& state)
{
    const auto path = tvkit::testdata_file(kCr2);
    if (!path) {
        state.SkipWithError("test data missing");
        return;
    }
    const bool stock = state.range(0) != 0;
    for (auto _ : state) {
        if (stock) {
            // A plain LibRaw object: none of our overrides take part.
            auto raw = std::make_unique<LibRaw>();
            raw->open_file(path->c_str());
            raw->unpack();
            raw->imgdata.params.user_qual = 2;
            raw->imgdata.params.use_camera_wb = 1;
            benchmark::DoNotOptimize(raw->dcraw_process());
            continue;
        }
        auto raw = std::make_unique<ZQLibRaw>();
        raw->open_scanned(path->c_str(), nullptr);
        raw->unpack_checked();
        raw->imgdata.params.user_qual = 2;
        raw->imgdata.params.use_camera_wb = 1;
        raw->set_threads(8);
        benchmark::DoNotOptimize(raw->dcraw_process(nullptr));
    }
}
BENCHMARK(BM_ProcessCr2)->ArgName("stock")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// open + unpack alone: the part both share.
void BM_UnpackCr2(benchmark::State& state)
{
    const auto path = tvkit::testdata_file(kCr2);
    if (!path) {
        state.SkipWithError("test data missing");
        return;
    }
    for (auto _ : state) {
        auto raw = std::make_unique<ZQLibRaw>();
        raw->open_scanned(path->c_str(), nullptr);
        benchmark::DoNotOptimize(raw->unpack_checked());
    }
}
BENCHMARK(BM_UnpackCr2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
