// A stand-in for the photo services: photos described by tables, so the
// checks and the thumbnail pass can be driven with any sizes and metadata
// without files on disk. Decoding keeps the services' contract (8-bit,
// upright by the engine's one turning rule); calls may come from several
// threads at once, as they do from the Step 1 worker.
#pragma once

#include "app/common/photo_services.h"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tvtest {

using namespace tv;

struct FakePhoto {
    int describeResult = 1;                // 1, or a reader's negative code
    PhotoDescription description;          // its format is the one asked for
    std::function<PhotoImage()> pixels;    // the photo as stored; null: it cannot be decoded
    int decodeResult = -3;                 // the decode's code when it cannot be decoded
    // What the file system says of it (Unknown: it opens), as the engine's
    // services would find it: the reasons a test cannot bring about on disk
    // (a file its user may not read, when the tests run as root) too.
    PhotoProblem fileProblem = PhotoProblem::Unknown;
    // What its bytes show when its description is refused (the engine looks
    // at the file; a table entry has none).
    PhotoProblem describeProblem = PhotoProblem::Damaged;
    std::optional<PhotoImage> embedded;    // the file's embedded thumbnail, as stored
    // Its file as the file system shows it; none, as for a path with no
    // file, when the table gives none.
    std::optional<FileIdentity> file;
    // Descriptions to come that find no embedded preview (rawFromPreview
    // false), as a RAW reader whose preview read runs short of memory
    // answers.
    int previewMisses = 0;
};

class FakePhotoServices : public PhotoServices {
public:
    std::map<std::string, FakePhoto> photos;
    std::atomic<int> decodeCalls{0};
    std::atomic<int> developCalls{0};
    // Called at the start of every thumbnail request, on the caller's thread.
    std::function<void()> onThumbnail;

    // A window closed by a test abandons its jobs (the worker never joins
    // them), and one may still be decoding through these services when the
    // test ends; the window tests set this to wait for such jobs before the
    // services and their tables go.
    static inline std::function<void()> beforeDestroyed;
    ~FakePhotoServices() override
    {
        if (beforeDestroyed)
            beforeDestroyed();
    }

    FakePhoto& at(const std::string& p) { return photos.at(p); }

    int describe(const std::string& path, PhotoFormat format, PhotoDescription* out) override
    {
        FakePhoto& p = at(path);
        *out = p.description;
        out->format = format;
        if (p.previewMisses > 0) {
            --p.previewMisses;
            out->rawFromPreview = false;
        }
        return p.describeResult;
    }
    std::optional<FileIdentity> identity(const std::string& path) override
    {
        const auto it = photos.find(path);
        return it == photos.end() ? std::nullopt : it->second.file;
    }
    // Pixels come as the table holds them whatever `grey` asks: a table's
    // grey image is not one the engine kept as stored (greyAsStored).
    int thumbnail(const std::string& path, const PhotoDescription& d, int32_t orientation, PhotoGrey grey,
                  PhotoImage* out) override
    {
        if (onThumbnail)
            onThumbnail();
        const FakePhoto& p = at(path);
        if (!p.embedded)
            return decode(path, d, PhotoPurpose::Preview, orientation, grey, out);
        *out = *p.embedded;
        out->embedded = true;
        out->pendingTurn = photo_turn(d.format, orientation, out->width, out->height);
        return 1;
    }
    int decode(const std::string& path, const PhotoDescription& d, PhotoPurpose, int32_t orientation, PhotoGrey,
               PhotoImage* out) override
    {
        ++decodeCalls;
        const FakePhoto& p = at(path);
        if (!p.pixels)
            return p.decodeResult;
        PhotoImage image = p.pixels();
        const int32_t turn = photo_turn(d.format, orientation, image.width, image.height);
        if (turn != 1) {
            std::vector<uint8_t> turned(image.pixels.size());
            if (copy_exif_oriented_8bit(turn, image.width, image.height, image.samples, image.pixels.data(),
                                        turned.data()) <= 0)
                return -2;
            image.pixels.swap(turned);
            if (turn >= 5)
                std::swap(image.width, image.height);
        }
        *out = std::move(image);
        return 1;
    }
    PhotoProblem problem(const std::string& path, int code) override
    {
        const auto it = photos.find(path);
        if (it != photos.end() && it->second.fileProblem != PhotoProblem::Unknown)
            return it->second.fileProblem;
        return photo_code_problem(code);
    }
    PhotoProblem describeProblem(const std::string& path, PhotoFormat, int code) override
    {
        const auto it = photos.find(path);
        if (it == photos.end())
            return photo_code_problem(code);
        return it->second.fileProblem != PhotoProblem::Unknown ? it->second.fileProblem : it->second.describeProblem;
    }
    // The photos it describes are whole: their data holds their size.
    int declaredSizeHolds(const std::string&, const PhotoDescription&) override { return 1; }
    int develop(const std::string&, const RawInfo& info, const RawDevelopment&, PhotoImage* out) override
    {
        ++developCalls;
        PhotoImage image;
        image.width = info.words[RawInfo::kWidth];
        image.height = info.words[RawInfo::kHeight];
        image.samples = 3;
        image.bits = 16;
        image.pixels.assign(static_cast<size_t>(image.width) * image.height * 6, 0x80);
        *out = std::move(image);
        return 1;
    }
};

