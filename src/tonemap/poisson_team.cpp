/*
 * Keeps a set of waiting threads and hands them one batch of tasks at a time. run_erased publishes
 * the batch under the mutex and raises generation_; a worker that sees a new number runs its
 * share, and the last to finish wakes the caller, which has run share 0 itself. The batch fields
 * are read without the lock while tasks run, so they may change only once pending_ is back at 0.
 */
#include "tonemap/poisson_team.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace tv {

namespace {
std::atomic<parallel_for_create_hook_fn> g_startHook{nullptr};
}

void solver_team_set_start_hook(parallel_for_create_hook_fn hook)
{
    g_startHook.store(hook, std::memory_order_release);
}

SolverTeam::SolverTeam(int32_t threads)
{
    const int32_t workers = clamp_engine_threads(threads) - 1;
    const parallel_for_create_hook_fn hook = g_startHook.load(std::memory_order_acquire);
    // The team lives within one call on one thread: its members work in that
    // thread's sender scope.
    const void* sender = current_sender();
    try {
        workers_.reserve(static_cast<size_t>(workers));
        for (int32_t m = 1; m <= workers; ++m) {
            if (hook != nullptr && !hook(m))
                break;
            workers_.emplace_back([this, m, sender] {
                SenderScope scope(sender);
                work(m);
            });
        }
    } catch (const std::exception&) {
        // A thread (or the list) that cannot be had: the members started so
        // far share the tasks.
    }
}

SolverTeam::~SolverTeam()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void SolverTeam::run_member(int32_t member) const
{
    // With a team of 4 and 10 tasks, member 1 runs tasks 1, 5 and 9.
    const int32_t stride = size();
    for (int32_t p = member; p < tasks_; p += stride)
        fn_(ctx_, p);
}

void SolverTeam::work(int32_t member)
{
    // Equal to the initial generation_, so a worker that first gets here after a batch was
    // published still takes its share.
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        start_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_)
            return;
        seen = generation_;
        lock.unlock();
        run_member(member);
        lock.lock();
        if (--pending_ == 0)
            done_.notify_one();
    }
}

void SolverTeam::run_erased(int32_t tasks, TaskFn fn, const void* ctx)
{
    if (workers_.empty() || tasks <= 1) {
        for (int32_t p = 0; p < tasks; ++p)
            fn(ctx, p);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_ = tasks;
        fn_ = fn;
        ctx_ = ctx;
        pending_ = static_cast<int32_t>(workers_.size());
        ++generation_;
    }
    start_.notify_all();
    run_member(0);
    std::unique_lock<std::mutex> lock(mutex_);
    // The tasks use the caller's functor through ctx_, so it must not go out of scope before this.
    done_.wait(lock, [&] { return pending_ == 0; });
}

} // namespace tv
