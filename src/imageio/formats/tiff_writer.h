// Writing one image as a single-strip, uncompressed, little-endian TIFF with
// its metadata, or as a linear DNG. Runs on the calling thread, keeps no
// state. The file is written beside its path under a temporary name and
// renamed over the path only when complete, so a failed save never destroys
// an existing file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imageio/formats/image_dims.h"

namespace tv {

struct ExifRecord;
struct GpsRecord;
struct MethodParams;

// Metadata already built; a null pointer or a length of 0 writes no entry.
struct TiffMetadataBlocks {
    // A little-endian TIFF block whose first directory may hold Make, Model,
    // ExifIFDPointer and GPSInfoIFDPointer (build_exif_tiff_block's, the
    // one the JPEG writer embeds). Make and Model become entries of the image directory; the Exif
    // and GPS directories are copied with their data and their offsets moved
    // to the file's. The block's Orientation is not used (info's is).
    const uint8_t* exif_tiff = nullptr;
    size_t exif_tiff_length = 0;
    // The block is a complete TIFF structure made by a tag copy (maker notes
    // and other data whose offsets cannot be moved): it is written whole at
    // the start of the file, so every offset in it stays right, followed by
    // the pixels. The image directory takes the entries of the block's first
    // directory verbatim (their values point into the block), except the
    // ones it writes itself and those that describe image data; the block's
    // own first directory is blanked and any directory chained after it
    // (a thumbnail) is dropped.
    bool exif_tiff_whole = false;
    const uint8_t* iptc = nullptr; // IPTC data sets, padded with zeros to LONGs
    size_t iptc_length = 0;
    const uint8_t* xmp = nullptr;  // embedded byte for byte, count = xmp_length
    size_t xmp_length = 0;
    const uint8_t* icc = nullptr;  // embedded only when it is a plausible
    size_t icc_length = 0;         // profile of the image's colour model
};

// Writes `pixels` to path.
//  info: width, height, samplesPerPixel of the source (1, 2 grey + alpha, 3,
//    4 RGB + alpha; the alpha sample is not written), bitsOut the sample
//    format written (8, 16, 32 float, 3216 16-bit float), resolution
//    the resolution in dots per inch (72 when not above 0), is16to8 = 1 when
//    the source samples are 16-bit and their high bytes are written (bitsOut
//    then says 8), tiff.linearDng non-zero for a linear DNG, orientation (1
//    to 8, else 1).
//  row_length: bytes of a source row, or 16-bit samples when is16to8 is 1.
// Samples are written in the host's byte order, which the header declares
// little-endian ("II").
// Returns the height on success; -1 bad argument, the file cannot be created
// ("Could not open for writing file:  <path>" on stderr) or the directory
// block cannot be allocated; -2 unsupported layout or sample format, an image
// whose file would pass 4 GiB (32-bit offsets), or a failed header write;
// -3 a failed pixel row; -12 a failed directory write.
int32_t write_tiff_with_blocks(const uint8_t* pixels, const ImageDims* info, int32_t row_length,
                               const TiffMetadataBlocks& blocks, const char* path);

// The workflow's writer: the Exif and GPS directories and the camera make and
// model from exif and gps (may be null), the IPTC block, the ICC profile of
// info's iccLength bytes, and the XMP packet: a given packet (xmp_length bytes) holding
// this system's settings of a known method is embedded unchanged; otherwise,
// when the method code is above 0 (or no packet is given and exif has a lens
// text) a settings packet is built from method and params, followed by one
// space; a given packet of another kind is embedded unchanged when method is 0.
int32_t write_tiff(const uint8_t* pixels, const ImageDims* info, int32_t row_length, const uint8_t* icc,
                   const ExifRecord* exif, const GpsRecord* gps, int32_t iptc_length, const uint8_t* iptc,
                   int32_t method, const MethodParams* params, int32_t xmp_length, const uint8_t* xmp,
                   const char* path);

} // namespace tv
