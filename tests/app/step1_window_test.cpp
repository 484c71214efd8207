// The Step 1 window, the custom controls, the worker and the upgrade window,
// offscreen, with photos described by a fake photo service and recording
// platform services (alerts, workspace); and the real program started as a
// user starts it.
#include "app/common/custom_controls.h"
#include "app/common/hdr_image_document.h"
#include "app/common/progress_window.h"
#include "app/common/window_keys.h"
#include "app/common/worker.h"
#include "app/shell/app_delegate.h"
#include "app/shell/image_selection_controller.h"
#include "app/shell/upgrade_offer_controller.h"
#include "bracket_files.h"
#include "fake_photo_services.h"
#include "ui_ImageSelection.h"
#include "ui_UpgradeOffer.h"

#include "kit/event_wait.h"
#include "kit/kit.h"
#include "kit/scratch_dir.h"
#include "kit/testdata.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace tv;

namespace {

// Waits, with a deadline, until the window has listed what it was given and
// shows the combined preview of its list.
::testing::AssertionResult settled(const ImageSelectionController& w)
{
    if (QTest::qWaitFor([&] { return !w.busy() && !w.combinedPreviewPending(); }, 10000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window is still adding photos after 10 s";
}

void add(ImageSelectionController& w, const std::vector<std::string>& paths)
{
    w.addPhotosWithPath(paths);
    ASSERT_TRUE(settled(w));
}

const std::vector<SourcePhoto>& photos(ImageSelectionController& w) { return w.model().document().photos; }

struct WindowFixture : ::testing::Test {
    tvtest::FakePhotoServices services;
    RecordingAlertSink alerts;

    void SetUp() override
    {
        for (int i = 0; i < 8; ++i)
            services.photos["/w/" + std::to_string(i) + ".tif"] = tvtest::tiff_photo(90, 60);
    }

    static std::string path(int i) { return "/w/" + std::to_string(i) + ".tif"; }

    static void clickCheckbox(ImageSelectionController& c, int row)
    {
        QTableView* list = c.ui().tbvSourcePhotos;
        const QRect cell = list->visualRect(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
    }

    static int rows(ImageSelectionController& c) { return c.ui().tbvSourcePhotos->model()->rowCount(); }
};

} // namespace

TEST_F(WindowFixture, FivePhotoLimitAlertsAndRows)
{
    ImageSelectionController window(&services);
    window.show();
    EXPECT_FALSE(window.nextVisible());
    add(window, {path(0), path(1), path(2)});
    window.showSourceList();
    EXPECT_EQ(rows(window), 3);
    EXPECT_TRUE(window.nextVisible());
    EXPECT_EQ(window.ui().btnRestart->text(), "Reset && Load Other Photos");
    add(window, {path(3), path(4), path(5)});
    window.showSourceList();
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Information");
    EXPECT_EQ(rows(window), 5);
    add(window, {path(6)});
    ASSERT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(alerts.alerts()[1].title, "Error");
    EXPECT_EQ(rows(window), 5);
    // Thumbnails are drawn from data of exactly width x height x samples.
    EXPECT_TRUE(window.thumbnailImage(4));
    window.model().document().photos[4].thumbnail.pop_back();
    EXPECT_FALSE(window.thumbnailImage(4));
}

TEST(Step1Refusals, EveryRefusalSaysWhyAndNamesThePhotosLeftOut)
{
    // The engine's own services: a file that is no RAW file, then a batch
    // whose middle photo is cut short (no embedded thumbnail, so its data
    // is decoded and found to end early).
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch("tv_step1_refusals");
    std::vector<uint8_t> noise(4096);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    const std::string nef = scratch.write("noise.nef", noise);
    const auto files = tvtest::write_bracket_jpegs(scratch, "photo", 320, 240, 3);
    std::filesystem::resize_file(files.paths[1], std::filesystem::file_size(files.paths[1]) / 2);

    ImageSelectionController window(&engine_photo_services());
    window.show();
    add(window, {nef});
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message,
              "Could not read noise.nef\r\nThe file is not a camera RAW photo that can be read: its contents are of "
              "another kind, or come from a camera that is not supported.");
    add(window, files.paths);
    window.showSourceList();
    EXPECT_EQ(window.ui().tbvSourcePhotos->model()->rowCount(), 1);
    ASSERT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(alerts.alerts()[1].message, "Could not read photo_1.jpg\r\nThe file is damaged: its image data ends "
                                          "early or is corrupt.\r\n\r\nThe photo after it was not added: photo_2.jpg.");
}

TEST_F(WindowFixture, UntickingTheOnlySelectedPhotoHidesNext)
{
    ImageSelectionController window(&services);
    window.show();
    add(window, {path(0)});
    window.showSourceList();
    ASSERT_TRUE(window.nextVisible());
    clickCheckbox(window, 0);
    EXPECT_FALSE(photos(window)[0].selected);
    EXPECT_FALSE(window.nextVisible());
    EXPECT_FALSE(window.ui().imgCombined->isVisible());
    clickCheckbox(window, 0);
    EXPECT_TRUE(photos(window)[0].selected);
    EXPECT_TRUE(window.nextVisible());
}

TEST_F(WindowFixture, TwoWindowsDoNotCrossTalk)
{
    ImageSelectionController a(&services), b(&services);
    a.show();
    b.show();
    add(a, {path(0)});
    a.showSourceList();
    add(b, {path(1)});
    b.showSourceList();
    clickCheckbox(a, 0);
    EXPECT_FALSE(photos(a)[0].selected);
    EXPECT_TRUE(photos(b)[0].selected);
    // A drop on one window's tab view goes to that window only.
    NotificationCenter::defaultCenter().post(kDraggedFilesToIcon, a.ui().tabRightSide,
                                             {{kDraggedFiles, std::vector<std::string>{path(2)}}});
    ASSERT_TRUE(settled(a));
    EXPECT_EQ(rows(a), 2);
    EXPECT_EQ(rows(b), 1);
    // Files opened from the desktop go to both.
    NotificationCenter::defaultCenter().post(kDraggedFilesToIcon, desktop_open_sender(),
                                             {{kDraggedFiles, std::vector<std::string>{path(3), path(4), path(5)}}});
    ASSERT_TRUE(settled(a));
    ASSERT_TRUE(settled(b));
    EXPECT_EQ(rows(a), 5);
    EXPECT_EQ(rows(b), 4);
}

TEST_F(WindowFixture, ListIsFrozenWhileTheSetIsProcessed)
{
    ImageSelectionController window(&services);
    window.show();
    add(window, {path(0)});
    window.showSourceList();
    window.handleStateStep1Buttons(false); // what going on to Step 2 does
    EXPECT_FALSE(window.ui().tbvSourcePhotos->isEnabled());
    EXPECT_FALSE(window.ui().btnBrowse->isEnabled());
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path(1)))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::LinkAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    EXPECT_FALSE(enter.isAccepted());
    NotificationCenter::defaultCenter().post(kDraggedFilesToIcon, desktop_open_sender(),
                                             {{kDraggedFiles, std::vector<std::string>{path(1)}}});
    EXPECT_FALSE(window.busy()); // refused at once, nothing started
    window.model().handleChangedStateAtIndex(0, &window);
    EXPECT_EQ(rows(window), 1);
    EXPECT_TRUE(photos(window)[0].selected);
    window.handleStateStep1Buttons(true);
    QDragEnterEvent again(QPoint(10, 10), Qt::CopyAction | Qt::LinkAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &again);
    EXPECT_TRUE(again.isAccepted());
    EXPECT_EQ(again.dropAction(), Qt::LinkAction);
}

