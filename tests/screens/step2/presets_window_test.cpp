// The Step 2 window with its presets, thumbnails, set-up and help
// (offscreen): the column of rendered thumbnails for one and for three
// photos, choosing presets by button and arrow key, Save Preset and the
// menu, closing while thumbnails render, showing and hiding the column,
// placement kept between openings, the zoom buttons on a resize and the
// help texts. The preview data are the kit's scene; with TV_TEST_OUTPUT_DIR
// set, one test grabs the window for a real bracket.
#include "screens/step2/adjustment_window.h"
#include "screens/step2/adjustment_window_setup.h"
#include "screens/step2/core/adjustment_window_rules.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step2/preset_thumbnail_view.h"
#include "screens/step2/step2_presets.h"
#include "screens/step2/step2_test_support.h"

#include "app/common/custom_controls.h"
#include "app/common/platform_services.h"
#include "imageio/imageio.h"
#include "kit/colour_difference.h"
#include "kit/event_wait.h"
#include "kit/kit.h"
#include "merge/merge.h"
#include "kit/scratch_dir.h"
#include "ui_ImageAdjustment.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace tv;
namespace fs = std::filesystem;

namespace {

constexpr int kW = 120, kH = 80;

struct PreviewData {
    SharedBytes hdr;
    SharedBytes photos;
};

const PreviewData& preview_data()
{
    static const PreviewData d = [] {
        PreviewData p;
        const tvkit::Scene scene = tvkit::make_scene(kW, kH);
        p.hdr = std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(scene.rgb.data(), kW, kH));
        p.photos = std::make_shared<const Bytes>(
            tvkit::pack_photos(tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{})));
        return p;
    }();
    return d;
}

struct Step2Presets_ : ::testing::Test {
    MemoryUserDefaults defaults;
    ZQHdrImageDocument doc;
    std::unique_ptr<ImageAdjustmentController> c;
    tvkit::ScratchDir folder{"tv_step2_presets"};
    int photos = 3;

    void SetUp() override { Step2Presets::presetFolderOverride() = (folder.dir() / "Presets").string(); }
    void TearDown() override
    {
        c.reset();
        Step2Presets::presetFolderOverride().clear();
    }

    void open(int w = kW, int h = kH, SharedBytes hdr = {}, SharedBytes stack = {})
    {
        doc.setMergedHdrForPreview(hdr ? hdr : preview_data().hdr);
        doc.setAlignedPhotosForPreview(stack ? stack : preview_data().photos);
        c = tvtest::open_step2(defaults, doc, {w, h, photos, 0, 0.0, 0.0});
    }
    Ui::ImageAdjustment& ui() { return c->ui(); }
    Step2Presets& presets() { return *Step2Presets::of(*c); }
    // Waits for the thumbnail thread's end on the main thread.
    void waitForThumbnails()
    {
        if (c->isThumbRefreshingInProgress() == 0)
            return;
        QSignalSpy ended(&presets(), &Step2Presets::thumbnailsEnded);
        ASSERT_TRUE(ended.wait(60000));
    }
    std::vector<std::string> menuTitles()
    {
        std::vector<std::string> t;
        for (int i = 0; i < ui().cmbPreset->count(); ++i)
            t.push_back(ui().cmbPreset->itemText(i).toStdString());
        return t;
    }
};

} // namespace

TEST_F(Step2Presets_, ThreePhotosShowEveryPresetRendered)
{
    open();
    EXPECT_EQ(c->isThumbRefreshingInProgress(), kThumbRunCounterStep);
    waitForThumbnails();
    EXPECT_EQ(c->isThumbRefreshingInProgress(), 0);
    ASSERT_EQ(presets().views().size(), 39u);
    EXPECT_EQ(presets().renderedCount(), 39);
    EXPECT_NE(presets().viewNamed("Natural"), nullptr);
    // One column, in list order, the labels below their thumbnails.
    const auto& v = presets().views();
    for (size_t i = 1; i < v.size(); ++i)
        EXPECT_GT(v[i]->y(), v[i - 1]->y());
    EXPECT_EQ(presets().matrixCells()[3]->text(), "Natural");
    EXPECT_EQ(Step2WindowSetup::of(*c)->helpTracker()->keyOf(ui().mtrPreset), "PresetButtonsBracketed");
}

