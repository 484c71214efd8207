// Saving the finished image: a 24-megapixel 16-bit RGB buffer written as a
// TIFF (16 bits a sample) and as a quality-100 JPEG (high bytes), the two
// formats of the save panel; then the whole save with the base photo's tags
// copied by exiftool, the way it was done before (the file written, then one
// exiftool process rewriting it in place) and the way it is done now (a
// resident exiftool, started ahead, rewriting the small Exif block before the
// file is written), in one run, each with the time exiftool took and its
// share of the save. The base photo is the phone JPEG of the test data when
// it is there (Sony maker notes, a thumbnail), else a synthetic one. Files go
// to the temporary folder and are removed.
#include "app/common/saving_with_metadata.h"
#include "imageio/imageio.h"
#include "kit/testdata.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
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

// The description of image() as a writer takes it: a JPEG takes the high
// bytes of its 16-bit samples, a TIFF all 16 bits.
ImageDims image_info(bool jpeg)
{
    ImageDims info{};
    info.width = kWidth;
    info.height = kHeight;
    info.samplesPerPixel = 3;
    info.bitsIn = 16;
    info.bitsOut = jpeg ? 8 : 16;
    info.resolution = 300;
    info.yResolution = 300;
    info.is16to8 = jpeg ? 1 : 0;
    info.orientation = 1;
    return info;
}

std::string temp_path(const char* ext)
{
    return (std::filesystem::temp_directory_path() / ("tv-bench-save-" + std::to_string(getpid()) + ext)).string();
}

