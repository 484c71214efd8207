// Exif, GPS and IPTC blocks for saved images. See exif_writer.h for the
// presence rules; all multi-byte numbers written here are little-endian.
#include "imageio/metadata/exif_writer.h"

#include "imageio/formats/file_util.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace tv {

namespace {

// TIFF field types, stored in bytes 2 and 3 of an entry. One value takes 1, 1, 2, 4 and 8 bytes
// respectively, so a rational never fits the four-byte value field and is stored behind the
// entries.
constexpr uint16_t kByte = 1;
constexpr uint16_t kAscii = 2;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kRational = 5;

// Texts in the records are fixed fields that may lack their zero: measure
// within the field only.
int32_t text_length(const char* text, size_t field, int32_t cap) {
    const size_t n = strnlen(text, field);
    // An empty text gives 0 rather than 1, which the callers take as "leave the entry out". With
    // cap 20, 19 characters give 20, and 25 characters also give 20, of which put_text then fills
    // 19.
    if (n == 0)
        return 0;
    // A text cut to the cap keeps its terminating zero: readers of the saved
    // file expect ASCII fields to end with one.
    return std::min<int32_t>(static_cast<int32_t>(n) + 1, cap);
}

// The presence tests read the reference bytes and the date by fixed byte offset (80, 81, 82, 84).
// Moving fields in GpsRecord would still compile but test the wrong bytes.
const uint8_t* gps_bytes(const GpsRecord* gps) { return reinterpret_cast<const uint8_t*>(gps); }

// What the records hold, by the presence rules.
struct Present {
    // Each flag stands for one directory entry. The counts, the data sizes and the IFD writers all
    // depend on these flags, so a new field has to be added to all of them together or the sizes
    // no longer match what is written.
    bool exposure, fnumber, iso, time, focal;
    bool lat_ref, lat, lon_ref, lon, alt_ref, alt, gps_time, date;
    int32_t time_length;