TEST_F(Step2Presets_, OnePhotoShowsNoFusionPresetAndSaysEnhanced)
{
    photos = 1;
    open();
    waitForThumbnails();
    EXPECT_EQ(presets().views().size(), 34u);
    EXPECT_EQ(presets().renderedCount(), 34);
    EXPECT_EQ(presets().viewNamed("Natural"), nullptr);
    EXPECT_EQ(presets().matrixCells()[3]->text(), "Enhanced");
    EXPECT_EQ(Step2WindowSetup::of(*c)->helpTracker()->keyOf(ui().mtrPreset), "PresetButtonsSinglePhoto");
}

TEST_F(Step2Presets_, ButtonAndArrowKeysChooseAndMarkPresets)
{
    open();
    waitForThumbnails();
    NYXButtonCell* balanced = presets().matrixCells()[1];
    ASSERT_EQ(balanced->text(), "Balanced");
    QTest::mouseClick(balanced, Qt::LeftButton);
    EXPECT_EQ(c->curMethod(), 3);
    EXPECT_EQ(c->curPresetName(), std::optional<std::string>("Balanced"));
    EXPECT_EQ(c->getParamData()->slot[0], default_params(3).slot[0]);
    EXPECT_EQ(presets().viewNamed("Balanced")->imageFrameStyle(), 3);
    EXPECT_TRUE(balanced->isChecked());
    EXPECT_EQ(ui().lblMethodName->text(), "Contrast Optimizer");

    // A thumbnail marks its matrix button too.
    QTest::mouseClick(presets().viewNamed("Painterly"), Qt::LeftButton);
    EXPECT_TRUE(presets().matrixCells()[4]->isChecked());
    EXPECT_FALSE(balanced->isChecked());
    EXPECT_EQ(presets().viewNamed("Balanced")->imageFrameStyle(), 0);

    // Down on the last thumbnail goes to the first.
    const auto& v = presets().views();
    QTest::mouseClick(v.back(), Qt::LeftButton);
    EXPECT_EQ(c->curPresetName(), std::optional<std::string>(v.back()->presetLabel().toStdString()));
    QTest::keyClick(ui().boxThumbnails, Qt::Key_Down);
    EXPECT_EQ(c->curPresetName(), std::optional<std::string>("Detailed"));
    EXPECT_EQ(v.front()->imageFrameStyle(), 3);
    // Up with none marked goes to the last.
    presets().deselectPreset();
    QTest::keyClick(ui().boxThumbnails, Qt::Key_Up);
    EXPECT_EQ(c->curPresetName(), std::optional<std::string>(v.back()->presetLabel().toStdString()));
    EXPECT_EQ(ui().cmbPreset->currentIndex(), 0); // the menu shows "none"
}

TEST_F(Step2Presets_, SavedPresetAppearsInTheMenuAndLoadsBackTheSameSettings)
{
    open();
    waitForThumbnails();
    QTest::mouseClick(presets().viewNamed("Vibrant 2"), Qt::LeftButton);
    ASSERT_EQ(c->curMethod(), 4);
    const MethodParams saved = *c->getParamData();
    Step2Presets::savePanel() = [](QWidget*, const std::string& dir, const std::string& proposed) {
        EXPECT_EQ(proposed, "MyPreset.xmp");
        return (fs::path(dir) / "Evening.txt").string();
    };
    presets().setSaveSettings();
    EXPECT_TRUE(fs::exists(folder.dir() / "Presets" / "Evening.xmp"));
    EXPECT_EQ(menuTitles(), (std::vector<std::string>{"none", "Save Preset...", "Load Preset...", "", "Evening"}));

    // Another preset, then the saved one from the menu.
    QTest::mouseClick(presets().matrixCells()[0], Qt::LeftButton);
    ASSERT_EQ(c->curMethod(), 1);
    presets().setPresetFromMenu(4);
    EXPECT_EQ(c->curMethod(), 4);
    EXPECT_EQ(ui().cmbPreset->currentIndex(), 4);
    const MethodParams loaded = *c->getParamData();
    for (int s = 0; s < kMethodParamSlots; ++s) {
        if (s == 17 || s == 18 || s == 19) // levels the engine writes back
            continue;
        EXPECT_NEAR(loaded.slot[s], saved.slot[s], 2e-3) << "slot " << s;
    }
    EXPECT_EQ(presets().viewNamed("Vibrant 2")->imageFrameStyle(), 0); // a user preset clears the marks

    // "none" in the preset folder is refused with the alert.
    RecordingAlertSink alerts;
    Step2Presets::savePanel() = [](QWidget*, const std::string& dir, const std::string&) {
        return (fs::path(dir) / "none.xmp").string();
    };
    presets().setSaveSettings();
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message, "File name none.xmp is reserved. Please choose another one.\r\n\r\n");
    EXPECT_FALSE(fs::exists(folder.dir() / "Presets" / "none.xmp"));
    Step2Presets::savePanel() = {};
}

