// The Step 2 window offscreen: opening with the last settings, slider drags
// (rendered once on release, or continuously), typed and double-clicked
// values, the lighting controls, the preview check box, zoom, every method's
// render and the modal run's result. The preview data are the kit's scene;
// one test renders a real bracket merged by the preview merge and, with
// TV_TEST_OUTPUT_DIR set, writes a grab of the window for each method.
#include "screens/step2/adjustment_window.h"
#include "screens/step2/image_adjustment_controller.h"

#include "app/common/custom_controls.h"
#include "app/common/preview_merge.h"
#include "app/common/worker.h"
#include "kit/event_wait.h"
#include "kit/kit.h"
#include "ui_ImageAdjustment.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>

using namespace tv;

namespace {

// Preview buffers of 600 x 400 for a 1200 x 800 photo: level -3 (545 wide)
// renders from reduced copies, -2 and above (611, limited to 600) from the
// buffers. Most tests take a small set instead: 360 x 240
// buffers of a photo of that size, whose every level is the whole photo.
constexpr int kW = 600, kH = 400;
constexpr int kSmallW = 360, kSmallH = 240;

struct PreviewData {
    SharedBytes hdr;
    SharedBytes photos;
    std::vector<tvkit::Photo> bracket;
};

PreviewData make_preview_data(int w, int h)
{
    PreviewData d;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    d.hdr = std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(scene.rgb.data(), w, h));
    d.bracket = tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{});
    d.photos = std::make_shared<const Bytes>(tvkit::pack_photos(d.bracket));
    return d;
}

const PreviewData& preview_data(bool large)
{
    static const PreviewData big = make_preview_data(kW, kH);
    static const PreviewData small = make_preview_data(kSmallW, kSmallH);
    return large ? big : small;
}

struct Step2Window : ::testing::Test {
    MemoryUserDefaults defaults;
    ZQHdrImageDocument doc;
    std::unique_ptr<ImageAdjustmentController> c;
    int photos = 3;
    int level = -3;
    bool large = false;
    BackgroundRunner* renderRunner = nullptr; // null: renders at once

    void open()
    {
        const int w = large ? kW : kSmallW, h = large ? kH : kSmallH;
        const PreviewData& d = preview_data(large);
        doc.setMergedHdrForPreview(d.hdr);
        doc.setAlignedPhotosForPreview(d.photos);
        c = std::make_unique<ImageAdjustmentController>(defaults, nullptr, AdjustmentHooks{}, renderRunner);
        c->setIsRealtorEdition(0);
        c->setImageCount(photos);
        c->setOrigImageDim({large ? 2.0 * w : w, large ? 2.0 * h : h});
        c->setIndexBasePhoto(1);
        c->setBiggestPreviewDim({static_cast<double>(w), static_cast<double>(h)});
        ImageDims dims;
        dims.width = w;
        dims.height = h;
        dims.samplesPerPixel = 3;
        dims.bitsIn = dims.bitsOut = 8;
        dims.previewLevel = level;
        c->setImageDimsData(dims);
        c->setMinMaxPreviewSize(-3.0, large ? -1.0 : 1.0);
        c->pointToZQDocInfo(&doc);
        c->window();
    }
    Ui::ImageAdjustment& ui() { return c->ui(); }
    float stored(int method, int slot) const { return c->settingValuesDico().at(method_key(method)).slot[slot]; }
    QImage shown() const { return c->shownPreview(); }
};

QString page_id(QWidget* page) { return page->property("tabIdentifier").toString(); }

} // namespace

