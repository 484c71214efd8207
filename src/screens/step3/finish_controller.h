// The Step 3 window ("Finish"): the finished image with zoom, contrast and
// sharpening, the crop tool, the output size and the save panel with its
// accessory (format, an application to open the saved photo with).
//
// FinishController owns its FinishWindow (a QDialog) and the layout; the
// workflow creates it, hands it the set's document and opens the window
// (modal for the application, without a loop of its own): Save emits
// saveRequested, Back or closing emits backRequested. After a Save the
// workflow asks sizeForSaving, pathToSave, openInAppPath and then
// finishFullResolution, which finishes the document's full-resolution
// image as a job. Tests may run the window modally instead (runModal: 1
// Save, 0 back).
//
// The image work and the state of the image being finished are the Step 3
// core's (FinishControllerCore: preview copy, finishing pass, crops; the
// crop geometry; the save rules); this class moves values between the
// widgets and the core. Its parts: the window and the finishing pass
// (finish_controller.cpp), the preview and zoom (finish_preview_zoom.cpp),
// the contrast and sharpening panel (finish_contrast_panel.cpp), the crop
// tool (finish_crop_tool.cpp), and the size menu and save panel
// (FinishSavePanel, finish_save_panel.h). The widgets and the core live on the main thread;
// the preview passes run as jobs on the runner given to the constructor
// (the workflow's Worker; without one, at once), one at a time, the newest
// request winning: each job finishes its own copy of the preview, and its
// result is shown only when no newer request or crop came meanwhile.
//
// A double click on a slider is routed by the slider it came from: the zoom
// slider returns to the fit zoom, a contrast slider to 0 (with a refresh),
// so what is shown is what the save computes.
#pragma once

#include "app/common/background_work.h"
#include "app/common/desktop_entries.h"
#include "app/common/hdr_image_document.h"
#include "app/common/saving_with_metadata.h"
#include "screens/step3/core/step3_core.h"
#include "screens/step3/finish_save_panel.h"

#include <QDialog>
#include <QImage>
#include <QTimer>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ui {
class Finish;
}

class QLineEdit;

namespace tv {


class ZQSlider;
class NYXSlider;
class NYXImageView;

// The window: closing it ends the modal run with 0, and a resize re-places
// the preview.
class FinishWindow : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;
    void reject() override { done(0); }

signals:
    void userResizedWindow();

protected:
    void resizeEvent(QResizeEvent* event) override;
};

// One change of a contrast control (the `ControlChangeInfo` of Step 3;
// Step 2 has its own, with other control types).
enum class FinishControlType { SliderMoving, SliderStopped, DisplayedText, SliderDoubleClicked, ControlUpdate };
struct FinishControlChange {
    int processType = 0; // always 0: the contrast
    int paramIndex = 0;  // 0 shadows, 1 darks, 2 lights, 3 highlights
    FinishControlType controlType = FinishControlType::ControlUpdate;
    double value = 0.0;
};

// Step 3 shows the four contrast sliders only when this default reads 1.
// (The save panel reads the defaults that saving writes,
// saving_with_metadata.h.)
inline constexpr const char* kShowContrastOptions = "ShowContrastOptions";

class FinishController : public QObject {
    Q_OBJECT
public:
    // `init` and the layout; the image comes with setPointerToZQDoc.
    // runner: where the passes run (kept, not owned; null: at once).
    explicit FinishController(QWidget* parent = nullptr, BackgroundRunner* runner = nullptr);
    // Lets go of the copies, the application list and the document's map.
    ~FinishController() override;

    void setIsRealtorEdition(int) {}
    // The document (kept, not owned): the preview copy, the fit zoom, the
    // save sizes and the stored crop and size options.
    // copy: the preview copy of the document's final image when made
    // already (make_preview_copy, on a worker).
    void setPointerToZQDoc(ZQHdrImageDocument* doc, std::optional<PreviewCopy> copy = std::nullopt);

    // The set the window shows: its name joins the window's title and the
    // save panel's.
    void setSetName(const std::string& name);

