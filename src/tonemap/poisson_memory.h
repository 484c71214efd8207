// Large scratch blocks of the solvers and the Details Enhancer. Private to
// the tone-mapping library.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstddef>
#include <cstdint>

namespace tv {

// scratch_alloc for the solvers' image-sized vectors: blocks of 4 MB or more
// are aligned to 2 MB and advised as huge pages, so that first touching them
// takes a page fault every 2 MB instead of every 4 kB. On the shared test
// machine (a virtual machine) a 4 kB fault costs about 20 us: first touching
// the four 96 MB vectors of a 24-megapixel conjugate-gradient solve took
// 1.6 s of its 2.6 s; with huge pages it takes a few milliseconds. Where the
// kernel gives huge pages anyway, or none, the advice changes nothing.
// zeroed: the block is filled with 0.
Scratch<float> solver_vector(size_t count, bool zeroed);

// The same for a block of bytes (image-sized work blocks). A zeroed block is
// filled in bands on up to `threads` threads, so that its first-touch page
// faults are taken side by side.
Scratch<unsigned char> large_byte_block(size_t bytes, bool zeroed, int32_t threads = 1);

// memcpy in bands on up to `threads` threads (the engine's floor, counting
// 4 bytes as a pixel); the two blocks must not overlap.
void copy_in_bands(int32_t threads, void* to, const void* from, size_t bytes);

} // namespace tv
