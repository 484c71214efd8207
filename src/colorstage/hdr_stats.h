// Log-luminance statistics of an HDR image (the record that places the Tone
// Compressor's curve), and the two routines that let an 8- or 16-bit photo
// stand in for an HDR image: the linearisation table and the conversion of
// interleaved RGB rows to RgbePlanarRows.
//
// RgbePlanarRows: per row the red mantissa bytes of all pixels, then green,
// then blue, then the exponent bytes; a channel decodes as mantissa x
// table[E] with the engine's exponent table (fill_rgbe_exponent_table(t, -8),
// entry E = 2^(E - 136)); exponent byte 0 is black.
//
// All routines run on the calling thread, read the caller's buffers and
// write only their outputs; scratch memory is freed before they return.
#pragma once

#include <cstdint>

namespace tv {

// Ten floats of natural-log luminance. The Tone Compressor's reading is
// named below; words 6-9 are not written here (another method keeps its own
// reading of the same record).
struct HdrStats {
    float word[10];
};
static_assert(sizeof(HdrStats) == 40, "HdrStats is ten floats");

enum HdrStatsWord : int {
    kHdrLogMin = 0,    // on entry: source kind (kHdrFloatSource for float pixels)
    kHdrLogMax = 1,    // never below 0; on entry with a float source: samples a pixel, 1 or 3
    kHdrLogMean = 2,
    kHdrLogMedian = 3,
    kHdrLogP995 = 4,   // 99.5 % point
    kHdrLogP333 = 5,   // 33.3 % point
};

// Word 0 on entry marking a source of float pixels (word 1 samples a pixel).
inline constexpr float kHdrFloatSource = 32.0f;

// At most this many log luminances are kept for the percentiles: every W-th
// pixel with W = width x height / 40000 + 1.
inline constexpr int32_t kHdrStatsSamples = 40000;

// Measures the log statistics of a RgbePlanarRows image (or, when the record
// says so on entry, of float pixels, rows of spp x width floats, luminance
// from the first, middle and last sample). Luminance 0.2125 R + 0.7154 G +
// 0.0721 B in double; pixels of exponent byte 0 and of luminance 0 count
// nowhere. Minimum from 1e11, maximum from 0; mean in words 2 and 3 and the
// maximum in word 4 until the percentiles (0.5, 0.995, 0.33333334 of the
// sampled logs through a 65536-bin histogram over [min, max]) replace words
// 3, 4 and 5; a flat image keeps the mean and maximum and leaves word 5.
// Returns the height (0 for an image without rows); -1 bad argument; -4 out
// of memory (record untouched). The logs are worked out on up to `threads`
// threads; the result does not depend on their number.
int32_t compute_hdr_log_stats(int32_t width, int32_t height,
                              const float* exponentTable, // 256 floats; not read for float sources
                              const void* source, HdrStats* stats, int32_t threads = 1);

// table[i] = (i/(n-1))^gamma x (n-1) for i >= 1 (ratio in single precision,
// power in double, stored as float), then table[0] = table[1]; gamma 1 for
// mode > 0, else 2.2. Returns n; -1 for n < 2 or a null table.
int32_t linearisation_table(int32_t mode, int32_t n, float* table);

// Interleaved 8- or 16-bit RGB rows to RgbePlanarRows in the units of the
// linearisation table (2^bits entries). Pixels of 8-bit luma (54 R + 183 G +
// 19 B of the samples or their high bytes) below 1280 are crushed shadows,
// from 65024 blown highlights: they become a grey of the darkest and of the
// brightest real tone (u = 0.3 r + 0.6 g + 0.1 b of the linear values). In an
// image with no real tone the shadows stay black and the highlights take the
// table's top value. Returns the height (0 when it is 0; nothing written for
// a width of 0); -1 bad argument; -2 bits not 8 or 16.
int32_t rgb_to_rgbe_rows(int32_t bits, int32_t width, int32_t height, int32_t spp,
                         int32_t rowLength,     // samples from one row to the next
                         int32_t bgrOrder,      // non-zero: red is the last sample
                         const float* table,    // 2^bits entries
                         const void* source,
                         unsigned char* output); // width x height x 4 bytes

// Natural-log luminance map (0.2126 R + 0.7152 G + 0.0722 B; integer samples
// through the table) of a float (kind 0), 16-bit (1) or 8-bit (2) interleaved
// image; pixels of luminance 0 get the smallest log found. out[0] = exp(mean
// log), out[1] = exp(largest log) / out[0], out[2] = exp(smallest log); a
// black image gives a map of zeros and out (1, 1, 1). Returns the number of
// pixels with luminance above 0; -1 bad argument.
int32_t log_luminance_map(int32_t kind, int32_t width, int32_t height, int32_t spp, int32_t rowLength,
                          float out[3], const float* table, const void* source, float* map);

} // namespace tv
