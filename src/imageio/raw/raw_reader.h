// Reading camera RAW and DNG files in a process of their own.
//
// LibRaw (Debian's 0.20) has faults of its own that a damaged or hostile file
// reaches: 371 bytes read as a DNG make it die of a segmentation fault while
// it identifies them, and a process that calls it dies with it, with every
// set open in the program. The library cannot be mended or replaced here, so
// every read the program makes of a RAW file (its description, its largest
// embedded preview, its development) runs in the RAW reader: a small program
// of ours (tonalvista-raw-reader) started for that one call, which runs the
// in-process code of raw_info.h, raw_develop.h and raw_preview.h and ends.
// A reader that dies, is killed or runs out of its time or memory ends only
// its call: the call answers why (kRawReaderFailed and the codes below it)
// and the program goes on.
//
// Finding the reader: the file the environment variable
// TONALVISTA_RAW_HELPER names; otherwise tonalvista-raw-reader beside the
// running program; otherwise the one this build made (so that tests,
// benchmarks and any program of the build tree that links the engine find
// it). The file is held open from the first time it is named (as the
// program starts, for the one it finds by itself), and every reader is
// started from that open file: a package upgrade that replaces the file
// while the program runs does not change the reader the program starts.
//
// Starting it: posix_spawn (no fork of the calling program, which may run
// threads that hold locks), with the request's socket, the shared block, a
// standard error of its own (a pipe whose lines the program passes on to
// its own, marked as the reader's) and nothing else of the program's
// descriptors, and the program's environment, in a process group of its
// own. Once a reader has greeted as one (below), a few are started ahead by
// a thread of the engine's, so that a call takes one that is ready
// (starting a program costs 3-4 ms here); each still serves one call and
// ends. A reader that has answered is left
// to end on its own and killed if it lingers.
//
// What the reader is: before it is handed a photo, it answers the program's
// hello with its build and whether it confined itself (raw_reader_records.h).
// Only that greeting, or how a reader ends before giving it, says that the
// reader is missing, of another build, not a RAW reader or not confined;
// such a verdict on the held file is kept, so that it is said once. A
// reader that says nothing in time is no such verdict: a loaded or
// swapping machine, or a stopped process, keeps an honest reader silent
// too, so the call tries a fresh reader and, when that is silent as well,
// says the machine is busy (kRawReaderBusy). Nothing a reader does holds
// the call past the greeting's deadline: one that closes its end of the
// socket and runs on is not waited for to end. Once a reader has its photo,
// every way it ends without a sound answer is a failed reading of that
// photo.
//
// What it may do: before it takes its request it confines itself
// (raw_reader_confine.h); the program opens the photo and hands it the
// descriptor with the request (raw_photo_file.h). The program trusts
// nothing of its answer: a reply of another build is refused from its
// header alone, every size it gives is checked against what was received
// and against the shared block, which the program seals against shrinking
// and growing before it maps it.
//
// Limits of one call:
//  - memory: what its kind of work needs, within the room the readers
//    running at once share (raw_reader_room.h), for the memory the reader
//    holds resident and the pages of its shared block together (the client
//    watches both and stops the reader past them) and, beside what it has
//    mapped once its call's threads are made, for its address space (it
//    sets that itself, so that a runaway allocation fails in it at once;
//    not in a sanitizer's build, whose shadow maps terabytes);
//  - its answer: the shared block is made no larger than the call's answer
//    may be (a description's preview: the file's size; a preview: what a
//    preview of the file can be, within the call's need; a development:
//    the rows of the photo the description promised) and sealed at that
//    size before the request goes, so that a reader cannot make the
//    program map or copy more. The program holds an answer once: rows
//    where they lie (RawRows), a preview's bytes copied as the block's
//    pages are given back, and none beyond what the program's room
//    (memory_room()) has left beside the answers of the calls running at
//    once (raw_reader_room.h: the answers' room, taken before the reader
//    is handed the request);
//  - its standard error: passed on up to a bound, the rest dropped unread,
//    the pipe looked at at the program's own pace (reader_errors.h), so
//    that a reader writing without end costs the program less than itself;
//  - time: raw_reader_seconds(), of the processor for all the reader's
//    threads together, and four times that of the clock (a reader waiting
//    on a stalled disk is stopped too).
//
// Threads: any thread may call; calls run side by side, each with its own
// reader. The calling thread waits for its reader, watching it every 10 ms.
// Results come back as a small record through a socket, and the large ones
// (a preview's bytes, the developed rows) in shared memory that the caller
// maps, not as a copy through a pipe.
//
// In a sanitizer's build (the readers are built the same way), a sanitizer
// report of the reader's about the program's own code ends the calling
// process with the report, as it would have in one process: the program's
// code around LibRaw stays where the sanitizers see it. A report about
// LibRaw's own code is LibRaw's fault: the call fails as any other.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/raw_preview.h"
#include "imageio/raw/raw_develop.h"
#include "imageio/raw/raw_info.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {

// Why a RAW reader call gave no answer, apart from LibRaw's codes (-1 to
// -8, -100007 on), kMemoryRoomExceeded, kJpegTooManyScans and the codes of
// raw_info.h for honest files we do not read (-23, -24). The first
// four and the last two are the file's or the moment's; the five between
// are the program's own (the same for every RAW photo until they are
// mended), never the file's, and are only ever said before a reader is
// handed the photo.
//
// The reader died of a fault (LibRaw crashed: SIGSEGV, SIGBUS, SIGABRT),
// ended without an answer, or answered nonsense: the file may be damaged.
inline constexpr int32_t kRawReaderFailed = -12;
// The reader was stopped at its time limit (raw_reader_seconds, or four
// times that of the clock).
inline constexpr int32_t kRawReaderOutOfTime = -13;
// The reader was stopped at its memory limit (raw_reader_room.h), or its
// allocation failed against it.
inline constexpr int32_t kRawReaderOutOfMemory = -14;
// The reader was killed by a signal the program did not send (the kernel's
// out-of-memory killer, a user): reading may be tried again.
inline constexpr int32_t kRawReaderStopped = -15;
// The reader program is missing or cannot be run.
inline constexpr int32_t kRawReaderMissing = -16;
// The reader program greeted as a reader of another build than the program.
inline constexpr int32_t kRawReaderOtherBuild = -17;
// The system would not give what starting a reader takes (descriptors,
// memory, processes).
inline constexpr int32_t kRawReaderNoResources = -18;
// The reader could not confine itself (raw_reader_confine.h): the system
// refused its filter.
inline constexpr int32_t kRawReaderNotConfined = -19;
// The reader program does not greet as a RAW reader: it ended or said
// something else before it was handed a photo (a reader of the layout
// before the greeting, another program in its place, the application
// itself).
inline constexpr int32_t kRawReaderNotReader = -20;
// No reader started in time: each one tried did not greet within its
// deadline (stopped, or starved by a loaded or swapping machine), or
// refused its request and did not end. Silence is not evidence against the
// program file, so nothing is kept against it: the next call starts a
// reader again.
inline constexpr int32_t kRawReaderBusy = -21;
// The reader was ended by its system-call filter (raw_reader_confine.h)
// after it was handed the photo: the file took the reader over, or an
// update of the system's libraries makes a call the filter does not hold.
inline constexpr int32_t kRawReaderFiltered = -22;

// Whether a code is one of the reader's own, and whether it is the
// program's fault rather than the file's or the moment's.
inline bool is_raw_reader_code(int code) { return code <= kRawReaderFailed && code >= kRawReaderFiltered; }
inline bool is_raw_reader_start_code(int code) { return code <= kRawReaderMissing && code >= kRawReaderNotReader; }

// What a description learns of a file besides its RawInfo: what its Exif
// says of the colour space its camera-made images are in, and its largest
// embedded preview.
struct RawFileFacts {
    int32_t exifColorSpace = 0;   // Exif ColorSpace: 1 sRGB, 0xFFFF uncalibrated, 0 none
    std::string interopIndex;     // the interoperability index ("R98", "R03"), empty when none
    // The preview: a JPEG's bytes (its size and profile are in them), or a
    // bitmap's kind and size without its samples; jpeg false and a size of
    // 0 when the file has none.
    RawPreviewImage preview;
    bool hasPreview() const { return preview.jpeg || (preview.width > 0 && preview.height > 0); }
};

// getRawInfo (raw_info.h) in the reader, with the file's facts (facts may be
// null). Returns as getRawInfo does, kRawReaderFailed, or (facts given)
// kMemoryRoomExceeded as read_raw_preview does for a JPEG preview's bytes.
int read_raw_description(const std::string& path, RawColorInfo* color, RawInfo* info, RawFileFacts* facts);

