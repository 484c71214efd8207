#include "imageio/raw/judge/raw_reader_reports.h"

#include "imageio/raw/wire/raw_reader_records.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tv {

namespace {

// Frames of the sanitizer's runtime and of the C and C++ libraries: the
// fault is in whoever called them.
bool runtime_frame(const std::string& line)
{
    static const char* const kRuntime[] = {
        "__asan",        "__ubsan",        "__sanitizer",   "__interceptor", "__lsan",       "__interception",
        "libasan.so",    "libubsan.so",    "libclang_rt.",  "compiler-rt/",  "sanitizer_common", "libc.so",
        "libm.so",       "libstdc++.so",   "libgcc_s.so",   "ld-linux",      " in malloc",   " in calloc",
        " in realloc",   " in free",       " in operator new", " in operator delete", " in memcpy",
        " in memmove",   " in memset",     " in strlen",    " in __libc_",   " in _start",    "sysdeps/",
    };
    for (const char* r : kRuntime)
        if (line.find(r) != std::string::npos)
            return true;
    return false;
}

// Frames of the libraries LibRaw calls, and frames in no module (a call
// through a bad pointer): the fault is their caller's. The program's reader
// calls none of these libraries itself, but where it would, its frame
// below them makes the fault its own.
bool passing_frame(const std::string& line)
{
    static const char* const kPassing[] = {
        "/libjpeg.so", "/liblcms2.so", "/libz.so", "/libgomp.so", "/libjasper.so", "<unknown module>",
    };
    for (const char* r : kPassing)
        if (line.find(r) != std::string::npos)
            return true;
    return false;
}

// A frame in LibRaw's library file. Not a function of LibRaw's by its name:
// LibRaw's header defines functions (FC(), the colour of a site) that are
// compiled into the program's code, whose faults are the program's.
bool libraw_frame(const std::string& line)
{
    return line.find("/libraw_r.so") != std::string::npos || line.find("/libraw.so") != std::string::npos;
}

// "    #3 0x... in ..." : a frame line.
bool frame_line(const std::string& line, int* number)
{
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos || line[i] != '#')
        return false;
    char* end = nullptr;
    const long n = std::strtol(line.c_str() + i + 1, &end, 10);
    if (end == line.c_str() + i + 1)
        return false;
    *number = int(n);
    return true;
}

// Starts the folder's keeper: a shell of a session of its own that waits
// for the end of a pipe whose writing end this process holds (and its forks
// with it: a death test's child, a test's forked call), then removes the
// folder. Exit handlers do not run in a process killed (SIGKILL), one that
// aborts with a finding (a fuzz target, a death test) or one that ends with
// _exit: each left its folder, 68 of them after one CI run. The writing
// end is closed when a program is started (a reader), so a reader that
// outlives the program keeps nothing. A reader still starting as the
// program ends may open its report file while the folder is being removed
// (1 folder of 27 kills kept such files): the keeper tries again, for as
// long as such a reader lives (it ends with its program: PR_SET_PDEATHSIG).
void keep_until_the_end(const std::string& folder)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own: a signal to the program's process group (a
    // terminal's, or a test runner's at its time-out) does not end it first.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string sh = "sh", dashC = "-c", path = folder;
    std::string script = "read -r _; for t in 1 2 3 4 5 6 7 8 9 10; do "
                         "rm -rf -- \"$0\" 2>/dev/null; [ -e \"$0\" ] || exit 0; sleep 0.2; done";
    char* argv[] = {sh.data(), dashC.data(), script.data(), path.data(), nullptr};
    std::string searchPath = "PATH=/usr/bin:/bin";
    char* environment[] = {searchPath.data(), nullptr};
    pid_t keeper = -1;
    const int spawned = posix_spawn(&keeper, "/bin/sh", &actions, &attributes, argv, environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[0]);
    if (spawned != 0)
        ::close(ends[1]); // only the exit handler removes it then
    // Otherwise the writing end stays open until this process ends.
}