    explicit Present(const ExifRecord* exif, const GpsRecord* gps) {
        const int32_t* w = exif->words;
        // Both halves must be positive here, unlike the GPS values below: a zero exposure time,
        // f-number or focal length counts as unknown.
        exposure = w[ExifRecord::kExposureNum] > 0 && w[ExifRecord::kExposureDen] > 0;
        fnumber = w[ExifRecord::kFNumberNum] > 0 && w[ExifRecord::kFNumberDen] > 0;
        iso = w[ExifRecord::kIso] > 0;
        time_length = text_length(exif->capture_time(), ExifRecord::kCaptureTimeSize, 20);
        time = time_length > 0;
        focal = w[ExifRecord::kFocalLengthNum] > 0 && w[ExifRecord::kFocalLengthDen] > 0;
        const uint8_t* b = gps_bytes(gps);
        const int32_t* g = gps->words;
        // Degrees, hours and metres may rightly be 0 (London's longitude, the
        // hour after midnight, sea level): a value is there when its first
        // denominator is.
        lat_ref = b[80] != 0;
        lat = g[GpsRecord::kLatitude] >= 0 && g[GpsRecord::kLatitude + 1] > 0;
        lon_ref = b[81] != 0;
        lon = g[GpsRecord::kLongitude] >= 0 && g[GpsRecord::kLongitude + 1] > 0;
        alt_ref = b[82] != 0;
        alt = g[GpsRecord::kAltitude] >= 0 && g[GpsRecord::kAltitude + 1] > 0;
        gps_time = g[GpsRecord::kTime] >= 0 && g[GpsRecord::kTime + 1] > 0;
        date = b[84] != 0;
    }
    int32_t exif_count() const { return int32_t(exposure) + fnumber + iso + time + focal; }
    // Bytes stored behind the entries: 8 for each rational plus the time text. ISO sits inside its
    // entry and adds nothing. Exposure, f-number and a 20-byte time give 8 * 2 + 20 = 36.
    int32_t exif_data() const { return 8 * (int32_t(exposure) + fnumber + focal) + time_length; }
    int32_t gps_count() const {
        const int32_t n = int32_t(lat_ref) + lat + lon_ref + lon + alt_ref + alt + gps_time + date;
        return n > 0 ? n + 1 : 0; // GPSVersionID joins any other entry
    }
    // Latitude, longitude and time are three rationals each, altitude is one, and the date is ten
    // characters and a zero. The references and the version fit inside their entries. With
    // everything present this is 72 + 8 + 11 = 91.
    int32_t gps_data() const { return 24 * (int32_t(lat) + lon + gps_time) + 8 * alt + 11 * date; }
};

// Stores the low 16 bits only. Writing byte by byte keeps the output little-endian on every host
// and lets p be unaligned.
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// One 12-byte entry; the value field is left-aligned and zero-filled by the
// caller (the output is cleared before entries are written).
uint8_t* put_entry(uint8_t* p, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(p, tag);
    put16(p + 2, type);
    put32(p + 4, count);
    // A single SHORT fills just the first two bytes of the value field; the other two keep the
    // zeros from the caller's clearing.
    if (type == kShort && count == 1)
        put16(p + 8, value);
    else
        put32(p + 8, value);
    // The result is the place of the next entry, so after e = put_entry(e, ...) the value field
    // just written is e[-4] to e[-1]. The GPS writer uses this to set single bytes in place.
    return p + 12;
}

// Writes text into length bytes: at most length - 1 characters, then zeros.
void put_text(uint8_t* p, const char* text, size_t field, int32_t length) {
    // A length of 0 must stop here, because length - 1 would wrap to a huge size_t below.
    if (length <= 0)
        return;
    const size_t n = std::min<size_t>(strnlen(text, field), static_cast<size_t>(length) - 1);
    std::memcpy(p, text, n);
    std::memset(p + n, 0, static_cast<size_t>(length) - n);
}

// Writes the directory as a 2-byte count, n entries of 12 bytes, a 4-byte next-IFD offset and then
// the data. The parameter at is the position this directory will have in the finished file, since
// TIFF offsets count from the file's start, not from out. Returns the bytes written, or 0 with out
// untouched when there is nothing to store.
int32_t write_exif_ifd(const Present& has, const ExifRecord* exif, uint32_t at, uint8_t* out) {
    const int32_t n = has.exif_count();
    if (n == 0)
        return 0;
    const int32_t* w = exif->words;
    const int32_t total = has.exif_data() + 12 * n + 6;
    // The clearing is relied on later: unused value bytes and the next-IFD offset are never
    // written explicitly.
    std::memset(out, 0, static_cast<size_t>(total));
    put16(out, static_cast<uint32_t>(n));
    uint8_t* e = out + 2;
    uint32_t data = static_cast<uint32_t>(2 + 12 * n + 4); // relative to the IFD
    uint8_t* d = out + data;
    // e walks the entries while d and data walk the value area. d must stay equal to out + data,
    // otherwise an entry would point at another field's bytes.
    auto rational = [&](uint16_t tag, int32_t num, int32_t den) {
        e = put_entry(e, tag, kRational, 1, at + data);
        put32(d, static_cast<uint32_t>(num));
        put32(d + 4, static_cast<uint32_t>(den));
        d += 8;
        data += 8;
    };
    // TIFF requires the entries of a directory in ascending tag order, so a new field belongs at
    // the place its tag number dictates, not at the end.
    if (has.exposure)
        rational(0x829A, w[ExifRecord::kExposureNum], w[ExifRecord::kExposureDen]);
    if (has.fnumber)
        rational(0x829D, w[ExifRecord::kFNumberNum], w[ExifRecord::kFNumberDen]);
    if (has.iso) // SHORT holds at most 65535, the Exif convention for higher speeds
        e = put_entry(e, 0x8827, kShort, 1, static_cast<uint32_t>(std::min(w[ExifRecord::kIso], 65535)));
    if (has.time) {
        e = put_entry(e, 0x9003, kAscii, static_cast<uint32_t>(has.time_length), at + data);
        put_text(d, exif->capture_time(), ExifRecord::kCaptureTimeSize, has.time_length);
        d += has.time_length;
        data += static_cast<uint32_t>(has.time_length);
    }
    if (has.focal)
        rational(0x920A, w[ExifRecord::kFocalLengthNum], w[ExifRecord::kFocalLengthDen]);
    // next-IFD offset: already 0
    return total;
}

// Same directory shape and same meaning of at as in write_exif_ifd. GPSVersionID has tag 0 and
// therefore comes first; the rest follows in ascending tag order.
int32_t write_gps_ifd(const Present& has, const GpsRecord* gps, uint32_t at, uint8_t* out) {
    const int32_t n = has.gps_count();
    if (n == 0)
        return 0;
    const int32_t* g = gps->words;
    const uint8_t* b = gps_bytes(gps);
    const int32_t total = has.gps_data() + 12 * n + 6;
    std::memset(out, 0, static_cast<size_t>(total));
    put16(out, static_cast<uint32_t>(n));
    uint8_t* e = out + 2;
    uint32_t data = static_cast<uint32_t>(2 + 12 * n + 4);
    uint8_t* d = out + data;
    auto rationals = [&](uint16_t tag, const int32_t* words, uint32_t count) {
        e = put_entry(e, tag, kRational, count, at + data);
        // A rational is two neighbouring words, numerator then denominator, so three rationals
        // copy six words and take 24 bytes.
        for (uint32_t i = 0; i < 2 * count; ++i)
            put32(d + 4 * i, static_cast<uint32_t>(words[i]));
        d += 8 * count;
        data += 8 * count;
    };
    auto reference = [&](uint16_t tag, uint8_t c) {
        // Two ASCII bytes fit the value field, so the entry holds the text itself instead of an
        // offset, and d and data stay where they are.
        e = put_entry(e, tag, kAscii, 2, 0);
        e[-4] = c; // the character and its zero in the value field
    };
    e = put_entry(e, 0x0000, kByte, 4, 0);
    e[-4] = 2; // GPSVersionID 2.2.0.0
    e[-3] = 2;
    if (has.lat_ref)
        reference(0x0001, b[80]);
    if (has.lat)
        rationals(0x0002, &g[GpsRecord::kLatitude], 3);
    if (has.lon_ref)
        reference(0x0003, b[81]);
    if (has.lon)
        rationals(0x0004, &g[GpsRecord::kLongitude], 3);
    // A reference byte of 0 writes no entry; readers then assume the Exif default, which is also
    // 0, above sea level.
    if (has.alt_ref) {
        e = put_entry(e, 0x0005, kByte, 1, 0);
        e[-4] = b[82];
    }
    if (has.alt)
        rationals(0x0006, &g[GpsRecord::kAltitude], 1);
    if (has.gps_time)
        rationals(0x0007, &g[GpsRecord::kTime], 3);
    // The date is the last value stored, so d and data are not advanced after it. Any entry added
    // behind it that stores data would need that step.
    if (has.date) {
        e = put_entry(e, 0x001D, kAscii, 11, at + data);
        put_text(d, gps->date, sizeof gps->date, 11);
    }
    return total;
}

// Later rules replace earlier ones; a rule needs the model to be at least as
// long as its prefix.
const char* derive_make(const char* model) {
    struct Rule {
        const char* prefix;
        const char* make;
    };
    static const Rule rules[] = {
        {"Canon", "Canon"},   {"NIKON", "NIKON CORPORATION"}, {"SLT-A", "SONY"},
        {"X10 ", "FUJIFILM"}, {"DMC-", "Panasonic"},          {"NEX-", "SONY"},
        {"SONY", "SONY"},     {"PENTAX", "PENTAX"},           {"DSLR-A", "SONY"},
        {"E-1", "OLYMPUS"},   {"E-2", "OLYMPUS"},             {"E-3", "OLYMPUS"},
        {"E-4", "OLYMPUS"},   {"E-5", "OLYMPUS"},             {"E-6", "OLYMPUS"},
        {"E-7", "OLYMPUS"},   {"E-P", "OLYMPUS"},             {"E-M", "OLYMPUS"},
        {"SP3", "OLYMPUS"},   {"SP5", "OLYMPUS"},             {"X10", "FUJIFILM"},
        {"OLYMPUS", "OLYMPUS"}, {"FinePix", "FUJIFILM"},      {"FUJIFILM", "FUJIFILM"},
        {"Panasonic", "Panasonic"},
    };
    const size_t model_len = strnlen(model, ExifRecord::kModelSize);
    const char* make = nullptr;
    // The loop has no early exit, since a later match must be able to win. The comparison is
    // case-sensitive: "NIKON D700" gives "NIKON CORPORATION", while "Nikon D700" matches no rule
    // and gives null, which leaves the make out of the block.
    for (const Rule& r : rules) {
        const size_t n = std::strlen(r.prefix);
        if (model_len >= n && std::memcmp(model, r.prefix, n) == 0)
            make = r.make;
    }
    return make;
}

} // namespace

