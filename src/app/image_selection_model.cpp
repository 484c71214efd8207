/*
 * Builds up one bracketed set of at most five photos. A batch of paths is first checked and
 * described by checkSourceAndGetInfo, which appends one record, flip and orientation per photo.
 * getThumbnail then turns the last of those records into small upright images, falling back on
 * getImageData, and for RAW files on bmpFromRAW, when a file has no usable embedded thumbnail.
 * addPhotosWithPath runs the two in that order and afterwards cuts the lists to what succeeded,
 * because the lists are matched by position. The working thumbnail size, zero until the first
 * photo sets it, is shared by later batches until resetImageSelection clears it.
 */
#include "app/image_selection_model.h"

#include "app/file_types.h"
#include "app/photo_decoding.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tv {

// The format string used is the translated one, so a translation must keep the same conversions in
// the same order as the English template: the arguments are read by what the translation says. An
// empty or failed format gives an empty string.
std::string localized_format(const char* englishTemplate, ...)
{
    const std::string tmpl = localized_string(englishTemplate);
    va_list args;
    va_start(args, englishTemplate);
    // The text is formatted twice, once to measure and once to write. A va_list cannot be reused
    // after vsnprintf has read it, so the measuring pass gets its own copy.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, tmpl.c_str(), copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // vsnprintf also writes a terminating zero, hence the size plus one. It lands on the string's
    // own terminator, which may be overwritten with zero.
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, tmpl.c_str(), args);
    va_end(args);
    return out;
}

// The title is translated here but the message is shown as given, so callers pass a message that
// is already localised.
int show_step1_alert(const char* title, const std::string& message)
{
    return show_alert(Alert{localized_string(title), message, {localized_string("OK")}});
}

ImageSelectionModel::ImageSelectionModel(PhotoServices& services, UserDefaults& defaults)
    : services_(services), defaults_(defaults)
{
    processorCount = read_processor_count(0);
    // A missing setting counts as 0 and the value is held to 0 to 32: 64 becomes 32 and -1 becomes
    // 0. getThumbnail reads it again, so a changed setting takes effect with the next batch.
    rawDevelopThreads_ = std::clamp(defaults_.integerForKey(kMaxNumberOfCores).value_or(0), 0, 32);
}

namespace {

const char* kMaxPhotos = "Tonalvista Simplexa can merge a maximum of 5 photos per bracketed set.";
const char* kMaxPhotosInfo =
    "Tonalvista Simplexa can merge a maximum of 5 photos per bracketed set.\n\nIf your bracketed photos are "
    "separated by 1 EV or less, you can reduce the number of source photos by discarding the intermediary "
    "exposures so that the photos are separated by 2 EV.";

bool same_ignoring_case(const std::string& a, const std::string& b)
{
    // The lengths must be compared first, because std::equal reads as many characters from b as a
    // has. The casts matter too: std::tolower is undefined for the negative values a plain char
    // can hold.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The record is kept as its raw memory image, and record_from_bytes is the inverse. Both work only
// while ExifRecord stays a plain struct without pointers or owning members.
Bytes record_bytes(const ExifRecord& r)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return Bytes(p, p + sizeof r);
}

ExifRecord record_from_bytes(const Bytes& b)
{
    ExifRecord r{};
    // A block shorter than the record leaves the remaining fields zero, and extra bytes in a
    // longer one are ignored.
    std::memcpy(&r, b.data(), std::min(b.size(), sizeof r));
    return r;
}

// The Exif orientation in which the program shows a JPEG: its own when one
// was recorded, else the one its quarter turn stands for (flip 6 clockwise
// is orientation 6, flip 5 counter-clockwise is orientation 8).
int jpeg_shown_orientation(int flip, int orientation)
{
    if (orientation >= 2 && orientation <= 8)
        return orientation;
    return flip == 6 ? 6 : flip == 5 ? 8 : 1;
}

} // namespace

