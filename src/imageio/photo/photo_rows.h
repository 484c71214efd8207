// Private to the photo decoders: a decoded photo arrives as rows in its
// source layout (8 or 16 bits, an extra channel first or last, padded
// pixels) from a row source, and each row is written into its destination as
// packed RGB or grey at the destination's depth. The TIFF, JPEG and PSD
// sources read one row at a time, so an upright photo never exists twice in
// memory.
#pragma once

#include "imageio/formats/bitmap_rep.h"
#include "imageio/photo/photo.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tv {

// Memory for decoded image data is held as the data decodes, not as the
// header declares. The size bound (tiff_data_bound.h) lets a file's bytes
// stand for their codec's greatest expansion, whatever they hold: a 1.5 MB
// LZW TIFF whose one-row strips are random bytes, declaring 19100 x 60000
// pixels, had 3.44 GB zero-filled for its rows (26 s on the loaded test
// machine) before its first strip was found to be junk. So a block of rows,
// or a tile, is first held for a small part of it and grows as what it holds
// decodes, by decoded_bytes_to_hold: a file is held to at most
// kDecodedGrowth times what it has shown it decodes to, and junk is refused
// at its first strip having cost a few megabytes (that file: 10 MB at the
// process's peak, 0.1 s).
inline constexpr size_t kFirstDecodedHold = size_t{1} << 20;
inline constexpr size_t kDecodedGrowth = 32;

// The bytes to hold for a block that will take `whole` bytes of decoded
// data once `decoded` bytes of it have decoded (the block held so far is
// full; 0 to start). The holds run up to the whole through share = whole /
// kDecodedGrowth (rounded up), each kDecodedGrowth times the one before:
// ..., share / kDecodedGrowth, share, whole, starting from the first of them
// that is at least kFirstDecodedHold (so below 32 MB; kFirstDecodedHold or
// the whole, whichever is smaller, when share is no larger). A photo of
// more than 32 MB that decodes whole is so held two or three times, copying
// 3.2 % of itself on the way (24 megapixels of RGB: 2.25 MB, then the whole;
// 400 megapixels: 1.17 MB, 37.5 MB, the whole), a smaller one at most 1 MB,
// where every step by kDecodedGrowth alone would have copied up to the
// whole once more.
size_t decoded_bytes_to_hold(size_t decoded, size_t whole);

// One source row.
struct RowLayout {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 8;        // 8 or 16 (machine order)
    int32_t pixelStride = 3; // samples from one pixel to the next
    int32_t first = 0;       // samples skipped at the start of a pixel (an extra channel first)
    int32_t samples = 3;     // colour samples written out: 3 or 1
    bool spreadGrey = false; // one grey sample a pixel, written out as three (samples is 3)
    size_t rowBytes() const { return static_cast<size_t>(width) * pixelStride * (bits / 8); }
    // Rows that are already what a destination of `outBits` wants.
    bool packedAs(int32_t outBits) const
    {
        return bits == outBits && first == 0 && pixelStride == samples && !spreadGrey;
    }
};

// The layout of a bitmap representation by the decoding rule: an extra
// channel is announced by the alpha information or by pixels wider than
// their samples; it counts in the samples (unless they are 2 or 4 already)
// and comes first unless the alpha information says last. 3 or 4 samples
// give RGB, 1 or 2 grey. isJpeg takes the pixel stride from the bits per
// pixel. Nothing for a depth other than 8 or 16, a sample count the rule
// cannot map, or rows and pixels that do not fit the bytes.
std::optional<RowLayout> bitmap_row_layout(const BitmapRep& rep, bool isJpeg);

// Writes one source row as `outBits`-bit samples: 16 to 8 keeps the high
// byte, 8 to 16 multiplies by 257.
void convert_row(const RowLayout& layout, const uint8_t* src, int32_t outBits, uint8_t* dst);

class RowSource {
public:
    virtual ~RowSource() = default;
    RowSource() = default;
    RowSource(const RowSource&) = delete;
    RowSource& operator=(const RowSource&) = delete;

    const RowLayout& layout() const { return layout_; }
    // The ICC profile the file carries, empty when none; complete once the
    // source is open.
    const std::vector<uint8_t>& iccProfile() const { return icc_; }
    // The next row, top first: written into buffer (layout().rowBytes()
    // bytes) or a pointer to the source's own storage. Null on a read
    // failure.
    virtual const uint8_t* next(uint8_t* buffer) = 0;
    // Grey rows come out as RGB, each grey sample written three times. The
    // decoders apply it to every source they deliver (photo_decode.cpp),
    // whatever its format: the one place where a photo of one sample a
    // pixel becomes the three the merge, the alignment and the fusion take.
    void spreadGrey()
    {
        if (layout_.samples == 1) {
            layout_.samples = 3;
            layout_.spreadGrey = true;
        }
    }

protected:
    RowLayout layout_;
    std::vector<uint8_t> icc_;
};

