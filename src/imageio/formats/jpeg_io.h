// The JPEG layer over libjpeg (IJG interface, version 62): describe a source
// JPEG and copy its ICC profile without decoding it, decode a small JPEG held
// in memory (embedded thumbnails), turn an 8-bit image by a quarter turn, and
// write the finished image as a JPEG carrying the source photos' metadata.
//
// Every entry point owns its library object, its error handler (a jump target
// per call) and, for memory decoding, its source manager: nothing is shared
// between calls, so the preview and the full-resolution worker may use the
// layer at the same time.
//
// Codes: -1 cannot open / bad argument, -2 unsupported layout, -3 the library
// reported an error (damaged or truncated data, failed write), -4 out of
// memory, kMemoryRoomExceeded (memory_room.h) a decode needing more of the
// library's memory than the process may reserve, refused before it was
// reserved (jpeg_hold_library_memory). Library errors are reported on stderr as
// "jpeglib call from <function> returned an error".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "imageio/formats/file_util.h" // ReplacementFile
#include "imageio/formats/image_dims.h"

struct jpeg_common_struct;   // jpeglib.h
struct jpeg_compress_struct; // jpeglib.h
struct jpeg_decompress_struct; // jpeglib.h
struct jpeg_error_mgr;       // jpeglib.h
struct jpeg_destination_mgr; // jpeglib.h