namespace {

// Each Step 1 status as it is shown, with the progress window's headline at
// that moment.
class StatusRecordingWindow : public ImageSelectionController {
public:
    using ImageSelectionController::ImageSelectionController;
    std::vector<std::pair<std::string, std::string>> shown;
    void showStatusText(const std::string& text) override
    {
        ImageSelectionController::showStatusText(text);
        const ProgressNYX* progress = workflow().progressWindow();
        shown.emplace_back(text, progress ? progress->txtProgress()->text().toStdString() : "no progress window");
    }
};

} // namespace

// Next shows "Loading images..." at once, then each RAW photo's file name as
// its load starts (23 characters shortened, 14 whole), in the Step 1 status
// and the progress window alike. The merge is replaced by one that gives
// nothing, so the set stops there with its alert.
TEST_F(WindowFixture, NextNamesEachRawPhotoAsItsLoadStarts)
{
    services.photos["/r/IMG_20240401_175701.CR2"] = tvtest::raw_photo(90, 60);
    services.photos["/r/IMG_175701.CR2"] = tvtest::raw_photo(90, 60);
    UserDefaults& defaults = *platform().defaults;
    const std::optional<int> skip = defaults.integerForKey(kSkipMergeOptions);
    defaults.setInteger(kSkipMergeOptions, 1);
    Workflow::Seams seams;
    seams.previewMerge = [](const std::vector<MergePhoto>&) { return SharedBytes{}; };
    StatusRecordingWindow window(&services, nullptr, seams);
    window.show();
    add(window, {"/r/IMG_20240401_175701.CR2", "/r/IMG_175701.CR2"});
    window.shown.clear();
    bool ended = false;
    QObject::connect(&window.workflow(), &Workflow::previewMergeFinished, [&](bool) { ended = true; });
    window.clickNext();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended && window.shown.size() >= 4; }, 10000));
    if (skip)
        defaults.setInteger(kSkipMergeOptions, *skip);
    else
        defaults.removeKey(kSkipMergeOptions);

    const std::vector<std::string> texts = {"Loading images...", "Loading RAW file IMG_...701.CR2...",
                                            "Loading RAW file IMG_175701.CR2...", "Preparing preview image..."};
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& t : texts)
        expected.emplace_back(t, t);
    EXPECT_EQ(window.shown, expected);
    EXPECT_TRUE(window.ui().txtRefresh->isHidden());
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message, preview_merge_failure_message());
}

