// The metadata a saved image carries besides its pixels, built once from the
// workflow's records and handed to either writer: the Exif block (camera
// make and model, orientation, the Exif and GPS directories), the settings
// XMP packet, the IPTC block and the ICC profile. ZQwritejpg and write_tiff
// build it this way; a caller that changes a block before writing (the tag
// copy of the base photo replaces the Exif block) builds it itself and calls
// write_jpeg_with_blocks or write_tiff_with_blocks.
#pragma once

#include "imageio/formats/image_dims.h"
#include "imageio/formats/jpeg_io.h"
#include "imageio/formats/tiff_writer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tv {

struct ExifRecord;
struct GpsRecord;
struct MethodParams;

enum class SavedFormat { Jpeg, Tiff };

struct SavedImageMetadata {
    std::vector<uint8_t> exif; // a little-endian TIFF structure; empty: no Exif
    // The Exif block is a complete TIFF structure made elsewhere (a tag copy):
    // a TIFF file takes it whole (TiffMetadataBlocks::exif_tiff_whole).
    bool exifIsWhole = false;
    std::string xmp;           // the settings packet; empty: none
    const uint8_t* iptc = nullptr; // borrowed from the caller
    size_t iptcLength = 0;
    const uint8_t* icc = nullptr;  // borrowed from the caller
    size_t iccLength = 0;

    JpegMarkerBlocks jpegBlocks() const;
    TiffMetadataBlocks tiffBlocks() const;
};

// Builds the blocks as the workflow's writers embed them: the Exif block
// from exif and gps with info's orientation (build_exif_tiff_block; none when
// it holds nothing but the orientation), the settings packet of method and
// params with exif's lens text (a TIFF's built packet is followed by one
// space, counted), iptc_length bytes of iptc, and info's iccLength bytes of
// icc. Any record may be null. Returns 1; -4 out of memory (out cleared).
int32_t build_saved_image_metadata(SavedFormat format, const ImageDims* info, const uint8_t* icc,
                                   const ExifRecord* exif, const GpsRecord* gps, int32_t iptc_length,
                                   const uint8_t* iptc, int32_t method, const MethodParams* params,
                                   SavedImageMetadata* out);

} // namespace tv