// The measuring pass: the caller sizes its buffer from these results and hands the same values to
// build_exif_block, which checks them against the records again. make must have room for 64 bytes.
// Returns -1 for a null argument, with nothing stored.
int exif_block_layout(const ExifRecord* exif, int32_t* exif_count, int32_t* exif_data_size,
                      const GpsRecord* gps, int32_t* gps_count, int32_t* gps_data_size,
                      int32_t* model_length, int32_t* make_length, int32_t* time_length,
                      int32_t* date_length, int32_t* lens_length, char* make) {
    if (exif == nullptr || gps == nullptr || exif_count == nullptr || exif_data_size == nullptr ||
        gps_count == nullptr || gps_data_size == nullptr || model_length == nullptr ||
        make_length == nullptr || time_length == nullptr || date_length == nullptr ||
        lens_length == nullptr || make == nullptr)
        return -1;
    const Present has(exif, gps);
    *exif_count = has.exif_count();
    *exif_data_size = has.exif_data();
    *model_length = text_length(exif->model(), ExifRecord::kModelSize, 63);
    *lens_length = text_length(exif->lens(), ExifRecord::kLensSize, 63);
    *time_length = has.time_length;
    std::memset(make, 0, 64);
    const char* derived = derive_make(exif->model());
    *make_length = 0;
    if (derived != nullptr) {
        // The longest make in the rules has 17 characters, so it fits the 64 bytes with its zero;
        // a longer rule must respect that limit.
        std::strcpy(make, derived);
        *make_length = static_cast<int32_t>(std::strlen(derived)) + 1;
    }
    *gps_count = has.gps_count();
    *gps_data_size = has.gps_data();
    *date_length = has.date ? 11 : 0;
    // This sums Exif and GPS entries only. A record holding nothing but a model returns 0 although
    // its block is not empty, so 0 must not be read as "nothing to write".
    return *exif_count + *gps_count;
}

