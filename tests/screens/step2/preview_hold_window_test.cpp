// The Step 2 window offscreen: what the settings store holds when a change
// of mode narrows another setting (the Details Enhancer's ToneCompression
// renders less far in Light mode than in Slider mode), and what the preview
// area shows when a render gives no image. The preview data are the kit's
// scene at 360 x 240, rendered at once on the main thread.
#include "screens/step2/image_adjustment_controller.h"

#include "kit/kit.h"
#include "ui_ImageAdjustment.h"

#include <QAbstractButton>
#include <gtest/gtest.h>

#include <memory>

using namespace tv;

namespace {

constexpr int kW = 360, kH = 240;

struct Step2Hold : ::testing::Test {
    MemoryUserDefaults defaults;
    ZQHdrImageDocument doc;
    std::unique_ptr<ImageAdjustmentController> c;

    // withPhotos false: the document holds the HDR alone, so a fusion
    // method has nothing to fuse and its render gives no image.
    void open(bool withPhotos)
    {
        const tvkit::Scene scene = tvkit::make_scene(kW, kH);
        doc.setMergedHdrForPreview(std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(scene.rgb.data(), kW, kH)));
        if (withPhotos)
            doc.setAlignedPhotosForPreview(std::make_shared<const Bytes>(
                tvkit::pack_photos(tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), {}))));
        c = std::make_unique<ImageAdjustmentController>(defaults);
        c->setIsRealtorEdition(0);
        c->setImageCount(3);
        c->setOrigImageDim({double(kW), double(kH)});
        c->setIndexBasePhoto(1);
        c->setBiggestPreviewDim({double(kW), double(kH)});
        ImageDims dims;
        dims.width = kW;
        dims.height = kH;
        dims.samplesPerPixel = 3;
        dims.bitsIn = dims.bitsOut = 8;
        c->setImageDimsData(dims);
        c->setMinMaxPreviewSize(0.0, 0.0);
        c->pointToZQDocInfo(&doc);
        c->window();
    }
    Ui::ImageAdjustment& ui() { return c->ui(); }
    MethodParams stored(int method) const { return c->settingValuesDico().at(method_key(method)); }
    // Shows a method with a block, as a preset or a tab change does.
    void show(int method, const MethodParams& block)
    {
        c->updateSettingValuesDicoMethod(method, block);
        c->selectSettingsTab(method);
        c->handleBulkSettingsUpdateForMethod(method);
    }
    bool saysNoImage() { return !ui().txtNoPreview->isHidden(); }
};

constexpr SettingName kToneCompression{Method::DetailsEnhancer, "ToneCompression"};
constexpr SettingName kMode{Method::DetailsEnhancer, "SmoothingMode"};

// A ToneCompression that Slider mode renders but Light mode does not (-25:
// the kit's scene gave previews 74 levels brighter than its full size from
// -30 in Light mode) is kept in Slider mode and held to Light mode's -15 as
// the Light mode box is ticked; the field shows what is stored, and the
// value stays held when Slider mode comes back. Each step renders.
TEST_F(Step2Hold, TickingLightModeHoldsToneCompressionToWhatLightModeRenders)
{
    open(true);
    MethodParams block = default_params(1);
    setting(block, kToneCompression) = -25.0f;
    show(1, block);
    EXPECT_EQ(setting(stored(1), kToneCompression), -25.0f);
    EXPECT_EQ(ui().txtEnhancerLuminosity->text().toStdString(), "-25.0");
    int renders = c->renderCount();

    ui().chkSmoothingLightMode->click();
    EXPECT_EQ(setting(stored(1), kMode), 0.0f);
    EXPECT_EQ(setting(stored(1), kToneCompression), -15.0f);
    EXPECT_EQ(ui().txtEnhancerLuminosity->text().toStdString(), "-15.0");
    EXPECT_EQ(c->renderCount(), ++renders);
    EXPECT_FALSE(saysNoImage());

    ui().chkSmoothingLightMode->click();
    EXPECT_EQ(setting(stored(1), kMode), 1.0f);
    EXPECT_EQ(setting(stored(1), kToneCompression), -15.0f);
    EXPECT_EQ(c->renderCount(), ++renders);
}

// A render that gives no image takes the previous preview off the screen and
// says so where it was; the next render that gives one shows it and the
// words go. Turning the preview off and on again in between keeps saying it.
TEST_F(Step2Hold, ARenderWithoutImageSaysSoInPlaceOfThePreviousPreview)
{
    open(false);
    ASSERT_FALSE(c->shownPreview().isNull());
    EXPECT_FALSE(saysNoImage());
    const int renders = c->renderCount();

    show(10, default_params(10));
    EXPECT_EQ(c->renderCount(), renders); // nothing rendered
    EXPECT_TRUE(saysNoImage());
    EXPECT_TRUE(c->shownPreview().isNull());
    EXPECT_TRUE(ui().previewImage->pixmap().isNull());
    EXPECT_TRUE(c->tonemappedImageData().empty());

    ui().chkPreview->click(); // off: the base photo
    EXPECT_FALSE(saysNoImage());
    ui().chkPreview->click(); // on again: still no image for these settings
    EXPECT_TRUE(saysNoImage());
    EXPECT_TRUE(c->shownPreview().isNull());

    show(1, default_params(1));
    EXPECT_EQ(c->renderCount(), renders + 1);
    EXPECT_FALSE(saysNoImage());
    EXPECT_EQ(c->shownPreview().size(), QSize(kW, kH));
}

} // namespace
