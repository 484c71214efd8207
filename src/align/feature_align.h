// Feature alignment of a bracket: every photo registered to the brightest
// one by features matched tile by tile between neighbours in brightness,
// one perspective transform per neighbouring pair, then warped into the
// reference frame and cut to the area all photos cover (warp_crop.h).
//
// The road of one call:
//  1. align_feature_budget(w, h) = (w + h) >> 4, at least 20 (the seed pool
//     of every estimation, and the share of matches of the tiles);
//  2. photos ranked by luminance sum, brightest first (equal sums by photo
//     number); order[0] is the reference;
//  3. a grid of tiles of at most 1024 x 1024 pixels with 20-pixel margins
//     (feature_tile_grid); features are found once a photo and tile, and
//     matched between the tiles of neighbouring photos, with the lists of
//     the tile to the left and above as fallbacks for tiles with few
//     matches; the tiles of a pass run on up to `threads` threads (each
//     tile's work writes only its own lists, so the matches are the same
//     for every thread count);
//  4. one potentialTransNum per pair; pairs whose estimate failed are
//     retried from the transforms of settled pairs until a sweep changes
//     nothing, and once more on the final pass;
//  5. warp_and_crop_photos.
// Progress: after every tile of every pass, 0.9 x (tiles done) / (tiles of
// all passes), then 0.9 once more before the photos are rewritten, then
// from 0.9 to 1 while they are (that last stretch cannot be cancelled). A
// cancel before it returns -1000 with photos and frame size untouched.
//
// Nothing outlives a call: the estimations draw from streams of their own
// and the budget follows from the sizes, so the same photos always give the same
// bytes, and alignments on different threads do not disturb each other.
#pragma once

#include "align/homography_estimation.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>

namespace tv {

inline constexpr int32_t kAlignCancelled = -1000;

// Aligns n photos in place (see above). Returns the number of pairs whose
// transform was applied (0 .. n - 1; 0 also when the crop would have kept
// less than 30 % of a side and the photos were left as they are), with
// frameSize holding the size of the photos, packed from the start of the
// buffer. Failures leave photos and frameSize untouched:
//   -1    w or h below 1, null buffers, n or spp below 1, a stack too
//         large to address;
//   -2    bps other than 8 or 16;
//   -4    out of memory, here or in an estimation;
//   other negative codes of detect_features or match_features, passed up;
//   -1000 cancelled.
int32_t align_photos_by_features(int32_t threads,     // 1 .. 32 (clamped)
                                 int32_t maxShiftX,   // largest x shift between matched features; border zone
                                 int32_t maxShiftY,
                                 int32_t perspective, // 1 perspective chain; 0 affine pairs
                                 int32_t n,
                                 int32_t w, int32_t h, int32_t spp, int32_t bps,
                                 int32_t* frameSize,  // AlignFrameSize: in word 0 (1 = no crop); out w, h
                                 void* photos,
                                 progress_callback progress);

// Steps 1 to 4 alone: the photos are only read. order receives the photo
// numbers brightest first, table one transform per photo number (the pair
// transform into it on the perspective path, the identity for the reference
// and for pairs without an estimate; on the affine path the transform from
// the reference frame). Returns the number of pairs that got a transform;
// the failure codes of align_photos_by_features (order and table untouched).
int32_t find_feature_transforms(int32_t threads, int32_t maxShiftX, int32_t maxShiftY, int32_t perspective,
                                const PhotoStack& stack,
                                progress_callback progress,
                                int32_t* order,                  // n photo numbers out
                                PerspectiveTransform* table);    // n transforms out

// One photo's luminance sum, the record of the ranking.
struct LuminanceSum {
    int32_t photo;
    uint64_t sum;
};

// qsort convention on LuminanceSum: negative when the first sum is larger,
// positive when smaller, 0 when equal.
int compare_luminance_desc(const void* first, const void* second);

// Sums (54 c0 + 183 cm + 19 cl) >> 8 over every pixel of each photo
// (samples 0, (spp - 1) / 2 and spp - 1; high bytes of 16-bit samples; 0
// for other depths), meanLum[p] = float(sum x 1 / (w h)) in double, and
// order = photo numbers by descending sum, equal sums in photo-number
// order. Returns n; -1 for bad arguments (nothing written). The threaded
// form splits the rows; integer sums make it the same for any count.
int32_t order_photos_by_luminance(int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bps, const void* photos,
                                  float* meanLum, int32_t* order);
int32_t order_photos_by_luminance_threaded(int32_t threads, int32_t n, int32_t w, int32_t h, int32_t spp,
                                           int32_t bps, const void* photos, float* meanLum, int32_t* order);

// The settled pair (score not -1, no kept matches) other than p whose
// transform best explains pair p's `count` matches: the smallest mean of
// the five smallest squared residuals (all of them when fewer), ties to the
// lower index; with no matches the first settled pair. -1 when there is
// none or n < 2; -4 out of memory. Traces "k: ..." per candidate on stderr.
int32_t pick_seed_transform(int32_t n, const AlignPhotoRecord* records, int32_t p, int32_t count, const int32_t* x1,
                            const int32_t* y1, const int32_t* x2, const int32_t* y2);

// The tile grid of a w x h photo.
struct FeatureTileGrid {
    int32_t tileW, tileH; // Q = min(w, 1024), R = min(h, 1024)
    int32_t nx, ny;       // columns and rows: whole tiles, plus one for a remainder above 256
    int32_t limit;        // L: matches a tile, budget / (whole tiles)
    int32_t shiftX;       // added to every x0: half a gap of 16 columns or more
    int32_t shiftY;       // added to every y0: the whole gap below the grid
};

// A tile's origin and the rectangle cut from the photo around it (20-pixel
// margins where the photo allows; right and bottom exclusive).
struct TileRect {
    int32_t x0, y0;
    int32_t left, top, right, bottom;
};

// Returns 1; -1 when w or h is below 1 (no tile; nothing written).
int32_t feature_tile_grid(int32_t w, int32_t h, int32_t budget, FeatureTileGrid* grid);
TileRect feature_tile_rect(const FeatureTileGrid& grid, int32_t k, int32_t w, int32_t h);

} // namespace tv
