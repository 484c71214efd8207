// Our own small DNG layer for what LibRaw (as packaged here, without zlib)
// cannot do: LinearRaw DNGs (three samples a pixel, already demosaiced) with
// 16-bit integer or 16/32-bit floating-point samples, uncompressed or
// deflate-compressed strips or tiles, read with libtiff. Mosaic DNGs are
// described by LibRaw, and lossy LinearRaw ones developed by it. Keeps no
// state; runs on the calling thread.
#pragma once

#include <cstdint>

namespace tv {

struct RawInfo;
struct RawColorInfo;
struct RawConversionOptions;
struct RawOutputTarget;
class ZQLibRaw;

// 1 a LinearRaw DNG of integer samples, 2 of floating-point samples, 0 any
// other DNG (mosaic), -1 cannot open or not a TIFF.
int dng_probe(const char* path);

// Describes the DNG at path: words 0-18 and the texts of info, and the colour
// record as the identification writes it (color may be null). Returns 16, 32
// for floating-point samples, the result of libraw_read_info for a mosaic DNG
// or a file libtiff cannot open, or -1 the file cannot be opened at all, -2
// unsupported layout, -3 image data the file cannot hold: strips or tiles
// whose bytes in the file (each counted once, however many of them point at
// it) cannot decode to the size the directory declares (tiff_data_bound.h).
// A 10 KB DNG declaring 20000 x 20000 pixels in Deflate strips that all point
// at the same bytes was described, and its development passed 3 GB before it
// was stopped.
int get_dng_info(const char* path, RawColorInfo* color, RawInfo* info);
// get_dng_info for a file LibRaw has already opened into opened_raw (opened:
// what ZQLibRaw::open_scanned returned): a mosaic DNG is described from that
// object instead of being identified again. opened_raw may be null.
int get_dng_info(const char* path, RawColorInfo* color, RawInfo* info, ZQLibRaw* opened_raw, int opened);

// A LinearRaw DNG of lossy JPEG tiles (compression 34892, 8-bit samples, as
// DNG 1.4 allows): this layer has it developed by LibRaw's lossy decoder
// (libraw_develop_into), whose tiles the identification walked and whose
// damage LibRaw's unpack reports, unless LibRaw has refused the file
// already.
enum class DngLossyTiles { ThroughLibRaw, Refused };

// Develops a LinearRaw DNG into rows as libraw_develop does (same size
// fitting, strides, channel order and output curve). The colour matrix of the
// file takes the samples to the output colour space, with the as-shot neutral
// as white balance. `unused` is the caller's constant 1. Returns the rows
// written, or -1 cannot open / bad argument, -2 unsupported layout or
// compression, -3 read failure or image data the file cannot hold (refused
// as get_dng_info refuses it, before anything is reserved for the image),
// -4 out of memory, kRawTooSmallToDevelop (raw_info.h) lossy tiles of a
// photo with a side too short for LibRaw; for other lossy tiles,
// libraw_develop_into's answer.
int dng_convert(const char* path, const RawConversionOptions* options, RawInfo* info, int stride, int order,
                int unused, void* out);
// dng_convert into either target of the output stage (raw_develop.h): with a
// vector, nothing is reserved for the rows before the file's data are known
// to hold them, and the developed image is given back as the rows are
// written when the target asks for it.
int dng_convert_into(const char* path, const RawConversionOptions* options, RawInfo* info, int stride, int order,
                     const RawOutputTarget& target, DngLossyTiles lossy = DngLossyTiles::ThroughLibRaw);

} // namespace tv
