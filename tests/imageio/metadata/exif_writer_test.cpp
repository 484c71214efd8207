// Exif, GPS and IPTC blocks: byte layout worked out by hand, read back by our
// own reader and by exiftool; IPTC keyword insertion; the TIFF ICC patch read
// back by libtiff.
#include "imageio/imageio.h"

#include "imageio/metadata_test_util.h"

#include <gtest/gtest.h>

#include <charconv>
#include <tiffio.h>

#include <array>
#include <cstring>
#include <string>

using namespace tv;

using metatest::Bytes;


// exiftool prints numbers with a dot whatever the locale; std::stod would not
// read them under a comma-decimal locale.
static double c_locale_double(const std::string& text)
{
    // from_chars leaves value alone when it can't parse the text, so a "-" from exiftool for a
    // missing tag gives 0.0 and the comparison in the test then fails.
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

namespace {

// Both helpers put the number together from single bytes, so they work at odd offsets and on a
// host of either byte order. The blocks here do contain odd offsets, since texts are not padded.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

// Fields not passed in stay zero, which the layout code takes as absent. strncpy writes no final
// zero when the model fills kModelSize, so keep test names shorter than that.
ExifRecord record(const char* model, int32_t en, int32_t ed, int32_t fn, int32_t fd, int32_t iso) {
    ExifRecord r{};
    std::strncpy(r.model(), model, ExifRecord::kModelSize);
    r.words[ExifRecord::kExposureNum] = en;
    r.words[ExifRecord::kExposureDen] = ed;
    r.words[ExifRecord::kFNumberNum] = fn;
    r.words[ExifRecord::kFNumberDen] = fd;
    r.words[ExifRecord::kIso] = iso;
    return r;
}

// The numbers start at -9, a value no test expects, so an output that exif_block_layout fails to
// set shows up as a mismatch instead of passing as a plausible 0.
struct Layout {
    int32_t exif_count = -9, exif_data = -9, gps_count = -9, gps_data = -9;
    int32_t model = -9, make = -9, time = -9, date = -9, lens = -9;
    char make_text[64];
};

// The measuring half of the writer: it fills in entry counts, data sizes and text lengths, which
// build_exif_block must later be given together with the same two records.
Layout layout_of(const ExifRecord& r, const GpsRecord& g) {
    Layout l;
    exif_block_layout(&r, &l.exif_count, &l.exif_data, &g, &l.gps_count, &l.gps_data, &l.model, &l.make, &l.time,
                      &l.date, &l.lens, l.make_text);
    return l;
}

// Works out the block size separately from the writer. The fixed 26 bytes are the 8-byte TIFF
// header, a 2-byte entry count, the 12-byte Orientation entry and the 4-byte next-IFD link. Each
// optional IFD0 entry adds 12, and make and model add their text. A sub-IFD costs 6 bytes for its
// count and link, 12 per entry, and its data.
size_t block_size(const Layout& l) {
    const int k = (l.make > 0) + (l.model > 0) + (l.exif_count > 0) + (l.gps_count > 0);
    return size_t(26 + 12 * k + l.make + l.model) + (l.exif_count ? size_t(l.exif_data + 12 * l.exif_count + 6) : 0) +
           (l.gps_count ? size_t(l.gps_data + 12 * l.gps_count + 6) : 0);
}

// Builds the block into a buffer with a guard zone that must stay untouched.
Bytes build(const ExifRecord& r, const GpsRecord& g, int orientation, int* rc_out = nullptr) {
    // The layout comes from the same records that are passed to the writer below, as the writer
    // refuses a block whose counts or sizes don't match them.
    const Layout l = layout_of(r, g);
    const size_t size = block_size(l);
    Bytes out(size + 64, 0xAB);
    const int rc = build_exif_block(l.exif_count, l.exif_data, l.gps_count, l.gps_data, l.model, l.make, l.time,
                                    l.date, orientation, &r, &g, l.make_text, out.data());
    if (rc_out)
        *rc_out = rc;
    // The guard bytes are checked before rc is looked at, so a refused call is also held to the
    // measured size.
    for (size_t i = size; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xAB) << "written past the measured block at " << i;
    // A positive result is the number of bytes written and must equal the measured size. Zero or
    // less is a refusal and comes back as an empty vector, with the code itself available through
    // rc_out.
    if (rc > 0) {
        EXPECT_EQ(size_t(rc), size);
        out.resize(size_t(rc));
    } else {
        out.clear();
    }
    return out;
}

// One parsed directory. Every field is widened to 32 bits so that a whole entry can be compared
// with a single array.
struct Ifd {
    uint32_t at;
    std::vector<std::array<uint32_t, 4>> entries; // tag, type, count, value
};

// Offsets count from the start of the block, which is the TIFF header. Nothing is bounds-checked
// here, so the offset must come from a block already known to be whole. EXPECT is used because the
// fatal ASSERT macros only work in functions returning void.
Ifd ifd_at(const Bytes& b, uint32_t at) {
    Ifd d{at, {}};
    const uint32_t n = le16(&b[at]);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = &b[at + 2 + 12 * i];
        // The last field is read as four bytes whatever the type. A SHORT such as orientation 6
        // therefore compares equal to 6 only if the writer also zeroed the two unused bytes after
        // it.
        d.entries.push_back({le16(e), le16(e + 2), le32(e + 4), le32(e + 8)});
    }
    EXPECT_EQ(le32(&b[at + 2 + 12 * n]), 0u) << "next IFD offset";
    return d;
}

// TIFF wants the entries of a directory sorted by tag. The comparison is strict, so a tag written
// twice fails as well.
void expect_ascending(const Ifd& d) {
    for (size_t i = 1; i < d.entries.size(); ++i)
        EXPECT_LT(d.entries[i - 1][0], d.entries[i][0]);
}

TEST(ExifBlock, CanonGoldenLayoutByHand) {
    const ExifRecord r = record("Canon EOS 5D", 1, 125, 8, 1, 100);
    const GpsRecord g{};
    const Layout l = layout_of(r, g);
    EXPECT_EQ(l.exif_count, 3);
    // Two rationals of 8 bytes each, for exposure time and f-number. ISO is a SHORT that fits
    // inside its entry and needs no data space.
    EXPECT_EQ(l.exif_data, 16);
    EXPECT_EQ(l.gps_count, 0);
    EXPECT_EQ(l.gps_data, 0);
    EXPECT_EQ(l.make, 6);
    EXPECT_STREQ(l.make_text, "Canon");
    // Text lengths include the final zero: 12 characters plus 1 here, and 5 plus 1 for the make.
    EXPECT_EQ(l.model, 13);
    EXPECT_EQ(l.time, 0);

    const Bytes b = build(r, g, 6);
    ASSERT_EQ(b.size(), 139u); // 26 + 36 + 6 + 13 + 58
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), std::string("II*\0", 4));
    EXPECT_EQ(le32(&b[4]), 8u);
    const Ifd ifd0 = ifd_at(b, 8);
    ASSERT_EQ(ifd0.entries.size(), 4u);
    expect_ascending(ifd0);
    // IFD0 starts at 8 and takes 2 + 4 x 12 + 4 = 54 bytes, so the make text begins at 62. The
    // model follows at 62 + 6 = 68 and the Exif IFD at 68 + 13 = 81, with no padding to an even
    // offset.
    EXPECT_EQ(ifd0.entries[0], (std::array<uint32_t, 4>{0x010F, 2, 6, 62}));
    EXPECT_EQ(ifd0.entries[1], (std::array<uint32_t, 4>{0x0110, 2, 13, 68}));
    EXPECT_EQ(ifd0.entries[2], (std::array<uint32_t, 4>{0x0112, 3, 1, 6}));
    EXPECT_EQ(ifd0.entries[3], (std::array<uint32_t, 4>{0x8769, 4, 1, 81}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[62]), 6), std::string("Canon\0", 6));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[68]), 13), std::string("Canon EOS 5D\0", 13));
    const Ifd exif = ifd_at(b, 81);
    ASSERT_EQ(exif.entries.size(), 3u);
    expect_ascending(exif);
    // The data area sits directly behind the Exif IFD: 81 + 2 + 3 x 12 + 4 = 123. Its 16 bytes end
    // at 139, the size of the block.
    const uint32_t data = 81 + 2 + 36 + 4;
    EXPECT_EQ(exif.entries[0], (std::array<uint32_t, 4>{0x829A, 5, 1, data}));
    EXPECT_EQ(exif.entries[1], (std::array<uint32_t, 4>{0x829D, 5, 1, data + 8}));
    EXPECT_EQ(exif.entries[2], (std::array<uint32_t, 4>{0x8827, 3, 1, 100}));
    EXPECT_EQ(le32(&b[data]), 1u);
    EXPECT_EQ(le32(&b[data + 4]), 125u);
    EXPECT_EQ(le32(&b[data + 8]), 8u);
    EXPECT_EQ(le32(&b[data + 12]), 1u);
}

