#include "tonemap/poisson_cg.h"
#include "tonemap/enhancer_pixel.h"
#include "tonemap/enhancer_wrap.h"
#include "tonemap/poisson_files.h"
#include "tonemap/poisson_memory.h"
#include "tonemap/poisson_stencil.h"
#include "tonemap/poisson_team.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "pyramid/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace tv {

namespace {

// ---- Dot products

// The running sum of one block: lanes 0-3 take elements 0-3 and lanes 4-7
// elements 4-7 of every group of 8; at the end lane l and lane l + 4 are
// added, then the pairs ((0 + 1) + (2 + 3)), then the products of the
// elements after the last full group one by one. Feeding a block in chunks
// gives the same bits as feeding it whole, which is what lets the out-of-core
// solve reproduce the in-memory one.
class DotLanes {
public:
    void feed(const float* x, const float* y, int64_t n)
    {
        int64_t i = 0;
        while (pending_ > 0 && pending_ < 8 && i < n) {
            products_[pending_++] = x[i] * y[i];
            ++i;
        }
        if (pending_ == 8) {
            for (int l = 0; l < 8; ++l)
                lanes_[l] += products_[l];
            pending_ = 0;
        }
        float s[8];
        std::memcpy(s, lanes_, sizeof s);
        for (; i + 8 <= n; i += 8)
            for (int l = 0; l < 8; ++l)
                s[l] += x[i + l] * y[i + l];
        std::memcpy(lanes_, s, sizeof s);
        for (; i < n; ++i)
            products_[pending_++] = x[i] * y[i];
    }

