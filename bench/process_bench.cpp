// Process on three 24-megapixel JPEG photos (6000 x 4000), from the listed
// set to the final image in the document, as the user waits behind the
// progress window: the photos decoded upright into the merge's stack,
// aligned (features), merged and tone-mapped with the Details Enhancer at
// 16 bits; and the same set fused with Fusion/Natural. No noise reduction
// (the user's choice). Target: at most 5 s on 8 cores, decoding included.
//
// BM_WholeJob is the whole job a user waits for, each run in a fresh
// process (forked, so that it pays the first touch of its memory as the
// application does): the three photos listed in Step 1 (checks and
// thumbnails), Process (the full-resolution pass, its results adopted by the
// set's document and Step 3's 8-bit copy made), and Save as a quality-100
// JPEG with the base photo's tags copied by the resident exiftool, which is
// prepared when Step 3 opens as the workflow does (the save is pressed at
// once). The photos carry Exif records (exposure times, f-number, ISO,
// camera), as a camera's do. Jobs: Tone Compressor, Details Enhancer,
// Contrast Optimizer, Fusion/Natural and Fusion/Interior. Each runs on one
// processor and on every processor the benchmark may use (pin it: `taskset
// -c 4-7` for 4 cores), and reports each stage's median time beside the
// memory: peak_MB, the peak resident memory of the job (ru_maxrss of its
// process, in MiB, the highest of the runs), <stage>_peak_MB, the peak as
// each stage ended (which stage raised it), and start_MB, what the job's
// process held as it started (shared with the benchmark at the fork);
// then the floor of the job (BM_JobFloor: decoding the three photos side by
// side and encoding the saved JPEG, which no job can avoid) and, on more
// than one processor, the speed-up over one processor of the same run.
// Targets on 4 cores: Tone Compressor at most 2.0 s, Details Enhancer at
// most 2.5 s; every job at least 2.5 times its one-processor speed.
#include "app/common/full_resolution.h"
#include "app/common/saving_with_metadata.h"
#include "app/shell/image_selection_model.h"
#include "child_process.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"
#include "kit/render.h"
#include "kit/scene.h"
#include "kit/scratch_dir.h"
#include "screens/step3/core/finishing_pass.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

using namespace tv;

namespace {

constexpr int kW = 6000, kH = 4000;

// The bracket as a camera writes it: JPEG (quality 92, no thumbnail) with an
// Exif record of exposure time, f-number, ISO and camera.
struct CameraBracket {
    tvkit::ScratchDir scratch{"tv_process_bench"};
    std::vector<std::string> paths;
    CameraBracket()
    {
        const tvkit::Scene scene = tvkit::make_scene(kW, kH);
        const float exposures[] = {0.25f, 1.0f, 4.0f};
        for (int i = 0; i < 3; ++i) {
            tvkit::RenderOptions options;
            options.exposure = exposures[i];
            const tvkit::Photo photo = tvkit::render_photo(scene, options);
            PhotoMetadata md{};
            md.exposure_time = exposures[i] / 60.0f;
            md.f_number = 8.0f;
            md.iso = 100;
            md.focal_length = 35.0f;
            std::snprintf(md.model, sizeof md.model, "Canon EOS 30D");
            std::snprintf(md.capture_time, sizeof md.capture_time, "2024:04:01 17:57:%02d", i);
            ExifRecord exif{};
            GpsRecord gps{};
            metadata_to_exif_record(&md, &exif, &gps);
            ImageDims info{};
            info.width = kW;
            info.height = kH;
            info.samplesPerPixel = 3;
            info.resolution = info.yResolution = 300;
            const std::string path = scratch.path("photo" + std::to_string(i) + ".jpg").string();
            if (ZQwritejpg(path.c_str(), 92, &info, kW * 3, nullptr, &exif, &gps, 0, nullptr, 0, nullptr,
                           photo.data8()) != kH)
                std::abort();
            paths.push_back(path);
        }
    }
};

const CameraBracket& camera_bracket()
{
    static const CameraBracket b;
    return b;
}

// Keeps the calling thread (and every thread it starts from then on) on the
// first processor it may use; the engine counts its threads from the same
// mask.
void use_one_processor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(c, &one);
            sched_setaffinity(0, sizeof one, &one);
            return;
        }
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The stages of one job, in seconds, as the child reports them.
enum Stage { kList, kDecode, kMergeOrFuse, kToneMap, kProcessRest, kHandoff, kSave, kTotal, kStages };
constexpr const char* kStageNames[kStages] = {"list", "decode", "merge", "tonemap", "process_rest", "handoff",
                                              "save", "total"};

