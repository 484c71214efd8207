// Relative exposures of a bracket and the in-memory Exif reader.
#include "imageio/metadata/exposure_metadata.h"

#include "imageio/formats/file_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tv {

namespace {

// APEX values from a file can ask for 2^200: beyond float range the result
// is infinity, as the hardware would give, without an out-of-range conversion.
float pow2_to_float(double exponent) {
    const double v = std::pow(2.0, exponent);
    // The largest float lies just under 2^128, so an exponent of 128 already gives infinity, while
    // 127 converts normally.
    return v > double(std::numeric_limits<float>::max()) ? std::numeric_limits<float>::infinity()
                                                         : static_cast<float>(v);
}

// Bytes past the end of an ExifRecord are ignored, and the copy needs no alignment from the
// vector. This undoes the byte copy at the end of getMetaData.
ExifRecord record_from_bytes(const std::vector<uint8_t>& bytes) {
    ExifRecord r{};
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty())
        std::memcpy(r.words, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}

// Single precision throughout, in this order: merging, fusion and the
// workflow compare these numbers across photos, and they must agree with the
// values stored alongside earlier results.
float relative_exposure(const ExifRecord& r) {
    const int32_t* w = r.words;
    float t = 0.0f;
    // The denominator is tested first: 0/100 goes this way and ends as exposure 0, while 0/0 falls
    // back to the stored value. That fallback returns at once, without f-number or ISO: a stored
    // -3000 gives 2^-3 = 0.125.
    if (w[ExifRecord::kExposureDen] != 0) {
        t = static_cast<float>(w[ExifRecord::kExposureNum]) / static_cast<float>(w[ExifRecord::kExposureDen]);
    } else if (w[ExifRecord::kExposureNum] == 0) {
        // No exposure time at all: the stored exposure value stands in.
        return pow2_to_float(double(w[ExifRecord::kExposureValueX1000]) * 0.001);
    } else {
        return 0.0f; // a time with a zero denominator is unusable
    }
    // The words are signed, so a negative one counts as missing, just like zero.
    const bool has_f = w[ExifRecord::kFNumberNum] >= 1 && w[ExifRecord::kFNumberDen] >= 1;
    const float n = has_f ? static_cast<float>(w[ExifRecord::kFNumberNum]) / static_cast<float>(w[ExifRecord::kFNumberDen])
                          : 8.0f;
    const float s = w[ExifRecord::kIso] > 0 ? static_cast<float>(w[ExifRecord::kIso]) : 100.0f;
    // For 1/100 s at f/8 and ISO 100 this is 0.01 x 20.64516 x 100 / 64, about 0.3226.
    return ((t * 20.64516f) * s) / (n * n);
}

int order_of(bool be) { return be ? fileio::kBigEndianMark : fileio::kLittleEndianMark; }
uint32_t get16(const uint8_t* p, bool be) { return fileio::load_u16(p, order_of(be)); }
uint32_t get32(const uint8_t* p, bool be) { return fileio::load_u32(p, order_of(be)); }

// True when the n bytes from pos lie within size bytes. The sum is made in 64 bits, so a 32-bit
// offset from a file, such as 0xFFFFFFFC plus 8, cannot wrap round to a small number and pass.
bool inside(int64_t pos, int64_t n, size_t size) { return pos >= 0 && n >= 0 && pos + n <= int64_t(size); }

} // namespace

// The result has one value per record, at the same index. An empty byte vector still counts: it
// reads as a zero record and gives 2^0 = 1, not 0.
std::vector<float> MetaData::getEV(const std::vector<std::vector<uint8_t>>& records) const {
    std::vector<float> out;
    out.reserve(records.size());
    for (const std::vector<uint8_t>& bytes : records)
        out.push_back(relative_exposure(record_from_bytes(bytes)));
    return out;
}

std::vector<float> MetaData::getEV(const ExifRecord* records, size_t count) const {
    std::vector<float> out;
    if (records == nullptr)
        return out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i)
        out.push_back(relative_exposure(records[i]));
    return out;
}

int MetaData::scanExif(const std::vector<uint8_t>& record) const {
    return scanExif(record_from_bytes(record));
}

int MetaData::scanExif(const ExifRecord& r) const {
    // Both words must be non-zero; a time of 0/100 counts as no exposure time.
    if (r.words[ExifRecord::kExposureNum] == 0 || r.words[ExifRecord::kExposureDen] == 0)
        return 0;
    // getMetaData writes 0 into the flag word, so its records come out here as 0 or 1; 2 needs a
    // flag set elsewhere.
    return r.words[ExifRecord::kFlag] == 2 ? 2 : 1;
}

