// Whole-image resizing by bilinear interpolation, for preview copies and
// thumbnails of source photos and merged HDR images, the adjustment screens'
// working copies, and tone mapping's reduction of over-large inputs.
//
// This is NOT area averaging, whatever name a caller uses: each destination
// pixel is read from the four source pixels around one point, so strong
// reductions alias. Callers rely on exactly this arithmetic (single-precision
// weights and sums, truncation), so do not "improve" it.
#pragma once

#include <cstdint>

namespace tv {

// Sample type codes: they select the source and destination layouts.
// Interleaved layouts: pixel (x, y) starts at sample y x rowLength + x x spp.
enum ResampleSampleType : int32_t {
    kResampleU8 = 8,              // 8-bit interleaved -> 8-bit interleaved
    kResampleU16 = 16,            // 16-bit interleaved -> 16-bit interleaved (machine order)
    // 16-bit interleaved -> 8-bit interleaved (destination row length in
    // bytes): the high byte of each source sample (sample / 256) is
    // interpolated. Asked for by this code alone; the destination is never
    // read, so an uninitialised buffer cannot switch modes by accident.
    kResampleU16HighByte = 168,
    kResampleRgbe = 32,           // RgbePlanarRows -> RgbePlanarRows (row lengths unused)
    kResampleFloatToRgbe = 323,   // float interleaved -> RgbePlanarRows
    kResampleFloat = 3232,        // float interleaved -> float interleaved
};

// Resizes src (srcWidth x srcHeight) into dst (dstWidth x dstHeight), both
// caller-allocated. Row lengths count samples of their own side (bytes for
// the 8-bit side of kResampleU16HighByte; floats for float layouts); they are
// ignored for RgbePlanarRows, whose rows are 4 x width bytes.
//
// The grid is anchored at the top-left corner with no half-pixel offset:
// destination (i, j) reads source (i x sx, j x sy), sx = float(srcWidth) /
// float(dstWidth), with weights (1-fx)(1-fy), fx(1-fy), (1-fx)fy, fx fy in
// float. Integer destinations truncate. The last destination column and row
// are copies of the ones before them, never read from the source's edge.
// Enlarging clamps the lower/right neighbour to the source's last column/row.
//
// Three channels are carried: source and destination samples 0, (spp-1)/2
// and spp-1 (every sample for 1 to 3 samples per pixel); other samples of
// the destination are left as they were.
//
// Returns dstHeight - 1 (>= 1) after a resize; 0 for an unknown sample type
// code; -1 for a null buffer, a source side below 1, a destination side
// below 2 (the edge copies need a column and a row before them), fewer than 1
// sample per pixel on an interleaved side or a row length shorter than its
// row. Nothing is written on failure.
int32_t resample_bilinear(int32_t srcWidth, int32_t srcHeight, int32_t srcRowLength,
                          int32_t dstWidth, int32_t dstHeight, int32_t dstRowLength,
                          int32_t samplesPerPixel, int32_t sampleType, const void* src, void* dst);

// The same routine under the name some callers know it by (bilinear too).
int32_t resample_area(int32_t srcWidth, int32_t srcHeight, int32_t srcRowLength,
                      int32_t dstWidth, int32_t dstHeight, int32_t dstRowLength,
                      int32_t samplesPerPixel, int32_t sampleType, const void* src, void* dst);

// resample_bilinear with an explicit thread count. resample_bilinear itself
// stays on the calling thread: a 24-megapixel RGB photo reduced to the
// 1800 x 1200 preview takes 20 to 27 ms on one core (bench_resample_bench),
// inside the 50 ms a main-thread wait may last, and 15 ms on 8 threads.
// Rows are split over at most nThreads threads (small images stay on one);
// every pixel is computed the same way whatever the split, so the output is
// byte-identical for every thread count.
int32_t resample_bilinear_threads(int32_t srcWidth, int32_t srcHeight, int32_t srcRowLength,
                                  int32_t dstWidth, int32_t dstHeight, int32_t dstRowLength,
                                  int32_t samplesPerPixel, int32_t sampleType, const void* src,
                                  void* dst, int32_t nThreads);

} // namespace tv
