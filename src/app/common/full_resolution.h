// The full-resolution pass of a set, between Step 2 and Step 3: the selected
// photos are decoded at full size, each upright in its own orientation,
// straight into the merge's photo stack (no per-photo copy); the methods 1
// to 4 merge them to HDR and tone-map the result at 16 bits, the fusion
// methods 10 and 15 align, deghost and fuse them. Work already done is
// reused: a full-resolution HDR of the set is tone-mapped again without a
// merge, and aligned photos are read back from the set's temporary file.
//
// Threads. The pass runs on a worker (a BackgroundRunner: the application's
// Worker, InlineRunner in tests) and works only on its FullResJob: copies of
// what it needs, its own scratch document and its results. The one item of
// interface state it reads, the photo list with its selection states, comes
// through job.runOnMain (the application's run_on_main_thread, which waits
// for the main thread); the main thread never waits for the worker. When the
// work is done, adopt_full_res_results moves the results into the set's
// document on the main thread. A window closed meanwhile simply drops the
// job (its temporary file goes with the scratch document).
//
// Progress: the stages post "progressReportUpdated" (status -1) with the job
// as object; merging and tone mapping post their own fractions. The pass
// runs in the job's sender scope, so every post it makes, on any of its
// threads, is from the job: its progress window observes the job alone.
//
// Codes of processAtFullRes: 1 done; -1 a selected photo failed to decode
// (or none is selected); -2 a photo's size differs from the first one's, or
// one decodes to another size than the set has for it;
// -4 no memory (for the photos, or tone mapping or fusion ran out); -6 the merge gave nothing; -7 no final image
// (tone mapping or fusion failed, or an unknown method), which would
// otherwise reach Step 3 as a success with nothing to save.
#pragma once

#include "app/common/hdr_image_document.h"
#include "app/common/photo_services.h"
#include "app/common/preview_merge.h"
#include "app/common/user_defaults.h"
#include "app/common/workflow_records.h"
#include "fusion/fusion.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tv {

inline constexpr int32_t kFullResDone = 1;
inline constexpr int32_t kFullResDecodeFailed = -1;
inline constexpr int32_t kFullResInconsistentSize = -2;
inline constexpr int32_t kFullResNoMemory = -4;
inline constexpr int32_t kFullResMergeFailed = -6;
inline constexpr int32_t kFullResNoFinalImage = -7;

// Method codes the pass renders (the fusion codes kMethodFusionNatural 10
// and kMethodFusionInterior 15 come from fusion.h).
inline constexpr int32_t kMethodDetailsEnhancer = 1;
inline constexpr int32_t kMethodToneCompressor = 2;
inline constexpr int32_t kMethodContrastOptimizer = 3;
inline constexpr int32_t kMethodDazaZuzuzeve = 4;

// One listed photo as the worker sees it (read on the main thread).
struct FullResPhoto {
    std::string path;
    PhotoDescription description;
    std::optional<FileIdentity> file; // as it was listed
    int32_t orientation = 1;  // shown orientation (decoding turns by it)
    bool selected = true;
    ImageShape expected;      // its upright full size, 8 bits
};

// The listed photos of a document for the worker.
std::vector<FullResPhoto> full_res_photo_list(const ZQHdrImageDocument& doc);

// A file name as a progress headline shows it: longer than 21 characters,
// its first 7, "..." and its last 10.
std::string full_res_short_name(const std::string& fileName);
// A RAW file name in the Step 1 status: 15 characters or more, its first 4,
// "..." and its last 7.
std::string preview_short_name(const std::string& fileName);

// The merge settings the pass reads, copied from the user defaults on the
// main thread (the worker never reads the defaults themselves).
MemoryUserDefaults merge_settings_snapshot(const UserDefaults& defaults);