TEST_F(WindowFixture, BrowseUsesTheOpenPanelRequest)
{
    auto* panel = static_cast<RecordingOpenPanel*>(platform().openPanel);
    panel->requests.clear();
    panel->answer = {path(0), path(1)};
    ImageSelectionController window(&services);
    window.show();
    window.clickBrowse();
    ASSERT_TRUE(settled(window));
    ASSERT_EQ(panel->requests.size(), 1u);
    EXPECT_EQ(panel->requests[0].title, "Select bracketed photos");
    EXPECT_EQ(panel->requests[0].prompt, "Select");
    EXPECT_EQ(panel->requests[0].extensions.size(), 56u);
    EXPECT_EQ(rows(window), 2);
    // Restart empties the set and opens the panel again, at the last folder.
    panel->answer = {path(2)};
    window.clickRestart();
    ASSERT_TRUE(settled(window));
    EXPECT_EQ(rows(window), 1);
    EXPECT_EQ(panel->requests.back().startPath, path(0));
    panel->answer.clear();
}

TEST(UpgradeOffer, ButtonsOpenTheMakersPagesAndTheWindowStays)
{
    auto* workspace = static_cast<RecordingWorkspace*>(platform().workspace);
    workspace->urls.clear();
    UpgradeOfferController window;
    window.show();
    QTest::mouseClick(window.ui().btnTry, Qt::LeftButton);
    QTest::mouseClick(window.ui().btnUpgrade, Qt::LeftButton);
    EXPECT_EQ(workspace->urls, (std::vector<std::string>{"https://tonalvista.org/download", "https://tonalvista.org/order"}));
    EXPECT_TRUE(window.isVisible());
    // Escape closes it.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(WindowFixture, QuitKeyWorksOverModalWindowsAndEscapeClosesTheHelpPanel)
{
    int quits = 0;
    install_quit_key([&] { ++quits; });
    ImageSelectionController w(&services);
    w.show();
    auto* quit = w.findChild<QAction*>(QStringLiteral("actionQuit"));
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // A modal window over Step 1 (as Steps 2 and 3 are): Ctrl+Q still quits.
    QDialog modal(&w);
    modal.setWindowModality(Qt::ApplicationModal);
    auto* field = new QLineEdit(&modal);
    modal.show();
    modal.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&modal));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(field->text().isEmpty());
    modal.close();
    install_quit_key([] {}); // no test quits the test program

    // The help panel goes with Escape.
    w.findChild<QPushButton*>(QStringLiteral("btnHelpEquipment"))->click();
    QWidget* panel = w.helpPanel();
    ASSERT_TRUE(panel->isVisible());
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
    QTest::keyClick(panel, Qt::Key_Escape);
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(WindowFixture, EventLoopServesATimerWhileTheWorkerDecodesPhotos)
{
    // Each of five thumbnail requests waits, on the worker, until the main
    // thread's timer has fired twice more: decoded on the main thread, no
    // timer could fire and every wait would run out.
    std::mutex mutex;
    std::condition_variable ticked;
    int ticks = 0;
    std::atomic<int> waitsRunOut{0};
    std::atomic<int> requests{0};
    services.onThumbnail = [&] {
        ++requests;
        std::unique_lock<std::mutex> lock(mutex);
        const int start = ticks;
        if (!ticked.wait_for(lock, std::chrono::seconds(5), [&] { return ticks >= start + 2; }))
            ++waitsRunOut;
    };
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++ticks;
        }
        ticked.notify_all();
    });
    ImageSelectionController window(&services);
    window.show();
    timer.start();
    window.addPhotosWithPath({path(0), path(1), path(2), path(3), path(4)});
    // While the worker runs, the Step 1 buttons and the list are disabled.
    EXPECT_TRUE(window.busy());
    EXPECT_FALSE(window.ui().btnBrowse->isEnabled());
    EXPECT_FALSE(window.ui().btnRestart->isEnabled());
    EXPECT_FALSE(window.ui().tbvSourcePhotos->isEnabled());
    ASSERT_TRUE(settled(window));
    timer.stop();
    services.onThumbnail = nullptr;
    EXPECT_EQ(requests, 5);
    EXPECT_EQ(waitsRunOut, 0);
    EXPECT_GE(ticks, 2);
    EXPECT_EQ(rows(window), 5);
    EXPECT_TRUE(window.ui().btnBrowse->isEnabled());
    EXPECT_TRUE(window.ui().tbvSourcePhotos->isEnabled());
}

