// Source photo files for the reader tests and benchmarks, written through
// libtiff, libjpeg and by hand: TIFFs of any layout libtiff writes (strips or
// tiles, contiguous or planar, grey or RGB, any codec), JPEGs of each coding
// libjpeg writes, and files whose headers declare a size their files cannot
// hold, as a damaged or hostile file arrives: a few kilobytes of image data
// under a header of tens of thousands of pixels a side. The readers must
// refuse those before they reserve what the header asks for.
#pragma once

#include "kit/scratch_dir.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvkit {

struct TiffLayout {
    int width = 0;
    int height = 0;
    int samples = 3;      // 1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha
    int bits = 8;         // 8 or 16
    int tileSide = 0;     // tiles of tileSide x tileSide (a multiple of 16); 0: strips
    bool planar = false;  // one plane a sample
    uint16_t compression = 1; // libtiff's code
    int rowsPerStrip = 8;
};

// Writes the photo of that layout whose samples, interleaved and packed
// (16-bit ones in the machine's order), are `samples`, through libtiff;
// returns its path. Edge tiles are padded with zeros.
std::string write_tiff_photo(const ScratchDir& dir, const std::string& name, const TiffLayout& layout,
                             const std::vector<uint8_t>& samples);

// Writes a TIFF of that layout in one strip whose bytes, already coded in
// the layout's compression, are `strip`; returns its path.
std::string write_tiff_strip(const ScratchDir& dir, const std::string& name, const TiffLayout& layout,
                             const std::vector<uint8_t>& strip);

// Writes a TIFF of that layout whose strips (of the layout's rows per strip)
// or tiles, plane after plane, are `blocks`, each already coded in the
// layout's compression; returns its path.
std::string write_tiff_blocks(const ScratchDir& dir, const std::string& name, const TiffLayout& layout,
                              const std::vector<std::vector<uint8_t>>& blocks);

// The coding of a JPEG by the number of its frame marker (SOFn).
inline constexpr uint16_t kJpegBaseline = 0;
inline constexpr uint16_t kJpegProgressive = 2;
inline constexpr uint16_t kJpegArithmetic = 9;

// A JPEG written by libjpeg at quality 90: `components` 1 (grey), 3 (RGB,
// stored as YCbCr 4:2:0) or 4 (CMYK), the coding by its frame marker, a restart marker
// every restartRows rows of blocks when above 0. A flat field of grey 200
// when `flat`, else a texture that differs between neighbours.
struct JpegLayout {
    int width = 0;
    int height = 0;
    int components = 3;
    uint16_t coding = kJpegBaseline;
    int restartRows = 0;
    bool flat = false;
};
std::vector<uint8_t> encode_jpeg(const JpegLayout& layout);

// A progressive grey JPEG made by hand that holds its DC scan only: a
// Huffman table whose one code, one bit long, says "no change", and
// dataBytes zero bytes of scan data, so each byte codes exactly eight 8 x 8
// blocks, the fewest bits a Huffman-coded block takes. width x height
// (frame sizes, any value) decodes to flat grey 128 when its blocks number
// 8 x dataBytes or fewer; beyond that the data ends early.
std::vector<uint8_t> dc_scan_grey_jpeg(uint16_t width, uint16_t height, size_t dataBytes);
// The same with data for every block: a legal flat grey JPEG of any size,
// whose file holds one bit a block (8.4 MB at 65500 x 65500).
std::vector<uint8_t> dc_scan_grey_jpeg(uint16_t width, uint16_t height);

// A flat grey progressive JPEG of `scans` scans (1 to 694) written by
// libjpeg, whose progression is one a decoder takes without complaint: the DC
// scan, then the AC coefficients one at a time, each sent at a precision of
// 10 bits below its own and refined a bit a scan (the finest steps libjpeg
// writes). Each scan is one more pass over every block.
std::vector<uint8_t> grey_jpeg_of_scans(int width, int height, int scans);

// The JPEG with its last scan (header and data) written `times` more times
// before its end marker: a progression that does not hold together, which
// libjpeg reads with a warning ("Inconsistent progression sequence"),
// refining every block once more a scan. A repeated AC refinement scan of a
// flat field is a few bytes (end-of-band runs of 32767 blocks).
std::vector<uint8_t> repeat_last_scan(const std::vector<uint8_t>& jpeg, int times);