// Builds the directory alone, for a caller that places it in its own file at ifd_offset. No buffer
// size is passed: out must hold the data size plus 12 bytes per entry plus 6.
int32_t build_exif_ifd(const ExifRecord* exif, uint32_t ifd_offset, uint8_t* out) {
    if (exif == nullptr || out == nullptr)
        return 0;
    const GpsRecord none{};
    return write_exif_ifd(Present(exif, &none), exif, ifd_offset, out);
}

int32_t build_gps_ifd(const GpsRecord* gps, uint32_t ifd_offset, uint8_t* out) {
    if (gps == nullptr || out == nullptr)
        return 0;
    // Present needs both records, but write_gps_ifd looks at the GPS flags only, so an empty Exif
    // record does here.
    const ExifRecord none{};
    return write_gps_ifd(Present(&none, gps), gps, ifd_offset, out);
}

// Lays out a complete little-endian TIFF: header, main directory, make, model, Exif directory, GPS
// directory. Returns the total size, -1 when there is nothing to store besides the orientation,
// and -2 for bad arguments or a layout that disagrees with the records.
int build_exif_block(int32_t exif_count, int32_t exif_data_size, int32_t gps_count,
                     int32_t gps_data_size, int32_t model_length, int32_t make_length,
                     int32_t time_length, int32_t date_length, int32_t orientation,
                     const ExifRecord* exif, const GpsRecord* gps, const char* make, uint8_t* out) {
    if (exif == nullptr || gps == nullptr || out == nullptr || make_length < 0 || make_length > 64 ||
        (make_length > 0 && make == nullptr))
        return -2;
    // The caller sized out from these values: writing anything that disagrees
    // with the records would run past its buffer or point at the wrong bytes.
    const Present has(exif, gps);
    if (exif_count != has.exif_count() || exif_data_size != has.exif_data() ||
        gps_count != has.gps_count() || gps_data_size != has.gps_data() ||
        model_length != text_length(exif->model(), ExifRecord::kModelSize, 63) ||
        time_length != has.time_length || date_length != (has.date ? 11 : 0)) {
        fputs("build_exif_block - layout does not match the records\n", stderr);
        return -2;
    }
    const int k = (make_length > 0) + (model_length > 0) + (exif_count > 0) + (gps_count > 0);
    if (k == 0)
        return -1;
    // Start of the texts: 8 header bytes, a 2-byte count, k + 1 entries and a 4-byte next-IFD
    // offset, so 8 + 2 + 12 * (k + 1) + 4 = 26 + 12 * k. With an ISO value only, k is 1, the Exif
    // directory starts at 38, takes 18 bytes and the total is 56.
    const uint32_t m = static_cast<uint32_t>(26 + 12 * k);
    const uint32_t exif_at = m + static_cast<uint32_t>(make_length + model_length);
    // Must be the same sum as total in write_exif_ifd, because gps_at is derived from it.
    const uint32_t exif_size = exif_count > 0 ? static_cast<uint32_t>(exif_data_size + 12 * exif_count + 6) : 0;
    const uint32_t gps_at = exif_at + exif_size;
    const uint32_t gps_size = gps_count > 0 ? static_cast<uint32_t>(gps_data_size + 12 * gps_count + 6) : 0;
    const uint32_t total = gps_at + gps_size;

    // Clears only the part up to the Exif directory; the two IFD writers clear their own ranges.
    std::memset(out, 0, exif_at);
    out[0] = 'I';
    out[1] = 'I';
    put16(out + 2, 42);
    put32(out + 4, 8);
    // The extra entry is the orientation, which is written in every block.
    put16(out + 8, static_cast<uint32_t>(k + 1));
    uint8_t* e = out + 10;
    if (make_length > 0)
        e = put_entry(e, 0x010F, kAscii, static_cast<uint32_t>(make_length), m);
    if (model_length > 0)
        e = put_entry(e, 0x0110, kAscii, static_cast<uint32_t>(model_length),
                      m + static_cast<uint32_t>(make_length));
    // A value outside 1 to 8 becomes 1, meaning shown as stored.
    const int32_t orient = (orientation >= 1 && orientation <= 8) ? orientation : 1;
    e = put_entry(e, 0x0112, kShort, 1, static_cast<uint32_t>(orient));
    if (exif_count > 0)
        e = put_entry(e, 0x8769, kLong, 1, exif_at);
    if (gps_count > 0)
        e = put_entry(e, 0x8825, kLong, 1, gps_at);
    // next-IFD offset: already 0
    put_text(out + m, make, 64, make_length);
    put_text(out + m + make_length, exif->model(), ExifRecord::kModelSize, model_length);
    // Both calls may run unconditionally, since a writer without entries touches nothing.
    write_exif_ifd(has, exif, exif_at, out + exif_at);
    write_gps_ifd(has, gps, gps_at, out + gps_at);
    return static_cast<int>(total);
}

