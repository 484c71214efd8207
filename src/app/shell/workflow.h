// The workflow of one set from Next to the saved file: the preview merge,
// Step 2, Process and the full-resolution pass, Step 3, its finishing pass
// and the save. One Workflow per Step 1 window; it owns the lifetimes of the
// set's Step 2, progress and Step 3 windows, which are views: they report
// through signals (Process, back, Save) and show what the workflow hands
// them. The set's document stays in the Step 1 model, where the list keeps
// its photos; the workflow works on it between Next and the end of the set.
//
// Threads. Every long step runs as a job on a Worker: the preview photos'
// loading and merge and the preview ghost mask (on a scratch copy of the
// document, adopted on the main thread), the full-resolution pass
// (full_resolution.h), Step 2's renders and thumbnails (its own Worker),
// Step 3's preview passes and its full-resolution finishing pass (its own
// Worker), and the save (a kept job: the process lets it finish before it
// ends). Meanwhile the Step 1 buttons are disabled and the progress window
// shows; the event loop keeps serving every window.
//
// Modal windows. Step 2, Step 3 and what the set opens from them show one
// set at a time (modal_turns.h): a set whose next window is ready while
// another set's shows waits, its progress window saying so, and opens when
// that window ends. Every window of the set names it in its title.
//
// Ending. abandon() ends the set at once, whatever runs: its windows close,
// the document lets go of its images and temporary file, and the jobs are
// dropped (they end on their own data), except a save under way, which
// writes its file to the end. The Step 1 window calls it when it closes;
// the application's quit path (AppDelegate::quit) calls it for every set.
#pragma once

#include "app/common/full_resolution.h"
#include "app/common/worker.h"
#include "app/shell/image_selection_step3.h"
#include "screens/step3/core/finishing_pass.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace tv {

class FinishController;
class ImageAdjustmentController;
class ImageSelectionController;
class ProgressNYX;

class Workflow : public QObject {
    Q_OBJECT
public:
    // Seams for tests, given to the Step 1 window's constructor.
    struct Seams {
        // Step 3 of the set once the full-resolution pass stored the final
        // image (after the progress window closed). Null: the Step 3 window.
        std::function<void(Workflow&)> step3;
        // Replaces the full-resolution pass's photo decoding.
        std::function<int(const FullResPhoto&, const PhotoSlot&)> fullResDecode;
        // Replaces the full-resolution pass's fusion engine.
        ExposureFusionFn fullResFusionEngine = nullptr;
        // Replaces the preview merge after Next: the HDR of the loaded
        // preview photos, or null when the merge gives nothing.
        std::function<SharedBytes(const std::vector<MergePhoto>&)> previewMerge;
        // Replaces window_can_draw for the Step 2 window.
        std::function<bool(const QWidget*)> windowCanDraw;
    };

    Workflow(ImageSelectionController& step1, Seams seams);
    ~Workflow() override;

    // Next, once the merge options are settled: the preview merge as a job,
    // then Step 2.
    void next();
    // Ends the set's processing at once (see above).
    void abandon();
    // Abandons the set's processing: the Step 2 controller goes, the
    // document lets go of its images and temporary file, the working size
    // goes back to the thumbnails' and the Step 1 buttons work again.
    void cancelAdjustmentController();

    // The Step 2 controller of the set, kept from Next until the set is
    // saved or abandoned (null otherwise).
    ImageAdjustmentController* step2Controller() const { return step2_.get(); }
    // The progress window while the preview merge or a full-resolution pass
    // runs (null otherwise).
    ProgressNYX* progressWindow() const { return progress_.get(); }
    // The Step 3 controller while Step 3 shows (null otherwise).
    FinishController* step3Controller() const { return finish_.get(); }
    bool mergingPreview() const { return previewMerging_; }
    bool processingFullResolution() const { return fullResRunning_; }
    // Save pressed, until the set ends or Step 3 is worked again; within
    // it, the finishing pass and the writing of the file.
    bool saving() const { return saving_; }
    bool finishing() const { return finishing_; }
    bool writingFile() const { return writing_; }
    // How the last Step 3 ended (Step3Outcome as int; -1 none yet).
    int lastStep3Outcome() const { return lastStep3Outcome_; }
    // The set's name in its windows' titles (its first listed photo's file
    // name).
    std::string setName() const;
    // The set's next window (Step 2, Step 3 or an alert) is ready and waits
    // for another set's modal window to end (modal_turns.h).
    bool waitingForTurn() const;

    // Step 3 of the set as the full-resolution pass hands it over: its Step
    // 2's place and what that pass rendered with.
    void runStep3ForSet(const ProcessSettings& processed);
    // Step 3 for a document that holds a final image: the window opens;
    // Save and Back go on from its signals.
    // copy: Step 3's preview copy when made already.
    void showStep3Finish(const Step3Handoff& handoff, std::optional<PreviewCopy> copy = std::nullopt);

signals:
    // The preview merge ended (false: the set's processing was cancelled).
    void previewMergeFinished(bool merged);
    // The Step 2 controller is filled and about to show.
    void step2Opening(ImageAdjustmentController* step2);
    // A full-resolution pass ended with `code` (1 done, else its error).
    void fullResolutionFinished(int code);
    // Step 3 shows.
    void step3Opening(FinishController* step3);
    // Step 3 ended (saved, abandoned, back or nothing to save).
    void step3Ended();

protected:
    // Step 2's window, once painted or asked to be: whether it had an image
    // to paint into.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Step 2's window had no memory to draw into: it closes, the set is back
    // in Step 1, and an alert says why.
    void step2CannotDraw();
    void previewMergeDone(const std::shared_ptr<struct PreviewMergeJob>& job);
    void openStep2(int photoCount, std::vector<ByteVector> records, bool needDeghost);
    void showStep2();
    void step2Ended(int result);
    void startFullResolutionPass(int32_t method, std::optional<MethodParams> params, const FullResPlan& plan);
    void fullResolutionDone(const std::shared_ptr<FullResJob>& job);
    // The progress window centred over `over`, titled `title` (English,
    // localised) with the set's name, showing the progress of `job` alone:
    // another set's job may post at the same time.
    void showProgressWindow(const QRect& over, const char* title, const void* job);
    // Shows a modal window of the set in its turn (modal_turns.h); while it
    // waits, the progress window shows readyHeadline (English, localised).
    void showInTurn(const char* readyHeadline, std::function<void()> show);
    // An alert of the set, in its turn.
    void alertInTurn(std::function<void()> alert);
    void closeProgressWindow();
    void step3Save(const Step3Handoff& handoff);
    void step3Finished(Step3Outcome outcome, const Step3Handoff& handoff);
    void releaseStep3();
    void cancelStep3();
    void releaseStep2Controller();

    ImageSelectionController& step1_;
    Seams seams_;
    // The set's jobs (the preview merge, the full-resolution pass, the save).
    std::unique_ptr<Worker> jobs_;
    std::unique_ptr<ImageAdjustmentController> step2_;
    std::unique_ptr<Worker> step2Jobs_;
    std::unique_ptr<ProgressNYX> progress_;
    std::unique_ptr<FinishController> finish_;
    std::unique_ptr<Worker> step3Jobs_;
    std::unique_ptr<Step3SaveFlow> saveFlow_;
    bool previewMerging_ = false;
    bool step2DrawCheckQueued_ = false;
    bool fullResRunning_ = false;
    bool saving_ = false;
    bool finishing_ = false;
    bool writing_ = false;
    int lastStep3Outcome_ = -1;
    // The full-resolution HDR the preview HDR was last reduced from.
    SharedBytes previewFromFullResHdr_;
};

} // namespace tv