    float finish() const
    {
        float t[4];
        for (int l = 0; l < 4; ++l)
            t[l] = lanes_[l] + lanes_[l + 4];
        float sum = (t[0] + t[1]) + (t[2] + t[3]);
        for (int k = 0; k < pending_; ++k)
            sum += products_[k];
        return sum;
    }

private:
    float lanes_[8] = {};
    float products_[8] = {};
    int pending_ = 0;
};

// The block of thread d of the update kernel: [begin, end), empty when it
// starts at or past the end.
struct Block {
    int64_t begin;
    int64_t end;
};

Block block_of(int64_t count, int32_t threads, int32_t d)
{
    const int64_t share = count / threads;
    const int64_t block = (share + 3) / 4 * 4;
    const int64_t begin = static_cast<int64_t>(d) * block;
    if (begin >= count)
        return {count, count};
    const int64_t end = d + 1 == threads || begin + block > count ? count : begin + block;
    return {begin, end};
}

// The dot products' blocks depend on the length alone, never on the thread
// count, so a solve gives the same bits on any number of threads: blocks of
// kCgDotBlock elements (the last one shorter), or, past kMaxDotBlocks of
// them, as many equal blocks as that of a multiple of 8 elements.
constexpr int32_t kMaxDotBlocks = 1024;

struct DotBlocks {
    int64_t size;  // elements a block, a multiple of 8
    int32_t count; // at least 1
};

DotBlocks dot_blocks(int64_t count)
{
    const int64_t spread = (count + kMaxDotBlocks - 1) / kMaxDotBlocks;
    const int64_t size = std::max<int64_t>(kCgDotBlock, (spread + 7) / 8 * 8);
    return {size, static_cast<int32_t>(std::max<int64_t>(1, (count + size - 1) / size))};
}

// The run of blocks [first, end) that task d of `tasks` sums.
struct BlockRun {
    int32_t first;
    int32_t end;
};

BlockRun block_run(int32_t blocks, int32_t tasks, int32_t d)
{
    return {static_cast<int32_t>(static_cast<int64_t>(blocks) * d / tasks),
            static_cast<int32_t>(static_cast<int64_t>(blocks) * (d + 1) / tasks)};
}

// Block sums joined in block order from the first; one block is its own sum.
float join_partials(const float* partials, int32_t n)
{
    float sum = partials[0];
    for (int32_t k = 1; k < n; ++k)
        sum += partials[k];
    return sum;
}

// ---- The operator

// One row of A u into out; up and down are the rows of u around `row` (null
// at the borders). out must not be `row`.
inline void laplacian_row(stencil::RowKind kind, int32_t w, int32_t wrap, const float* up, const float* row,
                          const float* down, float* out)
{
    stencil::visit_row<float>(kind, w, wrap, false, 0, 1, stencil::Rows<const float>{up, row, down},
                              [&](int32_t j, float sum, int n) { out[j] = sum - static_cast<float>(n) * row[j]; });
}

// ---- Kernels on a runner: a solve's team, or threads made for the call.
// Tasks are the bands and blocks of the thread bodies, whoever runs them.

void laplacian_on(const TaskRunner& runner, int32_t threads, int32_t w, int32_t h, int32_t wrap, const float* u,
                  float* out)
{
    const auto width = static_cast<size_t>(w);
    laplacian_row(stencil::RowKind::Top, w, wrap, nullptr, u, u + width, out);
    threads = clamp_engine_threads(threads);
    if (threads < 2 || h / threads < 1) {
        cg_laplacian_band(w, h, wrap, u, out);
    } else {
        runner.run(threads, [&](int32_t d) {
            LaplacianBandArgs a{w, h, wrap, u, out, d, threads};
            cg_laplacian_thread(&a);
        });
    }
    const size_t last = static_cast<size_t>(h - 1) * width;
    laplacian_row(stencil::RowKind::Bottom, w, wrap, u + last - width, u + last, nullptr, out + last);
}

void axpy_on(const TaskRunner& runner, int32_t threads, int64_t count, const float* x, const float* y, float* out,
             float a)
{
    threads = clamp_engine_threads(threads);
    if (count <= 0)
        return;
    if (threads < 2) {
        cg_axpy_serial(count, x, y, out, a);
        return;
    }
    runner.run(threads, [&](int32_t d) {
        CgBlockArgs args{count, a, x, y, out, d, threads};
        cg_axpy_thread(&args);
    });
}

// Sum over the dot blocks of f(begin, end), each block's partial result
// joined in block order; the threads share out runs of whole blocks.
template <class F>
float blockwise_sum(const TaskRunner& runner, int32_t threads, int64_t count, const F& f)
{
    count = std::max<int64_t>(count, 0);
    const DotBlocks blocks = dot_blocks(count);
    if (blocks.count == 1)
        return f(int64_t{0}, count);
    float partials[kMaxDotBlocks];
    const int32_t tasks = std::min(clamp_engine_threads(threads), blocks.count);
    runner.run(tasks, [&](int32_t d) {
        const BlockRun run = block_run(blocks.count, tasks, d);
        for (int32_t k = run.first; k < run.end; ++k) {
            const int64_t begin = k * blocks.size;
            partials[k] = f(begin, std::min(count, begin + blocks.size));
        }
    });
    return join_partials(partials, blocks.count);
}

float dot_on(const TaskRunner& runner, int32_t threads, int64_t count, const float* x, const float* y)
{
    return blockwise_sum(runner, threads, count,
                         [&](int64_t b, int64_t e) { return cg_dot_block(x + b, y + b, e - b); });
}

// r = b - q, p = r (p is b's array), and r . r, in one pass over the blocks.
float start_on(const TaskRunner& runner, int32_t threads, int64_t count, float* bp, const float* q, float* r)
{
    return blockwise_sum(runner, threads, count, [&](int64_t b, int64_t e) {
        cg_axpy_serial(e - b, bp + b, q + b, r + b, -1.0f);
        std::memcpy(bp + b, r + b, static_cast<size_t>(e - b) * sizeof(float));
        return cg_dot_block(r + b, r + b, e - b);
    });
}

// x += alpha p, r -= alpha q and r . r, in one pass over the blocks.
float step_on(const TaskRunner& runner, int32_t threads, int64_t count, float alpha, float* x, const float* p,
              float* r, const float* q)
{
    return blockwise_sum(runner, threads, count, [&](int64_t b, int64_t e) {
        cg_axpy_serial(e - b, x + b, p + b, x + b, alpha);
        cg_axpy_serial(e - b, r + b, q + b, r + b, -alpha);
        return cg_dot_block(r + b, r + b, e - b);
    });
}

// ---- Conjugate gradients, shared by the in-memory and out-of-core levels.
// A store holds x, b (which becomes p), r and q and offers the four vector
// steps of an iteration; the loop and its scalars are the same for both.

float level_cutoff_step(int32_t maxIterations, int32_t* cutoff)
{
    // trunc(0.3 cap), but at least 1: a cap of 1 to 3 would otherwise give a
    // step of 0.35 / 0 (the reports still end at 0.80).
    *cutoff = std::max<int32_t>(1, static_cast<int32_t>(0.3f * static_cast<float>(maxIterations)));
    return 0.35f / static_cast<float>(*cutoff);
}

// Drift guard of the pole (kWrapPole). There the top row also couples to its
// middle cell, which no cell couples back to: the operator is not
// symmetric and the equation has no exact solution, so past its smallest
// residual the iteration drifts and then blows up. Measured at 120 x 30
// with the smoothing slider at 10 (150 iterations from zero on the one
// level such an image has), when strips still met at the pole: the residual
// falls from 2895 to 0.098 by iteration 44, is back at 73 by 124 and at
// 6.8e9 by 134, which rendered nothing. 2:1 images do the same without the
// guard: 96 x 48 renders nothing at smoothing 10, 40 x 20 to 120 x 60 wash
// out (a mean of 216 and a spread of 22 against 80-120 and 40-60 with the
// wrap off). A solve of one level (an image below some 180 pixels a side)
// at the pole therefore stops once its residual, having fallen below
// kDriftFloor of its start, grows beyond kDriftGrowth times its smallest
// value (the growth began at 1e-6 to 8e-4 of the start in every size
// measured, where an ordinary iteration's residual no longer jumps). With
// more levels the coarsest one drifts as well, but the finer ones, started
// from it, give the image: stopping it there instead washed out a 440 x 110
// strip, so those solves are left as they were. The cylinder's operator is
// symmetric, as is that of no wrap: neither drifts, and neither is guarded.
constexpr float kDriftFloor = 1e-3f;
constexpr float kDriftGrowth = 1.5f;

template <class Store>
int32_t run_cg(Store& store, int32_t maxIterations, float tolerance, progress_callback progress, bool driftGuard)
{
    int32_t cutoff = 0;
    SolveProgress position{progress, 0.45f, level_cutoff_step(maxIterations, &cutoff)};
    if (progress != nullptr)
        report_progress(progress, position.base);

    float rr = 0.0f;
    int32_t e = store.start(&rr); // q = A x; r = b - q; p = r; rr = r . r
    if (e < 0)
        return e;
    int32_t count = 0;
    if (maxIterations > 0) {
        const float stop = tolerance * rr;
        const float driftFloor = kDriftFloor * rr;
        float smallest = rr;
        for (;;) {
            float pq = 0.0f;
            if ((e = store.apply(&pq)) < 0) // q = A p; pq = p . q
                return e;
            if (pq == 0.0f || std::isnan(pq))
                break;
            const float alpha = rr / pq;
            float rrNext = 0.0f;
            if ((e = store.step(alpha, &rrNext)) < 0) // x += alpha p; r -= alpha q; rr' = r . r
                return e;
            if (rrNext < stop)
                break;
            if (driftGuard && smallest < driftFloor && rrNext > kDriftGrowth * smallest)
                break;
            smallest = std::min(smallest, rrNext);
            if ((e = store.turn(rrNext / rr)) < 0) // p = r + beta p
                return e;
            rr = rrNext;
            ++count;
            if (progress != nullptr && count <= cutoff)
                report_progress(progress, position.base + static_cast<float>(count) * position.step);
            if (count >= maxIterations)
                break;
        }
    }
    e = store.finish();
    return e < 0 ? e : count;
}

// The level's vectors in memory. The update and the dot product that
// follows it on the same vector share one pass over the blocks; each block
// is computed exactly as the separate kernels would.
class MemoryStore {
public:
    MemoryStore(const TaskRunner& runner, int32_t w, int32_t h, int32_t wrap, int32_t threads, float* b, float* x,
                float* r, float* q)
        : runner_(runner), w_(w), h_(h), wrap_(wrap), threads_(threads), n_(static_cast<int64_t>(w) * h), p_(b),
          x_(x), r_(r), q_(q)
    {
    }

