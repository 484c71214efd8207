// The end of a feature alignment: every photo resampled into the reference
// photo's frame through its chain of pair transforms, cut to the largest
// rectangle that all of them cover, and packed at that size; and the cut
// that brings aligned photos back to the shape of the source photos.
//
// Transform table: one PerspectiveTransform per photo number. On the
// perspective path the entry of photo order[k] is the pair transform from
// photo order[k-1] to it (the reference order[0] holds the identity), and a
// point of the reference frame reaches photo order[k] through the entries of
// order[1], ..., order[k] in turn: its chain. On the affine path each entry
// maps the reference frame into its photo directly.
//
// Warping: output pixel (i, j) shows the reference position
// (i - originX, j - originY), read from the photo at the position the chain
// gives by bilinear interpolation (weights in double precision; 8-bit
// samples rounded, 16-bit truncated). A position counts as inside when its
// integer part (truncated toward zero) is at least 0 and it is at most
// w - 1 (h - 1): the last column and row of a photo are inside, their
// missing right or lower neighbour taking no weight. Outside positions
// are white (255 or 65535 in every sample).
//
// Photo stacks, ownership and codes as in align.h. The warp spreads its
// rows over threads created and joined within the call; every output
// pixel depends on nothing but its own position, so the result is the same
// for every thread count.
#pragma once

#include "align/transform_model.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>

