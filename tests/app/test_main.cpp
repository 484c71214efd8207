// The application tests need a QApplication (offscreen, on a 1920 x 1080
// screen), the C locale and recording platform services installed before
// any window exists; the jobs and the exiftool the tests leave behind end
// before it goes.
#include "app/common/platform_services.h"
#include "app/common/saving_with_metadata.h"
#include "app/common/worker.h"
#include "fake_photo_services.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv)
{
    // One offscreen screen of a common desktop's size (the platform's own
    // is 800 x 800, smaller than the windows as laid out, which would then
    // be fitted to it).
    QTemporaryDir screenDir;
    const QString screenConfig = screenDir.filePath(QStringLiteral("screen.json"));
    QFile config(screenConfig);
    if (config.open(QIODevice::WriteOnly))
        config.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920, "height": 1080,
                         "logicalDpi": 96, "logicalBpi": 96, "dpr": 1}]})");
    config.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screenConfig).toLocal8Bit());
    QApplication app(argc, argv);
    std::setlocale(LC_ALL, "C");
    Q_INIT_RESOURCE(tonalvista);
    static tv::MemoryUserDefaults defaults;
    static tv::RecordingOpenPanel panel;
    static tv::RecordingWorkspace workspace;
    static tv::RecordingSavePanel savePanel;
    tv::platform() = {&defaults, &panel, &workspace, &savePanel};
    tv::install_qt_platform();
    // Events go on while the jobs end: one may be waiting for the main
    // thread (a progress report, the full-size pass's hand-over).
    const auto jobsEnded = [] {
        return QTest::qWaitFor([] { return tv::worker_pool().activeThreadCount() == 0; }, 60000);
    };
    tvtest::FakePhotoServices::beforeDestroyed = [jobsEnded] { (void)jobsEnded(); };
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    // Jobs of windows the last tests closed still run on the worker pool
    // (the application never waits for them: it ends without destructors).
    // Here the QApplication and the statics go at the return, so they end
    // first; some draw with Qt or wait for the main thread, which is served
    // meanwhile.
    (void)jobsEnded();
    // The resident exiftool a save started: ended, and its thread joined.
    tv::resident_exiftool().stop();
    return failed;
}
