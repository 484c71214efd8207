// Multigrid Poisson solver of the Details Enhancer's Light mode: rebuilds the
// compressed log luminance u from the divergence f of the attenuated
// gradients by V-cycles over a pyramid of grids, smoothing each level with the
// red-black relaxation (poisson_relax.h), and hands back exp(u).
//
// Pyramids: levels 0, 1, ... of row-major floats end to end in one array,
// level 0 the image (W = desc.iMax, H = desc.jMax). F holds the right-hand
// sides (level 0 is f; each coarser level receives the restricted residual of
// the level above), U the solution (level 0 is u; each coarser level the
// correction computed on it). Level k works on
//     sum of neighbours - n u = x_k F,
//     x_k = float(floor((H-1)(W-1) / ((h_k-1)(w_k-1))))   (64-bit integers)
//
// Level sizes, Q = levels:
//  - W and H multiples of 2^Q: every level halves the one above exactly until
//    the width is wL (the caller's coarsest level, at most Q halvings down);
//  - otherwise, with mx = W / 2^Q and my = H / 2^Q: level 1 is
//    (2^(Q-1) mx, 2^(Q-1) my), reached by an area-weighted resampling (sides
//    shrink by a factor of 2 to 3), and each further level halves it down to
//    (mx, my).
//
// V-cycle (4 cycles; 1 with passMode 1, which starts from the caller's
// solution): on the way down each level but the coarsest is relaxed 3
// iterations, its residual r = F + (n u - sum) (1 / x_k) is formed in double
// (the four corners always with their two in-grid neighbours) and restricted
// into F of the level below (2 x 2 means, or the area weights for the first
// step), whose U is cleared; the coarsest level is never relaxed and stays
// zero; on the way up each level adds the prolongated correction of the level
// below (a copy into 2 x 2 blocks, or 2-3 cell blocks for the first step) and
// is relaxed 2 iterations.
//
// Threads: nbProc (0 out of core), one team started and joined by the call:
// the relaxation bands the inner rows of levels above 1200 cells; the
// residual, restriction and prolongation passes split rows by the engine's
// floor. Every value is the same for every thread count, and out of core
// gives the same bits as in memory.
//
// Progress: through the relaxation of level 0 only: base 0.4, step 0.04 with
// passMode 1 and 0.01 otherwise; the base advances 6 steps after the
// descent's level 0 and 4 after the ascent's (0.40 .. 0.79 over four cycles).
//
// Memory (useTempFiles 0):
//  - passMode 1: U at base (its level 0 the starting solution), F at base +
//    rhsOffset bytes; the result goes to level 0 of F;
//  - otherwise: F at base, U allocated by the solver; the result goes to
//    level 0 of F (base).
// Either way the coarser levels of the caller's pyramids are overwritten.
//
// Out of core (useTempFiles non-zero): U is the pyramid at base (level 0 kept
// with passMode 1, cleared otherwise); F lives in rhsFile, level k at byte 4 x
// its start, and the solver writes the restricted levels into it. rhsFile
// belongs to the solver from the call on: it is closed on every path. The
// result is left in level 0 of base and written to tempPath1, which is
// replaced by a file created exclusively with mode 0600 and kept only on
// success. No other file is made: the residual is restricted row by row.
//
// Returns jMax on success; -2 levels below 1 (nothing done); -1 a bad
// argument (null base or params, W or H below 2^(Q+1), a coarsest size that no
// exact halving reaches, a pyramid length or right-hand-side offset that
// cannot hold the levels, no rhsFile out of core), a failed seek or a file
// that cannot be created; -2 a short read or write; -4 out of memory (nothing
// written).
#pragma once

#include "tonemap/poisson_relax.h"

#include "imageio/imageio.h"

#include <cstdint>
#include <cstdio>

namespace tv {

int32_t solve_poisson_multigrid(int32_t wL,                // coarsest width (W, H multiples of 2^Q only)
                                int32_t hL,                // coarsest height (same condition)
                                uint64_t pyramidLength,    // floats in a pyramid (same condition)
                                int64_t rhsOffset,         // bytes from base to F (passMode 1, in memory)
                                int32_t levels,            // Q, levels below level 0
                                const MethodParams* params, // word 15 IsPano360: enhancer_wrap_mode
                                ImageDesc desc,            // iMax, jMax
                                optimParam opt,            // nbProc, useTempFiles, tempPath1, passMode, photo
                                std::FILE* rhsFile,        // out of core: F; owned by the solver
                                progress_callback progress, // null: no reports
                                float* base);

} // namespace tv
