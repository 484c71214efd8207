// RAW files read in the RAW reader's process: a file that crashes LibRaw
// refuses that photo and ends nothing else; a reader that dies, runs away
// with the processor or memory, hangs, says nothing or answers garbage ends
// only its own call; what the reader answers is what the same code answers
// in this process, byte for byte; sanitizer reports are told apart.
#include "imageio/imageio.h"
#include "imageio/raw/raw_reader_reports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kit/libraw_crash.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"
#include "kit/testdata.h"

using namespace tv;

namespace {

TEST(RawReader, LibRawCrashRefusesThatPhotoAndNothingElse)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_crash");
    const std::string crash = scratch.write("crash.dng", tvkit::libraw_crash_dng());
    PhotoDescription d;
    const int code = describe_photo(crash, PhotoFormat::Raw, &d);
    EXPECT_EQ(code, kRawReaderFailed);
    EXPECT_EQ(photo_refusal(crash, PhotoFormat::Raw, code), PhotoRefusal::RawReaderFailed);
    RawPreviewImage preview;
    EXPECT_EQ(read_raw_preview(crash, &preview), kRawReaderFailed);
    RawInfo info{};
    info.words[RawInfo::kWidth] = info.words[RawInfo::kSensorWidth] = 64;
    info.words[RawInfo::kHeight] = info.words[RawInfo::kSensorHeight] = 64;
    info.words[RawInfo::kDevelopmentHint] = 1; // a mosaic: LibRaw develops it
    RawRows rows;
    EXPECT_EQ(read_raw_development(crash, RawConversionOptions{0, 0, 0, 0}, &info, 0, &rows), kRawReaderFailed);
    EXPECT_TRUE(rows.empty());

    // This process goes on, and so does reading RAW files.
    const std::string honest = tvkit::write_small_cfa_dng(scratch, "honest.dng");
    PhotoDescription good;
    ASSERT_EQ(describe_photo(honest, PhotoFormat::Raw, &good), 1);
    PhotoImage image;
    EXPECT_EQ(decode_photo(honest, good, PhotoPurpose::Preview, photo_shown_orientation(good), &image), 1);
    EXPECT_EQ(image.width, good.width);
}

// The reader's answers are the in-process code's: descriptions (the record
// word for word), previews and developments byte for byte.
TEST(RawReader, AnswersAreTheInProcessCodesByteForByte)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_same");
    std::vector<std::string> files = {tvkit::write_small_cfa_dng(scratch, "honest.dng")};
    for (const char* real : {"raw/canon-eos30d-IMG_5952.CR2", "raw/canon-kissx4-colorchart.dng"})
        if (auto p = tvkit::testdata_file(real))
            files.push_back(p->string());
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        RawInfo here{}, there{};
        RawColorInfo hereColor{}, thereColor{};
        const int described = getRawInfo(path.c_str(), &hereColor, &here);
        ASSERT_EQ(read_raw_description(path, &thereColor, &there, nullptr), described);
        EXPECT_EQ(std::memcmp(&here, &there, sizeof here), 0);
        EXPECT_EQ(std::memcmp(&hereColor, &thereColor, sizeof hereColor), 0);

        RawPreviewImage previewHere, previewThere;
        const bool hasPreview = read_largest_raw_preview(path, &previewHere);
        EXPECT_EQ(read_raw_preview(path, &previewThere), hasPreview ? 1 : 0);
        EXPECT_EQ(previewThere.data, previewHere.data);
        EXPECT_EQ(previewThere.width, previewHere.width);

        for (int32_t type : {0, 22}) {
            SCOPED_TRACE(type);
            const RawConversionOptions options{type, 0, 0, 0};
            RawInfo a = here, b = here;
            std::vector<uint8_t> inProcess;
            const int rows = develop_raw_rows(path.c_str(), &options, &a, 0, &inProcess);
            ASSERT_GT(rows, 0);
            RawRows shared;
            ASSERT_EQ(read_raw_development(path, options, &b, 0, &shared), rows);
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
            ASSERT_EQ(shared.size(), inProcess.size());
            EXPECT_EQ(std::memcmp(shared.data(), inProcess.data(), inProcess.size()), 0);
            // For an 8-bit destination: the high byte of each sample.
            RawInfo c = here;
            RawRows high;
            ASSERT_EQ(read_raw_development(path, options, &c, 0, &high, 8), rows);
            ASSERT_EQ(high.size() * 2, inProcess.size());
            size_t differing = 0;
            for (size_t i = 0; i < high.size(); ++i) {
                uint16_t v;
                std::memcpy(&v, inProcess.data() + 2 * i, 2);
                differing += high.data()[i] != uint8_t(v >> 8);
            }
            EXPECT_EQ(differing, 0u);
        }
    }
}

// A reader that misbehaves (tests/raw_reader_double) in the real one's place.
struct DoubleCase {
    const char* mode;
    int expected; // what read_raw_preview answers
};

void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.mode; }

const DoubleCase kDoubles[] = {
    {"crash", kRawReaderFailed},    // dies of a signal
    {"spin", kRawReaderFailed},     // 20 s of the processor: stopped at its processor time
    {"allocate", kRawReaderFailed}, // a gigabyte touched: stopped at its resident memory
    {"hang", kRawReaderFailed},     // 30 s without the processor: stopped by the clock
    {"silent", kRawReaderFailed},   // ends without an answer
    {"garble", kRawReaderFailed},   // answers bytes that are not a reply
    {"linger", 0},                  // answers "no preview", then does not end: ended, its answer kept
};

