#include "screens/step3/finish_controller.h"

#include "app/common/custom_controls.h"
#include "app/common/platform_services.h"
#include "app/common/window_behaviour.h"
#include "app/common/window_style.h"
#include "screens/step3/finish_zoom.h"
#include "screens/step3/nyx_image_view.h"
#include "ui_Finish.h"

#include <QApplication>
#include <QColorSpace>
#include <QFileInfo>
#include <QDir>
#include <QPainter>
#include <QShortcut>
#include <QStandardItemModel>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tv {

namespace {

constexpr const char* kAddApplication = "Add application...";

// A preset popup holds "None", a separator, then the other presets of its
// table: the table entry of a popup index (-1 for the separator or an
// appended item), so that localised titles never need comparing.
int preset_for_popup_index(int index, size_t presetCount)
{
    if (index == 0)
        return 0;
    if (index >= 2 && static_cast<size_t>(index - 1) < presetCount)
        return index - 1;
    return -1;
}

// The popup index of a table entry: the inverse of preset_for_popup_index.
int popup_index_for_preset(int preset) { return preset == 0 ? 0 : preset + 1; }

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

// The w x h image of 8-bit rows of `row` samples (1 or 3 samples a pixel),
// in the colour space of the profile when it has one.
QImage image_of(const Bytes& src, int32_t w, int32_t h, int32_t spp, int32_t row, const SharedBytes& profile)
{
    const size_t need = static_cast<size_t>(h) * static_cast<size_t>(row);
    if (w <= 0 || h <= 0 || need == 0 || src.size() < need || (spp != 3 && spp != 1))
        return {};
    QImage img(w, h, spp == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
    const size_t rowBytes = static_cast<size_t>(w) * static_cast<size_t>(spp);
    for (int y = 0; y < h; ++y)
        std::memcpy(img.scanLine(y), src.data() + static_cast<size_t>(y) * static_cast<size_t>(row), rowBytes);
    if (profile && !profile->empty()) {
        const QColorSpace cs = QColorSpace::fromIccProfile(
            QByteArray(reinterpret_cast<const char*>(profile->data()), static_cast<qsizetype>(profile->size())));
        if (cs.isValid())
            img.setColorSpace(cs);
    }
    return img;
}

} // namespace

void FinishWindow::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    emit userResizedWindow();
}

FinishController::FinishController(QWidget* parent, BackgroundRunner* runner)
    : window_(std::make_unique<FinishWindow>(parent)), ui_(std::make_unique<Ui::Finish>()),
      runner_(runner ? *runner : inlineRunner_), previews_(runner_), scales_(runner_)
{
    ui_->setupUi(window_.get());
    core_.nbProc = std::max(1, read_processor_count(0));
    appFolders_ = desktop_application_folders();
    awakeFromNib();
}

FinishController::~FinishController()
{
    // The window goes after the outlets: its controls must not reach this
    // controller on the way (hiding a shown window ends the zoom field's
    // editing, which would read the outlets already gone).
    for (QObject* control : window_->findChildren<QObject*>())
        control->disconnect(this);
    window_->disconnect(this);
    window_->hide();
    if (_zqHdrImageDoc)
        _zqHdrImageDoc->setHslMap(nullptr);
}

NYXImageView* FinishController::imageView() const { return ui_->imvFinalImage; }

int FinishController::runModal()
{
    keep_window_on_screen(window_.get());
    modal_ = true;
    window_->show();
    adjustScrollPreviewFrame();
    const int r = window_->exec();
    modal_ = false;
    return r;
}

void FinishController::open()
{
    connect(window_.get(), &QDialog::finished, this, [this] { emit backRequested(); });
    window_->setWindowModality(Qt::ApplicationModal);
    keep_window_on_screen(window_.get());
    window_->show();
    adjustScrollPreviewFrame();
    window_->raise();
    window_->activateWindow();
}

