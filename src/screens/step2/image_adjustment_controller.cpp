#include "screens/step2/image_adjustment_controller.h"

#include "app/common/custom_controls.h"
#include "app/common/preview_sizes.h"
#include "screens/step2/adjustment_window.h"
#include "ui_ImageAdjustment.h"

#include <QSignalBlocker>
#include <QtDebug>

namespace tv {

namespace {

// The preview scroll view's size the preview sizes are made for.
constexpr int kPreviewAreaWidth = 880;
constexpr int kPreviewAreaHeight = 685;

} // namespace

ImageAdjustmentController::ImageAdjustmentController(UserDefaults& defaults, QWidget* parent, AdjustmentHooks hooks,
                                                     BackgroundRunner* renders)
    : QObject(nullptr), defaults_(defaults), hooks_(std::move(hooks)), parent_(parent), renderRunner_(renders)
{
    _nbProc = read_processor_count(0);
}

ImageAdjustmentController::~ImageAdjustmentController()
{
    if (hooks_.teardown)
        hooks_.teardown(*this);
    // The window first: a text field losing its focus as it goes still
    // reports its edit to the controls and the store.
    delete window_;
}

void ImageAdjustmentController::setMinMaxPreviewSize(double minLevel, double maxLevel)
{
    _sizeMinLevel = static_cast<int32_t>(minLevel);
    _sizeMaxLevel = static_cast<int32_t>(maxLevel);
}

void ImageAdjustmentController::pointToZQDocInfo(const ZQHdrImageDocument* doc)
{
    if (doc == nullptr)
        return;
    if (doc->getMergedHdrForPreview())
        _hdrImageBuf = doc->getMergedHdrForPreview();
    if (doc->getAlignedPhotosForPreview())
        _alignedPhotosBuf = doc->getAlignedPhotosForPreview();
    if (doc->getGhostMasksForPreview())
        _ghostMaskBuf = doc->getGhostMasksForPreview();
    const auto& meta = doc->getMetadataDico();
    if (const auto it = meta.find(kColorSyncProfileData); it != meta.end())
        _colorSyncProfileData = it->second;
}

// --- the window ----------------------------------------------------------------------

AdjustmentWindow* ImageAdjustmentController::window()
{
    if (window_ != nullptr)
        return window_;
    window_ = new AdjustmentWindow(parent_);
    ui_ = std::make_unique<Ui::ImageAdjustment>();
    ui_->setupUi(window_);
    controls_ = std::make_unique<AdjustmentControls>(*ui_, *window_);
    preview_ = std::make_unique<AdjustmentPreviewArea>(*ui_, *window_, renderRunner_);
    preview_->jobEnded = [this](bool idle) {
        if (idle)
            showRefreshLabel(false);
    };
    preview_->renderShown = [this] { emit previewRefreshed(); };
    window_->shouldClose = [this] { return windowShouldClose(); };
    window_->resized = [this] {
        if (!loaded_)
            return;
        adjustScrollPreview();
        refitPreview();
        if (hooks_.userResizedWindow)
            hooks_.userResizedWindow(*this);
    };
    preview_->rememberLayout();
    awakeFromNib();
    windowDidLoad();
    return window_;
}

Ui::ImageAdjustment& ImageAdjustmentController::ui()
{
    window();
    return *ui_;
}

int ImageAdjustmentController::runModal()
{
    return window()->exec() == 1 ? 1 : 0;
}

void ImageAdjustmentController::open()
{
    AdjustmentWindow* w = window();
    if (!endedConnected_) {
        endedConnected_ = true;
        connect(w, &QDialog::finished, this, [this](int result) { emit ended(result == 1 ? 1 : 0); });
    }
    w->setWindowModality(Qt::ApplicationModal);
    w->show();
    w->raise();
    w->activateWindow();
}

void ImageAdjustmentController::clickProcess()
{
    // The thumbnail thread must stop too: it would otherwise go on rendering
    // during the full-resolution pass.
    _needToClose = true;
    if (hooks_.stopThumbnails)
        hooks_.stopThumbnails(*this);
    if (window_ != nullptr)
        window_->done(1);
}

bool ImageAdjustmentController::windowShouldClose()
{
    if (_thumbRefreshingInProgress > 0) {
        _needToClose = true;
        if (hooks_.stopThumbnails)
            hooks_.stopThumbnails(*this);
        return false;
    }
    if (hooks_.windowWillClose)
        hooks_.windowWillClose(*this);
    return true;
}

void ImageAdjustmentController::awakeFromNib()
{
    const QSize area = ui_->scrollPreview->size();
    if (area.width() == kPreviewAreaWidth && area.height() == kPreviewAreaHeight) {
        _previewSizeLevel = _imageDimsData.previewLevel;
        if (hooks_.awakeFromNib)
            hooks_.awakeFromNib(*this);
    } else {
        qWarning("Inconsistency between nib and preview dim constants - %d x %d  vs  %d x %d", area.width(),
                 area.height(), kPreviewAreaWidth, kPreviewAreaHeight);
    }
}

void ImageAdjustmentController::windowDidLoad()
{
    Ui::ImageAdjustment& u = *ui_;
    u.scrollPreview->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    hideThumbnailTemplate();
    // The controls and the store come first: restoring the last choice
    // below writes into both.
    controls_->build();
    store_.buildInitial(defaults_);
    showRefreshLabel(false);
    if (u.cmbPreset->count() == 0)
        u.cmbPreset->addItem(QStringLiteral("none"));
    // The thumbnails start on their own thread before the first preview is
    // asked for, so that they are under way while the user looks at it; they
    // render from the factory presets, not from the store.
    if (hooks_.generatePresetViews)
        hooks_.generatePresetViews(*this);
    restoreLastChoice();
    // Connected once the controls are set up: setting them up is no change
    // of the user's.
    connectControls();
    updateAllControlsForMethod(_curMethod);
    selectSettingsTab(_curMethod);
    adjustMethodName();
    loaded_ = true;
    // A window opened smaller than laid out (a laptop's screen) starts as
    // many zoom steps down as the whole preview needs, rather than showing
    // a part of it between scroll bars; the zoom buttons still go up. The
    // level stored stays the user's: a larger screen opens at it again.
    chosenPreviewSizeLevel_ = _previewSizeLevel;
    fittedArea_ = preview_->availableArea();
    _previewSizeLevel = preview_level_fitting(_previewSizeLevel, _sizeMinLevel, _origImageDim, _biggestPreviewDim,
                                              fittedArea_);
    // The first render, once the store holds the restored choice.
    showPreviewLevel(_previewSizeLevel);
    activationZoomButtons();
    // The preset menu selects the restored preset, so it is built after the
    // restore.
    if (hooks_.buildPresetList)
        hooks_.buildPresetList(*this);
    else
        u.cmbPreset->setCurrentIndex(0);
    // Keys go to the thumbnail column, not to the first text field.
    u.boxThumbnails->setFocus();
    if (hooks_.windowDidLoad)
        hooks_.windowDidLoad(*this);
}

void ImageAdjustmentController::hideThumbnailTemplate()
{
    // The template and its label stay out of sight: the preset thumbnails
    // copy their looks.
    ui_->imvTmDef->hide();
    ui_->lblTmDef->hide();
}

void ImageAdjustmentController::restoreLastChoice()
{
    // The last preset, method and settings of the user defaults.
    const InitialChoice choice = initial_choice(defaults_, _imageCount);
    if (choice.presetName)
        _curPresetName = choice.presetName;
    _curMethod = choice.method;
    updateSettingValuesDicoMethod(_curMethod, choice.params);
}

void ImageAdjustmentController::selectSettingsTab(int method)
{
    QStackedWidget* tabs = ui().tabSettings;
    const QString id = QString::number(method);
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->widget(i)->property("tabIdentifier").toString() == id) {
            tabs->setCurrentIndex(i);
            return;
        }
    }
}