void BM_WriteTiff16(benchmark::State& state)
{
    const auto& px = image();
    const ImageDims info = image_info(false);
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
    const ImageDims info = image_info(true);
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

// --- the save with the base photo's tags ----------------------------------------

// exiftool's path; "" (the benchmark skipped) when it is not installed.
std::string exiftool_or_skip(benchmark::State& state)
{
    const char* path = std::getenv("PATH");
    const std::string tool = find_program_on_path("exiftool", path ? path : "/usr/bin:/bin");
    if (tool.empty())
        state.SkipWithError("exiftool is not installed");
    return tool;
}

// The base photo: the test data's phone JPEG, else one written here with an
// Exif block of our own (no maker notes: a lighter copy than a camera's).
const std::string& base_photo()
{
    static const std::string path = [] {
        if (const auto real = tvkit::testdata_file("brackets/phone-building1/20240401_175701.JPG"))
            return real->string();
        const std::string made = temp_path("-base.jpg");
        PhotoMetadata md{};
        md.exposure_time = 1.0f / 60.0f;
        md.f_number = 8.0f;
        md.iso = 200;
        std::snprintf(md.model, sizeof md.model, "Canon EOS 30D");
        ExifRecord exif{};
        GpsRecord gps{};
        metadata_to_exif_record(&md, &exif, &gps);
        std::vector<uint8_t> px(size_t(64) * 48 * 3, 120);
        ImageDims d{};
        d.width = 64;
        d.height = 48;
        d.samplesPerPixel = 3;
        d.resolution = 72;
        ZQwritejpg(made.c_str(), 90, &d, 64 * 3, nullptr, &exif, &gps, 0, nullptr, 0, nullptr, px.data());
        return made;
    }();
    return path;
}

// Times every run of the runner it forwards to.
struct TimedRunner : ProgramRunner {
    explicit TimedRunner(ProgramRunner& r) : inner(r) {}
    ProgramResult run(const std::string& program, const std::vector<std::string>& arguments) override
    {
        const auto t0 = std::chrono::steady_clock::now();
        ProgramResult r = inner.run(program, arguments);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return r;
    }
    void prepare(const std::string& program, const std::vector<std::string>& arguments,
                 std::shared_ptr<void> keep) override
    {
        inner.prepare(program, arguments, std::move(keep));
    }
    ProgramRunner& inner;
    double seconds = 0;
};

// CPU seconds (user + system) exiftool used: wall time on a busy machine
// says little, its own CPU time does. Of reaped children, for the process
// started per copy; of the resident process, from /proc.
double children_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds(int pid)
{
    FILE* f = pid > 0 ? std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r") : nullptr;
    if (!f)
        return 0;
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
    const char* p = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (n == 0 || !p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void report(benchmark::State& state, double total, double tool, double toolCpu)
{
    const double n = double(state.iterations());
    state.counters["exiftool_ms"] = tool / n * 1000.0;
    state.counters["exiftool_cpu_ms"] = toolCpu / n * 1000.0;
    state.counters["exiftool_share"] = total > 0 ? tool / total : 0.0;
}

// Before: the file written with our own tags, then exiftool started for the
// copy, reading the base photo and rewriting the whole saved file in place
// with the arguments it always had.
void BM_SaveWithMetadataBefore(benchmark::State& state, bool jpeg)
{
    const std::string tool = exiftool_or_skip(state);
    if (tool.empty())
        return;
    const auto& px = image();
    const ImageDims info = image_info(jpeg);
    ExifRecord exif{};
    std::snprintf(exif.model(), 64, "XQ-CT72");
    const std::string path = temp_path(jpeg ? "-before.jpg" : "-before.tif");
    double total = 0, copy = 0, cpu = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t rows = jpeg ? ZQwritejpg(path.c_str(), 100, &info, kWidth * 3, nullptr, &exif, nullptr, 0,
                                               nullptr, 1, nullptr, reinterpret_cast<const uint8_t*>(px.data()))
                                  : write_tiff(reinterpret_cast<const uint8_t*>(px.data()), &info, kWidth * 6,
                                               nullptr, &exif, nullptr, 0, nullptr, 1, nullptr, 0, nullptr,
                                               path.c_str());
        const auto t1 = std::chrono::steady_clock::now();
        const double cpu0 = children_cpu_seconds();
        const ProgramResult r = spawn_program_runner().run(
            tool, {"-overwrite_original", "-tagsfromfile", base_photo(), "-exif:all", "--exif:orientation",
                   "--exif:XResolution", "--exif:YResolution", "-GPS:all", "-Software=" + saving_software_text(),
                   path});
        const auto t2 = std::chrono::steady_clock::now();
        cpu += children_cpu_seconds() - cpu0;
        if (rows != kHeight || r.status != 0)
            state.SkipWithError("the save or the tag copy failed");
        total += std::chrono::duration<double>(t2 - t0).count();
        copy += std::chrono::duration<double>(t2 - t1).count();
    }
    std::filesystem::remove(path);
    report(state, total, copy, cpu);
}

// After: the whole save through MivoMiscUtils with the resident exiftool,
// prepared as Step 3 prepares it (outside the timing, as the user spends
// seconds in Step 3 before Save).
void BM_SaveWithMetadataAfter(benchmark::State& state, bool jpeg)
{
    const std::string tool = exiftool_or_skip(state);
    if (tool.empty())
        return;
    const auto& px = image();
    const Bytes data(reinterpret_cast<const uint8_t*>(px.data()),
                     reinterpret_cast<const uint8_t*>(px.data()) + px.size() * 2);
    MemoryUserDefaults defaults;
    TimedRunner runner(resident_exiftool());
    SavingServices services;
    services.defaults = &defaults;
    services.runner = &runner;
    const ImageDims d = image_info(false); // the buffer's own description: 16 bits
    auto exif = std::make_shared<ExifRecord>();
    std::snprintf(exif->model(), 64, "XQ-CT72");
    MivoMiscUtils(services).prepareMetadataCopy(base_photo());
    resident_exiftool().run(tool, {"-ver"}); // waits until the prepared copy has run
    const SaveSettingsDico dico{1, nullptr, base_photo()};
    const std::string path = temp_path(jpeg ? "-after.jpg" : "-after.tif");
    double total = 0, cpu = 0;
    runner.seconds = 0;
    for (auto _ : state) {
        MivoMiscUtils utils(services);
        utils.setImageDimsFrom(d);
        utils.setExifData(exif);
        const int pid = resident_exiftool().processId();
        const double cpu0 = process_cpu_seconds(pid);
        const auto t0 = std::chrono::steady_clock::now();
        const SaveResult r = utils.saveProcessedImage(&data, path, "", &dico);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += process_cpu_seconds(pid) - cpu0;
        if (!r.saved() || !r.metadataCopied)
            state.SkipWithError(("the save failed: " + r.reason + r.metadataReason).c_str());
    }
    std::filesystem::remove(path);
    report(state, total, runner.seconds, cpu);
}

} // namespace

BENCHMARK(BM_WriteTiff16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteJpegQ100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SaveWithMetadataBefore, JpegQ100, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_SaveWithMetadataAfter, JpegQ100, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_SaveWithMetadataBefore, Tiff16, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_SaveWithMetadataAfter, Tiff16, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
