// Every photo refused when it is added says why in words. Hostile files,
// written byte by byte here, go through the engine's description and the
// Step 1 checks; the alert keeps the checks' first line and gives the reason
// as its second. A photo too large for the memory is refused by the checks
// with its size, a damaged one declaring such a size as damaged.
#include "app/common/file_types.h"
#include "app/common/preview_sizes.h"
#include "app/shell/image_selection_model.h"
#include "bracket_files.h"

#include "kit/child_run.h"
#include "kit/libraw_crash.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"
#include "kit/testdata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>

using namespace tv;

namespace {

using Bytes = std::vector<uint8_t>;

const char* kEmpty = "The file is empty.";
const char* kNotItsFormat = "The file is not the kind of photo its name says: its contents are of another kind.";
const char* kRawNotRecognised = "The file is not a camera RAW photo that can be read: its contents are of another "
                                "kind, or come from a camera that is not supported.";
const char* kDamaged = "The file is damaged: its image data ends early or is corrupt.";
const char* kUnsupported = "The file holds a kind of image that cannot be read, such as CMYK or indexed colours.";
const char* kRawReaderFailedText = "The RAW reader stopped with an error on this file, or gave an answer that makes no "
                                   "sense. The file may be damaged. Tonalvista itself was not affected.";
const char* kTooManyScans = "The photo is stored in more scans than can be read (at most 100); it is not damaged. "
                            "Saved again as a standard JPEG, it can be added.";
const char* kCorrectionNotApplied = "The file asks for a correction of its pixels that Tonalvista does not apply, such "
                                    "as a tone table or a lens distortion correction. Saved as a TIFF by the program "
                                    "that made it, it can be added.";

void put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

// A 4 x 4 PSD of that colour mode, channel count and depth, with empty
// sections and no pixel data: its header is all the reader looks at first.
Bytes psd(uint16_t channels, uint16_t depth, uint16_t mode)
{
    Bytes b{'8', 'B', 'P', 'S'};
    put16(b, 1);
    b.insert(b.end(), 6, 0);
    put16(b, channels);
    put32(b, 4);
    put32(b, 4);
    put16(b, depth);
    put16(b, mode);
    put32(b, 0); // colour mode data
    put32(b, 0); // image resources
    put32(b, 0); // layers
    put16(b, 0); // raw pixel data follows
    return b;
}

// Bytes that are no format's: the same every run.
Bytes noise(size_t n)
{
    Bytes b(n);
    uint32_t x = 12345;
    for (uint8_t& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

Bytes file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A whole, valid JPEG photo (our writer's).
Bytes jpeg(const tvkit::ScratchDir& dir)
{
    return file_bytes(tvtest::write_bracket_jpegs(dir, "source", 32, 24, 1).paths[0]);
}

// A whole, valid 8-bit RGB TIFF (our writer's).
Bytes tiff(const tvkit::ScratchDir& dir)
{
    const Bytes pixels(4 * 4 * 3, 100);
    ImageDims info{};
    info.width = info.height = 4;
    info.samplesPerPixel = 3;
    info.bitsIn = info.bitsOut = 8;
    const std::string path = dir.path("source.tif").string();
    EXPECT_GT(write_tiff(pixels.data(), &info, 12, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                         path.c_str()),
              0);
    return file_bytes(path);
}

// A lossy DNG of 512 x 512 in four 256-pixel tiles, of these tile JPEGs (the
// last repeated) and OpcodeList2.
Bytes lossy_dng(const tvkit::ScratchDir& dir, const tvkit::JpegLayout& last, const Bytes& opcodeList2)
{
    const Bytes tile = tvkit::encode_jpeg({256, 256, 3, tvkit::kJpegBaseline, 0, false});
    const Bytes odd = tvkit::encode_jpeg(last);
    return file_bytes(tvkit::write_lossy_dng(dir, "lossy_source.dng", {512, 512, 256, {tile, tile, tile, odd}, 0,
                                                                       false, opcodeList2, {}}));
}

// OpcodeList2 of one MapTable (opcode 7) of all planes: a map we do not apply.
Bytes map_table()
{
    Bytes b;
    for (uint32_t v : {1u, 7u, 0x01030000u, 0u, 4u * 9 + 2 * 2, 0u, 0u, 512u, 512u, 0u, 3u, 1u, 1u, 2u})
        put32(b, v);
    for (uint16_t v : {0, 0xFFFF})
        put16(b, v);
    return b;
}

// OpcodeList2 of one WarpRectilinear (opcode 1) not marked optional, of one
// set of coefficients for every plane that corrects nothing: a correction
// we do not apply, however small.
Bytes required_warp()
{
    Bytes b;
    for (uint32_t v : {1u, 1u, 0x01030000u, 0u, 4u + 6 * 8 + 2 * 8, 1u})
        put32(b, v);
    for (const double v : {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.5}) { // kr0-kr3, kt0, kt1, centre x, y
        uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        put32(b, uint32_t(u >> 32));
        put32(b, uint32_t(u));
    }
    return b;
}

struct RefusedCase {
    const char* name;
    const char* file;
    Bytes (*make)(const tvkit::ScratchDir&);
    PhotoProblem problem;
    const char* reason;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefused[] = {
    // Named as camera RAW: the checks say "Could not read".
    {"empty_dng", "empty.dng", [](const tvkit::ScratchDir&) { return Bytes{}; }, PhotoProblem::Empty, kEmpty},
    {"noise_nef", "noise.nef", [](const tvkit::ScratchDir&) { return noise(4096); }, PhotoProblem::RawNotRecognised,
     kRawNotRecognised},
    {"noise_dng", "noise.dng", [](const tvkit::ScratchDir&) { return noise(4096); }, PhotoProblem::RawNotRecognised,
     kRawNotRecognised},
    {"jpeg_named_cr2", "photo.cr2", jpeg, PhotoProblem::NotItsFormat, kNotItsFormat},
    // LibRaw dies identifying it: the RAW reader's process ends, not this one.
    {"libraw_crash_dng", "crash.dng", [](const tvkit::ScratchDir&) { return tvkit::libraw_crash_dng(); },
     PhotoProblem::RawReaderFailed, kRawReaderFailedText},
    {"tiff_named_arw", "photo.arw", tiff, PhotoProblem::RawNotRecognised, kRawNotRecognised},
    // Lossy DNGs whose samples are mapped by a table, or warped, as we do
    // not, and one whose tile is a grey JPEG, not the tile's three samples.
    {"lossy_dng_map_table", "table.dng",
     [](const tvkit::ScratchDir& d) { return lossy_dng(d, {256, 256, 3, tvkit::kJpegBaseline, 0, false}, map_table()); },
     PhotoProblem::RawCorrectionNotApplied, kCorrectionNotApplied},
    {"lossy_dng_required_warp", "warp.dng",
     [](const tvkit::ScratchDir& d) {
         return lossy_dng(d, {256, 256, 3, tvkit::kJpegBaseline, 0, false}, required_warp());
     },
     PhotoProblem::RawCorrectionNotApplied, kCorrectionNotApplied},
    {"lossy_dng_grey_tile", "grey.dng",
     [](const tvkit::ScratchDir& d) { return lossy_dng(d, {256, 256, 1, tvkit::kJpegBaseline, 0, false}, {}); },
     PhotoProblem::Damaged, kDamaged},
    // A TIFF structure whose directory lies past its end: cut short.
    {"cut_dng", "cut.dng",
     [](const tvkit::ScratchDir&) {
         Bytes b{'I', 'I', 42, 0, 0, 0x10, 0, 0};
         b.resize(64, 0);
         return b;
     },
     PhotoProblem::Damaged, kDamaged},
    // Named JPEG, TIFF or PSD: "Could not get image information for".
    {"empty_jpeg", "empty.jpg", [](const tvkit::ScratchDir&) { return Bytes{}; }, PhotoProblem::Empty, kEmpty},
    {"noise_jpeg", "noise.jpg", [](const tvkit::ScratchDir&) { return noise(4096); }, PhotoProblem::NotItsFormat,
     kNotItsFormat},
    {"jpeg_cut_after_its_start", "cut.jpg", [](const tvkit::ScratchDir&) { return Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0}; },
     PhotoProblem::Damaged, kDamaged},
    {"text_tiff", "text.tif",
     [](const tvkit::ScratchDir&) {
         const std::string text = "not a photo at all\n";
         return Bytes(text.begin(), text.end());
     },
     PhotoProblem::NotItsFormat, kNotItsFormat},
    {"jpeg_named_tif", "photo.tif", jpeg, PhotoProblem::NotItsFormat, kNotItsFormat},
    // A valid progression of more scans than are read, and a progression
    // broken by a repeated scan.
    {"jpeg_of_101_scans", "scans.jpg", [](const tvkit::ScratchDir&) { return tvkit::grey_jpeg_of_scans(64, 64, 101); },
     PhotoProblem::TooManyScans, kTooManyScans},
    {"jpeg_of_128_scans", "scans.jpg", [](const tvkit::ScratchDir&) { return tvkit::grey_jpeg_of_scans(64, 64, 128); },
     PhotoProblem::TooManyScans, kTooManyScans},
    {"jpeg_last_scan_repeated", "repeated.jpg",
     [](const tvkit::ScratchDir&) {
         return tvkit::repeat_last_scan(tvkit::encode_jpeg({64, 64, 1, tvkit::kJpegProgressive, 0, true}), 1);
     },
     PhotoProblem::Damaged, kDamaged},
    {"tiff_cut_before_its_directory", "cut.tif",
     [](const tvkit::ScratchDir& d) {
         Bytes b = tiff(d);
         b.resize(40);
         return b;
     },
     PhotoProblem::Damaged, kDamaged},
    {"big_tiff", "big.tif",
     [](const tvkit::ScratchDir&) {
         Bytes b{'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
         b.resize(64, 0);
         return b;
     },
     PhotoProblem::Unsupported, kUnsupported},
    {"cmyk_psd", "cmyk.psd", [](const tvkit::ScratchDir&) { return psd(4, 8, 4); }, PhotoProblem::Unsupported,
     kUnsupported},
    {"indexed_psd", "indexed.psd", [](const tvkit::ScratchDir&) { return psd(1, 8, 2); }, PhotoProblem::Unsupported,
     kUnsupported},
    {"grey_psd", "grey.psd", [](const tvkit::ScratchDir&) { return psd(1, 8, 1); }, PhotoProblem::Unsupported,
     kUnsupported},
    {"psd_cut_in_its_header", "cut.psd",
     [](const tvkit::ScratchDir&) {
         Bytes b = psd(3, 8, 3);
         b.resize(28);
         return b;
     },
     PhotoProblem::Damaged, kDamaged},
    {"noise_psd", "noise.psd", [](const tvkit::ScratchDir&) { return noise(4096); }, PhotoProblem::NotItsFormat,
     kNotItsFormat},
};

struct RefusedPhoto : ::testing::TestWithParam<RefusedCase> {
    MemoryUserDefaults defaults;
    ImageSelectionModel model{engine_photo_services(), defaults};
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_refused"};
};

} // namespace

TEST_P(RefusedPhoto, SaysWhyInWords)
{
    const RefusedCase& c = GetParam();
    const std::string path = scratch.write(c.file, c.make(scratch));
    const int type = determineTypeFichier(path);
    const PhotoFormat format = photo_format_of_type(type);
    PhotoDescription d;
    const int code = describe_photo(path, format, &d);
    ASSERT_LT(code, 0);
    EXPECT_EQ(photo_describe_problem(path, format, code), c.problem) << "code " << code;

    EXPECT_EQ(model.addPhotosWithPath({path}, nullptr), 0);
    const std::vector<Alert> all = alerts.alerts();
    ASSERT_EQ(all.size(), 1u);
    const Alert& shown = all[0];
    EXPECT_EQ(shown.title, "Error");
    const std::string first = std::string(is_raw_type(type) ? "Could not read " : "Could not get image information for ") +
                              c.file + "\r\n";
    ASSERT_EQ(shown.message.substr(0, first.size()), first);
    const std::string reason = shown.message.substr(first.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason, c.reason);
    EXPECT_TRUE(model.document().photos.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedPhoto, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// Lossy DNGs thinner than LibRaw reads are refused by Step 1's rule on a
// photo's smallest side, with their size, not as no RAW file at all.
TEST(RefusedRaw, TinyLossyDngsAreRefusedWithTheirSize)
{
    MemoryUserDefaults defaults;
    ImageSelectionModel model{engine_photo_services(), defaults};
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_refused_tiny"};
    const struct {
        const char* file;
        uint32_t width, height;
    } cases[] = {{"one.dng", 1, 1}, {"three.dng", 3, 5}, {"wide.cr2", 4097, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<Bytes> tiles;
        for (uint32_t x = 0; x < c.width; x += 256)
            tiles.push_back(tvkit::encode_jpeg(
                {int(std::min<uint32_t>(256, c.width - x)), int(c.height), 3, tvkit::kJpegBaseline, 0, false}));
        const std::string path = tvkit::write_lossy_dng(scratch, c.file, {c.width, c.height, 256, tiles, 0});
        const size_t before = alerts.alerts().size();
        EXPECT_EQ(model.addPhotosWithPath({path}, nullptr), 0);
        ASSERT_EQ(alerts.alerts().size(), before + 1);
        EXPECT_EQ(alerts.alerts().back().message,
                  std::string("Could not add ") + c.file + "\r\nThe photo is " + std::to_string(c.width) + " x " +
                      std::to_string(c.height) + " pixels: each side must be at least 10 pixels.");
        EXPECT_TRUE(model.document().photos.empty());
    }
}

// A lossy DNG large enough for Step 1 but with a side shorter than LibRaw
// develops is described and then cannot be decoded: too small for the RAW
// decoder, in the alert (with its size and the decoder's smallest side) and
// in the log, not a damaged file nor a kind of image not read.
TEST(RefusedRaw, ALossyDngTooSmallForTheRawDecoderIsSaidSo)
{
    tvkit::ScratchDir scratch{"tv_refused_thin"};
    const struct {
        const char* file;
        uint32_t width, height;
    } cases[] = {{"thin.dng", 15, 15}, {"low.dng", 400, 10}, {"narrow.cr2", 21, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = tvkit::write_lossy_dng_of_size(scratch, c.file, c.width, c.height);
        MemoryUserDefaults defaults;
        ImageSelectionModel model{engine_photo_services(), defaults};
        RecordingAlertSink alerts;
        testing::internal::CaptureStderr();
        EXPECT_EQ(model.addPhotosWithPath({path}, nullptr), 0);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(alerts.alerts().size(), 1u);
        EXPECT_EQ(alerts.alerts()[0].message,
                  std::string("Could not read ") + c.file + "\r\nThe photo is " + std::to_string(c.width) + " x " +
                      std::to_string(c.height) +
                      " pixels: too small for the RAW decoder, which reads photos of at least 22 pixels on each "
                      "side. Saved as a TIFF, it can be added.");
        EXPECT_NE(log.find("could not read " + path + ": too small for the RAW decoder\n"), std::string::npos) << log;
        EXPECT_TRUE(model.document().photos.empty());
    }
}

// A RAW file that LibRaw dies on, added with two honest ones, is refused as
// any refused photo is, taking the addition with it; the program goes on,
// and the honest photos are added again without it.
TEST(RefusedRaw, ALibRawCrashRefusesItsAdditionAndNothingMore)
{
    tvkit::ScratchDir scratch("tv_refused_crash");
    const std::string a = tvkit::write_small_cfa_dng(scratch, "a.dng");
    const std::string crash = scratch.write("crash.dng", tvkit::libraw_crash_dng());
    const std::string c = tvkit::write_small_cfa_dng(scratch, "c.dng");
    MemoryUserDefaults defaults;
    ImageSelectionModel model{engine_photo_services(), defaults};
    RecordingAlertSink alerts;
    EXPECT_EQ(model.addPhotosWithPath({a, crash, c}, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message, std::string("Could not read crash.dng\r\n") + kRawReaderFailedText +
                                              "\r\n\r\nThe photos with it were not added: a.dng, c.dng.");
    EXPECT_TRUE(model.document().photos.empty());
    EXPECT_EQ(model.addPhotosWithPath({a, c}, nullptr), 2);
    EXPECT_EQ(model.document().photos.size(), 2u);
}

// A RAW reader that cannot be started, or a program in its place that is
// not a RAW reader of this version (one of the layout before the greeting
// waits, a program of another kind ends or refuses the hello), is the
// program's problem: said once for the whole addition, no photo called
// damaged or named as the one that could not be read.
TEST(RefusedRaw, AReaderThatCannotStartIsSaidOnceForTheWholeAddition)
{
    tvkit::ScratchDir scratch("tv_refused_no_reader");
    const std::string a = tvkit::write_small_cfa_dng(scratch, "a.dng");
    const std::string b = tvkit::write_small_cfa_dng(scratch, "b.dng");
    const std::string c = tvkit::write_small_cfa_dng(scratch, "c.dng");
    const struct {
        const char* program;
        PhotoProblem problem;
    } cases[] = {
        {"/nonexistent/tonalvista-raw-reader", PhotoProblem::RawReaderMissing},
        {"/bin/cat", PhotoProblem::RawReaderNotReader},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.program);
        setenv("TONALVISTA_RAW_HELPER", k.program, 1);
        MemoryUserDefaults defaults;
        ImageSelectionModel model{engine_photo_services(), defaults};
        RecordingAlertSink alerts;
        EXPECT_EQ(model.addPhotosWithPath({a, b, c}, nullptr), 0);
        unsetenv("TONALVISTA_RAW_HELPER");
        ASSERT_EQ(alerts.alerts().size(), 1u);
        EXPECT_EQ(alerts.alerts()[0].message, "Could not read the RAW photos\r\n" + photo_problem_text(k.problem) +
                                                  "\r\n\r\nThe photos were not added: a.dng, b.dng, c.dng.");
        EXPECT_EQ(alerts.alerts()[0].message.find("damaged"), std::string::npos);
        // Found again, the reader reads them.
        EXPECT_EQ(model.addPhotosWithPath({a, b, c}, nullptr), 3);
    }
}

// Every way the RAW reader gives no answer says whose fault it is: the
// file's (it may be damaged), the moment's (try again), or the program's
// (no photo at fault).
TEST(RefusedRaw, EachReaderEndingSaysWhoseFaultItIs)
{
    const struct {
        int code;
        PhotoProblem problem;
        const char* says;
    } cases[] = {
        {kRawReaderFailed, PhotoProblem::RawReaderFailed, "may be damaged"},
        {kRawReaderOutOfTime, PhotoProblem::RawReaderOutOfTime, "took longer"},
        {kRawReaderOutOfMemory, PhotoProblem::RawReaderOutOfMemory, "more memory"},
        {kRawReaderStopped, PhotoProblem::RawReaderStopped, "try again"},
        {kRawReaderBusy, PhotoProblem::RawReaderBusy, "too busy"},
        {kRawReaderFiltered, PhotoProblem::RawReaderFiltered, "safety filter while reading this file"},
        {kRawReaderMissing, PhotoProblem::RawReaderMissing, "Reinstall Tonalvista"},
        {kRawReaderOtherBuild, PhotoProblem::RawReaderOtherBuild, "start it again"},
        {kRawReaderNoResources, PhotoProblem::RawReaderNoResources, "short of resources"},
        {kRawReaderNotConfined, PhotoProblem::RawReaderNotConfined, "refused the filter"},
        {kRawReaderNotReader, PhotoProblem::RawReaderNotReader, "not a RAW reader"},
    };
    tvkit::ScratchDir scratch("tv_reader_endings");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    std::set<std::string> texts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(photo_code_problem(c.code), c.problem);
        EXPECT_EQ(photo_describe_problem(photo, PhotoFormat::Raw, c.code), c.problem);
        const std::string text = photo_problem_text(c.problem);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        texts.insert(text);
        // The program's own problems blame no photo; the others say nothing
        // of the program but that it was not affected.
        const bool programs = is_raw_reader_start_problem(c.problem);
        EXPECT_EQ(programs, is_raw_reader_start_code(c.code));
        EXPECT_EQ(text.find("not at fault") != std::string::npos, programs) << text;
        if (programs) {
            EXPECT_EQ(text.find("damaged"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(texts.size(), std::size(cases));
}

// Real camera files cut short or damaged inside are damaged files, not
// files of another kind.
TEST(RefusedRealRaw, CutShortRawFilesAreDamaged)
{
    TV_REQUIRE_TESTDATA(cr2, "raw/canon-eos30d-IMG_5952.CR2");
    TV_REQUIRE_TESTDATA(dng, "raw/canon-kissx4-colorchart.dng");
    tvkit::ScratchDir scratch("tv_refused_raw");
    for (const auto& [from, name] : {std::pair{cr2, std::string("cut.CR2")}, std::pair{dng, std::string("cut.dng")}}) {
        SCOPED_TRACE(name);
        Bytes bytes = file_bytes(from.string());
        bytes.resize(bytes.size() / 3);
        const std::string path = scratch.write(name, bytes);
        PhotoDescription d;
        const int code = describe_photo(path, PhotoFormat::Raw, &d);
        ASSERT_LT(code, 0);
        EXPECT_EQ(photo_describe_problem(path, PhotoFormat::Raw, code), PhotoProblem::Damaged) << "code " << code;
    }
}

namespace {

// A photo added with a fixed memory room (set_memory_room): one the room
// cannot hold even alone is refused before its thumbnail is decoded, with
// its size; a file whose data cannot hold the size it declares is damaged
// whatever the room.
struct TooLargeCase {
    const char* name;
    std::string (*write)(const tvkit::ScratchDir&);
    uint64_t room;
    const char* message; // the alert; empty: the photo is listed
};

void PrintTo(const TooLargeCase& c, std::ostream* os) { *os << c.name; }

struct TooLargePhoto : ::testing::TestWithParam<TooLargeCase> {
    void TearDown() override { set_memory_room(0); }
};

std::string honest_jpeg(const tvkit::ScratchDir& d) { return d.write("photo.jpg", jpeg(d)); }

const TooLargeCase kTooLarge[] = {
    {"honest_photo_a_byte_beyond_the_room", honest_jpeg, least_bytes_to_process(32, 24) - 1,
     "Could not add photo.jpg\r\nThe photo is 32 x 24 pixels: more than this computer's memory can hold."},
    {"honest_photo_within_the_room", honest_jpeg, least_bytes_to_process(32, 24), ""},
    // Its data holds its size: it is large, not damaged.
    {"flat_lzw_tiff_of_4_megapixels",
     [](const tvkit::ScratchDir& d) {
         return tvkit::write_tiff_photo(d, "flat.tif", {2000, 2000, 3, 8, 0, false, 5, 64}, Bytes(12000000, 90));
     },
     uint64_t{16} << 20,
     "Could not add flat.tif\r\nThe photo is 2000 x 2000 pixels (4 megapixels): more than this computer's memory "
     "can hold."},
    // The reports' files of a few kilobytes declaring 65535 x 65535 and 30000
    // x 30000 pixels.
    {"striped_tiff_declaring_65535_square",
     [](const tvkit::ScratchDir& d) { return tvkit::write_declared(d, tvkit::kReportedDeclaredFiles[0]); },
     uint64_t{1} << 30,
     "Could not get image information for striped_65535_square.tif\r\nThe file is damaged: its image data ends "
     "early or is corrupt."},
    {"psd_declaring_30000_square",
     [](const tvkit::ScratchDir& d) { return tvkit::write_declared(d, tvkit::kReportedDeclaredFiles[2]); },
     uint64_t{1} << 30,
     "Could not get image information for packbits_30000_square.psd\r\nThe file is damaged: its image data ends "
     "early or is corrupt."},
};

} // namespace

TEST_P(TooLargePhoto, IsRefusedWhenAddedWithItsSize)
{
    const TooLargeCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_too_large");
    const std::string path = c.write(scratch);
    set_memory_room(c.room);
    MemoryUserDefaults defaults;
    ImageSelectionModel model{engine_photo_services(), defaults};
    RecordingAlertSink alerts;
    const bool listed = *c.message == 0;
    EXPECT_EQ(model.addPhotosWithPath({path}, nullptr), listed ? 1 : 0);
    const std::vector<Alert> all = alerts.alerts();
    ASSERT_EQ(all.size(), listed ? 0u : 1u);
    if (!listed) {
        EXPECT_EQ(all[0].message, c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TooLargePhoto, ::testing::ValuesIn(kTooLarge),
                         [](const ::testing::TestParamInfo<TooLargeCase>& i) { return std::string(i.param.name); });

TEST(TooLargePhoto, LegalJpegOf65500SquareIsTooLargeNotDamagedUnderARealLimit)
{
    // A flat grey progressive JPEG of 65500 x 65500 pixels, its DC scan
    // alone (8.4 MB): legal. Added with the process's data held to 500 MB
    // more, as a machine's memory holds it, it is refused for its size
    // before anything is reserved for it; its thumbnail's 8.6 GB of
    // coefficients, refused by the limit, had it called damaged.
    const tvkit::ScratchDir scratch("tv_too_large_real");
    const std::string path =
        scratch.write("huge.jpg", tvkit::dc_scan_grey_jpeg(65500, 65500));
    const tvkit::ChildRun r = tvkit::run_in_child(
        [&] {
            MemoryUserDefaults defaults;
            ImageSelectionModel model{engine_photo_services(), defaults};
            RecordingAlertSink alerts;
            const int listed = model.addPhotosWithPath({path}, nullptr);
            const std::vector<Alert> all = alerts.alerts();
            return listed == 0 && all.size() == 1 &&
                           all[0].message == "Could not add huge.jpg\r\nThe photo is 65500 x 65500 pixels (4290 "
                                             "megapixels): more than this computer's memory can hold."
                       ? 0
                       : 1;
        },
        60, 500);
    EXPECT_EQ(r.code, 0);
    EXPECT_LT(r.addedMb, 500);
}
