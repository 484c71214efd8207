// The Step 1 window, the custom controls and the upgrade window, offscreen,
// with photos described by a fake image-file layer and recording platform
// services (alerts, workspace).
#include "app/app_delegate.h"
#include "app/custom_controls.h"
#include "app/image_selection_controller.h"
#include "app/upgrade_offer_controller.h"
#include "fake_photo_services.h"
#include "ui_ImageSelection.h"
#include "ui_UpgradeOffer.h"

#include "kit/testdata.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <thread>

using namespace tv;

namespace {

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
    window.addPhotosWithPath({path(0), path(1), path(2)});
    window.showSourceList();
    EXPECT_EQ(rows(window), 3);
    EXPECT_TRUE(window.nextVisible());
    EXPECT_EQ(window.ui().btnRestart->text(), "Reset && Load Other Photos");
    window.addPhotosWithPath({path(3), path(4), path(5)});
    window.showSourceList();
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Information");
    EXPECT_EQ(rows(window), 5);
    window.addPhotosWithPath({path(6)});
    ASSERT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(alerts.alerts()[1].title, "Error");
    EXPECT_EQ(rows(window), 5);
    // Thumbnails are drawn from data of exactly width x height x samples.
    EXPECT_TRUE(window.thumbnailImage(4));
    window.model()._sourceThumbnail[4].pop_back();
    EXPECT_FALSE(window.thumbnailImage(4));
}

TEST_F(WindowFixture, UntickingTheOnlySelectedPhotoHidesNext)
{
    ImageSelectionController window(&services);
    window.show();
    window.addPhotosWithPath({path(0)});
    window.showSourceList();
    ASSERT_TRUE(window.nextVisible());
    clickCheckbox(window, 0);
    EXPECT_EQ(window.model()._sourceCheckbox[0], 0);
    EXPECT_FALSE(window.nextVisible());
    EXPECT_FALSE(window.ui().imgCombined->isVisible());
    clickCheckbox(window, 0);
    EXPECT_EQ(window.model()._sourceCheckbox[0], 1);
    EXPECT_TRUE(window.nextVisible());
}

TEST_F(WindowFixture, TwoWindowsDoNotCrossTalk)
{
    ImageSelectionController a(&services), b(&services);
    a.show();
    b.show();
    a.addPhotosWithPath({path(0)});
    a.showSourceList();
    b.addPhotosWithPath({path(1)});
    b.showSourceList();
    clickCheckbox(a, 0);
    EXPECT_EQ(a.model()._sourceCheckbox[0], 0);
    EXPECT_EQ(b.model()._sourceCheckbox[0], 1);
    // A drop on one window's tab view goes to that window only.
    NotificationCenter::defaultCenter().post(kDraggedFilesToIcon, a.ui().tabRightSide,
                                             {{kDraggedFiles, std::vector<std::string>{path(2)}}});
    EXPECT_EQ(rows(a), 2);
    EXPECT_EQ(rows(b), 1);
    // Files opened from the desktop go to both.
    NotificationCenter::defaultCenter().post(kDraggedFilesToIcon, desktop_open_sender(),
                                             {{kDraggedFiles, std::vector<std::string>{path(3), path(4), path(5)}}});
    EXPECT_EQ(rows(a), 5);
    EXPECT_EQ(rows(b), 4);
}

TEST_F(WindowFixture, ListIsFrozenWhileTheSetIsProcessed)
{
    ImageSelectionController window(&services);
    window.show();
    window.addPhotosWithPath({path(0)});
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
    window.model().handleChangedStateAtIndex(0, &window);
    EXPECT_EQ(rows(window), 1);
    EXPECT_EQ(window.model()._sourceCheckbox[0], 1);
    window.handleStateStep1Buttons(true);
    QDragEnterEvent again(QPoint(10, 10), Qt::CopyAction | Qt::LinkAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &again);
    EXPECT_TRUE(again.isAccepted());
    EXPECT_EQ(again.dropAction(), Qt::LinkAction);
}

