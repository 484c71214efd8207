// How a call ended (Ending, raw_reader_ending.h), as the caller's code and
// the log's text say it, and as a reader's end tells it.
#include "imageio/raw/client/raw_reader_client.h"

#include <initializer_list>

#include <signal.h>
#include <sys/wait.h>

namespace tv {

bool raw_reader_fault_signal(int signal)
{
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        if (signal == fault)
            return true;
    return false;
}

namespace rawclient {

const char* ending_text(Ending e)
{
    switch (e) {
    case Ending::Answered: return "answered";
    case Ending::Failed: return "failed";
    case Ending::Filtered: return "was stopped by its system-call filter while reading the file";
    case Ending::OutOfTime: return "was stopped at its time limit";
    case Ending::OutOfMemory: return "was stopped at its memory limit";
    case Ending::Stopped: return "was stopped by a signal from outside";
    case Ending::Missing: return "is missing or cannot be run";
    case Ending::NoResources: return "could not be started: the system is short of resources";
    case Ending::NotConfined: return "could not confine itself";
    case Ending::OtherBuild: return "is of another build";
    case Ending::NotReader: return "is not a RAW reader of this build: it did not greet as one";
    case Ending::Hung: return "was stopped at its time limit";
    case Ending::Starved: return "was stopped at its time limit";
    case Ending::Reporting: return "failed";
    case Ending::Signalled: return "failed";
    case Ending::NotJudged: return "was stopped by a signal from outside";
    case Ending::Busy: return "did not start in time, tried again: the machine is busy";
    }
    return "";
}

int ending_code(Ending e)
{
    switch (e) {
    case Ending::Answered: break;
    case Ending::Failed: return kRawReaderFailed;
    case Ending::Filtered: return kRawReaderFiltered;
    case Ending::OutOfTime: return kRawReaderOutOfTime;
    case Ending::OutOfMemory: return kRawReaderOutOfMemory;
    case Ending::Stopped: return kRawReaderStopped;
    case Ending::Missing: return kRawReaderMissing;
    case Ending::NoResources: return kRawReaderNoResources;
    case Ending::NotConfined: return kRawReaderNotConfined;
    case Ending::OtherBuild: return kRawReaderOtherBuild;
    case Ending::NotReader: return kRawReaderNotReader;
    case Ending::Hung: return kRawReaderOutOfTime;
    case Ending::Starved: return kRawReaderOutOfTime;
    case Ending::Reporting: return kRawReaderFailed;
    case Ending::Signalled: return kRawReaderFailed;
    case Ending::NotJudged: return kRawReaderStopped;
    case Ending::Busy: return kRawReaderBusy;
    }
    return kRawReaderFailed;
}

// The end the judge judges (judge/raw_reader_reports.h) of a call that
// ended as `ending`, its reader's exit status `status`.
Ending judged_end(Ending ending, int status)
{
    const Ending byItsEnd = !WIFSIGNALED(status)                         ? Ending::Answered
                            : raw_reader_fault_signal(WTERMSIG(status)) ? Ending::Signalled
                                                                        : Ending::NotJudged;
    switch (ending) {
    case Ending::Answered: return byItsEnd;
    case Ending::Failed: return byItsEnd;
    case Ending::Filtered: return byItsEnd;
    case Ending::OutOfTime: return ending;
    case Ending::OutOfMemory: return ending;
    case Ending::Stopped: return Ending::NotJudged;
    case Ending::Missing: return Ending::NotJudged;
    case Ending::NoResources: return Ending::NotJudged;
    case Ending::NotConfined: return Ending::NotJudged;
    case Ending::OtherBuild: return Ending::NotJudged;
    case Ending::NotReader: return Ending::NotJudged;
    case Ending::Busy: return Ending::NotJudged;
    case Ending::Hung: return ending;
    case Ending::Starved: return ending;
    case Ending::Reporting: return byItsEnd;
    case Ending::Signalled: return ending;
    case Ending::NotJudged: return ending;
    }
    return Ending::NotJudged;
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
// that ended it when the program did not send it; its filter's (a file
// that took it over, or a library updated under it that makes a call the
// filter does not hold: CI met 344 such endings when one call was left out,
// each of them a photo called damaged); any other end is a failed reading of
// the photo, whatever status the reader chose (a reader the photo has taken
// over may choose any).
Ending unanswered_ending(int status)
{
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        return Ending::Filtered;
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

} // namespace rawclient

} // namespace tv