// What a camera's Exif says of its image, as far as the tests ask: the
// exposure time (which orders a bracket) and the colour space, as
// PreviewedDng says it. All zero or empty: no Exif directory.
struct CameraExif {
    uint32_t exposureNum = 0;      // ExposureTime as a rational; 0: no tag
    uint32_t exposureDen = 1;
    uint16_t colorSpace = 0;       // 0: no ColorSpace tag
    const char* interopIndex = ""; // three letters, or "" for no interoperability directory
};

enum class DeclaredFormat { Tiff, Psd, Jpeg, Dng, NikonRaw, KodakRaw };

// A document's merged image of RGB samples, as a PSD writer stores it: the
// three planes one after the other, raw (compression 0) or PackBits (1),
// each row of each plane coded on its own after the table of their byte
// counts (two bytes each, four in a PSB).
struct PsdLayout {
    int width = 0;
    int height = 0;
    int bits = 8;             // 8 or 16
    uint16_t compression = 0; // 0 raw, 1 PackBits
    bool psb = false;         // version 2, whatever the file's name
    CameraExif exif{};        // said by an Exif resource (1058) when it says anything
};

// Writes the document of that layout whose samples, interleaved and packed
// (16-bit ones in the machine's order), are `samples`, with no resources but
// the Exif one and an empty layer section; returns its path.
std::string write_psd_photo(const ScratchDir& dir, const std::string& name, const PsdLayout& layout,
                            const std::vector<uint8_t>& samples);

// The compression code of a DNG's lossless JPEG (TIFF's own JPEG code).
inline constexpr uint16_t kDngLosslessJpeg = 7;

// n bytes that look random, the same for the same seed on every run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

// A lossless JPEG (as DNGs code their raw data) of width x height pixels of
// `components` 16-bit samples that decodes to a flat field of 32768: one
// Huffman code, one bit long, for "no difference", and scanBytes zero bytes
// of scan data, by default the fewest the field takes (each byte codes
// eight samples). It has no end marker: its bytes end with its scan.
inline constexpr size_t kOneBitASample = ~size_t{0};
std::vector<uint8_t> flat_lossless_jpeg(int width, int height, int components, size_t scanBytes = kOneBitASample);

// A colour filter DNG of width x height 16-bit samples (red, green / green,
// blue; make and model "Kit") whose raw data under `compression` are the
// given blocks, which end the file: tile i of `unit` pixels a side (across,
// then down) or, when not tiled, strip i of `unit` rows points at
// blocks[blockOf[i]], by default at blocks[i]. Returns its path.
std::string write_cfa_dng(const ScratchDir& dir, const std::string& name, uint32_t width, uint32_t height,
                          uint16_t compression, bool tiled, uint32_t unit,
                          const std::vector<std::vector<uint8_t>>& blocks, std::vector<uint32_t> blockOf = {});

// The compression code of a lossy DNG: each tile (or strip) a JPEG of
// 8-bit samples, as a camera's or a converter's lossy DNG holds them.
inline constexpr uint16_t kDngLossyJpeg = 34892;

// A LinearRaw DNG (make and model "Kit") of width x height pixels of three
// 8-bit samples in tiles of `tileSide` pixels a side, each tile a JPEG:
// tile i (across, then down) is tiles[i % tiles.size()], each of `tiles`
// stored once (so tiles beyond their number share bytes). With an active
// margin, an ActiveArea that many pixels inside each edge (a camera's
// masked border), which LibRaw crops away. With cfa, colour filter samples
// (red, green / green, blue), one a pixel: each tile a JPEG of one
// component. opcodeList2, opcodeList3: the bytes of an OpcodeList2 or
// OpcodeList3 tag (big-endian, as DNG writes opcode lists), none when empty.
// With strips, strips of tileSide rows in place of tiles. activeArea: top,
// left, bottom and right of an ActiveArea, in activeMargin's place.
struct LossyDng {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t tileSide = 0;
    std::vector<std::vector<uint8_t>> tiles;
    uint32_t activeMargin = 0; // 0: no ActiveArea
    bool cfa = false;
    std::vector<uint8_t> opcodeList2 = {};
    std::vector<uint8_t> opcodeList3 = {};
    bool strips = false;
    std::vector<uint32_t> activeArea = {};
};
std::string write_lossy_dng(const ScratchDir& dir, const std::string& name, const LossyDng& dng);
// A lossy DNG of width x height in textured tiles of 256 pixels, each JPEG
// cut to the part of the image it covers, as a camera writes its edge tiles.
std::string write_lossy_dng_of_size(const ScratchDir& dir, const std::string& name, uint32_t width, uint32_t height);