    int32_t start(float* rr)
    {
        laplacian_on(runner_, threads_, w_, h_, wrap_, x_, q_);
        *rr = start_on(runner_, threads_, n_, p_, q_, r_);
        return 0;
    }
    int32_t apply(float* pq)
    {
        laplacian_on(runner_, threads_, w_, h_, wrap_, p_, q_);
        *pq = dot_on(runner_, threads_, n_, p_, q_);
        return 0;
    }
    int32_t step(float alpha, float* rr)
    {
        *rr = step_on(runner_, threads_, n_, alpha, x_, p_, r_, q_);
        return 0;
    }
    int32_t turn(float beta)
    {
        axpy_on(runner_, threads_, n_, r_, p_, p_, beta);
        return 0;
    }
    int32_t finish() { return 0; }

private:
    const TaskRunner& runner_;
    int32_t w_, h_, wrap_, threads_;
    int64_t n_;
    float* p_;
    float* x_;
    float* r_;
    float* q_;
};

// "can not open temporary file <which><path>"
void print_open_failure(const char* which, const char* path)
{
    std::printf("can not open temporary file %s%s\n", which, path != nullptr ? path : "(null)");
}

// The vectors of one level in files, processed chunk by chunk in the scratch
// memory at x (see tm20). Every vector step computes the same elements with
// the same arithmetic as MemoryStore, and the dot products feed the same
// blocks lane by lane, so the results agree bit for bit at equal thread counts.
class FileStore {
public:
    FileStore(const TaskRunner& runner, int32_t w, int32_t h, int32_t wrap, int32_t threads, int32_t chunks,
              int64_t offset, float* x)
        : runner_(runner), w_(w), h_(h), wrap_(wrap), threads_(clamp_engine_threads(threads)),
          n_(static_cast<int64_t>(w) * h), chunk_((n_ + chunks - 1) / chunks), offset_(offset), x_(x)
    {
    }

    int32_t open(const char* pathIn, const char* pathX, const char* pathP, const char* pathR, const char* pathT)
    {
        if (!x_file_.create(pathX)) {
            print_open_failure("in tm20 ", pathX);
            return -20;
        }
        if (!r_file_.create(pathR)) {
            print_open_failure("R in tm20 ", pathR);
            return -20;
        }
        if (!p_file_.create(pathP)) {
            print_open_failure("P in tm20 ", pathP);
            return -20;
        }
        if (!t_file_.create(pathT)) {
            print_open_failure("T in tm20 ", pathT);
            return -20;
        }
        in_.reset(pathIn != nullptr ? std::fopen(pathIn, "rb") : nullptr);
        if (!in_) {
            print_open_failure("In in tm20 ", pathIn);
            return -20;
        }
        return 0;
    }

    int32_t start(float* rr)
    {
        int32_t e = 0;
        if ((e = put(x_file_.file(), 0, n_, x_)) < 0)
            return e;
        if ((e = laplacian_to_t()) < 0)
            return e;
        Dot dot(n_);
        for (int64_t c0 = 0; c0 < n_; c0 += chunk_) {
            const int64_t len = std::min(chunk_, n_ - c0);
            if ((e = get(in_.get(), offset_ + c0, len, a())) < 0 || (e = get(t_file_.file(), c0, len, b())) < 0)
                return e;
            axpy_on(runner_, threads_, len, a(), b(), a(), -1.0f); // r = b - A x
            if ((e = put(r_file_.file(), c0, len, a())) < 0 || (e = put(p_file_.file(), c0, len, a())) < 0)
                return e;
            dot.feed(c0, a(), a(), len);
        }
        *rr = dot.sum();
        return 0;
    }

