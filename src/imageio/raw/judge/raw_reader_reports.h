// What a sanitizer's build (and a fuzzing build) does beside a RAW reader
// call (raw_reader.h), so that the program's own code in the reader stays
// where the sanitizers and the fuzzer see it. Internal to imageio, and
// part of the program in those builds alone: the client reaches it through
// client/reader_judging.h, twice a call: the policy the call is held to,
// taken as it starts (where readers write reports, how a reader is stopped
// at a limit, the clock a second try is held to), and one judgement once
// its reader has ended (raw_reader_judge_ended). Other builds get the
// plain policy there (no reports, no coverage, a stopped reader killed) and
// judge nothing. Its rules are tested in every build.
//
// Reports: the reader writes its sanitizer reports to a file of the
// program's (raw_reader_report_prefix), read when it has ended. A reader
// that ended with a report, died of a signal of its own, or was stopped at
// its processor time, its memory or hung is judged (raw_reader_judge): a
// report whose stack is the program's is its fault at once; any other
// failure is LibRaw's only when LibRaw's own road on the same file (plain
// LibRaw, none of the program's code: libraw_road_steps) fails the same way
// in a second reader, and then the photo is refused as with any failed
// call. Otherwise the fault is the program's own: the reports are printed
// and the calling process ends (abort), as the fault would have ended it in
// one process, so a test or a fuzz target fails on it. A plain build judges
// nothing: a reader that fails refuses its photo, whatever the cause.
//
// Coverage (fuzzing builds): the reader leaves its coverage counters in a
// block the client gives it, and the client adds them to libFuzzer's extra
// counters, so that the fuzzer is guided by the reader's code too.
#pragma once

#include "imageio/raw/client/raw_reader_ending.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tv {

// The reader's coverage counters a fuzzing build carries back: more than
// the reader program has (10,122 in the fuzzing build as it stands; the
// code that libFuzzer's counters leave out is in fuzz/coverage_ignore.txt).
inline constexpr size_t kRawReaderCoverageBytes = size_t(64) << 10;

// Where the reader writes its sanitizer reports (the sanitizer adds the
// process number); empty in a build without an address or undefined-
// behaviour sanitizer. The folder is made on the first call and removed
// when the program ends, however it ends (killed, or aborted with a
// finding, its exit handlers do not run).
std::string raw_reader_report_prefix();

// The variable of a reader's environment that names that prefix. The
// reader opens its report file (the prefix, a dot, its process number)
// itself, in the folder as it stands, and hands the sanitizer the open
// file (raw_reader_serve.cpp): given the prefix as its log_path, the
// sanitizer made the folder again at the reader's start, and a reader
// still starting as its program was killed (SIGKILL) left an empty folder
// once the folder's keeper had removed it (13 of 27 runs).
inline constexpr const char* kRawReaderReportsVariable = "TONALVISTA_RAW_READER_REPORTS";

// Whether this build's readers write sanitizer reports (an address or
// undefined-behaviour sanitizer): only then is a failed call judged.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRawReaderReports = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kRawReaderReports = true;
#else
inline constexpr bool kRawReaderReports = false;
#endif
#else
inline constexpr bool kRawReaderReports = false;
#endif

// Reads and removes the report of reader `pid`, if it wrote one.
std::string raw_reader_take_report(pid_t pid);

// Whether a sanitizer report points at LibRaw, so that LibRaw's own road
// must be asked (a report that does not is the program's fault at once).
// The first stack is judged (each leak's own stack in a leak report), from
// its first frame down:
//  - an undefined-behaviour report is the program's: LibRaw is not
//    instrumented;
//  - frames of the sanitizer's runtime and of the C and C++ libraries are
//    passed over: the fault is their caller's;
//  - so are frames of the libraries LibRaw calls (libjpeg, Little CMS,
//    zlib, OpenMP's runtime) and frames in no module (a call through a bad
//    pointer): a fault in libjpeg's code is whoever called libjpeg;
//  - a frame in LibRaw's library file points at LibRaw;
//  - any other frame is the program's, a LibRaw function compiled into the
//    program's code among them (an inline of LibRaw's header, FC());
//  - a report without any frame (a sanitizer's own failure) points at
//    LibRaw: its road says whether the failure is the file's.
bool sanitizer_report_blames_libraw(const std::string& report);

// How a sanitizer report failed, in terms that hold from one process to
// another (no address, no process number): the sanitizer and its kind of
// error, the access (READ, WRITE, or empty), and the place of each judged
// stack's first frame past the passed-over ones (its function, or its
// module and offset where it has no name).
struct SanitizerFailure {
    std::string kind;
    std::string access;
    std::vector<std::string> places;
    bool operator==(const SanitizerFailure&) const = default;
};
SanitizerFailure sanitizer_failure_of(const std::string& report);

