// Saving with metadata: the save rules (extension, quality, resolution, data
// length), the exiftool argument list and its path handling with a recording
// runner, failed writes (an older file survives, the reason in words), a
// failed tag copy reported, and the real exiftool (kept running) copying a
// base photo's tags so that the saved file describes the saved image: its
// size, its thumbnail, its colour space, no zero capture values; a RAW
// photo's saved ColorSpace says the profile its description gives, whatever
// the camera's Exif said.
#include "app/common/saving_with_metadata.h"

#include "app/common/temporary_files.h"

#include "kit/kit.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"
#include "kit/testdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace tv;
namespace fs = std::filesystem;

namespace {

constexpr int kW = 64;
constexpr int kH = 40;

// A 16-bit RGB gradient, as the full-resolution pass leaves it.
Bytes image16(int w = kW, int h = kH)
{
    Bytes out(size_t(w) * h * 3 * 2);
    auto* s = reinterpret_cast<uint16_t*>(out.data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                s[(size_t(y) * w + x) * 3 + c] = uint16_t((x * 1000 + y * 600 + c * 9000) % 65536);
    return out;
}

Bytes file_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

ImageDims dims16(int dpi = 240)
{
    ImageDims d{};
    d.width = kW;
    d.height = kH;
    d.samplesPerPixel = 3;
    d.bitsIn = 16;
    d.resolution = dpi;
    d.orientation = 1;
    return d;
}

// Changes the working folder for a scope.
struct InFolder {
    explicit InFolder(const fs::path& p) : before(fs::current_path()) { fs::current_path(p); }
    ~InFolder() { fs::current_path(before); }
    fs::path before;
};

struct RecordingRunner : ProgramRunner {
    ProgramResult run(const std::string& tool, const std::vector<std::string>& args) override
    {
        program = tool;
        arguments = args;
        // What the source argument names while the tool runs.
        const auto from = std::find(args.begin(), args.end(), "-tagsfromfile");
        if (from != args.end() && from + 1 != args.end())
            sourceTarget = fs::canonical(*(from + 1)).string();
        ++calls;
        return answer;
    }
    std::string program;
    std::vector<std::string> arguments;
    std::string sourceTarget;
    int calls = 0;
    ProgramResult answer{0, "    1 image files updated\n"};
};

struct SaveFixture : ::testing::Test {
    MemoryUserDefaults defaults;
    RecordingRunner runner;
    tvkit::ScratchDir scratch{"tv_saving"};
    RecordingAlertSink alerts;

    MivoMiscUtils utils(const std::string& exiftool = "/bin/true", int dpi = 240)
    {
        SavingServices s;
        s.defaults = &defaults;
        s.runner = &runner;
        s.exiftoolPath = exiftool;
        MivoMiscUtils u(s);
        u.setImageDimsFrom(dims16(dpi));
        return u;
    }
};

} // namespace

TEST(SaveRules, FormatFollowsTheExactExtension)
{
    EXPECT_EQ(save_format_for_path("/a/x.jpg"), SaveFormat::Jpeg);
    EXPECT_EQ(save_format_for_path("/a/x.tif"), SaveFormat::Tiff);
    for (const char* p : {"/a/x.JPG", "/a/x.tiff", "/a/x.jpeg", "/a/x", "/a.jpg/x", "/a/x.jpg.png"})
        EXPECT_EQ(save_format_for_path(p), SaveFormat::Unknown) << p;
}

TEST(SaveRules, QualityWithinTwentyToHundredElseHundred)
{
    MemoryUserDefaults d;
    EXPECT_EQ(saving_quality(d), 100);
    for (auto [stored, used] : {std::pair{19, 100}, {20, 20}, {75, 75}, {100, 100}, {101, 100}, {-5, 100}}) {
        d.setInteger(kGeneralQuality, stored);
        EXPECT_EQ(saving_quality(d), used) << stored;
    }
}

TEST(SaveRules, ExiftoolPatternsInPaths)
{
    for (const char* p : {"/a/50%d/x.jpg", "/a/%f.jpg", "/a/%-3.2lf", "/a/%+5s", "/a/%:1d", "/a/%E", "@", "/x%02d"})
        EXPECT_TRUE(exiftool_reads_as_pattern(p)) << p;
    for (const char* p : {"/a/50%/x.jpg", "/a/%x.jpg", "/a/100% dark/x.jpg", "a@", "/a/%", "/a/%%"})
        EXPECT_FALSE(exiftool_reads_as_pattern(p)) << p;
}

TEST(SaveRules, ProgramsOnlyFromAbsoluteFoldersOfThePath)
{
    tvkit::ScratchDir dir("tv_path");
    const fs::path tool = dir.path("mytool");
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::permissions(tool, fs::perms::owner_all);
    const std::string folder = dir.dir().string();
    EXPECT_EQ(find_program_on_path("mytool", "/nonexistent:" + folder), tool.string());
    EXPECT_EQ(find_program_on_path("mytool", "/nonexistent"), "");
    // A relative or empty entry (the current folder) is never searched.
    InFolder in(folder);
    EXPECT_EQ(find_program_on_path("mytool", ":."), "");
    EXPECT_EQ(find_program_on_path("../mytool", folder), "");
}

TEST_F(SaveFixture, ExiftoolArgumentListWithAPatternFolderAndBlanks)
{
    // The base photo lives in a folder that exiftool would read as a pattern.
    fs::create_directories(scratch.path("50%d dark; $(touch pwned) \"q\""));
    const std::string source = scratch.path("50%d dark; $(touch pwned) \"q\"/IMG 1.jpg").string();
    std::ofstream(source) << "source";

    MivoMiscUtils u = utils("/bin/true");
    std::vector<uint8_t> block;
    TagCopyTarget target;
    target.width = 2011;
    target.height = 1128;
    ASSERT_EQ(u.copyMetadataFrom(source, target, true, &block).status, 0);
    ASSERT_EQ(runner.calls, 1);
    EXPECT_EQ(runner.program, "/bin/true");
    const std::vector<std::string>& a = runner.arguments;
    ASSERT_GT(a.size(), 10u);
    const auto source_at = std::find(a.begin(), a.end(), "-tagsfromfile") + 1;
    ASSERT_LT(source_at, a.end());
    // The arguments the copy always had lead, in their order; the stand-in comes last.
    const std::vector<std::string> lead = {"-overwrite_original", "-tagsfromfile",      *source_at,
                                           "-exif:all",           "--exif:orientation", "--exif:XResolution",
                                           "--exif:YResolution"};
    const auto at = std::find(a.begin(), a.end(), "-overwrite_original");
    ASSERT_LE(at + 7, a.end());
    EXPECT_EQ(std::vector<std::string>(at, at + 7), lead);
    for (const std::string& arg : {std::string("-GPS:all"), "-Software=" + saving_software_text(),
                                   std::string("--IFD1:all"), std::string("--ExifImageWidth"),
                                   std::string("-ExifIFD:ExifImageWidth<${ExifIFD:ExifImageWidth;$_=2011}")})
        EXPECT_NE(std::find(a.begin(), a.end(), arg), a.end()) << arg;
    // No profile: the source's ColorSpace is copied as it is; a TIFF gets no thumbnail.
    EXPECT_EQ(std::find(a.begin(), a.end(), "--ColorSpace"), a.end());
    EXPECT_EQ(std::count_if(a.begin(), a.end(), [](const std::string& x) { return x.rfind("-ThumbnailImage", 0) == 0; }),
              0);
    EXPECT_EQ(fs::path(a.back()).filename(), "tags.exif");
    // The source went through a neutral link to the very file.
    EXPECT_FALSE(exiftool_reads_as_pattern(*source_at)) << *source_at;
    EXPECT_EQ(runner.sourceTarget, fs::canonical(source).string());
    // The scratch folder (link, stand-in) is gone after the run.
    EXPECT_FALSE(fs::exists(fs::path(*source_at).parent_path()));
    // The stand-in held the orientation-only block; the runner changed
    // nothing, so that is what comes back.
    ASSERT_GE(block.size(), 8u);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), std::string("II*\0", 4));

    // A plain source path goes as it is, made absolute.
    InFolder in(scratch.dir());
    std::ofstream("plain.jpg") << "x";
    ASSERT_EQ(u.copyMetadataFrom("plain.jpg", target, true, &block).status, 0);
    EXPECT_EQ(*(std::find(runner.arguments.begin(), runner.arguments.end(), "-tagsfromfile") + 1),
              scratch.path("plain.jpg").string());
}

