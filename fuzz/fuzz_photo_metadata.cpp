// Capture metadata of JPEG, TIFF and PSD photos: the metadata reader (the
// container chosen from the file's first bytes, as the file type table of a
// caller chooses it), the per-photo records made from it, and the IPTC block
// and settings packet at the places it found.
#include "fuzz_file.h"

#include "imageio/imageio.h"

#include <cstring>
#include <vector>

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* path = tvfuzz::put_file(data, size);
    if (!path)
        return -1;

    const int kind = size >= 2 && data[0] == 0xFF && data[1] == 0xD8          ? kMetadataJpeg
                     : size >= 4 && std::memcmp(data, "8BPS", 4) == 0 ? kMetadataPsd
                                                                         : kMetadataTiff;
    PhotoMetadata md{};
    read_photo_metadata(path, kind, &md);
    ExifRecord exif{};
    GpsRecord gps{};
    metadata_to_exif_record(&md, &exif, &gps);

    // The blocks at the places the reader reported, bounded by the file as the
    // description bounds them.
    const auto inside = [size](int32_t offset, int32_t length) {
        return length > 0 && offset >= 0 && int64_t{offset} + length <= static_cast<int64_t>(size);
    };
    if (inside(md.iptc_offset, md.iptc_length)) {
        std::vector<uint8_t> iptc(static_cast<size_t>(md.iptc_length));
        read_iptc_block(path, md.iptc_length, md.iptc_offset, iptc.data());
    }
    if (inside(md.xmp_offset, md.xmp_length))
        read_settings_method_code(path, md.xmp_length, md.xmp_offset);
    return 0;
}
