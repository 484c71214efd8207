// The size bound of image data in TIFF directories, shared by every reader
// of such data: TIFF photos (photo_rows.h), LinearRaw DNGs through our own
// layer (dng_lib.h) and DNGs that LibRaw decodes (zq_libraw.h). Internal to
// imageio.
//
// A directory may declare far more rows than its file holds: a damaged or
// hostile file of a few kilobytes declaring 65535 x 65535 pixels would have
// 12.9 GB reserved for them. Before anything is reserved, the decoded size
// of every strip or tile, summed, is held to the bytes of the file their
// data lies in (each byte counted once however many strips or tiles point
// at it, none past the file's end) times the greatest expansion of the
// codec (tiff_codec_expansion):
//  - 1 uncompressed, so data shorter than its rows is refused at once (as
//    are strips that share their bytes);
//  - 64 for PackBits (two bytes give a run of at most 128);
//  - 1032 for Deflate (zlib's own limit: a 258-byte match from two one-bit
//    codes);
//  - 1024 for JPEG (at least two bits, the shortest DC and end-of-block
//    codes, for each 8 x 8 block: 256 for grey, 512 with 4:2:0, 614 with the
//    largest sampling a scan allows). A DNG's raw data under the same code
//    are lossless JPEG, held to their own bound (dng_raw_data_fits);
//  - 3641 for LZW (a code of at least 9 bits stands for at most 4096 bytes,
//    the size of its table);
//  - 16384 for LZMA (zeros through xz -9e: 6869:1) and 65536 for Zstandard
//    (zeros through zstd -19: 32530:1; a sequence of its longest match needs
//    16 bits).
// A file beyond its codec's bound is damaged (-3). Codecs whose ratio has no
// such bound (WebP and LERC code a flat field in next to nothing) are held
// to kUnboundedCodecExpansion (file_util.h) too; beyond it they are refused
// as a layout the program cannot read (-2) rather than called damaged. A
// legitimate photo never comes near these bounds: a flat 400-megapixel
// field compresses 537:1 with LZW.
#pragma once

#include <cstdint>
#include <vector>

typedef struct tiff TIFF;

namespace tv {

// The most bytes one byte of the codec's data decodes to (by its TIFF
// compression code), or 0 when the codec has no such bound.
uint64_t tiff_codec_expansion(uint16_t compression);

// Where a strip or tile says its data lies.
struct FileBlock {
    uint64_t offset = 0;
    uint64_t bytes = 0;
};

// The bytes of a file of fileSize bytes that the blocks lie in, each byte
// counted once however many blocks claim it, none at or past the end of the
// file. Reorders the blocks.
uint64_t bytes_held(std::vector<FileBlock>& blocks, uint64_t fileSize);

// 1 when `declared` decoded bytes coded by `compression` can come from
// `held` bytes of the file; else -3 (damaged), or -2 for a codec without a
// bound of its own.
int tiff_data_fits(uint64_t declared, uint64_t held, uint16_t compression);

// A DNG's raw data, `declared` decoded bytes holding `samples` samples,
// coded by `compression`, from `held` bytes of the file: as tiff_data_fits,
// except that under the JPEG code the data are lossless JPEG, which spends
// at least one bit on every sample (each sample's difference has a Huffman
// code of its own, a bit long at the shortest): 16:1 for 16-bit samples,
// where JPEG's 1024:1 let a 0.9 MB DNG of random bytes declare 20000 x
// 20000 samples.
int dng_raw_data_fits(uint64_t declared, uint64_t samples, uint64_t held, uint16_t compression);

// The bound for libtiff's current directory: its strips or tiles (of every
// plane), the decoded size libtiff gives them, the blocks its offset and
// byte-count arrays place. As tiff_data_fits, with -3 for a directory
// without strips or tiles or a size beyond 64 bits, and -4 when memory is
// short.
int tiff_data_fits_file(TIFF* tif, uint16_t compression, int64_t fileSize);

// The JPEG streams of libtiff's current directory (compression 7; any other
// compression gives 1 at once), each strip or tile walked from the file at
// path by jpeg_declared_size_fits (jpeg_markers.h) before libtiff decodes
// any: its size held to its data, its scans counted, its progression
// followed, and its frame held to the part of the image the strip or tile
// stands for, up to the block's own sides (JpegFrameBounds, as the lossy
// tiles of a DNG are). libtiff decodes a smaller frame with a mere warning
// and leaves the rest of its block unwritten; its JPEG codec decodes a
// progressive strip whole, every scan of it, before the first row comes
// back, and goes on past a scan that breaks the progression with a mere
// warning. 1 when every strip holds; else the first refusal (-3 damaged,
// kJpegTooManyScans, -2), or -1 when the file cannot be opened. A strip of
// one sequential scan is read to its scan header, a progressive one to its
// end: walking a 24-megapixel TIFF of 250 baseline strips (15 MB) so costs a
// few hundred bytes a strip.
int tiff_jpeg_strips_hold(TIFF* tif, uint16_t compression, const char* path);

} // namespace tv
