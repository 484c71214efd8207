#include "imageio/formats/saved_image.h"

#include "imageio/metadata/exif_writer.h"
#include "imageio/metadata/photo_metadata.h"
#include "imageio/metadata/xmp_settings.h"

#include <new>

namespace tv {

namespace {

// The JPEG and TIFF writers take the same blocks under the same field names.
template <class Blocks>
Blocks blocks_of(const SavedImageMetadata& m)
{
    Blocks b;
    if (!m.exif.empty()) {
        b.exif_tiff = m.exif.data();
        b.exif_tiff_length = m.exif.size();
    }
    b.iptc = m.iptc;
    b.iptc_length = m.iptcLength;
    if (!m.xmp.empty()) {
        b.xmp = reinterpret_cast<const uint8_t*>(m.xmp.data());
        b.xmp_length = m.xmp.size();
    }
    b.icc = m.icc;
    b.icc_length = m.iccLength;
    return b;
}

} // namespace

JpegMarkerBlocks SavedImageMetadata::jpegBlocks() const { return blocks_of<JpegMarkerBlocks>(*this); }

TiffMetadataBlocks SavedImageMetadata::tiffBlocks() const
{
    TiffMetadataBlocks b = blocks_of<TiffMetadataBlocks>(*this);
    b.exif_tiff_whole = !exif.empty() && exifIsWhole;
    return b;
}

int32_t build_saved_image_metadata(SavedFormat format, const ImageDims* info, const uint8_t* icc,
                                   const ExifRecord* exif, const GpsRecord* gps, int32_t iptc_length,
                                   const uint8_t* iptc, int32_t method, const MethodParams* params,
                                   SavedImageMetadata* out)
{
    if (!out)
        return -1;
    *out = SavedImageMetadata{};
    try {
        // A scratch buffer that cannot be had leaves its block out: the
        // metadata is a courtesy, the pixels are what the user saves.
        if (build_exif_tiff_block(exif, gps, info ? info->orientation : 1, &out->exif) <= 0)
            out->exif.clear();
        out->xmp = build_saved_settings_packet(method, params, exif);
        if (format == SavedFormat::Tiff && !out->xmp.empty())
            out->xmp += ' '; // a built packet is followed by one space, counted
    } catch (const std::bad_alloc&) {
        *out = SavedImageMetadata{};
        return -4;
    }
    if (iptc && iptc_length > 0) {
        out->iptc = iptc;
        out->iptcLength = size_t(iptc_length);
    }
    if (icc && info && info->iccLength > 0) {
        out->icc = icc;
        out->iccLength = size_t(info->iccLength);
    }
    return 1;
}

} // namespace tv
