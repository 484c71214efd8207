#include "imageio/raw/raw_reader.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/raw_reader_records.h"
#include "imageio/raw/raw_reader_reports.h"
#include "imageio/raw/raw_reader_room.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libraw/libraw.h>

extern char** environ;

namespace tv {

namespace {

constexpr const char* kProgramName = "tonalvista-raw-reader";

// How long a reader whose socket has closed is given to be seen ending.
constexpr int kEndingGraceMilliseconds = 200;

// How often a waiting call looks at its reader's memory and time. The reader
// can fault in about 1 GB a second on one processor here; at 10 ms it is
// stopped within some tens of megabytes of its limit, and a look (two small
// reads of /proc) costs microseconds.
constexpr int kWatchMilliseconds = 10;

// The clock may run this many times the processor time before a reader is
// stopped: a reader on one processor of a machine loaded four times over,
// or one waiting on a disk that has stopped answering.
constexpr double kClockPerProcessorSecond = 4.0;

// A reader that has answered and not ended this much later (or within its
// time limit when that is shorter) is ended, its answer kept: its teardown
// is not the photo's.
constexpr int kEndingSeconds = 5;

std::atomic<double> gSeconds{0.0};
std::atomic<uint64_t> gResident{0};
std::atomic<uint64_t> gFilterEndings{0};

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A descriptor numbered above the reader's fixed ones, so that placing it
// there is always a real move (a descriptor placed on its own number would
// keep its close-on-exec mark).
Descriptor above_fixed(int fd)
{
    if (fd < 0)
        return Descriptor();
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return Descriptor(moved);
}

std::string executable_folder()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

bool runnable(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Set in every reader's environment. A program started in a reader's place
// that is not one (the application itself, through TONALVISTA_RAW_HELPER or
// a script) starts no readers of its own: it would start itself again, each
// of those again, and so on.
constexpr const char* kStartedAsReader = "TONALVISTA_STARTED_AS_RAW_READER";

// The reader to start: TONALVISTA_RAW_HELPER; else beside the program; else
// the one this build made. Empty in a process started as a reader.
std::string reader_program()
{
    if (std::getenv(kStartedAsReader))
        return std::string();
    if (const char* env = std::getenv("TONALVISTA_RAW_HELPER"); env && *env)
        return env;
    static const std::string found = [] {
        const std::string beside = executable_folder() + "/" + kProgramName;
        if (runnable(beside))
            return beside;
#ifdef TV_RAW_READER_BUILT
        if (runnable(TV_RAW_READER_BUILT))
            return std::string(TV_RAW_READER_BUILT);
#endif
        return std::string();
    }();
    return found;
}

// A reader program as the process holds it: the file the path named when it
// was first named, open for good. Readers are started from that open file
// (/proc/<pid>/fd/<n>), not from the path: a package upgrade that replaces
// the file (dpkg writes the new one beside it and renames it over the old)
// leaves the program starting the reader it came with, of its own build.
// Starting the path instead, every RAW photo failed after an upgrade as
// "of another version" until the program was started again.
//
// Started from /proc/<pid>/fd/<n> of the program itself, through
// posix_spawn: execveat(fd, "", AT_EMPTY_PATH) would need a fork of our own
// (posix_spawn takes a path), and the reader's own /proc/self/fd/<n> is
// closed among the descriptors it must not have before the path is read.
// The program's own descriptor stays open while the reader starts (the
// spawning thread waits for the exec), and a script (the tests' stand-ins)
// is read by its interpreter through the same path.
struct Program {
    std::string path;   // as named
    int fd = -1;        // held open (O_PATH, close-on-exec) for the life of the process; -1: cannot be opened
    dev_t device = 0;   // the file held
    ino_t inode = 0;
    bool itself = false; // the running program's own file
    bool operator==(const Program&) const = default;
};

// Whether `fd` is still the file held: a child process that closes the
// descriptors it did not open (fuzz/reader_descriptors does) may have put
// another file on its number.
bool still_held(const Program& p)
{
    struct stat st {};
    return p.fd >= 0 && fstat(p.fd, &st) == 0 && st.st_dev == p.device && st.st_ino == p.inode;
}

// Holds the file `path` names: the same file for the same path every time
// after the first (opened again only where its descriptor was taken from
// under the process).
Program held_program(const std::string& path)
{
    static std::mutex mutex;
    // Never destroyed: calls may run on threads that outlive static objects.
    static auto* const held = new std::vector<Program>();
    if (path.empty())
        return Program{};
    const std::lock_guard<std::mutex> lock(mutex);
    auto known = std::find_if(held->begin(), held->end(), [&](const Program& p) { return p.path == path; });
    if (known != held->end() && still_held(*known))
        return *known;
    Program p;
    p.path = path;
    p.fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    struct stat st {}, self {};
    if (p.fd >= 0 && (fstat(p.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(p.fd);
        p.fd = -1;
    }
    if (p.fd < 0)
        return p; // not held: looked for again at the next call (it may be installed meanwhile)
    p.device = st.st_dev;
    p.inode = st.st_ino;
    p.itself = ::stat("/proc/self/exe", &self) == 0 && self.st_dev == st.st_dev && self.st_ino == st.st_ino;
    if (known != held->end())
        *known = p;
    else
        held->push_back(p);
    return p;
}

// The reader this program finds by itself is held from its start: the
// upgrade may come before the first RAW photo is read.
[[maybe_unused]] const bool gHeldAtStart = (held_program(reader_program()), true);

struct Usage {
    uint64_t resident = 0; // bytes
    double seconds = 0.0;  // processor time of all its threads
};

// The reader's resident memory and processor time, from /proc; false when
// it has gone.
bool usage_of(pid_t pid, Usage* u)
{
    static const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    static const long ticks = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/statm", int(pid));
    char text[1024];
    auto slurp = [&](const char* file) -> ssize_t {
        const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n >= 0)
            text[n] = 0;
        return n;
    };
    unsigned long long size = 0, resident = 0;
    if (slurp(name) <= 0 || std::sscanf(text, "%llu %llu", &size, &resident) != 2)
        return false;
    u->resident = resident * uint64_t(page);
    std::snprintf(name, sizeof name, "/proc/%d/stat", int(pid));
    if (slurp(name) <= 0)
        return false;
    // The fields after the command's name, which may hold blanks and
    // brackets: state is the third field, utime the 14th and stime the 15th.
    const char* after = std::strrchr(text, ')');
    if (!after)
        return false;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return false;
    u->seconds = double(utime + stime) / double(ticks);
    return true;
}

// How a call of the reader ended.
enum class Ending {
    Answered,
    Failed,      // died of a fault (SIGSEGV, SIGBUS, SIGABRT, SIGSYS...), ended without an answer, or answered nonsense
    OutOfTime,   // stopped by the program at its processor or clock limit
    OutOfMemory, // stopped by the program at its memory limit, or its allocation failed against it
    Stopped,     // killed by a signal the program did not send (the kernel's out-of-memory killer, a user)
    // Before the reader was handed the photo only: the program's own.
    Missing,     // the reader program is not there, or cannot be run
    NoResources, // the system would not give what starting it takes (descriptors, memory, processes)
    NotConfined, // the reader could not confine itself (raw_reader_confine.h)
    OtherBuild,  // the reader greeted as one of another build
    NotReader,   // the reader program does not greet as a RAW reader
};

const char* ending_text(Ending e)
{
    switch (e) {
    case Ending::Answered: return "answered";
    case Ending::Failed: return "failed";
    case Ending::OutOfTime: return "was stopped at its time limit";
    case Ending::OutOfMemory: return "was stopped at its memory limit";
    case Ending::Stopped: return "was stopped by a signal from outside";
    case Ending::Missing: return "is missing or cannot be run";
    case Ending::NoResources: return "could not be started: the system is short of resources";
    case Ending::NotConfined: return "could not confine itself";
    case Ending::OtherBuild: return "is of another build";
    case Ending::NotReader: return "is not a RAW reader of this build: it did not greet as one";
    }
    return "";
}

int ending_code(Ending e)
{
    switch (e) {
    case Ending::Answered: break;
    case Ending::Failed: return kRawReaderFailed;
    case Ending::OutOfTime: return kRawReaderOutOfTime;
    case Ending::OutOfMemory: return kRawReaderOutOfMemory;
    case Ending::Stopped: return kRawReaderStopped;
    case Ending::Missing: return kRawReaderMissing;
    case Ending::NoResources: return kRawReaderNoResources;
    case Ending::NotConfined: return kRawReaderNotConfined;
    case Ending::OtherBuild: return kRawReaderOtherBuild;
    case Ending::NotReader: return kRawReaderNotReader;
    }
    return kRawReaderFailed;
}

// Why a reader could not be started, from the error of the call that failed.
Ending start_failure(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case ENOSPC: return Ending::NoResources;
    default: return Ending::Missing;
    }
}

// Why a reader that had its photo and answered nothing ended: the signal
// that ended it when the program did not send it; any other end is a failed
// reading of the photo, whatever status the reader chose (a reader the photo
// has taken over may choose any).
Ending unanswered_ending(int status)
{
    return WIFSIGNALED(status) && !raw_reader_fault_signal(WTERMSIG(status)) ? Ending::Stopped : Ending::Failed;
}

// Why a reader ended before it greeted (no photo was given it): its exit
// status says what it is.
Ending ungreeted_ending(int status)
{
    if (WIFSIGNALED(status))
        return raw_reader_fault_signal(WTERMSIG(status)) ? Ending::NotReader : Ending::Stopped;
    switch (WIFEXITED(status) ? WEXITSTATUS(status) : -1) {
    case rawreader::kExitNotConfined: return Ending::NotConfined;
    case rawreader::kExitOtherBuild: return Ending::OtherBuild;
    // The system's loader could not run it (a library of its own missing).
    case 127: return Ending::Missing;
    default: return Ending::NotReader;
    }
}

// One call of the reader: the request goes out, the reply and the shared
// block come back.
struct Call {
    rawreader::Request request;
    std::string path;
    Descriptor photo; // the photo opened for the reader, given it with the request
    double seconds = 0.0;
    uint64_t need = 0;      // the memory its kind of work needs (raw_reader_room.h)
    uint64_t resident = 0;  // the memory it may hold: its need, or what the room had
    uint64_t fileBytes = 0; // the photo's size
    uint64_t blockRoom = 0; // the most its answer may hold: the shared block's size, sealed before the request
    rawreader::Reply reply;
    Descriptor block;
    Descriptor hold; // a development's channel, kept open while its rows are read (RawRows)
    ReaderEnd stoppedAs = ReaderEnd::Answered; // how the client stopped it, if it did (raw_reader_stop_kind)
    double stopSeconds = 0.0;                  // and what it had used by then
    uint64_t stopResident = 0;
    std::optional<ReaderOutcome> road; // set for LibRaw's own road: how it ended (judge_call)
    double secondTry = 0.0;            // a second try's wall-clock seconds, once a first was starved (try_again)
    Ending handOver = Ending::Answered; // why no reader could be handed the request, when none was
};

// What a reader is started with: the program and its whole environment (the
// program's, and in a sanitizer's build the folder its reports go to,
// raw_reader_reports.h), taken by the calling thread as the call starts. A
// reader started ahead serves only a call that would start the same.
struct Start {
    Program program;
    std::vector<std::string> environment;
    bool operator==(const Start&) const = default;
};

Start start_of_call()
{
    Start s;
    s.program = held_program(reader_program());
    const std::string reports = raw_reader_report_prefix();
    for (char** e = environ; e && *e; ++e) {
        if (!reports.empty() &&
            (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || std::strncmp(*e, "UBSAN_OPTIONS=", 14) == 0))
            continue;
        s.environment.emplace_back(*e);
    }
    if (!reports.empty()) {
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* now = std::getenv(name);
            std::string v = std::string(name) + "=" + (now ? now : "");
            if (now && *now)
                v += ":";
            s.environment.push_back(v + "log_path=" + reports);
        }
    }
    // LibRaw's parallel loops (OpenMP) leave their threads spinning for the
    // processor between loops. Readers run side by side (a set's photos are
    // listed and developed at once), each with threads of its own: three
    // 2-megapixel DNGs listed at once took 101 ms spinning against 77 ms
    // waiting, while one development alone takes as long either way (the
    // CR2 of the test data: 456 against 458 ms).
    if (!std::getenv("OMP_WAIT_POLICY"))
        s.environment.emplace_back("OMP_WAIT_POLICY=passive");
    s.environment.push_back(std::string(kStartedAsReader) + "=1");
    return s;
}

// A reader's standard error: a pipe of its own. It once had the program's,
// and could truncate, seek and write it: a log the program appended to was
// left with the one line a reader wrote. Its lines are passed on to the
// program's standard error, each marked as the reader's, up to kErrorBytes
// a reader (what LibRaw says of a damaged file takes a few hundred); the
// rest is read and dropped, so that a reader never waits on a full pipe.
class ReaderErrors {
public:
    ReaderErrors() = default;
    explicit ReaderErrors(Descriptor fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    void set_reader(pid_t pid) { pid_ = pid; }

    // Passes on the whole lines that have come; lets the pipe go once the
    // reader has closed its end.
    void drain()
    {
        char bytes[4096];
        while (fd_.get() >= 0) {
            const ssize_t n = ::read(fd_.get(), bytes, sizeof bytes);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                fd_.reset();
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == '\n' || line_.size() >= kLineBytes) {
                    pass();
                    if (bytes[i] == '\n')
                        continue;
                }
                line_ += bytes[i];
            }
        }
    }

