#include "screens/step3/finish_controller.h"

#include "app/common/custom_controls.h"
#include "app/common/platform_services.h"
#include "app/common/window_style.h"
#include "screens/step3/finish_core_adapter.h"
#include "screens/step3/finish_zoom.h"
#include "screens/step3/nyx_image_view.h"
#include "ui_Finish.h"

#include <QApplication>
#include <QColorSpace>
#include <QFileInfo>
#include <QDir>
#include <QPainter>
#include <QStandardItemModel>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tv {

namespace {

const char* const kContrastPresetTitles[] = {"Very Mild Contrast", "Mild Contrast", "Medium Contrast",
                                             "Strong Contrast", "Extreme Contrast"};
const char* const kSharpenPresetTitles[] = {"Mild Sharpening", "Medium Sharpening", "Strong Sharpening"};
constexpr const char* kCustom = "Custom";
constexpr const char* kAddApplication = "Add application...";

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString loc(const char* key) { return QString::fromStdString(localized_string(key)); }

// The zoom slider counts hundredths of a percent, so that the fit zoom
// (45.67 %) is its exact double-click value.
constexpr int kZoomSliderScale = 100;

// The crop button's picture: a crop mark, light when the tool is on.
QIcon crop_tool_icon(bool selected)
{
    QPixmap pm(22, 22);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(selected ? QColor(235, 235, 235) : QColor(150, 150, 150), 2.0);
    p.setPen(pen);
    p.drawLine(6, 2, 6, 16);
    p.drawLine(6, 16, 20, 16);
    p.drawLine(2, 6, 16, 6);
    p.drawLine(16, 6, 16, 20);
    return QIcon(pm);
}

} // namespace

void FinishWindow::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    emit userResizedWindow();
}

FinishController::FinishController(QWidget* parent)
    : window_(std::make_unique<FinishWindow>(parent)), ui_(std::make_unique<Ui::Finish>())
{
    ui_->setupUi(window_.get());
    _nbProc = read_processor_count(0);
    appFolders_ = desktop_application_folders();
    awakeFromNib();
}

FinishController::~FinishController()
{
    if (_zqHdrImageDoc)
        _zqHdrImageDoc->setHslMap(nullptr);
}

NYXImageView* FinishController::imageView() const { return ui_->imvFinalImage; }

int FinishController::runModal()
{
    window_->show();
    adjustScrollPreviewFrame();
    return window_->exec();
}

void FinishController::awakeFromNib()
{
    applyStyle();
    // Layout memory: the preview's margins in the window and where the
    // tools sit while the contrast options show.
    const QRect s = ui_->scrollFinalImage->geometry();
    const QSize content = window_->size();
    marginLeft_ = s.x();
    marginRight_ = content.width() - (s.x() + s.width());
    marginTop_ = s.y();
    marginBottom_ = content.height() - (s.y() + s.height());
    toolsY_ = ui_->boxTools->y();

    UserDefaults& defaults = *platform().defaults;
    showContrastOptions(defaults.integerForKey(kShowContrastOptions) == 1);

    auto* contrast = ui_->cmbContrastPreset;
    contrast->clear();
    contrast->addItem(loc("None"));
    contrast->insertSeparator(1);
    for (const char* t : kContrastPresetTitles)
        contrast->addItem(loc(t));
    auto* sharpen = ui_->cmbSharpenPreset;
    sharpen->clear();
    sharpen->addItem(loc("None"));
    sharpen->insertSeparator(1);
    for (const char* t : kSharpenPresetTitles)
        sharpen->addItem(loc(t));

    controls_[0].slider = ui_->sldContrastShadows;
    controls_[0].field = ui_->txtContrastShadows;
    controls_[1].slider = ui_->sldContrastDarks;
    controls_[1].field = ui_->txtContrastDarks;
    controls_[2].slider = ui_->sldContrastLights;
    controls_[2].field = ui_->txtContrastLights;
    controls_[3].slider = ui_->sldContrastHighlights;
    controls_[3].field = ui_->txtContrastHighlights;
    for (auto& c : controls_) {
        c.slider->setDefaultValue(0.0f);
        c.release.setSingleShot(true);
        c.release.setInterval(0);
    }
    ui_->sldZoom->setScale(kZoomSliderScale);
    ui_->sldZoom->setRange(0, 100 * kZoomSliderScale);
    ui_->btnToolCrop->setIcon(crop_tool_icon(false));
    handleActivationUndoCrop(false);
    ui_->tabTools->setCurrentIndex(0);
    connectControls();
}