TEST_F(Step2Presets_, LoadingAFusionFileWithOnePhotoAlerts)
{
    photos = 1;
    open();
    waitForThumbnails();
    const fs::path file = folder.path("fusion.xmp");
    MethodParams p = default_params(10);
    ASSERT_EQ(write_settings_file(file.string().c_str(), 10, &p), 1);
    auto* panel = static_cast<RecordingOpenPanel*>(platform().openPanel);
    panel->answer = {file.string()};
    RecordingAlertSink alerts;
    presets().setLoadSettings();
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message, "Error found when reading XMP file.\r\n\r\n");
    EXPECT_EQ(c->curMethod(), 1);
    ASSERT_FALSE(panel->requests.empty());
    EXPECT_EQ(panel->requests.back().title, "Load Tone Mapping Settings from XMP file");
    panel->answer.clear();
}

// A loaded preset keeps a Details Enhancer ToneCompression beyond its
// slider as written: the settings hold it, the field shows it and the
// slider stands at its end; only a value the engine gives no usable image
// for is held, -100 to -30 and 300 to 15. Each renders its preview.
TEST_F(Step2Presets_, LoadedToneCompressionBeyondTheSliderIsKept)
{
    open();
    waitForThumbnails();
    struct Case {
        float written, kept;
        const char* text;
        int slider; // positions: tenths
    };
    auto* panel = static_cast<RecordingOpenPanel*>(platform().openPanel);
    for (const Case k : {Case{15.0f, 15.0f, "15.0", 100}, Case{-20.0f, -20.0f, "-20.0", -100},
                         Case{-100.0f, -30.0f, "-30.0", -100}, Case{300.0f, 15.0f, "15.0", 100}}) {
        SCOPED_TRACE(k.written);
        const fs::path file = folder.path("tone.xmp");
        MethodParams p = default_params(1);
        p.slot[0] = k.written;
        ASSERT_EQ(write_settings_file(file.string().c_str(), 1, &p), 1);
        panel->answer = {file.string()};
        const int renders = c->renderCount();
        presets().setLoadSettings();
        ASSERT_EQ(c->curMethod(), 1);
        EXPECT_EQ(c->getParamData()->slot[0], k.kept);
        EXPECT_EQ(ui().txtEnhancerLuminosity->text().toStdString(), k.text);
        EXPECT_EQ(ui().sldEnhancerLuminosity->value(), k.slider);
        EXPECT_TRUE(tvkit::eventually([&] { return c->renderCount() > renders; }));
        EXPECT_EQ(c->getParamData()->slot[0], k.kept) << "after the render";
    }
    panel->answer.clear();
}

// The thumbnails hold samples in the set's colour space, as the preview
// beside them does: shown through the set's profile. With Adobe RGB (1998)
// each one is what Little CMS makes of the same render for an sRGB screen.
TEST_F(Step2Presets_, ThumbnailsAreShownThroughTheSetsProfile)
{
    photos = 1; // the tone-mapping presets alone: half the renders
    auto rendered = [&] {
        open();
        waitForThumbnails();
        std::vector<QImage> images;
        for (const ZQPresetThumbView* v : presets().views())
            images.push_back(v->image().convertToFormat(QImage::Format_RGB888));
        c.reset();
        return images;
    };
    const std::vector<QImage> plain = rendered();
    Bytes adobe;
    ASSERT_GT(application_profile(1, &adobe), 0);
    doc.setMetadataDico({{kColorSyncProfileData, std::make_shared<const Bytes>(adobe)}});
    const std::vector<QImage> shown = rendered();
    ASSERT_EQ(shown.size(), plain.size());
    int worst = 0, moved = 0;
    for (size_t k = 0; k < plain.size(); ++k) {
        const QImage& p = plain[k];
        ASSERT_EQ(shown[k].size(), p.size());
        for (int y = 0; y < p.height(); ++y) {
            const Bytes expected = tvkit::converted_to_srgb(p.constScanLine(y), size_t(p.width()), adobe);
            ASSERT_EQ(expected.size(), size_t(p.width()) * 3);
            const uint8_t* got = shown[k].constScanLine(y);
            for (size_t i = 0; i < expected.size(); ++i) {
                worst = std::max(worst, std::abs(int(got[i]) - int(expected[i])));
                moved = std::max(moved, std::abs(int(got[i]) - int(p.constScanLine(y)[i])));
            }
        }
    }
    // Qt's conversion and Little CMS's round apart by a level or two.
    EXPECT_LE(worst, 2);
    EXPECT_GT(moved, 20);
}

