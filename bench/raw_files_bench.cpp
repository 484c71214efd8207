// RAW development file to file against LibRaw's own program: the real
// 8-megapixel CR2 developed to a 16-bit TIFF with the camera's white balance
// into Adobe RGB, by PPG and by AHD interpolation. Ours: the photo described
// (describe_photo, in the RAW reader's process), then developed from that
// description and written by our TIFF writer. LibRaw's: `dcraw_emu -w -o 2
// -q 2|3 -6 -T` (Debian's libraw-bin), skipped when it is not installed.
// Ours runs two ways: reader:1 read_raw_development, the program's road (the
// development in the RAW reader's process, its rows read from the shared
// block they were written into); reader:0 develop_raw_rows in this process
// (what the reader runs inside, and how the program developed before RAW
// files were read in a process of their own: its rows in a vector that
// grows as LibRaw's image is given back). Each iteration runs in a child
// process of its own, so that its time includes starting from fresh memory
// and its peak resident memory (peak_MB, from its resource usage: the
// highest of the child's and of the readers it waited for, which hold the
// rows in the same shared pages) is its own. against_dcraw_emu runs
// ours (the program's road) and LibRaw's in turn and gives their ratios. The
// engine and LibRaw's OpenMP passes both take the processors of the affinity
// mask: `taskset -c 0-3` compares the two on 4.
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"
#include "child_process.h"
#include "kit/scratch_dir.h"
#include "kit/testdata.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace tv;

