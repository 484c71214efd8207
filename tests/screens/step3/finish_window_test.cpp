// The Step 3 window offscreen: opening with the set's image, zoom, contrast
// and sharpening driving the preview pass, the crop tool with the mouse, the
// output size and the save panel with its accessory (recording doubles for
// the panel, alerts and the defaults).
#include "screens/step3/finish_controller.h"
#include "screens/step3/nyx_image_view.h"
#include "app/common/custom_controls.h"
#include "app/common/platform_services.h"
#include "ui_Finish.h"

#include "kit/scratch_dir.h"

#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>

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
    auto img = std::make_shared<Bytes>(static_cast<size_t>(w) * h * 3 * 2);
    auto* px = reinterpret_cast<uint16_t*>(img->data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool square = x > w / 3 && x < w / 2 && y > h / 3 && y < h / 2;
            const int base = square ? 60000 : (x + y) * 50000 / (w + h) + 5000;
            for (int c = 0; c < 3; ++c)
                px[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint16_t>(base - c * 2000);
        }
    doc.setFinalImageFullRes(std::move(img));
    doc.wFullResImage = w;
    doc.hFullResImage = h;
    doc.rowFullResImage = w * 3;
    doc.sppImage = 3;
    doc.bpsOut = 16;
}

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
    const auto& copy = ctrl->inputImageForProcess();
    ASSERT_TRUE(copy);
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
    ctrl->handleSettingControlChangeFor({0, 3, ControlType::DisplayedText, 40});
    const int passes = ctrl->previewPassCount();
    QTest::mouseDClick(ui().sldZoom, Qt::LeftButton);
    EXPECT_FLOAT_EQ(ctrl->zoom(), ctrl->initialZoom());
    EXPECT_EQ(ui().txtZoom->text(), "72%");
    EXPECT_EQ(ui().sldContrastHighlights->value(), 40);
    EXPECT_EQ(ctrl->previewPassCount(), passes);
}

TEST_F(FinishFixture, ContrastDoubleClickResetsItAtAnyZoom)
{
    // The zoom slider does not show the fit exactly (a typed zoom); the
    // double click on a contrast slider still resets that slider, its field
    // and the image, and leaves the zoom alone.
    ctrl->showContrastOptions(true);
    ui().txtZoom->setText("60");
    ctrl->typeZoom();
    ctrl->handleSettingControlChangeFor({0, 0, ControlType::DisplayedText, -30});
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
    QTRY_COMPARE_WITH_TIMEOUT(ctrl->previewPassCount(), 3, 2000);
}

TEST_F(FinishFixture, PresetSetsTheSlidersWithOnePassThenCustom)
{
    QComboBox* c = ui().cmbContrastPreset;
    c->setCurrentIndex(c->findText("Mild Contrast"));
    ctrl->chooseContrastPreset();
    EXPECT_EQ(ctrl->contrastValues(), (std::array<int, 4>{-25, 0, 0, 15}));
    EXPECT_EQ(ui().txtContrastShadows->text(), "-25");
    EXPECT_EQ(ctrl->previewPassCount(), 1);
    EXPECT_EQ(c->currentText(), "Mild Contrast");
    // A slider move afterwards: the disabled "Custom" item.
    ctrl->handleSettingControlChangeFor({0, 1, ControlType::DisplayedText, 10});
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
