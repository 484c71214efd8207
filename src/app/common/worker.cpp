#include "app/common/worker.h"

#include "app/common/app_lifetime.h"
#include "app/common/hdr_image_document.h"
#include "app/common/platform_services.h"
#include "app/common/temporary_files.h"
#include "app/common/thread_handover.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tv {

namespace {
std::atomic<int> g_startDelay{0};
// Set by tests while jobs of earlier tests may still start: read under the lock.
std::mutex g_jobStartHookMutex;
std::function<void()> g_jobStartHook;
std::atomic<int> g_keptJobs{0};
std::vector<std::function<void()>>& kept_waiters()
{
    static std::vector<std::function<void()>> waiters;
    return waiters;
}

void call_kept_waiters()
{
    if (g_keptJobs.load() != 0)
        return;
    auto waiters = std::move(kept_waiters());
    kept_waiters().clear();
    for (auto& fn : waiters)
        fn();
}

// The pool that one job spreads its photos over; the job's own thread
// takes part, so it never waits for a free thread.
QThreadPool& side_by_side_pool()
{
    static QThreadPool* const pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        return p;
    }();
    return *pool;
}

void run_side_by_side_on_pool(size_t n, int threads, const std::function<void(size_t)>& f)
{
    std::atomic<size_t> next{0};
    std::vector<int> lanes(static_cast<size_t>(threads));
    // Every lane releases the counter once it has run its photos, and this
    // thread acquires it when the map returns (through a future inside Qt):
    // what f wrote on the pool's threads is ordered before the caller's reads.
    QtConcurrent::blockingMap(&side_by_side_pool(), lanes, HandedOver([&](int&) {
        for (size_t i = next++; i < n; i = next++)
            f(i);
        handover_release(&next);
    }));
    handover_acquire(&next);
}

} // namespace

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

Worker::Worker(QObject* parent) : QObject(parent) { set_side_by_side_runner(&run_side_by_side_on_pool); }

Worker::~Worker() = default;

void Worker::setStartDelayForTests(int milliseconds) { g_startDelay = milliseconds; }

void Worker::setJobStartHookForTests(std::function<void()> hook)
{
    std::lock_guard lock(g_jobStartHookMutex);
    g_jobStartHook = std::move(hook);
}

int kept_jobs_running() { return g_keptJobs.load(); }

void when_kept_jobs_end(std::function<void()> fn)
{
    kept_waiters().push_back(std::move(fn));
    call_kept_waiters();
}

namespace {
void call_job_start_hook()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(g_jobStartHookMutex);
        hook = g_jobStartHook;
    }
    if (hook)
        hook();
}
} // namespace

void run_detached(std::function<void()> work)
{
    worker_pool().start(HandedOver([work = std::move(work)] {
        call_job_start_hook();
        work();
    }));
}

void remove_temporary_file_on_worker(const std::string& path)
{
    run_detached([path] { ZQHdrImageDocument::removeTemporaryFileNow(path); });
}

void release_images_on_worker(std::vector<SharedBytes>&& images)
{
    auto held = std::make_shared<std::vector<SharedBytes>>(std::move(images));
    run_detached([held] { held->clear(); });
}

void Worker::run(std::function<void()> work, std::function<void()> done)
{
    start(std::move(work), std::move(done), false);
}

void Worker::runKept(std::function<void()> work, std::function<void()> done)
{
    start(std::move(work), std::move(done), true);
}

void Worker::start(std::function<void()> work, std::function<void()> done, bool kept)
{
    auto* watcher = new QFutureWatcher<void>(this);
    // The job's writes reach done through the future and a queued signal,
    // both inside Qt: the job releases the watcher's address when it ends,
    // done's slot acquires it.
    const void* const handBack = watcher;
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, done = std::move(done)] {
        handover_acquire(watcher);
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
    if (kept)
        ++g_keptJobs;
    watcher->setFuture(QtConcurrent::run(&worker_pool(), HandedOver([work = std::move(work), delay, kept, handBack] {
        call_job_start_hook();
        if (delay > 0)
            QThread::msleep(static_cast<unsigned long>(delay));
        work();
        handover_release(handBack);
        // Counted down here, not in done: a window closed meanwhile drops
        // its done, and the process must still learn that the file is written.
        if (kept && --g_keptJobs == 0)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { call_kept_waiters(); }, Qt::QueuedConnection);
    })));
}

void end_application(int code)
{
    if (platform().defaults) {
        platform().defaults->synchronize();
        platform().defaults->waitUntilWritten();
    }
    // No destructor runs after this: the sets' temporary files of aligned
    // photos and the file of a save still running are removed here, and no
    // job creates another.
    remove_temporary_files_for_exit();
    end_temporary_file_journal();
    std::fflush(nullptr);
    // Ended by a termination signal: the parent sees that signal.
    end_as_signalled();
    std::quick_exit(code);
}

} // namespace tv
