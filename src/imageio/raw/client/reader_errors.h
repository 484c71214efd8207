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
// than the reader: the pipe is looked at once a kPause at the most, each
// look reads at most one buffer, and once the bound is passed on a look
// drops what has come in the kernel, unread, but for its last line. A
// reader that keeps its pipe full then waits for the program, not the other
// way round. A reader writing 64 kB blocks without end for 40 s costs the
// program 1.6 s of processor against its own 2.6 s, most of it the watch
// every reader has (read whole as it came, it cost 13.2 s against 6.4 s).
#pragma once

#include <chrono>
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
    // The time between two looks. A reader that writes a line at a time
    // (LibRaw warning of a damaged file) woke the program for each line;
    // its pipe (64 kB, a reader may make it 1 MB) holds far more than an
    // honest reader writes in this time, and the call's watch wakes as
    // often for its memory and time anyway.
    static constexpr std::chrono::milliseconds kPause{10};
    // The pipe's size (ReaderErrors(fd)).
    static constexpr size_t kPipeBytes = size_t{1} << 20;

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

    // Whether a look is due at `now` (one a kPause at the most), and the
    // descriptor a caller polls: the pipe when a look is due, else -1; the
    // milliseconds a caller that would wait `most` may wait before the next.
    bool due(std::chrono::steady_clock::time_point now) const { return fd_ >= 0 && now >= nextLook_; }
    int polled(std::chrono::steady_clock::time_point now) const { return due(now) ? fd_ : -1; }
    int wait_ms(std::chrono::steady_clock::time_point now, int most) const;

    // A look, at `now`: while less than the bound has been passed on, what
    // drain() reads; past it, what has come dropped unread but for its last
    // kLineBytes, which are read as drain() reads them (so that the line
    // kFilteredCallLine, a reader's last, is still seen). The next look is
    // due a kPause later.
    void look(std::chrono::steady_clock::time_point now);

    // Reads what has come, one buffer (or `most` bytes) at the most, and
    // passes on the whole lines in it; lets the pipe go once the reader has
    // closed its end. True when it read all it might: more may be waiting.
    bool drain(size_t most = kBufferBytes);

    // The reader has ended: what is left (the pipe's capacity at the most,
    // unless a process the reader started still writes there; past the
    // bound dropped as a look drops it), an unfinished last line too; the
    // pipe let go.
    void finish();

    // The number of the system call the reader's filter named as it ended
    // it (kFilteredCallLine, raw_reader_records.h), or -1: the reader's word,
    // for the program's log.
    int filtered_call() const { return filteredCall_; }

private:
    void take(const char* bytes, size_t count);
    void pass();
    void close_pipe();
    bool drop();

    int fd_ = -1;
    std::FILE* out_ = stderr;
    pid_t pid_ = -1;
    std::string line_;
    size_t passed_ = 0;
    int filteredCall_ = -1;
    std::chrono::steady_clock::time_point nextLook_{};
    // /dev/null, opened at the first drop (-1 before, or when it cannot be:
    // then what has come is read as before the bound).
    int null_ = -1;
    // Bytes were dropped since the last whole line: what comes next up to a
    // new line is the end of a line no one saw begin.
    bool cut_ = false;
};

// A line of a reader's as the program passes it on: each control byte (NUL,
// escape, carriage return, delete, a C1 control written in UTF-8) and each
// byte that does not begin a whole UTF-8 character as \xNN, and a backslash
// as \\, so that what is shown can be told from what was written.
std::string visible_reader_line(std::string_view line);

} // namespace tv::rawclient