TEST_F(SaveFixture, ExiftoolIsGivenOnlyRegularFiles)
{
    MivoMiscUtils u = utils("/bin/true");
    std::vector<uint8_t> block;
    for (const std::string& source : {scratch.dir().string(), scratch.path("missing.jpg").string(), std::string()})
        EXPECT_EQ(u.copyMetadataFrom(source, {}, false, &block).status, kMetadataBadArgument) << source;
    EXPECT_EQ(runner.calls, 0);
}

TEST_F(SaveFixture, ProfilesSetColorSpaceAndThumbnailsGoToJpegs)
{
    struct Case {
        ProfileColorSpace space;
        bool tiff;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {ProfileColorSpace::Srgb, false, {"--ColorSpace", "-ExifIFD:ColorSpace<${ExifIFD:ColorSpace;$_=\"sRGB\"}"}, {}},
        {ProfileColorSpace::AdobeRgb, false,
         {"--ColorSpace", "-ExifIFD:ColorSpace<${ExifIFD:ColorSpace;$_=\"Uncalibrated\"}"},
         {}},
        {ProfileColorSpace::Other, true, {"-ExifIFD:ColorSpace<${ExifIFD:ColorSpace;$_=\"Uncalibrated\"}"}, {}},
        {ProfileColorSpace::None, true, {}, {"--ColorSpace"}},
    };
    const std::string source = scratch.path("base.jpg").string();
    std::ofstream(source) << "x";
    const Bytes pixels = image16();
    for (const Case& c : cases) {
        MivoMiscUtils u = utils("/bin/true");
        TagCopyTarget target;
        target.width = kW;
        target.height = kH;
        target.colorSpace = c.space;
        target.pixels = pixels.data();
        target.samplesPerPixel = 3;
        target.bitsPerSample = 16;
        std::vector<uint8_t> block;
        ASSERT_EQ(u.copyMetadataFrom(source, target, c.tiff, &block).status, 0);
        const auto& a = runner.arguments;
        for (const std::string& arg : c.present)
            EXPECT_NE(std::find(a.begin(), a.end(), arg), a.end()) << arg;
        for (const std::string& arg : c.absent)
            EXPECT_EQ(std::find(a.begin(), a.end(), arg), a.end()) << arg;
        const bool thumb = std::any_of(a.begin(), a.end(), [](const std::string& x) {
            return x.rfind("-ThumbnailImage<=", 0) == 0;
        });
        EXPECT_EQ(thumb, !c.tiff);
    }
    EXPECT_EQ(profile_color_space(nullptr, 0), ProfileColorSpace::None);
}

