// Quarter-turn rotation and rectangular cropping of whole images in the
// engine's layouts: a developed RAW photo is turned upright with
// rotate_image_90, a JPEG is shown in its Exif orientation with
// copy_exif_oriented_8bit; the finishing screen and image alignment crop
// with crop_image. All are stateless, run on the calling thread, allocate
// nothing, and write into a caller-allocated destination of the right size.
//
// Interleaved images carry three channels per pixel, samples 0, (spp-1)/2
// and spp-1 (every sample for 1 to 3 samples per pixel); the destination's
// other samples are left as they were. RgbePlanarRows (code 32) carry all
// four planes. Destinations have packed rows.
#pragma once

#include <cstdint>

namespace tv {

// Rotates src (srcWidth x srcHeight, packed rows; 4 x srcWidth bytes a row
// for code 32) into dst (srcHeight wide, srcWidth high, packed likewise).
// Destination pixel (x', y') takes source pixel
//   angle 90:  (y', srcHeight - 1 - x')   clockwise quarter turn
//   angle 270: (srcWidth - 1 - y', x')    counter-clockwise quarter turn
//   angle -90: (y', x')                   transposition
// sampleType: 8 or 16 (interleaved, machine order) or 32 (RgbePlanarRows).
// Returns srcWidth (the destination height); 0 for an image without pixels;
// -1 for a null buffer, another angle or sample type, or fewer than 1 sample
// per pixel. Nothing is written unless the result is positive.
int32_t rotate_image_90(int32_t angle, int32_t srcWidth, int32_t srcHeight,
                        int32_t samplesPerPixel, int32_t sampleType, const void* src, void* dst);

// Shows an 8-bit interleaved image (samplesPerPixel 1 or 3, packed rows) the
// way Exif orientation 1..8 says it is meant to be seen, into dst:
//   1 as stored            2 mirrored left-right     3 half turn
//   4 mirrored top-bottom  5 transposed              6 quarter turn clockwise
//   7 transverse           8 quarter turn counter-clockwise
// dst is width x height pixels for 1 to 4 and height x width (width and
// height swapped) for 5 to 8; src and dst must not overlap. Destination
// pixel (x', y') takes source pixel
//   1 (x', y')            2 (w-1-x', y')        3 (w-1-x', h-1-y')
//   4 (x', h-1-y')        5 (y', x')            6 (y', h-1-x')
//   7 (w-1-y', h-1-x')    8 (w-1-y', x')
// (6 and 8 are copy_oriented_rgb8's codes 6 and 5.)
// Returns the destination height; 0 for an image without pixels; -1 for an
// orientation outside 1..8, another sample count or a null buffer. Nothing
// is written unless the result is positive.
int32_t copy_exif_oriented_8bit(int32_t orientation, int32_t width, int32_t height, int32_t samplesPerPixel,
                                const uint8_t* src, uint8_t* dst);

// Copies the cropWidth x cropHeight rectangle at (cropX, cropY) of src.
// bitsPerSample: 8 or 16 interleaved (srcRowLength in samples), 32
// RgbePlanarRows (rows of 4 x srcWidth bytes, srcRowLength unused), or 1 a
// bit mask (bit y x width + x, most significant bit first; rows follow bit by
// bit). Mask crops only ever set bits: pass a cleared destination, or one
// whose set bits are meant to stay.
// imageCount 2 or more (8 and 16 bits only): that many images follow each
// other in src, srcHeight x srcRowLength samples each; each rectangle is
// appended to dst as 8-bit samples (a 16-bit sample gives its high byte).
// Results:
//   -1 srcWidth, srcHeight, cropWidth or cropHeight below 5, a null buffer,
//      fewer than 1 sample per pixel or a row length shorter than a row;
//   -2 the origin is negative or not inside the source, or the rectangle
//      reaches beyond its right or bottom edge;
//    0 a bit count this form does not handle;
//   cropHeight after one image, cropY + cropHeight after a stack.
// Nothing is written unless the result is positive.
int32_t crop_image(int32_t imageCount, int32_t srcWidth, int32_t srcHeight, int32_t samplesPerPixel,
                   int32_t srcRowLength, int32_t bitsPerSample, int32_t cropWidth,
                   int32_t cropHeight, int32_t cropX, int32_t cropY, const void* src, void* dst);

// False for the method codes 12 and 13 (the mean-with-alpha and two-photo
// blends), true for every other code.
bool is_not_code_12_or_13(int32_t code);

} // namespace tv
