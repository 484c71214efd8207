#include "app/common/hdr_image_document.h"

#include <algorithm>

namespace tv {

int ZQHdrImageDocument::selectedCount() const
{
    return static_cast<int>(std::count_if(photos.begin(), photos.end(), [](const SourcePhoto& p) { return p.selected; }));
}

ImageDims ZQHdrImageDocument::imageDimsData() const
{
    ImageDims d{};
    d.width = working.width;
    d.height = working.height;
    d.samplesPerPixel = working.samples;
    d.bitsIn = working.bits;
    d.bitsOut = bpsOut;
    d.resolutionOrRowLength = description.dpi;
    d.iccLength = description.iccLength;
    d.is16to8 = 0;
    d.iptcLength = static_cast<int32_t>(description.iptc.size());
    d.orientation = description.orientation;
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
    const MetaData metadata;
    exifFound = !photos.empty() && std::all_of(photos.begin(), photos.end(), [&](const SourcePhoto& p) {
        return metadata.scanExif(p.description.exif) != 0;
    });
}

} // namespace tv