// Inserts one keyword data set into an IPTC record. The result is the offset where the new data
// set starts, not the length: out receives existing_length + 5 + keyword_length bytes, or 12 +
// keyword_length when there was no record. Returns -1 for bad arguments or a record that cannot be
// continued.
int build_iptc_record(int32_t existing_length, const uint8_t* existing, int32_t keyword_length,
                      const uint8_t* keyword, uint8_t* out) {
    if (out == nullptr || existing_length < 0 || (existing_length > 0 && existing == nullptr) ||
        keyword_length < 0 || keyword_length > 0xFFFF || (keyword_length > 0 && keyword == nullptr))
        return -1;
    uint8_t* p = out;
    int32_t insert = 0;
    if (existing_length == 0) {
        static const uint8_t version[7] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
        std::memcpy(p, version, sizeof version);
        p += sizeof version;
        insert = 7;
    } else {
        if (existing_length < 5)
            return -1; // not even one data set header
        int32_t last_record2 = -1;
        int32_t last_keywords = -1;
        // The bound keeps the five header bytes at any match inside the buffer, so the length
        // bytes can be read below without another check.
        for (int32_t i = 0; i + 6 <= existing_length; ++i) {
            if (existing[i] == 0x1C && existing[i + 1] == 0x02) {
                last_record2 = i;
                if (existing[i + 2] == 0x19)
                    last_keywords = i;
            }
        }
        // The keyword goes behind the last keyword, else behind the last record 2 data set, else
        // behind whatever starts at byte 0.
        const int32_t start = last_keywords >= 0 ? last_keywords : (last_record2 >= 0 ? last_record2 : 0);
        // The end is the 5-byte header plus the big-endian length. A data set at 7 with length
        // bytes 0x00 0x05 ends at 7 + 5 + 5 = 17.
        const int32_t end = start + 5 + ((existing[start + 3] << 8) | existing[start + 4]);
        // An announced length beyond the buffer is refused before anything has been copied to out.
        if (end > existing_length)
            return -1;
        insert = end;
        std::memcpy(p, existing, static_cast<size_t>(insert));
        p += insert;
    }
    p[0] = 0x1C;
    p[1] = 0x02;
    p[2] = 0x19;
    p[3] = uint8_t(keyword_length >> 8);
    p[4] = uint8_t(keyword_length);
    p += 5;
    if (keyword_length > 0)
        std::memcpy(p, keyword, static_cast<size_t>(keyword_length));
    p += keyword_length;
    // For a new record insert is 7 and existing_length 0, so this stays false and existing,
    // possibly null, is not read.
    if (existing_length > insert)
        std::memcpy(p, existing + insert, static_cast<size_t>(existing_length - insert));
    return insert;
}