// Rows of a whole bitmap already in memory (RAW previews and developed
// photos).
class BitmapRowSource : public RowSource {
public:
    BitmapRowSource(std::unique_ptr<BitmapRep> rep, const RowLayout& layout);
    const uint8_t* next(uint8_t* buffer) override;

private:
    std::unique_ptr<BitmapRep> rep_;
    int32_t row_ = 0;
};

// Opens a source; null with *code set (-1 cannot open, -2 unsupported
// layout, -3 damaged data, -4 out of memory). JPEG: RGB or grey (CMYK is
// refused rather than read as RGB), with the ICC profile of its APP2 chunks.
// TIFF: RGB or grey of 8 or 16 unsigned bits, with at most one extra channel
// (alpha, associated or not), contiguous or planar, in strips or tiles.
// Every source gives grey rows as the file stores them, one sample a pixel;
// the decoders spread them (RowSource::spreadGrey). Strips are read a row
// at a time (planar ones through a handle for each plane), tiles a band at
// a time, each tile held as decoded_bytes_to_hold has it; nothing is read
// before the first row is asked for. Each row or tile of compressed data is
// zeroed before libtiff decodes into it (tiff_decoded.h): what libtiff
// answers whole but did not write is black, the same at every decode; what
// it says it lost (an error, or a warning of lost data) is -3 at that row.
//
// A TIFF's directory may declare far more rows than its file holds (a
// damaged or hostile file of a few kilobytes declaring 65535 x 65535 pixels
// would have 12.9 GB reserved for them). Before anything is reserved for
// the photo, its declared image data is held to what the file can hold
// (tiff_data_fits_file, tiff_data_bound.h): -3 beyond its codec's greatest
// expansion of the bytes of the file its strips or tiles lie in (each byte
// counted once), -2 for a codec without a bound of its own. The JPEG strips
// or tiles of a JPEG-compressed TIFF are each walked the same way as a JPEG
// file is, before libtiff decodes any (tiff_jpeg_strips_hold): -3 beyond
// the bound, for a broken progression or for a frame that does not cover
// its strip's or tile's part of the photo, kJpegTooManyScans for more scans
// than are read.
// A JPEG's frame is held to its image data the same way, from the file or
// the bytes in memory, before libjpeg or the source reserves anything
// (jpeg_declared_size_fits: -3 beyond the Huffman bound of a bit a block,
// -2 arithmetic coding beyond 65536 samples a byte).
// minSide > 0 decodes the JPEG file reduced, at the smallest of the
// library's scales n/8 whose shorter side has at least minSide pixels (in
// full when none has).
std::unique_ptr<RowSource> open_jpeg_file_rows(const std::string& path, int* code, int32_t minSide = 0);
std::unique_ptr<RowSource> open_jpeg_memory_rows(std::vector<uint8_t> data, int* code);
std::unique_ptr<RowSource> open_tiff_rows(const std::string& path, int* code);
// PSD and PSB: RGB of 8 or 16 bits (alpha and spot channels are not read),
// through PsdRows (psd_reader.h), which reads the row byte counts as it
// opens and decodes each row from the three planes as it is asked for; no
// profile (the description carries it). -1 when the file cannot be
// described, -4 out of memory, -3 for every other refusal (a 32-bit
// document among them), as the reader of whole bitmaps answered.
std::unique_ptr<RowSource> open_psd_rows(const std::string& path, int* code);
// open_tiff_rows's bound of the declared size alone (tiff_data_fits_file),
// nothing reserved: 1, -3, -2, or -1 when libtiff cannot open the file.
int tiff_declared_size_holds(const std::string& path);
// A bitmap through its layout rule; null (-2) when the rule refuses it.
std::unique_ptr<RowSource> bitmap_rows(std::unique_ptr<BitmapRep> rep, bool isJpeg, int* code);

// The bitmap through its layout rule as packed 8-bit samples, its profile
// kept; nothing when the rule refuses it.
std::optional<PhotoImage> reduce_bitmap_to_8bit(const BitmapRep& rep, bool isJpeg);

} // namespace tv
