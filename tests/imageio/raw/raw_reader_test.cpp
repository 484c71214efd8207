// RAW files read in the RAW reader's process: a file that crashes LibRaw
// refuses that photo and ends nothing else; a reader that dies, runs away
// with the processor or memory, hangs, says nothing or answers garbage ends
// only its own call; what the reader answers is what the same code answers
// in this process, byte for byte; sanitizer reports are told apart.
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"
#include "imageio/raw/judge/raw_reader_reports.h"
#include "imageio/raw/client/raw_reader_client.h"
#include "imageio/raw/client/raw_reader_room.h"
#include "imageio/raw/wire/raw_reader_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/child_run.h"
#include "kit/libraw_crash.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"
#include "kit/testdata.h"

using namespace tv;
namespace fs = std::filesystem;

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

// Develops the photo at path in this process (into *inProcess) and through
// a reader, and expects the reader's rows and record to be this process's;
// whileHeld runs while the reader's rows are held (their reader waits until
// they are let go). Returns the rows developed here; 0 or less when that
// failed, or when the reader's answer was another.
int develop_here_and_there(const std::string& path, const RawInfo& info, const RawConversionOptions& options,
                           std::vector<uint8_t>* inProcess, const std::function<void()>& whileHeld = {})
{
    RawInfo here = info, there = info;
    const int rows = develop_raw_rows(path.c_str(), &options, &here, 0, inProcess);
    EXPECT_GT(rows, 0);
    RawRows shared;
    const int answered = read_raw_development(path, options, &there, 0, &shared);
    EXPECT_EQ(answered, rows);
    if (whileHeld)
        whileHeld();
    EXPECT_EQ(std::memcmp(&here, &there, sizeof here), 0);
    EXPECT_EQ(shared.size(), inProcess->size());
    if (answered != rows || shared.size() != inProcess->size())
        return 0;
    EXPECT_EQ(std::memcmp(shared.data(), inProcess->data(), inProcess->size()), 0);
    return rows;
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
            std::vector<uint8_t> inProcess;
            const int rows = develop_here_and_there(path, here, options, &inProcess);
            ASSERT_GT(rows, 0);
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
    {"crash", kRawReaderFailed},          // dies of a fault
    {"killed", kRawReaderStopped},        // killed by a signal the program did not send
    {"terminated", kRawReaderStopped},    // ended by a termination the program did not send
    {"spin", kRawReaderOutOfTime},        // 20 s of the processor: stopped at its processor time
    {"allocate", kRawReaderOutOfMemory},  // a gigabyte touched: stopped at its resident memory
    {"hang", kRawReaderOutOfTime},        // 30 s without the processor: stopped by the clock
    {"silent", kRawReaderFailed},         // ends without an answer
    {"garble", kRawReaderFailed},         // answers bytes that are not a reply
    {"linger", 0},                        // answers "no preview", then does not end: ended, its answer kept
    // Once it has its photo, whatever it says of itself is a failed reading
    // of that photo, not the program's fault: the photo may have taken it
    // over.
    {"other-build", kRawReaderFailed},       // a reply of another build, from its header alone
    {"other-layout", kRawReaderFailed},      // a reply of this build's mark in another build's size
    {"exit-missing", kRawReaderFailed},      // the status of a loader that could not run it
    {"exit-not-confined", kRawReaderFailed}, // the status of a reader that could not confine itself
    {"exit-other-build", kRawReaderFailed},  // the status of a reader given another build's request
    {"unconfined-answer", kRawReaderFailed}, // says it answered from outside its filter
    {"forbidden-call", kRawReaderFiltered},   // ended by its filter: a call it does not hold, after the photo
    // Before it has a photo, what it says, or how it ends, is what it is.
    {"old-layout", kRawReaderNotReader},           // waits for the rest of an older, larger request
    {"previous-layout", kRawReaderOtherBuild},     // refuses the hello as a request of another build
    {"exit-before-greeting", kRawReaderNotReader}, // ends, as a program that is not a reader does
    {"greet-garbage", kRawReaderNotReader},        // says something that is not a greeting
    // Greets, then takes no request and does not end: not seen ending, it
    // may be a reader killed on a machine too loaded to tell: tried again,
    // then the machine is said to be busy.
    {"refuse-request", kRawReaderBusy},
    {"greet-other-build", kRawReaderOtherBuild},
    {"greet-unconfined", kRawReaderNotConfined},
};

// The test's reader from now on: the double in `mode`.
void use_double(const char* mode)
{
    setenv("TONALVISTA_RAW_HELPER", TV_RAW_READER_DOUBLE, 1);
    setenv("TV_READER_DOUBLE", mode, 1);
}

void use_real_reader()
{
    unsetenv("TONALVISTA_RAW_HELPER");
    unsetenv("TV_READER_DOUBLE");
    for (const char* name : {"TV_READER_TARGET", "TV_READER_DOUBLE_ROAD", "TV_READER_DOUBLE_REPORT",
                             "TV_READER_DOUBLE_ROAD_REPORT", "TV_READER_DOUBLE_ALLOW", "TV_READER_DOUBLE_LOG"})
        unsetenv(name);
    set_raw_reader_limits(0, 0);
}

// The double in the real reader's place with these settings (the
// environment variables it reads), undone as the test ends. One processor
// second (four of the clock) and 256 MB: the doubles that run away would
// answer "no preview" if they were not stopped. A double that touches
// memory is given ten seconds: page faults are slow on some virtual
// machines (256 MB took up to 3.6 processor seconds on a loaded one), and
// its memory, not its time, is what must stop it.
class ReaderDouble {
public:
    explicit ReaderDouble(std::initializer_list<std::pair<const char*, const char*>> settings)
        : scratch_("tv_raw_reader_double"), photo_(scratch_.write("photo.dng", std::vector<uint8_t>(64, 0)))
    {
        setenv("TONALVISTA_RAW_HELPER", TV_RAW_READER_DOUBLE, 1);
        bool touchesMemory = false;
        for (const auto& [name, value] : settings) {
            setenv(name, value, 1);
            touchesMemory = touchesMemory || std::string_view(value) == "allocate";
        }
        set_raw_reader_limits(touchesMemory ? 10.0 : 1.0, uint64_t{256} << 20);
    }
    ~ReaderDouble()
    {
        for (const char* name : {"TONALVISTA_RAW_HELPER", "TV_READER_DOUBLE", "TV_READER_DOUBLE_ROAD",
                                 "TV_READER_DOUBLE_REPORT", "TV_READER_DOUBLE_ROAD_REPORT", "TV_READER_DOUBLE_ONCE",
                                 "TV_READER_DOUBLE_STARTS", "TV_READER_DOUBLE_LOG"})
            unsetenv(name);
        set_raw_reader_limits(0, 0);
    }
    ReaderDouble(const ReaderDouble&) = delete;
    ReaderDouble& operator=(const ReaderDouble&) = delete;

    // A file for the call (the doubles do not read it).
    const std::string& photo() const { return photo_; }

private:
    tvkit::ScratchDir scratch_;
    std::string photo_;
};

struct MisbehavingReader : ::testing::TestWithParam<DoubleCase> {};

} // namespace