// Lists the photos of a batch that pass the checks and get a thumbnail. Nothing is added to
// _sourcePath before both steps are done, since the checks take an empty _sourcePath to mean a new
// set.
int ImageSelectionModel::addPhotosWithPath(const std::vector<std::string>& paths, Step1View* view)
{
    if (!buttonsEnabled_) {
        std::fprintf(stderr, "addPhotosWithPath - the set is being processed; %zu photos not added\n", paths.size());
        return 0;
    }
    const size_t listed = _sourcePath.size();
    if (listed >= 5) {
        show_step1_alert("Error", localized_string(kMaxPhotos));
        return 0;
    }
    std::vector<std::string> taken = paths;
    // The photos that still fit are taken from the front. With 3 listed and 4 offered, the user is
    // informed and the first 2 are kept.
    if (listed + paths.size() > 5) {
        show_step1_alert("Information", localized_string(kMaxPhotosInfo));
        taken.resize(5 - listed);
    }
    if (taken.empty())
        return 0;
    // checkSourceAndGetInfo appends to _sourceFlip and _sourceOrientation in step, so the old
    // length marks where this batch starts in both.
    const size_t flipsBefore = _sourceFlip.size();
    if (checkSourceAndGetInfo(taken) < 0)
        return 0;
    const std::vector<int> flips(_sourceFlip.begin() + static_cast<std::ptrdiff_t>(flipsBefore), _sourceFlip.end());
    const std::vector<int> orientations(_sourceOrientation.begin() + static_cast<std::ptrdiff_t>(flipsBefore),
                                        _sourceOrientation.end());
    if (view) {
        view->selectLastTab();
        view->showStatusText(localized_string("Generating thumbnails..."));
    }
    auto thumbs = getThumbnail(taken, flips, orientations);
    const size_t made = thumbs ? thumbs->ThumbImageDataArr.size() : 0;
    // Photos that passed the checks but got no thumbnail are not listed:
    // their records and turns go too, so every list stays in step by
    // position (later steps read the records by list position).
    const size_t keep = listed + made;
    _sourceMetadata.resize(std::min(_sourceMetadata.size(), keep));
    _sourceFlip.resize(std::min(_sourceFlip.size(), keep));
    _sourceOrientation.resize(std::min(_sourceOrientation.size(), keep));
    recomputeExifFound();
    if (!thumbs)
        return 0;
    if (view)
        view->hideStatusText();
    // Copied after getThumbnail because the first photo of a set fixes the working size there.
    // sourceListLayout lays the list out with these copies.
    _wThumbImage = _wCurImage;
    _hThumbImage = _hCurImage;
    _sppThumbImage = _sppCurImage;
    for (size_t i = 0; i < made; ++i) {
        _sourceThumbnail.push_back(std::move(thumbs->ThumbImageDataArr[i]));
        _sourcePath.push_back(taken[i]);
        _sourceCheckbox.push_back(1);
    }
    if (view && made > 0)
        view->refreshCombinedThumbnail();
    return static_cast<int>(made);
}

