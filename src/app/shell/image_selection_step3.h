// Step 3 of a set as the workflow runs it: the Step 3 window, then the save
// of the finished image, or back to Step 2. The loop is plain C++ over a
// few seams (the window, its save panel, the finishing pass, the saving
// service) so that its rules are tested without widgets:
//
// - Save asks for the path (a cancelled panel shows Step 3 again), applies
//   the finishing at full resolution once, reduces the image to the output
//   size when that is smaller in both directions, and saves.
// - A failed finishing pass keeps the unfinished image, says why and shows
//   Step 3 again: nothing half-finished is saved.
// - A failed save shows one alert naming the file and the reason, and offers
//   the save panel again for the same finished image (never finished
//   twice); the set ends only after a successful save or when the user
//   cancels that panel. A file saved without the base photo's tags says so
//   and why, and the set ends.
//
// ImageSelectionController::showStep3Finish (image_selection_step3.cpp)
// wires the real window and saving into it.
#pragma once

#include "app/common/hdr_image_document.h"
#include "app/common/saving_with_metadata.h"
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

// Reduces the document's 16-bit (or 8-bit) final image to W x H when both
// are positive and smaller than the image's sides; the document's final
// image, its full-resolution size and row length and the working size
// follow. false (nothing changed) when no reduction is due or it fails.
bool resize_final_image(ZQHdrImageDocument& doc, int32_t W, int32_t H);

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

enum class Step3Outcome {
    Saved,     // written
    Abandoned, // a save failed and the user cancelled the panel offered again
    Back,      // back to Step 2 (or the window closed)
    NoImage,   // the document had no final image: nothing saved
};

// The loop above. firstSelectedPhoto names the proposed file
// ("<photo>_WxH.<ext>").
Step3Outcome run_step3_save_loop(ZQHdrImageDocument& doc, const std::string& firstSelectedPhoto,
                                 const Step3Session& session);

// The way back to Step 2: the preview HDR becomes the full-resolution HDR
// reduced to the preview size (WidthPreview x HeightPreview), once per set,
// so that Step 2 shows what the full-resolution pass will render. false
// (the preview HDR as it was) when the document has no full-resolution HDR,
// lacks a size, or the reduction fails.
bool reduce_full_res_hdr_for_preview(ZQHdrImageDocument& doc);

// What one set hands its Step 3: its own progress window and Step 2, held
// by the set itself (never looked up among the application's windows, which
// may belong to another set), and what the result was made with.
struct Step3Handoff {
    std::function<void()> closeProgressWindow; // stops observing and closes the set's progress window
    std::function<void()> runStep2Again;       // null when the set has no Step 2 open
    // Step 2's window frame (top-left x, top y in Qt's screen coordinates):
    // Step 3 opens there, kept on the screen. Nothing: the system places it.
    std::optional<std::pair<int, int>> step2TopLeft;
    int32_t method = 0;           // settingsMethod of the save
    SharedBytes methodParams;     // settingsData (240 bytes)
};

// Installs the workflow's Step 3 (ImageSelectionController::step3Hook):
// called once at start-up.
void install_step3_finish();

} // namespace tv
