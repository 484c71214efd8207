#include "imageio/photo/photo.h"

#include "imageio/imageio.h"

#include <cstring>
#include <filesystem>
#include <string_view>

namespace tv {

namespace {

int64_t size_of_file(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

// LibRaw's flip code as an Exif orientation: 0 none, 3 half turn, 5 a
// quarter counter-clockwise, 6 a quarter clockwise; other codes say nothing.
int32_t orientation_of_raw_flip(int32_t flip)
{
    switch (flip) {
    case 0: return 1;
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 0;
    }
}

// The application's profiles a photo is labelled with.
constexpr int32_t kSrgbProfile = 0;
constexpr int32_t kAdobeRgbProfile = 1;

// The one rule for a camera's own image that carries no profile: its Exif
// says Adobe RGB (1998) when ColorSpace says "uncalibrated" (0xFFFF) and the
// interoperability index is "R03", the design rule for camera files' mark of
// Adobe RGB; anything else (ColorSpace 1, no tags) says sRGB or nothing.
// ColorSpace 2 is not taken: exiftool names it "Adobe RGB" but notes that
// it is not standard and that Adobe RGB is said the way above, and the 2 for
// Adobe RGB that Canon and Sony cameras write is in their maker notes, tags
// of their own, not in ColorSpace.
bool exif_says_adobe_rgb(int32_t colorSpace, std::string_view interopIndex)
{
    return colorSpace == 0xFFFF && interopIndex == "R03";
}

// The profile of the pixels a RAW photo's decode gives, decided as it is
// described so that the list, the previews and the saved file all carry the
// one the pixels are in. A developed photo is in sRGB, the space every
// development of the program is made into. A large enough embedded preview
// stands in for the photo (raw_preview_is_large_enough): it is in its own
// embedded profile when it has a usable one, else in the space the Exif
// names.
int label_raw_photo(const RawFileFacts& facts, PhotoDescription* d)
{
    int32_t index = kSrgbProfile;
    std::vector<uint8_t> own;
    int32_t width = facts.preview.width, height = facts.preview.height;
    if (facts.preview.jpeg) {
        ImageDims dims{};
        if (jpeg_memory_header(facts.preview.data.data(), facts.preview.data.size(), &dims, &own) == 8) {
            width = dims.width;
            height = dims.height;
        } else {
            width = height = 0;
        }
    }
    d->rawCameraSpace = exif_says_adobe_rgb(facts.exifColorSpace, facts.interopIndex) ? kAdobeRgbProfile : kSrgbProfile;
    d->rawFromPreview = facts.hasPreview() && raw_preview_is_large_enough(width, height, *d);
    if (d->rawFromPreview) {
        if (!own.empty() && icc_profile_is_usable(own.data(), own.size(), IccColour::Rgb)) {
            d->iccProfile = std::move(own);
            d->iccLength = int32_t(d->iccProfile.size());
            return 1;
        }
        index = d->rawCameraSpace;
    }
    if (application_profile(index, &d->iccProfile) <= 0) {
        d->iccProfile.clear();
        d->iccLength = 0;
        return 1;
    }
    d->iccLength = int32_t(d->iccProfile.size());
    return 1;
}

int describe_raw(const std::string& path, PhotoDescription* d)
{
    RawColorInfo color{};
    color.words[0] = 0;
    RawFileFacts facts;
    const int r = read_raw_description(path, &color, &d->raw, &facts);
    if (r < 0)
        return r;
    d->bits = r;
    exif_record_from_raw_info(d->raw, &d->exif);
    d->width = d->raw.words[RawInfo::kWidth];
    d->height = d->raw.words[RawInfo::kHeight];
    d->samples = 3;
    d->orientation = orientation_of_raw_flip(d->raw.words[RawInfo::kFlip]);
    try {
        return label_raw_photo(facts, d);
    } catch (const std::bad_alloc&) {
        return -4;
    }
}

int read_profile(PhotoFormat format, const std::string& path, uint8_t* buffer, size_t capacity)
{
    switch (format) {
    case PhotoFormat::Tiff: return read_tiff_icc_profile(path.c_str(), buffer, capacity);
    case PhotoFormat::Jpeg: return jpg_profile(path.c_str(), buffer, capacity);
    case PhotoFormat::Psd: return read_psd_icc_profile(path.c_str(), buffer, capacity);
    default: return -1;
    }
}

int describe_file(const std::string& path, PhotoDescription* d)
{
    PhotoMetadata md{};
    const int kind = d->format == PhotoFormat::Jpeg ? kMetadataJpeg
                     : d->format == PhotoFormat::Psd ? kMetadataPsd
                                                      : kMetadataTiff;
    // A photo without readable metadata is still a photo: the reader's own
    // result does not decide.
    read_photo_metadata(path.c_str(), kind, &md);
    metadata_to_exif_record(&md, &d->exif, &d->gps);
    // Every reader fills the same named slots of the record.
    ImageDims info{};
    const int r = d->format == PhotoFormat::Tiff ? read_tiff_info(path.c_str(), &info)
                  : d->format == PhotoFormat::Psd ? read_psd_info(path.c_str(), &info)
                                                   : infojpg(path.c_str(), &info);
    d->width = info.width;
    d->height = info.height;
    d->bits = info.bitsIn;
    d->samples = info.samplesPerPixel;
    d->resolution = info.resolution;
    d->iccLength = info.iccLength;
    // A TIFF records its orientation in its own tag; JPEG and PSD files in
    // their Exif data.
    d->orientation = d->format == PhotoFormat::Tiff ? info.orientation : md.orientation;
    if (r < 0)
        return r;
    // A TIFF whose directory lies beyond its end (a file cut short: writers
    // commonly put the directory after the image data) passes its header
    // check and gives no size.
    if (d->width <= 0 || d->height <= 0)
        return -3;
    // Lengths come from the file: a profile or caption block it cannot hold
    // is a damaged file's, and is not read. Nor is a grey photo's (1 or 2
    // samples: grey, grey and alpha): the saved image is RGB, which its grey
    // profile does not describe, and an RGB profile does not describe the
    // photo. 3 or more samples are RGB (a PSD is read in RGB mode only; a
    // CMYK file, counted here, is refused when it is decoded).
    if (d->iccLength > 0 &&
        (d->iccLength > d->fileSize || d->iccLength > kMaxPhotoMetadataBlock || d->samples < 3))
        d->iccLength = 0;
    try {
        if (d->iccLength > 0) {
            std::vector<uint8_t> buffer(static_cast<size_t>(d->iccLength));
            const int got = read_profile(d->format, path, buffer.data(), buffer.size());
            if (got > 0) {
                buffer.resize(static_cast<size_t>(std::min(got, d->iccLength)));
                d->iccProfile = std::move(buffer);
            }
            // A profile no colour-managed reader could use for the photo's
            // RGB samples would be carried into the saved file as it is: the
            // photo is taken as having none.
            if (!icc_profile_is_usable(d->iccProfile.data(), d->iccProfile.size(), IccColour::Rgb)) {
                d->iccProfile.clear();
                d->iccLength = 0;
            } else {
                d->iccLength = static_cast<int32_t>(d->iccProfile.size());
            }
        }
        // A camera set to Adobe RGB (1998) embeds no profile in its JPEGs
        // and says the space in its Exif alone; taken as sRGB, the saved file
        // showed its colours with a CIEDE2000 mean of 1.7 (maximum 6.0) and
        // 0.8 times their chroma. An embedded profile says more than the
        // Exif, and a grey photo has no RGB space.
        if (d->iccProfile.empty() && d->samples >= 3 &&
            exif_says_adobe_rgb(md.color_space, std::string_view(md.interop_index, strnlen(md.interop_index, 4))) &&
            application_profile(kAdobeRgbProfile, &d->iccProfile) > 0)
            d->iccLength = static_cast<int32_t>(d->iccProfile.size());
        const int32_t len = d->exif.words[ExifRecord::kIptcLength];
        const int32_t off = d->exif.words[ExifRecord::kIptcOffset];
        if (len > 0 && off >= 0 && len <= kMaxPhotoMetadataBlock && int64_t{off} + len <= d->fileSize) {
            std::vector<uint8_t> buffer(static_cast<size_t>(len));
            if (read_iptc_block(path.c_str(), len, off, buffer.data()) > 0)
                d->iptc = std::move(buffer);
        }
    } catch (const std::bad_alloc&) {
        return -4;
    }
    return 1;
}

} // namespace

void exif_record_from_raw_info(const RawInfo& raw, ExifRecord* exif)
{
    auto& w = exif->words;
    const auto& r = raw.words;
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
    // A file without a capture time reads as the epoch: no date, rather than
    // a 1970 date the saved image would claim.
    if (!raw_capture_time_unknown(raw))
        std::memcpy(exif->capture_time(), raw.capture_time(), RawInfo::kCaptureTimeSize);
}

int describe_photo(const std::string& path, PhotoFormat format, PhotoDescription* out)
{
    if (!out || format == PhotoFormat::Unknown || path.empty())
        return -1;
    *out = PhotoDescription{};
    out->format = format;
    out->fileSize = size_of_file(path);
    const int r = format == PhotoFormat::Raw ? describe_raw(path, out) : describe_file(path, out);
    out->thumbnail = {out->exif.words[ExifRecord::kThumbnailOffset], out->exif.words[ExifRecord::kThumbnailLength]};
    return r;
}

int32_t photo_shown_orientation(const PhotoDescription& d)
{
    const int32_t o = d.orientation;
    // Only an 8-bit JPEG is shown by the program in its tag, whatever shape
    // its stored pixels have: phones commonly store portrait pixels and still
    // tag orientation 6, and mirrored or upside-down tags are as binding as
    // the quarter turns.
    if (d.format == PhotoFormat::Jpeg)
        return o >= 2 && o <= 8 && d.bits == 8 ? o : 1;
    if (d.format == PhotoFormat::Raw)
        return o == 3 || o == 6 || o == 8 ? o : 1;
    return 1;
}

int32_t photo_turn(PhotoFormat format, int32_t orientation, int32_t width, int32_t height)
{
    if (orientation < 2 || orientation > 8)
        return 1;
    if (format == PhotoFormat::Jpeg)
        return orientation;
    if (format == PhotoFormat::Raw && (orientation == 6 || orientation == 8) && width > height)
        return orientation;
    // Nothing a RAW file yields is turned half round already (developed
    // pixels and embedded previews lie as the sensor saw them), and a half
    // turn keeps the shape: it is always applied.
    if (format == PhotoFormat::Raw && orientation == 3)
        return 3;
    return 1;
}

PhotoSize photo_shown_size(const PhotoDescription& d, int32_t orientation)
{
    if (d.format == PhotoFormat::Jpeg && orientation >= 5 && orientation <= 8)
        return {d.height, d.width};
    return {d.width, d.height};
}

bool raw_preview_is_large_enough(int32_t previewWidth, int32_t previewHeight, const PhotoDescription& d)
{
    return raw_preview_covers(previewWidth, previewHeight, d.width, d.height);
}

} // namespace tv
