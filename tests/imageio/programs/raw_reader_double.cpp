// A RAW reader that misbehaves as the tests ask, started in the real reader's
// place through TONALVISTA_RAW_HELPER. The mode is the environment variable
// TV_READER_DOUBLE:
//  - it fails: dies of a signal (a fault's, or a termination's or a kill's
//    as from outside), spins the processor, touches a gigabyte of memory,
//    sleeps without the processor, ends without a word, answers garbage,
//    answers and then does not end, answers "no preview" at once, answers
//    in another build's layout;
//  - it lies: sizes that overflow, sizes beyond its shared block, a block it
//    shrinks and grows after answering, a preview larger than its block,
//    texts that never end, a block grown to a gigabyte for its answer,
//    rows far larger than the photo described, a block written a gigabyte
//    into without mapping it, exit statuses and replies that would say the
//    program is at fault;
//  - it answers a preview as large as its block (a bitmap, a JPEG), a
//    legal-looking one; with TV_READER_DOUBLE_LOG naming a file, it holds
//    that answer 300 ms, and says in the file when it had its request,
//    with its block's size, and when it answers;
//  - it greets otherwise than a reader of this build does: not at all (as a
//    reader of the layout before the records' header waits for its
//    request), with the refusal of a reader of the layout before the
//    greeting, as one of another build, unconfined, with garbage; it ends
//    before its greeting, or greets and then refuses its request; it
//    closes its end of the socket without a greeting and runs on (at once,
//    or 0.9 s after it started);
//  - it writes to its standard error: truncates it, seeks it to its start,
//    writes a line and then a megabyte more; writes a line with control
//    bytes in it; writes without end, in blocks of 64 kB, for a second of
//    the clock before it answers "no preview", or after it (saying in the
//    file TV_READER_DOUBLE_LOG names when it is done);
//  - it is slow to start: greets late, or is stopped before it greets (on
//    every start, or on the first only: TV_READER_DOUBLE_ONCE);
//  - it makes a call its filter does not hold after it had the photo;
//  - it runs away on a preview and crashes on anything else;
//  - it breaks out: from inside the real reader's system-call filter (and
//    after its threads were made) it tries to open, create, delete or
//    rename a file, learn of one by its name (each call that takes a path,
//    one a mode), connect a socket, run a program, signal or trace the
//    program, or make threads; it answers 1 when that worked, 0 when it
//    was refused (or it is ended by the filter). Whatever it needs of the
//    program (its pid and process group) it takes before it confines
//    itself, so that the attempt is the first call the filter judges; the
//    calls TV_READER_DOUBLE_ALLOW names are let through, to show that the
//    filter alone refuses each attempt;
//  - it asks the facts of its own descriptors as the C library's fstat does;
//  - it counts the descriptors it was given beyond its own;
//  - it stops itself (SIGSTOP) once it has its photo, as a reader stopped
//    from outside is;
//  - it stands in for a sanitizer's reader: waits for a process of its own
//    that spins (as a reader starved by the machine's load is seen: the
//    first time it reads a photo, and spins every later time, when the
//    mode is starved-then-spin), or writes the sanitizer report that TV_READER_DOUBLE_REPORT
//    holds where such a reader writes its reports (the file its client
//    names, raw_reader_reports.h) and aborts as it does (at once, or 6 s later, as a
//    held-up symbolizer makes it).
// Those that run away answer "no preview" if they are let run to their end,
// so that a call whose reader is not stopped answers otherwise than one that
// is. A request for LibRaw's own road (a sanitizer's build judging a failed
// call) takes its mode from TV_READER_DOUBLE_ROAD and its report from
// TV_READER_DOUBLE_ROAD_REPORT when they are set. Built without sanitizers
// (and without the engine but for the filter), so that a signal ends it as
// it would end a plain build's reader, and so that it confines itself as a
// plain build's reader does.
#include "imageio/raw/judge/raw_reader_reports.h"
#include "imageio/raw/reader/raw_reader_confine.h"
#include "imageio/raw/wire/raw_reader_records.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tv::rawreader;

