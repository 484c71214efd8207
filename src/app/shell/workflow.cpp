#include "app/shell/workflow.h"

#include "app/common/merge_settings.h"
#include "app/common/modal_turns.h"
#include "app/common/platform_services.h"
#include "app/common/preview_sizes.h"
#include "app/common/progress_window.h"
#include "app/common/saving_with_metadata.h"
#include "app/common/window_behaviour.h"
#include "app/shell/image_selection_controller.h"
#include "app/shell/preview_merge_job.h"
#include "merge/merge.h"
#include "screens/step2/adjustment_window.h"
#include "screens/step2/adjustment_window_setup.h"
#include "screens/step2/core/setting_values.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step3/finish_controller.h"
#include "ui_ImageSelection.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <cstdio>

namespace tv {

namespace {

// Yes/No question about the set named `setName`; true for Yes.
bool ask_yes_no(const std::string& title, const std::string& message, const std::string& setName)
{
    return show_alert({localized_string(title.c_str()),
                       localized_string(message.c_str()),
                       {localized_string("Yes"), localized_string("No")},
                       setName}) == 0;
}

int32_t processors(const ImageSelectionModel& model)
{
    return model.processorCount > 0 ? model.processorCount : engine_processor_count();
}

// The defaults a save reads and writes. The save runs on a worker with a
// copy of them; what it wrote goes back into the application's defaults on
// the main thread.
constexpr const char* kSavingIntegerKeys[] = {kGeneralQuality, kLastSaveFormat};
constexpr const char* kSavingStringKeys[] = {kLastSaveDirectory, kAppForOpeningSavedImage, kCheckOpenSavedImage};

MemoryUserDefaults saving_defaults_snapshot(const UserDefaults& defaults)
{
    MemoryUserDefaults out;
    for (const char* key : kSavingIntegerKeys)
        if (const auto v = defaults.integerForKey(key))
            out.setInteger(key, *v);
    for (const char* key : kSavingStringKeys)
        if (const auto v = defaults.stringForKey(key))
            out.setString(key, *v);
    return out;
}

void write_back_saving_defaults(const MemoryUserDefaults& written, UserDefaults& defaults)
{
    for (const char* key : kSavingIntegerKeys)
        if (const auto v = written.integerForKey(key))
            defaults.setInteger(key, *v);
    for (const char* key : kSavingStringKeys)
        if (const auto v = written.stringForKey(key))
            defaults.setString(key, *v);
    defaults.synchronize();
}

// A status of the preview load, in the progress window's headline and then
// in the Step 1 window (either may be gone).
void show_loading_status(ImageSelectionController* step1, ProgressNYX* progress, const std::string& text)
{
    if (progress)
        progress->txtProgress()->setText(QString::fromStdString(text));
    if (step1)
        step1->showStatusText(text);
}

} // namespace

Workflow::Workflow(ImageSelectionController& step1, Seams seams)
    : step1_(step1), seams_(std::move(seams)), jobs_(std::make_unique<Worker>())
{
}

Workflow::~Workflow()
{
    modal_turns().drop(this);
    closeProgressWindow();
}

std::string Workflow::setName() const { return step1_.model().setName(); }

bool Workflow::waitingForTurn() const { return modal_turns().waiting(this); }

void Workflow::showInTurn(const char* readyHeadline, std::function<void()> show)
{
    // Done meanwhile, the set says so where the user looks for it.
    if (!modal_turns().request(this, std::move(show)) && progress_)
        progress_->showReady(QString::fromStdString(localized_string(readyHeadline)));
}

void Workflow::alertInTurn(std::function<void()> alert)
{
    modal_turns().request(this, [this, alert = std::move(alert)] {
        alert();
        modal_turns().release(this);
    });
}

void Workflow::cancelAdjustmentController()
{
    // Nothing of the set shows modally any more, and nothing waits to.
    modal_turns().drop(this);
    releaseStep2Controller();
    cancel_adjustment_state(step1_.model().document());
    step1_.handleStateStep1Buttons(true);
}

void Workflow::releaseStep2Controller()
{
    if (step2_ && step2_->window())
        step2_->window()->hide();
    step2_.reset();
    step2Jobs_.reset();
}

void Workflow::abandon()
{
    // Every job of the set is dropped with its Worker; a save under way is
    // a kept job and still writes its file to the end.
    jobs_ = std::make_unique<Worker>();
    previewMerging_ = false;
    fullResRunning_ = false;
    saving_ = finishing_ = writing_ = false;
    closeProgressWindow();
    releaseStep3();
    step1_.hideStatusText();
    cancelAdjustmentController();
}

void Workflow::showProgressWindow(const QRect& over, const char* title, const void* job)
{
    progress_ = std::make_unique<ProgressNYX>();
    progress_->setWindowTitle(set_window_title(QString::fromStdString(localized_string(title)), setName()));
    if (!over.isEmpty()) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect visible = screen ? screen->availableGeometry() : QRect();
        const int x = over.x() + (over.width() - progress_->width()) / 2;
        const int y = visible.isEmpty() ? over.y() + 10 : std::max(over.y() + 10, visible.y() + 10);
        // Two sets' Step 2 windows may stand at one place (the one stored
        // when a Step 2 window closed): their progress windows do not.
        std::vector<const QWidget*> others;
        for (const QWidget* w : QApplication::topLevelWidgets())
            if (w != progress_.get() && w->isVisible() && qobject_cast<const ProgressNYX*>(w))
                others.push_back(w);
        progress_->move(free_position({x, y}, progress_->size() + kWindowFrameAllowance, others));
    }
    progress_->show();
    progress_->startObserving(job);
}

