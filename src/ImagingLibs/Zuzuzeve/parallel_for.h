// Splits an index range over threads created and joined within one call:
// nothing runs in the background after the call returns and there is no
// pool (but in a process that hands the pieces to threads it made before,
// parallel_for_set_threads).
// Each thread works in the caller's sender scope (engine_services.h), so a
// post from a worker carries the job of the thread that called.
// Every argument record begins with a ParallelForArgs header; each piece gets
// a plain byte copy of the record with its header filled in, so pointers in
// the record are shared and workers must write disjoint parts of any output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace tv {

struct ParallelForArgs {
    int32_t threadIndex; // piece index, 0 .. count-1
    int32_t onOwnThread; // 1 on a thread of its own, 0 on the calling thread
    int32_t start;       // first index of the piece
    int32_t end;         // one past the last index of the piece
};

using parallel_for_worker_fn = void* (*)(void* args);
using parallel_for_hook_fn = void (*)(void* args);

// One per thread in the dynamic (chunked queue) mode.
struct ParallelForSchedule {
    void* args;                     // this thread's argument copy
    parallel_for_worker_fn worker;
    int chunk;
    void* mutex;                    // the call's one mutex (pthread_mutex_t*)
    int* next;                      // shared next-index counter
    int end;                        // end of the range
};

// Debug switch, 0 at start; while non-zero the routines trace to stderr.
extern int parallel_for_trace;

// Static split of [first, end) over nThreads threads.
void parallel_for(int first, int end, int nThreads, parallel_for_worker_fn worker,
                  void* args, uint64_t argsSize);

// Full form: chunk -1 asks for the static split, chunk >= 1 for pieces of that
// many indices (a shared queue when each thread's share holds a chunk).
// threadInit runs once per piece on the calling thread before the piece starts;
// threadFinish once per piece on the calling thread, in index order, after it ended.
// A piece whose thread cannot be created runs on the calling thread at once.
// When the copies cannot be allocated, the whole range runs on the calling
// thread on the caller's own record, whose header is then written (index 0,
// onOwnThread 0, [first, end)). Workers just return; none may end its thread.
void parallel_for_chunked(int first, int end, int chunk, int nThreads,
                          parallel_for_hook_fn threadInit, parallel_for_worker_fn worker,
                          parallel_for_hook_fn threadFinish, void* args, uint64_t argsSize);

// Thread body of the dynamic mode. Returns null.
void* parallel_for_worker(void* schedule);

// Most threads one engine call uses; per-thread partial results live in
// arrays of this many entries.
inline constexpr int kMaxEngineThreads = 32;

// A thread count as an engine call takes it: at least 1 and at most
// kMaxEngineThreads, whatever the caller passed.
inline int clamp_engine_threads(int threads) { return std::clamp(threads, 1, kMaxEngineThreads); }

// Processors this process may run on (its CPU affinity, which a container or
// `taskset` may have narrowed below the machine's count), at least 1 and at
// most kMaxEngineThreads; the online count when the affinity cannot be read.
// The thread count every controller and processing object passes down.
int engine_processor_count();

// Test seam: when set, called before each thread creation with the piece
// index; returning false makes that creation fail as if the system refused it.
// Null (the default) means every creation is attempted for real.
using parallel_for_create_hook_fn = bool (*)(int pieceIndex);
void parallel_for_set_create_hook(parallel_for_create_hook_fn hook);

// Where the pieces' threads come from. By default each piece gets a thread
// created for it and joined after it. A process that may make no thread
// once its work has begun (the RAW reader, raw_reader_confine.h) makes its
// threads first and hands the pieces to them: start runs body(arg) on a
// free one and sets *handle, or answers false when none is free (the piece
// then runs on the calling thread, as for a thread that cannot be created);
// join waits for that piece. Null (the default) creates threads; the
// source must outlive every call that may use it.
struct ParallelForThreads {
    bool (*start)(void* (*body)(void*), void* arg, void** handle);
    void (*join)(void* handle);
};
void parallel_for_set_threads(const ParallelForThreads* threads);

