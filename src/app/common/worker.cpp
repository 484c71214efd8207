#include "app/common/worker.h"

#include "app/common/app_lifetime.h"
#include "app/common/hdr_image_document.h"
#include "app/common/platform_services.h"
#include "app/common/temporary_files.h"
#include "app/common/thread_handover.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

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

// The lanes of one spreading. A lane is a task on the pool that may start
// late or never (the pool could not make a thread for it): the caller runs
// the photos itself, and once none is left it waits only for the lanes that
// have started; a lane starting after that finds the spreading closed and
// touches nothing of it.
struct Lanes {
    std::atomic<size_t> next{0};
    size_t n = 0;
    const std::function<void(size_t)>* f = nullptr;
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    bool closed = false;
    std::exception_ptr thrown;

    void drain()
    {
        try {
            for (size_t i = next++; i < n; i = next++)
                (*f)(i);
        } catch (...) {
            // An exception (no memory) must not leave a pool's thread; the
            // caller throws the first one again. The photos left are run by
            // the others.
            std::lock_guard lock(mutex);
            if (!thrown)
                thrown = std::current_exception();
        }
    }
};

void run_side_by_side_on_pool(size_t n, int threads, const std::function<void(size_t)>& f)
{
    auto lanes = std::make_shared<Lanes>();
    lanes->n = n;
    lanes->f = &f;
    for (int t = 1; t < threads; ++t)
        side_by_side_pool().start(HandedOver([lanes] {
            {
                std::lock_guard lock(lanes->mutex);
                if (lanes->closed)
                    return;
                ++lanes->running;
            }
            lanes->drain();
            std::lock_guard lock(lanes->mutex);
            if (--lanes->running == 0)
                lanes->ended.notify_all();
        }));
    lanes->drain();
    std::unique_lock lock(lanes->mutex);
    lanes->closed = true;
    lanes->ended.wait(lock, [&] { return lanes->running == 0; });
    if (lanes->thrown)
        std::rethrow_exception(lanes->thrown);
}

// Test seam of make_worker_threads: whether thread `index` of the pool
// named `pool` may be made.
std::atomic<bool (*)(const char* pool, int index)> g_threadMakeHook{nullptr};

// How long a new thread of a pool may take to start before it is taken as
// not made: the pool gives no word when the system refuses it one. The
// first one may take longer on a loaded machine before the program gives
// up for want of threads.
constexpr auto kThreadStartWait = std::chrono::seconds(3);
constexpr auto kFirstThreadStartWait = std::chrono::seconds(30);

// What the pools leave of an address-space limit (ulimit -v) for the
// windows and the photos: a thread reserves its whole stack when it is made,
// and a start that filled the room with threads built no window (the
// allocator's failure ended it) or drew its windows black. The first Step 1
// window, a set of five small photos and its Step 2 took 74 MB beyond the
// threads of the start (a third of it the stacks of ended threads, which
// the C library keeps), and Step 2 opened black with 72 MB left after the
// start: half as much again is kept.
constexpr uint64_t kRoomForWindows = uint64_t{112} << 20;

// The address space the process may still map under its limit; the largest
// number without one.
uint64_t address_space_left()
{
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    uint64_t pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%" SCNu64, &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    const uint64_t used = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return space.rlim_cur > used ? space.rlim_cur - used : 0;
}

// Whether a thread made now leaves the windows their room.
bool room_for_a_thread()
{
    size_t stack = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    const uint64_t left = address_space_left();
    return left == UINT64_MAX || left >= kRoomForWindows + stack;
}

// One pool being filled at start.
struct Filling {
    QThreadPool* pool;
    const char* name;
    int made = 0;
    // A thread asked of the pool that did not start in time: the system
    // refused it, or it starts late. Either way the pool holds it (a refused
    // one counts as busy for ever), so it is one of the pool's threads.
    bool late = false;
    bool done = false;
};

