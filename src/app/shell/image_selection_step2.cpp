// The workflow from Next to the full-resolution result: the preview merge,
// Step 2 run modally, Process (last settings, the noise question, the
// progress window) and the full-resolution pass on its own Worker, which
// ends in the Step 3 hook or, after an error, closes the progress window,
// abandons the set's processing and then shows the alert. Member functions
// of ImageSelectionController; the plain rules are in app/common
// (full_resolution.h, preview_merge.h).
#include "app/common/full_resolution.h"
#include "app/common/merge_settings.h"
#include "app/common/preview_sizes.h"
#include "app/common/progress_window.h"
#include "app/shell/image_selection_controller.h"
#include "merge/merge.h"
#include "screens/step2/core/setting_values.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step2/adjustment_window.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include <cmath>
#include <cstdio>

namespace tv {

namespace {

// Yes/No question; true for Yes.
bool ask_yes_no(const std::string& title, const std::string& message)
{
    // Buttons are answered by position: Yes is listed first, so an answer of 0 means Yes and any
    // other value counts as No. Reordering the list would invert the result.
    return show_alert({localized_string(title.c_str()), localized_string(message.c_str()),
                       {localized_string("Yes"), localized_string("No")}}) == 0;
}

} // namespace

ImageSelectionController::Step3Hook& ImageSelectionController::step3Hook()
{
    // One hook shared by all controllers, created empty on first use. Returning it by reference
    // lets a caller install a function by assignment; fullResolutionDone tests it before calling.
    static Step3Hook hook;
    return hook;
}

void ImageSelectionController::cancelAdjustmentController()
{
    // The Step 2 controller holds a pointer to the document (pointToZQDocInfo), so it goes before
    // the document's adjustment state is cancelled. The merge failures reach this before a new
    // controller is made, which works because the release accepts a null step2_.
    releaseStep2Controller();
    cancel_adjustment_state(model_->document());
    handleStateStep1Buttons(true);
}

void ImageSelectionController::releaseStep2Controller()
{
    if (step2_ && step2_->window())
        step2_->window()->hide();
    // Pointers taken from step2_.get() dangle from here on, including the one showStep2AdjustFor
    // was given. That method therefore returns straight after cancelling.
    step2_.reset();
}

void ImageSelectionController::goOnToPreviewMerge()
{
    emit step2Requested();
    UserDefaults& defaults = *platform().defaults;
    ZQHdrImageDocument& doc = model_->document();
    // Read once and used for the merge, the Step 2 flag and the ghost mask, so the three agree for
    // this run.
    const bool needDeghost = need_deghosting(defaults);

    // The preview working size: the largest level's preview, adjusted to the
    // full size's chain of halvings.
    const SizeF full{double(doc.description.size.width), double(doc.description.size.height)};
    const PreviewSizeLevels levels =
        getBasePreviewSizes(doc.description.size.width, doc.description.size.height, defaults);
    // Sized from the largest level, although Step 2 starts at the default one (previewLevel
    // below), so that the merged preview has the pixels for every level up to maxSize.
    const SizeF preview = tm3BasePreviewSize(previewDimForSizeLevel(levels.maxSize, full), full);

    showStatusText(localized_string("Loading images..."));
    Bytes profile;
    PhotoFailure failed;
    auto photos = model_->loadPreviewPhotos(Size{static_cast<int>(preview.width), static_cast<int>(preview.height)},
                                            &profile, &failed);
    if (!photos) {
        hideStatusText();
        cancelAdjustmentController();
        // An empty path means that no particular photo is to blame; the workflow then goes back
        // without an alert.
        if (!failed.path.empty())
            show_alert(photo_failure_alert(failed));
        return;
    }
    showStatusText(localized_string("Preparing preview image..."));
    // Only a stored value of 0 turns this on for the preview merge. The same setting is read again
    // after Step 2 for the full-resolution plan, where the user may be asked.
    const bool nrNow = integerInDictionary(defaults, kNoiseReductionSettingsV3, kNeedNoiseReduction) == 0;
    PreviewMerge merge(doc, defaults, model_->processorCount > 0 ? model_->processorCount : engine_processor_count());
    if (!merge.mergedHDRimageFrom(*photos, getAlignType(defaults), nrNow, needDeghost, false, true)) {
        std::fprintf(stderr, "clickNext - could not merge into HDR image\n");
        hideStatusText();
        cancelAdjustmentController();
        return;
    }
    // Stored only once the merge has succeeded; without a profile the document's metadata is not
    // touched here.
    if (!profile.empty())
        doc.setMetadataDico({{kColorSyncProfileData, std::make_shared<const Bytes>(profile)}});
    hideStatusText();

    std::vector<ByteVector> records;
    // Each record is a byte-for-byte copy of the photo's exif object, in the order of the loaded
    // photos. This holds only while that type is plain data that owns no memory.
    for (const MergePhoto& p : *photos)
        records.emplace_back(reinterpret_cast<const uint8_t*>(&p.exif),
                             reinterpret_cast<const uint8_t*>(&p.exif) + sizeof p.exif);
    step2_ = std::make_unique<ImageAdjustmentController>(defaults, this);
    ImageAdjustmentController& s2 = *step2_;
    s2.setIsRealtorEdition(0);
    s2.setImageCount(static_cast<int32_t>(photos->size()));
    s2.setOrigImageDim(full);
    s2.setIndexBasePhoto(doc.indexBasePhoto);
    s2.setBiggestPreviewDim(SizeF{double(doc.working.width), double(doc.working.height)});
    ImageDims dims = doc.imageDimsData();
    // dims is a local copy, so the starting level reaches Step 2 without changing the document.
    dims.previewLevel = levels.defaultSize;
    s2.setImageDimsData(dims);
    s2.setMinMaxPreviewSize(levels.minSize, levels.maxSize);
    s2.setSelectedMetadata(std::move(records));
    s2.setNeedDeghosting(needDeghost);
    // Has to come before the window is opened below, since showStep2AdjustFor does not return
    // until Step 2 has been closed.
    if (needDeghost)
        makePreviewGhostMask();
    s2.pointToZQDocInfo(&doc);
    emit step2Opening(step2_.get());
    // Keep this last: the call runs Step 2 modally and may destroy the controller on cancel, after
    // which s2 is a dangling reference.
    showStep2AdjustFor(step2_.get());
}

void ImageSelectionController::makePreviewGhostMask()
{
    ZQHdrImageDocument& doc = model_->document();
    const SharedBytes& aligned = doc.getAlignedPhotosForPreview();
    const ImageShape s = doc.working;
    const auto photoBytes = photo_stack_bytes(1, s.width, s.height, s.samples, 8);
    // Covers a missing buffer, a photo size that cannot be computed and a buffer shorter than one
    // photo. In each case no mask is stored and Step 2 opens without a new one.
    if (!aligned || !photoBytes || aligned->size() < *photoBytes)
        return;
    // The aligned photos lie one after another in a single 8-bit buffer, so their number follows
    // from its length. With 600 x 400 photos of 3 samples, one takes 720,000 bytes and a buffer of
    // 2,160,000 bytes gives 3.
    const auto count = static_cast<int32_t>(aligned->size() / *photoBytes);
    std::vector<ExifRecord> records;
    for (const SourcePhoto& p : doc.photos)
        if (p.selected)
            records.push_back(p.description.exif);
    // The records are those of the selected photos in list order; they describe the photos of the
    // stack, so the two orders must stay the same.
    Bytes mask = ghost_mask_for_photos(aligned->data(), count, s, records, doc.exifFound, *platform().defaults);
    if (!mask.empty())
        doc.setGhostMasksForPreview(std::make_shared<const Bytes>(std::move(mask)));
}

void ImageSelectionController::showStep2AdjustFor(ImageAdjustmentController* step2)
{
    if (!step2)
        return;
    // Blocks until Step 2 closes: 0 is a cancel, 1 is Process, and any other value leaves the
    // controller and the document as they are. The method and settings are read straight
    // afterwards, while the controller certainly still exists.
    const int r = step2->runModal();
    const int32_t method = step2->curMethod();
    const std::optional<MethodParams> params = step2->getParamData();
    UserDefaults& defaults = *platform().defaults;
    // This comes before the result is examined, so the last settings are remembered after a cancel
    // as well as after Process.
    if (params) {
        defaults.setInteger(kLastSettingsMethod, method);
        set_method_params_default(defaults, last_settings_param_key(method), *params);
        defaults.setString(kLastSettingsPresetName, step2->curPresetName().value_or(kNoPresetName));
        defaults.synchronize();
    }
    if (r == 0) {
        cancelAdjustmentController();
        return;
    }
    if (r != 1)
        return;

    FullResPlan plan = plan_full_res_pass(model_->document(), method,
                                          integerInDictionary(defaults, kNoiseReductionSettingsV3, kNeedNoiseReduction));
    // When the plan does not ask, its own noiseReduction value stands; otherwise the answer
    // replaces it before the job is set up.
    if (plan.ask) {
        plan.noiseReduction =
            model_->document().photos.size() == 1
                ? ask_yes_no("Do you want to reduce noise on your image before tone mapping it?",
                             "\n(Note: You can switch this prompt off in Preferences)")
                : ask_yes_no("Do you want to reduce the noise on your bracketed photos before processing?",
                             "Noise reduction adds processing times, but is recommended if your photos are RAW "
                             "files.\n\n(Note: You can switch this prompt off in Preferences)");
    }
    startFullResolutionPass(method, params, plan);
}

void ImageSelectionController::startFullResolutionPass(int32_t method, std::optional<MethodParams> params,
                                                       const FullResPlan& plan)
{
    // Step 2's window closes; its controller stays for the way back from
    // Step 3.
    QRect step2Frame;
    if (step2_ && step2_->window()) {
        // The frame is taken before the window is hidden, to place the progress window over it.
        // Without a Step 2 window the rectangle stays empty and the progress window is not moved.
        step2Frame = step2_->window()->frameGeometry();
        step2_->window()->hide();
    }

    progress_ = std::make_unique<ProgressNYX>();
    if (!step2Frame.isEmpty()) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect visible = screen ? screen->availableGeometry() : QRect();
        // Centred on Step 2 horizontally, near its top vertically. A frame at x 100, 1200 wide,
        // with a 400 wide progress window gives x = 100 + 800 / 2 = 500. A frame at y 5 on a
        // screen whose usable area starts at y 25 gives y = max(15, 35) = 35.
        const int x = step2Frame.x() + (step2Frame.width() - progress_->width()) / 2;
        const int y = visible.isEmpty() ? step2Frame.y() + 10 : std::max(step2Frame.y() + 10, visible.y() + 10);
        progress_->move(x, y);
    }
    progress_->show();
    progress_->startObserving();

