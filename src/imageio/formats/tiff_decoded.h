// Decoded TIFF image data through libtiff, for every reader that takes it
// from there: TIFF photos (photo_rows.h) and LinearRaw DNGs through our own
// layer (dng_lib.h). Internal to imageio.
//
// libtiff (4.5) may answer a strip, tile or row as whole without having
// written all of it, and say nothing: its Deflate codec decodes a whole strip
// or tile with libdeflate, which stops at the first match that does not fit
// when the stream runs past its block, and libtiff takes that as success
// (odd writers leave more data in a last strip than it needs). The bytes of
// that match and after it keep whatever the block held: 65 of the first
// 1536-byte tile of a 20 x 18 16-bit file of four 16 x 16 tiles, another
// picture at every decode. Nothing libtiff returns tells such a block from a
// whole one, so a block is zeroed before it is decoded into: what the
// decoder did not write is black, the same at every read. What can be told,
// an answer shorter than was asked or a failed decode, is a failed read; a
// reader whose handlers hear libtiff report lost data (photo_rows.cpp) counts
// that too.
//
// Uncompressed data alone are not zeroed first: libtiff copies each block of
// them whole or fails the read. Zeroing each row of 5 uncompressed
// 24-megapixel 16-bit photos read into the stack made them some 7 % slower
// (bench_photo_stack_bench); for a compressed block the fill is small beside
// its decoding.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct tiff TIFF;

namespace tv {

enum class TiffBlock { Strip, Tile };

// The first `bytes` decoded bytes of strip or tile `index` of libtiff's
// current directory, whose data are coded by `compression` (its TIFF code),
// into `into`, which is zeroed first. True when libtiff answered all
// `bytes`.
bool tiff_decode_block(TIFF* tif, uint16_t compression, TiffBlock kind, uint32_t index, void* into, size_t bytes);

// Row `row` of plane `plane` (0 for contiguous samples) into `into`, whose
// `bytes` bytes (at least the scanline size) are zeroed first. True when
// libtiff read it.
bool tiff_decode_row(TIFF* tif, uint16_t compression, uint32_t row, uint16_t plane, void* into, size_t bytes);

} // namespace tv
