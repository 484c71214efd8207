// Saving with metadata: the save rules (extension, quality, resolution, data
// length), the exiftool argument list and its path handling with a recording
// runner, a write that fails part-way (an older file survives), and the real
// exiftool copying a base photo's tags into saved JPEG and TIFF files.
#include "app/common/saving_with_metadata.h"

#include "kit/kit.h"
#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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
    d.resolutionOrRowLength = dpi;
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
    int run(const std::string& tool, const std::vector<std::string>& args) override
    {
        program = tool;
        arguments = args;
        // What the source argument names while the tool runs.
        if (args.size() > 2)
            sourceTarget = fs::canonical(args[2]).string();
        ++calls;
        return 0;
    }
    std::string program;
    std::vector<std::string> arguments;
    std::string sourceTarget;
    int calls = 0;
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
    const std::string dest = scratch.path("out put.jpg").string();
    std::ofstream(dest) << "dest";

    MivoMiscUtils u = utils("/bin/true");
    ASSERT_EQ(u.copyMetadataFrom(source, dest), 0);
    ASSERT_EQ(runner.calls, 1);
    EXPECT_EQ(runner.program, "/bin/true");
    const std::vector<std::string>& a = runner.arguments;
    ASSERT_EQ(a.size(), 10u);
    const std::vector<std::string> expected = {"-overwrite_original", "-tagsfromfile", a[2], "-exif:all",
                                               "--exif:orientation", "--exif:XResolution", "--exif:YResolution",
                                               "-GPS:all", "-Software=" + saving_software_text(), dest};
    EXPECT_EQ(a, expected);
    // The source went through a neutral link to the very file.
    EXPECT_FALSE(exiftool_reads_as_pattern(a[2])) << a[2];
    EXPECT_EQ(runner.sourceTarget, fs::canonical(source).string());
    // The link and its folder are gone after the run.
    EXPECT_FALSE(fs::exists(a[2]));
    EXPECT_FALSE(fs::exists(fs::path(a[2]).parent_path()));

    // A plain source path goes as it is, made absolute.
    InFolder in(scratch.dir());
    std::ofstream("plain.jpg") << "x";
    ASSERT_EQ(u.copyMetadataFrom("plain.jpg", "out put.jpg"), 0);
    EXPECT_EQ(runner.arguments[2], scratch.path("plain.jpg").string());
    EXPECT_EQ(runner.arguments[9], dest);
}

TEST_F(SaveFixture, ExiftoolIsGivenOnlyRegularFiles)
{
    const std::string dest = scratch.path("out.jpg").string();
    std::ofstream(dest) << "dest";
    MivoMiscUtils u = utils("/bin/true");
    EXPECT_EQ(u.copyMetadataFrom(scratch.dir().string(), dest), -1);
    EXPECT_EQ(u.copyMetadataFrom(dest, scratch.dir().string()), -1);
    EXPECT_EQ(u.copyMetadataFrom(scratch.path("missing.jpg").string(), dest), -1);
    EXPECT_EQ(u.copyMetadataFrom("", dest), -1);
    EXPECT_EQ(runner.calls, 0);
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
        EXPECT_EQ(u.saveProcessedImage(&data, p.string(), "", &s), kSaveFailed) << name;
        EXPECT_FALSE(fs::exists(p));
        EXPECT_EQ(runner.calls, 0);
        // The folder and the format are recorded as for any save.
        EXPECT_EQ(defaults.integerForKey(kLastSaveFormat), 0);
        EXPECT_EQ(defaults.stringForKey(kLastSaveDirectory), scratch.dir().string());
    }
    ASSERT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].message, "Could not save file " + scratch.path("x.JPG").string() +
                                              " \r\nError code: -1");
}

TEST_F(SaveFixture, WrongLengthOrNoDataWritesNothing)
{
    Bytes shortData = image16();
    shortData.pop_back();
    const std::string p = scratch.path("x.jpg").string();
    MivoMiscUtils u = utils();
    EXPECT_EQ(u.saveProcessedImage(&shortData, p, "", nullptr), kSaveLengthMismatch);
    EXPECT_EQ(u.saveProcessedImage(nullptr, p, "", nullptr), kSaveFailed);
    const Bytes data = image16();
    EXPECT_EQ(u.saveProcessedImage(&data, "", "", nullptr), kSaveFailed);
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
        ASSERT_EQ(u.saveProcessedImage(&data, p, "", nullptr), kSaveDone);
        ImageDims info{};
        ASSERT_GT(infojpg(p.c_str(), &info), 0);
        EXPECT_EQ(info.resolutionOrRowLength, written) << given;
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
    ASSERT_EQ(u.saveProcessedImage(&data, p, "", nullptr), kSaveDone);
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
    ASSERT_EQ(u.saveProcessedImage(&data, p, app, nullptr), kSaveDone);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], std::make_pair(p, app));
    EXPECT_EQ(defaults.stringForKey(kAppForOpeningSavedImage), "viewer");
    EXPECT_EQ(defaults.stringForKey(kCheckOpenSavedImage), "YES");
    EXPECT_EQ(defaults.integerForKey(kLastSaveFormat), 0);
    // A missing application is not opened; the choice is remembered all the same.
    defaults.removeKey(kAppForOpeningSavedImage);
    ASSERT_EQ(u.saveProcessedImage(&data, p, scratch.path("gone").string(), nullptr), kSaveDone);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_FALSE(defaults.stringForKey(kAppForOpeningSavedImage));
    EXPECT_EQ(defaults.stringForKey(kCheckOpenSavedImage), "YES");
    ASSERT_EQ(u.saveProcessedImage(&data, p, "", nullptr), kSaveDone);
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
    ASSERT_EQ(u.saveProcessedImage(&data, p, "", &s), kSaveDone);
    EXPECT_EQ(runner.calls, 0);
    const Bytes saved = file_bytes(p);
    EXPECT_GT(saved.size(), 100u);
    EXPECT_EQ(u.copyMetadataFrom(source, p), kMetadataToolMissing);
    EXPECT_EQ(file_bytes(p), saved);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Information");
    EXPECT_NE(alerts.alerts()[0].message.find("exiftool"), std::string::npos);
}

