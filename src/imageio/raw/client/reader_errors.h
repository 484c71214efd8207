// A RAW reader's standard error, as the program reads it (raw_reader.h): a
// pipe of the reader's own, whose lines reach the program's standard error
// marked as the reader's ("tonalvista-raw-reader[PID]: ..."), up to a bound
// a reader (what LibRaw says of a damaged file takes a few hundred bytes);
// the rest is read and dropped, so that a reader never waits on a full pipe.
//
// What a reader writes is the reader's word, and the photo may have taken it
// over: its lines are passed on with every control byte, NUL and byte that
// is not UTF-8 made visible (a NUL once cut a line short, and escape
// sequences reached the user's terminal). And it costs the program no more
// than the reader: each look reads at most one buffer (a reader that writes
// without end once had a call, or the thread that lets answered readers end
// and every call waiting on it, read for as long as it wrote).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tv::rawclient {

class ReaderErrors {
public:
    // The most one drain() reads.
    static constexpr size_t kBufferBytes = size_t{16} << 10;
    // The most passed on of one reader's lines, and the longest line (a
    // longer one is passed on in pieces).
    static constexpr size_t kPassedBytes = size_t{16} << 10;
    static constexpr size_t kLineBytes = 1024;

    ReaderErrors() = default;
    // Takes `fd`, the pipe's end the program reads (made non-blocking here);
    // lines go to `out`.
    explicit ReaderErrors(int fd, std::FILE* out = stderr);
    ~ReaderErrors();
    ReaderErrors(ReaderErrors&& other) noexcept;
    ReaderErrors& operator=(ReaderErrors&& other) noexcept;
    ReaderErrors(const ReaderErrors&) = delete;
    ReaderErrors& operator=(const ReaderErrors&) = delete;

    // The pipe (-1 once the reader has closed its end, or none was given).
    int fd() const { return fd_; }
    void set_reader(pid_t pid) { pid_ = pid; }

    // Reads what has come, one buffer at the most, and passes on the whole
    // lines in it; lets the pipe go once the reader has closed its end. True
    // when it read a whole buffer: more may be waiting.
    bool drain();

    // The reader has ended: what is left (the pipe's capacity at the most,
    // unless a process the reader started still writes there), an
    // unfinished last line too; the pipe let go.
    void finish();

    // The number of the system call the reader's filter named as it ended
    // it (kFilteredCallLine, raw_reader_records.h), or -1: the reader's word,
    // for the program's log.
    int filtered_call() const { return filteredCall_; }

private:
    void take(const char* bytes, size_t count);
    void pass();
    void close_pipe();

    int fd_ = -1;
    std::FILE* out_ = stderr;
    pid_t pid_ = -1;
    std::string line_;
    size_t passed_ = 0;
    int filteredCall_ = -1;
};

// A line of a reader's as the program passes it on: each control byte (NUL,
// escape, carriage return, delete, a C1 control written in UTF-8) and each
// byte that does not begin a whole UTF-8 character as \xNN, and a backslash
// as \\, so that what is shown can be told from what was written.
std::string visible_reader_line(std::string_view line);

} // namespace tv::rawclient
