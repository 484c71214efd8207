// The HDR merge file to file, as the workflow runs it: three 24-megapixel
// JPEG photos (6000 x 4000, exposures 1/4, 1, 4, a square standing in a
// different place in the darkest and the brightest photo) described, decoded
// into one packed stack, merged by MergeToHDR (plain, or deghosting with the
// automatic mask) and written as a Radiance file. Each iteration starts from
// fresh memory, as a run of the program does. Reported: the stages' times,
// the process's peak resident memory (run one case per process to compare
// it) and, with the CPU column, the processor time of all threads.
//
// The photos are made once by the test kit (a rendered bracket enlarged 4x by
// pixel repetition, saved at quality 90) in a scratch folder, by a child
// process, so that making them does not count in this process's peak.
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"
#include "merge/merge.h"
#include "kit/kit.h"
#include "kit/scratch_dir.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace tv;

namespace {

constexpr int kW = 6000, kH = 4000, kPhotos = 3, kEnlarge = 4;

void make_photos(const std::vector<std::string>& paths)
{
    const int sw = kW / kEnlarge, sh = kH / kEnlarge;
    tvkit::BracketOptions options;
    options.ghost.colour = {0.0003f, 0.0003f, 0.0003f};
    options.ghost_at = {{0, {sw / 5, sh / 3, sw / 10, sh / 10}}, {2, {sw / 2, sh / 2, sw / 10, sh / 10}}};
    const auto bracket = tvkit::render_bracket(tvkit::make_scene(sw, sh), {0.25f, 1.0f, 4.0f}, options);
    const std::vector<uint8_t> stack = tvkit::pack_photos_enlarged8(bracket, kW, kH, kEnlarge);
    ImageDims info{};
    info.width = kW;
    info.height = kH;
    info.samplesPerPixel = 3;
    info.bitsOut = 8;
    info.resolution = 300;
    const size_t photo = static_cast<size_t>(kW) * kH * 3;
    for (int k = 0; k < kPhotos; ++k)
        if (write_jpeg_with_blocks(paths[static_cast<size_t>(k)].c_str(), 90, &info, kW * 3, {},
                                   stack.data() + static_cast<size_t>(k) * photo) != kH)
            std::_Exit(1);
}

struct Photos {
    tvkit::ScratchDir scratch{"tv_merge_files_bench"};
    std::vector<std::string> paths;
    std::string output;
    bool ok = false;
    Photos()
    {
        for (int k = 0; k < kPhotos; ++k)
            paths.push_back(scratch.path("photo" + std::to_string(k) + ".jpg").string());
        output = scratch.path("merged.hdr").string();
        const pid_t child = fork();
        if (child == 0) {
            make_photos(paths);
            std::_Exit(0);
        }
        int status = 0;
        ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

const Photos& photos()
{
    static const Photos p;
    return p;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Args: ghost mode (0 plain, 2 automatic deghosting), photos decoded at once
// (1 one after another, 3 side by side).
void merge_jpeg_files_to_radiance(benchmark::State& state)
{
    const Photos& set = photos();
    if (!set.ok) {
        state.SkipWithError("the photos could not be made");
        return;
    }
    const int32_t mode = static_cast<int32_t>(state.range(0));
    const int32_t decoders = static_cast<int32_t>(state.range(1));
    const int32_t ghost[2] = {mode, 70};
    double decodeMs = 0.0, mergeMs = 0.0, writeMs = 0.0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<PhotoDescription> descriptions(kPhotos);
        for (int k = 0; k < kPhotos; ++k)
            if (describe_photo(set.paths[static_cast<size_t>(k)], PhotoFormat::Jpeg,
                               &descriptions[static_cast<size_t>(k)]) != 1)
                state.SkipWithError("a photo could not be described");
        ByteVector stack = photo_stack_buffer(kPhotos, kW, kH, 3, 8);
        if (decode_photo_stack(set.paths, descriptions, PhotoPurpose::FullResolution, 1, decoders, stack.data(), kW,
                               kH, 3, 8) != 1)
            state.SkipWithError("a photo could not be decoded");
        decodeMs += ms_since(t0);

        t0 = std::chrono::steady_clock::now();
        MergeToHDR m;
        ImageDims d;
        d.width = kW;
        d.height = kH;
        d.samplesPerPixel = 3;
        d.bitsIn = 8;
        m.setImageDims(d);
        m.setImageCount(kPhotos);
        m.setDeltaT({0.25f, 1.0f, 4.0f});
        std::optional<ByteVector> hdr = m.mergeImagesToHDR(1, stack, 1, 0.0f, mode > 0 ? ghost : nullptr);
        if (!hdr)
            state.SkipWithError("merge failed");
        mergeMs += ms_since(t0);

        t0 = std::chrono::steady_clock::now();
        if (hdr && zq_io_rgbe_write_with_exif(set.output.c_str(), kW, kH, nullptr, nullptr, hdr->data()) != kH)
            state.SkipWithError("the Radiance file could not be written");
        writeMs += ms_since(t0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["decode_ms"] = decodeMs / n;
    state.counters["merge_ms"] = mergeMs / n;
    state.counters["write_ms"] = writeMs / n;
    state.counters["peak_MB"] = tvkit::peak_rss_mb();
    // TV_BENCH_KEEP=folder keeps the last Radiance file of each case there,
    // to compare the bytes of two builds.
    if (const char* keep = std::getenv("TV_BENCH_KEEP"))
        std::filesystem::copy_file(set.output,
                                   std::filesystem::path(keep) / ("merged_ghost" + std::to_string(mode) + "_decoders" +
                                                                  std::to_string(decoders) + ".hdr"),
                                   std::filesystem::copy_options::overwrite_existing);
}

} // namespace

BENCHMARK(merge_jpeg_files_to_radiance)
    ->ArgNames({"ghost", "decoders"})
    ->Args({0, 1})
    ->Args({0, 3})
    ->Args({2, 1})
    ->Args({2, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
