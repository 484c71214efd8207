#include "imageio/raw/reader/raw_reader_threads.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <dlfcn.h>
#include <pthread.h>

namespace tv::rawreader {

namespace {

// One thread made ahead, which runs the pieces it is handed, one at a
// time, until the reader ends.
class PieceThread {
public:
    bool start()
    {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, &PieceThread::run, this) != 0)
            return false;
        pthread_detach(thread);
        return true;
    }

    // Hands it a piece; false when it holds one not yet joined.
    bool give(void* (*body)(void*), void* arg)
    {
        std::lock_guard lock(mutex_);
        if (body_ || done_)
            return false;
        body_ = body;
        arg_ = arg;
        changed_.notify_all();
        return true;
    }

    void join()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
        done_ = false;
    }

private:
    static void* run(void* self)
    {
        auto* t = static_cast<PieceThread*>(self);
        for (;;) {
            std::unique_lock lock(t->mutex_);
            t->changed_.wait(lock, [t] { return t->body_ != nullptr; });
            void* (*body)(void*) = t->body_;
            void* arg = t->arg_;
            lock.unlock();
            body(arg);
            lock.lock();
            t->body_ = nullptr;
            t->done_ = true;
            t->changed_.notify_all();
        }
        return nullptr;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    void* (*body_)(void*) = nullptr;
    void* arg_ = nullptr;
    bool done_ = false;
};

// The threads made, never let go: they wait until the reader ends, and
// the process's ending ends them (no destructor runs while one waits).
PieceThread* gThreads = nullptr;
int gCount = 0;

bool start_piece(void* (*body)(void*), void* arg, void** handle)
{
    for (int i = 0; i < gCount; ++i)
        if (gThreads[i].give(body, arg)) {
            *handle = &gThreads[i];
            return true;
        }
    return false;
}

void join_piece(void* handle) { static_cast<PieceThread*>(handle)->join(); }

const ParallelForThreads kPieceThreads{start_piece, join_piece};

void make_piece_threads()
{
    // A call of n pieces runs the last on the calling thread, which waits
    // for the others anyway.
    const int wanted = engine_processor_count() - 1;
    if (wanted < 1)
        return;
    gThreads = new PieceThread[wanted];
    while (gCount < wanted && gThreads[gCount].start())
        ++gCount;
    parallel_for_set_threads(&kPieceThreads);
}

// OpenMP's team as LibRaw's loops get it: one empty loop of the default
// size, from the main thread, through the entry of GCC's OpenMP runtime
// that LibRaw is built against (found at run time: a LibRaw without
// OpenMP brings no runtime, and a program of clang's could not name it).
void make_openmp_team()
{
    using Parallel = void (*)(void (*)(void*), void*, unsigned, unsigned);
    const auto parallel = reinterpret_cast<Parallel>(dlsym(RTLD_DEFAULT, "GOMP_parallel"));
    if (!parallel)
        return;
    // Every loop of the size of this one, whatever the user's environment
    // says: not one that follows the machine's load (OMP_DYNAMIC), nor
    // teams inside a team (OMP_MAX_ACTIVE_LEVELS, OMP_NESTED), each of
    // which would want threads of its own.
    using Set = void (*)(int);
    if (const auto dynamic = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "omp_set_dynamic")))
        dynamic(0);
    if (const auto levels = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels")))
        levels(1);
    // No more threads in the team than the engine takes processors, the
    // main thread one of them; fewer where OMP_NUM_THREADS asks for fewer.
    // OpenMP takes that variable without a bound, and its own default is
    // the machine's processors, not the engine's (at most
    // kMaxEngineThreads): teams of 96 or 128 threads had every development
    // of the test CR2 run out of its address space on 8 processors.
    using Get = int (*)();
    if (const auto threads = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) {
        const auto asked = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "omp_get_max_threads"));
        const int engine = engine_processor_count();
        threads(asked ? std::min(asked(), engine) : engine);
    }
    parallel([](void*) {}, nullptr, 0, 0);
}

} // namespace

void make_call_threads(bool develops)
{
    if (!develops)
        return;
    make_openmp_team();
    make_piece_threads();
}

} // namespace tv::rawreader