TEST(ExifBlock, MakeFromModelTable) {
    // Near misses stand beside the matches. "E-M5" and "E-P1" give a make while "E-X" and "E-"
    // don't, so the prefix alone is not enough; "Canon" matches as a whole word but "Cano" does
    // not.
    const struct {
        const char* model;
        const char* make; // empty: no Make entry
    } cases[] = {
        {"NIKON D800", "NIKON CORPORATION"}, {"E-M5", "OLYMPUS"},       {"E-P1", "OLYMPUS"},
        {"E-X", ""},                         {"E-", ""},                {"DMC-GH4", "Panasonic"},
        {"ILCE-7", ""},                      {"SLT-A77", "SONY"},       {"NEX-5", "SONY"},
        {"DSLR-A900", "SONY"},               {"X10", "FUJIFILM"},       {"FinePix X100", "FUJIFILM"},
        {"PENTAX K-5", "PENTAX"},            {"SP350", "OLYMPUS"},      {"Canon EOS R5", "Canon"},
        {"Canon", "Canon"},                  {"Cano", ""},              {"", ""},
    };
    for (const auto& c : cases) {
        const ExifRecord r = record(c.model, 0, 0, 0, 0, 0);
        const Layout l = layout_of(r, GpsRecord{});
        EXPECT_STREQ(l.make_text, c.make) << c.model;
        // With no make the length is 0, not 1 for a lone zero byte, because block_size and the
        // writer take 0 to mean that there is no Make entry.
        EXPECT_EQ(l.make, c.make[0] ? int32_t(std::strlen(c.make) + 1) : 0) << c.model;
    }
    // The NIKON case: Make (18 bytes), Model (11 bytes), Orientation.
    const Bytes b = build(record("NIKON D800", 0, 0, 0, 0, 0), GpsRecord{}, 1);
    const Ifd ifd0 = ifd_at(b, 8);
    // A record without exposure data gets no Exif IFD, so there is no 0x8769 pointer and
    // Orientation is the last of the three entries.
    ASSERT_EQ(ifd0.entries.size(), 3u);
    EXPECT_EQ(ifd0.entries[0][2], 18u);
    EXPECT_EQ(ifd0.entries[1][2], 11u);
    EXPECT_EQ(ifd0.entries[2][0], 0x0112u);
}

