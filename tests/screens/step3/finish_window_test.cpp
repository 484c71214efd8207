// The Step 3 window offscreen: opening with the set's image, zoom, contrast
// and sharpening driving the preview pass, the crop tool with the mouse, the
// output size and the save panel with its accessory (recording doubles for
// the panel, alerts and the defaults).
#include "screens/step3/finish_controller.h"
#include "screens/step3/nyx_image_view.h"
#include "app/common/custom_controls.h"
#include "app/common/platform_services.h"
#include "ui_Finish.h"

#include "kit/event_wait.h"
#include "kit/scratch_dir.h"
#include "step3_test_support.h"
#include "stepped_runner.h"

#include <QApplication>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <set>

using namespace tv;

namespace {

// Answers every alert with one button and keeps them.
class AnsweringAlertSink : public AlertSink {
public:
    explicit AnsweringAlertSink(int answer) : answer_(answer), previous_(set_alert_sink(this)) {}
    ~AnsweringAlertSink() override { set_alert_sink(previous_); }
    int showAlert(const Alert& a) override
    {
        alerts.push_back(a);
        return answer_;
    }
    std::vector<Alert> alerts;

private:
    int answer_;
    AlertSink* previous_;
};

// A 16-bit RGB final image with detail: a diagonal ramp with a bright
// square, so contrast and sharpening both change it.
void fill_document(ZQHdrImageDocument& doc, int w, int h)
{
    tvtest::set_final_image16(doc, w, h, [w, h](int x, int y, int c) {
        const bool square = x > w / 3 && x < w / 2 && y > h / 3 && y < h / 2;
        const int base = square ? 60000 : (x + y) * 50000 / (w + h) + 5000;
        return static_cast<uint16_t>(base - c * 2000);
    });
}

using tvtest::drag;

MemoryUserDefaults& defaults() { return static_cast<MemoryUserDefaults&>(*platform().defaults); }
RecordingSavePanel& savePanel() { return static_cast<RecordingSavePanel&>(*platform().savePanel); }

struct FinishFixture : ::testing::Test {
    void SetUp() override
    {
        for (const char* k : {kShowContrastOptions, kLastSaveFormat, kLastSaveDirectory, kAppForOpeningSavedImage,
                              kCheckOpenSavedImage})
            defaults().removeKey(k);
        set_dictionary(defaults(), kLastCropAndSavingSizeOptions, {});
        savePanel() = RecordingSavePanel{};
        fill_document(doc, 1200, 800);
        open();
    }
    void open()
    {
        ctrl = std::make_unique<FinishController>();
        ctrl->setApplicationFolders({});
        ctrl->setPointerToZQDoc(&doc);
        ctrl->window()->show();
    }
    Ui::Finish& ui() { return ctrl->ui(); }
    std::vector<std::string> comboItems(QComboBox* c)
    {
        std::vector<std::string> out;
        for (int i = 0; i < c->count(); ++i)
            out.push_back(c->itemText(i).toStdString());
        return out;
    }

    ZQHdrImageDocument doc;
    std::unique_ptr<FinishController> ctrl;
};

} // namespace

TEST_F(FinishFixture, OpensWithThePreviewCopyAtTheFitZoom)
{
    // The preview copy is the high byte of every sample.
    const Bytes* copy = &ctrl->core().inputImageForProcess.bytes();
    ASSERT_EQ(copy->size(), 1200u * 800 * 3);
    const auto* px = reinterpret_cast<const uint16_t*>(doc.getFinalImageFullRes()->data());
    for (size_t i : {size_t(0), size_t(12345), copy->size() - 1})
        EXPECT_EQ((*copy)[i], px[i] >> 8);
    // 1200 x 800 in a 870 x 740 scroll view: fit by width.
    EXPECT_FLOAT_EQ(ctrl->zoom(), 870.0f / 1200.0f);
    EXPECT_EQ(ui().txtZoom->text(), "72%");
    EXPECT_EQ(ctrl->imageView()->size(), QSize(870, 580));
    EXPECT_EQ(ctrl->imageView()->image().size(), QSize(870, 580));
    EXPECT_EQ(ui().scrollFinalImage->size(), QSize(870, 580));
    EXPECT_EQ(comboItems(ui().cmbContrastPreset),
              (std::vector<std::string>{"None", "", "Very Mild Contrast", "Mild Contrast", "Medium Contrast",
                                        "Strong Contrast", "Extreme Contrast"}));
    EXPECT_EQ(comboItems(ui().cmbSharpenPreset),
              (std::vector<std::string>{"None", "", "Mild Sharpening", "Medium Sharpening", "Strong Sharpening"}));
    EXPECT_FALSE(ui().boxContrastSettings->isVisible()); // ShowContrastOptions absent
    EXPECT_EQ(ctrl->previewPassCount(), 0);
    EXPECT_TRUE(ui().chkCropFixedRatio->isChecked()); // no stored option: on
}