namespace tv {

// A point of the reference frame in photo order[k]: through the chain of
// that photo, each step as map_perspective_point computes it (numerators
// in single precision, the denominator and the division in double, rounded
// to single precision before the next step). k = 0 gives the point itself.
void map_point_through_chain(int32_t k, const PerspectiveTransform* table, const int32_t* order, float x, float y,
                             float* outX, float* outY);

// The data record of the crop fit (lmmin's evaluate convention).
struct CropFitData {
    int32_t w;
    int32_t h;
    int32_t n;
    const PerspectiveTransform* table;
    const int32_t* order;
};

// Residuals of the crop rectangle p = (p0, p1, p2, p3), which starts at
// (-p0, -p1) of the reference frame and is p2 wide and p3 high: for every
// photo k (in luminance order) and corner q (top-left, top-right,
// bottom-left, bottom-right; corners in single precision, mapped through
// the chain), residual 4k + q is how far the mapped corner lies outside
// [0, w] x [0, h] (summed over x and y). The last residual, 4n, is
// P + 1e-5 w h when the sum P of the others is 0.01 or more, else
// 1e-5 (w h - p3 p2) (p2, p3 in single precision): any rectangle leaving a
// photo costs more than every one inside all of them, and among those the
// larger costs less. Never sets *info.
void crop_rect_residuals(const double* par, int m_dat, const void* data, double* fvec, int* info);

// The common crop of a set of transforms.
struct CommonCrop {
    float loX, loY, hiX, hiY; // crop bounds: the rectangle starts at (-lo) and is (w, h) - (hi - lo)
    int32_t boundsWidth;      // the rectangle of the corner bounds alone, in whole pixels
    int32_t boundsHeight;
    double fit[4];            // the least-squares rectangle (p0 .. p3), the bounds' own on the affine path
    int32_t fitTaken;         // 1 when the fit enlarged the rectangle and set lo and hi
    int32_t width;            // the cropped size W' x H'
    int32_t height;
    int32_t abandoned;        // 1: less than 30 % of a side (or no finite bounds) would remain
};

// Bounds of the four frame corners of every photo, refined on the
// perspective path by a least-squares fit of the rectangle (lmmin, 4
// parameters, 4 n + 1 residuals of crop_rect_residuals, the library's
// double control values with at most 150 calls, silent) that is taken when
// its area exceeds the bounds rectangle's. When W' < 0.3 w or H' < 0.3 h
// the crop is abandoned (lo = hi = 0, size w x h). Returns 1; -1 for bad
// arguments (nothing written).
int32_t find_common_crop(int32_t perspective,          // 1 chains, 0 single affine entries
                         int32_t n, int32_t w, int32_t h,
                         const PerspectiveTransform* table,
                         const int32_t* order,
                         CommonCrop* crop);

// The argument record of one warping pass: a ParallelForArgs header (its
// first and end index are output rows) and the arguments of
// warp_photo_rows. parallel_for hands every thread a copy.
struct WarpBand {
    ParallelForArgs header;
    int32_t w, h;
    int64_t sourceRowSamples;     // samples a source row
    int32_t outWidth, outHeight;
    int32_t spp, bps;
    int32_t originX, originY;
    int32_t perspective;
    int32_t position;             // k: the photo is order[k]
    int64_t sourceOffset;         // samples before the photo in the buffer
    const int32_t* order;
    const PerspectiveTransform* table;
    const void* photos;
    void* output;                 // row 0 of the output
};

// Warps output rows [firstRow, endRow) of photo order[k] into `output`,
// which points at the first of those rows (rows of outWidth x spp samples).
// Returns endRow; 0 when bps is neither 8 nor 16 (nothing written).
int32_t warp_photo_rows(int32_t w, int32_t h,
                        int64_t sourceRowSamples,
                        int32_t outWidth,
                        int32_t firstRow, int32_t endRow,
                        int32_t spp, int32_t bps,
                        int32_t originX, int32_t originY,
                        int32_t perspective,           // 1 chain, 0 the photo's own entry
                        const int32_t* order,
                        const PerspectiveTransform* table,
                        int32_t k,                     // position of the photo in the order
                        int64_t sourceOffset,          // samples before the photo
                        const void* photos,
                        void* output);

// parallel_for worker: the rows of its header's range of one WarpBand.
void* warp_thread_main(void* band);

// All outHeight rows of one photo on up to `threads` threads (fewer for a
// small output, engine_thread_count). Returns outHeight; 0 when bps is
// neither 8 nor 16; -1 for null buffers or sizes below 1 (nothing written).
int32_t warp_photo_threaded(int32_t threads,
                            int32_t w, int32_t h, int64_t sourceRowSamples,
                            int32_t outWidth, int32_t outHeight,
                            int32_t spp, int32_t bps,
                            int32_t originX, int32_t originY,
                            int32_t perspective,
                            const int32_t* order,
                            const PerspectiveTransform* table,
                            int32_t k, int64_t sourceOffset,
                            const void* photos,
                            void* output);

// The transforms an alignment found: one table entry per photo number and
// the photo numbers brightest first; with perspective 1 a photo's mapping
// chains the entries along the order, with 0 it is the photo's own entry.
struct PhotoTransforms {
    int32_t perspective = 1;
    const PerspectiveTransform* table = nullptr;
    const int32_t* order = nullptr;
};

// Finishes an alignment once every photo has its table entry:
//  1. the common crop (find_common_crop);
//  2. a last progress report at 0.9, the last point where a cancel is
//     honoured: -1000, nothing written;
//  3. the output size: w x h when frameSize[0] is 1, else W' x H'; the
//     origin (lo.x, lo.y) truncated toward zero in both cases;
//  4. with the crop abandoned, nothing is warped (the photos are already
//     where they belong); otherwise every photo, in photo-number order, is
//     warped into one output buffer (one photo's worth of extra memory) and
//     copied to its place at the output size, the photos ending packed;
//     photos whose warp is the identity are left as they are. Progress
//     0.9 + 0.1 (k + 1) / n after each photo; a cancel asked for now comes
//     too late and is not honoured, so the photos are never left half done;
//  5. frameSize receives the output size.
// Returns 1 when the photos were warped, 0 when the crop was abandoned;
// -1 bad arguments, -2 bps other than 8 or 16, -4 out of memory (photos
// and frameSize untouched), -1000 cancelled (likewise).
int32_t warp_and_crop_photos(int32_t threads,
                             const PhotoTransforms& transforms,
                             int32_t n, int32_t w, int32_t h, int32_t spp, int32_t bps,
                             int32_t* frameSize,        // AlignFrameSize: in word 0 (1 = no crop); out w, h
                             void* photos,
                             progress_callback progress);

// Brings photos aligned with a crop (frameSize: their width and height)
// back to the aspect ratio of the source photos: ratios in single
// precision, compared by their keys (int)(100 r + 0.5) (in double). Equal
// keys change nothing. When the source key is smaller the new width is
// (int)(aligned height x source ratio), else the new height is
// (int)(aligned width / source ratio); each photo is cut to it at its
// top-left corner with crop_image and the photos end packed at the new
// size, which frameSize receives. Traces the ratios and each cut on stderr.
// Returns the new width; 0 when nothing changed (equal keys, or a new side
// below 5 pixels); -1 bad arguments; -4 out of memory (nothing changed).
int32_t crop_aligned_to_source_ratio(int32_t n, int32_t sourceWidth, int32_t sourceHeight, int32_t spp,
                                     int32_t bps,
                                     int32_t* frameSize,       // in: aligned size; out: the new one
                                     void* photos);

} // namespace tv
