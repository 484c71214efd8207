// What a sanitizer's build (and a fuzzing build) does beside a RAW reader
// call (raw_reader.h), so that the program's own code in the reader stays
// where the sanitizers and the fuzzer see it. Internal to imageio; in a
// plain build every function here does nothing.
//
// Reports: the reader writes its sanitizer reports to a file of the
// program's (raw_reader_report_prefix), read when it has ended. A report
// whose first frame of the program's or LibRaw's (past the sanitizer's own
// frames and the C and C++ libraries) is LibRaw's is LibRaw's fault: it is
// printed, and the call fails as any other. A report about the program's own
// code is printed and ends the calling process (abort), as the report would
// have in one process: a test or a fuzz target fails on it.
//
// Coverage (fuzzing builds): the reader leaves its coverage counters in a
// block the client gives it, and the client adds them to libFuzzer's extra
// counters, so that the fuzzer is guided by the reader's code too.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace tv {

// The reader's coverage counters a fuzzing build carries back: more than
// the reader program has (10,122 in the fuzzing build as it stands; the
// code that libFuzzer's counters leave out is in fuzz/coverage_ignore.txt).
inline constexpr size_t kRawReaderCoverageBytes = size_t(64) << 10;

// Where the reader writes its sanitizer reports (the sanitizer adds the
// process number); empty in a build without an address or undefined-
// behaviour sanitizer.
std::string raw_reader_report_prefix();

// Reads, prints and removes the report of reader `pid` (a call for `path`),
// if it wrote one; aborts the process when it blames the program's code.
void raw_reader_collect_report(pid_t pid, const std::string& path);

// Whether a sanitizer report is not the program's to answer for: the first
// frame of its first stack (each leak's own stack in a leak report) past the
// sanitizer's, the C library's and the C++ library's frames lies in LibRaw,
// or it has no such frame (a sanitizer's own failure). An undefined-
// behaviour report is always the program's: LibRaw is not instrumented.
bool sanitizer_report_blames_libraw(const std::string& report);

// Stops a reader at its limit: in a sanitizer's build, a stop for
// processor time first asks the reader's main thread for a report of where
// it is (the report says whose code ran away; a stop by the clock says
// nothing of the sort, as a loaded machine brings it about); otherwise, and
// when that does not end it within 5 s, it is killed.
void raw_reader_stop(pid_t pid, bool forProcessorTime);

// Fuzzing builds: a block for the reader's coverage counters (a descriptor;
// -1 in other builds), and the counters taken from it into libFuzzer's
// (closes the descriptor).
int raw_reader_coverage_block();
void raw_reader_take_coverage(int fd);

} // namespace tv
