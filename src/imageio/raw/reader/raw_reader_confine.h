// What the RAW reader may do once it has started: read the one photo the
// program handed it, answer through its socket and its shared block, and run
// LibRaw's threads. Nothing else.
//
// LibRaw 0.20 is a memory-unsafe parser with known heap overflows; a file
// that takes control of it inside the reader would otherwise have every
// right of the user: read, change or delete the user's files, open network
// connections, start programs. So before the reader takes a request (and so
// before it reads a byte of any file) it confines itself for good:
//  - no new privileges (a program it started could gain none; it can start
//    none anyway);
//  - the kernel's out-of-memory killer is to take the reader first, should
//    the machine run short while it works;
//  - a system-call filter (seccomp, through libseccomp) that allows reading,
//    writing and mapping what it already has open, memory, threads made with
//    the flags of a thread (never a process), waiting, and signals to itself
//    only. Opening a file fails with EACCES (libraries that look for a
//    file of their own go on without it), and so does asking for the facts
//    of any file by its name (fstat's call is answered for the descriptor
//    alone, in a handler of SIGSYS that the reader keeps); any call outside
//    the list is never made: the same handler names it on the reader's
//    standard error (kFilteredCallLine, raw_reader_records.h) and the
//    reader ends with SIGSYS, which the program tells as an ending of its
//    own (the file took the reader over, or a library updated under it
//    makes a call the list does not hold).
// Once it has its request, and before it reads a byte of the photo, the
// reader makes the threads its call runs on (raw_reader_threads.h) and then
// may make no more: a file that took LibRaw over could otherwise start
// threads until the user's limit of processes, and the user could start no
// program for as long as the reader ran (380 of them, measured).
//
// Sanitizer builds need more for their reports, and only they get it: the
// report file is written (raw_reader_reports.h), the symbolizer reads the
// program's files and, with clang's runtime, is started as a program of its
// own, and LeakSanitizer stops the reader's threads with a task of its own
// (clone without CLONE_THREAD) that traces them (ptrace). There the filter
// allows every call but those that make or reach a network socket and a
// signal to the program that started the reader; the bound on threads
// holds there too.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace tv::rawreader {

// Confines the calling process as above; `parent` is the program that
// started it. Threads started afterwards inherit it; threads already running
// do not, so it is called while the reader has only one. False (with a line
// on stderr) when the filter could not be put in place: the reader must then
// not take the request.
bool confine_raw_reader(pid_t parent);

// As confine_raw_reader, with each call of `allowed` (named as the kernel
// names it, "kill", "ptrace") allowed whatever its arguments, in place of
// its rules. For the tests only, which show with it that an attempt to
// break out fails because the filter refuses its call, and would be seen
// if the filter let it through; the reader never takes it.
bool confine_raw_reader_allowing(pid_t parent, const std::vector<std::string>& allowed);

// Ends thread making for the calling process, for every thread it runs: a
// new thread then ends it with SIGSYS (sanitizer builds too; their
// runtimes' own tasks are processes, not threads). False (with a line on
// stderr) when the filter could not be put in place.
bool forbid_new_threads();

// Whether the calling process is inside a system-call filter.
bool raw_reader_confined();

} // namespace tv::rawreader