// A small honest colour filter DNG of width x height (write_cfa_dng, one
// uncompressed strip of a texture), which LibRaw identifies and develops.
std::string write_small_cfa_dng(const ScratchDir& dir, const std::string& name, uint32_t width = 64,
                                uint32_t height = 48);

// What a declaring PSD's PackBits data holds, from its row byte counts on.
enum class PsdData {
    FlatRows,     // every row of every plane grey 128 as runs, under its true byte count
    RandomRows,   // after honestUnits flat rows of each plane, rows of random bytes sharing dataBytes evenly,
                  // each under a count true to its share
    RandomCounts, // dataBytes of random bytes, the counts among them
    LongCounts,   // flat rows, each counted one byte longer than it is
};

// dataBytes of a PSD of flat rows that holds all of them.
inline constexpr size_t kEveryRow = ~size_t{0};

// A colour filter DNG laid out as a camera's: IFD0 holds its embedded
// preview, a whole JPEG stream (compression 7, YCbCr, NewSubFileType 1), the
// colour filter image of width x height (as write_small_cfa_dng's) lies in
// a SubIFD, and an Exif directory, when asked for, says the preview's colour
// space: ColorSpace (1 sRGB, 0xFFFF uncalibrated) and, through an
// interoperability directory, the interoperability index ("R98" sRGB,
// "R03" Adobe RGB (1998) under the design rule for camera files).
struct PreviewedDng {
    uint32_t width = 64;
    uint32_t height = 48;
    std::vector<uint8_t> preview;     // the preview JPEG
    uint32_t previewWidth = 0;        // its size, as IFD0 declares it
    uint32_t previewHeight = 0;
    uint16_t colorSpace = 0;          // 0: no ColorSpace tag
    const char* interopIndex = "";    // three letters, or "" for no interoperability directory
};
std::string write_previewed_dng(const ScratchDir& dir, const std::string& name, const PreviewedDng& dng);

// The JPEG with an APP1 Exif segment right after its start marker, where a
// camera writes it: IFD0 (Model "Kit") and the directories `exif` asks for;
// the JPEG as it is when `exif` says nothing.
std::vector<uint8_t> jpeg_with_exif(const std::vector<uint8_t>& jpeg, const CameraExif& exif);

// An uncompressed 8-bit RGB TIFF of width x height holding `rgb` in one
// strip, written by hand: its IFD0 embeds `icc` when not empty and points
// at the Exif directories `exif` asks for. Returns its path.
std::string write_camera_tiff(const ScratchDir& dir, const std::string& name, uint32_t width, uint32_t height,
                              const std::vector<uint8_t>& rgb, const CameraExif& exif,
                              const std::vector<uint8_t>& icc = {});

// Where a declaring TIFF's strips or tiles find their data.
enum class TiffClaim {
    OneStrip,       // one strip of every row, holding dataBytes
    SharedStrips,   // every strip, of every plane, points at the same bytes
    CountsToTheEnd, // as SharedStrips, each byte count 0xFFFFFFFF
    SharedTiles,    // every tile, of every plane, points at the same bytes
    RandomTiles,    // every tile holds dataBytes of random bytes of its own
    JunkStrips,     // every strip, of every plane, holds bytes of its own, random ones
    JunkTiles,      // every tile likewise
    OwnArrays,      // strip i is the 8 bytes at 8 x i of the offset and byte-count arrays themselves
};

