#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <gtest/gtest.h>

#include <atomic>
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

// Where a job's posts are made: on the thread that opened its scope, or on
// the threads parallel_for starts there (a static split, a chunked queue,
// a split whose thread for piece 2 could not be had and runs on the caller).
struct ScopedPostCase {
    const char* name;
    int chunk;           // 0: no parallel_for, the post is the scope thread's own
    bool refusePiece2;
    int postsOnOwnThreads; // of the 4 pieces' posts
};

bool refuse_piece_two(int piece) { return piece != 2; }

// Each piece posts once, with no object, as the engine's progress callbacks
// do, and tells whether it ran on a thread of its own.
void* post_piece(void* args)
{
    const auto* h = static_cast<const ParallelForArgs*>(args);
    NotificationCenter::defaultCenter().post(kProgressReportUpdated, nullptr,
                                             {{kProgressStatus, static_cast<double>(h->onOwnThread)}});
    return nullptr;
}

void post_from(const ScopedPostCase& c)
{
    if (c.chunk == 0) {
        NotificationCenter::defaultCenter().post(kProgressReportUpdated, nullptr, {{kProgressStatus, 0.0}});
        return;
    }
    parallel_for_set_create_hook(c.refusePiece2 ? refuse_piece_two : nullptr);
    ParallelForArgs args{};
    parallel_for_chunked(0, 4, c.chunk, 4, nullptr, post_piece, nullptr, &args, sizeof args);
    parallel_for_set_create_hook(nullptr);
}

TEST(SenderScope, APostCarriesTheScopeItWasMadeInOnEveryThreadOfIt)
{
    const ScopedPostCase cases[] = {
        {"OnTheScopesThread", 0, false, 0},
        {"StaticSplit", -1, false, 4},
        {"ChunkedQueue", 1, false, 4},
        {"RefusedThreadRunsOnTheCaller", -1, true, 3},
    };
    const int job = 0, inner = 0;
    for (const ScopedPostCase& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationRecorder recorder(kProgressReportUpdated);
        {
            SenderScope scope(&job);
            post_from(c);
            {
                SenderScope nested(&inner); // the innermost holds...
                NotificationCenter::defaultCenter().post(kProgressReportUpdated, nullptr, {{kProgressStatus, 0.0}});
            }
            post_from(c); // ...and the outer is back after it
        }
        post_from(c); // outside any scope, on this thread or on new threads: none
        const std::vector<Notification> notes = recorder.notifications();
        const size_t posts = c.chunk == 0 ? 1 : 4;
        ASSERT_EQ(notes.size(), 3 * posts + 1);
        int onOwnThreads = 0;
        for (size_t i = 0; i < notes.size(); ++i) {
            const void* expected = i < posts ? &job : i == posts ? &inner : i < 2 * posts + 1 ? &job : nullptr;
            EXPECT_EQ(notes[i].scope, expected) << "post " << i;
            EXPECT_EQ(notes[i].object, nullptr) << "post " << i;
            onOwnThreads += i < posts && *notes[i].number(kProgressStatus) == 1.0;
        }
        // The pieces did run on threads of their own: the scope went there.
        EXPECT_EQ(onOwnThreads, c.postsOnOwnThreads);
    }
    EXPECT_EQ(current_sender(), nullptr);
}

// Two jobs post at once on their own threads, with no object and with the
// job as object: an observer of one job sees that job's posts alone, an
// observer of any sender sees both.
TEST(SenderScope, AnObserverOfAJobSeesThatJobsPostsAlone)
{
    const int jobs[2] = {0, 0};
    std::vector<std::string> seen[2];
    std::atomic<int> any{0};
    ScopedNotificationObserver first(kProgressReportUpdated, &jobs[0],
                                     [&](const Notification& n) { seen[0].push_back(*n.text(kProgressText)); });
    ScopedNotificationObserver second(kProgressReportUpdated, &jobs[1],
                                      [&](const Notification& n) { seen[1].push_back(*n.text(kProgressText)); });
    ScopedNotificationObserver all(kProgressReportUpdated, nullptr, [&](const Notification&) { ++any; });
    std::vector<std::thread> threads;
    for (int j = 0; j < 2; ++j)
        threads.emplace_back([&, j] {
            SenderScope scope(&jobs[j]);
            for (int k = 0; k < 50; ++k) {
                const std::string text = std::to_string(j) + (k % 2 == 0 ? ":engine" : ":job");
                NotificationCenter::defaultCenter().post(kProgressReportUpdated, k % 2 == 0 ? nullptr : &jobs[j],
                                                         {{kProgressText, text}});
            }
        });
    for (std::thread& t : threads)
        t.join();
    NotificationCenter::defaultCenter().post(kProgressReportUpdated, nullptr, {{kProgressText, std::string("none")}});
    for (int j = 0; j < 2; ++j) {
        ASSERT_EQ(seen[j].size(), 50u) << "job " << j;
        for (const std::string& text : seen[j])
            EXPECT_EQ(text.front(), '0' + j) << text;
    }
    EXPECT_EQ(any.load(), 101);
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
