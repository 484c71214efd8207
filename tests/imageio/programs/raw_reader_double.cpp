// A RAW reader that misbehaves as the tests ask, started in the real reader's
// place through TONALVISTA_RAW_HELPER. The mode is the environment variable
// TV_READER_DOUBLE: it dies of a signal (a fault's, or a termination's as
// from outside), spins the processor, touches a gigabyte of memory, sleeps
// without the processor, ends without a word, answers garbage, answers at
// once and then does not end, answers "no preview" at once, waits for a
// process of its own that spins, or writes the sanitizer report that
// TV_READER_DOUBLE_REPORT holds where a sanitizer's reader writes its
// reports (log_path of ASAN_OPTIONS) and aborts as such a reader does (at
// once, or 6 s later, as a held-up symbolizer makes it). Those that run away
// answer "no preview" if they are let run to their end, so that a call whose
// reader is not stopped answers otherwise than one that is. A request for
// LibRaw's own road (a sanitizer's build judging a failed call) takes its
// mode from TV_READER_DOUBLE_ROAD and its report from
// TV_READER_DOUBLE_ROAD_REPORT when they are set. Built without sanitizers
// (and without the engine), so that a signal ends it as it would end a
// plain build's reader.
#include "imageio/raw/raw_reader_records.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tv::rawreader::kChannelFd;

// Waits for the request (a double started ahead, as readers are, does
// nothing before its call), without reading its path.
bool take_request(tv::rawreader::Request* request)
{
    return read(kChannelFd, request, sizeof *request) == ssize_t(sizeof *request);
}

// The environment variable `name`, or `fallback` when it is not set.
std::string setting(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v ? v : (fallback ? fallback : "");
}

// Writes the report to <log_path>.<pid> as the sanitizer's runtime does,
// and aborts, `seconds` later.
int report_and_abort(const std::string& report, unsigned seconds)
{
    const std::string options = setting("ASAN_OPTIONS", "");
    const size_t at = options.find("log_path=");
    if (at != std::string::npos) {
        const size_t end = options.find(':', at);
        const std::string prefix = options.substr(at + 9, end == std::string::npos ? end : end - at - 9);
        if (FILE* f = std::fopen((prefix + "." + std::to_string(getpid())).c_str(), "w")) {
            std::fputs(report.c_str(), f);
            std::fclose(f);
        }
    }
    sleep(seconds);
    std::abort();
}

// Answers "no preview".
int answer()
{
    tv::rawreader::Reply reply;
    reply.code = 0;
    return write(kChannelFd, &reply, sizeof reply) == ssize_t(sizeof reply) ? 0 : 1;
}

double processor_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

} // namespace

int main()
{
    // Ends with the process that started it, as the real reader does.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    tv::rawreader::Request request;
    if (!take_request(&request))
        return 1;
    const bool road = request.operation == tv::rawreader::Operation::LibRawRoad;
    const std::string ours = setting("TV_READER_DOUBLE", "");
    const std::string mode = road ? setting("TV_READER_DOUBLE_ROAD", ours.c_str()) : ours;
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
    if (mode == "crash")
        std::raise(SIGSEGV);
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
        return answer();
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
        const int status = answer();
        for (;;)
            pause();
        return status;
    }
    return 2;
}
