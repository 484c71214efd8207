// The Step 2 window's controller: the workflow fills it with the preview data
// of one set and runs it modally; the user picks a method and its settings
// (one slider and one text field per setting), watches the live preview and
// leaves with Process (the modal run ends with 1) or by closing the window
// (0). The workflow then reads curMethod, getParamData and curPresetName.
//
// The rules live in plain C++ beside it (core/): the control table and
// slider ranges (control_table.h), the settings store, blocks in the user
// defaults and the control <-> stored value conversions (setting_values.h),
// and the preview sizes, reduced copies and rendering (live_preview.h).
// This class ties them to the widgets of ImageAdjustment.ui.
//
// Filling, in this order: construct, setIsRealtorEdition, setImageCount,
// setOrigImageDim, setIndexBasePhoto, setBiggestPreviewDim, setImageDimsData
// (previewLevel = the default level), setMinMaxPreviewSize,
// setSelectedMetadata, pointToZQDocInfo; then open() (the workflow: the
// window shows, modal for the application, and `ended` reports how it
// closed) or runModal() (tests). The window is built and loaded
// (awakeFromNib, windowDidLoad) by the first call of window(), open() or
// runModal().
//
// Slider drags: a drag moves only the slider's text field; the preview is
// rendered once when the slider is released, or at every movement when the
// user default RefreshContinuously is 1. A keyboard or wheel change (slider
// not held down) is rendered by a zero-delay timer that a newer change of
// the same control replaces, so renders never queue up.
//
// Extension points for the preset list, preset thumbnails, window styling,
// placement and help (built beside this class): AdjustmentHooks, given to
// the constructor (the workflow gives step2_window_hooks()); tests may set
// hooks() before the window loads.
//
// Threads: the widgets and the settings store live on the main thread. The
// preview renders run on the runner given to the constructor (the
// workflow's Worker; without one, at once on the calling thread), one at a
// time, the newest request winning (LatestJobQueue): a drag leaves at most
// one render queued behind the running one, a render that ends after a
// newer request is not shown, and the last preview stays on screen until
// the next one arrives. The renderer (its reduced copies and the Contrast
// Optimizer's work data) belongs to the render jobs: the main thread only
// reads it while no render runs (tests).
#pragma once

#include "app/common/background_work.h"
#include "app/common/hdr_image_document.h"
#include "app/common/preview_sizes.h"
#include "app/common/user_defaults.h"
#include "screens/step2/core/control_table.h"
#include "screens/step2/core/live_preview.h"
#include "screens/step2/core/setting_values.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QLineEdit;
class QTimer;

namespace Ui {
class ImageAdjustment;
}

namespace tv {

class AdjustmentWindow;
class ImageAdjustmentController;
class NYXButtonCell;
class ZQSlider;

// What other parts of Step 2 attach to the window. Each hook is optional.
struct AdjustmentHooks {
    // Window set-up before the window loads (styling, preset button titles,
    // scroll views, thumbnail column default, placement).
    std::function<void(ImageAdjustmentController&)> awakeFromNib;
    // Loading step 6: create the preset thumbnails and start their thread.
    std::function<void(ImageAdjustmentController&)> generatePresetViews;
    // Loading step 12: build the preset menu.
    std::function<void(ImageAdjustmentController&)> buildPresetList;
    // After the window has loaded (help tracking areas and the like).
    std::function<void(ImageAdjustmentController&)> windowDidLoad;
    // Clearing the preset marks after a manual change (deselectPreset); the
    // controller's own version selects "none" in the preset menu.
    std::function<void(ImageAdjustmentController&)> deselectPreset;
    // Showing the chosen preset after a change (refreshPresetSelections); the
    // controller's own version selects the menu item of curPresetName, else
    // "none".
    std::function<void(ImageAdjustmentController&)> refreshPresetSelections;
    // After handleBulkSettingsUpdateForMethod has set the controls and
    // rendered (a preset or a settings file was applied).
    std::function<void(ImageAdjustmentController&, int method)> afterBulkSettingsUpdate;
    // The window was resized (after the preview area followed).
    std::function<void(ImageAdjustmentController&)> userResizedWindow;
    // The window is closing and may close (store placement and size).
    std::function<void(ImageAdjustmentController&)> windowWillClose;
    // The controller is going away: stop the thumbnail thread and wait.
    std::function<void(ImageAdjustmentController&)> teardown;
    // Process, or a close refused while the thumbnails render: the thumbnail
    // thread skips what it has not begun.
    std::function<void(ImageAdjustmentController&)> stopThumbnails;
};

class ImageAdjustmentController : public QObject {
    Q_OBJECT
public:
    // The user defaults read and written (PreviewDefaultSize, the last
    // settings, RefreshContinuously); parent: the window's parent; hooks:
    // the window's extensions; renders: where the preview renders run (kept,
    // not owned; null: at once on the calling thread).
    explicit ImageAdjustmentController(UserDefaults& defaults, QWidget* parent = nullptr, AdjustmentHooks hooks = {},
                                       BackgroundRunner* renders = nullptr);
    ~ImageAdjustmentController() override;