namespace tv {

struct ExifRecord;
struct GpsRecord;
struct MethodParams;

// Describes the JPEG at path into info (zero-filled by the caller): width,
// height, samplesPerPixel (the output components: 1 grey, 3 colour, 4 CMYK),
// bitsIn (the constant 8), resolution and yResolution (the JFIF
// densities as stored), iccLength (the length of the embedded ICC profile
// when its APP2 chunks form a complete, consistent series; left untouched
// otherwise). Returns 8; -1 cannot open; -3 library error; or, with info
// left as it was, the refusal of jpeg_declared_size_fits (-2, -3) of a size
// the image data cannot hold, which a caller would go on to reserve.
int32_t infojpg(const char* path, ImageDims* info);

// Copies the embedded ICC profile (the chunks' data in sequence order) into
// buffer, which holds capacity bytes. Returns the profile length; 0 when the
// file has no complete, consistent profile; -1 cannot open, or a profile
// longer than capacity (nothing copied); -3 library error.
int32_t jpg_profile(const char* path, uint8_t* buffer, size_t capacity);

// infojpg and jpg_profile for a JPEG of `size` bytes held in memory (a RAW
// file's embedded preview): its size and samples into info (zero-filled by
// the caller) and its complete, consistent profile into profile (cleared
// first; left empty when it has none). Returns 8; -1 bad argument; -3
// library error; or the refusal of jpeg_declared_size_fits, info untouched.
int32_t jpeg_memory_header(const uint8_t* data, size_t size, ImageDims* info, std::vector<uint8_t>* profile);

// Decodes the JPEG of `size` bytes at `data` (a thumbnail) at full size. In
// every mode a size its image data cannot hold is refused first with the
// code of jpeg_declared_size_fits (-2, -3), the out arguments untouched.
//  mode 1: only stores width, height and samples per pixel; returns the height.
//  other modes: decodes into dest (dest_capacity bytes). The row length r is
//    width x samples, packed; when row_bytes is given and above 0, r is the
//    larger of *row_bytes and width x samples and the first and last sample of
//    each pixel are swapped (RGB -> BGR); bytes of a row beyond the pixels are
//    zeroed. Mode 2 also trims black bands: the top band (rows from the first
//    whose pixels all have first + middle + last sample <= 30) and, only when
//    there is a top band, the black rows reaching the last row; when the two
//    add up to less than a quarter of the height the remaining rows are moved
//    to the top of dest and *height is the trimmed height.
//  Returns rows x r (the bytes decoded, before any trim); -1 bad argument or a
//  destination smaller than rows x r (nothing written); -2 an image too large
//  for a 32-bit byte count; -3 library error, which includes a stream cut
//  short and image data the library calls corrupt (the callers then decode
//  the photo itself; rows decoded before may have been written); -4 out of
//  memory.
int32_t zqread_jpg_thumbnail(const uint8_t* data, size_t size, int32_t mode, int32_t* width, int32_t* height,
                             int32_t* samples_per_pixel, const int32_t* row_bytes, uint8_t* dest,
                             size_t dest_capacity);

// Whether the library's warning of this code (err->msg_code) says the image
// data ended early or is corrupt ("Premature end of JPEG file", "Corrupt
// JPEG data: ..."), after which the library goes on with filler (grey
// blocks to the end of the image), or that a scan breaks the progression
// ("Inconsistent progression sequence"). Others (an unknown JFIF revision,
// an Adobe transform code) leave the pixels as they are.
bool jpeg_warning_means_damage(int code);

// The library's emit_message for a decoder whose pixels must be the photo's
// own: counts in err->num_warnings only the warnings of damage
// (jpeg_warning_means_damage), and prints nothing. A decoder zeroes the
// count after reading the header, whose markers are no image data, and
// refuses the image when the count is above 0. A broken progression also
// ends the decode at once through the error exit (which must not return),
// rather than after every later scan.
void jpeg_count_damage(jpeg_common_struct* cinfo, int msg_level);

// Holds the buffers libjpeg reserves for the decode whose header cinfo has
// read to what memory_room() leaves (max_memory_to_use). A photo in several
// scans has libjpeg reserve its coefficients whole in jpeg_start_decompress,
// at any output scale: 2 bytes a pixel for grey, 6 for unsampled colour
// (8.6 GB for a legal flat grey 65500 x 65500 JPEG of 8.4 MB). Beyond the
// hold the library refuses the request itself before making it
// (JERR_NO_BACKING_STORE: it keeps no temporary files here), where a system
// limit refusing it half-way had the photo called damaged. No hold when the
// room is not known.
void jpeg_hold_library_memory(jpeg_decompress_struct* cinfo);

// The code of a decode the library's error exit ended: kMemoryRoomExceeded
// (memory_room.h) for its refusal beyond the hold above, -4 for memory asked
// for and not had when `memoryNotHad` (a decoder of photos, whose codes have
// it), else -3.
int32_t jpeg_error_code(const jpeg_error_mgr* err, bool memoryNotHad);

// Turns an 8-bit image (width w, height h, `samples` bytes a pixel, rows
// packed) by a quarter turn into dst, which is h pixels wide and w high with
// rows of h x samples bytes: code 5 anticlockwise (dst (x, y) = src (w-1-y,
// x)), code 6 clockwise (dst (x, y) = src (y, h-1-x)). Copies the samples at
// indices 0, (samples-1)/2 and samples-1 of each pixel. Returns w (0 when w is
// 0 or less); a height of 0 or less copies nothing; -1 for another code, a
// sample count below 1 or a null buffer.
int32_t copy_oriented_rgb8(int32_t code, int32_t width, int32_t height, int32_t samples, const uint8_t* src,
                           uint8_t* dst);

// Metadata blocks for write_jpeg_with_blocks, already built; a null pointer
// or a length of 0 leaves that marker out.
struct JpegMarkerBlocks {
    const uint8_t* exif_tiff = nullptr; // little-endian TIFF block (after "Exif\0\0")
    size_t exif_tiff_length = 0;
    const uint8_t* iptc = nullptr;      // IPTC data sets (wrapped in a Photoshop resource)
    size_t iptc_length = 0;
    const uint8_t* xmp = nullptr;       // XMP packet (after the XMP identifier)
    size_t xmp_length = 0;
    const uint8_t* icc = nullptr;       // ICC profile, split into APP2 chunks
    size_t icc_length = 0;
};

inline constexpr int32_t kFullChromaQuality = 90;

// Writes pixels as a JPEG at path, with the markers in this order: JFIF (by
// the library, density in dots per inch), APP1 Exif, APP13 Photoshop IPTC,
// APP1 XMP, APP2 ICC chunks of at most 65519 bytes.
//  info: width, height, samplesPerPixel (1 grey, 3 RGB, 4 RGB with a padding
//    sample), resolution the horizontal density and yResolution
//    the vertical one (0: the horizontal one; low 16 bits of each), is16to8
//    = 1 when the samples are 16-bit little-endian (their high byte is
//    written).
//  row_length: samples of a source row when is16to8 is 1, bytes otherwise.
//  quality: 20 to 100, anything else means 100. From kFullChromaQuality on
//    colour is saved without chroma subsampling (4:4:4), below it with the
//    library's 4:2:0.
// A block too large for one marker (more than 65533 data bytes; an ICC
// profile of more than 255 chunks) is left out with a message on stderr.
// The file is written beside path under a temporary name and renamed over
// path only once complete: a failed save leaves an existing file as it was.
// Returns the rows written (the height); -1 bad argument or the file cannot be
// created ("can't open <path>" on stderr); -2 unsupported samples per pixel;
// -3 library or write error; -4 out of memory.
int32_t write_jpeg_with_blocks(const char* path, int32_t quality, const ImageDims* info, int32_t row_length,
                               const JpegMarkerBlocks& blocks, const uint8_t* pixels);

// write_jpeg_with_blocks in three steps, so that the blocks can be made
// (a source photo's tags copied by exiftool) while the pixels are encoded:
// open() checks the arguments and creates the temporary file beside path;
// encode() compresses the pixels into memory; finish() writes the file (what
// the library writes first, SOI and JFIF, then the blocks, then the rest of
// the encoded image) and renames it over path. The file is byte for byte the
// one write_jpeg_with_blocks writes, which is open() and write(): with the
// blocks known at once, the image goes straight into the file.
// encode() touches neither the file nor the write error noted for its thread
// (last_file_write_error), so it may run on another thread; open() and
// finish() run on the caller's, which then reads the error. The pixels and
// the image must stay as they are until encode() returns. The encoded image
// is held until finish(), in blocks of a quarter of the 8-bit pixels' bytes:
// the size of the file (13 MB for the 24-megapixel result of the Process
// benchmark at quality 100, 4:4:4; 92 MB for 24 megapixels of pure noise).
class JpegFileWriter {
public:
    JpegFileWriter();
    ~JpegFileWriter();
    JpegFileWriter(const JpegFileWriter&) = delete;
    JpegFileWriter& operator=(const JpegFileWriter&) = delete;

