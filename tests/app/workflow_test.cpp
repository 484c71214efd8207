// The workflow keeps the window answering: with every worker job slowed
// (the TV_WORKER_DELAY_MS hook), a small JPEG bracket goes through Next,
// Process, Step 3 and Save while a timer on the main thread keeps firing,
// and it fires during the preview merge, the full-resolution pass, the
// finishing pass and the save; every job body runs off the main thread.
// Closing the Step 1 window while Process runs ends the set and the
// application (the delegate's quit path), without Step 3. Two sets in two
// windows each save what their own Process used.
#include "app/common/progress_window.h"
#include "app/common/saving_with_metadata.h"
#include "app/shell/app_delegate.h"
#include "app/shell/image_selection_controller.h"
#include "bracket_files.h"
#include "screens/step2/core/setting_values.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step3/finish_controller.h"
#include "ui_Finish.h"
#include "ui_ImageSelection.h"

#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

using namespace tv;

namespace {

constexpr int kW = 96;
constexpr int kH = 64;

MemoryUserDefaults& fresh_defaults()
{
    auto* d = dynamic_cast<MemoryUserDefaults*>(platform().defaults);
    if (!d)
        std::abort(); // test_main installs memory defaults
    *d = MemoryUserDefaults{};
    d->setInteger(kSkipMergeOptions, 1);
    d->setInteger(dictionary_entry_key(kNoiseReductionSettingsV3, kNeedNoiseReduction), 1); // no question
    return *d;
}

// Every job of the Worker mechanism: counted, and whether one ran on the
// main thread; each first waits `delay` ms.
struct SlowJobs {
    std::atomic<int> started{0};
    std::atomic<bool> onMainThread{false};
    explicit SlowJobs(int delay)
    {
        Worker::setStartDelayForTests(delay);
        Worker::setJobStartHookForTests([this] {
            ++started;
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                onMainThread = true;
        });
    }
    ~SlowJobs()
    {
        Worker::setStartDelayForTests(0);
        Worker::setJobStartHookForTests(nullptr);
    }
};

struct WorkflowFixture : ::testing::Test {
    MemoryUserDefaults& defaults = fresh_defaults();
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_workflow"};
    std::vector<std::string> paths;

    void SetUp() override { paths = tvtest::write_bracket_jpegs(scratch, "photo", kW, kH, 3).paths; }

    static void listed(ImageSelectionController& w, const std::vector<std::string>& files)
    {
        w.addPhotosWithPath(files);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.busy(); }, 20000));
        ASSERT_EQ(w.imageCount(), 3);
    }
};

} // namespace

TEST_F(WorkflowFixture, TheEventLoopServesATimerThroughoutTheRoadAndNoJobRunsOnIt)
{
    auto& panel = static_cast<RecordingSavePanel&>(*platform().savePanel);
    panel = RecordingSavePanel{};
    panel.answers = {(scratch.dir() / "finished").string()};
    ImageSelectionController window;
    window.show();
    listed(window, paths);
    Workflow& flow = window.workflow();
    QObject::connect(&flow, &Workflow::step2Opening, [](ImageAdjustmentController* s2) {
        QTimer::singleShot(0, s2, [s2] { s2->clickProcess(); });
    });
    QObject::connect(&flow, &Workflow::step3Opening, [](FinishController* s3) {
        QTimer::singleShot(0, s3, [s3] { s3->ui().btnSave->click(); });
    });

    SlowJobs jobs(250);
    // What the timer saw while each long step was under way.
    bool duringMerge = false, duringPass = false, duringFinishing = false, duringSave = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        duringMerge = duringMerge || flow.mergingPreview();
        duringPass = duringPass || flow.processingFullResolution();
        duringFinishing = duringFinishing || flow.finishing();
        duringSave = duringSave || flow.writingFile();
    });
    tick.start(5);
    window.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow.lastStep3Outcome() >= 0; }, 60000));
    tick.stop();

    EXPECT_EQ(flow.lastStep3Outcome(), static_cast<int>(Step3Outcome::Saved));
    EXPECT_TRUE(std::filesystem::exists(scratch.dir() / "finished.jpg"));
    EXPECT_TRUE(duringMerge);
    EXPECT_TRUE(duringPass);
    EXPECT_TRUE(duringFinishing);
    EXPECT_TRUE(duringSave);
    // Preview merge, renders, thumbnails, the pass, preview passes, the
    // finishing pass, the save: none on the main thread.
    EXPECT_GE(jobs.started.load(), 5);
    EXPECT_FALSE(jobs.onMainThread.load());
    for (const Alert& a : alerts.alerts())
        ADD_FAILURE() << a.title << ": " << a.message;
}