    int32_t apply(float* pq)
    {
        int32_t e = 0;
        if ((e = get(p_file_.file(), 0, n_, x_)) < 0 || (e = laplacian_to_t()) < 0)
            return e;
        Dot dot(n_);
        for (int64_t c0 = 0; c0 < n_; c0 += chunk_) {
            const int64_t len = std::min(chunk_, n_ - c0);
            if ((e = get(p_file_.file(), c0, len, a())) < 0 || (e = get(t_file_.file(), c0, len, b())) < 0)
                return e;
            dot.feed(c0, a(), b(), len);
        }
        *pq = dot.sum();
        return 0;
    }

    int32_t step(float alpha, float* rr)
    {
        int32_t e = 0;
        Dot dot(n_);
        for (int64_t c0 = 0; c0 < n_; c0 += chunk_) {
            const int64_t len = std::min(chunk_, n_ - c0);
            if ((e = get(x_file_.file(), c0, len, a())) < 0 || (e = get(p_file_.file(), c0, len, b())) < 0)
                return e;
            axpy_on(runner_, threads_, len, a(), b(), a(), alpha);
            if ((e = put(x_file_.file(), c0, len, a())) < 0)
                return e;
            if ((e = get(r_file_.file(), c0, len, a())) < 0 || (e = get(t_file_.file(), c0, len, b())) < 0)
                return e;
            axpy_on(runner_, threads_, len, a(), b(), a(), -alpha);
            if ((e = put(r_file_.file(), c0, len, a())) < 0)
                return e;
            dot.feed(c0, a(), a(), len);
        }
        *rr = dot.sum();
        return 0;
    }

    int32_t turn(float beta)
    {
        int32_t e = 0;
        for (int64_t c0 = 0; c0 < n_; c0 += chunk_) {
            const int64_t len = std::min(chunk_, n_ - c0);
            if ((e = get(r_file_.file(), c0, len, a())) < 0 || (e = get(p_file_.file(), c0, len, b())) < 0)
                return e;
            axpy_on(runner_, threads_, len, a(), b(), b(), beta);
            if ((e = put(p_file_.file(), c0, len, b())) < 0)
                return e;
        }
        return 0;
    }

    // The solution back into x. A short read fails the level: x then holds
    // scratch, not a solution.
    int32_t finish() { return get(x_file_.file(), 0, n_, x_); }

private:
    // Block sums of cg_dot fed chunk by chunk, in order from element 0: a
    // block's sum is taken when its last element has come.
    class Dot {
    public:
        explicit Dot(int64_t count) : count_(std::max<int64_t>(count, 0)), blocks_(dot_blocks(count_)) {}
        void feed(int64_t first, const float* x, const float* y, int64_t len)
        {
            const int64_t stop = first + len;
            while (first < stop) {
                const int64_t blockEnd = std::min(count_, (static_cast<int64_t>(done_) + 1) * blocks_.size);
                const int64_t hi = std::min(blockEnd, stop);
                lanes_.feed(x, y, hi - first);
                x += hi - first;
                y += hi - first;
                first = hi;
                if (first == blockEnd) {
                    partials_[done_++] = lanes_.finish();
                    lanes_ = DotLanes{};
                }
            }
        }
        float sum() const { return done_ == 0 ? lanes_.finish() : join_partials(partials_, done_); }

    private:
        int64_t count_;
        DotBlocks blocks_;
        DotLanes lanes_;
        int32_t done_ = 0;
        float partials_[kMaxDotBlocks] = {};
    };

    float* a() const { return x_; }
    float* b() const { return x_ + chunk_; }

    // T = A P (or A x), computed in place in the scratch memory.
    int32_t laplacian_to_t()
    {
        if (cg_laplacian_in_place(w_, h_, wrap_, x_) < 0)
            return -4;
        return put(t_file_.file(), 0, n_, x_);
    }

    static int32_t put(std::FILE* f, int64_t start, int64_t count, const float* buffer)
    {
        const int32_t e = cg_write_vector(f, start, count, buffer);
        return e < 0 ? e : 0;
    }
    static int32_t get(std::FILE* f, int64_t start, int64_t count, float* buffer)
    {
        const int32_t e = cg_read_vector(f, start, count, buffer);
        return e < 0 ? e : 0;
    }