// getMetaData calls this once per IFD with the same tags, so what one IFD sets stays until a later
// one sets it again. Values that cannot be read leave the earlier ones in place.
int32_t MetaData::getExifTags(int32_t offset, const uint8_t* header, size_t size, int32_t entry_count,
                              int big_endian, ExifTags* tags) const {
    if (header == nullptr || tags == nullptr || entry_count <= 0)
        return 0;
    const bool be = big_endian != 0;
    int32_t exif_ifd = 0;
    // Reads numerator and denominator, 4 bytes each, at an offset from the TIFF header. When they
    // do not fit it returns false and leaves num and den alone.
    auto rational = [&](uint32_t at, int32_t* num, int32_t* den) {
        if (!inside(at, 8, size))
            return false;
        *num = static_cast<int32_t>(get32(header + at, be));
        *den = static_cast<int32_t>(get32(header + at + 4, be));
        return true;
    };
    for (int32_t i = 0; i < entry_count; ++i) {
        const int64_t at = int64_t(offset) + 2 + 12 * int64_t(i);
        // Later entries lie further on still, so the first one that does not fit ends the walk.
        if (!inside(at, 12, size))
            break;
        const uint8_t* e = header + at;
        const uint32_t tag = get16(e, be);
        const uint32_t type = get16(e + 2, be);
        const uint32_t count = get32(e + 4, be);
        const bool is_short = type == 3;
        // One or two SHORTs sit at the start of the 4-byte value field. Read as 32 bits, a
        // big-endian ISO of 200 (00 C8 00 00) would come out as 200 x 65536. With more than two,
        // the field holds an offset.
        const uint32_t value = (is_short && count <= 2) ? get16(e + 8, be) : get32(e + 8, be);
        int32_t num = 0;
        int32_t den = 0;
        switch (tag) {
        case 0x0110: // Model
            if (type == 2) {
                // Cleared first so that a shorter name from a later IFD keeps no tail of an
                // earlier one.
                std::memset(tags->model, 0, sizeof tags->model);
                // Text of up to 4 bytes is stored in the entry itself; longer text lies at the
                // offset in value.
                if (count <= 4) {
                    std::memcpy(tags->model, e + 8, std::min<uint32_t>(count, 4));
                } else if (inside(value, 1, size)) {
                    // At least one byte is known to be there, so size - value cannot wrap below
                    // zero.
                    const size_t n = std::min<size_t>({count, 63, size - value}); // keeps the zero
                    std::memcpy(tags->model, header + value, n);
                }
            }
            break;
        case 0x0201:
            tags->thumbnail_offset = static_cast<int32_t>(value);
            break;
        case 0x0202:
            tags->thumbnail_length = static_cast<int32_t>(value);
            break;
        case 0x8769:
            exif_ifd = static_cast<int32_t>(value);
            break;
        case 0x829A:
            if (rational(value, &num, &den) && den > 0) {
                tags->exposure[0] = num;
                tags->exposure[1] = den;
            }
            break;
        case 0x829D:
            if (rational(value, &num, &den) && den > 0) {
                tags->f_number[0] = num;
                tags->f_number[1] = den;
            }
            break;
        case 0x8827:
            if (is_short)
                tags->iso = static_cast<int32_t>(value);
            break;
        case 0x9003:
            if (inside(value, 1, size)) {
                std::memset(tags->capture_time, 0, sizeof tags->capture_time);
                const size_t n = std::min<size_t>({count, 19, size - value});
                std::memcpy(tags->capture_time, header + value, n);
            }
            break;
        case 0x9201:
            // The APEX shutter speed gives 2^-v seconds: 7 means 1/128 s. The numerator is read as
            // signed, so -2 gives 4 s. A zero denominator counts as 1. The result is kept apart
            // from exposure, and getMetaData uses it only when no exposure time was read.
            if (rational(value, &num, &den)) {
                const double v = double(num) / double(den == 0 ? 1 : den);
                if (v != 0.0)
                    tags->shutter_seconds = pow2_to_float(-v);
            }
            break;
        case 0x9202:
        case 0x9205:
            // An f-number already read is kept; these APEX apertures only fill the gap, as
            // 2^(v/2), so 6 gives f/8. An FNumber entry met afterwards still replaces the result.
            if (tags->f_number[0] == 0 && rational(value, &num, &den) && den > 0) {
                const float f = pow2_to_float((double(num) / double(den)) / 2.0);
                float_to_rational(f, &tags->f_number[0], &tags->f_number[1]);
            }
            break;
        case 0x920A:
            if (rational(value, &num, &den) && den > 0) {
                tags->focal_length[0] = num;
                tags->focal_length[1] = den;
            }
            break;
        case 0xA20E:
            if (rational(value, &num, &den) && den > 0) {
                tags->focal_plane_x_resolution[0] = num;
                tags->focal_plane_x_resolution[1] = den;
            }
            break;
        case 0xA210:
            if (is_short)
                tags->focal_plane_resolution_unit = static_cast<int32_t>(value);
            break;
        case 0xA215:
            // Stands in only while no ISO has been read. The division drops the fraction, and a
            // denominator of 0 or less leaves the numerator as the ISO.
            if (tags->iso == 0 && rational(value, &num, &den))
                tags->iso = den > 0 ? num / den : num;
            break;
        case 0xA405:
            if (is_short)
                tags->focal_length_35mm = static_cast<int32_t>(value);
            break;
        default:
            break;
        }
    }
    return exif_ifd;
}