// A file that declares width x height 8-bit RGB pixels and holds dataBytes
// of image data.
//  - TIFF (striped, little-endian, one strip for every row): for
//    compression 1 (none) bytes of a gradient, for any other libtiff codec
//    the real compressed data of a small textured image of about that size,
//    taken from a file libtiff wrote, so the codec decodes it without
//    complaint until it runs out. Written by libtiff itself.
//  - TIFF whose strips or tiles share their bytes (any other claim):
//    `samples` of `bits` each, planar or not, in strips of `unit` rows or
//    tiles of `unit` pixels a side; the one block of data they all point at
//    is a flat field of one strip or tile (of one plane) as libtiff's codec
//    codes it, so each of them decodes whole (but where its byte count runs
//    past the file's end: libtiff reports the read short), and dataBytes is
//    not used.
//    Built byte by byte: libtiff writes no strip twice.
//  - TIFF of junk (JunkStrips, JunkTiles): dataBytes of random bytes (a
//    fixed seed) shared out evenly among the strips or tiles, of `samples`
//    of `bits`, planar or not, in strips of `unit` rows or tiles of `unit`
//    pixels a side; the codec finds no image data in them. The first
//    honestUnits of them share a flat field instead, which decodes.
//  - TIFF whose strips are its own arrays (OwnArrays): one-row strips, each
//    8 bytes long, that together cover the offset and byte-count arrays
//    (dataBytes not used).
//  - DNG: as a TIFF whose strips or tiles share their bytes, with the tags
//    of a DNG (version 1.4, make and model "Kit"): LinearRaw for 3 samples,
//    a colour filter array (red, green / green, blue) for 1; for
//    kDngLosslessJpeg the one block is a lossless JPEG of a flat field that
//    takes one bit a sample. With RandomTiles, tiles of random bytes.
//  - NikonRaw, KodakRaw: a TIFF raw as a Nikon or Kodak camera writes it
//    (make "NIKON CORPORATION", model "NIKON D90"; make "Kodak", model "DCS
//    Pro 14N"), `samples` of `bits` a pixel (colour filter samples for 1,
//    else LinearRaw, unless `photometric` says another) in one strip of
//    dataBytes bytes (of a texture) that ends the file, under
//    `compression`, with no maker note.
//  - PSD (version 2, a PSB, when psb) of `bits` 8 or 16, after an empty
//    layer section: raw samples for compression 0; for compression 1 the
//    row byte counts and the PackBits rows as psdData says. FlatRows,
//    LongCounts and RandomCounts write dataBytes from the counts on (the
//    first ones of the layout; kEveryRow: all of it); RandomRows writes the
//    counts, the honest rows and dataBytes of junk rows.
//  - JPEG: a textured RGB image whose raw samples are about dataBytes,
//    encoded by libjpeg in that coding, with the size in its frame header
//    then changed to width x height (each at most 65535; libjpeg refuses
//    sides above 65500 when it reads the header).
struct DeclaredFile {
    const char* name;
    DeclaredFormat format;
    uint32_t width;
    uint32_t height;
    uint16_t compression; // TIFF, DNG: the TIFF code; PSD: 0 raw, 1 PackBits; JPEG: its coding (kJpeg...)
    size_t dataBytes;
    bool psb = false;
    TiffClaim claim = TiffClaim::OneStrip;
    int samples = 3; // TIFF, but OneStrip: 2 grey and alpha, 3 RGB
    int bits = 8;
    bool planar = false;
    int unit = 0; // rows a strip, or a tile's side
    int honestUnits = 0; // junk: so many first strips, tiles or rows of a plane hold a flat field (not counted
                         // in dataBytes)
    PsdData psdData = PsdData::FlatRows; // PSD, compression 1
    uint16_t photometric = 0;            // NikonRaw, KodakRaw: the TIFF code; 0 the format's own
};

// Writes the file into dir; returns its path.
std::string write_declared(const ScratchDir& dir, const DeclaredFile& file);
// The file's name as a test's name: dots as underscores.
std::string declared_test_name(const DeclaredFile& file);