// Reads and compares the whole batch using local variables, then commits them together at the end.
// Each failure returns through the fail lambda before the commit, so the set's fields and lists
// keep their earlier values.
int ImageSelectionModel::checkSourceAndGetInfo(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return 0;
    // Saved before the checks, so the setting changes even when the batch is refused.
    defaults_.setString(kImageSelectionDefaultFolder, paths.front());
    defaults_.synchronize();

    // For a set that already has photos these start as the set's own values, so a later batch is
    // compared with the photos listed before it. For a new set the first photo replaces them
    // below.
    int32_t refW = _wOrigInit, refH = _hOrigInit, refSpp = _sppOrigImage, refBps = _bpsOrigInit;
    int32_t iccLength = _iccLength, dpi = _dpi, orientation = _orientation;
    const std::string refExt = path_extension(paths.front());
    // What the set's first photo brings is collected here and committed only
    // when the whole batch passes: a failed batch leaves the set as it was,
    // and a new set never inherits an earlier photo's profile or caption.
    const bool newSet = _sourcePath.empty();
    Bytes profile = newSet ? Bytes{} : _profileData;
    Bytes gps = newSet ? Bytes{} : _gpsData;
    Bytes iptc = newSet ? Bytes{} : _iptcData;
    int32_t iptcLen = newSet ? 0 : _iptcLen;
    Bytes exifData;
    int32_t setFlip = _flip;
    std::vector<Bytes> records;
    std::vector<int> flips;
    std::vector<int> orientations;

    auto fail = [](const std::string& message) {
        show_step1_alert("Error", message);
        return -1;
    };

    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        const std::string name = path_file_name(path);
        if (!same_ignoring_case(path_extension(path), refExt))
            return fail(localized_string("All images should have the same file extension.\r\n\r\n"));
        const int type = determineTypeFichier(path);
        // Each photo starts from a zeroed record: a reused one would hand a
        // photo without exposure time the previous photo's denominator.
        ExifRecord record{};
        GpsRecord gpsRecord{};
        ImageFileInfo desc{};
        int32_t width = 0, height = 0, samples = 3, bits = 8, last = 0;
        int flip = 0;
        int shownOrientation = 0; // Exif orientation the program applies, 0 none
        int descOrientation = 0;
        if (is_raw_type(type)) {
            RawInfo raw{};
            RawColorInfo color{};
            color.words[0] = 0;
            // The result serves two purposes: a negative value is a failure, anything else is the
            // number of bits per channel.
            const int r = services_.getRawInfo(path, &color, &raw);
            if (r < 0)
                return fail(localized_format("Could not read %s\r\n", name.c_str()));
            bits = r;
            last = r;
            exif_record_from_raw_info(raw, &record);
            flip = raw.words[RawInfo::kFlip];
            width = raw.words[RawInfo::kWidth];
            height = raw.words[RawInfo::kHeight];
            samples = 3;
            desc.iccLength = 560; // the application's Adobe RGB (1998) profile
        } else if (type >= kTypeTiff && type <= kTypePsd) {
            PhotoMetadata md{};
            services_.readPhotoMetadata(path, type - 1, &md);
            last = metadata_to_exif_record(&md, &record, &gpsRecord);
            if (type == kTypeTiff || type == kTypePsd) {
                last = type == kTypeTiff ? services_.readTiffInfo(path, &desc) : services_.readPsdInfo(path, &desc);
                bits = desc.bitsIn;
                samples = 3;
                width = desc.width;
                height = desc.height;
                descOrientation = type == kTypeTiff ? desc.orientation : 0;
            } else {
                // As with RAW files, the result is the bit depth when it is not negative. It must
                // be known before the orientation is looked at, because only 8-bit JPEGs are
                // turned by the program.
                const int r = services_.infojpg(path, &desc);
                bits = r;
                last = r;
                samples = desc.samplesPerPixel;
                // An 8-bit JPEG is shown the way its Exif tag says, whatever
                // shape its stored pixels have: phones commonly store portrait
                // pixels and still tag orientation 6, and mirrored or upside-
                // down tags are as binding as the quarter turns. The saved file
                // then says orientation 1, so no viewer turns it a second time.
                const int o = md.orientation;
                if (o >= 2 && o <= 8 && bits == 8) {
                    shownOrientation = o;
                    flip = o == 6 ? 6 : o == 8 ? 5 : 0;
                    descOrientation = 1;
                } else {
                    descOrientation = o;
                }
                // Orientations 5 to 8 exchange the sides. A photo stored as 4000x3000 with tag 6
                // is recorded as 3000x4000 with flip 6, so the dimension check compares photos as
                // they are shown and accepts it beside an untagged 3000x4000 one.
                const bool swapped = shownOrientation >= 5;
                width = swapped ? desc.height : desc.width;
                height = swapped ? desc.width : desc.height;
            }
        } else {
            last = -1; // outside the table: nothing can describe it
        }
        if (last < 0)
            return fail(localized_format("Could not get image information for %s\r\n", name.c_str()));
        records.push_back(record_bytes(record));
        flips.push_back(flip);
        orientations.push_back(shownOrientation);
        // The Exif block and the set-wide flip follow the first photo of the latest batch, unlike
        // the profile, GPS and IPTC data below, which stay those of the first photo of the set.
        if (i == 0) {
            exifData = records.back();
            setFlip = flip;
        }
        if (i == 0 && newSet) {
            dpi = is_raw_type(type) ? 0 : desc.resolutionOrRowLength;
            iccLength = desc.iccLength;
            orientation = descOrientation;
            profile.clear();
            const int64_t fileSize = services_.fileSize(path);
            // A RAW photo's length is the fixed one set above, so it needs no comparison with the
            // file. For other types the length was read from the file and is bounded by the file
            // size and kMaxMetadataBlock before it decides an allocation.
            if (iccLength > 0 && (is_raw_type(type) || (iccLength <= fileSize && iccLength <= kMaxMetadataBlock))) {
                Bytes buffer(static_cast<size_t>(iccLength));
                const int got = is_raw_type(type) ? services_.extractProfile(1, iccLength, buffer.data())
                                                  : services_.readIccProfile(type, path, buffer.data(), buffer.size());
                // The reader may deliver fewer bytes than announced, so the buffer is cut to what
                // arrived. A larger count is capped at the announced length, which is all the
                // buffer holds.
                if (got > 0) {
                    buffer.resize(static_cast<size_t>(std::min<int64_t>(got, iccLength)));
                    profile = std::move(buffer);
                } else if (is_raw_type(type)) {
                    iccLength = 0;
                }
            } else if (iccLength > 0) {
                iccLength = 0; // a length the file cannot hold
            }
            const auto* g = reinterpret_cast<const uint8_t*>(&gpsRecord);
            gps.assign(g, g + sizeof gpsRecord);
            iptc.clear();
            iptcLen = 0;
            const int32_t len = record.words[ExifRecord::kIptcLength];
            const int32_t off = record.words[ExifRecord::kIptcOffset];
            // Length and offset come from the file, so the block must lie wholly inside it. The
            // sum is made in 64 bits because two large 32-bit values could overflow and pass the
            // test. A block that fails is skipped and the photo is still accepted.
            if (len > 0 && off >= 0 && len <= kMaxMetadataBlock && int64_t{off} + len <= fileSize) {
                Bytes buffer(static_cast<size_t>(len));
                if (services_.readIptcBlock(path, len, off, buffer.data()) > 0) {
                    iptc = std::move(buffer);
                    iptcLen = len;
                }
            }
            refW = width;
            refH = height;
            refSpp = samples;
            refBps = bits;
        } else {
            // A resolution is kept only when the photos agree on it: 300, 300 and 72 end as 0.
            // Once 0 it stays 0, since no branch here sets it back. RAW photos are left out
            // because they carry no resolution here.
            if (!is_raw_type(type) && desc.resolutionOrRowLength != dpi)
                dpi = 0;
            const int32_t thisIcc = desc.iccLength;
            // The same rule for the profile, judged by length. A difference sets the length to 0,
            // and the commit below then drops the profile bytes as well.
            if (thisIcc != iccLength)
                iccLength = 0;
            if (width != refW || height != refH)
                return fail(localized_format(
                    "Images do not have the same dimension - first image is %dx%d but image # %d is %dx%d", refW,
                    refH, static_cast<int>(i + 1), width, height));
            if (samples != refSpp)
                return fail(localized_string("Images do not have the same number of channels"));
            if (bits != refBps)
                return fail(localized_string("Images do not have the same number of bits per channel. "));
        }
    }

    // From here on nothing can be refused, and the collected values replace those of the set.
    _wOrigInit = _wOrigImage = refW;
    _hOrigInit = _hOrigImage = refH;
    _sppOrigImage = refSpp;
    _bpsOrigInit = _bpsOrigImage = refBps;
    _iccLength = iccLength;
    _dpi = dpi;
    _orientation = orientation;
    _profileData = iccLength > 0 ? profile : Bytes{};
    _gpsData = gps;
    _iptcData = iptc;
    _iptcLen = iptcLen;
    _exifData = exifData;
    _flip = setFlip;
    // The batch must go at the end of the three lists: getThumbnail finds its records by counting
    // back from the end, and addPhotosWithPath cuts from there.
    _sourceMetadata.insert(_sourceMetadata.end(), records.begin(), records.end());
    _sourceFlip.insert(_sourceFlip.end(), flips.begin(), flips.end());
    _sourceOrientation.insert(_sourceOrientation.end(), orientations.begin(), orientations.end());
    // The exposure flag covers every listed photo, this batch included.
    recomputeExifFound();
    return 0;
}