TEST(CustomControls, SliderDoubleClickResetsAndSignalsOnce)
{
    ZQSlider slider;
    slider.setRange(0, 100);
    slider.resize(200, 24);
    slider.setValue(40);
    slider.setDefaultValue(0.0f);
    slider.show();
    QSignalSpy doubleClicks(&slider, &ZQSlider::sliderDoubleClicked);
    QSignalSpy changed(&slider, &QSlider::valueChanged);
    QTest::mouseDClick(&slider, Qt::LeftButton, {}, QPoint(80, 12));
    EXPECT_EQ(slider.value(), 0);
    ASSERT_EQ(doubleClicks.size(), 1);
    EXPECT_EQ(doubleClicks[0].at(0).toFloat(), 0.0f);
    EXPECT_EQ(doubleClicks[0].at(1).value<ZQSlider*>(), &slider);
    // The double click itself sends no value change (the press before it may).
    for (const auto& args : changed)
        EXPECT_NE(args.at(0).toInt(), 0);
    doubleClicks.clear();
    QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(150, 12));
    EXPECT_TRUE(doubleClicks.empty());
}

TEST(CustomControls, CheckboxPressSignalsAndDoesNotToggle)
{
    QTableView view;
    QStandardItemModel items(2, 1);
    items.setData(items.index(1, 0), Qt::Checked, Qt::CheckStateRole);
    view.setModel(&items);
    auto* box = new NYXThumbnailCheckbox(&view);
    view.setItemDelegateForColumn(0, box);
    view.show();
    QSignalSpy clicks(box, &NYXThumbnailCheckbox::thumbnailCheckboxClicked);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(items.index(1, 0)).center());
    ASSERT_EQ(clicks.size(), 1);
    EXPECT_EQ(clicks[0].at(0).toInt(), 1); // the row
    EXPECT_EQ(clicks[0].at(1).toInt(), 1); // its state at the click
    EXPECT_EQ(items.data(items.index(1, 0), Qt::CheckStateRole).toInt(), Qt::Checked);
}

TEST(CustomControls, DrawingTables)
{
    EXPECT_STREQ(popup_bezel_image(100), "popup_150x17");
    EXPECT_EQ(popup_title_points(100), 12);
    EXPECT_STREQ(popup_bezel_image(240), "popup_240x26");
    EXPECT_EQ(popup_title_points(240), 14);
    EXPECT_EQ(popup_title_points(195), 14);
    EXPECT_EQ(popup_title_points(150), 12);
    EXPECT_EQ(button_bezel_kind(5), BezelKind::Standard);
    EXPECT_EQ(button_bezel_kind(21), BezelKind::Own);
    EXPECT_EQ(button_bezel_kind(28), BezelKind::Own);
    EXPECT_EQ(button_bezel_kind(30), BezelKind::None);
    EXPECT_EQ(slider_bar_greys(3).second, 0.0);
    // Every image the controls name is in the resources.
    for (const char* name : {"SliderThumb", "SliderThumbDisabled", "popup_132x22", "popup_150x22", "popup_195x26",
                             "popup_240x26", "popup_150x17", "CheckedBox_large", "UncheckedBox_large", "tonalvista"})
        EXPECT_FALSE(QPixmap(QStringLiteral(":/images/%1.png").arg(name)).isNull()) << name;
}