TEST_F(FinishFixture, ZoomTypedClampedAndDoubleClickReturnsToFit)
{
    // Typed 10 % with a fit of 72.5 %: the minimum 54.375 truncated.
    ui().txtZoom->setText("10");
    ctrl->typeZoom();
    EXPECT_EQ(ui().txtZoom->text(), "54%");
    EXPECT_EQ(ctrl->imageView()->width(), 648); // (int)(0.54 x 1200)
    // 200 %: the slider's maximum, and never above 100 % on screen.
    ui().txtZoom->setText("200");
    ctrl->typeZoom();
    EXPECT_EQ(ctrl->imageView()->size(), QSize(1200, 800));
    // Contrast values stay when the zoom slider is double-clicked.
    ctrl->handleSettingControlChangeFor({0, 3, FinishControlType::DisplayedText, 40});
    const int passes = ctrl->previewPassCount();
    QTest::mouseDClick(ui().sldZoom, Qt::LeftButton);
    EXPECT_FLOAT_EQ(ctrl->zoom(), ctrl->initialZoom());
    EXPECT_EQ(ui().txtZoom->text(), "72%");
    EXPECT_EQ(ui().sldContrastHighlights->value(), 40);
    EXPECT_EQ(ctrl->previewPassCount(), passes);
}

// The zoom follows the window. At its minimum (610 wide: a preview area of
// 610 - 290 - 20 = 300 points) the whole 1200 x 800 image shows at 25 %,
// not at the opening 72 % cut between scroll bars; grown back, the user's
// zoom returns, and a larger window never enlarges the image past it. A
// zoom the user chose past the fit stays, scrolled, whatever the size; the
// slider's double click returns to the fit as far as the window shows it.
TEST_F(FinishFixture, TheZoomRefitsAsTheWindowShrinksAndReturnsAsItGrows)
{
    QWidget* w = ctrl->window();
    const QSize laidOut = w->size();
    const float opened = ctrl->zoom();
    ASSERT_FLOAT_EQ(opened, 0.725f);
    const auto resize = [w](QSize size) {
        w->resize(size);
        QApplication::processEvents();
    };
    // The image view whole in the scroll view, the scroll view in the window.
    const auto whole = [this] {
        const QRect scroll = ui().scrollFinalImage->geometry();
        return scroll.size() == ctrl->imageView()->size() && QRect(QPoint(0, 0), ctrl->window()->size()).contains(scroll);
    };
    struct Step {
        const char* name;
        QSize size; // empty: the window's minimum
        float zoom;
        QSize view;
        bool whole;
    };
    const auto walk = [&](std::initializer_list<Step> steps) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            resize(step.size.isEmpty() ? QSize(1, 1) : step.size);
            EXPECT_FLOAT_EQ(ctrl->zoom(), step.zoom);
            const QSize view = ctrl->imageView()->size();
            EXPECT_EQ(view, step.view) << view.width() << " x " << view.height();
            EXPECT_EQ(whole(), step.whole) << ui().scrollFinalImage->width() << " x " << ui().scrollFinalImage->height();
            // The field and the slider show the zoom shown.
            EXPECT_EQ(ui().txtZoom->text().toStdString(), std::to_string(static_cast<int>(step.zoom * 100.0f)) + "%");
            EXPECT_EQ(static_cast<int>(ui().sldZoom->floatValue()), static_cast<int>(step.zoom * 100.0f));
        }
    };
    walk({{"the minimum", {}, 0.25f, {300, 200}, true},
          {"back as laid out", laidOut, opened, {870, 580}, true},
          {"larger", {1500, 1000}, opened, {870, 580}, true}});
    EXPECT_EQ(w->minimumSize().width(), 610);

    // 100 % typed at the minimum: scrolled, and kept.
    resize({1, 1});
    ui().txtZoom->setText("100");
    ctrl->typeZoom();
    walk({{"laid out at 100 %", laidOut, 1.0f, {1200, 800}, false}, {"the minimum at 100 %", {}, 1.0f, {1200, 800}, false}});

    // The double click: the fit, as far as this window shows it.
    QTest::mouseDClick(ui().sldZoom, Qt::LeftButton);
    EXPECT_FLOAT_EQ(ctrl->zoom(), 0.25f);
    walk({{"laid out after the double click", laidOut, opened, {870, 580}, true}});
}