TEST_F(SaveFixture, UnknownExtensionIsAnErrorNotDone)
{
    const Bytes data = image16();
    for (const char* name : {"x.JPG", "x.tiff"}) {
        const fs::path p = scratch.path(name);
        defaults.setInteger(kLastSaveFormat, 1);
        MivoMiscUtils u = utils();
        SaveSettingsDico s;
        s.SourcePhotoPath = p.string();
        const SaveResult r = u.saveProcessedImage(&data, p.string(), "", &s);
        EXPECT_EQ(r.code, kSaveFailed) << name;
        EXPECT_EQ(r.file, p.string());
        EXPECT_EQ(r.reason, "the file name must end in .jpg or .tif");
        EXPECT_FALSE(fs::exists(p));
        EXPECT_EQ(runner.calls, 0);
        // The folder and the format are recorded as for any save.
        EXPECT_EQ(defaults.integerForKey(kLastSaveFormat), 0);
        EXPECT_EQ(defaults.stringForKey(kLastSaveDirectory), scratch.dir().string());
    }
    // The save shows nothing itself; its result is the one alert.
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(SaveFixture, WrongLengthOrNoDataWritesNothing)
{
    Bytes shortData = image16();
    shortData.pop_back();
    const std::string p = scratch.path("x.jpg").string();
    MivoMiscUtils u = utils();
    EXPECT_EQ(u.saveProcessedImage(&shortData, p, "", nullptr).code, kSaveLengthMismatch);
    EXPECT_EQ(u.saveProcessedImage(nullptr, p, "", nullptr).code, kSaveFailed);
    const Bytes data = image16();
    EXPECT_EQ(u.saveProcessedImage(&data, "", "", nullptr).code, kSaveFailed);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(defaults.stringForKey(kLastSaveDirectory));
    EXPECT_FALSE(defaults.integerForKey(kLastSaveFormat));
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(SaveFixture, ResolutionBelowSeventyTwoBecomesThreeHundred)
{
    const Bytes data = image16();
    for (auto [given, written] : {std::pair{0, 300}, {71, 300}, {72, 72}, {240, 240}}) {
        const std::string p = scratch.path("r" + std::to_string(given) + ".jpg").string();
        MivoMiscUtils u = utils("/bin/true", given);
        ASSERT_EQ(u.saveProcessedImage(&data, p, "", nullptr).code, kSaveDone);
        ImageDims info{};
        ASSERT_GT(infojpg(p.c_str(), &info), 0);
        EXPECT_EQ(info.resolution, written) << given;
        EXPECT_EQ(info.width, kW);
        EXPECT_EQ(info.height, kH);
    }
}

TEST_F(SaveFixture, EightBitDataSavesAsJpegWithoutReadingPastIt)
{
    // 8-bit data: the row is not halved (a halved row over 8-bit samples
    // would read twice the buffer).
    Bytes data(size_t(kW) * kH * 3, 0);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(40 + (i / 3) % 150);
    ImageDims d = dims16();
    d.bitsIn = 8;
    MivoMiscUtils u = utils();
    u.setImageDimsFrom(d);
    const std::string p = scratch.path("eight.jpg").string();
    ASSERT_EQ(u.saveProcessedImage(&data, p, "", nullptr).code, kSaveDone);
    std::vector<uint8_t> decoded;
    int w = 0, h = 0;
    ASSERT_TRUE(tvkit::decode_jpeg_scaled(p, 1, decoded, w, h));
    ASSERT_EQ(decoded.size(), data.size());
    double diff = 0;
    for (size_t i = 0; i < data.size(); ++i)
        diff += std::abs(int(decoded[i]) - int(data[i]));
    EXPECT_LT(diff / double(data.size()), 3.0);
}

TEST_F(SaveFixture, OpeningTheSavedFileIsRecorded)
{
    const Bytes data = image16();
    const std::string p = scratch.path("open.tif").string();
    const std::string app = scratch.path("viewer").string();
    std::ofstream(app) << "x";
    std::vector<std::pair<std::string, std::string>> opened;
    SavingServices s;
    s.defaults = &defaults;
    s.runner = &runner;
    s.openWith = [&](const std::string& f, const std::string& a) {
        opened.emplace_back(f, a);
        return true;
    };
    MivoMiscUtils u(s);
    u.setImageDimsFrom(dims16());
    ASSERT_EQ(u.saveProcessedImage(&data, p, app, nullptr).code, kSaveDone);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], std::make_pair(p, app));
    EXPECT_EQ(defaults.stringForKey(kAppForOpeningSavedImage), "viewer");
    EXPECT_EQ(defaults.stringForKey(kCheckOpenSavedImage), "YES");
    EXPECT_EQ(defaults.integerForKey(kLastSaveFormat), 0);
    // A missing application is not opened; the choice is remembered all the same.
    defaults.removeKey(kAppForOpeningSavedImage);
    ASSERT_EQ(u.saveProcessedImage(&data, p, scratch.path("gone").string(), nullptr).code, kSaveDone);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_FALSE(defaults.stringForKey(kAppForOpeningSavedImage));
    EXPECT_EQ(defaults.stringForKey(kCheckOpenSavedImage), "YES");
    ASSERT_EQ(u.saveProcessedImage(&data, p, "", nullptr).code, kSaveDone);
    EXPECT_EQ(defaults.stringForKey(kCheckOpenSavedImage), "NO");
    EXPECT_GE(defaults.syncCount, 3);
}

TEST_F(SaveFixture, MissingExiftoolSavesTheImageAndSaysWhy)
{
    const Bytes data = image16();
    const std::string source = scratch.path("base.jpg").string();
    std::ofstream(source) << "x";
    const std::string p = scratch.path("saved.jpg").string();
    MivoMiscUtils u = utils(scratch.path("no-exiftool").string());
    SaveSettingsDico s;
    s.SourcePhotoPath = source;
    const SaveResult r = u.saveProcessedImage(&data, p, "", &s);
    ASSERT_EQ(r.code, kSaveDone);
    EXPECT_EQ(runner.calls, 0);
    EXPECT_GT(file_bytes(p).size(), 100u);
    EXPECT_FALSE(r.metadataCopied);
    EXPECT_NE(r.metadataReason.find("exiftool is not installed"), std::string::npos) << r.metadataReason;
    const auto alert = save_result_alert(r);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "Information");
    EXPECT_NE(alert->message.find(p), std::string::npos);
    EXPECT_TRUE(alerts.alerts().empty());
}

TEST_F(SaveFixture, AFailedTagCopyIsReportedAndTheImageKeepsItsOwnTags)
{
    // exiftool fails (its temporary copy could not be written): the image is
    // saved all the same, with the tags the writer makes itself, and the
    // result says that the base photo's were not copied, and why. Before,
    // the save returned 1 and said nothing.
    const Bytes data = image16();
    const std::string source = scratch.path("base.jpg").string();
    std::ofstream(source) << "x";
    runner.answer = {1, "Error: Error writing file - " + scratch.path("x/tags.exif").string() + "\n"};
    auto exif = std::make_shared<ExifRecord>();
    std::strcpy(exif->model(), "Canon EOS 30D");
    for (const char* name : {"saved.jpg", "saved.tif"}) {
        const std::string p = scratch.path(name).string();
        MivoMiscUtils u = utils();
        u.setExifData(exif);
        SaveSettingsDico s;
        s.SourcePhotoPath = source;
        const SaveResult r = u.saveProcessedImage(&data, p, "", &s);
        EXPECT_EQ(r.code, kSaveDone) << name;
        EXPECT_FALSE(r.metadataCopied) << name;
        EXPECT_EQ(r.metadataReason, "exiftool: Error writing file") << name;
        const Bytes saved = file_bytes(p);
        EXPECT_NE(std::search(saved.begin(), saved.end(), std::begin("Canon EOS 30D"), std::end("Canon EOS 30D") - 1),
                  saved.end())
            << name << ": the writer's own Exif block is missing";
    }
}

// --- failed writes ---------------------------------------------------------------