TEST_F(Step2Presets_, ClosingWhileThumbnailsRenderClosesOnceTheyFinish)
{
    open();
    int result = -1;
    bool refused = false;
    QTimer::singleShot(0, c->window(), [&] {
        // Right after opening: the thread is still on.
        c->window()->close();
        refused = c->window()->isVisible() && c->needToClose();
    });
    result = c->runModal(); // ends when the thread has ended and the close is carried out
    EXPECT_TRUE(refused);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c->isThumbRefreshingInProgress(), 0);
    EXPECT_FALSE(presets().thumbnailsRunning());
}

TEST_F(Step2Presets_, ReleasingTheControllerLeavesTheThumbnailJobNothingToTouch)
{
    const SharedBytes hdr = preview_data().hdr;
    open();
    ASSERT_TRUE(presets().thumbnailsRunning());
    const QPointer<QWidget> view = presets().views().front();
    const long heldByUsAndTheDocument = 3; // the kit's copy, `hdr` and the document
    ASSERT_GT(hdr.use_count(), heldByUsAndTheDocument);
    // The controller goes while the job runs. Nobody waits for the job: it
    // skips what it has not begun and lets go of the preview buffers it
    // co-owns, and the images and the end it queued find their views and
    // their object gone (AddressSanitizer watches these calls).
    c.reset();
    EXPECT_TRUE(view.isNull());
    EXPECT_TRUE(QTest::qWaitFor([&] { return hdr.use_count() == heldByUsAndTheDocument; }, 30000))
        << hdr.use_count() << " holders of the preview buffers remain";
}

TEST_F(Step2Presets_, HidingTheColumnNarrowsTheWindowAndIsRemembered)
{
    open();
    waitForThumbnails();
    const int width = c->window()->width();
    const int column = ui().scrollThumbnails->width();
    const QRect preview = ui().scrollPreview->geometry();
    QTest::mouseClick(ui().chkShowThumbnails, Qt::LeftButton);
    EXPECT_EQ(c->window()->width(), width - column);
    EXPECT_EQ(defaults.integerForKey(kShowPresetThumbnails), std::optional<int>(0));
    // The preview area moves left with everything else, whole.
    EXPECT_EQ(ui().scrollPreview->geometry(), preview.translated(-column, 0));
    EXPECT_LE(ui().scrollPreview->geometry().right(), c->window()->width());
    // A window widened by the column's width again: the area takes the
    // freed width (this small image stays centred in it) and stays inside.
    c->window()->show();
    c->window()->resize(width, c->window()->height());
    EXPECT_TRUE(tvkit::eventually_eq([&] { return ui().scrollPreview->geometry().center().x(); },
                                     preview.center().x() - column / 2));
    const QRect widened = ui().scrollPreview->geometry();
    EXPECT_LE(widened.right(), c->window()->width());
    c->window()->resize(width - column, c->window()->height());
    QTest::mouseClick(ui().btxShowThumbnails, Qt::LeftButton);
    EXPECT_EQ(c->window()->width(), width);
    EXPECT_EQ(ui().scrollPreview->geometry(), preview);
    EXPECT_EQ(defaults.integerForKey(kShowPresetThumbnails), std::optional<int>(1));

    // Opened again with the column hidden.
    defaults.setInteger(kShowPresetThumbnails, 0);
    open();
    EXPECT_TRUE(ui().scrollThumbnails->isHidden());
    EXPECT_FALSE(ui().chkShowThumbnails->isChecked());
    waitForThumbnails();
}

TEST_F(Step2Presets_, TitleButtonsStayReadableWhenTicked)
{
    // A title beside its check box is light text on the dark window, ticked
    // or not (a ticked flat button paints its Button colour behind it).
    open();
    c->window()->show();
    ui().tabSettings->setCurrentIndex(0);
    ui().chkSmoothingLightMode->click();
    ASSERT_TRUE(ui().btxSmoothingLightMode->isChecked());
    for (QPushButton* b : {ui().btxPreview, ui().btxShowThumbnails, ui().btxSmoothingLightMode}) {
        ASSERT_TRUE(b->isChecked()) << b->objectName().toStdString();
        const QImage image = b->grab().toImage();
        const int background = qGray(image.pixel(4, image.height() / 2));
        const int text = qGray(b->palette().color(QPalette::ButtonText).rgb());
        EXPECT_LT(background, 100) << b->objectName().toStdString();
        EXPECT_GT(text - background, 100) << b->objectName().toStdString();
    }
    waitForThumbnails();
}

