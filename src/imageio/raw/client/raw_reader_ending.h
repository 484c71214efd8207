// How a call of the RAW reader ended: one enum for the client, its callers
// and the judge (judge/raw_reader_reports.h, built into sanitizer and fuzz
// builds alone, which includes this and never the other way). Each use maps
// it in one function, all three in reader_endings.cpp: the caller's code
// (ending_code), the log's text (ending_text) and the end the judge judges
// (judged_end). Adding an ending is one enumerator here and one line in
// each of the three.
#pragma once

#include <cstdint>

namespace tv::rawclient {

enum class Ending : int32_t {
    Answered,    // an answer (to the judge: or an end of its own without one)
    Failed,      // died of a fault (SIGSEGV, SIGBUS, SIGABRT...), ended without an answer, or answered nonsense
    Filtered,    // ended by its system-call filter (SIGSYS) after it was handed the photo
    OutOfTime,   // stopped by the program at its processor time
    OutOfMemory, // stopped by the program at its memory limit, or its allocation failed against it
    Stopped,     // killed by a signal the program did not send (the kernel's out-of-memory killer, a user)
    // Before the reader was handed the photo only: the program's own.
    Missing,     // the reader program is not there, or cannot be run
    NoResources, // the system would not give what starting it takes (descriptors, memory, processes)
    NotConfined, // the reader could not confine itself (raw_reader_confine.h)
    OtherBuild,  // the reader greeted as one of another build
    NotReader,   // the reader program does not greet as a RAW reader
    Busy,        // no reader greeted in time (the moment's: nothing is kept against the program file)
    // Stopped by the program's clock (out of time to its caller), as the
    // scheduling times of its threads tell (raw_reader_stop_kind):
    Hung,        // having neither run nor waited for a processor most of that time
    Starved,     // having waited for a processor (a loaded machine)
    // What a judging build tells apart beside the above (judged_end):
    Reporting,   // reached a limit while its sanitizer wrote a report: judged as if it had ended so
    Signalled,   // died of a signal that was not ours
    NotJudged,   // killed from outside (or after its answer, not having ended in time), or not started
};

const char* ending_text(Ending e);
int ending_code(Ending e);
// The end the judge judges of a call that ended as `ending`, its reader's
// exit status `status`: a stop at a limit as the client stopped it; an
// answer, a failure and a reporting stop as the reader's end says (a
// signal of its own fault Signalled, any other NotJudged, an exit
// Answered); a reader killed from outside, or never started, NotJudged.
Ending judged_end(Ending ending, int status);

} // namespace tv::rawclient