namespace {

const char* kCr2 = "raw/canon-eos30d-IMG_5952.CR2";
const char* kDcrawEmu = "/usr/bin/dcraw_emu";

// Our development of the CR2 to a TIFF at out in a child process, with its
// wall time and peak memory; reader: through the RAW reader (else in the
// child itself). False when the child failed.
bool develop_in_child(const std::string& path, const std::string& out, int32_t type, bool reader, double* seconds,
                      double* mb)
{
    return tvbench::run_child(
        [&]() {
            PhotoDescription d;
            if (describe_photo(path, PhotoFormat::Raw, &d) != 1)
                return 1;
            ImageDims dims{};
            dims.samplesPerPixel = 3;
            dims.bitsOut = 16;
            dims.resolution = 300;
            RawInfo info = d.raw;
            const RawConversionOptions options{type, 1, 0, 0};
            if (reader) {
                RawRows rows;
                const int n = read_raw_development(path, options, &info, 0, &rows);
                if (n <= 0)
                    return 2;
                dims.width = info.words[RawInfo::kWidth];
                dims.height = n;
                return write_tiff_with_blocks(rows.data(), &dims, dims.width * 6, {}, out.c_str()) == n ? 0 : 3;
            }
            std::vector<uint8_t> rows;
            const int n = develop_raw_rows(path.c_str(), &options, &info, 0, &rows);
            if (n <= 0)
                return 2;
            dims.width = info.words[RawInfo::kWidth];
            dims.height = n;
            return write_tiff_with_blocks(rows.data(), &dims, dims.width * 6, {}, out.c_str()) == n ? 0 : 3;
        },
        seconds, mb);
}

// LibRaw's program on the CR2 with our settings and its quality (2 PPG, 3
// AHD), as develop_in_child measures ours.
bool dcraw_emu_in_child(const std::string& path, const std::string& out, int quality, double* seconds, double* mb)
{
    return tvbench::run_program(
        kDcrawEmu, {"-w", "-o", "2", "-q", std::to_string(quality), "-6", "-T", "-Z", out, path}, seconds, mb);
}

// The CR2 when it and LibRaw's program are both here; otherwise the
// benchmark is skipped with the reason.
std::optional<std::filesystem::path> cr2_for_dcraw_emu(benchmark::State& state)
{
    auto path = tvkit::testdata_file(kCr2);
    if (!path)
        state.SkipWithError("test data missing");
    else if (access(kDcrawEmu, X_OK) != 0)
        state.SkipWithError("dcraw_emu is not installed (Debian's libraw-bin)");
    else
        return path;
    return std::nullopt;
}

// Ours. Args: conversion type (0 PPG, 12 AHD); 1 through the RAW reader,
// 0 in the child itself.
void develop_cr2_to_tiff(benchmark::State& state)
{
    const auto path = tvkit::testdata_file(kCr2);
    if (!path) {
        state.SkipWithError("test data missing");
        return;
    }
    tvkit::ScratchDir scratch("tv_raw_files_bench");
    const std::string out = scratch.path("ours.tif").string();
    const auto type = static_cast<int32_t>(state.range(0));
    const bool reader = state.range(1) == 1;
    double peak = 0.0;
    for (auto _ : state) {
        double seconds = 0.0, mb = 0.0;
        if (!develop_in_child(path->string(), out, type, reader, &seconds, &mb)) {
            state.SkipWithError("the development failed");
            return;
        }
        state.SetIterationTime(seconds);
        peak = std::max(peak, mb);
    }
    state.counters["peak_MB"] = peak;
}

// LibRaw's program with the same settings. Arg: its quality (2 PPG, 3 AHD).
void dcraw_emu_cr2_to_tiff(benchmark::State& state)
{
    const auto path = cr2_for_dcraw_emu(state);
    if (!path)
        return;
    tvkit::ScratchDir scratch("tv_raw_files_bench");
    const std::string out = scratch.path("libraw.tif").string();
    double peak = 0.0;
    for (auto _ : state) {
        double seconds = 0.0, mb = 0.0;
        if (!dcraw_emu_in_child(path->string(), out, int(state.range(0)), &seconds, &mb)) {
            state.SkipWithError("dcraw_emu failed");
            return;
        }
        state.SetIterationTime(seconds);
        peak = std::max(peak, mb);
    }
    state.counters["peak_MB"] = peak;
}

// Ours (through the RAW reader, the program's road) and LibRaw's program taking
// turns within one run, so that both meet the same load on a shared machine.
// Arg: LibRaw's quality (2 PPG, 3 AHD). The time is ours; speedup is
// LibRaw's median time over ours (above 1: we are faster) and memory our
// peak over LibRaw's.
void against_dcraw_emu(benchmark::State& state)
{
    const auto path = cr2_for_dcraw_emu(state);
    if (!path)
        return;
    tvkit::ScratchDir scratch("tv_raw_files_bench");
    const std::string ours = scratch.path("ours.tif").string(), theirs = scratch.path("libraw.tif").string();
    const int quality = int(state.range(0));
    const int32_t type = quality == 3 ? 12 : 0;
    std::vector<double> oursSeconds, theirSeconds;
    double oursPeak = 0.0, theirPeak = 0.0;
    for (auto _ : state) {
        double seconds = 0.0, mb = 0.0, libSeconds = 0.0, libMb = 0.0;
        if (!develop_in_child(path->string(), ours, type, true, &seconds, &mb) ||
            !dcraw_emu_in_child(path->string(), theirs, quality, &libSeconds, &libMb)) {
            state.SkipWithError("a development failed");
            return;
        }
        state.SetIterationTime(seconds);
        oursSeconds.push_back(seconds);
        theirSeconds.push_back(libSeconds);
        oursPeak = std::max(oursPeak, mb);
        theirPeak = std::max(theirPeak, libMb);
    }
    const double mine = tvbench::median(oursSeconds), libraw = tvbench::median(theirSeconds);
    state.counters["ours_ms"] = mine * 1e3;
    state.counters["dcraw_emu_ms"] = libraw * 1e3;
    state.counters["speedup"] = mine > 0 ? libraw / mine : 0.0;
    state.counters["peak_MB"] = oursPeak;
    state.counters["dcraw_emu_MB"] = theirPeak;
    state.counters["memory"] = theirPeak > 0 ? oursPeak / theirPeak : 0.0;
}

} // namespace

BENCHMARK(develop_cr2_to_tiff)
    ->ArgNames({"type", "reader"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({12, 0})
    ->Args({12, 1})
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(dcraw_emu_cr2_to_tiff)->ArgName("q")->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(against_dcraw_emu)->ArgName("q")->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseManualTime();
