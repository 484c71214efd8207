// Conjugate-gradient Poisson solver of the Details Enhancer (its default,
// slider mode): integrates the attenuated gradient field coarse to fine. The
// gradient stage leaves one right-hand side per pyramid level; the coarsest
// level is solved from zero, each solution is upsampled bilinearly into the
// starting value of the next finer level, and every level runs unpreconditioned
// conjugate gradients (tm20) on its own equation
//
//     A x = b,   (A u)(i, j) = sum of the cell's n neighbours - n u(i, j)
//
// in single precision. The neighbour sets are those of the relaxation
// (poisson_relax.h), by the wrap mode: in-grid neighbours without the wrap;
// with it columns 0 and w-1 are neighbours, and at the pole (an
// equirectangular photo) every top-row cell also couples to the middle cell
// of the top row. The finest solution u comes back as exp(u).
//
// Pyramid: level k+1 is (ceil(w/2), ceil(h/2)) of level k when both sides of
// level k are at least 4, otherwise the same size again (a level that is not
// halved starts from the solution below it as it is). The levels lie end to
// end, level 0 (the image) first.
//
// Threads: only the vector kernels (and the final exp) are split over
// threads: those of a team that the solve (or a tm20 call) starts and joins,
// or, for the standalone kernels, threads created and joined within the call.
// A level uses nbProc threads when that gives each at least
// kCgMinRowsPerThread rows, otherwise the calling thread alone. Every kernel
// gives the same bits for every thread count, so a solve does too, in memory
// and out of core alike: the Laplacian and the vector updates are
// elementwise, and the dot product sums blocks whose bounds follow from the
// length alone (see cg_dot; each block in two groups of four lanes over
// groups of 8 elements, lanes added pairwise, the rest one by one), the block
// sums added in block order whichever thread made them.
//
// Progress: tm20 on level 0 reports 0.45, then 0.45 + k 0.35 / cutoff after
// iteration k while k <= cutoff = max(1, trunc(0.3 cap)), so the reports end
// at 0.80; on the calling thread.
//
// Out of core (optimParam.useTempFiles non-zero and at least 3 levels): the
// right-hand side pyramid goes to tempPath1, the finest two levels run with
// their vectors in files (tempPath2 X, tempPath3 P, tempPath4 R, tempPath5 T),
// and the result is written to tempPath1 as well. See poisson_files.h for how
// the files are created and removed.
//
// Return codes: 1 (solve_poisson_cg) or an iteration count (tm20) on success;
// -1 a bad argument or a file that cannot be created; -2 the pyramid or the
// result cannot be written whole to tempPath1; -4 out of memory (before
// anything is written); -20 a file of tm20 cannot be created or a seek fails;
// -21 a short read; -22 a short write.
#pragma once

#include "tonemap/poisson_relax.h"

#include "imageio/imageio.h"

#include <cstdint>
#include <cstdio>

