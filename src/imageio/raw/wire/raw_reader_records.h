// What passes between the program and its RAW reader process (raw_reader.h):
// the program's hello and the reader's greeting, then one request and one
// reply, all fixed records written whole on one socket, and one shared block
// for what does not fit a record (a preview's bytes, the developed rows). The
// photo itself goes with the request as an open descriptor (SCM_RIGHTS): the
// reader opens no file. Internal to imageio: the client (raw_reader.cpp) and
// the reader's side (raw_reader_serve.cpp) are the only users.
//
// Every record opens with the same header: a mark that tells a record from
// stray bytes, the record's size and the identity of the build that made
// it. A program and a reader of different builds may lay the rest out
// differently: the reader answers a request of another build with its bare
// reply header (and the hello is a request's bare header, so that a reader
// of the layout before the greeting answers it so too), and the client
// refuses a greeting of another build, both before reading anything past
// the header. That header's layout is the one thing every build must keep.
//
// The greeting is the reader's word on what it is (its build) and whether
// it confined itself, given before it is handed a photo: only there does
// the program take "another build" or "not confined" from it. Once it has
// the photo, the photo may have taken it over, and whatever it says or
// however it ends is a failed reading of that photo.
#pragma once

#include "imageio/raw/raw_develop.h"
#include "imageio/raw/raw_info.h"
#include "imageio/raw/raw_reader_build.h"

#include <cstdint>
#include <cstring>

namespace tv::rawreader {

// The reader's descriptors, as the client places them when it starts it:
// the socket the request comes on and the reply goes back by, and the
// shared block (a memory file the client made). The client sizes the block
// for each call, to the most its answer may hold, and seals that size before
// it sends the request: the reader writes within it and never resizes it.
// Its standard error (2) is a pipe of its own that the client reads.
inline constexpr int kChannelFd = 3;
inline constexpr int kBlockFd = 4;
// Only in fuzzing builds: where the reader leaves its coverage counters, a
// block of kRawReaderCoverageBytes.
inline constexpr int kCoverageFd = 5;

// The reader's exit statuses that say why it answered nothing: it could not
// confine itself (raw_reader_confine.h), or the request was of another
// build (it answered its bare header).
inline constexpr int kExitNotConfined = 4;
inline constexpr int kExitOtherBuild = 5;

// The line a reader's filter writes on its standard error as it ends it
// (raw_reader_confine.h), followed by the number of the call it refused
// and a new line: the program names that call in its log (the reader's
// word, taken for nothing else).
inline constexpr char kFilteredCallLine[] = "tonalvista-raw-reader: its system-call filter ended it at system call ";

inline constexpr uint32_t kRequestMark = 0x54565251;  // "TVRQ"
inline constexpr uint32_t kReplyMark = 0x54565250;    // "TVRP"
inline constexpr uint32_t kGreetingMark = 0x54565248; // "TVRH"

struct RecordHeader {
    uint32_t mark = 0;
    uint32_t bytes = 0;                  // the whole record's size
    uint8_t build[kReaderBuildBytes] = {}; // kReaderBuild of the build that wrote it

    RecordHeader() = default;
    RecordHeader(uint32_t m, uint32_t size) : mark(m), bytes(size) { std::memcpy(build, kReaderBuild, sizeof build); }
    // A record of this build of `size` bytes.
    bool ours(uint32_t size) const { return bytes == size && std::memcmp(build, kReaderBuild, sizeof build) == 0; }
};

// Whether this build runs under a sanitizer (the reader is built the same
// way as its client): its shadow memory takes terabytes of address space,
// and it runs several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// The longest path a request carries (PATH_MAX).
inline constexpr uint32_t kMaxPath = 4096;

enum class Operation : int32_t {
    Describe = 1, // the description, the Exif colour space, the largest preview's kind and size (a JPEG
                  // preview's bytes in the block)
    Preview = 2,  // the largest preview, its bytes in the block
    Develop = 3,  // the development, packed 16-bit RGB rows in the block
    // Sanitizer builds only: LibRaw's own road on the file (plain LibRaw,
    // none of the program's code), the steps roadSteps names
    // (raw_reader_reports.h), with the LibRaw options of a development's
    // request; answers its code and what it used. Judges another reader's
    // failure.
    LibRawRoad = 4,
};

// The program's hello: a request's bare header, of this build.
inline RecordHeader hello() { return RecordHeader(kRequestMark, sizeof(RecordHeader)); }

// What the reader answers the hello with, once it has confined itself,
// before it waits for its request.
struct Greeting {
    RecordHeader header{kGreetingMark, sizeof(Greeting)};
    int32_t confined = 0; // 1 when it runs inside its system-call filter (raw_reader_confine.h)
    int32_t reserved = 0;
};

struct Request {
    RecordHeader header{kRequestMark, sizeof(Request)};
    Operation operation = Operation::Describe;
    // The address space the reader may map beyond what it maps to start
    // (0: no limit); it sets it on itself before it reads the file.
    uint64_t addressSpace = 0;
    RawColorInfo color{};            // Describe: word 0 the output colour-space index
    RawInfo info{};                  // Develop: the description the rows are developed from
    RawConversionOptions options{};  // Develop
    int32_t order = 0;               // Develop: 0 R,G,B; otherwise B,G,R
    int32_t rowBits = 16;            // Develop: 16, or 8 for the high byte of each sample
    uint32_t pathBytes = 0;          // the path's bytes follow the record, without a terminator
    uint32_t roadSteps = 0;          // LibRawRoad: LibRawRoadStep bits
};

// The largest embedded preview, as LibRaw unpacks it.
enum class PreviewKind : int32_t { None = 0, Jpeg = 1, Bitmap = 2 };

struct Reply {
    RecordHeader header{kReplyMark, sizeof(Reply)};
    // 1 when the reader took the request inside its system-call filter
    // (raw_reader_confine.h), as its greeting said; a reply that says
    // otherwise makes no sense.
    int32_t confined = 0;
    int32_t code = -1;      // the operation's own result (getRawInfo's, a row count, 1 for a preview)
    RawInfo info{};         // Describe: the description; Develop: words 0 and 1 the rows' size
    RawColorInfo color{};   // Describe
    // Describe: the Exif ColorSpace of the file (0 when it has none) and its
    // interoperability index (such as "R98" or "R03"; empty when none).
    int32_t exifColorSpace = 0;
    char interopIndex[8] = {};
    // Describe and Preview.
    PreviewKind previewKind = PreviewKind::None;
    int32_t previewWidth = 0;  // a bitmap's size as LibRaw gives it (a JPEG's is in its bytes)
    int32_t previewHeight = 0;
    int32_t previewBits = 0;
    int32_t previewColors = 0;
    // The bytes of the shared block that hold the answer (a JPEG preview's
    // bytes, a bitmap preview's samples, or the rows), from its start.
    uint64_t blockBytes = 0;
    // LibRawRoad: the processor time of all the reader's threads and its
    // peak resident memory.
    double roadSeconds = 0.0;
    uint64_t roadPeakBytes = 0;
};

// The reader's side of one call: confines itself, answers the hello on
// `channel` with its greeting, reads the request from it, carries it out in
// this process and writes the reply; the block's descriptor is `block`.
// Returns the process's exit status (0 once a reply was written).
int serve_raw_reader_request(int channel, int block);

} // namespace tv::rawreader
