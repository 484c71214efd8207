// The RAW reader's side of one call (raw_reader_records.h): the request is
// carried out by the in-process code, in the reader's own process.
#include "imageio/raw/wire/raw_reader_records.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/decoder/raw_photo_file.h"
#include "imageio/raw/raw_preview.h"
#include "imageio/raw/raw_reader.h"
#include "imageio/raw/reader/raw_reader_confine.h"
#include "imageio/raw/judge/raw_reader_reports.h"
#include "imageio/raw/reader/raw_reader_threads.h"
#include "imageio/raw/decoder/zq_libraw.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::rawreader {

namespace {

// A sanitizer's build: this reader's report file, opened in the folder its
// program made (kRawReaderReportsVariable) and handed to the sanitizer.
// Opened, never made: once the program has ended and the folder's keeper
// has removed the folder, the open fails and the folder stays gone (the
// reports then go to the reader's standard error, which no one reads).
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

void open_report_file()
{
    const char* prefix = std::getenv(kRawReaderReportsVariable);
    if (!kRawReaderReports || !__sanitizer_set_report_fd || !prefix || !*prefix)
        return;
    const std::string file = std::string(prefix) + "." + std::to_string(getpid());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t{fd}));
}

// Reads or writes all of `bytes`, whatever pieces the socket takes them in.
template <typename Transfer, typename Bytes>
bool whole(Transfer transfer, int fd, Bytes* p, size_t bytes)
{
    while (bytes > 0) {
        const ssize_t n = transfer(fd, p, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= size_t(n);
    }
    return true;
}

bool read_whole(int fd, void* to, size_t bytes) { return whole(::read, fd, static_cast<uint8_t*>(to), bytes); }

// The first bytes of the request and the photo's descriptor that comes with
// them; -1 in *photo when none came.
bool read_with_descriptor(int channel, void* to, size_t bytes, int* photo)
{
    *photo = -1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io{to, bytes};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(channel, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
            continue;
        std::memcpy(photo, CMSG_DATA(c), sizeof(int));
    }
    if (m.msg_flags & MSG_CTRUNC)
        return false;
    return read_whole(channel, static_cast<uint8_t*>(to) + n, bytes - size_t(n));
}

bool write_whole(int fd, const void* from, size_t bytes)
{
    return whole(::write, fd, static_cast<const uint8_t*>(from), bytes);
}

// /proc/self/statm, opened while the reader still may open files
// (prepare_to_confine) and read from its start at every look: the kernel
// writes it anew for each such read.
int statm_descriptor()
{
    static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    return fd;
}

// What the reader has mapped: its program, the libraries, its threads'
// stacks; 0 when it cannot tell.
uint64_t mapped_bytes()
{
    char text[256];
    ssize_t n;
    while ((n = ::pread(statm_descriptor(), text, sizeof text - 1, 0)) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return 0;
    text[n] = '\0';
    unsigned long long pages = 0;
    return std::sscanf(text, "%llu", &pages) == 1 ? pages * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// The address space limit: what the reader has mapped once its call's
// threads are made, and the room beside it. Not set where a sanitizer
// runs: its shadow memory is terabytes of address space, and the client's
// watch of resident memory is the limit there; nor where the reader cannot
// tell what it has mapped, and the watch alone holds it.
//
// The stacks of the call's threads (raw_reader_threads.h) are counted as
// they were made, outside the room: each maps a whole stack (8 MB by
// default, whatever OMP_STACKSIZE says for OpenMP's) of which only the
// pages it touches become memory, and those the client's watch counts.
// Counted in the room, they had libgomp fail to make its team in a call
// given 100 MB, and libgomp ends the process (status 1): a call that ran
// out of memory was told "may be damaged". An allowance of two default
// stacks for each of the engine's processors fell short of a team of
// OMP_NUM_THREADS's size (96 threads on 8 processors: every development
// ran out of memory) and of OpenMP stacks of OMP_STACKSIZE's.
void limit_address_space(uint64_t mapped, uint64_t room)
{
    if (room == 0 || mapped == 0 || kSanitizerBuild)
        return;
    const uint64_t limit = mapped > UINT64_MAX - room ? UINT64_MAX : mapped + room;
    const rlimit r{rlim_t(limit), rlim_t(limit)};
    setrlimit(RLIMIT_AS, &r);
}

// How long a reader that developed waits for its rows to be let go: less
// than the program waits for an answered reader to end before it kills it
// (5 s, raw_reader.cpp), so that one whose rows stay in use ends on its own.
constexpr int kHoldMilliseconds = 3000;

// True when the request has arrived on the channel.
bool asked(int channel)
{
    pollfd p{channel, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// What the reader reads of the system once, while it still may open files
// (raw_reader_confine.h): the local time zone (LibRaw reads capture times
// with it; with TZ unset the C library looks at /etc/localtime again at
// every use, and would fall back to UTC once it may not) and what huge-page
// advice looks at.
void prepare_to_confine()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (!std::getenv("TZ"))
        setenv("TZ", ":/etc/localtime", 1);
    tzset();
    keep_huge_page_facts_open();
    keep_memory_facts_open();
    statm_descriptor();
}

// What a reader does while it waits for its request (readers are started
// ahead, raw_reader.h), so that the request does not wait for it: the
// pages of the code it will run are mapped in one call each (a fresh
// process otherwise faults them in as it goes: 480 faults made describing
// the CR2 of the test data take 1.7 ms against 0.5 ms in a process that had
// run it before), and LibRaw's object, 0.4 MB of heap, is made and let go
// once, so that the one the request makes comes from heap pages that are
// there. A request that arrives meanwhile is not kept waiting for the rest:
// a reader started for a request, or taken from the ready ones before it
// had warmed (a set listed right after another), went through all of it
// first, 3 - 5 ms, and its call with it.
void warm_up(int channel)
{
#ifdef MADV_POPULATE_READ
    if (FILE* maps = std::fopen("/proc/self/maps", "r")) {
        char line[512];
        while (!asked(channel) && std::fgets(line, sizeof line, maps)) {
            unsigned long long from = 0, to = 0;
            char perms[8] = {};
            if (std::sscanf(line, "%llx-%llx %7s", &from, &to, perms) == 3 && perms[2] == 'x' &&
                std::strstr(line, "/"))
                madvise(reinterpret_cast<void*>(from), size_t(to - from), MADV_POPULATE_READ);
        }
        std::fclose(maps);
    }
#endif
    if (asked(channel))
        return;
    prepare_to_confine();
    if (asked(channel))
        return;
    std::unique_ptr<ZQLibRaw> raw(new (std::nothrow) ZQLibRaw);
    raw.reset();
    if (asked(channel))
        return;
    // The output curve every development reads (65,536 powers, 2 ms).
    std::vector<uint16_t> curve(65536);
    raw_gamma_lut(curve.data(), 0);
}

// The bytes of the shared block: the most the program takes of this call's
// answer, sized and sealed by the program before it sent the request.
size_t block_room(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0;
}

// The shared block as the development writes it: sized and mapped when the
// output stage asks for its room, its pages met as the rows are written, as
// the rows of a development in the program's own memory were. (Made present
// ahead, while LibRaw developed, it was written 10 ms faster for the CR2 of
// the test data, but it stood beside LibRaw's whole image: 134 MB at the
// reader's peak against 87 MB.)
class DevelopedBlock {
public:
    explicit DevelopedBlock(int fd) : fd_(fd) {}
    ~DevelopedBlock()
    {
        if (map_)
            munmap(map_, mapped_);
    }
    DevelopedBlock(const DevelopedBlock&) = delete;
    DevelopedBlock& operator=(const DevelopedBlock&) = delete;

    static uint8_t* reserve(void* self, size_t bytes) { return static_cast<DevelopedBlock*>(self)->room(bytes); }

    uint8_t* room(size_t bytes)
    {
        used_ = bytes;
        if (map_ && bytes <= mapped_)
            return map_;
        if (map_) {
            munmap(map_, mapped_);
            map_ = nullptr;
        }
        if (bytes == 0 || bytes > block_room(fd_))
            return nullptr;
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED)
            return nullptr;
        map_ = static_cast<uint8_t*>(p);
        mapped_ = bytes;
        return map_;
    }

    size_t used() const { return used_; }

private:
    int fd_;
    uint8_t* map_ = nullptr;
    size_t mapped_ = 0, used_ = 0;
};

// Copies bytes into the block from its start; false when they do not fit.
bool fill_block(int fd, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return true;
    if (bytes.size() > block_room(fd))
        return false;
    void* p = mmap(nullptr, bytes.size(), PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return false;
    std::memcpy(p, bytes.data(), bytes.size());
    munmap(p, bytes.size());
    return true;
}

void answer_preview(const RawPreviewImage& preview, Reply* reply)
{
    reply->previewKind = preview.jpeg ? PreviewKind::Jpeg : PreviewKind::Bitmap;
    reply->previewWidth = preview.width;
    reply->previewHeight = preview.height;
    reply->previewBits = preview.bits;
    reply->previewColors = preview.colors;
}

void describe(const std::string& path, const Request& request, int block, Reply* reply)
{
    reply->color = request.color;
    RawExifColour exif;
    reply->code = getRawInfo(path.c_str(), &reply->color, &reply->info, &exif);
    if (reply->code < 0)
        return;
    reply->exifColorSpace = exif.colorSpace;
    std::memcpy(reply->interopIndex, exif.interopIndex, sizeof reply->interopIndex);
    reply->interopIndex[sizeof reply->interopIndex - 1] = 0;
    RawPreviewImage preview;
    // The object that identified the file has its preview's place and the
    // size its directory gives: a file without one, or with one too small
    // to stand in for the photo (the CR2 of the test data: 1728 x 1152 for
    // 3522 x 2348), is not read again for it (2 ms of the CR2's 10).
    if (std::unique_ptr<ZQLibRaw> identified = take_identified(path.c_str())) {
        const auto& t = identified->imgdata.thumbnail;
        if (t.tlength == 0 ||
            (t.twidth > 0 && t.theight > 0 &&
             !raw_preview_covers(t.twidth, t.theight, reply->info.words[RawInfo::kWidth],
                                 reply->info.words[RawInfo::kHeight])) ||
            !read_largest_raw_preview(identified.get(), &preview))
            return;
    } else if (!read_largest_raw_preview(path, &preview)) {
        return;
    }
    answer_preview(preview, reply);
    // A JPEG's size and profile are in its bytes, which the program reads
    // itself; a bitmap has neither, and its samples are not needed yet.
    if (preview.jpeg && fill_block(block, preview.data))
        reply->blockBytes = preview.data.size();
    else if (preview.jpeg)
        reply->previewKind = PreviewKind::None;
}

void preview(const std::string& path, int block, Reply* reply)
{
    RawPreviewImage image;
    if (!read_largest_raw_preview(path, &image)) {
        reply->code = 0;
        return;
    }
    if (!fill_block(block, image.data)) {
        reply->code = -4;
        return;
    }
    answer_preview(image, reply);
    reply->blockBytes = image.data.size();
    reply->code = 1;
}

void develop(const std::string& path, const Request& request, int block, Reply* reply)
{
    reply->info = request.info;
    DevelopedBlock rows(block);
    RawOutputTarget target;
    target.reserve = &DevelopedBlock::reserve;
    target.reserveContext = &rows;
    target.highBytes = request.rowBits == 8;
    reply->code = develop_raw_into(path.c_str(), &request.options, &reply->info, request.order, target);
    if (reply->code > 0)
        reply->blockBytes = rows.used();
}

// LibRaw's own road on the file, to judge another reader's failure
// (raw_reader_reports.h): plain LibRaw, opening the file itself, as its
// dcraw_emu example takes a file with default settings (with a development's
// own LibRaw options, when asked), and none of the program's code: neither
// ZQLibRaw, nor its stream, checks or passes.
void libraw_road(const std::string& path, const Request& request, Reply* reply)
{
    const uint32_t steps = request.roadSteps;
    int r = -4;
    if (std::unique_ptr<LibRaw> raw{new (std::nothrow) LibRaw}) {
        if (steps & kRoadDevelopOptions) {
            set_development_params(request.options, &raw->imgdata.params);
            if (raw->imgdata.params.highlight == 100)
                raw->imgdata.params.highlight = 0;
        }
        r = raw->open_file(path.c_str());
        if (r == LIBRAW_SUCCESS && (steps & kRoadThumbnail) && raw->unpack_thumb() == LIBRAW_SUCCESS) {
            int code = 0;
            LibRaw::dcraw_clear_mem(raw->dcraw_make_mem_thumb(&code));
        }
        if (r == LIBRAW_SUCCESS && (steps & kRoadUnpack))
            r = raw->unpack();
        if (r == LIBRAW_SUCCESS && (steps & kRoadProcess)) {
            r = raw->dcraw_process();
            if (r == LIBRAW_SUCCESS)
                LibRaw::dcraw_clear_mem(raw->dcraw_make_mem_image(&r));
        }
    }
    reply->code = r;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        reply->roadSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        reply->roadPeakBytes = uint64_t(usage.ru_maxrss) << 10;
    }
}

} // namespace

} // namespace tv::rawreader

namespace tv {

int raw_reader_serve(int argc, char** argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--serve") != 0) {
        std::fprintf(stderr, "tonalvista-raw-reader reads RAW files for Tonalvista, which starts it; it takes "
                             "no commands of its own.\n");
        return 2;
    }
    // Ends with the program that started it, if that goes first; from
    // before it opens its report file, so that no file is made in the
    // folder long after the program has ended (raw_reader_reports.cpp).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rawreader::open_report_file();
    // Started from the program's descriptor of this file (raw_reader.cpp),
    // the process would be named by that descriptor's number.
    prctl(PR_SET_NAME, "tonalvista-raw-reader");
    return rawreader::serve_raw_reader_request(rawreader::kChannelFd, rawreader::kBlockFd);
}

void raw_reader_leave_coverage(const char* start, const char* end)
{
    if (!start || end <= start)
        return;
    // The block the client placed, whole: one that is missing or of another
    // size (a descriptor placed over another as the reader was started) is
    // a fault of ours, made a loud one here: a signal whose sanitizer report
    // names this function, rather than coverage silently lost or a SIGBUS
    // in the copy.
    struct stat st {};
    if (fstat(rawreader::kCoverageFd, &st) != 0 || uint64_t(st.st_size) != kRawReaderCoverageBytes) {
        std::fprintf(stderr, "tonalvista-raw-reader: descriptor %d is not the coverage block\n",
                     rawreader::kCoverageFd);
        std::raise(SIGSEGV);
    }
    void* p = mmap(nullptr, kRawReaderCoverageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, rawreader::kCoverageFd, 0);
    if (p == MAP_FAILED)
        std::raise(SIGSEGV);
    std::memcpy(p, start, std::min<size_t>(kRawReaderCoverageBytes, size_t(end - start)));
    munmap(p, kRawReaderCoverageBytes);
}

} // namespace tv