    // The reader has ended: what is left, an unfinished last line too.
    void finish()
    {
        drain();
        if (!line_.empty())
            pass();
        fd_.reset();
    }

private:
    static constexpr size_t kErrorBytes = size_t{16} << 10;
    static constexpr size_t kLineBytes = 1024;

    void pass()
    {
        if (passed_ < kErrorBytes) {
            std::fprintf(stderr, "%s[%d]: %s\n", kProgramName, int(pid_), line_.c_str());
            passed_ += line_.size() + 1;
            if (passed_ >= kErrorBytes)
                std::fprintf(stderr, "%s[%d]: (the rest of what it wrote is left out)\n", kProgramName, int(pid_));
        }
        line_.clear();
    }

    Descriptor fd_;
    pid_t pid_ = -1;
    std::string line_;
    size_t passed_ = 0;
};

// A started reader, waiting for its one request.
struct Reader {
    pid_t pid = -1;
    Descriptor exited;  // its pidfd: readable once it has ended (-1 where the kernel has none)
    Descriptor channel; // our end of its socket
    Descriptor block;
    Descriptor coverage;
    ReaderErrors errors;
};

// A started reader, or nothing with the reason in *why.
std::optional<Reader> start_reader(const Start& start, Ending* why)
{
    *why = Ending::Missing;
    if (start.program.fd < 0) {
        if (start.program.path.empty())
            std::fprintf(stderr, "RAW reader: %s was found neither beside the program nor in the build\n",
                         kProgramName);
        else
            std::fprintf(stderr, "RAW reader: %s cannot be opened\n", start.program.path.c_str());
        return std::nullopt;
    }
    if (start.program.itself) {
        // It would start another of itself in a reader's place, which would
        // not answer either.
        std::fprintf(stderr, "RAW reader: %s is this program itself\n", start.program.path.c_str());
        *why = Ending::NotReader;
        return std::nullopt;
    }
    // Every descriptor the reader is given is first moved clear of the
    // numbers it is placed on: a descriptor already on 3 or 4 (free in the
    // calling process, taken by the first of these) would be overwritten by
    // the placing of another before it is placed itself.
    int pair[2], errorPipe[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *why = start_failure(errno);
        return std::nullopt;
    }
    Reader r;
    r.channel = above_fixed(pair[0]);
    Descriptor theirs = above_fixed(pair[1]);
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        *why = start_failure(errno);
        return std::nullopt;
    }
    r.errors = ReaderErrors(above_fixed(errorPipe[0]));
    Descriptor theirErrors = above_fixed(errorPipe[1]);
    // Sealable: the program sizes and seals it before the reader may write
    // there (raw_reader_records.h).
    r.block = above_fixed(memfd_create("tonalvista-raw-block", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    r.coverage = above_fixed(raw_reader_coverage_block());
    if (r.channel.get() < 0 || theirs.get() < 0 || r.errors.fd() < 0 || theirErrors.get() < 0 ||
        r.block.get() < 0 || fcntl(r.errors.fd(), F_SETFL, O_NONBLOCK) != 0) {
        *why = start_failure(errno);
        return std::nullopt;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirErrors.get(), 2);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), rawreader::kChannelFd);
    posix_spawn_file_actions_adddup2(&actions, r.block.get(), rawreader::kBlockFd);
    if (r.coverage.get() >= 0)
        posix_spawn_file_actions_adddup2(&actions, r.coverage.get(), rawreader::kCoverageFd);
    // Nothing else of the program's: a descriptor some library opened
    // without its close-on-exec mark would otherwise stay open in the
    // reader.
    posix_spawn_file_actions_addclosefrom_np(
        &actions, (r.coverage.get() >= 0 ? rawreader::kCoverageFd : rawreader::kBlockFd) + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A process group of its own: a signal meant for the program's group (a
    // terminal's interrupt) is not the reader's, which ends with the
    // program anyway.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> owned = start.environment;
    std::vector<char*> env;
    for (std::string& v : owned)
        env.push_back(v.data());
    env.push_back(nullptr);
    // The held file (Program), through this process's own descriptor of it.
    const std::string held = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(start.program.fd);
    std::string programArg = start.program.path, serveArg = "--serve";
    char* argv[] = {programArg.data(), serveArg.data(), nullptr};
    const int spawned = posix_spawn(&r.pid, held.c_str(), &actions, &attributes, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        std::fprintf(stderr, "RAW reader: cannot start %s: %s\n", start.program.path.c_str(), std::strerror(spawned));
        *why = start_failure(spawned);
        return std::nullopt;
    }
    r.exited = Descriptor(int(syscall(SYS_pidfd_open, r.pid, 0)));
    r.errors.set_reader(r.pid);
    *why = Ending::Answered;
    return r;
}

bool reader_has_ended(const Reader& r)
{
    if (r.exited.get() >= 0) {
        pollfd p{r.exited.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    }
    siginfo_t ended{};
    return waitid(P_PID, id_t(r.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == r.pid;
}

// Readers started ahead, so that a call does not wait for one to start:
// starting a program takes 3-4 ms here (posix_spawn of /bin/true: 2.4-3.3 ms
// on this kind of machine, the reader's libraries 1-2 ms more), which was
// most of what describing a CR2 cost (its identification takes 1 ms). Each
// still serves one call and ends, so a fault ends that call alone. The
// keeper's thread starts them (a reader is tied to the thread that started
// it: it ends when that thread does, PR_SET_PDEATHSIG) and lets the readers
// that have answered end, killing one that lingers. A few idle readers hold
// a few megabytes, mostly of shared libraries.
class ReaderKeeper {
public:
    static ReaderKeeper& get()
    {
        // Never destroyed: its thread runs to the process's end.
        static ReaderKeeper* const keeper = new ReaderKeeper();
        return *keeper;
    }

    // A started reader for `start`, or nothing (none ready, or a forked
    // process); asks for another to be started in its place.
    std::optional<Reader> take(const Start& start)
    {
        // Looked at before the lock: a process forked while the keeper's
        // thread held it would wait for it for ever.
        if (getpid() != owner_)
            return std::nullopt;
        std::unique_lock<std::mutex> lock(mutex_);
        ensure_thread();
        if (!(start == start_)) {
            for (Reader& r : ready_)
                end(std::move(r), std::chrono::steady_clock::now());
            ready_.clear();
            start_ = start;
            greeted_ = false;
        }
        std::optional<Reader> taken;
        while (!ready_.empty() && !taken) {
            Reader r = std::move(ready_.front());
            ready_.pop_front();
            if (reader_has_ended(r))
                end(std::move(r), std::chrono::steady_clock::now());
            else
                taken = std::move(r);
        }
        wake();
        return taken;
    }

    // A reader of `start` greeted as a reader of this build: from now on
    // readers of it are kept ready. Not before: a program in the reader's
    // place that is not one (the application itself, behind a script) was
    // started seven times at once, each opening its windows.
    void greeted(const Start& start)
    {
        if (getpid() != owner_)
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!(start == start_) || greeted_)
            return;
        greeted_ = true;
        wake();
    }

    // What the reader program of `start` was found to be, when a reader of
    // it greeted otherwise than as a RAW reader of this build: said for
    // every call from then on, none started. The program holds the file
    // (Program), which cannot change under it, and a reader has only to
    // start to greet: ten seconds is thousands of times what that takes.
    std::optional<Ending> verdict(const Start& start)
    {
        if (getpid() != owner_)
            return std::nullopt;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (condemned_ && start == condemned_->first)
            return condemned_->second;
        return std::nullopt;
    }

    void condemn(const Start& start, Ending ending)
    {
        if (getpid() != owner_)
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        condemned_ = std::make_pair(start, ending);
        if (start == start_) {
            greeted_ = false;
            for (Reader& r : ready_) {
                kill(r.pid, SIGKILL);
                end(std::move(r), std::chrono::steady_clock::now());
            }
            ready_.clear();
        }
        wake();
    }

    // A reader that has answered: taken, left to end on its own and killed
    // past `deadline`. False (left with the caller, who waits itself) in a
    // forked process.
    bool finish(Reader& r, std::chrono::steady_clock::time_point deadline)
    {
        if (getpid() != owner_)
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_.joinable())
            return false;
        end(std::move(r), deadline);
        wake();
        return true;
    }

private:
    // Readers ready: a set of three photos listed at once takes one each to
    // be described and one each for its thumbnail when it must be developed.
    static constexpr size_t kReady = 6;

    struct Leaving {
        Reader reader;
        std::chrono::steady_clock::time_point deadline;
    };

    ReaderKeeper() : owner_(getpid()), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void end(Reader r, std::chrono::steady_clock::time_point deadline) { leaving_.push_back({std::move(r), deadline}); }

    void wake()
    {
        const uint64_t one = 1;
        if (::write(wake_.get(), &one, sizeof one) < 0) {
            // Full: the keeper is awake anyway.
        }
    }

    void ensure_thread()
    {
        if (thread_.joinable() || wake_.get() < 0)
            return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception&) {
            // Without it, every call starts its own reader.
        }
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (ready_.size() < kReady && greeted_ && !(condemned_ && start_ == condemned_->first)) {
                const Start start = start_;
                lock.unlock();
                Ending failed = Ending::Answered;
                std::optional<Reader> r = start_reader(start, &failed);
                lock.lock();
                if (!r)
                    break;
                if (start == start_)
                    ready_.push_back(std::move(*r));
                else
                    end(std::move(*r), std::chrono::steady_clock::now());
            }
            // Reap the readers that have ended, kill those past their time.
            const auto now = std::chrono::steady_clock::now();
            for (auto it = leaving_.begin(); it != leaving_.end();) {
                if (reader_has_ended(it->reader)) {
                    while (waitpid(it->reader.pid, nullptr, 0) < 0 && errno == EINTR) {
                    }
                    it->reader.errors.finish();
                    it = leaving_.erase(it);
                    continue;
                }
                it->reader.errors.drain();
                if (now >= it->deadline)
                    kill(it->reader.pid, SIGKILL);
                ++it;
            }
            std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
            int timeout = -1;
            for (const Leaving& e : leaving_) {
                fds.push_back({e.reader.errors.fd(), POLLIN, 0});
                fds.push_back({e.reader.exited.get(), POLLIN, 0});
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e.deadline - now).count();
                const int wait = e.reader.exited.get() < 0 ? kWatchMilliseconds : int(std::clamp<int64_t>(left, 0, 1000));
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
            lock.unlock();
            ::poll(fds.data(), nfds_t(fds.size()), timeout);
            uint64_t drained = 0;
            while (::read(wake_.get(), &drained, sizeof drained) > 0) {
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    const pid_t owner_;
    Descriptor wake_;
    std::thread thread_;
    Start start_;
    std::deque<Reader> ready_;
    std::vector<Leaving> leaving_;
    bool greeted_ = false; // a reader of start_ greeted as one of this build
    std::optional<std::pair<Start, Ending>> condemned_;
};

// Sends the request; the photo's descriptor goes with its first bytes.
bool send_request(int channel, const std::string& bytes, int photo)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    bool first = true;
    while (left > 0) {
        ssize_t n;
        if (first) {
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            iovec io{const_cast<char*>(p), left};
            msghdr m{};
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &photo, sizeof photo);
            n = ::sendmsg(channel, &m, MSG_NOSIGNAL);
        } else {
            n = ::send(channel, p, left, MSG_NOSIGNAL);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        first = false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

// The room a call holds while it runs (raw_reader_room.h).
class TakenRoom {
public:
    explicit TakenRoom(uint64_t need) : taken_(raw_reader_room().take(need)) {}
    ~TakenRoom() { raw_reader_room().give(taken_); }
    TakenRoom(const TakenRoom&) = delete;
    TakenRoom& operator=(const TakenRoom&) = delete;
    uint64_t bytes() const { return taken_; }

private:
    uint64_t taken_;
};

// No answer is taken from a reader that did not read inside its filter: a
// build whose reader stopped confining itself would read every photo with
// all the user's rights. Its greeting said it was confined; an answer that
// says otherwise is a reader the photo took over, lying.
Ending confined_answer(Ending ending, const rawreader::Reply& reply)
{
    if (ending != Ending::Answered || reply.confined == 1)
        return ending;
    std::fprintf(stderr, "RAW reader: it answered as if outside its system-call filter, which it greeted from\n");
    return Ending::Failed;
}

// Whether a reply's header is one of this build's, judged as soon as it has
// come: nothing past it is read from one that is not. The reader greeted as
// one of this build, so a reply of another is nonsense.
bool reply_header_holds(const rawreader::RecordHeader& h)
{
    return h.mark == rawreader::kReplyMark && h.ours(sizeof(rawreader::Reply));
}

// How long a reader has to greet: it has only to start and confine itself
// (3-5 ms here; the tests' own limit when they set one).
double greeting_seconds()
{
    constexpr double kGreetingSeconds = 10.0, kSanitizerSlowdown = 10.0;
    const double tests = gSeconds.load(std::memory_order_relaxed);
    if (tests > 0.0)
        return tests;
    return rawreader::kSanitizerBuild ? kGreetingSeconds * kSanitizerSlowdown : kGreetingSeconds;
}

// Ends a reader the program gives up on before it was handed a photo, and
// waits for it: its exit status.
int end_reader(Reader& r)
{
    kill(r.pid, SIGKILL);
    int status = 0;
    while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.errors.finish();
    return status;
}

// Says hello to the reader and waits for its greeting: Answered when it
// greeted as a confined reader of this build and waits for its request;
// otherwise what it is, from what it said or how it ended, the reader
// ended.
Ending await_greeting(Reader& r)
{
    const rawreader::RecordHeader hello = rawreader::hello();
    // Not sent when it has closed its end already: its ending says why.
    [[maybe_unused]] const ssize_t sent = ::send(r.channel.get(), &hello, sizeof hello, MSG_NOSIGNAL | MSG_DONTWAIT);
    rawreader::Greeting greeting;
    auto* bytes = reinterpret_cast<char*>(&greeting);
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(greeting_seconds()));
    for (;;) {
        pollfd fds[3] = {{r.exited.get(), POLLIN, 0}, {r.errors.fd(), POLLIN, 0}, {r.channel.get(), POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int wait = int(std::clamp<int64_t>(left.count(), 0, r.exited.get() < 0 ? kWatchMilliseconds : 1000));
        const int ready = ::poll(fds, 3, wait);
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            r.errors.drain();
        if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::recv(r.channel.get(), bytes + got, sizeof greeting - got, MSG_DONTWAIT);
            if (n > 0)
                got += size_t(n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break; // it closed its end without a greeting: its ending says why
            if (got >= sizeof(rawreader::RecordHeader)) {
                // A greeting, or the bare reply header with which a reader of
                // another build (the greeting's layout or the one before it)
                // refuses a request of this one.
                const rawreader::RecordHeader& h = greeting.header;
                const bool record = h.mark == rawreader::kGreetingMark || h.mark == rawreader::kReplyMark;
                if (record && std::memcmp(h.build, rawreader::kReaderBuild, sizeof h.build) != 0) {
                    end_reader(r);
                    return Ending::OtherBuild;
                }
                if (h.mark != rawreader::kGreetingMark || !h.ours(sizeof greeting)) {
                    end_reader(r);
                    return Ending::NotReader;
                }
            }
            if (got == sizeof greeting) {
                if (greeting.confined == 1)
                    return Ending::Answered;
                end_reader(r);
                return Ending::NotConfined;
            }
        }
        siginfo_t ended{};
        if ((r.exited.get() >= 0 && ready > 0 && (fds[0].revents & POLLIN)) ||
            (r.exited.get() < 0 && waitid(P_PID, id_t(r.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             ended.si_pid == r.pid))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // Silent: a reader of a layout older than the records' header
            // waiting for the rest of its request, or another program in
            // its place.
            end_reader(r);
            return Ending::NotReader;
        }
    }
    int status = 0;
    while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.errors.finish();
    return ungreeted_ending(status);
}

// The pages the block holds (its memory, written through a mapping or not).
uint64_t block_pages(const Descriptor& block)
{
    struct stat st {};
    return block.get() >= 0 && fstat(block.get(), &st) == 0 && st.st_blocks > 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

// Sizes the reader's block to what the call's answer may hold and seals it
// (its size, and its seals) before the reader gets the request: the reader
// may write within it, never make it larger (a sparse block of 2 GB cost a
// reader nothing, and the program copying it 4.1 GB) nor shrink it under the
// program's reading (which would end the program with SIGBUS).
bool size_block(const Descriptor& block, uint64_t bytes)
{
    return bytes <= uint64_t(INT64_MAX) && ftruncate(block.get(), off_t(bytes)) == 0 &&
           fcntl(block.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
}

// A reader that has greeted as a confined reader of this build, sized for
// the call and handed its request and photo; or nothing, with why in
// call->handOver. A reader that ends before it takes its request (the
// kernel's out-of-memory killer takes an idle reader first) was not the
// photo's: another is taken in its place.
std::optional<Reader> hand_over(const Start& how, Call* call)
{
    constexpr int kAttempts = 3;
    Ending& why = call->handOver;
    why = Ending::Stopped;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (const std::optional<Ending> known = ReaderKeeper::get().verdict(how)) {
            why = *known;
            break;
        }
        std::optional<Reader> taken = ReaderKeeper::get().take(how);
        if (!taken)
            taken = start_reader(how, &why);
        if (!taken)
            break;
        why = await_greeting(*taken);
        if (why == Ending::Answered)
            ReaderKeeper::get().greeted(how);
        if (why == Ending::Stopped)
            continue;
        if (why == Ending::NotReader || why == Ending::OtherBuild)
            ReaderKeeper::get().condemn(how, why);
        if (why != Ending::Answered)
            break;
        if (!size_block(taken->block, call->blockRoom)) {
            end_reader(*taken);
            why = Ending::NoResources;
            break;
        }
        std::string out(reinterpret_cast<const char*>(&call->request), sizeof call->request);
        out += call->path;
        if (!send_request(taken->channel.get(), out, call->photo.get())) {
            // It closed its end: it has ended, or is ending (its socket goes
            // before its exit is told), and says why; one that lives on
            // refuses its request, as no reader of ours does.
            pollfd ended{taken->exited.get(), POLLIN, 0};
            const bool gone = taken->exited.get() >= 0 && ::poll(&ended, 1, kEndingGraceMilliseconds) > 0;
            why = gone ? ungreeted_ending(end_reader(*taken)) : (end_reader(*taken), Ending::NotReader);
            if (why == Ending::Stopped)
                continue;
            break;
        }
        call->photo.reset(); // the reader has its own
        return taken;
    }
    std::fprintf(stderr, "RAW reader: %s: the reader %s\n", call->path.c_str(), ending_text(why));
    return std::nullopt;
}

int prepare(Call* call, const std::string& path, rawreader::Operation operation, const RawInfo* develop);
Ending run(Call* call);

// Whether the reader is past its clock: four times its processor time; on
// a second try, of the clock it had for itself, within the second try's
// time (raw_reader_reports.h).
bool past_clock(pid_t pid, const Call& call, double clock)
{
    const double limit = call.seconds * kClockPerProcessorSecond;
    if (call.secondTry <= 0.0)
        return clock > limit;
    return clock > call.secondTry || (clock > limit && raw_reader_own_clock(pid, clock) > limit);
}

// A call whose reader the machine's load starved is made ready to run once
// more in a judging build (raw_reader_second_try_seconds); false when it is
// not to be.
bool try_again(Call* call, pid_t pid)
{
    if (call->stoppedAs != ReaderEnd::Starved || call->secondTry > 0.0)
        return false;
    const double seconds =
        raw_reader_second_try_seconds(call->seconds * kClockPerProcessorSecond, call->road.has_value());
    Descriptor photo(seconds > 0.0 ? ::open(call->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY) : -1);
    if (photo.get() < 0)
        return false;
    raw_reader_take_report(pid); // none is written by a starved reader; none is left behind
    call->photo = std::move(photo);
    call->reply = rawreader::Reply{};
    call->stoppedAs = ReaderEnd::Answered;
    call->stopSeconds = 0.0;
    call->stopResident = 0;
    call->secondTry = seconds;
    return true;
}

// A sanitizer's build judges a call that failed (raw_reader_reports.h),
// running LibRaw's own road in a second reader under the same limits; a call
// that is LibRaw's road keeps how it ended for that judgement.
void judge_call(Call* call, Ending ending, int status, std::string report)
{
    if (!kRawReaderReports)
        return;
    const bool stopped = call->stoppedAs != ReaderEnd::Answered && call->stoppedAs != ReaderEnd::Reporting;
    ReaderOutcome o;
    o.report = std::move(report);
    if (stopped)
        o.end = call->stoppedAs;
    else if (ending == Ending::Missing || ending == Ending::OtherBuild || ending == Ending::NotConfined)
        o.end = ReaderEnd::NotJudged;
    else if (WIFSIGNALED(status))
        o.end = raw_reader_fault_signal(WTERMSIG(status)) ? ReaderEnd::Signalled : ReaderEnd::NotJudged;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // LibRaw's road that answered ran its steps to their end, even when it
    // was killed as it ended (its exit held up on a loaded machine): it
    // tells that they did not fail.
    if (call->road && ending == Ending::Answered && o.end == ReaderEnd::NotJudged)
        o.end = ReaderEnd::Answered;
    if (call->road) {
        o.seconds = stopped ? call->stopSeconds : call->reply.roadSeconds;
        o.peakBytes = stopped ? call->stopResident : call->reply.roadPeakBytes;
        *call->road = std::move(o);
        return;
    }
    const auto operation = call->request.operation;
    const bool develops = operation == rawreader::Operation::Develop;
    raw_reader_judge(call->path, o, ReaderLimits{call->seconds, call->resident},
                     operation != rawreader::Operation::Develop, develops, [&](uint32_t steps) {
                         Call road;
                         road.road = ReaderOutcome{};
                         if (prepare(&road, call->path, rawreader::Operation::LibRawRoad, nullptr) != 1) {
                             ReaderOutcome notJudged;
                             notJudged.end = ReaderEnd::NotJudged;
                             return notJudged;
                         }
                         road.request.roadSteps = steps;
                         road.request.options = call->request.options;
                         road.request.addressSpace = call->request.addressSpace;
                         road.seconds = call->seconds;
                         road.resident = call->resident;
                         run(&road);
                         return *road.road;
                     });
}

Ending run(Call* call)
{
    const Start how = start_of_call();
    std::optional<Reader> taken = hand_over(how, call);
    if (!taken) {
        if (call->road) {
            // LibRaw's road could not be tried: it says nothing of the file.
            call->road = ReaderOutcome{};
            call->road->end = ReaderEnd::NotJudged;
        }
        return call->handOver;
    }
    Reader& reader = *taken;
    const pid_t pid = reader.pid;
    Descriptor& ours = reader.channel;

    // The reply as it comes, while the reader is watched.
    const auto start = std::chrono::steady_clock::now();
    const double endingSeconds = std::min<double>(kEndingSeconds, call->seconds);
    auto* replyBytes = reinterpret_cast<char*>(&call->reply);
    size_t got = 0;
    bool gone = false;
    // Set when the program stops the reader: why it did.
    std::optional<Ending> stoppedFor;
    std::chrono::steady_clock::time_point answeredAt{};
    while (!gone) {
        pollfd fds[3] = {{reader.exited.get(), POLLIN, 0}, {reader.errors.fd(), POLLIN, 0}, {ours.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, kWatchMilliseconds);
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            reader.errors.drain();
        if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char extra[64];
            const bool more = got < sizeof call->reply;
            const ssize_t n = more ? ::recv(ours.get(), replyBytes + got, sizeof call->reply - got, MSG_DONTWAIT)
                                   : ::recv(ours.get(), extra, sizeof extra, MSG_DONTWAIT);
            if (n > 0 && more) {
                const bool headerNow = got < sizeof(rawreader::RecordHeader) &&
                                       got + size_t(n) >= sizeof(rawreader::RecordHeader);
                got += size_t(n);
                if (headerNow && !stoppedFor && !reply_header_holds(call->reply.header)) {
                    stoppedFor = Ending::Failed;
                    kill(pid, SIGKILL);
                    ours.reset();
                    continue;
                }
                if (got == sizeof call->reply && !stoppedFor) {
                    answeredAt = std::chrono::steady_clock::now();
                    // In a plain build the keeper lets it end; a sanitizer's
                    // build waits below for its end and its report. A
                    // development's reader first waits for its rows to be
                    // let go (RawRows::adopt), which closing this channel
                    // tells it: the rows keep it, or it closes here.
                    Descriptor block = std::move(reader.block);
                    const auto deadline = answeredAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(endingSeconds));
                    Descriptor channel = std::move(ours);
                    if (raw_reader_report_prefix().empty() && ReaderKeeper::get().finish(reader, deadline)) {
                        call->block = std::move(block);
                        call->hold = std::move(channel);
                        return confined_answer(Ending::Answered, call->reply);
                    }
                    reader.block = std::move(block);
                }
            } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ours.reset(); // the reader closed its end: only its ending is left to wait for
            }
        }
        if (reader.exited.get() >= 0) {
            gone = ready > 0 && (fds[0].revents & POLLIN);
        } else {
            siginfo_t ended{};
            gone = waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid;
        }
        if (gone || stoppedFor)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (got == sizeof call->reply) {
            // Answered: what is left is letting its memory go. One that does
            // not end soon is ended, its answer kept.
            if (std::chrono::duration<double>(now - answeredAt).count() > endingSeconds) {
                kill(pid, SIGKILL);
                stoppedFor = Ending::Answered;
            }
            continue;
        }
        Usage u;
        const double clock = std::chrono::duration<double>(now - start).count();
        // The pages of its block are its memory too: a reader that write()s
        // there holds them without mapping them (2 GB in 3 s, never counted
        // before). Counted beside its resident memory, the rows it wrote
        // through its mapping count twice: 6 bytes a pixel of the 48 its
        // development may hold.
        const bool measured = usage_of(pid, &u);
        u.resident += block_pages(reader.block);
        if (measured && u.resident > call->resident)
            stoppedFor = Ending::OutOfMemory;
        else if (u.seconds > call->seconds || past_clock(pid, *call, clock))
            stoppedFor = Ending::OutOfTime;
        else
            continue;
        call->stoppedAs =
            raw_reader_stop_kind(pid, *stoppedFor == Ending::OutOfMemory, u.seconds > call->seconds, clock);
        call->stopSeconds = u.seconds;
        call->stopResident = u.resident;
        raw_reader_stop(pid, call->stoppedAs, !call->road, call->seconds);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reader.errors.finish();
    // What is still on the way from a reader that answered and ended.
    while (ours.get() >= 0 && got < sizeof call->reply && !stoppedFor) {
        const ssize_t n = ::recv(ours.get(), replyBytes + got, sizeof call->reply - got, MSG_DONTWAIT);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (call->road)
        reader.coverage.reset(); // LibRaw's road is not the program's code to guide the fuzzer by
    else
        raw_reader_take_coverage(reader.coverage.release());

    // A reader stopped at a limit while its sanitizer wrote a report was
    // dying of that fault anyway: its end says how it ended.
    if (stoppedFor && call->stoppedAs == ReaderEnd::Reporting)
        stoppedFor.reset();
    // A header that came after the reader ended is judged here.
    if (!stoppedFor && got >= sizeof(rawreader::RecordHeader) && !reply_header_holds(call->reply.header))
        stoppedFor = Ending::Failed;
    Ending ending;
    if (stoppedFor)
        ending = *stoppedFor;
    else if (got == sizeof call->reply)
        ending = Ending::Answered;
    else
        ending = unanswered_ending(status);
    ending = confined_answer(ending, call->reply);
    if (try_again(call, pid))
        return run(call);
    judge_call(call, ending, status, raw_reader_take_report(pid));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        gFilterEndings.fetch_add(1, std::memory_order_relaxed);
    if (ending == Ending::Failed && WIFSIGNALED(status))
        std::fprintf(stderr, "RAW reader: %s: died of signal %d\n", call->path.c_str(), WTERMSIG(status));
    else if (ending == Ending::Failed && got > 0)
        std::fprintf(stderr, "RAW reader: %s: gave an answer that makes no sense\n", call->path.c_str());
    else if (ending == Ending::Failed)
        std::fprintf(stderr, "RAW reader: %s: ended (status %d) without an answer\n", call->path.c_str(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    else if (ending != Ending::Answered)
        std::fprintf(stderr, "RAW reader: %s: the reader %s\n", call->path.c_str(), ending_text(ending));
    if (ending == Ending::Answered)
        call->block = std::move(reader.block);
    return ending;
}

// A preview's JPEG is bytes of the file: LibRaw reads no more of it than
// the file holds and 16 KB (its THUMB_READ_BEYOND), and puts an Exif
// header of some hundred bytes before one that has none.
constexpr uint64_t kPreviewBeyondFile = uint64_t{64} << 10;

// Opens the photo for the reader and sets the call's limits: the tests' own,
// else its kind's need within the readers' room, and the room of its
// answer. 1; -1 when the photo cannot be opened, or is not a regular file (a
// pipe or a device would keep the reader waiting, or the program in opening
// it); kRawReaderNoResources when the program is out of descriptors.
int prepare(Call* call, const std::string& path, rawreader::Operation operation, const RawInfo* develop)
{
    if (path.empty() || path.size() > rawreader::kMaxPath || path.find('\0') != std::string::npos)
        return -1;
    Descriptor photo(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (photo.get() < 0)
        return errno == EMFILE || errno == ENFILE ? kRawReaderNoResources : -1;
    struct stat st {};
    if (fstat(photo.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const int flags = fcntl(photo.get(), F_GETFL);
    if (flags < 0 || fcntl(photo.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    call->photo = std::move(photo);
    call->path = path;
    call->request.operation = operation;
    call->request.pathBytes = uint32_t(path.size());
    const double seconds = gSeconds.load(std::memory_order_relaxed);
    const uint64_t resident = gResident.load(std::memory_order_relaxed);
    call->seconds = seconds > 0.0 ? seconds : raw_reader_seconds(develop != nullptr, develop);
    call->need = resident > 0 ? resident : raw_reader_need(uint64_t(st.st_size), develop);
    call->fileBytes = uint64_t(st.st_size);
    // A development's is set with its options (development_room); LibRaw's
    // own road answers nothing there.
    if (operation == rawreader::Operation::Describe)
        call->blockRoom = call->fileBytes + kPreviewBeyondFile;
    else if (operation == rawreader::Operation::Preview)
        call->blockRoom = call->need; // a bitmap LibRaw decodes may be larger than the file
    return 1;
}

// Runs the call within its room.
Ending run_in_room(Call* call)
{
    const TakenRoom room(call->need);
    call->resident = room.bytes();
    call->request.addressSpace = call->resident == UINT64_MAX ? 0 : call->resident;
    return run(call);
}

// Whether the block (sized and sealed before the request, size_block) holds
// the first `bytes` the reply names.
bool block_holds(const Descriptor& block, uint64_t bytes)
{
    struct stat st {};
    return fstat(block.get(), &st) == 0 && bytes <= uint64_t(st.st_size) && bytes <= SIZE_MAX;
}

// The block's first `bytes`, copied: 1; kRawReaderFailed when the block does
// not hold them (the reader's answer was not true), kRawReaderNoResources
// when it cannot be mapped, -4 when there is no memory for the copy.
int copy_block(const Descriptor& block, uint64_t bytes, std::vector<uint8_t>* out)
{
    out->clear();
    if (!block_holds(block, bytes))
        return kRawReaderFailed;
    if (bytes == 0)
        return 1;
    void* p = mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED, block.get(), 0);
    if (p == MAP_FAILED)
        return kRawReaderNoResources;
    int code = 1;
    try {
        out->assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + bytes);
    } catch (const std::bad_alloc&) {
        code = -4;
    }
    munmap(p, size_t(bytes));
    return code;
}

// The pixels a description promises: its sensor's or its shown size,
// whichever is larger. The output stage fits every development of it
// within that many (raw_output_stage's capacity), half size included.
uint64_t described_pixels(const RawInfo& info)
{
    const auto pixels = [](int32_t w, int32_t h) { return uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0)); };
    return std::max(pixels(info.words[RawInfo::kSensorWidth], info.words[RawInfo::kSensorHeight]),
                    pixels(info.words[RawInfo::kWidth], info.words[RawInfo::kHeight]));
}

// Conversion type 2: a small 8-bit image of the size the description's
// words 2 and 3 ask for, or smaller.
constexpr int32_t kSmallImageType = 2;

// The most a development may answer: rows of as many pixels as the
// description promises, 3 samples of 2 bytes (1 for rowBits 8), or the
// small image's 3 bytes a pixel.
uint64_t development_room(const rawreader::Request& q)
{
    if (q.options.conversion_type == kSmallImageType)
        return uint64_t(std::max(q.info.words[RawInfo::kSamplesPerPixel], 0)) *
               uint64_t(std::max(q.info.words[RawInfo::kBitsPerSample], 0)) * 3;
    const uint64_t pixels = described_pixels(q.info);
    return pixels > UINT64_MAX / 6 ? UINT64_MAX : pixels * 3 * (q.rowBits == 8 ? 1 : 2);
}

// The shape of the rows a development answered, held to its request; nothing
// when the answer is not one the request allows: more pixels than the
// description promised (12000 x 12000 rows answered for a photo described as
// 64 x 64 were taken, 826 MB), a row count other than their height, or
// block bytes other than theirs.
struct RowsShape {
    int32_t width = 0, height = 0, sampleBytes = 0;
};

std::optional<RowsShape> answered_rows(const rawreader::Request& q, const rawreader::Reply& r)
{
    RowsShape s;
    if (q.options.conversion_type == kSmallImageType) {
        s = {r.info.words[RawInfo::kSamplesPerPixel], r.info.words[RawInfo::kBitsPerSample], 1};
        if (s.width > q.info.words[RawInfo::kSamplesPerPixel] || s.height > q.info.words[RawInfo::kBitsPerSample])
            return std::nullopt;
    } else {
        s = {r.info.words[RawInfo::kWidth], r.info.words[RawInfo::kHeight], q.rowBits == 8 ? 1 : 2};
        if (s.width > 0 && s.height > 0 && uint64_t(s.width) * uint64_t(s.height) > described_pixels(q.info))
            return std::nullopt;
    }
    if (s.width <= 0 || s.height <= 0 || r.code != s.height ||
        r.blockBytes != uint64_t(s.width) * uint64_t(s.height) * 3 * uint64_t(s.sampleBytes))
        return std::nullopt;
    return s;
}

// A preview's bytes, held to what it can be: a JPEG's to the file's (as
// above), a bitmap's to its samples.
bool preview_bytes_hold(const rawreader::Reply& r, uint64_t fileBytes)
{
    if (r.blockBytes == 0)
        return true;
    if (r.previewKind == rawreader::PreviewKind::Jpeg)
        return r.blockBytes <= fileBytes + kPreviewBeyondFile;
    const auto samples = checked_size_product({r.previewWidth, r.previewHeight, r.previewColors, r.previewBits / 8});
    return r.previewKind == rawreader::PreviewKind::Bitmap && samples && r.blockBytes <= *samples;
}

// A description as the reader answered it, its texts ended where the layout
// promises (an honest reader's always are): the program reads them as C
// strings.
RawInfo answered_info(const RawInfo& answered)
{
    RawInfo info = answered;
    info.make_model()[RawInfo::kMakeModelSize - 1] = 0;
    info.capture_time()[RawInfo::kCaptureTimeSize - 1] = 0;
    return info;
}

// What an answered reader's code means to the caller: its allocation failing
// (against the limit the call set it) is the reader's memory limit.
int answered_code(int32_t code)
{
    return code == -4 || code == LIBRAW_UNSUFFICIENT_MEMORY ? kRawReaderOutOfMemory : code;
}

void take_preview(const rawreader::Reply& reply, RawPreviewImage* out)
{
    out->jpeg = reply.previewKind == rawreader::PreviewKind::Jpeg;
    out->width = reply.previewWidth;
    out->height = reply.previewHeight;
    out->bits = reply.previewBits;
    out->colors = reply.previewColors;
}

} // namespace

double raw_reader_seconds(bool develop, const RawInfo* info)
{
    constexpr double kBaseSeconds = 10.0, kSecondsPerMegapixel = 2.0, kSanitizerSlowdown = 10.0;
    double seconds = kBaseSeconds;
    if (develop && info) {
        const double sensor = double(std::max(info->words[RawInfo::kSensorWidth], 0)) *
                              double(std::max(info->words[RawInfo::kSensorHeight], 0));
        const double shown = double(std::max(info->words[RawInfo::kWidth], 0)) *
                             double(std::max(info->words[RawInfo::kHeight], 0));
        seconds += kSecondsPerMegapixel * std::max(sensor, shown) / 1e6;
    }
    return rawreader::kSanitizerBuild ? seconds * kSanitizerSlowdown : seconds;
}

void set_raw_reader_limits(double seconds, uint64_t residentBytes)
{
    gSeconds.store(seconds, std::memory_order_relaxed);
    gResident.store(residentBytes, std::memory_order_relaxed);
}

uint64_t raw_reader_filter_endings() { return gFilterEndings.load(std::memory_order_relaxed); }

// Every exception of a call is caught here: a reader's answer must not end
// the program by any road (the rows of a lying reader once ended it with an
// uncaught length_error).
template <typename Body>
int guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (...) {
        return kRawReaderFailed;
    }
}

int read_raw_description(const std::string& path, RawColorInfo* color, RawInfo* info, RawFileFacts* facts)
{
    if (!info)
        return -1;
    return guarded([&] {
        Call call;
        if (const int prepared = prepare(&call, path, rawreader::Operation::Describe, nullptr); prepared != 1)
            return prepared;
        if (color)
            call.request.color = *color;
        if (const Ending e = run_in_room(&call); e != Ending::Answered)
            return ending_code(e);
        const rawreader::Reply& r = call.reply;
        // A description is of 16 bits, or 32 for a floating-point DNG.
        if (r.code >= 0 && r.code != 16 && r.code != 32)
            return kRawReaderFailed;
        if (facts) {
            RawFileFacts got;
            got.exifColorSpace = r.exifColorSpace;
            got.interopIndex.assign(r.interopIndex, strnlen(r.interopIndex, sizeof r.interopIndex));
            take_preview(r, &got.preview);
            // Held to the file's size by its block (prepare).
            if (got.preview.jpeg) {
                if (const int copied = copy_block(call.block, r.blockBytes, &got.preview.data); copied != 1)
                    return copied;
            }
            *facts = std::move(got);
        }
        *info = answered_info(r.info);
        if (color)
            *color = r.color;
        return answered_code(r.code);
    });
}

int read_raw_preview(const std::string& path, RawPreviewImage* out)
{
    if (!out)
        return -1;
    return guarded([&] {
        Call call;
        if (const int prepared = prepare(&call, path, rawreader::Operation::Preview, nullptr); prepared != 1)
            return prepared;
        if (const Ending e = run_in_room(&call); e != Ending::Answered)
            return ending_code(e);
        if (call.reply.code > 1)
            return kRawReaderFailed; // 1 a preview, 0 none
        if (call.reply.code != 1)
            return answered_code(call.reply.code);
        if (!preview_bytes_hold(call.reply, call.fileBytes))
            return kRawReaderFailed;
        RawPreviewImage image;
        take_preview(call.reply, &image);
        if (const int copied = copy_block(call.block, call.reply.blockBytes, &image.data); copied != 1)
            return copied;
        *out = std::move(image);
        return 1;
    });
}

int read_raw_development(const std::string& path, const RawConversionOptions& options, RawInfo* info, int order,
                         RawRows* out, int rowBits)
{
    if (!info || !out)
        return -1;
    *out = RawRows();
    return guarded([&] {
        Call call;
        if (const int prepared = prepare(&call, path, rawreader::Operation::Develop, info); prepared != 1)
            return prepared;
        call.request.info = *info;
        call.request.options = options;
        call.request.order = order;
        call.request.rowBits = rowBits == 8 ? 8 : 16;
        call.blockRoom = development_room(call.request);
        if (const Ending e = run_in_room(&call); e != Ending::Answered)
            return ending_code(e);
        const rawreader::Reply& r = call.reply;
        if (r.code <= 0)
            return answered_code(r.code);
        const std::optional<RowsShape> shape = answered_rows(call.request, r);
        if (!shape || !block_holds(call.block, r.blockBytes))
            return kRawReaderFailed;
        if (!out->adopt(call.block.release(), shape->width, shape->height, shape->sampleBytes, call.hold.release()))
            return kRawReaderNoResources;
        *info = answered_info(r.info);
        return int(r.code);
    });
}

RawRows::~RawRows() { clear(); }

RawRows::RawRows(RawRows&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      width_(std::exchange(o.width_, 0)), height_(std::exchange(o.height_, 0)),
      sampleBytes_(std::exchange(o.sampleBytes_, 0)), fd_(std::exchange(o.fd_, -1)), hold_(std::exchange(o.hold_, -1))
{
}

RawRows& RawRows::operator=(RawRows&& o) noexcept
{
    if (this != &o) {
        clear();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        width_ = std::exchange(o.width_, 0);
        height_ = std::exchange(o.height_, 0);
        sampleBytes_ = std::exchange(o.sampleBytes_, 0);
        fd_ = std::exchange(o.fd_, -1);
        hold_ = std::exchange(o.hold_, -1);
    }
    return *this;
}

bool RawRows::adopt(int fd, int32_t width, int32_t height, int32_t sampleBytes, int hold)
{
    clear();
    const auto bytes = checked_size_product({width, height, 3, sampleBytes});
    void* p = bytes && *bytes > 0 && width > 0 && height > 0 && sampleBytes > 0
                  ? mmap(nullptr, *bytes, PROT_READ, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    if (p == MAP_FAILED) {
        for (const int d : {fd, hold})
            if (d >= 0)
                ::close(d);
        return false;
    }
    data_ = static_cast<const uint8_t*>(p);
    size_ = *bytes;
    width_ = width;
    height_ = height;
    sampleBytes_ = sampleBytes;
    fd_ = fd;
    hold_ = hold;
    return true;
}

void RawRows::clear()
{
    if (data_)
        munmap(const_cast<uint8_t*>(data_), size_);
    // The reader's channel last: the reader ends as it closes, and the
    // block's pages go with the last of their holders.
    for (int* d : {&fd_, &hold_}) {
        if (*d >= 0)
            ::close(*d);
        *d = -1;
    }
    data_ = nullptr;
    size_ = 0;
    width_ = height_ = sampleBytes_ = 0;
}

} // namespace tv