void Workflow::closeProgressWindow()
{
    if (!progress_)
        return;
    progress_->stopObserving();
    progress_->close();
    progress_.reset();
}

// --- Next: the preview merge ----------------------------------------------------

void Workflow::next()
{
    UserDefaults& defaults = *platform().defaults;
    ImageSelectionModel& model = step1_.model();
    ZQHdrImageDocument& doc = model.document();

    // The preview working size: the largest level's preview, adjusted to the
    // full size's chain of halvings.
    const SizeF full{double(doc.description.size.width), double(doc.description.size.height)};
    const PreviewSizeLevels levels =
        getBasePreviewSizes(doc.description.size.width, doc.description.size.height, defaults);
    const SizeF preview = tm3BasePreviewSize(previewDimForSizeLevel(levels.maxSize, full), full);

    auto job = std::make_shared<PreviewMergeJob>();
    job->services = &model.services();
    job->doc.photos = doc.photos;
    job->doc.description = doc.description;
    job->doc.working = doc.working;
    job->doc.thumbnail = doc.thumbnail;
    job->doc.exifFound = doc.exifFound;
    job->doc.bpsOut = doc.bpsOut;
    job->doc.indexBasePhoto = doc.indexBasePhoto;
    job->doc.setZQImageInfosFrom(doc.getZQImageInfosDico());
    job->settings = merge_settings_snapshot(defaults);
    job->preview = Size{static_cast<int>(preview.width), static_cast<int>(preview.height)};
    job->processorCount = processors(model);
    job->alignType = getAlignType(defaults);
    job->noiseReduction = integerInDictionary(defaults, kNoiseReductionSettingsV3, kNeedNoiseReduction) == 0;
    job->needDeghost = need_deghosting(defaults);
    job->mergeSeam = seams_.previewMerge;
    // The progress window over Step 1 while the merge runs, headed by the
    // Step 1 status text; its explanation of the full-size pass does not
    // apply here.
    showProgressWindow(step1_.frameGeometry(), "Proceeding to Step 2", job.get());
    progress_->txtDescr1()->clear();
    show_loading_status(&step1_, progress_.get(), localized_string(kLoadingImages));
    QPointer<ImageSelectionController> step1(&step1_);
    QPointer<ProgressNYX> progress(progress_.get());
    job->status = [step1, progress](const std::string& text) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [step1, progress, text] { show_loading_status(step1, progress, text); },
            Qt::QueuedConnection);
    };

    previewMerging_ = true;
    jobs_->run([job] { job->run(); }, [this, job] { previewMergeDone(job); });
}