TEST_F(Step2Window, FirstOpeningShowsTheDetailsEnhancerDefaults)
{
    open();
    EXPECT_EQ(page_id(ui().tabSettings->currentWidget()), "1");
    EXPECT_EQ(ui().lblMethodName->text(), "Details Enhancer");
    EXPECT_EQ(c->curPresetName(), std::optional<std::string>("Detailed"));
    EXPECT_EQ(ui().txtEnhancerStrength->text(), "70");
    EXPECT_EQ(ui().sldEnhancerStrength->floatValue(), 70.0f);
    EXPECT_EQ(ui().txtEnhancerLuminosity->text(), "0");
    EXPECT_FALSE(ui().txtRefresh->isVisible());
    EXPECT_EQ(ui().scrollPreview->width() <= 880, true);
    // One render at the default level, shown at the preview size.
    EXPECT_EQ(c->renderCount(), 1);
    EXPECT_EQ(shown().size(), QSize(kSmallW, kSmallH));
    // Opening stores no level: only the user's zoom buttons do.
    EXPECT_EQ(defaults.integerForKey(kPreviewDefaultSize), std::nullopt);
    // ... in the preview area, on screen.
    EXPECT_TRUE(ui().previewImage->isVisibleTo(c->window()));
    EXPECT_EQ(ui().previewImage->pixmap().size(), shown().size());
    EXPECT_EQ(ui().scrollPreview->widget(), ui().previewImage);

    // Each tab carries exactly the sliders of its method, with their ranges.
    for (const SliderRow& r : step2_slider_rows()) {
        auto* s = ui().tabSettings->findChild<ZQSlider*>(r.slider);
        ASSERT_NE(s, nullptr) << r.slider;
        QWidget* page = s->parentWidget();
        while (page && !page->property("tabIdentifier").isValid())
            page = page->parentWidget();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page_id(page), QString::number(r.method)) << r.slider;
        EXPECT_FLOAT_EQ(static_cast<float>(s->maximum()) / static_cast<float>(r.scale), r.maximum) << r.slider;
        EXPECT_FLOAT_EQ(s->defaultValue(), r.defaultValue) << r.slider;
        EXPECT_TRUE(c->getIDforControl(s)) << r.slider;
    }
    ZQSlider stranger;
    EXPECT_FALSE(c->getIDforControl(&stranger));
    // Read back: Details Enhancer defaults.
    ASSERT_TRUE(c->getParamData());
    const MethodParams got = *c->getParamData(), want = default_params(1);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof(MethodParams)), 0);
}

TEST_F(Step2Window, LastSettingsAreRestoredAndDamagedOnesIgnored)
{
    // A fusion method stored with one photo: the Details Enhancer's own block.
    MethodParams de = default_params(1);
    de.slot[1] = 40.0f;
    de.slot[8] = -2.5f;
    set_method_params_default(defaults, last_settings_param_key(1), de);
    defaults.setInteger(kLastSettingsMethod, 10);
    defaults.setString(kLastSettingsPresetName, kNoPresetName);
    photos = 1;
    open();
    EXPECT_EQ(c->curMethod(), 1);
    EXPECT_EQ(ui().txtEnhancerStrength->text(), "40");
    EXPECT_EQ(ui().txtEnhancerBrightness->text(), "-2.5");
    EXPECT_EQ(ui().sldEnhancerBrightness->floatValue(), -2.5f);
    EXPECT_FALSE(c->curPresetName());

    // The Contrast Optimizer, stored with its block.
    MethodParams co = default_params(3);
    co.slot[0] = 65.0f;
    set_method_params_default(defaults, last_settings_param_key(3), co);
    defaults.setInteger(kLastSettingsMethod, 3);
    photos = 3;
    open();
    EXPECT_EQ(page_id(ui().tabSettings->currentWidget()), "3");
    EXPECT_EQ(ui().lblMethodName->text(), "Contrast Optimizer");
    EXPECT_EQ(ui().txtTM3Param0->text(), "65");
    EXPECT_EQ(shown().size(), QSize(kSmallW, kSmallH)); // base size render shown at the preview size

    // A 10-byte block: the defaults and "Detailed".
    defaults.setString(last_settings_param_key(3), base64_encode(std::vector<uint8_t>(10, 7)));
    open();
    EXPECT_EQ(c->curMethod(), 1);
    EXPECT_EQ(ui().txtEnhancerStrength->text(), "70");
    EXPECT_EQ(c->curPresetName(), std::optional<std::string>("Detailed"));
}