void ImageAdjustmentController::adjustMethodName()
{
    ui().lblMethodName->setText(QString::fromUtf8(step2_method_name(_curMethod)));
}

const ImageAdjustmentController::ControlTable& ImageAdjustmentController::settingControlsDico() const
{
    static const ControlTable none;
    return controls_ ? controls_->table() : none;
}

std::optional<ControlChangeInfo> ImageAdjustmentController::getIDforControl(const ZQSlider* slider) const
{
    return controls_ ? controls_->changeOf(slider) : std::nullopt;
}

void ImageAdjustmentController::enableSettings(bool enable)
{
    Ui::ImageAdjustment& u = ui();
    controls_->setEnabled(enable);
    u.btxSmoothingLightMode->setEnabled(enable);
    u.mtrPreset->setEnabled(enable);
    u.cmbPreset->setEnabled(enable);
    u.btnZoomMinus->setEnabled(enable);
    u.btnZoomPlus->setEnabled(enable);
    u.btnProcess->setEnabled(enable);
}

void ImageAdjustmentController::setPreviewState(QAbstractButton* sender)
{
    Ui::ImageAdjustment& u = ui();
    const bool on = sender != nullptr ? sender->isChecked() : u.chkPreview->isChecked();
    {
        const QSignalBlocker b1(u.chkPreview);
        const QSignalBlocker b2(u.btxPreview);
        u.chkPreview->setChecked(on);
        u.btxPreview->setChecked(on);
    }
    enableSettings(on);
    if (on) {
        // A zoom button at its end of the levels stays off.
        activationZoomButtons();
        preview_->showLastRender(_colorSyncProfileData);
        return;
    }
    // The base photo, within the photos there are (its reduced copy is the
    // renderer's: asked for as a render is).
    _indexBasePhoto = clamp_base_index(_indexBasePhoto, _imageCount);
    requestPreview(_indexBasePhoto);
}

void ImageAdjustmentController::showRefreshLabel(bool show)
{
    QLabel* label = ui_->txtRefresh;
    label->setVisible(show);
    if (show)
        label->repaint();
}

// --- live preview ----------------------------------------------------------------------

