#include "app/common/worker.h"

#include "app/common/app_lifetime.h"
#include "app/common/platform_services.h"
#include "app/common/temporary_files.h"

#include <QFutureWatcher>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tv {

namespace {
std::atomic<int> g_startDelay{0};
}

QThreadPool& worker_pool()
{
    // Four threads: a window runs one job at a time, and a job spreads its
    // own work (one photo a thread) where that pays.
    static QThreadPool* const pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

Worker::Worker(QObject* parent) : QObject(parent) {}

Worker::~Worker() = default;

void Worker::setStartDelayForTests(int milliseconds) { g_startDelay = milliseconds; }

void Worker::run(std::function<void()> work, std::function<void()> done)
{
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, done = std::move(done)] {
        watcher->deleteLater();
        // done may hand the next step to this worker: the worker stays busy
        // from one step to the next.
        done();
        if (--pending_ == 0)
            emit busyChanged(false);
    });
    if (pending_++ == 0)
        emit busyChanged(true);
    const int delay = g_startDelay.load();
    watcher->setFuture(QtConcurrent::run(&worker_pool(), [work = std::move(work), delay] {
        if (delay > 0)
            QThread::msleep(static_cast<unsigned long>(delay));
        work();
    }));
}

void end_application(int code)
{
    if (platform().defaults)
        platform().defaults->synchronize();
    // No destructor runs after this: the sets' temporary files of aligned
    // photos and the file of a save still running are removed here, and no
    // job creates another.
    remove_temporary_files_for_exit();
    std::fflush(nullptr);
    // Ended by a termination signal: the parent sees that signal.
    end_as_signalled();
    std::quick_exit(code);
}

} // namespace tv
