// The 13-word description of an image file shared by the JPEG, TIFF and PSD
// readers and by the writers.
#pragma once

#include <cstdint>

namespace tv {

// Callers zero-fill it before a reader runs: the TIFF reader keeps the first
// non-zero value of each word it meets, so stale words would win.
// Words 0 and 1 are width and height and word 6 the ICC profile length for
// every format. The TIFF and PSD readers keep the bit depth in word 2 and the
// sample count in word 3; the JPEG reader and the writers' output record keep
// them the other way round. The other words are per format (see each reader).
struct ImageFileInfo {
    int32_t word[13];
};
static_assert(sizeof(ImageFileInfo) == 52, "ImageFileInfo is 13 32-bit words");

} // namespace tv
