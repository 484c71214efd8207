#include "app/common/hdr_image_document.h"

#include <algorithm>

namespace tv {

int ZQHdrImageDocument::selectedCount() const
{
    return static_cast<int>(std::count_if(photos.begin(), photos.end(), [](const SourcePhoto& p) { return p.selected; }));
}

ImageDimsData ZQHdrImageDocument::imageDimsData() const
{
    ImageDimsData d;
    d.slot[ImageDimsData::kWidth] = working.width;
    d.slot[ImageDimsData::kHeight] = working.height;
    d.slot[ImageDimsData::kSpp] = working.samples;
    d.slot[ImageDimsData::kBpsIn] = working.bits;
    d.slot[ImageDimsData::kBpsOut] = bpsOut;
    d.slot[ImageDimsData::kResolutionOrRow] = description.dpi;
    d.slot[ImageDimsData::kIccLength] = description.iccLength;
    d.slot[ImageDimsData::k16to8] = 0;
    d.slot[ImageDimsData::kIptcLength] = static_cast<int32_t>(description.iptc.size());
    d.slot[ImageDimsData::kOrientation] = description.orientation;
    return d;
}

void ZQHdrImageDocument::resetPhotos()
{
    photos.clear();
    working = {};
    bpsOut = 8;
    exifFound = false;
}

void ZQHdrImageDocument::updateExifFound()
{
    // Every listed photo must carry an exposure time, not only the last
    // batch: the merge reads all their exposures.
    exifFound = !photos.empty() && std::all_of(photos.begin(), photos.end(), [](const SourcePhoto& p) {
        return scan_exif_record(p.description.exif) != 0;
    });
}

} // namespace tv
