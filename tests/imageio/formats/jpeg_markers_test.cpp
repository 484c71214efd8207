// The walk over a JPEG's markers that holds its declared size to its image
// data: hand-made files at the Huffman bound, one block over it, and the
// arithmetic bound a byte either side, each from a file and from memory;
// scan and frame headers the walk must not take on trust; scans counted to
// their limit; progressions followed by libjpeg's rules, also through a
// window of an open file as a TIFF's strip is read; and photos of every coding libjpeg writes (a flat field in a
// progressive file sits on the bound exactly), and the real photos of the
// test data, which must all fit.
#include "imageio/imageio.h"

#include "kit/scratch_dir.h"
#include "kit/source_files.h"
#include "kit/testdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>

using namespace tv;

namespace {

using Bytes = std::vector<uint8_t>;

// Where marker `code` of the hand-made file starts (its 0xFF).
size_t marker_at(const Bytes& b, uint8_t code)
{
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == code)
            return i;
    ADD_FAILURE() << "no marker " << int{code};
    return 0;
}

// A DC-scan grey file of dc_scan_grey_jpeg with its headers changed.
struct WalkCase {
    const char* name;
    uint16_t width = 1024;
    uint16_t height = 512;
    size_t dataBytes = 1024; // 8192 blocks of one bit
    int32_t fits = 1;
    uint8_t frameMarker = 0xC2;
    uint8_t sampling = 0x11;
    uint8_t scanComponent = 1;
    uint8_t ss = 0;
    uint8_t se = 0;
    uint8_t ahAl = 0;
    bool endMarker = true;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

Bytes walk_case_bytes(const WalkCase& c)
{
    Bytes b = tvkit::dc_scan_grey_jpeg(c.width, c.height, c.dataBytes);
    const size_t frame = marker_at(b, 0xC2);
    b[frame + 1] = c.frameMarker;
    b[frame + 11] = c.sampling;
    const size_t scan = marker_at(b, 0xDA);
    b[scan + 5] = c.scanComponent;
    b[scan + 7] = c.ss;
    b[scan + 8] = c.se;
    b[scan + 9] = c.ahAl;
    if (!c.endMarker)
        b.resize(b.size() - 2);
    return b;
}

struct DeclaredJpegSize : ::testing::TestWithParam<WalkCase> {};

} // namespace

TEST_P(DeclaredJpegSize, IsHeldToTheImageDataFromAFileAndFromMemory)
{
    const WalkCase& c = GetParam();
    const Bytes b = walk_case_bytes(c);
    EXPECT_EQ(jpeg_declared_size_fits({nullptr, b.data(), b.size()}), c.fits);
    const tvkit::ScratchDir scratch("tv_jpeg_walk");
    const std::string path = scratch.write("walk.jpg", b);
    EXPECT_EQ(jpeg_declared_size_fits({path.c_str()}), c.fits);
}

// The hand-made file is 118 bytes and its data: 116 before the data, the
// end marker after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeclaredJpegSize,
    ::testing::Values(
        // Huffman: 1024 bytes hold 8192 blocks, and 8 more of slack.
        WalkCase{.name = "eight_blocks_a_byte"},                                   // 128 x 64 blocks
        WalkCase{.name = "edge_blocks_count_whole", .width = 1017, .height = 505}, // 128 x 64
        WalkCase{.name = "at_the_end_of_the_slack", .width = 800, .height = 656},  // 100 x 82 = 8200
        WalkCase{.name = "one_block_beyond", .width = 472, .height = 1112, .fits = -3}, // 59 x 139 = 8201
        WalkCase{.name = "sides_of_65500", .width = 65500, .height = 65500, .fits = -3},
        WalkCase{.name = "sampled_2_x_2_alone", .sampling = 0x22},
        WalkCase{.name = "data_cut_before_its_blocks", .dataBytes = 1000, .fits = -3, .endMarker = false},
        WalkCase{.name = "end_marker_lost_after_the_dc_scan", .endMarker = false},
        // Arithmetic: 65500 x 65500 samples need 65465 bytes of file at
        // 65536 samples a byte.
        WalkCase{.name = "arithmetic_within_its_bound", .width = 65500, .height = 65500, .dataBytes = 65347,
                 .frameMarker = 0xCA},
        WalkCase{.name = "arithmetic_a_byte_short", .width = 65500, .height = 65500, .dataBytes = 65346,
                 .fits = -2, .frameMarker = 0xCA},
        WalkCase{.name = "arithmetic_with_few_samples", .frameMarker = 0xC9},
        // Frames libjpeg does not decode, and headers that do not add up.
        WalkCase{.name = "lossless", .fits = -2, .frameMarker = 0xC3},
        WalkCase{.name = "hierarchical", .fits = -2, .frameMarker = 0xC5},
        WalkCase{.name = "ac_scan_only", .fits = -3, .ss = 1, .se = 63},
        WalkCase{.name = "dc_refinement_only", .fits = -3, .ahAl = 0x10},
        WalkCase{.name = "scan_of_a_component_the_frame_lacks", .fits = -3, .scanComponent = 2},
        WalkCase{.name = "sampling_factor_of_5", .fits = -3, .sampling = 0x51},
        WalkCase{.name = "no_frame_before_the_scan", .fits = -3, .frameMarker = 0xE5}),
    [](const ::testing::TestParamInfo<WalkCase>& i) { return std::string(i.param.name); });