    // Shared by the work and its completion, so the job outlives this call and the code it ends
    // with can still be read in fullResolutionDone.
    auto job = std::make_shared<FullResJob>();
    job->method = method;
    job->params = params;
    job->processorCount = model_->processorCount > 0 ? model_->processorCount : engine_processor_count();
    // The job is filled from the document and the defaults here, before the worker starts; the
    // work itself is handed nothing but the job.
    begin_full_res_job(*job, model_->document(), *platform().defaults, plan);
    // The photo list is read on the main thread, and only while this window
    // (and so its document) exists.
    QPointer<ImageSelectionController> self(this);
    const ZQHdrImageDocument* doc = &model_->document();
    job->photoList = [self, doc] {
        // The raw document pointer is followed only while self is set. QPointer turns null when
        // the controller is destroyed, and the job then gets an empty list.
        return self ? full_res_photo_list(*doc) : std::vector<FullResPhoto>{};
    };
    job->runOnMain = [](const std::function<void()>& task) { run_on_main_thread(task); };
    job->decodeInto = fullResDecodeForTests;

    // Created for the first pass and kept for later ones.
    if (!fullResWorker_)
        fullResWorker_ = std::make_unique<Worker>();
    fullResRunning_ = true;
    fullResWorker_->run([job] { processAtFullRes(*job); }, [this, job] { fullResolutionDone(job); });
}

