// Photo metadata reading: one bounded TIFF walk behind the JPEG, PSD and TIFF
// containers.
//
// The walk never trusts a number from the file. Every read goes through
// Window::read_at, which refuses bytes outside [0, limit): limit is the end of
// the bytes that hold the TIFF structure (the APP1 segment of a JPEG, the Exif
// resource of a PSD, the TIFF file itself), so an offset into the next segment
// or past the end of the file is simply "not there". The IFD chain remembers
// the IFDs it has read, so a chain that points back at itself ends.
#include "imageio/metadata/photo_metadata.h"

#include "imageio/metadata/exif_fields.h"
#include "imageio/formats/file_util.h"
#include "imageio/metadata/xmp_settings.h"

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace tv {

namespace {

using fileio::file_size;
using fileio::load_u16;
using fileio::load_u32;

// APEX values from a file can ask for 2^200: beyond float range the result
// is infinity, as the hardware would give, without an out-of-range conversion.
float pow2_to_float(double exponent) {
    const double v = std::pow(2.0, exponent);
    return v > double(std::numeric_limits<float>::max()) ? std::numeric_limits<float>::infinity()
                                                         : static_cast<float>(v);
}

constexpr int kTypeAscii = 2;
constexpr int kTypeShort = 3;
constexpr int kTypeLong = 4;
constexpr int kTypeUndefined = 7;

// Bytes per value of TIFF field types 0 to 13; other types count as type 0.
int tiff_type_size(int type) {
    static const int sizes[14] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 8};
    return (type >= 0 && type < 14) ? sizes[type] : sizes[0];
}

bool fits_int32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// 64 KiB of the file around the last read. The walk reads 2, 4 and 8 bytes
// at a time, back and forth between an IFD and the values it points at, and
// stdio's fseeko asks the kernel on every call, even for a position inside
// its buffer: each small read cost an lseek and a read, and those system
// calls took a third of the processor time of reading a 64 KiB file (the
// fuzzing target ran 700 files a second). Reads go through pread on the
// FILE's descriptor and leave the FILE's position alone: every caller of the
// walk seeks before it reads the FILE again.
class FileBlock {
public:
    static constexpr int64_t kSize = 64 << 10;

    explicit FileBlock(FILE* f) : fd_(fileno(f)) {}

    // Up to n bytes at pos, as fseeko and fread would give them; returns the
    // count read.
    int64_t read(int64_t pos, void* buf, int64_t n) {
        if (n <= 0 || pos < 0)
            return 0;
        if (length_ > 0 && pos >= start_ && n <= start_ + length_ - pos) {
            std::memcpy(buf, bytes_.get() + (pos - start_), static_cast<size_t>(n));
            return n;
        }
        if (whole_) {
            // Nothing lies beyond the file.
            const int64_t avail = std::clamp<int64_t>(length_ - pos, 0, n);
            if (avail > 0)
                std::memcpy(buf, bytes_.get() + pos, static_cast<size_t>(avail));
            return avail;
        }
        if (n >= kSize / 2 || !ensure_bytes())
            return fileio::read_at_offset(fd_, buf, n, pos);
        // Blocks start on 4 KiB boundaries, so a read shortly before the last
        // one still falls inside.
        start_ = pos & ~int64_t{4095};
        length_ = fileio::read_at_offset(fd_, bytes_.get(), kSize, start_);
        whole_ = start_ == 0 && length_ >= 0 && length_ < kSize;
        const int64_t avail = std::clamp<int64_t>(start_ + length_ - pos, 0, n);
        if (avail > 0)
            std::memcpy(buf, bytes_.get() + (pos - start_), static_cast<size_t>(avail));
        return avail;
    }

    // The n bytes at pos in place, when the block holds the whole file (it
    // is never read again then, so the bytes stay put until the block goes);
    // else null.
    const uint8_t* view(int64_t pos, int64_t n) const {
        return whole_ && pos >= 0 && n >= 0 && n <= length_ - pos ? bytes_.get() + pos : nullptr;
    }

private:
    bool ensure_bytes() {
        if (!bytes_)
            bytes_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(kSize)]);
        return bytes_ != nullptr;
    }
    int fd_;
    std::unique_ptr<uint8_t[]> bytes_;
    int64_t start_ = 0, length_ = 0;
    bool whole_ = false; // the block is the file from its first byte to its end
};

// A bounded view of an open file: reads only inside [0, limit), through
// block when there is one.
struct Window {
    FILE* f;
    int64_t limit;
    FileBlock* block = nullptr;

