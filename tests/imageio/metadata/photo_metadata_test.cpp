// Photo metadata reading: real photos against exiftool's values, fixtures
// built here (TIFF twins in both byte orders, JPEG segment sequences, IPTC and
// XMP), the record conversion, and damaged files that must give a code and
// never a crash.
#include "imageio/imageio.h"

#include "kit/testdata.h"
#include "imageio/metadata_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

using namespace tv;

using metatest::Bytes;
using metatest::TiffComposer;

namespace {

// Reads a file into a block filled with a pattern, so a field the reader forgets shows up as 0x5A
// bytes. The block comes back whatever the code in rc is, which lets tests check what a failed
// read leaves behind.
PhotoMetadata read_meta(const std::string& path, int kind, int* rc) {
    PhotoMetadata md;
    std::memset(&md, 0x5A, sizeof md); // the reader must clear it
    *rc = read_photo_metadata(path.c_str(), kind, &md);
    return md;
}

// Follows each photo through the reader and then through the conversion to the record, so the
// expected fractions at the end rest on values already checked against exiftool.
TEST(PhotoMetadataReal, SonyBracketMatchesExiftool) {
    const struct {
        const char* file;
        float time;
        int iso;
        const char* when;
    } cases[] = {
        {"DSC08196.JPG", 1.0f / 20, 6400, "2019:02:09 00:31:50"},
        {"DSC08197.JPG", 1.0f / 30, 6400, "2019:02:09 00:31:50"},
        {"DSC08198.JPG", 1.0f / 13, 6400, "2019:02:09 00:31:50"},
        {"DSC08199.JPG", 1.0f / 30, 4000, "2019:02:09 00:31:50"},
        {"DSC08200.JPG", 1.0f / 8, 6400, "2019:02:09 00:31:51"},
    };
    for (const auto& c : cases) {
        TV_REQUIRE_TESTDATA(path, std::string("brackets/sony-rx100m6-autobracket/") + c.file);
        int rc = 0;
        const PhotoMetadata md = read_meta(path.string(), kMetadataJpeg, &rc);
        ASSERT_EQ(rc, 1) << c.file;
        // The tolerance is relative, a thousandth of the time: 0.00005 s for 1/20 s. A fixed one
        // would be too loose for short times or too tight for long ones.
        EXPECT_NEAR(md.exposure_time, c.time, c.time * 1e-3) << c.file;
        EXPECT_FLOAT_EQ(md.f_number, 3.2f) << c.file;
        EXPECT_EQ(md.iso, c.iso) << c.file;
        EXPECT_STREQ(md.model, "DSC-RX100M6") << c.file;
        EXPECT_STREQ(md.capture_time, c.when) << c.file;
        EXPECT_EQ(md.orientation, 1) << c.file;
        EXPECT_FLOAT_EQ(md.focal_length, 11.29f) << c.file;
        EXPECT_EQ(md.focal_length_35mm, 30) << c.file;
        EXPECT_EQ(md.xmp_length, 0) << "the camera's XMP is not a settings packet";

        // The thumbnail location points at the embedded JPEG of IFD1.
        const Bytes bytes = metatest::read_file(path);
        ASSERT_GT(md.thumbnail_length, 0);
        // Both values are widened before the addition, because the sum of two large int32 values
        // could overflow. The check is fatal since the next lines index the file with the offset.
        ASSERT_LE(size_t(md.thumbnail_offset) + size_t(md.thumbnail_length), bytes.size());
        // FF D8 is the start-of-image marker of a JPEG, so the offset must count from the start of
        // the file and not from the TIFF header inside the Exif segment.
        EXPECT_EQ(bytes[size_t(md.thumbnail_offset)], 0xFF);
        EXPECT_EQ(bytes[size_t(md.thumbnail_offset) + 1], 0xD8);
        if (std::string(c.file) == "DSC08196.JPG") {
            EXPECT_EQ(md.thumbnail_length, 7186);
        }

        ExifRecord exif{};
        GpsRecord gps{};
        metadata_to_exif_record(&md, &exif, &gps);
        // Values of 1 and more are stored over 100, so f/3.2 is 320/100. Shorter exposures get 100
        // as the numerator: 1/20 s becomes 100/2000.
        EXPECT_EQ(exif.words[ExifRecord::kFNumberNum], 320);
        EXPECT_EQ(exif.words[ExifRecord::kFNumberDen], 100);
        EXPECT_EQ(exif.words[ExifRecord::kExposureNum], 100);
        EXPECT_EQ(exif.words[ExifRecord::kExposureDen], int32_t(std::lround(100.0 / c.time)));
    }
}

// Covers the eight orientation values Exif defines, one sample each, so a reader that swaps or
// clamps one of them fails on that file.
TEST(PhotoMetadataReal, OrientationSamples) {
    for (int o = 1; o <= 8; ++o) {
        TV_REQUIRE_TESTDATA(path, "exif-orientation/landscape_" + std::to_string(o) + ".jpg");
        int rc = 0;
        const PhotoMetadata md = read_meta(path.string(), kMetadataJpeg, &rc);
        EXPECT_EQ(rc, 1) << o;
        EXPECT_EQ(md.orientation, o);
    }
}

TEST(PhotoMetadataReal, PhotoshopFilesCarryExifResource) {
    for (const char* name : {"psd/credits.psd", "psd/shadows.psd"}) {
        TV_REQUIRE_TESTDATA(path, name);
        int rc = 0;
        const PhotoMetadata md = read_meta(path.string(), kMetadataPsd, &rc);
        EXPECT_EQ(rc, 1) << name;
        EXPECT_EQ(md.orientation, 1) << name;
        // The wrong container kind is refused by signature.
        EXPECT_EQ(read_meta(path.string(), kMetadataJpeg, &rc).orientation, 0);
        // Each reader has its own code for a foreign signature: -1 from the JPEG reader, -2 from
        // the TIFF reader below. The fields are cleared even then, as the orientation of 0 shows.
        EXPECT_EQ(rc, -1);
        read_meta(path.string(), kMetadataTiff, &rc);
        EXPECT_EQ(rc, -2);
    }
}

// The Photoshop resource scan and the byte-order readers on a real file: the
// thumbnail (0x040C) and IPTC (0x0404) resources of credits.psd.
TEST(PhotoMetadataReal, PhotoshopResourceScan) {
    TV_REQUIRE_TESTDATA(path, "psd/credits.psd");
    const Bytes bytes = metatest::read_file(path);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The fixed PSD header is 26 bytes long. After it come the length of the colour-mode data,
    // that data, and the length of the resource section, so the reads have to be made in this
    // order.
    ASSERT_EQ(std::fseek(f, 26, SEEK_SET), 0);
    const uint32_t mode_data = read_be32(f);
    ASSERT_EQ(std::fseek(f, long(mode_data), SEEK_CUR), 0);
    const uint32_t section = read_u32_ordered(f, kTiffBigEndian);
    PhotoMetadata md;
    // read_photoshop_irb is called directly here, without read_photo_metadata in front of it, so
    // the test has to clear the block itself.
    clear_photo_metadata(&md);
    // The file must stand on the first resource, just behind the section length, and section tells
    // the scan how many bytes belong to it.
    const int rc = read_photoshop_irb(f, section, &md);
    std::fclose(f);
    EXPECT_EQ(rc, 6724);
    EXPECT_EQ(md.thumbnail_width, 160);
    EXPECT_EQ(md.thumbnail_height, 100);
    // Three bytes for each of the 160 pixels: 160 * 3 = 480.
    EXPECT_EQ(md.thumbnail_row_bytes, 480);
    EXPECT_EQ(md.thumbnail_length, 6724);
    ASSERT_LT(size_t(md.thumbnail_offset) + 2, bytes.size());
    EXPECT_EQ(bytes[size_t(md.thumbnail_offset)], 0xFF);
    EXPECT_EQ(bytes[size_t(md.thumbnail_offset) + 1], 0xD8);
    // Fatal, because the buffer below has room for exactly 31 bytes and the length is passed on to
    // the block reader.
    ASSERT_EQ(md.iptc_length, 31);
    Bytes iptc(31);
    EXPECT_EQ(read_iptc_block(path.c_str(), md.iptc_length, md.iptc_offset, iptc.data()), 31);
    // The first byte is the tag marker that opens an IPTC dataset. Together with the last byte it
    // pins the offset and the length, since a shift by one would change either.
    EXPECT_EQ(iptc[0], 0x1C);
    EXPECT_EQ(iptc[30], 0x19);
}

// One TIFF with IFD0 (model, orientation), an Exif IFD, a GPS IFD and IFD1
// (its own orientation and thumbnail tags), in the chosen byte order.
struct TwinOptions {
    bool with_exposure_time = true;
    bool with_fnumber = true;
};

// The sub-directories are added first, because IFD0 stores their offsets and the link to IFD1; the
// header is pointed at IFD0 last. Values that compete are chosen to differ, so a wrong choice
// shows: ExposureTime is 10/2500 = 0.004 s against 1/256 s, and FNumber 5.6 against f/8 and f/4.
Bytes photo_tiff(bool big_endian, TwinOptions opt = {}) {
    TiffComposer c(big_endian);
    std::vector<TiffComposer::Entry> exif;
    if (opt.with_exposure_time)
        exif.push_back(c.rational_entry(0x829A, 10, 2500));
    if (opt.with_fnumber)
        exif.push_back(c.rational_entry(0x829D, 56, 10));
    exif.push_back(c.short_entry(0x8827, 400));
    exif.push_back(c.ascii_entry(0x9003, "2021:05:06 07:08:09"));
    // Type 10 is the signed rational: APEX shutter values go below zero for times over one second.
    // The time is 2 to the power of -8.
    exif.push_back(c.rationals_entry(0x9201, {{8, 1}}, 10));  // ShutterSpeedValue: 1/256 s
    exif.push_back(c.rational_entry(0x9202, 6, 1));           // ApertureValue: f/8
    exif.push_back(c.rational_entry(0x9205, 4, 1));           // MaxApertureValue: f/4
    exif.push_back(c.rational_entry(0x920A, 350, 10));
    // 48000/10 = 4800 pixels per unit, and unit 3 in the next entry is the centimetre.
    exif.push_back(c.rational_entry(0xA20E, 48000, 10));
    exif.push_back(c.short_entry(0xA210, 3));
    exif.push_back(c.short_entry(0xA405, 52));
    const uint32_t exif_at = c.add_ifd(exif);
    // The one-letter references fit into the value field of their entry, while the rationals have
    // to be stored elsewhere and reached through an offset, so both ways of reading are used.
    const uint32_t gps_at = c.add_ifd({
        c.raw_entry(1, 2, 2, {'S', 0}),
        c.rationals_entry(2, {{33, 1}, {51, 1}}), // count 2: degrees and minutes only
        c.raw_entry(3, 2, 2, {'E', 0}),
        c.rationals_entry(4, {{151, 1}, {12, 1}, {3456, 100}}),
        c.raw_entry(5, 1, 1, {1}),
        c.rational_entry(6, 25, 10),
        c.rationals_entry(7, {{23, 1}, {59, 1}, {58, 1}}),
        c.ascii_entry(29, "2021:05:06"),
    });
    // The tags repeat ones in IFD0 with other values. The orientation must come from IFD0 (6, not
    // 3) and the thumbnail from IFD1 (4000 and 1234, not 9999).
    const uint32_t ifd1 = c.add_ifd({
        c.short_entry(0x0112, 3),   // must not replace IFD0's
        c.long_entry(0x0201, 4000), // thumbnail: IFD1 only
        c.long_entry(0x0202, 1234),
    });
    const uint32_t ifd0 = c.add_ifd({
        c.ascii_entry(0x0110, "TestCam 9000"),
        c.short_entry(0x0112, 6),
        c.long_entry(0x0201, 9999), // ignored in IFD0
        c.long_entry(0x0202, 9999),
        c.long_entry(0x8769, exif_at),
        c.long_entry(0x8825, gps_at),
    }, ifd1);
    c.set_first_ifd(ifd0);
    // Pads the file so that the claimed thumbnail, which ends at 4000 + 1234 = 5234, lies inside
    // it.
    c.bytes.resize(std::max<size_t>(c.bytes.size(), 5300), 0);
    return c.bytes;
}

// The two files hold the same values in opposite byte orders. Once the blocks prove equal,
// checking the values of one is enough.
TEST(PhotoMetadataTiff, BigAndLittleEndianTwinsReadAlike) {
    metatest::ScratchDir dir;
    int rc_le = 0, rc_be = 0;
    const PhotoMetadata le = read_meta(dir.write("le.tif", photo_tiff(false)), kMetadataTiff, &rc_le);
    const PhotoMetadata be = read_meta(dir.write("be.tif", photo_tiff(true)), kMetadataTiff, &rc_be);
    ASSERT_EQ(rc_le, 1);
    ASSERT_EQ(rc_be, 1);
    // Compares whole blocks, padding included. That works because read_meta fills both with the
    // same pattern before the read.
    EXPECT_EQ(std::memcmp(&le, &be, sizeof le), 0);

    EXPECT_STREQ(le.model, "TestCam 9000");
    EXPECT_EQ(le.orientation, 6);
    EXPECT_EQ(le.thumbnail_offset, 4000);
    EXPECT_EQ(le.thumbnail_length, 1234);
    EXPECT_FLOAT_EQ(le.exposure_time, 0.004f); // ExposureTime wins over ShutterSpeedValue
    EXPECT_FLOAT_EQ(le.f_number, 5.6f);        // FNumber wins over the APEX values
    EXPECT_EQ(le.iso, 400);
    EXPECT_STREQ(le.capture_time, "2021:05:06 07:08:09");
    EXPECT_FLOAT_EQ(le.focal_length, 35.0f);
    EXPECT_FLOAT_EQ(le.focal_plane_x_resolution, 4800.0f);
    EXPECT_EQ(le.focal_plane_resolution_unit, 3);
    EXPECT_EQ(le.focal_length_35mm, 52);
    EXPECT_EQ(le.latitude_ref, 'S');
    // Numerator and denominator alternate: degrees, minutes, seconds. The file gives two of the
    // three rationals, and the missing seconds must stay 0/0 and not pick up the bytes stored
    // behind them.
    const int32_t lat[6] = {33, 1, 51, 1, 0, 0};
    EXPECT_EQ(std::memcmp(le.latitude, lat, sizeof lat), 0);
    EXPECT_EQ(le.longitude_ref, 'E');
    // Index 4 is the numerator of the third pair: 3456/100 is 34.56 seconds.
    EXPECT_EQ(le.longitude[4], 3456);
    EXPECT_EQ(le.altitude_ref, 1);
    EXPECT_EQ(le.altitude[0], 25);
    EXPECT_EQ(le.gps_time[4], 58);
    EXPECT_STREQ(le.gps_date, "2021:05:06");
}

// The first file lacks both direct tags. The second goes one step further down and leaves just the
// last choice for aperture and speed.
TEST(PhotoMetadataTiff, ApexFallbacks) {
    metatest::ScratchDir dir;
    int rc = 0;
    TwinOptions opt;
    opt.with_exposure_time = false;
    opt.with_fnumber = false;
    const PhotoMetadata md = read_meta(dir.write("apex.tif", photo_tiff(true, opt)), kMetadataTiff, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_FLOAT_EQ(md.exposure_time, 1.0f / 256.0f); // ShutterSpeedValue 8
    EXPECT_FLOAT_EQ(md.f_number, 8.0f);               // ApertureValue 6, before MaxApertureValue

    // MaxApertureValue only when nothing else; ExposureIndex only without ISO;
    // a ShutterSpeedValue of exactly 0 counts as absent.
    TiffComposer c(false);
    // An aperture value of 3 gives 2^(3/2), about f/2.83, and 1600/3 = 533.3 becomes ISO 533.
    const uint32_t exif = c.add_ifd({c.rationals_entry(0x9201, {{0, 1}}, 10), c.rational_entry(0x9205, 3, 1),
                                     c.rational_entry(0xA215, 1600, 3)});
    c.set_first_ifd(c.add_ifd({c.long_entry(0x8769, exif)}));
    const PhotoMetadata m2 = read_meta(dir.write("max.tif", c.bytes), kMetadataTiff, &rc);
    ASSERT_EQ(rc, 1);
    // Taken literally, a shutter speed value of 0 would mean 2^0 = 1 second; the expected 0 says
    // that the time is unknown.
    EXPECT_FLOAT_EQ(m2.exposure_time, 0.0f);
    EXPECT_FLOAT_EQ(m2.f_number, std::pow(2.0f, 1.5f));
    EXPECT_EQ(m2.iso, 533);
}

// Texts of up to four bytes lie in the entry itself. With a count of 3 or 4 the expected model has
// four characters, the zero bytes turned into spaces; with a count of 2 it ends at the zero byte.
TEST(PhotoMetadataTiff, InlineModelsAndIptcTag) {
    metatest::ScratchDir dir;
    const struct {
        std::initializer_list<uint8_t> field;
        uint32_t count;
        const char* model;
    } cases[] = {
        {{'A', 'B', 0, 0}, 3, "AB  "},
        {{'X', 'Y', 'Z', 0}, 4, "XYZ "},
        {{'Q', 0, 0, 0}, 2, "Q"},
    };
    for (const auto& k : cases) {
        TiffComposer c(true);
        // The second entry has type LONG and count 5, so 20 bytes. Its value field holds the
        // offset, 00 00 10 00 in this big-endian file, which is 0x1000.
        c.set_first_ifd(c.add_ifd({c.raw_entry(0x0110, 2, k.count, k.field),
                                   c.raw_entry(0x83BB, 4, 5, {0, 0, 0x10, 0})}));
        int rc = 0;
        const PhotoMetadata md = read_meta(dir.write("m.tif", c.bytes), kMetadataTiff, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_STREQ(md.model, k.model);
        EXPECT_EQ(md.iptc_length, 20); // LONG count x 4
        EXPECT_EQ(md.iptc_offset, 0x1000);
    }
}

// The IFDs of a chain share one entry buffer: a short IFD1 after a long IFD0
// must see only its own entries, not the rest of IFD0's (whose thumbnail
// tags would count in IFD1), and the many entries of no interest around the
// wanted ones change nothing. A small file's entries are read in place, a
// file beyond the reader's 64 KiB block through the buffer: both are tried.
TEST(PhotoMetadataTiff, ShortIfdAfterLongOneReadsOnlyItsOwnEntries) {
    metatest::ScratchDir dir;
    // Zero adds no padding, since the resize below takes the larger size; 70000 is just beyond 64
    // KiB (65536) and forces the other way of reading.
    for (const size_t padded_to : {size_t{0}, size_t{70000}}) {
        for (const bool big_endian : {false, true}) {
            TiffComposer c(big_endian);
            // IFD1 has a thumbnail length but no offset. If entries of IFD0 were still in the
            // buffer, the offset would turn into 777 or the length into 999.
            const uint32_t ifd1 = c.add_ifd({c.long_entry(0x0202, 60)});
            std::vector<TiffComposer::Entry> ifd0;
            // Forty filler entries, three of which are then replaced. The last one is among them,
            // so a reader that stops early or a stale tail of the buffer both have something to
            // trip over.
            for (uint32_t k = 0; k < 40; ++k)
                ifd0.push_back(c.short_entry(0xC000 + k, k)); // private tags
            ifd0[10] = c.short_entry(0x0112, 8);
            ifd0[20] = c.long_entry(0x0201, 777); // not the thumbnail in IFD0
            ifd0[39] = c.long_entry(0x0202, 999);
            c.set_first_ifd(c.add_ifd(ifd0, ifd1));
            c.bytes.resize(std::max(c.bytes.size(), padded_to), 0);
            int rc = 0;
            const PhotoMetadata md = read_meta(dir.write("long-short.tif", c.bytes), kMetadataTiff, &rc);
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(md.orientation, 8);
            EXPECT_EQ(md.thumbnail_offset, 0);
            EXPECT_EQ(md.thumbnail_length, 60);
        }
    }
}

// JPEG fixtures.
Bytes small_exif_tiff(int orientation) {
    TiffComposer c(false);
    const uint32_t exif = c.add_ifd({c.rational_entry(0x829A, 1, 60)});
    c.set_first_ifd(c.add_ifd({c.short_entry(0x0112, uint32_t(orientation)), c.long_entry(0x8769, exif)}));
    return c.bytes;
}

Bytes xmp_segment(const std::string& packet) {
    // The identifier has 28 characters, and the 29th byte is its terminating zero, which belongs
    // to the prefix of the segment.
    Bytes p(metatest::with_prefix("http://ns.adobe.com/xap/1.0/", 29, Bytes(packet.begin(), packet.end())));
    return p;
}

// Wraps an IPTC record as resource 0x0404 of a Photoshop segment. The identifier is 13 characters
// and a zero. The size is written into the low two of its four bytes, so the record must be
// shorter than 65536 bytes.
Bytes app13_iptc(const Bytes& iptc) {
    Bytes p(metatest::with_prefix("Photoshop 3.0", 14, {}));
    const Bytes head{'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, uint8_t(iptc.size() >> 8), uint8_t(iptc.size())};
    p.insert(p.end(), head.begin(), head.end());
    p.insert(p.end(), iptc.begin(), iptc.end());
    // Resource data is padded to an even length, but the size field keeps the true one: a record
    // of 15 bytes is stored as 16 and recorded as 15.
    if (iptc.size() % 2)
        p.push_back(0);
    return p;
}

TEST(PhotoMetadataJpeg, MarkerSequences) {
    metatest::ScratchDir dir;
    const Bytes app0{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    const Bytes exif = metatest::exif_payload(small_exif_tiff(5));
    const Bytes xmp = xmp_segment("<x:xmpmeta/>");
    // A file with the code and orientation expected from it. An orientation of 5 beside a negative
    // code means that Exif was read before the failure and is kept.
    struct Case {
        const char* name;
        Bytes jpeg;
        int rc;
        int orientation;
    };
    Bytes fill4{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xE1}; // marker byte and three fill bytes
    // The length field of a JPEG segment counts its own two bytes but not the marker, hence the 2
    // added to the payload.
    const Bytes len{uint8_t((exif.size() + 2) >> 8), uint8_t(exif.size() + 2)};
    fill4.insert(fill4.end(), len.begin(), len.end());
    fill4.insert(fill4.end(), exif.begin(), exif.end());
    fill4.insert(fill4.end(), {0xFF, 0xD9});
    Bytes fill5 = fill4;
    // Puts one more FF behind the two bytes of the start marker. With that the Exif walk gives up,
    // and nothing is read.
    fill5.insert(fill5.begin() + 2, 0xFF);
    Bytes bad_iptc_marker = metatest::jpeg_of({{0xE1, exif}});
    // The payload begins after the start marker (2 bytes), the APP1 marker (2) and the length (2),
    // so 4 + size + 2 is the first position behind the segment.
    bad_iptc_marker.insert(bad_iptc_marker.begin() + 4 + long(exif.size()) + 2, 0x00); // stray byte after APP1

    // An XMP segment in front hides the Exif segment after it, so the code is the same as with no
    // APP1 at all. A stated length of 1 is too small to cover the length field itself, and one of
    // 0x40 with two bytes left runs into the end of the file.
    const Case cases[] = {
        {"exif after app0", metatest::jpeg_of({{0xE0, app0}, {0xE1, exif}}), 1, 5},
        {"xmp first", metatest::jpeg_of({{0xE1, xmp}, {0xE1, exif}}), -2, 0},
        {"no app1", metatest::jpeg_of({{0xE0, app0}, {0xE2, Bytes(20, 7)}}), -2, 0},
        // Fill bytes pass the Exif walk; the IPTC walk then runs out of file.
        {"four 0xFF", fill4, -3, 5},
        {"five 0xFF", fill5, -1, 0},
        {"not a jpeg", Bytes{0x89, 'P', 'N', 'G', 0, 0}, -1, 0},
        {"zero marker length", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9}, -1, 0},
        {"ends in a segment", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40, 1, 2}, -3, 0},
        {"stray byte in iptc walk", bad_iptc_marker, -10, 5},
        {"empty file", Bytes{}, -1, 0},
    };
    for (const Case& c : cases) {
        int rc = 0;
        const PhotoMetadata md = read_meta(dir.write("j.jpg", c.jpeg), kMetadataJpeg, &rc);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(md.orientation, c.orientation) << c.name;
    }
    int rc = 0;
    // A file that can't be opened gives the same code as one that isn't a JPEG, so -1 alone
    // doesn't tell them apart.
    read_meta(dir.path("missing.jpg").string(), kMetadataJpeg, &rc);
    EXPECT_EQ(rc, -1);
}

// Three files: a full settings packet, a packet with a lens but no settings, and a cut one. The
// place of the packet must be recorded for the first alone, because later readers go there for
// settings.
TEST(PhotoMetadataJpeg, XmpSettingsPacketAndLens) {
    metatest::ScratchDir dir;
    const Bytes exif = metatest::exif_payload(small_exif_tiff(1));
    MethodParams params;
    default_method_params(2, &params);
    const std::string lens = "EF24-70mm f/2.8L USM";

    const std::string settings = settings_xmp_packet(1, 2, params, lens);
    ASSERT_FALSE(settings.empty());
    Bytes jpeg = metatest::jpeg_of({{0xE1, exif}, {0xE1, xmp_segment(settings)}});
    int rc = 0;
    PhotoMetadata md = read_meta(dir.write("s.jpg", jpeg), kMetadataJpeg, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_STREQ(md.lens, lens.c_str());
    // The recorded length is the segment's length field: the packet plus its
    // identifier and the two length bytes.
    EXPECT_EQ(md.xmp_length, int32_t(settings.size() + 29 + 2));
    // Fatal, because the next check builds iterators from this offset.
    ASSERT_GT(md.xmp_offset, 0);
    // The offset points at the packet's text, behind the identifier, while the recorded length
    // counts 31 bytes more. Offset plus length therefore lies past the packet's end, and the true
    // size is xmp_length - 31.
    EXPECT_EQ(std::string(jpeg.begin() + md.xmp_offset, jpeg.begin() + md.xmp_offset + long(settings.size())),
              settings);
    // The block reader finds the method code at that place.
    EXPECT_EQ(read_settings_method_code(dir.path("s.jpg").c_str(), int32_t(settings.size()), md.xmp_offset), 2);

    // A packet with the lens but without settings: lens yes, place no.
    const std::string lens_only = settings_xmp_packet(1, 0, params, lens);
    // The segment between Exif and XMP checks that the search steps over segments it has no use
    // for.
    jpeg = metatest::jpeg_of({{0xE1, exif}, {0xE0, Bytes(10, 0)}, {0xE1, xmp_segment(lens_only)}});
    md = read_meta(dir.write("l.jpg", jpeg), kMetadataJpeg, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_STREQ(md.lens, lens.c_str());
    EXPECT_EQ(md.xmp_length, 0);
    EXPECT_EQ(md.xmp_offset, 0);

    // A segment that claims more than the file holds drops the packet.
    jpeg = metatest::jpeg_of({{0xE1, exif}, {0xE1, xmp_segment(settings)}});
    // Cuts into the last segment, whose length field stays as it was. Neither the place nor the
    // lens may be taken from the part that is left.
    jpeg.resize(jpeg.size() - 200);
    md = read_meta(dir.write("t.jpg", jpeg), kMetadataJpeg, &rc);
    EXPECT_EQ(md.xmp_length, 0);
    EXPECT_EQ(md.lens[0], 0);
}

TEST(PhotoMetadataJpeg, IptcFromPhotoshopSegmentAndBlockReader) {
    metatest::ScratchDir dir;
    // Record version, keyword "sky" (built by our own writer), caption.
    const Bytes kw{'s', 'k', 'y'};
    // Twelve bytes of framing and the three of the keyword make 15, the length the reader has to
    // report below.
    Bytes iptc(kw.size() + 12);
    ASSERT_EQ(build_iptc_record(0, nullptr, 3, kw.data(), iptc.data()), 7);
    // The value returned above is not the length of the record, so the size is stated here.
    iptc.resize(15);
    const Bytes jpeg = metatest::jpeg_of(
        {{0xE1, metatest::exif_payload(small_exif_tiff(1))}, {0xED, app13_iptc(iptc)}});
    const std::string path = dir.write("i.jpg", jpeg);
    int rc = 0;
    const PhotoMetadata md = read_meta(path, kMetadataJpeg, &rc);
    ASSERT_EQ(rc, 1);
    ASSERT_EQ(md.iptc_length, 15);
    Bytes buf(15, 0);
    EXPECT_EQ(read_iptc_block(path.c_str(), md.iptc_length, md.iptc_offset, buf.data()), 15);
    // An equal buffer shows that the offset leads to the record itself, behind the segment's
    // identifier and the resource header.
    EXPECT_EQ(buf, iptc);

    // A second opinion where the tool is installed; the test stands without it.
    if (metatest::have_exiftool()) {
        const auto out = metatest::run_exiftool({"-T", "-IPTC:Keywords", path});
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(metatest::split_tabs(*out)[0], "sky");
    }

    // Not at a 0x1C, not inside the file, hostile numbers.
    EXPECT_EQ(read_iptc_block(path.c_str(), 4, md.iptc_offset + 1, buf.data()), -2);
    const int32_t size = int32_t(jpeg.size());
    // A range that ends exactly at the end of the file is refused like one that runs past it: the
    // result is 0.
    EXPECT_EQ(read_iptc_block(path.c_str(), 10, size - 10, buf.data()), 0); // ends at the end
    EXPECT_EQ(read_iptc_block(path.c_str(), 10, -5, buf.data()), 0);
    EXPECT_EQ(read_iptc_block(path.c_str(), -10, 5, buf.data()), 0);
    // Added as int32, these two would overflow to a negative number and could slip through a check
    // against the file size.
    EXPECT_EQ(read_iptc_block(path.c_str(), 0x7FFFFFFF, 0x7FFFFFF0, buf.data()), 0);
    EXPECT_EQ(read_iptc_block(dir.path("none").c_str(), 4, 0, buf.data()), -1);
    EXPECT_EQ(read_iptc_block(dir.write("empty", {}).c_str(), 4, 0, buf.data()), -1);
}

// First the single conversion, then the whole record. Below 1 the value goes into the denominator,
// which keeps precision for short times: 0.004 becomes 100/25000, where 0.4/100 would round to
// nothing.
TEST(MetadataToExifRecord, RationalsAndCopies) {
    const struct {
        float x;
        int32_t num, den;
    } cases[] = {
        {2.5f, 250, 100},       {0.004f, 100, 25000},    {1.0f / 250, 100, 25000}, {1.8f, 180, 100},
        {1.0f / 3, 100, 300},   {1.0f, 100, 100},        {1e30f, 2147483647, 100}, {1e-30f, 100, 2147483647},
        {INFINITY, 2147483647, 100},
    };
    for (const auto& c : cases) {
        int32_t n = -7, d = -7;
        // 1.8f lies a little under 1.8 and must still give 180, so the result is rounded and not
        // cut off. Values too large or too small for the fraction stop at 2147483647 on the side
        // that grows.
        EXPECT_EQ(float_to_rational(c.x, &n, &d), 1) << c.x;
        EXPECT_EQ(n, c.num) << c.x;
        EXPECT_EQ(d, c.den) << c.x;
    }
    // Zero, negative and NaN inputs have no fraction. The function returns 0 and leaves both
    // outputs alone, which the -7 makes visible.
    for (float x : {0.0f, -2.0f, NAN}) {
        int32_t n = -7, d = -7;
        EXPECT_EQ(float_to_rational(x, &n, &d), 0);
        EXPECT_EQ(n, -7);
        EXPECT_EQ(d, -7);
    }

    PhotoMetadata md;
    clear_photo_metadata(&md);
    md.exposure_time = 2.5f;
    md.iso = 640;
    md.flag = 2;
    md.orientation = 8;
    md.xmp_offset = 77;
    md.xmp_length = 99;
    std::strcpy(md.model, "M");
    std::strcpy(md.capture_time, "2020:01:02 03:04:05");
    std::strcpy(md.lens, "L");
    md.latitude_ref = 'N';
    md.latitude[0] = 12;
    // Index 5 is the denominator of the seconds, the last of the six numbers, so the copy has to
    // cover the full array.
    md.gps_time[5] = 9;
    std::strcpy(md.gps_date, "2020:01:02");
    ExifRecord exif;
    GpsRecord gps;
    // Zeroes the record before the two marks are set, so that fields outside the conversion have a
    // known content.
    std::memset(&exif, 0, sizeof exif);
    std::memset(&gps, 0, sizeof gps);
    exif.words[ExifRecord::kFNumberNum] = 0x5A5A; // f-number 0: left as it was
    exif.words[7] = 0x1234;                       // never written
    // 250 equals the numerator of the exposure time, 2.5 * 100. The f-number is still 0 from the
    // clearing, so its old words must survive.
    EXPECT_EQ(metadata_to_exif_record(&md, &exif, &gps), 250);
    EXPECT_EQ(exif.words[ExifRecord::kExposureDen], 100);
    EXPECT_EQ(exif.words[ExifRecord::kFNumberNum], 0x5A5A);
    EXPECT_EQ(exif.words[7], 0x1234);
    EXPECT_EQ(exif.words[ExifRecord::kIso], 640);
    EXPECT_EQ(exif.words[ExifRecord::kFlag], 2);
    EXPECT_EQ(exif.words[ExifRecord::kOrientation], 8);
    EXPECT_EQ(exif.words[ExifRecord::kXmpOffset], 77);
    EXPECT_EQ(exif.words[ExifRecord::kXmpLength], 99);
    EXPECT_STREQ(exif.model(), "M");
    EXPECT_STREQ(exif.capture_time(), "2020:01:02 03:04:05");
    EXPECT_STREQ(exif.lens(), "L");
    EXPECT_EQ(gps.latitude_ref, 'N');
    EXPECT_EQ(gps.words[GpsRecord::kLatitude], 12);
    EXPECT_EQ(gps.words[GpsRecord::kTime + 5], 9);
    EXPECT_STREQ(gps.date, "2020:01:02");
}

// Each block builds one kind of damage and states the code and the fields that must come out of
// it. A broken branch doesn't spoil the rest: where IFD0 itself can be read, its orientation is
// kept.
TEST(PhotoMetadataHostile, BrokenStructuresGiveCodes) {
    metatest::ScratchDir dir;
    int rc = 0;
    // IFD0 past the end of the file.
    {
        TiffComposer c(false);
        c.set_first_ifd(0x7FFFFFF0);
        read_meta(dir.write("far.tif", c.bytes), kMetadataTiff, &rc);
        EXPECT_EQ(rc, -3);
    }
    // Huge entry count: IFD0 runs past the end; what fits is still read.
    {
        TiffComposer c(false);
        const uint32_t ifd = c.add_ifd({c.short_entry(0x0112, 3)});
        c.set_first_ifd(ifd);
        // The two bytes make the count 0xFEFF, or 65279 entries, where the file holds one.
        c.bytes[ifd] = 0xFF;
        c.bytes[ifd + 1] = 0xFE;
        const PhotoMetadata md = read_meta(dir.write("count.tif", c.bytes), kMetadataTiff, &rc);
        EXPECT_EQ(rc, -3);
        EXPECT_EQ(md.orientation, 3);
    }
    // A chain that loops back: IFD0 -> IFD0 must not be read again as the
    // thumbnail's IFD.
    {
        TiffComposer c(true);
        const uint32_t ifd = c.add_ifd({c.short_entry(0x0112, 2), c.long_entry(0x0201, 50), c.long_entry(0x0202, 60)});
        c.set_first_ifd(ifd);
        // Turns the link behind the three entries back to the directory itself. Read a second time
        // as the thumbnail's directory, it would yield 50 and 60.
        c.patch32(c.next_link_of(ifd, 3), ifd);
        const PhotoMetadata md = read_meta(dir.write("loop.tif", c.bytes), kMetadataTiff, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(md.thumbnail_offset, 0);
        EXPECT_EQ(md.orientation, 2);
    }
    // Sub-IFDs and data offsets outside the file are skipped.
    {
        TiffComposer c(false);
        // The model text of 40 bytes at 0xFFFFFFF0 would end at 0x18 in 32-bit arithmetic, which
        // looks like a place inside the file. The bounds have to be checked without that wrap.
        c.set_first_ifd(c.add_ifd({c.entry(0x0110, 2, 40, 0xFFFFFFF0), c.short_entry(0x0112, 4),
                                   // Photoshop resources far longer than the file
                                   c.entry(0x8649, 4, 0x7FFFFFFF, 8), c.long_entry(0x8769, 0xFFFFFF00),
                                   c.long_entry(0x8825, 0x7FFFFFFF)}));
        const PhotoMetadata md = read_meta(dir.write("outside.tif", c.bytes), kMetadataTiff, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(md.orientation, 4);
        EXPECT_EQ(md.model[0], 0);
    }
    // APEX values far outside float range: infinity, clamped in the record.
    {
        TiffComposer c(false);
        // The time would be 2^2000 s and the aperture 2^1500, both beyond a float. The infinity
        // must not reach the integer record, where the numerator stops at 2147483647.
        const uint32_t exif = c.add_ifd({c.rationals_entry(0x9201, {{-2000, 1}}, 10), c.rational_entry(0x9202, 3000, 1)});
        c.set_first_ifd(c.add_ifd({c.long_entry(0x8769, exif)}));
        const PhotoMetadata md = read_meta(dir.write("apex.tif", c.bytes), kMetadataTiff, &rc);
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(std::isinf(md.exposure_time));
        EXPECT_TRUE(std::isinf(md.f_number));
        ExifRecord exif_rec{};
        GpsRecord gps{};
        metadata_to_exif_record(&md, &exif_rec, &gps);
        EXPECT_EQ(exif_rec.words[ExifRecord::kExposureNum], 2147483647);
        EXPECT_EQ(exif_rec.words[ExifRecord::kExposureDen], 100);
    }
    // Headers.
    {
        Bytes b{'I', 'M', 42, 0, 8, 0, 0, 0};
        read_meta(dir.write("bom.tif", b), kMetadataTiff, &rc);
        EXPECT_EQ(rc, -2);
        b = {'I', 'I', 43, 0, 8, 0, 0, 0};
        read_meta(dir.write("magic.tif", b), kMetadataTiff, &rc);
        EXPECT_EQ(rc, -3);
        read_meta(dir.write("tiny.tif", {'I'}), kMetadataTiff, &rc);
        EXPECT_EQ(rc, -3);
    }
    // PSD: wrong signature, two channels, grey mode, no resources, a
    // resource length running past the section.
    {
        // A valid header (3 channels, 8 bits, RGB) followed by one resource that claims 0x7F000000
        // bytes in a section of 12. The variants below change single bytes: 13 is the channel
        // count, 25 the colour mode and 33 the length of the section.
        Bytes psd{'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 4, 0, 8, 0, 3,
                  0, 0, 0, 0,                       // colour-mode data
                  0, 0, 0, 12,                      // resources
                  '8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0x7F, 0, 0, 0};
        read_meta(dir.write("p.psd", psd), kMetadataPsd, &rc);
        EXPECT_EQ(rc, -1);
        Bytes p2 = psd;
        p2[13] = 2;
        read_meta(dir.write("p2.psd", p2), kMetadataPsd, &rc);
        EXPECT_EQ(rc, -3);
        p2 = psd;
        p2[25] = 1;
        read_meta(dir.write("p3.psd", p2), kMetadataPsd, &rc);
        EXPECT_EQ(rc, -3);
        p2 = psd;
        p2[33] = 0;
        read_meta(dir.write("p4.psd", p2), kMetadataPsd, &rc);
        // An empty resource section gives the same code as one without usable Exif data; neither
        // counts as a malformed header, which gives -3 above.
        EXPECT_EQ(rc, -1);
        p2 = psd;
        p2[0] = 'X';
        read_meta(dir.write("p5.psd", p2), kMetadataPsd, &rc);
        EXPECT_EQ(rc, -2);
    }
}

// Every truncation and many bit flips of real and built files: a code from the
// documented set, never a crash (the sanitizer build checks the reads).
TEST(PhotoMetadataHostile, TruncatedAndBitFlippedCopies) {
    metatest::ScratchDir dir;
    // The kind stays with the fixture, so a copy whose signature was damaged still goes to the
    // reader it was meant for.
    struct Fixture {
        Bytes bytes;
        int kind;
    };
    std::vector<Fixture> fixtures;
    fixtures.push_back({photo_tiff(false), kMetadataTiff});
    fixtures.push_back({photo_tiff(true), kMetadataTiff});
    {
        MethodParams params;
        default_method_params(1, &params);
        const Bytes kw{'a'};
        Bytes iptc(13);
        build_iptc_record(0, nullptr, 1, kw.data(), iptc.data());
        // Puts Exif, XMP settings and IPTC into one JPEG, so that cuts and flips reach the three
        // walks in a single file.
        fixtures.push_back({metatest::jpeg_of({{0xE1, metatest::exif_payload(photo_tiff(false))},
                                               {0xE1, xmp_segment(settings_xmp_packet(1, 1, params, "lens"))},
                                               {0xED, app13_iptc(iptc)}}),
                            kMetadataJpeg});
    }
    // The real files are optional: without the test data the loops run on the built fixtures
    // alone.
    if (auto sony = tvkit::testdata_file("brackets/sony-rx100m6-autobracket/DSC08196.JPG")) {
        Bytes b = metatest::read_file(*sony);
        b.resize(std::min<size_t>(b.size(), 40000)); // the metadata lies in front
        fixtures.push_back({b, kMetadataJpeg});
    }
    if (auto psd = tvkit::testdata_file("psd/shadows.psd")) {
        Bytes b = metatest::read_file(*psd);
        b.resize(std::min<size_t>(b.size(), 23000));
        fixtures.push_back({b, kMetadataPsd});
    }
    const std::string path = dir.path("h").string();
    // A fixed seed makes the flips the same in each run, so a failure can be repeated.
    metatest::Lcg rng{42};
    const MetaData meta;
    // Writes the bytes to a file, reads them, converts the result and hands the same bytes to the
    // in-memory reader. The conversion runs after failed reads too, so the reader has to leave
    // usable fields behind with each code.
    auto check = [&](const Bytes& b, int kind) {
        // A new file each time: truncating a written file makes some file
        // systems flush it to disk first, which costs seconds over this loop.
        std::remove(path.c_str());
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // Inside a lambda a fatal check leaves just the lambda, and the loops go on with the next
        // copy.
        ASSERT_NE(f, nullptr);
        // An empty vector may have a null data pointer, which must not go to fwrite.
        if (!b.empty())
            std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        // Has no initial value here, so the conversion below relies on the reader having cleared
        // the block.
        PhotoMetadata md;
        const int rc = read_photo_metadata(path.c_str(), kind, &md);
        EXPECT_TRUE(rc == 1 || rc == -1 || rc == -2 || rc == -3 || rc == -10) << rc;
        ExifRecord exif{};
        GpsRecord gps{};
        metadata_to_exif_record(&md, &exif, &gps);
        const std::vector<uint8_t> rec = meta.getMetaData(b);
        // The record has its full 240 bytes however damaged the input is, down to an empty one.
        EXPECT_EQ(rec.size(), 240u);
    };
    for (const Fixture& fx : fixtures) {
        // Spreads about 300 cuts over the file: at 40000 bytes the step is 133. The lower bound of
        // 1 keeps the loop moving for files under 300 bytes.
        const size_t step = std::max<size_t>(1, fx.bytes.size() / 300);
        for (size_t n = 0; n < fx.bytes.size(); n += step)
            check(Bytes(fx.bytes.begin(), fx.bytes.begin() + long(n)), fx.kind);
        // Flips fall into the first 2000 bytes at most, where headers and directories lie; in the
        // image data they would rarely touch a path of the reader.
        const size_t head = std::min<size_t>(fx.bytes.size(), 2000);
        for (int i = 0; i < 300; ++i) {
            // Starts from the intact bytes each round, so damage doesn't pile up and a copy
            // differs from its fixture by at most four bits.
            Bytes b = fx.bytes;
            for (int k = 0; k < 4; ++k)
                b[rng.next() % head] ^= uint8_t(1u << (rng.next() % 8));
            check(b, fx.kind);
        }
    }
}

} // namespace
