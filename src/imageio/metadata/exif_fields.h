// Filling ExifRecord words from read values: the pieces the metadata reader,
// the TIFF reader and the Radiance header reader share. Internal to imageio.
#pragma once

#include <cstdint>

#include "imageio/metadata/photo_metadata.h"

namespace tv::exif_fields {

// v as a fraction over 100000: v >= 1 gives (trunc(v x 100000), 100000),
// 0 < v < 1 gives (100000, trunc(100000 / v)), both in double from the float.
// Anything else, and a fraction beyond 32 bits, leaves both words.
// Not float_to_rational: the photo metadata reader scales by 100 and forgives
// a few float ulps, because its records go on into saved Exif, where 1/250 s
// must stay 100/25000; these readers give the plain truncated values.
void float_to_fraction(float v, int32_t* num, int32_t* den);

// Copies the plain shooting fields both record builders carry: ISO, the flag,
// the 35 mm focal length, the focal-plane resolution unit, the thumbnail
// offset and length, the model and capture-time texts.
void copy_shooting_fields(const PhotoMetadata& md, ExifRecord* exif);

} // namespace tv::exif_fields
