// Source photo files for the reader tests and benchmarks, written through
// libtiff and by hand: TIFFs of any layout libtiff writes (strips or tiles,
// contiguous or planar, grey or RGB, any codec), and files whose headers
// declare a size their files cannot hold, as a damaged or hostile file
// arrives: a few kilobytes of image data under a header of tens of
// thousands of pixels a side. The readers must refuse those before they
// reserve what the header asks for.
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

// A file that declares width x height 8-bit RGB pixels and holds dataBytes
// of image data.
//  - TIFF (striped, little-endian, one strip for every row): for
//    compression 1 (none) bytes of a gradient, for any other libtiff codec
//    the real compressed data of a small textured image of about that size,
//    taken from a file libtiff wrote, so the codec decodes it without
//    complaint until it runs out. Written by libtiff itself.
//  - PSD (version 2, a PSB, when psb): raw samples for compression 0,
//    PackBits runs of 128 bytes for compression 1 (the row byte counts
//    included in dataBytes), after an empty layer section.
struct DeclaredFile {
    const char* name; // file name; its extension says TIFF or PSD
    bool tiff;
    uint32_t width;
    uint32_t height;
    uint16_t compression; // TIFF: libtiff's code; PSD: 0 raw, 1 PackBits
    size_t dataBytes;
    bool psb = false;
};

// Writes the file into dir; returns its path.
std::string write_declared(const ScratchDir& dir, const DeclaredFile& file);

// The files of the reports: a 125 KB striped TIFF declaring 65535 x 65535,
// a 60 KB LZW TIFF declaring 65000 x 65000, a 25 KB PSD declaring 30000 x
// 30000 and a PSB declaring 300000 x 300000.
inline constexpr DeclaredFile kReportedDeclaredFiles[] = {
    {"striped_65535_square.tif", true, 65535, 65535, 1, 125000},
    {"lzw_65000_square.tif", true, 65000, 65000, 5, 150000},
    {"packbits_30000_square.psd", false, 30000, 30000, 1, 25000},
    {"packbits_300000_square.psb", false, 300000, 300000, 1, 25000, true},
};

} // namespace tvkit