// Must run after each change to _sourceMetadata. resetImageSelection, which empties the list, sets
// the flag to 0 directly.
void ImageSelectionModel::recomputeExifFound()
{
    // Every listed photo must carry an exposure time, not only the last
    // batch: the merge reads all their exposures.
    MetaData meta;
    // The test for an empty list is needed because std::all_of is true for an empty range, which
    // would report exposures for a set without photos.
    _exifFound = !_sourceMetadata.empty() &&
                 std::all_of(_sourceMetadata.begin(), _sourceMetadata.end(),
                             [&](const Bytes& r) { return meta.scanExif(r) != 0; })
                     ? 1
                     : 0;
}

// Develops a RAW file into a 16-bit, three-channel bitmap. It returns null when no conversion type
// is given, when the sizes are unusable or when development fails. It works on a copy of the
// caller's RawInfo, because developRaw gets a pointer to it.
std::unique_ptr<BitmapRep> ImageSelectionModel::bmpFromRAW(const std::string& path, const RawInfo& infoIn,
                                                           const RawConversion& conv) const
{
    if (!conv.ConversionType)
        return nullptr;
    RawInfo info = infoIn;
    const int type = *conv.ConversionType >= 0 && *conv.ConversionType <= 2 ? *conv.ConversionType : 0;
    const int32_t w = info.words[RawInfo::kWidth], h = info.words[RawInfo::kHeight];
    const int32_t rw = info.words[RawInfo::kSensorWidth], rh = info.words[RawInfo::kSensorHeight];
    if (w <= 0 || h <= 0)
        return nullptr;
    // Room is made for 8 bytes per pixel of both the image and the sensor area, and the larger
    // wins. A 6000x4000 image asks for 192,000,000 bytes, while its finished pixels, three 16-bit
    // samples each, need 144,000,000.
    const auto a = checked_size_product({w, h, 8});
    const auto b = checked_size_product({std::max(rw, 1), std::max(rh, 1), 8});
    if (!a || !b) {
        std::fprintf(stderr, "bmpFromRAW - image too large\n");
        return nullptr;
    }
    Bytes buffer;
    try {
        buffer.resize(std::max(*a, *b));
    } catch (const std::exception&) {
        std::fprintf(stderr, "bmpFromRAW - could not allocate the development buffer\n");
        return nullptr;
    }
    const int32_t options[4] = {type, conv.OutputColorSpace, conv.Temperature, conv.HighlightRecoveryNeeded == 1};
    if (services_.developRaw(rawDevelopThreads_, path, options, &info, buffer.data()) <= 0)
        return nullptr;
    // The size is read again because developRaw may have changed it in info. The result must fit
    // the buffer at 6 bytes per pixel, otherwise the copy into the bitmap would read past the end.
    int32_t outW = info.words[RawInfo::kWidth], outH = info.words[RawInfo::kHeight];
    if (outW <= 0 || outH <= 0 || int64_t{outW} * outH * 6 > static_cast<int64_t>(buffer.size()))
        return nullptr;
    const int flipCode = info.words[RawInfo::kFlip];
    if (conv.FlipNeeded == 1 && (flipCode == 4 || flipCode == 5 || flipCode == 6)) {
        Bytes turned(buffer.size());
        const int angle = flipCode == 6 ? 90 : flipCode == 4 ? -90 : 270;
        // When the rotation fails, the unturned pixels and their matching width and height are
        // kept, so the bitmap is still consistent.
        if (services_.rotateImage90(angle, outW, outH, buffer.data(), turned.data()) > 0) {
            buffer.swap(turned);
            std::swap(outW, outH);
        }
    }
    auto rep = bitmap_rep_create(outW, outH, 16, 3);
    if (!rep) {
        std::fprintf(stderr, "bmpFromRAW - could not make the bitmap\n");
        return nullptr;
    }
    std::memcpy(rep->bytes.data(), buffer.data(), rep->bytes.size());
    return rep;
}

