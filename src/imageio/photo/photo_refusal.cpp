#include "imageio/photo/photo.h"

#include "imageio/formats/jpeg_markers.h"

#include <libraw/libraw_const.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tv {

namespace {

// The first bytes of a file and its size.
struct FileHead {
    std::array<uint8_t, 32> bytes{};
    size_t count = 0;
    int64_t size = 0;
};

bool read_head(const std::string& path, FileHead* head)
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f)
        return false;
    if (std::fseek(f.get(), 0, SEEK_END) == 0)
        head->size = std::ftell(f.get());
    std::rewind(f.get());
    head->count = std::fread(head->bytes.data(), 1, head->bytes.size(), f.get());
    return true;
}

uint32_t be(const FileHead& h, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | h.bytes[at + static_cast<size_t>(i)];
    return v;
}

enum class Held { Other, Jpeg, Tiff, BigTiff, Psd };

// The format the first bytes announce.
Held held_format(const FileHead& h)
{
    const uint8_t* b = h.bytes.data();
    if (h.count >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return Held::Jpeg;
    if (h.count < 4)
        return Held::Other;
    if (std::memcmp(b, "8BPS", 4) == 0)
        return Held::Psd;
    if (std::memcmp(b, "II*\0", 4) == 0 || std::memcmp(b, "MM\0*", 4) == 0)
        return Held::Tiff;
    if (std::memcmp(b, "II+\0", 4) == 0 || std::memcmp(b, "MM\0+", 4) == 0)
        return Held::BigTiff;
    return Held::Other;
}

// A TIFF structure whose first directory does not lie inside the file: cut
// short (writers commonly put the directory after the image data).
bool tiff_cut_short(const FileHead& h)
{
    if (h.count < 8)
        return true;
    const uint32_t offset = h.bytes[0] == 'I'
                                ? uint32_t(h.bytes[4]) | uint32_t(h.bytes[5]) << 8 | uint32_t(h.bytes[6]) << 16 |
                                      uint32_t(h.bytes[7]) << 24
                                : be(h, 4, 4);
    return int64_t{offset} + 2 > h.size;
}

// A PSD header the reader refused: a colour mode, channel count or depth it
// does not take, else a damaged file.
PhotoRefusal psd_refusal(const FileHead& h)
{
    if (h.count < 26)
        return PhotoRefusal::Damaged;
    const uint32_t channels = be(h, 12, 2), depth = be(h, 22, 2), mode = be(h, 24, 2);
    constexpr uint32_t kRgbMode = 3;
    if (mode != kRgbMode || channels < 3 || (depth != 8 && depth != 16))
        return PhotoRefusal::Unsupported;
    return PhotoRefusal::Damaged;
}

} // namespace

PhotoRefusal photo_refusal(const std::string& path, PhotoFormat format, int code)
{
    FileHead head;
    if (!read_head(path, &head))
        return PhotoRefusal::Unreadable;
    if (head.size == 0)
        return PhotoRefusal::Empty;
    if (code == -4 || code == LIBRAW_UNSUFFICIENT_MEMORY)
        return PhotoRefusal::NoMemory;
    if (format == PhotoFormat::Raw && code == kRawReaderFailed)
        return PhotoRefusal::RawReaderFailed;
    const Held held = held_format(head);
    switch (format) {
    case PhotoFormat::Jpeg:
        if (held != Held::Jpeg)
            return PhotoRefusal::NotItsFormat;
        break;
    case PhotoFormat::Tiff:
        if (held == Held::BigTiff)
            return PhotoRefusal::Unsupported;
        if (held != Held::Tiff)
            return PhotoRefusal::NotItsFormat;
        break;
    case PhotoFormat::Psd:
        if (held != Held::Psd)
            return PhotoRefusal::NotItsFormat;
        return psd_refusal(head);
    case PhotoFormat::Raw:
        // No camera RAW format is a JPEG or a PSD; many are TIFF structures.
        if (held == Held::Jpeg || held == Held::Psd)
            return PhotoRefusal::NotItsFormat;
        if (held == Held::Tiff && tiff_cut_short(head))
            return PhotoRefusal::Damaged;
        // LibRaw's "unsupported file format" and its unspecified error, or
        // a DNG (by its content) that libtiff cannot open.
        if (code == LIBRAW_FILE_UNSUPPORTED || code == -1)
            return PhotoRefusal::RawNotRecognised;
        // A RAW file whose raw data are laid out in a way no reader of ours
        // reads, or that asks for what we do not do (raw_info.h).
        if (code == LIBRAW_NOT_IMPLEMENTED)
            return PhotoRefusal::Unsupported;
        if (code == kRawCorrectionNotApplied)
            return PhotoRefusal::RawCorrectionNotApplied;
        if (code == kRawTooSmallToDevelop)
            return PhotoRefusal::RawTooSmall;
        return PhotoRefusal::Damaged;
    case PhotoFormat::Unknown: return PhotoRefusal::NotItsFormat;
    }
    if (code == -2 || code == -5)
        return PhotoRefusal::Unsupported;
    if (code == kJpegTooManyScans)
        return PhotoRefusal::TooManyScans;
    return PhotoRefusal::Damaged;
}

} // namespace tv