    bool read_at(int64_t pos, void* buf, int64_t n) const {
        if (pos < 0 || n < 0 || pos > limit || n > limit - pos)
            return false;
        if (block)
            return block->read(pos, buf, n) == n;
        if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0)
            return false;
        return fread(buf, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    }
    // The n bytes at pos in place when the window holds them and its block
    // holds the whole file; else null (read them with read_at).
    const uint8_t* view(int64_t pos, int64_t n) const {
        if (!block || pos < 0 || n < 0 || pos > limit || n > limit - pos)
            return nullptr;
        return block->view(pos, n);
    }
    // Reads as many of n bytes at pos as the window holds; returns that count.
    int64_t read_some_at(int64_t pos, void* buf, int64_t n) const {
        if (pos < 0 || n <= 0 || pos >= limit)
            return 0;
        const int64_t avail = std::min(n, limit - pos);
        if (block)
            return block->read(pos, buf, avail);
        if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0)
            return 0;
        return static_cast<int64_t>(fread(buf, 1, static_cast<size_t>(avail), f));
    }
};

// One TIFF structure: the window that holds it, its byte order, and the file
// position its offsets count from.
struct Tiff {
    Window w;
    int order;
    int64_t base;

    bool u16_at(int64_t pos, uint16_t* v) const {
        uint8_t b[2];
        if (!w.read_at(pos, b, 2))
            return false;
        *v = load_u16(b, order);
        return true;
    }
    bool u32_at(int64_t pos, uint32_t* v) const {
        uint8_t b[4];
        if (!w.read_at(pos, b, 4))
            return false;
        *v = load_u32(b, order);
        return true;
    }
    // A rational at offset (from the header): signed numerator, denominator.
    bool rational(uint32_t offset, int32_t* num, int32_t* den) const {
        uint8_t b[8];
        if (!w.read_at(base + offset, b, 8))
            return false;
        *num = static_cast<int32_t>(load_u32(b, order));
        *den = static_cast<int32_t>(load_u32(b + 4, order));
        return true;
    }
};

struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;  // the SHORT rule applied
    uint8_t raw[4];  // the value field as stored
};

Entry decode_entry(const uint8_t* e, int order, bool short_rule) {
    Entry out{};
    out.tag = load_u16(e, order);
    out.type = load_u16(e + 2, order);
    out.count = load_u32(e + 4, order);
    std::memcpy(out.raw, e + 8, 4);
    out.value = (short_rule && out.type == kTypeShort && out.count <= 2) ? load_u16(e + 8, order)
                                                                          : load_u32(e + 8, order);
    return out;
}

// The entries of one IFD as stored, 12 bytes each. The buffer is not
// cleared: every byte of the entries in use comes from the file. A damaged
// file declares up to 65,535 entries (786 KB), and clearing that much for
// every IFD it points at took a fifth of the metadata fuzz target's time.
struct IfdEntries {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0; // entries
    size_t count = 0;
    const uint8_t* data = nullptr; // bytes, or the entries in place in the file's block

    const uint8_t* at(size_t i) const { return data + 12 * i; }
};

// The entries of one IFD at pos that the window holds. Returns false when not
// even the entry count can be read (or the entries cannot be held); *complete
// tells whether every declared entry fits.
bool read_ifd_entries(const Tiff& t, int64_t pos, IfdEntries* entries, uint16_t* declared, bool* complete) {
    entries->count = 0;
    uint16_t n = 0;
    if (!t.u16_at(pos, &n))
        return false;
    *declared = n;
    const int64_t room = t.w.limit - (pos + 2);
    const auto fit = static_cast<size_t>(std::min<int64_t>(n, room > 0 ? room / 12 : 0));
    *complete = fit == n;
    // A small file is held whole: its entries are read where they lie.
    if (const uint8_t* in_place = t.w.view(pos + 2, static_cast<int64_t>(fit) * 12)) {
        entries->data = in_place;
        entries->count = fit;
        return true;
    }
    if (fit > entries->capacity) {
        entries->bytes.reset(new (std::nothrow) uint8_t[12 * fit]);
        entries->capacity = entries->bytes ? fit : 0;
        if (!entries->bytes)
            return false;
    }
    if (fit > 0 && !t.w.read_at(pos + 2, entries->bytes.get(), static_cast<int64_t>(fit) * 12))
        return false;
    entries->data = entries->bytes.get();
    entries->count = fit;
    return true;
}

// The tags each kind of IFD acts on (the cases of its walk below): any other
// entry is passed over on its tag alone. Fuzzed and damaged files fill IFDs
// with thousands of entries of no interest.
bool ifd0_tag(uint16_t tag) {
    switch (tag) {
    case 0x0110: case 0x0112: case 0x0201: case 0x0202: case 0x02BC: case 0x83BB: case 0x8649: case 0x8769:
    case 0x8825:
        return true;
    default:
        return false;
    }
}

bool exif_tag(uint16_t tag) {
    switch (tag) {
    case 0x829A: case 0x829D: case 0x8827: case 0x9003: case 0x9201: case 0x9202: case 0x9205: case 0x920A:
    case 0xA001: case 0xA005: case 0xA20E: case 0xA210: case 0xA215: case 0xA405:
        return true;
    default:
        return false;
    }
}