TEST(ExifBlock, OrientationOutsideOneToEightWritesOne) {
    for (int o : {0, 9, -3, 1, 8, 5}) {
        const Bytes b = build(record("Canon EOS 5D", 0, 0, 0, 0, 0), GpsRecord{}, o);
        // This model yields both Make and Model, which puts Orientation at index 2.
        const Ifd ifd0 = ifd_at(b, 8);
        ASSERT_EQ(ifd0.entries[2][0], 0x0112u);
        EXPECT_EQ(ifd0.entries[2][3], uint32_t(o >= 1 && o <= 8 ? o : 1)) << o;
    }
}

TEST(ExifBlock, NothingButOrientationIsRefused) {
    int rc = 0;
    const ExifRecord r = record("ILCE-7", 0, 0, 0, 0, 0); // no make derivable, but a model
    EXPECT_FALSE(build(r, GpsRecord{}, 1, &rc).empty());
    // With both records empty only Orientation would be left to write, and the writer answers -1.
    // The case above shows that a model alone is enough to get a block.
    build(ExifRecord{}, GpsRecord{}, 1, &rc);
    EXPECT_EQ(rc, -1);
}

TEST(ExifBlock, LayoutThatDisagreesWithRecordsIsRefused) {
    const ExifRecord r = record("Canon EOS 5D", 1, 125, 8, 1, 100);
    const GpsRecord g{};
    Layout l = layout_of(r, g);
    Bytes out(512, 0xAB);
    // One Exif entry fewer than the record yields: 2 against 3. The next call adds 24 data bytes
    // for a GPS block that has no entries. Both get -2, which is distinct from the -1 for having
    // nothing to write.
    EXPECT_EQ(build_exif_block(l.exif_count - 1, l.exif_data, l.gps_count, l.gps_data, l.model, l.make, l.time,
                               l.date, 1, &r, &g, l.make_text, out.data()),
              -2);
    EXPECT_EQ(build_exif_block(l.exif_count, l.exif_data, l.gps_count, l.gps_data + 24, l.model, l.make, l.time,
                               l.date, 1, &r, &g, l.make_text, out.data()),
              -2);
    // The whole buffer must still hold its fill, so the mismatch has to be found before the first
    // byte is written.
    EXPECT_EQ(out, Bytes(512, 0xAB));
}

