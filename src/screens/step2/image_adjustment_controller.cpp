#include "screens/step2/image_adjustment_controller.h"

#include "app/common/custom_controls.h"
#include "screens/step2/adjustment_window.h"
#include "ui_ImageAdjustment.h"

#include <QColorSpace>
#include <QDoubleValidator>
#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tv {

namespace {

// The preview scroll view's size the preview sizes are made for.
constexpr int kPreviewAreaWidth = 880;
constexpr int kPreviewAreaHeight = 685;

// Zoom button images drawn in code: a minus or plus in the window's text
// colour, its disabled colour when off.
QIcon zoom_icon(const QWidget* button, bool plus, bool on)
{
    QPixmap pm(20, 20);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = button->palette();
    p.setPen(QPen(pal.color(on ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText), 2.5));
    p.drawLine(QPointF(4, 10), QPointF(16, 10));
    if (plus)
        p.drawLine(QPointF(10, 4), QPointF(10, 16));
    return QIcon(pm);
}

QString text_of(double value, int digits) { return QString::fromStdString(format_setting_value(value, digits)); }

// The preview as shown: w x h x spp bytes in the photos' colour space (the
// profile's, when given) converted for the display, which is taken as
// sRGB, and scaled to the preview size (the Contrast Optimizer renders at
// its base size); black at the preview size when the bytes do not fit.
// Reentrant: the render jobs make it on the worker, where the conversion
// and scaling (up to 0.15 s at the largest level, measured) keep the window
// from repainting no more.
QImage preview_image(const ByteVector& bytes, int32_t w, int32_t h, int spp, const SharedBytes& profile,
                     const PreviewGeometry& g)
{
    QImage image;
    if (w > 0 && h > 0 && (spp == 1 || spp == 3) && bytes.size() == static_cast<size_t>(w) * h * spp) {
        image = QImage(bytes.data(), w, h, w * spp, spp == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8)
                    .copy();
        if (spp == 3 && profile && !profile->empty()) {
            const QColorSpace space = QColorSpace::fromIccProfile(
                QByteArray(reinterpret_cast<const char*>(profile->data()), static_cast<qsizetype>(profile->size())));
            if (space.isValid() && space != QColorSpace(QColorSpace::SRgb)) {
                image.setColorSpace(space);
                image.convertToColorSpace(QColorSpace::SRgb);
            }
        }
        if (g.pw > 0 && g.ph > 0 && (w != g.pw || h != g.ph))
            image = image.scaled(g.pw, g.ph, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else if (g.pw > 0 && g.ph > 0) {
        image = QImage(g.pw, g.ph, QImage::Format_RGB888);
        image.fill(Qt::black);
    }
    return image;
}

} // namespace

ImageAdjustmentController::ImageAdjustmentController(UserDefaults& defaults, QWidget* parent, AdjustmentHooks hooks,
                                                     BackgroundRunner* renders)
    : QObject(nullptr), defaults_(defaults), hooks_(std::move(hooks)), parent_(parent),
      renders_(renders ? *renders : inlineRenders_)
{
    _nbProc = read_processor_count(0);
}

ImageAdjustmentController::~ImageAdjustmentController()
{
    if (hooks_.teardown)
        hooks_.teardown(*this);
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
    window_->shouldClose = [this] { return windowShouldClose(); };
    window_->resized = [this] {
        if (!loaded_)
            return;
        adjustScrollPreview();
        if (hooks_.userResizedWindow)
            hooks_.userResizedWindow(*this);
    };
    _initWinRect = window_->geometry();
    _initScrollPreviewRect = ui_->scrollPreview->geometry();
    _initWinMinSize = window_->minimumSize();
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
    _objSmoothingArr = {u.btnSmoothingVH, u.btnSmoothingH, u.btnSmoothingM, u.btnSmoothingL, u.btnSmoothingVL};
    u.scrollPreview->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // 5: the thumbnail template and its label stay out of sight; the preset
    // thumbnails copy their looks.
    u.imvTmDef->hide();
    u.lblTmDef->hide();
    buildControlTable();       // 1
    buildInitialSettingValuesDico(); // 2
    applySliderRanges();
    attachTextFormats();       // 4
    showRefreshLabel(false);
    if (u.cmbPreset->count() == 0)
        u.cmbPreset->addItem(QStringLiteral("none"));
    if (hooks_.generatePresetViews) // 6
        hooks_.generatePresetViews(*this);

    // 7 to 9: the last preset, method and settings.
    const InitialChoice choice = initial_choice(defaults_, _imageCount);
    if (choice.presetName)
        _curPresetName = choice.presetName;
    _curMethod = choice.method;
    updateSettingValuesDicoMethod(_curMethod, choice.params);
    connectControls();
    updateAllControlsForMethod(_curMethod);

    selectSettingsTab(_curMethod); // 10
    adjustMethodName();
    loaded_ = true;
    changeBasePreviewSizeTo(_previewSizeLevel); // 11
    activationZoomButtons();
    if (hooks_.buildPresetList) // 12
        hooks_.buildPresetList(*this);
    else
        u.cmbPreset->setCurrentIndex(0);
    u.boxThumbnails->setFocus(); // 13
    if (hooks_.windowDidLoad)
        hooks_.windowDidLoad(*this);
}

void ImageAdjustmentController::buildControlTable()
{
    Ui::ImageAdjustment& u = *ui_;
    _settingControlsDico.clear();
    for (const SliderRow& row : step2_slider_rows()) {
        ControlEntry e;
        e.method = row.method;
        e.slot = row.slot;
        e.slider = window_->findChild<ZQSlider*>(QString::fromLatin1(row.slider));
        e.textField = window_->findChild<QLineEdit*>(QString::fromLatin1(row.textField));
        e.settingName = row.settingName;
        e.digits = row.digits;
        _settingControlsDico[method_key(row.method)][param_key(row.slot)] = e;
    }
    ControlEntry lighting;
    lighting.method = kLightingMethod;
    lighting.slot = kLightingLevelSlot;
    lighting.lightingButton = u.btnSmoothingH;
    _settingControlsDico[method_key(kLightingMethod)][param_key(kLightingLevelSlot)] = lighting;
    ControlEntry mode;
    mode.method = kLightingMethod;
    mode.slot = kLightingModeSlot;
    mode.checkBox = u.chkSmoothingLightMode;
    mode.settingName = kLightingModeSettingName;
    _settingControlsDico[method_key(kLightingMethod)][param_key(kLightingModeSlot)] = mode;
}

void ImageAdjustmentController::applySliderRanges()
{
    for (const SliderRow& row : step2_slider_rows()) {
        const ControlEntry* e = entryFor(row.method, row.slot);
        if (e == nullptr || e->slider == nullptr)
            continue;
        const QSignalBlocker block(e->slider);
        e->slider->setScale(row.scale);
        e->slider->setRange(static_cast<int>(std::lround(row.minimum * static_cast<float>(row.scale))),
                            static_cast<int>(std::lround(row.maximum * static_cast<float>(row.scale))));
        e->slider->setSingleStep(1);
        e->slider->setPageStep(row.scale * (row.maximum - row.minimum > 50.0f ? 10 : 1));
        e->slider->setTracking(true);
        // 14: the value a double click restores.
        e->slider->setDefaultValue(row.defaultValue);
    }
}

void ImageAdjustmentController::attachTextFormats()
{
    for (auto& [mk, params] : _settingControlsDico) {
        for (auto& [pk, e] : params) {
            if (e.textField == nullptr || e.digits < 0)
                continue;
            // Wide bounds: a value outside the slider's range is clamped, not
            // refused (the field must report it).
            auto* v = new QDoubleValidator(-1.0e6, 1.0e6, 6, e.textField);
            v->setNotation(QDoubleValidator::StandardNotation);
            v->setLocale(QLocale::c());
            e.textField->setValidator(v);
        }
    }
}

void ImageAdjustmentController::connectControls()
{
    for (auto& [mk, params] : _settingControlsDico) {
        for (auto& [pk, entry] : params) {
            const int m = entry.method, s = entry.slot;
            if (ZQSlider* sl = entry.slider) {
                connect(sl, &QSlider::valueChanged, this, [this, m, s, sl] {
                    handleSettingControlChangeFor({m, s, ControlType::SliderMoving, sl, sl->floatValue()});
                });
                connect(sl, &QSlider::sliderReleased, this, [this, sl] {
                    if (pendingRelease_ && pendingRelease_->sender == sl) {
                        ControlChangeInfo info = *pendingRelease_;
                        info.value = sl->floatValue();
                        sliderReleased(info);
                    }
                });
                connect(sl, &ZQSlider::sliderDoubleClicked, this,
                        [this](float v, ZQSlider* slider) { sliderDoubleClicked(v, slider); });
            }
            if (QLineEdit* tf = entry.textField) {
                connect(tf, &QLineEdit::editingFinished, this, [this, m, s, tf] {
                    const std::optional<double> v = parse_setting_text(tf->text().toStdString());
                    if (!v) {
                        // Not a number: show the stored value again.
                        if (const auto it = _settingValuesDico.find(method_key(m)); it != _settingValuesDico.end())
                            updateControlFromSettingValue(it->second.slot[s],
                                                          {m, s, ControlType::DisplayedText, tf, 0.0f});
                        return;
                    }
                    handleSettingControlChangeFor({m, s, ControlType::DisplayedText, tf, static_cast<float>(*v)});
                });
            }
        }
    }
    Ui::ImageAdjustment& u = *ui_;
    connect(u.chkSmoothingLightMode, &QAbstractButton::clicked, this,
            [this] { setSmoothingLightMode(ui_->chkSmoothingLightMode); });
    connect(u.btxSmoothingLightMode, &QAbstractButton::clicked, this,
            [this] { setSmoothingLightMode(ui_->btxSmoothingLightMode); });
    for (int level = 0; level < static_cast<int>(_objSmoothingArr.size()); ++level) {
        NYXButtonCell* b = _objSmoothingArr[static_cast<size_t>(level)];
        connect(b, &QAbstractButton::clicked, this, [this, level, b] { updateLightingEffectModeButtons(level, b); });
    }
    connect(u.chkPreview, &QAbstractButton::clicked, this, [this] { setPreviewState(ui_->chkPreview); });
    connect(u.btxPreview, &QAbstractButton::clicked, this, [this] { setPreviewState(ui_->btxPreview); });
    connect(u.btnZoomMinus, &QAbstractButton::clicked, this, [this] { clickZoomMinus(); });
    connect(u.btnZoomPlus, &QAbstractButton::clicked, this, [this] { clickZoomPlus(); });
    connect(u.btnProcess, &QAbstractButton::clicked, this, [this] { clickProcess(); });

    releaseTimer_ = new QTimer(this);
    releaseTimer_->setSingleShot(true);
    releaseTimer_->setInterval(0);
    connect(releaseTimer_, &QTimer::timeout, this, [this] {
        if (pendingRelease_)
            sliderReleased(*pendingRelease_);
    });
}

const ImageAdjustmentController::ControlEntry* ImageAdjustmentController::entryFor(int method, int slot) const
{
    const auto m = _settingControlsDico.find(method_key(method));
    if (m == _settingControlsDico.end())
        return nullptr;
    const auto p = m->second.find(param_key(slot));
    return p == m->second.end() ? nullptr : &p->second;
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

void ImageAdjustmentController::buildInitialSettingValuesDico()
{
    _settingValuesDico = build_initial_setting_values(defaults_);
    storeBuilt_ = true;
}

std::optional<MethodParams> ImageAdjustmentController::getParamData() const
{
    if (!storeBuilt_)
        return std::nullopt;
    const auto it = _settingValuesDico.find(method_key(_curMethod));
    if (it == _settingValuesDico.end())
        return std::nullopt;
    return it->second;
}

void ImageAdjustmentController::enableSettings(bool enable)
{
    Ui::ImageAdjustment& u = ui();
    for (auto& [mk, params] : _settingControlsDico) {
        for (auto& [pk, e] : params) {
            if (e.slider) e.slider->setEnabled(enable);
            if (e.textField) e.textField->setEnabled(enable);
            if (e.checkBox) e.checkBox->setEnabled(enable);
        }
    }
    for (NYXButtonCell* b : _objSmoothingArr)
        b->setEnabled(enable);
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
    const PreviewGeometry& g = geometry_;
    if (on) {
        // A zoom button at its end of the levels stays off.
        activationZoomButtons();
        if (_tonemappedImageData.size() == static_cast<size_t>(_tonemappedW) * _tonemappedH * sources_.spp)
            showImage(_tonemappedImageData, _tonemappedW, _tonemappedH, true);
        else
            showImage({}, g.pw, g.ph, false);
        return;
    }
    // The base photo, within the photos there are (its reduced copy is the
    // renderer's: asked for as a render is).
    _indexBasePhoto = clamp_base_index(_indexBasePhoto, _imageCount);
    requestPreview(_indexBasePhoto);
}

// --- setting changes ---------------------------------------------------------------

void ImageAdjustmentController::handleSettingControlChangeFor(const ControlChangeInfo& info)
{
    if (info.ParamIndex < 0 || info.ParamIndex > kLastStoredSlot)
        return;
    std::optional<float> value = settingValueFromControl(info);
    if (!value)
        return;
    if (info.controlType == ControlType::DisplayedText) {
        if (tabSwitching_)
            return;
        if (_settingControlsDico.find(method_key(info.tmMethod)) == _settingControlsDico.end()) {
            qInfo("nothing for key: %s", method_key(info.tmMethod).c_str());
            return;
        }
        const ControlEntry* e = entryFor(info.tmMethod, info.ParamIndex);
        if (e == nullptr) {
            qInfo("nothing for key: %s", param_key(info.ParamIndex).c_str());
            return;
        }
        if (e->slider != nullptr) {
            const SliderRow* row = slider_row(info.tmMethod, info.ParamIndex);
            const float lo = row ? row->minimum : static_cast<float>(e->slider->minimum());
            const float hi = row ? row->maximum : static_cast<float>(e->slider->maximum());
            value = clamp_typed_setting(info.tmMethod, info.ParamIndex, *value, lo, hi);
        }
    }
    const bool continuous = defaults_.integerForKey(kRefreshContinuously).value_or(0) != 0;
    if (info.controlType == ControlType::SliderMoving && !continuous) {
        updateControlFromSettingValue(*value, info);
        queueRelease(info);
        return;
    }
    switch (info.controlType) {
    case ControlType::DisplayedText:
    case ControlType::CheckBox:
    case ControlType::SliderDoubleClicked:
    case ControlType::SliderMoving:
        updateControlFromSettingValue(*value, info);
        break;
    case ControlType::SliderStopped:
        break;
    }
    MethodParams block{};
    if (const auto it = _settingValuesDico.find(method_key(info.tmMethod)); it != _settingValuesDico.end())
        block = it->second;
    block.slot[info.ParamIndex] = *value;
    updateSettingValuesDicoMethod(info.tmMethod, block);
    _curMethod = info.tmMethod;
    refreshFromControlChange(info.controlType == ControlType::SliderMoving);
}

void ImageAdjustmentController::queueRelease(const ControlChangeInfo& info)
{
    // A release still waiting for another control runs first.
    if (pendingRelease_ && !pendingRelease_->sameControl(info)) {
        const ControlChangeInfo other = *pendingRelease_;
        releaseTimer_->stop();
        sliderReleased(other);
    }
    pendingRelease_ = info;
    const auto* slider = static_cast<const QSlider*>(info.sender);
    const bool held = slider != nullptr && slider->isSliderDown();
    // Held down: the slider's own release ends the drag. Otherwise (keys,
    // wheel, page clicks) a zero-delay timer, restarted by each newer change,
    // renders once the events have been handled.
    if (held)
        releaseTimer_->stop();
    else
        releaseTimer_->start();
}

void ImageAdjustmentController::sliderReleased(const ControlChangeInfo& info)
{
    pendingRelease_.reset();
    releaseTimer_->stop();
    ControlChangeInfo stopped = info;
    stopped.controlType = ControlType::SliderStopped;
    handleSettingControlChangeFor(stopped);
}

void ImageAdjustmentController::updateControlFromSettingValue(float stored, const ControlChangeInfo& info)
{
    const int m = info.tmMethod, s = info.ParamIndex;
    if (m < 1 || m > kLastMethodCode || s < 0 || s > kLastConvertedSlot)
        return;
    if (m == kLightingMethod && s == kLightingLevelSlot) {
        updateLightingEffectModeButtons(static_cast<int>(stored), nullptr);
        return;
    }
    if (_settingControlsDico.find(method_key(m)) == _settingControlsDico.end()) {
        qInfo("nothing for key: %s", method_key(m).c_str());
        return;
    }
    const ControlEntry* e = entryFor(m, s);
    if (e == nullptr) {
        qInfo("nothing for key: %s", param_key(s).c_str());
        return;
    }
    const auto [sliderValue, textValue] = controlValuesFromInternalSettingValue(stored, m, s);
    switch (info.controlType) {
    case ControlType::DisplayedText:
    case ControlType::SliderDoubleClicked:
        if (e->slider != nullptr && e->textField != nullptr) {
            const QSignalBlocker block(e->slider);
            e->slider->setFloatValue(static_cast<float>(sliderValue));
            e->textField->setText(text_of(textValue, e->digits));
        }
        break;
    case ControlType::SliderMoving:
        if (e->textField != nullptr)
            e->textField->setText(text_of(textValue, e->digits));
        break;
    case ControlType::CheckBox:
        if (e->checkBox != nullptr) {
            const QSignalBlocker block(e->checkBox);
            if (m == kLightingMethod && s == kLightingModeSlot) {
                switchLightingEffectMode(stored > 0.0f);
                e->checkBox->setChecked(stored <= 0.0f);
            } else {
                e->checkBox->setChecked(stored > 0.0f);
            }
        }
        break;
    case ControlType::SliderStopped:
        break;
    }
}

void ImageAdjustmentController::updateAllControlsForMethod(int method)
{
    const auto params = _settingControlsDico.find(method_key(method));
    const auto block = _settingValuesDico.find(method_key(method));
    if (params == _settingControlsDico.end() || block == _settingValuesDico.end())
        return;
    for (const auto& [pk, e] : params->second) {
        const float v = block->second.slot[e.slot];
        if (e.slot > kLastStoredSlot)
            continue;
        const auto [sliderValue, textValue] = controlValuesFromInternalSettingValue(v, method, e.slot);
        if (e.slider != nullptr) {
            const QSignalBlocker block2(e.slider);
            e.slider->setFloatValue(static_cast<float>(sliderValue));
        }
        if (e.textField != nullptr)
            e.textField->setText(text_of(textValue, e.digits));
        if (e.checkBox != nullptr) {
            const QSignalBlocker block3(e.checkBox);
            if (method == kLightingMethod && e.slot == kLightingModeSlot) {
                switchLightingEffectMode(v > 0.0f);
                e.checkBox->setChecked(v <= 0.0f);
            } else {
                e.checkBox->setChecked(v > 0.0f);
            }
        }
        if (method == kLightingMethod && e.slot == kLightingLevelSlot)
            updateLightingEffectModeButtons(static_cast<int>(v), nullptr);
    }
}

void ImageAdjustmentController::sliderDoubleClicked(float sliderDefaultValue, ZQSlider* slider)
{
    const std::optional<ControlChangeInfo> id = getIDforControl(slider);
    if (!id)
        return;
    // A release still queued for this slider is superseded.
    if (pendingRelease_ && pendingRelease_->sender == slider) {
        pendingRelease_.reset();
        releaseTimer_->stop();
    }
    handleSettingControlChangeFor({id->tmMethod, id->ParamIndex, ControlType::SliderDoubleClicked, nullptr,
                                   sliderDefaultValue});
}

std::optional<ControlChangeInfo> ImageAdjustmentController::getIDforControl(const ZQSlider* slider) const
{
    if (slider == nullptr)
        return std::nullopt;
    for (const auto& [mk, params] : _settingControlsDico) {
        const std::optional<int> m = method_from_key(mk);
        if (!m || *m < 1 || *m > kLastMethodCode)
            continue;
        for (const auto& [pk, e] : params) {
            const std::optional<int> s = slot_from_key(pk);
            if (!s || *s > kLastConvertedSlot)
                continue;
            if (e.slider == slider)
                return ControlChangeInfo{*m, *s, ControlType::SliderDoubleClicked, slider, slider->floatValue()};
        }
    }
    return std::nullopt;
}

void ImageAdjustmentController::refreshFromControlChange(bool moving)
{
    _presetType = 0;
    _curPresetName.reset();
    if (moving) {
        refreshPreview();
        return;
    }
    refreshWithLabel();
}

void ImageAdjustmentController::refreshWithLabel()
{
    showRefreshLabel(true);
    refreshPreview();
    if (hooks_.refreshPresetSelections)
        hooks_.refreshPresetSelections(*this);
    else
        ownRefreshPresetSelections();
    // Shown until the render ends.
    showRefreshLabel(renders_.busy());
}

void ImageAdjustmentController::handleBulkSettingsUpdateForMethod(int method)
{
    _curMethod = method;
    updateAllControlsForMethod(method);
    refreshWithLabel();
    if (hooks_.afterBulkSettingsUpdate)
        hooks_.afterBulkSettingsUpdate(*this, method);
}

void ImageAdjustmentController::updateLightingEffectModeButtons(int level, QObject* sender)
{
    for (size_t i = 0; i < _objSmoothingArr.size(); ++i) {
        NYXButtonCell* b = _objSmoothingArr[i];
        const QSignalBlocker block(b);
        b->setChecked(static_cast<int>(i) == level);
        b->setIsSelectedPreset(static_cast<int>(i) == level);
    }
    if (sender == nullptr)
        return;
    MethodParams block = default_params(kLightingMethod);
    if (const auto it = _settingValuesDico.find(method_key(kLightingMethod)); it != _settingValuesDico.end())
        block = it->second;
    qInfo("updateLightingEffectModeButtons - %1.0f  ->  %d", static_cast<double>(block.slot[kLightingLevelSlot]),
          level);
    block.slot[kLightingLevelSlot] = static_cast<float>(level);
    updateSettingValuesDicoMethod(kLightingMethod, block);
    refreshFromControlChange(false);
}

void ImageAdjustmentController::switchLightingEffectMode(bool sliderMode)
{
    Ui::ImageAdjustment& u = ui();
    {
        const QSignalBlocker b1(u.chkSmoothingLightMode);
        const QSignalBlocker b2(u.btxSmoothingLightMode);
        u.chkSmoothingLightMode->setChecked(!sliderMode);
        u.btxSmoothingLightMode->setChecked(!sliderMode);
    }
    u.btxSmoothingLightMode->setText(sliderMode ? QStringLiteral("Lighting Effects Mode")
                                                : QStringLiteral("Lighting Effects"));
    QFont font(QStringLiteral("Helvetica Neue"), 10);
    if (!QFontDatabase::hasFamily(QStringLiteral("Helvetica Neue"))) {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setPointSize(9);
    }
    u.btxSmoothingLightMode->setFont(font);
    u.sldEnhancerSmoothing->setEnabled(sliderMode);
    u.sldEnhancerSmoothing->setVisible(sliderMode);
    u.txtEnhancerSmoothing->setVisible(sliderMode);
    for (NYXButtonCell* b : _objSmoothingArr) {
        b->setEnabled(!sliderMode);
        b->setVisible(!sliderMode);
    }
}

void ImageAdjustmentController::setSmoothingLightMode(QAbstractButton* sender)
{
    Ui::ImageAdjustment& u = ui();
    const bool state = sender != nullptr && sender->isChecked();
    QAbstractButton* other = sender == u.chkSmoothingLightMode ? static_cast<QAbstractButton*>(u.btxSmoothingLightMode)
                                                               : static_cast<QAbstractButton*>(u.chkSmoothingLightMode);
    {
        const QSignalBlocker block(other);
        other->setChecked(state);
    }
    handleSettingControlChangeFor(
        {kLightingMethod, kLightingModeSlot, ControlType::CheckBox, u.chkSmoothingLightMode, state ? 1.0f : 0.0f});
}

void ImageAdjustmentController::showRefreshLabel(bool show)
{
    QLabel* label = ui_->txtRefresh;
    label->setVisible(show);
    if (show)
        label->repaint();
}

void ImageAdjustmentController::ownDeselectPreset()
{
    ui_->cmbPreset->setCurrentIndex(0);
    _presetsDeselected = true;
}

void ImageAdjustmentController::ownRefreshPresetSelections()
{
    QComboBox* menu = ui_->cmbPreset;
    int index = -1;
    if (_curPresetName && !_curPresetName->empty())
        index = menu->findText(QString::fromStdString(*_curPresetName));
    if (index < 0)
        index = menu->findText(QStringLiteral("none"));
    if (index >= 0)
        menu->setCurrentIndex(index);
}

// --- live preview ----------------------------------------------------------------------

void ImageAdjustmentController::changeBasePreviewSizeTo(int32_t level)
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
    sources_ = std::move(src);
    // The render jobs reduce the copies for this size (changeSize) before
    // their next render; the geometry is the same rule's.
    ++sizeSerial_;
    geometry_ = preview_geometry(level, _origImageDim,
                                 SizeF{static_cast<double>(sources_.width), static_cast<double>(sources_.height)});
    const PreviewGeometry g = geometry_;
    _imageDimsData.width = g.pw;
    _imageDimsData.height = g.ph;
    defaults_.setInteger(kPreviewDefaultSize, level);

    showRefreshLabel(true);
    refreshPreview();
    showRefreshLabel(renders_.busy());

    Ui::ImageAdjustment& u = ui();
    u.previewImage->resize(g.pw, g.ph);
    scrollFloats_ = level < 0;
    adjustScrollPreview();
    u.scrollPreview->verticalScrollBar()->setValue(0);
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
    Ui::ImageAdjustment& u = ui();
    const bool minusOn = _previewSizeLevel > _sizeMinLevel;
    const bool plusOn = _previewSizeLevel < _sizeMaxLevel;
    u.btnZoomMinus->setIcon(zoom_icon(u.btnZoomMinus, false, minusOn));
    u.btnZoomMinus->setProperty("imageName", minusOn ? "ZoomMinusOn" : "ZoomMinusOff");
    u.btnZoomMinus->setEnabled(minusOn);
    u.btnZoomPlus->setIcon(zoom_icon(u.btnZoomPlus, true, plusOn));
    u.btnZoomPlus->setProperty("imageName", plusOn ? "ZoomPlusOn" : "ZoomPlusOff");
    u.btnZoomPlus->setEnabled(plusOn);
}

void ImageAdjustmentController::updateSettingValuesDicoMethod(int method, const MethodParams& params)
{
    _isSameCoreHdrParam = false;
    if (method == 3 && _prevSelectedMethod == 3) {
        std::optional<MethodParams> stored;
        if (const auto it = _settingValuesDico.find(method_key(3)); it != _settingValuesDico.end())
            stored = it->second;
        _isSameCoreHdrParam = checkSameCoreHdrParam(3, stored, params);
    }
    _prevSelectedMethod = method;
    _settingValuesDico[method_key(method)] = params;
    storeBuilt_ = true;
}

void ImageAdjustmentController::refreshPreview()
{
    if (!storeBuilt_ || !loaded_ || !ui_->chkPreview->isChecked())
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
    // Everything the job needs, by value: the main thread goes on changing
    // the store and the controls while it runs.
    struct Request {
        uint64_t sizeSerial = 0;
        PreviewSources sources;
        SizeF origDim;
        int32_t level = 0;
        bool useGhostMask = false;
        int method = 0;
        std::optional<MethodParams> params;
        bool sameCore = false;
        std::optional<int32_t> basePhoto;
    };
    auto request = std::make_shared<Request>();
    request->sizeSerial = sizeSerial_;
    request->sources = sources_;
    request->origDim = _origImageDim;
    request->level = _previewSizeLevel;
    request->useGhostMask = needDeghosting_;
    request->method = _curMethod;
    if (const auto it = _settingValuesDico.find(method_key(_curMethod)); it != _settingValuesDico.end())
        request->params = it->second;
    request->sameCore = _isSameCoreHdrParam;
    request->basePhoto = basePhoto;
    struct Result {
        std::optional<ByteVector> bytes;
        int32_t w = 0, h = 0;
        QImage shown;
    };
    auto result = std::make_shared<Result>();
    std::shared_ptr<RenderState> state = render_;
    const SharedBytes profile = _colorSyncProfileData;
    const PreviewGeometry geometry = geometry_;
    renders_.request(
        [state, request, result, profile, geometry] {
            PreviewRenderer& r = state->renderer;
            if (state->sizeSerial != request->sizeSerial) {
                r.setSources(request->sources);
                r.setOrigImageDim(request->origDim);
                r.changeSize(request->level, request->useGhostMask);
                state->sizeSerial = request->sizeSerial;
            }
            if (request->basePhoto) {
                result->bytes = r.basePhoto(*request->basePhoto);
                result->w = r.geometry().pw;
                result->h = r.geometry().ph;
                result->shown = preview_image(*result->bytes, result->w, result->h, request->sources.spp, {}, geometry);
                return;
            }
            result->bytes = r.render(request->method, request->params, request->sameCore);
            std::tie(result->w, result->h) = r.renderSize(request->method);
            if (result->bytes)
                result->shown =
                    preview_image(*result->bytes, result->w, result->h, request->sources.spp, profile, geometry);
        },
        [this, request, result](bool stale) {
            if (!renders_.busy())
                showRefreshLabel(false);
            // A newer request is on its way: this one is not shown.
            if (stale)
                return;
            if (request->basePhoto) {
                showPrepared(std::move(result->shown));
                return;
            }
            if (!result->bytes)
                return; // the previous preview stays
            ++renderCount_;
            _tonemappedImageData = std::move(*result->bytes);
            _tonemappedW = result->w;
            _tonemappedH = result->h;
            showPrepared(std::move(result->shown));
            emit previewRefreshed();
        });
}

void ImageAdjustmentController::showImage(const ByteVector& bytes, int32_t w, int32_t h, bool withProfile)
{
    showPrepared(preview_image(bytes, w, h, sources_.spp, withProfile ? _colorSyncProfileData : SharedBytes{},
                               geometry_));
}

void ImageAdjustmentController::showPrepared(QImage image)
{
    shownImage_ = std::move(image);
    ui_->previewImage->setPixmap(QPixmap::fromImage(shownImage_));
}

void ImageAdjustmentController::adjustScrollPreview()
{
    Ui::ImageAdjustment& u = ui();
    ScrollPreviewInput in;
    in.initScroll = {static_cast<double>(_initScrollPreviewRect.x()), static_cast<double>(_initScrollPreviewRect.y()),
                     static_cast<double>(_initScrollPreviewRect.width()),
                     static_cast<double>(_initScrollPreviewRect.height())};
    in.initWindow = {static_cast<double>(_initWinRect.width()), static_cast<double>(_initWinRect.height())};
    in.window = {static_cast<double>(window_->width()), static_cast<double>(window_->height())};
    // With the thumbnail column hidden the window may be narrower by its width.
    in.initMinWidth = _initWinMinSize.width() - (u.chkShowThumbnails->isChecked() ? 0 : u.scrollThumbnails->width());
    in.thumbColumnWidth = u.scrollThumbnails->width();
    in.thumbnailsShown = u.chkShowThumbnails->isChecked();
    in.image = {static_cast<double>(u.previewImage->width()), static_cast<double>(u.previewImage->height())};
    const ScrollPreviewLayout layout = tv::adjustScrollPreview(in);
    u.scrollPreview->setGeometry(static_cast<int>(layout.frame.x), static_cast<int>(layout.frame.y),
                                 static_cast<int>(layout.frame.width), static_cast<int>(layout.frame.height));
    u.scrollPreview->raise();
    window_->setMinimumWidth(static_cast<int>(layout.minWidth));
}

} // namespace tv
