// Scratch memory of engine routines: malloc-style blocks owned by a
// unique_ptr, so every early return frees them. Allocation failure (or a
// count whose byte size would overflow) gives a null pointer, which the
// routine turns into -4 before it has written anything.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tv {

// Frees a scratch block; a large block (large_blocks.h) goes back to the
// blocks kept for reuse instead.
void scratch_free(void* p);

struct FreeDeleter {
    void operator()(void* p) const { scratch_free(p); }
};

template <class T>
using Scratch = std::unique_ptr<T[], FreeDeleter>;

// Uninitialised block of count elements (at least one byte is asked for, so
// an empty request is not mistaken for a failure).
template <class T>
Scratch<T> scratch_alloc(size_t count)
{
    if (count > std::numeric_limits<size_t>::max() / sizeof(T))
        return Scratch<T>();
    return Scratch<T>(static_cast<T*>(std::malloc((count == 0 ? 1 : count) * sizeof(T))));
}

// Zero-filled block of count elements.
template <class T>
Scratch<T> scratch_alloc_zeroed(size_t count)
{
    return Scratch<T>(static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T))));
}

} // namespace tv