// The files of the reports: a 125 KB striped TIFF declaring 65535 x 65535,
// a 60 KB LZW TIFF declaring 65000 x 65000, a 25 KB PSD declaring 30000 x
// 30000 and a PSB declaring 300000 x 300000.
inline constexpr DeclaredFile kReportedDeclaredFiles[] = {
    {"striped_65535_square.tif", DeclaredFormat::Tiff, 65535, 65535, 1, 125000},
    {"lzw_65000_square.tif", DeclaredFormat::Tiff, 65000, 65000, 5, 150000},
    {"packbits_30000_square.psd", DeclaredFormat::Psd, 30000, 30000, 1, 25000},
    {"packbits_300000_square.psb", DeclaredFormat::Psd, 300000, 300000, 1, 25000, true},
};

// JPEGs of a few kilobytes (64 x 64 pixels encoded) declaring 65500 x 65500,
// the largest side libjpeg reads, in each coding it decodes: 12.9 GB of
// pixels, and for the progressive file as much again in the coefficients
// libjpeg keeps for the whole image.
inline constexpr DeclaredFile kDeclaredJpegFiles[] = {
    {"baseline_65500_square.jpg", DeclaredFormat::Jpeg, 65500, 65500, kJpegBaseline, 12288},
    {"progressive_65500_square.jpg", DeclaredFormat::Jpeg, 65500, 65500, kJpegProgressive, 12288},
    {"arithmetic_65500_square.jpg", DeclaredFormat::Jpeg, 65500, 65500, kJpegArithmetic, 12288},
};

// TIFFs of a few tens of kilobytes whose strips or tiles all point at the
// same bytes: LZW-coded RGB strips declaring 65000 x 65000 and 20000 x
// 20000, the latter again with every byte count 0xFFFFFFFF, RGB tiles
// declaring 65000 x 65000, and planar 16-bit grey and alpha strips alike.
// Their bytes counted once for every strip or tile that points at them,
// they had 12.7 GB, 1.15 GB (twice), 12.7 GB and 16.9 GB reserved; the
// second decodes whole and was listed.
inline constexpr DeclaredFile kSharingDeclaredTiffs[] = {
    {.name = "lzw_65000_shared_strips.tif", .format = DeclaredFormat::Tiff, .width = 65000, .height = 65000,
     .compression = 5, .dataBytes = 0, .claim = TiffClaim::SharedStrips, .unit = 48},
    {.name = "lzw_20000_shared_strips.tif", .format = DeclaredFormat::Tiff, .width = 20000, .height = 20000,
     .compression = 5, .dataBytes = 0, .claim = TiffClaim::SharedStrips, .unit = 64},
    {.name = "lzw_20000_counts_to_the_end.tif", .format = DeclaredFormat::Tiff, .width = 20000, .height = 20000,
     .compression = 5, .dataBytes = 0, .claim = TiffClaim::CountsToTheEnd, .unit = 64},
    {.name = "lzw_65000_shared_tiles.tif", .format = DeclaredFormat::Tiff, .width = 65000, .height = 65000,
     .compression = 5, .dataBytes = 0, .claim = TiffClaim::SharedTiles, .unit = 1024},
    {.name = "lzw_65000_planar_grey_alpha.tif", .format = DeclaredFormat::Tiff, .width = 65000, .height = 65000,
     .compression = 5, .dataBytes = 0, .claim = TiffClaim::SharedStrips, .samples = 2, .bits = 16, .planar = true,
     .unit = 48},
};