std::string& report_folder()
{
    static std::string folder = [] {
        if (!kRawReaderReports)
            return std::string();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tonalvista-raw-reports-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return std::string();
        keep_until_the_end(pattern);
        // Emptied as reports are read; removed as the program exits, and by
        // its keeper however it ends.
        static std::string removeAtExit = pattern;
        std::atexit([] { ::rmdir(removeAtExit.c_str()); });
        return pattern;
    }();
    return folder;
}

} // namespace

namespace {

// The first frame of each judged stack past the passed-over ones (the
// first stack; each leak's own in a leak report), in order; a stack whose
// frames are all passed over gives none.
std::vector<std::string> judged_frames(const std::string& report)
{
    std::vector<std::string> frames;
    std::istringstream in(report);
    std::string line;
    const bool leaks = report.find("LeakSanitizer: detected memory leaks") != std::string::npos;
    bool judging = true; // inside a stack whose first frames are still being looked at
    bool seen = false;   // a stack has begun
    int last = -1;
    while (std::getline(in, line)) {
        int n = 0;
        if (!frame_line(line, &n)) {
            last = -1;
            continue;
        }
        if (n == 0 || n <= last) {
            // A new stack: only the first counts, or every leak's own.
            if (seen && !leaks)
                break;
            judging = true;
        }
        seen = true;
        last = n;
        if (!judging || runtime_frame(line) || passing_frame(line))
            continue;
        judging = false;
        frames.push_back(line);
    }
    return frames;
}

// A frame's place: its function without arguments' addresses, or, for a
// frame without a name, its module's file name and offset (the same in
// every process: the address is not, with the library placed anywhere).
std::string frame_place(const std::string& line)
{
    std::string rest = line;
    if (const size_t b = rest.find(" (BuildId:"); b != std::string::npos)
        rest.erase(b);
    const size_t in = rest.find(" in ");
    if (in == std::string::npos) {
        // "#1 0x7f1  (/usr/lib/x86_64-linux-gnu/libraw_r.so.20+0x2a000)"
        const size_t open = rest.rfind('('), slash = rest.rfind('/');
        const size_t from = slash != std::string::npos && slash > open ? slash + 1 : open + 1;
        std::string module = open == std::string::npos ? rest : rest.substr(from);
        if (!module.empty() && module.back() == ')')
            module.pop_back();
        return module;
    }
    std::string function = rest.substr(in + 4);
    // The module " (/path+0x...)" or the source " /path/file.cpp:12:3" after it.
    if (const size_t module = function.rfind(" (");
        module != std::string::npos && function.find("+0x", module) != std::string::npos)
        function.erase(module);
    else if (const size_t source = function.rfind(' ');
             source != std::string::npos && function.find(':', source) != std::string::npos)
        function.erase(source);
    return function;
}

// "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x60 at pc ..."
// gives "AddressSanitizer: heap-use-after-free": the words up to the first
// address, number, bracket or "on".
std::string failure_kind(const std::string& report)
{
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("Sanitizer");
        if (at == std::string::npos ||
            (line.find("ERROR:") == std::string::npos && line.find("fatal error") == std::string::npos))
            continue;
        const size_t from = line.rfind(' ', at) == std::string::npos ? line.rfind('=', at) : line.rfind(' ', at);
        std::istringstream words(line.substr(from == std::string::npos ? 0 : from + 1));
        std::string word, kind;
        while (words >> word) {
            if (word == "on" || word[0] == '(' || std::isdigit(static_cast<unsigned char>(word[0])))
                break;
            kind += kind.empty() ? word : " " + word;
        }
        return kind;
    }
    return std::string();
}

std::string failure_access(const std::string& report)
{
    for (const char* access : {"READ", "WRITE", "UNKNOWN"})
        if (report.find(std::string(access) + " of size") != std::string::npos ||
            report.find(std::string("caused by a ") + access + " memory access") != std::string::npos)
            return access;
    return std::string();
}

} // namespace

bool sanitizer_report_blames_libraw(const std::string& report)
{
    // LibRaw is not instrumented: every undefined-behaviour report is ours,
    // with a stack or without one.
    if (report.find("runtime error:") != std::string::npos)
        return false;
    // Every stack LibRaw's, or none at all (a sanitizer's own failure, such
    // as a leak check that could not stop the reader's threads).
    for (const std::string& frame : judged_frames(report))
        if (!libraw_frame(frame))
            return false;
    return true;
}

