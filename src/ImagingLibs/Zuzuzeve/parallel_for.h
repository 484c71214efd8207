// Splits an index range over threads created and joined within one call:
// nothing runs in the background after the call returns and there is no pool.
// Every argument record begins with a ParallelForArgs header; each piece gets
// a plain byte copy of the record with its header filled in, so pointers in
// the record are shared and workers must write disjoint parts of any output.
#pragma once

#include <cstdint>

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

// Online processor count, at least 1 and at most 32: the thread count every
// controller and processing object passes down.
int engine_processor_count();

// Test seam: when set, called before each thread creation with the piece
// index; returning false makes that creation fail as if the system refused it.
// Null (the default) means every creation is attempted for real.
using parallel_for_create_hook_fn = bool (*)(int pieceIndex);
void parallel_for_set_create_hook(parallel_for_create_hook_fn hook);
