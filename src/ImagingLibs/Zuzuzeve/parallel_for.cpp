#include "ImagingLibs/Zuzuzeve/parallel_for.h"
#include "ImagingLibs/Zuzuzeve/engine_services.h"
#include "ImagingLibs/Zuzuzeve/scratch.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace tv {

int parallel_for_trace = 0;

namespace {

// Atomic because a test may install the hook while another test's threads are
// still being created and joined on a different thread.
std::atomic<parallel_for_create_hook_fn> g_createHook{nullptr};
std::atomic<const ParallelForThreads*> g_threads{nullptr};

// A piece's thread: one created for it, or one of the source's.
struct PieceThread {
    pthread_t created;
    void* handle;
};

ParallelForArgs* header_of(unsigned char* copy)
{
    return reinterpret_cast<ParallelForArgs*>(copy);
}

// What a piece's thread runs: its body, in the sender scope of the thread
// that started it, so progress a worker reports is its job's like the
// caller's own.
struct ThreadStart {
    void* (*body)(void*);
    void* arg;
    const void* sender;
};

void* start_in_scope(void* start)
{
    const auto* s = static_cast<const ThreadStart*>(start);
    SenderScope scope(s->sender);
    return s->body(s->arg);
}

// Creates one joinable thread (or takes one of the source's), or reports
// that it could not be had. The test hook sits here so the fall-back to
// the calling thread is exercised by tests rather than assumed.
bool create_thread(const ParallelForThreads* source, PieceThread* thread, const pthread_attr_t* attr, int pieceIndex,
                   ThreadStart* start)
{
    const parallel_for_create_hook_fn hook = g_createHook.load(std::memory_order_acquire);
    if (hook != nullptr && !hook(pieceIndex))
        return false;
    if (source)
        return source->start(start_in_scope, start, &thread->handle);
    return pthread_create(&thread->created, attr, start_in_scope, start) == 0;
}

void join_thread(const ParallelForThreads* source, PieceThread* thread)
{
    if (source)
        source->join(thread->handle);
    else
        pthread_join(thread->created, nullptr);
}

// The record copies could not be had: nothing is lost, the whole range simply
// runs on the calling thread on the caller's own record (its header is the
// only part written), with the same init/finish bracket as a normal piece.
void run_whole_range_here(int first, int end, parallel_for_hook_fn threadInit,
                          parallel_for_worker_fn worker, parallel_for_hook_fn threadFinish,
                          void* args)
{
    auto* header = static_cast<ParallelForArgs*>(args);
    header->threadIndex = 0;
    header->onOwnThread = 0;
    header->start = first;
    header->end = end;
    if (threadInit != nullptr)
        threadInit(args);
    worker(args);
    if (threadFinish != nullptr)
        threadFinish(args);
}

} // namespace

void parallel_for_set_create_hook(parallel_for_create_hook_fn hook)
{
    g_createHook.store(hook, std::memory_order_release);
}

void parallel_for_set_threads(const ParallelForThreads* threads)
{
    g_threads.store(threads, std::memory_order_release);
}

int engine_processor_count()
{
    // Threads beyond the processors this process may use only queue behind
    // one another: count the affinity mask, not the machine.
    long count = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        count = CPU_COUNT(&allowed);
    if (count < 1)
        count = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp<long>(count, 1, kMaxEngineThreads));
}

void parallel_for(int first, int end, int nThreads, parallel_for_worker_fn worker,
                  void* args, uint64_t argsSize)
{
    parallel_for_chunked(first, end, -1, nThreads, nullptr, worker, nullptr, args, argsSize);
}

void* parallel_for_worker(void* schedule)
{
    auto* sched = static_cast<ParallelForSchedule*>(schedule);
    auto* mutex = static_cast<pthread_mutex_t*>(sched->mutex);
    auto* header = static_cast<ParallelForArgs*>(sched->args);
    for (;;) {
        // The lock guards only the counter; it is never held while a piece runs.
        pthread_mutex_lock(mutex);
        const int s = *sched->next;
        if (s >= sched->end) {
            pthread_mutex_unlock(mutex);
            if (parallel_for_trace != 0)
                std::fprintf(stderr, "EXIT\n");
            return nullptr;
        }
        // 64-bit so a range ending near INT_MAX cannot overflow; the counter
        // never needs to pass the end to signal that the queue is empty.
        const int pieceEnd =
            static_cast<int>(std::min<int64_t>(int64_t{s} + sched->chunk, sched->end));
        *sched->next = pieceEnd;
        pthread_mutex_unlock(mutex);

        header->start = s;
        header->end = pieceEnd;
        sched->worker(sched->args);
    }
}