bool gps_tag(uint16_t tag) { return (tag >= 1 && tag <= 7) || tag == 29; }

// The entries of a directory an IFD points at (Exif, GPS,
// interoperability) that the window holds; false when not even its entry
// count can be read.
bool sub_ifd_entries(const Tiff& t, int64_t pos, IfdEntries* entries) {
    uint16_t declared = 0;
    bool complete = false;
    return read_ifd_entries(t, pos, entries, &declared, &complete);
}

// The interoperability index (tag 1: three letters and a zero, held in the
// entry itself) of the interoperability directory at pos.
void interop_index_at(const Tiff& t, int64_t pos, PhotoMetadata* md) {
    IfdEntries entries;
    if (!sub_ifd_entries(t, pos, &entries))
        return;
    for (size_t i = 0; i < entries.count; ++i) {
        const Entry e = decode_entry(entries.at(i), t.order, false);
        if (e.tag != 1 || e.type != kTypeAscii || e.count < 1 || e.count > 4)
            continue;
        std::memset(md->interop_index, 0, sizeof md->interop_index);
        std::memcpy(md->interop_index, e.raw, std::min<size_t>(e.count, 3));
        return;
    }
}

void exif_ifd_at(const Tiff& t, int64_t pos, PhotoMetadata* md) {
    IfdEntries entries;
    if (!sub_ifd_entries(t, pos, &entries))
        return;
    float shutter_time = 0.0f; // from ShutterSpeedValue, used only without ExposureTime
    for (size_t i = 0; i < entries.count; ++i) {
        if (!exif_tag(load_u16(entries.at(i), t.order)))
            continue;
        const Entry e = decode_entry(entries.at(i), t.order, true);
        int32_t num = 0;
        int32_t den = 0;
        switch (e.tag) {
        case 0x829A: // ExposureTime
            if (t.rational(e.value, &num, &den) && den > 0)
                md->exposure_time = static_cast<float>(double(num) / double(den));
            break;
        case 0x829D: // FNumber
            if (t.rational(e.value, &num, &den) && den > 0)
                md->f_number = static_cast<float>(double(num) / double(den));
            break;
        case 0x8827: // ISOSpeedRatings
            md->iso = static_cast<int32_t>(e.value);
            break;
        case 0x9003: { // DateTimeOriginal
            char text[19] = {};
            const int64_t want = std::min<int64_t>(e.count, 19);
            const int64_t got = t.w.read_some_at(t.base + e.value, text, want);
            if (got > 0) {
                std::memset(md->capture_time, 0, sizeof md->capture_time);
                std::memcpy(md->capture_time, text, static_cast<size_t>(got));
            }
            break;
        }
        case 0x9201: // ShutterSpeedValue (APEX): a denominator of 0 counts as 1
            if (t.rational(e.value, &num, &den)) {
                const double v = double(num) / double(den == 0 ? 1 : den);
                if (v != 0.0)
                    shutter_time = pow2_to_float(-v);
            }
            break;
        case 0x9202: // ApertureValue
        case 0x9205: // MaxApertureValue: only when nothing better came first
            if (md->f_number == 0.0f && t.rational(e.value, &num, &den) && den > 0)
                md->f_number = pow2_to_float((double(num) / double(den)) / 2.0);
            break;
        case 0x920A: // FocalLength
            if (t.rational(e.value, &num, &den) && den > 0)
                md->focal_length = static_cast<float>(double(num) / double(den));
            break;
        case 0xA001: // ColorSpace
            if (e.type == kTypeShort)
                md->color_space = static_cast<int32_t>(e.value);
            break;
        case 0xA005: // InteroperabilityIFDPointer
            interop_index_at(t, t.base + e.value, md);
            break;
        case 0xA20E: // FocalPlaneXResolution
            if (t.rational(e.value, &num, &den) && den > 0)
                md->focal_plane_x_resolution = static_cast<float>(double(num) / double(den));
            break;
        case 0xA210: // FocalPlaneResolutionUnit
            md->focal_plane_resolution_unit = static_cast<int32_t>(e.value);
            break;
        case 0xA215: // ExposureIndex, a stand-in for a missing ISO
            if (md->iso == 0 && t.rational(e.value, &num, &den))
                md->iso = den > 0 ? num / den : num;
            break;
        case 0xA405: // FocalLengthIn35mmFilm
            md->focal_length_35mm = static_cast<int32_t>(e.value);
            break;
        default:
            break;
        }
    }
    if (md->exposure_time == 0.0f && shutter_time > 0.0f)
        md->exposure_time = shutter_time;
}

