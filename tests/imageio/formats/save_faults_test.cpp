// Every writer of imageio under the faults a save meets in the field: the
// disk fills up part way (a file-size limit), the folder cannot be written,
// the target is a folder. Each must report the failure, keep the file that
// was there byte for byte and leave no temporary file behind; without the
// fault the same call replaces the file. The faults run in a forked child
// (the limit and the dropped privileges must not reach the test process).
#include "imageio/imageio.h"

#include "imageio/reader_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

using namespace tv;
namespace fs = std::filesystem;

namespace {

using readertest::Bytes;

// A writer saving to path; the inputs it reads (if any) lie in folder.
using Writer = std::function<int(const std::string& path, const fs::path& folder)>;

struct WriterCase {
    const char* name;
    Writer write;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

Bytes noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

ImageDims rgb8(int w, int h)
{
    ImageDims info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    info.bitsOut = 8;
    info.resolution = 300;
    info.yResolution = 300;
    info.orientation = 1;
    return info;
}

constexpr int kW = 64, kH = 48;

int write_rgbe_strips(const std::string& path, const Bytes& px)
{
    const size_t rowBytes = 4 * size_t{kW};
    for (int s = 0; s * 16 < kH; ++s) {
        const int rc = zq_io_rgbe_write(path.c_str(), s, 16, kW, kH, px.data() + size_t(s) * 16 * rowBytes);
        if (rc < 0)
            return rc;
    }
    return kH;
}

const WriterCase kWriters[] = {
    {"Jpeg",
     [](const std::string& p, const fs::path&) {
         const Bytes px = noise(size_t{kW} * kH * 3, 1);
         const ImageDims info = rgb8(kW, kH);
         return write_jpeg_with_blocks(p.c_str(), 95, &info, kW * 3, {}, px.data());
     }},
    {"Tiff",
     [](const std::string& p, const fs::path&) {
         const Bytes px = noise(size_t{kW} * kH * 3, 2);
         const ImageDims info = rgb8(kW, kH);
         return write_tiff_with_blocks(px.data(), &info, kW * 3, {}, p.c_str());
     }},
    {"SettingsFile",
     [](const std::string& p, const fs::path&) {
         MethodParams params;
         default_method_params(1, &params);
         return write_settings_file(p.c_str(), 1, &params);
     }},
    {"RadianceWithExif",
     [](const std::string& p, const fs::path&) {
         const Bytes px = noise(size_t{kW} * kH * 4, 3);
         return zq_io_rgbe_write_with_exif(p.c_str(), kW, kH, nullptr, "sRGB", px.data());
     }},
    {"RadianceStrips",
     [](const std::string& p, const fs::path&) { return write_rgbe_strips(p, noise(size_t{kW} * kH * 4, 4)); }},
    {"GhostingMask",
     [](const std::string& p, const fs::path&) {
         std::vector<int> points(2 * 200);
         for (size_t i = 0; i < points.size(); ++i)
             points[i] = int(1000 + i);
         const int e[2] = {1, 2};
         const int counts[2] = {120, 80};
         return write_mask_file(p.c_str(), 4000, 3000, 2, e, counts, points.data());
     }},
    {"HdrTileMerge",
     [](const std::string& p, const fs::path& folder) {
         const std::string in = (folder / "in.tif").string();
         const std::vector<std::vector<uint8_t>> exif(2, std::vector<uint8_t>(240, 0));
         return Manip().hdrTileProcess({in, in}, exif, 1.0f, 0, 0, 2, p);
     }},
};

enum class Fault { FileSizeLimit, ReadOnlyFolder, TargetIsFolder };

const char* fault_name(Fault f)
{
    switch (f) {
    case Fault::FileSizeLimit: return "file-size limit";
    case Fault::ReadOnlyFolder: return "read-only folder";
    case Fault::TargetIsFolder: return "target is a folder";
    }
    return "";
}

std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// The system error each fault must leave as the cause of the failure.
int expected_error(Fault f)
{
    switch (f) {
    case Fault::FileSizeLimit: return EFBIG;
    case Fault::ReadOnlyFolder: return EACCES;
    case Fault::TargetIsFolder: return EISDIR;
    }
    return 0;
}

struct ChildResult {
    int rc = INT32_MIN;
    int error = 0; // last_file_write_error() after the write
};

// Runs the writer in a child under the fault: its result (INT32_MIN when the
// child did not get to write: setup failed or it crashed) and the error noted.
ChildResult run_in_child(const WriterCase& c, Fault fault, const std::string& target, const fs::path& folder)
{
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        bool ready = true;
        if (fault == Fault::FileSizeLimit) {
            // SIGXFSZ would end the child; ignored, the write fails with
            // EFBIG as on a full disk.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{};
            ::getrlimit(RLIMIT_FSIZE, &lim);
            lim.rlim_cur = 100;
            ready = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
        } else if (fault == Fault::ReadOnlyFolder && ::geteuid() == 0) {
            // Permissions do not bind root: write as nobody.
            ready = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        }
        ChildResult r;
        if (ready) {
            r.rc = c.write(target, folder);
            r.error = last_file_write_error();
        }
        const bool sent = ::write(pipefd[1], &r, sizeof r) == ssize_t(sizeof r);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipefd[1]);
    ChildResult r;
    if (pid < 0 || ::read(pipefd[0], &r, sizeof r) != ssize_t(sizeof r))
        r = {};
    ::close(pipefd[0]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return r;
}

class SaveFaults : public ::testing::TestWithParam<WriterCase> {
protected:
    tvkit::ScratchDir scratch_{"tv_save_faults"};
};

TEST_P(SaveFaults, AFailedSaveKeepsTheOldFileAndLeavesNoTemporary)
{
    const WriterCase& c = GetParam();
    // A folder others may enter (the read-only case writes as nobody when
    // run as root), holding the writer's inputs and the file to keep.
    const fs::path folder = scratch_.path("photos");
    fs::create_directory(folder);
    fs::permissions(scratch_.dir(), fs::perms(0755));
    fs::permissions(folder, fs::perms(0755));
    {
        const Bytes px = noise(size_t{kW} * kH * 3, 9);
        const ImageDims info = rgb8(kW, kH);
        ASSERT_EQ(write_tiff_with_blocks(px.data(), &info, kW * 3, {}, (folder / "in.tif").c_str()), kH);
    }
    const fs::path target = folder / "keep";
    const Bytes old = {'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's', ' ', 'f', 'i', 'l', 'e'};
    readertest::write_file(target.string(), old);
    const fs::path dirTarget = folder / "a folder";
    fs::create_directory(dirTarget);
    const std::set<std::string> before = names_in(folder);

    for (Fault fault : {Fault::FileSizeLimit, Fault::ReadOnlyFolder, Fault::TargetIsFolder}) {
        SCOPED_TRACE(fault_name(fault));
        const fs::path to = fault == Fault::TargetIsFolder ? dirTarget : target;
        if (fault == Fault::ReadOnlyFolder)
            fs::permissions(folder, fs::perms(0555));
        const ChildResult r = run_in_child(c, fault, to.string(), folder);
        fs::permissions(folder, fs::perms(0755));
        EXPECT_NE(r.rc, INT32_MIN) << "the child did not write";
        EXPECT_LT(r.rc, 0) << "a failed save reported as success";
        EXPECT_EQ(r.error, expected_error(fault)) << std::strerror(r.error);
        EXPECT_EQ(readertest::read_file(target.string()), old);
        EXPECT_TRUE(fs::is_directory(dirTarget));
        EXPECT_EQ(names_in(folder), before) << "a temporary file was left behind";
    }

    // Without a fault the same call replaces the file.
    EXPECT_GT(c.write(target.string(), folder), 0);
    EXPECT_NE(readertest::read_file(target.string()), old);
    EXPECT_EQ(names_in(folder), before);
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, SaveFaults, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<WriterCase>& i) { return std::string(i.param.name); });

} // namespace