void parallel_for_chunked(int first, int end, int chunk, int nThreads,
                          parallel_for_hook_fn threadInit, parallel_for_worker_fn worker,
                          parallel_for_hook_fn threadFinish, void* args, uint64_t argsSize)
{
    // Outside the contract, but cheap to keep safe: nothing to run on, or an
    // inverted range (which has no indices), or a thread count that would divide by 0.
    if (worker == nullptr || args == nullptr || end < first)
        return;
    if (nThreads < 1)
        nThreads = 1;
    if (chunk < 1)
        chunk = -1;

    // 64-bit: end - first of two ints can exceed INT_MAX.
    const int64_t range = int64_t{end} - first;

    // Decide the split.
    bool dynamic = false;
    int64_t count = 1;
    int64_t pieceSize = range;
    if (nThreads > 1) {
        const int64_t share = range / nThreads;
        const int64_t per = share != 0 ? share : 1;
        count = share != 0 ? nThreads : range;
        pieceSize = per;
        if (chunk >= 1 && per >= chunk) {
            dynamic = true;
        } else if (chunk >= 1) {
            // A chunk larger than an even share: fixed pieces of chunk indices,
            // the count rounded up unless the remainder is under 5% of a chunk.
            pieceSize = chunk;
            count = static_cast<int64_t>(static_cast<float>(range) / static_cast<float>(chunk) + 0.95);
            // Single precision can overshoot for huge ranges; never start a
            // piece at or past the end (the last piece takes any remainder).
            if (range > 0)
                count = std::min(count, (range + chunk - 1) / chunk);
            count = std::max<int64_t>(count, 1);
        }
    }

    if (parallel_for_trace != 0)
        std::fprintf(stderr, "START=%d END=%d perThread=%d\n", first, end,
                     static_cast<int>(pieceSize));
    if (count == 0)
        return; // fewer indices than threads, and none at all

    // One block for all copies. Each copy's stride is rounded up so that every
    // copy is as aligned as the caller's record (malloc'd memory is).
    constexpr size_t kAlign = alignof(std::max_align_t);
    const uint64_t minSize = std::max<uint64_t>(argsSize, sizeof(ParallelForArgs));
    std::unique_ptr<unsigned char[], FreeDeleter> copies;
    std::unique_ptr<ParallelForSchedule[], FreeDeleter> scheds;
    std::unique_ptr<PieceThread[], FreeDeleter> threads;
    std::unique_ptr<ThreadStart[], FreeDeleter> starts;
    std::unique_ptr<bool[], FreeDeleter> created;
    size_t stride = 0;
    const auto n = static_cast<size_t>(count);
    if (minSize <= std::numeric_limits<size_t>::max() - kAlign) {
        stride = static_cast<size_t>((minSize + kAlign - 1) / kAlign * kAlign);
        if (stride <= std::numeric_limits<size_t>::max() / n)
            copies.reset(static_cast<unsigned char*>(std::malloc(n * stride)));
    }
    if (copies) {
        threads.reset(static_cast<PieceThread*>(std::malloc(n * sizeof(PieceThread))));
        starts.reset(static_cast<ThreadStart*>(std::malloc(n * sizeof(ThreadStart))));
        created.reset(static_cast<bool*>(std::calloc(n, sizeof(bool))));
        if (dynamic)
            scheds.reset(static_cast<ParallelForSchedule*>(
                std::malloc(n * sizeof(ParallelForSchedule))));
    }
    if (!copies || !threads || !starts || !created || (dynamic && !scheds)) {
        run_whole_range_here(first, end, threadInit, worker, threadFinish, args);
        return;
    }

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int next = first;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);

    // Every copy is made before the first thread starts, so no worker can see
    // another piece's header half written.
    for (size_t i = 0; i < n; ++i) {
        unsigned char* copy = copies.get() + i * stride;
        // A record shorter than the header is a caller's slip; the copy still
        // holds a whole, defined header.
        if (argsSize < sizeof(ParallelForArgs))
            std::memset(copy, 0, sizeof(ParallelForArgs));
        std::memcpy(copy, args, static_cast<size_t>(argsSize));
        ParallelForArgs* h = header_of(copy);
        h->threadIndex = static_cast<int32_t>(i);
        if (dynamic) {
            ParallelForSchedule& s = scheds[i];
            s.args = copy;
            s.worker = worker;
            s.chunk = chunk;
            s.mutex = &mutex;
            s.next = &next;
            s.end = end;
        } else {
            const int64_t start = first + static_cast<int64_t>(i) * pieceSize;
            h->start = static_cast<int32_t>(start);
            // The last piece always ends at the end: it takes whatever the
            // even split leaves over.
            h->end = i + 1 == n ? end : static_cast<int32_t>(start + pieceSize);
            if (parallel_for_trace != 0)
                std::fprintf(stderr, "----> %d: %d - %d\n", h->threadIndex, h->start, h->end);
        }
    }
    if (dynamic && parallel_for_trace != 0)
        std::fprintf(stderr, "scheds=%p\n", static_cast<void*>(scheds.get()));

    const void* sender = current_sender();
    const ParallelForThreads* source = g_threads.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        unsigned char* copy = copies.get() + i * stride;
        ParallelForArgs* h = header_of(copy);
        h->onOwnThread = 1;
        if (threadInit != nullptr)
            threadInit(copy);
        void* (*body)(void*) = dynamic ? parallel_for_worker : worker;
        void* bodyArg = dynamic ? static_cast<void*>(&scheds[i]) : static_cast<void*>(copy);
        starts[i] = ThreadStart{body, bodyArg, sender};
        if (n != 1 && create_thread(source, &threads[i], &attr, static_cast<int>(i), &starts[i])) {
            created[i] = true;
        } else {
            // A thread that cannot be had costs no work: the piece runs here,
            // now, before the next thread is asked for.
            h->onOwnThread = 0;
            body(bodyArg);
        }
    }

    for (size_t i = 0; i < n; ++i) {
        if (created[i])
            join_thread(source, &threads[i]);
        if (threadFinish != nullptr)
            threadFinish(copies.get() + i * stride);
    }

    pthread_attr_destroy(&attr);
    pthread_mutex_destroy(&mutex);
}

} // namespace tv
