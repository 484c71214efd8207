// Well-exposedness weights: how much each photo of a bracket contributes at
// each pixel of the fused image.
//
// Layouts:
//  - Photos: n images of w x h pixels, spp interleaved unsigned samples of
//    `bits` = 8 or 16 (native byte order), rows packed, images back to back.
//    Of a pixel the kernels read the first sample, the middle one (index
//    (spp - 1)/2) and the last: R, G and B with 3 samples.
//  - Weight planes: n planes of w x h samples of the weight depth (8 or 16
//    bits unsigned, 32 float), plane k from sample k x w x h. At every pixel
//    the planes add up to full scale 2^bits within rounding (65535 for one
//    photo; 1 for float planes).
//  - Ghost override: ghostMask holds planes of 1 bit a pixel, plane j from
//    bit j x w x h, row-major, most significant bit first. indexFixedExpo
//    has (at least) n entries; entry j names the photo that plane j forces,
//    -1 none. Photo k is governed by the last plane j < n naming it; where
//    that plane's bit is set the photo takes the whole weight (of several
//    forced photos the lowest index). The override is off when
//    indexFixedExpo is null or entry 0 is negative. The mask must hold every
//    plane that an entry below n names: the kernels cannot see its length.
//  - Tone tables: n tables of T floats (T = 256 for 8-bit photos, 65536 for
//    16-bit ones) indexed by a sample value; the weight curve: 65536 floats;
//    balance factors: n floats, 0 meaning none (used as 1).
//
// Weight of photo k at a pixel, before normalising: E = 0.7 t[mid] + 0.2
// t[first] + 0.1 t[last] on the 16-bit scale (single precision, truncated,
// at most 65535), raw weight = factor x curve[E]; the stored weight is
// raw / sum of raws x 2^bits, truncated and rounded up above a half.
#pragma once

#include "fusion/fusion_settings.h"

#include "imageio/imageio.h"

#include <cstdint>

