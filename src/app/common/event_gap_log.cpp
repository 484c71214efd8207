#include "app/common/event_gap_log.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace tv {

void start_event_gap_log_from_environment()
{
    const QByteArray path = qgetenv("TV_EVENT_GAP_LOG");
    if (path.isEmpty())
        return;
    FILE* log = std::fopen(path.constData(), "w");
    if (!log) {
        std::perror(path.constData());
        return;
    }
    std::fprintf(log, "# event gaps %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    std::fflush(log);
    // Never destroyed: the measure lasts as long as the process, and the
    // process ends without destructors.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(kEventGapTickMs);
    auto* clock = new QElapsedTimer;
    clock->start();
    auto* last = new qint64(0);
    QObject::connect(timer, &QTimer::timeout, timer, [log, clock, last] {
        const qint64 now = clock->elapsed();
        const qint64 gap = now - *last;
        *last = now;
        if (gap < kEventGapLoggedMs)
            return;
        const qint64 end = QDateTime::currentMSecsSinceEpoch();
        const QWidget* active = QApplication::activeWindow();
        const QByteArray title = active ? active->windowTitle().toUtf8() : QByteArray("-");
        std::fprintf(log, "%lld %lld %lld %s\n", static_cast<long long>(end - gap), static_cast<long long>(end),
                     static_cast<long long>(gap), title.isEmpty() ? "-" : title.constData());
        std::fflush(log);
    });
    timer->start();
}

} // namespace tv