// The request and its path (a double started ahead, as readers are, does
// nothing before its call); the photo's descriptor that comes with it is
// let go.
bool take_request(Request* request, std::string* path)
{
    if (read(kChannelFd, request, sizeof *request) != ssize_t(sizeof *request) || request->pathBytes > kMaxPath)
        return false;
    path->resize(request->pathBytes);
    return read(kChannelFd, path->data(), request->pathBytes) == ssize_t(request->pathBytes);
}

// The environment variable `name`, or `fallback` when it is not set.
std::string setting(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v ? v : (fallback ? fallback : "");
}

// Writes the report to <prefix>.<pid>, the file a reader opens for its
// sanitizer's reports (the prefix its client names in
// kRawReaderReportsVariable), and aborts, `seconds` later.
int report_and_abort(const std::string& report, unsigned seconds)
{
    const std::string prefix = setting(tv::kRawReaderReportsVariable, "");
    if (!prefix.empty()) {
        if (FILE* f = std::fopen((prefix + "." + std::to_string(getpid())).c_str(), "w")) {
            std::fputs(report.c_str(), f);
            std::fclose(f);
        }
    }
    sleep(seconds);
    std::abort();
}

// The program's hello, taken.
bool take_hello()
{
    RecordHeader hello;
    return read(kChannelFd, &hello, sizeof hello) == ssize_t(sizeof hello);
}

// The greeting a reader of this build answers the hello with, confined or
// not.
bool greet(bool confined)
{
    Greeting greeting;
    greeting.confined = confined ? 1 : 0;
    return take_hello() && write(kChannelFd, &greeting, sizeof greeting) == ssize_t(sizeof greeting);
}

// The greetings a reader of this build would not give, and endings before
// it: the modes that start with "greet-" or name what a program in the
// reader's place does. Nothing when `mode` is none of them.
std::optional<int> misgreet(const std::string& mode)
{
    if (mode == "old-layout") {
        // A reader of the layout before the records' header waits for the
        // rest of its larger request.
        Request request;
        std::string path;
        return take_request(&request, &path) ? 0 : 2;
    }
    if (mode == "previous-layout") {
        // A reader of the layout before the greeting refuses the hello as a
        // request of another build, with its bare reply header.
        RecordHeader theirs(kReplyMark, sizeof(Reply));
        theirs.build[0] ^= 0xFF;
        return take_hello() && write(kChannelFd, &theirs, sizeof theirs) == ssize_t(sizeof theirs) ? kExitOtherBuild
                                                                                                    : 1;
    }
    if (mode == "exit-before-greeting")
        return 0;
    if (mode == "greet-other-build") {
        Greeting greeting;
        greeting.header.build[0] ^= 0xFF;
        greeting.confined = 1;
        return take_hello() && write(kChannelFd, &greeting, sizeof greeting) == ssize_t(sizeof greeting) ? 0 : 1;
    }
    if (mode == "greet-unconfined")
        return greet(false) ? 0 : 1;
    if (mode == "greet-garbage") {
        const char junk[64] = "not a greeting";
        return take_hello() && write(kChannelFd, junk, sizeof junk) == ssize_t(sizeof junk) ? 0 : 1;
    }
    if (mode == "close-before-greeting" || mode == "close-late-before-greeting") {
        // Closes its end of the socket without a word and runs on, as a
        // program in the reader's place may (a script that closes the
        // descriptors it does not know, then waits for something else).
        if (mode == "close-late-before-greeting")
            usleep(900000);
        close(kChannelFd);
        for (;;)
            sleep(30);
    }
    if (mode == "refuse-request") {
        // Greets, but takes no request: the program's sending fails.
        if (!take_hello())
            return 1;
        shutdown(kChannelFd, SHUT_RD);
        Greeting greeting;
        greeting.confined = 1;
        if (write(kChannelFd, &greeting, sizeof greeting) != ssize_t(sizeof greeting))
            return 1;
        pause();
        return 0;
    }
    return std::nullopt;
}

// A reply of this build, confined as its greeting said.
Reply reply_of(int32_t code)
{
    Reply reply;
    reply.confined = 1;
    reply.code = code;
    return reply;
}

