// The header of one lossless JPEG block of a DNG's raw data, read as
// LibRaw's decoder reads it before it decodes the block. Internal to imageio.
//
// LibRaw 0.20 decodes a DNG's lossless JPEG tiles one after another and, at
// the first whose header it does not take, stops and reports success: that
// tile and every one after it stay zero, and a frame that covers only part
// of its tile leaves the rest zero too. Zero is a sample value like any
// other, so nothing after the decode tells such a photo from a dark one;
// the headers are read first instead (ZQLibRaw::dng_blocks_decode), which
// also costs nothing for the pixels LibRaw would reserve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tv {

struct LosslessJpegFrame {
    int bits = 0;             // sample precision less the scan's point transform
    int height = 0;           // rows
    int width = 0;            // columns
    int components = 0;       // samples a column, as LibRaw counts them
    uint64_t headerBytes = 0; // from the start of the block to the coded data
    // The samples LibRaw decodes from the block.
    uint64_t samples() const { return uint64_t(height) * uint64_t(width) * uint64_t(components); }
};

// Reads up to n bytes at a file offset into buf; returns how many it read.
using ReadAt = std::function<size_t(uint64_t offset, uint8_t* buf, size_t n)>;

// The header of the block at `offset`, which holds `length` bytes: the
// start-of-image marker, then segments (a marker above 0xFF00 and a length
// of at least 2 each, at most 1024 of them) up to and including the start of
// scan, all inside the block. True when LibRaw decodes the block as lossless
// JPEG: a lossless Huffman frame (0xC3; LibRaw's DNG reader decodes no
// other frame whole) of 1 to 16 bits after the point transform, 1 to 6
// components and sides above 0, Huffman table 0 defined, and no restart
// interval of 0 (LibRaw then decodes nothing). Reads only the segments it
// needs, never outside the block.
bool read_lossless_jpeg_header(const ReadAt& read, uint64_t offset, uint64_t length, LosslessJpegFrame* out);

} // namespace tv
