// Marks for ThreadSanitizer a hand-over of data between threads that runs
// through Qt alone (a queued call, the thread pool's queue, a future's
// wait). Qt is not built with ThreadSanitizer, so the locks and atomics that
// order such a hand-over are invisible to it: the thread that hands data
// over calls handover_release(key) after its last write, the thread that
// takes it calls handover_acquire(key) before its first read, with the same
// key (the address of what is handed over). Releases on one key add up, so
// several threads may hand back through one key. Without ThreadSanitizer
// all of this compiles to nothing.
#pragma once

#include <functional>
#include <utility>

namespace tv {

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void handover_release(const void* key) { __tsan_release(const_cast<void*>(key)); }
inline void handover_acquire(const void* key) { __tsan_acquire(const_cast<void*>(key)); }
#else
inline void handover_release(const void*) {}
inline void handover_acquire(const void*) {}
#endif

// A functor that Qt copies into a task of its own and runs, copies or frees
// on another thread (QThreadPool::start, QtConcurrent). Each copy is keyed by
// its own address, which takes no read of the copy to know: it is released
// once made, acquired before it is read (copied from, run) and before it is
// destroyed, and released again after a run, so whichever thread frees the
// task sees what the run did to the functor.
template <class F>
class HandedOver {
public:
    explicit HandedOver(F f) : f_(std::move(f)) { handover_release(this); }
    HandedOver(const HandedOver& other) : f_((handover_acquire(&other), other.f_)) { handover_release(this); }
    HandedOver(HandedOver&& other) noexcept : f_((handover_acquire(&other), std::move(other.f_)))
    {
        handover_release(this);
    }
    HandedOver& operator=(const HandedOver&) = delete;
    HandedOver& operator=(HandedOver&&) = delete;
    ~HandedOver() { handover_acquire(this); }

    template <class... Args>
    void operator()(Args&&... args)
    {
        handover_acquire(this);
        std::invoke(f_, std::forward<Args>(args)...);
        handover_release(this);
    }
    template <class... Args>
    void operator()(Args&&... args) const
    {
        handover_acquire(this);
        std::invoke(f_, std::forward<Args>(args)...);
        handover_release(this);
    }

private:
    F f_;
};

} // namespace tv