namespace {

enum class Fault { TargetIsFolder, FolderGone, FileSizeLimit, ReadOnlyFolder };

struct FaultCase {
    const char* name;
    Fault fault;
    const char* words; // part of the reason
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SaveFailures : public ::testing::TestWithParam<FaultCase> {
protected:
    tvkit::ScratchDir scratch_{"tv_save_fail"};
};

// Runs `save` in a child (a file-size limit and dropped privileges must not
// reach the test process) and brings its result back; "died on signal N"
// as the reason when the child did not get to answer.
SaveResult in_child(const std::function<SaveResult()>& save)
{
    SaveResult died;
    died.code = 0;
    int fds[2];
    if (::pipe(fds) != 0) {
        died.reason = "no pipe";
        return died;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const SaveResult r = save();
        const std::string text = std::to_string(r.code) + "\n" + (r.metadataCopied ? "1" : "0") + "\n" + r.file +
                                 "\n" + r.metadataReason + "\n" + r.reason;
        const bool sent = ::write(fds[1], text.data(), text.size()) == ssize_t(text.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        died.reason = "died on signal " + std::to_string(WTERMSIG(status));
        return died;
    }
    // Four lines, then the reason (the rest).
    size_t at = 0;
    std::string line[4];
    for (std::string& l : line) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            died.reason = text;
            return died;
        }
        l = text.substr(at, nl - at);
        at = nl + 1;
    }
    SaveResult r;
    r.code = std::atoi(line[0].c_str());
    r.metadataCopied = line[1] == "1";
    r.file = line[2];
    r.metadataReason = line[3];
    r.reason = text.substr(at);
    return r;
}

// Lowers the file-size limit of the calling process to `bytes`, with
// SIGXFSZ ignored as the application has it at start-up (otherwise the
// signal ends the process part-way through the save).
bool limit_file_size(rlim_t bytes)
{
    ignore_file_size_limit_signal();
    rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// source: a base photo whose tags are copied (by a runner that leaves the
// stand-in as it is) while the JPEG is encoded; "" none.
SaveResult save_in_child(Fault fault, const std::string& path, const std::string& source)
{
    return in_child([&] {
        bool ready = true;
        if (fault == Fault::FileSizeLimit)
            ready = limit_file_size(4096);
        else if (fault == Fault::ReadOnlyFolder && ::geteuid() == 0)
            ready = ::setgid(65534) == 0 && ::setuid(65534) == 0; // permissions do not bind root
        MemoryUserDefaults defaults;
        RecordingRunner runner;
        SavingServices s;
        s.defaults = &defaults;
        s.runner = &runner;
        s.exiftoolPath = "/bin/true";
        MivoMiscUtils u(s);
        ImageDims d = dims16();
        d.width = d.height = 256;
        u.setImageDimsFrom(d);
        const Bytes data = image16(256, 256);
        SaveSettingsDico dico;
        dico.SourcePhotoPath = source;
        SaveResult r;
        r.code = 0;
        r.reason = "no set-up";
        if (ready)
            r = u.saveProcessedImage(&data, path, "", source.empty() ? nullptr : &dico);
        return r;
    });
}

} // namespace

TEST_P(SaveFailures, OneReasonInWordsAndTheOlderFileIntact)
{
    const FaultCase& c = GetParam();
    const fs::path folder = scratch_.path("photos");
    fs::create_directory(folder);
    fs::permissions(scratch_.dir(), fs::perms(0755));
    fs::permissions(folder, fs::perms(0755));
    // With a base photo named, a JPEG's tags are copied while its pixels
    // are encoded, and the file is written after both.
    const std::string base = scratch_.path("base.jpg").string();
    std::ofstream(base) << "x";
    for (const auto& [ext, source] : {std::pair{".tif", std::string()}, {".jpg", std::string()}, {".tif", base},
                                      {".jpg", base}}) {
        SCOPED_TRACE(std::string(ext) + (source.empty() ? "" : " with a base photo"));
        fs::path target = folder / (std::string("older") + ext);
        const Bytes older(3000, 0x5A);
        std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(older.data()), older.size());
        if (c.fault == Fault::TargetIsFolder) {
            target = folder / (std::string("a folder") + ext);
            fs::create_directory(target);
        } else if (c.fault == Fault::FolderGone) {
            target = folder / "gone" / (std::string("x") + ext);
        } else if (c.fault == Fault::ReadOnlyFolder) {
            fs::permissions(folder, fs::perms(0555));
        }
        const SaveResult r = save_in_child(c.fault, target.string(), source);
        fs::permissions(folder, fs::perms(0755));
        EXPECT_EQ(r.code, kSaveFailed) << r.reason;
        EXPECT_NE(r.reason.find(c.words), std::string::npos) << r.reason;
        EXPECT_EQ(file_bytes(folder / (std::string("older") + ext)), older);
        // No temporary file is left beside it.
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
        if (c.fault == Fault::TargetIsFolder) {
            EXPECT_TRUE(fs::is_directory(target));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SaveFailures,
    ::testing::Values(FaultCase{"TargetIsFolder", Fault::TargetIsFolder, "is a folder"},
                      FaultCase{"FolderGone", Fault::FolderGone, "/gone no longer exists"},
                      FaultCase{"FileSizeLimit", Fault::FileSizeLimit, "larger than the system allows"},
                      FaultCase{"ReadOnlyFolder", Fault::ReadOnlyFolder, "you do not have permission to write"}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST(SaveWords, TheCommonSystemErrors)
{
    EXPECT_EQ(write_failure_reason(ENOSPC, -3, "/media/card/x.jpg"), "the disk holding /media/card is full");
    EXPECT_EQ(write_failure_reason(EROFS, -1, "/media/card/x.jpg"),
              "the folder /media/card is on a disk that cannot be written to");
    EXPECT_EQ(write_failure_reason(0, kSaveNoMemory, "/x.jpg"), "there is not enough memory");
    SaveResult r;
    r.code = kSaveFailed;
    r.file = "/media/card/x.jpg";
    r.reason = write_failure_reason(ENOSPC, -3, r.file);
    const auto alert = save_result_alert(r);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "Error");
    EXPECT_EQ(alert->message, "Could not save the image as /media/card/x.jpg: the disk holding /media/card is full.");
    EXPECT_FALSE(save_result_alert(SaveResult{}));
}

// --- the real exiftool ------------------------------------------------------------

namespace {

std::string exiftool_on_path()
{
    const char* path = std::getenv("PATH");
    return find_program_on_path("exiftool", path ? path : "/usr/bin");
}

// Runs a program with an argument list and returns what it printed.
std::string capture(const std::vector<std::string>& argv)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int r = ::posix_spawn(&pid, copy[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; r == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    ::close(fds[0]);
    if (r == 0)
        ::waitpid(pid, nullptr, 0);
    return out;
}

// Tag -> value (exiftool -s -n -a -G1: "[Group] Tag : value"), "Group:Tag" keys.
std::map<std::string, std::string> read_tags(const std::string& exiftool, const std::string& file)
{
    std::map<std::string, std::string> tags;
    const std::string out = capture({exiftool, "-a", "-G1", "-s", "-n", file});
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto close = line.find(']');
        const auto colon = line.find(" : ");
        if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos)
            continue;
        std::string tag = line.substr(close + 1, colon - close - 1);
        tag.erase(0, tag.find_first_not_of(' '));
        tag.erase(tag.find_last_not_of(' ') + 1);
        tags[line.substr(1, close - 1) + ":" + tag] = line.substr(colon + 3);
    }
    return tags;
}

std::string thumbnail_of(const std::string& exiftool, const std::string& file)
{
    return capture({exiftool, "-b", "-ThumbnailImage", file});
}

// image16() saved by `u` as `saved` with the tag copy `dico` asks for, which
// must be made; then the saved file's tags as read_tags reads them.
std::map<std::string, std::string> saved_tags(MivoMiscUtils& u, const std::string& saved, const SaveSettingsDico& dico,
                                              const std::string& exiftool)
{
    const Bytes data = image16();
    const SaveResult r = u.saveProcessedImage(&data, saved, "", &dico);
    EXPECT_EQ(r.code, kSaveDone) << r.reason;
    EXPECT_TRUE(r.metadataCopied) << r.metadataReason;
    return read_tags(exiftool, saved);
}

// A tag of read_tags's map, "(none)" when it is not there.
std::string tag_of(const std::map<std::string, std::string>& tags, const std::string& key)
{
    const auto it = tags.find(key);
    return it != tags.end() ? it->second : std::string("(none)");
}

// A base photo with ExposureTime 1/60, f/8, ISO 200, a GPS position,
// Orientation 6, a 160 x 120 thumbnail, ExifImageWidth/Height 4032 x 2268,
// ColorSpace sRGB and the DCF index R98 (which the copy leaves out); `zeroed`: exposure time, f-number
// and ISO 0 and a zero date, as a camera without the data writes them.
void write_base_photo(const std::string& exiftool, const std::string& path, const tvkit::ScratchDir& scratch,
                      bool zeroed)
{
    PhotoMetadata md{};
    md.exposure_time = 1.0f / 60.0f;
    md.f_number = 8.0f;
    md.iso = 200;
    md.latitude_ref = 'N';
    const int32_t lat[6] = {48, 1, 51, 1, 30, 1};
    std::copy(lat, lat + 6, md.latitude);
    md.longitude_ref = 'E';
    const int32_t lon[6] = {2, 1, 17, 1, 40, 1};
    std::copy(lon, lon + 6, md.longitude);
    ExifRecord exif{};
    GpsRecord gps{};
    metadata_to_exif_record(&md, &exif, &gps);
    Bytes pixels(size_t(16) * 8 * 3, 128);
    ImageDims d{};
    d.width = 16;
    d.height = 8;
    d.samplesPerPixel = 3;
    d.bitsIn = 8;
    d.resolution = 72;
    d.orientation = 6;
    ASSERT_EQ(ZQwritejpg(path.c_str(), 90, &d, 16 * 3, nullptr, &exif, &gps, 0, nullptr, 0, nullptr,
                         pixels.data()),
              8);
    // A thumbnail of another picture (green), as a source frame's would be.
    Bytes green(size_t(160) * 120 * 3);
    for (size_t i = 0; i < green.size(); i += 3)
        green[i + 1] = 200;
    ImageDims t{};
    t.width = 160;
    t.height = 120;
    t.samplesPerPixel = 3;
    const std::string thumb = scratch.path("source-thumb.jpg").string();
    ASSERT_EQ(write_jpeg_with_blocks(thumb.c_str(), 90, &t, 160 * 3, {}, green.data()), 120);
    std::vector<std::string> args = {exiftool,          "-q",
                                     "-overwrite_original", "-ThumbnailImage<=" + thumb,
                                     "-ExifImageWidth=4032", "-ExifImageHeight=2268",
                                     "-ColorSpace=sRGB",    "-InteropIndex=R98"};
    if (zeroed)
        for (const char* a : {"-ExposureTime=0", "-FNumber=0", "-ISO=0", "-DateTimeOriginal#=0000:00:00 00:00:00"})
            args.push_back(a);
    args.push_back(path);
    capture(args);
}

Bytes adobe_rgb_profile()
{
    set_icc_resource_dir((tvkit::resources_dir() / "icc").string());
    Bytes icc(560);
    return extract_profile(1, int32_t(icc.size()), icc.data()) == int32_t(icc.size()) ? icc : Bytes{};
}

struct CopyCase {
    const char* name;
    const char* file;
    bool adobe;  // an Adobe RGB (1998) profile embedded, as for RAW sources
    bool zeroed; // the source holds zero capture values
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopiedTags : public ::testing::TestWithParam<CopyCase> {
protected:
    tvkit::ScratchDir scratch_{"tv_copied_tags"};
};

} // namespace

TEST_P(CopiedTags, DescribeTheSavedImageNotTheSourceFrame)
{
    const CopyCase& c = GetParam();
    const std::string exiftool = exiftool_on_path();
    if (exiftool.empty())
        GTEST_SKIP() << "exiftool is not installed (Debian package libimage-exiftool-perl): tag copying untested";
    // The base photo lives in a folder that exiftool would read as a pattern
    // and a shell would run.
    fs::create_directories(scratch_.path("50%d; $(touch pwned) 'q'"));
    const std::string base = scratch_.path("50%d; $(touch pwned) 'q'/IMG 1.jpg").string();
    write_base_photo(exiftool, base, scratch_, c.zeroed);
    const std::string sourceThumb = thumbnail_of(exiftool, base);
    ASSERT_GT(sourceThumb.size(), 100u);

    MemoryUserDefaults defaults;
    SavingServices s;
    s.defaults = &defaults; // the resident exiftool, as the application uses it
    MivoMiscUtils u(s);
    u.setImageDimsFrom(dims16()); // 64 x 40, its own orientation 1
    const Bytes icc = c.adobe ? adobe_rgb_profile() : Bytes{};
    if (c.adobe) {
        ASSERT_FALSE(icc.empty());
        ImageDims d = dims16();
        d.iccLength = int32_t(icc.size());
        u.setImageDimsFrom(d);
        u.setProfileData(std::make_shared<const Bytes>(icc));
    }
    MethodParams params{};
    params.slot[0] = 12.5f;
    SaveSettingsDico dico{1, std::make_shared<const Bytes>(reinterpret_cast<const uint8_t*>(&params),
                                                           reinterpret_cast<const uint8_t*>(&params) + sizeof params),
                          base};
    const std::string saved = scratch_.path(c.file).string();
    const Bytes data = image16();
    const auto tags = saved_tags(u, saved, dico, exiftool);
    auto tag = [&](const std::string& key) { return tag_of(tags, key); };
    // Read as the image file it is (not as a bare Exif block).
    const bool jpeg = save_format_for_path(saved) == SaveFormat::Jpeg;
    EXPECT_EQ(tag("File:FileType"), jpeg ? "JPEG" : "TIFF");
    EXPECT_EQ(tag("File:MIMEType"), jpeg ? "image/jpeg" : "image/tiff");
    // The result's own size, not the source's 4032 x 2268.
    EXPECT_EQ(tag("ExifIFD:ExifImageWidth"), "64");
    EXPECT_EQ(tag("ExifIFD:ExifImageHeight"), "40");
    // The colour space of the embedded profile.
    EXPECT_EQ(tag("ExifIFD:ColorSpace"), c.adobe ? "65535" : "1");
    // The DCF index is not copied (it never was).
    EXPECT_EQ(tag("InteropIFD:InteropIndex"), "(none)");
    // A JPEG's thumbnail shows the result (64 x 40 fits 160 x 120 as it is);
    // a TIFF has none. Never the source frame's.
    const std::string thumb = thumbnail_of(exiftool, saved);
    EXPECT_NE(thumb, sourceThumb);
    if (jpeg) {
        const std::string thumbFile = scratch_.path("thumb.jpg").string();
        std::ofstream(thumbFile, std::ios::binary) << thumb;
        std::vector<uint8_t> px;
        int w = 0, h = 0;
        ASSERT_TRUE(tvkit::decode_jpeg_scaled(thumbFile, 1, px, w, h));
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 40);
        // The result's first pixel, not green.
        const uint16_t* first = reinterpret_cast<const uint16_t*>(data.data());
        EXPECT_NEAR(px[1], first[1] >> 8, 24);
    } else {
        EXPECT_TRUE(thumb.empty());
    }
    if (c.zeroed) {
        // No zero or empty capture values, no invented date.
        for (const char* key : {"ExifIFD:ExposureTime", "ExifIFD:FNumber", "ExifIFD:ISO", "ExifIFD:DateTimeOriginal",
                                "ExifIFD:ShutterSpeedValue", "ExifIFD:ApertureValue"})
            EXPECT_EQ(tag(key), "(none)") << key;
    } else {
        EXPECT_EQ(tag("ExifIFD:ExposureTime").substr(0, 8), "0.016666");
        EXPECT_EQ(tag("ExifIFD:FNumber"), "8");
        EXPECT_EQ(tag("ExifIFD:ISO"), "200");
    }
    EXPECT_EQ(tag("GPS:GPSLatitude").substr(0, 6), "48.858");
    // The saved image is upright: the base photo's turn is not copied.
    EXPECT_EQ(tag("IFD0:Orientation"), "1");
    EXPECT_EQ(tag("IFD0:Software"), saving_software_text());
    EXPECT_EQ(tag("XMP-zqtm:Method"), "Details Enhancer") << "no settings XMP";
    EXPECT_FALSE(fs::exists(scratch_.path("pwned")));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CopiedTags,
    ::testing::Values(CopyCase{"JpegNoProfile", "saved.jpg", false, false},
                      CopyCase{"TiffAdobeRgb", "saved.tif", true, false},
                      CopyCase{"JpegAdobeRgbZeroedSource", "zeroed.jpg", true, true},
                      CopyCase{"TiffZeroedSource", "zeroed.tif", false, true}),
    [](const ::testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

TEST(TagCopyFailure, ExiftoolFailingToWriteIsReportedAndTheImageStays)
{
    // The disk exiftool writes on fills up (here: a file-size limit that the
    // image fits under and the copied tags do not): exiftool exits 1. The
    // image is saved with the tags the writer makes itself, and the result
    // says the base photo's could not be copied, in exiftool's words.
    const std::string exiftool = exiftool_on_path();
    if (exiftool.empty())
        GTEST_SKIP() << "exiftool is not installed (Debian package libimage-exiftool-perl)";
    tvkit::ScratchDir scratch("tv_tag_copy_fail");
    const std::string base = scratch.path("base.jpg").string();
    write_base_photo(exiftool, base, scratch, false);
    capture({exiftool, "-q", "-overwrite_original", "-ImageDescription=" + std::string(40000, 'd'), base});
    ASSERT_GT(fs::file_size(base), 40000u);
    for (const char* name : {"saved.jpg", "saved.tif"}) {
        SCOPED_TRACE(name);
        const std::string saved = scratch.path(name).string();
        const SaveResult r = in_child([&] {
            SaveResult none;
            none.code = 0;
            none.reason = "no file-size limit";
            if (!limit_file_size(32768))
                return none;
            MemoryUserDefaults defaults;
            ResidentExiftool resident; // started under the limit, as the application's would be
            SavingServices s;
            s.defaults = &defaults;
            s.runner = &resident;
            MivoMiscUtils u(s);
            u.setImageDimsFrom(dims16());
            SaveSettingsDico dico;
            dico.SourcePhotoPath = base;
            const Bytes data = image16();
            const SaveResult saving = u.saveProcessedImage(&data, saved, "", &dico);
            resident.stop();
            return saving;
        });
        ASSERT_EQ(r.code, kSaveDone) << r.reason;
        EXPECT_FALSE(r.metadataCopied);
        // exiftool's words, and where it was writing: our scratch path
        // would tell the user nothing.
        EXPECT_EQ(r.metadataReason, "exiftool: Error writing output file in the folder " + temporary_folder());
        const auto alert = save_result_alert(r);
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title, "Information");
        EXPECT_NE(alert->message.find(saved), std::string::npos) << alert->message;
        EXPECT_NE(alert->message.find(r.metadataReason), std::string::npos) << alert->message;
        // The image is whole and readable; none of the base photo's tags.
        auto tags = read_tags(exiftool, saved);
        EXPECT_EQ(tags["Composite:ImageSize"], "64 40");
        EXPECT_EQ(tags.count("IFD0:ImageDescription"), 0u);
        EXPECT_EQ(tags.count("GPS:GPSLatitude"), 0u);
    }
    for (const auto& e : fs::directory_iterator(scratch.dir()))
        EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
}

namespace {

// A runner that does what exiftool does to the stand-in (the last argument):
// rewrites it, here with `block`.
struct RewritingRunner : ProgramRunner {
    ProgramResult run(const std::string&, const std::vector<std::string>& args) override
    {
        std::ofstream(args.back(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
        return {0, "    1 image files updated\n"};
    }
    Bytes block;
};

// The payloads of a JPEG's APPn markers of one code before its image data.
std::vector<Bytes> app_markers(const Bytes& jpeg, int code)
{
    std::vector<Bytes> found;
    size_t at = 2; // SOI
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (jpeg[at + 1] == 0xE0 + code && at + 2 + length <= jpeg.size())
            found.emplace_back(jpeg.begin() + long(at + 4), jpeg.begin() + long(at + 2 + length));
        at += 2 + length;
    }
    return found;
}

} // namespace

TEST_F(SaveFixture, TheTagsCopiedWhileTheJpegIsEncodedAreTheOnesInTheFile)
{
    // The copy rewrites the block it was given while the pixels are
    // encoded; the file, written after both, carries the rewritten block
    // whole (not the writer's own), before the image data.
    static constexpr char kDescription[] = "copied while encoding";
    // A little-endian TIFF block: IFD0 with ImageDescription alone.
    Bytes block = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0E, 0x01, 2, 0, sizeof kDescription, 0, 0, 0, 26, 0, 0, 0,
                   0,   0,   0,  0};
    block.insert(block.end(), std::begin(kDescription), std::end(kDescription));
    RewritingRunner copying;
    copying.block = block;
    SavingServices s;
    s.defaults = &defaults;
    s.runner = &copying;
    s.exiftoolPath = "/bin/true";
    MivoMiscUtils u(s);
    constexpr int W = 1200, H = 800; // an encode that takes a while
    ImageDims d = dims16();
    d.width = W;
    d.height = H;
    u.setImageDimsFrom(d);
    auto exif = std::make_shared<ExifRecord>();
    std::strcpy(exif->model(), "Canon EOS 30D");
    u.setExifData(exif);
    const std::string source = scratch.path("base.jpg").string();
    std::ofstream(source) << "x";
    SaveSettingsDico dico;
    dico.SourcePhotoPath = source;
    const std::string saved = scratch.path("saved.jpg").string();
    const Bytes data = image16(W, H);
    const SaveResult r = u.saveProcessedImage(&data, saved, "", &dico);
    ASSERT_EQ(r.code, kSaveDone) << r.reason;
    EXPECT_TRUE(r.metadataCopied) << r.metadataReason;

    const Bytes file = file_bytes(saved);
    Bytes exifMarker = {'E', 'x', 'i', 'f', 0, 0};
    exifMarker.insert(exifMarker.end(), block.begin(), block.end());
    const std::vector<Bytes> app1 = app_markers(file, 1);
    ASSERT_FALSE(app1.empty());
    EXPECT_EQ(app1.front(), exifMarker);
    EXPECT_EQ(std::search(file.begin(), file.end(), std::begin("Canon EOS 30D"), std::end("Canon EOS 30D") - 1),
              file.end())
        << "the writer's own Exif block was written";
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    ASSERT_TRUE(tvkit::decode_jpeg_scaled(saved, 1, px, w, h));
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
    // Read back by exiftool where it is installed.
    if (const std::string exiftool = exiftool_on_path(); !exiftool.empty()) {
        EXPECT_EQ(capture({exiftool, "-s3", "-IFD0:ImageDescription", saved}), std::string(kDescription) + "\n");
    }
}

TEST(ResidentExiftool, ServesCopiesFromOneProcessAndEndsWhenStopped)
{
    const std::string exiftool = exiftool_on_path();
    if (exiftool.empty())
        GTEST_SKIP() << "exiftool is not installed (Debian package libimage-exiftool-perl)";
    ResidentExiftool resident;
    auto kept = std::make_shared<int>(0);
    std::weak_ptr<int> watch = kept;
    resident.prepare(exiftool, {"-ver"}, std::move(kept));
    const int pid = resident.processId();
    ASSERT_GT(pid, 0);
    const ProgramResult first = resident.run(exiftool, {"-ver"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.output.substr(0, 2), "12") << first.output; // Debian 12's exiftool is 12.x
    // What the prepared run kept is let go once its answer has been read.
    EXPECT_TRUE(watch.expired());
    // An error and its status come back; the process serves on.
    const ProgramResult missing = resident.run(exiftool, {"-Software", "/nonexistent/file.jpg"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("Error"), std::string::npos) << missing.output;
    EXPECT_EQ(resident.processId(), pid);
    resident.stop();
    EXPECT_EQ(resident.processId(), 0);
    EXPECT_NE(::kill(pid, 0), 0) << "exiftool outlived its stop";
}

TEST(SavingRealPhotos, TagsDescribeTheResult)
{
    // Three kinds of source: a phone JPEG (its Exif thumbnail is the +2 EV
    // frame's), a Canon CR2 and a DNG without capture data. The result here
    // is 320 x 180 (as a crop of a larger image would be).
    const std::string exiftool = exiftool_on_path();
    if (exiftool.empty())
        GTEST_SKIP() << "exiftool is not installed";
    struct Source {
        const char* file;
        PhotoFormat format;
    };
    const Source sources[] = {{"brackets/phone-building1/20240401_175701.JPG", PhotoFormat::Jpeg},
                              {"raw/canon-eos30d-IMG_5952.CR2", PhotoFormat::Raw},
                              {"raw/canon-kissx4-colorchart.dng", PhotoFormat::Raw}};
    tvkit::ScratchDir scratch("tv_real_tags");
    constexpr int W = 320, H = 180;
    const Bytes data = image16(W, H);
    for (const Source& src : sources) {
        SCOPED_TRACE(src.file);
        TV_REQUIRE_TESTDATA(photo, src.file);
        PhotoDescription desc;
        ASSERT_GT(describe_photo(photo.string(), src.format, &desc), 0);
        const bool raw = src.format == PhotoFormat::Raw;
        for (const char* ext : {".jpg", ".tif"}) {
            MemoryUserDefaults defaults;
            SavingServices s;
            s.defaults = &defaults;
            MivoMiscUtils u(s);
            ImageDims d = dims16();
            d.width = W;
            d.height = H;
            // The profile the set carries: a developed RAW photo's sRGB.
            d.iccLength = desc.iccLength;
            u.setImageDimsFrom(d);
            if (desc.iccLength > 0)
                u.setProfileData(std::make_shared<const Bytes>(desc.iccProfile));
            u.setExifData(std::make_shared<const ExifRecord>(desc.exif));
            SaveSettingsDico dico{1, nullptr, photo.string()};
            const std::string saved = scratch.path(fs::path(src.file).stem().string() + ext).string();
            const SaveResult r = u.saveProcessedImage(&data, saved, "", &dico);
            ASSERT_EQ(r.code, kSaveDone) << r.reason;
            EXPECT_TRUE(r.metadataCopied) << r.metadataReason;
            auto tags = read_tags(exiftool, saved);
            auto tag = [&](const std::string& key) { return tags.count(key) ? tags[key] : std::string("(none)"); };
            EXPECT_EQ(tag("File:FileType"), std::string(ext) == ".jpg" ? "JPEG" : "TIFF");
            const auto source = read_tags(exiftool, photo.string());
            if (source.count("ExifIFD:ExifImageWidth")) {
                EXPECT_EQ(tag("ExifIFD:ExifImageWidth"), std::to_string(W));
                EXPECT_EQ(tag("ExifIFD:ExifImageHeight"), std::to_string(H));
            } else {
                EXPECT_EQ(tag("ExifIFD:ExifImageWidth"), "(none)");
            }
            // sRGB, as the source says and as the sRGB profile of a
            // developed RAW result says; only where the source says (the
            // DNG has no ColorSpace).
            EXPECT_EQ(tag("ExifIFD:ColorSpace"), source.count("ExifIFD:ColorSpace") ? "1" : "(none)");
            EXPECT_EQ(tag("ICC_Profile:ProfileDescription").substr(0, 4), raw ? "sRGB" : "(non");
            EXPECT_EQ(tag("IFD0:Model"), source.at("IFD0:Model"));
            EXPECT_NE(tag("ExifIFD:DateTimeOriginal").substr(0, 4), "1970");
            for (const char* key : {"ExifIFD:ExposureTime", "ExifIFD:ISO", "ExifIFD:FNumber"})
                EXPECT_NE(tag(key), "0") << key;
            const std::string thumb = thumbnail_of(exiftool, saved);
            const std::string sourceThumb = thumbnail_of(exiftool, photo.string());
            if (!sourceThumb.empty()) {
                EXPECT_NE(thumb, sourceThumb);
            }
            if (std::string(ext) == ".jpg") {
                const std::string thumbFile = scratch.path("thumb.jpg").string();
                std::ofstream(thumbFile, std::ios::binary | std::ios::trunc) << thumb;
                std::vector<uint8_t> px;
                int w = 0, h = 0;
                ASSERT_TRUE(tvkit::decode_jpeg_scaled(thumbFile, 1, px, w, h));
                EXPECT_EQ(w, 160);
                EXPECT_EQ(h, 90);
            }
        }
        if (std::string(src.file).find("CR2") != std::string::npos) {
            auto tags = read_tags(exiftool, scratch.path("canon-eos30d-IMG_5952.jpg").string());
            EXPECT_EQ(tags["ExifIFD:ExposureTime"], "0.0025");
            EXPECT_EQ(tags["ExifIFD:ISO"], "640");
            EXPECT_EQ(tags["ExifIFD:DateTimeOriginal"], "2009:07:21 13:03:20");
        }
        if (std::string(src.file).find("dng") != std::string::npos) {
            auto tags = read_tags(exiftool, scratch.path("canon-kissx4-colorchart.tif").string());
            // Neither zeros nor what exiftool would add to an Exif directory it creates.
            for (const char* key : {"ExifIFD:ExposureTime", "ExifIFD:ISO", "ExifIFD:DateTimeOriginal",
                                    "ExifIFD:ComponentsConfiguration", "ExifIFD:FlashpixVersion"})
                EXPECT_EQ(tags.count(key), 0u) << key;
        }
    }
}

namespace {

// A small camera DNG (tvkit::write_previewed_dng) whose Exif says what its
// preview's space is, saved as the set of that one photo is saved: with the
// profile its description gives.
struct RawSpaceCase {
    const char* name;
    bool largePreview;        // the preview stands in for the photo, else it is developed
    uint16_t sourceSpace;     // the file's Exif ColorSpace, 0 none
    const char* interopIndex;
    const char* profile;      // the saved profile's description, as exiftool prints it
    const char* savedSpace;   // the saved ColorSpace (exiftool -n), "(none)" for no tag
};

void PrintTo(const RawSpaceCase& c, std::ostream* os) { *os << c.name; }

const RawSpaceCase kRawSpaceCases[] = {
    // The camera's own image was Adobe RGB, the development is sRGB: the
    // copied "Uncalibrated" is replaced.
    {"developed_from_an_adobe_rgb_camera", false, 0xFFFF, "R03", "sRGB IEC61966-2.1", "1"},
    {"adobe_rgb_preview", true, 0xFFFF, "R03", "Adobe RGB (1998)", "65535"},
    {"srgb_preview", true, 1, "R98", "sRGB IEC61966-2.1", "1"},
    // No ColorSpace to copy: none is added, the profile says the space.
    {"no_exif", true, 0, "", "sRGB IEC61966-2.1", "(none)"},
};

struct RawSourceSpace : ::testing::TestWithParam<RawSpaceCase> {
    const std::string exiftool = exiftool_on_path();
    tvkit::ScratchDir scratch{"tv_raw_space"};

    void SetUp() override
    {
        if (exiftool.empty())
            GTEST_SKIP() << "exiftool is not installed (Debian package libimage-exiftool-perl)";
    }
};

} // namespace

TEST_P(RawSourceSpace, TheSavedColorSpaceSaysTheSavedProfile)
{
    const RawSpaceCase& c = GetParam();
    set_icc_resource_dir((tvkit::resources_dir() / "icc").string());
    tvkit::PreviewedDng dng;
    dng.previewWidth = c.largePreview ? dng.width : 24;
    dng.previewHeight = c.largePreview ? dng.height : 16;
    dng.preview = tvkit::encode_jpeg({int(dng.previewWidth), int(dng.previewHeight), 3});
    dng.colorSpace = c.sourceSpace;
    dng.interopIndex = c.interopIndex;
    const std::string source = tvkit::write_previewed_dng(scratch, "camera.dng", dng);
    PhotoDescription desc;
    ASSERT_EQ(describe_photo(source, PhotoFormat::Raw, &desc), 1);
    ASSERT_GT(desc.iccLength, 0);
    const auto sourceTags = read_tags(exiftool, source);
    EXPECT_EQ(sourceTags.count("ExifIFD:ColorSpace") ? sourceTags.at("ExifIFD:ColorSpace") : "(none)",
              c.sourceSpace ? std::to_string(c.sourceSpace) : "(none)");

    for (const char* name : {"saved.jpg", "saved.tif"}) {
        SCOPED_TRACE(name);
        MemoryUserDefaults defaults;
        SavingServices s;
        s.defaults = &defaults;
        MivoMiscUtils u(s);
        ImageDims d = dims16();
        d.iccLength = desc.iccLength;
        u.setImageDimsFrom(d);
        u.setProfileData(std::make_shared<const Bytes>(desc.iccProfile));
        u.setExifData(std::make_shared<const ExifRecord>(desc.exif));
        const auto tags = saved_tags(u, scratch.path(name).string(), SaveSettingsDico{1, nullptr, source}, exiftool);
        EXPECT_EQ(tag_of(tags, "ICC_Profile:ProfileDescription"), c.profile);
        EXPECT_EQ(tag_of(tags, "ExifIFD:ColorSpace"), c.savedSpace);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RawSourceSpace, ::testing::ValuesIn(kRawSpaceCases),
                         [](const ::testing::TestParamInfo<RawSpaceCase>& i) { return std::string(i.param.name); });
