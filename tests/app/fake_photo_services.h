// A stand-in for the image-file layer: photos described by tables, so the
// checks and the thumbnail pass can be driven with any sizes and metadata
// without files on disk.
#pragma once

#include "app/photo_services.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tvtest {

// The engine's records and calls, as the application sees them.
using namespace tv;

// Serves canned answers for photo reads, so code written against PhotoServices runs on photos that
// exist only as entries in a map keyed by path. A test fills that map, often from the jpeg, tiff
// and raw builders at the end, before handing the object over, and each path-based read then looks
// up its entry and copies out the matching part. Pixels come from callbacks that build a new
// bitmap on demand, and a missing callback yields null. Counters and a list of IPTC requests let
// the test check afterwards what was asked for.
struct FakePhoto {
    int infoResult = 1;           // read_tiff_info / read_psd_info / infojpg result (8 for JPEG)
    ImageFileInfo info{};
    PhotoMetadata md{};
    int rawResult = 16;
    RawInfo raw{};
    std::vector<uint8_t> icc;     // embedded profile
    std::vector<uint8_t> iptc;    // block served at any offset
    std::vector<uint8_t> fileBytes; // served by readBytes (embedded thumbnails)
    int64_t fileSize = 1 << 20;
    std::function<std::unique_ptr<BitmapRep>()> decode;  // TIFF/JPEG/PSD pixels
    std::function<std::unique_ptr<BitmapRep>()> preview; // RAW embedded preview
};

class FakePhotoServices : public tv::PhotoServices {
public:
    // Fill this before any worker thread starts: lookups take no lock, so adding an entry during a
    // pass would race with them.
    std::map<std::string, FakePhoto> photos;
    std::atomic<int> developCalls{0}; // the thumbnail pass decodes on several threads
    std::atomic<int> decodeCalls{0};
    std::vector<std::pair<int32_t, int32_t>> iptcReads; // (length, offset)

    // A path with no entry throws std::out_of_range instead of creating an empty photo.
    FakePhoto& at(const std::string& p) { return photos.at(p); }

    int getRawInfo(const std::string& path, RawColorInfo*, RawInfo* info) override
    {
        auto& p = at(path);
        *info = p.raw;
        return p.rawResult;
    }
    int readPhotoMetadata(const std::string& path, int, PhotoMetadata* md) override
    {
        *md = at(path).md;
        return 1;
    }
    int readTiffInfo(const std::string& path, ImageFileInfo* info) override { return describe(path, info); }
    int readPsdInfo(const std::string& path, ImageFileInfo* info) override { return describe(path, info); }
    int infojpg(const std::string& path, ImageFileInfo* info) override { return describe(path, info); }
    int readIccProfile(int, const std::string& path, uint8_t* buffer, size_t capacity) override
    {
        auto& p = at(path);
        // An absent profile and one larger than the caller's buffer both give 0, with the buffer
        // untouched.
        if (p.icc.empty() || p.icc.size() > capacity)
            return 0;
        std::memcpy(buffer, p.icc.data(), p.icc.size());
        return static_cast<int>(p.icc.size());
    }
    int extractProfile(int, int length, uint8_t* buffer) override
    {
        std::memset(buffer, 0x5A, static_cast<size_t>(length));
        return length;
    }
    int readIptcBlock(const std::string& path, int32_t length, int32_t offset, uint8_t* buffer) override
    {
        // Recorded before the length check, so refused requests are listed too.
        iptcReads.emplace_back(length, offset);
        auto& p = at(path);
        // Only a request for exactly the stored length succeeds; the offset plays no part in the
        // answer.
        if (p.iptc.size() != static_cast<size_t>(length))
            return -1;
        std::memcpy(buffer, p.iptc.data(), p.iptc.size());
        return length;
    }
    int64_t fileSize(const std::string& path) override { return at(path).fileSize; }
    bool readBytes(const std::string& path, int64_t offset, size_t length, std::vector<uint8_t>* out) override
    {
        auto& p = at(path);
        // The sign is tested first because a negative offset would wrap to a huge value in the
        // cast. With 100 bytes stored, offset 90 and length 10 passes, while length 11 fails and
        // leaves the output as it was.
        if (offset < 0 || static_cast<size_t>(offset) + length > p.fileBytes.size())
            return false;
        out->assign(p.fileBytes.begin() + offset, p.fileBytes.begin() + offset + static_cast<int64_t>(length));
        return true;
    }
    std::unique_ptr<BitmapRep> decodeBitmap(int, const std::string& path) override
    {
        // Counts attempts, including those that return null; PSD decodes arrive here as well.
        ++decodeCalls;
        auto& p = at(path);
        return p.decode ? p.decode() : nullptr;
    }
    std::unique_ptr<BitmapRep> bmpFromPSD(const std::string& path) override { return decodeBitmap(3, path); }
    std::unique_ptr<BitmapRep> largestRawPreview(const std::string& path) override
    {
        auto& p = at(path);
        return p.preview ? p.preview() : nullptr;
    }
    int developRaw(int, const std::string& path, const int32_t*, RawInfo* info, uint8_t* buffer) override
    {
        ++developCalls;
        *info = at(path).raw;
        const int w = info->words[RawInfo::kWidth], h = info->words[RawInfo::kHeight];
        // Six bytes a pixel, so the buffer must hold w * h * 6. Casting the width first keeps the
        // product in size_t: 20000 x 20000 needs 2,400,000,000 bytes, more than a 32-bit int
        // holds.
        std::memset(buffer, 0x80, static_cast<size_t>(w) * h * 6);
        return h;
    }
    int rotateImage90(int, int, int, const void*, void*) override { return -1; }

private:
    // The description is copied whatever the result code, so a photo set up to fail still fills
    // the caller's record.
    int describe(const std::string& path, ImageFileInfo* info)
    {
        auto& p = at(path);
        *info = p.info;
        return p.infoResult;
    }
};