namespace tv {

// Per photo in index order: the saturated count (pixels whose first, middle
// and last samples all exceed 250, or 64000 for 16-bit photos) and the
// brightness key from a 256-bin luminance histogram (54 first + 183 middle +
// 19 last) >> 8 of 8-bit samples (the high byte of 16-bit ones). With
// bin(q) the first bin whose running count exceeds trunc(q x
// double(float(w) x float(h))) (256 when none): m = bin(0.5); key = bin(0.95)
// when m <= 4, else 256 m, or 65536 + bin(0.17) when that exceeds 64512.
// order gets the photo indices by decreasing key, equal keys by increasing
// index: order[n - 1] is the darkest photo. Returns n; -1 for a bad argument
// (n < 1, a negative size, a null pointer), -2 for bits other than 8 or 16,
// -4 when the scratch list cannot be allocated (nothing written).
int32_t fusion_luminance_keys(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bits,
                              const void* photos,  // n photos
                              int32_t* saturated,  // n counts out
                              int32_t* keys,       // n keys out
                              int32_t* order);     // n indices out

// The same with the photos spread over up to `threads` threads.
int32_t fusion_luminance_keys_threaded(int32_t threads, const PhotoStack& stack, int32_t* saturated, int32_t* keys,
                                       int32_t* order);

// The tone table of one photo, T = `size` entries (256 or 65536), x = j / T:
//  - shadowsContrast <= 0 (or not a number): the bell exp(-12.499999 ((j -
//    T/2) / T)^2);
//  - above 0, a curve shaped by the photo's saturated share L = saturated /
//    (w x h): rising side 1 - (1 - 2x)^M below T/2, falling side 1 - J (2x -
//    1)^N from T/2, both at least 0, with M from 2 (L < 0.05) to s2 + 1 (L >
//    0.2), N = 1 + s2 (L < 0.2) else 0.5 s2 + 1.5, and J = 2^(0.6424479953819163
//    N), so the falling side reaches 0 at x = 0.8203125 (entry 210 of 256).
// `pixels` is w x h (0 gives L = 0).
void fusion_tone_table(float shadowsContrast, int32_t saturated, int64_t pixels, int32_t size, float* table);

// The weight curve C[i] = (max(1 - i/65536, 0) + 0.000001)^-P for i = 0 to
// 65535, P = 2^(strength x (0.2, or 0.1 below 0) + 0.5): from about 1 at 0
// to its largest value at 65535, the steeper the larger the strength. Entries
// that would overflow single precision (strength above about 12.5) or are
// not a number hold FLT_MAX instead, so that no weight becomes infinite, and
// entries that would underflow (strength above about 130) hold 16 FLT_MIN,
// so that no pixel loses every weight; every other entry is as computed.
void fusion_weight_curve(float strength, float* curve);

// Balance factors by brightness rank: with h2 = n/2 and p the photo's
// position in `order`, f = e^2 with e = 2^((h2 - p)/h2 x balance x 0.25), at
// least 0.1 (and at most FLT_MAX). With 3 photos and balance 4: 4, 1 and
// 0.25 from the brightest. All 0 (no factors) when the integer part of
// balance is 0 or n < 2 (one photo takes the whole weight anyway, and n/2
// would be a division by zero).
void fusion_balance_factors(float balance, int32_t n, const int32_t* order, float* factors);

// The weight planes of n photos, settings slots 0 (curve strength), 1
// (balance) and 2 (tone shape) read, nothing written. Builds the keys, the
// darkest photo (written to *darkest), the tables, curve and factors, then
// runs fusion_weights_band over bands of rows on up to `threads` threads
// (at most 32; fewer for small images); the planes do not depend on the
// thread count. Returns h; -1 for a bad argument (including an override
// without a mask), -2 for photo bits other than 8 or 16 or weight bits other
// than 8, 16 or 32, -4 out of memory. On failure nothing is written.
int32_t fusion_weights(int32_t threads,                 // thread count (nbProc)
                       const MethodParams* settings,    // slots 0, 1, 2 read
                       int32_t n, int32_t w, int32_t h, int32_t spp,
                       int32_t bits,                    // photo samples: 8 or 16
                       int32_t weightBits,              // 8, 16 or 32 (float)
                       const void* photos,              // n photos
                       const int32_t* indexFixedExpo,   // n entries, or null
                       const unsigned char* ghostMask,  // null when no override
                       int32_t* darkest,                // out: index of the darkest photo
                       void* weights);                  // n planes out

// The photos' saturated counts and order as fusion_luminance_keys gives
// them: a caller that weighs the same photos again keeps them (a whole pass
// over every photo); null for either works them out.
struct KnownRanking {
    const int32_t* saturated = nullptr; // n counts
    const int32_t* order = nullptr;     // n indices
};

// fusion_weights with the ranking of the photos given. The same planes and
// codes.
int32_t fusion_weights_keyed(int32_t threads, const MethodParams* settings, const PhotoStack& stack,
                             int32_t weightBits, const int32_t* indexFixedExpo, const unsigned char* ghostMask,
                             const KnownRanking& known, int32_t* darkest, void* weights);

// The weights of `rows` rows from row firstRow: photos points at pixel
// (0, firstRow) of photo 0 and weights at that pixel of plane 0 (photo and
// plane k are w x h pixels further on each); h is the whole image's height
// (the plane stride) and firstRow places the band in the ghost mask. Where
// the raw weights overflow single precision the pixel is normalised in
// double precision instead (presets may ask for extreme curves); a pixel
// whose raw weights add up to 0 gets 0 in every plane. Returns rows (0 when
// rows < 1). Sizes are trusted (checked in debug builds).
int32_t fusion_weights_band(int32_t n, int32_t w, int32_t rows, int32_t h, int32_t spp, int32_t bits,
                            int32_t weightBits,
                            const float* tables,           // n tone tables
                            const float* curve,            // 65536 entries
                            const float* factors,          // n factors
                            const void* photos,            // the band of photo 0
                            const int32_t* indexFixedExpo, // as for fusion_weights
                            const unsigned char* ghostMask,
                            void* weights,                 // the band of plane 0
                            int32_t firstRow);

} // namespace tv
