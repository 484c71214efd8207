// The program's side of a RAW reader call (raw_reader.h), shared by its
// rooms: the held program file and spawning (reader_program.cpp), the
// endings (reader_endings.cpp), the pool of waiting readers
// (reader_keeper.h), one call (raw_reader_call.cpp) and the operations
// (raw_reader_operations.cpp). Internal to imageio.
#pragma once

#include "imageio/raw/client/reader_errors.h"
#include "imageio/raw/raw_reader.h"
#include "imageio/raw/client/raw_reader_ending.h"
#include "imageio/raw/client/raw_reader_room.h"
#include "imageio/raw/client/reader_judging.h"
#include "imageio/raw/wire/raw_reader_records.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace tv::rawclient {

inline constexpr const char* kProgramName = "tonalvista-raw-reader";

// How often a waiting call looks at its reader's memory and time. The reader
// can fault in about 1 GB a second on one processor here; at 10 ms it is
// stopped within some tens of megabytes of its limit, and a look (two small
// reads of /proc) costs microseconds.
inline constexpr int kWatchMilliseconds = 10;

// The tests' limits (set_raw_reader_limits) and the count of readers their
// filter ended (raw_reader_filter_endings).
extern std::atomic<double> gSeconds;
extern std::atomic<uint64_t> gResident;
extern std::atomic<uint64_t> gFilterEndings;

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A reader program as the process holds it: the file the path named when it
// was first named, open for good. Readers are started from that open file
// (/proc/<pid>/fd/<n>), not from the path: a package upgrade that replaces
// the file (dpkg writes the new one beside it and renames it over the old)
// leaves the program starting the reader it came with, of its own build.
// Starting the path instead, every RAW photo failed after an upgrade as
// "of another version" until the program was started again.
//
// Started from /proc/<pid>/fd/<n> of the program itself, through
// posix_spawn: execveat(fd, "", AT_EMPTY_PATH) would need a fork of our own
// (posix_spawn takes a path), and the reader's own /proc/self/fd/<n> is
// closed among the descriptors it must not have before the path is read.
// The program's own descriptor stays open while the reader starts (the
// spawning thread waits for the exec), and a script (the tests' stand-ins)
// is read by its interpreter through the same path.
struct Program {
    std::string path;   // as named
    int fd = -1;        // held open (O_PATH, close-on-exec) for the life of the process; -1: cannot be opened
    dev_t device = 0;   // the file held
    ino_t inode = 0;
    bool itself = false; // the running program's own file
    bool operator==(const Program&) const = default;
};

// What a reader is started with: the program and its whole environment (the
// program's, and in a sanitizer's build the folder its reports go to,
// raw_reader_reports.h), and the judging policy (reader_judging.h), taken by
// the calling thread as the call starts. A reader started ahead serves only
// a call that would start the same.
struct Start {
    Program program;
    std::vector<std::string> environment;
    judging::Policy judging;
    bool operator==(const Start&) const = default;
};

Start start_of_call();

Ending start_failure(int error);
Ending unanswered_ending(int status);
Ending ungreeted_ending(int status);

// A reader's standard error: a pipe of its own (reader_errors.h). It once
// had the program's, and could truncate, seek and write it: a log the
// program appended to was left with the one line a reader wrote.

// A started reader, waiting for its one request.
struct Reader {
    pid_t pid = -1;
    Descriptor exited;  // its pidfd: readable once it has ended (-1 where the kernel has none)
    Descriptor channel; // our end of its socket
    Descriptor block;
    Descriptor coverage;
    ReaderErrors errors;
};

// The pages a block holds: its memory, written through a mapping or not.
uint64_t block_pages(const Descriptor& block);

std::optional<Reader> start_reader(const Start& start, Ending* why);
bool reader_has_ended(const Reader& r);
int end_reader(Reader& r);

// One call of the reader: the request goes out, the reply and the shared
// block come back.
struct Call {
    rawreader::Request request;
    std::string path;
    Descriptor photo; // the photo opened for the reader, given it with the request
    double seconds = 0.0;
    uint64_t need = 0;      // the memory its kind of work needs (raw_reader_room.h)
    uint64_t resident = 0;  // the memory it may hold: its need, or what the room had
    uint64_t fileBytes = 0; // the photo's size
    uint64_t blockRoom = 0; // the most its answer may hold: the shared block's size, sealed before the request
    bool copiesAnswer = false; // its answer is copied out of the block: room for it is reserved
    uint64_t besideAnswer = 0; // room reserved beside the answer's, for what the caller makes of it
    MemoryReservation answerRoom; // taken by run_in_room (memory_room.h), held until the call ends
    rawreader::Reply reply;
    Descriptor block;
    Descriptor hold; // a development's channel, kept open while its rows are read (RawRows)
    double stopSeconds = 0.0; // what it had used when the client stopped it at a limit
    uint64_t stopResident = 0;
    std::optional<ReaderOutcome> road; // set for LibRaw's own road: how it ended (judge_ended)
    double secondTry = 0.0;            // a second try's wall-clock seconds, once a first was starved (try_again)
    Ending handOver = Ending::Answered; // why no reader could be handed the request, when none was
};

int prepare(Call* call, const std::string& path, rawreader::Operation operation, const RawInfo* develop);
Ending run(Call* call);
Ending run_in_room(Call* call);

} // namespace tv::rawclient