TEST_F(Step2Presets_, WindowReopensWhereItWasLeft)
{
    open();
    c->window()->show();
    waitForThumbnails();
    const QRect first = c->window()->geometry();
    c->window()->close();
    ASSERT_EQ(defaults.numbersForKey(kWindowSizeImageAdjustment).size(), 2u);
    open();
    c->window()->show();
    EXPECT_EQ(c->window()->geometry(), first);
    waitForThumbnails();
}

// A window stored smaller than laid out (last used on a laptop's screen)
// opens as many zoom steps down as the whole preview needs: the image shows
// without scroll bars, and the zoom buttons still go up from there.
TEST_F(Step2Presets_, ASmallerWindowOpensWithTheWholePreviewShown)
{
    // Previews of 960 x 640: level 0 is 880 x 586, -1 733 x 488, -2 611 x
    // 407, -3 545 x 363. The area is 880 x 685 in the 1380 x 760 window as
    // laid out, and gains the column's 150 while that is hidden.
    constexpr int w = 960, h = 640;
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    const auto hdr = std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(scene.rgb.data(), w, h));
    const auto stack = std::make_shared<const Bytes>(
        tvkit::pack_photos(tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{})));
    struct Case {
        const char* name;
        QSize stored;
        bool thumbnails;
        int level;
    };
    const Case cases[] = {
        {"as laid out", {}, true, 0},
        {"1280 x 680: 780 x 605 for the preview", {1280, 680}, true, -1},
        {"1100 x 640: 600 x 565", {1100, 640}, true, -3},
        {"1280 x 680 without the column: 930 x 605", {1280, 680}, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        defaults = MemoryUserDefaults{};
        if (!k.stored.isEmpty())
            defaults.setNumbers(kWindowSizeImageAdjustment, {double(k.stored.width()), double(k.stored.height())});
        if (!k.thumbnails)
            defaults.setInteger(kShowPresetThumbnails, 0);
        doc.setMergedHdrForPreview(hdr);
        doc.setAlignedPhotosForPreview(stack);
        c = tvtest::open_step2(defaults, doc, {w, h, photos, 0, -3.0, 1.0});
        c->window()->show();
        QApplication::processEvents();
        if (!k.stored.isEmpty()) {
            ASSERT_EQ(c->window()->size(), k.stored);
        }
        EXPECT_EQ(c->previewSizeLevel(), k.level);
        EXPECT_EQ(ui().scrollPreview->size(), ui().previewImage->size());
        EXPECT_TRUE(QRect(QPoint(0, 0), c->window()->size()).contains(ui().scrollPreview->geometry()));
        EXPECT_TRUE(ui().btnZoomPlus->isEnabled());
        waitForThumbnails();
        c.reset();
    }
}

// The whole preview follows the window: shrunk, it goes down as many zoom
// steps as it needs, grown, back up to the user's zoom; at the window's
// minimum the smallest preview of a landscape photo shows whole. Only the
// user's zoom buttons store a level: opening on a small screen does not
// make the lowered level the default of larger screens.
TEST_F(Step2Presets_, ThePreviewRefitsAsTheWindowChangesAndOnlyTheUsersZoomIsStored)
{
    constexpr int w = 960, h = 640; // levels 0 to -3: 880, 733, 611, 545 points wide
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    doc.setMergedHdrForPreview(std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(scene.rgb.data(), w, h)));
    doc.setAlignedPhotosForPreview(std::make_shared<const Bytes>(
        tvkit::pack_photos(tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{}))));
    defaults.setNumbers(kWindowSizeImageAdjustment, {1100.0, 640.0}); // last used on a laptop
    c = tvtest::open_step2(defaults, doc, {w, h, photos, 0, -3.0, 1.0});
    QWidget* window = c->window();
    window->show();
    QApplication::processEvents();
    const auto whole = [this] {
        return ui().scrollPreview->size() == ui().previewImage->size() &&
               QRect(QPoint(0, 0), c->window()->size()).contains(ui().scrollPreview->geometry());
    };
    EXPECT_EQ(c->previewSizeLevel(), -3);
    EXPECT_TRUE(whole());
    EXPECT_EQ(defaults.integerForKey(kPreviewDefaultSize), std::nullopt);

    struct Step {
        const char* name;
        QSize size; // empty: the window's minimum
        int level;
    };
    const Step steps[] = {
        {"as laid out", {1380, 760}, 0}, {"1200 wide", {1200, 700}, -2}, {"the minimum", {}, -3}, {"back", {1380, 760}, 0}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        window->resize(step.size.isEmpty() ? QSize(1, 1) : step.size);
        QApplication::processEvents();
        EXPECT_EQ(c->previewSizeLevel(), step.level);
        EXPECT_TRUE(whole()) << ui().scrollPreview->width() << " x " << ui().scrollPreview->height() << " for "
                             << ui().previewImage->width() << " x " << ui().previewImage->height();
    }
    EXPECT_EQ(defaults.integerForKey(kPreviewDefaultSize), std::nullopt);

    // The user's zoom is stored, and a zoom past the fit stays as the
    // window grows.
    window->resize(1, 1);
    QApplication::processEvents();
    ui().btnZoomPlus->click();
    EXPECT_EQ(c->previewSizeLevel(), -2);
    EXPECT_EQ(defaults.integerForKey(kPreviewDefaultSize), -2);
    window->resize(1300, 700);
    QApplication::processEvents();
    EXPECT_EQ(c->previewSizeLevel(), -2);
    waitForThumbnails();
}

