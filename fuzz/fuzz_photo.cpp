// Source photos as the workflow meets them: the description of a TIFF, JPEG,
// PSD or RAW file, for a RAW file its full development as a step develops it
// (twice, each in a reader of its own, to the same bytes:
// tvfuzz::develop_described_in_two_readers), then the Thumbnail decode (the embedded
// thumbnail, else the photo itself), for a RAW file twice to the same bytes,
// and its fitting to a list thumbnail. The format is chosen from
// the first bytes as a file type table would from the name; a TIFF structure
// is read as a TIFF for an even input size and as a RAW file for an odd one,
// named .dng or as a camera's file (tvfuzz::raw_extension).
#include "fuzz_file.h"

#include "imageio/imageio.h"

#include <cstring>
#include <vector>

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A RAW file is read in the RAW reader's process, as the program reads
    // it (raw_reader.h).
    tvfuzz::limit_raw_reader();
    PhotoFormat format = PhotoFormat::Raw;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8)
        format = PhotoFormat::Jpeg;
    else if (size >= 4 && std::memcmp(data, "8BPS", 4) == 0)
        format = PhotoFormat::Psd;
    else if (tvfuzz::tiff_structure(data, size) && (size & 1) == 0)
        format = PhotoFormat::Tiff;
    const char* file = format == PhotoFormat::Raw ? tvfuzz::put_raw(data, size) : tvfuzz::put_file(data, size);
    if (!file)
        return -1;
    const std::string path = file;

    PhotoDescription d;
    if (describe_photo(path, format, &d) < 0 || !tvfuzz::plausible_size(d.width, d.height))
        return 0;
    // A RAW decode develops the file when its preview is too small: that
    // slow path is taken for small sensors only (64 K pixels).
    if (format == PhotoFormat::Raw && int64_t{d.width} * d.height > (int64_t{1} << 16))
        return 0;
    // The Thumbnail may come from the file's preview and never develop it:
    // the development the steps make is compared too, from the description
    // just made (a reader call less).
    if (format == PhotoFormat::Raw) {
        RawConversionOptions options{};
        options.conversion_type = (size & 2) ? 1 : 0;
        options.output_color = static_cast<int32_t>((size >> 2) % 3);
        tvfuzz::develop_described_in_two_readers(path.c_str(), d.raw, options, static_cast<int>(size & 8) >> 1,
                                                 "fuzz_photo");
    }
    PhotoImage image;
    const int32_t orientation = photo_shown_orientation(d);
    if (decode_photo(path, d, PhotoPurpose::Thumbnail, orientation, &image) < 0)
        return 0;
    // A RAW file's decode (its preview, or its development) is the same at
    // a second call (tvfuzz::require_same_development).
    if (format == PhotoFormat::Raw) {
        PhotoImage again;
        if (decode_photo(path, d, PhotoPurpose::Thumbnail, orientation, &again) >= 0)
            tvfuzz::require_same_development(image.pixels.data(), image.pixels.size(), again.pixels.data(),
                                             again.pixels.size(), "fuzz_photo");
    }
    // The fitting's paths do not depend on the image's size: above 64 K
    // pixels it only measured the resampler (28 % of the time), not a reader.
    const PhotoSize shown = photo_shown_size(d, orientation);
    if (shown.width > 0 && shown.height > 0 && int64_t{image.width} * image.height <= (int64_t{1} << 16)) {
        // The list's thumbnail box, 160 pixels on the long side.
        const int32_t longSide = std::max(shown.width, shown.height);
        const int32_t tw = std::max<int32_t>(1, static_cast<int32_t>(int64_t{shown.width} * 160 / longSide));
        const int32_t th = std::max<int32_t>(1, static_cast<int32_t>(int64_t{shown.height} * 160 / longSide));
        std::vector<uint8_t> thumb;
        photo_fit_thumbnail(image, tw, th, &thumb);
    }
    return 0;
}