    const TaskRunner& runner_;
    int32_t w_, h_, wrap_, threads_;
    int64_t n_;
    int64_t chunk_;
    int64_t offset_;
    float* x_;
    PoissonScratchFile x_file_, r_file_, p_file_, t_file_;
    StreamPtr in_;
};

// One level's run of the iteration: its grid, the threads of its kernels and
// when it stops (see tm20).
struct CgRun {
    const TaskRunner& runner;
    int32_t w;
    int32_t h;
    int32_t wrap;
    int32_t threads;
    int32_t maxIterations;
    float tolerance;
    progress_callback progress;
    bool driftGuard = false; // see run_cg
};

// The level-sized vectors of a run in memory: b the right-hand side (it
// becomes the search direction), x the start and the solution, r and q the
// residual and the operator's product. Out of core only x is used.
struct CgVectors {
    float* b;
    float* x;
    float* r;
    float* q;
};

// Where a run out of core keeps its vectors (see tm20).
struct CgFiles {
    const char* pathIn;
    const char* pathX;
    const char* pathP;
    const char* pathR;
    const char* pathT;
    int64_t offset; // level start in pathIn, floats
};

int32_t tm20_memory(const CgRun& run, const CgVectors& v)
{
    MemoryStore store(run.runner, run.w, run.h, run.wrap, clamp_engine_threads(run.threads), v.b, v.x, v.r, v.q);
    return run_cg(store, run.maxIterations, run.tolerance, run.progress, run.driftGuard);
}

// Truncation of a float setting to int that a damaged value cannot make
// undefined: non-numbers and values beyond the int range give `fallback`.
int32_t trunc_setting(float v, int32_t fallback)
{
    if (!(std::fabs(v) < 2.0e9f))
        return fallback;
    return static_cast<int32_t>(v);
}

// Level sizes of the right-hand-side pyramid.
struct LevelSize {
    int32_t w;
    int32_t h;
    int64_t start; // first float of the level in data
};

int32_t level_threads(int32_t nbProc, int32_t h)
{
    return nbProc >= 2 && h / nbProc >= kCgMinRowsPerThread ? nbProc : 1;
}

float level_factor(int32_t k, int32_t n, int32_t passMode, const LevelSize& size)
{
    return cg_level_tolerance_factor(k, n, passMode, size.w, size.h);
}

// Sizes and starts of the n levels; returns the pyramid length in floats.
int64_t level_sizes(int32_t W, int32_t H, int32_t n, LevelSize* sizes)
{
    int64_t start = 0;
    int32_t w = W, h = H;
    for (int32_t k = 0; k < n; ++k) {
        sizes[k] = {w, h, start};
        start += static_cast<int64_t>(w) * h;
        if (w >= 4 && h >= 4) {
            w = pyramid_half(w);
            h = pyramid_half(h);
        }
    }
    return start;
}

int64_t cells(const LevelSize& s) { return static_cast<int64_t>(s.w) * s.h; }

// tm20 with the tasks of its kernels on the run's runner. In memory r and q
// are the caller's (level-sized); out of core they are not used.
int32_t tm20_on(const CgRun& run, int32_t outOfCore, const CgFiles& files, const CgVectors& v)
{
    if (outOfCore == 0)
        return tm20_memory(run, v);
    FileStore store(run.runner, run.w, run.h, run.wrap, run.threads, outOfCore == 1 ? 2 : 1, files.offset, v.x);
    const int32_t e = store.open(files.pathIn, files.pathX, files.pathP, files.pathR, files.pathT);
    if (e < 0)
        return e;
    return run_cg(store, run.maxIterations, run.tolerance, run.progress, run.driftGuard);
}

// The settings and buffers every level of one solve shares.
struct LevelSolve {
    const LevelSize* sizes;
    int32_t n;
    int32_t wrap;
    int32_t cap;
    float baseTolerance;
    int32_t passMode;
    int32_t nbProc;
    bool levelThreads;  // the rows-per-thread rule (in memory); else nbProc everywhere
    TaskRunner runner;
    float* copy;        // right-hand side of a level below 0 (tm20 destroys it)
    float* r;
    float* q;
    float* rows2;       // two rows of the widest coarse level upsampled
};

// Solves levels n-1 .. `lowest` in memory inside the workspace (level k's
// solution in its last w_k h_k floats), upsampling each into the slot of the
// level above; the workspace holds W x H floats and starts zero. Level 0
// runs on data's own level 0, which the result replaces anyway.
int32_t solve_levels_in_memory(const LevelSolve& ls, int32_t lowest, float* data, float* ws, int64_t wsCells,
                               progress_callback progress)
{
    for (int32_t k = ls.n - 1; k >= lowest; --k) {
        const LevelSize& s = ls.sizes[k];
        const int64_t nk = cells(s);
        float* b = data;
        if (k > 0) {
            // The copy's first touch, spread over the threads.
            copy_in_bands(ls.nbProc, ls.copy, data + s.start, static_cast<size_t>(nk) * sizeof(float));
            b = ls.copy;
        }
        float* x = ws + (wsCells - nk);
        const int32_t threads = ls.levelThreads ? level_threads(ls.nbProc, s.h) : ls.nbProc;
        const float tolerance = level_factor(k, ls.n, ls.passMode, s) * ls.baseTolerance;
        const CgRun run{ls.runner, s.w, s.h, ls.wrap, threads, ls.cap, tolerance, k == 0 ? progress : nullptr,
                        couples_top_row(ls.wrap) && ls.n == 1};
        const int32_t e = tm20_memory(run, {b, x, ls.r, ls.q});
        if (e < 0)
            return e;
        if (k > 0) {
            const LevelSize& f = ls.sizes[k - 1];
            cg_upsample_solution(s.w, s.h, f.w, f.h, ls.wrap, x, ws + (wsCells - cells(f)), ls.rows2);
        }
    }
    return 1;
}

int32_t solve_out_of_core(LevelSolve ls, int64_t pyramidLength, float* data, const optimParam& opt,
                          progress_callback progress)
{
    const LevelSize& s0 = ls.sizes[0];
    const LevelSize& s1 = ls.sizes[1];
    const int64_t n0 = cells(s0);
    const int64_t n1 = cells(s1);
    const int64_t n2 = cells(ls.sizes[2]);
    Scratch<float> copy = solver_vector(static_cast<size_t>(n2), false);
    Scratch<float> r = solver_vector(static_cast<size_t>(n2), false);
    Scratch<float> q = solver_vector(static_cast<size_t>(n2), false);
    Scratch<float> rows2 = scratch_alloc<float>(2 * static_cast<size_t>(s1.w));
    if (!copy || !r || !q || !rows2)
        return -4;
    ls.copy = copy.get();
    ls.r = r.get();
    ls.q = q.get();
    ls.rows2 = rows2.get();

    PoissonScratchFile pyramid;
    if (!pyramid.create(opt.tempPath1)) {
        print_open_failure("", opt.tempPath1);
        return -1;
    }
    if (write_floats(pyramid.file(), 0, static_cast<uint64_t>(pyramidLength), data) != FileMove::Done ||
        std::fflush(pyramid.file()) != 0) {
        std::printf("could not write to temporary file tempPath1\n");
        return -2;
    }

    // From here the first W x H floats of data are the workspace and the
    // rest of data is scratch for the two finest levels; the file keeps the
    // right-hand sides.
    std::memset(data, 0, static_cast<size_t>(n0) * sizeof(float));
    int32_t e = solve_levels_in_memory(ls, 2, data, data, n0, nullptr);
    if (e < 0)
        return e;
    float* x1 = data + (n0 - n1);
    // Level 1 in one chunk, its right-hand side behind level 0's in the file.
    const float tolerance1 = level_factor(1, ls.n, opt.passMode, s1) * ls.baseTolerance;
    const CgRun run1{ls.runner, s1.w, s1.h, ls.wrap, ls.nbProc, ls.cap, tolerance1, nullptr};
    CgFiles files{opt.tempPath1, opt.tempPath2, opt.tempPath3, opt.tempPath4, opt.tempPath5, n0};
    e = tm20_on(run1, 2, files, {nullptr, x1, nullptr, nullptr});
    if (e < 0)
        return e;
    cg_upsample_solution(s1.w, s1.h, s0.w, s0.h, ls.wrap, x1, data, ls.rows2);
    const float tolerance0 = level_factor(0, ls.n, opt.passMode, s0) * ls.baseTolerance;
    const CgRun run0{ls.runner, s0.w, s0.h, ls.wrap, ls.nbProc, ls.cap, tolerance0, progress};
    files.offset = 0;
    e = tm20_on(run0, 1, files, {nullptr, data, nullptr, nullptr});
    if (e < 0)
        return e;

    // The scratch chunks ran into level 1 of data: give the caller its
    // right-hand side back.
    if (read_floats(pyramid.file(), n0, static_cast<uint64_t>(n1), data + n0) != FileMove::Done) {
        std::printf("could not read from temporary file tempPath1\n");
        return -21;
    }
    stencil::store_exp(ls.runner, ls.nbProc, s0.w, s0.h, data, data);
    if (!pyramid.truncate() || write_floats(pyramid.file(), 0, static_cast<uint64_t>(n0), data) != FileMove::Done ||
        std::fflush(pyramid.file()) != 0) {
        std::printf("could not write to temporary file tempPath1\n");
        return -2;
    }
    pyramid.keep();
    return 1;
}

} // namespace