SanitizerFailure sanitizer_failure_of(const std::string& report)
{
    SanitizerFailure f;
    f.kind = failure_kind(report);
    f.access = failure_access(report);
    for (const std::string& frame : judged_frames(report))
        f.places.push_back(frame_place(frame));
    return f;
}

namespace {

// Stopped for running away: its report, if any, only says where it was.
bool ran_away(const ReaderOutcome& o)
{
    return o.end == rawclient::Ending::OutOfTime || o.end == rawclient::Ending::OutOfMemory || o.end == rawclient::Ending::Hung;
}

} // namespace

ReaderVerdict first_verdict(const ReaderOutcome& ours)
{
    if (ran_away(ours))
        return ReaderVerdict::AskLibRawRoad;
    if (ours.end != rawclient::Ending::Answered && ours.end != rawclient::Ending::Signalled)
        return ReaderVerdict::NoFault;
    if (!ours.report.empty())
        return sanitizer_report_blames_libraw(ours.report) ? ReaderVerdict::AskLibRawRoad : ReaderVerdict::Ours;
    return ours.end == rawclient::Ending::Signalled ? ReaderVerdict::AskLibRawRoad : ReaderVerdict::NoFault;
}

bool libraw_road_fails_the_same(const ReaderOutcome& ours, const ReaderOutcome& road, const ReaderLimits& limits)
{
    // A road that waited for a processor until the clock stopped it, or was
    // killed from outside, cannot tell: the program's fault is not called
    // for the machine's load (a report then stands as its stack points).
    if (road.end == rawclient::Ending::Starved || road.end == rawclient::Ending::NotJudged)
        return ran_away(ours) || sanitizer_report_blames_libraw(ours.report);
    switch (ours.end) {
    case rawclient::Ending::OutOfTime:
        return road.end == rawclient::Ending::OutOfTime || road.seconds >= 0.5 * limits.seconds;
    case rawclient::Ending::OutOfMemory:
        return road.end == rawclient::Ending::OutOfMemory || double(road.peakBytes) >= 0.5 * double(limits.residentBytes);
    case rawclient::Ending::Hung:
        return road.end == rawclient::Ending::Hung || road.end == rawclient::Ending::OutOfTime || road.seconds >= 0.5 * limits.seconds;
    default: break;
    }
    if (ours.report.empty())
        return ours.end == rawclient::Ending::Signalled && road.end == rawclient::Ending::Signalled && road.report.empty() &&
               road.signal == ours.signal;
    if (road.report.empty())
        return false;
    const SanitizerFailure a = sanitizer_failure_of(ours.report), b = sanitizer_failure_of(road.report);
    if (a.kind.empty() || a.kind != b.kind || a.access != b.access)
        return false;
    if (a.kind.find("LeakSanitizer: detected memory leaks") == std::string::npos)
        return a.places == b.places;
    for (const std::string& place : a.places)
        if (std::find(b.places.begin(), b.places.end(), place) == b.places.end())
            return false;
    return true;
}

uint32_t libraw_road_steps(bool callReadsThumbnail, bool callDevelops, const ReaderOutcome& ours)
{
    const bool stop = ran_away(ours);
    uint32_t steps = kRoadOpen;
    if (callReadsThumbnail)
        steps |= kRoadThumbnail;
    if (callDevelops || !stop)
        steps |= kRoadUnpack | kRoadProcess;
    if (callDevelops)
        steps |= kRoadDevelopOptions;
    return steps;
}

namespace {

// A finding is printed through the sanitizer's own channel: a fuzz
// target's standard error is closed (libFuzzer's -close_fd_mask), while
// its reports still come through.
extern "C" void __sanitizer_report_error_summary(const char* text) __attribute__((weak));

void say(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (__sanitizer_report_error_summary)
            __sanitizer_report_error_summary(line.c_str());
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    }
}