// Processor time (user and system, every thread) the process has used.
double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The most resident memory the process has held so far, in MiB.
double peak_mib()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0; // kilobytes on Linux
}

// Resident memory now, in MiB.
double resident_mib()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / double(1 << 20);
}

// Wall and processor time of the stages, and the peak resident memory as
// each ends (the peak of the job so far), marked as each ends.
struct StageClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double startCpu = cpu_seconds();
    double lastWall = 0, lastCpu = 0;
    double* wall;
    double* cpu;
    double* peak;
    StageClock(double* w, double* c, double* p) : wall(w), cpu(c), peak(p) {}
    // The stage that ends now took everything since the last mark.
    void mark(Stage s)
    {
        const double w = seconds_since(start), c = cpu_seconds() - startCpu;
        wall[s] += w - lastWall;
        cpu[s] += c - lastCpu;
        peak[s] = peak_mib();
        lastWall = w;
        lastCpu = c;
    }
};

// FNV-1a, 64 bits.
uint64_t fnv1a(const uint8_t* p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// With TV_PROCESS_BENCH_HASH set, after the timed job: the hashes of the
// document's final image and of the saved JPEG's decoded pixels, so that a
// speed change can show it left both untouched. The saved JPEG decoded
// for it counts in peak_MB: the job's own peak is then save_peak_MB.
void print_output_hashes(int32_t method, const Bytes& final, const std::string& savePath)
{
    uint64_t saved = 0;
    PhotoDescription d;
    if (describe_photo(savePath, PhotoFormat::Jpeg, &d) == 1) {
        std::vector<uint8_t> pixels(size_t(d.width) * size_t(d.height) * 3);
        const PhotoSlot slot = photo_stack_slot(pixels.data(), 0, d.width, d.height, 3, 8);
        if (decode_photo_into(savePath, d, PhotoPurpose::FullResolution, 1, slot) >= 0)
            saved = fnv1a(pixels.data(), pixels.size());
    }
    std::fprintf(stderr, "method %d: final image %016llx, saved pixels %016llx\n", int(method),
                 static_cast<unsigned long long>(fnv1a(final.data(), final.size())),
                 static_cast<unsigned long long>(saved));
}

// The whole job in this (child) process; false on any failure. wall and
// cpu get every stage's times, peak the peak memory at each stage's end.
bool whole_job(int32_t method, const std::string& savePath, double* wall, double* cpu, double* peak)
{
    StageClock clock(wall, cpu, peak);
    RecordingAlertSink alerts;
    MemoryUserDefaults defaults;
    ImageSelectionModel model(engine_photo_services(), defaults);
    if (model.addPhotosWithPath(camera_bracket().paths, nullptr) != 3)
        return false;
    clock.mark(kList);

    // Process, as Workflow::startFullResolutionPass runs it, timed stage by
    // stage.
    ZQHdrImageDocument& doc = model.document();
    auto job = std::make_unique<FullResJob>();
    job->method = method;
    job->processorCount = engine_processor_count();
    begin_full_res_job(*job, doc, defaults, plan_full_res_pass(doc, method, 1));
    job->runOnMain = [](const std::function<void()>& f) { f(); };
    job->stageEnded = [&](const char* stage) {
        const std::string s = stage;
        clock.mark(s == "decode" ? kDecode : s == "tone map" ? kToneMap : kMergeOrFuse);
    };
    if (processAtFullRes(*job) != kFullResDone)
        return false;
    adopt_full_res_results(*job, doc);
    job.reset();
    clock.mark(kProcessRest);

    // The hand-off: Step 3's 8-bit copy, and exiftool prepared as Step 3
    // opens.
    const std::optional<PreviewCopy> copy = make_preview_copy(doc.getZQImageInfosDico(), doc.getFinalImageFullRes());
    if (!copy)
        return false;
    SavingServices services;
    services.defaults = &defaults;
    services.software = "Tonalvista bench";
    const std::string basePhoto = camera_bracket().paths[size_t(std::max(doc.indexBasePhoto, 0))];
    MivoMiscUtils(services).prepareMetadataCopy(basePhoto);
    clock.mark(kHandoff);

    // Save, as Step3SaveFlow and Workflow's saveFinalImage do it: the
    // working size becomes the result's, at the result's depth.
    doc.working = {doc.wFullResImage, doc.hFullResImage, doc.sppImage, doc.bpsOut};
    MivoMiscUtils saver(services);
    saver.setImageDimsFrom(doc.imageDimsData());
    saver.setProfileData(doc.description.profile.empty() ? SharedBytes{}
                                                         : std::make_shared<const Bytes>(doc.description.profile));
    saver.setExifData(std::make_shared<const ExifRecord>(doc.photos.front().description.exif));
    saver.setGpsData(std::make_shared<const GpsRecord>(doc.description.gps));
    SaveSettingsDico settings;
    settings.settingsMethod = method;
    settings.SourcePhotoPath = basePhoto;
    const SharedBytes image = doc.getFinalImageFullRes();
    const SaveResult r = saver.saveProcessedImage(image.get(), savePath, "", &settings);
    if (!r.saved() || !r.metadataCopied) {
        std::fprintf(stderr, "save: %s %s\n", r.reason.c_str(), r.metadataReason.c_str());
        return false;
    }
    clock.mark(kSave);
    wall[kTotal] = seconds_since(clock.start);
    cpu[kTotal] = cpu_seconds() - clock.startCpu;
    peak[kTotal] = peak_mib();
    if (std::getenv("TV_PROCESS_BENCH_HASH"))
        print_output_hashes(method, *image, savePath);
    return true;
}

// Medians of the last run of each job by processor count: the speed-up of
// the run on every processor is read against the one-processor run.
std::map<std::pair<int32_t, bool>, double>& totals()
{
    static std::map<std::pair<int32_t, bool>, double> t;
    return t;
}
double& floor_seconds()
{
    static double f = 0;
    return f;
}

void BM_WholeJob(benchmark::State& state, int32_t method, bool oneProcessor)
{
    const auto& bracket = camera_bracket();
    (void)bracket;
    const std::string savePath = (std::filesystem::temp_directory_path() /
                                  ("tv-process-bench-" + std::to_string(getpid()) + ".jpg")).string();
    std::vector<std::vector<double>> stages(kStages), cpus(kStages), stagePeaks(kStages);
    std::vector<double> peaks, starts;
    // The child reports each stage's wall and processor time, the peak at
    // each stage's end and the resident memory it started with (what it
    // shares with this process at the fork).
    constexpr size_t kReport = 3 * kStages + 1;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        double seconds = 0, mb = 0;
        const bool ok = tvbench::run_child(
            [&] {
                ::close(fds[0]);
                if (oneProcessor)
                    use_one_processor();
                double times[kReport] = {};
                times[3 * kStages] = resident_mib();
                const bool done = whole_job(method, savePath, times, times + kStages, times + 2 * kStages);
                const ssize_t n = ::write(fds[1], times, sizeof times);
                return done && n == ssize_t(sizeof times) ? 0 : 1;
            },
            &seconds, &mb);
        ::close(fds[1]);
        double times[kReport] = {};
        const bool got = ::read(fds[0], times, sizeof times) == ssize_t(sizeof times);
        ::close(fds[0]);
        if (!ok || !got) {
            state.SkipWithError("the whole job failed");
            return;
        }
        for (int s = 0; s < kStages; ++s) {
            stages[size_t(s)].push_back(times[s]);
            cpus[size_t(s)].push_back(times[kStages + s]);
            stagePeaks[size_t(s)].push_back(times[2 * kStages + s]);
        }
        peaks.push_back(mb);
        starts.push_back(times[3 * kStages]);
        state.SetIterationTime(times[kTotal]);
    }
    std::filesystem::remove(savePath);
    for (int s = 0; s < kStages; ++s) {
        state.counters[std::string(kStageNames[s]) + "_ms"] = tvbench::median(stages[size_t(s)]) * 1e3;
        state.counters[std::string(kStageNames[s]) + "_cpu_ms"] = tvbench::median(cpus[size_t(s)]) * 1e3;
    }
    // Peaks in MiB, the highest of the runs: the job's (ru_maxrss from its
    // reaping), what it had at the end of each stage, and what it started
    // with.
    state.counters["peak_MB"] = *std::max_element(peaks.begin(), peaks.end());
    for (int s = 0; s < kTotal; ++s)
        state.counters[std::string(kStageNames[s]) + "_peak_MB"] =
            *std::max_element(stagePeaks[size_t(s)].begin(), stagePeaks[size_t(s)].end());
    state.counters["start_MB"] = *std::max_element(starts.begin(), starts.end());
    const double total = tvbench::median(stages[kTotal]);
    totals()[{method, oneProcessor}] = total;
    state.counters["processors"] = oneProcessor ? 1 : engine_processor_count();
    if (floor_seconds() > 0)
        state.counters["x_floor"] = total / floor_seconds();
    const auto one = totals().find({method, true});
    if (!oneProcessor && one != totals().end())
        state.counters["speedup_vs_1"] = one->second / total;
}

