#include "app/common/saving_with_metadata.h"

#include "app/common/background_work.h"
#include "app/common/localized_text.h"
#include "app/common/temporary_files.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tv {

namespace fs = std::filesystem;

#ifndef TV_VERSION
#define TV_VERSION ""
#endif

namespace {

std::string extension_of(const std::string& path)
{
    const std::string name = fs::path(path).filename().string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// A private folder (0700) for the files of one tag copy: the stand-in, the
// thumbnail and, for a source path exiftool would read as a pattern, a link
// to it under a neutral name. Removed with everything in it. The one of
// Step 3's prepared copy lives as long as Step 3 shows, so it is recorded
// as the other temporary files are: the program's end removes it, and the
// next start removes one a killed run left.
class TagCopyScratch {
public:
    TagCopyScratch() : folder_(make_private_temporary_folder(kTagCopyFolderName)) {}
    ~TagCopyScratch()
    {
        if (!folder_.empty())
            remove_temporary_file(folder_);
    }
    TagCopyScratch(const TagCopyScratch&) = delete;
    TagCopyScratch& operator=(const TagCopyScratch&) = delete;

    bool ok() const { return !folder_.empty(); }
    std::string path(const std::string& name) const { return folder_ + "/" + name; }

    // A link named "source" (with the target's plain extension, by which
    // exiftool recognises some types) to target; "" when it cannot be made.
    std::string link(const std::string& target) const
    {
        std::string ext = extension_of(target);
        bool plain = !ext.empty() && ext.size() <= 8;
        for (char c : ext)
            plain = plain && std::isalnum(static_cast<unsigned char>(c));
        const std::string at = path("source" + (plain ? "." + ext : std::string()));
        return ::symlink(target.c_str(), at.c_str()) == 0 ? at : std::string();
    }

private:
    std::string folder_;
};

// An absolute path to a regular file (links followed), or "".
std::string absolute_regular_file(const std::string& path)
{
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    if (ec || !fs::is_regular_file(p, ec))
        return {};
    return p.string();
}

bool write_whole_file(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    std::array<uint8_t, 65536> chunk{};
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0)
        out->insert(out->end(), chunk.data(), chunk.data() + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The smallest Exif block: IFD0 with the orientation alone, the stand-in
// when the records hold nothing else.
std::vector<uint8_t> orientation_only_block(int32_t orientation)
{
    const uint8_t o = uint8_t(orientation >= 1 && orientation <= 8 ? orientation : 1);
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, o, 0, 0, 0, 0, 0, 0, 0};
}

// The thumbnail of an Exif block: the image reduced to fit 160 x 120 (the
// DCF size, aspect kept) by averaging up to 8 x 8 evenly spread samples of
// each destination pixel's box (a full box average reads the whole 24-
// megapixel image, 25 ms; this reads 1 %, and a thumbnail does not show the
// difference), written as a baseline JPEG of quality 90.
bool write_thumbnail(const TagCopyTarget& t, const std::string& path)
{
    const int32_t w = t.width, h = t.height, spp = t.samplesPerPixel;
    if (!t.pixels || w <= 0 || h <= 0 || spp < 1 || (t.bitsPerSample != 8 && t.bitsPerSample != 16))
        return false;
    const double scale = std::min({160.0 / w, 120.0 / h, 1.0});
    const int32_t tw = std::max(1, int32_t(w * scale + 0.5)), th = std::max(1, int32_t(h * scale + 0.5));
    const int32_t channels = spp >= 3 ? 3 : 1;
    std::vector<uint8_t> out(size_t(tw) * th * channels);
    const bool wide = t.bitsPerSample == 16;
    auto sample = [&](int64_t x, int64_t y, int32_t c) -> uint32_t {
        const int64_t i = (y * w + x) * spp + c;
        return wide ? reinterpret_cast<const uint16_t*>(t.pixels)[i] >> 8 : t.pixels[i];
    };
    constexpr int kTaps = 8;
    for (int32_t ty = 0; ty < th; ++ty) {
        const int64_t y0 = int64_t(ty) * h / th, y1 = std::max(y0 + 1, int64_t(ty + 1) * h / th);
        for (int32_t tx = 0; tx < tw; ++tx) {
            const int64_t x0 = int64_t(tx) * w / tw, x1 = std::max(x0 + 1, int64_t(tx + 1) * w / tw);
            const int64_t ny = std::min<int64_t>(kTaps, y1 - y0), nx = std::min<int64_t>(kTaps, x1 - x0);
            for (int32_t c = 0; c < channels; ++c) {
                uint32_t sum = 0;
                for (int64_t j = 0; j < ny; ++j)
                    for (int64_t i = 0; i < nx; ++i)
                        sum += sample(x0 + (x1 - x0) * (2 * i + 1) / (2 * nx), y0 + (y1 - y0) * (2 * j + 1) / (2 * ny),
                                      c == 0   ? 0
                                      : c == 1 ? (spp - 1) / 2
                                               : spp - 1);
                const uint32_t n = uint32_t(nx * ny);
                out[(size_t(ty) * tw + tx) * channels + c] = uint8_t((sum + n / 2) / n);
            }
        }
    }
    ImageDims info{};
    info.width = tw;
    info.height = th;
    info.samplesPerPixel = channels;
    info.resolution = 72;
    info.yResolution = 72;
    return write_jpeg_with_blocks(path.c_str(), 90, &info, tw * channels, {}, out.data()) == th;
}

// exiftool's first line that says why it failed ("Error: ..."), without the
// file it names (a scratch path of ours, or the source under another name),
// which goes to *named; "" when it said nothing.
std::string exiftool_error(const std::string& output, std::string* named)
{
    size_t at = 0;
    while (at < output.size()) {
        const size_t end = std::min(output.find('\n', at), output.size());
        std::string line = output.substr(at, end - at);
        at = end + 1;
        if (line.rfind("Error: ", 0) != 0)
            continue;
        line.erase(0, 7);
        if (const auto dash = line.rfind(" - /"); dash != std::string::npos) {
            *named = line.substr(dash + 3);
            line.erase(dash);
        }
        return line;
    }
    return {};
}

// Tags the copy gates: each is excluded from the wholesale copy and copied
// again only when the test (Perl, on the value in $_ of `of`) leaves a value:
// a camera that had no value for them writes zeros (a DNG without capture
// data has ExposureTime 0, ISO 0, FNumber 0), which the saved image must not
// claim. The APEX forms go with the value they restate.
struct CopyGate {
    const char* tag; // destination and source
    const char* of;  // the tag whose value decides
    const char* test;
};
constexpr const char* kNonZero = "$_=undef unless $_";
constexpr const char* kRealDate = "$_=undef unless /^[1-9]\\d{3}:/";
constexpr CopyGate kGates[] = {
    {"ExifIFD:ExposureTime", "ExifIFD:ExposureTime#", kNonZero},
    {"ExifIFD:ShutterSpeedValue", "ExifIFD:ExposureTime#", nullptr},
    {"ExifIFD:FNumber", "ExifIFD:FNumber#", kNonZero},
    {"ExifIFD:ApertureValue", "ExifIFD:FNumber#", nullptr},
    {"ExifIFD:ISO", "ExifIFD:ISO#", kNonZero},
    {"ExifIFD:FocalLength", "ExifIFD:FocalLength#", kNonZero},
    {"ExifIFD:FocalLengthIn35mmFormat", "ExifIFD:FocalLengthIn35mmFormat#", kNonZero},
    {"ExifIFD:DateTimeOriginal", "ExifIFD:DateTimeOriginal", kRealDate},
    {"ExifIFD:CreateDate", "ExifIFD:CreateDate", kRealDate},
    {"IFD0:ModifyDate", "IFD0:ModifyDate", kRealDate},
};

std::string tag_name(const char* groupAndTag)
{
    const std::string s = groupAndTag;
    return s.substr(s.find(':') + 1);
}

} // namespace

SaveFormat save_format_for_path(const std::string& path)
{
    const std::string ext = extension_of(path);
    if (ext == "jpg")
        return SaveFormat::Jpeg;
    if (ext == "tif")
        return SaveFormat::Tiff;
    return SaveFormat::Unknown;
}

int32_t saving_quality(const UserDefaults& defaults)
{
    const auto q = defaults.integerForKey(kGeneralQuality);
    return q && *q >= 20 && *q <= 100 ? *q : 100;
}

int32_t saving_resolution(int32_t dpi) { return dpi <= 71 ? 300 : dpi; }

std::string saving_software_text()
{
    const std::string version = TV_VERSION;
    return version.empty() ? std::string("Tonalvista Simplexa 4") : "Tonalvista " + version;
}

bool exiftool_reads_as_pattern(const std::string& path)
{
    if (path == "@")
        return true;
    const size_t n = path.size();
    auto digits = [&](size_t i) {
        while (i < n && std::isdigit(static_cast<unsigned char>(path[i])))
            ++i;
        return i;
    };
    for (size_t at = path.find('%'); at != std::string::npos; at = path.find('%', at + 1)) {
        size_t i = at + 1;
        if (i < n && (path[i] == '-' || path[i] == '+'))
            ++i;
        i = digits(i);
        if (i < n && (path[i] == '.' || path[i] == ':'))
            ++i;
        i = digits(i);
        if (i < n && (path[i] == 'l' || path[i] == 'u'))
            ++i;
        if (i < n && std::strchr("dDfFeEtgso", path[i]))
            return true;
    }
    return false;
}

ProfileColorSpace profile_color_space(const uint8_t* icc, size_t length)
{
    if (!icc || length == 0)
        return ProfileColorSpace::None;
    char name[32];
    switch (icc_profile_description(int32_t(std::min<size_t>(length, INT32_MAX)), icc, name)) {
    case 4:
        return ProfileColorSpace::Srgb;
    case 9:
        return ProfileColorSpace::AdobeRgb;
    default:
        return ProfileColorSpace::Other;
    }
}

std::vector<std::string> exiftool_copy_arguments(const TagCopyRequest& r)
{
    // exiftool adds ExifVersion, ComponentsConfiguration, FlashpixVersion and
    // ColorSpace to an Exif directory it creates (our block has none when
    // the records hold no capture values, as for a DNG without them); set
    // to nothing first, they stay only when the copy brings them.
    std::vector<std::string> a = {"-ExifIFD:ExifVersion=", "-ExifIFD:ComponentsConfiguration=",
                                  "-ExifIFD:FlashpixVersion=", "-ExifIFD:ColorSpace="};
    const std::vector<std::string> copy = {
        "-overwrite_original", "-tagsfromfile",      r.source,     "-exif:all",        "--exif:orientation",
        "--exif:XResolution",  "--exif:YResolution", "--IFD1:all", "--ExifImageWidth", "--ExifImageHeight"};
    a.insert(a.end(), copy.begin(), copy.end());
    for (const CopyGate& g : kGates)
        a.push_back("--" + tag_name(g.tag));
    const bool profile = r.colorSpace != ProfileColorSpace::None;
    if (profile)
        a.push_back("--ColorSpace");
    a.push_back("-GPS:all");
    a.push_back("-Software=" + r.software);
    for (const CopyGate& g : kGates) {
        const std::string test =
            g.test ? g.test : std::string("$_=$_ ? $self->GetValue(\"") + tag_name(g.tag) + "\",\"ValueConv\") : undef";
        a.push_back(std::string("-") + g.tag + "<${" + g.of + ";" + test + "}");
    }
    // The result's size, written where the source gave its own.
    a.push_back("-ExifIFD:ExifImageWidth<${ExifIFD:ExifImageWidth;$_=" + std::to_string(r.width) + "}");
    a.push_back("-ExifIFD:ExifImageHeight<${ExifIFD:ExifImageHeight;$_=" + std::to_string(r.height) + "}");
    // Written as exiftool prints them: the number would not convert back.
    if (profile)
        a.push_back(std::string("-ExifIFD:ColorSpace<${ExifIFD:ColorSpace;$_=\"") +
                    (r.colorSpace == ProfileColorSpace::Srgb ? "sRGB" : "Uncalibrated") + "\"}");
    if (!r.thumbnail.empty())
        a.push_back("-ThumbnailImage<=" + r.thumbnail);
    a.push_back(r.standIn);
    return a;
}

std::string find_program_on_path(const std::string& name, const std::string& searchPath)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    size_t start = 0;
    while (start <= searchPath.size()) {
        const size_t end = std::min(searchPath.find(':', start), searchPath.size());
        const std::string folder = searchPath.substr(start, end - start);
        start = end + 1;
        // An empty entry means the current folder, which a program found for
        // the user's photos must never come from.
        if (folder.empty() || folder[0] != '/')
            continue;
        const std::string candidate = folder + "/" + name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// --- running programs ---------------------------------------------------------

void ProgramRunner::prepare(const std::string&, const std::vector<std::string>&, std::shared_ptr<void>) {}

ProgramResult SpawnProgramRunner::run(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.push_back(program);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {-1, std::strerror(errno)};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {-1, "no memory"};
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ProgramResult r;
    if (started != 0) {
        ::close(out[0]);
        r.output = std::strerror(started);
        return r;
    }
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = ::read(out[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.output.append(buf.data(), size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return r;
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

ProgramRunner& spawn_program_runner()
{
    static SpawnProgramRunner runner;
    return runner;
}

namespace {

// Starts program with its standard input from `in` and its output and errors
// to `out`. The process gets SIGTERM when the calling thread ends, so it
// cannot outlive the application (exiftool reading a closed pipe would wait
// for more arguments for ever). vfork: the child only makes system calls
// before exec, and the parent's pages are not copied (a fork of a process
// holding gigabytes of images copies its page tables).
pid_t spawn_tied_to_thread(const char* program, char* const argv[], int in, int out, pid_t parent)
{
    const pid_t pid = ::vfork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0)
            ::_exit(127);
        ::execve(program, argv, environ);
        ::_exit(127);
    }
    return pid;
}

// An argument a line of exiftool's argument stream carries unchanged: it
// drops leading blanks and line ends, skips empty lines and lines that start
// with "#".
bool line_safe(const std::string& arg)
{
    return !arg.empty() && arg[0] != '#' && !std::isspace(static_cast<unsigned char>(arg[0])) &&
           arg.find_first_of("\r\n") == std::string::npos;
}

constexpr const char* kStatusMarker = "{tonalvista-status ";
constexpr auto kAnswerTimeout = std::chrono::seconds(60);

} // namespace

// One exiftool process: its argument stream (a socket, so that a write after
// it has gone fails instead of raising SIGPIPE), its output and errors (one
// pipe), and the thread that started it and waits for its end.
struct ResidentExiftool::Process {
    std::string program;
    int toChild = -1;
    int fromChild = -1;
    std::atomic<pid_t> pid{0};
    std::atomic<bool> ended{false};
    std::thread owner;
    std::string pending; // output read but not yet taken

    // Asks exiftool to quit after what it is doing; false when it cannot be
    // told (already gone).
    bool quit()
    {
        if (toChild < 0)
            return false;
        static const char text[] = "-stay_open\nFalse\n";
        const bool told = ::send(toChild, text, sizeof text - 1, MSG_NOSIGNAL) == ssize_t(sizeof text - 1);
        ::close(toChild);
        toChild = -1;
        return told;
    }

    ~Process()
    {
        // exiftool does not end when its argument stream closes: it is told
        // to, and ended if it has not within two seconds (a prepared copy
        // takes at most about one).
        const bool told = quit();
        for (int i = 0; told && i < 200 && !ended.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const pid_t p = pid.load();
        if (p > 0 && !ended.load())
            ::kill(p, SIGKILL);
        if (owner.joinable())
            owner.join();
        if (fromChild >= 0)
            ::close(fromChild);
    }
};

ResidentExiftool::ResidentExiftool() = default;

ResidentExiftool::~ResidentExiftool() { stop(); }

int ResidentExiftool::processId() const
{
    std::lock_guard lock(mutex_);
    return process_ && !process_->ended.load() ? int(process_->pid.load()) : 0;
}

bool ResidentExiftool::ensureRunning(const std::string& program)
{
    if (process_ && !process_->ended.load() && process_->program == program)
        return true;
    process_.reset();
    kept_.clear();
    preparedSource_.clear();
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    auto p = std::make_unique<Process>();
    p->program = program;
    p->toChild = in[1];
    p->fromChild = out[0];
    Process* raw = p.get();
    const pid_t parent = ::getpid();
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    // The thread may not be had (no memory for its stack): exiftool is then
    // not kept running, and the caller takes its other road.
    try {
        p->owner = std::thread([raw, in0 = in[0], out1 = out[1], parent, started] {
            std::string programCopy = raw->program;
            std::array<std::string, 5> args = {programCopy, "-stay_open", "True", "-@", "-"};
            std::array<char*, 6> argv{};
            for (size_t i = 0; i < args.size(); ++i)
                argv[i] = args[i].data();
            const pid_t pid = spawn_tied_to_thread(programCopy.c_str(), argv.data(), in0, out1, parent);
            ::close(in0);
            ::close(out1);
            raw->pid.store(pid > 0 ? pid : 0);
            started->set_value();
            if (pid > 0) {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            raw->ended.store(true);
        });
    } catch (const std::system_error&) {
        ::close(in[0]);
        ::close(out[1]);
        return false;
    }
    ready.wait();
    if (p->pid.load() <= 0)
        return false;
    process_ = std::move(p);
    return true;
}

bool ResidentExiftool::send(const std::vector<std::string>& arguments, uint64_t number)
{
    std::string text;
    for (const std::string& a : arguments)
        text += a + "\n";
    text += std::string("-echo3\n") + kStatusMarker + "${status}}\n-execute" + std::to_string(number) + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(process_->toChild, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void ResidentExiftool::prepare(const std::string& program, const std::vector<std::string>& arguments,
                               std::shared_ptr<void> keep)
{
    if (!std::all_of(arguments.begin(), arguments.end(), line_safe))
        return;
    // Called on the main thread: never waits for a copy in progress (which
    // has loaded everything anyway).
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // The source is the argument after -tagsfromfile: once a copy from it
    // ran, everything it needs is loaded.
    const auto from = std::find(arguments.begin(), arguments.end(), "-tagsfromfile");
    const std::string source = from != arguments.end() && from + 1 != arguments.end() ? *(from + 1) : "";
    if (process_ && !process_->ended.load() && process_->program == program && !source.empty() &&
        source == preparedSource_)
        return;
    if (!ensureRunning(program))
        return;
    const uint64_t number = ++lastNumber_;
    if (send(arguments, number)) {
        kept_.emplace_back(number, std::move(keep));
        preparedSource_ = source;
    }
}

ProgramResult ResidentExiftool::run(const std::string& program, const std::vector<std::string>& arguments)
{
    if (!std::all_of(arguments.begin(), arguments.end(), line_safe))
        return spawn_program_runner().run(program, arguments);
    std::lock_guard lock(mutex_);
    if (!ensureRunning(program))
        return {-1, "exiftool could not be started"};
    const uint64_t number = ++lastNumber_;
    if (!send(arguments, number)) {
        process_.reset();
        kept_.clear();
        return {-1, "exiftool ended unexpectedly"};
    }
    // Read up to this command's "{readyN}"; what comes before an earlier
    // command's ready line belongs to that command (a prepared run).
    const std::string ready = "{ready" + std::to_string(number) + "}";
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    std::string& buf = process_->pending;
    ProgramResult r;
    for (;;) {
        size_t eol;
        while ((eol = buf.find('\n')) != std::string::npos) {
            const std::string line = buf.substr(0, eol);
            buf.erase(0, eol + 1);
            if (line.rfind("{ready", 0) == 0) {
                const uint64_t n = std::strtoull(line.c_str() + 6, nullptr, 10);
                kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [n](const auto& k) { return k.first <= n; }),
                            kept_.end());
                if (line == ready)
                    return r;
                r = {};
            } else if (line.rfind(kStatusMarker, 0) == 0) {
                r.status = std::atoi(line.c_str() + std::strlen(kStatusMarker));
            } else {
                r.output += line + "\n";
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{process_->fromChild, POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&pfd, 1, int(left.count())) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        std::array<char, 4096> chunk{};
        const ssize_t n = polled > 0 ? ::read(process_->fromChild, chunk.data(), chunk.size()) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const bool timedOut = polled == 0;
            process_.reset();
            kept_.clear();
            return {-1, timedOut ? "exiftool did not answer within a minute" : "exiftool ended unexpectedly"};
        }
        buf.append(chunk.data(), size_t(n));
    }
}

void ResidentExiftool::stop()
{
    std::lock_guard lock(mutex_);
    process_.reset();
    kept_.clear();
    preparedSource_.clear();
}

void ResidentExiftool::quitAtExit()
{
    // A save still running on a worker thread holds the lock: then exiftool
    // ends on SIGTERM when the thread that started it goes with the process.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !process_)
        return;
    process_->quit();
    kept_.clear();
}

ResidentExiftool& resident_exiftool()
{
    // Never destroyed: the application ends without destructors, and a
    // destructor would wait for exiftool. It is told to quit instead.
    static ResidentExiftool* resident = [] {
        auto* r = new ResidentExiftool;
        std::at_quick_exit([] { resident_exiftool().quitAtExit(); });
        std::atexit([] { resident_exiftool().quitAtExit(); });
        return r;
    }();
    return *resident;
}

// --- words for what happened --------------------------------------------------

std::string write_failure_reason(int error, int32_t code, const std::string& path)
{
    const fs::path p(path);
    const std::string folder = p.parent_path().string();
    switch (error) {
    case 0:
        if (code == kSaveNoMemory)
            return localized_string("there is not enough memory");
        return localized_string("the image could not be encoded");
    case ENOSPC:
    case EDQUOT:
        return fill_placeholders(localized_string("the disk holding %@ is full"), {folder});
    case EFBIG:
        return localized_string("the file would be larger than the system allows (a file size limit)");
    case EACCES:
    case EPERM:
        return fill_placeholders(localized_string("you do not have permission to write in the folder %@"), {folder});
    case EROFS:
        return fill_placeholders(localized_string("the folder %@ is on a disk that cannot be written to"), {folder});
    case ENOENT:
    case ENOTDIR:
        return fill_placeholders(localized_string("the folder %@ no longer exists"), {folder});
    case EISDIR:
        return fill_placeholders(localized_string("%@ is a folder"), {p.filename().string()});
    case ENODEV:
        return fill_placeholders(localized_string("%@ is not a regular file"), {p.filename().string()});
    case EIO:
        return localized_string("the disk reported an error");
    case ENAMETOOLONG:
        return localized_string("the file name is too long");
    default:
        return std::strerror(error);
    }
}

std::optional<Alert> save_result_alert(const SaveResult& r)
{
    if (!r.saved())
        return Alert{localized_string("Error"),
                     fill_placeholders(localized_string("Could not save the image as %@: %@."), {r.file, r.reason}),
                     {localized_string("OK")}};
    if (!r.metadataCopied)
        return Alert{
            localized_string("Information"),
            fill_placeholders(localized_string("The image was saved as %@, but the camera settings and the location of "
                                               "the source photo could not be copied into it: %@."),
                              {r.file, r.metadataReason}),
            {localized_string("OK")}};
    return std::nullopt;
}

void ignore_file_size_limit_signal() { std::signal(SIGXFSZ, SIG_IGN); }

// --- saving ---------------------------------------------------------------------

MivoMiscUtils::MivoMiscUtils(SavingServices services) : services_(std::move(services))
{
    if (!services_.runner)
        services_.runner = &resident_exiftool();
}

std::string MivoMiscUtils::exiftoolProgram() const
{
    std::string tool = services_.exiftoolPath;
    if (tool.empty()) {
        const char* path = std::getenv("PATH");
        tool = find_program_on_path("exiftool", path ? path : "/usr/bin:/bin");
    }
    return !tool.empty() && ::access(tool.c_str(), X_OK) == 0 ? tool : std::string();
}

TagCopyResult MivoMiscUtils::copyMetadataFrom(const std::string& sourcePhotoPath, const TagCopyTarget& target,
                                              bool tiff, std::vector<uint8_t>* exifBlock)
{
    std::fprintf(stderr, "copyMetadataFrom:  %s\n", sourcePhotoPath.c_str());
    if (sourcePhotoPath.empty() || !exifBlock)
        return {kMetadataBadArgument, localized_string("no source photo was named")};
    std::string source = absolute_regular_file(sourcePhotoPath);
    if (source.empty()) {
        std::fprintf(stderr, "*** copyMetadataFrom: sourcePhotoPath does not exist %s\n", sourcePhotoPath.c_str());
        return {kMetadataBadArgument,
                fill_placeholders(localized_string("the source photo %@ can no longer be read"), {sourcePhotoPath})};
    }
    const std::string tool = exiftoolProgram();
    if (tool.empty()) {
        std::fprintf(stderr, "Could not find ExifTool program at  %s\n",
                     services_.exiftoolPath.empty() ? "PATH" : services_.exiftoolPath.c_str());
        return {kMetadataToolMissing, localized_string("the program exiftool is not installed (Debian package "
                                                       "libimage-exiftool-perl)")};
    }

    TagCopyScratch scratch;
    if (!scratch.ok())
        return {kMetadataNoBlock, fill_placeholders(localized_string("no scratch folder could be made in %@: %@"),
                                                    {temporary_folder(), std::strerror(errno)})};
    if (exiftool_reads_as_pattern(source) || !line_safe(source)) {
        source = scratch.link(source);
        if (source.empty())
            return {kMetadataNoBlock, localized_string("the source photo's name could not be passed to exiftool")};
    }
    TagCopyRequest request;
    request.source = source;
    request.standIn = scratch.path("tags.exif");
    request.software = services_.software;
    request.width = target.width;
    request.height = target.height;
    request.colorSpace = target.colorSpace;
    const std::vector<uint8_t>& ours = exifBlock->empty() ? orientation_only_block(orientation) : *exifBlock;
    if (!write_whole_file(request.standIn, ours.data(), ours.size()))
        return {kMetadataNoBlock,
                fill_placeholders(localized_string("the folder %@ could not be written to"), {temporary_folder()})};
    if (!tiff && target.pixels) {
        const std::string thumb = scratch.path("thumbnail.jpg");
        if (write_thumbnail(target, thumb))
            request.thumbnail = thumb;
    }

    std::fprintf(stderr, "about to call copy_metadata with ExifTool at %s:\n", tool.c_str());
    const ProgramResult ran = services_.runner->run(tool, exiftool_copy_arguments(request));
    std::fprintf(stderr, "ExifTool returned: %d\n", ran.status);
    if (ran.status != 0) {
        std::string named;
        std::string why = exiftool_error(ran.output, &named);
        if (why.empty())
            why = ran.output.empty() ? localized_string("exiftool failed") : ran.output;
        while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back())))
            why.pop_back();
        // A failed write of the stand-in (or of exiftool's temporary copy of
        // it) is a full or failing disk under the temporary folder: say
        // which, as the user cannot see our scratch path.
        if (named.rfind(request.standIn, 0) == 0)
            why += fill_placeholders(localized_string(" in the folder %@"), {temporary_folder()});
        return {ran.status, fill_placeholders(localized_string("exiftool: %@"), {why})};
    }
    std::vector<uint8_t> copied;
    // The writers take a little-endian block; a JPEG marker holds 65533 bytes,
    // 6 of them "Exif\0\0".
    const bool readable = read_whole_file(request.standIn, &copied);
    if (!readable || copied.size() < 8 || copied[0] != 'I' || copied[1] != 'I')
        return {kMetadataNoBlock, localized_string("exiftool made no usable block of tags")};
    // exiftool marks a stand-alone Exif file with "ExifMeta" after the
    // header (its first directory then starts at 16). A TIFF takes the block
    // whole at its start, and with the mark exiftool would read the saved
    // TIFF as an Exif file (no image type, no MIME type). Nothing points at
    // those bytes.
    static constexpr char kExifFileMark[] = "ExifMeta";
    if (copied.size() >= 16 && std::memcmp(copied.data() + 8, kExifFileMark, 8) == 0)
        std::fill_n(copied.begin() + 8, 8, uint8_t(0));
    if (!tiff && copied.size() > 65533 - 6)
        return {kMetadataNoBlock,
                fill_placeholders(localized_string("the source photo's tags take %@ bytes, more than a JPEG "
                                                   "file can hold"),
                                  {std::to_string(copied.size())})};
    *exifBlock = std::move(copied);
    return {};
}

void MivoMiscUtils::prepareMetadataCopy(const std::string& sourcePhotoPath)
{
    std::string source = absolute_regular_file(sourcePhotoPath);
    const std::string tool = source.empty() ? std::string() : exiftoolProgram();
    if (tool.empty())
        return;
    auto scratch = std::make_shared<TagCopyScratch>();
    if (!scratch->ok())
        return;
    if (exiftool_reads_as_pattern(source) || !line_safe(source))
        source = scratch->link(source);
    TagCopyRequest request;
    request.source = source;
    request.standIn = scratch->path("tags.exif");
    request.software = services_.software;
    const std::vector<uint8_t> block = orientation_only_block(1);
    if (source.empty() || !write_whole_file(request.standIn, block.data(), block.size()))
        return;
    services_.runner->prepare(tool, exiftool_copy_arguments(request), scratch);
}

SaveResult MivoMiscUtils::saveProcessedImage(const Bytes* data, const std::string& savePath, const std::string& openIn,
                                             const SaveSettingsDico* settingsDico)
{
    SaveResult r;
    r.file = savePath;
    auto failed = [&r](int32_t code, std::string reason) {
        r.code = code;
        r.reason = std::move(reason);
        return r;
    };
    if (!data || savePath.empty())
        return failed(kSaveFailed, localized_string("there is no image or no file name"));
    const int64_t bytesPerSample = bps / 8;
    const int64_t expected = int64_t(spp) * bytesPerSample * int64_t(wImage) * int64_t(hImage);
    if (expected <= 0 || int64_t(data->size()) != expected)
        return failed(kSaveLengthMismatch, localized_string("the image data do not match its size"));

    const SaveFormat format = save_format_for_path(savePath);
    const bool jpeg = format == SaveFormat::Jpeg;
    dpi = saving_resolution(dpi);

    MethodParams params{};
    int32_t method = 0;
    ExifRecord exif{};
    GpsRecord gps{};
    ImageDims info{};
    if (settingsDico) {
        if (settingsDico->settingsData && settingsDico->settingsData->size() == sizeof(MethodParams))
            std::memcpy(&params, settingsDico->settingsData->data(), sizeof(MethodParams));
        method = settingsDico->settingsMethod.value_or(0);
    }
    if (exifData)
        exif = *exifData;
    if (gpsData)
        gps = *gpsData;

    // A JPEG takes the high bytes of 16-bit samples; 8-bit samples go as
    // they are (a halved row length over 8-bit data would read past it).
    const bool highBytes = jpeg && bps == 16;
    info.width = wImage;
    info.height = hImage;
    info.samplesPerPixel = spp;
    info.bitsIn = bps;
    info.bitsOut = jpeg ? 8 : bps;
    info.resolution = dpi;
    info.yResolution = dpi;
    const bool profileFits = profileData && iccLength > 0 && int64_t(profileData->size()) >= iccLength;
    info.iccLength = profileFits ? iccLength : 0;
    info.is16to8 = highBytes ? 1 : 0;
    info.orientation = orientation;
    const int64_t rowBytes = int64_t(spp) * wImage * bytesPerSample;
    const int32_t rowLength = int32_t(highBytes ? rowBytes / 2 : rowBytes);
    const int32_t iptcLength = iptcData && iptcLen > 0 && int64_t(iptcData->size()) >= iptcLen ? iptcLen : 0;
    const uint8_t* icc = profileFits ? profileData->data() : nullptr;
    const uint8_t* iptc = iptcLength > 0 ? iptcData->data() : nullptr;

    int32_t result = -1;
    int writeError = 0;
    try {
        if (format == SaveFormat::Unknown) {
            std::fprintf(stderr, "*** saveProcessedImage: no format for the extension of %s\n", savePath.c_str());
            r.reason = localized_string("the file name must end in .jpg or .tif");
        } else {
            SavedImageMetadata metadata;
            if (build_saved_image_metadata(jpeg ? SavedFormat::Jpeg : SavedFormat::Tiff, &info, icc, &exif, &gps,
                                           iptcLength, iptc, method, &params, &metadata) < 0)
                return failed(kSaveNoMemory, write_failure_reason(0, kSaveNoMemory, savePath));
            auto copyTags = [&] {
                if (!settingsDico || settingsDico->SourcePhotoPath.empty())
                    return;
                TagCopyTarget target;
                target.width = wImage;
                target.height = hImage;
                target.colorSpace = profile_color_space(icc, size_t(info.iccLength));
                target.pixels = data->data();
                target.samplesPerPixel = spp;
                target.bitsPerSample = bps;
                const TagCopyResult copied =
                    copyMetadataFrom(settingsDico->SourcePhotoPath, target, !jpeg, &metadata.exif);
                if (copied.status == 0) {
                    metadata.exifIsWhole = true;
                } else {
                    r.metadataCopied = false;
                    r.metadataReason = copied.reason;
                }
            };
            if (jpeg) {
                JpegFileWriter writer;
                result =
                    writer.open(savePath.c_str(), saving_quality(*services_.defaults), &info, rowLength, data->data());
                writeError = last_file_write_error();
                if (result >= 0) {
                    // The copy mostly waits for exiftool (just started when
                    // the user saves at once), the encode needs only the
                    // pixels: side by side, the file written once both are
                    // done (its tags come before the image data).
                    int32_t encoded = 0;
                    run_side_by_side([&] { encoded = writer.encode(); }, copyTags);
                    result = encoded < 0 ? encoded : writer.finish(metadata.jpegBlocks());
                    // The error of the file, noted on this thread by
                    // finish; an encode fails for no file's reason.
                    writeError = encoded < 0 ? 0 : last_file_write_error();
                }
            } else {
                copyTags();
                result =
                    write_tiff_with_blocks(data->data(), &info, rowLength, metadata.tiffBlocks(), savePath.c_str());
                writeError = last_file_write_error();
            }
        }
    } catch (const std::bad_alloc&) {
        return failed(kSaveNoMemory, write_failure_reason(0, kSaveNoMemory, savePath));
    }

    UserDefaults& defaults = *services_.defaults;
    defaults.setString(kLastSaveDirectory, fs::path(savePath).parent_path().string());
    defaults.setInteger(kLastSaveFormat, jpeg ? 1 : 0);

    std::error_code ec;
    if (result > 0 && fs::exists(savePath, ec)) {
        if (!openIn.empty()) {
            if (fs::exists(openIn, ec) && services_.openWith && services_.openWith(savePath, openIn))
                defaults.setString(kAppForOpeningSavedImage, fs::path(openIn).filename().string());
            defaults.setString(kCheckOpenSavedImage, "YES");
        } else {
            defaults.setString(kCheckOpenSavedImage, "NO");
        }
        defaults.synchronize();
    }

    if (result < 0) {
        r.metadataCopied = true;
        r.metadataReason.clear();
        return failed(kSaveFailed, r.reason.empty() ? write_failure_reason(writeError, result, savePath) : r.reason);
    }
    return r;
}

} // namespace tv