// A plain RGB (3 samples) 8-bit bitmap of w x h filled with v.
inline std::unique_ptr<BitmapRep> flat_rgb(int w, int h, uint8_t v = 128)
{
    auto rep = bitmap_rep_create(w, h, 8, 3);
    std::memset(rep->bytes.data(), v, rep->bytes.size());
    return rep;
}

// Descriptions as the readers give them.
inline FakePhoto jpeg_photo(int w, int h, int orientation = 1, float exposure = 0.01f)
{
    FakePhoto p;
    p.infoResult = 8;
    p.info.width = w;
    p.info.height = h;
    p.info.samplesPerPixel = 3;
    p.info.bitsIn = 8;
    p.info.resolutionOrRowLength = 72;
    p.md.orientation = orientation;
    p.md.exposure_time = exposure;
    p.md.f_number = 8;
    p.md.iso = 100;
    // The size is captured by value because the callback outlives this call; editing the width or
    // height in the returned photo later does not change the decoded bitmap.
    p.decode = [w, h] { return flat_rgb(w, h); };
    return p;
}

// The bit depth alters only the description: with bits = 16 the decoded bitmap is still 8-bit.
inline FakePhoto tiff_photo(int w, int h, int dpi = 300, int bits = 8)
{
    FakePhoto p;
    p.infoResult = 2;
    p.info.width = w;
    p.info.height = h;
    p.info.bitsIn = bits;
    p.info.samplesPerPixel = 3;
    p.info.resolutionOrRowLength = dpi;
    p.info.orientation = 1;
    p.md.exposure_time = 0.01f;
    p.md.f_number = 8;
    p.md.iso = 100;
    p.decode = [w, h] { return flat_rgb(w, h); };
    return p;
}

// No callbacks are set, so both the preview and a plain decode return null until a test supplies
// them.
inline FakePhoto raw_photo(int w, int h)
{
    FakePhoto p;
    p.raw.words[RawInfo::kWidth] = w;
    p.raw.words[RawInfo::kHeight] = h;
    p.raw.words[RawInfo::kSensorWidth] = w;
    p.raw.words[RawInfo::kSensorHeight] = h;
    p.raw.words[RawInfo::kExposureTime] = 1000;   // 1/100 s
    p.raw.words[RawInfo::kFNumber] = 560000;      // f/5.6
    p.raw.words[RawInfo::kIso] = 200;
    return p;
}

} // namespace tvtest
