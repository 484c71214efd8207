#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace tv;

namespace {

// Observers are called in the order they were added, filtered by name and
// sender, on the posting thread, before post returns.
TEST(NotificationCenter, DeliversSynchronouslyByNameAndSender)
{
    NotificationCenter center;
    std::vector<std::string> seen;
    const int sender = 0;
    const int other = 0;
    ScopedNotificationObserver any("progressReportUpdated", nullptr,
                                   [&](const Notification& n) { seen.push_back("any:" + *n.text(kProgressText)); },
                                   center);
    ScopedNotificationObserver mine("progressReportUpdated", &sender,
                                    [&](const Notification& n) { seen.push_back("mine:" + *n.text(kProgressText)); },
                                    center);
    ScopedNotificationObserver all("", nullptr, [&](const Notification& n) { seen.push_back("all:" + n.name); },
                                   center);

    center.post(kProgressReportUpdated, &sender, {{kProgressText, std::string("a")}, {kProgressStatus, 50.0}});
    center.post(kProgressReportUpdated, &other, {{kProgressText, std::string("b")}});
    center.post("draggedFilesToIcon", nullptr, {});
    EXPECT_EQ(seen, (std::vector<std::string>{"any:a", "mine:a", "all:progressReportUpdated", "any:b",
                                              "all:progressReportUpdated", "all:draggedFilesToIcon"}));
}

TEST(NotificationCenter, TypedLookupsAndRemoval)
{
    NotificationCenter center;
    Notification got;
    int calls = 0;
    const auto token = center.addObserver(kProgressReportUpdated, nullptr, [&](const Notification& n) {
        got = n;
        ++calls;
    });
    center.post(kProgressReportUpdated, nullptr, {{kProgressText, std::string("x")}, {kProgressStatus, -1.0}});
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(*got.number(kProgressStatus), -1.0);
    EXPECT_EQ(got.number(kProgressText), nullptr); // a text is not a number
    EXPECT_EQ(got.text(kProgressDescription), nullptr);
    center.removeObserver(token);
    center.post(kProgressReportUpdated, nullptr, {});
    EXPECT_EQ(calls, 1);
}

// An observer removing a later one during a post: the later one is skipped
// at once; one removing itself is fine.
TEST(NotificationCenter, RemovalDuringAPost)
{
    NotificationCenter center;
    int second = 0;
    NotificationCenter::Token secondToken = 0;
    NotificationCenter::Token selfToken = 0;
    selfToken = center.addObserver("n", nullptr, [&](const Notification&) {
        center.removeObserver(secondToken);
        center.removeObserver(selfToken);
    });
    secondToken = center.addObserver("n", nullptr, [&](const Notification&) { ++second; });
    center.post("n", nullptr);
    center.post("n", nullptr);
    EXPECT_EQ(second, 0);
}

TEST(NotificationCenter, WorkerPostsRunOnTheWorker)
{
    NotificationRecorder recorder("w");
    std::thread::id observed;
    ScopedNotificationObserver watcher("w", nullptr,
                                       [&](const Notification&) { observed = std::this_thread::get_id(); });
    std::thread::id worker;
    std::thread t([&] {
        worker = std::this_thread::get_id();
        NotificationCenter::defaultCenter().post("w", nullptr, {{kProgressStatus, 10.0}});
    });
    t.join();
    EXPECT_EQ(observed, worker);
    ASSERT_EQ(recorder.notifications().size(), 1u);
    EXPECT_EQ(*recorder.notifications()[0].number(kProgressStatus), 10.0);
}

TEST(AlertSink, RecordsAndRestores)
{
    {
        RecordingAlertSink outer;
        {
            RecordingAlertSink inner;
            EXPECT_EQ(show_alert({"Error", "first", {"OK"}}), 0);
            ASSERT_EQ(inner.alerts().size(), 1u);
            EXPECT_EQ(inner.alerts()[0].message, "first");
        }
        show_alert({"Information", "second", {"OK"}});
        ASSERT_EQ(outer.alerts().size(), 1u);
        EXPECT_EQ(outer.alerts()[0].title, "Information");
    }
    // Without a sink the alert goes to stderr and answers the default button.
    testing::internal::CaptureStderr();
    EXPECT_EQ(show_alert({"Error", "nobody listens", {"OK"}}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: nobody listens\n");
}

TEST(LocalizedString, EnglishKeyStandsForItself)
{
    EXPECT_EQ(localized_string("Merging to HDR..."), "Merging to HDR...");
    auto previous = set_localizer([](std::string_view key) -> std::string {
        return key == "Error" ? "Fehler" : std::string();
    });
    EXPECT_EQ(localized_string("Error"), "Fehler");
    EXPECT_EQ(localized_string("OK"), "OK"); // no translation: the key
    set_localizer(std::move(previous));
    EXPECT_EQ(localized_string("Error"), "Error");
}

} // namespace