    AdjustmentHooks& hooks() { return hooks_; }

    // --- filling by the workflow ----------------------------------------------
    void setIsRealtorEdition(int32_t flag) { _isRealtorEdition = flag; }
    void setImageCount(int32_t count) { _imageCount = count; }
    void setOrigImageDim(SizeF dim) { _origImageDim = dim; }
    void setIndexBasePhoto(int32_t index) { _indexBasePhoto = index; }
    void setBiggestPreviewDim(SizeF dim) { _biggestPreviewDim = dim; }
    void setImageDimsData(const ImageDims& dims) { _imageDimsData = dims; }
    // Levels given as doubles, kept truncated.
    void setMinMaxPreviewSize(double minLevel, double maxLevel);
    // One ExifRecord per selected photo, in photo order.
    void setSelectedMetadata(std::vector<ByteVector> records) { _selectedMetadata = std::move(records); }
    // Takes the document's preview HDR, aligned preview photos, preview ghost
    // mask and ICC profile (shared, not copied); null is ignored.
    void pointToZQDocInfo(const ZQHdrImageDocument* doc);
    // Ghost removal on (the merge options' needDeghosting); the reduced ghost
    // mask is made only then. Default on: a mask is only handed over when
    // ghost removal ran.
    void setNeedDeghosting(bool on) { needDeghosting_ = on; }

    // --- the modal run ------------------------------------------------------------
    // Builds and loads the window when needed, runs it modally: 1 Process,
    // 0 closed.
    int runModal();
    // Builds and loads the window when needed and shows it, modal for the
    // application but without a loop of its own; `ended` follows.
    void open();
    AdjustmentWindow* window();
    Ui::ImageAdjustment& ui();
    // Process: ends the modal run with 1 (and asks the thumbnail thread to
    // stop, through setNeedToClose).
    void clickProcess();

    // --- read back -------------------------------------------------------------------
    int curMethod() const { return _curMethod; }
    // The settings of curMethod, nullopt when missing.
    std::optional<MethodParams> getParamData() const;
    const std::optional<std::string>& curPresetName() const { return _curPresetName; }
    int isThumbRefreshingInProgress() const { return _thumbRefreshingInProgress; }
    void setThumbRefreshingInProgress(int value) { _thumbRefreshingInProgress = value; }
    bool needToClose() const { return _needToClose; }
    void setNeedToClose(bool flag) { _needToClose = flag; }
    int isDuringProcessAndSave() const { return 0; }