TEST_F(Step2Window, DragRendersOnceOnRelease)
{
    open();
    const QImage before = shown();
    ZQSlider* s = ui().sldEnhancerStrength;
    s->setSliderDown(true);
    for (int v : {60, 40, 20}) {
        s->setSliderPosition(v);
        EXPECT_EQ(ui().txtEnhancerStrength->text(), QString::number(v));
    }
    QApplication::processEvents();
    EXPECT_EQ(c->renderCount(), 1); // nothing rendered during the drag
    EXPECT_FLOAT_EQ(stored(1, 1), 70.0f);
    EXPECT_EQ(c->curPresetName(), std::optional<std::string>("Detailed"));
    s->setSliderDown(false);
    EXPECT_EQ(c->renderCount(), 2);
    EXPECT_FLOAT_EQ(stored(1, 1), 20.0f);
    EXPECT_FALSE(c->curPresetName());
    EXPECT_EQ(ui().cmbPreset->currentText(), "none");
    EXPECT_FALSE(ui().txtRefresh->isVisible());
    EXPECT_NE(shown(), before);
    QApplication::processEvents();
    EXPECT_EQ(c->renderCount(), 2);
}

// Ten typed changes while one slow render runs on a worker: at most two
// renders start (three when the newest shows a draft first: its exact
// render follows it), the newest settings are shown, and the bytes are
// those of the same changes rendered one by one at once (today's
// synchronous window, which shows no drafts) and of a fresh render of the
// final settings; the image shown last is the exact one, never a draft.
// The Contrast Optimizer's sequence changes a core slot (0) between
// non-core ones: the render of that change is skipped, and its work data
// must not be reused for the final settings. The Details Enhancer's second
// sequence ends on its tone compression (a core slot) and the Interior
// fusion's on its Highlights: both show a draft first.
TEST_F(Step2Window, ChangesDuringASlowRenderLeaveOneQueuedAndShowTheNewest)
{
    struct Move {
        int slot;
        float value;
    };
    struct Case {
        int method;
        std::vector<Move> moves;
        int drafts; // drafts shown: the last change feeds the method's slow stages
    };
    const Case cases[] = {
        {1, {{1, 20}, {2, 5}, {1, 35}, {8, 0.4f}, {2, -3}, {1, 50}, {8, -0.2f}, {2, 7}, {1, 64}, {8, 0.1f}}, 0},
        {3, {{8, 0.3f}, {0, 80}, {13, 2}, {8, -0.4f}, {13, -3}, {8, 0.2f}, {13, 4}, {8, 0.5f}, {13, 1}, {8, -0.1f}}, 1},
        {1, {{8, 0.4f}, {0, 0.5f}, {1, 35}, {0, 1.2f}, {8, -0.2f}, {2, 5}, {1, 50}, {8, 0.1f}, {2, -3}, {0, 0.8f}}, 1},
        {15, {{3, 4}, {1, 3}, {8, 2}, {2, 5}, {3, -2}, {1, 6}, {2, 2}, {8, 4}, {3, 1}, {1, 2}}, 1},
    };
    for (const auto& [method, moves, expectedDrafts] : cases) {
        SCOPED_TRACE(method);
        // The window as the workflow opens it, then the moves.
        auto play = [&, method = method, &moves = moves](bool onWorker, bool* timerFiredWhileRendering,
                                                         int* drafts) {
            Worker worker;
            renderRunner = onWorker ? &worker : nullptr;
            open();
            c->updateSettingValuesDicoMethod(method, default_params(method));
            c->handleBulkSettingsUpdateForMethod(method);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !c->rendering(); }, 20000));
            const int before = c->renderJobsStarted();
            const int draftsBefore = c->draftsShown();
            Worker::setStartDelayForTests(onWorker ? 300 : 0);
            bool fired = false;
            QTimer::singleShot(0, [&] { fired = c->rendering(); });
            for (const Move& m : moves)
                c->handleSettingControlChangeFor({method, m.slot, ControlType::DisplayedText, nullptr, m.value});
            EXPECT_TRUE(QTest::qWaitFor([&] { return !c->rendering(); }, 20000));
            Worker::setStartDelayForTests(0);
            if (timerFiredWhileRendering)
                *timerFiredWhileRendering = fired;
            const int started = c->renderJobsStarted() - before;
            const ByteVector shown = c->tonemappedImageData();
            const QImage shownImage = c->shownPreview();
            EXPECT_FALSE(c->showingDraft());
            if (drafts)
                *drafts = c->draftsShown() - draftsBefore;
            // A fresh renderer given the final settings at once.
            PreviewRenderer fresh;
            fresh.setSources(c->previewSources());
            fresh.setOrigImageDim(c->renderer().origImageDim());
            fresh.useGeometry(c->previewGeometry(), true);
            const std::optional<ByteVector> direct = fresh.render(method, c->getParamData(), false);
            const std::optional<MethodParams> last = c->getParamData();
            c.reset();
            renderRunner = nullptr;
            return std::make_tuple(started, shown, direct, last, shownImage);
        };
        bool fired = false;
        int syncDrafts = 0, drafts = 0;
        const auto [syncStarted, syncShown, syncDirect, syncLast, syncImage] = play(false, nullptr, &syncDrafts);
        const auto [started, shownBytes, direct, last, image] = play(true, &fired, &drafts);
        EXPECT_EQ(syncStarted, 10);
        EXPECT_EQ(syncDrafts, 0);
        EXPECT_EQ(drafts, expectedDrafts);
        EXPECT_LE(started, 2 + drafts);
        EXPECT_TRUE(image == syncImage) << "the image shown last is not the exact preview";
        EXPECT_TRUE(fired); // the event loop served a timer while the render ran
        ASSERT_TRUE(last && syncLast);
        for (const Move& m : moves)
            EXPECT_FLOAT_EQ(last->slot[m.slot], syncLast->slot[m.slot]);
        EXPECT_FLOAT_EQ(last->slot[moves.back().slot], moves.back().value);
        ASSERT_FALSE(shownBytes.empty());
        EXPECT_TRUE(shownBytes == syncShown) << "the preview differs from the synchronous sequence's";
        ASSERT_TRUE(direct);
        EXPECT_TRUE(shownBytes == *direct) << "the preview differs from a render of the final settings";
    }
}