// How a reader's call ended is the client's one enum (client/raw_reader_ending.h),
// of which the judge judges Answered, Signalled, OutOfTime, OutOfMemory,
// Hung, Starved, Reporting and NotJudged (the client's judged_end).

// Whether a reader that died of `signal` died of its own fault (a
// segmentation or bus fault, an arithmetic fault, an illegal instruction,
// an abort, a trap, a refused system call), not killed from outside. Every
// build's client needs it: it is defined with the endings
// (client/reader_endings.cpp).
bool raw_reader_fault_signal(int signal);

// A call whose reader was stopped by the clock while it waited for a
// processor (Starved: a loaded machine, or a campaign at nice 19 beside
// other work) says nothing of the file, so a judging build runs it once
// more, and holds that second try to the clock the reader had for itself
// (raw_reader_own_clock): past its processor time or memory it is judged
// as any call, hung it is found hung, and only the load's own waiting is
// not counted. At nice 19 on a machine whose every processor was busy, all
// of a campaign's calls were set aside as starved, and injected spins and
// runaways of the program's went unreported for 74 s and 67 s.
//
// The wall-clock seconds a second try may take (0: none, in a build that
// judges nothing, or when it would not be longer than the first, whose
// clock was clockSeconds): four times the first's; within the current
// input's time in a fuzz target (set_raw_reader_input_seconds), less what
// may follow it when it is not LibRaw's road (`road`): the question where a
// runaway is and the first try of LibRaw's road.
inline constexpr double kSecondTryClocks = 4.0;
double raw_reader_second_try_seconds(double clockSeconds, bool road);

// The clock a second try is held to: clockSeconds since the reader started,
// less the time its threads and the processes it started waited for a
// processor (/proc/PID/task/*/schedstat); clockSeconds where the kernel
// keeps no such count.
double raw_reader_own_clock(pid_t pid, double clockSeconds);

// Fuzz targets: the wall-clock seconds from now that the current input may
// take (within libFuzzer's time-out), which the second tries of its calls
// must leave room for; 0 for no such bound.
void set_raw_reader_input_seconds(double seconds);

// What a call that could not be judged prints (through the sanitizer's
// channel, which a fuzz target's log keeps: fuzz/campaign counts these):
// its reader, or LibRaw's road where it had to be asked, ended starved
// (after its second try) or killed from outside, and so says nothing of
// the file.
inline constexpr char kRawReaderNotJudged[] = "not judged";

// What a finding of the program's own fault is said with, after "RAW
// reader: FILE: ", before the process aborts: the line by which fuzz/smoke
// and fuzz/campaign tell a finding from the reports a call not judged
// prints beside its line (fuzz/targets.sh, TV_FUZZ_FINDING_LINE).
inline constexpr char kRawReaderFault[] = "a fault of the program's own code";

// How a reader that the client stops at a limit ends: writing a sanitizer
// report, whatever the limit (its sanitizer's handler symbolizes the
// stacks in a process of its own, which a loaded machine slows down); at
// its resident memory (`memory`); at its processor time (`processor`);
// else by the clock after `clockSeconds`, hung or starved as the
// scheduler says of its threads and of the processes it started
// (/proc/PID/task/*/schedstat and their states): hung when they ran and
// waited for a processor less than half of that time and each of them
// sleeps in a wait it can be woken from; starved (the machine's: it cannot
// tell) when one of them could run, waits for the machine (a disk, memory
// being reclaimed), is stopped or traced, or has ended. A reader stopped by
// the clock used less than a quarter of it on the processor (the clock
// runs out at four times the processor time), so a hung one slept most of
// it: in a fuzz target, whose photo is in memory, that is a thread that
// waits for something that never comes.
rawclient::Ending raw_reader_stop_kind(pid_t pid, bool memory, bool processor, double clockSeconds);

struct ReaderOutcome {
    rawclient::Ending end = rawclient::Ending::Answered;
    int signal = 0;          // Signalled: the signal
    std::string report;      // its sanitizer report, if any
    double seconds = 0.0;    // LibRaw's road: the processor time it used (by its stop, if stopped)
    uint64_t peakBytes = 0;  // LibRaw's road: its peak resident memory (its resident memory at its stop)
};

// The limits both roads ran under.
struct ReaderLimits {
    double seconds = 0.0;
    uint64_t residentBytes = 0;
};

enum class ReaderVerdict {
    NoFault,       // nothing to judge
    Ours,          // the program's fault, whatever LibRaw's road does
    AskLibRawRoad, // LibRaw's if its road fails the same way, else ours
};
ReaderVerdict first_verdict(const ReaderOutcome& ours);