void gps_ifd_at(const Tiff& t, int64_t pos, PhotoMetadata* md) {
    IfdEntries entries;
    if (!sub_ifd_entries(t, pos, &entries))
        return;
    for (size_t i = 0; i < entries.count; ++i) {
        if (!gps_tag(load_u16(entries.at(i), t.order)))
            continue;
        // GPS entries never use the SHORT rule: every value is the 32-bit field.
        const Entry e = decode_entry(entries.at(i), t.order, false);
        int32_t* triple = nullptr;
        switch (e.tag) {
        case 1: md->latitude_ref = static_cast<char>(e.raw[0]); break;
        case 3: md->longitude_ref = static_cast<char>(e.raw[0]); break;
        case 5: md->altitude_ref = e.raw[0]; break;
        case 2: triple = md->latitude; break;
        case 4: triple = md->longitude; break;
        case 7: triple = md->gps_time; break;
        case 6: {
            int32_t num = 0, den = 0;
            if (t.rational(e.value, &num, &den)) {
                md->altitude[0] = num;
                md->altitude[1] = den;
            }
            break;
        }
        case 29: // GPSDateStamp
            if (e.count > 5) {
                char text[10] = {};
                const int64_t want = std::min<int64_t>(e.count, 11) - 1;
                const int64_t got = t.w.read_some_at(t.base + e.value, text, want);
                if (got > 0) {
                    std::memset(md->gps_date, 0, sizeof md->gps_date);
                    std::memcpy(md->gps_date, text, static_cast<size_t>(got));
                }
            }
            break;
        default:
            break;
        }
        if (triple != nullptr) {
            const uint32_t n = std::min<uint32_t>(e.count, 3);
            for (uint32_t k = 0; k < n; ++k) {
                int32_t num = 0, den = 0;
                if (!t.rational(e.value + 8 * k, &num, &den))
                    break;
                triple[2 * k] = num;
                triple[2 * k + 1] = den;
            }
        }
    }
}