TEST_F(WindowFixture, BrowseUsesTheOpenPanelRequest)
{
    auto* panel = static_cast<RecordingOpenPanel*>(platform().openPanel);
    panel->requests.clear();
    panel->answer = {path(0), path(1)};
    ImageSelectionController window(&services);
    window.show();
    window.clickBrowse();
    ASSERT_EQ(panel->requests.size(), 1u);
    EXPECT_EQ(panel->requests[0].title, "Select bracketed photos");
    EXPECT_EQ(panel->requests[0].prompt, "Select");
    EXPECT_EQ(panel->requests[0].extensions.size(), 56u);
    EXPECT_EQ(rows(window), 2);
    // Restart empties the set and opens the panel again, at the last folder.
    panel->answer = {path(2)};
    window.clickRestart();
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
}

TEST(CustomControls, SliderDoubleClickResetsAndPostsOnce)
{
    NotificationRecorder posts(kSliderDoubleClicked);
    ZQSlider slider;
    slider.setRange(0, 100);
    slider.resize(200, 24);
    slider.setValue(40);
    slider.setDefaultValue(0.0f);
    slider.show();
    QSignalSpy changed(&slider, &QSlider::valueChanged);
    QTest::mouseDClick(&slider, Qt::LeftButton, {}, QPoint(80, 12));
    EXPECT_EQ(slider.value(), 0);
    const auto got = posts.notifications();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].object, &slider);
    ASSERT_TRUE(got[0].number(kSliderDefaultValue));
    EXPECT_EQ(*got[0].number(kSliderDefaultValue), 0.0);
    EXPECT_EQ(std::get<int64_t>(got[0].userInfo.at(kZQSliderID)), reinterpret_cast<intptr_t>(&slider));
    // The double click itself sends no value change (the press before it may).
    for (const auto& args : changed)
        EXPECT_NE(args.at(0).toInt(), 0);
    posts.clear();
    QTest::mouseClick(&slider, Qt::LeftButton, {}, QPoint(150, 12));
    EXPECT_TRUE(posts.notifications().empty());
}

TEST(CustomControls, CheckboxPressPostsAndDoesNotToggle)
{
    NotificationRecorder posts(kThumbnailCheckboxClicked);
    QTableView view;
    QStandardItemModel items(2, 1);
    items.setData(items.index(1, 0), Qt::Checked, Qt::CheckStateRole);
    view.setModel(&items);
    view.setItemDelegateForColumn(0, new NYXThumbnailCheckbox(&view));
    view.show();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(items.index(1, 0)).center());
    const auto got = posts.notifications();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].object, &view);
    EXPECT_EQ(std::get<int64_t>(got[0].userInfo.at(kThumbIndex)), 1);
    EXPECT_EQ(std::get<int64_t>(got[0].userInfo.at(kCheckboxState)), 1);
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
        ASSERT_EQ(w->model()._sourcePath.size(), 3u);
        // The working folder comes back from the system with links resolved,
        // so compare the files, not the spellings of their paths.
        EXPECT_EQ(std::filesystem::weakly_canonical(w->model()._sourcePath[0]),
                  std::filesystem::weakly_canonical(first));
    }
    EXPECT_TRUE(delegate.newWindowEnabled());
    EXPECT_TRUE(alerts.alerts().empty());
    for (const auto& w : delegate.windows())
        w->close();
}

TEST(AppStartup, ManualAndSupportPage)
{
    auto* workspace = static_cast<RecordingWorkspace*>(platform().workspace);
    workspace->urls.clear();
    workspace->files.clear();
    AppDelegate delegate;
    delegate.showManual(); // no manual beside the test program: nothing happens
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
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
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

TEST(AppStartup, ProgramListsItsArgumentsAndExitsWhenTheWindowCloses)
{
    TV_REQUIRE_TESTDATA(first, "brackets/sony-rx100m6-autobracket/DSC08196.JPG");
    const QString a = QString::fromStdString(first.lexically_normal().string());
    const QString b = QString::fromStdString((first.parent_path() / "DSC08200.JPG").lexically_normal().string());
    QTemporaryDir config;
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TV_LIST_AND_QUIT", "1");
    env.insert("XDG_CONFIG_HOME", config.path()); // the user's settings stay untouched
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TV_APP_BINARY), {a, b});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const QStringList listed = QString::fromUtf8(program.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(listed, (QStringList{a, b}));
}