void FinishController::applyStyle()
{
    // The Step 3 greys (Adobe RGB (1998)): window 0.171875, the left panel
    // 0.2421875 with text 0.8203125, other texts 0.6875.
    DarkPalette pal = dark_palette();
    pal.backDark = adobe_grey(0.171875);
    pal.frontLight = adobe_grey(0.6875);
    QPalette wp = window_->palette();
    wp.setColor(QPalette::Window, pal.backDark);
    wp.setColor(QPalette::WindowText, pal.frontLight);
    window_->setPalette(wp);
    window_->setAutoFillBackground(true);
    set_back_and_font_colors_for(window_.get(), false, true, QString(), pal);
    DarkPalette panel = pal;
    panel.backDark = adobe_grey(kDialogBackGrey);
    panel.frontLight = adobe_grey(kDialogTextGrey);
    QPalette lp = ui_->boxLeftSide->palette();
    lp.setColor(QPalette::Window, panel.backDark);
    lp.setColor(QPalette::WindowText, panel.frontLight);
    ui_->boxLeftSide->setPalette(lp);
    set_back_and_font_colors_for(ui_->viewLeftSide, true, true, QString(), panel);
    set_back_and_font_colors_for(ui_->viewContrastSettings, true, true, QString(), panel);
    set_back_and_font_colors_for(ui_->boxTools, true, true, QString(), panel);
    set_back_and_font_colors_for(ui_->tabToolsCrop, true, true, QString(), panel);
    adjust_font_with(dark_ui_font(12, 11), ui_->viewContrastSettings);
    ui_->sldZoom->setNYXSliderCellType(3);
    ui_->cmbSharpenPreset->setNYXPopupType(195);
    ui_->cmbContrastPreset->setNYXPopupType(195);
    ui_->cmbSaveSize->setNYXPopupType(195);
    QPalette dp = ui_->lblContrastOptions->palette();
    dp.setColor(QPalette::WindowText, pal.frontLight);
    ui_->lblContrastOptions->setPalette(dp);
    // Push buttons keep their bezel and its own dark title.
    for (QPushButton* b : window_->findChildren<QPushButton*>())
        b->setPalette(QApplication::palette(b));
    QPalette sp = ui_->scrollFinalImage->palette();
    sp.setColor(QPalette::Window, pal.backDark);
    ui_->scrollFinalImage->setPalette(sp);
    ui_->scrollFinalImage->viewport()->setPalette(sp);
}

void FinishController::connectControls()
{
    Ui::Finish& u = *ui_;
    connect(u.sldZoom, &QSlider::valueChanged, this, [this] { setZoom(); });
    connect(u.txtZoom, &QLineEdit::editingFinished, this, [this] { typeZoom(); });
    connect(u.btnContrastOptions, &QToolButton::clicked, this, [this] { clickContrastOptions(); });
    connect(u.cmbContrastPreset, &QComboBox::activated, this, [this] { chooseContrastPreset(); });
    connect(u.cmbSharpenPreset, &QComboBox::activated, this, [this] { chooseSharpenPreset(); });
    for (int i = 0; i < 4; ++i) {
        ContrastControl& c = controls_[static_cast<size_t>(i)];
        connect(c.slider, &QSlider::valueChanged, this, [this, i](int v) {
            handleSettingControlChangeFor({0, i, ControlType::SliderMoving, double(v)});
        });
        connect(c.slider, &QSlider::sliderReleased, this, [this, i] { sliderReleased(i); });
        connect(&c.release, &QTimer::timeout, this, [this, i] { sliderReleased(i); });
        connect(c.field, &QLineEdit::editingFinished, this, [this, i] {
            const ContrastControl& cc = controls_[static_cast<size_t>(i)];
            handleSettingControlChangeFor({0, i, ControlType::DisplayedText, double(cc.field->text().toInt())});
        });
        connect(c.slider, &ZQSlider::sliderDoubleClicked, this, &FinishController::sliderDoubleClicked);
    }
    connect(u.sldZoom, &ZQSlider::sliderDoubleClicked, this, &FinishController::sliderDoubleClicked);
    connect(u.btnBack, &QPushButton::clicked, this, [this] { clickCancelAndBackToStep2(); });
    connect(u.btnSave, &QPushButton::clicked, this, [this] { clickSave(); });
    connect(u.btnToolCrop, &QPushButton::clicked, this, [this] { clickToolCrop(); });
    connect(u.btnCropCancel, &QPushButton::clicked, this, [this] { clickCropCancel(); });
    connect(u.btnCropApply, &QPushButton::clicked, this, [this] { clickCropApply(); });
    connect(u.btnCropUndo, &QPushButton::clicked, this, [this] { clickCropUndo(); });
    connect(u.chkCropFixedRatio, &QCheckBox::clicked, this, [this] { setCropFixedRatio(); });
    connect(u.cmbSaveSize, &QComboBox::activated, this, [this] { setSaveRatio(); });
    connect(u.chkOpenSaved, &QCheckBox::clicked, this, [this] { setOpenSaved(); });
    connect(u.cmbApp, &QComboBox::activated, this, [this] { setApp(); });
    connect(u.imvFinalImage, &NYXImageView::cropRectangleDrawn, this, &FinishController::cropRectangleDrawn);
    connect(u.imvFinalImage, &NYXImageView::mouseMovedTo, this, &FinishController::mouseMoved);
    connect(window_.get(), &FinishWindow::userResizedWindow, this, [this] { adjustScrollPreviewFrame(); });
}

