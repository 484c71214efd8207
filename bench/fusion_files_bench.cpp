// Exposure fusion file to file against enfuse (Debian's enfuse), both in one
// run on the same three 24-megapixel photos (6000 x 4000, the kit scene two
// stops apart, 8-bit TIFF files in a scratch folder) into a 16-bit TIFF.
// Ours: the photos described and decoded into one stack as Process does,
// fused ("Fusion/Natural" and "Fusion/Interior" through the Fusion object,
// "Fusion/Intensive" through its engine) and written by our TIFF writer.
// enfuse: `enfuse --depth=16 --compression=none -o OUT.tif A.tif B.tif
// C.tif` with its default weights (exposure 1, saturation 0.2, contrast 0)
// and OMP_NUM_THREADS set to our thread count (the processors this process
// may run on: pin with taskset for a 4-core figure). Each iteration runs
// ours and then enfuse, each in a process of its own, so that the wall time
// starts from fresh memory and the peak resident memory (ru_maxrss) is the
// run's own (ours includes what the benchmark process held at the fork).
// Counters (medians over the iterations, peaks their highest): ours_s,
// enfuse_s, speed = enfuse_s / ours_s (above 1: ours is faster), ours_MB,
// enfuse_MB, memory = ours_MB / enfuse_MB. Without enfuse only ours runs,
// and the label says so. Targets: Natural at most 1.0 s on 4 cores,
// Interior at most enfuse's memory, Intensive at least twice enfuse's
// speed.
#include "fusion/fusion.h"

#include "child_process.h"
#include "kit/kit.h"
#include "kit/scratch_dir.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tv;

namespace {

constexpr int32_t kW = 6000, kH = 4000;
const char* kEnfuse = "/usr/bin/enfuse";

// The record of an RGB image of the benchmark's size read from 8-bit
// photos and written at `bitsOut`.
ImageDims rgb_dims(int32_t bitsOut)
{
    ImageDims dims{};
    dims.width = kW;
    dims.height = kH;
    dims.samplesPerPixel = 3;
    dims.bitsIn = 8;
    dims.bitsOut = bitsOut;
    dims.resolution = 300;
    return dims;
}

// The three photos as 8-bit TIFF files, written once.
struct TiffBracket {
    tvkit::ScratchDir dir{"tv_fusion_files_bench"};
    std::vector<std::string> paths;

    TiffBracket()
    {
        const int factor = 4;
        const std::vector<tvkit::Photo> photos = tvkit::render_bracket(
            tvkit::make_scene(kW / factor, kH / factor), tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{});
        const size_t bytes = static_cast<size_t>(kW) * kH * 3;
        for (size_t k = 0; k < photos.size(); ++k) {
            const std::vector<uint8_t> one = tvkit::pack_photos_enlarged8({photos[k]}, kW, kH, factor);
            const ImageDims dims = rgb_dims(8);
            const std::string path = dir.path("photo" + std::to_string(k) + ".tif").string();
            if (one.size() == bytes && write_tiff_with_blocks(one.data(), &dims, kW * 3, {}, path.c_str()) == kH)
                paths.push_back(path);
        }
    }
};

const TiffBracket& bracket()
{
    static const TiffBracket b;
    return b;
}

using tvbench::median;

// Our file-to-file run; 0 on success.
int ours(int method, const std::vector<std::string>& paths, const std::string& out)
{
    const auto n = static_cast<int32_t>(paths.size());
    std::vector<PhotoDescription> descriptions(paths.size());
    for (size_t k = 0; k < paths.size(); ++k)
        if (describe_photo(paths[k], PhotoFormat::Tiff, &descriptions[k]) != 1)
            return 1;
    std::vector<uint8_t> stack = photo_stack_buffer(n, kW, kH, 3, 8);
    if (decode_photo_stack(paths, descriptions, PhotoPurpose::FullResolution, 1, 0, stack.data(), kW, kH, 3, 8) !=
        1)
        return 2;
    const ImageDims dims = rgb_dims(16);
    std::vector<uint8_t> image;
    if (method == kMethodFusionIntensive) {
        MethodParams settings{};
        default_method_params(method, &settings);
        ImageDesc d;
        init_image_desc(&d);
        d.iMax = kW;
        d.jMax = kH;
        d.spp = 3;
        d.bpsIn = 8;
        d.bpsOut = 16;
        d.rowOut = kW * 3;
        image = huge_zeroed_bytes(static_cast<size_t>(kW) * kH * 6);
        if (zq_combi_intensive(engine_processor_count(), &settings, nullptr, n, nullptr, 0, stack.data(), d,
                               image.data()) != kH)
            return 3;
    } else {
        Fusion fusion;
        MethodParams settings{};
        default_method_params(method, &settings);
        fusion.setParam(settings);
        fusion.setImageDimsFrom(dims);
        fusion.setImageCount(n);
        std::optional<ByteVector> fused = fusion.processFusion(stack, nullptr, method);
        if (!fused)
            return 3;
        image = std::move(*fused);
    }
    stack = {};
    return write_tiff_with_blocks(image.data(), &dims, kW * 6, {}, out.c_str()) == kH ? 0 : 4;
}

void against_enfuse(benchmark::State& state, int method)
{
    const std::vector<std::string>& paths = bracket().paths;
    if (paths.size() != 3) {
        state.SkipWithError("the photos could not be written");
        return;
    }
    const bool peer = access(kEnfuse, X_OK) == 0;
    const std::string oursOut = bracket().dir.path("ours.tif").string();
    const std::string peerOut = bracket().dir.path("enfuse.tif").string();
    const int threads = engine_processor_count();
    std::vector<std::string> peerArgs = {"--depth=16", "--compression=none", "-o", peerOut};
    peerArgs.insert(peerArgs.end(), paths.begin(), paths.end());
    // What the benchmark process holds counts in our child's peak too: as
    // little as can be let go is kept.
    release_large_blocks();
    malloc_trim(0);
    std::vector<double> oursS, peerS;
    double oursMb = 0.0, peerMb = 0.0;
    for (auto _ : state) {
        double seconds = 0.0, mb = 0.0;
        if (!tvbench::run_child([&]() { return ours(method, paths, oursOut); }, &seconds, &mb)) {
            state.SkipWithError("our fusion failed");
            return;
        }
        oursS.push_back(seconds);
        oursMb = std::max(oursMb, mb);
        state.SetIterationTime(seconds);
        if (peer) {
            if (!tvbench::run_program(kEnfuse, peerArgs, &seconds, &mb, {{"OMP_NUM_THREADS", std::to_string(threads)}})) {
                state.SkipWithError("enfuse failed");
                return;
            }
            peerS.push_back(seconds);
            peerMb = std::max(peerMb, mb);
        }
    }
    state.counters["threads"] = threads;
    state.counters["ours_s"] = median(oursS);
    state.counters["ours_MB"] = oursMb;
    if (!peer) {
        state.SetLabel("enfuse is not installed (Debian's enfuse): ours only");
        return;
    }
    state.counters["enfuse_s"] = median(peerS);
    state.counters["enfuse_MB"] = peerMb;
    state.counters["speed"] = median(peerS) / median(oursS);
    state.counters["memory"] = oursMb / peerMb;
}

} // namespace

BENCHMARK_CAPTURE(against_enfuse, Natural, kMethodFusionNatural)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(against_enfuse, Interior, kMethodFusionInterior)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(against_enfuse, Intensive, kMethodFusionIntensive)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
