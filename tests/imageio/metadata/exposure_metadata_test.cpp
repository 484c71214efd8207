// Relative exposures from ExifRecords (worked-out values, fallbacks, real
// brackets that vary ISO as well as time) and the in-memory Exif reader.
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

namespace {

// Makes a record as raw bytes, the form getEV and scanExif take. The defaults f/8 and ISO 100
// equal the fallbacks of getEV, so a test can leave a field out and expect the same result.
Bytes rec(int32_t en, int32_t ed, int32_t fn = 8, int32_t fd = 1, int32_t iso = 100, int32_t ev1000 = 0,
          int32_t flag = 0) {
    ExifRecord r{};
    r.words[ExifRecord::kExposureNum] = en;
    r.words[ExifRecord::kExposureDen] = ed;
    r.words[ExifRecord::kFNumberNum] = fn;
    r.words[ExifRecord::kFNumberDen] = fd;
    r.words[ExifRecord::kIso] = iso;
    r.words[ExifRecord::kExposureValueX1000] = ev1000;
    r.words[ExifRecord::kFlag] = flag;
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

TEST(MetaDataEV, WorkedValuesAndFallbacks) {
    const MetaData m;
    EXPECT_TRUE(m.getEV({}).empty());

    // 1/400, 1/100, 1/25 at f/8 ISO 100: 1 : 4 : 16.
    const std::vector<float> ev = m.getEV({rec(1, 400), rec(1, 100), rec(1, 25)});
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_FLOAT_EQ(ev[1] / ev[0], 4.0f);
    EXPECT_FLOAT_EQ(ev[2] / ev[0], 16.0f);
    // The exact single-precision expression: ((t x 20.64516) x S) / (N x N).
    const float t = 1.0f / 100.0f;
    // Compared for exact equality, so the order of the float operations matters: regrouping the
    // product could change the last bit. By hand: 0.01 x 20.64516 x 100 / 64 = 0.32258.
    EXPECT_EQ(ev[1], ((t * 20.64516f) * 100.0f) / (8.0f * 8.0f));
    EXPECT_NEAR(ev[1], 0.32258f, 1e-5f);

    // 0/0 and 5/0 are different cases. With both words zero the stored exposure value is used,
    // while a time with only its denominator zero gives 0. Missing f-number or ISO is replaced, so
    // those rows must equal ev[1] exactly.
    const std::vector<float> fb = m.getEV({
        rec(0, 0, 8, 1, 100, 2000),  // no time: 2^(2000 / 1000)
        rec(0, 0, 8, 1, 100, -1000), // 2^-1
        rec(5, 0),                   // a time with denominator 0
        rec(1, 100, 0, 0),           // no f-number: f/8
        rec(1, 100, 8, 1, 0),        // no ISO: 100
        rec(1, 100, 56, 10, 400),
        rec(1, 100, 8, 0, 100),      // f-number denominator 0: f/8
    });
    EXPECT_EQ(fb[0], 4.0f);
    EXPECT_EQ(fb[1], 0.5f);
    EXPECT_EQ(fb[2], 0.0f);
    EXPECT_EQ(fb[3], ev[1]);
    EXPECT_EQ(fb[4], ev[1]);
    EXPECT_EQ(fb[5], ((t * 20.64516f) * 400.0f) / (5.6f * 5.6f));
    EXPECT_EQ(fb[6], ev[1]);

    // A record shorter than 240 bytes reads as zeros beyond its end.
    Bytes shortrec = rec(1, 100);
    // Eight bytes keep just the two exposure time words. F-number and ISO then read as zero and
    // fall back to f/8 and ISO 100, which gives ev[1] again.
    shortrec.resize(8);
    EXPECT_EQ(m.getEV({shortrec})[0], ev[1]);
    EXPECT_EQ(m.getEV({Bytes{}})[0], 1.0f); // 0/0 and word 4 = 0: 2^0
}

TEST(MetaDataEV, ScanExifAndExposureValue) {
    const MetaData m;
    // 1 means a usable exposure time, and a zero in either half makes it 0. A flag of 2 is
    // returned as 2 even though the time is valid.
    EXPECT_EQ(m.scanExif(rec(1, 100)), 1);
    EXPECT_EQ(m.scanExif(rec(0, 1)), 0);
    EXPECT_EQ(m.scanExif(rec(1, 0)), 0);
    EXPECT_EQ(m.scanExif(rec(1, 100, 8, 1, 100, 0, 2)), 2);
    EXPECT_EQ(m.scanExif(Bytes{}), 0);
    // The typed form reads a record as the bytes form reads its bytes.
    for (const Bytes& b : {rec(1, 100), rec(0, 1), rec(1, 0), rec(1, 100, 8, 1, 100, 0, 2)}) {
        ExifRecord typed{};
        std::memcpy(&typed, b.data(), std::min(b.size(), sizeof typed));
        EXPECT_EQ(m.scanExif(typed), m.scanExif(b));
    }

    ExifRecord r{};
    // The temporary vector lives until the end of this statement, so copying from its data is fine
    // here, but a pointer to it must not be kept.
    std::memcpy(&r, rec(1, 100, 4, 1, 200).data(), sizeof r);
    float v = -1.0f;
    EXPECT_EQ(exposure_value(&r, &v), 1);
    // 0.01 x 200 / 16 = 0.125. This is time x ISO / N squared without the 20.64516 that getEV
    // multiplies in, so results of the two can't be mixed.
    EXPECT_FLOAT_EQ(v, 0.01f * 200.0f / 16.0f);
    // Without ISO the f-number is dropped too: the result is 0.01, not 0.01 / 16. getEV treats the
    // same gap differently and assumes ISO 100.
    r.words[ExifRecord::kIso] = 0; // no ISO: time alone
    EXPECT_EQ(exposure_value(&r, &v), 1);
    EXPECT_FLOAT_EQ(v, 0.01f);
    r.words[ExifRecord::kExposureDen] = 0;
    EXPECT_EQ(exposure_value(&r, &v), 0);
    // v held 0.01 from the call before, so this shows that a failing call also sets the output.
    EXPECT_EQ(v, 0.0f);
}

// The phone bracket changed ISO as well as time: the relative exposures must
// follow time x ISO (f/2.2 throughout), 40 : 20 : 8 : 3.2 : 2.
TEST(MetaDataEV, PhoneBracketFollowsTimeTimesIso) {
    const char* files[] = {"20240401_175701.JPG", "20240401_175712.JPG", "20240401_175720.JPG",
                           "20240401_175728.JPG", "20240401_175738.JPG"};
    const double expected[] = {40, 20, 8, 3.2, 2};
    std::vector<Bytes> records;
    for (const char* f : files) {
        TV_REQUIRE_TESTDATA(path, std::string("brackets/phone-building1/") + f);
        PhotoMetadata md;
        ASSERT_EQ(read_photo_metadata(path.c_str(), kMetadataJpeg, &md), 1) << f;
        ExifRecord r{};
        GpsRecord g{};
        metadata_to_exif_record(&md, &r, &g);
        EXPECT_EQ(MetaData().scanExif(Bytes(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r + 1))), 1);
        records.emplace_back(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r + 1));
    }
    const std::vector<float> ev = MetaData().getEV(records);
    // Dividing by the last shot cancels the constant factor and the shared aperture, leaving 20 :
    // 10 : 4 : 1.6 : 1. The allowed error grows with the expected value, so bright and dark shots
    // are held to the same relative accuracy.
    for (size_t i = 0; i < ev.size(); ++i)
        EXPECT_NEAR(ev[i] / ev[4], expected[i] / expected[4], 1e-4 * expected[i]) << files[i];
}