TEST(CustomControls, PopupTitlesStayLeftOfTheArrow)
{
    // The Step 3 size item and the longest titles of the other menus: each
    // drawn whole left of the arrow, in the type's size when it fits.
    struct Case {
        int type, width;
        const char* title;
    };
    const Case cases[] = {
        {195, 180, "Full Size (4023 x 2260)"}, {195, 180, "Extreme Contrast"}, {195, 180, "Medium Sharpening"},
        {150, 210, "Architecture"},            {240, 240, "Ask me each time"}, {132, 130, "Very Strong"},
    };
    for (const Case& c : cases) {
        const PopupTitle t = popup_title_for(c.type, QString::fromLatin1(c.title), c.width);
        EXPECT_LE(QFontMetrics(t.font).horizontalAdvance(t.text), popup_title_width(c.width)) << c.title;
        EXPECT_GE(t.font.pointSize(), 9) << c.title;
    }
    EXPECT_EQ(popup_title_width(195), 177);
    // Short titles keep the type's size and are not cut.
    const PopupTitle none = popup_title_for(195, QStringLiteral("None"), 180);
    EXPECT_EQ(none.font.pointSize(), 14);
    EXPECT_EQ(none.text, QStringLiteral("  None"));
    // Too long even at 9 points: cut with an ellipsis, never under the arrow.
    const PopupTitle cut = popup_title_for(195, QString(60, QLatin1Char('W')), 180);
    EXPECT_EQ(cut.font.pointSize(), 9);
    EXPECT_TRUE(cut.text.endsWith(QChar(0x2026)));
}

TEST(CustomControls, KeyboardFocusIsDrawnOnPopupsAndPresetButtons)
{
    QWidget window;
    auto* popup = new NYXPopUpButtonCell(&window);
    popup->setNYXPopupType(195);
    popup->addItem(QStringLiteral("None"));
    popup->setGeometry(10, 10, 180, 26);
    auto* preset = new NYXButtonCell(&window);
    preset->setNYXButtonType(21);
    preset->setText(QStringLiteral("Detailed"));
    preset->setGeometry(10, 50, 60, 26);
    // Drawn before the window is shown, neither has the focus.
    const QImage unfocusedImages[] = {popup->grab().toImage(), preset->grab().toImage()};
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    int i = 0;
    for (QWidget* control : {static_cast<QWidget*>(popup), static_cast<QWidget*>(preset)}) {
        const QImage& unfocused = unfocusedImages[i++];
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus());
        const QImage focused = control->grab().toImage();
        // The ring runs along the edge in the highlight colour.
        const QColor ring = control->palette().color(QPalette::Highlight);
        const QColor edge(focused.pixel(focused.width() / 2, 1));
        EXPECT_LT(std::abs(edge.red() - ring.red()) + std::abs(edge.green() - ring.green()) +
                      std::abs(edge.blue() - ring.blue()),
                  90)
            << control->metaObject()->className();
        EXPECT_NE(focused, unfocused) << control->metaObject()->className();
    }
}

TEST(CustomControls, TabViewRefusesUnlistedFiles)
{
    NYXTabView tabs;
    tabs.setTypes4OpenPanel({"jpg"});
    EXPECT_TRUE(tabs.acceptsFiles({"/a/x.jpg"}));
    EXPECT_FALSE(tabs.acceptsFiles({"/a/x.JPG"}));
    EXPECT_FALSE(tabs.acceptsFiles({"/a/x.jpg", "/a/y.txt"}));
}

TEST(AppStartup, DesktopFilesReachEveryStep1Window)
{
    TV_REQUIRE_TESTDATA(first, "brackets/sony-rx100m6-autobracket/DSC08196.JPG");
    RecordingAlertSink alerts;
    AppDelegate delegate;
    delegate.showImageSelectionWindow();
    delegate.showImageSelectionWindow();
    const QString dir = QString::fromStdString(first.parent_path().string());
    // A relative path is made absolute.
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(dir);
    delegate.openFiles({QStringLiteral("DSC08196.JPG"), dir + "/DSC08197.JPG", dir + "/DSC08198.JPG"});
    QDir::setCurrent(cwd);
    for (const auto& w : delegate.windows()) {
        ASSERT_TRUE(settled(*w));
        ASSERT_EQ(photos(*w).size(), 3u);
        // The working folder comes back from the system with links resolved,
        // so compare the files, not the spellings of their paths.
        EXPECT_EQ(std::filesystem::weakly_canonical(photos(*w)[0].path), std::filesystem::weakly_canonical(first));
    }
    EXPECT_TRUE(delegate.newWindowEnabled());
    EXPECT_TRUE(alerts.alerts().empty());
    for (const auto& w : delegate.windows())
        w->close();
}

