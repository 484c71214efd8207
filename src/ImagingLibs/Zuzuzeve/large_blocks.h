// Large blocks: image-sized results and scratch whose first touch is itself
// the cost. On the shared test machine (a virtual machine) a fault on a fresh
// 4 kB page costs 15-20 us, so first touching a 96 MB buffer on one thread
// takes 0.35-0.5 s: more than the merge that writes it. The blocks here are
// aligned to 2 MB and advised as huge pages (one fault every 2 MB instead of
// every 4 kB: the same 96 MB in a few milliseconds), and the fills and copies
// run in bands on several threads so that whatever faults remain are taken
// side by side. The advice changes no byte; where the system refuses it,
// nothing changes at all.
#pragma once

#include "ImagingLibs/Zuzuzeve/engine_services.h"
#include "ImagingLibs/Zuzuzeve/scratch.h"

#include <cstddef>
#include <cstdint>

namespace tv {

// Asks for huge pages over the 2 MB-aligned inside of a block.
void advise_huge_pages(void* block, size_t bytes);

// A block of `bytes` bytes for scratch_alloc's Scratch (freed by free()):
// from 4 MB on aligned to 2 MB and advised as huge pages, below that a plain
// malloc. zeroed: filled with 0 in bands on up to `threads` threads (a fresh
// block whose every byte is written anyway is best left unzeroed: its first
// writer takes the faults). Null when out of memory.
Scratch<unsigned char> large_byte_block(size_t bytes, bool zeroed, int32_t threads = 1);

// large_byte_block for `count` elements of T.
template <class T>
Scratch<T> large_block(size_t count, bool zeroed, int32_t threads = 1)
{
    if (count > SIZE_MAX / sizeof(T))
        return Scratch<T>();
    Scratch<unsigned char> block = large_byte_block((count == 0 ? 1 : count) * sizeof(T), zeroed, threads);
    return Scratch<T>(reinterpret_cast<T*>(block.release()));
}

// memcpy in bands on up to `threads` threads (the engine's floor, counting
// 4 bytes as a pixel); the two blocks must not overlap.
void copy_in_bands(int32_t threads, void* to, const void* from, size_t bytes);

// memset in bands likewise.
void fill_in_bands(int32_t threads, void* to, unsigned char value, size_t bytes);

// `bytes` zero bytes (throws std::bad_alloc as a vector does), advised
// before they are first touched.
ByteVector huge_zeroed_bytes(size_t bytes);

// A copy of the first `bytes` bytes of `from`, advised likewise.
ByteVector huge_copy(const ByteVector& from, size_t bytes);

// A copy of `bytes` bytes at `from`, advised likewise, copied in bands on up
// to `threads` threads after the vector's own zero fill.
ByteVector huge_copy_of(const unsigned char* from, size_t bytes, int32_t threads);

} // namespace tv