// Chooses a decoder by file type, reduces the result to 8 bits and turns it upright. It may run on
// several threads at once through getThumbnail, so it must not write to the model.
std::optional<DecodedPhoto> ImageSelectionModel::getImageData(const std::string& path, int retrievalType,
                                                              int flip, int orientation) const
{
    const int type = determineTypeFichier(path);
    if (type == kTypeUnknown)
        return std::nullopt;
    std::unique_ptr<BitmapRep> rep;
    if (type == kTypePsd) {
        rep = services_.bmpFromPSD(path);
    } else if (type == kTypeTiff || type == kTypeJpeg || (is_raw_type(type) && retrievalType == 2)) {
        rep = services_.decodeBitmap(type == kTypeJpeg ? kTypeJpeg : kTypeTiff, path);
    } else {
        rep = services_.largestRawPreview(path);
        // A preview stands in for the photo only when its width plus height reaches 80% of the
        // original's. For 6000x4000 the limit is 8000: a 5472x3648 preview (9120) is used, a
        // 1620x1080 one (2700) leads to development. The sum is the same for portrait and
        // landscape. The original size must have been committed by checkSourceAndGetInfo first.
        if (!rep || int64_t{rep->width} + rep->height < 0.8 * (int64_t{_wOrigImage} + _hOrigImage)) {
            RawInfo info{};
            RawColorInfo color{};
            color.words[0] = 1;
            if (services_.getRawInfo(path, &color, &info) < 0)
                return std::nullopt;
            RawConversion conv;
            conv.ConversionType = 0;
            conv.OutputColorSpace = 0;
            rep = bmpFromRAW(path, info, conv);
        }
    }
    if (!rep)
        return std::nullopt;
    auto photo = reduce_bitmap_to_8bit(std::move(rep), type == kTypeJpeg);
    if (!photo)
        return std::nullopt;
    // A JPEG's stored pixels say nothing of how it is meant to be seen: only
    // its tag does. A RAW photo is turned only when it comes out wider than
    // high, because a developed image or a preview may be upright already.
    int shown = 1;
    if (type == kTypeJpeg)
        shown = jpeg_shown_orientation(flip, orientation);
    else if (is_raw_type(type) && (flip == 5 || flip == 6) && photo->wImage > photo->hImage)
        shown = flip == 6 ? 6 : 8;
    if (shown != 1) {
        // Every byte is written by the copy: no need to clear the buffer.
        auto turned = std::make_shared<Bytes>();
        turned->reserve(photo->imageBufData->size());
        turned->resize(photo->imageBufData->size());
        // The copy takes the size before the turn, so the sides are exchanged only afterwards, and
        // only for 5 to 8. If it fails, the photo is returned as decoded, not turned.
        if (copy_exif_oriented_8bit(shown, photo->wImage, photo->hImage, photo->sppImage,
                                    photo->imageBufData->data(), turned->data()) > 0) {
            photo->imageBufData = std::move(turned);
            if (shown >= 5)
                std::swap(photo->wImage, photo->hImage);
        }
    }
    return photo;
}

