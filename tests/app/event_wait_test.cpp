// The test kit's waits on the event loop: what comes through the loop is
// seen, and a wait that ends unmet is a GoogleTest failure, so a test built
// on one can fail.
#include "kit/event_wait.h"

#include <QTimer>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(KitEventWait, SeesWhatTheEventLoopBringsAbout)
{
    int fired = 0;
    QTimer::singleShot(0, [&] { fired = 1; });
    QTimer::singleShot(20, [&] { fired = 2; });
    EXPECT_TRUE(tvkit::eventually([&] { return fired == 2; }));
    fired = 0;
    QTimer::singleShot(20, [&] { fired = 3; });
    EXPECT_TRUE(tvkit::eventually_eq([&] { return fired; }, 3));
}

TEST(KitEventWait, AnUnmetWaitFailsTheTest)
{
    // The statements may name no local: the conditions are fixed.
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(tvkit::eventually([] { return false; }, 50ms)),
                            "the condition still did not hold after 50 ms");
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(tvkit::eventually_eq([] { return 1; }, 2, 50ms)),
                            "still 1 after 50 ms of events, expected 2");
    EXPECT_FATAL_FAILURE(ASSERT_TRUE(tvkit::eventually([] { return false; }, 50ms)), "did not hold");
}