std::string outcome_text(const ReaderOutcome& o)
{
    std::string text;
    switch (o.end) {
    case rawclient::Ending::Answered: text = "answered"; break;
    case rawclient::Ending::Signalled: text = "died of signal " + std::to_string(o.signal); break;
    case rawclient::Ending::OutOfTime: text = "was stopped at its processor time"; break;
    case rawclient::Ending::OutOfMemory: text = "was stopped at its memory"; break;
    case rawclient::Ending::Hung: text = "was stopped by the clock, hung (neither running nor waiting for a processor)"; break;
    case rawclient::Ending::Starved: text = "was stopped by the clock, waiting for a processor"; break;
    case rawclient::Ending::Reporting: text = "was stopped by the clock while it wrote a sanitizer report"; break;
    default: // NotJudged: the judge judges no other end (judged_end)
        text = "was killed from outside (or after its answer, not having ended in time), or not started";
        break;
    }
    if (o.seconds > 0.0 || o.peakBytes > 0) {
        char usage[96];
        std::snprintf(usage, sizeof usage, " (%.2f processor seconds, %.0f MB at its peak)", o.seconds,
                      double(o.peakBytes) / 1e6);
        text += usage;
    }
    if (!o.report.empty())
        text += (ran_away(o) ? ", where:\n" : ":\n") + o.report;
    return text;
}

// A reader whose end says nothing of the file: starved by the machine's
// load (on its second try too), or killed from outside.
bool cannot_tell(const ReaderOutcome& o)
{
    return o.end == rawclient::Ending::Starved || o.end == rawclient::Ending::NotJudged;
}

} // namespace

void raw_reader_judge(const std::string& path, const ReaderOutcome& ours, const ReaderLimits& limits,
                      bool callReadsThumbnail, bool callDevelops,
                      const std::function<ReaderOutcome(uint32_t steps)>& road)
{
    if (!kRawReaderReports)
        return;
    static std::mutex printing;
    const ReaderVerdict first = first_verdict(ours);
    if (first == ReaderVerdict::NoFault) {
        if (!cannot_tell(ours))
            return;
        const std::lock_guard<std::mutex> lock(printing);
        say("RAW reader: " + path + ": " + kRawReaderNotJudged + ": its reader " + outcome_text(ours));
        return;
    }
    if (first == ReaderVerdict::AskLibRawRoad) {
        const ReaderOutcome libraws = road(libraw_road_steps(callReadsThumbnail, callDevelops, ours));
        if (libraw_road_fails_the_same(ours, libraws, limits)) {
            if (cannot_tell(libraws)) {
                const std::lock_guard<std::mutex> lock(printing);
                say("RAW reader: " + path + ": " + kRawReaderNotJudged + ": its reader " + outcome_text(ours) +
                    "\nLibRaw's own road on the same file " + outcome_text(libraws));
                return;
            }
            // On standard error only, which a fuzz target closes: the
            // report it holds is not a finding.
            const std::lock_guard<std::mutex> lock(printing);
            std::fprintf(stderr,
                         "RAW reader: %s: LibRaw's own fault (its own road fails the same way), the photo is "
                         "refused; the reader %s\n",
                         path.c_str(), outcome_text(ours).c_str());
            return;
        }
        const std::lock_guard<std::mutex> lock(printing);
        say("RAW reader: " + path + ": " + kRawReaderFault + ": its reader " + outcome_text(ours) +
            "\nLibRaw's own road on the same file " + outcome_text(libraws));
    } else {
        const std::lock_guard<std::mutex> lock(printing);
        say("RAW reader: " + path + ": " + kRawReaderFault + ", by a sanitizer report about it:\n" + ours.report);
    }
    std::fflush(stderr);
    std::abort();
}