void Workflow::previewMergeDone(const std::shared_ptr<PreviewMergeJob>& job)
{
    previewMerging_ = false;
    step1_.hideStatusText();
    if (!job->merged) {
        closeProgressWindow();
        cancelAdjustmentController();
        emit previewMergeFinished(false);
        // Every way the set cannot go on is told: a photo that could not be
        // loaded by its name and why, a merge that gave nothing in words.
        if (!job->failed.path.empty())
            alertInTurn([failed = job->failed] { show_photo_failure("clickNext", failed); });
        else
            alertInTurn([] {
                show_alert({localized_string("Error"), preview_merge_failure_message(), {localized_string("OK")}});
            });
        return;
    }
    // The set's document takes what the merge found and made.
    ZQHdrImageDocument& doc = step1_.model().document();
    ZQHdrImageDocument& made = job->doc;
    doc.description.size = made.description.size; // a RAW photo may decode at its preview's size
    doc.working = made.working;
    doc.exifFound = made.exifFound;
    doc.indexBasePhoto = made.indexBasePhoto;
    doc.setZQImageInfosFrom(made.getZQImageInfosDico());
    doc.setAlignedPhotosForPreview(made.getAlignedPhotosForPreview());
    doc.setMergedHdrForPreview(made.getMergedHdrForPreview());
    doc.setGhostMasksForPreview(made.getGhostMasksForPreview());
    if (!job->profile.empty())
        doc.setMetadataDico({{kColorSyncProfileData, std::make_shared<const Bytes>(std::move(job->profile))}});
    emit previewMergeFinished(true);
    // The progress window stays until Step 2 opens: it says when Step 2
    // waits for another set's window.
    showInTurn("Ready: Step 2 opens when you finish the other set.", [this, job] {
        closeProgressWindow();
        openStep2(job->photoCount, std::move(job->records), job->needDeghost);
    });
}

void Workflow::openStep2(int photoCount, std::vector<ByteVector> records, bool needDeghost)
{
    UserDefaults& defaults = *platform().defaults;
    ZQHdrImageDocument& doc = step1_.model().document();
    const SizeF full{double(doc.description.size.width), double(doc.description.size.height)};
    const PreviewSizeLevels levels =
        getBasePreviewSizes(doc.description.size.width, doc.description.size.height, defaults);

    step2Jobs_ = std::make_unique<Worker>();
    step2_ = std::make_unique<ImageAdjustmentController>(defaults, &step1_, step2_window_hooks(), step2Jobs_.get());
    ImageAdjustmentController& s2 = *step2_;
    s2.setIsRealtorEdition(0);
    s2.setImageCount(static_cast<int32_t>(photoCount));
    s2.setOrigImageDim(full);
    s2.setIndexBasePhoto(doc.indexBasePhoto);
    s2.setBiggestPreviewDim(SizeF{double(doc.working.width), double(doc.working.height)});
    ImageDims dims = doc.imageDimsData();
    dims.previewLevel = levels.defaultSize;
    s2.setImageDimsData(dims);
    s2.setMinMaxPreviewSize(levels.minSize, levels.maxSize);
    s2.setSelectedMetadata(std::move(records));
    s2.setNeedDeghosting(needDeghost);
    s2.pointToZQDocInfo(&doc);
    // Queued: the window that reports is let go on the way.
    connect(&s2, &ImageAdjustmentController::ended, this, [this](int result) { step2Ended(result); },
            Qt::QueuedConnection);
    // The window is made once the controller is filled: it reads what it
    // was given as it loads.
    s2.window()->setWindowTitle(set_window_title(s2.window()->windowTitle(), setName()));
    step2DrawCheckQueued_ = false;
    s2.window()->installEventFilter(this);
    emit step2Opening(step2_.get());
    showStep2();
}

void Workflow::showStep2()
{
    if (step2_)
        step2_->open();
}