struct FullResJob {
    // What Step 2 chose.
    int32_t method = kMethodDetailsEnhancer;
    std::optional<MethodParams> params;
    WorkerArguments arguments;
    bool needDeghost = false;
    int32_t processorCount = 1;
    MemoryUserDefaults settings;            // merge_settings_snapshot
    // The scratch document: the set's description, exifFound and (for
    // photos from the temporary file) the full working size, copied in by
    // begin_full_res_job; the pass leaves its results here.
    ZQHdrImageDocument doc;
    // Reads the photo list: called through runOnMain.
    std::function<std::vector<FullResPhoto>()> photoList;
    // What tells whether a listed photo's file changed (the set's own).
    PhotoServices* services = &engine_photo_services();
    // Runs a task on the main thread and returns when it has run.
    std::function<void(const std::function<void()>&)> runOnMain;
    // Decodes one photo into its stack slot (decode_photo_into at full
    // resolution when empty); tests replace it.
    std::function<int(const FullResPhoto&, const PhotoSlot&)> decodeInto;
    // The fusion engine of methods 10 and 15 (exposure_fusion when null);
    // tests replace it.
    ExposureFusionFn fusionEngine = nullptr;
    // Told, on the worker, as each stage of the pass ends ("decode",
    // "merge", "tone map", "align", "fuse"): the benchmarks' stage times.
    std::function<void(const char*)> stageEnded;

    int32_t code = 0;                       // processAtFullRes's result
    // With kFullResDecodeFailed: the first selected photo, in list order,
    // that could not be decoded and why (none when no photo was selected);
    // with kFullResInconsistentSize: the photo whose decode refused the
    // size the set has for it, and why (none when the listed sizes differ).
    std::optional<PhotoFailure> failedPhoto;
    std::vector<ExifRecord> selectedMetadata; // the merged photos' records
};


// The pass itself, on the worker: returns (and stores in job.code) one of
// the codes above.
int32_t processAtFullRes(FullResJob& job);

// The alert's message for a failed pass (any code but kFullResDone and a
// failed photo, which has its own alert): out of memory says so (a merge,
// a tone mapping or the photos that could not be had); other codes are
// named by number, followed for -2, -6 and -7 by what failed and what the
// user can do; with `photo` (the one a -2 stopped at), by the alert of that
// photo (photo_failure_alert: its name, what is wrong, what to do).
std::string full_res_failure_message(int32_t code, const PhotoFailure* photo = nullptr);

// On the main thread after a successful pass: the set's document takes the
// final image, the image information, the working size and depth, the
// full-resolution HDR and the temporary file of aligned photos (an earlier
// one is removed).
void adopt_full_res_results(FullResJob& job, ZQHdrImageDocument& doc);

// Abandons a set's processing state (cancelAdjustmentController): the
// document lets go of its images and temporary file, the working size goes
// back to the thumbnails' and results to 8 bits.
void cancel_adjustment_state(ZQHdrImageDocument& doc);

// What Process must redo (the full-resolution reuse decision): the photos
// reloaded, noise reduction, whether to ask the user, and what is reused.
struct FullResPlan {
    bool reload = true;
    bool noiseReduction = true;
    bool ask = false; // ask the user about noise reduction
    SharedBytes hdr;  // the full-resolution HDR to tone-map again
    std::vector<SharedBytes> photos; // the aligned photos read from the temporary file
    std::optional<ImageShape> fullSize; // the working size of the earlier pass
};
// needNoiseReduction: NoiseReductionSettingsV3.NeedNoiseReduction (absent:
// ask).
FullResPlan plan_full_res_pass(const ZQHdrImageDocument& doc, int32_t method, std::optional<int> needNoiseReduction);

// The ghost mask of `count` 8-bit photos of `shape` lying end to end at
// `photos` (ghost_mask_auto): exposures from the records (0 for all when
// their number differs), strength from GhostRemovalSettings (70 when not
// above 0), the exposures used as given when exifFound. (w x h) / 8 + 1
// bytes; empty when it cannot be made.
Bytes ghost_mask_for_photos(const uint8_t* photos, int32_t count, const ImageShape& shape,
                            const std::vector<ExifRecord>& records, bool exifFound, const UserDefaults& defaults);

// The worker arguments of a plan.
WorkerArguments worker_arguments_for(const FullResPlan& plan);

// Fills a job on the main thread: the plan's worker arguments and working
// size (the full size of an earlier pass), the set's description and
// exifFound, the selected photos' records, the merge settings, and a photo
// list reader over `doc` (replace it when the document may go before the
// worker asks).
void begin_full_res_job(FullResJob& job, const ZQHdrImageDocument& doc, const UserDefaults& defaults,
                        const FullResPlan& plan);

} // namespace tv
