// Tonalvista: merges bracketed exposures into one photograph.
//
// Test hook: with TV_LIST_AND_QUIT=1 in the environment the program prints
// the paths listed in its first Step 1 window, one a line, once the files
// named on the command line have been added, and closes that window (which
// ends the program). The start-up test uses it to run the real program
// offscreen. With TV_SCREENSHOT=<file.png> as well, the window is grabbed
// into that file first.
#include "app/app_delegate.h"

#include <QApplication>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Numbers in files are written in the C locale whatever the user's.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Tonalvista"));
    QApplication::setApplicationVersion(QStringLiteral(TV_VERSION));
    QApplication::setOrganizationName(QStringLiteral("Tonalvista"));
    Q_INIT_RESOURCE(tonalvista);

    tv::AppDelegate delegate;
    QStringList files = QApplication::arguments();
    files.removeFirst();
    delegate.applicationDidFinishLaunching(files);

    if (qEnvironmentVariableIntValue("TV_LIST_AND_QUIT") == 1) {
        QTimer::singleShot(0, [&delegate] {
            auto* window = delegate.windows().front().get();
            for (const auto& path : window->model()._sourcePath)
                std::printf("%s\n", path.c_str());
            std::fflush(stdout);
            const QString shot = qEnvironmentVariable("TV_SCREENSHOT");
            if (!shot.isEmpty())
                window->grab().save(shot);
            window->close();
        });
    }
    return QApplication::exec();
}
