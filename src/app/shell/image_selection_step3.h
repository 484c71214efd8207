// Step 3 of a set as the workflow runs it: the Step 3 window, then the save
// of the finished image, or back to Step 2. What Save does is plain C++
// over a few seams (the save panel, the finishing pass, the saving service)
// so that its rules are tested without widgets; the finishing pass and the
// save answer through callbacks, as they run as jobs on a worker:
//
// - Save asks for the path (a cancelled panel shows Step 3 again), applies
//   the finishing at full resolution once, reduces the image to the output
//   size when that is smaller, and saves. A reduction that cannot be made
//   (or runs out of memory) is a failed save, never the full-size image
//   written under the smaller size's name.
// - A failed finishing pass keeps the unfinished image, says why and shows
//   Step 3 again: nothing half-finished is saved.
// - A failed save shows one alert naming the file and the reason, and offers
//   the save panel again for the same finished image (never finished
//   twice); the set ends only after a successful save or when the user
//   cancels that panel. A file saved without the base photo's tags says so
//   and why, and the set ends.
//
// Workflow::showStep3Finish (workflow.cpp) wires the real window and saving
// into Step3SaveFlow; run_step3_save_loop drives the same flow with a
// window and seams that answer at once.
#pragma once

#include "app/common/hdr_image_document.h"
#include "app/common/saving_with_metadata.h"
#include "imageio/imageio.h"
#include "screens/step3/core/step3_core.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tv {

// The photo the merge based its result on. indexBasePhoto counts among the
// photos merged, which are the SELECTED photos in list order; an index
// outside them gives the first selected photo ("" when none is selected).
std::string base_photo_path(const std::vector<SourcePhoto>& photos, int32_t indexBasePhoto);
// The first selected photo's path ("" when none).
std::string first_selected_photo_path(const std::vector<SourcePhoto>& photos);

// Whether an image of w x h is reduced to W x H: a size it can be saved at
// (saveSizeCanBeMade: both sides at least 2, neither larger) that is
// smaller in at least one direction.
bool final_image_reduction_due(int32_t w, int32_t h, int32_t W, int32_t H);
// Makes the document's 16-bit (or 8-bit) final image W x H: true when it is
// that size already or has been reduced to it (the document's final image,
// its full-resolution size and row length and the working size follow);
// false, nothing changed, when the size cannot be made or the reduction
// fails.
bool resize_final_image(ZQHdrImageDocument& doc, int32_t W, int32_t H);
// The reduction in two steps, the first on data it is given (a worker may
// run it): the reduced image, or null when no reduction is due or it fails;
// then the document takes it.
SharedBytes reduced_final_image(const SharedBytes& src, const ImageShape& shape, int32_t row, int32_t W, int32_t H);
void adopt_reduced_final_image(ZQHdrImageDocument& doc, SharedBytes reduced, int32_t W, int32_t H);

enum class Step3Outcome {
    Saved,     // written
    Abandoned, // a save failed and the user cancelled the panel offered again
    Back,      // back to Step 2 (or the window closed)
    NoImage,   // the document had no final image: nothing saved
};

// The seams of Save.
struct Step3SaveSeams {
    std::function<std::optional<SaveSizeInfo>()> sizeForSaving;
    // The full size to propose (a crop that the finishing pass applies);
    // null: the document's full-resolution size.
    std::function<std::pair<int32_t, int32_t>()> fullSize;
    std::function<std::optional<std::string>(const std::string&)> pathToSave; // proposed -> chosen
    std::function<std::string()> openInAppPath;                               // "" none
    // The pass at full resolution; done gets its result (< 0 failed).
    std::function<void(std::function<void(int32_t)> done)> finishFullResolution;
    // Writes the document's final image to the path with its metadata and
    // opens it with the application; done gets the result, whose alert the
    // flow shows.
    std::function<void(const std::string& path, const std::string& app, std::function<void(const SaveResult&)> done)>
        saveFinalImage;
    // Reduces the final image to W x H (resize_final_image); done gets
    // whether the image is W x H now. Null: resize_final_image at once.
    std::function<void(int32_t W, int32_t H, std::function<void(bool)> done)> resizeFinalImage;
};

// What Save does, step by step (the rules above). save() ends in exactly
// one of again() (Step 3 is worked again) or ended(outcome). A flow
// destroyed while a step is under way drops its callbacks.
class Step3SaveFlow {
public:
    Step3SaveFlow(ZQHdrImageDocument& doc, std::string firstSelectedPhoto, Step3SaveSeams seams);
    void save(std::function<void()> again, std::function<void(Step3Outcome)> ended);

private:
    // Reduces the finished image to the chosen size when it is not that
    // size yet, then saves; a reduction that fails is a failed save.
    void reduceAndSave(std::string path, std::string app);
    void saveTo(std::string path, std::string app);
    // One alert for the failure, then the panel again for the same finished
    // image; a cancelled panel ends the set.
    void failed(const SaveResult& result);

    ZQHdrImageDocument& doc_;
    std::string firstSelected_;
    Step3SaveSeams seams_;
    std::string proposed_;
    std::optional<std::pair<int32_t, int32_t>> size_; // the chosen reduced size; none: full size
    std::function<void()> again_;
    std::function<void(Step3Outcome)> ended_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

struct Step3Session {
    std::function<int()> runWindow;                                              // 1 Save, 0 back
    std::function<std::optional<SaveSizeInfo>()> sizeForSaving;
    std::function<std::optional<std::string>(const std::string&)> pathToSave;    // proposed -> chosen
    std::function<std::string()> openInAppPath;                                  // "" none
    std::function<int32_t()> finishFullResolution;                               // the pass at full resolution
    // Writes the document's final image to the path with its metadata and
    // opens it with the application; shows nothing (it may run off the main
    // thread): the loop shows the result's alert.
    std::function<SaveResult(const std::string& path, const std::string& app)> saveFinalImage;
};

// The flow run as a loop over a window and seams that answer at once
// (tests). firstSelectedPhoto names the proposed file ("<photo>_WxH.<ext>").
Step3Outcome run_step3_save_loop(ZQHdrImageDocument& doc, const std::string& firstSelectedPhoto,
                                 const Step3Session& session);

// The way back to Step 2: the preview HDR becomes the full-resolution HDR
// reduced to the preview size (WidthPreview x HeightPreview), once per set,
// so that Step 2 shows what the full-resolution pass will render. false
// (the preview HDR as it was) when the document has no full-resolution HDR,
// lacks a size, or the reduction fails.
bool reduce_full_res_hdr_for_preview(ZQHdrImageDocument& doc);

// What Process rendered a set's result with: Step 2's method and its
// settings (none: the method's defaults). The workflow carries it from
// Process to the save's settings record itself: the user defaults hold only
// the last Process of any window, which another set may have written since.
struct ProcessSettings {
    int32_t method = 0;
    std::optional<MethodParams> params;
};

// What one set hands its Step 3: where Step 2's window was, and what the
// result was made with.
struct Step3Handoff {
    // Step 2's window frame (top-left x, top y in Qt's screen coordinates):
    // Step 3 opens there, kept on the screen. Nothing: the system places it.
    std::optional<std::pair<int, int>> step2TopLeft;
    ProcessSettings processed; // the save's settingsMethod and settingsData
};

// The settings record of a save of a result made with `processed`.
SaveSettingsDico save_settings_for(const ProcessSettings& processed, std::string sourcePhotoPath);

} // namespace tv