std::vector<uint8_t> MetaData::getMetaData(const std::vector<uint8_t>& bytes) const {
    ExifRecord rec{};
    ExifTags tags;
    const size_t len = bytes.size();
    const uint8_t* d = bytes.data();

    // Stays -1 when no place for a TIFF header is found; every tag then keeps its zero default and
    // the record comes out empty.
    int64_t hdr = -1;
    if (len >= 2 && ((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M'))) {
        hdr = 0;
    } else {
        for (size_t i = 0; i < len; ++i) {
            if (d[i] == 0xE1) {
                if (!inside(int64_t(i) + 3, 6, len) || std::memcmp(d + i + 3, "Exif\0\0", 6) != 0)
                    fputs("MetaData::getMetaData - Incorrect Exif header\n", stderr);
                // The TIFF header follows the marker byte, 2 length bytes and the 6 bytes of
                // "Exif\0\0", hence 9. A wrong signature is only reported; the header check below
                // decides whether anything is read.
                hdr = int64_t(i) + 9;
                break;
            }
            if (d[i] == 0xD9 || d[i] == 0xDA) {
                hdr = int64_t(i) + 9;
                break;
            }
        }
    }

    if (hdr >= 0 && inside(hdr, 8, len)) {
        const uint8_t* h = d + hdr;
        // Offsets inside the structure count from its header, so the bounds must too; len would be
        // hdr bytes too many.
        const size_t size = len - static_cast<size_t>(hdr);
        // The 42 must read correctly in the byte order that the two letters announce.
        const bool le = h[0] == 'I' && h[1] == 'I' && get16(h + 2, false) == 42;
        const bool be = h[0] == 'M' && h[1] == 'M' && get16(h + 2, true) == 42;
        const uint32_t ifd0 = (le || be) ? get32(h + 4, be) : 0;
        const int ordre = be ? 1 : 0;
        // An IFD is walked only when all its entries lie inside the data.
        auto count_if_fits = [&](int64_t ifd) -> int32_t {
            if (!inside(ifd, 2, size))
                return -1;
            const int32_t n = static_cast<int32_t>(get16(h + ifd, be));
            // Covers the count and the entries but not the link after them, which the chain loop
            // checks for itself.
            return inside(ifd + 2, 12 * int64_t(n), size) ? n : -1;
        };
        // With fewer than 16 bytes the right side is negative, so even an offset of 0 is refused.
        if ((le || be) && int64_t(ifd0) <= int64_t(len) - 16) {
            const int32_t n0 = count_if_fits(ifd0);
            if (n0 >= 0) {
                // IFD0 comes first because its entries give the place of the Exif IFD. Values in
                // the Exif IFD then replace the same tags from IFD0.
                const int32_t exif_ifd = getExifTags(static_cast<int32_t>(ifd0), h, size, n0, ordre, &tags);
                if (exif_ifd > 0) {
                    const int32_t ne = count_if_fits(exif_ifd);
                    if (ne >= 0)
                        getExifTags(exif_ifd, h, size, ne, ordre, &tags);
                }
                // IFD1 and every IFD after it; a chain that loops back ends.
                std::vector<int64_t> visited{int64_t(ifd0)};
                // The offset of the next IFD follows the last entry: for an IFD at 8 with 10
                // entries, at 8 + 2 + 120 = 130.
                int64_t link = int64_t(ifd0) + 2 + 12 * int64_t(n0);
                while (inside(link, 4, size)) {
                    const int64_t next = get32(h + link, be);
                    if (next == 0 || std::find(visited.begin(), visited.end(), next) != visited.end())
                        break;
                    // Recorded before the walk, so an IFD that links to itself or to an earlier
                    // one ends the loop at the next link.
                    visited.push_back(next);
                    const int32_t n = count_if_fits(next);
                    if (n < 0)
                        break;
                    getExifTags(static_cast<int32_t>(next), h, size, n, ordre, &tags);
                    link = next + 2 + 12 * int64_t(n);
                }
            }
        }
    }

    // A stored exposure time wins over the shutter speed, which is rounded to whole seconds or to
    // 1/n: 2^-6.64 s becomes 1/100.
    if ((tags.exposure[0] == 0 || tags.exposure[1] == 0) && tags.shutter_seconds > 0.0f) {
        const double s = tags.shutter_seconds;
        constexpr double kMax = 2147483647.0;
        if (s >= 1.0) {
            // The shutter time can be infinite after pow2_to_float; the cap makes the conversion
            // to int32_t valid.
            tags.exposure[0] = static_cast<int32_t>(std::min(std::round(s), kMax));
            tags.exposure[1] = 1;
        } else {
            tags.exposure[0] = 1;
            tags.exposure[1] = static_cast<int32_t>(std::min(std::round(1.0 / s), kMax));
        }
    }

    int32_t* w = rec.words;
    w[ExifRecord::kExposureNum] = tags.exposure[0];
    w[ExifRecord::kExposureDen] = tags.exposure[1];
    w[ExifRecord::kFNumberNum] = tags.f_number[0];
    w[ExifRecord::kFNumberDen] = tags.f_number[1];
    w[ExifRecord::kIso] = tags.iso;
    w[ExifRecord::kFlag] = 0;
    w[ExifRecord::kFocalLengthNum] = tags.focal_length[0];
    w[ExifRecord::kFocalLengthDen] = tags.focal_length[1];
    w[ExifRecord::kFocalLength35mm] = tags.focal_length_35mm;
    w[ExifRecord::kFocalPlaneXResNum] = tags.focal_plane_x_resolution[0];
    w[ExifRecord::kFocalPlaneXResDen] = tags.focal_plane_x_resolution[1];
    w[ExifRecord::kFocalPlaneResUnit] = tags.focal_plane_resolution_unit;
    if (tags.thumbnail_length > 0) {
        // The tag counts from the TIFF header, the record from the start of the bytes given: 500
        // with the header at 12 becomes 512. The sum is made in 64 bits and capped, so it cannot
        // overflow.
        const int64_t at = int64_t(tags.thumbnail_offset) + std::max<int64_t>(hdr, 0);
        w[ExifRecord::kThumbnailOffset] = static_cast<int32_t>(std::min<int64_t>(at, INT32_MAX));
        w[ExifRecord::kThumbnailLength] = tags.thumbnail_length;
    }
    std::memcpy(rec.model(), tags.model, sizeof tags.model);
    std::memcpy(rec.capture_time(), tags.capture_time, sizeof tags.capture_time);

    std::vector<uint8_t> out(sizeof rec);
    std::memcpy(out.data(), &rec, sizeof rec);
    return out;
}

std::optional<std::vector<std::string>> MetaData::getMatchingAndCompatibleLensesForFile(
    const std::string& /*file*/, const std::string& /*lens_info*/) const {
    return std::nullopt;
}

int exposure_value(const ExifRecord* exif, float* value) {
    if (exif == nullptr || value == nullptr)
        return 0;
    const int32_t* w = exif->words;
    float t = w[ExifRecord::kExposureDen] != 0
                  ? static_cast<float>(w[ExifRecord::kExposureNum]) / static_cast<float>(w[ExifRecord::kExposureDen])
                  : 0.0f;
    // Unlike relative_exposure, nothing stands in for a missing f-number or ISO: without all three
    // words the plain time is kept. 1/100 s at f/8 and ISO 100 gives 0.015625 here, so the two
    // functions' results must not be mixed.
    if (w[ExifRecord::kFNumberNum] > 0 && w[ExifRecord::kFNumberDen] > 0 && w[ExifRecord::kIso] > 0) {
        const float n = static_cast<float>(w[ExifRecord::kFNumberNum]) / static_cast<float>(w[ExifRecord::kFNumberDen]);
        t = t * static_cast<float>(w[ExifRecord::kIso]) / (n * n);
    }
    *value = t;
    // The value is stored even when 0 is returned here; only a null argument leaves it unwritten.
    return t > 0.0f ? 1 : 0;
}

} // namespace tv