TEST_F(Step2Window, ContinuousRefreshRendersEveryMovement)
{
    defaults.setInteger(kRefreshContinuously, 1);
    open();
    ZQSlider* s = ui().sldEnhancerSaturation;
    s->setSliderDown(true);
    s->setSliderPosition(3);
    EXPECT_FALSE(c->curPresetName()); // cleared at the first move
    s->setSliderPosition(5);
    s->setSliderPosition(-4);
    EXPECT_EQ(c->renderCount(), 4);
    EXPECT_FLOAT_EQ(stored(1, 2), -4.0f);
    s->setSliderDown(false);
    QApplication::processEvents();
    EXPECT_EQ(c->renderCount(), 4);
}

TEST_F(Step2Window, KeyboardStepsAreCoalescedIntoOneRender)
{
    open();
    ZQSlider* s = ui().sldEnhancerBrightness;
    for (int i = 0; i < 3; ++i)
        s->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(ui().txtEnhancerBrightness->text(), "0.3");
    EXPECT_EQ(c->renderCount(), 1);
    EXPECT_TRUE(tvkit::eventually_eq([&] { return c->renderCount(); }, 2));
    EXPECT_FLOAT_EQ(stored(1, 8), 0.3f);
    QApplication::processEvents();
    EXPECT_EQ(c->renderCount(), 2);
}

TEST_F(Step2Window, TypedValuesAreClampedAndDoubleClicksRestore)
{
    open();
    QLineEdit* t = ui().txtEnhancerStrength;
    t->setText("500");
    emit t->editingFinished();
    EXPECT_EQ(t->text(), "100");
    EXPECT_EQ(ui().sldEnhancerStrength->floatValue(), 100.0f);
    EXPECT_FLOAT_EQ(stored(1, 1), 100.0f);
    EXPECT_EQ(c->renderCount(), 2);

    // Text that is no number leaves the stored value and shows it again.
    t->setText("abc");
    emit t->editingFinished();
    EXPECT_EQ(t->text(), "100");
    EXPECT_EQ(c->renderCount(), 2);

    ZQSlider* s = ui().sldEnhancerStrength;
    QTest::mouseDClick(s, Qt::LeftButton);
    EXPECT_EQ(s->floatValue(), 70.0f);
    EXPECT_EQ(t->text(), "70");
    EXPECT_FLOAT_EQ(stored(1, 1), 70.0f);
    EXPECT_EQ(c->renderCount(), 3);

    // A Fusion/Interior slider restores 0 (not its factory 2).
    c->setCurMethod(15);
    ui().sldRealisticSharpness->setFloatValue(5.0f);
    QTest::mouseDClick(ui().sldRealisticSharpness, Qt::LeftButton);
    EXPECT_FLOAT_EQ(stored(15, 8), 0.0f);
    EXPECT_EQ(ui().txtRealisticSharpness->text(), "0");
}