// TIFFs whose image data is junk within the size bound: each strip or tile
// random bytes, or strips that are the directory's own offset and
// byte-count arrays, yet the file's bytes hold the declared size at its
// codec's greatest expansion. Their rows were reserved (zero-filled) before
// the first strip was decoded: a 1.5 MB LZW TIFF of 60,000 one-row strips
// (19100 x 60000: 3.44 GB), a 480 KB LZW TIFF whose strips are its arrays
// (8600 x 60000: 1.55 GB), and 16000 x 16000 (0.77 GB) as random LZW tiles
// (294 KB), Deflate strips (880 KB) and JPEG strips (762 KB); then the
// layouts whose working buffers were reserved before a tile or strip was
// read: planar strips (the whole photo, gathered, 0.77 GB) and one tile
// over the whole photo (2.3 GB with its band); last, random LZW one-row
// strips after 100 rows that decode (5.7 MB of the 3.44 GB declared).
inline constexpr DeclaredFile kJunkDeclaredTiffs[] = {
    {.name = "lzw_random_row_strips.tif", .format = DeclaredFormat::Tiff, .width = 19100, .height = 60000,
     .compression = 5, .dataBytes = 1020000, .claim = TiffClaim::JunkStrips, .unit = 1},
    {.name = "lzw_strips_of_own_arrays.tif", .format = DeclaredFormat::Tiff, .width = 8600, .height = 60000,
     .compression = 5, .dataBytes = 0, .claim = TiffClaim::OwnArrays, .unit = 1},
    {.name = "lzw_random_tiles.tif", .format = DeclaredFormat::Tiff, .width = 16000, .height = 16000,
     .compression = 5, .dataBytes = 262000, .claim = TiffClaim::JunkTiles, .unit = 256},
    {.name = "deflate_random_strips.tif", .format = DeclaredFormat::Tiff, .width = 16000, .height = 16000,
     .compression = 8, .dataBytes = 752000, .claim = TiffClaim::JunkStrips, .unit = 1},
    {.name = "jpeg_random_strips.tif", .format = DeclaredFormat::Tiff, .width = 16000, .height = 16000,
     .compression = 7, .dataBytes = 754000, .claim = TiffClaim::JunkStrips, .unit = 16},
    {.name = "lzw_random_planar_strips.tif", .format = DeclaredFormat::Tiff, .width = 16000, .height = 16000,
     .compression = 5, .dataBytes = 240000, .claim = TiffClaim::JunkStrips, .planar = true, .unit = 1},
    {.name = "lzw_one_random_tile.tif", .format = DeclaredFormat::Tiff, .width = 16000, .height = 16000,
     .compression = 5, .dataBytes = 250000, .claim = TiffClaim::JunkTiles, .unit = 16000},
    {.name = "lzw_random_strips_after_rows.tif", .format = DeclaredFormat::Tiff, .width = 19100, .height = 60000,
     .compression = 5, .dataBytes = 1020000, .claim = TiffClaim::JunkStrips, .unit = 1, .honestUnits = 100},
};

// PSDs and PSBs whose PackBits data is junk within the size bound: the
// bytes after their counts could decode to the planes they declare at the
// codec's greatest expansion, yet their rows do not decode. Read as one
// stream, the photo (zero-filled) and a plane were reserved and the whole
// data read before anything was decoded: a 19 MB PSB saved under a .psd
// name declaring 20000 x 20000, of random rows under counts true to them,
// and again wholly random (1.2 GB at the peak, 1.3-1.5 s on the idle test
// machine); 6000 x 6000 of random rows, and again after 100 rows of each
// plane that decode, and a PSB of 4200 x 4200 16-bit random rows (145-150
// MB each); flat rows whose counts each say one byte more than the row
// takes, which as one stream decoded to a flat photo (listed, 247 MB); last,
// 1000 x 1000 of random rows enough to decode to three planes as one
// stream, which was listed as a photo of noise.
inline constexpr DeclaredFile kJunkDeclaredPsds[] = {
    {.name = "packbits_random_rows_20000_square.psd", .format = DeclaredFormat::Psd, .width = 20000,
     .height = 20000, .compression = 1, .dataBytes = 19000000, .psb = true, .psdData = PsdData::RandomRows},
    {.name = "packbits_random_20000_square.psd", .format = DeclaredFormat::Psd, .width = 20000, .height = 20000,
     .compression = 1, .dataBytes = 19200000, .psb = true, .psdData = PsdData::RandomCounts},
    {.name = "packbits_random_rows.psd", .format = DeclaredFormat::Psd, .width = 6000, .height = 6000,
     .compression = 1, .dataBytes = 2000000, .psdData = PsdData::RandomRows},
    {.name = "packbits_random_rows_after_rows.psd", .format = DeclaredFormat::Psd, .width = 6000, .height = 6000,
     .compression = 1, .dataBytes = 2000000, .honestUnits = 100, .psdData = PsdData::RandomRows},
    {.name = "psb16_packbits_random_rows.psd", .format = DeclaredFormat::Psd, .width = 4200, .height = 4200,
     .compression = 1, .dataBytes = 1800000, .psb = true, .bits = 16, .psdData = PsdData::RandomRows},
    {.name = "packbits_long_counts.psd", .format = DeclaredFormat::Psd, .width = 6000, .height = 6000,
     .compression = 1, .dataBytes = kEveryRow, .psdData = PsdData::LongCounts},
    {.name = "packbits_noise_rows.psd", .format = DeclaredFormat::Psd, .width = 1000, .height = 1000,
     .compression = 1, .dataBytes = 2000000, .psdData = PsdData::RandomRows},
};