bool Workflow::eventFilter(QObject* watched, QEvent* event)
{
    // The store makes its image as the window paints (first shown, or
    // resized): the check runs once that painting is over.
    const QEvent::Type type = event->type();
    if ((type == QEvent::Paint || type == QEvent::UpdateRequest) && !step2DrawCheckQueued_ && step2_ &&
        watched == step2_->window()) {
        step2DrawCheckQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                step2DrawCheckQueued_ = false;
                if (!step2_)
                    return;
                // Only a window on the screen needs to draw. Once Process
                // has hidden it, the controller is kept for the way back
                // from Step 3 while the pass runs: closing it then would
                // take the set's state from under the pass, and say so
                // beside the pass's own outcome.
                const QWidget* w = step2_->window();
                if (!w || !w->isVisible())
                    return;
                if (!(seams_.windowCanDraw ? seams_.windowCanDraw(w) : window_can_draw(w)))
                    step2CannotDraw();
            },
            Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void Workflow::step2CannotDraw()
{
    // Closing Step 2 lets go of its renders and images, which gives the
    // alert the little it needs to draw.
    cancelAdjustmentController();
    alertInTurn([] {
        show_alert({localized_string("Error"), step2_without_memory_message(), {localized_string("OK")}});
    });
}

// --- Step 2 left: Process or back -----------------------------------------------

void Workflow::step2Ended(int r)
{
    ImageAdjustmentController* step2 = step2_.get();
    if (!step2)
        return;
    const int32_t method = step2->curMethod();
    const std::optional<MethodParams> params = step2->getParamData();
    UserDefaults& defaults = *platform().defaults;
    if (params) {
        defaults.setInteger(kLastSettingsMethod, method);
        set_method_params_default(defaults, last_settings_param_key(method), *params);
        defaults.setString(kLastSettingsPresetName, step2->curPresetName().value_or(kNoPresetName));
        defaults.synchronize();
    }
    if (r != 1) {
        cancelAdjustmentController();
        return;
    }

    ImageSelectionModel& model = step1_.model();
    FullResPlan plan = plan_full_res_pass(model.document(), method,
                                          integerInDictionary(defaults, kNoiseReductionSettingsV3, kNeedNoiseReduction));
    if (plan.ask) {
        plan.noiseReduction =
            model.document().photos.size() == 1
                ? ask_yes_no("Do you want to reduce noise on your image before tone mapping it?",
                             "\n(Note: You can switch this prompt off in Preferences)", setName())
                : ask_yes_no("Do you want to reduce the noise on your bracketed photos before processing?",
                             "Noise reduction adds processing times, but is recommended if your photos are RAW "
                             "files.\n\n(Note: You can switch this prompt off in Preferences)",
                             setName());
    }
    startFullResolutionPass(method, params, plan);
    // Step 2 and its question are gone: another set's window may open.
    modal_turns().release(this);
}

void Workflow::startFullResolutionPass(int32_t method, std::optional<MethodParams> params, const FullResPlan& plan)
{
    // Step 2's window closes; its controller stays for the way back from
    // Step 3.
    QRect step2Frame;
    if (step2_ && step2_->window()) {
        step2Frame = step2_->window()->frameGeometry();
        step2_->window()->hide();
    }
    ImageSelectionModel& model = step1_.model();
    auto job = std::make_shared<FullResJob>();
    showProgressWindow(step2Frame, "Proceeding to Step 3", job.get());
    job->method = method;
    job->params = params;
    job->processorCount = processors(model);
    begin_full_res_job(*job, model.document(), *platform().defaults, plan);
    // The photo list is read on the main thread, and only while this
    // workflow (and so its document) exists.
    QPointer<Workflow> self(this);
    const ZQHdrImageDocument* doc = &model.document();
    job->photoList = [self, doc] { return self ? full_res_photo_list(*doc) : std::vector<FullResPhoto>{}; };
    job->runOnMain = [](const std::function<void()>& task) { run_on_main_thread(task); };
    job->services = &model.services();
    job->decodeInto = seams_.fullResDecode;
    job->fusionEngine = seams_.fullResFusionEngine;

    fullResRunning_ = true;
    jobs_->run([job] { processAtFullRes(*job); }, [this, job] { fullResolutionDone(job); });
}

void Workflow::fullResolutionDone(const std::shared_ptr<FullResJob>& job)
{
    fullResRunning_ = false;
    const int32_t code = job->code;
    if (code == kFullResDone) {
        adopt_full_res_results(*job, step1_.model().document());
        emit fullResolutionFinished(code);
        if (seams_.step3) {
            closeProgressWindow();
            seams_.step3(*this);
        } else {
            // What this pass rendered with, not what the defaults say now:
            // another window's Process may have written them meanwhile.
            runStep3ForSet({job->method, job->params}); // closes the progress window once Step 3 is ready
        }
        return;
    }
    closeProgressWindow();
    // The set's processing state goes before the alert, so nothing of the
    // full-resolution run is left for the list (whose combined preview works
    // at the thumbnails' size again).
    cancelAdjustmentController();
    emit fullResolutionFinished(code);
    if (job->failedPhoto && code == kFullResDecodeFailed) {
        alertInTurn([failed = *job->failedPhoto] { show_photo_failure("processAtFullRes", failed); });
        return;
    }
    alertInTurn([code, failed = job->failedPhoto] {
        show_alert({localized_string("Error"), full_res_failure_message(code, failed ? &*failed : nullptr),
                    {localized_string("OK")}});
    });
}

// --- Step 3 -----------------------------------------------------------------------

void Workflow::runStep3ForSet(const ProcessSettings& processed)
{
    Step3Handoff h;
    if (ImageAdjustmentController* step2 = step2_.get())
        if (QWidget* w = step2->window())
            h.step2TopLeft = std::make_pair(w->frameGeometry().x(), w->frameGeometry().y());
    h.processed = processed;
    // Step 3's 8-bit copy of the full-size image, made on the worker while
    // the progress window still shows (a second at 24 MP on the main thread).
    const ZQHdrImageDocument& doc = step1_.model().document();
    const ImageInfoDico info = doc.getZQImageInfosDico();
    const SharedBytes final = doc.getFinalImageFullRes();
    auto copy = std::make_shared<std::optional<PreviewCopy>>();
    fullResRunning_ = true;
    jobs_->run([info, final, copy] { *copy = make_preview_copy(info, final); },
               [this, h, copy] {
                   fullResRunning_ = false;
                   // Over another set's Step 2 or Step 3 it would take the
                   // keys the user types there: it waits for that window.
                   showInTurn("Ready: Step 3 opens when you finish the other set.",
                              [this, h, copy] { showStep3Finish(h, std::move(*copy)); });
               });
}

void Workflow::showStep3Finish(const Step3Handoff& handoff, std::optional<PreviewCopy> copy)
{
    closeProgressWindow();
    ZQHdrImageDocument& doc = step1_.model().document();

    step3Jobs_ = std::make_unique<Worker>();
    finish_ = std::make_unique<FinishController>(&step1_, step3Jobs_.get());
    FinishController& finish = *finish_;
    finish.setSetName(setName());
    finish.setPointerToZQDoc(&doc, std::move(copy));
    if (handoff.step2TopLeft) {
        // At Step 2's corner, kept where the window can still be grabbed.
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        const int x = std::clamp(handoff.step2TopLeft->first, visible.x(), visible.x() + visible.width() - 200);
        const int top = std::clamp(handoff.step2TopLeft->second, visible.y(), visible.y() + visible.height() - 200);
        finish.window()->move(x, top);
    }

    // exiftool loads what a copy from the base photo needs while the user
    // is in Step 3, so that the save does not wait for it.
    MivoMiscUtils(saving_services()).prepareMetadataCopy(base_photo_path(doc.photos, doc.indexBasePhoto));

    Step3SaveSeams s;
    s.sizeForSaving = [this] { return finish_->sizeForSaving(); };
    s.fullSize = [this] { return finish_->fullSizeForSaving(); };
    s.resizeFinalImage = [this](int32_t W, int32_t H, std::function<void(bool)> done) {
        // The reduction of a 24 MP 16-bit image, on the worker.
        const ZQHdrImageDocument& d = step1_.model().document();
        const SharedBytes src = d.getFinalImageFullRes();
        const ImageShape shape{d.wFullResImage, d.hFullResImage, d.sppImage, d.bpsOut};
        const int32_t row = d.rowFullResImage;
        auto reduced = std::make_shared<SharedBytes>();
        finishing_ = true;
        jobs_->run([src, shape, row, W, H, reduced] { *reduced = reduced_final_image(src, shape, row, W, H); },
                   [this, reduced, W, H, done = std::move(done)] {
                       finishing_ = false;
                       const bool made = *reduced != nullptr;
                       adopt_reduced_final_image(step1_.model().document(), std::move(*reduced), W, H);
                       done(made);
                   });
    };
    s.pathToSave = [this](const std::string& proposed) { return finish_->pathToSave(proposed); };
    s.openInAppPath = [this] { return finish_->openInAppPath(); };
    s.finishFullResolution = [this](std::function<void(int32_t)> done) {
        finishing_ = true;
        finish_->finishFullResolution([this, done = std::move(done)](int32_t r) {
            finishing_ = false;
            done(r);
        });
    };
    s.saveFinalImage = [this, handoff](const std::string& path, const std::string& app,
                                       std::function<void(const SaveResult&)> done) {
        ZQHdrImageDocument& d = step1_.model().document();
        // Everything the save reads, by value: it runs on a worker.
        SaveTimeImageInfo info;
        info.setImageDimsFrom(d.imageDimsData());
        info.setProfileData(d.description.profile.empty() ? SharedBytes{}
                                                          : std::make_shared<const Bytes>(d.description.profile));
        if (!d.photos.empty())
            info.setExifData(std::make_shared<const ExifRecord>(d.photos.front().description.exif));
        info.setGpsData(std::make_shared<const GpsRecord>(d.description.gps));
        if (!d.description.iptc.empty())
            info.setIptcData(std::make_shared<const Bytes>(d.description.iptc));
        auto settings = std::make_shared<SaveSettingsDico>(
            save_settings_for(handoff.processed, base_photo_path(d.photos, d.indexBasePhoto)));
        const SharedBytes image = d.getFinalImageFullRes();
        auto written = std::make_shared<MemoryUserDefaults>(saving_defaults_snapshot(*platform().defaults));
        SavingServices services = saving_services();
        services.defaults = written.get();
        services.openWith = [](const std::string& file, const std::string& application) {
            bool opened = false;
            run_on_main_thread(
                [&] { opened = platform().workspace->openFileWithApplication(file, application); });
            return opened;
        };
        auto result = std::make_shared<SaveResult>();
        result->code = kSaveFailed; // until the save itself says otherwise
        // The save shows nothing itself: its result comes back in done,
        // whose alert the flow shows on the main thread.
        writing_ = true;
        jobs_->runKept(
            [info, services, written, image, path, app, settings, result] {
                MivoMiscUtils saver(services);
                static_cast<SaveTimeImageInfo&>(saver) = info;
                *result = saver.saveProcessedImage(image.get(), path, app, settings.get());
            },
            [this, written, result, done = std::move(done)] {
                writing_ = false;
                write_back_saving_defaults(*written, *platform().defaults);
                done(*result);
            });
    };
    saveFlow_ = std::make_unique<Step3SaveFlow>(doc, first_selected_photo_path(doc.photos), std::move(s));
    // Queued: the window that reports may be let go on the way.
    connect(&finish, &FinishController::saveRequested, this, [this, handoff] { step3Save(handoff); },
            Qt::QueuedConnection);
    connect(&finish, &FinishController::backRequested, this,
            [this, handoff] { step3Finished(Step3Outcome::Back, handoff); }, Qt::QueuedConnection);
    emit step3Opening(finish_.get());
    finish.open();
}

void Workflow::step3Save(const Step3Handoff& handoff)
{
    if (!finish_ || !saveFlow_ || saving_)
        return;
    // The window stays, disabled, while the finishing pass and the save run.
    saving_ = true;
    finish_->window()->setEnabled(false);
    saveFlow_->save(
        [this] {
            saving_ = false;
            if (finish_)
                finish_->window()->setEnabled(true);
        },
        [this, handoff](Step3Outcome outcome) {
            saving_ = false;
            step3Finished(outcome, handoff);
        });
}

void Workflow::releaseStep3()
{
    saveFlow_.reset();
    if (finish_) {
        // Closing the window must not report Back again.
        disconnect(finish_.get(), nullptr, this, nullptr);
        finish_->window()->hide();
    }
    // A finishing pass under way reads the controller: it is let go only
    // once its Worker has nothing left to do.
    if (step3Jobs_ && step3Jobs_->busy()) {
        auto* jobs = step3Jobs_.release();
        FinishController* finish = finish_.release();
        connect(jobs, &Worker::busyChanged, jobs, [jobs, finish](bool busy) {
            if (busy)
                return;
            finish->deleteLater();
            jobs->deleteLater();
        });
        return;
    }
    finish_.reset();
    step3Jobs_.reset();
}

void Workflow::step3Finished(Step3Outcome outcome, const Step3Handoff& handoff)
{
    (void)handoff;
    releaseStep3();
    lastStep3Outcome_ = static_cast<int>(outcome);
    switch (outcome) {
    case Step3Outcome::Saved:
    case Step3Outcome::Abandoned:
        // The set is finished: Step 2 and the document's images go, the
        // list empties.
        cancelAdjustmentController();
        step1_.resetImageSelection();
        step1_.ui().tabRightSide->setCurrentIndex(0);
        step1_.raise();
        step1_.activateWindow();
        break;
    case Step3Outcome::Back:
        if (step2_) {
            cancelStep3();
            emit step3Ended();
            return;
        }
        cancelAdjustmentController();
        break;
    case Step3Outcome::NoImage:
        step1_.handleStateStep1Buttons(true);
        modal_turns().release(this);
        break;
    }
    emit step3Ended();
}

void Workflow::cancelStep3()
{
    // Once per full-resolution HDR: Step 2 then previews what the full-
    // resolution pass renders, and Process reuses that HDR.
    ZQHdrImageDocument& doc = step1_.model().document();
    const SharedBytes& full = doc.getMergedHdrFullRes();
    if (full && full != previewFromFullResHdr_ && reduce_full_res_hdr_for_preview(doc))
        previewFromFullResHdr_ = full;
    showStep2();
}

} // namespace tv