TEST_F(Step2Window, LightingControls)
{
    open();
    ui().tabSettings->setCurrentIndex(0);
    c->window()->show();
    // Slider mode at first: the smoothing slider, no buttons.
    EXPECT_TRUE(ui().sldEnhancerSmoothing->isVisible());
    EXPECT_FALSE(ui().btnSmoothingVL->isVisible());
    EXPECT_EQ(ui().btxSmoothingLightMode->text(), "Lighting Effects Mode");

    ui().chkSmoothingLightMode->click();
    EXPECT_FLOAT_EQ(stored(1, 16), 0.0f);
    EXPECT_TRUE(ui().btxSmoothingLightMode->isChecked());
    EXPECT_FALSE(ui().sldEnhancerSmoothing->isVisible());
    EXPECT_FALSE(ui().txtEnhancerSmoothing->isVisible());
    EXPECT_EQ(ui().btxSmoothingLightMode->text(), "Lighting Effects");
    for (const char* b : kLightingButtons)
        EXPECT_TRUE(c->window()->findChild<NYXButtonCell*>(b)->isVisible()) << b;
    EXPECT_EQ(c->renderCount(), 2);

    ui().btnSmoothingVL->click();
    EXPECT_FLOAT_EQ(stored(1, 5), 4.0f);
    EXPECT_TRUE(ui().btnSmoothingVL->isChecked());
    EXPECT_FALSE(ui().btnSmoothingH->isChecked());
    EXPECT_EQ(c->renderCount(), 3);

    // The title button turns the mode back.
    ui().btxSmoothingLightMode->click();
    EXPECT_FLOAT_EQ(stored(1, 16), 1.0f);
    EXPECT_FALSE(ui().chkSmoothingLightMode->isChecked());
    EXPECT_TRUE(ui().sldEnhancerSmoothing->isVisible());
    c->window()->hide();
}

TEST_F(Step2Window, PreviewCheckBoxShowsTheBasePhotoAndDisablesTheSettings)
{
    open();
    const QImage rendered = shown();
    ui().chkPreview->click();
    EXPECT_FALSE(ui().btxPreview->isChecked());
    // The base photo (index 1) at the preview size, pixel for pixel.
    const ByteVector base = c->renderer().basePhoto(1);
    const QImage photo = shown().convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(photo.size(), QSize(kSmallW, kSmallH));
    const size_t row = kSmallW * 3;
    ASSERT_EQ(base.size(), row * kSmallH);
    for (int y = 0; y < photo.height(); ++y)
        ASSERT_EQ(std::memcmp(photo.constScanLine(y), base.data() + y * row, row), 0);
    for (QWidget* w : std::initializer_list<QWidget*>{ui().sldEnhancerStrength, ui().txtTM4Param2,
                                                      ui().chkSmoothingLightMode, ui().btnSmoothingM,
                                                      ui().btxSmoothingLightMode, ui().mtrPreset, ui().cmbPreset,
                                                      ui().btnZoomMinus, ui().btnZoomPlus, ui().btnProcess})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();

    // On again: the kept image, without a new render.
    ui().btxPreview->click();
    EXPECT_TRUE(ui().chkPreview->isChecked());
    EXPECT_EQ(shown(), rendered);
    EXPECT_EQ(c->renderCount(), 1);
    EXPECT_TRUE(ui().btnProcess->isEnabled());
    EXPECT_TRUE(ui().btnZoomPlus->isEnabled());
    EXPECT_FALSE(ui().btnZoomMinus->isEnabled()); // at the smallest level

    // A base index beyond the photos is limited to the last one.
    c->setIndexBasePhoto(7);
    ui().chkPreview->click();
    EXPECT_EQ(c->indexBasePhoto(), 2);
}

