// The application's worker: the one way a window runs long work (decoding,
// merging, developing) off the main thread. Jobs run on a pool shared by the
// whole process; when one ends, its `done` comes back to the main thread
// through the queued finished signal of a QFutureWatcher, in the order the
// jobs end. A window keeps one Worker and keeps its Step buttons disabled
// while it is busy.
//
// Nothing here waits for a job: a Worker destroyed while a job runs drops
// that job's done, and the pool is never joined, so closing the last window
// ends the process at once (see end_application). Jobs therefore own their
// data (background_work.h).
#pragma once

#include "app/common/background_work.h"

#include <QObject>

class QThreadPool;

namespace tv {

class Worker : public QObject, public BackgroundRunner {
    Q_OBJECT
public:
    explicit Worker(QObject* parent = nullptr);
    ~Worker() override;

    void run(std::function<void()> work, std::function<void()> done) override;
    bool busy() const { return pending_ > 0; }

    // Test hook: every job first sleeps this long, so a test can close a
    // window while one is still running.
    static void setStartDelayForTests(int milliseconds);

signals:
    void busyChanged(bool busy);

private:
    int pending_ = 0;
};

// The process's worker pool: created on first use and never destroyed.
QThreadPool& worker_pool();

// Ends the application once its event loop has returned: the user defaults
// are written out, the temporary files of aligned photos and of a running
// save removed, and the process ends with `code` (or by the termination
// signal that asked it to quit, see app_lifetime.h), without running
// destructors, so no thread still decoding and no pool can hold the exit.
[[noreturn]] void end_application(int code);

} // namespace tv
