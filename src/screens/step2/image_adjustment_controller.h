// The Step 2 window's controller: the workflow fills it with the preview data
// of one set and runs it modally; the user picks a method and its settings
// (one slider and one text field per setting), watches the live preview and
// leaves with Process (the modal run ends with 1) or by closing the window
// (0). The workflow then reads curMethod, getParamData and curPresetName.
//
// The rules live in plain C++ beside it (core/): the control table and
// slider ranges (control_table.h), the settings store (settings_store.h),
// blocks in the user defaults and the control <-> stored value conversions
// (setting_values.h), and the preview sizes, reduced copies and rendering
// (live_preview.h). Two parts hold the widgets of ImageAdjustment.ui: the
// settings controls bound to the control table (adjustment_controls.h) and
// the preview area with its renders (adjustment_preview_area.h). This class
// loads the window, turns the user's changes into store updates and
// renders, and keeps the state the workflow and the presets read.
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
// Threads: the widgets and the settings store live on the main thread; the
// preview renders run on the runner given to the constructor (the
// workflow's Worker; without one, at once on the calling thread), the
// newest request winning (adjustment_preview_area.h).
#pragma once

#include "app/common/background_work.h"
#include "app/common/hdr_image_document.h"
#include "app/common/preview_sizes.h"
#include "app/common/user_defaults.h"
#include "screens/step2/adjustment_controls.h"
#include "screens/step2/adjustment_preview_area.h"
#include "screens/step2/core/control_table.h"
#include "screens/step2/core/live_preview.h"
#include "screens/step2/core/setting_values.h"
#include "screens/step2/core/settings_store.h"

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
class QTimer;

namespace Ui {
class ImageAdjustment;
}

namespace tv {

class AdjustmentWindow;
class ImageAdjustmentController;
class ZQSlider;

// What other parts of Step 2 attach to the window. Each hook is optional.
struct AdjustmentHooks {
    // Window set-up before the window loads (styling, preset button titles,
    // scroll views, thumbnail column default, placement).
    std::function<void(ImageAdjustmentController&)> awakeFromNib;
    // While the window loads, once the controls and the store exist and
    // before the last choice is restored: create the preset thumbnails and
    // start their thread.
    std::function<void(ImageAdjustmentController&)> generatePresetViews;
    // While the window loads, after the first preview was asked for: build
    // the preset menu (it selects the restored preset).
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
    // The controller is going away: the thumbnail job skips what it has not
    // begun (it is not waited for).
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
    std::optional<MethodParams> getParamData() const { return store_.block(_curMethod); }
    const std::optional<std::string>& curPresetName() const { return _curPresetName; }
    int isThumbRefreshingInProgress() const { return _thumbRefreshingInProgress; }
    void setThumbRefreshingInProgress(int value) { _thumbRefreshingInProgress = value; }
    bool needToClose() const { return _needToClose; }

    // --- state the preset code reads and sets --------------------------------------
    void setCurMethod(int method) { _curMethod = method; }
    void setCurPresetName(std::optional<std::string> name) { _curPresetName = std::move(name); }
    void setPresetType(int type) { _presetType = type; }
    void setPresetsDeselected(bool flag) { _presetsDeselected = flag; }
    // Raised while a preset change selects a tab: typed text is ignored.
    void setTabSwitching(bool flag) { tabSwitching_ = flag; }
    int32_t imageCount() const { return _imageCount; }
    int32_t indexBasePhoto() const { return _indexBasePhoto; }
    const ImageDims& imageDimsData() const { return _imageDimsData; }
    SizeF origImageDim() const { return _origImageDim; }
    int32_t previewSizeLevel() const { return _previewSizeLevel; }
    // The workflow's preview data with the sizes, as the renders are given
    // them (from the first preview size on; the preset thumbnails read them
    // from their thread; nobody writes them).
    const PreviewSources& previewSources() const;
    // The set's profile (the document's kColorSyncProfileData), which the
    // preview and the preset thumbnails are shown through; null for none.
    const SharedBytes& profileData() const { return _colorSyncProfileData; }
    int32_t nbProc() const { return _nbProc; }
    UserDefaults& defaults() { return defaults_; }

    // --- the window and control table ------------------------------------------------
    // Sets the method label to curMethod's name.
    void adjustMethodName();
    // Selects the settings page of curMethod.
    void selectSettingsTab(int method);
    const SettingValuesDico& settingValuesDico() const { return store_.values(); }
    using ControlEntry = AdjustmentControlEntry;
    using ControlTable = AdjustmentControlTable;
    const ControlTable& settingControlsDico() const;

    // --- setting changes ---------------------------------------------------------------
    void handleSettingControlChangeFor(const ControlChangeInfo& info);
    std::optional<ControlChangeInfo> getIDforControl(const ZQSlider* slider) const;
    // After a preset or a settings file was applied to the store.
    void handleBulkSettingsUpdateForMethod(int method);
    // Replaces the method's block of the store and decides whether the
    // Contrast Optimizer may reuse its work data.
    void updateSettingValuesDicoMethod(int method, const MethodParams& params) { store_.update(method, params); }
    bool isSameCoreHdrParam() const { return store_.sameCoreHdrParam(); }