namespace {

using fileio::load_le16;
using fileio::load_le32;

// Seeks before each read, so calls may come in any order. A short read counts as failure; no byte
// order is converted here.
bool read_le(FILE* f, int64_t pos, uint8_t* buf, size_t n) {
    return fileio::seek_to(f, pos) && fread(buf, 1, n, f) == n;
}

} // namespace

// Walks the chain of directories from the header and stops at the first entry with the tag,
// returning the entry's file position. Directories reached only through a pointer entry are not
// searched. Returns -1 when the tag is absent, -2 for a file that is not little-endian TIFF or has
// an empty directory, and -3 for null arguments or a failed read. count and value are stored only
// on a match.
int64_t find_tiff_tag(FILE* f, int tag, int32_t* count, int32_t* value) {
    if (f == nullptr || count == nullptr || value == nullptr)
        return -3;
    uint8_t h[8];
    if (!read_le(f, 0, h, 8) || h[0] != 'I' || h[1] != 'I' || load_le16(h + 2) != 42)
        return -2;
    std::vector<uint32_t> visited; // a chain that loops back ends like one that stops
    uint32_t ifd = load_le32(h + 4);
    for (;;) {
        if (ifd == 0 || std::find(visited.begin(), visited.end(), ifd) != visited.end())
            return -1;
        visited.push_back(ifd);
        uint8_t c[2];
        if (!read_le(f, ifd, c, 2))
            return -3;
        const uint32_t n = load_le16(c);
        if (n == 0)
            return -2;
        for (uint32_t i = 0; i < n; ++i) {
            // Computed in 64 bits because ifd may lie near 4 GiB. For a directory at 8, entry 2 is
            // at 8 + 2 + 24 = 34.
            const int64_t pos = int64_t(ifd) + 2 + 12 * int64_t(i);
            uint8_t e[12];
            if (!read_le(f, pos, e, 12))
                return -3;
            if (load_le16(e) != static_cast<uint32_t>(tag))
                continue;
            // SHORT values are read from the first two bytes of the field; of a pair only the
            // first is returned. Anything else gives the whole field, so an offset of 2 GiB or
            // more comes out negative.
            const uint32_t type = load_le16(e + 2);
            const uint32_t cnt = load_le32(e + 4);
            *count = static_cast<int32_t>(cnt);
            *value = static_cast<int32_t>((type == kShort && (cnt == 1 || cnt == 2)) ? load_le16(e + 8)
                                                                                      : load_le32(e + 8));
            return pos;
        }
        uint8_t next[4];
        if (!read_le(f, int64_t(ifd) + 2 + 12 * int64_t(n), next, 4))
            return -3;
        ifd = load_le32(next);
    }
}

