// Red-black Gauss-Seidel relaxation of the five-point Poisson stencil: the
// smoother of the multigrid solver (poisson_multigrid.h). One level of w x h
// cells is relaxed in place, a given number of iterations, on the equations
//
//     sum of the cell's n neighbours - n u = x F
//
// where x is the level scale (1 on the finest level, about 4^k further down)
// and F the level's right-hand side. Each update sets
//     u = (sum of neighbours - x F) c(n)
// with c(4) = 0.25 and c(2) = 0.5 in single precision and c(3) = 0.3333 (not
// 1/3) applied in double precision to the single-precision difference; the
// neighbours are summed in single precision in the order left, up, right,
// down, missing ones left out (zero flux across the border).
//
// Layout: U and F are pyramids of row-major floats; the level's cell (i, j)
// is at index + i w + j in both.
//
// Neighbour sets, by the wrap mode (below). Normal mode: inner cells 4,
// border cells 3, corners 2. Cylinder: column 0 and column w-1 of a row are
// neighbours, so inner rows have 4 everywhere, the top and bottom rows 3
// (their corners included). Pole: the same, and every cell of the top row
// couples, in place of its missing upper neighbour, to the middle cell of the
// top row (column w/2), which uses its own current value for it: the top row
// has 4 neighbours everywhere.
//
// Iteration: a half-sweep over the cells of colour 0 ((i + j) even), then one
// over colour 1. A half-sweep updates its colour in the top row left to
// right, then rows 1 .. h-2, then the bottom row. Same-colour cells read only
// cells of the other colour (apart from the top-row coupling, which follows
// the left-to-right order of the top row), so the inner rows can be split
// into bands over threads without changing a single bit: every member gives
// the same result for every thread count.
//
// Progress: with a callback, after half-sweep s (counted from 0 over the
// call) the member reports base + s step, on the calling thread.
//
// Return codes: 1 (or a non-negative value) on success; -1 bad argument
// (null buffers, a side below 2, a file mode without file); the file mode of
// relax_red_black_serial adds -4 (no row buffer), -1 (a failed seek) and -2
// (a short read). A failure in the file mode leaves the cells updated so far
// with their new values.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>
#include <cstdio>

namespace tv {

// Wrap modes of the 360-degree panorama, the `wrap` argument of the solvers'
// kernels. A solve (and the gradient stage before it) chooses one for the
// whole image, and every level of its pyramids keeps it:
//  - kWrapNone: no border joins (zero flux across all four);
//  - kWrapCylinder: the left and right borders join; the top and bottom rows
//    are borders like any other. A cylindrical panorama, and any strip cut
//    from a panorama, is such an image;
//  - kWrapPole (and any other non-zero value): as kWrapCylinder, and the top
//    row also meets at one point, its middle cell: the top row of an
//    equirectangular panorama is all one point, the zenith.
inline constexpr int32_t kWrapNone = 0;
inline constexpr int32_t kWrapPole = 1;
inline constexpr int32_t kWrapCylinder = 2;

inline bool wraps_columns(int32_t wrap) { return wrap != kWrapNone; }
inline bool couples_top_row(int32_t wrap) { return wrap != kWrapNone && wrap != kWrapCylinder; }

// Where the reports of a solve stand: the relaxation and the conjugate-
// gradient routine report callback(base + k step). It belongs to one call,
// never to the process, so solves on different threads do not disturb each
// other's reports.
struct SolveProgress {
    progress_callback callback = nullptr; // null: no reports
    float base = 0.0f;
    float step = 0.0f;
};

// Argument record of one band thread of relax_inner_rows.
struct RelaxBandArgs {
    int32_t width;       // w
    int32_t rows;        // rows of the band, the read-only row above and below included
    float scale;         // level scale x
    int64_t firstCell;   // index of the band's first cell in U and F
    int32_t wrap;        // wrap mode (kWrapNone, kWrapCylinder, kWrapPole)
    int32_t colour;      // colour counted from the band's first row
    float* u;
    const float* f;
    int32_t threadIndex;
    int32_t threadCount;
};

// Each band thread of the inner rows gets at least this many rows: a half-
// sweep of one row of a 6000-wide level takes about 3 us, so 80 rows keep
// the thread start (30-50 us) below a fifth of its share. (The result does
// not depend on it.)
inline constexpr int32_t kRelaxMinRowsPerThread = 80;
// relax_poisson keeps levels of at most this many cells on the calling thread.
inline constexpr int64_t kRelaxMaxSerialCells = 1200;

// Relaxes `iterations` iterations: nothing (and no report) when iterations is
// 0 or less; relax_red_black when threads >= 2 and w h > 1200 and no file is
// read; otherwise relax_red_black_serial. Returns 1, or the serial routine's
// result.
int32_t relax_poisson(int32_t w, int32_t h, int32_t wrap, float scale, int64_t index, float* u, const float* f,
                      int32_t threads,            // 1..32 (clamped)
                      int32_t iterations,
                      SolveProgress progress,
                      int32_t useFile,            // non-zero: F rows come from file
                      std::FILE* file);           // F pyramid, level at byte 4 x index

// Full iterations with the inner rows in the row bands of relax_inner_rows;
// the top and bottom rows on the calling thread. Each iteration is one pass
// over the level (colour 1 of a row follows colour 0 of the row below it),
// with the same result as two half-sweeps. Returns 1.
int32_t relax_red_black(int32_t w, int32_t h, int32_t wrap, float scale, int64_t index, float* u, const float* f,
                        int32_t threads, int32_t iterations, SolveProgress progress);

// The same iterations on the calling thread. With useFile non-zero F is not
// read from memory (f may be null): the routine seeks to the level's start
// before each half-sweep and reads each row of F from file just before it
// updates that row. Returns 1, or a negative code.
int32_t relax_red_black_serial(int32_t w, int32_t h, int32_t wrap, float scale, int64_t index, float* u,
                               const float* f, int32_t iterations, SolveProgress progress, int32_t useFile,
                               std::FILE* file);

// One half-sweep of `colour` over rows 1 .. h-2. With fewer than 2 threads or
// fewer than kRelaxMinRowsPerThread rows a thread, one relax_band on the
// calling thread; otherwise thread d updates rows max(1, d b) .. (d+1) b - 1
// (b = h / threads; the last thread up to h - 2).
void relax_inner_rows(int32_t w, int32_t h, int32_t wrap, float scale, int64_t index, float* u, const float* f,
                      int32_t threads, int32_t colour);

// Thread body: relax_band over the band its RelaxBandArgs describe. Returns null.
void* relax_band_thread(void* args);

// One half-sweep of `colour` over rows 1 .. rows-2 of a band that starts at
// cell index (rows and colour counted from the band's first row).
void relax_band(int32_t w, int32_t rows, int32_t wrap, float scale, int64_t index, float* u, const float* f,
                int32_t colour);

} // namespace tv
