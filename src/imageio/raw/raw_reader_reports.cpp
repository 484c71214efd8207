#include "imageio/raw/raw_reader_reports.h"

#include "imageio/raw/raw_reader_records.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tv {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReports = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool kReports = true;
#else
constexpr bool kReports = false;
#endif
#else
constexpr bool kReports = false;
#endif

// Frames of the sanitizer's runtime and of the C and C++ libraries: the
// fault is in whoever called them.
bool runtime_frame(const std::string& line)
{
    static const char* const kRuntime[] = {
        "__asan",        "__ubsan",        "__sanitizer",   "__interceptor", "__lsan",       "__interception",
        "libasan.so",    "libubsan.so",    "libclang_rt.",  "compiler-rt/",  "sanitizer_common", "libc.so",
        "libm.so",       "libstdc++.so",   "libgcc_s.so",   "ld-linux",      " in malloc",   " in calloc",
        " in realloc",   " in free",       " in operator new", " in operator delete", " in memcpy",
        " in memmove",   " in memset",     " in strlen",    " in __libc_",   " in _start",
    };
    for (const char* r : kRuntime)
        if (line.find(r) != std::string::npos)
            return true;
    return false;
}

// LibRaw's module (the library file, not a source of ours whose name holds
// "libraw") or one of its functions.
bool libraw_frame(const std::string& line)
{
    return line.find("/libraw_r.so") != std::string::npos || line.find("/libraw.so") != std::string::npos ||
           line.find(" in LibRaw::") != std::string::npos || line.find(" in LibRaw_") != std::string::npos;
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

std::string& report_folder()
{
    static std::string folder = [] {
        if (!kReports)
            return std::string();
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tonalvista-raw-reports-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return std::string();
        // Emptied as reports are read; removed when the program ends.
        static std::string removeAtExit = pattern;
        std::atexit([] { ::rmdir(removeAtExit.c_str()); });
        return pattern;
    }();
    return folder;
}

} // namespace

bool sanitizer_report_blames_libraw(const std::string& report)
{
    // LibRaw is not instrumented: every undefined-behaviour report is ours,
    // with a stack or without one.
    if (report.find("runtime error:") != std::string::npos)
        return false;
    std::istringstream in(report);
    std::string line;
    const bool leaks = report.find("LeakSanitizer") != std::string::npos;
    bool judging = true; // inside a stack whose first frames are still being looked at
    bool any = false;
    int last = -1;
    while (std::getline(in, line)) {
        int n = 0;
        if (!frame_line(line, &n)) {
            last = -1;
            continue;
        }
        if (n == 0 || n <= last) {
            // A new stack: only the first counts, or every leak's own.
            if (any && !leaks)
                break;
            judging = true;
        }
        last = n;
        if (!judging || runtime_frame(line))
            continue;
        judging = false;
        any = true;
        if (!libraw_frame(line))
            return false;
    }
    // Every stack LibRaw's, or none at all (a sanitizer's own failure, such
    // as a leak check that could not stop the reader's threads).
    return true;
}

std::string raw_reader_report_prefix()
{
    const std::string& folder = report_folder();
    return folder.empty() ? std::string() : folder + "/reader";
}

void raw_reader_collect_report(pid_t pid, const std::string& path)
{
    if (!kReports)
        return;
    const std::string prefix = raw_reader_report_prefix();
    if (prefix.empty())
        return;
    const std::string file = prefix + "." + std::to_string(pid);
    std::ifstream in(file);
    if (!in)
        return;
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    std::remove(file.c_str());
    const std::string report = text.str();
    if (report.empty())
        return;
    static std::mutex printing;
    const std::lock_guard<std::mutex> lock(printing);
    if (sanitizer_report_blames_libraw(report)) {
        std::fprintf(stderr, "RAW reader: %s: LibRaw's own fault, the photo is refused:\n%s\n", path.c_str(),
                     report.c_str());
        return;
    }
    std::fprintf(stderr, "RAW reader: %s: a sanitizer report about the program's own code:\n%s\n", path.c_str(),
                 report.c_str());
    std::fflush(stderr);
    std::abort();
}

void raw_reader_stop(pid_t pid, bool forProcessorTime)
{
    if (kReports && forProcessorTime) {
        // The reader's main thread says where it is; its report tells whose
        // code ran out of time.
        syscall(SYS_tgkill, pid, pid, SIGSEGV);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