// What no job can avoid: the three photos decoded side by side at full
// size, and a 24-megapixel 16-bit image encoded as the quality-100 JPEG of
// the save (no tags).
void BM_JobFloor(benchmark::State& state)
{
    const auto& paths = camera_bracket().paths;
    std::vector<PhotoDescription> descriptions;
    for (const std::string& p : paths) {
        PhotoDescription d;
        if (describe_photo(p, PhotoFormat::Jpeg, &d) != 1) {
            state.SkipWithError("describe failed");
            return;
        }
        descriptions.push_back(d);
    }
    std::vector<uint16_t> image(size_t(kW) * kH * 3);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t((i * 2654435761u) >> 7);
    ImageDims info{};
    info.width = kW;
    info.height = kH;
    info.samplesPerPixel = 3;
    info.bitsIn = 16;
    info.bitsOut = 8;
    info.is16to8 = 1;
    info.resolution = info.yResolution = 300;
    const std::string out = (std::filesystem::temp_directory_path() /
                             ("tv-process-bench-floor-" + std::to_string(getpid()) + ".jpg")).string();
    std::vector<double> totalsSeen;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<uint8_t> stack(size_t(3) * kW * kH * 3);
        std::vector<int> codes(3, 0);
        for_each_side_by_side(3, 3, [&](size_t i) {
            const PhotoSlot slot = photo_stack_slot(stack.data(), int32_t(i), kW, kH, 3, 8);
            codes[i] = decode_photo_into(paths[i], descriptions[i], PhotoPurpose::FullResolution, 1, slot);
        });
        if (write_jpeg_with_blocks(out.c_str(), 100, &info, kW * 3, {},
                                   reinterpret_cast<const uint8_t*>(image.data())) != kH ||
            codes[0] < 0 || codes[1] < 0 || codes[2] < 0)
            state.SkipWithError("decode or encode failed");
        const double s = seconds_since(t0);
        totalsSeen.push_back(s);
        state.SetIterationTime(s);
    }
    std::filesystem::remove(out);
    // The encoder's large blocks would stay kept in this process and count
    // in the peak memory of every job forked after it.
    release_large_blocks();
    floor_seconds() = tvbench::median(totalsSeen);
}

