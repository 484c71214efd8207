// The reader program as the process holds it, and the starting of a reader
// from it (raw_reader.h: "Finding the reader", "Starting it").
#include "imageio/raw/client/raw_reader_client.h"

#include "imageio/raw/client/reader_judging.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

extern char** environ;

namespace tv::rawclient {

namespace {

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

} // namespace

Start start_of_call()
{
    Start s;
    s.program = held_program(reader_program());
    s.judging = judging::policy();
    const std::string& reports = s.judging.reportPrefix;
    const std::string reportsVariable = std::string(kRawReaderReportsVariable) + "=";
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, reportsVariable.c_str(), reportsVariable.size()) == 0)
            continue;
        if (!reports.empty() &&
            (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || std::strncmp(*e, "UBSAN_OPTIONS=", 14) == 0))
            continue;
        s.environment.emplace_back(*e);
    }
    if (!reports.empty()) {
        // The reader opens its report file itself, never making the folder
        // (kRawReaderReportsVariable); until it has, its sanitizer writes
        // to its standard error, not to a log_path of the caller's.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* now = std::getenv(name);
            std::string v = std::string(name) + "=" + (now ? now : "");
            if (now && *now)
                v += ":";
            s.environment.push_back(v + "log_path=stderr");
        }
        s.environment.push_back(reportsVariable + reports);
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
    r.errors = ReaderErrors(above_fixed(errorPipe[0]).release());
    Descriptor theirErrors = above_fixed(errorPipe[1]);
    // Sealable: the program sizes and seals it before the reader may write
    // there (raw_reader_records.h).
    r.block = above_fixed(memfd_create("tonalvista-raw-block", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    r.coverage = above_fixed(start.judging.coverageBlock());
    if (r.channel.get() < 0 || theirs.get() < 0 || r.errors.fd() < 0 || theirErrors.get() < 0 ||
        r.block.get() < 0) {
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

} // namespace tv::rawclient