TEST_F(WorkflowFixture, ClosingStepOneDuringProcessEndsTheSetAndTheApplication)
{
    AppDelegate delegate;
    int ended = 0;
    delegate.setEndForTests([&] { ++ended; });
    ImageSelectionController* window = delegate.showImageSelectionWindow();
    listed(*window, paths);
    Workflow& flow = window->workflow();
    bool step3Opened = false;
    QObject::connect(&flow, &Workflow::step2Opening, [](ImageAdjustmentController* s2) {
        QTimer::singleShot(0, s2, [s2] { s2->clickProcess(); });
    });
    QObject::connect(&flow, &Workflow::step3Opening, [&] { step3Opened = true; });

    SlowJobs jobs(400);
    window->clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow.processingFullResolution(); }, 30000));
    ASSERT_TRUE(flow.progressWindow() && flow.progressWindow()->isVisible());
    window->close();

    // The set's windows went with it and the application ends.
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(flow.processingFullResolution());
    EXPECT_EQ(flow.progressWindow(), nullptr);
    EXPECT_EQ(flow.step2Controller(), nullptr);
    // The pass, had it gone on, would have opened Step 3 within this time.
    EXPECT_FALSE(QTest::qWaitFor([&] { return step3Opened; }, 2000));
    EXPECT_EQ(ended, 1);
}

// Two sets in two windows: the first set's pass is held until the second
// set's Process (another method) has stored its settings as the last ones.
// The first set's saved file still records the method it was rendered with,
// read back by exiftool.
TEST_F(WorkflowFixture, TwoSetsAtOnceEachSavesTheSettingsItsProcessUsed)
{
    const std::string exiftool = find_program_on_path("exiftool", std::getenv("PATH") ? std::getenv("PATH") : "");
    if (exiftool.empty())
        GTEST_SKIP() << "exiftool is not installed";
    auto& panel = static_cast<RecordingSavePanel&>(*platform().savePanel);
    panel = RecordingSavePanel{};
    panel.answers = {(scratch.dir() / "first").string()};

    // The first set's pass waits in its first photo's decoding until the
    // second set's pass has ended.
    std::atomic<bool> secondDone{false}, held{false};
    Workflow::Seams firstSeams;
    firstSeams.fullResDecode = [&](const FullResPhoto& p, const PhotoSlot& slot) {
        if (!held.exchange(true))
            while (!secondDone.load())
                QThread::msleep(5);
        return decode_photo_into(p.path, p.description, PhotoPurpose::FullResolution, p.orientation, slot);
    };
    ImageSelectionController first(nullptr, nullptr, firstSeams);
    Workflow::Seams secondSeams;
    ImageSelectionController* secondWindow = nullptr;
    secondSeams.step3 = [&](Workflow&) {
        secondWindow->handleStateStep1Buttons(true);
        secondDone = true;
    };
    ImageSelectionController second(nullptr, nullptr, secondSeams);
    secondWindow = &second;
    listed(first, paths);
    listed(second, paths);

    auto processWith = [](Workflow& flow, int method) {
        QObject::connect(&flow, &Workflow::step2Opening, [method](ImageAdjustmentController* s2) {
            QTimer::singleShot(0, s2, [s2, method] {
                s2->setCurMethod(method);
                s2->clickProcess();
            });
        });
    };
    processWith(first.workflow(), kMethodToneCompressor);
    processWith(second.workflow(), kMethodDetailsEnhancer);
    QObject::connect(&first.workflow(), &Workflow::step3Opening, [](FinishController* s3) {
        QTimer::singleShot(0, s3, [s3] { s3->ui().btnSave->click(); });
    });

    first.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, 30000));
    second.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.workflow().lastStep3Outcome() >= 0; }, 60000));

    EXPECT_EQ(defaults.integerForKey(kLastSettingsMethod), kMethodDetailsEnhancer); // the last Process's
    const std::string saved = (scratch.dir() / "first.jpg").string();
    ASSERT_TRUE(std::filesystem::exists(saved));
    QProcess reader;
    reader.start(QString::fromStdString(exiftool), {"-s3", "-XMP-zqtm:Method", QString::fromStdString(saved)});
    ASSERT_TRUE(reader.waitForFinished(30000));
    EXPECT_EQ(reader.readAllStandardOutput().trimmed().toStdString(), "Tone Compressor");
    for (const Alert& a : alerts.alerts())
        ADD_FAILURE() << a.title << ": " << a.message;
}