// Builds a position of 48 degrees 1/1, 51 minutes 1/1 and 2979/100 = 29.79 seconds north, and 0
// degrees 7 minutes 39 seconds west. Each part is a numerator and denominator pair. Altitude and
// time stay all zero unless asked for, which makes them absent.
GpsRecord gps_position(bool altitude, bool time) {
    GpsRecord g{};
    const int32_t lat[6] = {48, 1, 51, 1, 2979, 100};
    const int32_t lon[6] = {0, 1, 7, 1, 3900, 100}; // degrees 0: Greenwich is a real place
    std::memcpy(&g.words[GpsRecord::kLatitude], lat, sizeof lat);
    std::memcpy(&g.words[GpsRecord::kLongitude], lon, sizeof lon);
    g.latitude_ref = 'N';
    g.longitude_ref = 'W';
    std::memcpy(g.date, "2024:04:01", 11);
    if (altitude) {
        // 1250/10 is 125 metres, which the exiftool test expects to read back.
        g.words[GpsRecord::kAltitude] = 1250;
        g.words[GpsRecord::kAltitude + 1] = 10;
    }
    if (time) {
        // The hour is 0/1, so a zero numerator must not make the time count as missing.
        const int32_t t[6] = {0, 1, 15, 1, 30, 1}; // 00:15:30 UTC
        std::memcpy(&g.words[GpsRecord::kTime], t, sizeof t);
    }
    return g;
}

TEST(ExifBlock, GpsEntriesFollowPresence) {
    GpsRecord g = gps_position(false, false);
    Layout l = layout_of(ExifRecord{}, g);
    EXPECT_EQ(l.gps_count, 6); // version, two references, two positions, date
    // Two positions of three rationals take 24 bytes each and the date takes 11. The version and
    // the two reference letters fit inside their entries.
    EXPECT_EQ(l.gps_data, 59);
    EXPECT_EQ(l.date, 11);

    const Bytes b = build(record("Canon EOS 5D", 0, 0, 0, 0, 0), g, 1);
    const Ifd ifd0 = ifd_at(b, 8);
    // 0x8825 is the highest tag written to IFD0, so the GPS pointer is the last entry and its
    // value is the offset of the GPS IFD.
    ASSERT_EQ(ifd0.entries.back()[0], 0x8825u);
    const Ifd gps = ifd_at(b, ifd0.entries.back()[3]);
    expect_ascending(gps);
    ASSERT_EQ(gps.entries.size(), 6u);
    // The four version bytes 2, 2, 0, 0 sit inside the entry and read as 0x00000202 in
    // little-endian order. The references below work the same way: a letter, its zero, and two
    // unused zero bytes.
    EXPECT_EQ(gps.entries[0], (std::array<uint32_t, 4>{0, 1, 4, 0x00000202}));
    EXPECT_EQ(gps.entries[1], (std::array<uint32_t, 4>{1, 2, 2, 'N'}));
    EXPECT_EQ(gps.entries[3], (std::array<uint32_t, 4>{3, 2, 2, 'W'}));
    EXPECT_EQ(gps.entries[5][0], 0x1Du);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[gps.entries[5][3]]), 11), std::string("2024:04:01\0", 11));

    // Altitude above sea level: no reference entry; below: one.
    g = gps_position(true, true);
    l = layout_of(ExifRecord{}, g);
    EXPECT_EQ(l.gps_count, 8);
    // Altitude adds one rational of 8 bytes, the time three rationals of 24.
    EXPECT_EQ(l.gps_data, 59 + 8 + 24);
    g.altitude_ref = 1;
    l = layout_of(ExifRecord{}, g);
    EXPECT_EQ(l.gps_count, 9);
}

