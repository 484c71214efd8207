/*
 * Forwards the solvers' vector requests unchanged to the imaging core's large_block.
 */
#include "tonemap/poisson_memory.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

namespace tv {

Scratch<float> solver_vector(size_t count, bool zeroed, int32_t threads)
{
    return large_block<float>(count, zeroed, threads);
}

} // namespace tv