// read_largest_raw_preview (raw_preview.h) in the reader: 1, 0 when the file
// has no preview LibRaw can unpack, kRawReaderFailed (and the codes below
// it), or kMemoryRoomExceeded when the program's room does not hold the
// preview's bytes beside the reservations of the work running at once
// (nothing of them was reserved; a call that does not fit beside them
// waits for them first: reserve_memory). A preview is held to what a
// preview of the file can be (LibRaw unpacks none larger than 512 MB, nor
// a bitmap of more than three bytes for each of the file's).
//
// With `room`, the call reserves twice what its answer may be: the
// preview's bytes and, beside them, an image of as many made of them (the
// caller's decode). Answered, the reservation is handed out in *room,
// still held: the caller gives it back once it has made its image, so that
// work running at once never counts on room that image will fill.
int read_raw_preview(const std::string& path, RawPreviewImage* out, MemoryReservation* room = nullptr);

// Developed rows in the shared block, mapped for reading. Moves; unmaps and
// lets the block go when destroyed.
class RawRows {
public:
    RawRows() = default;
    ~RawRows();
    RawRows(RawRows&& other) noexcept;
    RawRows& operator=(RawRows&& other) noexcept;
    RawRows(const RawRows&) = delete;
    RawRows& operator=(const RawRows&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Their shape: width x height pixels of 3 samples of sampleBytes each,
    // packed (size() is their product).
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t sampleBytes() const { return sampleBytes_; }

    // Takes the rows of that shape at the start of a block (a descriptor of
    // a memory file): maps them for reading. False (the descriptors closed)
    // when they cannot be mapped. `hold`, when given, is the channel of the
    // reader that wrote the block, closed after it as the rows are let go:
    // the reader waits for that before it ends, so that the block's pages
    // are given back as the reader ends, beside the program's work, not by
    // the thread that lets the rows go (12 ms for the 49 MB of the test
    // data's CR2).
    bool adopt(int fd, int32_t width, int32_t height, int32_t sampleBytes, int hold = -1);

private:
    void clear();
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    int32_t width_ = 0, height_ = 0, sampleBytes_ = 0;
    int fd_ = -1;
    int hold_ = -1;
};

// develop_raw_rows (raw_develop.h) in the reader: the packed rows (as
// develop_raw_rows's vector holds them) in `out`; with rowBits 8, the high
// byte of each of their samples, for a destination of 8 bits (half the
// shared memory, whose 4 kB pages cost the reader more than writing them:
// 55 ms of processor time for the 49 MB of the test data's CR2). Conversion
// type 2 (a small 8-bit image) is 8 bits whatever rowBits says. Returns as
// develop_raw_rows does, or kRawReaderFailed; out is empty on failure.
// The rows are held to the description they are developed from: no more
// pixels than it promised (its sensor's or its shown size, whichever is
// larger: the output stage fits every honest development within that), the
// shape they are answered in, all of them there; anything else is refused
// here, so that no caller needs to check them again.
int read_raw_development(const std::string& path, const RawConversionOptions& options, RawInfo* info, int order,
                         RawRows* out, int rowBits = 16);

// The processor seconds a reader may use for a call, for all its threads: 10
// to describe a file or read its preview; to develop one, 10 and 2 more for
// each megapixel (of the sensor or of the photo, whichever is larger). The
// 8-megapixel CR2 of the test data takes 0.011 s to describe and 0.9-1.1 s
// to develop (0.13 s a megapixel, measured on one processor and on eight),
// so an honest file is stopped by neither short of a machine 15 times
// slower, while a reader that runs away is stopped within seconds of the
// photo's size. Ten times that in a sanitizer's build, which runs the
// reader up to ten times slower.
double raw_reader_seconds(bool develop, const RawInfo* info);

// The reader program's whole work (src/raw_reader): with the one argument
// "--serve", reads the request on the descriptors its client placed,
// answers it and returns the exit status; otherwise says it takes no
// commands of its own.
int raw_reader_serve(int argc, char** argv);

// Fuzzing builds: the reader program's coverage counters [start, end), left
// for its client (raw_reader_reports.h) once it has answered.
void raw_reader_leave_coverage(const char* start, const char* end);

// Tests: the reader's limits from now on, for every call: processor seconds
// (0: raw_reader_seconds) and resident bytes (0: what the call's kind needs,
// raw_reader_room.h).
void set_raw_reader_limits(double seconds, uint64_t residentBytes);

// How many readers of this process its system-call filter has ended
// (SIGSYS): a road of the reader's that needs a call its filter does not
// allow. For tests, and for reading the fuzz targets' inputs through a
// plain build's reader (whose filter the fuzz build's does not hold them to).
uint64_t raw_reader_filter_endings();

} // namespace tv