namespace {

// Carries one photo from the parallel pass of getThumbnail to the sequential one. A slot left with
// ok false ends the batch there, and embedded tells that the pixels may still need turning.
struct SourceThumb {
    bool ok = false;
    bool embedded = false;
    int w = 0, h = 0, spp = 0;
    SharedBytes pixels;
};

} // namespace

std::optional<ThumbnailResult> ImageSelectionModel::getThumbnail(const std::vector<std::string>& paths,
                                                                 const std::vector<int>& flips,
                                                                 const std::vector<int>& orientations)
{
    rawDevelopThreads_ = std::clamp(defaults_.integerForKey(kMaxNumberOfCores).value_or(0), 0, 32);
    const size_t n = paths.size();
    // With 5 records and a batch of 2, the batch starts at record 3. If there are fewer records
    // than photos, counting starts at 0 and the photos beyond the end get a zeroed record, which
    // leads to full decoding.
    const size_t firstRecord = _sourceMetadata.size() >= n ? _sourceMetadata.size() - n : 0;
    std::vector<SourceThumb> sources(n);
    // Getting each photo's source thumbnail is independent of the others:
    // embedded ones are cheap, decoded ones are not, so they run side by
    // side; the sizing below stays in list order.
    auto acquire = [&](size_t i) {
        // Each call writes only its own slot and the vector is never resized while the threads
        // run, so no lock is needed.
        SourceThumb& s = sources[i];
        const std::string& path = paths[i];
        if (determineTypeFichier(path) == kTypeUnknown)
            return;
        const ExifRecord rec = firstRecord + i < _sourceMetadata.size()
                                   ? record_from_bytes(_sourceMetadata[firstRecord + i])
                                   : ExifRecord{};
        const int32_t off = rec.words[ExifRecord::kThumbnailOffset];
        const int32_t len = rec.words[ExifRecord::kThumbnailLength];
        // The place comes from the file: it must lie inside it and be of a
        // thumbnail's size, else the photo itself is decoded.
        if (off > 0 && len > 32 && len <= kMaxMetadataBlock && int64_t{off} + len <= services_.fileSize(path)) {
            Bytes jpeg;
            // A JPEG stream begins with FF D8 and ends with FF D9. Checking both ends rejects an
            // offset that points at something else or a truncated thumbnail before the decoder
            // sees it.
            if (services_.readBytes(path, off, static_cast<size_t>(len), &jpeg) && jpeg[0] == 0xFF &&
                jpeg[1] == 0xD8 && jpeg[len - 2] == 0xFF && jpeg[len - 1] == 0xD9) {
                int32_t w = 0, h = 0, spp = 0;
                // The first call, in mode 1 and without a pixel buffer, obtains the size. The
                // second, in mode 2, fills a buffer allocated from that size.
                if (zqread_jpg_thumbnail(jpeg.data(), jpeg.size(), 1, &w, &h, &spp, nullptr, nullptr, 0) > 0 &&
                    w > 1 && h > 1 && (spp == 1 || spp == 3)) {
                    const auto size = checked_size_product({w, h, spp});
                    if (size) {
                        Bytes px(*size);
                        if (zqread_jpg_thumbnail(jpeg.data(), jpeg.size(), 2, &w, &h, &spp, nullptr, px.data(),
                                                 px.size()) > 0 &&
                            h > 1) {
                            px.resize(static_cast<size_t>(w) * h * spp);
                            s = {true, true, w, h, spp, std::make_shared<const Bytes>(std::move(px))};
                            return;
                        }
                    }
                }
            }
        }
        auto photo = getImageData(path, 1, i < flips.size() ? flips[i] : 0,
                                  i < orientations.size() ? orientations[i] : 0);
        // The resampling below trusts width, height and channels to describe the buffer, so a
        // photo whose byte count does not match them is dropped.
        if (!photo || photo->imageBufData->size() != static_cast<size_t>(photo->bpsImage / 8) * photo->wImage *
                                                          photo->hImage * photo->sppImage)
            return;
        s = {true, false, photo->wImage, photo->hImage, photo->sppImage, photo->imageBufData};
    };
    // No more threads than photos or processors, and at least one: 3 photos on 8 processors give 3
    // threads, and an unknown processor count of 0 gives 1.
    const size_t threads = std::max<size_t>(1, std::min<size_t>(n, static_cast<size_t>(std::max(processorCount, 1))));
    if (threads <= 1) {
        for (size_t i = 0; i < n; ++i)
            acquire(i);
    } else {
        std::vector<std::thread> pool;
        // Threads draw the next index from a shared counter, so one that meets cheap embedded
        // thumbnails goes on to more photos while another is busy decoding.
        std::atomic<size_t> next{0};
        for (size_t t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (size_t i = next++; i < n; i = next++)
                    acquire(i);
            });
        // The threads use locals of this function by reference, and the loop below reads their
        // results, so they must all have finished here.
        for (auto& t : pool)
            t.join();
    }

    ThumbnailResult result;
    for (size_t i = 0; i < n; ++i) {
        SourceThumb& s = sources[i];
        // Stopping, not skipping, keeps thumbnail i paired with path i, which addPhotosWithPath
        // relies on.
        if (!s.ok)
            break;
        const int type = determineTypeFichier(paths[i]);
        const int flip = i < flips.size() ? flips[i] : 0;
        // A decoded photo is upright already. An embedded thumbnail is stored
        // like its photo: a JPEG's is shown in the photo's Exif orientation; a
        // RAW photo's is turned by the flip when it is wider than high.
        int shown = 1;
        if (s.embedded && type == kTypeJpeg)
            shown = jpeg_shown_orientation(flip, i < orientations.size() ? orientations[i] : 0);
        else if (s.embedded && is_raw_type(type) && (flip == 5 || flip == 6) && s.w > s.h)
            shown = flip == 6 ? 6 : 8;
        const bool mustTurn = shown >= 5; // width and height swap
        // Only the first photo of a set chooses the working size. Later photos and batches are
        // resized to it, so that the thumbnails all have the same dimensions.
        if (i == 0 && _wCurImage == 0) {
            const Size size = first_thumbnail_size(s.w, s.h, mustTurn);
            _wCurImage = size.width;
            _hCurImage = size.height;
            _sppCurImage = s.spp;
            _bpsCurImage = 8;
        }
        if (s.spp != _sppCurImage)
            break;
        // Resized before the turn, so to the working size's height x width
        // when it is still to be turned.
        const int tw = mustTurn ? _hCurImage : _wCurImage;
        const int th = mustTurn ? _wCurImage : _hCurImage;
        Bytes out;
        if (s.w == tw && s.h == th) {
            out = *s.pixels;
        } else {
            out.resize(static_cast<size_t>(tw) * th * s.spp);
            if (resample_area(s.w, s.h, s.w * s.spp, tw, th, tw * s.spp, s.spp, 8, s.pixels->data(), out.data()) <= 0)
                break;
        }
        s.pixels.reset(); // a full-size photo is let go as soon as it is reduced
        if (shown != 1) {
            Bytes turned(out.size());
            // tw and th are the size before the turn. The turned buffer needs the same number of
            // bytes, as only the arrangement changes.
            if (copy_exif_oriented_8bit(shown, tw, th, s.spp, out.data(), turned.data()) <= 0)
                break;
            out.swap(turned);
        }
        result.ThumbImageDataArr.push_back(std::move(out));
    }
    return result;
}