namespace tv {

// A level runs on nbProc threads only when each gets more than 80 rows: below
// that, handing the kernel calls of an iteration to threads costs more than
// the rows save.
inline constexpr int32_t kCgMinRowsPerThread = 81;

// Elements in one block of a dot product (a multiple of 8). A vector up to
// this long is summed as one block, as a single thread would; longer ones in
// blocks of this size, the last one shorter, so the threads have whole
// blocks to share. 64 K floats are 256 KB a vector, small against a level
// of a photo yet large enough that the block sums cost nothing.
inline constexpr int64_t kCgDotBlock = 65536;

// Solves levels n-1 .. 0 of the right-hand-side pyramid in data and replaces
// the first W x H floats of data (W = desc.iMax, H = desc.jMax) by exp of the
// level-0 solution; the coarser levels of data are left as they were.
//  - levels: n, the number of levels in data; 0 is taken as 1 (the finest
//    level is always solved).
//  - params: word 15 IsPano360 (the wrap mode, with the photo's size:
//    enhancer_wrap_mode of desc and opt), word 17 the iteration cap
//    trunc(50 x 3^(word17 / 10)) of every level, word 18 the base tolerance
//    (table entry trunc(word18) + 2 of {3e-4, 1e-4, 1e-5, 1e-6, 1e-7}, 1e-6
//    outside it). A level stops when its squared residual falls below
//    factor x base tolerance of its starting value: factor 0.0001 on the
//    coarsest level (1 with passMode 1), else 1, or 20 ln(0.001
//    trunc((w + h) / 2)) when w + h >= 3202.
//  - opt: nbProc (1..32), useTempFiles, tempPath1 .. tempPath5, passMode, photo.
// In memory it allocates three W x H float buffers and one of level 1's size
// (level 0 runs on data's own level 0, which the result replaces), -4 before
// anything is written. Returns 1 or a negative code; on failure data is
// untouched in memory mode (out of core its first W x H floats are the
// workspace). spare: memory of the caller's that the solve may use as
// scratch (its bytes are lost), spareFloats long, not overlapping data; in
// memory the residual is kept there when it holds W x H floats (the Details
// Enhancer hands over its source's place, touched already: 96 MB at 24 MP
// that are neither first touched nor held a second time).
int32_t solve_poisson_cg(int32_t levels,              // n
                         const MethodParams* params,  // words 15, 17, 18
                         progress_callback progress,  // level 0 only; null: none
                         float* data,                 // right-hand sides in, exp(u) out
                         ImageDesc desc,              // iMax, jMax
                         optimParam opt, float* spare = nullptr, size_t spareFloats = 0);

// The iteration cap and the base tolerance solve_poisson_cg reads from params.
// The cap is 50 x 2^(0.1585 x word 17), held at kMaxCgIterations, what the
// Smoothing slider's end (10) asks for: a preset's 60 asked for 36,000
// iterations a level, and 174 for more than an int holds (a preview that
// never ended). A non-number gives 0.
inline constexpr int32_t kMaxCgIterations = 150;
int32_t cg_iteration_cap(const MethodParams* params);
float cg_base_tolerance(const MethodParams* params);
// The factor on the base tolerance of level k (w x h) of n.
float cg_level_tolerance_factor(int32_t k, int32_t n, int32_t passMode, int32_t w, int32_t h);

// Conjugate gradients on one level of w x h cells, starting from x. Stops
// when p . A p is zero or not a number, when the squared residual falls below
// tolerance times its starting value (that iteration is not counted), or
// after maxIterations. (solve_poisson_cg's one-level solves at the pole also
// stop when the squared residual, once below 1e-3 of its start, grows beyond
// 1.5 times its smallest value: the pole's equation has no exact solution and
// the iteration would drift off, see poisson_cg.cpp.) Returns the completed
// iterations (0 when maxIterations <= 0 or the start is already exact) or a
// negative code. wrap: the wrap mode (poisson_relax.h).
//  - outOfCore 0: b is the right-hand side and becomes the search direction
//    (its content is destroyed); x is updated in place. Allocates two level-
//    sized vectors (-4).
//  - outOfCore 1 or 2: b is not read; the right-hand side is read from pathIn
//    at float `offset`; the vectors live in files created at pathX, pathP,
//    pathR and pathT (removed again before returning), processed in two
//    halves (1) or one chunk (2). x holds the start and receives the
//    solution; it and the memory after it serve as scratch: x must be
//    followed by w h more floats with outOfCore 2, by one more with 1.
int32_t tm20(int32_t w, int32_t h, int32_t maxIterations, int32_t wrap,
             int32_t threads,             // below 2: the calling thread
             int32_t outOfCore,           // 0 memory, 1 files in two halves, 2 files in one chunk
             float tolerance,             // fraction of the starting squared residual
             progress_callback progress,  // null: no reports
             const char* pathIn, const char* pathX, const char* pathP, const char* pathR, const char* pathT,
             int64_t offset,              // level start in pathIn, floats
             float* b, float* x);

// Writes the bilinear 2x enlargement of a wc x hc solution into wf x hf
// (wf = 2 wc or 2 wc - 1, hf likewise). Coarse cell (i, j) lies on fine cell
// (2i, 2j); the odd cells between take the mean of their two or four coarse
// neighbours; an even wf's last column repeats the last coarse column (when
// the columns wrap: the mean of the last and the first), an even hf's last
// row is built like the row above it. `coarse` may lie inside the fine
// grid's memory as long as both end at the same address (the solver's
// workspace): each pair of coarse rows is copied to rows2 (2 wc floats)
// before the fine rows that read it are written. With wf == wc and hf == hc
// the grid is copied (nothing to do when the two coincide).
void cg_upsample_solution(int32_t wc, int32_t hc, int32_t wf, int32_t hf, int32_t wrap, const float* coarse,
                          float* fine, float* rows2);

// ---- Vector kernels (threads below 2: the calling thread does everything)

// Argument record of one band thread of cg_laplacian_rows.
struct LaplacianBandArgs {
    int32_t width;
    int32_t height;
    int32_t wrap;
    const float* in;
    float* out;
    int32_t threadIndex;
    int32_t threadCount;
};

// Argument record of one block thread of tm20a_threaded.
struct CgBlockArgs {
    int64_t count;
    float a;
    const float* x;
    const float* y;
    float* out;          // the result vector
    int32_t threadIndex;
    int32_t threadCount;
};

// out = A u; the top and bottom rows on the calling thread, rows 1 .. h-2
// through cg_laplacian_rows. u and out must not overlap.
void cg_laplacian(int32_t threads, int32_t w, int32_t h, int32_t wrap, const float* u, float* out);
// Rows 1 .. h-2 of A u, in row bands: thread d computes rows max(1, d b) ..
// (d+1) b - 1, b = h / threads, the last thread up to h - 2.
void cg_laplacian_rows(int32_t threads, int32_t w, int32_t h, int32_t wrap, const float* u, float* out);
// Thread body of cg_laplacian_rows. Returns null.
void* cg_laplacian_thread(void* args);
// Rows 1 .. rows-2 of a band of rows of in into the same rows of out.
void cg_laplacian_band(int32_t w, int32_t rows, int32_t wrap, const float* in, float* out);
// u = A u on the calling thread with a rolling copy of three rows. Returns 1;
// -4 when the copy cannot be allocated (u untouched).
int32_t cg_laplacian_in_place(int32_t w, int32_t h, int32_t wrap, float* u);

// out = x + a y, elementwise. Blocks: the smallest multiple of 4 not below
// count / threads; thread d takes [d block, (d+1) block), the last thread up
// to count, a thread starting at or past count nothing. out may be x or y.
void tm20a_threaded(int32_t threads, int64_t count, const float* x, const float* y, float* out, float a);
// Thread body of tm20a_threaded. Returns null.
void* cg_axpy_thread(void* args);
// The same update on the calling thread (kept for callers that have no threads).
void cg_axpy_serial(int64_t count, const float* x, const float* y, float* out, float a);

// *result = sum of x y, the same bits for every thread count: blocks of
// kCgDotBlock elements from element 0 (the last one shorter; beyond 1024
// such blocks, 1024 blocks of the smallest multiple of 8 that covers the
// count), each summed as cg_dot_block, the block sums added in block order
// from the first. The threads take runs of whole blocks.
void cg_dot(int32_t threads, int64_t count, const float* x, const float* y, float* result);
// The sum of one block in the lane order described at the top.
float cg_dot_block(const float* x, const float* y, int64_t count);

// Seek to float `start` of the stream, then write or read count floats.
// Return 4; -20 a failed seek; -22 a short write; -21 a short read.
int32_t cg_write_vector(std::FILE* stream, int64_t start, int64_t count, const float* buffer);
int32_t cg_read_vector(std::FILE* stream, int64_t start, int64_t count, float* buffer);

} // namespace tv
