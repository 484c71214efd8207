#include "app/common/event_gap_log.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <utility>

namespace tv {

namespace {

// Writes the map of every shown named widget a short while after the last
// change of the layout, so a burst of moves writes it once.
class WidgetMap : public QObject {
public:
    WidgetMap(QString path, QObject* parent) : QObject(parent), path_(std::move(path))
    {
        pending_.setSingleShot(true);
        pending_.setInterval(50);
        connect(&pending_, &QTimer::timeout, this, [this] { write(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
            if (watched->isWidgetType() && !pending_.isActive())
                pending_.start();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void write()
    {
        // Not QSaveFile: its commit waits for the disk (fdatasync), which on
        // a busy disk held the main thread for tens of milliseconds and
        // showed up in the very gaps being measured.
        const QString part = path_ + QStringLiteral(".part");
        QFile file(part);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            return;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible())
                continue;
            const QByteArray title = window->windowTitle().toUtf8();
            for (QWidget* w : window->findChildren<QWidget*>()) {
                // A dialog is its parent window's child: its widgets are
                // listed under its own title only.
                if (w->objectName().isEmpty() || !w->isVisible() || w->window() != window)
                    continue;
                const QPoint at = w->mapToGlobal(QPoint(0, 0));
                file.write(title + '\t' + w->objectName().toUtf8() + '\t' + w->metaObject()->className() + '\t' +
                           QByteArray::number(at.x()) + ' ' + QByteArray::number(at.y()) + ' ' +
                           QByteArray::number(w->width()) + ' ' + QByteArray::number(w->height()) + '\n');
            }
        }
        file.close();
        std::rename(QFile::encodeName(part).constData(), QFile::encodeName(path_).constData());
    }

    QString path_;
    QTimer pending_;
};

// Writes "# frame" for each window shown, once its first paint is done: the
// first paint of any widget of a window just shown, then the next turn of
// the loop (the frame is flushed to the screen at the end of the paint);
// and "# release" for the release of the mouse on a named button, the
// click as the program gets it.
class FirstFrames : public QObject {
public:
    FirstFrames(FILE* log, QObject* parent) : QObject(parent), log_(log) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!watched->isWidgetType())
            return false;
        auto* w = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::MouseButtonRelease && qobject_cast<QAbstractButton*>(w) &&
            !w->objectName().isEmpty()) {
            std::fprintf(log_, "# release %lld %s\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()),
                         w->objectName().toUtf8().constData());
            std::fflush(log_);
        } else if (event->type() == QEvent::Show && w->isWindow()) {
            shown_.insert(w);
        } else if (event->type() == QEvent::Paint && shown_.remove(w->window())) {
            QPointer<QWidget> window = w->window();
            QTimer::singleShot(0, this, [this, window] {
                const QByteArray title = window ? window->windowTitle().toUtf8() : QByteArray("-");
                std::fprintf(log_, "# frame %lld %s\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()),
                             title.isEmpty() ? "-" : title.constData());
                std::fflush(log_);
            });
        }
        return false;
    }

private:
    FILE* log_;
    QSet<QWidget*> shown_; // shown, first frame not painted yet
};

void start_widget_map_from_environment()
{
    const QString path = qEnvironmentVariable("TV_WIDGET_MAP");
    if (path.isEmpty())
        return;
    // Lives as long as the application object, which filters its events.
    qApp->installEventFilter(new WidgetMap(path, QCoreApplication::instance()));
}

} // namespace

void start_event_gap_log_from_environment()
{
    start_widget_map_from_environment();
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
    qApp->installEventFilter(new FirstFrames(log, QCoreApplication::instance()));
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