// Flips one photo's selection, relying on the box holding 0 or 1. When the last selected photo is
// cleared, the result is hidden and the combined thumbnail is not rebuilt, as nothing is left to
// combine.
void ImageSelectionModel::handleChangedStateAtIndex(int index, Step1View* view)
{
    if (!buttonsEnabled_ || index < 0 || static_cast<size_t>(index) >= _sourceCheckbox.size())
        return;
    const int was = _sourceCheckbox[static_cast<size_t>(index)];
    _sourceCheckbox[static_cast<size_t>(index)] = 1 - was;
    if (!view)
        return;
    if (was == 1 && imageCount() == 0) {
        view->showResultAndNext(false);
        return;
    }
    view->refreshCombinedThumbnail();
    view->showResultAndNext(true);
}

// The size, profile, GPS and IPTC fields may keep their old values because an empty _sourcePath
// makes the next batch a new set, whose first photo replaces them. The working size must be zeroed
// here, or the next set would be forced into the old thumbnail shape.
void ImageSelectionModel::resetImageSelection(Step1View* view)
{
    _sourcePath.clear();
    _sourceCheckbox.clear();
    _sourceThumbnail.clear();
    _sourceHisto.clear();
    _sourceMetadata.clear();
    _sourceFlip.clear();
    _sourceOrientation.clear();
    _excludedPhotos.clear();
    _wCurImage = _hCurImage = _sppCurImage = _bpsCurImage = 0;
    _bpsOut = 8;
    _exifFound = 0;
    if (view)
        view->showResultAndNext(false);
}

// Counts the selected photos, which can be fewer than those listed.
int ImageSelectionModel::imageCount() const
{
    return static_cast<int>(std::count(_sourceCheckbox.begin(), _sourceCheckbox.end(), 1));
}

ListLayout ImageSelectionModel::sourceListLayout() const
{
    return source_list_layout(_wThumbImage, _hThumbImage, static_cast<int>(_sourcePath.size()), _initTbvHeight);
}

// Describes the working thumbnails, not the originals: width, height, channels and input depth are
// the reduced ones, while resolution, profile length, IPTC length and orientation are those of the
// set.
ImageDimsData ImageSelectionModel::getImageDimsData() const
{
    ImageDimsData d;
    d.width = _wCurImage;
    d.height = _hCurImage;
    d.samplesPerPixel = _sppCurImage;
    d.bitsIn = _bpsCurImage;
    d.bitsOut = _bpsOut;
    d.resolutionOrRowLength = _dpi;
    d.iccLength = _iccLength;
    d.is16to8 = _is16to8;
    d.iptcLength = _iptcLen;
    d.orientation = _orientation;
    return d;
}

} // namespace tv