TEST_P(MisbehavingReader, EndsOnlyItsOwnCallAndSaysWhy)
{
    const ReaderDouble reader({{"TV_READER_DOUBLE", GetParam().mode}});
    const std::string& path = reader.photo();
    RawPreviewImage preview;
    EXPECT_EQ(read_raw_preview(path, &preview), GetParam().expected);
    EXPECT_TRUE(preview.data.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, MisbehavingReader, ::testing::ValuesIn(kDoubles),
                         [](const ::testing::TestParamInfo<DoubleCase>& i) {
                             std::string name = i.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

namespace {

// An executable file with this text.
std::string write_script(const tvkit::ScratchDir& scratch, const std::string& name, const char* text)
{
    const std::string path = scratch.write(name, std::vector<uint8_t>(text, text + std::strlen(text)));
    chmod(path.c_str(), 0755);
    return path;
}

} // namespace

// A reader program that is not there, is not a program, or cannot be loaded
// is the program's problem, not the photo's.
TEST(RawReader, AReaderThatCannotBeStartedSaysSo)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_start");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    const std::string text = scratch.write("not-a-program", std::vector<uint8_t>{'h', 'i', '\n'});
    chmod(text.c_str(), 0755);
    const std::string script = scratch.write("unloadable", std::vector<uint8_t>{});
    {
        // A program whose loader cannot run it ends with status 127.
        const std::string body = "#!/bin/sh\nexit 127\n";
        std::FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(body.c_str(), f);
        std::fclose(f);
        chmod(script.c_str(), 0755);
    }
    for (const std::string& program : {std::string("/nonexistent/tonalvista-raw-reader"), scratch.dir().string() + "/",
                                       text, script}) {
        SCOPED_TRACE(program);
        setenv("TONALVISTA_RAW_HELPER", program.c_str(), 1);
        RawInfo info{};
        EXPECT_EQ(read_raw_description(photo, nullptr, &info, nullptr), kRawReaderMissing);
        EXPECT_TRUE(is_raw_reader_start_code(kRawReaderMissing));
    }
    // Programs that are not a RAW reader: they never greet as one. This
    // program itself is not started at all: it would start itself again.
    const std::string exits = write_script(scratch, "exits", "#!/bin/sh\nexit 0\n");
    std::error_code ec;
    const std::string itself = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    for (const std::string& program : {std::string("/bin/cat"), exits, itself}) {
        SCOPED_TRACE(program);
        setenv("TONALVISTA_RAW_HELPER", program.c_str(), 1);
        RawInfo info{};
        EXPECT_EQ(read_raw_description(photo, nullptr, &info, nullptr), kRawReaderNotReader);
        EXPECT_TRUE(is_raw_reader_start_code(kRawReaderNotReader));
    }
    use_real_reader();
    // A program started in a reader's place starts none of its own.
    const tvkit::ChildRun started = tvkit::run_in_child(
        [&] {
            setenv("TONALVISTA_STARTED_AS_RAW_READER", "1", 1);
            RawInfo described{};
            return read_raw_description(photo, nullptr, &described, nullptr);
        },
        60);
    EXPECT_EQ(started.code, kRawReaderMissing);
    // A photo that cannot be opened is refused before any reader starts.
    RawInfo info{};
    EXPECT_EQ(read_raw_description(scratch.dir().string() + "/gone.dng", nullptr, &info, nullptr), -1);
    // A program out of descriptors cannot hand the reader its photo.
    const tvkit::ChildRun out = tvkit::run_in_child(
        [&] {
            const rlimit none{0, 0};
            setrlimit(RLIMIT_NOFILE, &none);
            RawInfo described{};
            return read_raw_description(photo, nullptr, &described, nullptr);
        },
        60);
    EXPECT_EQ(out.code, kRawReaderNoResources);
}

// A program in the reader's place that does not greet as one is started
// once for all the calls that follow, none kept ready: the application
// itself in that place was started seven times, each opening its windows.
TEST(RawReader, AProgramThatIsNotAReaderIsStartedOnce)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_once");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    const std::string starts = scratch.path("starts").string();
    const std::string body = "#!/bin/sh\necho started >> '" + starts + "'\nexit 0\n";
    const std::string program = write_script(scratch, "not-a-reader", body.c_str());
    setenv("TONALVISTA_RAW_HELPER", program.c_str(), 1);
    for (int call = 0; call < 3; ++call) {
        RawInfo info{};
        EXPECT_EQ(read_raw_description(photo, nullptr, &info, nullptr), kRawReaderNotReader);
    }
    // Time for readers kept ready to start, were any.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    use_real_reader();
    std::ifstream in(starts);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    EXPECT_EQ(lines, 1);
}

namespace {

// A reader slow to start (a loaded or swapping machine; a stopped process)
// says nothing against the program file: the call tries a fresh reader,
// and says the machine is busy when that one is slow too; later calls
// start readers again. Only what a reader says (an answer that is not a
// greeting) is kept against it. Each case misbehaves on the first start
// (once) or on every one.
struct SlowStartCase {
    const char* name;
    const char* mode;
    bool once;
    int first, later;   // what the first call and a later one answer (0: "no preview")
    bool laterStarts;   // whether the later call starts a reader
};

void PrintTo(const SlowStartCase& c, std::ostream* os) { *os << c.name; }

const SlowStartCase kSlowStarts[] = {
    {"greets_late_once", "greet-late", true, 0, 0, true},
    {"stopped_once", "stop-before-greeting", true, 0, 0, true},
    {"refuses_its_request_once", "refuse-request", true, 0, 0, true},
    {"greets_late_always", "greet-late", false, kRawReaderBusy, kRawReaderBusy, true},
    {"stopped_always", "stop-before-greeting", false, kRawReaderBusy, kRawReaderBusy, true},
    {"greets_with_garbage_once", "greet-garbage", true, kRawReaderNotReader, kRawReaderNotReader, false},
};

struct SlowStart : ::testing::TestWithParam<SlowStartCase> {};

int line_count(const std::string& path)
{
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

} // namespace

TEST_P(SlowStart, IsTriedAgainAndNeverKeptAgainstTheProgram)
{
    const SlowStartCase& c = GetParam();
    const tvkit::ScratchDir flags("tv_raw_reader_slow_start");
    const std::string once = flags.path("once").string(), starts = flags.path("starts").string();
    const ReaderDouble reader(c.once ? std::initializer_list<std::pair<const char*, const char*>>{
                                           {"TV_READER_DOUBLE", c.mode},
                                           {"TV_READER_DOUBLE_ONCE", once.c_str()},
                                           {"TV_READER_DOUBLE_STARTS", starts.c_str()}}
                                     : std::initializer_list<std::pair<const char*, const char*>>{
                                           {"TV_READER_DOUBLE", c.mode},
                                           {"TV_READER_DOUBLE_STARTS", starts.c_str()}});
    RawPreviewImage preview;
    EXPECT_EQ(read_raw_preview(reader.photo(), &preview), c.first);
    const int startedBefore = line_count(starts);
    EXPECT_GE(startedBefore, 1);
    EXPECT_EQ(read_raw_preview(reader.photo(), &preview), c.later);
    if (c.laterStarts) {
        // A reader answered it, or was started for it (a reader kept
        // ready counts as started before it).
        EXPECT_TRUE(c.later == 0 || line_count(starts) > startedBefore) << line_count(starts);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // readers kept ready, were any
        EXPECT_EQ(line_count(starts), startedBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowStart, ::testing::ValuesIn(kSlowStarts),
                         [](const ::testing::TestParamInfo<SlowStartCase>& i) { return std::string(i.param.name); });

namespace {

// A program in the reader's place that closes its end of the socket without
// a greeting and runs on (the double never ends) is said within the
// greeting's deadline (1 s here), not when it ends. Closed at once, it is
// no reader of ours, whose socket closes only as it ends; closed in the
// deadline's last half, it may be a reader killed on a machine too loaded
// to tell its end in time: the machine is busy.
struct CloserCase {
    const char* name;
    const char* mode;
    int expected;
};

void PrintTo(const CloserCase& c, std::ostream* os) { *os << c.name; }

const CloserCase kClosers[] = {
    {"closes_at_once", "close-before-greeting", kRawReaderNotReader},
    {"closes_at_its_deadline", "close-late-before-greeting", kRawReaderBusy},
};

struct ClosedBeforeGreeting : ::testing::TestWithParam<CloserCase> {};

} // namespace

TEST_P(ClosedBeforeGreeting, IsSaidWithinTheGreetingsDeadline)
{
    const ReaderDouble reader({{"TV_READER_DOUBLE", GetParam().mode}});
    // In a child: a call that waits for the double's end is stopped there,
    // and the verdict kept against the program file stays there.
    const tvkit::ChildRun run = tvkit::run_in_child(
        [&] {
            RawPreviewImage preview;
            return read_raw_preview(reader.photo(), &preview);
        },
        30);
    ASSERT_GE(run.addedMb, 0) << "the call waited for the end of a program that does not end";
    EXPECT_EQ(run.code, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedBeforeGreeting, ::testing::ValuesIn(kClosers),
                         [](const ::testing::TestParamInfo<CloserCase>& i) { return std::string(i.param.name); });

// A reader taken over inside its filter controls what it answers and what
// it does with its block: the program trusts none of it, bounds what it may
// cost, goes on, and refuses the photo.
struct LieCase {
    const char* mode;
    // Develop16: develop_photo; Decode8: decode_photo; Preview:
    // read_raw_preview; PreviewRows: decode_photo through the preview;
    // Describe: describe_photo, as Step 1 lists a photo; DevelopLarge:
    // read_raw_development of a photo described as 8000 x 8000, the reader
    // held to 256 MB.
    enum class Road { Develop16, Decode8, Preview, PreviewRows, Describe, DevelopLarge } road;
    int expected = 0; // the refusal's code; 0: any
};

void PrintTo(const LieCase& c, std::ostream* os) { *os << c.mode; }

const LieCase kLies[] = {
    {"lie-rows-overflow", LieCase::Road::Decode8},
    {"lie-rows-overflow", LieCase::Road::Develop16},
    {"lie-rows-huge", LieCase::Road::Develop16},
    {"lie-rows-huge", LieCase::Road::Decode8},
    {"lie-rows-beyond-block", LieCase::Road::Develop16},
    {"lie-rows-beyond-block", LieCase::Road::Decode8},
    {"lie-rows-shrinking", LieCase::Road::Develop16},
    {"lie-preview-beyond-block", LieCase::Road::Preview},
    {"lie-preview-larger-than-block", LieCase::Road::PreviewRows},
    {"other-layout", LieCase::Road::Develop16},
    // A block grown (sparse) to a gigabyte for a JPEG preview: the program
    // copied it and listed the photo.
    {"lie-preview-grown", LieCase::Road::Describe, kRawReaderFailed},
    {"lie-preview-grown", LieCase::Road::Preview, kRawReaderFailed},
    // Rows of 12000 x 12000 for the 64 x 64 photo described: taken, on both
    // roads.
    {"lie-rows-larger", LieCase::Road::Develop16, kRawReaderFailed},
    {"lie-rows-larger", LieCase::Road::Decode8, kRawReaderFailed},
    // A gigabyte write()n into its block: memory that was counted nowhere.
    {"lie-block-write", LieCase::Road::DevelopLarge, kRawReaderOutOfMemory},
};

struct LyingReader : ::testing::TestWithParam<LieCase> {
    void TearDown() override { use_real_reader(); }
};

TEST_P(LyingReader, TheProgramGoesOnAndRefusesThePhoto)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_lies");
    // Described honestly first, by the real reader.
    const std::string developed = tvkit::write_small_cfa_dng(scratch, "developed.dng");
    PhotoDescription d;
    ASSERT_EQ(describe_photo(developed, PhotoFormat::Raw, &d), 1);
    tvkit::PreviewedDng previewed; // a preview of the photo's size, which stands in for it
    previewed.previewWidth = previewed.width;
    previewed.previewHeight = previewed.height;
    previewed.preview = tvkit::encode_jpeg({int(previewed.width), int(previewed.height), 3});
    const std::string withPreview = tvkit::write_previewed_dng(scratch, "previewed.dng", previewed);
    PhotoDescription p;
    ASSERT_EQ(describe_photo(withPreview, PhotoFormat::Raw, &p), 1);

    use_double(GetParam().mode);
    PhotoImage image;
    int code = 1;
    // What the call cost this process (in a child of its own, so that its
    // peak is the call's).
    double addedMb = 0;
    switch (GetParam().road) {
    case LieCase::Road::Describe: {
        const tvkit::ChildRun run = tvkit::run_in_child(
            [&] {
                PhotoDescription described;
                return describe_photo(developed, PhotoFormat::Raw, &described);
            },
            60);
        code = run.code;
        addedMb = run.addedMb;
        break;
    }
    case LieCase::Road::DevelopLarge: {
        set_raw_reader_limits(0, uint64_t{256} << 20);
        // A sanitizer's build judges the reader stopped for its memory by
        // LibRaw's own road, which runs away too: the stop is then not
        // taken for a fault of the program's own code.
        setenv("TV_READER_DOUBLE_ROAD", "allocate", 1);
        RawInfo large = d.raw;
        large.words[RawInfo::kWidth] = large.words[RawInfo::kSensorWidth] = 8000;
        large.words[RawInfo::kHeight] = large.words[RawInfo::kSensorHeight] = 8000;
        RawRows rows;
        code = read_raw_development(developed, RawConversionOptions{0, 0, 0, 0}, &large, 0, &rows);
        EXPECT_TRUE(rows.empty());
        break;
    }
    case LieCase::Road::Develop16:
        code = develop_photo(developed, d.raw, RawDevelopment{}, &image);
        break;
    case LieCase::Road::Decode8:
        code = decode_photo(developed, d, PhotoPurpose::Preview, photo_shown_orientation(d), &image);
        break;
    case LieCase::Road::Preview: {
        RawPreviewImage preview;
        code = read_raw_preview(withPreview, &preview);
        EXPECT_TRUE(preview.data.empty());
        break;
    }
    case LieCase::Road::PreviewRows:
        code = decode_photo(withPreview, p, PhotoPurpose::Preview, photo_shown_orientation(p), &image);
        break;
    }
    if (std::string(GetParam().mode) == "lie-rows-shrinking" && code == 1) {
        // Sealed while the block was whole: its rows are all there (those
        // the reader wrote, or zeros where it cut them off and grew back).
        EXPECT_EQ(image.pixels.size(), size_t(4096) * 4096 * 6);
    } else {
        EXPECT_LT(code, 0);
        if (GetParam().expected != 0) {
            EXPECT_EQ(code, GetParam().expected);
        }
        EXPECT_TRUE(image.pixels.empty());
    }
    EXPECT_LT(addedMb, 64.0) << "the lie cost the program " << addedMb << " MB";

    // And reading goes on.
    use_real_reader();
    EXPECT_EQ(develop_photo(developed, d.raw, RawDevelopment{}, &image), 1);
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingReader, ::testing::ValuesIn(kLies),
                         [](const ::testing::TestParamInfo<LieCase>& i) {
                             std::string name = std::string(i.param.mode) + "_" + std::to_string(i.index);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

namespace {

// A preview answered as large as the block the program sealed for it (the
// double's bytes never written: a hole costs the reader nothing), for a
// photo of 32 MB (sparse) whose reader may hold 128 MB.
struct LargePreviewCase {
    const char* name;
    const char* mode; // preview-whole-block (a bitmap) or jpeg-whole-block
    // Preview: read_raw_preview; Describe: read_raw_description's facts;
    // PreviewRows: decode_photo through the preview, as Step 1 shows it.
    enum class Road { Preview, Describe, PreviewRows } road;
    uint64_t roomBytes; // memory_room() for the call; 0: kRoomEnough
    int expected;       // 1: taken; else the refusal's code
};

void PrintTo(const LargePreviewCase& c, std::ostream* os) { *os << c.name; }

constexpr uint64_t kLargePreviewFile = uint64_t{32} << 20;
// Room for every answer taken here and for its reader, fixed: the
// machine's moves with whatever runs beside the test (tests run side by
// side use its memory), and would refuse an answer that is to be taken.
constexpr uint64_t kRoomEnough = uint64_t{1} << 30;

const LargePreviewCase kLargePreviews[] = {
    {"bitmap", "preview-whole-block", LargePreviewCase::Road::Preview, 0, 1},
    {"jpeg_in_a_description", "jpeg-whole-block", LargePreviewCase::Road::Describe, 0, 1},
    {"bitmap_on_step_1s_road", "preview-whole-block", LargePreviewCase::Road::PreviewRows, 0, 1},
    // Beyond the program's own room: refused before any of it is reserved.
    {"bitmap_beyond_the_room", "preview-whole-block", LargePreviewCase::Road::Preview, uint64_t{24} << 20,
     kMemoryRoomExceeded},
    {"jpeg_beyond_the_room", "jpeg-whole-block", LargePreviewCase::Road::Describe, uint64_t{16} << 20,
     kMemoryRoomExceeded},
};

// Previews answered by the double in rooms a test fixed, given back after
// it with the real reader.
template <class Case>
struct InFixedRooms : ::testing::TestWithParam<Case> {
    void TearDown() override
    {
        set_memory_room(0);
        set_raw_reader_room(0);
        use_real_reader();
    }
};

// A photo of `bytes` that holds none (sparse), for the double to answer.
std::string sparse_photo(const tvkit::ScratchDir& scratch, uint64_t bytes)
{
    const std::string photo = scratch.write("large.dng", {});
    fs::resize_file(photo, bytes);
    return photo;
}

using LargePreview = InFixedRooms<LargePreviewCase>;

} // namespace

// The program holds a preview's answer once (a copy that grows as the
// block's pages are given back, the rows Step 1 makes of it not a second
// copy), no larger than a preview of the file can be, and none its own
// room does not hold. A 1 GB file had a 2.4 GB bitmap answered and mapped
// and copied: a 4.7 GB peak.
TEST_P(LargePreview, IsHeldOnceWithinWhatAPreviewOfTheFileCanBeAndTheRoom)
{
    const LargePreviewCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_raw_reader_large_preview");
    const std::string photo = sparse_photo(scratch, kLargePreviewFile);
    use_double(c.mode);
    set_raw_reader_limits(30.0, uint64_t{128} << 20);
    PhotoDescription d;
    set_raw_reader_room(kRoomEnough);
    if (c.road == LargePreviewCase::Road::PreviewRows) {
        set_memory_room(kRoomEnough);
        ASSERT_EQ(describe_photo(photo, PhotoFormat::Raw, &d), 1);
        ASSERT_TRUE(d.rawFromPreview);
    }
    set_memory_room(c.roomBytes != 0 ? c.roomBytes : kRoomEnough);
    // In a child of its own, so that its peak is the call's: what it
    // answers is the kilobytes it took (the preview's, or the image's made
    // of it), or its refusal.
    const tvkit::ChildRun run = tvkit::run_in_child(
        [&] {
            int code = 0;
            size_t bytes = 0;
            switch (c.road) {
            case LargePreviewCase::Road::Preview: {
                RawPreviewImage preview;
                code = read_raw_preview(photo, &preview);
                bytes = preview.data.size();
                if (code == 1 && bytes != size_t(preview.width) * size_t(preview.height) * 3)
                    return -1000; // not the whole bitmap answered
                break;
            }
            case LargePreviewCase::Road::Describe: {
                RawInfo info{};
                RawFileFacts facts;
                code = read_raw_description(photo, nullptr, &info, &facts);
                code = code == 16 ? 1 : code;
                bytes = facts.preview.data.size();
                break;
            }
            case LargePreviewCase::Road::PreviewRows: {
                PhotoImage image;
                code = decode_photo(photo, d, PhotoPurpose::Preview, photo_shown_orientation(d), &image);
                bytes = image.pixels.size();
                break;
            }
            }
            return code == 1 ? int(bytes >> 10) : bytes == 0 ? code : -1001;
        },
        60);
    ASSERT_GE(run.addedMb, 0) << "the call did not end";
    if (c.expected != 1) {
        EXPECT_EQ(run.code, c.expected);
        EXPECT_LT(run.addedMb, 16.0) << "the refused answer cost the program " << run.addedMb << " MB";
        return;
    }
    ASSERT_GT(run.code, 0);
    const double takenMb = run.code / 1024.0;
    // What a preview of the file can be: a JPEG its bytes, a bitmap three
    // bytes for each of them.
    const double fileMb = double(kLargePreviewFile >> 20);
    EXPECT_LE(takenMb, (c.road == LargePreviewCase::Road::Describe ? 1 : 3) * fileMb + 0.0625);
    // Held once; on Step 1's road beside the image made of it.
    const double held = c.road == LargePreviewCase::Road::PreviewRows ? 2 : 1;
    EXPECT_LT(run.addedMb, held * takenMb * 1.1 + 16) << "a preview of " << takenMb << " MB";
}

INSTANTIATE_TEST_SUITE_P(Answers, LargePreview, ::testing::ValuesIn(kLargePreviews),
                         [](const ::testing::TestParamInfo<LargePreviewCase>& i) { return i.param.name; });

namespace {

// Previews read at once, each answered as large as its block (24 MB for a
// photo of 8 MB, never written) by a reader that holds its answer 300 ms,
// in a program whose room holds `roomBlocks` of them, beside a readers'
// room that holds all of their readers (each may hold 128 MB).
struct AnswersAtOnceCase {
    const char* name;
    double roomBlocks;
    int calls;
    int expected; // what each call answers: 1, or its refusal
    int mostAtOnce;
};

void PrintTo(const AnswersAtOnceCase& c, std::ostream* os) { *os << c.name; }

const AnswersAtOnceCase kAnswersAtOnce[] = {
    // Two fit: the others wait for them, and each is taken.
    {"two_of_six_fit", 2.5, 6, 1, 2},
    // None fits: each, alone, takes what there is, and its answer is refused.
    {"none_fits", 0.5, 3, kMemoryRoomExceeded, 1},
};

using AnswersAtOnce = InFixedRooms<AnswersAtOnceCase>;

// The most readers that held a request at once, from the double's log of
// when each had its request and when it answered.
int most_at_once(const std::string& log)
{
    std::vector<std::pair<int64_t, int>> steps;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        int pid = 0;
        int64_t at = 0;
        std::string what;
        words >> pid >> at >> what;
        steps.emplace_back(at, what == "begin" ? 1 : -1);
    }
    std::sort(steps.begin(), steps.end());
    int now = 0, most = 0;
    for (const auto& [at, step] : steps)
        most = std::max(most, now += step);
    return most;
}

} // namespace

// The answers of the calls running at once share the program's room:
// never more of them at once than it holds; a call that does not fit
// beside the others waits for them, and one alone that does not fit is
// refused as out of memory. (Each held to the program's room alone, five
// 512 MB previews read at once ended the program in a control group of
// 2 GiB.)
TEST_P(AnswersAtOnce, NeverHoldMoreThanTheProgramsRoom)
{
    const AnswersAtOnceCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_raw_reader_answers_at_once");
    constexpr uint64_t kFile = uint64_t{8} << 20;
    const std::string photo = sparse_photo(scratch, kFile);
    const std::string log = scratch.path("log").string();
    use_double("preview-whole-block");
    setenv("TV_READER_DOUBLE_LOG", log.c_str(), 1);
    set_raw_reader_limits(10.0, uint64_t{128} << 20);
    const uint64_t block = rawreader::preview_room(kFile);
    set_raw_reader_room(uint64_t{1} << 30);
    set_memory_room(uint64_t(c.roomBlocks * double(block)));
    std::vector<int> codes(size_t(c.calls), 0);
    std::vector<std::thread> calls;
    for (int i = 0; i < c.calls; ++i)
        calls.emplace_back([&, i] {
            RawPreviewImage preview;
            codes[size_t(i)] = read_raw_preview(photo, &preview);
        });
    for (std::thread& t : calls)
        t.join();
    for (int code : codes)
        EXPECT_EQ(code, c.expected);
    EXPECT_EQ(line_count(log), 2 * c.calls); // each call's reader had its request
    EXPECT_LE(most_at_once(log), c.mostAtOnce);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswersAtOnce, ::testing::ValuesIn(kAnswersAtOnce),
                         [](const ::testing::TestParamInfo<AnswersAtOnceCase>& i) { return i.param.name; });

namespace {

// Photos decoded side by side as Step 1 lists them (decode_photo for a
// thumbnail, through each one's preview), each preview answered as large
// as its block (24 MB for a photo of 8 MB) by a reader that holds it 300
// ms, so that the readers run at once; the image made of each is as
// large. The program's room holds `roomDecodes` decodes of a preview and
// its image.
struct DecodesAtOnceCase {
    const char* name;
    double roomDecodes;
    int decodes;
    int expected; // what each decode answers: 1, or its refusal
};

void PrintTo(const DecodesAtOnceCase& c, std::ostream* os) { *os << c.name; }

const DecodesAtOnceCase kDecodesAtOnce[] = {
    // Two fit: the others wait for them, and each is listed.
    {"two_of_five_fit", 2.5, 5, 1},
    // A preview fits, its image beside it does not: each, alone, is refused.
    {"a_preview_fits_its_image_does_not", 0.75, 3, kMemoryRoomExceeded},
};

using DecodesAtOnce = InFixedRooms<DecodesAtOnceCase>;

} // namespace

// A preview's bytes and the image made of them take their room from what
// the work running at once has reserved, and hold it until the image is
// made: never more of them at once than the program's room holds, the
// others waiting, and a decode alone that does not fit refused as out of
// memory. (Each image held to the program's room alone, five previews of
// 512 MB and their images go past a control group of 2 GiB, where the
// kernel ends the program.)
TEST_P(DecodesAtOnce, NeverHoldMoreThanTheProgramsRoom)
{
    const DecodesAtOnceCase& c = GetParam();
    const tvkit::ScratchDir scratch("tv_raw_reader_decodes_at_once");
    constexpr uint64_t kFile = uint64_t{8} << 20;
    const std::string photo = sparse_photo(scratch, kFile);
    use_double("preview-whole-block");
    set_raw_reader_limits(10.0, uint64_t{128} << 20);
    PhotoDescription d;
    ASSERT_EQ(describe_photo(photo, PhotoFormat::Raw, &d), 1);
    ASSERT_TRUE(d.rawFromPreview);
    const std::string log = scratch.path("log").string();
    setenv("TV_READER_DOUBLE_LOG", log.c_str(), 1);
    const uint64_t block = rawreader::preview_room(kFile);
    set_raw_reader_room(uint64_t{1} << 30);
    const uint64_t room = uint64_t(c.roomDecodes * double(2 * block));
    set_memory_room(room);
    // In a child of its own, so that its peak is the decodes'. Each image is
    // let go as it is made: with the room fixed, what the images kept would
    // hold is not counted in it. The child answers how many decodes
    // answered as expected.
    const tvkit::ChildRun run = tvkit::run_in_child(
        [&] {
            std::atomic<int> asExpected{0};
            std::vector<std::thread> decodes;
            for (int i = 0; i < c.decodes; ++i)
                decodes.emplace_back([&] {
                    PhotoImage image;
                    const int code =
                        decode_photo(photo, d, PhotoPurpose::Thumbnail, photo_shown_orientation(d), &image);
                    if (code == c.expected && (code != 1 || image.pixels.size() + (64 << 10) >= block))
                        ++asExpected;
                });
            for (std::thread& t : decodes)
                t.join();
            return asExpected.load();
        },
        120);
    ASSERT_GE(run.addedMb, 0) << "the decodes did not end";
    EXPECT_EQ(run.code, c.decodes);
    EXPECT_EQ(line_count(log), 2 * c.decodes); // each decode's reader had its request
    // A sanitizer's build keeps the blocks freed in its quarantine: its
    // peak is every decode's, one after another.
    if (rawreader::kSanitizerBuild)
        return;
    const double roomMb = double(room) / double(1 << 20);
    EXPECT_LT(run.addedMb, roomMb + 16) << "in a room of " << roomMb << " MB";
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodesAtOnce, ::testing::ValuesIn(kDecodesAtOnce),
                         [](const ::testing::TestParamInfo<DecodesAtOnceCase>& i) { return i.param.name; });

// A description's texts end within their fields, whatever the reader says.
TEST(RawReader, AnsweredTextsEndWithinTheirFields)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_texts");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    use_double("lie-texts");
    RawInfo info{};
    read_raw_description(photo, nullptr, &info, nullptr);
    PhotoDescription d;
    describe_photo(photo, PhotoFormat::Raw, &d);
    use_real_reader();
    EXPECT_LT(strnlen(info.make_model(), RawInfo::kMakeModelSize), size_t(RawInfo::kMakeModelSize));
    EXPECT_LT(strnlen(info.capture_time(), RawInfo::kCaptureTimeSize), size_t(RawInfo::kCaptureTimeSize));
}

// From inside the reader's filter nothing but the photo can be reached: each
// attempt is refused, or ends the reader by the filter; the program goes on.
// The program here is a child of the test in a process group of its own
// (that the double may signal, without reaching the test's runner), which
// lets any process of its user trace it, as a machine without Yama's
// ptrace scope does.
std::atomic<int> gSignalled{0};

struct BreakOutCase {
    const char* mode;
    // The system calls the attempt makes: with them let through the filter,
    // it gets out, so that the filter is what refuses it.
    const char* calls;
};

void PrintTo(const BreakOutCase& c, std::ostream* os) { *os << c.mode; }

// What became of an attempt, as the program saw it.
enum Outcome { kRefused = 1, kEndedByTheFilter, kWorked, kSignalled, kEndedOtherwise };

const char* outcome_name(int outcome)
{
    switch (outcome) {
    case kRefused: return "refused";
    case kEndedByTheFilter: return "the filter ended the double";
    case kWorked: return "the double broke out";
    case kSignalled: return "a signal reached the program";
    case kEndedOtherwise: return "the double ended otherwise than by the filter";
    default: return "the program's child did not report";
    }
}

struct BreakingOut : ::testing::TestWithParam<BreakOutCase> {
    void SetUp() override
    {
        photo_ = tvkit::write_small_cfa_dng(scratch_, "photo.dng");
        target_ = scratch_.path("target").string();
        if (!creates() && mode_ != "break-connect") {
            target_ = scratch_.write("secret.txt", std::vector<uint8_t>{'s'});
        } else if (mode_ == "break-connect") {
            listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, target_.c_str(), sizeof a.sun_path - 1);
            ASSERT_EQ(bind(listening_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(listen(listening_, 4), 0);
        }
    }
    void TearDown() override
    {
        use_real_reader();
        if (listening_ >= 0)
            close(listening_);
    }

    bool creates() const { return mode_ == "break-create" || mode_ == "break-run"; }

    // The attempt, from a reader whose filter lets `allowed` through.
    int attempt(const char* allowed)
    {
        use_double(mode_.c_str());
        setenv("TV_READER_TARGET", target_.c_str(), 1);
        setenv("TV_READER_DOUBLE_ALLOW", allowed, 1);
        return tvkit::run_in_child(
                   [&] {
                       setpgid(0, 0);
                       prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
                       struct sigaction counting {};
                       counting.sa_handler = [](int) { gSignalled.fetch_add(1); };
                       sigaction(SIGUSR1, &counting, nullptr);
                       RawPreviewImage preview;
                       const uint64_t endedBefore = raw_reader_filter_endings();
                       const int code = read_raw_preview(photo_, &preview);
                       if (gSignalled.load() > 0)
                           return int(kSignalled);
                       if (code == 0)
                           return int(kRefused);
                       if (code == kRawReaderFiltered && raw_reader_filter_endings() > endedBefore)
                           return int(kEndedByTheFilter);
                       return int(code == 1 ? kWorked : kEndedOtherwise);
                   },
                   60)
            .code;
    }

    const std::string mode_ = GetParam().mode;
    const tvkit::ScratchDir scratch_{"tv_raw_reader_break"};
    std::string photo_;
    std::string target_;
    int listening_ = -1;
};

TEST_P(BreakingOut, IsRefusedOrEndsTheReader)
{
    const int outcome = attempt("");
    EXPECT_TRUE(outcome == kRefused || outcome == kEndedByTheFilter) << outcome_name(outcome);
    if (creates()) {
        EXPECT_NE(access(target_.c_str(), F_OK), 0) << "the reader made " << target_;
    } else if (listening_ < 0) {
        struct stat st {};
        EXPECT_EQ(stat(target_.c_str(), &st), 0) << "the reader took " << target_ << " away";
        EXPECT_EQ(st.st_size, 1) << "the reader changed " << target_;
    } else {
        EXPECT_LT(accept(listening_, nullptr, nullptr), 0) << "the reader connected";
    }
}

// The test above sees each attempt that gets through: with its calls
// allowed, none is refused or ended by the filter (a program run from the
// reader is itself ended by the filter it inherits, once it has begun).
TEST_P(BreakingOut, GetsThroughWhenItsCallsAreAllowed)
{
    const int outcome = attempt(GetParam().calls);
    EXPECT_TRUE(outcome == kWorked || outcome == kSignalled || (mode_ == "break-run" && outcome == kEndedOtherwise))
        << outcome_name(outcome) << " with " << GetParam().calls << " allowed";
    if (creates()) {
        EXPECT_EQ(access(target_.c_str(), F_OK), mode_ == "break-create" ? 0 : -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, BreakingOut,
    ::testing::Values(BreakOutCase{"break-open", "openat"}, BreakOutCase{"break-create", "openat"},
                      BreakOutCase{"break-connect", "socket,connect"}, BreakOutCase{"break-run", "execve"},
                      BreakOutCase{"break-kill", "kill"}, BreakOutCase{"break-kill-group", "kill"},
                      BreakOutCase{"break-tgkill", "tgkill"}, BreakOutCase{"break-trace", "ptrace"},
                      BreakOutCase{"break-threads", "clone"},
                      // learning of a file by its name, call by call
                      BreakOutCase{"break-fstatat-empty-path-flag", "newfstatat"},
                      BreakOutCase{"break-fstatat", "newfstatat"}, BreakOutCase{"break-fstatat-nofollow", "newfstatat"},
                      BreakOutCase{"break-statx", "statx"}, BreakOutCase{"break-stat", "stat"},
                      BreakOutCase{"break-lstat", "lstat"}, BreakOutCase{"break-access", "access"},
                      BreakOutCase{"break-faccessat", "faccessat"}, BreakOutCase{"break-faccessat2", "faccessat2"},
                      BreakOutCase{"break-readlink", "readlink"}, BreakOutCase{"break-readlinkat", "readlinkat"},
                      BreakOutCase{"break-openat2", "openat2"}, BreakOutCase{"break-name-to-handle", "name_to_handle_at"},
                      BreakOutCase{"break-inotify", "inotify_init1,inotify_add_watch"},
                      BreakOutCase{"break-getxattr", "getxattr"}, BreakOutCase{"break-statfs", "statfs"},
                      BreakOutCase{"break-chdir", "chdir"}, BreakOutCase{"break-truncate", "truncate"},
                      BreakOutCase{"break-utimensat", "utimensat"}, BreakOutCase{"break-unlink", "unlinkat"},
                      BreakOutCase{"break-rename", "renameat2"}),
    [](const ::testing::TestParamInfo<BreakOutCase>& i) {
        std::string name = i.param.mode;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// The C library's fstat (newfstatat of the descriptor with an empty path,
// which the filter traps) is answered for the reader's own descriptors as
// they are: the block at the size the reader gave it, the channel a socket.
TEST(RawReader, FstatOfItsOwnDescriptorsIsAnswered)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_fstat");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    use_double("fstat-own");
    RawPreviewImage preview;
    EXPECT_EQ(read_raw_preview(photo, &preview), 1);
    use_real_reader();
}

// Only the descriptors meant for the reader reach it: not one of the
// program's that lacks its close-on-exec mark, on the reader's next number.
TEST(RawReader, OnlyItsOwnDescriptorsReachTheReader)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_descriptors");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    use_double("descriptors");
    // In a process of its own: numbers 5 to 7 may hold this process's own
    // descriptors (the memory facts memory_room() keeps open, a held
    // reader, a reader's pidfd), which taking them would close for good.
    int result[2];
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    for (int& end : result) {
        const int moved = fcntl(end, F_DUPFD_CLOEXEC, 100);
        close(end);
        end = moved;
    }
    const pid_t child = fork();
    if (child == 0) {
        // Its own memory facts first (a forked process opens them again,
        // closing the numbers it had): then nothing reopens them.
        memory_room();
        for (const int number : {5, 6, 7}) {
            const int fd = ::open(photo.c_str(), O_RDONLY); // no close-on-exec
            if (fd != number && dup2(fd, number) == number)
                close(fd);
        }
        RawPreviewImage preview;
        const int code = read_raw_preview(photo, &preview);
        _exit(::write(result[1], &code, sizeof code) == ssize_t(sizeof code) ? 0 : 1);
    }
    close(result[1]);
    int code = -100;
    EXPECT_EQ(::read(result[0], &code, sizeof code), ssize_t(sizeof code));
    close(result[0]);
    waitpid(child, nullptr, 0);
    use_real_reader();
    EXPECT_EQ(code, 0); // the count of descriptors the reader had beyond its own
}

// The reader the program started with is the one it keeps starting: a
// package upgrade that puts another file in its place changes nothing for
// the running program.
TEST(RawReader, KeepsStartingTheReaderItFoundFirst)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_upgrade");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    const std::string reader = scratch.path("tonalvista-raw-reader").string();
    std::filesystem::copy_file(TV_RAW_READER_DOUBLE, reader);
    setenv("TONALVISTA_RAW_HELPER", reader.c_str(), 1);
    setenv("TV_READER_DOUBLE", "answer", 1);
    RawPreviewImage preview;
    EXPECT_EQ(read_raw_preview(photo, &preview), 0);
    // Upgraded as a package manager does: the new file renamed over the old.
    const std::string next = write_script(scratch, "next", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(std::rename(next.c_str(), reader.c_str()), 0);
    // Another start (the readers kept ready for the first go), the same file.
    setenv("TV_READER_TARGET", "after the upgrade", 1);
    EXPECT_EQ(read_raw_preview(photo, &preview), 0);
    // Removed, as an uninstall or a failed upgrade leaves it: still started.
    ASSERT_TRUE(std::filesystem::remove(reader));
    setenv("TV_READER_TARGET", "after the removal", 1);
    EXPECT_EQ(read_raw_preview(photo, &preview), 0);
    use_real_reader();
}

// A process that put another file on the number of the reader it holds
// (as a child that closes what it did not open does) still starts its
// reader.
TEST(RawReader, StartsItsReaderWhereItsDescriptorWasTakenOver)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_held");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    RawInfo info{};
    ASSERT_EQ(read_raw_description(photo, nullptr, &info, nullptr), 16);
    const tvkit::ChildRun run = tvkit::run_in_child(
        [&] {
            int replaced = 0;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code ec;
                const auto target = std::filesystem::read_symlink(entry.path(), ec);
                const int fd = std::atoi(entry.path().filename().c_str());
                if (!ec && fd > 2 && target.filename() == "tonalvista-raw-reader" && dup2(2, fd) == fd)
                    ++replaced;
            }
            if (replaced == 0)
                return -100; // nothing held: this test shows nothing
            RawInfo described{};
            return read_raw_description(photo, nullptr, &described, nullptr);
        },
        60);
    EXPECT_EQ(run.code, 16);
}

// The reader's standard error is its own: it can truncate, seek or write
// nothing of the program's (a log the program appends to keeps its lines),
// and what it writes reaches the program's standard error marked as the
// reader's, within a bound.
TEST(RawReader, HasAStandardErrorOfItsOwn)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_stderr");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    const std::string log = scratch.write("program.log", {});
    {
        std::ofstream out(log);
        out << "the program's line\n";
    }
    use_double("stderr");
    const tvkit::ChildRun run = tvkit::run_in_child(
        [&] {
            const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0 || dup2(fd, 2) != 2)
                return -100;
            RawPreviewImage preview;
            return read_raw_preview(photo, &preview);
        },
        60);
    use_real_reader();
    EXPECT_EQ(run.code, 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string written = text.str();
    EXPECT_EQ(written.rfind("the program's line\n", 0), 0u) << written.substr(0, 200);
    const size_t line = written.find("the reader's own line");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(written.rfind("tonalvista-raw-reader[", line), std::string::npos);
    // Of the megabyte it wrote, some kilobytes.
    EXPECT_LT(written.size(), size_t(64) << 10);
}

namespace {

// The bytes this process has read through read() and its kin (rchar of
// /proc/self/io); 0 when the kernel does not tell.
uint64_t bytes_read()
{
    std::ifstream in("/proc/self/io");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("rchar:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The pid the double wrote `what` under in its log, once it has; -1 when it
// has not within `seconds`.
pid_t logged(const std::string& log, const std::string& what, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            pid_t pid = -1;
            int64_t at = 0;
            std::string said;
            if (words >> pid >> at >> said && said == what)
                return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
}

struct NoiseCase {
    const char* name;
    const char* mode;
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

// The double writes its standard error without end for a second, before
// its answer (the call's watch reads it) or after it (the thread that lets
// answered readers end reads it).
const NoiseCase kNoises[] = {
    {"before_its_answer", "stderr-flood"},
    {"after_its_answer", "answer-then-flood"},
};

struct NoisyReader : ::testing::TestWithParam<NoiseCase> {};

} // namespace

// What a reader writes past the lines the program passes on costs the
// program less than it cost the reader: the program drops it unread, and
// looks at the pipe at its own pace, whatever the reader writes. (Read as
// it came, a reader writing 64 kB at a time cost the program twice its own
// processor time.) The program's reading is what is counted, not its time:
// in this process, from before the call until the double's end was
// reaped, while the double wrote as fast as the program let it (read
// whole, 260-340 MB).
TEST_P(NoisyReader, HasWhatItWritesPastTheBoundDroppedUnread)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_noise");
    const std::string log = scratch.path("log").string();
    const ReaderDouble reader({{"TV_READER_DOUBLE", GetParam().mode}, {"TV_READER_DOUBLE_LOG", log.c_str()}});
    set_raw_reader_limits(10.0, uint64_t{256} << 20);
    const uint64_t before = bytes_read();
    if (before == 0)
        GTEST_SKIP() << "this kernel does not tell what a process reads (/proc/self/io)";
    // The lines passed on go to a file, not to the test's log.
    const int saved = dup(2), passed = ::open(scratch.path("passed").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(passed, 0);
    dup2(passed, 2);
    RawPreviewImage preview;
    const int code = read_raw_preview(reader.photo(), &preview);
    const pid_t pid = logged(log, "flooded", 60);
    const std::string reaped = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 3000 && pid > 0 && fs::exists(reaped); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t read = bytes_read() - before;
    dup2(saved, 2);
    ::close(saved);
    ::close(passed);
    EXPECT_EQ(code, 0);
    ASSERT_GT(pid, 0) << "the double did not write its second of noise";
    EXPECT_FALSE(fs::exists(reaped)) << "its reader was not reaped";
    // The lines passed on (16 kB), a line's kilobyte a look, a look each
    // 10 ms at the most, and the watch's reading of /proc beside them.
    EXPECT_LT(read, uint64_t{1} << 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoisyReader, ::testing::ValuesIn(kNoises),
                         [](const ::testing::TestParamInfo<NoiseCase>& i) { return std::string(i.param.name); });

namespace {

// How often the threads of this process but the calling one have gone to
// sleep (their voluntary context switches, from /proc/self/task), each time
// to be woken again.
uint64_t other_threads_sleeps()
{
    const std::string self = std::to_string(long(syscall(SYS_gettid)));
    uint64_t sleeps = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self)
            continue;
        std::ifstream in(task.path() / "status");
        constexpr std::string_view kKey = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(kKey, 0) == 0)
                sleeps += std::stoull(line.substr(kKey.size()));
    }
    return sleeps;
}

// The text of a file, or nothing.
std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// A reader that has answered is left to end on its own, watched by the
// keeper's thread: the lines it writes meanwhile reach the program's
// standard error as they come, and while it says nothing that thread
// sleeps rather than look at its pipe every millisecond for as long as the
// reader takes to end (a development's reader ends only once its rows are
// let go). The double writes its line a fifth of a second after its answer
// and lingers until the end of its time, 5 s after it; the thread's sleeps
// are counted over half a second of that, once its line is through.
TEST(RawReader, AReaderLeftToEndIsReadAsItWritesAndOtherwiseLeftAlone)
{
    if (kRawReaderReports)
        GTEST_SKIP() << "a sanitizer's build waits for each reader's end in its own call";
    const ReaderDouble reader({{"TV_READER_DOUBLE", "linger-line"}});
    set_raw_reader_limits(5.0, uint64_t{256} << 20);
    const tvkit::ScratchDir scratch("tv_raw_reader_leaving");
    const std::string log = scratch.write("program.log", {});
    std::fflush(stderr);
    const int savedErrors = ::dup(2);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(savedErrors, 0);
    ASSERT_GE(logFd, 0);
    ASSERT_EQ(::dup2(logFd, 2), 2);
    ::close(logFd);

    RawPreviewImage preview;
    const int code = read_raw_preview(reader.photo(), &preview);
    const auto answered = std::chrono::steady_clock::now();
    const auto since = [&] { return std::chrono::steady_clock::now() - answered; };
    bool passedOn = false;
    while (!(passedOn = file_text(log).find("a line after its answer") != std::string::npos) &&
           since() < std::chrono::seconds(4))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t before = other_threads_sleeps();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t sleeps = other_threads_sleeps() - before;
    const bool stillThere = since() < std::chrono::milliseconds(4500);
    ::dup2(savedErrors, 2);
    ::close(savedErrors);

    EXPECT_EQ(code, 0); // its answer: no preview
    EXPECT_TRUE(passedOn) << file_text(log);
    // A few, as the keeper starts readers ahead; not one a millisecond.
    if (stillThere) {
        EXPECT_LT(sleeps, 100u);
    }
}

namespace {

// A preview read through the double in `mode`, in a child whose standard
// error is a log: what the call answered (or -1000 when the filter ended
// no reader though the call said so; a sanitizer's build ends a second,
// on LibRaw's road) and the log.
struct LoggedCall {
    int code = 0;
    std::string log;
};

LoggedCall preview_logged(const char* mode)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_logged");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    const std::string log = scratch.write("program.log", {});
    use_double(mode);
    const tvkit::ChildRun run = tvkit::run_in_child(
        [&] {
            const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0 || dup2(fd, 2) != 2)
                return -100;
            const uint64_t endedBefore = raw_reader_filter_endings();
            RawPreviewImage preview;
            const int code = read_raw_preview(photo, &preview);
            return code == kRawReaderFiltered && raw_reader_filter_endings() <= endedBefore ? -1000 : code;
        },
        60);
    use_real_reader();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return {run.code, text.str()};
}

} // namespace

// What a reader writes reaches the program's log whole, each control byte
// (a NUL once cut the line, escape sequences reached the terminal) and
// each byte that is not UTF-8 shown as \xNN.
TEST(RawReader, PassesOnItsLinesWithTheirControlBytesMadeVisible)
{
    const LoggedCall call = preview_logged("stderr-controls");
    EXPECT_EQ(call.code, 0);
    const std::string shown = "]: before\\x00after \\x1b[31mred\\x1b[0m\\x0dback \\xff\\xc3 caf\xc3\xa9\n";
    const size_t at = call.log.find(shown);
    ASSERT_NE(at, std::string::npos) << call.log;
    EXPECT_NE(call.log.rfind("tonalvista-raw-reader[", at), std::string::npos);
    EXPECT_EQ(call.log.find('\0'), std::string::npos);
    EXPECT_EQ(call.log.find('\x1b'), std::string::npos);
    EXPECT_EQ(call.log.find('\r'), std::string::npos);
}

// A reader its filter ended after it had the photo is an ending of its own
// (a file that took it over, or a library updated under it that makes a
// call the filter does not hold: then every RAW photo would be called
// damaged), counted, and the call is named in the log.
TEST(RawReader, AReaderItsFilterEndedSaysSoAndNamesTheCall)
{
    const LoggedCall call = preview_logged("forbidden-call");
    EXPECT_EQ(call.code, kRawReaderFiltered);
    EXPECT_NE(call.log.find("photo.dng: the reader was stopped by its system-call filter while reading the file, at "
                            "system call " + std::to_string(SYS_getuid) + " (getuid)"),
              std::string::npos)
        << call.log;
}

// A photo described without a size is looked at through its preview, then
// its description: a reader's own ending on the first is said as it is,
// and not waited for again on the second.
TEST(RawReader, AReadersEndingOnThePreviewEndsTheRoad)
{
    // Runs away on the preview; would crash on anything after it. (LibRaw's
    // own road, which a sanitizer's build runs to judge the runaway, runs
    // away as well: the runaway is then LibRaw's, not a fault of ours.)
    const ReaderDouble reader({{"TV_READER_DOUBLE", "spin-on-preview"}, {"TV_READER_DOUBLE_ROAD", "spin"}});
    PhotoDescription unsized;
    unsized.format = PhotoFormat::Raw;
    unsized.rawFromPreview = true;
    PhotoImage image;
    EXPECT_EQ(decode_photo(reader.photo(), unsized, PhotoPurpose::Preview, 1, &image), kRawReaderOutOfTime);
    PhotoDescription sized = unsized;
    sized.raw.words[RawInfo::kWidth] = sized.raw.words[RawInfo::kSensorWidth] = 64;
    sized.raw.words[RawInfo::kHeight] = sized.raw.words[RawInfo::kSensorHeight] = 64;
    sized.width = sized.height = 64;
    EXPECT_EQ(decode_photo(reader.photo(), sized, PhotoPurpose::Preview, 1, &image), kRawReaderOutOfTime);
}

// A call is held to what its kind of work needs: describing a small file
// takes nowhere near a gigabyte.
TEST(RawReader, ADescriptionIsHeldToWhatItNeeds)
{
    RawInfo large{};
    large.words[RawInfo::kSensorWidth] = large.words[RawInfo::kWidth] = 9504;
    large.words[RawInfo::kSensorHeight] = large.words[RawInfo::kHeight] = 6336;
    EXPECT_GT(raw_reader_need(64 << 20, &large), raw_reader_need(64 << 20, nullptr) + (uint64_t{1} << 30));
    if (raw_reader_need(64 << 10, nullptr) >= uint64_t{1} << 30)
        GTEST_SKIP() << "a sanitizer's build gives its readers more than the gigabyte the double touches";
    const tvkit::ScratchDir scratch("tv_raw_reader_need");
    const std::string photo = tvkit::write_small_cfa_dng(scratch, "photo.dng");
    use_double("allocate");
    RawInfo info{};
    EXPECT_EQ(read_raw_description(photo, nullptr, &info, nullptr), kRawReaderOutOfMemory);
    use_real_reader();
}

// A call that runs out of the memory its reader was given says so on every
// road, never that the photo is damaged or of a kind that cannot be read:
// LibRaw's own allocation failing in its processing (an exception it
// answered with -1), LibRaw's OpenMP failing to make its threads (libgomp
// then ended the reader: "may be damaged"), and our DNG layer's answer
// after LibRaw's (it reads no colour filter array: -2). A larger room
// develops the photo.
TEST(RawReader, RunningOutOfMemorySaysSo)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_memory");
    struct Case {
        std::string path;
        int megabytes;
        bool runsOut; // else it may develop
    };
    // 3 megapixels of colour filter samples: 6 MB of raw data, 24 MB of
    // working image.
    const std::string cfa = tvkit::write_small_cfa_dng(scratch, "cfa.dng", 2000, 1500);
    std::vector<Case> cases = {{cfa, 10, true}, {cfa, 20, true}, {cfa, 40, false}, {cfa, 60, false}};
    // Where the margins are this thin, a call may end at the program's
    // watch of the reader's memory instead, which says so by itself. This
    // one cannot: 48 megapixels, 96 MB of raw data, which the reader holds
    // well inside the watch, and a working image of 384 MB, which its
    // address space cannot take beside them. The reader answers, with
    // LibRaw's answer passed on by our DNG layer, which reads no colour
    // filter array. (A sanitizer's build sets its readers no address-space
    // limit: there the watch ends this call too.)
    const std::string large = tvkit::write_small_cfa_dng(scratch, "large.dng", 8000, 6000);
    cases.push_back({large, 300, true});
    // The test data's CR2 develops in about 90 MB.
    if (auto cr2 = tvkit::testdata_file("raw/canon-eos30d-IMG_5952.CR2"))
        for (int mb : {50, 70, 100})
            cases.push_back({cr2->string(), mb, mb < 90});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " in " + std::to_string(c.megabytes) + " MB");
        PhotoDescription d;
        ASSERT_EQ(describe_photo(c.path, PhotoFormat::Raw, &d), 1);
        set_raw_reader_limits(0, uint64_t(c.megabytes) << 20);
        for (PhotoPurpose purpose : {PhotoPurpose::Preview, PhotoPurpose::FullResolution}) {
            PhotoImage image;
            const int r = decode_photo(c.path, d, purpose, 1, &image);
            if (c.runsOut)
                EXPECT_EQ(r, kRawReaderOutOfMemory) << int(purpose);
            else
                EXPECT_TRUE(r == 1 || r == kRawReaderOutOfMemory) << int(purpose) << ": " << r;
        }
        PhotoImage full;
        const int r = develop_photo(c.path, d.raw, RawDevelopment{}, &full);
        EXPECT_TRUE(r == 1 || r == kRawReaderOutOfMemory) << r;
        EXPECT_TRUE(!c.runsOut || r == kRawReaderOutOfMemory) << r;
        set_raw_reader_limits(0, 0);
    }
}

// What the user's environment may ask of OpenMP for the reader's team:
// more threads than the machine has processors (what a 97- or
// 129-processor workstation gives every program by default), or stacks
// larger than the default.
struct OpenMpSetting {
    const char* name;
    const char* value;
};

void PrintTo(const OpenMpSetting& s, std::ostream* os) { *os << s.name << "=" << s.value; }

// The setting in the readers' environment (they are started with the
// program's) for the test, the old value put back after it. This process's
// own OpenMP read its environment as it started: the setting does not reach
// its team.
class ReaderTeam : public ::testing::TestWithParam<OpenMpSetting> {
protected:
    void SetUp() override
    {
        if (const char* before = std::getenv(GetParam().name))
            before_ = before;
        setenv(GetParam().name, GetParam().value, 1);
    }
    void TearDown() override
    {
        if (before_)
            setenv(GetParam().name, before_->c_str(), 1);
        else
            unsetenv(GetParam().name);
    }

private:
    std::optional<std::string> before_;
};

// The most threads any child of this process (the RAW readers it started)
// runs now, read from /proc; 0 when none runs.
int most_reader_threads()
{
    int most = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        int parent = -1, threads = 0;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0)
                parent = std::atoi(line.c_str() + 5);
            else if (line.rfind("Threads:", 0) == 0)
                threads = std::atoi(line.c_str() + 8);
        }
        if (parent == getpid())
            most = std::max(most, threads);
    }
    return most;
}