// Photoshop image resources of length bytes at start; only bytes inside the
// window are looked at.
int irb_at(const Window& w, int64_t start, int64_t length, PhotoMetadata* md) {
    const int64_t avail = std::max<int64_t>(0, std::min(length, w.limit - start));
    int result = 1;
    if (avail < 8)
        return result;
    std::vector<uint8_t> buf;
    try {
        buf.resize(static_cast<size_t>(avail));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const int64_t got = w.read_some_at(start, buf.data(), avail);
    // A resource's header fields are read through the window, not the
    // buffer: in a damaged block they may lie past its declared length.
    for (int64_t i = 0; i + 8 <= got; ++i) {
        const uint8_t* p = buf.data() + i;
        if (std::memcmp(p, "8BIM", 4) != 0)
            continue;
        if (p[4] == 0x04 && p[5] == 0x0C) {
            // Thumbnail: format word skipped; width, height, row bytes, total
            // size (skipped), compressed size, bits and planes (skipped), JPEG.
            uint8_t h[24];
            if (!w.read_at(start + i + 16, h, 24))
                continue;
            const int64_t data = start + i + 40;
            if (!fits_int32(data))
                continue;
            md->thumbnail_width = static_cast<int32_t>(fileio::load_be32(h));
            md->thumbnail_height = static_cast<int32_t>(fileio::load_be32(h + 4));
            md->thumbnail_row_bytes = static_cast<int32_t>(fileio::load_be32(h + 8));
            md->thumbnail_length = static_cast<int32_t>(fileio::load_be32(h + 16));
            md->thumbnail_offset = static_cast<int32_t>(data);
            result = md->thumbnail_length;
        } else if (p[4] == 0x04 && p[5] == 0x04 && p[6] == 0 && p[7] == 0) {
            // IPTC with an empty name: size field, then the data.
            uint8_t s[4];
            const int64_t data = start + i + 12;
            if (!w.read_at(start + i + 8, s, 4) || !fits_int32(data))
                continue;
            md->iptc_length = static_cast<int32_t>(fileio::load_be32(s));
            md->iptc_offset = static_cast<int32_t>(data);
        }
    }
    return result;
}

// The IFD chain of a TIFF structure whose header is at header_pos and whose
// offsets count from base. At most IFD0, IFD1 and IFD2 are read.
int tiff_walk(FILE* f, FileBlock* block, int64_t header_pos, int64_t base, int64_t limit, bool is_tiff_file,
              PhotoMetadata* md) {
    const int64_t fsize = file_size(f);
    Tiff t{Window{f, std::min(limit, fsize), block}, 0, base};
    uint8_t h[8];
    if (!t.w.read_at(header_pos, h, 2))
        return -3;
    if (h[0] == 'I' && h[1] == 'I')
        t.order = kTiffLittleEndian;
    else if (h[0] == 'M' && h[1] == 'M')
        t.order = kTiffBigEndian;
    else
        return -2;
    if (!t.w.read_at(header_pos + 2, h + 2, 6))
        return -3;
    if (load_u16(h + 2, t.order) != 42)
        return -3;
    uint32_t ifd = load_u32(h + 4, t.order);

    std::vector<uint32_t> visited;
    IfdEntries entries;
    for (int index = 0; index < 3 && ifd != 0; ++index) {
        if (std::find(visited.begin(), visited.end(), ifd) != visited.end())
            break; // a chain that loops back ends here
        visited.push_back(ifd);
        const int64_t pos = base + ifd;
        uint16_t declared = 0;
        bool complete = false;
        if (!read_ifd_entries(t, pos, &entries, &declared, &complete)) {
            // A broken link after IFD0 (common in edited files) only ends the
            // chain; a missing IFD0 means the structure is damaged.
            if (index == 0)
                return -3;
            break;
        }
        for (size_t i = 0; i < entries.count; ++i) {
            if (!ifd0_tag(load_u16(entries.at(i), t.order)))
                continue;
            const Entry e = decode_entry(entries.at(i), t.order, true);
            switch (e.tag) {
            case 0x0110: { // Model
                const uint64_t bytes = uint64_t(e.count) * uint64_t(tiff_type_size(e.type));
                if (bytes <= 4) {
                    // Stored in the value field: make a short model read as
                    // four characters.
                    std::memset(md->model, 0, sizeof md->model);
                    std::memcpy(md->model, e.raw, 4);
                    if (e.count == 3) {
                        md->model[2] = ' ';
                        md->model[3] = ' ';
                    } else if (e.count == 4) {
                        md->model[3] = ' ';
                    }
                    md->model[4] = 0;
                } else if (e.count >= 3) {
                    char text[63] = {};
                    const int64_t want = std::min<int64_t>(int64_t(e.count) - 1, 63);
                    const int64_t got = t.w.read_some_at(base + e.value, text, want);
                    if (got > 0) {
                        std::memset(md->model, 0, sizeof md->model);
                        std::memcpy(md->model, text, static_cast<size_t>(got));
                    }
                }
                break;
            }
            case 0x0112: // Orientation: the first one found (IFD0) wins
                if (e.type == kTypeShort && md->orientation == 0)
                    md->orientation = static_cast<int32_t>(e.value);
                break;
            case 0x0201: // JPEGInterchangeFormat: the thumbnail, not IFD0
                if (index > 0 && fits_int32(base + e.value))
                    md->thumbnail_offset = static_cast<int32_t>(base + e.value);
                break;
            case 0x0202:
                if (index > 0 && fits_int32(e.value))
                    md->thumbnail_length = static_cast<int32_t>(e.value);
                break;
            case 0x02BC: // XMP
                if (fits_int32(e.count) && fits_int32(e.value)) {
                    md->xmp_length = static_cast<int32_t>(e.count);
                    md->xmp_offset = static_cast<int32_t>(e.value);
                }
                break;
            case 0x83BB: { // IPTC
                int64_t len = -1;
                if (e.type == kTypeUndefined)
                    len = e.count;
                else if (e.type == kTypeLong)
                    len = int64_t(e.count) * 4;
                if (len >= 0 && fits_int32(len))
                    md->iptc_length = static_cast<int32_t>(len);
                if (fits_int32(e.value))
                    md->iptc_offset = static_cast<int32_t>(e.value);
                break;
            }
            case 0x8649: // Photoshop image resources, TIFF files only
                if (is_tiff_file) {
                    const int rc = irb_at(Window{f, fsize, block}, base + e.value, e.count, md);
                    if (rc == -4)
                        return -4;
                }
                break;
            case 0x8769:
                exif_ifd_at(t, base + e.value, md);
                break;
            case 0x8825:
                gps_ifd_at(t, base + e.value, md);
                break;
            default:
                break;
            }
        }
        if (index == 0 && !complete)
            return -3; // IFD0 runs past the end of its data
        if (!complete || declared == 255 || !t.u32_at(pos + 2 + 12 * int64_t(declared), &ifd))
            break;
    }
    return 1;
}

// Reads one marker code with up to four fill bytes. 0 and the code; -1 five
// 0xFF bytes in a row; -3 end of file.
int read_marker_with_fill(FILE* f, int* code, bool verbose) {
    int b = fgetc(f);
    int run = 0;
    while (b == 0xFF) {
        if (++run == 5) {
            if (verbose)
                fputs("too many padding bytes\n", stderr);
            return -1;
        }
        b = fgetc(f);
    }
    if (b == EOF)
        return -3;
    *code = b;
    return 0;
}

bool read_be16_checked(FILE* f, int* v) {
    uint8_t b[2];
    if (fread(b, 1, 2, f) != 2)
        return false;
    *v = (b[0] << 8) | b[1];
    return true;
}

// The settings parser reads the lens name (lens mode) and the method code of
// this system's settings packet out of an XMP packet. text_length counts the
// terminating zero.
void settings_parse_lens(int text_length, const char* text, char* lens) {
    parse_xmp_settings(kParseLens, static_cast<size_t>(text_length), text, lens, 64, nullptr);
}

int settings_parse_method_code(int text_length, const char* text) {
    return parse_xmp_settings(kParseMethodCode, static_cast<size_t>(text_length), text, nullptr, 0, nullptr);
}

constexpr char kXmpId[29] = "http://ns.adobe.com/xap/1.0/"; // with its zero: 29 bytes
constexpr uint32_t kSettingsMethodCodes = 0x8C1E; // codes 1, 2, 3, 4, 10, 11, 15

// The segments after the Exif APP1: an XMP APP1 gives its lens text, and its
// place when it is this system's settings packet. Quiet on anything odd,
// except a marker length of 0 or 1.
int jpeg_find_xmp(FILE* f, int64_t from, PhotoMetadata* md) {
    if (fseeko(f, static_cast<off_t>(from), SEEK_SET) != 0)
        return 1;
    for (int skipped = 0; skipped < 10;) {
        int code = 0;
        if (read_marker_with_fill(f, &code, false) != 0 || code == 0xD9 || code == 0xDA)
            return 1;
        int len = 0;
        if (!read_be16_checked(f, &len))
            return 1;
        if (code == 0xE1) {
            if (len < 2 + 29)
                return 1; // too short to hold the identifier, let alone a packet
            char id[29];
            if (fread(id, 1, 29, f) != 29 || std::memcmp(id, kXmpId, 29) != 0)
                return 1;
            const int64_t packet_at = ftello(f);
            // The recorded length is the segment's length field, as the writers
            // of the saved files expect; only the packet itself is read.
            const int packet_len = len - 2 - 29;
            std::vector<char> packet(static_cast<size_t>(packet_len) + 1, 0);
            if (packet_len > 0 && fread(packet.data(), 1, static_cast<size_t>(packet_len), f) !=
                                      static_cast<size_t>(packet_len))
                return 1;
            if (!fits_int32(packet_at))
                return 1;
            settings_parse_lens(packet_len + 1, packet.data(), md->lens);
            const int method = settings_parse_method_code(packet_len + 1, packet.data());
            if (method >= 0 && method < 32 && ((kSettingsMethodCodes >> method) & 1u) != 0) {
                md->xmp_length = len;
                md->xmp_offset = static_cast<int32_t>(packet_at);
            }
            return 1;
        }
        if (len < 2) {
            fputs("invalid marker\n", stderr);
            return -1;
        }
        if (fseeko(f, len - 2, SEEK_CUR) != 0)
            return 1;
        ++skipped;
    }
    return 1;
}

// The APP13 Photoshop segment, after the TIFF walk. Markers here must not
// carry fill bytes.
int jpeg_find_iptc(FILE* f, FileBlock* block, int64_t fsize, PhotoMetadata* md) {
    rewind(f);
    uint8_t soi[2];
    if (fread(soi, 1, 2, f) != 2 || soi[0] != 0xFF || soi[1] != 0xD8)
        return -1;
    for (;;) {
        const int b = fgetc(f);
        if (b == EOF)
            return -3;
        if (b != 0xFF)
            return -10;
        const int code = fgetc(f);
        if (code == EOF)
            return -3;
        if (code == 0xD9 || code == 0xDA)
            return 1;
        int len = 0;
        if (!read_be16_checked(f, &len))
            return -3;
        if (len < 2) {
            fputs("invalid marker\n", stderr);
            return -1;
        }
        if (code == 0xED) {
            char id[14];
            if (len >= 16 && fread(id, 1, 14, f) == 14 && std::memcmp(id, "Photoshop 3.0", 14) == 0) {
                // The resources end with the segment: len counts the length
                // bytes and the identifier too.
                const int64_t at = ftello(f);
                const int rc = irb_at(Window{f, std::min(fsize, at + (len - 16)), block}, at, len - 16, md);
                if (rc == -4)
                    return -4;
            }
            return 1;
        }
        if (fseeko(f, len - 2, SEEK_CUR) != 0)
            return -3;
    }
}

int read_jpeg(FILE* f, FileBlock* block, PhotoMetadata* md) {
    uint8_t soi[2];
    if (fread(soi, 1, 2, f) != 2 || soi[0] != 0xFF || soi[1] != 0xD8)
        return -1;
    const int64_t fsize = file_size(f);
    int len = 0;
    for (;;) {
        int code = 0;
        const int rc = read_marker_with_fill(f, &code, true);
        if (rc != 0)
            return rc;
        if (code == 0xD9 || code == 0xDA)
            return -2; // image data before any Exif segment
        if (!read_be16_checked(f, &len))
            return -3;
        if (len < 2) {
            fputs("invalid marker\n", stderr);
            return -1;
        }
        if (code == 0xE1)
            break;
        if (fseeko(f, len - 2, SEEK_CUR) != 0)
            return -3;
    }
    const int64_t segment_end = ftello(f) - 2 + len;
    char id[6];
    if (fread(id, 1, 6, f) != 6)
        return -3;
    const int64_t after_id = ftello(f);
    int64_t base = 0;
    if (std::memcmp(id, "Exif\0\0", 6) == 0) {
        base = after_id;
        const int rc = jpeg_find_xmp(f, segment_end, md);
        if (rc < 0)
            return rc;
    }
    // Without the Exif identifier the header is looked for right there with
    // offsets from the file start: anything but TIFF data fails on its
    // byte-order mark.
    const int rc = tiff_walk(f, block, after_id, base, std::min(segment_end, fsize), false, md);
    if (rc < 0)
        return rc;
    return jpeg_find_iptc(f, block, fsize, md);
}

int read_psd(FILE* f, FileBlock* block, PhotoMetadata* md) {
    const int64_t fsize = file_size(f);
    Window w{f, fsize, block};
    uint8_t b[26];
    if (!w.read_at(0, b, 4))
        return -1;
    if (std::memcmp(b, "8BPS", 4) != 0)
        return -2;
    if (!w.read_at(4, b + 4, 22))
        return -3;
    const int channels = (b[12] << 8) | b[13];
    if (channels < 3)
        return -3;
    const int mode = (b[24] << 8) | b[25];
    if (mode != 3)
        return -3;
    uint8_t n[4];
    if (!w.read_at(26, n, 4))
        return -1;
    const int64_t res_len_at = 30 + int64_t(fileio::load_be32(n));
    if (!w.read_at(res_len_at, n, 4))
        return -1;
    const int64_t res_len = static_cast<int32_t>(fileio::load_be32(n));
    if (res_len <= 0)
        return -1;
    const int64_t res_start = res_len_at + 4;
    const int64_t res_end = std::min(res_start + res_len, fsize);
    int64_t walked = 0;
    for (;;) {
        if (walked >= res_len)
            return -1;
        const int64_t at = res_start + walked;
        uint8_t r[7];
        if (!w.read_at(at, r, 7) || std::memcmp(r, "8BIM", 4) != 0)
            return -1;
        const int id = (r[4] << 8) | r[5];
        // The name is a Pascal string padded to an even size; usually empty
        // (2 bytes), but a named resource must not derail the walk.
        const int64_t name_size = (1 + int64_t(r[6]) + 1) & ~int64_t(1);
        uint8_t s[4];
        if (!w.read_at(at + 6 + name_size, s, 4))
            return -1;
        const int64_t size = fileio::load_be32(s);
        const int64_t data = at + 6 + name_size + 4;
        if (id == 0x0422) { // Exif data
            if (data == 0)
                return -1;
            const int rc = tiff_walk(f, block, data, data, std::min(data + size, res_end), false, md);
            return rc < 0 ? rc : 1;
        }
        walked += 6 + name_size + 4 + size + (size % 2);
    }
}

} // namespace