// Gives a TIFF a new ICC profile by appending it and pointing the existing 0x8773 entry at it; the
// old profile's bytes stay in the file. Returns length on success, 0 when no such entry could be
// found, -1 when a check or an open fails and -2 when writing fails.
int patch_tiff_tag(int32_t length, const uint8_t* icc, const char* path) {
    if (path == nullptr || length <= 0 || icc == nullptr)
        return -1;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        fputs("Can not open input file for reading\n", stderr);
        return -1;
    }
    int32_t count = 0;
    int32_t value = 0;
    const int64_t entry = find_tiff_tag(f, 0x8773, &count, &value);
    int64_t size = -1;
    // The size before appending is also the offset at which the new profile will begin.
    if (fseeko(f, 0, SEEK_END) == 0)
        size = ftello(f);
    fclose(f);
    if (entry < 0)
        return 0;
    if (size < 0 || size > int64_t(UINT32_MAX) - length)
        return -1; // the new offset would not fit the entry
    f = fopen(path, "rb+");
    if (f == nullptr) {
        fputs("Can not open input file for update\n", stderr);
        return -1;
    }
    uint8_t t[2];
    // The file was closed and reopened since the search, so the tag is checked again before
    // anything is changed.
    if (!read_le(f, entry, t, 2) || t[0] != 0x73 || t[1] != 0x87) {
        fclose(f);
        return -1;
    }
    // Append first: a failed append must not leave the entry pointing past
    // the end of the file.
    FILE* a = fopen(path, "ab+");
    if (a == nullptr) {
        fclose(f);
        fputs("Can not open input file for appending\n", stderr);
        return -1;
    }
    const bool appended = fwrite(icc, 1, static_cast<size_t>(length), a) == static_cast<size_t>(length);
    // Buffered bytes may reach the disk only on closing, so a failed fclose counts as a failed
    // append.
    const bool closed = fclose(a) == 0;
    if (!appended || !closed) {
        fclose(f);
        return -2;
    }
    uint8_t patch[8];
    put32(patch, static_cast<uint32_t>(length));
    put32(patch + 4, static_cast<uint32_t>(size));
    // Count and offset are neighbours at bytes 4 to 11 of the entry and are replaced in one write;
    // tag and type stay. The seek is also needed because C demands repositioning between reading
    // and writing an update stream.
    const bool ok = fseeko(f, static_cast<off_t>(entry + 4), SEEK_SET) == 0 && fwrite(patch, 1, 8, f) == 8;
    // fclose stands first in the condition so that the file is closed even when the write failed.
    if (fclose(f) != 0 || !ok)
        return -2;
    return length;
}

// Runs the measuring and the building pass in one call and sizes out itself. Either record may be
// null. Returns the block's length, 0 with out empty when there is nothing to store, -1 on an
// error and -4 when memory runs out.
int32_t build_exif_tiff_block(const ExifRecord* exif, const GpsRecord* gps, int32_t orientation,
                              std::vector<uint8_t>* out)
{
    if (!out)
        return -1;
    out->clear();
    if (!exif && !gps)
        return 0;
    ExifRecord no_exif{};
    GpsRecord no_gps{};
    const ExifRecord* e = exif ? exif : &no_exif;
    const GpsRecord* g = gps ? gps : &no_gps;
    int32_t exif_count = 0, exif_size = 0, gps_count = 0, gps_size = 0, model_len = 0, make_len = 0;
    int32_t time_len = 0, date_len = 0, lens_len = 0;
    char make[64] = {};
    if (exif_block_layout(e, &exif_count, &exif_size, g, &gps_count, &gps_size, &model_len, &make_len, &time_len,
                          &date_len, &lens_len, make) < 0)
        return -1;
    // Must count exactly what build_exif_block counts, or the length below would differ from what
    // it writes.
    const int32_t k = (make_len > 0) + (model_len > 0) + (exif_count > 0) + (gps_count > 0);
    if (k == 0)
        return 0;
    // The length the marker will announce, from the same layout values the
    // builder works from: B = 26 + 12k + texts + each present sub-IFD.
    const size_t length = 26 + 12 * size_t(k) + size_t(make_len) + size_t(model_len) +
                          (exif_count > 0 ? size_t(exif_size) + 12 * size_t(exif_count) + 6 : 0) +
                          (gps_count > 0 ? size_t(gps_size) + 12 * size_t(gps_count) + 6 : 0);
    try {
        out->assign(length, 0);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const int written = build_exif_block(exif_count, exif_size, gps_count, gps_size, model_len, make_len, time_len,
                                         date_len, orientation, e, g, make, out->data());
    if (written < 0 || size_t(written) != length) {
        out->clear();
        return written == -1 ? 0 : -1;
    }
    return int32_t(length);
}

} // namespace tv