TEST(MetaDataEV, SonyBracketOrdersByTimeTimesIso) {
    const struct {
        const char* file;
        // ISO times exposure time: 6400 at 1/20 s is 320. The aperture is left out, so the ratios
        // hold only because the shots share one f-number. File order is not brightness order: the
        // last shot is 2.5 times the first, the fourth about 0.42 times.
        double t_iso;
    } cases[] = {{"DSC08196.JPG", 6400.0 / 20}, {"DSC08197.JPG", 6400.0 / 30}, {"DSC08198.JPG", 6400.0 / 13},
                 {"DSC08199.JPG", 4000.0 / 30}, {"DSC08200.JPG", 6400.0 / 8}};
    std::vector<Bytes> records;
    for (const auto& c : cases) {
        TV_REQUIRE_TESTDATA(path, std::string("brackets/sony-rx100m6-autobracket/") + c.file);
        PhotoMetadata md;
        ASSERT_EQ(read_photo_metadata(path.c_str(), kMetadataJpeg, &md), 1);
        ExifRecord r{};
        GpsRecord g{};
        metadata_to_exif_record(&md, &r, &g);
        records.emplace_back(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r + 1));
    }
    const std::vector<float> ev = MetaData().getEV(records);
    for (size_t i = 0; i < ev.size(); ++i)
        EXPECT_NEAR(ev[i] / ev[0], cases[i].t_iso / cases[0].t_iso, 1e-4 * cases[i].t_iso / cases[0].t_iso);
}