TEST(ExifBlock, TextLengthsKeepTheirZero) {
    ExifRecord r = record("Canon EOS 5D", 0, 0, 0, 0, 0);
    // 19 characters and the final zero. The time is the only Exif entry in this record, so its 20
    // bytes are also the whole data size.
    std::memcpy(r.capture_time(), "2024:04:01 17:57:01", 20);
    Layout l = layout_of(r, GpsRecord{});
    EXPECT_EQ(l.time, 20);
    EXPECT_EQ(l.exif_count, 1);
    EXPECT_EQ(l.exif_data, 20);

    // Full fields without a zero (a damaged record) are cut with one.
    std::memset(r.model(), 'M', ExifRecord::kModelSize);
    std::memset(r.capture_time(), '7', ExifRecord::kCaptureTimeSize);
    std::memset(r.lens(), 'L', ExifRecord::kLensSize);
    l = layout_of(r, GpsRecord{});
    // 63 bytes are 62 characters and a zero, which is why the checks on the written block look for
    // 'M' at offset 61 and 0 at 62. The time is cut in the same way, to 19 characters and a zero.
    EXPECT_EQ(l.model, 63);
    EXPECT_EQ(l.lens, 63);
    EXPECT_EQ(l.time, 20);
    const Bytes b = build(r, GpsRecord{}, 1);
    const Ifd ifd0 = ifd_at(b, 8);
    // A model made only of M's matches no maker, so there is no Make entry and Model comes first.
    const uint32_t model_at = ifd0.entries[0][3];
    EXPECT_EQ(b[model_at + 61], 'M');
    EXPECT_EQ(b[model_at + 62], 0);
    const Ifd exif = ifd_at(b, ifd0.entries.back()[3]);
    EXPECT_EQ(b[exif.entries[0][3] + 18], '7');
    EXPECT_EQ(b[exif.entries[0][3] + 19], 0);
}

// A full record written, wrapped in an APP1 segment and read back.
struct FullRecord {
    ExifRecord exif{};
    GpsRecord gps{};
    FullRecord() {
        // The values are chosen to be exact: 1/250 s, 56/10 = f/5.6, ISO 800, and 5000/100 = 50 mm
        // below.
        exif = record("NIKON D800", 1, 250, 56, 10, 800);
        exif.words[ExifRecord::kFocalLengthNum] = 5000;
        exif.words[ExifRecord::kFocalLengthDen] = 100;
        std::memcpy(exif.capture_time(), "2023:07:14 09:08:07", 20);
        gps = gps_position(true, true);
        // Setting the reference to 1 brings in the optional altitude reference, so this record
        // covers every GPS entry the tests here look at.
        gps.altitude_ref = 1;
    }
};

