// Developing a camera RAW or DNG file, already described by getRawInfo, into
// 16-bit RGB rows (or, for conversion type 2, a small 8-bit RGB image) in a
// buffer the caller provides. Runs on the calling thread apart from the
// demosaicing and colour conversion, which use the engine's threads and give
// the same bytes whatever their number. Every call has its own LibRaw object:
// the one the file's description identified when it is still kept
// (take_identified, zq_libraw.h), else one that opens and identifies the
// file; either gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tv {

struct RawInfo;

// Four signed words built from the caller's conversion dictionary.
struct RawConversionOptions {
    int32_t conversion_type;  // 2 small 8-bit; 22 half size; 10 bilinear; 12 AHD; others PPG (1 linear curve)
    int32_t output_color;     // 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB; others LibRaw's default
    int32_t temperature;      // 1..50000 kelvin: daylight white balance; others the camera's
    int32_t highlight_recovery; // 1: highlight mode 100 (not for types 2 and 22)
};
static_assert(sizeof(RawConversionOptions) == 16, "RawConversionOptions is four words");

// A file on the DNG road (raw_dng_road: a DNG by its content whatever its
// name, or a file named .dng) goes to our DNG layer when its description's
// hint is 0 or it holds floating-point samples, and when LibRaw cannot
// develop it; any other file to LibRaw alone.
// threads: not used (the engine's own count is). stride: 0 packed rows, -4
// rows padded to 4 samples (info word 4 receives the row length), n > 0 rows
// of max(n, 3 x width) samples. order: 0 R,G,B; non-zero B,G,R. out: at least
// max(word 4 x word 5, word 0 x word 1) x 8 bytes.
// Returns the rows written (type 2: the target height), or a negative code.
int develop_raw(int threads, const char* path, const RawConversionOptions* options, RawInfo* info,
                int stride, int order, void* out);
int libraw_develop(int threads, const char* path, const RawConversionOptions* options, RawInfo* info,
                   int stride, int order, void* out);

// develop_raw into a vector the call sizes itself: packed rows (stride 0),
// out holding word 0 x word 1 x 3 samples of 16 bits afterwards (type 2: the
// small 8-bit image). The same bytes as develop_raw, with the memory of one
// photo less: LibRaw's undecoded data is let go once the image is developed,
// the vector's pages are first touched band by band as the rows are written,
// and the developed image's pages are given back to the system as its rows
// are read. For the 8-megapixel CR2 that is LibRaw's own peak (its data and
// its image, 81 MB) where a full-size buffer beside them made 147 MB.
// Returns as develop_raw; out is left empty on failure.
int develop_raw_rows(const char* path, const RawConversionOptions* options, RawInfo* info, int order,
                     std::vector<uint8_t>* out);

// The 65536-entry output curve: BT.709 (linear for conversion type 1) of
// i / 65535, or of i / 64000 when model is exactly "D2X" (that camera's
// data peak below full scale). model may be null.
void raw_gamma_lut(uint16_t* curve, int conversion_type, const char* model = nullptr);

// Chromaticity x of the daylight locus at kelvin (above 0): the CIE cubics in
// 1/T (the first up to 7000 K, the second from 7001 K), with T, T^2 and T^3
// formed in single precision, the sum in double, the result rounded to float.
float daylight_locus_x(int kelvin);

// The XYZ white (x/y, 1, (1-x-y)/y) of the daylight locus at kelvin; out is
// left unwritten when the chromaticity y is 0 or kelvin is not above 0.
void daylight_white_point(int kelvin, float out[3]);

// Where the output stage writes its rows.
struct RawOutputTarget {
    void* buffer = nullptr;                // the caller's buffer (develop_raw's capacity rule); or
    std::vector<uint8_t>* grown = nullptr; // a vector with room reserved, grown band by band; or
    // a block the caller makes on request: room for `bytes` (written band by
    // band from its start), or null when it cannot be had. Asked once per
    // development attempt; a later ask (a DNG that our layer develops after
    // LibRaw refused it) replaces the earlier.
    uint8_t* (*reserve)(void* context, size_t bytes) = nullptr;
    void* reserveContext = nullptr;
    // With reserve: rows of 8-bit samples, each the high byte of the 16-bit
    // one (what a destination of 8 bits keeps of it), in half the room.
    bool highBytes = false;

    // The developed image is not read again: the whole pages of its rows
    // are given back to the system once the rows are written (they read as
    // zeros afterwards).
    bool giveBackImage = false;
};

// develop_raw_rows into a target that grows (a vector) or is reserved on
// request (RawOutputTarget::reserve): the packed rows, the same bytes.
// Returns as develop_raw_rows.
int develop_raw_into(const char* path, const RawConversionOptions* options, RawInfo* info, int order,
                     const RawOutputTarget& target);

// libraw_develop into either target of the output stage (below).
int libraw_develop_into(const char* path, const RawConversionOptions* options, RawInfo* info, int stride, int order,
                        RawOutputTarget target);

// The output stage shared by the LibRaw and DNG paths: fits the developed
// image (Wd x Hd, four 16-bit channels a pixel) to the caller's capacity,
// writes info words 0 and 1 and fills the target through the curve, in
// bands of rows. Returns the rows written, or -4 when the vector cannot grow.
int raw_output_stage(uint16_t (*image)[4], int developed_width, int developed_height,
                     const RawConversionOptions* options, RawInfo* info, int stride, int order,
                     const char* model, const RawOutputTarget& target);
// The same into the caller's buffer, the image left as it is.
int raw_output_stage(const uint16_t (*image)[4], int developed_width, int developed_height,
                     const RawConversionOptions* options, RawInfo* info, int stride, int order,
                     const char* model, void* out);

} // namespace tv