bool raw_reader_judge_ended(const EndedCall& call, const std::function<bool(double seconds)>& tryAgain,
                            const std::function<ReaderOutcome(uint32_t steps)>& road, ReaderOutcome* roadOutcome)
{
    if (call.road) {
        if (call.coverage >= 0)
            ::close(call.coverage);
    } else {
        raw_reader_take_coverage(call.coverage);
    }
    // A starved call says nothing of the file: it is tried once more, if it
    // may be.
    if (call.ending == rawclient::Ending::Starved && !call.secondTry) {
        const double seconds = raw_reader_second_try_seconds(call.clockSeconds, call.road);
        if (seconds > 0.0 && tryAgain(seconds)) {
            raw_reader_take_report(call.pid); // none is written by a starved reader; none is left behind
            return true;
        }
    }
    std::string report = raw_reader_take_report(call.pid);
    if (!kRawReaderReports)
        return false;
    ReaderOutcome o;
    o.report = std::move(report);
    o.end = call.judged;
    const bool stopped = call.ending == rawclient::Ending::OutOfTime || call.ending == rawclient::Ending::OutOfMemory ||
                         call.ending == rawclient::Ending::Hung || call.ending == rawclient::Ending::Starved;
    o.signal = WIFSIGNALED(call.status) ? WTERMSIG(call.status) : 0;
    // LibRaw's road that answered ran its steps to their end, even when it
    // was killed as it ended (its exit held up on a loaded machine): it
    // tells that they did not fail.
    if (call.road && call.ending == rawclient::Ending::Answered && o.end == rawclient::Ending::NotJudged)
        o.end = rawclient::Ending::Answered;
    if (call.road) {
        o.seconds = stopped ? call.stopSeconds : call.roadSeconds;
        o.peakBytes = stopped ? call.stopResident : call.roadPeakBytes;
        *roadOutcome = std::move(o);
        return false;
    }
    raw_reader_judge(call.path, o, call.limits, call.readsThumbnail, call.develops, road);
    return false;
}

std::string raw_reader_report_prefix()
{
    const std::string& folder = report_folder();
    return folder.empty() ? std::string() : folder + "/reader";
}

std::string raw_reader_take_report(pid_t pid)
{
    if (!kRawReaderReports)
        return std::string();
    const std::string prefix = raw_reader_report_prefix();
    if (prefix.empty())
        return std::string();
    const std::string file = prefix + "." + std::to_string(pid);
    std::ifstream in(file);
    if (!in)
        return std::string();
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    std::remove(file.c_str());
    return text.str();
}

