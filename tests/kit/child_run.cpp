/*
 * Forks, makes the call in the child and sends the ChildRun back to the parent as raw bytes
 * through a pipe. Limits and the cleared memory peak come before the call, since both must cover
 * it. The parent reads first and reaps the child afterwards.
 */
#include "kit/child_run.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tvkit {

namespace {

// A line of /proc/self/status in MB ("VmHWM:"); 0 when unknown.
double status_mb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
    return 0;
}

} // namespace

ChildRun run_in_child(const std::function<int()>& call, unsigned limitSeconds, double headroomMb)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(limitSeconds);
        if (headroomMb > 0) {
            // The cap counts from what the fork already holds: 100 MB in use and 50 of headroom
            // give 150 MB.
            const auto cap = static_cast<rlim_t>((status_mb("VmData:") + headroomMb) * 1024 * 1024);
            const rlimit data{cap, cap};
            ::setrlimit(RLIMIT_DATA, &data);
        }
        { std::ofstream("/proc/self/clear_refs") << "5"; } // the peak starts from here
        const double before = status_mb("VmHWM:");
        ChildRun r;
        r.code = call();
        r.addedMb = status_mb("VmHWM:") - before;
        rusage readers{};
        if (::getrusage(RUSAGE_CHILDREN, &readers) == 0)
            r.readersMb = static_cast<double>(readers.ru_maxrss) / 1024.0;
        const bool written = ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        // _Exit skips the exit handlers and stream buffers copied from the test process.
        std::_Exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    ChildRun r;
    // A child killed early closes the pipe, so the read comes up short and the defaults stand.
    if (child < 0 || ::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        r = {};
    ::close(fds[0]);
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return r;
}

} // namespace tvkit
