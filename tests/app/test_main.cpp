// The application tests need a QApplication (offscreen), the C locale and
// recording platform services installed before any window exists.
#include "app/common/platform_services.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setlocale(LC_ALL, "C");
    Q_INIT_RESOURCE(tonalvista);
    static tv::MemoryUserDefaults defaults;
    static tv::RecordingOpenPanel panel;
    static tv::RecordingWorkspace workspace;
    static tv::RecordingSavePanel savePanel;
    tv::platform() = {&defaults, &panel, &workspace, &savePanel};
    tv::install_qt_platform();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