// Makes the threads of the pools now, one of each in turn, and keeps them
// for the life of the process. A pool that made a thread later, for a job,
// when the system can no longer give one (the address space full of
// photos) would lose that job without a word, and whoever waits for it
// would wait for ever: so a pool never lets a thread go, and its maximum
// is then held to the threads it has, so that a job that finds them all
// busy waits in its queue for one of them. In turn, so that a system that
// gives only a few threads gives some to each pool.
void fill_in_turns(std::vector<Filling>& fills)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> started;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    gate->started.assign(fills.size(), 0);
    for (Filling& f : fills)
        f.pool->setExpiryTimeout(-1);
    const auto hook = g_threadMakeHook.load();
    for (bool more = true; more;) {
        more = false;
        for (size_t k = 0; k < fills.size(); ++k) {
            Filling& f = fills[k];
            if (f.done)
                continue;
            if (f.made == f.pool->maxThreadCount() || (hook && !hook(f.name, f.made))) {
                f.done = true;
                continue;
            }
            // Asked first of the system: a thread it refuses the pool would
            // hold for ever as busy, after a wait for it to start.
            if (!room_for_a_thread() || !thread_can_be_made()) {
                for (Filling& each : fills)
                    each.done = true;
                break;
            }
            // Each task holds its thread until all are made, so the pool
            // makes a new thread for every one.
            f.pool->start(HandedOver([gate, k] {
                std::unique_lock lock(gate->mutex);
                ++gate->started[k];
                gate->changed.notify_all();
                gate->changed.wait(lock, [&] { return gate->open; });
            }));
            std::unique_lock lock(gate->mutex);
            if (!gate->changed.wait_for(lock, f.made == 0 ? kFirstThreadStartWait : kThreadStartWait,
                                        [&] { return gate->started[k] > f.made; })) {
                f.late = true;
                f.done = true;
                continue;
            }
            ++f.made;
            more = true;
        }
    }
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    for (Filling& f : fills)
        f.pool->setMaxThreadCount(f.made + (f.late ? 1 : 0));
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

bool thread_can_be_made()
{
    std::atomic<pid_t> tid{0};
    pthread_t thread{};
    if (pthread_create(
            &thread, nullptr,
            [](void* out) -> void* {
                static_cast<std::atomic<pid_t>*>(out)->store(::gettid());
                return nullptr;
            },
            &tid) != 0)
        return false;
    pthread_join(thread, nullptr);
    // The join gives back the thread's stack (kept by the C library for the
    // next thread made); the system counts the thread against the user's
    // processes (ulimit -u) until it has reaped it, a moment later.
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    for (int i = 0; i < 1000 && ::access(task.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
}

int make_worker_threads()
{
    // Qt's own pool draws large images for the main thread, which waits for
    // its tasks: it is kept full as well.
    std::vector<Filling> fills = {{QThreadPool::globalInstance(), "painting"}, {&worker_pool(), "jobs"}};
    fill_in_turns(fills);
    return std::min(fills[0].made, fills[1].made);
}

void set_thread_make_hook_for_tests(bool (*hook)(const char* pool, int index)) { g_threadMakeHook = hook; }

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

namespace {
// What stopped a job whose work threw: the words of its alert.
std::string job_stopped_by(const std::exception_ptr& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
        return "there was not enough memory";
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::resource_unavailable_try_again)
            return "the system could not start a thread (not enough memory)";
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}
} // namespace

void Worker::start(std::function<void()> work, std::function<void()> done, bool kept)
{
    auto* watcher = new QFutureWatcher<void>(this);
    // Set by the job when its work threw, read by done's slot after the
    // hand-back. Each step catches what it expects (no memory for a photo)
    // and says so; what escapes one is said here, before done, so that it is
    // never lost without a word.
    auto stopped = std::make_shared<std::string>();
    // The job's writes reach done through the future and a queued signal,
    // both inside Qt: the job releases the watcher's address when it ends,
    // done's slot acquires it.
    const void* const handBack = watcher;
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, stopped, done = std::move(done)] {
        handover_acquire(watcher);
        watcher->deleteLater();
        if (!stopped->empty())
            show_alert(Alert{localized_string("Error"),
                             localized_string("Tonalvista could not finish its work: ") + *stopped + ". " +
                                 localized_string("Close other applications to free memory, then try again."),
                             {localized_string("OK")}});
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
    watcher->setFuture(
        QtConcurrent::run(&worker_pool(), HandedOver([work = std::move(work), delay, kept, handBack, stopped] {
            call_job_start_hook();
            if (delay > 0)
                QThread::msleep(static_cast<unsigned long>(delay));
            try {
                work();
            } catch (...) {
                *stopped = job_stopped_by(std::current_exception());
            }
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
