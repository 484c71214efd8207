// Waiting, in the Qt test programs, for what the event loop brings about: a
// coalesced render, a worker's hand-back, a file a thread writes, a layout
// after a resize. The loop is served until the condition holds or the time
// runs out, and the answer is a GoogleTest result, so a wait that ends
// unmet fails its test:
//
//     EXPECT_TRUE(tvkit::eventually([&] { return c->renderCount() > renders; }));
//     EXPECT_TRUE(tvkit::eventually_eq([&] { return c->renderCount(); }, 2));
//
// QtTest's retrying checks report to QtTest alone: under GoogleTest a
// failing one returns from the test body and the test passes. The Qt test
// programs use these instead (a ctest check keeps QtTest's checks out).
//
// The limit is how long a condition that never comes is waited for before
// the test fails, never a measure of speed: the sanitizer builds run seven
// times slower on a loaded machine, and a condition that holds ends the
// wait at once. Header only: the kit's library stays free of Qt.
#pragma once

#include <QTest>
#include <gtest/gtest.h>

#include <chrono>

namespace tvkit {

inline constexpr std::chrono::milliseconds kEventualLimit{30000};

// Serves events until holds() is true; a failure after `limit` otherwise.
template <class Condition>
::testing::AssertionResult eventually(Condition&& holds, std::chrono::milliseconds limit = kEventualLimit)
{
    if (QTest::qWaitFor([&] { return static_cast<bool>(holds()); }, static_cast<int>(limit.count())))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the condition still did not hold after " << limit.count()
                                         << " ms of events";
}

// Serves events until value() == expected; a failure naming the last value
// seen after `limit` otherwise.
template <class Value, class Expected>
::testing::AssertionResult eventually_eq(Value&& value, const Expected& expected,
                                         std::chrono::milliseconds limit = kEventualLimit)
{
    auto last = value();
    const bool met = QTest::qWaitFor(
        [&] {
            last = value();
            return last == expected;
        },
        static_cast<int>(limit.count()));
    if (met)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "still " << ::testing::PrintToString(last) << " after " << limit.count()
                                         << " ms of events, expected " << ::testing::PrintToString(expected);
}

} // namespace tvkit
