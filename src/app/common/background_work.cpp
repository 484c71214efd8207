#include "app/common/background_work.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace tv {

void LatestJobQueue::request(std::function<void()> work, std::function<void(bool stale)> done)
{
    Job job{std::move(work), std::move(done), ++newest_};
    if (running_) {
        waiting_ = std::move(job); // an older waiting request is never run
        return;
    }
    start(std::move(job));
}

void LatestJobQueue::start(Job job)
{
    running_ = true;
    ++started_;
    std::weak_ptr<int> alive = alive_;
    const uint64_t serial = job.serial;
    auto done = std::move(job.done);
    runner_.run(std::move(job.work), [this, alive, serial, done = std::move(done)] {
        if (alive.expired())
            return;
        running_ = false;
        const bool stale = serial != newest_;
        // The waiting request starts before the result is shown: a slow
        // render is followed at once by the newest one.
        if (waiting_) {
            Job next = std::move(*waiting_);
            waiting_.reset();
            start(std::move(next));
        }
        if (done && !alive.expired())
            done(stale);
        if (!alive.expired() && !running_) {
            auto waiters = std::move(idleWaiters_);
            idleWaiters_.clear();
            for (auto& fn : waiters)
                fn();
        }
    });
}

void LatestJobQueue::whenIdle(std::function<void()> fn)
{
    if (running_)
        idleWaiters_.push_back(std::move(fn));
    else
        fn();
}

namespace {
std::atomic<SideBySideRunner> g_sideBySide{nullptr};
}

void set_side_by_side_runner(SideBySideRunner runner) { g_sideBySide = runner; }

void for_each_side_by_side(size_t n, int threads, const std::function<void(size_t)>& f)
{
    const size_t count = std::max<size_t>(1, std::min<size_t>(n, static_cast<size_t>(std::max(threads, 1))));
    if (count <= 1) {
        for (size_t i = 0; i < n; ++i)
            f(i);
        return;
    }
    // Every lane works for the caller's job: the full-size merge runs on a
    // lane beside the write of the temporary file, and its progress is the
    // job's.
    const void* sender = current_sender();
    const std::function<void(size_t)> inScope = [&](size_t i) {
        SenderScope scope(sender);
        f(i);
    };
    if (SideBySideRunner runner = g_sideBySide.load()) {
        runner(n, static_cast<int>(count), inScope);
        return;
    }
    std::atomic<size_t> next{0};
    auto drain = [&] {
        for (size_t i = next++; i < n; i = next++)
            inScope(i);
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(count - 1);
        for (size_t t = 1; t < count; ++t)
            helpers.emplace_back(drain);
    } catch (const std::system_error&) {
        // The system gave no more threads: the calling one runs the rest.
    }
    drain();
    for (auto& t : helpers)
        t.join();
}

void run_side_by_side(const std::function<void()>& a, const std::function<void()>& b)
{
    std::array<std::exception_ptr, 2> thrown;
    for_each_side_by_side(2, 2, [&](size_t i) {
        try {
            (i == 0 ? a : b)();
        } catch (...) {
            thrown[i] = std::current_exception();
        }
    });
    for (const std::exception_ptr& e : thrown)
        if (e)
            std::rethrow_exception(e);
}

} // namespace tv
