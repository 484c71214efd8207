// Threads for the solvers' many small passes. Private to the tone-mapping
// library.
//
// A solve makes hundreds of kernel calls (six per conjugate-gradient
// iteration, two per relaxation iteration). Creating and joining the threads
// of every call, as the standalone kernels do, costs 50 us to 12 ms a call
// on the shared test machine (measured with 8 threads, idle to loaded: each
// new thread faults in its stack), which at 24 MP is more than the work. So a
// solve starts one team for the whole call, and its kernels hand their tasks
// to it. The tasks are exactly those of the per-call threads (the same band
// and block splits, the same order of summing partial results); only who runs
// a task changes, so the results do not. The team is joined before the solve
// returns: nothing runs in the background afterwards. Its members work in
// the sender scope of the thread that made the team (engine_services.h).
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tv {

class SolverTeam {
public:
    // Starts threads - 1 workers (the calling thread is the first member);
    // a worker that cannot be started leaves the team smaller.
    explicit SolverTeam(int32_t threads);
    ~SolverTeam();
    SolverTeam(const SolverTeam&) = delete;
    SolverTeam& operator=(const SolverTeam&) = delete;

    int32_t size() const { return static_cast<int32_t>(workers_.size()) + 1; }

    // Runs f(task) for every task 0 .. tasks-1 and returns when all are
    // done; member m runs tasks m, m + size, ...
    template <class F>
    void run(int32_t tasks, const F& f)
    {
        run_erased(tasks, [](const void* ctx, int32_t task) { (*static_cast<const F*>(ctx))(task); }, &f);
    }

private:
    using TaskFn = void (*)(const void* ctx, int32_t task);
    void run_erased(int32_t tasks, TaskFn fn, const void* ctx);
    void work(int32_t member);
    void run_member(int32_t member) const;

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    uint64_t generation_ = 0;
    int32_t pending_ = 0;
    bool stop_ = false;
    int32_t tasks_ = 0;
    TaskFn fn_ = nullptr;
    const void* ctx_ = nullptr;
};

// Test seam: when set, called with the member index (1 ..) before each worker
// of a team is started; returning false makes that start fail as if the
// system refused the thread (the team then stays at the members it has).
// Null, the default: every worker is started.
void solver_team_set_start_hook(parallel_for_create_hook_fn hook);

// Where the tasks of a kernel call run: on a solve's team, or (no team, the
// standalone kernels) on threads created for the call. One task runs on the
// calling thread either way.
struct TaskRunner {
    SolverTeam* team = nullptr;

    template <class F>
    void run(int32_t tasks, const F& f) const
    {
        if (tasks <= 1) {
            if (tasks == 1)
                f(int32_t{0});
            return;
        }
        if (team != nullptr) {
            team->run(tasks, f);
            return;
        }
        parallel_for_bands(tasks, tasks, [&](int32_t first, int32_t end) {
            for (int32_t p = first; p < end; ++p)
                f(p);
        });
    }

    // Runs f(firstRow, endRow, band) over rows 0 .. rows-1 cut into as many
    // contiguous bands as the engine's floor gives rows of `width` pixels on
    // up to `threads` threads (engine_thread_count). For per-pixel passes,
    // whose values do not depend on the cut.
    template <class F>
    void run_rows(int32_t threads, int32_t rows, int64_t width, const F& f) const
    {
        const int32_t bands = engine_thread_count(threads, rows, width);
        run(bands, [&](int32_t b) {
            f(static_cast<int32_t>(static_cast<int64_t>(b) * rows / bands),
              static_cast<int32_t>(static_cast<int64_t>(b + 1) * rows / bands), b);
        });
    }
};

} // namespace tv