TEST(DeclaredJpegSize, SequentialScansAreDcScansWhateverTheirHeadersSay)
{
    // libjpeg decodes a sequential frame's scan in full, whatever spectral
    // range its header gives: its blocks are counted against its data.
    Bytes b = walk_case_bytes({.name = "", .fits = 1, .frameMarker = 0xC0, .ss = 1, .se = 63});
    EXPECT_EQ(jpeg_declared_size_fits({nullptr, b.data(), b.size()}), 1);
    b = walk_case_bytes({.name = "", .width = 472, .height = 1112, .frameMarker = 0xC1, .ss = 1, .se = 63});
    EXPECT_EQ(jpeg_declared_size_fits({nullptr, b.data(), b.size()}), -3);
}

TEST(DeclaredJpegSize, NothingToWalk)
{
    const Bytes notJpeg = {0x89, 'P', 'N', 'G'};
    EXPECT_EQ(jpeg_declared_size_fits({nullptr, notJpeg.data(), notJpeg.size()}), -3);
    EXPECT_EQ(jpeg_declared_size_fits({nullptr, nullptr, 0}), -1);
    EXPECT_EQ(jpeg_declared_size_fits({"/nonexistent/photo.jpg"}), -1);
}

namespace {

struct EncodedCase {
    const char* name;
    tvkit::JpegLayout layout;
};

void PrintTo(const EncodedCase& c, std::ostream* os) { *os << c.name; }

struct EncodedJpeg : ::testing::TestWithParam<EncodedCase> {};

} // namespace

TEST_P(EncodedJpeg, FitsAndReachesItsEnd)
{
    const Bytes b = tvkit::encode_jpeg(GetParam().layout);
    EXPECT_EQ(jpeg_declared_size_fits({nullptr, b.data(), b.size()}), 1);
    const tvkit::ScratchDir scratch("tv_jpeg_walk");
    const std::string path = scratch.write("photo.jpg", b);
    EXPECT_EQ(jpeg_declared_size_fits({path.c_str()}), 1);
    EXPECT_TRUE(jpeg_file_reaches_end(path.c_str()));
    // With a trailer after the end marker the whole walk finds it.
    Bytes trailed = b;
    trailed.insert(trailed.end(), {'t', 'r', 'a', 'i', 'l'});
    EXPECT_TRUE(jpeg_file_reaches_end(scratch.write("trailed.jpg", trailed).c_str()));
    // infojpg checks the walk's frame against the one libjpeg read.
    ImageDims info{};
    EXPECT_EQ(infojpg(path.c_str(), &info), 8);
    EXPECT_EQ(info.width, GetParam().layout.width);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodedJpeg,
    ::testing::Values(
        // One bit a block in the first DC scan, plus the first block's
        // difference: on the bound.
        EncodedCase{"flat_grey_progressive", {1000, 1000, 1, tvkit::kJpegProgressive, 0, true}},
        EncodedCase{"flat_rgb_progressive", {1000, 600, 3, tvkit::kJpegProgressive, 0, true}},
        EncodedCase{"flat_grey_baseline", {1000, 1000, 1, tvkit::kJpegBaseline, 0, true}},
        EncodedCase{"flat_grey_arithmetic", {1000, 1000, 1, tvkit::kJpegArithmetic, 0, true}},
        EncodedCase{"textured_rgb_baseline_restarts", {301, 203, 3, tvkit::kJpegBaseline, 1, false}},
        EncodedCase{"textured_rgb_progressive_restarts", {301, 203, 3, tvkit::kJpegProgressive, 2, false}},
        EncodedCase{"textured_rgb_arithmetic", {301, 203, 3, tvkit::kJpegArithmetic, 0, false}}),
    [](const ::testing::TestParamInfo<EncodedCase>& i) { return std::string(i.param.name); });