void clear_photo_metadata(PhotoMetadata* md) {
    if (md != nullptr)
        std::memset(md, 0, sizeof *md);
}

int read_photo_metadata(const char* path, int kind, PhotoMetadata* md) {
    if (md == nullptr)
        return -1;
    clear_photo_metadata(md);
    if (path == nullptr)
        return -1;
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        return -1;
    FileBlock block(f);
    int rc = 0;
    if (kind == kMetadataJpeg) {
        rc = read_jpeg(f, &block, md);
    } else if (kind == kMetadataPsd) {
        rc = read_psd(f, &block, md);
    } else {
        const int64_t fsize = file_size(f);
        rc = tiff_walk(f, &block, 0, 0, fsize, true, md);
        if (rc > 0)
            rc = 1;
    }
    fclose(f);
    return rc;
}

int read_exif_ifd(FILE* f, int byte_order, int64_t base, PhotoMetadata* md) {
    if (f == nullptr || md == nullptr)
        return 1;
    const int64_t pos = ftello(f);
    exif_ifd_at(Tiff{Window{f, file_size(f)}, byte_order, base}, pos, md);
    return 1;
}

int read_gps_ifd(FILE* f, int byte_order, int64_t base, PhotoMetadata* md) {
    if (f == nullptr || md == nullptr)
        return 1;
    const int64_t pos = ftello(f);
    gps_ifd_at(Tiff{Window{f, file_size(f)}, byte_order, base}, pos, md);
    return 1;
}

