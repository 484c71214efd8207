// RAW identification: the pure mapping from an identification result to
// RawInfo, the two real camera files (values checked against exiftool's
// reading of the same files), and damaged files.
#include "imageio/imageio.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/testdata.h"

using namespace tv;

namespace fs = std::filesystem;

namespace {

// Fixes the local time zone for the capture-time text; restores it after.
class UtcZone {
public:
    UtcZone()
    {
        const char* tz = std::getenv("TZ");
        had_ = tz != nullptr;
        if (had_)
            old_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcZone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

RawIdentification base_id()
{
    RawIdentification id;
    id.is_raw = true;
    id.width = 3000;
    id.height = 2000;
    std::strcpy(id.make, "Canon");
    std::strcpy(id.model, "EOS 30D");
    return id;
}

RawInfo map(const RawIdentification& id, RawColorInfo* color = nullptr)
{
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(raw_info_from_identification(id, color, &info), 16);
    return info;
}

// The identification of a file whose content is `content`.
RawIdentification of_content(RawIdentification id, RawContent content)
{
    id.content = content;
    return id;
}

struct SizeCase {
    const char* name;
    int32_t width, height, fuji, flip;
    double aspect;
    RawContent content;
    int32_t last_orientation_flip;
    int32_t w0, w1, flip_out;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class RawInfoSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RawInfoSizes, DeliveredSizeAndFlip)
{
    const SizeCase& c = GetParam();
    RawIdentification id = base_id();
    id.width = c.width;
    id.height = c.height;
    id.fuji_width = c.fuji;
    id.flip = c.flip;
    id.pixel_aspect = c.aspect;
    id.last_orientation_flip = c.last_orientation_flip;
    id.content = c.content;
    const RawInfo info = map(id);
    EXPECT_EQ(info.words[RawInfo::kWidth], c.w0);
    EXPECT_EQ(info.words[RawInfo::kHeight], c.w1);
    EXPECT_EQ(info.words[RawInfo::kFlip], c.flip_out);
    EXPECT_EQ(info.words[RawInfo::kSensorWidth], c.width);
    EXPECT_EQ(info.words[RawInfo::kSensorHeight], c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RawInfoSizes,
    ::testing::Values(
        SizeCase{"plain", 3000, 2000, 0, 0, 1.0, RawContent::Other, -1, 3000, 2000, 0},
        // trunc(1440 x sqrt 2) = 2036, trunc(720 x sqrt 2) = 1018
        SizeCase{"fuji_rotated", 1441, 2160, 1441, 0, 1.0, RawContent::Other, -1, 2036, 1018, 0},
        SizeCase{"angle_90", 3000, 2000, 0, 90, 1.0, RawContent::Other, -1, 2000, 3000, 6},
        SizeCase{"angle_270", 3000, 2000, 0, 270, 1.0, RawContent::Other, -1, 2000, 3000, 5},
        SizeCase{"angle_180", 3000, 2000, 0, 180, 1.0, RawContent::Other, -1, 3000, 2000, 3},
        SizeCase{"code_6", 3000, 2000, 0, 6, 1.0, RawContent::Other, -1, 2000, 3000, 6},
        SizeCase{"code_3", 3000, 2000, 0, 3, 1.0, RawContent::Other, -1, 3000, 2000, 3},
        // Aspect 0.5 doubles word 1 from the unrotated height, after the swap.
        SizeCase{"aspect_half_swapped", 3000, 2000, 0, 6, 0.5, RawContent::Other, -1, 2000, 4000, 6},
        SizeCase{"aspect_two", 1000, 2000, 0, 0, 2.0, RawContent::Other, -1, 2000, 2000, 0},
        // A CR3 (by its content) takes the last Orientation's code when above 4.
        SizeCase{"cr3_orientation", 3000, 2000, 0, 0, 1.0, RawContent::Cr3, 5, 2000, 3000, 5},
        SizeCase{"cr3_low_orientation", 3000, 2000, 0, 0, 1.0, RawContent::Cr3, 3, 3000, 2000, 0},
        SizeCase{"not_cr3", 3000, 2000, 0, 0, 1.0, RawContent::Other, 5, 3000, 2000, 0},
        SizeCase{"dng_not_cr3", 3000, 2000, 0, 0, 1.0, RawContent::Dng, 6, 3000, 2000, 0}));

TEST(RawInfoMapping, KodakYCbCrRoundsToEven)
{
    RawIdentification id = base_id();
    id.width = 1001;
    id.height = 667;
    id.kodak_ycbcr = true;
    const RawInfo info = map(id);
    EXPECT_EQ(info.words[RawInfo::kSensorWidth], 1002);
    EXPECT_EQ(info.words[RawInfo::kSensorHeight], 668);
    EXPECT_EQ(info.words[RawInfo::kWidth], 1002);
}

TEST(RawInfoMapping, ColorMatrixClass)
{
    struct Case {
        const char* make;
        const char* model;
        bool flag;
        int32_t expected;
    } cases[] = {
        {"Canon", "EOS-1D Mark III", false, 45}, {"Canon", "EOS-1Ds", true, 45},
        {"Canon", "EOS 1D Mark III", true, 1},   {"Phase One", "P 45+", false, 45},
        {"Phase One", "P40", false, 0},          {"canon", "EOS-1D", false, 0},
    };
    for (const Case& c : cases) {
        RawIdentification id = base_id();
        std::strcpy(id.make, c.make);
        std::strcpy(id.model, c.model);
        id.has_color_matrix = c.flag;
        EXPECT_EQ(map(id).words[RawInfo::kColorMatrixClass], c.expected) << c.make << " " << c.model;
    }
}

TEST(RawInfoMapping, DevelopmentHintAndLinearRawDng)
{
    RawIdentification id = base_id();
    id.tiff_compress = 7;
    id.tiff_bps = 14;
    id.tiff_samples = 1;
    EXPECT_EQ(map(of_content(id, RawContent::Dng)).words[RawInfo::kDevelopmentHint], (7 << 16) | (14 << 8) | 1);
    id.tiff_dirs = {{256, 171, 2}, {3000, 2000, 34892}};
    EXPECT_EQ(map(of_content(id, RawContent::Dng)).words[RawInfo::kDevelopmentHint], 0);
    // Another maker's TIFF structure with such a directory is no DNG.
    EXPECT_EQ(map(of_content(id, RawContent::Other)).words[RawInfo::kDevelopmentHint], (7 << 16) | (14 << 8) | 1);
    id.tiff_dirs = {{1500, 1000, 34892}}; // a LinearRaw preview of another size
    EXPECT_EQ(map(of_content(id, RawContent::Dng)).words[RawInfo::kDevelopmentHint], (7 << 16) | (14 << 8) | 1);
}

TEST(RawInfoMapping, ShootingDataTextsAndCut)
{
    UtcZone utc;
    RawIdentification id = base_id();
    id.shutter = 1.f / 400.f;
    id.aperture = 5.6f;
    id.iso_speed = 640.7f;
    id.focal_len = 22.f;
    id.focal_35mm = 35;
    id.focal_plane_x_res = 3959.322f;
    id.focal_plane_unit = 2;
    id.thumb_offset = (int64_t(1) << 32) + 1234;
    id.thumb_length = 999;
    id.timestamp = 1248181400; // 2009-07-21 13:03:20 UTC
    std::strcpy(id.lens, "EF-S 18-55mm");
    std::memset(id.model, 'M', 63);
    id.model[63] = 0;
    const RawInfo info = map(id);
    EXPECT_EQ(info.words[RawInfo::kExposureTime], 249); // float(1/400) x 1e5 = 249.99999, truncated
    EXPECT_EQ(info.words[RawInfo::kFNumber], int32_t(double(5.6f) * 100000.0));
    EXPECT_EQ(info.words[RawInfo::kIso], 640);
    EXPECT_EQ(info.words[RawInfo::kFocalLength], 2200000);
    EXPECT_EQ(info.words[RawInfo::kFocalLength35mm], 35);
    EXPECT_EQ(info.words[RawInfo::kFocalPlaneXRes], int32_t(double(3959.322f) * 100000.0));
    EXPECT_EQ(info.words[RawInfo::kFocalPlaneResUnit], 2);
    EXPECT_EQ(info.words[RawInfo::kThumbnailOffset], 1234);
    EXPECT_EQ(info.words[RawInfo::kThumbnailLength], 999);
    EXPECT_EQ(info.words[RawInfo::kConstant32], 32);
    EXPECT_EQ(std::string(info.capture_time()), "2009:07:21 13:03:20");
    EXPECT_EQ(std::string(info.lens()), "EF-S 18-55mm");
    const std::string mm = info.make_model();
    EXPECT_EQ(mm.size(), 63u);
    EXPECT_EQ(mm.substr(0, 6), "Canon ");
    EXPECT_EQ(info.make_model()[63], 0);

    id.timestamp = 0;
    EXPECT_EQ(std::string(map(id).capture_time()), "1970:01:01 00:00:00");
}

TEST(RawInfoMapping, ColorRecords)
{
    struct Case {
        float index;
        float m00, white2;
    } cases[] = {{0.f, 0.412453f, 1.08896f}, {-3.f, 0.412453f, 1.08896f}, {0.9f, 0.412453f, 1.08896f},
                 {1.f, 0.5767f, 1.08896f},   {2.5f, 0.797675f, 0.8251f},  {7.f, 0.5767f, 1.08896f}};
    for (const Case& c : cases) {
        RawColorInfo color{};
        color.words[0] = c.index;
        map(base_id(), &color);
        EXPECT_FLOAT_EQ(color.words[0], c.m00) << c.index;
        EXPECT_FLOAT_EQ(color.words[11], c.white2) << c.index;
    }
    RawColorInfo three{};
    three.words[0] = 3.f;
    three.words[4] = 42.f;
    map(base_id(), &three);
    EXPECT_FLOAT_EQ(three.words[0], 3.f); // matrix untouched
    EXPECT_FLOAT_EQ(three.words[4], 42.f);
    EXPECT_FLOAT_EQ(three.words[10], 1.f);
}

// A TIFF structure (BigTIFF when `big`, little-endian when `le`) whose
// first directory holds entries of the tags `first` and, when `second` is
// not empty, a second directory of those; each entry a LONG of value 1.
std::vector<uint8_t> tiff_of_tags(bool big, bool le, const std::vector<uint16_t>& first,
                                  const std::vector<uint16_t>& second = {})
{
    std::vector<uint8_t> b;
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(uint8_t(v >> (8 * (le ? i : bytes - 1 - i))));
    };
    const int offsetBytes = big ? 8 : 4, countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12;
    b.push_back(le ? 'I' : 'M');
    b.push_back(le ? 'I' : 'M');
    put(big ? 43 : 42, 2);
    if (big) {
        put(8, 2);
        put(0, 2);
    }
    const uint64_t firstAt = b.size() + uint64_t(offsetBytes);
    put(firstAt, offsetBytes);
    const uint64_t secondAt = firstAt + uint64_t(countBytes) + first.size() * uint64_t(entryBytes) + uint64_t(offsetBytes);
    for (const auto* tags : {&first, &second}) {
        if (tags == &second && second.empty())
            break;
        put(tags->size(), countBytes);
        for (uint16_t tag : *tags) {
            put(tag, 2);
            put(4, 2); // LONG
            put(1, offsetBytes);
            put(1, offsetBytes);
        }
        put(tags == &first && !second.empty() ? secondAt : 0, offsetBytes);
    }
    return b;
}

struct ContentCase {
    const char* name;
    std::vector<uint8_t> bytes;
    RawContent content;
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class RawContentOfFiles : public ::testing::TestWithParam<ContentCase> {};

// The name of the file says nothing: every case is named .dng.
TEST_P(RawContentOfFiles, FirstBytesAndFirstDirectoryDecide)
{
    const ContentCase& c = GetParam();
    const fs::path path = fs::temp_directory_path() / (std::to_string(getpid()) + "_content_" + c.name + ".dng");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    }
    RawContent content = RawContent::Cr3;
    EXPECT_TRUE(read_raw_content(path.c_str(), &content));
    EXPECT_EQ(content, c.content);
    fs::remove(path);
}

constexpr uint16_t kWidthTag = 256, kDngVersion = 50706;

// The start of an ISO media file of that brand (four letters).
std::vector<uint8_t> iso_media(const char* brand)
{
    std::vector<uint8_t> b(24, 0);
    const char ftyp[] = "ftyp";
    b[3] = 24;
    for (size_t i = 0; i < 4; ++i) {
        b[4 + i] = uint8_t(ftyp[i]);
        b[8 + i] = uint8_t(brand[i]);
    }
    return b;
}

std::vector<uint8_t> cut_to(std::vector<uint8_t> b, size_t n)
{
    b.resize(n);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RawContentOfFiles,
    ::testing::Values(
        ContentCase{"classic_intel", tiff_of_tags(false, true, {kWidthTag, kDngVersion}), RawContent::Dng},
        ContentCase{"classic_motorola", tiff_of_tags(false, false, {kDngVersion}), RawContent::Dng},
        ContentCase{"bigtiff_intel", tiff_of_tags(true, true, {kWidthTag, kDngVersion}), RawContent::Dng},
        ContentCase{"bigtiff_motorola", tiff_of_tags(true, false, {kDngVersion, kWidthTag}), RawContent::Dng},
        ContentCase{"tiff_without_version", tiff_of_tags(false, true, {kWidthTag, 257}), RawContent::Other},
        // The version belongs in the first directory; a maker's TIFF-like
        // file with the tag elsewhere is not a DNG.
        ContentCase{"version_in_second_directory", tiff_of_tags(false, true, {kWidthTag}, {kDngVersion}),
                    RawContent::Other},
        ContentCase{"cut_inside_directory", cut_to(tiff_of_tags(false, true, {kWidthTag, kDngVersion}), 20),
                    RawContent::Other},
        ContentCase{"directory_past_the_end", cut_to(tiff_of_tags(true, true, {kDngVersion}), 16), RawContent::Other},
        ContentCase{"canon_cr3", iso_media("crx "), RawContent::Cr3},
        ContentCase{"other_iso_media", iso_media("heic"), RawContent::Other},
        ContentCase{"jpeg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1}, RawContent::Other},
        ContentCase{"empty", {}, RawContent::Other}));

TEST(RawContentOfFiles, UnreadableFile)
{
    RawContent content = RawContent::Dng;
    EXPECT_FALSE(read_raw_content("/nonexistent/tv_no_such.dng", &content));
    EXPECT_EQ(content, RawContent::Other);
    EXPECT_EQ(raw_file_content("/nonexistent/tv_no_such.dng"), RawContent::Other);
}

TEST(RawInfoFiles, CanonCr2)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-eos30d-IMG_5952.CR2");
    UtcZone utc;
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    RawColorInfo color{};
    color.words[0] = 1.f;
    ASSERT_EQ(getRawInfo(path.c_str(), &color, &info), 16);
    // exiftool: ImageSize 3504x2336 is the camera's recommended crop; the
    // identification keeps LibRaw's (and dcraw's) visible area of the
    // 3596x2360 sensor (exiftool's SensorWidth/Height) without its margins.
    EXPECT_EQ(info.words[RawInfo::kWidth], 3522);
    EXPECT_EQ(info.words[RawInfo::kHeight], 2348);
    EXPECT_EQ(info.words[RawInfo::kFlip], 0);             // Orientation 1
    EXPECT_EQ(info.words[RawInfo::kExposureTime], 249);   // 1/400 s: float 0.0025 x 1e5 truncates to 249
    EXPECT_EQ(info.words[RawInfo::kFNumber], 2200000);    // f/22
    EXPECT_EQ(info.words[RawInfo::kIso], 640);
    EXPECT_EQ(info.words[RawInfo::kFocalLength], 2200000); // 22 mm
    EXPECT_EQ(info.words[RawInfo::kFocalPlaneXRes], int32_t(double(3959.322034f) * 100000.0));
    EXPECT_EQ(info.words[RawInfo::kFocalPlaneResUnit], 2); // inches
    EXPECT_EQ(info.words[RawInfo::kThumbnailOffset], 83355);  // PreviewImageStart
    EXPECT_EQ(info.words[RawInfo::kThumbnailLength], 373174); // PreviewImageLength
    EXPECT_EQ(info.words[RawInfo::kColorMatrixClass], 1);
    EXPECT_EQ(std::string(info.make_model()), "Canon EOS 30D");
    EXPECT_EQ(std::string(info.capture_time()), "2009:07:21 13:03:20");
    EXPECT_EQ(std::string(info.lens()).substr(0, 4), "EF-S");
    EXPECT_FLOAT_EQ(color.words[0], 0.5767f);
}

TEST(RawInfoFiles, ColorChartDng)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-kissx4-colorchart.dng");
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(getRawInfo(path.c_str(), nullptr, &info), 16);
    EXPECT_EQ(info.words[RawInfo::kWidth], 1734);
    EXPECT_EQ(info.words[RawInfo::kHeight], 1156);
    EXPECT_EQ(info.words[RawInfo::kFlip], 0);
    // exiftool: ExposureTime, FNumber, ISO and FocalLength are all written as 0.
    EXPECT_EQ(info.words[RawInfo::kExposureTime], 0);
    EXPECT_EQ(info.words[RawInfo::kFNumber], 0);
    EXPECT_EQ(info.words[RawInfo::kIso], 0);
    EXPECT_EQ(std::string(info.make_model()), "Canon EOS Kiss X4");
    // A mosaic (CFA) DNG: uncompressed 14-bit, one sample; LibRaw develops it.
    EXPECT_EQ(info.words[RawInfo::kDevelopmentHint], (1 << 16) | (14 << 8) | 1);
    EXPECT_EQ(info.words[RawInfo::kColorMatrixClass], 1);
}

TEST(RawInfoFiles, LibRawPathFillsItsTable)
{
    TV_REQUIRE_TESTDATA(path, "raw/canon-eos30d-IMG_5952.CR2");
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(libraw_read_info(path.c_str(), nullptr, &info), 16);
    EXPECT_EQ(info.words[RawInfo::kWidth], 3522);
    EXPECT_EQ(info.words[RawInfo::kSamplesPerPixel], 3);
    EXPECT_EQ(info.words[RawInfo::kFocalPlaneXRes], 75);
    EXPECT_EQ(info.words[RawInfo::kDevelopmentHint], 1);
    EXPECT_EQ(info.words[RawInfo::kThumbnailLength], 373174);
    EXPECT_EQ(std::string(info.make_model()), "Canon EOS 30D");
}

std::vector<std::string> odd_files()
{
    return {"odd-files/issue_1887_poc.crw", "odd-files/issue_839_poc.rw2", "odd-files/issue_857_poc.raf",
            "odd-files/Canon-R6-pruned.CR3", "odd-files/IMG_1361.dng"};
}

TEST(RawInfoFiles, OddFilesAreRefused)
{
    for (const std::string& rel : odd_files()) {
        TV_REQUIRE_TESTDATA(path, rel);
        RawInfo info;
        std::memset(&info, 0, sizeof info);
        EXPECT_LT(getRawInfo(path.c_str(), nullptr, &info), 0) << rel;
    }
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(getRawInfo("/nonexistent/x.cr2", nullptr, &info), -1);
    for (int32_t w : info.words)
        EXPECT_EQ(w, 0);
}

// Copies the first `bytes` of a file into a fresh temporary folder.
class TruncatedCopies : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(::testing::TempDir()) / ("raw_trunc_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path cut(const fs::path& src, uintmax_t bytes)
    {
        std::ifstream in(src, std::ios::binary);
        std::vector<char> data(bytes);
        in.read(data.data(), std::streamsize(bytes));
        const fs::path out = dir_ / (std::to_string(bytes) + src.extension().string());
        std::ofstream(out, std::ios::binary).write(data.data(), in.gcount());
        return out;
    }
    fs::path dir_;
};

TEST_F(TruncatedCopies, RealRawsCutShortAreRefused)
{
    for (const char* rel : {"raw/canon-eos30d-IMG_5952.CR2", "raw/canon-kissx4-colorchart.dng"}) {
        TV_REQUIRE_TESTDATA(path, rel);
        const uintmax_t size = fs::file_size(path);
        for (uintmax_t bytes : {uintmax_t(0), uintmax_t(16), uintmax_t(4096), size / 3, size - 1}) {
            RawInfo info;
            std::memset(&info, 0, sizeof info);
            const fs::path p = cut(path, bytes);
            EXPECT_LT(getRawInfo(p.c_str(), nullptr, &info), 0) << rel << " cut to " << bytes;
        }
    }
}

// A file the identification refuses is described from the object that
// opened it: the answer (code, every word, the colour record) must be the one
// describing it afresh gives (the DNG layer for a file on the DNG road, a
// DNG by its content or a file named .dng, else LibRaw's own description),
// which opens and identifies the file again.
TEST_F(TruncatedCopies, RefusedFilesAreDescribedAsAFreshOpenDescribesThem)
{
    std::vector<fs::path> files;
    for (const std::string& rel : odd_files()) {
        TV_REQUIRE_TESTDATA(path, rel);
        files.push_back(path);
    }
    for (const char* rel : {"raw/canon-eos30d-IMG_5952.CR2", "raw/canon-kissx4-colorchart.dng"}) {
        TV_REQUIRE_TESTDATA(path, rel);
        for (uintmax_t bytes : {uintmax_t(16), uintmax_t(600), uintmax_t(4096), uintmax_t(65536)})
            files.push_back(cut(path, bytes));
    }
    int compared = 0;
    for (const fs::path& p : files) {
        RawIdentification id;
        const int r = identify_raw_file(p.c_str(), &id);
        if (r == 1 || r == -1 || r == -3 || r == -4)
            continue; // described without a second look
        ++compared;
        RawInfo shared, fresh;
        std::memset(&shared, 0, sizeof shared);
        std::memset(&fresh, 0, sizeof fresh);
        RawColorInfo shared_color{}, fresh_color{};
        shared_color.words[0] = fresh_color.words[0] = 2;
        const int a = getRawInfo(p.c_str(), &shared_color, &shared);
        const int b = raw_dng_road(p.c_str(), raw_file_content(p.c_str()))
                          ? get_dng_info(p.c_str(), &fresh_color, &fresh)
                          : libraw_read_info(p.c_str(), &fresh_color, &fresh);
        EXPECT_EQ(a, b) << p;
        EXPECT_EQ(std::memcmp(&shared, &fresh, sizeof shared), 0) << p;
        EXPECT_EQ(std::memcmp(&shared_color, &fresh_color, sizeof shared_color), 0) << p;
    }
    EXPECT_GE(compared, 3);
}

} // namespace

namespace {

// Found by fuzzing: a TIFF directory whose Orientation (LONG) is 4,278,720,000
// was converted to int, which is undefined (clang's undefined-behaviour check
// stops here; GCC's -fsanitize=undefined leaves float-cast-overflow out).
// The identification goes on and refuses the file, which holds no image.
TEST(RawInfoDamage, HugeOrientationIsNoOrientation)
{
    const uint8_t tiff[] = {
        'I', 'I', 42, 0, 8, 0, 0, 0,           // header, IFD0 at 8
        1, 0,                                  // one entry
        0x12, 0x01, 4, 0, 1, 0, 0, 0,          // Orientation, LONG, 1 value
        0x00, 0x00, 0x08, 0xFF,                // 0xFF080000 = 4,278,714,368
        0, 0, 0, 0,                            // no next IFD
    };
    const fs::path path = fs::temp_directory_path() / ("tv_raw_orientation_" + std::to_string(getpid()) + ".raw");
    {
        // LibRaw skips the directories of a file this short; padded to 8 KiB
        // it reads them.
        std::vector<char> bytes(reinterpret_cast<const char*>(tiff), reinterpret_cast<const char*>(tiff) + sizeof tiff);
        bytes.resize(bytes.size() + 8192, 0);
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    RawIdentification id;
    const int r = identify_raw_file(path.c_str(), &id);
    EXPECT_NE(r, 1); // no image in it
    fs::remove(path);
}

// Found by fuzzing the DNG layer: a 767-byte DNG whose camera model holds
// "Hasselblad". LibRaw 0.20 appends a suffix to its 64-byte model name while
// naming the camera, runs past the field, and the C library's buffer check
// ended the process. The copy is now cut at the field's end and the file
// refused as damaged, through every path that identifies it.
const uint8_t kOverlongHasselbladName[] = {
    0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, 0x28, 0x00, 0xfe, 0x00, 0x04, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x60, 0x07,
    0x00, 0x00, 0x01, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x9e, 0x04, 0x00, 0x00, 0x02, 0x01,
    0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x23, 0x80,
    0x00, 0x00, 0x0f, 0x01, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0xb4, 0x02, 0x00, 0x00, 0x10, 0x01,
    0x02, 0x00, 0x12, 0x00, 0x00, 0x00, 0xba, 0x02, 0x00, 0x00, 0x11, 0x01, 0x04, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x12, 0x01, 0x03, 0x8f, 0x8f, 0xd5, 0xd5, 0x1b, 0x1b, 0xa5,
    0xa5, 0xeb, 0xeb, 0x31, 0x31, 0xba, 0xba, 0x00, 0x00, 0x46, 0x46, 0xcf, 0xcf, 0x15, 0x15, 0x5b,
    0x5b, 0xe4, 0xe4, 0x2a, 0x2a, 0x70, 0x70, 0xfa, 0xfa, 0x40, 0x40, 0x86, 0x86, 0x55, 0x0f, 0x0f,
    0x55, 0x9b, 0x9b, 0x24, 0x24, 0x6a, 0x6a, 0xb0, 0xb0, 0x39, 0x39, 0x7f, 0x7f, 0xc5, 0xc5, 0x4f,
    0x4f, 0x95, 0x95, 0xdb, 0xdb, 0x78, 0x78, 0xbe, 0xbe, 0x04, 0x04, 0x8d, 0x8d, 0xd3, 0xd3, 0x19,
    0x19, 0xa2, 0xa2, 0xe8, 0xe8, 0x2e, 0x2e, 0xb7, 0xb7, 0xfd, 0xfd, 0xce, 0xce, 0x57, 0x57, 0x9d,
    0x9d, 0xe3, 0xe3, 0x6d, 0x6d, 0xb3, 0xb3, 0xf9, 0xf9, 0x82, 0x82, 0xc8, 0xc8, 0x0e, 0x0e, 0x97,
    0x97, 0xdd, 0x48, 0x61, 0x73, 0x73, 0x65, 0x6c, 0x62, 0x6c, 0x61, 0x64, 0xdd, 0x23, 0x23, 0xac,
    0xac, 0xf2, 0xf2, 0xf2, 0x01, 0x08, 0x07, 0x1f, 0xdc, 0x80, 0x61, 0xff, 0x87, 0xfe, 0x1f, 0xe8,
    0x7f, 0x82, 0x01, 0x88, 0x03, 0x1f, 0xd4, 0x7f, 0xb1, 0xfe, 0xc7, 0x5a, 0x65, 0x69, 0x73, 0x73,
    0x00, 0x87, 0xfb, 0x20, 0x0c, 0x80, 0x01, 0xff, 0x48, 0x07, 0x20, 0x10, 0x80, 0x02, 0x01, 0xc8,
    0x05, 0x1f, 0xc8, 0x7f, 0xd1, 0xfe, 0x88, 0x05, 0x20, 0x01, 0xa2, 0x09, 0x08, 0x13, 0x80, 0xa2,
    0x03, 0x88, 0x0b, 0x20, 0x54, 0x20, 0x81, 0x48, 0x80, 0x0e, 0x97, 0x97, 0xdd, 0x48, 0x61, 0x73,
    0x73, 0x65, 0x6c, 0x62, 0x6c, 0x61, 0x64, 0xdd, 0x23, 0x23, 0xac, 0x23, 0x23, 0xac, 0xac, 0xf2,
    0xf2, 0xf2, 0x01, 0x08, 0x07, 0x1f, 0xdc, 0x80, 0x61, 0xff, 0x87, 0xfe, 0x1f, 0xe8, 0x7f, 0x82,
    0x01, 0x88, 0x03, 0x1f, 0xd4, 0x7f, 0x1f, 0x50, 0x61, 0x72, 0x72, 0x6f, 0x74, 0x20, 0x08, 0x7f,
    0xa2, 0x00, 0x08, 0x00, 0x1f, 0xf0, 0x80, 0x32, 0x01, 0xa2, 0x09, 0x08, 0x13, 0x80, 0xa2, 0x03,
    0x88, 0x0b, 0x20, 0x54, 0x20, 0x81, 0x48, 0x80, 0xa2, 0x03, 0x88, 0x92, 0x20, 0x54, 0x81, 0x07,
    0x20, 0x10, 0x80, 0x02, 0x42, 0x42, 0x88, 0x88, 0xce, 0xce, 0x57, 0x57, 0x9d, 0x9d, 0xe3, 0xe3,
    0x6d, 0x6d, 0xb3, 0xb3, 0xf9, 0xf9, 0x82, 0x82, 0xc8, 0xc8, 0x0e, 0x0e, 0x97, 0x97, 0xdd, 0x48,
    0x61, 0x73, 0x73, 0x65, 0x6c, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf2, 0xf2,
    0xf2, 0x01, 0x08, 0x07, 0x1f, 0xdc, 0x80, 0x61, 0xff, 0x87, 0xfe, 0x1f, 0xe8, 0x7f, 0x82, 0x01,
    0x88, 0x03, 0x1f, 0xd4, 0x7f, 0x1f, 0xc8, 0x7f, 0xd1, 0xfe, 0x88, 0x05, 0x20, 0x08, 0x7f, 0xa2,
    0x00, 0x08, 0x00, 0x1f, 0xa2, 0x03, 0x88, 0x0b, 0x20, 0x54, 0x20, 0x81, 0x48, 0x80, 0xa2, 0x03,
    0x88, 0x92, 0x20, 0x54, 0x81, 0x0b, 0x20, 0x54, 0x20, 0x81, 0x48, 0x80, 0xa2, 0x03, 0x88, 0x92,
    0x20, 0x54, 0x81, 0x80, 0x01, 0xff, 0x88, 0x0a, 0x1f, 0xf0, 0x7f, 0xb1, 0xfe, 0xc8, 0x05, 0x20,
    0x04, 0x80, 0x72, 0x04, 0x08, 0x00, 0x20, 0x0c, 0x7f, 0x42, 0x01, 0x08, 0x00, 0x20, 0x24, 0x7f,
    0xf2, 0x00, 0x09, 0x08, 0x13, 0x80, 0xa2, 0x03, 0x88, 0x0b, 0x20, 0x54, 0x20, 0x81, 0x48, 0x80,
    0xa2, 0x03, 0x88, 0x92, 0x20, 0x54, 0x81, 0x12, 0x2d, 0x2d, 0x73, 0x73, 0xb9, 0xb9, 0x42, 0x42,
    0x88, 0x88, 0xce, 0xce, 0x57, 0x57, 0x9d, 0x9d, 0xe3, 0xe3, 0x6d, 0x6d, 0xb3, 0xb3, 0xf9, 0xf9,
    0x82, 0x82, 0xc8, 0xc8, 0x0e, 0x0e, 0x97, 0x97, 0xdd, 0x48, 0x61, 0x73, 0x73, 0x65, 0x6c, 0x62,
    0x6c, 0x61, 0x64, 0xdd, 0x23, 0x23, 0xac, 0xac, 0xf2, 0xf2, 0xf2, 0x01, 0x08, 0x07, 0x1f, 0xdc,
    0x80, 0x61, 0xff, 0x87, 0xfe, 0x1f, 0xe8, 0x7f, 0x82, 0x01, 0x88, 0x03, 0x1f, 0xd4, 0x7f, 0x1f,
    0x50, 0x61, 0x72, 0x72, 0x6f, 0x74, 0x20, 0x08, 0x7f, 0xa2, 0x00, 0x08, 0x00, 0x1f, 0xf0, 0x80,
    0x32, 0x01, 0xa2, 0x09, 0x08, 0x13, 0x80, 0xa2, 0x03, 0x88, 0x0b, 0x20, 0x54, 0x20, 0x81, 0x48,
    0x80, 0xa2, 0x03, 0x88, 0x92, 0x20, 0x54, 0x81, 0xb9, 0xb9, 0x42, 0x42, 0x88, 0x88, 0xce, 0xce,
    0x57, 0x57, 0x9d, 0x9d, 0xe3, 0xe3, 0x6d, 0x6d, 0xb3, 0xb3, 0xf9, 0xf9, 0x82, 0x82, 0xc8, 0xc8,
    0x0e, 0x0e, 0x97, 0x97, 0xdd, 0x48, 0x61, 0x73, 0x73, 0x65, 0x6c, 0x62, 0x6c, 0x61, 0x64, 0xdd,
    0x23, 0x23, 0xac, 0xac, 0xf2, 0xf2, 0xf2, 0x01, 0x08, 0x07, 0x1f, 0xdc, 0x80, 0x61, 0xff, 0x87,
    0xfe, 0x1f, 0xe8, 0x7f, 0x82, 0x01, 0x88, 0x03, 0x1f, 0xd4, 0x7f, 0x1f, 0x50, 0x61, 0x72, 0x72,
    0x6f, 0x74, 0x20, 0x08, 0x7f, 0xa2, 0x00, 0x08, 0x00, 0x1f, 0xf0, 0x80, 0x32, 0x01, 0x81,
};

// Every reader of a RAW description refuses the file of these bytes, and
// identification calls it unsupported (damaged), not unreadable.
template <size_t N>
void expect_refused_as_damaged(const uint8_t (&bytes)[N], const char* name)
{
    const fs::path path = fs::temp_directory_path() / (std::to_string(getpid()) + name);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes), N);
    }
    RawIdentification id;
    EXPECT_EQ(identify_raw_file(path.c_str(), &id), LIBRAW_FILE_UNSUPPORTED);
    RawInfo info{};
    RawColorInfo color{};
    EXPECT_LT(getRawInfo(path.c_str(), &color, &info), 0);
    EXPECT_LT(get_dng_info(path.c_str(), &color, &info), 0);
    EXPECT_LT(libraw_read_info(path.c_str(), &color, &info), 0);
    fs::remove(path);
}