TEST_F(Step2Window, ZoomChangesTheSizeAndRemembersTheLevel)
{
    large = true;
    open();
    EXPECT_EQ(ui().btnZoomMinus->property("imageName").toString(), "ZoomMinusOff");
    ui().btnZoomMinus->setEnabled(true);
    c->clickZoomMinus(); // at the smallest level: stays, renders again
    EXPECT_EQ(c->previewSizeLevel(), -3);
    EXPECT_EQ(c->renderCount(), 2);
    const PreviewGeometry g = preview_geometry(-3, {2.0 * kW, 2.0 * kH}, {kW, kH});
    EXPECT_LT(g.pw, kW);
    EXPECT_EQ(shown().size(), QSize(g.pw, g.ph));
    EXPECT_TRUE(c->renderer().lastRender().usedReducedSource);

    ui().btnZoomPlus->click();
    EXPECT_EQ(c->previewSizeLevel(), -2);
    EXPECT_EQ(shown().size(), QSize(kW, kH)); // limited to the buffers
    EXPECT_FALSE(c->renderer().lastRender().usedReducedSource);
    EXPECT_EQ(defaults.integerForKey(kPreviewDefaultSize), -2);
    EXPECT_EQ(ui().btnZoomMinus->property("imageName").toString(), "ZoomMinusOn");
    EXPECT_EQ(ui().previewImage->size(), QSize(kW, kH));
    // The preview area fits the image, centred in the initial area.
    EXPECT_EQ(ui().scrollPreview->width(), kW);
    EXPECT_EQ(ui().scrollPreview->x(), 474 + (880 - kW) / 2);

    ui().btnZoomPlus->click();
    EXPECT_EQ(c->previewSizeLevel(), -1);
    EXPECT_FALSE(ui().btnZoomPlus->isEnabled());
    EXPECT_EQ(ui().btnZoomPlus->property("imageName").toString(), "ZoomPlusOff");
}

TEST_F(Step2Window, EveryMethodRendersAndShowsItsTab)
{
    open();
    QImage previous = shown();
    int renders = c->renderCount();
    for (int method : kStep2Methods) {
        SCOPED_TRACE(method);
        c->updateSettingValuesDicoMethod(method, default_params(method));
        c->selectSettingsTab(method);
        c->handleBulkSettingsUpdateForMethod(method);
        c->adjustMethodName();
        EXPECT_EQ(c->renderCount(), ++renders);
        EXPECT_EQ(page_id(ui().tabSettings->currentWidget()), QString::number(method));
        EXPECT_EQ(ui().lblMethodName->text(), QString::fromUtf8(step2_method_name(method)));
        EXPECT_EQ(shown().size(), QSize(kSmallW, kSmallH));
        if (method != 1) {
            EXPECT_NE(shown(), previous);
        }
        previous = shown();
    }
    EXPECT_EQ(c->curMethod(), 15);
    // The Contrast Optimizer reuses its work data for a brightness change.
    c->updateSettingValuesDicoMethod(3, default_params(3));
    c->setCurMethod(3);
    c->refreshPreview();
    ui().sldTM3Gamma->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_TRUE(tvkit::eventually([&] { return c->renderer().lastRender().sameCore; }));
    EXPECT_TRUE(c->isSameCoreHdrParam());
    ui().txtTM3Param0->setText("80");
    emit ui().txtTM3Param0->editingFinished();
    EXPECT_FALSE(c->renderer().lastRender().sameCore);
}