void FinishController::awakeFromNib()
{
    applyStyle();
    // Layout memory: the preview's margins in the window.
    const QRect s = ui_->scrollFinalImage->geometry();
    const QSize content = window_->size();
    marginLeft_ = s.x();
    marginRight_ = content.width() - (s.x() + s.width());
    marginTop_ = s.y();
    marginBottom_ = content.height() - (s.y() + s.height());
    // On a screen smaller than the window as laid out, the window opens at
    // the size that fits: the preview area shrinks with it before the fit
    // zoom is found; the left panel follows its layout.
    if (keep_window_on_screen(window_.get())) {
        const QSize area(window_->width() - marginLeft_ - marginRight_, window_->height() - marginTop_ - marginBottom_);
        ui_->scrollFinalImage->resize(area);
        ui_->imvFinalImage->resize(area);
    }
    enter_commits_text_fields(window_.get());

    UserDefaults& defaults = *platform().defaults;
    showContrastOptions(defaults.integerForKey(kShowContrastOptions) == 1);

    auto* contrast = ui_->cmbContrastPreset;
    contrast->clear();
    for (const ContrastPreset& preset : kContrastPresets)
        contrast->addItem(loc(preset.title));
    contrast->insertSeparator(1);
    auto* sharpen = ui_->cmbSharpenPreset;
    sharpen->clear();
    for (const SharpenPreset& preset : kSharpenPresets)
        sharpen->addItem(loc(preset.title));
    sharpen->insertSeparator(1);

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
    ui_->tabTools->hide(); // the idle page is empty: the panel's layout closes up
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
    // The disclosure arrow on the panel's grey, open or closed: checked, a
    // tool button paints its Button colour, which hid the arrow in a light
    // square.
    QPalette ap = ui_->btnContrastOptions->palette();
    ap.setColor(QPalette::Button, panel.backDark);
    ap.setColor(QPalette::ButtonText, panel.frontLight);
    ui_->btnContrastOptions->setPalette(ap);
    ui_->btnContrastOptions->setAutoRaise(true);
    // Push buttons keep their bezel and its own dark title.
    for (QPushButton* b : window_->findChildren<QPushButton*>()) {
        QPalette own = QApplication::palette(b);
        own.setResolveMask(~QPalette::ResolveMask(0)); // every role its own, none inherited
        b->setPalette(own);
    }
    QPalette sp = ui_->scrollFinalImage->palette();
    sp.setColor(QPalette::Window, pal.backDark);
    ui_->scrollFinalImage->setPalette(sp);
    ui_->scrollFinalImage->viewport()->setPalette(sp);
}