TEST(ExifBlock, RoundTripThroughOurReader) {
    const FullRecord f;
    const Bytes block = build(f.exif, f.gps, 8);
    ASSERT_FALSE(block.empty());
    metatest::ScratchDir dir;
    const std::string path = dir.write("rt.jpg", metatest::jpeg_of({{0xE1, metatest::exif_payload(block)}}));
    PhotoMetadata md;
    ASSERT_EQ(read_photo_metadata(path.c_str(), kMetadataJpeg, &md), 1);
    EXPECT_STREQ(md.model, "NIKON D800");
    EXPECT_EQ(md.orientation, 8);
    EXPECT_FLOAT_EQ(md.exposure_time, 1.0f / 250.0f);
    EXPECT_FLOAT_EQ(md.f_number, 5.6f);
    EXPECT_EQ(md.iso, 800);
    EXPECT_FLOAT_EQ(md.focal_length, 50.0f);
    EXPECT_STREQ(md.capture_time, "2023:07:14 09:08:07");

    ExifRecord back{};
    GpsRecord gback{};
    metadata_to_exif_record(&md, &back, &gback);
    // Only the ratio is checked, not the pair 1 and 250. The time went through a float in
    // PhotoMetadata, and the record builder picks a fraction of its own.
    EXPECT_EQ(back.words[ExifRecord::kExposureNum] * 250, back.words[ExifRecord::kExposureDen]);
    // The f-number went in as 56/10 and returns as 560/100, the same value in hundredths.
    EXPECT_EQ(back.words[ExifRecord::kFNumberNum], 560);
    EXPECT_EQ(back.words[ExifRecord::kFNumberDen], 100);
    // The GPS rationals must return word for word, unlike the exposure values: 2979/100 may not be
    // reduced or rescaled.
    EXPECT_EQ(std::memcmp(gback.words, f.gps.words, sizeof f.gps.words), 0);
    EXPECT_EQ(gback.latitude_ref, 'N');
    EXPECT_EQ(gback.longitude_ref, 'W');
    EXPECT_EQ(gback.altitude_ref, 1);
    EXPECT_STREQ(gback.date, "2024:04:01");

    // The block of the read-back records is the same block again.
    EXPECT_EQ(build(back, gback, 8).size(), block.size());
}

TEST(ExifBlock, ExiftoolReadsTheBlock) {
    if (!metatest::have_exiftool())
        GTEST_SKIP() << "exiftool not found at " << metatest::kExiftool;
    const FullRecord f;
    const Bytes block = build(f.exif, f.gps, 6);
    metatest::ScratchDir dir;
    const std::string path = dir.write("et.jpg", metatest::jpeg_of({{0xE1, metatest::exif_payload(block)}}));
    // -T prints one tab-separated line with "-" for a missing tag, so columns keep their place,
    // and -n turns off text conversion. The GPS: prefix asks for the stored values; without it
    // exiftool could answer with its combined, signed coordinates.
    const auto out = metatest::run_exiftool(
        {"-T", "-n", "-Make", "-Model", "-Orientation", "-ExposureTime", "-FNumber", "-ISO",
         "-DateTimeOriginal", "-FocalLength", "-GPS:GPSVersionID", "-GPS:GPSLatitudeRef", "-GPS:GPSLatitude",
         "-GPS:GPSLongitudeRef", "-GPS:GPSLongitude", "-GPS:GPSAltitudeRef", "-GPS:GPSAltitude",
         "-GPS:GPSTimeStamp", "-GPS:GPSDateStamp", "-Warning", "-Error", path});
    ASSERT_TRUE(out.has_value());
    const std::vector<std::string> v = metatest::split_tabs(*out);
    ASSERT_EQ(v.size(), 19u) << *out;
    // The record holds no make. This text was derived from the model name.
    EXPECT_EQ(v[0], "NIKON CORPORATION");
    EXPECT_EQ(v[1], "NIKON D800");
    EXPECT_EQ(v[2], "6");
    EXPECT_EQ(v[3], "0.004");
    EXPECT_EQ(v[4], "5.6");
    EXPECT_EQ(v[5], "800");
    EXPECT_EQ(v[6], "2023:07:14 09:08:07");
    EXPECT_EQ(v[7], "50");
    EXPECT_EQ(v[8], "2 2 0 0");
    EXPECT_EQ(v[9], "N");
    EXPECT_NEAR(c_locale_double(v[10]), 48 + 51 / 60.0 + 29.79 / 3600.0, 1e-9);
    EXPECT_EQ(v[11], "W");
    // 7/60 + 39/3600 = 0.1275, positive although the place lies west, because the direction is
    // stored only in the reference. The altitude is likewise a plain 125 with its reference 1.
    EXPECT_NEAR(c_locale_double(v[12]), 7 / 60.0 + 39.0 / 3600.0, 1e-9);
    EXPECT_EQ(v[13], "1");
    EXPECT_EQ(v[14], "125");
    EXPECT_EQ(v[15], "00:15:30");
    EXPECT_EQ(v[16], "2024:04:01");
    EXPECT_EQ(v[17], "-") << "exiftool warning: " << v[17];
    EXPECT_EQ(v[18], "-") << "exiftool error: " << v[18];
}

