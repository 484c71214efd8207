// Five 24-megapixel 16-bit photos (6000 x 4000 RGB, uncompressed TIFF) decoded
// straight into the one packed stack the merge receives, as a 16-bit set is
// loaded at full resolution. Reported beside the time: the stack's size and
// the memory the decoding needed beyond it (the process's peak resident
// memory after decoding, minus its peak before the stack existed, minus the
// stack). Goal: at most one photo (137 MB) of scratch; an upright TIFF needs
// only a row, since its rows go straight into their slot.
//
// The photos are made once by the test kit (a rendered bracket enlarged 4x by
// pixel repetition) in a scratch folder, by a child process, so that making
// them does not count in this process's peak.
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"
#include "kit/render.h"
#include "kit/scene.h"
#include "kit/scratch_dir.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kW = 6000, kH = 4000, kPhotos = 5, kEnlarge = 4;

void make_photos(const std::vector<std::string>& paths)
{
    const tvkit::Scene scene = tvkit::make_scene(kW / kEnlarge, kH / kEnlarge);
    tvkit::BracketOptions options;
    options.bits = 16;
    const auto bracket = tvkit::render_bracket(scene, tvkit::exposures_ev(kPhotos, 1.0f), options);
    std::vector<uint16_t> big(static_cast<size_t>(kW) * kH * 3);
    for (int k = 0; k < kPhotos; ++k) {
        const tvkit::Photo& small = bracket[static_cast<size_t>(k)];
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                std::memcpy(&big[(static_cast<size_t>(y) * kW + x) * 3],
                            small.data16() + small.index(x / kEnlarge, y / kEnlarge, 0), 6);
        tv::ImageDims info{};
        info.width = kW;
        info.height = kH;
        info.samplesPerPixel = 3;
        info.bitsOut = 16;
        info.resolution = 300;
        if (tv::write_tiff_with_blocks(reinterpret_cast<const uint8_t*>(big.data()), &info, kW * 6, {},
                                   paths[static_cast<size_t>(k)].c_str()) != kH)
            std::_Exit(1);
    }
}

struct Photos {
    tvkit::ScratchDir scratch{"tv_photo_stack_bench"};
    std::vector<std::string> paths;
    std::vector<tv::PhotoDescription> descriptions;
    bool ok = false;
    Photos()
    {
        for (int k = 0; k < kPhotos; ++k)
            paths.push_back(scratch.path("photo" + std::to_string(k) + ".tif").string());
        const pid_t child = fork();
        if (child == 0) {
            make_photos(paths);
            std::_Exit(0);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return;
        for (const auto& p : paths) {
            tv::PhotoDescription d;
            if (tv::describe_photo(p, tv::PhotoFormat::Tiff, &d) != 1 || d.width != kW || d.bits != 16)
                return;
            descriptions.push_back(std::move(d));
        }
        ok = true;
    }
};

const Photos& photos()
{
    static const Photos p;
    return p;
}

void BM_DecodeFivePhotosIntoStack16(benchmark::State& state)
{
    const Photos& set = photos();
    if (!set.ok) {
        state.SkipWithError("the photos could not be made");
        return;
    }
    const double before = tvkit::peak_rss_mb();
    const auto bytes = tv::photo_stack_bytes(kPhotos, kW, kH, 3, 16);
    std::vector<uint8_t> stack(*bytes); // touched: counted in the resident memory
    for (auto _ : state) {
        for (int k = 0; k < kPhotos; ++k) {
            const tv::PhotoSlot slot = tv::photo_stack_slot(stack.data(), k, kW, kH, 3, 16);
            if (tv::decode_photo_into(set.paths[static_cast<size_t>(k)], set.descriptions[static_cast<size_t>(k)],
                                      tv::PhotoPurpose::FullResolution, 1, slot) != 1)
                state.SkipWithError("a photo could not be decoded");
        }
        benchmark::DoNotOptimize(stack.data());
        benchmark::ClobberMemory();
    }
    const double stackMb = static_cast<double>(*bytes) / (1024.0 * 1024.0);
    state.counters["stack_MB"] = stackMb;
    state.counters["photo_MB"] = stackMb / kPhotos;
    state.counters["scratch_MB"] = tvkit::peak_rss_mb() - before - stackMb;
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPhotos * kW * kH,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFivePhotosIntoStack16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