TEST_F(SaveFixture, AFailedWriteLeavesTheOlderFileIntact)
{
    // The child process may write no file larger than 4 kB: the writer fails
    // part-way through the pixels, as on a full disk.
    const Bytes data = image16(256, 256);
    for (const char* name : {"older.tif", "older.jpg"}) {
        const fs::path p = scratch.path(name);
        const Bytes older(3000, 0x5A);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(older.data()), older.size());
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ImageDims d = dims16();
            d.width = d.height = 256;
            MivoMiscUtils u = utils();
            u.setImageDimsFrom(d);
            const int r = u.saveProcessedImage(&data, p.string(), "", nullptr);
            ::_exit(r == kSaveFailed ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << name << ": the save did not report its failure";
        EXPECT_EQ(file_bytes(p), older) << name;
        // No temporary file is left beside it.
        int files = 0;
        for (const auto& e : fs::directory_iterator(scratch.dir()))
            files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 1) << name;
        fs::remove(p);
    }
}

// --- the real exiftool --------------------------------------------------------

namespace {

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

// A base photo with ExposureTime 1/60, f/8, ISO 200, a GPS position and
// Orientation 6.
void write_base_photo(const std::string& path)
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
    d.resolutionOrRowLength = 72;
    d.orientation = 6;
    ASSERT_EQ(ZQwritejpg(path.c_str(), 90, &d, 16 * 3, nullptr, &exif, &gps, 0, nullptr, 0, nullptr,
                         pixels.data()),
              8);
}

} // namespace

TEST_F(SaveFixture, ExiftoolCopiesTheBasePhotosTagsIntoJpegAndTiff)
{
    const char* path = std::getenv("PATH");
    const std::string exiftool = find_program_on_path("exiftool", path ? path : "/usr/bin");
    if (exiftool.empty())
        GTEST_SKIP() << "exiftool is not installed (Debian package libimage-exiftool-perl): tag copying untested";

    fs::create_directories(scratch.path("50%d; $(touch pwned) 'q'"));
    const std::string base = scratch.path("50%d; $(touch pwned) 'q'/IMG 1.jpg").string();
    write_base_photo(base);
    const Bytes data = image16();
    MethodParams params{};
    params.slot[0] = 12.5f;
    auto settings = std::make_shared<const Bytes>(reinterpret_cast<const uint8_t*>(&params),
                                                  reinterpret_cast<const uint8_t*>(&params) + sizeof params);
    std::vector<std::string> saved;
    for (const char* name : {"saved.jpg", "saved.tif"}) {
        SavingServices s;
        s.defaults = &defaults;
        s.exiftoolPath = exiftool;
        MivoMiscUtils u(s);
        u.setImageDimsFrom(dims16()); // its own orientation 1, no Exif record of its own
        SaveSettingsDico dico{1, settings, base};
        saved.push_back(scratch.path(name).string());
        ASSERT_EQ(u.saveProcessedImage(&data, saved.back(), "", &dico), kSaveDone) << name;
    }
    // One exiftool run reads both (each run costs a Perl start-up).
    const std::string all = capture({exiftool, "-s", "-n", "-ImageWidth", "-ExposureTime", "-FNumber", "-ISO",
                                     "-GPSLatitude", "-GPSLongitude", "-Orientation", "-Software", "-XMP-zqtm:Method",
                                     saved[0], saved[1]});
    const size_t second = all.find("======== " + saved[1]);
    ASSERT_NE(second, std::string::npos) << all;
    for (const std::string& tags : {all.substr(0, second), all.substr(second)}) {
        EXPECT_NE(tags.find("ImageWidth                      : 64"), std::string::npos) << tags;
        EXPECT_NE(tags.find("ExposureTime                    : 0.0166666"), std::string::npos) << tags;
        EXPECT_NE(tags.find("FNumber                         : 8"), std::string::npos) << tags;
        EXPECT_NE(tags.find("ISO                             : 200"), std::string::npos) << tags;
        EXPECT_NE(tags.find("GPSLatitude                     : 48.858"), std::string::npos) << tags;
        EXPECT_NE(tags.find("GPSLongitude                    : 2.29"), std::string::npos) << tags;
        // The saved image is upright: the base photo's turn is not copied.
        EXPECT_EQ(tags.find("Orientation                     : 6"), std::string::npos) << tags;
        EXPECT_NE(tags.find("Software                        : " + saving_software_text()), std::string::npos)
            << tags;
        EXPECT_NE(tags.find("Method                          : Details Enhancer"), std::string::npos)
            << "no settings XMP\n" << tags;
    }
    EXPECT_FALSE(fs::exists(scratch.path("pwned")));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}
