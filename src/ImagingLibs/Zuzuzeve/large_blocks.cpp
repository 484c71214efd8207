#include "ImagingLibs/Zuzuzeve/large_blocks.h"

#include "ImagingLibs/Zuzuzeve/parallel_for.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tv {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this a block gains nothing: it cannot hold a whole aligned huge page
// with room to spare.
constexpr size_t kAdviseFrom = size_t{4} << 20;
// Bands of whole 64 kB chunks.
constexpr size_t kChunk = size_t{64} << 10;

template <class F>
void in_bands(int32_t threads, size_t bytes, const F& f)
{
    const auto chunks = static_cast<int64_t>((bytes + kChunk - 1) / kChunk);
    const int32_t n = engine_thread_count(std::max(threads, 1), chunks, static_cast<int64_t>(kChunk / 4));
    parallel_for_bands(n, static_cast<int32_t>(std::min<int64_t>(chunks, INT32_MAX)), [&](int32_t first, int32_t end) {
        const size_t b = static_cast<size_t>(first) * kChunk;
        const size_t e = std::min(bytes, static_cast<size_t>(end) * kChunk);
        if (e > b)
            f(b, e - b);
    });
}

} // namespace

void advise_huge_pages(void* block, size_t bytes)
{
    if (block == nullptr || bytes < 2 * kHugePage)
        return;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~uintptr_t{kHugePage - 1};
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

Scratch<unsigned char> large_byte_block(size_t bytes, bool zeroed, int32_t threads)
{
    if (bytes > std::numeric_limits<size_t>::max() - kHugePage)
        return Scratch<unsigned char>();
    if (bytes < kAdviseFrom)
        return zeroed ? scratch_alloc_zeroed<unsigned char>(bytes) : scratch_alloc<unsigned char>(bytes);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    auto* p = static_cast<unsigned char*>(std::aligned_alloc(kHugePage, rounded));
    if (p == nullptr)
        return Scratch<unsigned char>();
    ::madvise(p, rounded, MADV_HUGEPAGE); // advice only: a refusal changes nothing
    if (zeroed)
        fill_in_bands(threads, p, 0, bytes);
    return Scratch<unsigned char>(p);
}

void copy_in_bands(int32_t threads, void* to, const void* from, size_t bytes)
{
    in_bands(threads, bytes, [&](size_t at, size_t n) {
        std::memcpy(static_cast<unsigned char*>(to) + at, static_cast<const unsigned char*>(from) + at, n);
    });
}

void fill_in_bands(int32_t threads, void* to, unsigned char value, size_t bytes)
{
    in_bands(threads, bytes, [&](size_t at, size_t n) { std::memset(static_cast<unsigned char*>(to) + at, value, n); });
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

ByteVector huge_copy_of(const unsigned char* from, size_t bytes, int32_t threads)
{
    ByteVector v = huge_zeroed_bytes(bytes);
    copy_in_bands(threads, v.data(), from, bytes);
    return v;
}

} // namespace tv