ExifRecord record_of(const Bytes& b) {
    // A wrong size is reported but doesn't stop the test, since a function returning a value can't
    // use ASSERT. The min below then keeps the copy inside both buffers.
    EXPECT_EQ(b.size(), sizeof(ExifRecord));
    ExifRecord r{};
    std::memcpy(&r, b.data(), std::min(b.size(), sizeof r));
    return r;
}

// The in-memory reader against exiftool's values for a real photo and against
// the file reader for the same bytes.
TEST(MetaDataReader, RealPhotoBytes) {
    TV_REQUIRE_TESTDATA(path, "brackets/sony-rx100m6-autobracket/DSC08198.JPG");
    const Bytes bytes = metatest::read_file(path);
    const ExifRecord r = record_of(MetaData().getMetaData(bytes));
    // Exact comparison works because equal fractions round to the same double, so 1/13 and 10/130
    // would both pass.
    EXPECT_EQ(double(r.words[0]) / r.words[1], 1.0 / 13);
    EXPECT_EQ(double(r.words[2]) / r.words[3], 3.2);
    EXPECT_EQ(r.words[ExifRecord::kIso], 6400);
    EXPECT_EQ(r.words[ExifRecord::kFocalLength35mm], 30);
    EXPECT_EQ(r.words[ExifRecord::kFlag], 0);
    EXPECT_STREQ(r.model(), "DSC-RX100M6");
    EXPECT_STREQ(r.capture_time(), "2019:02:09 00:31:50");
    PhotoMetadata md;
    ASSERT_EQ(read_photo_metadata(path.c_str(), kMetadataJpeg, &md), 1);
    // Both readers must give the thumbnail's position from the start of the file, not from the
    // TIFF header inside it.
    EXPECT_EQ(r.words[ExifRecord::kThumbnailOffset], md.thumbnail_offset);
    EXPECT_EQ(r.words[ExifRecord::kThumbnailLength], md.thumbnail_length);
}

TEST(MetaDataReader, BuiltStructuresAndFallbacks) {
    const MetaData m;
    for (bool be : {false, true}) {
        metatest::TiffComposer c(be);
        // Only the logarithmic tags are present, so time and f-number have to be derived: 2^-(-1)
        // = 2 s and 2^(5/2) = 5.657. The sub-IFDs are added before IFD0 because its entries and
        // link need their offsets.
        const uint32_t exif = c.add_ifd({c.rationals_entry(0x9201, {{-1, 1}}, 10), // 2 s
                                         c.rational_entry(0x9202, 5, 1),             // f/5.66
                                         c.short_entry(0x8827, 250), c.ascii_entry(0x9003, "2001:02:03 04:05:06")});
        const uint32_t ifd1 = c.add_ifd({c.long_entry(0x0201, 300), c.long_entry(0x0202, 40)});
        c.set_first_ifd(c.add_ifd({c.ascii_entry(0x0110, "Cam"), c.long_entry(0x8769, exif)}, ifd1));
        const ExifRecord r = record_of(m.getMetaData(c.bytes));
        EXPECT_EQ(r.words[0], 2);
        EXPECT_EQ(r.words[1], 1);
        // 565.7 hundredths lose their fraction and don't round up to 566.
        EXPECT_EQ(r.words[2], 565); // 2^2.5 = 5.657 by the record's float rule
        EXPECT_EQ(r.words[3], 100);
        EXPECT_EQ(r.words[ExifRecord::kIso], 250);
        EXPECT_EQ(r.words[ExifRecord::kThumbnailOffset], 300);
        EXPECT_EQ(r.words[ExifRecord::kThumbnailLength], 40);
        EXPECT_STREQ(r.model(), "Cam");
        EXPECT_STREQ(r.capture_time(), "2001:02:03 04:05:06");

        // Wrapped in an APP1 segment: the thumbnail offset becomes absolute.
        const Bytes jpeg = metatest::jpeg_of({{0xE1, metatest::exif_payload(c.bytes)}});
        const ExifRecord j = record_of(m.getMetaData(jpeg));
        // The TIFF header starts at byte 12 of the JPEG: 2 for the start marker, 2 for the APP1
        // marker, 2 for the segment length and 6 for the Exif signature.
        EXPECT_EQ(j.words[ExifRecord::kThumbnailOffset], 300 + 12);
        EXPECT_EQ(j.words[ExifRecord::kIso], 250);
    }

    // A short shutter time becomes 1 over its rounded reciprocal.
    metatest::TiffComposer c(false);
    // A shutter value of 6 means 2^-6 s, stored as 1 over 64.
    const uint32_t exif = c.add_ifd({c.rationals_entry(0x9201, {{6, 1}}, 10)});
    c.set_first_ifd(c.add_ifd({c.long_entry(0x8769, exif)}));
    const ExifRecord r = record_of(m.getMetaData(c.bytes));
    EXPECT_EQ(r.words[0], 1);
    EXPECT_EQ(r.words[1], 64);

    EXPECT_FALSE(m.getMatchingAndCompatibleLensesForFile("a", "b").has_value());
}