// DNGs of 10 to 280 KB declaring 20000 x 20000 pixels (2.4 GB of LinearRaw
// samples, 800 MB of colour filter samples) whose strips or tiles all point
// at the same bytes: LinearRaw Deflate strips (as reported), again with
// every byte count 0xFFFFFFFF, and in tiles; LinearRaw and colour filter
// samples uncompressed in strips of one row; colour filter samples as
// lossless JPEG tiles. Counted once for each strip or tile, all but the
// second (its counts run past the file's end) and the fifth (LibRaw finds
// its rows short) decoded whole and were listed, after 31-43 s at 1.5 to
// 6.1 GB.
inline constexpr DeclaredFile kSharingDeclaredDngs[] = {
    {.name = "linear_deflate_shared_strips.dng", .format = DeclaredFormat::Dng, .width = 20000, .height = 20000,
     .compression = 8, .dataBytes = 0, .claim = TiffClaim::SharedStrips, .bits = 16, .unit = 64},
    {.name = "linear_deflate_counts_to_the_end.dng", .format = DeclaredFormat::Dng, .width = 20000,
     .height = 20000, .compression = 8, .dataBytes = 0, .claim = TiffClaim::CountsToTheEnd, .bits = 16,
     .unit = 64},
    {.name = "linear_deflate_shared_tiles.dng", .format = DeclaredFormat::Dng, .width = 20000, .height = 20000,
     .compression = 8, .dataBytes = 0, .claim = TiffClaim::SharedTiles, .bits = 16, .unit = 256},
    {.name = "linear_plain_shared_strips.dng", .format = DeclaredFormat::Dng, .width = 20000, .height = 20000,
     .compression = 1, .dataBytes = 0, .claim = TiffClaim::SharedStrips, .bits = 16, .unit = 1},
    {.name = "cfa_plain_shared_strips.dng", .format = DeclaredFormat::Dng, .width = 20000, .height = 20000,
     .compression = 1, .dataBytes = 0, .claim = TiffClaim::SharedStrips, .samples = 1, .bits = 16, .unit = 1},
    {.name = "cfa_ljpeg_shared_tiles.dng", .format = DeclaredFormat::Dng, .width = 20000, .height = 20000,
     .compression = kDngLosslessJpeg, .dataBytes = 0, .claim = TiffClaim::SharedTiles, .samples = 1, .bits = 16,
     .unit = 256},
};

// Raw files of the reports whose data cannot decode to the size they
// declare: a 0.9 MB DNG declaring 20000 x 20000 colour filter samples in
// 6,241 lossless JPEG tiles of 144 random bytes each (LibRaw stopped at the
// first tile and left zeros: listed as a black photo), and a 4.3 KB TIFF raw
// of a Nikon make declaring 30000 x 30000 samples under Nikon's compression
// 34713 (LibRaw reserved 1.72 GB and decoded it for seconds before it was
// refused).
inline constexpr DeclaredFile kDeclaredRawFiles[] = {
    {.name = "cfa_ljpeg_random_tiles.dng", .format = DeclaredFormat::Dng, .width = 20000, .height = 20000,
     .compression = kDngLosslessJpeg, .dataBytes = 144, .claim = TiffClaim::RandomTiles, .samples = 1, .bits = 16,
     .unit = 256},
    {.name = "nikon_34713_30000_square.nef", .format = DeclaredFormat::NikonRaw, .width = 30000, .height = 30000,
     .compression = 34713, .dataBytes = 4096, .samples = 1, .bits = 12},
};

} // namespace tvkit
