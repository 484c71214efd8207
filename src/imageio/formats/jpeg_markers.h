// A JPEG's structure from its bytes alone, without decoding: the markers are
// walked from the start (segments skipped by their lengths, so an embedded
// thumbnail in APP1 is stepped over whole), the frame header is read, and
// each scan's entropy-coded data is followed up to the marker that ends it.
// Bytes after the photo's end-of-image marker (a second image, a maker's
// trailer) are not read. One walk answers two questions: does the image data
// reach its end, and can it hold the size its frame declares and the passes
// its scans ask for. Nothing is shared between calls; no library call is
// made.
//
// The declared size. A frame header may declare far more pixels than its
// file holds: a damaged or hostile file of a few kilobytes declaring 65500 x
// 65500 would have 12.9 GB reserved for its pixels and, when progressive or
// in several scans, as much again for the coefficients libjpeg keeps for the
// whole image, allocated and zeroed in jpeg_start_decompress. Every decoder
// holds the declared size to the image data before either:
//  - Huffman coding (baseline, extended sequential, progressive): every 8 x 8
//    block of a component is coded in the component's first DC scan with at
//    least one bit, the shortest Huffman code. A DC scan is any scan of a
//    sequential frame, and in a progressive frame one of coefficient 0 that
//    is not a refinement (Ss = 0, Ah = 0); AC scans give no bound, since a
//    run of end-of-block codes covers 32767 blocks in two bytes. So for each
//    scan, the blocks of the components it is the first DC scan of, summed,
//    may be at most 8 for each byte of the scan's data, plus 8 blocks (one
//    byte) of slack. The bytes are counted in the file's favour: every byte
//    from the end of the scan header to the marker that ends the data,
//    stuffed zeros, restart markers and fill bytes included. A component of
//    sampling h x v in a frame of W x H whose largest factors are hmax x
//    vmax has ceil(ceil(W h / hmax) / 8) x ceil(ceil(H v / vmax) / 8)
//    blocks (libjpeg's width_in_blocks x height_in_blocks). A file beyond
//    the bound, or with a component that has no DC scan, is damaged (-3).
//    What a decode reserves is then tied to the file: at most 1024 bytes of
//    coefficients and 1536 bytes of 8-bit RGB for each byte of it. A photo
//    never comes near the bound except a flat field in a progressive file,
//    whose DC scan takes one bit a block and sits on it exactly.
//  - Arithmetic coding (SOF9, SOF10): an adaptive coder codes a flat field in
//    next to nothing, so no such bound exists: the decoded samples (W x H x
//    components) are held to 65536 times the bytes of the file, as the TIFF
//    codecs without a bound are, and beyond that the file is refused as a
//    layout the program cannot read (-2) rather than called damaged.
//  - The frames libjpeg does not decode (lossless, hierarchical): -2.
//
// The scans. A progressive frame, or a sequential one whose components come
// in scans of their own, is decoded scan by scan, and every scan is one more
// pass over every block of its components, however few its bytes: an AC
// scan of a flat field codes 32767 blocks in two bytes. Repeated, such a
// scan kept the listing of a 132 KB file (a flat 4000 x 4000 grey field, its
// last scan some 2230 times over) busy for 23 s, and of a 726 KB one (8000 x
// 8000, some 5000 times) for 196 s (bench/declared_size_bench). So a frame
// may have at most kMaxJpegScans scans; a frame of more is refused for them
// (kJpegTooManyScans): it is no damage, only more than the program reads. A
// frame whose first scan is sequential and holds every component is decoded
// from that scan alone (libjpeg refuses a second), so only frames of several
// scans are read to their end.
//
// The progression. A scan of a progressive frame that breaks the
// progression (a refinement out of sequence, as any repeated scan is; an AC
// scan before its component's DC scan) is damage (-3), found here by
// libjpeg's own rules before anything is decoded. libjpeg only warns of it
// and goes on, each later scan one more pass: the decoders of photos stop
// at that warning too (jpeg_io.h, jpeg_count_damage), but libtiff's JPEG
// codec gives no way to, so the JPEG strips and tiles of a TIFF are walked
// before libtiff decodes any (tiff_jpeg_strips_hold, tiff_data_bound.h): a
// 272 KB 8192 x 8192 grey strip whose last scan was repeated to 96 scans
// took 3 to 11.3 s to be refused, the same JPEG as a file of its own 0.11 s;
// walked first, 12 ms (bench/declared_size_bench).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct jpeg_decompress_struct; // jpeglib.h