void ImageSelectionController::closeProgressWindow()
{
    // Makes a second call harmless. Observing, begun in startFullResolutionPass, ends before the
    // window is closed and destroyed.
    if (!progress_)
        return;
    progress_->stopObserving();
    progress_->close();
    progress_.reset();
}

void ImageSelectionController::fullResolutionDone(const std::shared_ptr<FullResJob>& job)
{
    // Cleared before the signal, the hook and the alerts, so that whatever they run already sees
    // the pass as ended.
    fullResRunning_ = false;
    closeProgressWindow();
    const int32_t code = job->code;
    if (code == kFullResDone) {
        // The results go into the document before the signal and the hook, whose receivers can
        // then find them there. step2_ is kept on this path.
        adopt_full_res_results(*job, model_->document());
        emit fullResolutionFinished(code);
        if (step3Hook())
            step3Hook()(*this);
        else
            handleStateStep1Buttons(true);
        return;
    }
    // The set's processing state goes before the alert, so nothing of the
    // full-resolution run is left for the list (whose combined preview works
    // at the thumbnails' size again).
    cancelAdjustmentController();
    emit fullResolutionFinished(code);
    // A photo that could not be handled gets an alert of its own; other failures are worded from
    // the code.
    if (job->failedPhoto) {
        show_alert(photo_failure_alert(*job->failedPhoto));
        return;
    }
    show_alert({localized_string("Error"), full_res_failure_message(code), {localized_string("OK")}});
}

} // namespace tv
