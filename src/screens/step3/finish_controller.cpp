#include "screens/step3/finish_controller.h"

#include "app/common/custom_controls.h"
#include "app/common/platform_services.h"
#include "app/common/window_behaviour.h"
#include "app/common/window_style.h"
#include "screens/step3/finish_widgets.h"
#include "screens/step3/finish_zoom.h"
#include "screens/step3/nyx_image_view.h"
#include "ui_Finish.h"

#include <QApplication>
#include <QShortcut>

#include <algorithm>

namespace tv {

void FinishWindow::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    emit userResizedWindow();
}

FinishController::FinishController(QWidget* parent, BackgroundRunner* runner)
    : window_(std::make_unique<FinishWindow>(parent)), ui_(std::make_unique<Ui::Finish>()), savePanel_(*ui_, *window_),
      runner_(runner ? *runner : inlineRunner_), previews_(runner_), scales_(runner_)
{
    ui_->setupUi(window_.get());
    core_.nbProc = std::max(1, read_processor_count(0));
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

void FinishController::setSetName(const std::string& name)
{
    window_->setWindowTitle(set_window_title(loc("Step 3: Finish"), name));
    savePanel_.setSetName(name);
}

NYXImageView* FinishController::imageView() const { return ui_->imvFinalImage; }

int FinishController::runModal()
{
    keep_window_on_screen(window_.get());
    modal_ = true;
    window_->show();
    refitZoom();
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
    refitZoom();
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
    connect(window_.get(), &FinishWindow::userResizedWindow, this, [this] { refitZoom(); });
}

void FinishController::setPointerToZQDoc(ZQHdrImageDocument* doc, std::optional<PreviewCopy> copy)
{
    _zqHdrImageDoc = doc;
    core_.setPointerToZQDoc(doc);
    if (copy)
        core_.usePreviewCopy(std::move(*copy));
    else if (!updateInputImageForProcess(true))
        return;
    // Until the first image reduced to the zoom shows (a job), the area says
    // it is being prepared and the controls that work on the image wait.
    showPreparing(true);
    fitZoom();
    if (!scales_.busy() && imageView()->preparing())
        showPreparing(false); // shown at once, or nothing to show
    populateSaveSizeMenu(true);
    restoreSizeAndRatioOptions();
    // The save panel reads what it needs from the disk now, seconds before
    // the click that opens it.
    savePanel_.prepare(runner_);
}

void FinishController::showPreparing(bool on)
{
    imageView()->setPreparing(on);
    handleActivationControls(!on);
    ui_->txtZoom->setEnabled(!on);
}

void FinishController::restoreSizeAndRatioOptions()
{
    const LastCropAndSavingSizeOptions last = readLastCropAndSavingSizeOptions(*platform().defaults);
    ui_->cmbSaveSize->setCurrentIndex(initialSaveSizeIndex(last.savingSizeType, ui_->cmbSaveSize->count()));
    updateCropFixedRatioTo(last.cropWithRatioOriginalState);
}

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
    // The job below works on the core and the document themselves. The
    // window is disabled meanwhile, so nothing new changes them until done;
    // but a preview pass or a reduction to the zoom still under way adopts
    // its result into them (and reads them) on the main thread when it
    // ends: the job starts once neither runs.
    const FinishSettings settings = finishSettings();
    previews_.whenIdle([this, settings, done = std::move(done)]() mutable {
        scales_.whenIdle(
            [this, settings, done = std::move(done)]() mutable { startFinishingPass(settings, std::move(done)); });
    });
}

void FinishController::startFinishingPass(const FinishSettings& settings, std::function<void(int32_t)> done)
{
    auto result = std::make_shared<int32_t>(0);
    auto job = std::make_shared<FinishPassJob>();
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

// --- output size and save --------------------------------------------------------------

void FinishController::populateSaveSizeMenu(bool reset) { savePanel_.populateSizes(core_.wOrig, core_.hOrig, reset); }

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

} // namespace tv