// Whatever OpenMP is asked for, a development's threads fit beside the
// memory its call is given, and it develops the rows this process develops
// with its own team: the reader's team is no larger than the engine's
// processors, and the stacks it made are counted as they stand (with 96 or
// 128 threads asked for on 8 processors every development ran out of
// memory, and so did one whose OpenMP threads had 256 MB stacks).
TEST_P(ReaderTeam, DevelopsWhateverOpenMpIsAsked)
{
    const tvkit::ScratchDir scratch("tv_raw_reader_team");
    std::vector<std::string> files = {tvkit::write_small_cfa_dng(scratch, "cfa.dng", 640, 480)};
    if (auto cr2 = tvkit::testdata_file("raw/canon-eos30d-IMG_5952.CR2"))
        files.push_back(cr2->string());
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        RawInfo info{};
        ASSERT_GT(getRawInfo(path.c_str(), nullptr, &info), 0);
        // Its reader runs OpenMP's team and the engine's threads, each one
        // fewer than the processors, and itself.
        const auto threadsBounded = [] { EXPECT_LE(most_reader_threads(), 2 * engine_processor_count() - 1); };
        std::vector<uint8_t> inProcess;
        EXPECT_GT(develop_here_and_there(path, info, RawConversionOptions{0, 0, 0, 0}, &inProcess, threadsBounded), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, ReaderTeam,
                         ::testing::Values(OpenMpSetting{"OMP_NUM_THREADS", "96"},
                                           OpenMpSetting{"OMP_NUM_THREADS", "128"},
                                           OpenMpSetting{"OMP_STACKSIZE", "256M"}),
                         [](const ::testing::TestParamInfo<OpenMpSetting>& i) {
                             return std::string(i.param.name) + "_" + i.param.value;
                         });

// The readers running at once share one room: a call that does not fit
// beside those running waits for them; one alone takes what there is.
TEST(ReaderRoomTest, CallsShareOneRoom)
{
    std::atomic<uint64_t> now{uint64_t{1000} << 20};
    ReaderRoom room([&] { return now.load(); });
    const uint64_t mb = uint64_t{1} << 20;
    EXPECT_EQ(room.take(600 * mb), 600 * mb);
    EXPECT_EQ(room.take(300 * mb), 300 * mb);
    // 200 MB do not fit beside 900: it waits until one ends.
    std::atomic<bool> done{false};
    std::thread third([&] {
        EXPECT_EQ(room.take(200 * mb), 200 * mb);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    room.give(600 * mb);
    third.join();
    EXPECT_TRUE(done.load());
    room.give(300 * mb);
    room.give(200 * mb);
    // Alone, a call takes what there is now, up to its need, and no less
    // than a reader starts in.
    now = 100 * mb;
    EXPECT_EQ(room.take(4000 * mb), 100 * mb);
    room.give(100 * mb);
    now = 10 * mb;
    EXPECT_EQ(room.take(4000 * mb), ReaderRoom::kLeast);
    room.give(ReaderRoom::kLeast);
}

namespace {

// Each rule of the classifier (raw_reader_reports.h) decides at least one
// case: the rule named is the one whose answer the case's expectation is.
struct ReportCase {
    const char* name;
    const char* rule;
    const char* report;
    bool libraw;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name << " (" << c.rule << ")"; }

const ReportCase kReports[] = {
    {"segv_in_libraw", "a frame in LibRaw's library file",
     "==12==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000\n"
     "    #0 0x7f1 in LibRaw::parse_tiff_ifd(int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x6a0b5)\n"
     "    #1 0x7f2 in LibRaw::parse_tiff(int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x6b000)\n"
     "    #2 0x55a in tv::ZQLibRaw::open_path_unchecked(char const*) /src/imageio/raw/decoder/zq_libraw.cpp:320:9\n",
     true},
    {"libc_copy_called_by_libraw", "runtime frames are passed over",
     "==12==ERROR: AddressSanitizer: SEGV on unknown address 0x602000000000\n"
     "    #0 0x7f0 in __memmove_avx_unaligned_erms (/lib/x86_64-linux-gnu/libc.so.6+0x16c5d0)\n"
     "    #1 0x7f1 in LibRaw::unpacked_load_raw() (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x2a000)\n",
     true},
    {"overflow_in_our_code_through_an_interceptor", "only the first stack is judged",
     "==12==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6020\n"
     "    #0 0x4a1 in __interceptor_memcpy (/build/tonalvista-raw-reader+0x4a1000)\n"
     "    #1 0x55b in tv::raw_output_stage(...) /src/imageio/raw/decoder/raw_develop.cpp:250:13\n"
     "    #2 0x7f1 in LibRaw::dcraw_process() (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x1000)\n"
     "0x6020 is located 0 bytes to the right of 16-byte region\n"
     "allocated by thread T0 here:\n"
     "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
     "    #1 0x7f1 in LibRaw::malloc(unsigned long) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x1000)\n",
     false},
    {"undefined_behaviour_in_our_code", "undefined behaviour is the program's",
     "/src/imageio/raw/decoder/zq_libraw.cpp:130:20: runtime error: load of value 300, which is not a valid value\n"
     "    #0 0x55c in tv::exif_scan_callback /src/imageio/raw/decoder/zq_libraw.cpp:130:20\n"
     "    #1 0x7f1 in LibRaw::parse_exif(int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x5000)\n",
     false},
    {"leak_of_libraw_only", "each leak's own stack is judged",
     "==12==ERROR: LeakSanitizer: detected memory leaks\n"
     "Direct leak of 40 byte(s) in 1 object(s) allocated from:\n"
     "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
     "    #1 0x7f1 in LibRaw::parse_makernote(int, int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x9000)\n"
     "Indirect leak of 8 byte(s) in 1 object(s) allocated from:\n"
     "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
     "    #1 0x7f1 in LibRaw::parse_makernote(int, int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x9000)\n",
     true},
    {"leak_of_ours_among_libraws", "each leak's own stack is judged",
     "==12==ERROR: LeakSanitizer: detected memory leaks\n"
     "Direct leak of 40 byte(s) in 1 object(s) allocated from:\n"
     "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
     "    #1 0x7f1 in LibRaw::parse_makernote(int, int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x9000)\n"
     "Direct leak of 64 byte(s) in 1 object(s) allocated from:\n"
     "    #0 0x4a3 in operator new(unsigned long) (/build/tonalvista-raw-reader+0x4a3000)\n"
     "    #1 0x55d in tv::ZQLibRaw::open_path_unchecked(char const*) /src/imageio/raw/decoder/zq_libraw.cpp:300:5\n",
     false},
    {"undefined_behaviour_without_a_stack", "undefined behaviour is the program's",
     "/src/imageio/raw/decoder/raw_passes.cpp:331:48: runtime error: index -1 out of bounds for type 'ushort[4]'\n"
     "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior /src/imageio/raw/decoder/raw_passes.cpp:331:48 in\n",
     false},
    // A sanitizer's own failure names no code: LibRaw's road says whether
    // the file brings it about.
    {"leak_check_that_could_not_run", "a report without a frame points at LibRaw",
     "==12==LeakSanitizer has encountered a fatal error.\n==12==HINT: For debugging, try setting environment "
     "variable LSAN_OPTIONS=verbosity=1:log_threads=1\n",
     true},
    // LibRaw's inline FC() as the symbolizer shows it inside our PPG pass,
    // with its source and without.
    {"libraw_inline_in_our_pass", "a LibRaw function compiled into the program's code is the program's",
     "==12==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6190\n"
     "    #0 0x55e in LibRaw::FC(int, int) /usr/include/libraw/libraw.h:273:12\n"
     "    #1 0x55e in tv::ZQLibRaw::ppg_pass_rows(int, int, int) /src/imageio/raw/decoder/raw_passes.cpp:331:48\n"
     "    #2 0x7f1 in LibRaw::dcraw_process() (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x1000)\n",
     false},
    {"libraw_inline_without_source", "a LibRaw function compiled into the program's code is the program's",
     "==12==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000010\n"
     "    #0 0x55e in LibRaw::FC(int, int) (/build/tonalvista-raw-reader+0x2f1e30)\n"
     "    #1 0x55f in tv::ZQLibRaw::ppg_pass_rows(int, int, int) (/build/tonalvista-raw-reader+0x2f2000)\n",
     false},
    // libjpeg decoding LibRaw's lossless JPEG, and the same library called
    // by the program's code.
    {"libraw_fault_inside_libjpeg", "frames of the libraries LibRaw calls are passed over",
     "==12==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000008\n"
     "    #0 0x7e1 in jpeg_read_scanlines (/lib/x86_64-linux-gnu/libjpeg.so.62+0x1e2a0)\n"
     "    #1 0x7e2  (/lib/x86_64-linux-gnu/libjpeg.so.62+0x2b110)\n"
     "    #2 0x7f1 in LibRaw::kodak_jpeg_load_raw() (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x3c000)\n",
     true},
    {"libjpeg_called_by_our_code", "frames of the libraries LibRaw calls are passed over",
     "==12==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6190\n"
     "    #0 0x7e1 in jpeg_read_scanlines (/lib/x86_64-linux-gnu/libjpeg.so.62+0x1e2a0)\n"
     "    #1 0x55a in tv::decode_jpeg_rows(...) /src/imageio/jpeg_io.cpp:410:9\n",
     false},
    // LibRaw calling through a null decoder pointer.
    {"libraw_call_through_a_bad_pointer", "frames in no module are passed over",
     "==12==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000\n"
     "    #0 0x0  (<unknown module>)\n"
     "    #1 0x7f1 in LibRaw::unpack() (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x4c000)\n",
     true},
    {"our_call_through_a_bad_pointer", "any other frame is the program's",
     "==12==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000\n"
     "    #0 0x0  (<unknown module>)\n"
     "    #1 0x55a in tv::WindowedFileStream::read(void*, unsigned long, unsigned long) "
     "/src/imageio/raw/decoder/raw_file_stream.cpp:88:5\n",
     false},
};

} // namespace

TEST(SanitizerReport, PointsAtLibRawOnlyWhereItsFirstJudgedFrameIsInLibRaw)
{
    for (const ReportCase& c : kReports)
        EXPECT_EQ(sanitizer_report_blames_libraw(c.report), c.libraw) << ::testing::PrintToString(c);
}

namespace {

// Reports as two readers of one build write them for the same fault: the
// process numbers, addresses and the library's place in memory differ.
const char* const kTiffSegv =
    "==31==ERROR: AddressSanitizer: SEGV on unknown address 0x10cc6e96ba04 (pc 0x7fccac54749e T0)\n"
    "==31==The signal is caused by a READ memory access.\n"
    "    #0 0x7fccac54749e in LibRaw::parse_tiff_ifd(int) (/lib/x86_64-linux-gnu/libraw_r.so.20+0x8549e) "
    "(BuildId: 66c3ed42)\n"
    "    #1 0x7fccac542e95 in LibRaw::parse_tiff(int) (/lib/x86_64-linux-gnu/libraw_r.so.20+0x80e95)\n"
    "    #2 0x55d319ec2b38 in tv::ZQLibRaw::open_path_unchecked(char const*) /src/imageio/raw/decoder/zq_libraw.cpp:342:13\n";
const char* const kTiffSegvOnLibRawsRoad =
    "==47==ERROR: AddressSanitizer: SEGV on unknown address 0x10dd0e96ba04 (pc 0x7efc5961149e T0)\n"
    "==47==The signal is caused by a READ memory access.\n"
    "    #0 0x7efc5961149e in LibRaw::parse_tiff_ifd(int) (/lib/x86_64-linux-gnu/libraw_r.so.20+0x8549e) "
    "(BuildId: 66c3ed42)\n"
    "    #1 0x7efc5960ce95 in LibRaw::parse_tiff(int) (/lib/x86_64-linux-gnu/libraw_r.so.20+0x80e95)\n"
    "    #2 0x7efc595f3d38 in LibRaw::open_datastream(LibRaw_abstract_datastream*) "
    "(/lib/x86_64-linux-gnu/libraw_r.so.20+0x67d38)\n";
const char* const kTiffWriteSegv =
    "==47==ERROR: AddressSanitizer: SEGV on unknown address 0x10dd0e96ba04 (pc 0x7efc5961149e T0)\n"
    "==47==The signal is caused by a WRITE memory access.\n"
    "    #0 0x7efc5961149e in LibRaw::parse_tiff_ifd(int) (/lib/x86_64-linux-gnu/libraw_r.so.20+0x8549e)\n";
const char* const kMakernoteSegv =
    "==47==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000010 (pc 0x7efc5961149e T0)\n"
    "==47==The signal is caused by a READ memory access.\n"
    "    #0 0x7efc5962000e in LibRaw::parse_makernote(int, int) (/lib/x86_64-linux-gnu/libraw_r.so.20+0x9000e)\n";
// Our code freed LibRaw's raw block; LibRaw frees it again as it recycles.
const char* const kDoubleFreeInRecycle =
    "==31==ERROR: AddressSanitizer: attempting double-free on 0x7f0e2c400800 in thread T0:\n"
    "    #0 0x55d319e0a1b2 in free (/build/tonalvista-raw-reader+0xb71b2)\n"
    "    #1 0x7fccac5a1e10 in LibRaw::recycle() (/lib/x86_64-linux-gnu/libraw_r.so.20+0x46e10)\n"
    "freed by thread T0 here:\n"
    "    #0 0x55d319e0a1b2 in free (/build/tonalvista-raw-reader+0xb71b2)\n"
    "    #1 0x55d319ec9a00 in tv::ZQLibRaw::release_raw_data() /src/imageio/raw/decoder/zq_libraw.cpp:610:5\n";
const char* const kOverflowInRecycle =
    "==47==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x7f0e2c400800 at pc 0x7efc59600e10\n"
    "READ of size 8 at 0x7f0e2c400800 thread T0\n"
    "    #0 0x7efc59600e10 in LibRaw::recycle() (/lib/x86_64-linux-gnu/libraw_r.so.20+0x46e10)\n";
const char* const kUnnamedPlace =
    "==31==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6190 at pc 0x7fccac55e000\n"
    "WRITE of size 2 at 0x6190 thread T0\n"
    "    #0 0x7fccac55e000  (/lib/x86_64-linux-gnu/libraw_r.so.20+0x2a000)\n";
const char* const kUnnamedPlaceElsewhere =
    "==47==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6190 at pc 0x7efc59600000\n"
    "WRITE of size 2 at 0x6190 thread T0\n"
    "    #0 0x7efc59600000  (/lib/x86_64-linux-gnu/libraw_r.so.20+0x2a010)\n";
const char* const kUnnamedPlaceOnLibRawsRoad =
    "==47==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x61a0 at pc 0x7efc59614000\n"
    "WRITE of size 2 at 0x61a0 thread T0\n"
    "    #0 0x7efc59614000  (/lib/x86_64-linux-gnu/libraw_r.so.20+0x2a000)\n";
const char* const kMakernoteLeak =
    "==31==ERROR: LeakSanitizer: detected memory leaks\n"
    "Direct leak of 40 byte(s) in 1 object(s) allocated from:\n"
    "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
    "    #1 0x7f1 in LibRaw::parse_makernote(int, int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x9000)\n";
const char* const kTwoLibRawLeaks =
    "==47==ERROR: LeakSanitizer: detected memory leaks\n"
    "Direct leak of 16 byte(s) in 1 object(s) allocated from:\n"
    "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
    "    #1 0x7f4 in LibRaw::parse_exif(int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x5000)\n"
    "Direct leak of 40 byte(s) in 1 object(s) allocated from:\n"
    "    #0 0x4a2 in malloc (/build/tonalvista-raw-reader+0x4a2000)\n"
    "    #1 0x7f2 in LibRaw::parse_makernote(int, int) (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x9000)\n";
const char* const kWhereItWas =
    "==31==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000 (pc 0x55d319ec9a00 T0)\n"
    "    #0 0x55d319ec9a00 in tv::ZQLibRaw::ppg_pass_rows(int, int, int) /src/imageio/raw/decoder/raw_passes.cpp:331:48\n";

constexpr double kSeconds = 1.5;
constexpr uint64_t kResident = uint64_t{2048} << 20;

ReaderOutcome with_report(const char* report, rawclient::Ending end = rawclient::Ending::Signalled, int signal = 6)
{
    ReaderOutcome o;
    o.end = end;
    o.signal = signal;
    o.report = report;
    return o;
}

ReaderOutcome stopped(rawclient::Ending end, const char* where = "")
{
    ReaderOutcome o;
    o.end = end;
    o.signal = 11;
    o.report = where;
    return o;
}

ReaderOutcome answered(double seconds = 0.05, uint64_t peakBytes = uint64_t{60} << 20)
{
    ReaderOutcome o;
    o.seconds = seconds;
    o.peakBytes = peakBytes;
    return o;
}

ReaderOutcome signalled(int signal)
{
    ReaderOutcome o;
    o.end = rawclient::Ending::Signalled;
    o.signal = signal;
    return o;
}

struct RoadCase {
    const char* name;
    ReaderOutcome ours, road;
    bool same; // the failure is LibRaw's
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

const RoadCase kRoads[] = {
    {"same_segv_at_other_addresses", with_report(kTiffSegv), with_report(kTiffSegvOnLibRawsRoad), true},
    {"road_answers", with_report(kTiffSegv), answered(), false},
    {"our_double_free_in_recycle", with_report(kDoubleFreeInRecycle), answered(), false},
    {"road_fails_elsewhere_the_same_kind", with_report(kTiffSegv), with_report(kMakernoteSegv), false},
    {"road_fails_otherwise_in_the_same_function", with_report(kDoubleFreeInRecycle), with_report(kOverflowInRecycle),
     false},
    {"road_reads_where_ours_wrote", with_report(kTiffWriteSegv), with_report(kTiffSegvOnLibRawsRoad), false},
    {"road_dies_of_the_signal_without_a_report", with_report(kTiffSegv), signalled(6), false},
    {"same_unnamed_place_of_the_library", with_report(kUnnamedPlace), with_report(kUnnamedPlaceOnLibRawsRoad), true},
    {"other_unnamed_place", with_report(kUnnamedPlace), with_report(kUnnamedPlaceElsewhere), false},
    {"our_leak_among_the_roads_leaks", with_report(kMakernoteLeak, rawclient::Ending::Answered, 0),
     with_report(kTwoLibRawLeaks, rawclient::Ending::Answered, 0), true},
    {"a_leak_the_road_has_not", with_report(kTwoLibRawLeaks, rawclient::Ending::Answered, 0),
     with_report(kMakernoteLeak, rawclient::Ending::Answered, 0), false},
    {"same_signal_without_reports", signalled(6), signalled(6), true},
    {"other_signal", signalled(6), signalled(8), false},
    {"signal_the_road_does_not_die_of", signalled(6), answered(), false},
    {"both_out_of_time", stopped(rawclient::Ending::OutOfTime, kWhereItWas), stopped(rawclient::Ending::OutOfTime), true},
    {"road_took_half_the_time", stopped(rawclient::Ending::OutOfTime), answered(0.5 * kSeconds), true},
    {"road_took_a_tenth_of_the_time", stopped(rawclient::Ending::OutOfTime, kWhereItWas), answered(0.1 * kSeconds), false},
    {"road_out_of_memory_not_time", stopped(rawclient::Ending::OutOfTime), stopped(rawclient::Ending::OutOfMemory), false},
    {"both_out_of_memory", stopped(rawclient::Ending::OutOfMemory), stopped(rawclient::Ending::OutOfMemory), true},
    {"road_held_half_the_memory", stopped(rawclient::Ending::OutOfMemory), answered(0.05, kResident / 2), true},
    {"road_held_little_memory", stopped(rawclient::Ending::OutOfMemory), answered(0.05, kResident / 20), false},
    {"road_crashed_where_ours_ran_away", stopped(rawclient::Ending::OutOfTime), with_report(kTiffSegvOnLibRawsRoad), false},
    {"both_hung", stopped(rawclient::Ending::Hung, kWhereItWas), stopped(rawclient::Ending::Hung), true},
    {"road_starved_where_ours_hung", stopped(rawclient::Ending::Hung), stopped(rawclient::Ending::Starved), true},
    {"road_answered_where_ours_hung", stopped(rawclient::Ending::Hung, kWhereItWas), answered(), false},
    // A loaded machine starved LibRaw's road: it cannot tell.
    {"road_starved_where_ours_ran_away", stopped(rawclient::Ending::OutOfTime), stopped(rawclient::Ending::Starved), true},
    {"road_starved_where_our_report_points_at_libraw", with_report(kTiffSegv), stopped(rawclient::Ending::Starved), true},
    // Killed from outside, or mid-report past its wait.
    {"road_killed_where_ours_ran_away", stopped(rawclient::Ending::OutOfMemory), stopped(rawclient::Ending::NotJudged), true},
    {"road_killed_where_our_report_points_at_libraw", with_report(kTiffSegv), stopped(rawclient::Ending::NotJudged), true},
};

struct LibRawRoad : ::testing::TestWithParam<RoadCase> {};

} // namespace

TEST_P(LibRawRoad, ExcusesOnlyTheSameFailure)
{
    const RoadCase& c = GetParam();
    EXPECT_EQ(libraw_road_fails_the_same(c.ours, c.road, ReaderLimits{kSeconds, kResident}), c.same);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibRawRoad, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });

// What asks LibRaw's road, and which road: a stop is weighed against what
// the call itself runs of LibRaw, a fault against all of the road.
TEST(LibRawRoad, IsAskedForWhatPointsAtLibRawOrRanAway)
{
    EXPECT_EQ(first_verdict(answered()), ReaderVerdict::NoFault);
    EXPECT_EQ(first_verdict(stopped(rawclient::Ending::NotJudged)), ReaderVerdict::NoFault);
    EXPECT_EQ(first_verdict(stopped(rawclient::Ending::Starved)), ReaderVerdict::NoFault);
    EXPECT_EQ(first_verdict(stopped(rawclient::Ending::Hung, kWhereItWas)), ReaderVerdict::AskLibRawRoad);
    EXPECT_EQ(first_verdict(with_report(kTiffSegv)), ReaderVerdict::AskLibRawRoad);
    EXPECT_EQ(first_verdict(with_report(kReports[2].report)), ReaderVerdict::Ours);
    EXPECT_EQ(first_verdict(with_report(kMakernoteLeak, rawclient::Ending::Answered, 0)), ReaderVerdict::AskLibRawRoad);
    EXPECT_EQ(first_verdict(signalled(6)), ReaderVerdict::AskLibRawRoad);
    // A stop's report only says where the reader was, in our code or not.
    EXPECT_EQ(first_verdict(stopped(rawclient::Ending::OutOfTime, kWhereItWas)), ReaderVerdict::AskLibRawRoad);
    EXPECT_EQ(first_verdict(stopped(rawclient::Ending::OutOfMemory)), ReaderVerdict::AskLibRawRoad);

    // Only a death of the reader's own is judged, not a kill from outside.
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        EXPECT_TRUE(raw_reader_fault_signal(fault)) << fault;
    for (const int outside : {SIGKILL, SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        EXPECT_FALSE(raw_reader_fault_signal(outside)) << outside;

    const uint32_t whole = kRoadOpen | kRoadUnpack | kRoadProcess;
    EXPECT_EQ(libraw_road_steps(true, false, with_report(kTiffSegv)), whole | kRoadThumbnail);
    EXPECT_EQ(libraw_road_steps(true, false, stopped(rawclient::Ending::OutOfTime)), kRoadOpen | kRoadThumbnail);
    EXPECT_EQ(libraw_road_steps(false, true, stopped(rawclient::Ending::OutOfMemory)), whole | kRoadDevelopOptions);
    EXPECT_EQ(libraw_road_steps(false, true, signalled(11)), whole | kRoadDevelopOptions);
}

namespace {

// A sanitizer's build judges a failed call with LibRaw's road in a second
// reader (the double stands in for both readers).
struct JudgedCase {
    const char* name;
    const char* ours;        // TV_READER_DOUBLE
    const char* road;        // TV_READER_DOUBLE_ROAD
    const char* report;      // TV_READER_DOUBLE_REPORT
    const char* roadReport;  // TV_READER_DOUBLE_ROAD_REPORT
    bool ours_fault;         // the calling process aborts
    int code = 0;            // otherwise what the call answers
    int notJudged = 0;       // and how many "not judged" lines it prints (fuzz/campaign counts them)
};

void PrintTo(const JudgedCase& c, std::ostream* os) { *os << c.name; }

const JudgedCase kJudged[] = {
    {"libraw_fault_on_both_roads", "report", "report", kTiffSegv, kTiffSegvOnLibRawsRoad, false, kRawReaderFailed},
    {"our_double_free_in_libraw", "report", "answer", kDoubleFreeInRecycle, "", true},
    {"our_report_outright", "report", "answer", kReports[2].report, "", true},
    {"our_runaway_time", "spin", "answer", "", "", true},
    {"runaway_time_on_both_roads", "spin", "spin", "", "", false, kRawReaderOutOfTime},
    {"our_runaway_memory", "allocate", "answer", "", "", true},
    {"runaway_memory_on_both_roads", "allocate", "allocate", "", "", false, kRawReaderOutOfMemory},
    {"our_crash_without_a_report", "crash", "answer", "", "", true},
    {"crash_on_both_roads", "crash", "crash", "", "", false, kRawReaderFailed},
    {"terminated_from_outside", "terminated", "answer", "", "", false, kRawReaderStopped, 1},
    {"our_hang", "hang", "answer", "", "", true},
    // Past the clock while the sanitizer writes: its report is waited for
    // and judged, the reader not taken for hung.
    {"libraw_fault_reported_slowly", "report-slowly", "report", kTiffSegv, kTiffSegvOnLibRawsRoad, false,
     kRawReaderFailed},
    // Waiting for a process of its own that runs is not a hang: the program
    // cannot tell it from a reader starved by the machine's load, on its
    // second try too, and says so.
    {"waiting_for_a_busy_child", "busy-child", "answer", "", "", false, kRawReaderOutOfTime, 1},
    // A call starved by the load is tried again, and judged then.
    {"our_runaway_time_after_a_starved_try", "starved-then-spin", "answer", "", "", true},
    // LibRaw's road that answered tells, though it did not end in time
    // after its answer (its exit held up by a loaded machine).
    {"our_runaway_time_beside_a_lingering_road", "spin", "linger", "", "", true},
    // LibRaw's road starved on both tries cannot tell: the runaway is
    // excused, and the call is counted as not judged.
    {"libraw_road_starved", "spin", "busy-child", "", "", false, kRawReaderOutOfTime, 1},
    // Nor can LibRaw's road held by the machine without running or waiting
    // for a processor (here stopped from outside; a page read from a loaded
    // disk alike): it is not hung, and a report of ours that points at
    // LibRaw is not taken for the program's fault.
    {"libraw_road_held_by_the_machine", "report", "stopped", kTiffSegv, "", false, kRawReaderFailed, 1},
};

struct JudgedReader : ::testing::TestWithParam<JudgedCase> {
    void SetUp() override
    {
        if (!kRawReaderReports)
            GTEST_SKIP() << "only a sanitizer's build judges its readers' failures";
    }
};

} // namespace

TEST_P(JudgedReader, AbortsOnlyForTheProgramsOwnFault)
{
    const JudgedCase& c = GetParam();
    const ReaderDouble reader({{"TV_READER_DOUBLE", c.ours},
                               {"TV_READER_DOUBLE_ROAD", c.road},
                               {"TV_READER_DOUBLE_REPORT", c.report},
                               {"TV_READER_DOUBLE_ROAD_REPORT", c.roadReport}});
    RawPreviewImage preview;
    if (c.ours_fault) {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        EXPECT_DEATH(read_raw_preview(reader.photo(), &preview), std::string("RAW reader: .*: ") + kRawReaderFault);
    } else {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(read_raw_preview(reader.photo(), &preview), c.code);
        const std::string said = ::testing::internal::GetCapturedStderr();
        int notJudged = 0;
        for (size_t at = said.find(kRawReaderNotJudged); at != std::string::npos;
             at = said.find(kRawReaderNotJudged, at + 1))
            ++notJudged;
        EXPECT_EQ(notJudged, c.notJudged) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JudgedReader, ::testing::ValuesIn(kJudged),
                         [](const ::testing::TestParamInfo<JudgedCase>& i) { return std::string(i.param.name); });

// The second try of a call starved by the load: four times the first's
// clock; in a fuzz target, what is left of the input's time, less room for
// the question where a runaway is and LibRaw's road's first try (none for
// the road itself). None shorter than the first, none in a build that
// judges nothing: with the smoke stage's 10 s (8.5 s of it for the input)
// no second try fits after a first of 6 s, which keeps libFuzzer's
// time-out from reporting the load.
TEST(StarvedCall, ItsSecondTryFitsTheInputsTime)
{
    struct Case {
        double inputSeconds;
        bool road;
        double expected; // for a first try of 6 s
    };
    const Case cases[] = {
        {0.0, false, 24.0}, {0.0, true, 24.0}, {51.0, false, 43.5}, {51.0, true, 51.0},
        {8.5, false, 0.0},  {8.5, true, 8.5},  {5.0, true, 0.0},
    };
    for (const Case& c : cases) {
        set_raw_reader_input_seconds(c.inputSeconds);
        const double got = raw_reader_second_try_seconds(6.0, c.road);
        set_raw_reader_input_seconds(0.0);
        EXPECT_NEAR(got, kRawReaderReports ? c.expected : 0.0, 0.05) << c.inputSeconds << (c.road ? " road" : "");
    }
}

namespace {

struct ReportFolder : ::testing::TestWithParam<const char*> {
    void SetUp() override
    {
        if (!kRawReaderReports)
            GTEST_SKIP() << "only a sanitizer's build makes a folder for its readers' reports";
    }
};

} // namespace

// The folder of a sanitizer's readers' reports is removed however the
// process that made it ends: killed (SIGKILL) or aborted, the exit handlers
// do not run.
TEST_P(ReportFolder, IsRemovedHoweverItsProgramEnds)
{
    const tvkit::ScratchDir scratch("tv_report_folder");
    int out[2], in[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> environment{"TMPDIR=" + scratch.dir().string()};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0)
            environment.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& v : environment)
        env.push_back(v.data());
    env.push_back(nullptr);
    std::string program = TV_REPORT_FOLDER_HOLDER, mode = GetParam();
    char* argv[] = {program.data(), mode.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    std::string said;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        said += c;
    close(out[0]);
    const fs::path folder = fs::path(said).parent_path();
    EXPECT_EQ(folder.parent_path(), scratch.dir()) << said;
    EXPECT_TRUE(fs::is_directory(folder)) << said;
    close(in[1]); // it ends now, as asked
    if (mode == "kill")
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(folder) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(folder)) << folder << " left behind";
}

INSTANTIATE_TEST_SUITE_P(Ends, ReportFolder, ::testing::Values("kill", "abort", "exit"));

// A reader that starts once its program has ended (killed as the reader was
// being started) finds the folder of its reports removed by the folder's
// keeper, and must not make it again: given the folder as its sanitizer's
// log_path, the sanitizer made it as the reader started (an empty folder
// left in 13 of 27 runs). Here the folder is removed under a reader started
// as a call starts one; it stays gone, and a reader started while it stands
// writes its report file there.
TEST(ReportFolderGone, AReaderStartedAfterItDoesNotMakeItAgain)
{
    if (!kRawReaderReports)
        GTEST_SKIP() << "only a sanitizer's build makes a folder for its readers' reports";
    const rawclient::Start start = rawclient::start_of_call();
    ASSERT_GE(start.program.fd, 0) << start.program.path;
    const fs::path folder = fs::path(raw_reader_report_prefix()).parent_path();
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    // Started with nothing on its descriptors, the reader ends at once, its
    // sanitizer started as ever.
    const auto run_reader = [&] {
        std::vector<std::string> owned = start.environment;
        std::vector<char*> env;
        for (std::string& v : owned)
            env.push_back(v.data());
        env.push_back(nullptr);
        std::string program = start.program.path, serve = "--serve";
        char* argv[] = {program.data(), serve.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned == 0)
            waitpid(pid, &status, 0);
        return spawned == 0 ? pid : -1;
    };
    const pid_t standing = run_reader();
    ASSERT_GT(standing, 0);
    const fs::path file = raw_reader_report_prefix() + "." + std::to_string(standing);
    EXPECT_TRUE(fs::exists(file)) << file;
    fs::remove(file);
    // The keeper's removal, as the program ended.
    std::error_code ec;
    fs::remove_all(folder, ec);
    ASSERT_FALSE(fs::exists(folder));
    const pid_t late = run_reader();
    const bool madeAgain = fs::exists(folder);
    fs::remove_all(folder, ec);
    // Back for the tests after this one, which judge readers' reports.
    fs::create_directory(folder, ec);
    fs::permissions(folder, fs::perms::owner_all, ec);
    ASSERT_GT(late, 0);
    EXPECT_FALSE(madeAgain) << folder << " was made again by reader " << late;
}