void FinishController::connectControls()
{
    Ui::Finish& u = *ui_;
    // The desktop's Save key beside the button: it saves as the button does
    // (and not while the button is disabled).
    auto* saveKey = new QShortcut(QKeySequence::Save, window_.get());
    connect(saveKey, &QShortcut::activated, u.btnSave, &QPushButton::click);
    connect(u.sldZoom, &QSlider::valueChanged, this, [this] { setZoom(); });
    connect(u.txtZoom, &QLineEdit::editingFinished, this, [this] { typeZoom(); });
    connect(u.btnContrastOptions, &QToolButton::clicked, this, [this] { clickContrastOptions(); });
    connect(u.cmbContrastPreset, &QComboBox::activated, this, [this] { chooseContrastPreset(); });
    connect(u.cmbSharpenPreset, &QComboBox::activated, this, [this] { chooseSharpenPreset(); });
    for (int i = 0; i < 4; ++i) {
        ContrastControl& c = controls_[static_cast<size_t>(i)];
        connect(c.slider, &QSlider::valueChanged, this, [this, i](int v) {
            handleSettingControlChangeFor({0, i, FinishControlType::SliderMoving, double(v)});
        });
        connect(c.slider, &QSlider::sliderReleased, this, [this, i] { sliderReleased(i); });
        connect(&c.release, &QTimer::timeout, this, [this, i] { sliderReleased(i); });
        connect(c.field, &QLineEdit::editingFinished, this, [this, i] {
            const ContrastControl& cc = controls_[static_cast<size_t>(i)];
            handleSettingControlChangeFor({0, i, FinishControlType::DisplayedText, double(cc.field->text().toInt())});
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
    connect(u.tabTools, &QStackedWidget::currentChanged, this,
            [this](int page) { ui_->tabTools->setVisible(page != 0); });
    connect(window_.get(), &FinishWindow::userResizedWindow, this, [this] { adjustScrollPreviewFrame(); });
}

void FinishController::setPointerToZQDoc(ZQHdrImageDocument* doc, std::optional<PreviewCopy> copy)
{
    _zqHdrImageDoc = doc;
    core_.setPointerToZQDoc(doc);
    if (copy)
        core_.usePreviewCopy(std::move(*copy));
    else if (!updateInputImageForProcess(true))
        return;
    fitZoom();
    populateSaveSizeMenu(true);
    restoreSizeAndRatioOptions();
}

void FinishController::restoreSizeAndRatioOptions()
{
    const LastCropAndSavingSizeOptions last = readLastCropAndSavingSizeOptions(*platform().defaults);
    ui_->cmbSaveSize->setCurrentIndex(initialSaveSizeIndex(last.savingSizeType, ui_->cmbSaveSize->count()));
    updateCropFixedRatioTo(last.cropWithRatioOriginalState);
}

// --- zoom ---------------------------------------------------------------------

void FinishController::fitZoom()
{
    QScrollArea* scroll = ui_->scrollFinalImage;
    const QSize view = ui_->imvFinalImage->size();
    const FitZoom fit =
        fit_zoom(scroll->width(), scroll->height(), view.width(), view.height(), core_.wOrig, core_.hOrig);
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
    if (core_.wOrig <= 0 || core_.hOrig <= 0)
        return;
    const ZoomSize shown = displayed_size(_zoom, core_.wOrig, core_.hOrig);
    NYXImageView* view = ui_->imvFinalImage;
    view->resize(shown.width, shown.height);
    adjustScrollPreviewFrame();
    const SharedBytes src = shownBytes();
    if (!src)
        return;
    // The image of a 24 MP preview and its smooth reduction take about a
    // second on the main thread (0.4 to 0.8 s for the image alone,
    // measured): a job, on the shown bytes it co-owns, the newest zoom
    // winning.
    auto scaled = std::make_shared<QImage>();
    const int32_t w = core_.wOrig, h = core_.hOrig, spp = core_.spp, row = core_.rowStride;
    const SharedBytes profile = profileData();
    scales_.request(
        [src, w, h, spp, row, profile, scaled, shown] {
            const QImage full = image_of(*src, w, h, spp, row, profile);
            if (full.isNull())
                return;
            *scaled = full.scaled(shown.width, shown.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (scaled->colorSpace().isValid() && scaled->colorSpace() != QColorSpace(QColorSpace::SRgb))
                scaled->convertToColorSpace(QColorSpace(QColorSpace::SRgb));
        },
        [this, scaled](bool stale) {
            if (!stale && !scaled->isNull())
                ui_->imvFinalImage->setImage(std::move(*scaled));
        });
}

SharedBytes FinishController::shownBytes() const
{
    const size_t need = static_cast<size_t>(core_.hOrig) * static_cast<size_t>(core_.rowStride);
    if (core_.previewImageData.size() == need)
        return core_.previewImageData.shared();
    if (core_.inputImageForProcess.size() >= need)
        return core_.inputImageForProcess.shared();
    return {};
}

SharedBytes FinishController::profileData() const
{
    if (!_zqHdrImageDoc)
        return {};
    const auto& meta = _zqHdrImageDoc->getMetadataDico();
    const auto it = meta.find(kColorSyncProfileData);
    return it != meta.end() ? it->second : SharedBytes{};
}

QImage FinishController::previewImage() const
{
    const SharedBytes src = shownBytes();
    return src ? image_of(*src, core_.wOrig, core_.hOrig, core_.spp, core_.rowStride, profileData()) : QImage();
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
    // The panel's layout moves the tools up or down.
    ui_->boxContrastSettings->setVisible(show);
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
    core_.needRefreshImage = false;
    const int preset = preset_for_popup_index(ui_->cmbContrastPreset->currentIndex(), kContrastPresets.size());
    if (preset >= 0) {
        const ContrastSliders& v = kContrastPresets[static_cast<size_t>(preset)].values;
        const float values[4] = {v.shadows, v.darks, v.lights, v.highlights};
        for (int p = 0; p < 4; ++p)
            handleSettingControlChangeFor({0, p, FinishControlType::ControlUpdate, double(values[p])});
        core_.needRefreshImage = true;
        refreshImage(false);
    }
}

void FinishController::chooseSharpenPreset()
{
    core_.needRefreshImage = false;
    if (preset_for_popup_index(ui_->cmbSharpenPreset->currentIndex(), kSharpenPresets.size()) >= 0) {
        core_.needRefreshImage = true;
        refreshImage(false);
    }
}

void FinishController::resetContrast()
{
    core_.needRefreshImage = false;
    resetProcess(0);
    core_.needRefreshImage = true;
    ui_->cmbContrastPreset->setCurrentIndex(0);
}

void FinishController::resetProcess(int process)
{
    if (process != 0) {
        std::fprintf(stderr, "nothing for key: Process%d\n", process);
        return;
    }
    for (int p = 0; p < 4; ++p)
        handleSettingControlChangeFor({process, p, FinishControlType::ControlUpdate, 0.0});
}

void FinishController::handleSettingControlChangeFor(const FinishControlChange& info)
{
    if (info.processType != 0 || info.paramIndex < 0 || info.paramIndex > 3) {
        std::fprintf(stderr, "nothing for key: Param%d\n", info.paramIndex);
        return;
    }
    ContrastControl& c = controls_[static_cast<size_t>(info.paramIndex)];
    switch (info.controlType) {
    case FinishControlType::SliderMoving:
        c.field->setText(QString::number(static_cast<int>(info.value)));
        // A mouse drag is finished by the slider's release; a key or wheel
        // step by a release scheduled after it (restarted by the next step).
        if (!c.slider->isSliderDown())
            c.release.start();
        break;
    case FinishControlType::SliderStopped:
        core_.needRefreshImage = true;
        refreshImage(false);
        break;
    case FinishControlType::DisplayedText: {
        const double v = std::clamp(info.value, double(c.slider->minimum()), double(c.slider->maximum()));
        updateControlFromSettingValue(v, info);
        core_.needRefreshImage = true;
        refreshImage(false);
        break;
    }
    case FinishControlType::SliderDoubleClicked:
        updateControlFromSettingValue(info.value, info);
        core_.needRefreshImage = true;
        refreshImage(false);
        break;
    case FinishControlType::ControlUpdate:
        updateControlFromSettingValue(info.value, info);
        break;
    }
}

void FinishController::updateControlFromSettingValue(double value, const FinishControlChange& info)
{
    ContrastControl& c = controls_[static_cast<size_t>(info.paramIndex)];
    const QSignalBlocker block(c.slider);
    c.slider->setValue(static_cast<int>(value));
    c.field->setText(QString::number(static_cast<int>(value)));
}

void FinishController::sliderReleased(int paramIndex)
{
    controls_[static_cast<size_t>(paramIndex)].release.stop();
    handleSettingControlChangeFor({0, paramIndex, FinishControlType::SliderStopped,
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

std::optional<FinishControlChange> FinishController::getIDforControl(const ZQSlider* slider) const
{
    for (int i = 0; i < 4; ++i)
        if (controls_[static_cast<size_t>(i)].slider == slider)
            return FinishControlChange{0, i, FinishControlType::SliderDoubleClicked, 0.0};
    return std::nullopt;
}

void FinishController::clickCancelAndBackToStep2() { window_->done(0); }

// --- the finishing pass --------------------------------------------------------------

bool FinishController::updateInputImageForProcess(bool) { return core_.updateInputImageForProcess(); }

bool FinishController::hasUsedSharpenOrContrast() const
{
    return tv::hasUsedSharpenOrContrast(ui_->cmbSharpenPreset->currentIndex(), ui_->cmbContrastPreset->currentIndex(),
                                        finishSettings().contrast);
}

FinishSettings FinishController::finishSettings() const
{
    FinishSettings s;
    const auto v = contrastValues();
    s.contrast = {float(v[0]), float(v[1]), float(v[2]), float(v[3])};
    const int preset = preset_for_popup_index(ui_->cmbSharpenPreset->currentIndex(), kSharpenPresets.size());
    s.sharpen = kSharpenPresets[static_cast<size_t>(std::max(preset, 0))].params;
    return s;
}

int32_t FinishController::refreshImage(bool fullRes)
{
    if (fullRes)
        return core_.refreshImage(true, finishSettings());
    // The job finishes its own copy of the preview, made here.
    auto job = std::make_shared<FinishPassJob>();
    const int32_t ready = core_.preparePass(false, finishSettings(), job.get());
    if (ready != 1) {
        // Nothing to run, or refused: the popup still names what the
        // sliders hold.
        markContrastPopup();
        return ready;
    }
    const uint64_t layout = layoutSerial_;
    // With the passes run at once the result is known on return; on a
    // worker the pass is under way (1).
    auto answer = std::make_shared<int32_t>(1);
    previews_.request([job] { job->run(); },
                      [this, job, layout, answer](bool stale) {
                          // A newer request, or a crop since: not shown.
                          if (stale || layout != layoutSerial_)
                              return;
                          const int32_t r = core_.adoptPass(*job);
                          *answer = r;
                          ++previewPasses_;
                          if (r > 0)
                              zoomImage();
                          // The popup names what the sliders hold, whatever
                          // ran the pass.
                          markContrastPopup();
                          emit previewRefreshed();
                      });
    return *answer;
}

void FinishController::finishFullResolution(std::function<void(int32_t)> done)
{
    // The window is disabled meanwhile: nothing else changes the core or
    // the document until done.
    auto result = std::make_shared<int32_t>(0);
    auto job = std::make_shared<FinishPassJob>();
    const FinishSettings settings = finishSettings();
    FinishControllerCore* core = &core_;
    runner_.run(
        [core, settings, job, result] {
            // A crop applied to the preview goes to the full-size image first.
            if (core->isCropped)
                core->cropFullRes();
            *result = core->preparePass(true, settings, job.get());
            if (*result == 1)
                job->run();
        },
        [this, job, result, done = std::move(done)] {
            const int32_t r = *result == 1 ? core_.adoptPass(*job) : *result;
            done(r);
        });
}

void FinishController::markContrastPopup()
{
    // The popup names what the sliders hold, whatever ran the pass (a preset
    // of either popup, a slider, a typed value, a double click, a crop).
    auto* combo = ui_->cmbContrastPreset;
    const QString custom = loc(kCustomContrastTitle);
    const int last = combo->count() - 1;
    const bool hasCustom = last >= 0 && combo->itemText(last) == custom;
    const int preset = contrastPresetHeldBy(finishSettings().contrast);
    if (preset >= 0) {
        if (hasCustom)
            combo->removeItem(last);
        combo->setCurrentIndex(popup_index_for_preset(preset));
        return;
    }
    if (!hasCustom)
        combo->addItem(custom);
    const int i = combo->count() - 1;
    combo->setCurrentIndex(i);
    if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
        model->item(i)->setEnabled(false);
}

// --- crop ------------------------------------------------------------------------------

void FinishController::clickToolCrop()
{
    ui_->btnToolCrop->setChecked(true);
    ui_->btnToolCrop->setIcon(crop_tool_icon(true));
    // The contrast options close before the crop page opens: with both
    // open at once the panel's layout would grow the window for a moment,
    // and a window never shrinks back by itself.
    showContrastOptions(false);
    ui_->tabTools->setCurrentIndex(1);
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
    v->dropCropRect();
    _prevAreaType = 0;
    ui_->btnCropApply->setEnabled(false);
    ui_->tabTools->setCurrentIndex(0);
    handleActivationControls(true);
}

void FinishController::cropRectangleDrawn(CropRect cropRectPath)
{
    _cropRectPath = cropRectPath;
    ui_->btnCropApply->setEnabled(true);
}

void FinishController::mouseMoved(CropPoint point)
{
    if (!_cropRectPath)
        return;
    NYXImageView* v = ui_->imvFinalImage;
    const int32_t code = cropAreaTypeAt(*_cropRectPath, point, v->width(), v->height());
    v->setAreaType(code);
    _prevAreaType = code;
}

void FinishController::setCropFixedRatio() { updateCropFixedRatioTo(ui_->chkCropFixedRatio->isChecked()); }

void FinishController::updateCropFixedRatioTo(bool on)
{
    ui_->chkCropFixedRatio->setChecked(on);
    ui_->imvFinalImage->setCropRatio(cropRatioFor(on, core_.wInit, core_.hInit));
}

void FinishController::clickCropApply()
{
    cropImage(false);
    resetCrop();
    handleActivationUndoCrop(true);
}

void FinishController::cropImage(bool fullRes)
{
    if (fullRes) {
        core_.cropFullRes();
        return;
    }
    if (!_cropRectPath)
        return;
    const CropRectPixels rect =
        cropRectInImage(*_cropRectPath, ui_->imvFinalImage->height(), _zoom, core_.wOrig, core_.hOrig);
    // A refused crop (a side below 5 pixels) still counts as applied: Undo
    // is offered, and the save's own test skips the full-resolution crop.
    ++layoutSerial_;
    if (core_.cropPreview(rect) <= 0)
        return;
    populateSaveSizeMenu(false);
    if (hasUsedSharpenOrContrast()) {
        refreshImage(false);
        return;
    }
    // Shown as it is, refitted to the view's frame.
    core_.previewImageData = core_.inputImageForProcess;
    const QSize frame = ui_->imvFinalImage->size();
    const float fit = core_.wOrig > core_.hOrig ? static_cast<float>(frame.width()) / static_cast<float>(core_.wOrig)
                                                : static_cast<float>(frame.height()) / static_cast<float>(core_.hOrig);
    zoomTo(std::min(fit, 1.0f)); // never enlarged, as when the window opened
}

void FinishController::clickCropUndo()
{
    if (core_.isCropped)
        ++layoutSerial_;
    if (!core_.isCropped || !core_.undoCrop())
        return;
    populateSaveSizeMenu(false);
    zoomTo(_initialZoom);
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
    saveSizes_ = tv::populateSaveSizeMenu(core_.wOrig, core_.hOrig);
    for (const auto& item : saveSizes_)
        combo->addItem(qs(saveSizeTitle(localized_string(item.label), item.width, item.height)));
    if (!reset && previous >= 0 && previous < combo->count())
        combo->setCurrentIndex(previous);
    else
        combo->setCurrentIndex(0);
}

std::optional<SaveSizeInfo> FinishController::sizeForSaving() const
{
    return tv::sizeForSaving(saveSizes_, ui_->cmbSaveSize->currentIndex());
}

std::pair<int32_t, int32_t> FinishController::fullSizeForSaving() const { return {core_.wOrig, core_.hOrig}; }

void FinishController::clickSave()
{
    // Run modally (tests), the crop is applied at full resolution here; the
    // workflow has finishFullResolution apply it on its worker.
    if (modal_ && core_.isCropped)
        cropImage(true);
    writeLastCropAndSavingSizeOptions(*platform().defaults, ui_->chkCropFixedRatio->isChecked(),
                                      ui_->cmbSaveSize->currentIndex());
    if (modal_)
        window_->done(1);
    else
        emit saveRequested();
}

std::optional<std::string> FinishController::pathToSave(const std::string& proposedPath)
{
    const std::vector<std::string> formats(kSaveFormatTitles.begin(), kSaveFormatTitles.end());
    const int defaultIndex = defaultSaveFormatIndex(platform().defaults->integerForKey(kLastSaveFormat));
    int chosen = defaultIndex;
    const auto typed = showSavePanelForPath(proposedPath, formats, defaultIndex, &chosen);
    if (!typed)
        return std::nullopt;
    const std::string path = savePathWithExtension(*typed, chosen);
    const QFileInfo file(qs(path));
    if (file.exists() && !file.isDir()) {
        Alert a;
        a.title = replaceFileTitle(path);
        a.message = replaceFileMessage(path);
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
    request.proposedName = saveNameWithoutFolderOrExtension(proposedPath);
    // The formats are the panel's file types.
    for (const auto& f : saveFormats) {
        std::string extension = extensionForFormatTitle(f);
        if (!extension.empty())
            extension.erase(0, 1); // the dot
        request.fileTypes.push_back({f, extension});
    }
    request.selectedFileType = indexDefaultFormat;
    const auto answer = platform().savePanel->run(window_.get(), request, u.accessorySaveView);
    if (!answer)
        return std::nullopt;
    if (indexSelectedFormat) {
        const int filtered = std::clamp(answer->fileType.value_or(indexDefaultFormat), 0,
                                        static_cast<int>(saveFormats.size()) - 1);
        *indexSelectedFormat = saveFormatForTypedPath(answer->path, filtered);
    }
    _openInAppPath.clear();
    // Items: the listed entries, "Add application...", the added ones.
    const int item = u.cmbApp->currentIndex();
    const int app = item < addItemIndex_ ? item : item - 1;
    if (u.chkOpenSaved->isChecked() && item != addItemIndex_ && app >= 0 && app < static_cast<int>(_appPaths.size()))
        _openInAppPath = _appPaths[static_cast<size_t>(app)];
    return answer->path;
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
