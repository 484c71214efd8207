// The progress window offscreen: updates posted from another thread are on
// screen when the post returns, the band on the icon, and a window that goes
// while a worker still posts.
#include "app/common/progress_window.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tv;

namespace {

void post(const char* text, const char* description, double status)
{
    NotificationCenter::defaultCenter().post(kProgressReportUpdated, nullptr,
                                             {{kProgressText, std::string(text)},
                                              {kProgressDescription, std::string(description)},
                                              {kProgressStatus, status}});
}

} // namespace

TEST(ProgressWindow, OpensTitledWithItsExplanation)
{
    ProgressNYX w;
    EXPECT_EQ(w.windowTitle(), "Proceeding to Step 3");
    EXPECT_EQ(w.txtDescr1()->text(),
              "Tonalvista Simplexa is now making the full-size image so that you can add a finishing touch and save "
              "it. This may take a while as the tasks are performed at full resolution.");
    EXPECT_TRUE(w.txtDescr2()->text().isEmpty());
    EXPECT_EQ(w.progressBar()->maximum(), 100);
    EXPECT_EQ(w.progressBar()->value(), 1);
}

TEST(ProgressWindow, APostFromAnotherThreadIsShownWhenItReturns)
{
    ProgressNYX w;
    w.startObserving();
    QString seenAfterPost;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        post("Loading IMG_0001.jpg...", "", -1.0);
        // Read on the main thread right after the post returned.
        QMetaObject::invokeMethod(qApp, [&] { seenAfterPost = w.txtProgress()->text(); }, Qt::BlockingQueuedConnection);
        post("Tone mapping...", "none", 42.0);
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    EXPECT_EQ(seenAfterPost, "Loading IMG_0001.jpg...");
    EXPECT_EQ(w.txtProgress()->text(), "Tone mapping...");
    EXPECT_EQ(w.progressBar()->maximum(), 100);
    EXPECT_EQ(w.progressBar()->value(), 42);

    // On the main thread the post is just as synchronous.
    post("Fusing images...", "Exposure Fusion", -1.0);
    EXPECT_EQ(w.txtProgress()->text(), "Fusing images...");
    EXPECT_EQ(w.txtDescr2()->text(), "Exposure Fusion");
    EXPECT_EQ(w.progressBar()->maximum(), 0); // indeterminate

    w.stopObserving();
    post("Later", "", 10.0);
    EXPECT_EQ(w.txtProgress()->text(), "Fusing images...");
}

TEST(ProgressWindow, AWindowGoneMeanwhileDropsTheUpdate)
{
    auto w = std::make_unique<ProgressNYX>();
    w->startObserving();
    std::atomic<bool> done{false};
    // The worker's post waits for the main thread, which destroys the window
    // first: the update must be dropped, not applied to a destroyed window.
    std::thread worker([&] {
        post("Merging...", "", 5.0);
        done = true;
    });
    // Let the post reach the main thread's queue.
    while (!done) {
        if (w) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            w.reset();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    worker.join();
    SUCCEED();
}

TEST(ProgressWindow, BandAlongTheBottomOfTheIcon)
{
    QImage icon(128, 128, QImage::Format_ARGB32);
    icon.fill(QColor(200, 10, 10));
    const QImage banded = image_with_progress_band(icon, 0.42);
    const int done = static_cast<int>(128 * 0.42); // 53
    EXPECT_EQ(banded.pixelColor(0, 127), QColor(Qt::white));
    EXPECT_EQ(banded.pixelColor(done - 1, 110), QColor(Qt::white));
    EXPECT_EQ(banded.pixelColor(done, 110), QColor(128, 128, 128));
    EXPECT_EQ(banded.pixelColor(127, 127), QColor(128, 128, 128));
    EXPECT_EQ(banded.pixelColor(0, 109), QColor(200, 10, 10)); // above the 18-pixel band
    EXPECT_EQ(image_with_progress_band(icon, 0.0).pixelColor(0, 127), QColor(128, 128, 128));
    EXPECT_EQ(image_with_progress_band(icon, 1.0).pixelColor(127, 127), QColor(Qt::white));
}