TEST(MetaDataReader, HostileBytesReadNothingOutside) {
    const MetaData m;
    const ExifRecord zero{};
    // Unreadable input gives a full 240-byte record of zeros, not an empty result, so callers can
    // copy it without checking the length.
    auto is_zero = [&](const Bytes& b) { return b.size() == 240 && std::memcmp(b.data(), &zero, 240) == 0; };
    EXPECT_TRUE(is_zero(m.getMetaData({})));
    EXPECT_TRUE(is_zero(m.getMetaData({0xE1})));
    // A valid little-endian header whose IFD offset is 0x7FFFFFF0. Adding 16 or more to it
    // overflows a signed 32-bit number, so a bounds check done in that type would go wrong.
    EXPECT_TRUE(is_zero(m.getMetaData({'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0x7F})));

    // A loop IFD0 -> IFD1 -> IFD1 ends; offsets of data past the end are not
    // read; a huge entry count is not walked.
    metatest::TiffComposer c(true);
    // 0xFFFFFFF8 + 8 wraps to 0 in 32 bits, so an end offset computed that way would look as if it
    // were inside the data.
    const uint32_t ifd1 = c.add_ifd({c.entry(0x0110, 2, 64, 0xFFFFFF00), c.entry(0x829A, 5, 1, 0xFFFFFFF8)});
    c.patch32(c.next_link_of(ifd1, 2), ifd1);
    c.set_first_ifd(c.add_ifd({c.short_entry(0x8827, 100)}, ifd1));
    c.bytes.resize(c.bytes.size() + 16, 0);
    ExifRecord r = record_of(m.getMetaData(c.bytes));
    EXPECT_EQ(r.words[ExifRecord::kIso], 100);
    EXPECT_EQ(r.model()[0], 0);
    EXPECT_EQ(r.words[0], 0);
    // The structure is big-endian, so this is the high byte of IFD1's entry count: 2 becomes
    // 0xFF02, or 65282 entries. The ISO from IFD0 must still come through.
    c.bytes[ifd1] = 0xFF;
    r = record_of(m.getMetaData(c.bytes));
    EXPECT_EQ(r.words[ExifRecord::kIso], 100);

    // Every truncation of a built structure.
    metatest::TiffComposer full(false);
    const uint32_t exif = full.add_ifd({full.rational_entry(0x829A, 1, 8), full.rational_entry(0x829D, 4, 1),
                                        full.ascii_entry(0x9003, "2001:02:03 04:05:06")});
    full.set_first_ifd(full.add_ifd({full.ascii_entry(0x0110, "A long camera model name"),
                                     full.long_entry(0x8769, exif)}));
    // The range includes both the empty input and the complete structure.
    for (size_t n = 0; n <= full.bytes.size(); ++n) {
        // Each cut is its own vector of n bytes, so a read past the cut leaves the vector instead
        // of finding the rest of full.bytes. What was read depends on n, so only the record size
        // is checked.
        const Bytes cut(full.bytes.begin(), full.bytes.begin() + long(n));
        EXPECT_EQ(m.getMetaData(cut).size(), 240u);
    }
}

} // namespace