namespace tv {

// The bytes of one JPEG: the file at path, or else size bytes at data (held
// by the caller for the call), or else size bytes from offset of an open
// file (a TIFF's strip or tile; the file is left wherever the walk stopped).
// A strip or tile is walked for its scans alone: its data is held to the
// TIFF's size by the TIFF's own bound (tiff_data_fits_file), so a frame of
// one sequential scan is answered at its scan header, unread.
struct JpegBytes {
    const char* path = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    FILE* file = nullptr;
    uint64_t offset = 0;
};

// The frame a JPEG must have to be the block of an image it stands for (a
// DNG's tile or strip): that many components, and sides from the part of
// the image the block covers (an edge block's may be cut) up to the
// block's own. A frame of other components or sides is not the block: its
// decoder would read samples the frame does not hold, or leave part of the
// block unwritten.
struct JpegFrameBounds {
    int components = 0;
    uint32_t minWidth = 0, minHeight = 0;
    uint32_t maxWidth = 0, maxHeight = 0;
};

// The most scans a JPEG frame may have (above). Encoders write one scan
// (baseline), or about ten for a progressive colour photo (libjpeg's
// progression: 10, 6 for grey); a hundred is ten times that, and libtiff
// stops a JPEG strip at its 100th scan too. What it lets a file ask for:
// a progression of 100 scans that holds (one coefficient at a time, refined
// bit by bit) over a flat 8000 x 8000 grey field lists in 2.6 s, against
// 0.8-1.1 s for libjpeg's 6 scans of the same field (measured).
inline constexpr int kMaxJpegScans = 100;

// The refusal of a frame of more than kMaxJpegScans scans: apart from the
// decode codes (photo.h, memory_room.h) and from -10, a damaged marker
// sequence to the metadata readers.
inline constexpr int32_t kJpegTooManyScans = -11;

// 1 when the image data can hold the size the frame declares, has at most
// kMaxJpegScans scans and keeps its progression (above); -1 the file cannot
// be opened; -2 arithmetic coding beyond its bound, or a frame libjpeg does
// not decode; -3 beyond the Huffman bound, a broken progression, a component
// without a DC scan, no frame or scan, or a frame or scan header that
// contradicts itself; kJpegTooManyScans more scans than kMaxJpegScans
// (whichever of a broken progression and the limit comes first).
// `header`, when given, has read the header of the same bytes
// (jpeg_read_header): the frame the walk found must be the one the library
// read (sides, coding, components and their sampling), else -3, so that the
// bound speaks of what the library will decode. Reading stops as soon as the
// answer is known: for a baseline photo, an eighth of a byte a block into
// its scan; a photo in several scans is read to its end-of-image marker, as
// its decode reads it.
int32_t jpeg_declared_size_fits(const JpegBytes& bytes, const jpeg_decompress_struct* header = nullptr);
// The same, and -3 also when the frame is not within `frame`.
int32_t jpeg_declared_size_fits(const JpegBytes& bytes, const JpegFrameBounds& frame);

// True when the JPEG file's image data reaches the end-of-image marker of the
// photo itself. A file that ends early (an interrupted copy, the commonest
// damage) is found in the time of reading it; corrupt data inside only the
// decode finds. False also when the file cannot be opened.
bool jpeg_file_reaches_end(const char* path);

} // namespace tv
