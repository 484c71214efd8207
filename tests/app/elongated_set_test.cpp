// A set ten pixels thick, the thinnest Step 1 takes, along the whole road:
// listed with a thumbnail one pixel thick, merged for Step 2, where every
// method shows its preview and every preset its thumbnail, processed at
// full size by the Details Enhancer (the method that needs the ten pixels)
// and saved at its own size.
#include "app/shell/image_selection_controller.h"
#include "bracket_files.h"
#include "screens/step2/core/control_table.h"
#include "screens/step2/core/setting_values.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step2/step2_presets.h"
#include "screens/step3/finish_controller.h"
#include "ui_Finish.h"

#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace tv;

namespace {

struct Elongated {
    int width, height;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter,
// so a failing case reads "10 x 1000" instead of a dump of bytes.
void PrintTo(const Elongated& e, std::ostream* os) { *os << e.width << " x " << e.height; }

struct ElongatedSet : ::testing::TestWithParam<Elongated> {
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_elongated_set"};

    MemoryUserDefaults& defaults()
    {
        // The cast yields null when another kind of defaults is installed, and the test then stops
        // here before it can overwrite them.
        auto* d = dynamic_cast<MemoryUserDefaults*>(platform().defaults);
        if (!d)
            std::abort(); // test_main installs memory defaults
        return *d;
    }
};

} // namespace

TEST_P(ElongatedSet, GoesFromStepOneToTheSavedFile)
{
    const Elongated e = GetParam();
    MemoryUserDefaults& d = defaults();
    // The defaults belong to the platform, not to the fixture, so they are reset before the two
    // keys are set; otherwise values from an earlier test could carry into this one.
    d = MemoryUserDefaults{};
    d.setInteger(kSkipMergeOptions, 1);
    d.setInteger(dictionary_entry_key(kNoiseReductionSettingsV3, kNeedNoiseReduction), 1); // no question
    auto& panel = static_cast<RecordingSavePanel&>(*platform().savePanel);
    panel = RecordingSavePanel{};
    // The answer has no extension; the saved file is looked for below as finished.jpg.
    panel.answers = {(scratch.dir() / "finished").string()};
    const auto files = tvtest::write_bracket_jpegs(scratch, "strip", e.width, e.height, 3);

    ImageSelectionController window;
    window.show();
    window.addPhotosWithPath(files.paths);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy(); }, 20000));
    ASSERT_EQ(window.imageCount(), 3);
    const ImageShape thumb = window.model().document().thumbnail;
    EXPECT_EQ(std::min(thumb.width, thumb.height), 1);

    Workflow& flow = window.workflow();
    // Connected before Next is clicked, so the signal cannot be missed. The zero timer puts off
    // the Save click until control is back in the event loop, after the signal's handlers have
    // returned, and having s3 as its context drops the click if the controller is destroyed first.
    QObject::connect(&flow, &Workflow::step3Opening, [](FinishController* s3) {
        QTimer::singleShot(0, s3, [s3] { s3->ui().btnSave->click(); });
    });
    window.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow.step2Controller() != nullptr; }, 30000));
    ImageAdjustmentController& s2 = *flow.step2Controller();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s2.renderCount() >= 1 && !s2.rendering(); }, 20000));
    for (int method : kStep2Methods) {
        SCOPED_TRACE(method);
        // Taken before the settings change, so the wait below needs a render finished after it and
        // cannot pass on the previous method's preview.
        const int before = s2.renderCount();
        // Method 1 is the default, so it gets no new settings here and no new render is awaited.
        if (method != 1) {
            s2.updateSettingValuesDicoMethod(method, default_params(method));
            s2.selectSettingsTab(method);
            s2.handleBulkSettingsUpdateForMethod(method);
            ASSERT_TRUE(QTest::qWaitFor([&] { return s2.renderCount() > before && !s2.rendering(); }, 20000));
        }
        const QImage& shown = s2.shownPreview();
        EXPECT_GE(std::min(shown.width(), shown.height()), 10);
    }
    Step2Presets* presets = Step2Presets::of(s2);
    ASSERT_NE(presets, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presets->thumbnailsRunning(); }, 30000));
    EXPECT_EQ(presets->renderedCount(), static_cast<int>(presets->views().size()));
    // Processed by the enhancer, the default method.
    s2.updateSettingValuesDicoMethod(1, default_params(1));
    s2.selectSettingsTab(1);
    s2.handleBulkSettingsUpdateForMethod(1);
    s2.clickProcess();
    // An alert also ends the wait, so a failed run reports its message at once instead of using up
    // the 60 seconds. A negative outcome means none has arrived yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow.lastStep3Outcome() >= 0 || !alerts.alerts().empty(); }, 60000));
    for (const Alert& a : alerts.alerts())
        ADD_FAILURE() << a.title << ": " << a.message;
    EXPECT_EQ(flow.lastStep3Outcome(), static_cast<int>(Step3Outcome::Saved));
    PhotoDescription saved;
    ASSERT_GE(describe_photo((scratch.dir() / "finished.jpg").string(), PhotoFormat::Jpeg, &saved), 0);
    EXPECT_EQ(saved.width, e.width);
    EXPECT_EQ(saved.height, e.height);
}

INSTANTIATE_TEST_SUITE_P(Sets, ElongatedSet, ::testing::Values(Elongated{10, 1000}, Elongated{3000, 10}),
                         [](const ::testing::TestParamInfo<Elongated>& i) {
                             // Test names may not contain spaces, so this gives "10x1000" and
                             // "3000x10" rather than reusing the PrintTo form.
                             return std::to_string(i.param.width) + "x" + std::to_string(i.param.height);
                         });