TEST(IptcRecord, KeywordInsertion) {
    // No existing block: record version 2 first.
    const Bytes kw{'s', 'k', 'y'};
    // A data set has a 5-byte header (0x1C, record, number, big-endian 16-bit length) before its
    // data. The extra 7 bytes hold the version set, 5 + 2, that a new block needs in front.
    Bytes out(kw.size() + 5 + 7);
    // The result is the offset at which the keyword set begins, here right behind the 7 version
    // bytes. The caller must size the output buffer, as the function gets no length for it.
    ASSERT_EQ(build_iptc_record(0, nullptr, 3, kw.data(), out.data()), 7);
    EXPECT_EQ(out, (Bytes{0x1C, 2, 0, 0, 2, 0, 2, 0x1C, 2, 0x19, 0, 3, 's', 'k', 'y'}));

    // Record 1 envelope, record 2 version and caption, no keywords: after the
    // last record-2 data set.
    const Bytes existing{0x1C, 1, 90, 0, 3, 27, 37, 71,     // 1:90 charset
                         0x1C, 2, 0, 0, 2, 0, 4,             // 2:0 version
                         0x1C, 2, 120, 0, 2, 'h', 'i'};      // 2:120 caption
    // The existing sets take 8 + 7 + 7 = 22 bytes, and the new one starts at 22.
    out.assign(existing.size() + 3 + 5, 0);
    ASSERT_EQ(build_iptc_record(int32_t(existing.size()), existing.data(), 3, kw.data(), out.data()),
              int32_t(existing.size()));
    EXPECT_EQ(Bytes(out.begin() + 22, out.end()), (Bytes{0x1C, 2, 0x19, 0, 3, 's', 'k', 'y'}));

    // With keywords: right after the last one, the rest moved back.
    const Bytes with_kw{0x1C, 2, 0, 0, 2, 0, 4, 0x1C, 2, 25, 0, 1, 'a', 0x1C, 2, 120, 0, 2, 'h', 'i'};
    out.assign(with_kw.size() + 8, 0);
    // 7 version bytes and 6 for the keyword 'a' put the new set at 13, ahead of the caption.
    ASSERT_EQ(build_iptc_record(int32_t(with_kw.size()), with_kw.data(), 3, kw.data(), out.data()), 13);
    EXPECT_EQ(out, (Bytes{0x1C, 2, 0, 0, 2, 0, 4, 0x1C, 2, 25, 0, 1, 'a', 0x1C, 2, 0x19, 0, 3, 's', 'k', 'y',
                          0x1C, 2, 120, 0, 2, 'h', 'i'}));

    // A data set that claims more bytes than the block holds.
    const Bytes bad{0x1C, 2, 25, 0, 40, 'x', 'y'};
    out.assign(64, 0);
    EXPECT_EQ(build_iptc_record(int32_t(bad.size()), bad.data(), 3, kw.data(), out.data()), -1);
    // With a length of 3 even the 5-byte header is incomplete, and the answer is the same -1.
    EXPECT_EQ(build_iptc_record(3, bad.data(), 3, kw.data(), out.data()), -1);
}

// A little-endian TIFF written by libtiff with an ICC profile.
std::string tiff_with_profile(const metatest::ScratchDir& dir, const Bytes& icc) {
    const std::string path = dir.path("icc.tif").string();
    // The "l" makes libtiff write little-endian on any host. find_tiff_tag answers -2 for a
    // big-endian file, as a test below shows.
    TIFF* t = TIFFOpen(path.c_str(), "wl");
    EXPECT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    // The count goes through a variable argument list with no conversion to help it, so it has to
    // be cast to the 32-bit type libtiff reads.
    TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
    uint8_t row[6] = {1, 2, 3, 4, 5, 6};
    TIFFWriteScanline(t, row, 0, 0);
    TIFFWriteScanline(t, row, 1, 0);
    // libtiff writes the directory on closing, so the path may only be used after this.
    TIFFClose(t);
    return path;
}

