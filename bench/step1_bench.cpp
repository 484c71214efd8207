// Adding five 24-megapixel JPEG photos (6000 x 4000, no embedded thumbnail)
// to an empty Step 1 set until every thumbnail is listed: the description
// and the checks, the decoding (side by side, one photo a thread) and the
// thumbnails, as the user waits after choosing the photos. The photos are
// rendered once by the test kit into a temporary folder. Target: at most 1 s
// on 8 cores. The thumbnails come from reduced decodes (1/8 at 24 MP):
// BM_DjpegScaleEighth decodes the same five files at 1/8 with the library's
// own djpeg, one after another, as the yardstick of the same run; "peak MB"
// is the memory the listing adds at its highest over what the process held
// before.
//
// BM_Step1AgainstVipsthumbnail is the comparison file to file: each
// iteration lists the five photos in a process of its own (forked) and runs
// `vipsthumbnail -s 180x120` on the same five files (Debian's libvips-tools,
// one process for the five, its thumbnails written to a scratch folder), the
// two in turn and in alternating order, both measured the same way (wall
// time, the process's peak resident memory). The times are medians over the
// iterations, the peaks the highest; ratio is ours over vipsthumbnail's
// time; bench_MB is what the benchmark process held when it forked (ours
// starts with its heap pages, see child_process.h). Targets: ratio at most
// 0.5, our peak at most 100 MB. Without vipsthumbnail only ours runs, and the
// label says so.
#include "app/shell/image_selection_model.h"
#include "child_process.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"
#include "jpeg_bracket.h"
#include "kit/scratch_dir.h"
#include "kit/testdata.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <vector>

using namespace tv;