    // --- state the preset code reads and sets --------------------------------------
    void setCurMethod(int method) { _curMethod = method; }
    void setCurPresetName(std::optional<std::string> name) { _curPresetName = std::move(name); }
    int presetType() const { return _presetType; }
    void setPresetType(int type) { _presetType = type; }
    bool presetsDeselected() const { return _presetsDeselected; }
    void setPresetsDeselected(bool flag) { _presetsDeselected = flag; }
    // Raised while a preset change selects a tab: typed text is ignored.
    void setTabSwitching(bool flag) { tabSwitching_ = flag; }
    int32_t imageCount() const { return _imageCount; }
    int32_t indexBasePhoto() const { return _indexBasePhoto; }
    const ImageDims& imageDimsData() const { return _imageDimsData; }
    SizeF origImageDim() const { return _origImageDim; }
    SizeF biggestPreviewDim() const { return _biggestPreviewDim; }
    int32_t previewSizeLevel() const { return _previewSizeLevel; }
    void setPreviewSizeLevel(int32_t level) { _previewSizeLevel = level; }
    int32_t sizeMinLevel() const { return _sizeMinLevel; }
    int32_t sizeMaxLevel() const { return _sizeMaxLevel; }
    const SharedBytes& colorSyncProfileData() const { return _colorSyncProfileData; }
    // The workflow's preview data as handed over (the preset thumbnails read
    // them from their thread; nobody writes them).
    const SharedBytes& hdrImageBuf() const { return _hdrImageBuf; }
    const SharedBytes& alignedPhotosBuf() const { return _alignedPhotosBuf; }
    const SharedBytes& ghostMaskBuf() const { return _ghostMaskBuf; }
    // The same with the sizes, as the renders are given them (from the first
    // preview size on).
    const PreviewSources& previewSources() const { return sources_; }
    const std::vector<ByteVector>& selectedMetadata() const { return _selectedMetadata; }
    int32_t nbProc() const { return _nbProc; }
    UserDefaults& defaults() { return defaults_; }

    // --- the window and control table ------------------------------------------------
    // Sets the method label to curMethod's name.
    void adjustMethodName();
    // Selects the settings page of curMethod.
    void selectSettingsTab(int method);
    // Builds the settings store from the user defaults.
    void buildInitialSettingValuesDico();
    const SettingValuesDico& settingValuesDico() const { return _settingValuesDico; }
    // Enables or disables every control of the table, the lighting buttons
    // and title, the preset matrix and menu, the zoom buttons and Process.
    void enableSettings(bool enable);
    // The preview check box (or its title) changed: copies the state to the
    // other of the pair, enables the settings exactly when on and shows the
    // last rendered preview (on) or the base photo (off).
    void setPreviewState(QAbstractButton* sender);
    // Every slider, text field and check box of the table, with its slot.
    struct ControlEntry {
        int method = 0;
        int slot = 0;
        ZQSlider* slider = nullptr;
        QLineEdit* textField = nullptr;
        QCheckBox* checkBox = nullptr;
        NYXButtonCell* lightingButton = nullptr;
        std::string settingName;
        int digits = 1;
    };
    // "Method%d" -> "Param%d" -> entry.
    using ControlTable = std::map<std::string, std::map<std::string, ControlEntry>>;
    const ControlTable& settingControlsDico() const { return _settingControlsDico; }

    // --- setting changes ---------------------------------------------------------------
    void handleSettingControlChangeFor(const ControlChangeInfo& info);
    void updateControlFromSettingValue(float stored, const ControlChangeInfo& info);
    void updateAllControlsForMethod(int method);
    void sliderReleased(const ControlChangeInfo& info);
    void sliderDoubleClicked(float sliderDefaultValue, ZQSlider* slider);
    std::optional<ControlChangeInfo> getIDforControl(const ZQSlider* slider) const;
    void refreshFromControlChange(bool moving);
    // After a preset or a settings file was applied to the store.
    void handleBulkSettingsUpdateForMethod(int method);
    void updateLightingEffectModeButtons(int level, QObject* sender);
    void switchLightingEffectMode(bool sliderMode);
    void setSmoothingLightMode(QAbstractButton* sender);

