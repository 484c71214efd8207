// Reading TIFF source photos: the description the workflow checks a set with
// (size, depth, resolution, orientation, ICC profile length) and the embedded
// ICC profile; plus value arrays, raw strip rows and floating-point pixels
// turned into RgbePlanarRows.
//
// Byte order: every TIFF structure is read in the order its own header
// announces (0x4949 "II" little-endian, 0x4D4D "MM" big-endian). The order is
// carried as an argument, never kept between calls, so the preview and the
// full-resolution worker may read TIFFs at the same time.
//
// Files are hostile input: the IFD chain is walked with a visited set and a
// limit (a chain that loops ends), and counts and offsets are checked against
// the file before anything is copied or allocated.
#pragma once

#include "imageio/formats/image_dims.h"
#include "imageio/metadata/photo_metadata.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tv {

// Fills info (zero-filled by the caller) from the IFD chain of the file: width
// (tag 256), height (257), bitsIn (258, the first value), samplesPerPixel
// (277), resolution (282 XResolution, numerator / denominator
// truncated), iccLength (34675, the profile length in bytes), orientation
// (274, 1 to 8), and in info.tiff the strip offsets (273) and byte counts
// (279) as their value fields, rows per strip (278), planar configuration
// (284), compression (259) and sample format (339, the first value). A slot
// is written only while it is still 0, so the first IFD of the chain that
// carries a tag with a non-zero value decides it; later IFDs (a thumbnail's)
// fill the rest.
// Returns 1 for a big-endian file, 2 for a little-endian one; -1 the file
// cannot be opened; -2 the byte-order mark is neither "II" nor "MM"; -3 the
// version is not 42. A truncated file is not an error: the walk ends where
// the file does.
int read_tiff_info(const char* path, ImageDims* info);

// Copies the first ICC profile (tag 34675) of the IFD chain into buffer,
// which holds capacity bytes. Returns the profile length; 0 when the file
// has no profile or its byte-order mark is neither; -1 the file cannot be
// opened or the profile is longer than capacity (nothing copied); -3 the
// version is not 42 or the profile's bytes lie beyond the end of the file.
int read_tiff_icc_profile(const char* path, unsigned char* buffer, size_t capacity);

// count <= 1: stores offset itself as the only value and returns 1.
// Otherwise reads count 32-bit values at offset in byteOrder (0x4949 little,
// anything else big-endian) and returns count; -1 with "can't open %s\n" on
// stderr when the file cannot be opened; -3 when the values lie beyond the
// end of the file.
int read_tiff_long_array(const char* path, int32_t count, int32_t offset, int32_t* out,
                         int byteOrder);

// Reads rowCount rows of an uncompressed, chunky strip TIFF from row
// bandIndex x bandHeight on into out (rows packed, width x spp samples):
// 8-bit rows as stored, 16-bit samples converted from byteOrder (1 big-endian,
// 2 little-endian; any other value reads nothing) to the machine's order;
// other bit depths read nothing. stripOffsets holds one offset per strip
// (ceil(imageHeight / rowsPerStrip) entries). A request running past the
// image's last row is cut there. Returns the rows read; 1 - n with
// "fread failed for row: %d\n" when the n-th row of a strip cannot be read;
// -1 with "can't open %s\n" when the file cannot be opened or the rows per
// strip are not positive, or for a bad argument.
int read_tiff_rows(const char* path, int32_t bandIndex, int32_t bandHeight, int32_t width,
                   int32_t rowCount, int32_t spp, int32_t bitsPerSample, int32_t rowsPerStrip,
                   int32_t imageHeight, const int32_t* stripOffsets, int byteOrder, void* out);

// Floating-point samples. The 32-bit decoders keep this engine's historical
// scale, half the IEEE value (an exponent bias of 128), which stored HDR data
// relies on; values that are not a number or infinite decode as 0.
// read_tiff_float32 reads 4 bytes in byteOrder (0x4949 little-endian); a
// short read gives 0.
float read_tiff_float32(int byteOrder, FILE* f);
float decode_be_float32(const unsigned char bytes[4]);
// IEEE half precision to float, subnormals included; exponent 31 gives NaN
// or an infinity.
float half_to_float(uint16_t h);
// Reads 2 bytes in byteOrder and converts them; a short read gives 0.
float read_half_float(FILE* f, int byteOrder);

// Reads the pixels of an uncompressed, chunky floating-point TIFF described
// by info (from read_tiff_info: bits 16 half or 32 float, 1 to 4 samples,
// single strip or strips at the offset array of info.tiff) into RgbePlanarRows
// (rgbe_encode_split). With 2 or 4 samples the last one is alpha and skipped.
// Red, green and blue are samples 0, (n - 1) / 2 and n - 1 of the n colour
// samples. The luminance 0.3 R + 0.6 G + 0.1 B gives the smallest positive
// value (from 1e11), the largest and the mean, each times 256.
// Returns 1; 0 with smallest 2.56e13 and largest 0 when the byte-order mark
// is neither or the width or height is not positive (nothing converted);
// -1 the file cannot be opened or an argument is null; -2 compressed, planar
// or of another bit depth or sample count; -3 the pixels lie beyond the end
// of the file.
int read_float_tiff_to_rgbe(const char* path, const ImageDims* info, float* minLum,
                            float* maxLum, float* meanLum, unsigned char* out);

// The same encoding and statistics from interleaved floats in memory (red,
// green, blue as samples 0, 1, 2 for 3 and 4 samples, sample 0 for 1 and 2),
// smallest starting from 1e8. Returns the height; 0 with smallest 2.56e10 and
// largest 0 when width or height is not positive; -1 for another sample count.
int float_pixels_to_rgbe_rows(int32_t width, int32_t height, int32_t spp, float* minLum,
                              float* maxLum, float* meanLum, const float* pixels,
                              unsigned char* out);

// Fills the shooting words and texts of exif from a metadata record:
// exposure time (words 0, 1), f-number (2, 3), focal length (10, 11) and
// focal-plane resolution (13, 14) as rationals (v >= 1: (trunc(v x 100000),
// 100000); 0 < v < 1: (100000, trunc(100000 / v)); other values, or values
// whose rational does not fit 32 bits, leave the words); ISO (5), flag (6),
// 35 mm focal length (12), resolution unit (15), thumbnail offset (16) and
// length (17), the model text and the capture-time text. Returns 1.
int shooting_record_to_exif_record(const PhotoMetadata* md, ExifRecord* exif);

} // namespace tv
