// Long work seen from plain C++: a step of a window's logic hands `work` to
// a runner and continues in `done`. The application's runner (Worker,
// worker.h) runs work on a worker thread and done later on the main thread;
// tests and benchmarks run both at once with InlineRunner. So a window's
// logic is written once, in steps, and stays testable without Qt.
//
// What work may touch: only what it was given by value or through a shared
// record it co-owns, and services that live for the whole process. It never
// reads widgets or the window's own state, which the main thread may change
// or destroy meanwhile; done, on the main thread, moves the results in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tv {

class BackgroundRunner {
public:
    virtual ~BackgroundRunner() = default;
    virtual void run(std::function<void()> work, std::function<void()> done) = 0;
};

// Runs work and then done at once, on the calling thread.
class InlineRunner : public BackgroundRunner {
public:
    void run(std::function<void()> work, std::function<void()> done) override
    {
        work();
        done();
    }
};

// One job at a time on a runner, the newest request winning: a request made
// while a job runs waits, and replaces any request still waiting, so a
// stream of requests (a slider dragged) leaves at most one job queued behind
// the running one. done(stale) runs on the main thread; stale is true when a
// newer request came while the job ran, whose result the caller then does
// not show. A queue destroyed while its job runs drops that job's done (the
// job itself finishes on its own data).
class LatestJobQueue {
public:
    explicit LatestJobQueue(BackgroundRunner& runner) : runner_(runner) {}
    LatestJobQueue(const LatestJobQueue&) = delete;
    LatestJobQueue& operator=(const LatestJobQueue&) = delete;

    void request(std::function<void()> work, std::function<void(bool stale)> done);
    // A job runs (or waits).
    bool busy() const { return running_; }
    // Calls fn on the main thread once no job runs or waits: at once when
    // none does, else after the last one's done. Work that reads what the
    // jobs' dones write waits here for them. Dropped with the queue.
    void whenIdle(std::function<void()> fn);
    // Jobs started so far (tests).
    int started() const { return started_; }

private:
    struct Job {
        std::function<void()> work;
        std::function<void(bool)> done;
        uint64_t serial = 0;
    };
    void start(Job job);

    BackgroundRunner& runner_;
    bool running_ = false;
    std::optional<Job> waiting_;
    std::vector<std::function<void()>> idleWaiters_;
    uint64_t newest_ = 0;
    int started_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Runs f(i) for i in [0, n) side by side on up to `threads` threads, the
// calling one among them, and returns when all are done: the photos of one
// job (decoded, described or reduced independently of each other) are
// spread this way. The application hands the spreading to its worker pool
// (set_side_by_side_runner, worker.cpp), so every thread of long work comes
// from the one Worker mechanism; without one (plain C++ tests and
// benchmarks) the extra threads are made and joined here. Each f(i) runs in
// the caller's sender scope (engine_services.h), whichever thread runs it.
void for_each_side_by_side(size_t n, int threads, const std::function<void(size_t)>& f);

// a() and b() side by side (for_each_side_by_side on two threads); returns
// when both are done. An exception (no memory) must not leave a pool's
// thread: the first one thrown is thrown again here, on the caller's.
void run_side_by_side(const std::function<void()>& a, const std::function<void()>& b);

using SideBySideRunner = void (*)(size_t n, int threads, const std::function<void(size_t)>& f);
void set_side_by_side_runner(SideBySideRunner runner);

} // namespace tv
