// The document of one bracketed set: its photos, one row each, and what the
// checks and the thumbnail pass found for the set as a whole. Plain C++ and
// Qt-free; the workflow controller owns one and hands it on from step to
// step. It holds what Step 1 fills: the preview and full-resolution images
// of the later steps join it when those steps are built.
#pragma once

#include "app/common/exposure_report.h"
#include "app/common/workflow_records.h"
#include "imageio/imageio.h"

#include <string>
#include <vector>

namespace tv {

// One listed photo.
struct SourcePhoto {
    std::string path;
    bool selected = true;         // merged with the others; a new photo starts selected
    Bytes thumbnail;              // the list thumbnail, 8-bit interleaved, the document's thumbnail size
    PhotoDescription description; // as the checks read it (its exif is the photo's ExifRecord)
    // Luminance histogram of what the thumbnail pass decoded (the embedded
    // thumbnail or the photo itself), for the exposure report.
    LuminanceHistogram histogram;
    // The Exif orientation (1..8) in which the program shows the photo, from
    // photo_shown_orientation: decoding and thumbnails turn by it.
    int32_t orientation = 1;

    // The quarter turn the workflow records as its flip code: 6 clockwise,
    // 5 counter-clockwise, 0 none (a RAW photo is turned only when it is
    // decoded wider than high, see photo_turn).
    int32_t flip() const { return orientation == 6 ? 6 : orientation == 8 ? 5 : 0; }
};

// Width, height, samples per pixel and bits per sample of an image of the set.
struct ImageShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t samples = 0;
    int32_t bits = 0;
    bool operator==(const ImageShape&) const = default;
};

// What the checks settle for the set as a whole. The first photo's values,
// kept across later batches, which are compared with them.
struct SetDescription {
    ImageShape size;          // full size of the photos (upright), samples and bits
    int32_t dpi = 0;          // resolution; 0 when the photos differ
    int32_t iccLength = 0;    // 0 when none, or when the photos' profile lengths differ
    // Orientation recorded with the result: Exif 1..8 of a TIFF or JPEG, 1
    // when the program turns the photo itself, 0 for PSD and RAW photos.
    int32_t orientation = 0;
    Bytes profile;            // the first photo's ICC profile; empty while iccLength is 0
    GpsRecord gps{};          // the first photo's position
    Bytes iptc;               // the first photo's caption block
};

class ZQHdrImageDocument {
public:
    std::vector<SourcePhoto> photos; // in list order, at most 5
    SetDescription description;
    // The working size: the thumbnails' while in Step 1; 0 for an empty list.
    ImageShape working;
    // The size of the list's thumbnails (samples; bits are 8).
    ImageShape thumbnail;
    int32_t bpsOut = 8;       // bits per sample of results
    bool exifFound = false;   // every listed photo carries an exposure time

    // Photos whose selection is on.
    int selectedCount() const;
    // `imageDimsData` of the set: the working size, 8 bits out until a full-
    // resolution pass, resolution, profile and caption lengths, orientation.
    ImageDims imageDimsData() const;
    // Empties the list and the working size (the set's description and its
    // first photo's metadata stay, as the list's Restart leaves them).
    void resetPhotos();
    // Recomputes exifFound over the listed photos.
    void updateExifFound();
};

} // namespace tv