void ImageAdjustmentController::changeBasePreviewSizeTo(int32_t level)
{
    chosenPreviewSizeLevel_ = level;
    defaults_.setInteger(kPreviewDefaultSize, level);
    showPreviewLevel(level);
}

void ImageAdjustmentController::refitPreview()
{
    const SizeF area = preview_->availableArea();
    if (area.width == fittedArea_.width && area.height == fittedArea_.height)
        return;
    // The largest level that shows the whole preview in an area.
    const auto fit = [this](SizeF a) {
        return preview_level_fitting(_sizeMaxLevel, _sizeMinLevel, _origImageDim, _biggestPreviewDim, a);
    };
    const int32_t level = zoom_for_window(chosenPreviewSizeLevel_, _previewSizeLevel, fit(fittedArea_), fit(area));
    fittedArea_ = area;
    if (level == _previewSizeLevel)
        return;
    showPreviewLevel(level);
    activationZoomButtons();
}

void ImageAdjustmentController::showPreviewLevel(int32_t level)
{
    _previewSizeLevel = level;
    PreviewSources src;
    src.width = static_cast<int32_t>(_biggestPreviewDim.width);
    src.height = static_cast<int32_t>(_biggestPreviewDim.height);
    src.spp = _imageDimsData.samplesPerPixel > 0 ? _imageDimsData.samplesPerPixel : 3;
    src.imageCount = _imageCount;
    src.hdr = _hdrImageBuf;
    src.photos = _alignedPhotosBuf;
    src.ghostMask = _ghostMaskBuf;
    src.metadata = _selectedMetadata;
    src.dims = _imageDimsData;
    const PreviewGeometry g = preview_->setSize(level, std::move(src), _origImageDim, needDeghosting_);
    _imageDimsData.width = g.pw;
    _imageDimsData.height = g.ph;

    showRefreshLabel(true);
    refreshPreview();
    showRefreshLabel(preview_->rendering());
    preview_->fitToSize();
}

void ImageAdjustmentController::clickZoomMinus()
{
    if (_previewSizeLevel > _sizeMinLevel)
        --_previewSizeLevel;
    changeBasePreviewSizeTo(_previewSizeLevel);
    activationZoomButtons();
}

void ImageAdjustmentController::clickZoomPlus()
{
    if (_previewSizeLevel < _sizeMaxLevel)
        ++_previewSizeLevel;
    changeBasePreviewSizeTo(_previewSizeLevel);
    activationZoomButtons();
}

void ImageAdjustmentController::activationZoomButtons()
{
    ui();
    preview_->showZoomButtons(_previewSizeLevel, _sizeMinLevel, _sizeMaxLevel);
}

void ImageAdjustmentController::refreshPreview()
{
    if (!store_.built() || !loaded_ || !ui_->chkPreview->isChecked())
        return;
    if (_presetType == 0 && !_presetsDeselected) {
        if (hooks_.deselectPreset)
            hooks_.deselectPreset(*this);
        else
            ownDeselectPreset();
        _presetsDeselected = true;
    }
    requestPreview(std::nullopt);
}

void ImageAdjustmentController::requestPreview(std::optional<int32_t> basePhoto)
{
    PreviewRequest what;
    what.method = _curMethod;
    what.params = store_.block(_curMethod);
    what.sameCore = store_.sameCoreHdrParam();
    what.basePhoto = basePhoto;
    preview_->request(what, _colorSyncProfileData);
}

void ImageAdjustmentController::adjustScrollPreview()
{
    ui();
    preview_->adjustScrollPreview();
}

// The preview area's state; before the window exists, nothing rendered.
namespace {
struct NoPreview {
    PreviewSources sources;
    QImage image;
    ByteVector bytes;
    PreviewRenderer renderer;
    PreviewGeometry geometry;
};
const NoPreview& no_preview()
{
    static const NoPreview none;
    return none;
}
} // namespace

const PreviewSources& ImageAdjustmentController::previewSources() const
{
    return preview_ ? preview_->sources() : no_preview().sources;
}
const QImage& ImageAdjustmentController::shownPreview() const
{
    return preview_ ? preview_->shownPreview() : no_preview().image;
}
const ByteVector& ImageAdjustmentController::tonemappedImageData() const
{
    return preview_ ? preview_->tonemappedImageData() : no_preview().bytes;
}
int ImageAdjustmentController::renderCount() const { return preview_ ? preview_->renderCount() : 0; }
int ImageAdjustmentController::renderJobsStarted() const { return preview_ ? preview_->renderJobsStarted() : 0; }
int ImageAdjustmentController::draftsShown() const { return preview_ ? preview_->draftsShown() : 0; }
bool ImageAdjustmentController::showingDraft() const { return preview_ && preview_->showingDraft(); }
bool ImageAdjustmentController::rendering() const { return preview_ && preview_->rendering(); }
const PreviewRenderer& ImageAdjustmentController::renderer() const
{
    return preview_ ? preview_->renderer() : no_preview().renderer;
}
const PreviewGeometry& ImageAdjustmentController::previewGeometry() const
{
    return preview_ ? preview_->geometry() : no_preview().geometry;
}

} // namespace tv