struct MisbehavingReader : ::testing::TestWithParam<DoubleCase> {
    void SetUp() override
    {
        setenv("TONALVISTA_RAW_HELPER", TV_RAW_READER_DOUBLE, 1);
        setenv("TV_READER_DOUBLE", GetParam().mode, 1);
        // One processor second (four of the clock) and 256 MB: the doubles
        // that run away would answer "no preview" if they were not stopped.
        set_raw_reader_limits(1.0, uint64_t{256} << 20);
    }
    void TearDown() override
    {
        unsetenv("TONALVISTA_RAW_HELPER");
        unsetenv("TV_READER_DOUBLE");
        set_raw_reader_limits(0, 0);
    }
};

} // namespace

TEST_P(MisbehavingReader, EndsOnlyItsOwnCall)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_double");
    const std::string path = scratch.write("photo.dng", std::vector<uint8_t>(64, 0));
    RawPreviewImage preview;
    EXPECT_EQ(read_raw_preview(path, &preview), GetParam().expected);
    EXPECT_TRUE(preview.data.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, MisbehavingReader, ::testing::ValuesIn(kDoubles),
                         [](const ::testing::TestParamInfo<DoubleCase>& i) { return std::string(i.param.mode); });

TEST(RawReader, AReaderThatCannotBeStartedFailsTheCall)
{
    setenv("TONALVISTA_RAW_HELPER", "/nonexistent/tonalvista-raw-reader", 1);
    RawInfo info{};
    const int code = read_raw_description("/nonexistent/photo.dng", nullptr, &info, nullptr);
    unsetenv("TONALVISTA_RAW_HELPER");
    EXPECT_EQ(code, kRawReaderFailed);
}

namespace {

struct ReportCase {
    const char* name;
    const char* report;
    bool libraw;
};

const ReportCase kReports[] = {
    {"segv_in_libraw",
     "==12==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000\n"
     "    #0 0x7f1 in LibRaw::parse_tiff_ifd(int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x6a0b5)\n"
     "    #1 0x7f2 in LibRaw::parse_tiff(int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x6b000)\n"
     "    #2 0x55a in tv::ZQLibRaw::open_path_unchecked(char const*) /src/imageio/raw/zq_libraw.cpp:320:9\n",
     true},
    {"libc_copy_called_by_libraw",
     "==12==ERROR: AddressSanitizer: SEGV on unknown address 0x602000000000\n"
     "    #0 0x7f0 in __memmove_avx_unaligned_erms (/lib/x86_64-linux-gnu/libc.so.6+0x16c5d0)\n"
     "    #1 0x7f1 in LibRaw::unpacked_load_raw() (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x2a000)\n",
     true},
    {"overflow_in_our_code_through_an_interceptor",
     "==12==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6020\n"
     "    #0 0x4a1 in __interceptor_memcpy (/build/tonalvista-raw-reader+0x4a1000)\n"
     "    #1 0x55b in tv::raw_output_stage(...) /src/imageio/raw/raw_develop.cpp:250:13\n"
     "    #2 0x7f1 in LibRaw::dcraw_process() (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x1000)\n"
     "0x6020 is located 0 bytes to the right of 16-byte region\n"
     "allocated by thread T0 here:\n"
     "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
     "    #1 0x7f1 in LibRaw::malloc(unsigned long) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x1000)\n",
     false},
    {"undefined_behaviour_in_our_code",
     "/src/imageio/raw/zq_libraw.cpp:130:20: runtime error: load of value 300, which is not a valid value\n"
     "    #0 0x55c in tv::exif_scan_callback /src/imageio/raw/zq_libraw.cpp:130:20\n"
     "    #1 0x7f1 in LibRaw::parse_exif(int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x5000)\n",
     false},
    {"leak_of_libraw_only",
     "==12==ERROR: LeakSanitizer: detected memory leaks\n"
     "Direct leak of 40 byte(s) in 1 object(s) allocated from:\n"
     "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
     "    #1 0x7f1 in LibRaw::parse_makernote(int, int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x9000)\n"
     "Indirect leak of 8 byte(s) in 1 object(s) allocated from:\n"
     "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
     "    #1 0x7f1 in LibRaw::parse_makernote(int, int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x9000)\n",
     true},
    {"leak_of_ours_among_libraws",
     "==12==ERROR: LeakSanitizer: detected memory leaks\n"
     "Direct leak of 40 byte(s) in 1 object(s) allocated from:\n"
     "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
     "    #1 0x7f1 in LibRaw::parse_makernote(int, int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x9000)\n"
     "Direct leak of 64 byte(s) in 1 object(s) allocated from:\n"
     "    #0 0x4a3 in operator new(unsigned long) (/build/tonalvista-raw-reader+0x4a3000)\n"
     "    #1 0x55d in tv::ZQLibRaw::open_path_unchecked(char const*) /src/imageio/raw/zq_libraw.cpp:300:5\n",
     false},
    {"undefined_behaviour_without_a_stack",
     "/src/imageio/raw/raw_passes.cpp:331:48: runtime error: index -1 out of bounds for type 'ushort[4]'\n"
     "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior /src/imageio/raw/raw_passes.cpp:331:48 in\n",
     false},
    // A sanitizer's own failure names no code.
    {"leak_check_that_could_not_run",
     "==12==LeakSanitizer has encountered a fatal error.\n==12==HINT: For debugging, try setting environment "
     "variable LSAN_OPTIONS=verbosity=1:log_threads=1\n",
     true},
};

} // namespace

TEST(SanitizerReport, BlamesLibRawOnlyWhereItsFirstOwnFrameIsLibRaws)
{
    for (const ReportCase& c : kReports)
        EXPECT_EQ(sanitizer_report_blames_libraw(c.report), c.libraw) << c.name;
}