// The one thread-floor rule of the engine. A thread is started only for at
// least kMinPixelsPerThread pixels of work: a pass over 16384 pixels takes
// some 0.1-0.4 ms on one core (merge, ghost comparison, pyramid levels),
// several times the 30-50 us that creating and joining a thread costs here,
// so below it the calling thread is faster.
inline constexpr int64_t kMinPixelsPerThread = 16384;

// Threads worth starting for `items` rows (or other units) of `itemPixels`
// pixels each: at most nThreads, at most one per item, at least
// minPixelsPerThread pixels each, and never fewer than 1.
inline int engine_thread_count(int nThreads, int64_t items, int64_t itemPixels,
                               int64_t minPixelsPerThread = kMinPixelsPerThread)
{
    const int64_t work = std::max<int64_t>(items, 0) * std::max<int64_t>(itemPixels, 1);
    const int64_t byWork = std::max<int64_t>(1, work / std::max<int64_t>(minPixelsPerThread, 1));
    return static_cast<int>(std::max<int64_t>(
        1, std::min<int64_t>({static_cast<int64_t>(nThreads), byWork, std::max<int64_t>(items, 1)})));
}

// Runs f(first, end) over [0, count) cut into contiguous bands, one per
// thread, on nThreads threads (fewer when count is small; see
// engine_thread_count for choosing nThreads). Bands must write disjoint
// data; with one band f runs on the calling thread. f may also take
// (band, first, end): band, 0 .. bands-1, names the band's own scratch
// (a line buffer, a partial result combined afterwards in band order).
template <class F>
void parallel_for_bands(int nThreads, int32_t count, const F& f)
{
    if (count <= 0)
        return;
    constexpr bool kIndexed = std::is_invocable_v<const F&, int, int32_t, int32_t>;
    const int pieces = std::clamp<int>(nThreads, 1, count);
    if (pieces <= 1) {
        if constexpr (kIndexed)
            f(0, int32_t{0}, count);
        else
            f(int32_t{0}, count);
        return;
    }
    struct Args {
        ParallelForArgs header;
        const F* fn;
    };
    Args args{{0, 0, 0, 0}, &f};
    parallel_for(
        0, count, pieces,
        [](void* p) -> void* {
            auto* a = static_cast<Args*>(p);
            if constexpr (kIndexed)
                (*a->fn)(a->header.threadIndex, a->header.start, a->header.end);
            else
                (*a->fn)(a->header.start, a->header.end);
            return nullptr;
        },
        &args, sizeof args);
}

// Runs f(slot, first, end) over [0, count) in pieces of `chunk` indices that
// up to nThreads threads take from a shared queue, for work whose cost per
// index varies too much for even bands (a few expensive indices among many
// cheap ones). slot, 0 .. nThreads-1, is the thread's own and names its
// scratch; which thread takes which piece varies from run to run, so each
// index must be computed the same whatever slot runs it, and the pieces must
// write disjoint data. chunk is limited to count / nThreads so that every
// thread has a share of the queue; with one thread f(0, 0, count) runs on
// the calling thread.
template <class F>
void parallel_for_queue(int nThreads, int32_t count, int32_t chunk, const F& f)
{
    if (count <= 0)
        return;
    const int threads = std::clamp<int>(nThreads, 1, count);
    if (threads <= 1) {
        f(0, int32_t{0}, count);
        return;
    }
    chunk = std::clamp<int32_t>(chunk, 1, count / threads);
    struct Args {
        ParallelForArgs header;
        const F* fn;
    };
    Args args{{0, 0, 0, 0}, &f};
    parallel_for_chunked(
        0, count, chunk, threads, nullptr,
        [](void* p) -> void* {
            auto* a = static_cast<Args*>(p);
            (*a->fn)(a->header.threadIndex, a->header.start, a->header.end);
            return nullptr;
        },
        nullptr, &args, sizeof args);
}

} // namespace tv