namespace {

// Whether reader `pid` has begun a sanitizer report: it is in the
// sanitizer's handler (symbolizing its stacks, in a process of the
// sanitizer's own), not in its own code.
bool reporting(pid_t pid)
{
    const std::string prefix = raw_reader_report_prefix();
    struct stat st {};
    return !prefix.empty() && ::stat((prefix + "." + std::to_string(pid)).c_str(), &st) == 0 && st.st_size > 0;
}

// How the threads of process `pid` and of the processes it started (a
// sanitizer's symbolizer, its leak checker's tracer) stand with the
// scheduler: the seconds they ran and those they waited for a processor
// (schedstat: nanoseconds, running then waiting), and whether each of them
// sleeps in a wait it can be woken from (state S), as a thread waiting for
// something that never comes does. Any other state is the machine's, or
// the process's end, never a hang: runnable (R: waiting for a processor or
// on one), in a wait it cannot be woken from (D: a page read from a loaded
// disk, memory being reclaimed), stopped or traced (T, t: from outside, or
// by its leak checker), or ended (Z, X).
struct Scheduling {
    double running = 0.0;
    double waiting = 0.0;
    bool counted = false;   // the kernel keeps the counts
    bool onlyAsleep = true; // every thread in state S
};

void add_scheduling(pid_t pid, Scheduling* s, int depth = 0)
{
    std::error_code ec;
    bool any = false;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        any = true;
        std::ifstream in(it->path() / "schedstat");
        unsigned long long ran = 0, waited = 0;
        if (in >> ran >> waited) {
            s->running += double(ran) * 1e-9;
            s->waiting += double(waited) * 1e-9;
            s->counted = true;
        }
        // "TID (name) S ...": the state follows the name's last bracket.
        std::ifstream stat(it->path() / "stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S')
            s->onlyAsleep = false;
        std::ifstream children(it->path() / "children");
        for (pid_t child = 0; depth < 4 && children >> child;)
            add_scheduling(child, s, depth + 1);
    }
    if (!any)
        s->onlyAsleep = false; // it has gone
}

// Fuzzing: when the judging of the current input must be over (steady
// clock nanoseconds; 0 for no such bound).
std::atomic<int64_t> gInputDeadline{0};

int64_t steady_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

rawclient::Ending raw_reader_stop_kind(pid_t pid, bool memory, bool processor, double clockSeconds)
{
    if (kRawReaderReports && reporting(pid))
        return rawclient::Ending::Reporting;
    if (memory)
        return rawclient::Ending::OutOfMemory;
    if (processor)
        return rawclient::Ending::OutOfTime;
    if (!kRawReaderReports)
        return rawclient::Ending::Starved;
    Scheduling s;
    add_scheduling(pid, &s);
    return s.counted && s.onlyAsleep && s.running + s.waiting < 0.5 * clockSeconds ? rawclient::Ending::Hung
                                                                                   : rawclient::Ending::Starved;
}

double raw_reader_own_clock(pid_t pid, double clockSeconds)
{
    Scheduling s;
    if (kRawReaderReports)
        add_scheduling(pid, &s);
    return s.counted ? std::max(0.0, clockSeconds - s.waiting) : clockSeconds;
}

void set_raw_reader_input_seconds(double seconds)
{
    gInputDeadline.store(seconds > 0.0 ? steady_nanoseconds() + int64_t(seconds * 1e9) : 0, std::memory_order_relaxed);
}

double raw_reader_second_try_seconds(double clockSeconds, bool road)
{
    if (!kRawReaderReports || clockSeconds <= 0.0)
        return 0.0;
    double seconds = kSecondTryClocks * clockSeconds;
    if (const int64_t deadline = gInputDeadline.load(std::memory_order_relaxed); deadline != 0) {
        // What may follow a call of the program's that runs away on its
        // second try: the question where it is (at most its processor
        // time, a quarter of its clock) and the first try of LibRaw's road.
        seconds = double(deadline - steady_nanoseconds()) * 1e-9 - (road ? 0.0 : 1.25 * clockSeconds);
    }
    return seconds >= clockSeconds ? seconds : 0.0;
}

void raw_reader_stop(pid_t pid, rawclient::Ending kind, bool askWhere, double reportSeconds)
{
    // A report under way is waited for (5 s: the symbolizer of a loaded
    // machine); a runaway is asked where it is, for the finding's report.
    const bool wait = kRawReaderReports && (kind == rawclient::Ending::Reporting || (askWhere && kind != rawclient::Ending::Starved));
    if (wait) {
        if (kind != rawclient::Ending::Reporting)
            syscall(SYS_tgkill, pid, pid, SIGSEGV);
        const double seconds = kind == rawclient::Ending::Reporting ? 5.0 : std::clamp(reportSeconds, 0.0, 5.0);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
        while (std::chrono::steady_clock::now() < until) {
            siginfo_t info{};
            if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    kill(pid, SIGKILL);
}

#ifdef TV_RAW_READER_COVERAGE
namespace {
// The reader's counters, as libFuzzer's extra counters of this process: the
// reader's code is mapped the same way in every reader of this build, so a
// counter means one place of its code on every run.
constexpr size_t kReaderCounters = kRawReaderCoverageBytes;
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t gReaderCounters[kReaderCounters];
} // namespace

int raw_reader_coverage_block()
{
    const int fd = memfd_create("tonalvista-raw-coverage", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, off_t(kReaderCounters)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void raw_reader_take_coverage(int fd)
{
    if (fd < 0)
        return;
    void* p = mmap(nullptr, kReaderCounters, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
        const auto* counters = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < kReaderCounters; ++i)
            if (counters[i] > gReaderCounters[i])
                gReaderCounters[i] = counters[i];
        munmap(p, kReaderCounters);
    }
    ::close(fd);
}
#else
int raw_reader_coverage_block() { return -1; }
void raw_reader_take_coverage(int fd)
{
    if (fd >= 0)
        ::close(fd);
}
#endif

} // namespace tv