TEST_F(Step2Presets_, WideningBy200MovesZoomPlus100)
{
    open();
    c->window()->show();
    waitForThumbnails();
    const int plus = ui().btnZoomPlus->x();
    const int gap = ui().btnZoomPlus->x() - ui().btnZoomMinus->x();
    c->window()->resize(c->window()->width() + 200, c->window()->height());
    QApplication::processEvents();
    EXPECT_EQ(ui().btnZoomPlus->x(), plus + 100);
    EXPECT_EQ(ui().btnZoomPlus->x() - ui().btnZoomMinus->x(), gap);
}

// However narrow the window, the zoom buttons stay over the preview area,
// clear of the left panel and its "Presets" title, with the thumbnail
// column shown or hidden.
TEST_F(Step2Presets_, AtTheNarrowestTheZoomButtonsStayOverThePreviewArea)
{
    open();
    c->window()->show();
    waitForThumbnails();
    for (const bool thumbnails : {true, false}) {
        SCOPED_TRACE(thumbnails ? "thumbnails shown" : "thumbnails hidden");
        if (!thumbnails)
            ui().chkShowThumbnails->click();
        c->window()->resize(1, 1);
        QApplication::processEvents();
        const QRect panel(ui().boxLeftSide->geometry());
        EXPECT_GT(ui().btnZoomMinus->x(), panel.right());
        EXPECT_EQ(ui().btnZoomPlus->x() - ui().btnZoomMinus->x(), 32);
    }
}

TEST_F(Step2Presets_, HelpLeavesOutTheLastSentenceOfLuminosity)
{
    open();
    waitForThumbnails();
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(ui().sldEnhancerLuminosity, &enter);
    const QString text = ui().tvwHelp->text();
    EXPECT_FALSE(text.isEmpty());
    EXPECT_FALSE(text.contains("(This setting")) << text.toStdString();
    EXPECT_TRUE(contextual_help("Luminosity").contains("(This setting"));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(ui().sldEnhancerLuminosity, &leave);
    EXPECT_TRUE(ui().tvwHelp->text().isEmpty());
}

