// The workflow keeps the window answering: with every worker job slowed
// (the TV_WORKER_DELAY_MS hook), a small JPEG bracket goes through Next,
// Process, Step 3 and Save while a timer on the main thread keeps firing,
// and it fires during the preview merge, the full-resolution pass, the
// finishing pass and the save; every job body runs off the main thread.
// Closing the Step 1 window while Process runs ends the set and the
// application (the delegate's quit path), without Step 3. Two sets in two
// windows each save what their own Process used; a set whose Step 3 is
// ready while the other set's shows waits for it, and the keys go to the
// set the user sees.
#include "app/common/preview_merge.h"
#include "app/common/progress_window.h"
#include "app/common/saving_with_metadata.h"
#include "app/shell/app_delegate.h"
#include "app/shell/image_selection_controller.h"
#include "bracket_files.h"
#include "screens/step2/adjustment_window.h"
#include "screens/step2/core/setting_values.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step3/finish_controller.h"
#include "ui_Finish.h"
#include "ui_ImageSelection.h"

#include <QApplication>
#include <QEvent>
#include <QImageReader>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>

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

// A set whose full-resolution pass waits in its first photo's decoding
// (held turns true) until `go` turns true.
Workflow::Seams pass_held_until(const std::atomic<bool>& go, std::atomic<bool>& held)
{
    Workflow::Seams seams;
    seams.fullResDecode = [&go, &held](const FullResPhoto& p, const PhotoSlot& slot) {
        if (!held.exchange(true))
            while (!go.load())
                QThread::msleep(5);
        return decode_photo_into(p.path, p.description, PhotoPurpose::FullResolution, p.orientation, slot);
    };
    return seams;
}

// A set's full-resolution pass that waits in its first photo's decoding
// (waiting true meanwhile) until `go` turns true.
Workflow::Seams pass_waiting_for(const std::atomic<bool>& go, std::atomic<bool>& waiting)
{
    Workflow::Seams seams;
    auto entered = std::make_shared<std::atomic<bool>>(false);
    seams.fullResDecode = [&go, &waiting, entered](const FullResPhoto& p, const PhotoSlot& slot) {
        if (!entered->exchange(true)) {
            waiting = true;
            waiting.notify_all();
            go.wait(false);
            waiting = false;
        }
        return decode_photo_into(p.path, p.description, PhotoPurpose::FullResolution, p.orientation, slot);
    };
    return seams;
}

// Every headline a set's progress window paints, and whether the set's
// pass was waiting in its decoding then: what the user saw in it.
class PaintedHeadlines : public QObject {
public:
    struct Set {
        const Workflow* flow;
        const std::atomic<bool>* waiting;
        std::vector<std::pair<std::string, bool>> painted;
    };
    std::vector<Set> sets;

    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() != QEvent::Paint || o->objectName() != "txtProgress")
            return false;
        const auto* label = static_cast<const QLabel*>(o);
        for (Set& s : sets)
            if (const ProgressNYX* w = s.flow->progressWindow(); w && label->window() == w)
                s.painted.emplace_back(label->text().toStdString(), s.waiting->load());
        return false;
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

// A Step 2 window that has no image to paint into (its backing store found
// no memory: window_can_draw false) would stay black with nothing said.
// It closes again instead, whether that happens as it first shows or as it
// is resized later: the set is back in Step 1 with Next at hand, and an
// alert says there is not enough memory.
struct NoRoomToDraw {
    const char* name;
    bool afterResize; // the window drew at first, and its larger size found no room
};
void PrintTo(const NoRoomToDraw& c, std::ostream* os) { *os << c.name; }

class StepTwoWithoutRoomToDraw : public WorkflowFixture, public ::testing::WithParamInterface<NoRoomToDraw> {};

