/*
 * Converts read photo values into the integer words and texts of an ExifRecord, writing through
 * the caller's pointers and keeping no state.
 */
#include "imageio/metadata/exif_fields.h"

#include <cmath>
#include <cstring>

namespace tv::exif_fields {

void float_to_fraction(float v, int32_t* num, int32_t* den)
{
    // The negated comparison also catches NaN.
    if (!(v > 0.0f) || !std::isfinite(v))
        return;
    const double d = v;
    if (d >= 1.0) {
        // From about 21474.84 up the numerator no longer fits.
        const double n = d * 100000.0;
        if (n < 2147483648.0) {
            *num = static_cast<int32_t>(n);
            *den = 100000;
        }
    } else {
        // For 0.5 this gives 100000/200000; below about 0.0000466 the denominator no longer fits
        // 32 bits.
        const double q = 100000.0 / d;
        if (q < 2147483648.0) {
            *num = 100000;
            *den = static_cast<int32_t>(q);
        }
    }
}

void copy_shooting_fields(const PhotoMetadata& md, ExifRecord* exif)
{
    int32_t* w = exif->words;
    w[ExifRecord::kIso] = md.iso;
    w[ExifRecord::kFlag] = md.flag;
    w[ExifRecord::kFocalLength35mm] = md.focal_length_35mm;
    w[ExifRecord::kFocalPlaneResUnit] = md.focal_plane_resolution_unit;
    w[ExifRecord::kThumbnailOffset] = md.thumbnail_offset;
    w[ExifRecord::kThumbnailLength] = md.thumbnail_length;
    std::memcpy(exif->model(), md.model, ExifRecord::kModelSize);
    std::memcpy(exif->capture_time(), md.capture_time, ExifRecord::kCaptureTimeSize);
}

} // namespace tv::exif_fields