    // --- live preview ----------------------------------------------------------------------
    void clickZoomMinus();
    void clickZoomPlus();
    void refreshPreview();
    void adjustScrollPreview();
    // The preview image now shown (tests and the window's own drawing).
    const QImage& shownPreview() const;
    // Bytes of the last rendered preview (w x h x spp).
    const ByteVector& tonemappedImageData() const;
    // Renders shown since the controller was made (tests).
    int renderCount() const;
    // Render jobs started (tests: a drag over a slow render starts two).
    int renderJobsStarted() const;
    // Fast first previews shown (tests), and whether the shown preview is
    // one, its exact render still on its way.
    int draftsShown() const;
    bool showingDraft() const;
    // A render runs or waits.
    bool rendering() const;
    // Read only while no render runs.
    const PreviewRenderer& renderer() const;
    // The preview geometry of the current level.
    const PreviewGeometry& previewGeometry() const;

signals:
    // A preview was rendered and shown.
    void previewRefreshed();
    // The window closed: 1 Process, 0 back (open()).
    void ended(int result);

private:
    // The window, its loading and its preview (image_adjustment_controller.cpp).
    void awakeFromNib();
    void windowDidLoad();
    void hideThumbnailTemplate();
    // The last preset, method and settings from the user defaults.
    void restoreLastChoice();
    bool windowShouldClose();
    void showRefreshLabel(bool show);
    // The user's zoom: shown, and stored as the level later windows open at.
    void changeBasePreviewSizeTo(int32_t level);
    // A level the window's size calls for: shown only.
    void showPreviewLevel(int32_t level);
    // After a resize: a preview that showed whole at the level the user's
    // zoom allowed follows the window to the level that shows it whole now
    // (down as it shrinks, back up to the user's zoom as it grows).
    void refitPreview();
    void activationZoomButtons();
    // Enables or disables every control of the table, the lighting buttons
    // and title, the preset matrix and menu, the zoom buttons and Process.
    void enableSettings(bool enable);
    // The preview check box (or its title) changed: copies the state to the
    // other of the pair, enables the settings exactly when on and shows the
    // last rendered preview (on) or the base photo (off).
    void setPreviewState(QAbstractButton* sender);
    // One preview request: the base photo (preview off) or a render.
    void requestPreview(std::optional<int32_t> basePhoto);

    // The user's changes (image_adjustment_changes.cpp).
    void connectControls();
    void queueRelease(const ControlChangeInfo& info);
    void sliderReleased(const ControlChangeInfo& info);
    void sliderDoubleClicked(float sliderDefaultValue, ZQSlider* slider);
    // Shows the stored block of a method in its controls.
    void updateAllControlsForMethod(int method);
    void refreshFromControlChange(bool moving);
    // The refresh label shown while the preview renders, then the preset marks.
    void refreshWithLabel();
    void ownDeselectPreset();
    void ownRefreshPresetSelections();
    void updateLightingEffectModeButtons(int level, QObject* sender);
    void setSmoothingLightMode(QAbstractButton* sender);

    UserDefaults& defaults_;
    AdjustmentHooks hooks_;
    QPointer<QWidget> parent_;
    BackgroundRunner* renderRunner_ = nullptr;
    AdjustmentWindow* window_ = nullptr;
    std::unique_ptr<Ui::ImageAdjustment> ui_;
    std::unique_ptr<AdjustmentControls> controls_;
    std::unique_ptr<AdjustmentPreviewArea> preview_;
    SettingsStore store_;
    bool loaded_ = false;
    bool tabSwitching_ = false;
    bool needDeghosting_ = true;

    // The window's state, under the names the workflow and the other Step 2
    // files use for it.
    int _curMethod = 1;
    std::optional<std::string> _curPresetName;
    int _presetType = 0;
    bool _presetsDeselected = false;
    SharedBytes _colorSyncProfileData;
    int32_t _imageCount = 0;
    ImageDims _imageDimsData;
    SizeF _origImageDim;
    SizeF _biggestPreviewDim;
    int32_t _indexBasePhoto = 0;
    int32_t _previewSizeLevel = 0, _sizeMaxLevel = 0, _sizeMinLevel = 0;
    // The level the user chose (or the stored one), of which the window's
    // size may show less; and the area the shown level was fitted to.
    int32_t chosenPreviewSizeLevel_ = 0;
    SizeF fittedArea_;
    std::vector<ByteVector> _selectedMetadata;
    SharedBytes _alignedPhotosBuf, _hdrImageBuf, _ghostMaskBuf;
    int32_t _nbProc = 0;
    int _thumbRefreshingInProgress = 0;
    bool _needToClose = false;
    int32_t _isRealtorEdition = 0;
    bool endedConnected_ = false;
    // The queued release of a keyboard change (one at a time).
    QTimer* releaseTimer_ = nullptr;
    std::optional<ControlChangeInfo> pendingRelease_;
};

} // namespace tv