void FinishController::setPointerToZQDoc(ZQHdrImageDocument* doc)
{
    _zqHdrImageDoc = doc;
    if (!updateInputImageForProcess(true))
        return;
    fitZoom();
    populateSaveSizeMenu(true);
    restoreSizeAndRatioOptions();
}

void FinishController::restoreSizeAndRatioOptions()
{
    const UserDefaults& d = *platform().defaults;
    const auto index = integerInDictionary(d, kLastCropAndSavingSizeOptions, kSavingSizeType);
    if (index && *index > 0 && *index < ui_->cmbSaveSize->count())
        ui_->cmbSaveSize->setCurrentIndex(*index);
    const auto ratio = integerInDictionary(d, kLastCropAndSavingSizeOptions, kCropWithRatioOriginalState);
    updateCropFixedRatioTo(ratio.value_or(1) != 0);
}

// --- zoom ---------------------------------------------------------------------

void FinishController::fitZoom()
{
    QScrollArea* scroll = ui_->scrollFinalImage;
    const QSize view = ui_->imvFinalImage->size();
    const FitZoom fit = fit_zoom(scroll->width(), scroll->height(), view.width(), view.height(), _wOrig, _hOrig);
    scroll->resize(static_cast<int>(fit.scrollWidth), static_cast<int>(fit.scrollHeight));
    _initialZoom = fit.zoom;
    zoomTo(fit.zoom);
}

void FinishController::zoomTo(float fit)
{
    _zoom = fit;
    changeZoomTo(static_cast<int>(_zoom * 100.0f));
    ZQSlider* z = ui_->sldZoom;
    zoomMinimum_ = zoom_slider_minimum(_zoom);
    zoomMaximum_ = std::max(100.0, zoom_slider_default(_zoom));
    z->setDefaultValue(static_cast<float>(zoom_slider_default(_zoom)));
    const QSignalBlocker block(z);
    z->setRange(static_cast<int>(zoomMinimum_ * kZoomSliderScale), static_cast<int>(zoomMaximum_ * kZoomSliderScale));
}

void FinishController::changeZoomTo(int percent)
{
    ui_->txtZoom->setText(QString::asprintf("%d%%", percent));
    {
        const QSignalBlocker block(ui_->sldZoom);
        ui_->sldZoom->setFloatValue(static_cast<float>(percent));
    }
    zoomImage();
}

void FinishController::setZoom()
{
    const float z = static_cast<float>(ui_->sldZoom->floatValue() * 0.01);
    if (z != _zoom) {
        _zoom = z;
        changeZoomTo(static_cast<int>(ui_->sldZoom->floatValue()));
    }
}

void FinishController::typeZoom()
{
    const int typed = ui_->txtZoom->text().remove('%').trimmed().toInt();
    const int v = clamp_typed_zoom(typed, zoomMinimum_, zoomMaximum_);
    _zoom = static_cast<float>(v * 0.01);
    changeZoomTo(v);
}

void FinishController::zoomImage()
{
    if (_wOrig <= 0 || _hOrig <= 0)
        return;
    const ZoomSize shown = displayed_size(_zoom, _wOrig, _hOrig);
    NYXImageView* view = ui_->imvFinalImage;
    view->resize(shown.width, shown.height);
    adjustScrollPreviewFrame();
    const QImage full = previewImage();
    if (full.isNull())
        return;
    QImage scaled = full.scaled(shown.width, shown.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled.colorSpace().isValid() && scaled.colorSpace() != QColorSpace(QColorSpace::SRgb))
        scaled.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    view->setImage(std::move(scaled));
}