// New Window opens the new window cascaded from the one it came from (30
// pixels: the offscreen frame has no title bar), a
// second one from the same window one step further, and at the screen's
// top-left corner where the cascade would leave the screen. It comes in
// front.
TEST(AppStartup, NewWindowCascadesFromItsWindowInsideTheScreen)
{
    AppDelegate delegate;
    int ended = 0;
    delegate.setEndForTests([&] { ++ended; });
    ImageSelectionController* first = delegate.showImageSelectionWindow();
    first->move(100, 120);
    const auto newWindow = [&] {
        first->findChild<QAction*>(QStringLiteral("actionNewWindow"))->trigger();
        return delegate.windows().back().get();
    };
    ImageSelectionController* second = newWindow();
    EXPECT_EQ(second->pos(), QPoint(130, 150));
    EXPECT_TRUE(second->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == second; }, 5000));
    EXPECT_EQ(newWindow()->pos(), QPoint(160, 180));

    const QRect screen = first->screen()->availableGeometry();
    first->move(screen.right() - first->frameGeometry().width() - 10, 200);
    EXPECT_EQ(newWindow()->pos(), screen.topLeft());
    for (const auto& w : delegate.windows())
        w->close();
    EXPECT_EQ(ended, 1);
}

TEST(AppStartup, ManualAndSupportPage)
{
    auto* workspace = static_cast<RecordingWorkspace*>(platform().workspace);
    workspace->urls.clear();
    workspace->files.clear();
    AppDelegate delegate;
    EXPECT_FALSE(delegate.showManual()); // no manual document beside the test program
    EXPECT_TRUE(workspace->files.empty());
    delegate.onlineHelp();
    EXPECT_EQ(workspace->urls, std::vector<std::string>{kSupportPage});
}

TEST(PlatformServices, RunOnMainThreadFromAWorker)
{
    const Qt::HANDLE mainThread = QThread::currentThreadId();
    Qt::HANDLE ranOn = nullptr;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        run_on_main_thread([&] { ranOn = QThread::currentThreadId(); });
        done = true;
    });
    // The worker waits for the main thread, which serves it while it waits
    // here, for at most 10 s.
    if (!QTest::qWaitFor([&] { return done.load(); }, 10000)) {
        worker.detach();
        FAIL() << "the main thread never ran the worker's call";
    }
    worker.join();
    EXPECT_EQ(ranOn, mainThread);
    // On the main thread it runs at once.
    bool direct = false;
    run_on_main_thread([&] { direct = true; });
    EXPECT_TRUE(direct);
}

TEST(PlatformServices, SettingsKeepTheKeyNames)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("defaults.ini");
    {
        QtUserDefaults defaults(ini);
        EXPECT_FALSE(defaults.stringForKey(kImageSelectionDefaultFolder)); // missing: the caller's default
        defaults.setString(kImageSelectionDefaultFolder, "/photos/a.jpg");
        defaults.setNumbers(kWindowTopLeftImageSelection, {50, 990});
        defaults.synchronize();
    }
    QSettings raw(ini, QSettings::IniFormat);
    EXPECT_EQ(raw.value("ImageSelectionDefaultFolder").toString(), "/photos/a.jpg");
    QtUserDefaults again(ini);
    EXPECT_EQ(again.numbersForKey(kWindowTopLeftImageSelection), (std::vector<double>{50, 990}));
}

namespace {

// The threads the jobs of the Worker mechanism start on, shared with jobs
// that may outlive the test.
struct JobThreads {
    std::atomic<int> started{0};
    std::atomic<int> onMainThread{0};
};

std::shared_ptr<JobThreads> watch_job_threads()
{
    auto seen = std::make_shared<JobThreads>();
    Worker::setJobStartHookForTests([seen] {
        ++seen->started;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++seen->onMainThread;
    });
    return seen;
}

} // namespace

