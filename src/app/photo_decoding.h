// Turning a decoded bitmap into the workflow's 8-bit photo, and the size
// rules of the Step 1 thumbnails. Pure functions.
#pragma once

#include "app/workflow_records.h"
#include "app/list_layout.h"
#include "imageio/imageio.h"

#include <optional>

namespace tv {

// Steps 3 and 4 of the decoding: 3 samples (RGB) or 1 (grey), 8 bits, rows
// packed, the extra channel skipped, 16-bit samples reduced to their high
// byte. isJpeg takes the pixel stride from the bits per pixel. Null for a
// depth other than 8 or 16, a sample count the rule cannot map, or a layout
// whose rows or pixels do not fit the bytes.
std::optional<DecodedPhoto> reduce_bitmap_to_8bit(const BitmapRep& rep, bool isJpeg);
// The same, taking the representation's bytes over without a copy when they
// are already packed 8-bit RGB or grey (most JPEGs): a 24-megapixel photo is
// not copied once more.
std::optional<DecodedPhoto> reduce_bitmap_to_8bit(std::unique_ptr<BitmapRep> rep, bool isJpeg);

// A quarter turn of an 8-bit buffer of 1 or 3 samples: flip 5
// counter-clockwise, 6 clockwise. dst holds h x w pixels. False for another
// flip or sample count.
bool turn_quarter_8bit(int flip, int w, int h, int spp, const uint8_t* src, uint8_t* dst);

// The working (thumbnail) size set by the set's first thumbnail of tw x th
// pixels; mustTurn when that thumbnail still has to be turned a quarter.
Size first_thumbnail_size(int tw, int th, bool mustTurn);

} // namespace tv
