// What a judging build (TV_SANITIZE or TV_BUILD_FUZZ) does beside a call,
// as the client reaches it: the judge (judge/raw_reader_reports.h) is built
// into those builds alone. A call reaches it twice: as it starts, for the
// policy it holds its reader to while it runs (policy()); once its reader
// has ended, for one judgement (judge_ended()). A plain build gets the plain
// policy, with no judge linked: the readers write no reports and carry back
// no coverage, a reader stopped at a limit is killed, and after the call a
// starved call is not tried again and nothing is judged.
#pragma once

#include "imageio/raw/client/raw_reader_ending.h"
#include "imageio/raw/judge/raw_reader_reports.h"

#include <cstdint>
#include <functional>
#include <string>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace tv::rawclient::judging {

// What a call needs of the judge while it runs, taken once as it starts.
struct Policy {
    // Where its readers write their sanitizer reports (raw_reader_report_prefix);
    // empty where they write none, and then a reader that answered is left to
    // the keeper to end.
    std::string reportPrefix;
    int (*coverageBlock)();  // a block for a reader's coverage counters; -1 for none
    // How a reader stopped at a limit ends (raw_reader_stop_kind), and its stop (raw_reader_stop).
    Ending (*stopKind)(pid_t pid, bool memory, bool processor, double clockSeconds);
    void (*stop)(pid_t pid, Ending kind, bool askWhere, double reportSeconds);
    // The clock a second try is held to (raw_reader_own_clock).
    double (*ownClock)(pid_t pid, double clockSeconds);
    bool operator==(const Policy&) const = default;
};

#ifdef TV_RAW_READER_JUDGE
inline Policy policy()
{
    return Policy{raw_reader_report_prefix(), raw_reader_coverage_block, raw_reader_stop_kind, raw_reader_stop,
                  raw_reader_own_clock};
}
inline bool judge_ended(const EndedCall& call, const std::function<bool(double seconds)>& tryAgain,
                        const std::function<ReaderOutcome(uint32_t steps)>& road, ReaderOutcome* roadOutcome)
{
    return raw_reader_judge_ended(call, tryAgain, road, roadOutcome);
}
#else
inline int plain_coverage_block() { return -1; }
inline Ending plain_stop_kind(pid_t, bool memory, bool processor, double)
{
    return memory ? Ending::OutOfMemory : processor ? Ending::OutOfTime : Ending::Starved;
}
inline void plain_stop(pid_t pid, Ending, bool, double) { kill(pid, SIGKILL); }
inline double plain_own_clock(pid_t, double clockSeconds) { return clockSeconds; }
inline Policy policy()
{
    return Policy{std::string(), plain_coverage_block, plain_stop_kind, plain_stop, plain_own_clock};
}
inline bool judge_ended(const EndedCall& call, const std::function<bool(double seconds)>&,
                        const std::function<ReaderOutcome(uint32_t steps)>&, ReaderOutcome*)
{
    if (call.coverage >= 0)
        ::close(call.coverage);
    return false;
}
#endif

} // namespace tv::rawclient::judging
