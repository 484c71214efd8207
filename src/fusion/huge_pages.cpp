#include "fusion/huge_pages.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

namespace tv {

namespace {

// Below this a buffer gains nothing: it cannot hold a whole aligned huge
// page with room to spare.
constexpr size_t kHugePage = size_t{2} << 20;

} // namespace

void advise_huge_pages(void* block, size_t bytes)
{
    if (block == nullptr || bytes < 2 * kHugePage)
        return;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~uintptr_t{kHugePage - 1};
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

ByteVector huge_zeroed_bytes(size_t bytes)
{
    ByteVector v;
    v.reserve(bytes);
    advise_huge_pages(v.data(), bytes);
    v.resize(bytes);
    return v;
}

ByteVector huge_copy(const ByteVector& from, size_t bytes)
{
    ByteVector v;
    bytes = std::min(bytes, from.size());
    v.reserve(bytes);
    advise_huge_pages(v.data(), bytes);
    v.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(bytes));
    return v;
}

} // namespace tv
