// Large buffers whose pages a fusion run touches first: on 4 KB pages the
// faults of the some 600 MB a 24-megapixel run and its Fusion object
// allocate took 0.7 to 1.2 s of kernel time on the machine the engine was
// measured on, on 2 MB pages 0.05 to 0.3 s. The advice changes no byte, and
// where the system refuses it nothing changes at all.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstddef>

namespace tv {

// Asks for huge pages over the 2 MB-aligned inside of a block.
void advise_huge_pages(void* block, size_t bytes);

// `bytes` zero bytes (throws std::bad_alloc as a vector does), advised
// before they are first touched.
ByteVector huge_zeroed_bytes(size_t bytes);

// A copy of the first `bytes` bytes of `from`, advised likewise.
ByteVector huge_copy(const ByteVector& from, size_t bytes);

} // namespace tv