TEST_P(StepTwoWithoutRoomToDraw, ClosesWithAnAlertAndLeavesStepOneAtHand)
{
    const bool afterResize = GetParam().afterResize;
    bool room = afterResize;
    int checks = 0;
    Workflow::Seams seams;
    seams.windowCanDraw = [&](const QWidget*) {
        ++checks;
        return room;
    };
    ImageSelectionController window(nullptr, nullptr, seams);
    window.show();
    listed(window, paths);
    Workflow& flow = window.workflow();
    bool opened = false;
    QObject::connect(&flow, &Workflow::step2Opening, [&] { opened = true; });
    window.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened && checks > 0; }, 30000));
    if (afterResize) {
        // It drew: it stays, and nothing is said.
        ASSERT_NE(flow.step2Controller(), nullptr);
        EXPECT_TRUE(flow.step2Controller()->window()->isVisible());
        EXPECT_TRUE(alerts.alerts().empty());
        room = false;
        QWidget* w = flow.step2Controller()->window();
        w->resize(w->size() + QSize(40, 30));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alerts.alerts().empty(); }, 10000));

    EXPECT_EQ(flow.step2Controller(), nullptr);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].message, "There is not enough memory to show Step 2. Close other applications to free "
                                          "memory, then try again.");
    EXPECT_EQ(alerts.alerts()[0].message, step2_without_memory_message());
    EXPECT_TRUE(window.nextVisible());
    EXPECT_TRUE(window.ui().btnNext->isEnabled());
    EXPECT_TRUE(window.ui().btnBrowse->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Workflow, StepTwoWithoutRoomToDraw,
                         ::testing::Values(NoRoomToDraw{"AsItFirstShows", false},
                                           NoRoomToDraw{"AsItIsResized", true}),
                         [](const ::testing::TestParamInfo<NoRoomToDraw>& p) { return std::string(p.param.name); });

// Step 2 drew, and Process hid it: the pass runs while the controller is
// kept for the way back from Step 3. The window still gets its updates as
// it hides, but a hidden window has nothing to draw: whatever its store
// says then, the set is not closed under the pass and nothing is said.
TEST_F(WorkflowFixture, AStepTwoWindowHiddenByProcessIsNotJudgedOnItsDrawing)
{
    bool room = true;
    int checksHidden = 0;
    Workflow::Seams seams;
    seams.windowCanDraw = [&](const QWidget* w) {
        checksHidden += w->isVisible() ? 0 : 1;
        return room && w->isVisible();
    };
    bool step3 = false;
    seams.step3 = [&](Workflow&) { step3 = true; };
    ImageSelectionController window(nullptr, nullptr, seams);
    window.show();
    listed(window, paths);
    Workflow& flow = window.workflow();
    ImageAdjustmentController* step2 = nullptr;
    QObject::connect(&flow, &Workflow::step2Opening, [&](ImageAdjustmentController* s2) { step2 = s2; });
    window.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return step2 && step2->window()->isVisible(); }, 30000));
    QTest::qWait(50); // it paints, and its check finds room
    ASSERT_TRUE(alerts.alerts().empty());
    room = false;
    step2->clickProcess();
    ASSERT_TRUE(QTest::qWaitFor([&] { return step3 || !alerts.alerts().empty(); }, 60000));

    EXPECT_TRUE(step3);
    EXPECT_EQ(checksHidden, 0);
    for (const Alert& a : alerts.alerts())
        ADD_FAILURE() << a.title << ": " << a.message;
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
    ImageSelectionController first(nullptr, nullptr, pass_held_until(secondDone, held));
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