namespace {

// A control of Step 2 with its help key, the control's label and the name
// that label gives the setting, which the help text must use too.
struct HelpCase {
    const char* control;
    const char* key;
    const char* label;
    const char* name;
};

// Every control with help: the keys of the control table, the preset matrix.
const HelpCase kStep2Help[] = {
    {"sldEnhancerLuminosity", "Luminosity", "lblEnhancerLuminosity", "Tone Compression"},
    {"sldEnhancerStrength", "Strength", "lblEnhancerStrength", "Strength"},
    {"sldEnhancerSaturation", "Saturation", "lblEnhancerSaturation", "Saturation"},
    {"sldEnhancerMC", "Microcontrast", "lblEnhancerMC", "Microcontrast"},
    {"sldEnhancerBrightness", "Brightness", "lblEnhancerBrightness", "Brightness"},
    {"sldEnhancerSmoothing", "LightingSlider", "btxSmoothingLightMode", "Lighting Effects"},
    {"chkSmoothingLightMode", "LightingEffectsMode", "btxSmoothingLightMode", "Lighting Effects"},
    {"sldCompressorBrightness", "Brightness2", "lblCompressorBrightness", "Brightness"},
    {"sldCompressorCompression", "Compression", "lblCompressorCompression", "Tone Compression"},
    {"sldCompressorContrast", "Contrast", "lblCompressorContrast", "Contrast"},
    {"sldCompressorTemperature", "ColorTemperature", "lblCompressorTemperature", "Color Temperature"},
    {"sldCompressorSaturation", "Saturation", "lblCompressorSaturation", "Saturation"},
    {"sldTM3Param0", "Strength3", "lblTM3Param0", "Strength"},
    {"sldTM3Param1", "ToneCompression", "lblTM3Param1", "Tone Compression"},
    {"sldTM3Param2", "LightingEffect", "lblTM3Param2", "Lighting Effect"},
    {"sldTM3Gamma", "Brightness", "lblTM3Gamma", "Brightness"},
    {"sldTM3Saturation", "Saturation", "lblTM3Saturation", "Saturation"},
    {"sldTM4Param0", "Strength4", "lblTM4Param0", "Strength"},
    {"sldTM4Param1", "Lighting", "lblTM4Param1", "Lighting"},
    {"sldTM4Param2", "Brightness Boost", "lblTM4Param2", "Brightness Boost"},
    {"sldTM4Brightness", "Brightness", "lblTM4Brightness", "Brightness"},
    {"sldTM4Saturation", "Saturation", "lblTM4Saturation", "Saturation"},
    {"sldAdjustAccentuation", "AdjustAccentuation", "lblAdjustAccentuation", "Strength"},
    {"sldAdjustBlending", "ExposureBalance", "lblAdjustBlending", "Exposure Balance"},
    {"sldAdjustSaturation", "Saturation", "lblAdjustSaturation", "Saturation"},
    {"sldAdjustMidtone", "Brightness", "lblAdjustMidtone", "Brightness"},
    {"sldAdjustSharpness", "FusionLocalContrast", "lblAdjustSharpness", "Local Contrast"},
    {"sldRealisticHL", "RealisticHL", "lblRealisticHL", "Highlights"},
    {"sldRealisticSH", "RealisticSH", "lblRealisticSH", "Shadows"},
    {"sldRealisticSaturation", "Saturation", "lblRealisticSaturation", "Saturation"},
    {"sldRealisticMidtones", "Brightness", "lblRealisticMidtones", "Brightness"},
    {"sldRealisticSharpness", "FusionLocalContrast", "lblRealisticSharpness", "Local Contrast"},
    {"mtrPreset", "PresetButtonsBracketed", "lblHeadingPresets", "Preset"},
};

QString label_text(QWidget* w)
{
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    return {};
}

} // namespace

TEST_F(Step2Presets_, EveryControlsHelpSpeaksOfItsLabel)
{
    open();
    waitForThumbnails();
    const Step2HelpTracker* tracker = Step2WindowSetup::of(*c)->helpTracker();
    QWidget* w = c->window();
    for (const HelpCase& h : kStep2Help) {
        SCOPED_TRACE(h.control);
        QWidget* control = w->findChild<QWidget*>(h.control);
        QWidget* label = w->findChild<QWidget*>(h.label);
        ASSERT_TRUE(control && label);
        EXPECT_EQ(tracker->keyOf(control).toStdString(), h.key);
        // Its text field (same name after the prefix) has the same help.
        if (QString(h.control).startsWith("sld")) {
            QWidget* field = w->findChild<QWidget*>("txt" + QString(h.control).mid(3));
            ASSERT_TRUE(field);
            EXPECT_EQ(tracker->keyOf(field).toStdString(), h.key);
        }
        EXPECT_TRUE(label_text(label).contains(h.name, Qt::CaseInsensitive)) << label_text(label).toStdString();
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(control, &enter);
        const QString help = ui().tvwHelp->text();
        EXPECT_TRUE(help.contains(h.name, Qt::CaseInsensitive)) << help.toStdString();
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(control, &leave);
    }
    // The table holds every slider of the control table.
    for (const SliderRow& row : step2_slider_rows())
        EXPECT_TRUE(std::any_of(std::begin(kStep2Help), std::end(kStep2Help),
                                [&](const HelpCase& h) { return std::string(h.control) == row.slider; }))
            << row.slider;
}