void process(benchmark::State& state, int32_t method)
{
    RecordingAlertSink alerts;
    MemoryUserDefaults defaults;
    ImageSelectionModel model(engine_photo_services(), defaults);
    if (model.addPhotosWithPath(camera_bracket().paths, nullptr) != 3) {
        state.SkipWithError("the bracket could not be listed");
        return;
    }
    for (auto _ : state) {
        FullResJob job;
        job.method = method;
        job.processorCount = engine_processor_count();
        begin_full_res_job(job, model.document(), defaults, plan_full_res_pass(model.document(), method, 1));
        job.runOnMain = [](const std::function<void()>& f) { f(); };
        if (processAtFullRes(job) != kFullResDone) {
            state.SkipWithError("the full-resolution pass failed");
            return;
        }
        benchmark::DoNotOptimize(job.doc.getFinalImageFullRes()->data());
    }
    state.counters["pixels/s"] =
        benchmark::Counter(double(kW) * kH * 3 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ProcessDetailsEnhancer(benchmark::State& state) { process(state, kMethodDetailsEnhancer); }
void BM_ProcessFusionNatural(benchmark::State& state) { process(state, kMethodFusionNatural); }

} // namespace

BENCHMARK(BM_JobFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeJob, ToneCompressor_1cpu, kMethodToneCompressor, true)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeJob, ToneCompressor, kMethodToneCompressor, false)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeJob, DetailsEnhancer_1cpu, kMethodDetailsEnhancer, true)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeJob, DetailsEnhancer, kMethodDetailsEnhancer, false)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeJob, FusionNatural_1cpu, kMethodFusionNatural, true)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeJob, FusionNatural, kMethodFusionNatural, false)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeJob, ContrastOptimizer_1cpu, kMethodContrastOptimizer, true)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeJob, ContrastOptimizer, kMethodContrastOptimizer, false)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeJob, FusionInterior_1cpu, kMethodFusionInterior, true)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeJob, FusionInterior, kMethodFusionInterior, false)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ProcessDetailsEnhancer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ProcessFusionNatural)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
