// Whole-pixel translation alignment of a bracket by threshold bitmaps: each
// photo's luminance is cut at the same percentile of its own histogram, so
// photos of different exposure give comparable black-and-white patterns, and
// the shift between neighbouring photos is searched coarse to fine over a
// bit-packed pyramid by counting differing bits. Fast, and it cannot fail
// other than for memory; Step 1 aligns the photos of its combined thumbnail
// with it (without crop).
//
// Luminance here: (54 s0 + 183 s1 + 19 s2) >> 8 of samples 0, 1 and 2 of a
// pixel (the high byte of 16-bit samples).
//
// Bitmap pyramid: levels 0 .. L-1, level l of (w >> l) x (h >> l) pixels,
// stored as rows of ceil(width / 8) bytes, leftmost pixel in the most
// significant bit, the levels one after another from level 0. A bit is set
// where the level's luminance is above the threshold bin. The last w mod 8
// pixels of a level's rows are never set, and a level is only filled when
// the level above it was at least 16 pixels wide and 2 high.
//
// Runs on the calling thread; all scratch memory is freed before returning.
#pragma once

#include <cstdint>

namespace tv {

inline constexpr int32_t kBitmapMaxAdjustRounds = 40;

// Aligns n photos (n x h rows of w pixels of spp interleaved samples, 8-bit
// or native 16-bit, rows packed) in place to a reference, the second photo
// in order of brightness:
//  - per photo a 256-bin luminance histogram and a key: the median bin x 256
//    (the 95 % bin, unscaled, for a median bin of 4 or less), and a target
//    count of the pixel count N: 0.17 N for a median bin above 235, 0.5 N
//    from 15 to 235, 0.9 N below 15;
//  - photos ordered by key, brightest first (equal keys by photo number);
//    neighbours in this order are measured against each other and the shifts
//    chained from the reference;
//  - L = (int)log2(f / 4 x w x 2) levels (f / 4 in float, the rest in
//    double): shifts reach 2^L - 1 pixels; L < 1 searches nothing;
//  - per level 9 candidate offsets of -1..1 around the running shift, the one
//    with fewest differing bits kept (ties to the earlier), unless none of
//    the counts in scan order rose above the best so far: then no move.
// Output pixel (i, j) of photo p is source pixel (i + sx(p) - min sx,
// j + sy(p) - min sy); where that lies outside the photo the pixel is white
// (255 or 65535 in every sample); every sample of a pixel inside is copied.
// With frameSize[0] == 1 the output keeps w x h, otherwise it is cut to
// (w - spread of x shifts) x (h - spread of y shifts); the photos end packed
// at that size from the start of the buffer and frameSize receives it. One
// photo comes back unchanged.
// Returns the spread of the x shifts plus that of the y shifts (0 or more);
// -1 for null buffers, n < 1, sides below 1, spp < 3 or more than 2^31 - 1
// pixels a photo, and for a crop that would leave nothing (shifts spreading
// as wide as the frame: only fractions far above 0.08 reach them); -2 for
// bps other than 8 or 16; -4 out of memory. On any failure neither the
// photos nor frameSize are touched.
int32_t align_photos_by_bitmaps(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bps,
                                int32_t* frameSize,  // AlignFrameSize: in word 0 (1 = no crop); out w, h
                                float fraction,      // f; every caller passes 0.08
                                void* photos);

// The shift of every photo (shiftX[p], shiftY[p]: photo p's content lies
// that far right and down of the reference's), as align_photos_by_bitmaps
// finds them, without touching the photos. Returns 0; -1, -2 and -4 as
// align_photos_by_bitmaps (the shifts untouched then).
int32_t find_bitmap_shifts(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bps, float fraction,
                           const void* photos, int32_t* shiftX, int32_t* shiftY);

// The search depth for a photo width and search fraction (0 for a NaN or
// non-positive fraction; at most kBitmapMaxLevels).
inline constexpr int32_t kBitmapMaxLevels = 24;
int32_t bitmap_search_levels(int32_t w, float fraction);

// Bytes of a pyramid of `levels` levels for a w x h photo.
int64_t bitmap_pyramid_bytes(int32_t w, int32_t h, int32_t levels);

// Builds one photo's bitmap pyramid: its luminance into `plane` and into
// `histogram` (cleared first), the threshold = the first bin whose running
// count exceeds `target` (256 when none does), then the levels, reduced by
// halving_reduce. `bitmaps` (bitmap_pyramid_bytes) is cleared first. Returns
// the threshold bin; -1 for null buffers, sides below 1, spp < 3, negative
// levels; -2 for bps other than 8 or 16 (nothing written on failure).
int32_t build_bitmap_pyramid(int32_t w, int32_t h, int32_t spp, int32_t bps,
                             int64_t offset,       // samples before the photo
                             int32_t* histogram,   // 256 counts out
                             uint8_t* plane,       // w x h bytes, work
                             uint8_t* scratch,     // w x h bytes, work
                             const void* photos,
                             uint8_t* bitmaps,     // out
                             int32_t levels,
                             int32_t target);      // count

// Adjusts a target count to the histogram of photo `photo` (256 bins each in
// `histograms`): while the percentile bin at the count lies above 235 (or
// there is none) the count becomes (int)(count x 0.95), while it lies below
// 15 (int)(count x 1.05); at most 40 - rounds adjustments. Returns the count
// (the target unchanged for a null histogram or a negative photo).
int32_t adjust_percentile_bin(const int32_t* histograms, int32_t photo, int32_t rounds, int32_t target);

// Halves a w x h luminance plane (sizes rounded down) with a 3 x 3 filter in
// 1/256 centred on input (2x + 1, 2y + 1), truncated: corners 16, edges 32,
// centre 64 inside; on the last column (no right neighbours) centre 85,
// left, upper and lower 43, upper-left and lower-left 21; on the last row
// centre 83, left, right and upper 43, upper-left and upper-right 21 (254 in
// all, not 256: the bottom row of every level comes out a shade darker, and
// the shifts found are defined with it); the last pixel centre 113, left and
// upper 57, upper-left 16 (243 in all).
void halving_reduce(const uint8_t* src, int32_t w, int32_t h, uint8_t* dst);

} // namespace tv