namespace {

constexpr int kW = 6000, kH = 4000;

const tvbench::JpegBracket& bracket()
{
    static const tvbench::JpegBracket b("tv_step1_bench", kW, kH, {0.25f, 0.5f, 1.0f, 2.0f, 4.0f});
    return b;
}

// A line of /proc/self/status in MB ("VmRSS:", "VmHWM:"); 0 when unknown.
double status_mb(const std::string& key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atof(line.c_str() + key.size()) / 1024.0;
    return 0;
}

void BM_AddFiveJpegs(benchmark::State& state)
{
    const auto& paths = bracket().paths;
    RecordingAlertSink alerts; // nothing should be shown; keeps stderr quiet if it is
    // Resets the peak to the present size: the peak then is this pass's.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const double before = status_mb("VmRSS:");
    for (auto _ : state) {
        tv::MemoryUserDefaults defaults;
        tv::ImageSelectionModel model(tv::engine_photo_services(), defaults);
        const int listed = model.addPhotosWithPath(paths, nullptr);
        if (listed != 5)
            state.SkipWithError("not every photo was listed");
        benchmark::DoNotOptimize(model.document().photos.data());
    }
    state.counters["threads"] = tv::read_processor_count(0);
    state.counters["peak MB"] = status_mb("VmHWM:") - before;
}
BENCHMARK(BM_AddFiveJpegs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// `n` links to one RAW test file (the CR2; the DNG when `dng`) in a
// scratch folder, so that each is a photo of its own; none when the test
// data is missing (the state is told so).
std::vector<std::string> raw_links(benchmark::State& state, const tvkit::ScratchDir& scratch, int n, bool dng)
{
    const auto source = tvkit::testdata_file(dng ? "raw/canon-kissx4-colorchart.dng" : "raw/canon-eos30d-IMG_5952.CR2");
    if (!source) {
        state.SkipWithError("test data missing");
        return {};
    }
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        const auto link = scratch.path("photo" + std::to_string(i) + source->extension().string());
        std::filesystem::create_symlink(*source, link);
        paths.push_back(link.string());
    }
    return paths;
}

// Adding three RAW photos (links to one test file each) to an empty Step 1
// set, as BM_AddFiveJpegs adds its JPEGs: each is described by the RAW
// reader (raw_reader.h), and its thumbnail is the file's embedded one (the
// CR2, arg 0) or its development at half size by the reader (the DNG, which
// embeds none; arg 1).
void BM_AddThreeRawPhotos(benchmark::State& state)
{
    tvkit::ScratchDir scratch("tv_step1_raw_bench");
    const std::vector<std::string> paths = raw_links(state, scratch, 3, state.range(0) == 1);
    if (paths.empty())
        return;
    RecordingAlertSink alerts;
    for (auto _ : state) {
        tv::MemoryUserDefaults defaults;
        tv::ImageSelectionModel model(tv::engine_photo_services(), defaults);
        if (model.addPhotosWithPath(paths, nullptr) != 3)
            state.SkipWithError("not every photo was listed");
        benchmark::DoNotOptimize(model.document().photos.data());
    }
}
BENCHMARK(BM_AddThreeRawPhotos)->ArgName("dng")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Processor time in ms: this process's, every thread's (RUSAGE_SELF), or
// that of its children that have ended and been waited for (RUSAGE_CHILDREN).
double processor_ms(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Listing `n` RAW photos as BM_AddThreeRawPhotos lists three, for as long
// as --benchmark_min_time asks (none is set here), so that two builds can
// take many short turns on a busy machine. Beside the real time, in ms a
// listing: the processor time of the readers that served it (reader_cpu_ms,
// from the ended readers' resource usage; the readers started ahead for the
// next listings are counted as they end) and of this process (own_cpu_ms,
// every thread). A listing that takes longer while neither moves was
// waiting. The timed listings follow one that is not timed, which pays what
// a process pays once and has readers started ahead; BM_ListRawPhotosFirst
// is that first listing of a process instead (one iteration: run the
// program once for each), whose readers are started as its calls come.
void list_raw_photos(benchmark::State& state, bool first)
{
    tvkit::ScratchDir scratch("tv_step1_raw_list_bench");
    const int n = int(state.range(0));
    const std::vector<std::string> paths = raw_links(state, scratch, n, state.range(1) == 1);
    if (paths.empty())
        return;
    RecordingAlertSink alerts;
    auto list = [&]() {
        tv::MemoryUserDefaults defaults;
        tv::ImageSelectionModel model(tv::engine_photo_services(), defaults);
        if (model.addPhotosWithPath(paths, nullptr) != n)
            state.SkipWithError("not every photo was listed");
        benchmark::DoNotOptimize(model.document().photos.data());
    };
    if (!first)
        list();
    const double readers = processor_ms(RUSAGE_CHILDREN), own = processor_ms(RUSAGE_SELF);
    for (auto _ : state)
        list();
    const double listings = double(state.iterations());
    state.counters["reader_cpu_ms"] = (processor_ms(RUSAGE_CHILDREN) - readers) / listings;
    state.counters["own_cpu_ms"] = (processor_ms(RUSAGE_SELF) - own) / listings;
}
void BM_ListRawPhotos(benchmark::State& state) { list_raw_photos(state, false); }
void BM_ListRawPhotosFirst(benchmark::State& state) { list_raw_photos(state, true); }
BENCHMARK(BM_ListRawPhotos)
    ->ArgNames({"n", "dng"})
    ->ArgsProduct({{3, 5}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ListRawPhotosFirst)
    ->ArgNames({"n", "dng"})
    ->ArgsProduct({{3, 5}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One RAW reader call at a time on the calling thread, of those Step 1
// makes for each photo it lists (op): its description (0), its list
// thumbnail (1: the CR2's embedded JPEG, read without the reader; the DNG
// developed at half size) and the preview the merge takes (2), of the CR2
// or the DNG (dng). Timed and counted as BM_ListRawPhotos, in ms a call.
void BM_RawReaderCall(benchmark::State& state)
{
    const auto path = tvkit::testdata_file(state.range(1) == 1 ? "raw/canon-kissx4-colorchart.dng"
                                                                : "raw/canon-eos30d-IMG_5952.CR2");
    if (!path) {
        state.SkipWithError("test data missing");
        return;
    }
    PhotoDescription d;
    if (describe_photo(path->string(), PhotoFormat::Raw, &d) != 1) {
        state.SkipWithError("the photo could not be described");
        return;
    }
    const int32_t shown = photo_shown_orientation(d);
    auto call = [&]() {
        if (state.range(0) == 0) {
            PhotoDescription again;
            return describe_photo(path->string(), PhotoFormat::Raw, &again) == 1;
        }
        PhotoImage image;
        const PhotoPurpose purpose = state.range(0) == 1 ? PhotoPurpose::Thumbnail : PhotoPurpose::Preview;
        const bool ok = decode_photo(path->string(), d, purpose, shown, &image) == 1;
        benchmark::DoNotOptimize(image.pixels.data());
        return ok;
    };
    const double readers = processor_ms(RUSAGE_CHILDREN), own = processor_ms(RUSAGE_SELF);
    for (auto _ : state)
        if (!call())
            state.SkipWithError("the call failed");
    const double calls = double(state.iterations());
    state.counters["reader_cpu_ms"] = (processor_ms(RUSAGE_CHILDREN) - readers) / calls;
    state.counters["own_cpu_ms"] = (processor_ms(RUSAGE_SELF) - own) / calls;
}
BENCHMARK(BM_RawReaderCall)
    ->ArgNames({"op", "dng"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DjpegScaleEighth(benchmark::State& state)
{
    const auto& paths = bracket().paths;
    const char* djpeg = "/usr/bin/djpeg";
    if (::access(djpeg, X_OK) != 0) {
        state.SkipWithError("djpeg is not installed (libjpeg-turbo-progs)");
        return;
    }
    for (auto _ : state) {
        for (const std::string& p : paths) {
            double seconds = 0.0, mb = 0.0;
            if (!tvbench::run_program(djpeg, {"-scale", "1/8", p}, &seconds, &mb))
                state.SkipWithError("djpeg failed");
        }
    }
}
BENCHMARK(BM_DjpegScaleEighth)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

using tvbench::median;

void BM_Step1AgainstVipsthumbnail(benchmark::State& state)
{
    const auto& paths = bracket().paths;
    const std::string vips = "/usr/bin/vipsthumbnail";
    const bool peer = ::access(vips.c_str(), X_OK) == 0;
    const std::filesystem::path out = bracket().dir / "vips";
    std::filesystem::create_directories(out);
    // The size Step 1 gives the thumbnails of a 3:2 landscape set.
    std::vector<std::string> vipsArgs = {"-s", "180x120", "-o", (out / "%s.jpg").string()};
    vipsArgs.insert(vipsArgs.end(), paths.begin(), paths.end());
    RecordingAlertSink alerts;
    // What the benchmark process holds is counted in our child's peak too:
    // as little of it as can be let go is kept.
    release_large_blocks();
    ::malloc_trim(0);
    const double held = status_mb("VmRSS:");
    std::vector<double> oursMs, oursMb, vipsMs, vipsMb;
    auto runOurs = [&]() {
        double seconds = 0.0, mb = 0.0;
        const bool ok = tvbench::run_child(
            [&]() {
                tv::MemoryUserDefaults defaults;
                tv::ImageSelectionModel model(tv::engine_photo_services(), defaults);
                return model.addPhotosWithPath(paths, nullptr) == 5 ? 0 : 1;
            },
            &seconds, &mb);
        oursMs.push_back(seconds * 1e3);
        oursMb.push_back(mb);
        return ok;
    };
    auto runVips = [&]() {
        double seconds = 0.0, mb = 0.0;
        const bool ok = tvbench::run_program(vips, vipsArgs, &seconds, &mb);
        vipsMs.push_back(seconds * 1e3);
        vipsMb.push_back(mb);
        return ok;
    };
    for (auto _ : state) {
        // Alternating which runs first spreads the machine's changes of pace
        // and the page cache's state over both.
        const bool oursFirst = oursMs.size() % 2 == 0;
        if (peer && !oursFirst && !runVips()) {
            state.SkipWithError("vipsthumbnail failed");
            return;
        }
        if (!runOurs()) {
            state.SkipWithError("listing the photos failed");
            return;
        }
        if (peer && oursFirst && !runVips()) {
            state.SkipWithError("vipsthumbnail failed");
            return;
        }
        state.SetIterationTime(oursMs.back() / 1e3);
    }
    state.counters["ours_ms"] = median(oursMs);
    state.counters["ours_peak_MB"] = *std::max_element(oursMb.begin(), oursMb.end());
    state.counters["bench_MB"] = held;
    if (!peer) {
        state.SetLabel("vipsthumbnail is not installed (Debian's libvips-tools): ours only");
        return;
    }
    state.counters["vips_ms"] = median(vipsMs);
    state.counters["vips_peak_MB"] = *std::max_element(vipsMb.begin(), vipsMb.end());
    state.counters["ratio"] = median(oursMs) / median(vipsMs);
}
BENCHMARK(BM_Step1AgainstVipsthumbnail)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// One photo decoded into the workflow's 8-bit buffer, on the calling thread:
// the share of a single photo in the figure above.
void BM_DecodeOneJpeg(benchmark::State& state)
{
    const auto& paths = bracket().paths;
    tv::MemoryUserDefaults defaults;
    tv::ImageSelectionModel model(tv::engine_photo_services(), defaults);
    for (auto _ : state) {
        auto photo = model.getImageData(paths[2], 1);
        if (!photo)
            state.SkipWithError("the photo could not be decoded");
        benchmark::DoNotOptimize(photo);
    }
}
BENCHMARK(BM_DecodeOneJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// The list thumbnail of a phone photo (4032 x 2268, 3.2 MB) from the JPEG
// thumbnail it embeds, with the check that the photo's own data reaches its
// end marker (a file cut short is refused when it is added): trailer:0 as
// the phone wrote it, ending with the marker, so two bytes answer;
// trailer:1 with 4 kB of a maker's trailer appended, so the whole file is
// walked for the end of its image data.
void BM_EmbeddedThumbnailWithEndCheck(benchmark::State& state)
{
    const auto original = tvkit::testdata_file("brackets/phone-building1/20240401_175701.JPG");
    if (!original) {
        state.SkipWithError("test data not found (set TV_TESTDATA_DIR)");
        return;
    }
    const tvkit::ScratchDir scratch("tv_thumb_end_bench");
    std::ifstream in(*original, std::ios::binary);
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (state.range(0) == 1)
        bytes.insert(bytes.end(), 4096, uint8_t{'t'});
    const std::string path = scratch.write("photo.jpg", bytes);
    PhotoDescription d;
    if (describe_photo(path, PhotoFormat::Jpeg, &d) != 1) {
        state.SkipWithError("the photo could not be described");
        return;
    }
    const int32_t shown = photo_shown_orientation(d);
    for (auto _ : state) {
        PhotoImage image;
        if (decode_photo(path, d, PhotoPurpose::Thumbnail, shown, &image) != 1 || !image.embedded)
            state.SkipWithError("no embedded thumbnail");
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(BM_EmbeddedThumbnailWithEndCheck)
    ->ArgName("trailer")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The list thumbnail of a RAW file that embeds no usable thumbnail or
// preview (the colour-chart DNG, 1734 x 1156): developed at half size as
// Step 1 makes it (half:1), against the full development it was made from
// before (half:0, decode_photo for a preview, then the same fitting).
void BM_RawThumbnailWithoutPreview(benchmark::State& state)
{
    const auto path = tvkit::testdata_file("raw/canon-kissx4-colorchart.dng");
    if (!path) {
        state.SkipWithError("test data missing");
        return;
    }
    PhotoDescription d;
    if (describe_photo(*path, PhotoFormat::Raw, &d) != 1) {
        state.SkipWithError("the DNG could not be described");
        return;
    }
    const PhotoPurpose purpose = state.range(0) == 1 ? PhotoPurpose::Thumbnail : PhotoPurpose::Preview;
    const int32_t orientation = photo_shown_orientation(d);
    auto make = [&]() {
        PhotoImage image;
        std::vector<uint8_t> thumbnail;
        const bool ok = decode_photo(*path, d, purpose, orientation, &image) == 1 &&
                        photo_fit_thumbnail(image, 180, 120, &thumbnail) == 1;
        benchmark::DoNotOptimize(thumbnail.data());
        return ok;
    };
    // The memory one thumbnail adds: kept blocks and freed heap memory are
    // let go first, so that what it uses is counted whichever case ran
    // before.
    release_large_blocks();
    ::malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const double before = status_mb("VmRSS:");
    if (!make())
        state.SkipWithError("no thumbnail");
    const double added = status_mb("VmHWM:") - before;
    for (auto _ : state)
        if (!make())
            state.SkipWithError("no thumbnail");
    state.counters["peak MB"] = added;
}
BENCHMARK(BM_RawThumbnailWithoutPreview)->ArgName("half")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