// Two sets, the second set's full-size pass ending first: its Step 3 shows
// and has the keys. The first set's pass ends meanwhile; its Step 3 waits
// (its progress window says so) rather than open over the other at the same
// place and take the keys, so Ctrl+S saves the set shown, under the name
// typed for it. When that set is saved the waiting Step 3 opens in front.
// Every window names its set by its first photo, and the two progress
// windows never stand at one place.
TEST_F(WorkflowFixture, AStep3ReadyWhileAnotherShowsWaitsAndCtrlSSavesTheSetShown)
{
    auto& panel = static_cast<RecordingSavePanel&>(*platform().savePanel);
    panel = RecordingSavePanel{};
    panel.answers = {(scratch.dir() / "typed-for-second").string(), (scratch.dir() / "typed-for-first").string()};
    // The second set's photos are of another size: a saved file tells whose
    // image it holds.
    constexpr int kW2 = 80, kH2 = 120;
    const std::vector<std::string> otherPaths = tvtest::write_bracket_jpegs(scratch, "other", kW2, kH2, 3).paths;

    // The first set's pass waits in its first photo's decoding until the
    // second set's Step 3 shows.
    std::atomic<bool> go{false}, held{false};
    ImageSelectionController first(nullptr, nullptr, pass_held_until(go, held));
    ImageSelectionController second;
    first.show();
    second.show();
    const QString step1Title = first.windowTitle();
    listed(first, paths);
    listed(second, otherPaths);
    const QString dash = QStringLiteral(" \u2014 ");
    EXPECT_EQ(first.windowTitle(), step1Title + dash + "photo_0.jpg");
    EXPECT_EQ(second.windowTitle(), step1Title + dash + "other_0.jpg");

    QStringList step2Titles;
    for (Workflow* flow : {&first.workflow(), &second.workflow()})
        QObject::connect(flow, &Workflow::step2Opening, [&step2Titles](ImageAdjustmentController* s2) {
            step2Titles << s2->window()->windowTitle();
            QTimer::singleShot(0, s2, [s2] { s2->clickProcess(); });
        });
    // The two sets' windows stand at one place: their progress windows do
    // not.
    EXPECT_EQ(first.pos(), second.pos());
    QPoint secondProgressAt;
    QObject::connect(&second.workflow(), &Workflow::fullResolutionFinished, [&] {
        if (const ProgressNYX* p = second.workflow().progressWindow())
            secondProgressAt = p->pos();
    });
    first.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, 30000));
    ProgressNYX* firstProgress = first.workflow().progressWindow();
    ASSERT_NE(firstProgress, nullptr);
    EXPECT_EQ(firstProgress->windowTitle(), "Proceeding to Step 3" + dash + "photo_0.jpg");
    second.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.workflow().step3Controller() != nullptr; }, 60000));
    EXPECT_EQ(step2Titles, QStringList({"Step 2: Tone Mapping" + dash + "photo_0.jpg",
                                        "Step 2: Tone Mapping" + dash + "other_0.jpg"}));
    EXPECT_EQ(secondProgressAt, firstProgress->pos() + QPoint(30, 30));
    FinishController* secondStep3 = second.workflow().step3Controller();
    EXPECT_EQ(secondStep3->window()->windowTitle(), "Step 3: Finish" + dash + "other_0.jpg");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == secondStep3->window(); }, 10000));

    go = true;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return first.workflow().waitingForTurn() || first.workflow().step3Controller() != nullptr; }, 60000));
    EXPECT_TRUE(first.workflow().waitingForTurn());
    EXPECT_EQ(first.workflow().step3Controller(), nullptr);
    EXPECT_EQ(first.workflow().progressWindow(), firstProgress);
    if (first.workflow().progressWindow() == firstProgress) {
        EXPECT_TRUE(firstProgress->isVisible());
        EXPECT_EQ(firstProgress->txtProgress()->text(), "Ready: Step 3 opens when you finish the other set.");
    }
    EXPECT_EQ(QApplication::activeWindow(), secondStep3->window());

    // Ctrl+S where the keys go.
    QTest::keyClick(QApplication::activeWindow(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(scratch.dir() / "typed-for-second.jpg"); }, 60000));
    ASSERT_EQ(panel.requests.size(), 1u);
    EXPECT_EQ(panel.requests[0].title, "Save \u2014 other_0.jpg");
    EXPECT_EQ(panel.requests[0].proposedName.rfind("other_0", 0), 0u) << panel.requests[0].proposedName;
    // Whose image a file holds: the set's size, less the few pixels that
    // the alignment's crop takes (an upright set, a landscape one).
    const auto savedSize = [&](const char* name) {
        return QImageReader(QString::fromStdString((scratch.dir() / name).string())).size();
    };
    const auto near = [](QSize s, int w, int h) {
        return std::abs(s.width() - w) <= 4 && std::abs(s.height() - h) <= 4;
    };
    ASSERT_TRUE(near(savedSize("typed-for-second.jpg"), kW2, kH2)) << savedSize("typed-for-second.jpg").width();
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.workflow().lastStep3Outcome() >= 0; }, 60000));
    EXPECT_EQ(second.workflow().lastStep3Outcome(), static_cast<int>(Step3Outcome::Saved));

    // The waiting Step 3 opens in front once the other set is saved.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.workflow().step3Controller() != nullptr; }, 30000));
    FinishController* firstStep3 = first.workflow().step3Controller();
    EXPECT_EQ(firstStep3->window()->windowTitle(), "Step 3: Finish" + dash + "photo_0.jpg");
    EXPECT_EQ(first.workflow().progressWindow(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == firstStep3->window(); }, 10000));
    QTest::keyClick(QApplication::activeWindow(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.workflow().lastStep3Outcome() >= 0; }, 60000));
    ASSERT_EQ(panel.requests.size(), 2u);
    EXPECT_EQ(panel.requests[1].title, "Save \u2014 photo_0.jpg");
    EXPECT_TRUE(near(savedSize("typed-for-first.jpg"), kW, kH)) << savedSize("typed-for-first.jpg").width();
    // Both sets are done: their lists are empty, and so are their names.
    EXPECT_EQ(first.windowTitle(), step1Title);
    EXPECT_EQ(second.windowTitle(), step1Title);
    for (const Alert& a : alerts.alerts())
        ADD_FAILURE() << a.title << ": " << a.message;
}

