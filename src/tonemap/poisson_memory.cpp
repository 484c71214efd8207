#include "tonemap/poisson_memory.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tv {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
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

void copy_in_bands(int32_t threads, void* to, const void* from, size_t bytes)
{
    in_bands(threads, bytes, [&](size_t at, size_t n) {
        std::memcpy(static_cast<unsigned char*>(to) + at, static_cast<const unsigned char*>(from) + at, n);
    });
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
        in_bands(threads, bytes, [p](size_t at, size_t n) { std::memset(p + at, 0, n); });
    return Scratch<unsigned char>(p);
}

Scratch<float> solver_vector(size_t count, bool zeroed)
{
    if (count > std::numeric_limits<size_t>::max() / sizeof(float))
        return Scratch<float>();
    Scratch<unsigned char> block = large_byte_block((count == 0 ? 1 : count) * sizeof(float), zeroed);
    return Scratch<float>(reinterpret_cast<float*>(block.release()));
}

} // namespace tv