// Writing the settings file waits for the disk: a worker thread writes it,
// and what was synchronized reaches the file.
TEST(PlatformServices, SettingsFileIsWrittenOnAWorkerThread)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("defaults.ini");
    const auto seen = watch_job_threads();
    QtUserDefaults defaults(ini);
    defaults.setInteger(kSkipMergeOptions, 1);
    defaults.setString(kImageSelectionDefaultFolder, "/photos/b.jpg");
    defaults.removeKey(kImageSelectionDefaultFolder);
    defaults.synchronize();
    EXPECT_EQ(defaults.integerForKey(kSkipMergeOptions), 1); // read back at once
    EXPECT_FALSE(defaults.stringForKey(kImageSelectionDefaultFolder));
    EXPECT_TRUE(tvkit::eventually_eq(
        [&] { return QSettings(ini, QSettings::IniFormat).value("SkipMergeOptions").toInt(); }, 1));
    Worker::setJobStartHookForTests(nullptr);
    EXPECT_GE(seen->started.load(), 1);
    EXPECT_EQ(seen->onMainThread.load(), 0);
    EXPECT_FALSE(QSettings(ini, QSettings::IniFormat).contains("ImageSelectionDefaultFolder"));
}

// Removing the file of aligned photos (1.4 GB for five 24 MP photos) takes
// the file system about a second, and unmapping a set's images tens of ms:
// the application's documents have a worker thread do both.
TEST(PlatformServices, AlignedPhotosFileAndImagesAreLetGoOnAWorkerThread)
{
    QTemporaryDir dir;
    const auto seen = watch_job_threads();
    ZQHdrImageDocument::setTemporaryFileRemover(&remove_temporary_file_on_worker);
    ZQHdrImageDocument::setImageReleaser(&release_images_on_worker);
    std::string path;
    auto freedOn = std::make_shared<std::atomic<std::thread::id>>();
    {
        ZQHdrImageDocument doc;
        const uint8_t bytes[4] = {1, 2, 3, 4};
        ASSERT_TRUE(doc.writeSourcePhotosDump(bytes, sizeof bytes, dir.path().toStdString()));
        path = doc.getSourcePhotosDumpPath();
        doc.setFinalImageFullRes(SharedBytes(new Bytes(16), [freedOn](const Bytes* b) {
            *freedOn = std::this_thread::get_id();
            delete b;
        }));
        doc.release();
        EXPECT_TRUE(doc.getSourcePhotosDumpPath().empty());
        EXPECT_FALSE(doc.getFinalImageFullRes());
    }
    EXPECT_TRUE(tvkit::eventually([&] { return !QFileInfo::exists(QString::fromStdString(path)); }));
    EXPECT_TRUE(tvkit::eventually([&] { return freedOn->load() != std::thread::id(); }));
    EXPECT_NE(freedOn->load(), std::this_thread::get_id());
    ZQHdrImageDocument::setTemporaryFileRemover(nullptr);
    ZQHdrImageDocument::setImageReleaser(nullptr);
    Worker::setJobStartHookForTests(nullptr);
    EXPECT_GE(seen->started.load(), 2);
    EXPECT_EQ(seen->onMainThread.load(), 0);
}

namespace {

// The real program, offscreen, with its settings in a folder of its own.
struct RealProgram {
    QTemporaryDir config;
    QProcess program;
    explicit RealProgram(std::initializer_list<std::pair<const char*, const char*>> variables)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", config.path()); // the user's settings stay untouched
        for (const auto& [name, value] : variables)
            env.insert(name, value);
        program.setProcessEnvironment(env);
    }
};

} // namespace