// Two sets processed at once. The first set's pass waits in its decoding
// while the second set merges its preview and starts its pass; the second
// set's pass then waits in its decoding while the first merges and
// tone-maps. Each set's progress window paints only its own set's
// progress: while its pass waits, the "Loading" of its own photos alone,
// never a stage of the other set's; and its own merge and tone mapping
// when they come (the merge posts from a side-by-side lane of the pass).
TEST_F(WorkflowFixture, EachSetsProgressWindowShowsItsOwnSetsProgressAlone)
{
    // With ghost removal the merge names its stages at any size.
    defaults.setInteger(dictionary_entry_key(kGhostRemovalSettings, kNeedGhostRemoval), 1);
    const std::vector<std::string> otherPaths = tvtest::write_bracket_jpegs(scratch, "other", kW, kH, 3).paths;
    std::atomic<bool> firstWaits{false}, secondWaits{false}, firstDone{false}, secondDone{false};
    Workflow::Seams firstSeams = pass_waiting_for(secondWaits, firstWaits);
    firstSeams.step3 = [&](Workflow&) {
        firstDone = true;
        firstDone.notify_all();
    };
    Workflow::Seams secondSeams = pass_waiting_for(firstDone, secondWaits);
    secondSeams.step3 = [&](Workflow&) { secondDone = true; };
    ImageSelectionController first(nullptr, nullptr, firstSeams);
    ImageSelectionController second(nullptr, nullptr, secondSeams);
    listed(first, paths);
    listed(second, otherPaths);
    for (Workflow* flow : {&first.workflow(), &second.workflow()})
        QObject::connect(flow, &Workflow::step2Opening, [](ImageAdjustmentController* s2) {
            QTimer::singleShot(0, s2, [s2] { s2->clickProcess(); });
        });

    PaintedHeadlines shown;
    shown.sets = {{&first.workflow(), &firstWaits, {}}, {&second.workflow(), &secondWaits, {}}};
    qApp->installEventFilter(&shown);
    // What each set's waiting pass had the other set post meanwhile.
    std::atomic<int> postedWhileWaiting[2] = {0, 0};
    ScopedNotificationObserver posted(kProgressReportUpdated, nullptr, [&](const Notification&) {
        postedWhileWaiting[0] += firstWaits.load();
        postedWhileWaiting[1] += secondWaits.load();
    });

    first.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstWaits.load(); }, 30000));
    second.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return secondDone.load(); }, 120000));
    qApp->removeEventFilter(&shown);

    const char* own[2] = {"photo_", "other_"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(own[k]);
        const std::string loadingOwn = std::string("Loading ") + own[k];
        EXPECT_GT(postedWhileWaiting[k].load(), 0); // the other set did post meanwhile
        std::set<std::string> stages;
        for (const auto& [headline, waiting] : shown.sets[size_t(k)].painted) {
            EXPECT_EQ(headline.find(own[1 - k]), std::string::npos) << headline;
            if (waiting) {
                EXPECT_EQ(headline.rfind(loadingOwn, 0), 0u) << headline;
            }
            stages.insert(headline);
        }
        for (const char* stage : {"Detecting ghosts...", "Merging to HDR...", "Tone mapping..."})
            EXPECT_TRUE(stages.count(stage)) << stage;
    }
    for (const Alert& a : alerts.alerts())
        ADD_FAILURE() << a.title << ": " << a.message;
}