// ---- Driver

int32_t cg_iteration_cap(const MethodParams* params)
{
    const double cap = 50.0 * std::pow(2.0, static_cast<double>(params->slot[enhancer::kSliderSmoothingWord]) * 0.15849625007211562);
    if (!(cap >= 0.0))
        return 0;
    return static_cast<int32_t>(std::min(cap, static_cast<double>(kMaxCgIterations)));
}

float cg_base_tolerance(const MethodParams* params)
{
    static constexpr float kTable[5] = {0.0003f, 0.0001f, 0.00001f, 0.000001f, 0.0000001f};
    const int32_t i = trunc_setting(params->slot[enhancer::kWindowWord], -100) + 2;
    return i >= 0 && i <= 4 ? kTable[i] : 0.000001f;
}

float cg_level_tolerance_factor(int32_t k, int32_t n, int32_t passMode, int32_t w, int32_t h)
{
    if (k == n - 1)
        return passMode == 1 ? 1.0f : 0.0001f;
    const int64_t sum = int64_t{w} + h;
    if (sum < 3202)
        return 1.0f;
    return static_cast<float>(20.0 * std::log(0.001 * static_cast<double>(sum / 2)));
}

int32_t solve_poisson_cg_wrapped(int32_t levels, const MethodParams* params, progress_callback progress,
                                 float* data, ImageDesc desc, optimParam opt, float* spare, size_t spareFloats,
                                 int32_t wrap)
{
    const int32_t W = desc.iMax;
    const int32_t H = desc.jMax;
    if (params == nullptr || data == nullptr || W < 2 || H < 2 || levels < 0)
        return -1;
    // A level count of 0 (an image too small for a pyramid) still has its
    // finest right-hand side: solve it rather than hand back exp(f).
    const int32_t n = std::max(levels, 1);
    Scratch<LevelSize> sizes = scratch_alloc<LevelSize>(static_cast<size_t>(n) + 2);
    if (!sizes)
        return -4;
    const int64_t pyramidLength = level_sizes(W, H, n, sizes.get());
    LevelSolve ls{};
    ls.sizes = sizes.get();
    ls.n = n;
    ls.wrap = wrap;
    ls.cap = cg_iteration_cap(params);
    ls.baseTolerance = cg_base_tolerance(params);
    ls.passMode = opt.passMode;
    ls.nbProc = clamp_engine_threads(opt.nbProc);
    const bool outOfCore = opt.useTempFiles != 0 && n >= 3;
    ls.levelThreads = !outOfCore;

    Scratch<float> ws, r, q, copy, rows2;
    const auto n0 = static_cast<size_t>(cells(sizes[0]));
    if (!outOfCore) {
        const bool spared = spare != nullptr && spareFloats >= n0;
        ws = solver_vector(n0, true, ls.nbProc);
        if (!spared)
            r = solver_vector(n0, false);
        q = solver_vector(n0, false);
        copy = solver_vector(n > 1 ? static_cast<size_t>(cells(sizes[1])) : 1, false);
        rows2 = scratch_alloc<float>(2 * static_cast<size_t>(sizes[n > 1 ? 1 : 0].w));
        if (!ws || (!spared && !r) || !q || !copy || !rows2)
            return -4;
        ls.copy = copy.get();
        ls.r = spared ? spare : r.get();
        ls.q = q.get();
        ls.rows2 = rows2.get();
    }
    // One team for the whole solve.
    std::unique_ptr<SolverTeam> team(ls.nbProc >= 2 ? new (std::nothrow) SolverTeam(ls.nbProc) : nullptr);
    ls.runner.team = team.get();
    if (outOfCore)
        return solve_out_of_core(ls, pyramidLength, data, opt, progress);

    const int32_t e = solve_levels_in_memory(ls, 0, data, ws.get(), static_cast<int64_t>(n0), progress);
    if (e < 0)
        return e;
    stencil::store_exp(ls.runner, ls.nbProc, W, H, ws.get(), data);
    return 1;
}