TEST(DeclaredJpegSize, ComponentsSharingAnIdentifierAreEachCounted)
{
    // Some writers number every component 0: each name in the scan is the
    // next component of the frame with it, as libjpeg decodes the file.
    Bytes b = tvkit::encode_jpeg({64, 48, 3, tvkit::kJpegBaseline, 0, false});
    const size_t frame = marker_at(b, 0xC0), scan = marker_at(b, 0xDA);
    for (size_t k = 0; k < 3; ++k)
        b[frame + 10 + 3 * k] = b[scan + 5 + 2 * k] = 0;
    EXPECT_EQ(jpeg_declared_size_fits({nullptr, b.data(), b.size()}), 1);
    int32_t w = 0, h = 0, spp = 0;
    Bytes pixels(size_t{64} * 48 * 3);
    EXPECT_EQ(zqread_jpg_thumbnail(b.data(), b.size(), 0, &w, &h, &spp, nullptr, pixels.data(), pixels.size()),
              static_cast<int32_t>(pixels.size()));
    // A scan naming the shared identifier once more than the frame has it.
    b[scan + 3] += 2;
    b[scan + 4] = 4;
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(scan + 11), {0, 0x00});
    EXPECT_EQ(jpeg_declared_size_fits({nullptr, b.data(), b.size()}), -3);
}

TEST(DeclaredJpegSize, ScansAreCountedToTheLimit)
{
    // Every scan is one more pass over the blocks: a progression of the
    // most scans fits, one more is refused for its scans (no damage), from
    // a file and from memory.
    const tvkit::ScratchDir scratch("tv_jpeg_walk");
    for (const int scans : {kMaxJpegScans, kMaxJpegScans + 1, 128}) {
        const Bytes b = tvkit::grey_jpeg_of_scans(64, 64, scans);
        const int32_t fits = scans <= kMaxJpegScans ? 1 : kJpegTooManyScans;
        EXPECT_EQ(jpeg_declared_size_fits({nullptr, b.data(), b.size()}), fits) << scans;
        EXPECT_EQ(jpeg_declared_size_fits({scratch.write("scans.jpg", b).c_str()}), fits) << scans;
    }
    // AC scans only: the first breaks the progression, long before the
    // limit.
    const Bytes acOnly = tvkit::repeat_last_scan(
        walk_case_bytes({.name = "", .fits = -3, .ss = 1, .se = 63}), kMaxJpegScans);
    EXPECT_EQ(jpeg_declared_size_fits({nullptr, acOnly.data(), acOnly.size()}), -3);
}

namespace {

// A progressive JPEG whose scans follow libjpeg's progression or break it.
struct ProgressionCase {
    const char* name;
    Bytes (*make)();
    int32_t fits;
};

void PrintTo(const ProgressionCase& c, std::ostream* os) { *os << c.name; }

struct Progression : ::testing::TestWithParam<ProgressionCase> {};

// Flat grey 256 x 256 as libjpeg writes it: DC first (Al 1), AC 1-5 and
// 6-63 at Al 2, AC 1-63 refined to Al 1, DC refined, AC refined to 0.
Bytes grey_progressive() { return tvkit::encode_jpeg({256, 256, 1, tvkit::kJpegProgressive, 0, true}); }

// The scan header of scan `n` (from 0) of a JPEG: the offset of its 0xFF.
size_t scan_header_at(const Bytes& b, int n)
{
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xDA && n-- == 0)
            return i;
    ADD_FAILURE() << "no scan " << n;
    return 0;
}

