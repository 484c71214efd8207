// The spreading of one job over its photos on the Worker's side-by-side
// pool, from a job as the application does it: every photo runs once,
// whatever the number of threads, and the job reads what the other threads
// wrote (plain writes; the ThreadSanitizer build checks that the hand-over
// through the pool orders them). And work that throws, said in an alert.
#include "app/common/background_work.h"
#include "app/common/worker.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <memory>
#include <thread>
#include <vector>

using namespace tv;

TEST(Worker, SideBySideRunsEveryPhotoOnceAndTheJobSeesWhatEachWrote)
{
    struct Case {
        size_t photos;
        int threads;
    };
    // None, fewer photos than threads, one thread (run inline), more photos
    // than threads, and far more than the pool has threads.
    const std::vector<Case> cases = {{0, 4}, {2, 8}, {5, 1}, {7, 3}, {500, 64}};
    // Owned by the job: it outlives the test if the test gives up waiting.
    auto runs = std::make_shared<std::vector<std::vector<int>>>();
    Worker worker; // installs the side-by-side pool as the runner
    bool done = false;
    worker.run(
        [runs, cases] {
            for (const Case& c : cases) {
                std::vector<int> count(c.photos, 0);
                for_each_side_by_side(c.photos, c.threads, [&](size_t i) { ++count[i]; });
                runs->push_back(count);
            }
        },
        [&done] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000)) << "the job never ended";
    ASSERT_EQ(runs->size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ((*runs)[k], std::vector<int>(cases[k].photos, 1))
            << cases[k].photos << " photos on " << cases[k].threads << " threads";
}

// A job's photos spread side by side work for that job, on the pool's
// threads as on the plain threads used without a Worker: the full-size
// merge runs on such a lane, and its progress must be its set's. Outside
// the job's scope (and on the pool's threads after it) they work for none.
TEST(Worker, SideBySideLanesWorkForTheJobThatSpreadsThem)
{
    struct Lanes {
        std::vector<const void*> inScope, after;
        std::vector<std::thread::id> ranOn;
    };
    const int job = 0, unset = 0;
    auto lanes = std::make_shared<std::vector<Lanes>>(2); // [0] the pool, [1] plain threads
    Worker worker;
    bool done = false;
    worker.run(
        [lanes, &job, &unset] {
            constexpr size_t kPhotos = 16;
            for (Lanes& l : *lanes) {
                if (&l != &lanes->front())
                    set_side_by_side_runner(nullptr);
                l.inScope.assign(kPhotos, &unset);
                l.after.assign(kPhotos, &unset);
                l.ranOn.resize(kPhotos);
                std::atomic<bool> secondStarted{false};
                {
                    SenderScope scope(&job);
                    for_each_side_by_side(kPhotos, 4, [&](size_t i) {
                        // Photo 0 waits for photo 1: another lane runs it.
                        if (i == 1) {
                            secondStarted = true;
                            secondStarted.notify_all();
                        }
                        if (i == 0)
                            secondStarted.wait(false);
                        l.inScope[i] = current_sender();
                        l.ranOn[i] = std::this_thread::get_id();
                    });
                }
                for_each_side_by_side(kPhotos, 4, [&](size_t i) { l.after[i] = current_sender(); });
            }
        },
        [&done] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000)) << "the job never ended";
    Worker reinstall; // the pool is every Worker's runner again
    for (const Lanes& l : *lanes) {
        EXPECT_NE(l.ranOn[0], l.ranOn[1]);
        EXPECT_EQ(l.inScope, std::vector<const void*>(l.inScope.size(), &job));
        EXPECT_EQ(l.after, std::vector<const void*>(l.after.size(), nullptr));
    }
}

// Work that throws (no memory, no thread) is not lost without a word: the
// job's alert says what stopped it and what to do, and done still runs, so
// the window that waits for it is usable again.
TEST(Worker, WorkThatThrowsIsSaidAndItsDoneStillRuns)
{
    struct Case {
        std::function<void()> work;
        const char* said;
    };
    const std::vector<Case> cases = {
        {[] { throw std::bad_alloc(); }, "not enough memory"},
        {[] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         "could not start a thread"},
    };
    for (const Case& c : cases) {
        RecordingAlertSink alerts;
        Worker worker;
        bool done = false;
        worker.run(c.work, [&done] { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000)) << c.said;
        EXPECT_FALSE(worker.busy());
        const std::vector<Alert> shown = alerts.alerts();
        ASSERT_EQ(shown.size(), 1u) << c.said;
        EXPECT_NE(shown[0].message.find(c.said), std::string::npos) << shown[0].message;
        EXPECT_NE(shown[0].message.find("Close other applications"), std::string::npos) << shown[0].message;
    }
}