TEST(RawInfoDamage, CameraNameRunningPastLibRawsFieldIsRefused)
{
    expect_refused_as_damaged(kOverlongHasselbladName, "_tv_raw_hassy.dng");
}

// A CR3 whose Canon box holds a box of 64-bit size 0: LibRaw 0.20 reads that
// box again for ever (found by fuzzing; identification never returned).
// 72 bytes: ftyp, moov and the Canon uuid box, both longer than the file,
// then the box that never advances.
TEST(RawInfoDamage, Cr3BoxThatNeverAdvancesIsRefused)
{
    static const uint8_t kStuckBox[] = {
        0x00, 0x00, 0x00, 0x18, 'f',  't',  'y',  'p',  'c',  'r',  'x',  ' ',  0x00, 0x00, 0x00, 0x01,
        'c',  'r',  'x',  ' ',  'i',  's',  'o',  'm',  0x00, 0x00, 0x10, 0x00, 'm',  'o',  'o',  'v',
        0x00, 0x00, 0x08, 0x00, 'u',  'u',  'i',  'd',  0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
        0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48, 0x00, 0x00, 0x00, 0x01, 'f',  'r',  'e',  'e',
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    expect_refused_as_damaged(kStuckBox, "_tv_raw_stuck.cr3");
}

} // namespace
