// Large blocks: image-sized results and scratch whose first touch is itself
// the cost. On the shared test machine (a virtual machine) a fault on a fresh
// 4 kB page costs 15-20 us when the machine is quiet, so first touching a
// 96 MB buffer on one thread takes 0.35-0.5 s: more than the merge that
// writes it; under load it costs ten times that, and more threads do not take
// the faults faster. Memory the process has touched before costs nothing of
// the kind (first touch of 192 MB: 2.3-5 s on a loaded machine; touching it
// again: 40-55 ms). So:
//  - the blocks are aligned to 2 MB and advised as huge pages (one fault
//    every 2 MB instead of every 4 kB: about half the cost);
//  - a freed large block is kept and handed out again to the next request
//    it fits (at most twice the size asked for), so a pipeline that runs
//    again, or a stage after one that freed its scratch, finds its memory
//    touched already. Kept blocks are let go before any new block is made,
//    so the process never holds more than it would without them at that
//    point; release_large_blocks() lets them go at once (a program calls it
//    when it is idle);
//  - the fills and copies run in bands on several threads.
// The advice changes no byte; where the system refuses it, nothing changes
// at all.
#pragma once

#include "ImagingLibs/Zuzuzeve/engine_services.h"
#include "ImagingLibs/Zuzuzeve/scratch.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tv {

// Asks for huge pages over the 2 MB-aligned inside of a block, as far as
// the system has them free now. A huge page asked for where the system has
// no free 2 MB block makes the first touch wait while the system gathers
// one (compaction, with the usual policy that obliges advised memory);
// where it has them, the touch just takes them. So the advice covers at
// most the free 2 MB blocks the system lists (/proc/buddyinfo), less a
// reserve of 16 for the rest of the machine; the remainder of the block
// stays on plain pages. When the system gives huge pages to all memory
// without advice (policy "always"), whatever it has free without waiting,
// nothing is advised; where the lists cannot be read, the whole block is.
void advise_huge_pages(void* block, size_t bytes);

// Opens what advise_huge_pages reads of the system (the huge-page policy,
// the free blocks) and keeps it open: for a process that is about to lose
// the right to open files (the RAW reader), so that its advice stays what
// it is elsewhere.
void keep_huge_page_facts_open();

// The free blocks of 2 MB or more, counted in 2 MB blocks, in the text of
// /proc/buddyinfo (per zone, the free blocks of each order, order k being
// 2^k pages of `pageBytes`); nothing when the text is not such a list.
std::optional<size_t> free_huge_page_blocks(std::string_view buddyinfo, size_t pageBytes);

// How many of `wanted` huge pages to advise when the system has `free` free
// 2 MB blocks (nothing: unknown).
size_t huge_pages_to_advise(size_t wanted, std::optional<size_t> free);

// A block of `bytes` bytes for scratch_alloc's Scratch: from 4 MB on a kept
// block that fits or a new one aligned to 2 MB and advised as huge pages,
// below that a plain malloc. Not zeroed, its bytes are whatever they were
// (a block whose every byte is written anyway is best left so); zeroed:
// filled with 0 in bands on up to `threads` threads. Null when out of memory.
// Thread-safe.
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

// Frees every kept block, and from then on counts only the blocks in use now
// as the most the process has held. Returns the bytes let go.
size_t release_large_blocks();

// Bytes of the kept blocks that are not in use (for tests).
size_t kept_large_block_bytes();

// memcpy in bands on up to `threads` threads (the engine's floor, counting
// 4 bytes as a pixel); the two blocks must not overlap.
void copy_in_bands(int32_t threads, void* to, const void* from, size_t bytes);

// memset in bands likewise.
void fill_in_bands(int32_t threads, void* to, unsigned char value, size_t bytes);

// `bytes` zero bytes (throws std::bad_alloc as a vector does), advised
// before they are first touched. With more than one thread their pages are
// first made present in bands on up to `threads` threads (the faults and the
// system's clearing of fresh pages are the cost of a first touch); the
// vector's own zero fill then finds them present.
ByteVector huge_zeroed_bytes(size_t bytes, int32_t threads = 1);

// Shortens v to `bytes` (when shorter than its size) in place and gives the
// whole pages of its storage past them back to the system: a work block
// handed on as the result at its start then holds the result's memory only.
void shorten_giving_back(ByteVector& v, size_t bytes);

// A copy of the first `bytes` bytes of `from`, advised likewise.
ByteVector huge_copy(const ByteVector& from, size_t bytes);

// A copy of `bytes` bytes at `from`, advised likewise (one thread, no zero
// fill before it).
ByteVector huge_copy(const unsigned char* from, size_t bytes);

// A copy of `bytes` bytes at `from`, advised likewise, copied in bands on up
// to `threads` threads after the vector's own zero fill.
ByteVector huge_copy_of(const unsigned char* from, size_t bytes, int32_t threads);

} // namespace tv