    // 0, or the code write_jpeg_with_blocks returns for these arguments:
    // -1 (bad argument, file cannot be created), -2, -4.
    int32_t open(const char* path, int32_t quality, const ImageDims* info, int32_t row_length,
                 const uint8_t* pixels);
    // The height, or -1 (not opened), -3 (library error), -4 (no memory).
    int32_t encode();
    // The height, or -1 (nothing encoded), -3 (failed write: the temporary
    // file is removed and the error noted), -4 (no memory).
    int32_t finish(const JpegMarkerBlocks& blocks);
    // Instead of encode and finish, when the blocks are known at once: the
    // image encoded straight into the file. The codes of finish, and -3 also
    // for a library error.
    int32_t write(const JpegMarkerBlocks& blocks);

private:
    struct Encoded;
    int32_t run_encoder(::jpeg_destination_mgr* dest, const std::function<void(::jpeg_compress_struct*)>& started);
    // Renames the written file over the path (rows), or on a failed write
    // removes it and notes the error (-3).
    int32_t complete(bool written, int32_t rows);
    ReplacementFile out_;
    std::unique_ptr<Encoded> encoded_;
};

// The workflow's writer: builds the Exif block (camera make and model,
// info's orientation, Exif and GPS IFDs) from exif and gps, the IPTC
// resource from iptc_length bytes at iptc, the settings XMP packet from the
// method code and params (with the lens text of exif), embeds icc when
// info's iccLength is above 0, and writes through write_jpeg_with_blocks. exif, gps and
// params may be null (no such metadata).
int32_t ZQwritejpg(const char* path, int32_t quality, const ImageDims* info, int32_t row_length,
                   const uint8_t* icc, const ExifRecord* exif, const GpsRecord* gps, int32_t iptc_length,
                   const uint8_t* iptc, int32_t method, const MethodParams* params, const uint8_t* pixels);

} // namespace tv