    FinishWindow* window() const { return window_.get(); }
    Ui::Finish& ui() { return *ui_; }
    NYXImageView* imageView() const;
    // Shows the window and runs it modally: 1 Save, 0 back.
    int runModal();
    // Shows the window, modal for the application; saveRequested and
    // backRequested follow.
    void open();

    // --- zoom ---
    void setZoom();
    void typeZoom();
    void changeZoomTo(int percent);
    void zoomImage();
    void adjustScrollPreviewFrame();
    float zoom() const { return _zoom; }
    float initialZoom() const { return _initialZoom; }

    // --- contrast and sharpening ---
    void clickContrastOptions();
    void showContrastOptions(bool show);
    void chooseContrastPreset();
    void chooseSharpenPreset();
    void resetContrast();
    void resetProcess(int process);
    void handleSettingControlChangeFor(const FinishControlChange& info);
    // The double click of a slider of this window ("SliderDoubleClicked").
    void sliderDoubleClicked(float sliderDefaultValue, ZQSlider* slider);
    std::optional<FinishControlChange> getIDforControl(const ZQSlider* slider) const;
    void clickCancelAndBackToStep2();
    // The four contrast values as the sliders show them, shadows first.
    std::array<int, 4> contrastValues() const;

    // --- the finishing pass ---
    // Preview (false): on the 8-bit preview copy, then shown. Full
    // resolution (true): on the document's final image, which it replaces
    // only when the pass succeeded. The core's result: > 0 done, 0 nothing
    // to do, < 0 the kernel's code with the document's image untouched. A
    // preview pass on a worker answers 1 at once (under way); its result is
    // shown when it ends (previewRefreshed).
    int32_t refreshImage(bool fullRes);
    // The full-resolution pass as a job of the runner, after the crop
    // applied to the preview (cropFullRes); done gets the core's result on
    // the main thread. The window's controls must be left alone
    // meanwhile (the workflow disables the window). A preview pass or a
    // reduction to the zoom still under way ends first.
    void finishFullResolution(std::function<void(int32_t)> done);
    // A preview pass, or the reduction of the shown image, runs or waits.
    bool refreshing() const { return previews_.busy() || scales_.busy(); }
    bool updateInputImageForProcess(bool);
    bool hasUsedSharpenOrContrast() const;
    // What the controls say now.
    FinishSettings finishSettings() const;
    // Preview passes ended so far (tests).
    int previewPassCount() const { return previewPasses_; }
    const FinishControllerCore& core() const { return core_; }

    // --- crop ---
    void clickToolCrop();
    void clickCropCancel() { resetCrop(); }
    void resetCrop();
    void clickCropApply();
    void clickCropUndo();
    void setCropFixedRatio();
    void updateCropFixedRatioTo(bool on);
    void cropRectangleDrawn(CropRect cropRectPath);
    void mouseMoved(CropPoint point);
    // Preview (false): crops the preview copy and the map by the rectangle
    // drawn. Full resolution (true, at Save): crops the document's final
    // image by the applied crop.
    void cropImage(bool fullRes);
    void handleActivationControls(bool enabled);
    void handleActivationUndoCrop(bool on);
    bool isCropped() const { return core_.isCropped; }

