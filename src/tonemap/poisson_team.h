// Threads for the solvers' many small passes. Private to the tone-mapping
// library.
//
// A solve makes hundreds of kernel calls (six per conjugate-gradient
// iteration, two per relaxation iteration). Creating and joining the threads
// of every call, as the standalone kernels do, costs 50 us to 12 ms a call
// on the shared test machine (measured with 8 threads, idle to loaded: each
// new thread faults in its stack), which at 24 MP is more than the work. So a
// solve starts one team for the whole call, and its kernels hand their pieces
// to it. The pieces are exactly those of the per-call threads (the same band
// and block splits, the same order of summing partial results); only who runs
// a piece changes, so the results do not. The team is joined before the solve
// returns: nothing runs in the background afterwards.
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

    // Runs f(piece) for every piece 0 .. pieces-1 and returns when all are
    // done; member m runs pieces m, m + size, ...
    template <class F>
    void run(int32_t pieces, const F& f)
    {
        run_erased(pieces, [](const void* ctx, int32_t piece) { (*static_cast<const F*>(ctx))(piece); }, &f);
    }

private:
    using PieceFn = void (*)(const void* ctx, int32_t piece);
    void run_erased(int32_t pieces, PieceFn fn, const void* ctx);
    void work(int32_t member);
    void run_member(int32_t member) const;

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    uint64_t generation_ = 0;
    int32_t pending_ = 0;
    bool stop_ = false;
    int32_t pieces_ = 0;
    PieceFn fn_ = nullptr;
    const void* ctx_ = nullptr;
};

// Where the pieces of a kernel call run: on a solve's team, or (no team, the
// standalone kernels) on threads created for the call. One piece runs on the
// calling thread either way.
struct PieceRunner {
    SolverTeam* team = nullptr;

    template <class F>
    void run(int32_t pieces, const F& f) const
    {
        if (pieces <= 1) {
            if (pieces == 1)
                f(int32_t{0});
            return;
        }
        if (team != nullptr) {
            team->run(pieces, f);
            return;
        }
        parallel_for_bands(pieces, pieces, [&](int32_t first, int32_t end) {
            for (int32_t p = first; p < end; ++p)
                f(p);
        });
    }
};

} // namespace tv