TEST(TiffPatch, ReplacesTheProfileAndLibtiffReadsIt) {
    metatest::ScratchDir dir;
    const Bytes old_icc(200, 0x11);
    const std::string path = tiff_with_profile(dir, old_icc);
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int32_t count = 0, value = 0;
    // A positive result means found. 34675 is the ICC profile tag, whose count is its length in
    // bytes.
    EXPECT_GT(find_tiff_tag(f, 34675, &count, &value), 0);
    EXPECT_EQ(count, 200);
    EXPECT_EQ(find_tiff_tag(f, 0x9999, &count, &value), -1);
    EXPECT_GT(find_tiff_tag(f, 256, &count, &value), 0);
    EXPECT_EQ(value, 2); // SHORT width
    // The handle is closed first because patch_tiff_tag opens the file by its path.
    fclose(f);

    // At 333 bytes the new profile is longer than the old 200, so it can't simply overwrite it.
    // The i * 7 pattern gives neighbouring bytes different values, so a shifted or partly old
    // profile fails the comparison.
    Bytes new_icc(333);
    for (size_t i = 0; i < new_icc.size(); ++i)
        new_icc[i] = uint8_t(i * 7);
    EXPECT_EQ(patch_tiff_tag(int32_t(new_icc.size()), new_icc.data(), path.c_str()), 333);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t len = 0;
    void* data = nullptr;
    // libtiff keeps ownership of the returned data, so it has to be compared before TIFFClose.
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_ICCPROFILE, &len, &data), 1);
    ASSERT_EQ(len, 333u);
    EXPECT_EQ(std::memcmp(data, new_icc.data(), 333), 0);
    TIFFClose(t);
}

TEST(TiffPatch, OddFilesAreRefusedOrReportNoEntry) {
    metatest::ScratchDir dir;
    int32_t count = 0, value = 0;
    // A chain that loops back on itself ends like one that stops.
    metatest::TiffComposer c(false);
    const uint32_t ifd = c.add_ifd({c.short_entry(256, 1)});
    c.set_first_ifd(ifd);
    // The 1 is the number of entries in the IFD, needed to locate the link behind them. The link
    // then points at its own IFD.
    c.patch32(c.next_link_of(ifd, 1), ifd);
    const std::string loop = dir.write("loop.tif", c.bytes);
    FILE* f = fopen(loop.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(find_tiff_tag(f, 34675, &count, &value), -1);
    fclose(f);
    const Bytes icc(10, 1);
    // 0 means there was no profile entry to replace, and the file must be left byte for byte as it
    // was. -1, at the end of this test, is for a file that can't be opened.
    EXPECT_EQ(patch_tiff_tag(10, icc.data(), loop.c_str()), 0);
    EXPECT_EQ(metatest::read_file(loop), c.bytes);

    metatest::TiffComposer m(true);
    m.set_first_ifd(m.add_ifd({m.short_entry(256, 1)}));
    const std::string mm = dir.write("mm.tif", m.bytes);
    f = fopen(mm.c_str(), "rb");
    EXPECT_EQ(find_tiff_tag(f, 256, &count, &value), -2);
    fclose(f);

    Bytes cut = c.bytes;
    // An IFD with one entry needs 18 bytes after the 8-byte header, so 12 bytes can't hold it.
    // This gets -3, distinct from -1 for a missing tag and -2 for the byte order.
    cut.resize(12);
    const std::string short_file = dir.write("short.tif", cut);
    f = fopen(short_file.c_str(), "rb");
    EXPECT_EQ(find_tiff_tag(f, 256, &count, &value), -3);
    fclose(f);
    EXPECT_EQ(patch_tiff_tag(10, icc.data(), dir.path("missing.tif").c_str()), -1);
}

} // namespace
