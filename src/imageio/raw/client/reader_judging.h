// What a judging build (TV_SANITIZE or TV_BUILD_FUZZ) does beside a call,
// as the client reaches it: the judge (judge/raw_reader_reports.h) is built
// into those builds alone. Without it, these do what a plain build does: the
// readers write no reports and carry back no coverage, a reader stopped at
// a limit is killed, a starved call is not tried again and nothing is
// judged.
#pragma once

#include "imageio/raw/judge/raw_reader_reports.h"

#include <cstdint>
#include <functional>
#include <string>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace tv::rawclient::judging {

#ifdef TV_RAW_READER_JUDGE
inline std::string report_prefix() { return raw_reader_report_prefix(); }
inline std::string take_report(pid_t pid) { return raw_reader_take_report(pid); }
inline ReaderEnd stop_kind(pid_t pid, bool memory, bool processor, double clockSeconds)
{
    return raw_reader_stop_kind(pid, memory, processor, clockSeconds);
}
inline void stop(pid_t pid, ReaderEnd kind, bool askWhere, double reportSeconds)
{
    raw_reader_stop(pid, kind, askWhere, reportSeconds);
}
inline double own_clock(pid_t pid, double clockSeconds) { return raw_reader_own_clock(pid, clockSeconds); }
inline double second_try_seconds(double clockSeconds, bool road)
{
    return raw_reader_second_try_seconds(clockSeconds, road);
}
inline int coverage_block() { return raw_reader_coverage_block(); }
inline void take_coverage(int fd) { raw_reader_take_coverage(fd); }
inline void judge(const std::string& path, const ReaderOutcome& ours, const ReaderLimits& limits,
                  bool callReadsThumbnail, bool callDevelops, const std::function<ReaderOutcome(uint32_t steps)>& road)
{
    raw_reader_judge(path, ours, limits, callReadsThumbnail, callDevelops, road);
}
#else
inline std::string report_prefix() { return std::string(); }
inline std::string take_report(pid_t) { return std::string(); }
inline ReaderEnd stop_kind(pid_t, bool memory, bool processor, double)
{
    return memory ? ReaderEnd::OutOfMemory : processor ? ReaderEnd::OutOfTime : ReaderEnd::Starved;
}
inline void stop(pid_t pid, ReaderEnd, bool, double) { kill(pid, SIGKILL); }
inline double own_clock(pid_t, double clockSeconds) { return clockSeconds; }
inline double second_try_seconds(double, bool) { return 0.0; }
inline int coverage_block() { return -1; }
inline void take_coverage(int fd)
{
    if (fd >= 0)
        ::close(fd);
}
inline void judge(const std::string&, const ReaderOutcome&, const ReaderLimits&, bool, bool,
                  const std::function<ReaderOutcome(uint32_t steps)>&)
{
}
#endif

} // namespace tv::rawclient::judging
