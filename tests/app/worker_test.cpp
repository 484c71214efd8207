// The spreading of one job over its photos on the Worker's side-by-side
// pool, from a job as the application does it: every photo runs once,
// whatever the number of threads, and the job reads what the other threads
// wrote (plain writes; the ThreadSanitizer build checks that the hand-over
// through the pool orders them).
#include "app/common/background_work.h"
#include "app/common/worker.h"

#include <QTest>
#include <gtest/gtest.h>

#include <memory>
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
