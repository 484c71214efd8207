/*
 * Copies the camera data of a raw photo into the EXIF record's words and text fields, and reads
 * the engine's processor count bounded to 1..32.
 */
#include "app/workflow_records.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cstring>

namespace tv {

void exif_record_from_raw_info(const RawInfo& raw, ExifRecord* exif)
{
    auto& w = exif->words;
    const auto& r = raw.words;
    // A stored word of 1000 reads as 1000/100000, or 0.01. A word that is not above zero is still
    // copied, but the denominator then keeps whatever the caller's record held.
    auto rational = [&](int num, int den, int rawWord) {
        w[num] = r[rawWord];
        if (w[num] > 0)
            w[den] = 100000;
    };
    rational(ExifRecord::kExposureNum, ExifRecord::kExposureDen, RawInfo::kExposureTime);
    rational(ExifRecord::kFNumberNum, ExifRecord::kFNumberDen, RawInfo::kFNumber);
    w[ExifRecord::kIso] = r[RawInfo::kIso];
    rational(ExifRecord::kFocalLengthNum, ExifRecord::kFocalLengthDen, RawInfo::kFocalLength);
    w[ExifRecord::kFocalLength35mm] = r[RawInfo::kFocalLength35mm];
    rational(ExifRecord::kFocalPlaneXResNum, ExifRecord::kFocalPlaneXResDen, RawInfo::kFocalPlaneXRes);
    w[ExifRecord::kFocalPlaneResUnit] = r[RawInfo::kFocalPlaneResUnit];
    w[ExifRecord::kThumbnailOffset] = r[RawInfo::kThumbnailOffset];
    w[ExifRecord::kThumbnailLength] = r[RawInfo::kThumbnailLength];
    std::memcpy(exif->model(), raw.make_model(), RawInfo::kMakeModelSize);
    std::memcpy(exif->capture_time(), raw.capture_time(), RawInfo::kCaptureTimeSize);
}

// A count of zero or less keeps the previous value, so a failed query never replaces a usable
// number.
int32_t read_processor_count(int32_t previous)
{
    const int n = engine_processor_count();
    if (n <= 0)
        return previous;
    return std::clamp<int32_t>(n, 0, 32);
}

} // namespace tv