    // --- output size, format and save panel ---
    void populateSaveSizeMenu(bool reset);
    std::optional<SaveSizeInfo> sizeForSaving() const { return savePanel_.sizeForSaving(); }
    // The full size saved: the image's, or the crop's when one is applied
    // (at full resolution by finishFullResolution).
    std::pair<int32_t, int32_t> fullSizeForSaving() const;
    void clickSave();
    // The path to write, with its extension, or nothing (cancelled, or the
    // user would not replace an existing file).
    std::optional<std::string> pathToSave(const std::string& proposedPath)
    {
        return savePanel_.pathToSave(proposedPath);
    }
    std::optional<std::string> showSavePanelForPath(const std::string& proposedPath,
                                                    const std::vector<std::string>& saveFormats, int indexDefaultFormat,
                                                    int* indexSelectedFormat)
    {
        return savePanel_.showSavePanelForPath(proposedPath, saveFormats, indexDefaultFormat, indexSelectedFormat);
    }
    void setOpenSaved() { savePanel_.setOpenSaved(); }
    void setApp() { savePanel_.setApp(); }
    void setSaveRatio() {}
    // The desktop entry chosen to open the saved file, or "" for none.
    const std::string& openInAppPath() const { return savePanel_.openInAppPath(); }
    const std::vector<std::string>& appPaths() const { return savePanel_.appPaths(); }
    // Where the application list is looked for (the desktop's folders by
    // default; tests give their own).
    void setApplicationFolders(std::vector<std::string> folders)
    {
        savePanel_.setApplicationFolders(std::move(folders));
    }
    // What the save panel reads from the disk, on the runner, from the
    // moment the window has its image (tests give a slow disk).
    void setSavePanelDiskReader(SavePanelDiskReader reader) { savePanel_.setDiskReader(std::move(reader)); }

signals:
    void saveRequested();
    void backRequested();
    // A preview pass ended and was shown.
    void previewRefreshed();

private:
    void startFinishingPass(const FinishSettings& settings, std::function<void(int32_t)> done);
    struct ContrastControl {
        NYXSlider* slider = nullptr;
        QLineEdit* field = nullptr;
        QTimer release; // the deferred release of a move not made with the mouse
    };
    void awakeFromNib();
    void applyStyle();
    void connectControls();
    // The fit when the window opens (the scroll view takes the image's shape).
    void fitZoom();
    // A zoom that the zoom slider's double click returns to (75 % of it is
    // the slider's minimum), made the user's zoom and shown as far as the
    // window shows the whole image at it.
    void zoomTo(float fit);
    // The user's zoom: shown as it is (the image scrolls where the window
    // is smaller), or, when `fitted`, as far as the window shows the whole
    // image at it. changeZoomTo shows it.
    void setUserZoom(float zoom, bool fitted);
    // After a resize: the zoom shown follows the window (zoom_for_window).
    void refitZoom();
    // The space the preview has in the window, between its margins, and the
    // largest zoom that shows the whole image in it.
    QSize previewArea() const;
    float areaFitZoom(QSize area) const;
    // The slider's range: from 75 % of the fit (of the window's, when it
    // shows less) to 100 % or the fit.
    void updateZoomRange();
    void sliderReleased(int paramIndex);
    void updateControlFromSettingValue(double value, const FinishControlChange& info);
    void markContrastPopup();
    void showPreview();
    QImage previewImage() const;
    // The bytes shown (the finished preview, else the preview copy) and the
    // profile they are in.
    SharedBytes shownBytes() const;
    SharedBytes profileData() const;
    void restoreSizeAndRatioOptions();
    // The image area's busy mark, and the image's controls off, or the
    // other way round.
    void showPreparing(bool on);

    std::unique_ptr<FinishWindow> window_;
    std::unique_ptr<Ui::Finish> ui_;
    std::array<ContrastControl, 4> controls_;

    FinishSavePanel savePanel_;
    FinishControllerCore core_;
    float _zoom = 1.0f, _initialZoom = 1.0f;
    // The zoom the user chose (or the fit the window opened at), which the
    // window shows as far as its size allows; the fit the slider returns
    // to; and the preview area the zoom shown was last fitted to.
    float userZoom_ = 1.0f, sliderFit_ = 1.0f;
    QSize fittedArea_;
    double zoomMinimum_ = 0.0, zoomMaximum_ = 100.0;
    ZQHdrImageDocument* _zqHdrImageDoc = nullptr;
    std::optional<CropRect> _cropRectPath;
    int32_t _prevAreaType = 0;
    int previewPasses_ = 0;
    InlineRunner inlineRunner_;
    BackgroundRunner& runner_;
    LatestJobQueue previews_;
    LatestJobQueue scales_; // the shown image reduced to the zoom
    // Counts crops and undos: a preview pass made before one is not shown.
    uint64_t layoutSerial_ = 0;
    bool modal_ = false;

    // The preview area's margins in the window, taken when the window opens
    // (the left panel has a layout; the preview area is placed by the zoom).
    int marginLeft_ = 0, marginRight_ = 0, marginTop_ = 0, marginBottom_ = 0;
};

} // namespace tv