int32_t solve_poisson_cg(int32_t levels, const MethodParams* params, progress_callback progress, float* data,
                         ImageDesc desc, optimParam opt, float* spare, size_t spareFloats)
{
    return solve_poisson_cg_wrapped(levels, params, progress, data, desc, opt, spare, spareFloats,
                                    enhancer_wrap_mode(params, desc, opt));
}

int32_t tm20(int32_t w, int32_t h, int32_t maxIterations, int32_t wrap, int32_t threads, int32_t outOfCore,
             float tolerance, progress_callback progress, const char* pathIn, const char* pathX, const char* pathP,
             const char* pathR, const char* pathT, int64_t offset, float* b, float* x)
{
    if (w < 2 || h < 2 || x == nullptr || (outOfCore == 0 && b == nullptr) || outOfCore < 0 || outOfCore > 2)
        return -1;
    Scratch<float> r, q;
    if (outOfCore == 0) {
        const auto n = static_cast<size_t>(w) * static_cast<size_t>(h);
        r = solver_vector(n, false);
        q = solver_vector(n, false);
        if (!r || !q)
            return -4;
    }
    threads = clamp_engine_threads(threads);
    std::unique_ptr<SolverTeam> team(threads >= 2 ? new (std::nothrow) SolverTeam(threads) : nullptr);
    const TaskRunner runner{team.get()};
    return tm20_on({runner, w, h, wrap, threads, maxIterations, tolerance, progress}, outOfCore,
                   {pathIn, pathX, pathP, pathR, pathT, offset}, {b, x, r.get(), q.get()});
}

void cg_upsample_solution(int32_t wc, int32_t hc, int32_t wf, int32_t hf, int32_t wrap, const float* coarse,
                          float* fine, float* rows2)
{
    const auto cw = static_cast<size_t>(wc);
    if (wf == wc && hf == hc) {
        if (coarse != fine)
            std::memmove(fine, coarse, cw * static_cast<size_t>(hc) * sizeof(float));
        return;
    }
    // Fine rows 2i and 2i + 1 read coarse rows i and i + 1 only, and writing
    // them never reaches coarse row i + 2 when both grids end at the same
    // address; the two rows are copied first because the fine rows may
    // overwrite them (the wrap column of the last row reads coarse column 0
    // after the cells before it have been written over it).
    float* s = rows2;
    float* t = rows2 + cw;
    for (int32_t i = 0; i < hc && 2 * i < hf; ++i) {
        const bool below = i + 1 < hc;
        std::memcpy(s, coarse + static_cast<size_t>(i) * cw, cw * sizeof(float));
        if (below)
            std::memcpy(t, coarse + static_cast<size_t>(i + 1) * cw, cw * sizeof(float));
        float* out = fine + static_cast<size_t>(2 * i) * static_cast<size_t>(wf);
        stencil::upsample_row(wc, wf, wraps_columns(wrap), s, nullptr, out);
        if (2 * i + 1 < hf)
            stencil::upsample_row(wc, wf, wraps_columns(wrap), s, below ? t : nullptr, out + wf);
    }
}

// ---- Kernels

