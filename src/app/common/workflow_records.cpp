/*
 * Bounds the engine's processor count for its caller.
 */
#include "app/common/workflow_records.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>

namespace tv {

int32_t read_processor_count(int32_t previous)
{
    const int n = engine_processor_count();
    if (n <= 0)
        return previous;
    // Here n is at least 1; 48 gives 32.
    return std::clamp<int32_t>(n, 0, 32);
}

} // namespace tv
