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
// zeroed: the block is filled with 0, in bands on up to `threads` threads
// (the fill is the block's first touch: on one thread it took 0.2-0.3 s of
// a 24-megapixel solve's workspace on 4 cores).
Scratch<float> solver_vector(size_t count, bool zeroed, int32_t threads = 1);

// large_byte_block and copy_in_bands (the imaging core) serve the image-sized
// work blocks.

} // namespace tv
