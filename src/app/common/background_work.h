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

#include <functional>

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

} // namespace tv
