// Tonalvista: merges bracketed exposures into one photograph.
//
// Test hooks, for the start-up tests that run the real program offscreen:
//  - TV_LIST_AND_QUIT=1: once the files named on the command line are listed
//    in the first Step 1 window, the program prints their paths, one a line,
//    and closes that window (which ends the program). With
//    TV_SCREENSHOT=<file.png> as well, the window is grabbed into that file
//    first.
//  - TV_QUIT_WHILE_BUSY=1: the first window is closed while its photos are
//    still being added, as by a user who closes it at once; with
//    TV_WORKER_DELAY_MS=<ms> every worker job first waits that long, so the
//    job is surely still running when the window closes.
//  - TV_EVENT_GAP_LOG=<file>: the longest waits of the main thread's event
//    loop are logged there (app/common/event_gap_log.h), for
//    scripts/measure_event_gaps.py; TV_WIDGET_MAP=<file> tells that script
//    where each named widget is on screen.
#include "app/common/app_lifetime.h"
#include "app/common/worker.h"
#include "app/shell/app_delegate.h"

#include <QApplication>
#include <QTimer>

#include <clocale>
#include <cstdio>

namespace {

void list_and_close(tv::ImageSelectionController* window)
{
    for (const auto& photo : window->model().document().photos)
        std::printf("%s\n", photo.path.c_str());
    std::fflush(stdout);
    const QString shot = qEnvironmentVariable("TV_SCREENSHOT");
    if (!shot.isEmpty())
        window->grab().save(shot);
    window->close();
}

} // namespace

int main(int argc, char** argv)
{
    tv::fit_address_space_limit();
    QApplication app(argc, argv);
    // Numbers in files are written in the C locale whatever the user's.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Tonalvista"));
    QApplication::setApplicationVersion(QStringLiteral(TV_VERSION));
    QApplication::setOrganizationName(QStringLiteral("Tonalvista"));
    Q_INIT_RESOURCE(tonalvista);
    tv::Worker::setStartDelayForTests(qEnvironmentVariableIntValue("TV_WORKER_DELAY_MS"));
    // Stale temporary files go, quit signals take the ordinary way out.
    tv::begin_application();

    tv::AppDelegate delegate;
    QStringList files = QApplication::arguments();
    files.removeFirst();
    delegate.applicationDidFinishLaunching(files);

    tv::ImageSelectionController* first = delegate.windows().front().get();
    if (qEnvironmentVariableIntValue("TV_QUIT_WHILE_BUSY") == 1) {
        QTimer::singleShot(0, first, [first] { first->close(); });
    } else if (qEnvironmentVariableIntValue("TV_LIST_AND_QUIT") == 1) {
        if (first->busy())
            QObject::connect(first, &tv::ImageSelectionController::photosListed, first,
                             [first] { list_and_close(first); });
        else
            QTimer::singleShot(0, first, [first] { list_and_close(first); });
    }
    // The application ends when its last Step 1 window closes (the
    // delegate's quit path), without running destructors.
    tv::end_application(QApplication::exec());
}
