// The progress window offscreen: updates posted from another thread are on
// screen when the post returns, the band on the icon, and a window that goes
// while a worker still posts.
#include "app/common/platform_services.h"
#include "app/common/progress_window.h"
#include "kit/event_wait.h"

#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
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
        run_on_main_thread([&] { seenAfterPost = w.txtProgress()->text(); });
        post("Tone mapping...", "none", 42.0);
        done = true;
    });
    // A post that never returns fails here, not at ctest's timeout.
    const bool returned = QTest::qWaitFor([&] { return done.load(); }, 10000);
    worker.join();
    ASSERT_TRUE(returned);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.reset();
    // The post returns although its window is gone...
    const bool returned = QTest::qWaitFor([&] { return done.load(); }, 10000);
    worker.join();
    ASSERT_TRUE(returned);
    // ...and the gone window's observer is off the centre: a new window sees
    // the next post alone.
    ProgressNYX next;
    next.startObserving();
    post("Tone mapping...", "", 60.0);
    EXPECT_EQ(next.txtProgress()->text(), "Tone mapping...");
    EXPECT_EQ(next.progressBar()->value(), 60);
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

TEST(ProgressWindow, BusyBarSlidesABlockInsteadOfLookingFull)
{
    // There and back every 1.6 s.
    EXPECT_DOUBLE_EQ(busy_block_position(0), 0.0);
    EXPECT_DOUBLE_EQ(busy_block_position(400), 0.5);
    EXPECT_DOUBLE_EQ(busy_block_position(800), 1.0);
    EXPECT_DOUBLE_EQ(busy_block_position(1200), 0.5);
    EXPECT_DOUBLE_EQ(busy_block_position(1600 + 400), 0.5);

    ProgressNYX w;
    w.startObserving();
    w.show();
    post("Aligning source images...", "", -1.0);
    QProgressBar* bar = w.progressBar();
    ASSERT_EQ(bar->maximum(), 0);
    // Most of the track is empty: a block, not a full bar.
    const QColor fill = bar->palette().color(QPalette::Highlight);
    const auto filled_share = [&](const QImage& image) {
        int filled = 0;
        const int y = image.height() / 2;
        for (int x = 0; x < image.width(); ++x) {
            const QColor c(image.pixel(x, y));
            filled += std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) +
                          std::abs(c.blue() - fill.blue()) <
                      60;
        }
        return static_cast<double>(filled) / image.width();
    };
    const QImage first = bar->grab().toImage();
    EXPECT_GT(filled_share(first), 0.1);
    EXPECT_LT(filled_share(first), 0.5);
    // And it moves while the stage runs.
    EXPECT_TRUE(tvkit::eventually([&] { return bar->grab().toImage() != first; }));
    // A measured stage shows its share as usual.
    post("Merging to HDR...", "none", 50.0);
    EXPECT_NEAR(filled_share(bar->grab().toImage()), 0.5, 0.1);
    w.stopObserving();
}

TEST(ProgressWindow, LongTextsPushTheOthersDownAndAreNeverCut)
{
    ProgressNYX w;
    w.startObserving();
    const int height = w.height();
    // The longest stage description, and a headline with a long file name.
    post("Loading RAW file 2024_04_01_landscape_bracket_exposure_plus_two.DNG...",
         "Bracketed photos must be of exactly the same scene for good results with HDR, but any movement of the "
         "camera when taking the photos makes them slightly different from each other. The image alignment step "
         "subtly transforms each photo to compensate for the movement, so that features match up when the photos "
         "are merged to HDR.",
         -1.0);
    QWidget* order[] = {w.txtProgress(), w.progressBar(), w.txtDescr2(), w.txtDescr1()};
    for (QLabel* label : {w.txtProgress(), w.txtDescr2(), w.txtDescr1()})
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->objectName().toStdString();
    for (size_t i = 1; i < std::size(order); ++i)
        EXPECT_GE(order[i]->y(), order[i - 1]->geometry().bottom()) << order[i]->objectName().toStdString();
    EXPECT_GE(w.height(), w.txtDescr1()->geometry().bottom());
    EXPECT_GT(w.height(), height);
    w.stopObserving();
}