    // --- live preview ----------------------------------------------------------------------
    void changeBasePreviewSizeTo(int32_t level);
    void clickZoomMinus();
    void clickZoomPlus();
    void activationZoomButtons();
    void refreshPreview();
    // Replaces the method's block of the store and decides whether the
    // Contrast Optimizer may reuse its work data.
    void updateSettingValuesDicoMethod(int method, const MethodParams& params);
    bool isSameCoreHdrParam() const { return _isSameCoreHdrParam; }
    void adjustScrollPreview();
    // The preview image now shown (tests and the window's own drawing).
    const QImage& shownPreview() const { return shownImage_; }
    // Bytes of the last rendered preview (w x h x spp).
    const ByteVector& tonemappedImageData() const { return _tonemappedImageData; }
    // Renders shown since the controller was made (tests).
    int renderCount() const { return renderCount_; }
    // Render jobs started (tests: a drag over a slow render starts two).
    int renderJobsStarted() const { return renders_.started(); }
    // A render runs or waits.
    bool rendering() const { return renders_.busy(); }
    // Read only while no render runs.
    const PreviewRenderer& renderer() const { return render_->renderer; }
    // The preview geometry of the current level.
    const PreviewGeometry& previewGeometry() const { return geometry_; }

signals:
    // A preview was rendered and shown.
    void previewRefreshed();
    // The window closed: 1 Process, 0 back (open()).
    void ended(int result);

private:
    void awakeFromNib();
    void windowDidLoad();
    void buildControlTable();
    void connectControls();
    void attachTextFormats();
    void applySliderRanges();
    void showRefreshLabel(bool show);
    // The refresh label shown while the preview renders, then the preset marks.
    void refreshWithLabel();
    void ownDeselectPreset();
    void ownRefreshPresetSelections();
    void showImage(const ByteVector& bytes, int32_t w, int32_t h, bool withProfile);
    void showPrepared(QImage image);
    void queueRelease(const ControlChangeInfo& info);
    bool windowShouldClose();
    const ControlEntry* entryFor(int method, int slot) const;

    UserDefaults& defaults_;
    AdjustmentHooks hooks_;
    QPointer<QWidget> parent_;
    AdjustmentWindow* window_ = nullptr;
    std::unique_ptr<Ui::ImageAdjustment> ui_;
    bool loaded_ = false;
    bool tabSwitching_ = false;
    bool needDeghosting_ = true;

    // The window's state, under the names the workflow and the other Step 2
    // files use for it.
    int _curMethod = 1;
    std::optional<std::string> _curPresetName;
    int _prevSelectedMethod = 0;
    int _presetType = 0;
    bool _presetsDeselected = false;
    std::vector<NYXButtonCell*> _objSmoothingArr;
    SharedBytes _colorSyncProfileData;
    int32_t _imageCount = 0;
    ImageDims _imageDimsData;
    SizeF _origImageDim;
    SizeF _biggestPreviewDim;
    int32_t _indexBasePhoto = 0;
    int32_t _previewSizeLevel = 0, _sizeMaxLevel = 0, _sizeMinLevel = 0;
    std::vector<ByteVector> _selectedMetadata;
    SharedBytes _alignedPhotosBuf, _hdrImageBuf, _ghostMaskBuf;
    bool _isSameCoreHdrParam = false;
    ByteVector _tonemappedImageData;
    int32_t _tonemappedW = 0, _tonemappedH = 0;
    int32_t _nbProc = 0;
    int _thumbRefreshingInProgress = 0;
    bool _needToClose = false;
    int32_t _isRealtorEdition = 0;
    SettingValuesDico _settingValuesDico;
    bool storeBuilt_ = false;
    ControlTable _settingControlsDico;
    QRect _initWinRect;
    QRect _initScrollPreviewRect;
    QSize _initWinMinSize;
    bool scrollFloats_ = false; // a negative level: fixed size, floats centred

    // What the render jobs share: the renderer and the preview size it was
    // last set to (sizeSerial of changeBasePreviewSizeTo).
    struct RenderState {
        PreviewRenderer renderer;
        uint64_t sizeSerial = 0;
    };
    // One preview request: the base photo (preview off) or a render.
    void requestPreview(std::optional<int32_t> basePhoto);
    InlineRunner inlineRenders_;
    std::shared_ptr<RenderState> render_ = std::make_shared<RenderState>();
    LatestJobQueue renders_;
    PreviewSources sources_;
    PreviewGeometry geometry_;
    uint64_t sizeSerial_ = 0;
    bool endedConnected_ = false;
    QImage shownImage_;
    int renderCount_ = 0;
    // The queued release of a keyboard change (one at a time).
    QTimer* releaseTimer_ = nullptr;
    std::optional<ControlChangeInfo> pendingRelease_;
};

} // namespace tv
