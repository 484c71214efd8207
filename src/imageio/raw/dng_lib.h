// Our own small DNG layer for what LibRaw (as packaged here, without zlib)
// cannot do: LinearRaw DNGs (three samples a pixel, already demosaiced) with
// 16-bit integer or 16/32-bit floating-point samples, uncompressed or
// deflate-compressed strips or tiles, read with libtiff. Mosaic DNGs are described by
// LibRaw. Keeps no state; runs on the calling thread.
#pragma once

#include <cstdint>

namespace tv {

struct RawInfo;
struct RawColorInfo;
struct RawConversionOptions;
class ZQLibRaw;

// 1 a LinearRaw DNG of integer samples, 2 of floating-point samples, 0 any
// other DNG (mosaic), -1 cannot open or not a TIFF.
int dng_probe(const char* path);

// Describes the DNG at path: words 0-18 and the texts of info, and the colour
// record as the identification writes it (color may be null). Returns 16, 32
// for floating-point samples, the result of libraw_read_info for a mosaic DNG,
// or -1 cannot open, -2 unsupported layout, -3 data outside the file.
int get_dng_info(const char* path, RawColorInfo* color, RawInfo* info);
// get_dng_info for a file LibRaw has already opened into opened_raw (opened:
// what ZQLibRaw::open_scanned returned): a mosaic DNG is described from that
// object instead of being identified again. opened_raw may be null.
int get_dng_info(const char* path, RawColorInfo* color, RawInfo* info, ZQLibRaw* opened_raw, int opened);

// Develops a LinearRaw DNG into rows as libraw_develop does (same size
// fitting, strides, channel order and output curve). The colour matrix of the
// file takes the samples to the output colour space, with the as-shot neutral
// as white balance. `unused` is the caller's constant 1. Returns the rows
// written, or -1 cannot open / bad argument, -2 unsupported layout or
// compression, -3 read failure, -4 out of memory.
int dng_convert(const char* path, const RawConversionOptions* options, RawInfo* info, int stride, int order,
                int unused, void* out);

} // namespace tv
