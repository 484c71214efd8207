// The solvers' forms of the relaxation kernels that run their tasks on a
// solve's team. Private to the tone-mapping library.
#pragma once

#include "tonemap/poisson_relax.h"
#include "tonemap/poisson_team.h"

#include <cstdint>

namespace tv {

// Bands of the inner rows for a thread count: the count itself when each
// band gets at least kRelaxMinRowsPerThread rows, else 1.
int32_t relax_band_count(int32_t h, int32_t threads);

// The level of the pyramids U and F that a relaxation updates.
struct RelaxLevel {
    int32_t w;
    int32_t h;
    int32_t wrap;  // wrap mode (kWrapNone, kWrapCylinder, kWrapPole)
    float scale;   // level scale x
    int64_t index; // the level's first cell in U and F
    float* u;
    const float* f;
};

// relax_red_black with its bands on `runner`; arguments already checked.
void relax_iterations_on(const TaskRunner& runner, const RelaxLevel& level, int32_t threads, int32_t iterations,
                         SolveProgress progress);

} // namespace tv