TEST_F(Step2Window, ModalRunEndsWithProcessOrClose)
{
    open();
    QTimer::singleShot(0, ui().btnProcess, [this] { ui().btnProcess->click(); });
    EXPECT_EQ(c->runModal(), 1);
    EXPECT_TRUE(c->needToClose()); // the thumbnail thread is told to stop too

    open();
    c->setThumbRefreshingInProgress(10);
    bool refused = false;
    QTimer::singleShot(0, c->window(), [this, &refused] {
        c->window()->close();
        refused = c->window()->isVisible() && c->needToClose();
        c->setThumbRefreshingInProgress(0);
        c->window()->close();
    });
    EXPECT_EQ(c->runModal(), 0);
    EXPECT_TRUE(refused);
}

// A real bracket merged by the preview merge, every method rendered in the
// window. With TV_TEST_OUTPUT_DIR set, grabs go there as
// step2_method<code>.png.
TEST(Step2RealBracket, EveryMethodRendersTheMergedPreview)
{
    TV_REQUIRE_TESTDATA(dir, "brackets/phone-building1");
    // Three of the five, 2.3 EV apart (exposure x ISO 40, 8, 2).
    const std::pair<const char*, float> files[] = {
        {"20240401_175701.JPG", 0.40f}, {"20240401_175720.JPG", 0.08f}, {"20240401_175738.JPG", 0.02f}};
    MemoryUserDefaults defaults;
    ZQHdrImageDocument doc;
    std::vector<MergePhoto> photos;
    int w = 0, h = 0;
    const char* out = std::getenv("TV_TEST_OUTPUT_DIR");
    // An eighth of the photos' size keeps the test short; a quarter (1008
    // wide, above the 880 of level 0) for the grabs.
    const int scale = out != nullptr ? 4 : 8;
    for (const auto& [name, seconds] : files) {
        Bytes px;
        ASSERT_TRUE(tvkit::decode_jpeg_scaled(dir / name, scale, px, w, h));
        PhotoMetadata md{};
        md.exposure_time = seconds;
        md.f_number = 2.2f;
        md.iso = 100;
        ExifRecord exif{};
        GpsRecord gps{};
        metadata_to_exif_record(&md, &exif, &gps);
        photos.push_back({std::make_shared<const Bytes>(std::move(px)), exif, true});
    }
    doc.working = doc.thumbnail = {w, h, 3, 8};
    doc.exifFound = true;
    PreviewMerge merge(doc, defaults, 4);
    ASSERT_TRUE(merge.mergedHDRimageFrom(photos, kAlignByBitmaps, false, false, false, true));

    for (int method : kStep2Methods) {
        SCOPED_TRACE(method);
        MemoryUserDefaults d;
        if (method != 1) {
            d.setInteger(kLastSettingsMethod, method);
            set_method_params_default(d, last_settings_param_key(method), default_params(method));
        }
        ImageAdjustmentController c(d);
        c.setImageCount(3);
        c.setOrigImageDim({4032, 2268});
        c.setIndexBasePhoto(doc.indexBasePhoto);
        c.setBiggestPreviewDim({static_cast<double>(doc.working.width), static_cast<double>(doc.working.height)});
        ImageDims dims = doc.imageDimsData();
        dims.samplesPerPixel = 3;
        dims.bitsIn = dims.bitsOut = 8;
        dims.previewLevel = 0;
        c.setImageDimsData(dims);
        c.setMinMaxPreviewSize(-3, 0);
        c.pointToZQDocInfo(&doc);
        c.window()->resize(1380, 760);
        ASSERT_EQ(c.curMethod(), method);
        ASSERT_EQ(c.renderCount(), 1);
        const QImage img = c.shownPreview();
        EXPECT_EQ(img.width(), std::min(880, doc.working.width));
        // A photograph, not a flat or clipped image: a spread of greys.
        int lo = 255, hi = 0;
        for (int y = 0; y < img.height(); y += 7)
            for (int x = 0; x < img.width(); x += 7) {
                const int g = qGray(img.pixel(x, y));
                lo = std::min(lo, g);
                hi = std::max(hi, g);
            }
        EXPECT_GT(hi - lo, 100);
        if (out != nullptr) {
            const std::filesystem::path path = std::filesystem::path(out) / ("step2_method" + std::to_string(method) + ".png");
            c.window()->grab().save(QString::fromStdString(path.string()));
        }
    }
}
