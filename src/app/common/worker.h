// The application's worker: the one way a window runs long work (decoding,
// merging, developing) off the main thread. Jobs run on a pool shared by the
// whole process; when one ends, its `done` comes back to the main thread
// through the queued finished signal of a QFutureWatcher, in the order the
// jobs end. A window keeps one Worker and keeps its Step buttons disabled
// while it is busy.
//
// Nothing here waits for a job: a Worker destroyed while a job runs drops
// that job's done, and the pool is never joined, so closing a window
// abandons its jobs at once. Jobs therefore own their data
// (background_work.h). The one kind of job the process waits for before it
// ends is one that writes a user's file (a save, runKept): ending under it
// would leave a half-written temporary file beside the target.
//
// The spreading of one job over photos (for_each_side_by_side) runs on a
// second pool of this mechanism, sized to the processors: a job never waits
// for a thread of its own pool, so a window's jobs cannot starve each other,
// and the job's own thread runs every photo no lane of that pool takes.
//
// Threads are made at start and kept (make_worker_threads): a thread the
// system refuses later, when photos fill the memory, would lose its job. A
// pool never makes another: with all its threads busy, a job waits in its
// queue.
// Work that throws (no memory) is said in an alert before its done runs.
#pragma once

#include "app/common/background_work.h"
#include "app/common/workflow_records.h"

#include <QObject>

#include <string>
#include <vector>

class QThreadPool;

namespace tv {

class Worker : public QObject, public BackgroundRunner {
    Q_OBJECT
public:
    explicit Worker(QObject* parent = nullptr);
    ~Worker() override;

    void run(std::function<void()> work, std::function<void()> done) override;
    // The same for a job the process must let finish before it ends.
    void runKept(std::function<void()> work, std::function<void()> done);
    bool busy() const { return pending_ > 0; }

    // Test hook (TV_WORKER_DELAY_MS): every job first sleeps this long, so a
    // test can act while one is surely still running.
    static void setStartDelayForTests(int milliseconds);
    // Test hook: called at the start of every job's work, on its thread.
    static void setJobStartHookForTests(std::function<void()> hook);

signals:
    void busyChanged(bool busy);

private:
    void start(std::function<void()> work, std::function<void()> done, bool kept);
    int pending_ = 0;
};

// Runs work on the worker pool for no window: small housekeeping that waits
// for the disk (writing the user defaults, removing a temporary file of
// aligned photos) and must not hold up the main thread. Nothing reports its
// end; the test hook of Worker sees it start.
void run_detached(std::function<void()> work);
// Removes a document's temporary file of aligned photos by run_detached (the
// application's ZQHdrImageDocument::TemporaryFileRemover).
void remove_temporary_file_on_worker(const std::string& path);
// Drops a document's images by run_detached (the application's
// ZQHdrImageDocument::ImageReleaser).
void release_images_on_worker(std::vector<SharedBytes>&& images);

// Kept jobs (Worker::runKept) still running in the process.
int kept_jobs_running();
// Calls fn on the main thread once no kept job runs (at once when none does).
void when_kept_jobs_end(std::function<void()> fn);

// The process's worker pool: created on first use and never destroyed.
QThreadPool& worker_pool();

// Makes the threads of the worker pool and of Qt's pool (which draws large
// images for the main thread) at start, while the system can give them, one
// of each in turn, and keeps them for the life of the process; each pool's
// maximum is then the threads it has, so it never asks the system for
// another: no job and no drawing waits for a thread that the system refuses
// later. Returns the fewest threads made in one of them; with none, the
// program cannot work (begin_application says so). Once per process, on the
// main thread.
int make_worker_threads();
// Whether the system gives a thread now: one is made and joined, and what it
// took (its stack, its count against the user's processes) is free again
// when this returns, for the next thread made.
bool thread_can_be_made();
// Test seam: hook(pool, index) false makes that thread and the pool's later
// ones count as refused by the system.
void set_thread_make_hook_for_tests(bool (*hook)(const char* pool, int index));

// Ends the application once its event loop has returned: the user defaults
// are written out, the temporary files of aligned photos and of a running
// save removed, and the process ends with `code` (or by the termination
// signal that asked it to quit, see app_lifetime.h), without running
// destructors, so no thread still decoding and no pool can hold the exit.
[[noreturn]] void end_application(int code);

} // namespace tv