// In crop mode the window refits too, and a rectangle drawn before the
// resize covers the same pixels after it.
TEST_F(FinishFixture, ARectangleDrawnBeforeAResizeCropsTheSamePixels)
{
    ctrl->clickToolCrop();
    ui().chkCropFixedRatio->setChecked(false);
    ctrl->setCropFixedRatio();
    NYXImageView* view = ctrl->imageView();
    drag(view, {100, 100}, {400, 300});
    ctrl->window()->resize(1, 1);
    QApplication::processEvents();
    EXPECT_FLOAT_EQ(ctrl->zoom(), 0.25f);
    EXPECT_EQ(view->size(), QSize(300, 200));
    ctrl->clickCropApply();
    // As drawn at 72.5 % (CropDragApplyUndoAndTheFullResolutionCrop).
    EXPECT_EQ(ctrl->core().rectAppliedCrop, (CropRectPixels{138, 138, 414, 276}));
}

TEST_F(FinishFixture, ContrastDoubleClickResetsItAtAnyZoom)
{
    // The zoom slider does not show the fit exactly (a typed zoom); the
    // double click on a contrast slider still resets that slider, its field
    // and the image, and leaves the zoom alone.
    ctrl->showContrastOptions(true);
    ui().txtZoom->setText("60");
    ctrl->typeZoom();
    ctrl->handleSettingControlChangeFor({0, 0, FinishControlType::DisplayedText, -30});
    const int passes = ctrl->previewPassCount();
    QTest::mouseDClick(ui().sldContrastShadows, Qt::LeftButton);
    EXPECT_EQ(ui().sldContrastShadows->value(), 0);
    EXPECT_EQ(ui().txtContrastShadows->text(), "0");
    EXPECT_EQ(ctrl->previewPassCount(), passes + 1);
    EXPECT_FLOAT_EQ(ctrl->zoom(), 0.6f);
    EXPECT_EQ(ctrl->contrastValues(), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST_F(FinishFixture, SliderDragRefreshesOnceAfterRelease)
{
    ctrl->showContrastOptions(true);
    NYXSlider* s = ui().sldContrastLights;
    s->setSliderDown(true);
    for (int v : {5, 10, 20})
        s->setValue(v);
    EXPECT_EQ(ui().txtContrastLights->text(), "20");
    QCoreApplication::processEvents();
    EXPECT_EQ(ctrl->previewPassCount(), 0);
    s->setSliderDown(false); // the release
    EXPECT_EQ(ctrl->previewPassCount(), 1);
    // Typing past the end: slider, field and image at the maximum.
    ui().txtContrastLights->setText("250");
    emit ui().txtContrastLights->editingFinished();
    EXPECT_EQ(s->value(), 100);
    EXPECT_EQ(ui().txtContrastLights->text(), "100");
    EXPECT_EQ(ctrl->previewPassCount(), 2);
    // A key step: one pass once the event loop comes back.
    s->setValue(99);
    s->setValue(98);
    EXPECT_EQ(ctrl->previewPassCount(), 2);
    EXPECT_TRUE(tvkit::eventually_eq([&] { return ctrl->previewPassCount(); }, 3));
}

TEST_F(FinishFixture, PresetSetsTheSlidersWithOnePassThenCustom)
{
    QComboBox* c = ui().cmbContrastPreset;
    const QImage before = ctrl->imageView()->image();
    c->setCurrentIndex(c->findText("Mild Contrast"));
    ctrl->chooseContrastPreset();
    EXPECT_EQ(ctrl->contrastValues(), (std::array<int, 4>{-25, 0, 0, 15}));
    EXPECT_EQ(ui().txtContrastShadows->text(), "-25");
    EXPECT_EQ(ctrl->previewPassCount(), 1);
    EXPECT_EQ(c->currentText(), "Mild Contrast");
    // The preview is the finished copy: darker shadows, brighter lights.
    const Bytes& in = ctrl->core().inputImageForProcess;
    const Bytes& shown = ctrl->core().previewImageData;
    ASSERT_EQ(shown.size(), in.size());
    const size_t dark = (10 * 1200 + 10) * 3, light = (790 * 1200 + 1190) * 3;
    EXPECT_LT(shown[dark], in[dark]);
    EXPECT_GT(shown[light], in[light]);
    EXPECT_NE(ctrl->imageView()->image(), before); // and the view shows it
    // Sharpening on top changes the edge of the bright square only.
    const Bytes contrastOnly = shown;
    QComboBox* sh = ui().cmbSharpenPreset;
    sh->setCurrentIndex(sh->findText("Strong Sharpening"));
    ctrl->chooseSharpenPreset();
    EXPECT_EQ(ctrl->previewPassCount(), 2);
    const Bytes& sharpened = ctrl->core().previewImageData;
    const size_t edge = (300 * 1200 + 401) * 3, flat = (700 * 1200 + 100) * 3;
    EXPECT_NE(sharpened[edge], contrastOnly[edge]);
    EXPECT_EQ(sharpened[flat], contrastOnly[flat]);
    EXPECT_EQ(c->currentText(), "Mild Contrast");
    // A slider move afterwards: the disabled "Custom" item.
    ctrl->handleSettingControlChangeFor({0, 1, FinishControlType::DisplayedText, 10});
    EXPECT_EQ(c->currentText(), "Custom");
    auto* model = qobject_cast<QStandardItemModel*>(c->model());
    ASSERT_TRUE(model);
    EXPECT_FALSE(model->item(c->currentIndex())->isEnabled());
    // A preset again takes "Custom" away.
    c->setCurrentIndex(c->findText("Strong Contrast"));
    ctrl->chooseContrastPreset();
    EXPECT_EQ(c->findText("Custom"), -1);
    EXPECT_EQ(ctrl->contrastValues(), (std::array<int, 4>{-75, 0, 0, 25}));
}

TEST_F(FinishFixture, ContrastPopupNamesWhatTheSlidersHoldAndTheSaveFollowsThem)
{
    QComboBox* c = ui().cmbContrastPreset;
    c->setCurrentIndex(c->findText("Extreme Contrast"));
    ctrl->chooseContrastPreset();
    ctrl->handleSettingControlChangeFor({0, 1, FinishControlType::DisplayedText, -20});
    EXPECT_EQ(c->currentText(), "Custom");
    // A sharpening preset leaves the contrast sliders as they are, and so the
    // popup keeps saying "Custom".
    QComboBox* sh = ui().cmbSharpenPreset;
    sh->setCurrentIndex(sh->findText("Mild Sharpening"));
    ctrl->chooseSharpenPreset();
    EXPECT_EQ(ctrl->contrastValues(), (std::array<int, 4>{-100, -20, 50, 75}));
    EXPECT_EQ(c->currentText(), "Custom");
    // Sliders back on a preset's values name that preset; all at 0, "None".
    ctrl->handleSettingControlChangeFor({0, 1, FinishControlType::DisplayedText, -50});
    EXPECT_EQ(c->currentText(), "Extreme Contrast");
    EXPECT_EQ(c->findText("Custom"), -1);
    for (int p = 0; p < 4; ++p)
        ctrl->handleSettingControlChangeFor({0, p, FinishControlType::SliderDoubleClicked, 0});
    EXPECT_EQ(c->currentText(), "None");
    ctrl->handleSettingControlChangeFor({0, 3, FinishControlType::DisplayedText, 40});
    EXPECT_EQ(c->currentText(), "Custom");

    // The saved pixels are those of the sliders shown: the full-resolution
    // pass equals a run of the sliders' values on a copy of the image (after
    // a preview pass, which leaves the colour map both passes use).
    ZQHdrImageDocument copy;
    fill_document(copy, 1200, 800);
    FinishControllerCore reference;
    reference.setPointerToZQDoc(&copy);
    ASSERT_TRUE(reference.updateInputImageForProcess());
    reference.needRefreshImage = true;
    const FinishSettings shown{{0.0f, 0.0f, 0.0f, 40.0f}, kSharpenPresets[1].params};
    ASSERT_GT(reference.refreshImage(false, shown), 0);
    ASSERT_GT(reference.refreshImage(true, shown), 0);
    ASSERT_GT(ctrl->refreshImage(true), 0);
    ASSERT_TRUE(doc.getFinalImageFullRes() && copy.getFinalImageFullRes());
    EXPECT_TRUE(*doc.getFinalImageFullRes() == *copy.getFinalImageFullRes());
}

TEST_F(FinishFixture, CropDragApplyUndoAndTheFullResolutionCrop)
{
    ctrl->clickToolCrop();
    ui().chkCropFixedRatio->setChecked(false);
    ctrl->setCropFixedRatio();
    EXPECT_FALSE(ui().sldZoom->isEnabled());
    EXPECT_EQ(ui().tabTools->currentIndex(), 1);
    NYXImageView* view = ctrl->imageView();
    ASSERT_EQ(view->size(), QSize(870, 580));
    QSignalSpy drawn(view, &NYXImageView::cropRectangleDrawn);
    drag(view, {100, 100}, {400, 300});
    ASSERT_EQ(drawn.count(), 1);
    // Bottom-left view coordinates: the rectangle the mouse left.
    EXPECT_EQ(drawn.at(0).at(0).value<CropRect>(), (CropRect{100, 280, 300, 200}));
    EXPECT_TRUE(ui().btnCropApply->isEnabled());

    // Inside the rectangle the hand moves it; outside a new one is drawn.
    QTest::mouseMove(view, {250, 200});
    EXPECT_EQ(view->areaType(), 20);
    EXPECT_EQ(view->cursor().shape(), Qt::OpenHandCursor);

    ctrl->clickCropApply();
    // At 870 / 1200 a 300 x 200 point rectangle 100 points from the left
    // and top is 414 x 276 pixels from (138, 138).
    EXPECT_EQ(ctrl->core().rectAppliedCrop, (CropRectPixels{138, 138, 414, 276}));
    EXPECT_EQ(ctrl->core().wOrig, 414);
    EXPECT_EQ(ctrl->core().hOrig, 276);
    EXPECT_EQ(ctrl->core().inputImageForProcess.size(), 414u * 276 * 3);
    EXPECT_EQ(ui().cmbSaveSize->itemText(0), "Full Size (414 x 276)");
    EXPECT_TRUE(ui().btnCropUndo->isVisible());
    EXPECT_FALSE(ui().btnToolCrop->isEnabled());
    EXPECT_EQ(view->toolType(), 0);

    ctrl->clickCropUndo();
    EXPECT_EQ(ctrl->core().wOrig, 1200);
    EXPECT_EQ(ctrl->core().inputImageForProcess.size(), 1200u * 800 * 3);
    EXPECT_FLOAT_EQ(ctrl->zoom(), ctrl->initialZoom());
    EXPECT_EQ(ui().cmbSaveSize->itemText(0), "Full Size (1200 x 800)");
    EXPECT_FALSE(doc.getHslMap());
    EXPECT_TRUE(ui().btnToolCrop->isEnabled());

    // Crop again and save: the document's 16-bit image is cropped, and its
    // row length follows.
    ctrl->clickToolCrop();
    drag(view, {100, 100}, {400, 300});
    ctrl->clickCropApply();
    const SharedBytes before = doc.getFinalImageFullRes();
    QSignalSpy saveRequests(&*ctrl, &FinishController::saveRequested);
    ctrl->clickSave();
    EXPECT_EQ(saveRequests.count(), 1); // the workflow goes on from it
    int32_t finished = 0;
    ctrl->finishFullResolution([&](int32_t r) { finished = r; });
    EXPECT_EQ(finished, 0); // no contrast or sharpening: nothing more to do
    const SharedBytes after = doc.getFinalImageFullRes();
    ASSERT_EQ(after->size(), 414u * 276 * 3 * 2);
    EXPECT_EQ(doc.wFullResImage, 414);
    EXPECT_EQ(doc.hFullResImage, 276);
    EXPECT_EQ(doc.rowFullResImage, 414 * 3);
    const auto* a = reinterpret_cast<const uint16_t*>(after->data());
    const auto* b = reinterpret_cast<const uint16_t*>(before->data());
    for (auto [x, y] : {std::pair{0, 0}, std::pair{413, 275}, std::pair{200, 100}})
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(a[(size_t(y) * 414 + x) * 3 + c], b[(size_t(y + 138) * 1200 + x + 138) * 3 + c]);
}

// The full-resolution pass works on the core and the document themselves:
// it starts only once the preview pass and the reductions to the zoom under
// way have ended, since their dones adopt their results into them.
TEST_F(FinishFixture, TheFullResolutionPassWaitsForThePreviewPassUnderWay)
{
    tvtest::SteppedRunner runner;
    ctrl = std::make_unique<FinishController>(nullptr, &runner);
    ctrl->setApplicationFolders({});
    ctrl->setPointerToZQDoc(&doc);
    ctrl->window()->show();
    while (runner.step()) {
    }
    QComboBox* c = ui().cmbContrastPreset;
    c->setCurrentIndex(c->findText("Mild Contrast"));
    ctrl->chooseContrastPreset();
    ASSERT_TRUE(ctrl->refreshing());
    const size_t underWay = runner.queue.size();
    const SharedBytes before = doc.getFinalImageFullRes();
    int32_t finished = -99;
    ctrl->finishFullResolution([&](int32_t r) { finished = r; });
    EXPECT_EQ(runner.queue.size(), underWay); // not handed to the runner yet
    while (ctrl->refreshing())
        ASSERT_TRUE(runner.step());
    EXPECT_EQ(ctrl->previewPassCount(), 1); // the preview pass was adopted
    ASSERT_EQ(runner.queue.size(), 1u);     // and now the pass alone
    EXPECT_EQ(finished, -99);
    EXPECT_EQ(doc.getFinalImageFullRes(), before);
    runner.step();
    EXPECT_GT(finished, 0);
    EXPECT_NE(doc.getFinalImageFullRes(), before); // finished with the contrast
}

// The window opens at once while its first image is reduced to the zoom on
// the runner: the area shows the busy mark (not a plain dark rectangle) and
// the controls that work on the image wait; Back and Save stay.
TEST_F(FinishFixture, OpensShowingItsImageIsPreparedWithTheImageControlsOff)
{
    tvtest::SteppedRunner runner;
    ctrl = std::make_unique<FinishController>(nullptr, &runner);
    ctrl->setApplicationFolders({});
    ctrl->setPointerToZQDoc(&doc);
    ctrl->window()->show();
    NYXImageView* view = ctrl->imageView();
    const std::vector<QWidget*> imageControls = {ui().sldZoom,           ui().txtZoom,
                                                 ui().cmbContrastPreset, ui().cmbSharpenPreset,
                                                 ui().btnContrastOptions, ui().btnToolCrop,
                                                 ui().sldContrastShadows, ui().sldContrastHighlights};
    auto distinctColours = [view] {
        const QImage shot = view->grab().toImage();
        std::set<QRgb> seen;
        for (int y = 0; y < shot.height(); y += 2)
            for (int x = 0; x < shot.width(); x += 2)
                seen.insert(shot.pixel(x, y));
        return seen.size();
    };

    ASSERT_TRUE(view->image().isNull());
    EXPECT_TRUE(view->preparing());
    EXPECT_GT(distinctColours(), 2u);
    for (QWidget* w : imageControls)
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(ui().btnBack->isEnabled());
    EXPECT_TRUE(ui().btnSave->isEnabled());

    while (runner.step()) {
    }
    EXPECT_FALSE(view->preparing());
    EXPECT_EQ(view->image().size(), view->size());
    for (QWidget* w : imageControls)
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
}

TEST_F(FinishFixture, OutputSizeAndTheStoredOptions)
{
    EXPECT_FALSE(ctrl->sizeForSaving()); // Full Size
    ASSERT_GE(ui().cmbSaveSize->count(), 2);
    ui().cmbSaveSize->setCurrentIndex(1);
    EXPECT_EQ(ctrl->sizeForSaving(), (SaveSizeInfo{600, 400}));
    ui().chkCropFixedRatio->setChecked(false);
    QSignalSpy saveRequests(&*ctrl, &FinishController::saveRequested);
    ctrl->clickSave();
    EXPECT_EQ(saveRequests.count(), 1); // the workflow goes on from it
    EXPECT_EQ(integerInDictionary(defaults(), kLastCropAndSavingSizeOptions, kSavingSizeType), 1);
    EXPECT_EQ(integerInDictionary(defaults(), kLastCropAndSavingSizeOptions, kCropWithRatioOriginalState), 0);
    // The next visit starts with them.
    open();
    EXPECT_EQ(ui().cmbSaveSize->currentIndex(), 1);
    EXPECT_FALSE(ui().chkCropFixedRatio->isChecked());
    // Back (or closing) ends with 0.
    ctrl->clickCancelAndBackToStep2();
    EXPECT_EQ(ctrl->window()->result(), 0);
}

TEST_F(FinishFixture, CtrlSSavesAsTheButtonDoesAndNotWhileItIsDisabled)
{
    QDialog* w = ctrl->window();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    QSignalSpy saveRequests(&*ctrl, &FinishController::saveRequested);
    ui().btnSave->setEnabled(false);
    QTest::keyClick(w, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(saveRequests.count(), 0);
    ui().btnSave->setEnabled(true);
    QTest::keyClick(w, Qt::Key_S, Qt::ControlModifier);
    // Save asks the workflow to go on; the window stays until it has.
    EXPECT_EQ(saveRequests.count(), 1);
    EXPECT_EQ(integerInDictionary(defaults(), kLastCropAndSavingSizeOptions, kSavingSizeType), 0);
}

TEST_F(FinishFixture, OpenContrastOptionsKeepTheirArrowOnTheDarkPanel)
{
    ctrl->showContrastOptions(true);
    QToolButton* b = ui().btnContrastOptions;
    ASSERT_TRUE(b->isChecked());
    const QImage image = b->grab().toImage();
    // Its corner shows the panel, not a light square.
    EXPECT_LT(qGray(image.pixel(2, 2)), 100);
}

TEST_F(FinishFixture, PathToSaveAppendsTheExtensionAndAsksBeforeReplacing)
{
    tvkit::ScratchDir dir("tv_step3_save");
    const std::string base = (dir.dir() / "IMG_1_1200x800").string();
    savePanel().answers = {base};
    EXPECT_EQ(ctrl->pathToSave("/photos/IMG_1_1200x800.CR2"), base + ".jpg");
    ASSERT_EQ(savePanel().requests.size(), 1u);
    const SavePanelRequest& first = savePanel().requests[0];
    EXPECT_EQ(first.proposedName, "IMG_1_1200x800");
    EXPECT_FALSE(first.directory.empty());
    // The formats are the panel's file types; LastSaveFormat missing: JPEG.
    ASSERT_EQ(first.fileTypes.size(), 2u);
    EXPECT_EQ(save_file_type_filter(first.fileTypes[0]), "TIFF 16-bit (*.tif)");
    EXPECT_EQ(save_file_type_filter(first.fileTypes[1]), "JPEG (*.jpg)");
    EXPECT_EQ(first.selectedFileType, 1);

    // TIFF chosen in the filter; a typed image extension is not doubled,
    // and one that names the other format wins over the filter.
    defaults().setString(kLastSaveDirectory, dir.dir().string());
    savePanel().answers = {SavePanelAnswer(base, kSaveFormatTiff)};
    EXPECT_EQ(ctrl->pathToSave("/photos/IMG_1.CR2"), base + ".tif");
    EXPECT_EQ(savePanel().requests.back().directory, dir.dir().string());
    savePanel().answers = {SavePanelAnswer(base + ".JPG", kSaveFormatTiff)};
    EXPECT_EQ(ctrl->pathToSave("/photos/IMG_1.CR2"), base + ".jpg");
    savePanel().answers = {SavePanelAnswer(base + ".tif", kSaveFormatJpeg)};
    EXPECT_EQ(ctrl->pathToSave("/photos/IMG_1.CR2"), base + ".tif");

    // An existing file: "Cancel" gives nothing, "Replace" the path.
    std::ofstream(base + ".jpg") << "x";
    savePanel().answers = {base};
    {
        AnsweringAlertSink cancel(1);
        EXPECT_FALSE(ctrl->pathToSave(base));
        ASSERT_EQ(cancel.alerts.size(), 1u);
        EXPECT_EQ(cancel.alerts[0].title, "IMG_1_1200x800.jpg already exists. Do you want to replace it?");
        EXPECT_EQ(cancel.alerts[0].buttons, (std::vector<std::string>{"Replace", "Cancel"}));
    }
    {
        AnsweringAlertSink replace(0);
        EXPECT_EQ(ctrl->pathToSave(base), base + ".jpg");
    }
    // Cancelled panel.
    savePanel().answers = {std::nullopt};
    EXPECT_FALSE(ctrl->pathToSave(base));
}

TEST_F(FinishFixture, ApplicationListFromTheDesktopEntries)
{
    tvkit::ScratchDir apps("tv_step3_apps");
    auto write = [&](const std::string& file, const std::string& name, const std::string& mime) {
        std::ofstream(apps.path(file)) << "[Desktop Entry]\nName=" << name << "\nExec=" << name << " %f\nMimeType=" << mime
                                       << "\n";
    };
    write("albums.desktop", "Albums", "image/jpeg;");
    write("retoucher.desktop", "Retoucher", "image/tiff;image/png;");
    write("notes.desktop", "Notes", "text/plain;");
    ctrl->setApplicationFolders({apps.dir().string()});
    defaults().setString(kAppForOpeningSavedImage, "retoucher.desktop");
    defaults().setString(kCheckOpenSavedImage, "YES");
    std::vector<std::string> items;
    savePanel().onRun = [&](QWidget*) {
        for (int i = 0; i < ui().cmbApp->count(); ++i)
            items.push_back(ui().cmbApp->itemText(i).toStdString());
        EXPECT_EQ(ui().cmbApp->currentText(), "Retoucher");
        EXPECT_TRUE(ui().chkOpenSaved->isChecked());
        EXPECT_TRUE(ui().cmbApp->isEnabled());
    };
    savePanel().answers = {std::string("/tmp/nowhere/out")};
    ASSERT_TRUE(ctrl->pathToSave("/photos/a.jpg"));
    EXPECT_EQ(items, (std::vector<std::string>{"Albums", "Retoucher", "Add application..."}));
    EXPECT_EQ(ctrl->openInAppPath(), apps.path("retoucher.desktop").string());

    // "Add application..." asks for a desktop entry and selects it.
    auto& openPanel = static_cast<RecordingOpenPanel&>(*platform().openPanel);
    std::ofstream(apps.path("extra.desktop")) << "[Desktop Entry]\nName=Extra\nExec=extra %f\n";
    openPanel.answer = {apps.path("extra.desktop").string()};
    savePanel().onRun = [&](QWidget*) {
        ui().cmbApp->setCurrentIndex(ui().cmbApp->findText("Add application..."));
        ctrl->setApp();
        EXPECT_EQ(ui().cmbApp->currentText(), "Extra");
    };
    ASSERT_TRUE(ctrl->pathToSave("/photos/a.jpg"));
    EXPECT_EQ(openPanel.requests.back().title, "Add imaging application");
    EXPECT_EQ(openPanel.requests.back().extensions, (std::vector<std::string>{"desktop"}));
    EXPECT_EQ(openPanel.requests.back().fileTypeName, "Applications");
    EXPECT_EQ(ctrl->openInAppPath(), apps.path("extra.desktop").string());
    openPanel.answer.clear();

    // The box off: no application.
    savePanel().onRun = [&](QWidget*) {
        ui().chkOpenSaved->setChecked(false);
        ctrl->setOpenSaved();
        EXPECT_FALSE(ui().cmbApp->isEnabled());
    };
    defaults().removeKey(kCheckOpenSavedImage);
    ASSERT_TRUE(ctrl->pathToSave("/photos/a.jpg"));
    EXPECT_EQ(ctrl->openInAppPath(), "");
}

// The save panel never waits for the disk: what it reads (the desktop
// entries of the applications, whether the folder exists, the folder's
// name limit) is read on the window's runner from the moment the window
// has its image. Here the disk answers only when the test lets the runner
// go: the panel opens before that with only "Add application...", and its
// menu fills in while it is open, the remembered application chosen. A
// later opening takes the folder as read, known to exist, and the
// platform's panel was readied on it.
TEST_F(FinishFixture, TheSavePanelOpensWithoutWaitingForTheDisk)
{
    tvkit::ScratchDir apps("tv_step3_slow_apps");
    for (const char* name : {"Albums", "Retoucher"})
        std::ofstream(apps.path(std::string(name) + ".desktop"))
            << "[Desktop Entry]\nName=" << name << "\nExec=" << name << " %f\nMimeType=image/jpeg;\n";
    tvkit::ScratchDir photos("tv_step3_slow_folder");
    defaults().setString(kLastSaveDirectory, photos.dir().string());
    defaults().setString(kAppForOpeningSavedImage, "Retoucher.desktop");
    defaults().setString(kCheckOpenSavedImage, "YES");
    tvtest::SteppedRunner disk;
    int reads = 0;
    ctrl = std::make_unique<FinishController>(nullptr, &disk);
    savePanel().prepared.clear(); // by the fixture's window
    ctrl->setApplicationFolders({apps.dir().string()});
    ctrl->setSavePanelDiskReader([&reads](const std::vector<std::string>& folders, const std::string& last) {
        ++reads;
        return read_save_panel_disk(folders, last);
    });
    ctrl->setPointerToZQDoc(&doc);
    ctrl->window()->show();

    std::vector<std::string> atOpening, filledIn;
    savePanel().onRun = [&](QWidget*) {
        EXPECT_EQ(reads, 0);
        atOpening = comboItems(ui().cmbApp);
        while (disk.step()) { // the disk answers, the panel still open
        }
        EXPECT_EQ(reads, 1);
        filledIn = comboItems(ui().cmbApp);
        EXPECT_EQ(ui().cmbApp->currentText(), "Retoucher");
    };
    savePanel().answers = {(photos.dir() / "out").string()};
    ASSERT_TRUE(ctrl->pathToSave("/photos/a.jpg"));
    EXPECT_EQ(atOpening, (std::vector<std::string>{"Add application..."}));
    EXPECT_EQ(filledIn, (std::vector<std::string>{"Albums", "Retoucher", "Add application..."}));
    EXPECT_EQ(ctrl->openInAppPath(), apps.path("Retoucher.desktop").string());
    // Opened before the answer: the panel looks for the folder itself.
    EXPECT_FALSE(savePanel().requests[0].directoryExists);
    EXPECT_EQ(savePanel().requests[0].directory, photos.dir().string());

    // Read again once the panel closed; the next opening waits for nothing.
    savePanel().onRun = [&](QWidget*) { EXPECT_EQ(comboItems(ui().cmbApp).size(), 3u); };
    while (disk.step()) {
    }
    EXPECT_EQ(savePanel().prepared, (std::vector<std::string>{photos.dir().string()}));
    ASSERT_TRUE(ctrl->pathToSave("/photos/a.jpg"));
    const SavePanelRequest& second = savePanel().requests[1];
    EXPECT_TRUE(second.directoryExists);
    EXPECT_EQ(second.directory, photos.dir().string());
    EXPECT_EQ(second.nameLimit, file_name_limit(photos.dir().string()));
}