TEST(Step2Placement, StoredCornersAreBroughtOntoTheScreen)
{
    const std::vector<Rect> screen = {{0, 0, 1920, 1080}}; // bottom-up
    // Nothing stored: Step 1's corner and the window's own size.
    EXPECT_EQ(step2_window_placement({50, 1030}, 1380, 760, {}, {}, screen),
              (WindowPlacement{{50, 1030}, 1380, 760}));
    // Off to the right: the right edge on the screen's.
    EXPECT_EQ(step2_window_placement({50, 1030}, 1380, 760, {900, 1000}, {}, screen).topLeft, (Point{540, 1000}));
    // Below the screen: moved up until the bottom is inside.
    EXPECT_EQ(step2_window_placement({50, 1030}, 1380, 760, {10, 300}, {}, screen).topLeft, (Point{10, 760}));
    // A stored size counts; a malformed one is ignored.
    EXPECT_EQ(step2_window_placement({50, 1030}, 1380, 760, {0, 1080}, {1500, 800}, screen),
              (WindowPlacement{{0, 1080}, 1500, 800}));
    EXPECT_EQ(step2_window_placement({50, 1030}, 1380, 760, {1, 2, 3}, {5}, screen),
              (WindowPlacement{{50, 1030}, 1380, 760}));
}

namespace {

// A JPEG decoded and reduced by two halvings (decimation, as the thumbnails'
// own reduction).
Bytes decode_quarter(const std::string& path, int* w, int* h)
{
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), {});
    int fw = 0, fh = 0, spp = 0;
    if (zqread_jpg_thumbnail(data.data(), data.size(), 1, &fw, &fh, &spp, nullptr, nullptr, 0) <= 0 || spp != 3)
        return {};
    Bytes full(static_cast<size_t>(fw) * fh * 3);
    if (zqread_jpg_thumbnail(data.data(), data.size(), 0, &fw, &fh, &spp, nullptr, full.data(), full.size()) <= 0)
        return {};
    *w = ((fw + 1) / 2 + 1) / 2;
    *h = ((fh + 1) / 2 + 1) / 2;
    Bytes small(static_cast<size_t>(*w) * *h * 3);
    if (downsize_thumb(8, fw, fh, 3, 3 * fw, *w, *h, 1, full.data(), small.data()) <= 0)
        return {};
    return small;
}

} // namespace

// With TV_TEST_OUTPUT_DIR set: the window with its thumbnail column for a
// real bracket (three photos of the building set), grabbed to
// step2_presets.png there.
TEST_F(Step2Presets_, GrabOfARealBracket)
{
    const char* out = std::getenv("TV_TEST_OUTPUT_DIR");
    if (!out)
        GTEST_SKIP() << "TV_TEST_OUTPUT_DIR not set";
    TV_REQUIRE_TESTDATA(dark, "brackets/phone-building1/20240401_175738.JPG");
    TV_REQUIRE_TESTDATA(mid, "brackets/phone-building1/20240401_175720.JPG");
    TV_REQUIRE_TESTDATA(bright, "brackets/phone-building1/20240401_175701.JPG");
    int w = 0, h = 0;
    Bytes stack;
    for (const auto& f : {*dark_opt, *mid_opt, *bright_opt}) {
        const Bytes p = decode_quarter(f.string(), &w, &h);
        ASSERT_FALSE(p.empty());
        stack.insert(stack.end(), p.begin(), p.end());
    }
    MergeToHDR merge;
    ImageDims d;
    d.width = w;
    d.height = h;
    d.samplesPerPixel = 3;
    d.bitsIn = 8;
    merge.setImageDims(d);
    merge.setImageCount(3);
    merge.setCamCurve(merge.makeCurve(2.2f, 0));
    merge.setIndexBasePhoto(-1);
    const auto hdr = merge.mergeImagesToHDR(1, stack, 0, 0.0f, nullptr);
    ASSERT_TRUE(hdr.has_value());
    open(w, h, std::make_shared<const Bytes>(*hdr), std::make_shared<const Bytes>(stack));
    c->window()->show();
    waitForThumbnails();
    QTest::mouseClick(presets().viewNamed("Painterly"), Qt::LeftButton);
    QApplication::processEvents();
    const QString path = QString::fromUtf8(out) + "/step2_presets.png";
    EXPECT_TRUE(c->window()->grab().save(path));
    // The column alone, scrolled through, for a close look at every preset.
    QWidget* box = ui().boxThumbnails;
    EXPECT_TRUE(box->grab().save(QString::fromUtf8(out) + "/step2_thumbnail_column.png"));
}