void cg_laplacian_band(int32_t w, int32_t rows, int32_t wrap, const float* in, float* out)
{
    const auto width = static_cast<size_t>(w);
    for (int32_t i = 1; i + 1 < rows; ++i) {
        const float* row = in + static_cast<size_t>(i) * width;
        laplacian_row(stencil::RowKind::Inner, w, wrap, row - width, row, row + width,
                      out + static_cast<size_t>(i) * width);
    }
}

void* cg_laplacian_thread(void* args)
{
    const auto* a = static_cast<const LaplacianBandArgs*>(args);
    const int32_t b = a->height / a->threadCount;
    const int32_t d = a->threadIndex;
    // Rows max(1, d b) .. (d+1) b - 1 (the last band up to h - 2), handed to
    // the band kernel with the row above them.
    const int32_t start = d == 0 ? 0 : d * b - 1;
    const int32_t end = d + 1 == a->threadCount ? a->height : (d + 1) * b + 1;
    const size_t offset = static_cast<size_t>(start) * static_cast<size_t>(a->width);
    cg_laplacian_band(a->width, end - start, a->wrap, a->in + offset, a->out + offset);
    return nullptr;
}

void cg_laplacian_rows(int32_t threads, int32_t w, int32_t h, int32_t wrap, const float* u, float* out)
{
    threads = clamp_engine_threads(threads);
    if (threads < 2 || h / threads < 1) {
        cg_laplacian_band(w, h, wrap, u, out);
        return;
    }
    TaskRunner{}.run(threads, [&](int32_t d) {
        LaplacianBandArgs a{w, h, wrap, u, out, d, threads};
        cg_laplacian_thread(&a);
    });
}

void cg_laplacian(int32_t threads, int32_t w, int32_t h, int32_t wrap, const float* u, float* out)
{
    if (w < 2 || h < 2 || u == nullptr || out == nullptr)
        return;
    laplacian_on(TaskRunner{}, threads, w, h, wrap, u, out);
}

int32_t cg_laplacian_in_place(int32_t w, int32_t h, int32_t wrap, float* u)
{
    if (w < 2 || h < 2 || u == nullptr)
        return -1;
    const auto width = static_cast<size_t>(w);
    Scratch<float> copy = scratch_alloc<float>(3 * width);
    if (!copy)
        return -4;
    // Rolling copy: slot i % 3 holds the original row i. Rows below the one
    // being written are still original in u, so row i + 1 is copied into the
    // slot of row i - 2 (no longer needed) just before row i is computed.
    auto slot = [&](int32_t i) { return copy.get() + static_cast<size_t>(i % 3) * width; };
    std::memcpy(slot(0), u, width * sizeof(float));
    for (int32_t i = 0; i < h; ++i) {
        if (i + 1 < h)
            std::memcpy(slot(i + 1), u + static_cast<size_t>(i + 1) * width, width * sizeof(float));
        laplacian_row(stencil::row_kind(i, h), w, wrap, i > 0 ? slot(i - 1) : nullptr, slot(i),
                      i + 1 < h ? slot(i + 1) : nullptr, u + static_cast<size_t>(i) * width);
    }
    return 1;
}

void cg_axpy_serial(int64_t count, const float* x, const float* y, float* out, float a)
{
    for (int64_t i = 0; i < count; ++i)
        out[i] = x[i] + a * y[i];
}

void* cg_axpy_thread(void* args)
{
    const auto* a = static_cast<const CgBlockArgs*>(args);
    const Block blk = block_of(a->count, a->threadCount, a->threadIndex);
    cg_axpy_serial(blk.end - blk.begin, a->x + blk.begin, a->y + blk.begin, a->out + blk.begin, a->a);
    return nullptr;
}

void tm20a_threaded(int32_t threads, int64_t count, const float* x, const float* y, float* out, float a)
{
    axpy_on(TaskRunner{}, threads, count, x, y, out, a);
}

float cg_dot_block(const float* x, const float* y, int64_t count)
{
    DotLanes lanes;
    lanes.feed(x, y, count);
    return lanes.finish();
}

void cg_dot(int32_t threads, int64_t count, const float* x, const float* y, float* result)
{
    *result = dot_on(TaskRunner{}, threads, count, x, y);
}

int32_t cg_write_vector(std::FILE* stream, int64_t start, int64_t count, const float* buffer)
{
    uint64_t moved = 0;
    const FileMove m = write_floats(stream, start, static_cast<uint64_t>(std::max<int64_t>(count, 0)), buffer, &moved);
    if (m == FileMove::Short)
        std::printf("could not write to temporary file in tm20 - - returned %d instead of 4 \n", static_cast<int>(moved));
    return m == FileMove::Done ? 4 : m == FileMove::SeekFailed ? -20 : -22;
}

int32_t cg_read_vector(std::FILE* stream, int64_t start, int64_t count, float* buffer)
{
    uint64_t moved = 0;
    const FileMove m = read_floats(stream, start, static_cast<uint64_t>(std::max<int64_t>(count, 0)), buffer, &moved);
    if (m == FileMove::Short)
        std::printf("can not read temporary file - returned %d instead of 4 in tm20\n", static_cast<int>(moved));
    return m == FileMove::Done ? 4 : m == FileMove::SeekFailed ? -20 : -21;
}

} // namespace tv