TEST(AppStartup, ProgramListsItsArgumentsAndExitsWhenTheWindowCloses)
{
    TV_REQUIRE_TESTDATA(first, "brackets/sony-rx100m6-autobracket/DSC08196.JPG");
    const QString a = QString::fromStdString(first.lexically_normal().string());
    const QString b = QString::fromStdString((first.parent_path() / "DSC08200.JPG").lexically_normal().string());
    RealProgram run({{"TV_LIST_AND_QUIT", "1"}});
    run.program.start(QStringLiteral(TV_APP_BINARY), {a, b});
    // Starting may take its time on a loaded machine; once the list is out
    // and the window closed, the program must end at once: nothing it runs
    // may hold the exit. Five seconds stands for "at once" on any machine.
    ASSERT_TRUE(run.program.waitForReadyRead(60000));
    ASSERT_TRUE(run.program.waitForFinished(5000));
    EXPECT_EQ(run.program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.program.exitCode(), 0);
    const QStringList listed = QString::fromUtf8(run.program.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(listed, (QStringList{a, b}));
}

TEST(AppStartup, ClosingWhilePhotosAreAddedEndsTheProgramAtOnce)
{
    // The window closes while its worker is busy with the photos, each job
    // held back for a minute first: the program ends without waiting for it.
    TV_REQUIRE_TESTDATA(first, "brackets/sony-rx100m6-autobracket/DSC08196.JPG");
    RealProgram run({{"TV_QUIT_WHILE_BUSY", "1"}, {"TV_WORKER_DELAY_MS", "60000"}});
    run.program.start(QStringLiteral(TV_APP_BINARY), {QString::fromStdString(first.string())});
    ASSERT_TRUE(run.program.waitForFinished(30000));
    EXPECT_EQ(run.program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.program.exitCode(), 0);
}

TEST_F(WindowFixture, CombinedPreviewFitsItsFrameAndFollowsTheTicks)
{
    // Three exposures of the kit's scene, 2 EV apart, as three TIFF photos.
    const tvkit::Scene scene = tvkit::make_scene(150, 100);
    const std::vector<tvkit::Photo> bracket = tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), {});
    std::vector<std::string> paths;
    for (size_t i = 0; i < bracket.size(); ++i) {
        const std::string p = "/b/" + std::to_string(i) + ".tif";
        tvtest::FakePhoto photo = tvtest::tiff_photo(150, 100);
        const tvkit::Photo& k = bracket[i];
        photo.pixels = [k] {
            PhotoImage image = tvtest::flat_rgb(k.width, k.height);
            image.pixels = k.bytes;
            return image;
        };
        tvtest::set_exposure(photo.description, 0.01f * k.exposure);
        services.photos[p] = photo;
        paths.push_back(p);
    }
    ImageSelectionController window(&services);
    window.show();
    add(window, paths);
    window.showSourceList();
    QLabel* combined = window.ui().imgCombined;
    const QImage all = combined->pixmap().toImage();
    ASSERT_FALSE(all.isNull());
    EXPECT_LE(combined->width(), 180);
    EXPECT_LE(combined->height(), 120);
    EXPECT_EQ(combined->width(), 150);
    EXPECT_EQ(combined->height(), 100);
    EXPECT_EQ(all.size(), combined->size());

    clickCheckbox(window, 2);
    ASSERT_FALSE(photos(window)[2].selected);
    // The preview is made on the worker: the window repaints meanwhile.
    EXPECT_TRUE(window.combinedPreviewPending());
    ASSERT_TRUE(settled(window));
    const QImage fewer = combined->pixmap().toImage();
    ASSERT_FALSE(fewer.isNull());
    EXPECT_NE(fewer, all);
    clickCheckbox(window, 2);
    ASSERT_TRUE(settled(window));
    EXPECT_EQ(combined->pixmap().toImage(), all);

    // Photos in Adobe RGB (1998) are converted for the sRGB display: the
    // same pixels show otherwise.
    SetDescription& set = window.model().document().description;
    ASSERT_GT(application_profile(1, &set.profile), 0);
    set.iccLength = static_cast<int32_t>(set.profile.size());
    window.refreshCombinedThumbnail();
    ASSERT_TRUE(settled(window));
    const QImage converted = combined->pixmap().toImage();
    ASSERT_EQ(converted.size(), all.size());
    EXPECT_NE(converted, all);
}

TEST_F(WindowFixture, ASetWithoutACombinedPreviewShowsNoneRatherThanTheSetBefore)
{
    services.photos["/c/wide.tif"] = tvtest::tiff_photo(150, 100);
    services.photos["/c/strip.tif"] = tvtest::tiff_photo(10, 1000);
    ImageSelectionController window(&services);
    window.show();
    add(window, {"/c/wide.tif"});
    QLabel* combined = window.ui().imgCombined;
    ASSERT_FALSE(combined->pixmap().isNull());
    // Its 1 x 120 thumbnails are too thin for the enhancer: no preview.
    window.clickRestart();
    add(window, {"/c/strip.tif"});
    ASSERT_EQ(photos(window).size(), 1u);
    EXPECT_TRUE(combined->pixmap().isNull());
}