namespace tv::rawreader {

int serve_raw_reader_request(int channel, int block)
{
    warm_up(channel);
    prepare_to_confine();
    if (!confine_raw_reader(getppid()))
        return kExitNotConfined;
    // A request's header of another build: its record is not ours to read.
    // Our bare header tells the program so.
    const auto otherBuild = [&] {
        const RecordHeader ours(kReplyMark, sizeof(Reply));
        write_whole(channel, &ours, sizeof ours);
        return kExitOtherBuild;
    };
    // The hello, answered before the reader is handed a photo, so that the
    // program may believe what it says.
    RecordHeader helloHeader;
    if (!read_whole(channel, &helloHeader, sizeof helloHeader) || helloHeader.mark != kRequestMark)
        return 2;
    if (!helloHeader.ours(sizeof helloHeader))
        return otherBuild();
    Greeting greeting;
    greeting.confined = raw_reader_confined() ? 1 : 0;
    if (!write_whole(channel, &greeting, sizeof greeting))
        return 3;
    Request request;
    int photo = -1;
    if (!read_with_descriptor(channel, &request.header, sizeof request.header, &photo) ||
        request.header.mark != kRequestMark)
        return 2;
    if (!request.header.ours(sizeof request))
        return otherBuild();
    if (!read_whole(channel, reinterpret_cast<uint8_t*>(&request) + sizeof request.header,
                    sizeof request - sizeof request.header) ||
        photo < 0 || request.pathBytes == 0 || request.pathBytes > kMaxPath)
        return 2;
    std::string path(request.pathBytes, '\0');
    if (!read_whole(channel, path.data(), path.size()) || path.find('\0') != std::string::npos)
        return 2;
    // The call's threads, and then no more (raw_reader_threads.h).
    make_call_threads(request.operation == Operation::Develop || request.operation == Operation::LibRawRoad);
    if (!forbid_new_threads())
        return kExitNotConfined;
    serve_raw_photo(path, photo);
    limit_address_space(mapped_bytes(), request.addressSpace);

    Reply reply;
    reply.confined = raw_reader_confined() ? 1 : 0;
    try {
        switch (request.operation) {
        case Operation::Describe: describe(path, request, block, &reply); break;
        case Operation::Preview: preview(path, block, &reply); break;
        case Operation::Develop: develop(path, request, block, &reply); break;
        case Operation::LibRawRoad:
            if (!kRawReaderReports)
                return 2;
            libraw_road(path, request, &reply);
            break;
        default: return 2;
        }
    } catch (const std::bad_alloc&) {
        reply = Reply{};
        reply.confined = raw_reader_confined() ? 1 : 0;
        reply.code = -4;
    }
    if (!write_whole(channel, &reply, sizeof reply))
        return 3;
    // Developed rows: the reader ends once the program has let them go
    // (it closes the channel then), or after kHoldMilliseconds, so that
    // their pages are given back by this process's ending (RawRows::adopt).
    if (request.operation == Operation::Develop && reply.blockBytes > 0) {
        pollfd p{channel, POLLIN, 0};
        while (::poll(&p, 1, kHoldMilliseconds) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

} // namespace tv::rawreader