// Whether LibRaw's own road failed the same way as the program's reader:
//  - a report: the same kind, access and places (sanitizer_failure_of),
//    every place of a leak report among the road's leaks;
//  - a signal without a report: the same signal;
//  - a stop at processor time or memory: the road ran out of the same, or
//    used at least half of it; a hung reader: the road was stopped by the
//    clock too, or used at least half of the processor time; for any of
//    these, a road that cannot tell (one that waited for a processor until
//    the clock stopped it, or was killed from outside: a loaded or shared
//    machine) excuses the runaway, and leaves a report as its stack points.
//    A slow file is
//    slow on both roads, and the program's road costs about what LibRaw's
//    does (the test data's CR2 developed: 0.9-1.1 s of processor time and
//    81 MB at the peak; LibRaw's road with the same options 0.75 s and
//    108 MB, with its defaults 1.05 s and 115 MB), so a road that took less
//    than half of what stopped the program's leaves the runaway to the
//    program.
bool libraw_road_fails_the_same(const ReaderOutcome& ours, const ReaderOutcome& road, const ReaderLimits& limits);

// The steps of LibRaw's own road (plain LibRaw, as its dcraw_emu example
// takes a file with default settings): open and identify, unpack the
// thumbnail, unpack the raw data, process, make the image.
enum LibRawRoadStep : uint32_t {
    kRoadOpen = 1,
    kRoadThumbnail = 2,
    kRoadUnpack = 4,
    kRoadProcess = 8,
    kRoadDevelopOptions = 16, // the development's own LibRaw options (set_development_params), not LibRaw's defaults
};
// The road for a fault: all of it (the thumbnail when the call read one,
// which a description and a preview do). The road for a stop: what the
// call itself runs of LibRaw (a description and a preview: open and
// thumbnail; a development: open, unpack, process), so that LibRaw's
// slowness in a step the call never took excuses nothing.
uint32_t libraw_road_steps(bool callReadsThumbnail, bool callDevelops, const ReaderOutcome& ours);

// Judges a call of a sanitizer's build (nothing in other builds): asks
// `road` (which runs LibRaw's road of the given steps in a second reader)
// when first_verdict says so; prints what it found; aborts the process
// when the fault is the program's.
void raw_reader_judge(const std::string& path, const ReaderOutcome& ours, const ReaderLimits& limits,
                      bool callReadsThumbnail, bool callDevelops,
                      const std::function<ReaderOutcome(uint32_t steps)>& road);

// A call as it ended, told the judge once its reader has ended.
struct EndedCall {
    std::string path;
    bool readsThumbnail = false; // a description or a preview (libraw_road_steps)
    bool develops = false;
    bool road = false;           // LibRaw's own road, run for another call's judgement
    bool secondTry = false;      // it was a starved call's second try
    pid_t pid = -1;
    int coverage = -1;           // its coverage block (taken and closed here)
    rawclient::Ending ending = rawclient::Ending::Answered; // as the client found it
    int status = 0;              // its reader's exit status
    rawclient::Ending judged = rawclient::Ending::Answered; // what of it is judged (judged_end)
    ReaderLimits limits;
    double clockSeconds = 0.0;   // the clock it had (raw_reader_second_try_seconds)
    double stopSeconds = 0.0;    // what it had used when stopped at a limit
    uint64_t stopResident = 0;
    double roadSeconds = 0.0;    // LibRaw's road: what it answered it used
    uint64_t roadPeakBytes = 0;
};

// Judges a call once its reader has ended: takes the coverage it carried
// back (not LibRaw's road's: no code of the program's to guide the fuzzer
// by); a starved call that may be tried again (raw_reader_second_try_seconds)
// is readied by `tryAgain` (given the second try's clock; false when it
// cannot be) and true returned; otherwise the call is judged
// (raw_reader_judge, running LibRaw's road through `road`), or, LibRaw's
// road itself, its outcome left in *roadOutcome. False.
bool raw_reader_judge_ended(const EndedCall& call, const std::function<bool(double seconds)>& tryAgain,
                            const std::function<ReaderOutcome(uint32_t steps)>& road, ReaderOutcome* roadOutcome);

// Stops a reader at its limit, as raw_reader_stop_kind found it: in a
// sanitizer's build, one writing a report is let finish it (5 s at most);
// a runaway, when `askWhere`, is first asked for a report of where its main
// thread is (printed with a finding; one starved by a loaded machine is
// not asked), within `reportSeconds` (at most 5 s); then it is killed.
void raw_reader_stop(pid_t pid, rawclient::Ending kind, bool askWhere, double reportSeconds);

// Fuzzing builds: a block for the reader's coverage counters (a descriptor;
// -1 in other builds), and the counters taken from it into libFuzzer's
// (closes the descriptor).
int raw_reader_coverage_block();
void raw_reader_take_coverage(int fd);

} // namespace tv