// The progression with the successive-approximation byte of scan n set.
Bytes with_ah_al(int n, uint8_t ahAl)
{
    Bytes b = grey_progressive();
    const size_t at = scan_header_at(b, n);
    b[at + 1 + b[at + 3]] = ahAl; // the header's last byte (its length, short, counts itself)
    return b;
}

const ProgressionCase kProgressions[] = {
    {"as_libjpeg_writes_it", grey_progressive, 1},
    {"colour_as_libjpeg_writes_it", [] { return tvkit::encode_jpeg({256, 200, 3, tvkit::kJpegProgressive, 0, true}); },
     1},
    {"most_scans_refined_bit_by_bit", [] { return tvkit::grey_jpeg_of_scans(64, 64, kMaxJpegScans); }, 1},
    // The last scan once more: a refinement of bits already refined.
    {"last_scan_repeated", [] { return tvkit::repeat_last_scan(grey_progressive(), 1); }, -3},
    {"colour_last_scan_repeated", [] {
         return tvkit::repeat_last_scan(tvkit::encode_jpeg({256, 200, 3, tvkit::kJpegProgressive, 0, true}), 1);
     }, -3},
    // Repeated to the limit: the break is found at the first repeat.
    {"last_scan_repeated_past_the_limit",
     [] { return tvkit::repeat_last_scan(grey_progressive(), kMaxJpegScans); }, -3},
    // The second scan (AC 1-5 first sent at Al 2) claims to refine bit 3.
    {"first_ac_scan_as_a_refinement", [] { return with_ah_al(1, 0x32); }, -3},
    // Parameters libjpeg refuses outright: a point transform of 14, a
    // refinement by more than one bit.
    {"point_transform_of_14", [] { return with_ah_al(0, 0x0E); }, -3},
    {"refinement_of_two_bits", [] { return with_ah_al(3, 0x20); }, -3},
};

} // namespace

TEST_P(Progression, IsFollowedBeforeAnythingIsDecoded)
{
    const ProgressionCase& c = GetParam();
    const Bytes b = c.make();
    EXPECT_EQ(jpeg_declared_size_fits({nullptr, b.data(), b.size()}), c.fits);
    const tvkit::ScratchDir scratch("tv_jpeg_walk");
    const std::string path = scratch.write("photo.jpg", b);
    EXPECT_EQ(jpeg_declared_size_fits({path.c_str()}), c.fits);
    // From a window of an open file, as a TIFF's strip is walked: the bytes
    // around it are not the JPEG's.
    Bytes framed(b.size() + 200, 0x00);
    std::fill_n(framed.begin(), 100, uint8_t{0xFF});
    std::copy(b.begin(), b.end(), framed.begin() + 100);
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(scratch.write("framed.bin", framed).c_str(), "rb"),
                                                     &std::fclose);
    ASSERT_TRUE(file);
    JpegBytes strip;
    strip.file = file.get();
    strip.offset = 100;
    strip.size = b.size();
    EXPECT_EQ(jpeg_declared_size_fits(strip), c.fits);
}

INSTANTIATE_TEST_SUITE_P(Cases, Progression, ::testing::ValuesIn(kProgressions),
                         [](const ::testing::TestParamInfo<ProgressionCase>& i) { return std::string(i.param.name); });

TEST(DeclaredJpegSize, EveryRealPhotoFits)
{
    const auto root = tvkit::testdata_dir();
    if (!root)
        GTEST_SKIP() << "no test data under " << tvkit::tv_testdata_dir() << " (set TV_TESTDATA_DIR)";
    int checked = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(*root)) {
        std::string ext = e.path().extension().string();
        for (char& ch : ext)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (ext != ".jpg" && ext != ".jpeg")
            continue;
        const std::string path = e.path().string();
        std::ifstream in(path, std::ios::binary);
        const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(jpeg_declared_size_fits({path.c_str()}), 1) << path;
        EXPECT_EQ(jpeg_declared_size_fits({nullptr, b.data(), b.size()}), 1) << path;
        ImageDims info{};
        EXPECT_EQ(infojpg(path.c_str(), &info), 8) << path;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}