int read_photoshop_irb(FILE* f, int64_t length, PhotoMetadata* md) {
    if (f == nullptr || md == nullptr)
        return 1;
    const int64_t start = ftello(f);
    return irb_at(Window{f, file_size(f)}, start, length, md);
}

namespace {

// Opens path and loads length bytes at offset when they lie inside the file
// (offset + length below the file size). 1 loaded; 0 outside; -1 cannot
// open, empty file or short read; -4 out of memory.
int load_block(const char* path, int32_t length, int32_t offset, std::vector<uint8_t>* out, size_t extra) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        return -1;
    const int64_t size = file_size(f);
    int rc = 0;
    if (size <= 0) {
        rc = -1;
    } else if (length > 0 && offset >= 0 && int64_t(offset) + int64_t(length) < size) {
        try {
            out->assign(static_cast<size_t>(length) + extra, 0);
            if (fseeko(f, offset, SEEK_SET) != 0 ||
                fread(out->data(), 1, static_cast<size_t>(length), f) != static_cast<size_t>(length))
                rc = -1;
            else
                rc = 1;
        } catch (const std::bad_alloc&) {
            rc = -4;
        }
    }
    fclose(f);
    return rc;
}

} // namespace

int read_iptc_block(const char* path, int32_t length, int32_t offset, uint8_t* buffer) {
    if (path == nullptr || buffer == nullptr)
        return -1;
    std::vector<uint8_t> block;
    const int rc = load_block(path, length, offset, &block, 0);
    if (rc <= 0)
        return rc == -4 ? -1 : rc;
    if (block[0] != 0x1C)
        return -2;
    std::memcpy(buffer, block.data(), static_cast<size_t>(length));
    return length;
}

