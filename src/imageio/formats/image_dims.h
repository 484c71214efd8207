// The description of an image: what the file readers report, what the
// writers are told, and the record the workflow hands to the merge, tone
// mapping, fusion and saving. One type for all of them, read and written
// only through its named slots, each slot with one meaning everywhere.
#pragma once

#include <cstdint>

namespace tv {

// Where a reader finds something the shared slots do not hold: per format,
// each field 0 when the format or the file has none.
struct TiffFileLayout {
    int32_t stripOffsets = 0;    // 273 the value field: the only strip, or the offset array
    int32_t rowsPerStrip = 0;    // 278
    int32_t stripByteCounts = 0; // 279 the value field, as stripOffsets
    int32_t planarConfig = 0;    // 284
    int32_t compression = 0;     // 259
    int32_t sampleFormat = 0;    // 339 (the first value): 3 floating point
    int32_t linearDng = 0;       // writer: non-zero writes a linear DNG
    bool operator==(const TiffFileLayout&) const = default;
};

struct PsdFileLayout {
    int32_t layerSectionOffset = 0; // file offset just past the image resources
    int32_t exifOffset = 0;         // file offset of resource 1058's data (Exif)
    int32_t lengthFieldBits = 0;    // 64 for a PSB, 32 for a PSD: set before load_psd
    bool operator==(const PsdFileLayout&) const = default;
};

// The first thirteen slots are, in this order, the workflow's 13-word image
// record (`imageDimsData`). Callers start from a zero-filled record
// (`ImageDims dims{}`): the TIFF reader keeps the first non-zero value of each
// slot it meets, so stale values would win.
struct ImageDims {
    int32_t width = 0;                 // pixels
    int32_t height = 0;                // rows
    int32_t samplesPerPixel = 0;       // interleaved samples a pixel (channels of a file)
    int32_t bitsIn = 0;                // bits per sample of the file read or of the pixels given
    int32_t bitsOut = 0;               // bits per sample written: 8, 16, 32 float, or 3216 for
                                       // 16-bit float (TIFF writer)
    int32_t resolution = 0;            // horizontal resolution in dots per inch, as the file
                                       // stores it
    int32_t iccLength = 0;             // bytes of the embedded ICC profile, 0 for none
    int32_t is16to8 = 0;               // 1: 16-bit samples whose high bytes are written
    int32_t iptcLength = 0;            // bytes of the IPTC block
    int32_t reserved9 = 0;             // 0
    int32_t orientation = 0;           // Exif orientation 1 to 8, 0 unknown
    int32_t previewLevel = 0;          // default preview size level (the Step 2 record only)
    int32_t reserved12 = 0;            // 0

    // Beyond the 13-word record.
    int32_t rowLength = 0;   // samples from one output row to the next for the tone-mapping
                             // and fusion fronts; they take at least width x samples
    int32_t yResolution = 0; // vertical resolution as stored (JPEG, PSD); the JPEG writer's
                             // vertical density, 0 for the horizontal one
    TiffFileLayout tiff;
    PsdFileLayout psd;

    bool operator==(const ImageDims&) const = default;
};

// The names the record has elsewhere: the description of an image file, and
// the workflow's image record.
using ImageFileInfo = ImageDims;
using imageDimsData = ImageDims;

} // namespace tv