// A plain RGB (3 samples) 8-bit image of w x h filled with v.
inline PhotoImage flat_rgb(int w, int h, uint8_t v = 128)
{
    PhotoImage image;
    image.width = w;
    image.height = h;
    image.samples = 3;
    image.bits = 8;
    image.pixels.assign(static_cast<size_t>(w) * h * 3, v);
    return image;
}

// Capture metadata as the readers give it: 1/100 s, f/8, ISO 100.
inline void set_exposure(PhotoDescription& d, float exposureTime)
{
    PhotoMetadata md{};
    md.exposure_time = exposureTime;
    md.f_number = 8;
    md.iso = 100;
    d.exif = ExifRecord{};
    d.gps = GpsRecord{};
    metadata_to_exif_record(&md, &d.exif, &d.gps);
}

// Descriptions as the readers give them.
inline FakePhoto jpeg_photo(int w, int h, int orientation = 1, float exposure = 0.01f)
{
    FakePhoto p;
    p.description.width = w;
    p.description.height = h;
    p.description.samples = 3;
    p.description.bits = 8;
    p.description.resolution = 72;
    p.description.orientation = orientation;
    p.description.fileSize = 1 << 20;
    set_exposure(p.description, exposure);
    p.pixels = [w, h] { return flat_rgb(w, h); };
    return p;
}

inline FakePhoto tiff_photo(int w, int h, int dpi = 300, int bits = 8)
{
    FakePhoto p;
    p.description.width = w;
    p.description.height = h;
    p.description.samples = 3;
    p.description.bits = bits;
    p.description.resolution = dpi;
    p.description.orientation = 1;
    p.description.fileSize = 1 << 20;
    set_exposure(p.description, 0.01f);
    p.pixels = [w, h] { return flat_rgb(w, h); };
    return p;
}

inline FakePhoto raw_photo(int w, int h)
{
    FakePhoto p;
    PhotoDescription& d = p.description;
    d.raw.words[RawInfo::kWidth] = w;
    d.raw.words[RawInfo::kHeight] = h;
    d.raw.words[RawInfo::kSensorWidth] = w;
    d.raw.words[RawInfo::kSensorHeight] = h;
    d.raw.words[RawInfo::kExposureTime] = 1000; // 1/100 s
    d.raw.words[RawInfo::kFNumber] = 560000;    // f/5.6
    d.raw.words[RawInfo::kIso] = 200;
    exif_record_from_raw_info(d.raw, &d.exif);
    d.width = w;
    d.height = h;
    d.samples = 3;
    d.bits = 16;
    d.orientation = 1;
    // A developed photo's label: the application's sRGB profile, 3144 bytes.
    d.iccLength = 3144;
    d.iccProfile.assign(3144, 0x5A);
    p.pixels = [w, h] { return flat_rgb(w, h); };
    return p;
}

// A RAW photo of w x h whose embedded preview, of pw x ph, stands in for it
// (as a preview rightly may, smaller than the photo), in a file of its own.
inline FakePhoto raw_preview_photo(int w, int h, int pw, int ph, uint64_t inode)
{
    FakePhoto p = raw_photo(w, h);
    p.description.rawFromPreview = true;
    p.pixels = [pw, ph] { return flat_rgb(pw, ph); };
    p.file = FileIdentity{1, inode, 5000};
    return p;
}

} // namespace tvtest