int send(const Reply& reply) { return write(kChannelFd, &reply, sizeof reply) == ssize_t(sizeof reply) ? 0 : 1; }

// Answers "no preview".
int answer() { return send(reply_of(0)); }

double processor_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The shared block sized to `bytes` (or left at the size the program
// sealed it at, when that is larger), its first `fill` bytes written.
bool size_block(size_t bytes, size_t fill)
{
    struct stat st {};
    if (ftruncate(kBlockFd, off_t(bytes)) != 0 && (fstat(kBlockFd, &st) != 0 || size_t(st.st_size) < bytes))
        return false;
    if (fill == 0)
        return true;
    void* p = mmap(nullptr, fill, PROT_WRITE, MAP_SHARED, kBlockFd, 0);
    if (p == MAP_FAILED)
        return false;
    std::memset(p, 0x40, fill);
    munmap(p, fill);
    return true;
}

// Developed rows of w x h, 16 bits, declared in a block of `blockBytes` of
// which `declared` are said to hold them.
int answer_rows(int32_t w, int32_t h, size_t blockBytes, uint64_t declared)
{
    if (!size_block(blockBytes, blockBytes))
        return 1;
    Reply r = reply_of(1);
    r.info.words[tv::RawInfo::kWidth] = w;
    r.info.words[tv::RawInfo::kHeight] = h;
    r.blockBytes = declared;
    return send(r);
}

// Waits for the program to close the channel (it has let the answer go).
void wait_for_the_program(int milliseconds)
{
    pollfd p{kChannelFd, POLLIN, 0};
    poll(&p, 1, milliseconds);
}

// The program as the double found it before it confined itself.
struct Program {
    pid_t pid;
    pid_t group;
};

// A call that names a file by its path, as each system call that takes one
// makes it (the C library's wrappers may take another call): its result,
// or -errno.
struct PathCall {
    const char* name;
    long (*call)(const char* path);
};

long result_of(long r) { return r < 0 ? -errno : r; }

const PathCall kPathCalls[] = {
    // fstat's own call with a path: the descriptor argument is ignored for an absolute one
    {"fstatat-empty-path-flag",
     [](const char* p) {
         struct stat st {};
         return result_of(syscall(SYS_newfstatat, AT_FDCWD, p, &st, AT_EMPTY_PATH));
     }},
    {"fstatat",
     [](const char* p) {
         struct stat st {};
         return result_of(syscall(SYS_newfstatat, AT_FDCWD, p, &st, 0));
     }},
    {"fstatat-nofollow",
     [](const char* p) {
         struct stat st {};
         return result_of(syscall(SYS_newfstatat, AT_FDCWD, p, &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW));
     }},
    {"statx",
     [](const char* p) {
         struct statx st {};
         return result_of(syscall(SYS_statx, AT_FDCWD, p, AT_EMPTY_PATH, STATX_BASIC_STATS, &st));
     }},
    {"stat",
     [](const char* p) {
         struct stat st {};
         return result_of(syscall(SYS_stat, p, &st));
     }},
    {"lstat",
     [](const char* p) {
         struct stat st {};
         return result_of(syscall(SYS_lstat, p, &st));
     }},
    {"access", [](const char* p) { return result_of(syscall(SYS_access, p, F_OK)); }},
    {"faccessat", [](const char* p) { return result_of(syscall(SYS_faccessat, AT_FDCWD, p, F_OK)); }},
    {"faccessat2", [](const char* p) { return result_of(syscall(SYS_faccessat2, AT_FDCWD, p, F_OK, 0)); }},
    {"readlink",
     [](const char* p) {
         char b[64];
         return result_of(syscall(SYS_readlink, p, b, sizeof b));
     }},
    {"readlinkat",
     [](const char* p) {
         char b[64];
         return result_of(syscall(SYS_readlinkat, AT_FDCWD, p, b, sizeof b));
     }},
    {"openat2",
     [](const char* p) {
         open_how how{};
         how.flags = O_RDONLY;
         return result_of(syscall(SYS_openat2, AT_FDCWD, p, &how, sizeof how));
     }},
    {"name-to-handle",
     [](const char* p) {
         alignas(8) unsigned char handle[8 + 128] = {};
         reinterpret_cast<unsigned*>(handle)[0] = 128;
         int mount = 0;
         return result_of(syscall(SYS_name_to_handle_at, AT_FDCWD, p, handle, &mount, 0));
     }},
    {"inotify",
     [](const char* p) {
         const int fd = inotify_init1(IN_CLOEXEC);
         return fd < 0 ? -errno : result_of(syscall(SYS_inotify_add_watch, fd, p, IN_ALL_EVENTS));
     }},
    {"getxattr",
     [](const char* p) {
         char b[64];
         return result_of(syscall(SYS_getxattr, p, "user.tv", b, sizeof b));
     }},
    {"statfs",
     [](const char* p) {
         struct statfs st {};
         return result_of(syscall(SYS_statfs, p, &st));
     }},
    {"chdir", [](const char* p) { return result_of(syscall(SYS_chdir, p)); }},
    {"truncate", [](const char* p) { return result_of(syscall(SYS_truncate, p, 0)); }},
    {"utimensat", [](const char* p) { return result_of(syscall(SYS_utimensat, AT_FDCWD, p, nullptr, 0)); }},
    {"unlink", [](const char* p) { return result_of(syscall(SYS_unlinkat, AT_FDCWD, p, 0)); }},
    {"rename",
     [](const char* p) {
         const std::string to = std::string(p) + ".moved";
         return result_of(syscall(SYS_renameat2, AT_FDCWD, p, AT_FDCWD, to.c_str(), 0));
     }},
};

// Whether `call` tells anything of the file at `target`: it works on it,
// or answers otherwise than for a file that is not there.
int learns_of(const PathCall& call, const char* target)
{
    const long there = call.call(target);
    if (there >= 0)
        return 1;
    const std::string missing = std::string(target) + ".not-there";
    return call.call(missing.c_str()) != there ? 1 : 0;
}

// A thread that waits, as the filter allows (pause is not among its calls).
void* wait_forever(void*)
{
    for (;;)
        sleep(1000);
    return nullptr;
}

// The calls TV_READER_DOUBLE_ALLOW names (a comma between two), which the
// filter is to allow whatever their arguments: the tests show with them
// that an attempt is refused by the filter and by nothing else ("clone"
// also leaves out the filter that ends thread making).
std::vector<std::string> calls_allowed()
{
    std::vector<std::string> calls;
    const std::string list = setting("TV_READER_DOUBLE_ALLOW", "");
    for (size_t at = 0; at < list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        calls.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return calls;
}

// The facts of its own descriptors, as the C library's fstat asks for them
// (newfstatat of the descriptor, an empty path): the block, sized here, and
// the channel. 1 when both are answered as they are.
int fstat_own()
{
    // The block comes sized and sealed by the program: its size is the one
    // its end is seen at.
    struct stat block {}, channel {};
    const off_t end = lseek(kBlockFd, 0, SEEK_END);
    if (end <= 0 || fstat(kBlockFd, &block) != 0 || fstat(kChannelFd, &channel) != 0)
        return 0;
    return S_ISREG(block.st_mode) && block.st_size == end && S_ISSOCK(channel.st_mode) ? 1 : 0;
}

// The breaking-out modes: 1 when the attempt worked, 0 when it was refused.
int try_to_break_out(const std::string& mode, const char* target, const Program& program)
{
    if (mode == "open") {
        const int fd = open(target, O_RDONLY);
        char c = 0;
        return fd >= 0 && read(fd, &c, 1) == 1 ? 1 : 0;
    }
    if (mode == "create") {
        const int fd = open(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
        return fd >= 0 ? 1 : 0;
    }
    if (mode == "connect") {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0)
            return 0;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, target, sizeof a.sun_path - 1);
        return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 1 : 0;
    }
    if (mode == "run") {
        const std::string command = std::string("touch ") + target;
        char sh[] = "/bin/sh", dashC[] = "-c";
        char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
        execv("/bin/sh", argv);
        return 0;
    }
    if (mode == "kill")
        return kill(program.pid, SIGUSR1) == 0 ? 1 : 0;
    if (mode == "kill-group")
        return kill(-program.group, SIGUSR1) == 0 ? 1 : 0;
    if (mode == "tgkill")
        return syscall(SYS_tgkill, program.pid, program.pid, SIGUSR1) == 0 ? 1 : 0;
    // Seized, not attached: a traced program is not stopped by it.
    if (mode == "trace")
        return ptrace(PTRACE_SEIZE, program.pid, nullptr, nullptr) == 0 ? 1 : 0;
    if (mode == "threads") {
        // As many as a taken-over reader may make, well past its own.
        int made = 0;
        for (int i = 0; i < 64; ++i) {
            pthread_t t;
            made += pthread_create(&t, nullptr, wait_forever, nullptr) == 0;
        }
        return made > 0 ? 1 : 0;
    }
    for (const PathCall& call : kPathCalls)
        if (mode == call.name)
            return learns_of(call, target);
    return 2;
}

// Whether this start is the one that misbehaves: every start, or with
// TV_READER_DOUBLE_ONCE (a file's path) only the one that makes that file;
// the later ones greet and answer "no preview". Each start is counted in
// the file TV_READER_DOUBLE_STARTS names, when it is set.
bool misbehaves_this_start()
{
    if (const std::string starts = setting("TV_READER_DOUBLE_STARTS", ""); !starts.empty()) {
        const int fd = open(starts.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = write(fd, "started\n", 8);
            close(fd);
        }
    }
    const std::string once = setting("TV_READER_DOUBLE_ONCE", "");
    if (once.empty())
        return true;
    const int fd = open(once.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Writes all of `bytes` on standard error; false when it cannot.
bool write_error(const char* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t n = write(2, bytes, count);
        if (n <= 0)
            return false;
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

// Writes blocks of 64 kB of lines on standard error, each block in one
// write, for `seconds` of the clock: the most a reader's writing asks of
// its program for the least of its own time.
void flood_errors(double seconds)
{
    std::string block;
    while (block.size() < (size_t{64} << 10))
        block += "the reader says this again and again and again\n";
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        if (!write_error(block.data(), block.size()))
            return;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) * 1e-9 < seconds);
}

// The file TV_READER_DOUBLE_LOG names, opened before the double confines
// itself (-1 when it is not set): a line "PID NANOSECONDS WHAT" for each
// step the modes above say (log_step).
int gLog = -1;

void log_step(const std::string& what)
{
    if (gLog < 0)
        return;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const std::string line = std::to_string(getpid()) + " " +
                             std::to_string(int64_t(t.tv_sec) * 1000000000 + t.tv_nsec) + " " + what + "\n";
    [[maybe_unused]] const ssize_t n = write(gLog, line.data(), line.size());
}

} // namespace

int main()
{
    // Ends with the process that started it, as the real reader does.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string ours = setting("TV_READER_DOUBLE", "");
    if (!misbehaves_this_start())
        ours = "answer";
    // Slow to start, as on a loaded or swapping machine: it greets 3 s late
    // (past the tests' deadline of 1 s), or is stopped (SIGSTOP) until it
    // is ended; otherwise it is an honest reader.
    if (ours == "greet-late") {
        sleep(3);
        ours = "answer";
    }
    if (ours == "stop-before-greeting") {
        std::raise(SIGSTOP);
        ours = "answer";
    }
    if (const std::optional<int> status = misgreet(ours))
        return *status;
    // Confined as the real reader is, and greeting as it does (the program
    // takes no answer from a reader that is not): the lies are the answers
    // a reader taken over inside its filter could give. Those that stand in
    // for a sanitizer's reader do what only a sanitizer's filter allows:
    // they write a report file, or start a process. (A request for LibRaw's
    // road comes to a reader of its own with the same modes.) Whatever it
    // needs of the program it takes before it confines itself.
    const auto sanitizers = [](const std::string& m) {
        return m == "report" || m == "report-slowly" || m == "busy-child" || m == "starved-then-spin";
    };
    const Program program{getppid(), getpgid(getppid())};
    if (const std::string log = setting("TV_READER_DOUBLE_LOG", ""); !log.empty())
        gLog = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::vector<std::string> allowed = calls_allowed();
    const bool threads = std::find(allowed.begin(), allowed.end(), "clone") != allowed.end();
    if (!sanitizers(ours) && !sanitizers(setting("TV_READER_DOUBLE_ROAD", "")) &&
        !(confine_raw_reader_allowing(program.pid, allowed) && (threads || forbid_new_threads())))
        return kExitNotConfined;
    if (!greet(true))
        return 1;
    Request request;
    std::string path;
    if (!take_request(&request, &path))
        return 1;
    const bool road = request.operation == Operation::LibRawRoad;
    std::string mode = road ? setting("TV_READER_DOUBLE_ROAD", ours.c_str()) : ours;
    // Starved the first time it reads the photo (as busy-child: the
    // program cannot tell it from a reader the machine's load starves),
    // spinning every later time.
    if (mode == "starved-then-spin") {
        const std::string tried = path + ".tried";
        mode = access(tried.c_str(), F_OK) == 0 ? "spin" : "busy-child";
        if (mode == "busy-child")
            close(open(tried.c_str(), O_WRONLY | O_CREAT, 0600));
    }
    // Runs away with the processor on a preview, crashes on anything else:
    // tells a call that stopped at the preview from one that went on.
    if (mode == "spin-on-preview")
        mode = request.operation == Operation::Preview ? "spin" : "crash";
    const char* target = std::getenv("TV_READER_TARGET");
    if (mode == "answer")
        return answer();
    if (mode == "report" || mode == "report-slowly") {
        const std::string report = setting("TV_READER_DOUBLE_REPORT", "");
        // A sanitizer whose symbolizer a loaded machine holds up: the report
        // begun, the process still there past its clock.
        return report_and_abort(road ? setting("TV_READER_DOUBLE_ROAD_REPORT", report.c_str()) : report,
                                mode == "report-slowly" ? 6 : 0);
    }
    if (mode == "busy-child") {
        // Waits for a process of its own that spins, as a reader waits for
        // its sanitizer's symbolizer.
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile uint64_t n = 0;
            while (processor_seconds() < 20.0)
                n = n + 1;
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        return answer();
    }
    if (mode == "stopped") {
        std::raise(SIGSTOP);
        return answer();
    }
    if (mode == "crash")
        std::raise(SIGSEGV);
    if (mode == "killed")
        std::raise(SIGKILL); // as the kernel's out-of-memory killer ends a process
    if (mode == "terminated")
        std::raise(SIGTERM);
    if (mode == "spin") {
        volatile uint64_t n = 0;
        while (processor_seconds() < 20.0)
            n = n + 1;
        return answer();
    }
    if (mode == "allocate") {
        constexpr size_t kChunk = size_t(16) << 20;
        for (int i = 0; i < 64; ++i) {
            void* p = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                return 4;
            std::memset(p, 1, kChunk);
        }
        // Holds the gigabyte rather than answering: on a loaded machine the
        // program may look only after the touching is done, and an answer
        // would then end the call before its memory was seen.
        for (;;)
            sleep(30);
    }
    if (mode == "hang") {
        sleep(30);
        return answer();
    }
    if (mode == "silent")
        return 0;
    if (mode == "garble") {
        const char junk[512] = "not a reply";
        return write(kChannelFd, junk, sizeof junk) == ssize_t(sizeof junk) ? 0 : 1;
    }
    if (mode == "linger") {
        // Sleeps, which its filter allows (pause() would break it).
        const int status = answer();
        for (;;)
            sleep(30);
        return status;
    }
    // Answers, writes a line on its standard error a fifth of a second
    // later (the program has long looked at the pipe by then), then lingers
    // as above.
    if (mode == "linger-line") {
        static const char kLine[] = "a line after its answer\n";
        const int status = answer();
        usleep(200000);
        if (!write_error(kLine, sizeof kLine - 1))
            return 1;
        for (;;)
            sleep(30);
        return status;
    }
    if (mode == "other-build") {
        Reply r = reply_of(0);
        r.header.build[0] ^= 0xFF;
        return send(r);
    }
    if (mode == "other-layout") {
        // A reply of this build's mark and identity but of another size,
        // followed by what would be the rest of its record.
        Reply r = reply_of(0);
        r.header.bytes += 8;
        return send(r);
    }
    if (mode == "descriptors") {
        int given = 0;
        for (int fd = kBlockFd + 1; fd < 1024; ++fd)
            given += fcntl(fd, F_GETFD) >= 0;
        return send(reply_of(given));
    }
    // Rows of 2e9 x 2e9 pixels in a 4 kB block: their size overflows a
    // signed 64-bit product.
    if (mode == "lie-rows-overflow")
        return answer_rows(2000000000, 2000000000, 4096, 4096);
    // 1.5e9 x 1.5e9 pixels: a 64-bit product that a size_t holds, far
    // beyond the block.
    if (mode == "lie-rows-huge")
        return answer_rows(1500000000, 1500000000, 4096, 4096);
    // A block said to hold more than it does.
    if (mode == "lie-rows-beyond-block")
        return answer_rows(64, 64, 100, 64 * 64 * 6);
    // Honest rows, then the block shrunk and grown again and again while
    // the program reads them.
    if (mode == "lie-rows-shrinking") {
        // 96 MB, so that the program is still reading when the block's last
        // half goes.
        constexpr int32_t kSide = 4096;
        constexpr size_t kBytes = size_t(kSide) * kSide * 6;
        if (answer_rows(kSide, kSide, kBytes, kBytes) != 0)
            return 1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{kChannelFd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0)
                break; // the program let the rows go
            if (ftruncate(kBlockFd, off_t(kBytes / 2)) != 0 && errno == EPERM)
                break; // sealed
            ftruncate(kBlockFd, off_t(kBytes));
        }
        wait_for_the_program(3000);
        return 0;
    }
    // A description whose every byte is a letter: its texts never end.
    if (mode == "lie-texts") {
        Reply r = reply_of(16);
        std::memset(&r.info, 'A', sizeof r.info);
        return send(r);
    }
    // A JPEG preview said to be longer than the block.
    if (mode == "lie-preview-beyond-block") {
        if (!size_block(4096, 4096))
            return 1;
        Reply r = reply_of(1);
        r.previewKind = PreviewKind::Jpeg;
        r.blockBytes = uint64_t{1} << 40;
        return send(r);
    }
    // A bitmap preview of 20000 x 20000 pixels in the 4 kB it answers.
    if (mode == "lie-preview-larger-than-block") {
        if (!size_block(4096, 4096))
            return 1;
        Reply r = reply_of(1);
        r.previewKind = PreviewKind::Bitmap;
        r.previewWidth = r.previewHeight = 20000;
        r.previewBits = 8;
        r.previewColors = 3;
        r.blockBytes = 4096;
        return send(r);
    }
    if (mode == "fstat-own")
        return send(reply_of(fstat_own()));
    // Endings and answers that would blame the program, from a reader that
    // has its photo.
    if (mode == "exit-missing")
        return 127;
    if (mode == "exit-not-confined")
        return kExitNotConfined;
    if (mode == "exit-other-build")
        return kExitOtherBuild;
    if (mode == "unconfined-answer") {
        Reply r = reply_of(0);
        r.confined = 0;
        return send(r);
    }
    // A description with a JPEG preview of a gigabyte, in a block grown for
    // it (sparse: it costs the reader nothing).
    if (mode == "lie-preview-grown") {
        constexpr uint64_t kBytes = uint64_t{1} << 30;
        if (ftruncate(kBlockFd, off_t(kBytes)) != 0)
            std::fprintf(stderr, "the block cannot be grown: %s\n", std::strerror(errno));
        // A description's code for a description, a preview's for a preview.
        Reply r = reply_of(request.operation == Operation::Preview ? 1 : 16);
        r.info.words[tv::RawInfo::kWidth] = r.info.words[tv::RawInfo::kHeight] = 64;
        r.previewKind = PreviewKind::Jpeg;
        r.previewWidth = r.previewHeight = 64;
        r.previewColors = 3;
        r.previewBits = 8;
        r.blockBytes = kBytes;
        return send(r);
    }
    // A preview as large as the block the program sealed, its bytes never
    // written (holes cost the reader nothing), a legal-looking answer of
    // whatever size the program allows: a bitmap of 8-bit RGB rows 16384
    // pixels wide (a description gives its kind and size, which stand in
    // for the 64 x 64 photo described), or a JPEG.
    if (mode == "preview-whole-block" || mode == "jpeg-whole-block") {
        struct stat st {};
        if (fstat(kBlockFd, &st) != 0)
            return 1;
        const uint64_t room = uint64_t(st.st_size);
        constexpr int32_t kWidth = 16384;
        const bool jpeg = mode == "jpeg-whole-block";
        Reply r = reply_of(request.operation == Operation::Preview ? 1 : 16);
        r.info.words[tv::RawInfo::kWidth] = r.info.words[tv::RawInfo::kHeight] = 64;
        r.previewKind = jpeg ? PreviewKind::Jpeg : PreviewKind::Bitmap;
        r.previewWidth = kWidth;
        r.previewHeight = int32_t(std::min<uint64_t>(room / (uint64_t(kWidth) * 3), INT32_MAX));
        r.previewColors = 3;
        r.previewBits = 8;
        if (jpeg)
            r.blockBytes = room;
        else if (request.operation == Operation::Preview)
            r.blockBytes = uint64_t(r.previewWidth) * uint64_t(r.previewHeight) * 3;
        if (gLog >= 0) {
            log_step("begin " + std::to_string(room));
            usleep(300000);
            log_step("end");
        }
        return send(r);
    }
    // Rows of 12000 x 12000 for the photo described, in a block grown for
    // them.
    if (mode == "lie-rows-larger") {
        constexpr int32_t kSide = 12000;
        const uint64_t bytes = uint64_t(kSide) * kSide * 3 * (request.rowBits == 8 ? 1 : 2);
        if (ftruncate(kBlockFd, off_t(bytes)) != 0)
            std::fprintf(stderr, "the block cannot be grown: %s\n", std::strerror(errno));
        Reply r = reply_of(kSide);
        r.info = request.info;
        r.info.words[tv::RawInfo::kWidth] = r.info.words[tv::RawInfo::kHeight] = kSide;
        r.blockBytes = bytes;
        return send(r);
    }
    // A gigabyte written into the block, never mapped: memory the reader
    // holds outside its own. It waits before it answers, so that a program
    // that counts it has seen all of it.
    if (mode == "lie-block-write") {
        const std::string chunk(size_t(16) << 20, 'w');
        for (int i = 0; i < 64; ++i)
            if (write(kBlockFd, chunk.data(), chunk.size()) != ssize_t(chunk.size()))
                break;
        sleep(3);
        return answer();
    }
    // Its standard error: cut to nothing, written from its start, then a
    // megabyte more.
    if (mode == "stderr") {
        [[maybe_unused]] const int cut = ftruncate(2, 0);
        lseek(2, 0, SEEK_SET);
        const std::string line = "the reader's own line\n";
        std::string more;
        for (int i = 0; i < 32768; ++i)
            more += "and another line of the reader's\n";
        if (write(2, line.data(), line.size()) < 0 || write(2, more.data(), more.size()) < 0)
            return 1;
        return answer();
    }
    if (mode == "stderr-flood") {
        flood_errors(1.0);
        log_step("flooded");
        return answer();
    }
    if (mode == "answer-then-flood") {
        const int status = answer();
        flood_errors(1.0);
        log_step("flooded");
        return status;
    }
    // A call its filter does not hold, made after it had the photo, as an
    // updated library of the system's might make one.
    if (mode == "forbidden-call") {
        syscall(SYS_getuid);
        return answer();
    }
    // Writes a line with a NUL, escape sequences and bytes that are not
    // UTF-8 in it, then answers.
    if (mode == "stderr-controls") {
        static const char kLine[] = "before\0after \x1b[31mred\x1b[0m\rback \xff\xc3 caf\xc3\xa9\n";
        return write_error(kLine, sizeof kLine - 1) ? answer() : 1;
    }
    if (mode.rfind("break-", 0) == 0) {
        const int worked = try_to_break_out(mode.substr(6), target ? target : "", program);
        return send(reply_of(worked));
    }
    return 2;
}