int read_settings_method_code(const char* path, int32_t length, int32_t offset) {
    if (path == nullptr)
        return -1;
    std::vector<uint8_t> block;
    const int rc = load_block(path, length, offset, &block, 1);
    if (rc <= 0)
        return rc;
    return settings_parse_method_code(length + 1, reinterpret_cast<const char*>(block.data()));
}

// Hundredths with a few ulps forgiven, unlike the plain truncated fraction
// over 100000 of the TIFF and Radiance readers (exif_fields.h): these values
// go on into saved Exif, where 1/250 s must stay 100/25000.
int float_to_rational(float x, int32_t* num, int32_t* den) {
    if (num == nullptr || den == nullptr || !(x > 0.0f))
        return 0;
    // 4 float ulps: 1/250 is stored as 0.0040000002, and 100 / that is
    // 24999.9988; truncating it would turn every such time into 100/24999.
    constexpr double kForgive = 1.0 + 0x1p-22;
    constexpr double kMax = 2147483647.0;
    const double xd = x;
    if (xd >= 1.0) {
        const double v = std::min(xd * 100.0 * kForgive, kMax);
        *num = static_cast<int32_t>(v);
        *den = 100;
    } else {
        const double v = std::min((100.0 / xd) * kForgive, kMax);
        *num = 100;
        *den = static_cast<int32_t>(v);
    }
    return 1;
}

int32_t metadata_to_exif_record(const PhotoMetadata* md, ExifRecord* exif, GpsRecord* gps) {
    if (md == nullptr || exif == nullptr || gps == nullptr)
        return 0;
    int32_t* w = exif->words;
    float_to_rational(md->exposure_time, &w[ExifRecord::kExposureNum], &w[ExifRecord::kExposureDen]);
    float_to_rational(md->f_number, &w[ExifRecord::kFNumberNum], &w[ExifRecord::kFNumberDen]);
    float_to_rational(md->focal_length, &w[ExifRecord::kFocalLengthNum], &w[ExifRecord::kFocalLengthDen]);
    float_to_rational(md->focal_plane_x_resolution, &w[ExifRecord::kFocalPlaneXResNum],
                      &w[ExifRecord::kFocalPlaneXResDen]);
    exif_fields::copy_shooting_fields(*md, exif);
    w[ExifRecord::kIptcOffset] = md->iptc_offset;
    w[ExifRecord::kIptcLength] = md->iptc_length;
    w[ExifRecord::kOrientation] = md->orientation;
    w[ExifRecord::kXmpOffset] = md->xmp_offset;
    w[ExifRecord::kXmpLength] = md->xmp_length;
    std::memcpy(exif->lens(), md->lens, ExifRecord::kLensSize);

    std::memcpy(&gps->words[GpsRecord::kLatitude], md->latitude, sizeof md->latitude);
    std::memcpy(&gps->words[GpsRecord::kLongitude], md->longitude, sizeof md->longitude);
    std::memcpy(&gps->words[GpsRecord::kAltitude], md->altitude, sizeof md->altitude);
    std::memcpy(&gps->words[GpsRecord::kTime], md->gps_time, sizeof md->gps_time);
    gps->latitude_ref = md->latitude_ref;
    gps->longitude_ref = md->longitude_ref;
    gps->altitude_ref = md->altitude_ref;
    std::memcpy(gps->date, md->gps_date, sizeof gps->date);
    return w[ExifRecord::kExposureNum];
}

uint16_t read_u16_ordered(FILE* f, int byte_order) {
    uint8_t b[2];
    if (f == nullptr || fread(b, 1, 2, f) != 2)
        return 0;
    return load_u16(b, byte_order);
}

uint32_t read_u32_ordered(FILE* f, int byte_order) {
    uint8_t b[4];
    if (f == nullptr || fread(b, 1, 4, f) != 4)
        return 0;
    return load_u32(b, byte_order);
}

uint16_t read_be16(FILE* f) { return read_u16_ordered(f, kTiffBigEndian); }

uint32_t read_be32(FILE* f) { return read_u32_ordered(f, kTiffBigEndian); }

} // namespace tv
