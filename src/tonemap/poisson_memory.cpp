#include "tonemap/poisson_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace tv {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kAdviseFrom = size_t{4} << 20;

} // namespace

Scratch<float> solver_vector(size_t count, bool zeroed)
{
    if (count > std::numeric_limits<size_t>::max() / sizeof(float) - kHugePage)
        return Scratch<float>();
    const size_t bytes = (count == 0 ? 1 : count) * sizeof(float);
    if (bytes < kAdviseFrom)
        return zeroed ? scratch_alloc_zeroed<float>(count) : scratch_alloc<float>(count);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    auto* p = static_cast<float*>(std::aligned_alloc(kHugePage, rounded));
    if (p == nullptr)
        return Scratch<float>();
    ::madvise(p, rounded, MADV_HUGEPAGE); // advice only: a refusal changes nothing
    if (zeroed)
        std::memset(p, 0, bytes);
    return Scratch<float>(p);
}

} // namespace tv