QImage FinishController::previewImage() const
{
    const size_t need = static_cast<size_t>(_hOrig) * static_cast<size_t>(_rowStride);
    const Bytes* src = nullptr;
    if (_previewImageData && _previewImageData->size() == need)
        src = _previewImageData.get();
    else if (_inputImageForProcess && _inputImageForProcess->size() >= need)
        src = _inputImageForProcess.get();
    if (!src || (_spp != 3 && _spp != 1))
        return {};
    QImage img(_wOrig, _hOrig, _spp == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
    const size_t rowBytes = static_cast<size_t>(_wOrig) * static_cast<size_t>(_spp);
    for (int y = 0; y < _hOrig; ++y)
        std::memcpy(img.scanLine(y), src->data() + static_cast<size_t>(y) * static_cast<size_t>(_rowStride), rowBytes);
    if (_zqHdrImageDoc) {
        const auto& meta = _zqHdrImageDoc->getMetadataDico();
        const auto it = meta.find(kColorSyncProfileData);
        if (it != meta.end() && it->second && !it->second->empty()) {
            const QColorSpace cs = QColorSpace::fromIccProfile(
                QByteArray(reinterpret_cast<const char*>(it->second->data()), static_cast<qsizetype>(it->second->size())));
            if (cs.isValid())
                img.setColorSpace(cs);
        }
    }
    return img;
}

void FinishController::adjustScrollPreviewFrame()
{
    QScrollArea* scroll = ui_->scrollFinalImage;
    const QSize content = window_->size();
    const QSize shown = ui_->imvFinalImage->size();
    const Span h = scroll_span(content.width(), shown.width(), marginLeft_, marginRight_);
    const Span v = scroll_span(content.height(), shown.height(), marginTop_, marginBottom_);
    scroll->setGeometry(static_cast<int>(h.offset), static_cast<int>(v.offset), static_cast<int>(h.length),
                        static_cast<int>(v.length));
}

// --- contrast and sharpening -----------------------------------------------------

void FinishController::clickContrastOptions() { showContrastOptions(ui_->btnContrastOptions->isChecked()); }

void FinishController::showContrastOptions(bool show)
{
    ui_->btnContrastOptions->setChecked(show);
    ui_->btnContrastOptions->setArrowType(show ? Qt::DownArrow : Qt::RightArrow);
    ui_->boxContrastSettings->setVisible(show);
    // Hidden, the tools rise by half the distance between the bottoms of
    // the two boxes.
    const QRect c = ui_->boxContrastSettings->geometry();
    const QRect t = ui_->boxTools->geometry();
    const int toolsBottom = toolsY_ + t.height();
    const int y = show ? toolsY_ : toolsY_ - (toolsBottom - (c.y() + c.height())) / 2;
    ui_->boxTools->move(t.x(), y);
}

std::array<int, 4> FinishController::contrastValues() const
{
    std::array<int, 4> v{};
    for (size_t i = 0; i < 4; ++i)
        v[i] = controls_[i].slider->value();
    return v;
}

void FinishController::chooseContrastPreset()
{
    _needRefreshImage = false;
    _isPresetUpdate = true;
    const std::string title = ui_->cmbContrastPreset->currentText().toStdString();
    if (title != localized_string(kCustom)) {
        std::array<int, 4> values{0, 0, 0, 0};
        for (size_t i = 0; i < std::size(kContrastPresetTitles); ++i)
            if (title == localized_string(kContrastPresetTitles[i]))
                values = contrast_preset_values(kContrastPresetTitles[i]);
        for (int p = 0; p < 4; ++p)
            handleSettingControlChangeFor({0, p, ControlType::ControlUpdate, double(values[static_cast<size_t>(p)])});
        _needRefreshImage = true;
        refreshImage(false);
    }
    _isPresetUpdate = false;
}

void FinishController::chooseSharpenPreset()
{
    _needRefreshImage = false;
    _isPresetUpdate = true;
    if (ui_->cmbSharpenPreset->currentText() != loc(kCustom)) {
        _needRefreshImage = true;
        refreshImage(false);
    }
    _isPresetUpdate = false;
}

void FinishController::resetContrast()
{
    _needRefreshImage = false;
    resetProcess(0);
    _needRefreshImage = true;
    ui_->cmbContrastPreset->setCurrentIndex(0);
}

void FinishController::resetProcess(int process)
{
    if (process != 0) {
        std::fprintf(stderr, "nothing for key: Process%d\n", process);
        return;
    }
    for (int p = 0; p < 4; ++p)
        handleSettingControlChangeFor({process, p, ControlType::ControlUpdate, 0.0});
}

void FinishController::handleSettingControlChangeFor(const ControlChangeInfo& info)
{
    if (info.processType != 0 || info.paramIndex < 0 || info.paramIndex > 3) {
        std::fprintf(stderr, "nothing for key: Param%d\n", info.paramIndex);
        return;
    }
    ContrastControl& c = controls_[static_cast<size_t>(info.paramIndex)];
    switch (info.controlType) {
    case ControlType::SliderMoving:
        c.field->setText(QString::number(static_cast<int>(info.value)));
        // A mouse drag is finished by the slider's release; a key or wheel
        // step by a release scheduled after it (restarted by the next step).
        if (!c.slider->isSliderDown())
            c.release.start();
        break;
    case ControlType::SliderStopped:
        _needRefreshImage = true;
        refreshImage(false);
        break;
    case ControlType::DisplayedText: {
        const double v = std::clamp(info.value, double(c.slider->minimum()), double(c.slider->maximum()));
        updateControlFromSettingValue(v, info);
        _needRefreshImage = true;
        refreshImage(false);
        break;
    }
    case ControlType::SliderDoubleClicked:
        updateControlFromSettingValue(info.value, info);
        _needRefreshImage = true;
        refreshImage(false);
        break;
    case ControlType::ControlUpdate:
        updateControlFromSettingValue(info.value, info);
        break;
    }
}

void FinishController::updateControlFromSettingValue(double value, const ControlChangeInfo& info)
{
    ContrastControl& c = controls_[static_cast<size_t>(info.paramIndex)];
    const QSignalBlocker block(c.slider);
    c.slider->setValue(static_cast<int>(value));
    c.field->setText(QString::number(static_cast<int>(value)));
}

void FinishController::sliderReleased(int paramIndex)
{
    controls_[static_cast<size_t>(paramIndex)].release.stop();
    handleSettingControlChangeFor({0, paramIndex, ControlType::SliderStopped,
                                   double(controls_[static_cast<size_t>(paramIndex)].slider->value())});
}

void FinishController::sliderDoubleClicked(float sliderDefaultValue, ZQSlider* slider)
{
    // The slider that was double-clicked decides: the zoom slider (already
    // showing its default) returns to the fit zoom; a contrast slider is
    // reset and the image refreshed, so its field, the preview and the save
    // agree with what the slider shows.
    if (slider == ui_->sldZoom) {
        const float z = static_cast<float>(static_cast<double>(slider->floatValue()) * 0.01);
        if (z != _zoom) {
            _zoom = z;
            changeZoomTo(static_cast<int>(slider->floatValue()));
        }
        return;
    }
    auto info = getIDforControl(slider);
    if (!info)
        return;
    info->value = sliderDefaultValue;
    handleSettingControlChangeFor(*info);
}

std::optional<ControlChangeInfo> FinishController::getIDforControl(const ZQSlider* slider) const
{
    for (int i = 0; i < 4; ++i)
        if (controls_[static_cast<size_t>(i)].slider == slider)
            return ControlChangeInfo{0, i, ControlType::SliderDoubleClicked, 0.0};
    return std::nullopt;
}

void FinishController::clickCancelAndBackToStep2() { window_->done(0); }

// --- the finishing pass --------------------------------------------------------------

bool FinishController::updateInputImageForProcess(bool)
{
    if (!_zqHdrImageDoc)
        return false;
    const ImageInfoDico info = _zqHdrImageDoc->getZQImageInfosDico();
    for (const char* key : {kWidthFullRes, kHeightFullRes, kSamplesPerPixel, kBitsPerSampleFinal, kRowFullRes})
        if (!info.count(key))
            return false;
    const SharedBytes& finalImage = _zqHdrImageDoc->getFinalImageFullRes();
    if (!finalImage)
        return false;
    const auto w = static_cast<int32_t>(info.at(kWidthFullRes));
    const auto h = static_cast<int32_t>(info.at(kHeightFullRes));
    const auto spp = static_cast<int32_t>(info.at(kSamplesPerPixel));
    const auto bps = static_cast<int32_t>(info.at(kBitsPerSampleFinal));
    const auto row = static_cast<int32_t>(info.at(kRowFullRes));
    _wOrig = _wInit = w;
    _hOrig = _hInit = h;
    _spp = spp;
    _bpsOrig = bps;
    _rowStride = bps == 8 ? row : w * spp;
    auto copy = preview_copy_of(*finalImage, w, h, spp, bps, _rowStride);
    if (!copy)
        return false;
    _inputImageForProcess = std::make_shared<const Bytes>(std::move(*copy));
    _previewImageData.reset();
    return true;
}

bool FinishController::hasUsedSharpenOrContrast() const
{
    if (ui_->cmbSharpenPreset->currentIndex() > 0 || ui_->cmbContrastPreset->currentIndex() > 0)
        return true;
    const auto v = contrastValues();
    return std::any_of(v.begin(), v.end(), [](int x) { return x != 0; });
}

int FinishController::refreshImage(bool fullRes)
{
    if (!_needRefreshImage || !_zqHdrImageDoc)
        return 1;
    SharedBytes source = fullRes ? _zqHdrImageDoc->getFinalImageFullRes() : _inputImageForProcess;
    if (!source)
        return 1;
    FinishPassInput in;
    in.width = _wOrig;
    in.height = _hOrig;
    in.samplesPerPixel = _spp;
    in.bitsPerSample = fullRes ? _bpsOrig : 8;
    in.rowLength = _rowStride;
    in.contrast = contrastValues();
    in.sharpenTitle = ui_->cmbSharpenPreset->currentText().toStdString();
    in.nThreads = _nbProc;
    SharedBytes map = _zqHdrImageDoc->getHslMap();
    Bytes out;
    const int r = run_finish_pass(*source, in, map, out);
    if (map != _zqHdrImageDoc->getHslMap())
        _zqHdrImageDoc->setHslMap(map);
    if (!fullRes) {
        ++previewPasses_;
        if (r <= 0)
            return r;
        _previewImageData = std::make_shared<const Bytes>(std::move(out));
        zoomImage();
        markContrastPopup();
        return 1;
    }
    if (r <= 0)
        return r; // the unfinished image stays; the caller reports it
    _zqHdrImageDoc->setFinalImageFullRes(std::make_shared<const Bytes>(std::move(out)));
    _zqHdrImageDoc->setHslMap(nullptr);
    return 1;
}

void FinishController::markContrastPopup()
{
    auto* combo = ui_->cmbContrastPreset;
    const QString custom = loc(kCustom);
    const int last = combo->count() - 1;
    const bool hasCustom = last >= 0 && combo->itemText(last) == custom;
    if (!_isPresetUpdate) {
        if (!hasCustom)
            combo->addItem(custom);
        const int i = combo->count() - 1;
        combo->setCurrentIndex(i);
        if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
            model->item(i)->setEnabled(false);
    } else if (hasCustom) {
        combo->removeItem(last);
    }
}

// --- crop ------------------------------------------------------------------------------

void FinishController::clickToolCrop()
{
    ui_->btnToolCrop->setChecked(true);
    ui_->btnToolCrop->setIcon(crop_tool_icon(true));
    ui_->tabTools->setCurrentIndex(1);
    showContrastOptions(false);
    ui_->imvFinalImage->setToolType(1);
    _zoom = _initialZoom;
    changeZoomTo(static_cast<int>(_zoom * 100.0f));
    handleActivationControls(false);
}

void FinishController::handleActivationControls(bool enabled)
{
    ui_->cmbContrastPreset->setEnabled(enabled);
    ui_->cmbSharpenPreset->setEnabled(enabled);
    ui_->btnContrastOptions->setEnabled(enabled);
    for (auto& c : controls_)
        c.slider->setEnabled(enabled);
    ui_->sldZoom->setEnabled(enabled);
    ui_->btnToolCrop->setEnabled(enabled);
}

void FinishController::handleActivationUndoCrop(bool on)
{
    ui_->btnCropUndo->setVisible(on);
    ui_->btnCropUndo->setEnabled(on);
    ui_->btnToolCrop->setEnabled(!on);
}

void FinishController::resetCrop()
{
    _cropRectPath.reset();
    ui_->btnToolCrop->setChecked(false);
    ui_->btnToolCrop->setIcon(crop_tool_icon(false));
    NYXImageView* v = ui_->imvFinalImage;
    v->setToolType(0);
    v->setAreaType(0);
    v->setNeedRedrawCropRectangle(false);
    v->dropCropRect();
    _prevAreaType = 0;
    ui_->btnCropApply->setEnabled(false);
    ui_->tabTools->setCurrentIndex(0);
    handleActivationControls(true);
}

void FinishController::cropRectangleDrawn(QRectF cropRectPath)
{
    _cropRectPath = cropRectPath;
    ui_->btnCropApply->setEnabled(true);
}

void FinishController::mouseMoved(QPointF point)
{
    if (!_cropRectPath)
        return;
    NYXImageView* v = ui_->imvFinalImage;
    const int32_t code = crop_area_code(*_cropRectPath, point, v->width(), v->height());
    v->setAreaType(code);
    _prevAreaType = code;
}

void FinishController::setCropFixedRatio() { updateCropFixedRatioTo(ui_->chkCropFixedRatio->isChecked()); }

void FinishController::updateCropFixedRatioTo(bool on)
{
    ui_->chkCropFixedRatio->setChecked(on);
    const float ratio = on && _hInit > 0 ? static_cast<float>(_wInit) / static_cast<float>(_hInit) : 0.0f;
    ui_->imvFinalImage->setCropRatio(ratio);
}

void FinishController::clickCropApply()
{
    cropImage(false);
    _isCropped = true;
    resetCrop();
    handleActivationUndoCrop(true);
}

void FinishController::cropImage(bool fullRes)
{
    if (!fullRes) {
        if (!_cropRectPath || !_inputImageForProcess)
            return;
        NYXImageView* v = ui_->imvFinalImage;
        const AppliedCrop c = view_rect_to_image(*_cropRectPath, v->height(), _zoom, _wOrig, _hOrig);
        _rectAppliedCrop = c;
        Bytes cropped;
        if (!crop_bytes(*_inputImageForProcess, _wOrig, _hOrig, _spp, _rowStride, 8, c, cropped))
            return;
        if (const SharedBytes& map = _zqHdrImageDoc ? _zqHdrImageDoc->getHslMap() : SharedBytes{}) {
            Bytes croppedMap;
            // A map that cannot be cropped no longer fits the image: dropped,
            // the next pass builds it again.
            if (crop_bytes(*map, _wOrig, _hOrig, 3, 3 * _wOrig, 8, c, croppedMap))
                _zqHdrImageDoc->setHslMap(std::make_shared<const Bytes>(std::move(croppedMap)));
            else
                _zqHdrImageDoc->setHslMap(nullptr);
        }
        _wOrig = c.width;
        _hOrig = c.height;
        _rowStride = _spp * c.width;
        populateSaveSizeMenu(false);
        _inputImageForProcess = std::make_shared<const Bytes>(std::move(cropped));
        _previewImageData.reset();
        if (hasUsedSharpenOrContrast()) {
            refreshImage(false);
            return;
        }
        // Shown as it is, refitted to the view's frame.
        _previewImageData = _inputImageForProcess;
        const QSize frame = ui_->imvFinalImage->size();
        zoomTo(_wOrig > _hOrig ? static_cast<float>(frame.width()) / static_cast<float>(_wOrig)
                               : static_cast<float>(frame.height()) / static_cast<float>(_hOrig));
        return;
    }
    if (!_isCropped || !_zqHdrImageDoc || _rectAppliedCrop.width < 5 || _rectAppliedCrop.height < 5)
        return;
    const SharedBytes& finalImage = _zqHdrImageDoc->getFinalImageFullRes();
    if (!finalImage)
        return;
    const ImageInfoDico info = _zqHdrImageDoc->getZQImageInfosDico();
    auto get = [&](const char* k, int32_t fallback) {
        const auto it = info.find(k);
        return it == info.end() ? fallback : static_cast<int32_t>(it->second);
    };
    const int32_t w = get(kWidthFullRes, _wOrig), h = get(kHeightFullRes, _hOrig), row = get(kRowFullRes, _rowStride);
    Bytes cropped;
    if (!crop_bytes(*finalImage, w, h, _spp, row, _bpsOrig, _rectAppliedCrop, cropped))
        return;
    _wOrig = _rectAppliedCrop.width;
    _hOrig = _rectAppliedCrop.height;
    _rowStride = _spp * _wOrig;
    // The row length goes with the crop: an image shown again after a
    // cancelled save panel is read with the cropped rows.
    _zqHdrImageDoc->setZQImageInfosFrom({{kWidthFullRes, _wOrig}, {kHeightFullRes, _hOrig}, {kRowFullRes, _rowStride}});
    _zqHdrImageDoc->setFinalImageFullRes(std::make_shared<const Bytes>(std::move(cropped)));
    _isCropped = false;
}

void FinishController::clickCropUndo()
{
    if (!_isCropped)
        return;
    _rectAppliedCrop = {};
    if (!updateInputImageForProcess(true))
        return;
    _zqHdrImageDoc->setHslMap(nullptr);
    populateSaveSizeMenu(false);
    zoomTo(_initialZoom);
    _isCropped = false;
    if (hasUsedSharpenOrContrast())
        refreshImage(false);
    handleActivationUndoCrop(false);
}

// --- output size, format and save panel ---------------------------------------------------

void FinishController::populateSaveSizeMenu(bool reset)
{
    auto* combo = ui_->cmbSaveSize;
    const int previous = combo->currentIndex();
    combo->clear();
    for (const auto& item : save_size_items(_wOrig, _hOrig))
        combo->addItem(qs(item.title));
    if (!reset && previous >= 0 && previous < combo->count())
        combo->setCurrentIndex(previous);
    else
        combo->setCurrentIndex(0);
}

std::optional<OutputSize> FinishController::sizeForSaving() const
{
    const auto items = save_size_items(_wOrig, _hOrig);
    const int i = ui_->cmbSaveSize->currentIndex();
    if (i <= 0 || i >= static_cast<int>(items.size()))
        return std::nullopt;
    const OutputSize s{items[static_cast<size_t>(i)].width, items[static_cast<size_t>(i)].height};
    if (s.WidthForSaving <= 0 || s.HeightForSaving <= 0)
        return std::nullopt;
    return s;
}

void FinishController::clickSave()
{
    if (_isCropped)
        cropImage(true);
    UserDefaults& d = *platform().defaults;
    set_dictionary(d, kLastCropAndSavingSizeOptions,
                   {{kCropWithRatioOriginalState, ui_->chkCropFixedRatio->isChecked() ? 1 : 0},
                    {kSavingSizeType, ui_->cmbSaveSize->currentIndex()}});
    d.synchronize();
    window_->done(1);
}

std::optional<std::string> FinishController::pathToSave(const std::string& proposedPath)
{
    const std::vector<std::string> formats{kFormatTiff16, kFormatJpeg};
    const int stored = platform().defaults->integerForKey(kLastSaveFormat).value_or(1);
    const int defaultIndex = stored == 0 ? 0 : 1;
    int chosen = defaultIndex;
    const auto typed = showSavePanelForPath(proposedPath, formats, defaultIndex, &chosen);
    if (!typed)
        return std::nullopt;
    const std::string path = path_with_save_extension(*typed, formats[static_cast<size_t>(chosen)]);
    const QFileInfo file(qs(path));
    if (file.exists() && !file.isDir()) {
        Alert a;
        a.title = QString::fromStdString(localized_string("%@ already exists. Do you want to replace it?"))
                      .replace(QLatin1String("%@"), file.fileName())
                      .toStdString();
        a.message = QString::fromStdString(localized_string("A file or folder with the same name already exists in "
                                                            "%@. Replacing it will overwrite its current contents."))
                        .replace(QLatin1String("%@"), file.dir().dirName())
                        .toStdString();
        a.buttons = {localized_string("Replace"), localized_string("Cancel")};
        if (show_alert(a) != 0)
            return std::nullopt;
    }
    return path;
}

std::optional<std::string> FinishController::showSavePanelForPath(const std::string& proposedPath,
                                                                  const std::vector<std::string>& saveFormats,
                                                                  int indexDefaultFormat, int* indexSelectedFormat)
{
    Ui::Finish& u = *ui_;
    u.cmbFormat->clear();
    for (const auto& f : saveFormats)
        u.cmbFormat->addItem(qs(f));
    u.cmbFormat->setCurrentIndex(indexDefaultFormat);

    const UserDefaults& d = *platform().defaults;
    _appPaths.clear();
    u.cmbApp->clear();
    const std::string remembered = d.stringForKey(kAppForOpeningSavedImage).value_or("");
    int selected = 0;
    for (const auto& e : image_applications(appFolders_)) {
        if (e.fileName == remembered)
            selected = static_cast<int>(_appPaths.size());
        _appPaths.push_back(e.path);
        u.cmbApp->addItem(qs(e.name));
    }
    addItemIndex_ = u.cmbApp->count();
    u.cmbApp->addItem(loc(kAddApplication));
    u.cmbApp->setCurrentIndex(selected);
    if (d.stringForKey(kCheckOpenSavedImage) == std::optional<std::string>("YES")) {
        u.chkOpenSaved->setChecked(true);
        u.cmbApp->setEnabled(true);
    }

    SavePanelRequest request;
    request.directory = d.stringForKey(kLastSaveDirectory)
                            .value_or(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString());
    request.proposedName = QFileInfo(qs(proposedPath)).completeBaseName().toStdString();
    const auto path = platform().savePanel->run(window_.get(), request, u.accessorySaveView);
    if (!path)
        return std::nullopt;
    if (indexSelectedFormat)
        *indexSelectedFormat = std::clamp(u.cmbFormat->currentIndex(), 0, static_cast<int>(saveFormats.size()) - 1);
    _openInAppPath.clear();
    // Items: the listed entries, "Add application...", the added ones.
    const int item = u.cmbApp->currentIndex();
    const int app = item < addItemIndex_ ? item : item - 1;
    if (u.chkOpenSaved->isChecked() && item != addItemIndex_ && app >= 0 && app < static_cast<int>(_appPaths.size()))
        _openInAppPath = _appPaths[static_cast<size_t>(app)];
    return path;
}

void FinishController::setOpenSaved() { ui_->cmbApp->setEnabled(ui_->chkOpenSaved->isChecked()); }

void FinishController::setApp()
{
    auto* combo = ui_->cmbApp;
    if (combo->currentText() != loc(kAddApplication))
        return;
    OpenPanelRequest request;
    request.title = localized_string("Add imaging application");
    request.prompt = localized_string("Add");
    for (const auto& f : appFolders_)
        if (QFileInfo(qs(f)).isDir()) {
            request.startPath = f;
            break;
        }
    request.extensions = {"desktop"};
    request.multipleSelection = false;
    const auto files = platform().openPanel->run(window_.get(), request);
    if (files.empty())
        return;
    const auto entry = read_desktop_entry(files.front());
    const QString title = entry && !entry->name.empty() ? qs(entry->name)
                                                         : QFileInfo(qs(files.front())).completeBaseName();
    combo->addItem(title);
    combo->setCurrentIndex(combo->count() - 1);
    _appPaths.push_back(files.front());
}

} // namespace tv
