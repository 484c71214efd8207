// The operations of raw_reader.h: each prepares its call, runs it and takes
// its answer once the wire's one check of its operation has judged it
// (raw_reader_replies.h).
#include "imageio/raw/client/raw_reader_client.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/wire/raw_reader_replies.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv {

namespace rawclient {

std::atomic<double> gSeconds{0.0};
std::atomic<uint64_t> gResident{0};
std::atomic<uint64_t> gFilterEndings{0};

} // namespace rawclient

using namespace rawclient;
using namespace rawreader;

namespace {

// Whether the block (sized and sealed before the request, size_block) holds
// the first `bytes` the reply names.
bool block_holds(const Descriptor& block, uint64_t bytes)
{
    struct stat st {};
    return fstat(block.get(), &st) == 0 && bytes <= uint64_t(st.st_size) && bytes <= SIZE_MAX;
}

// The block's size, as sealed before the request (size_block); 0 when it
// cannot be told.
uint64_t block_size(const Descriptor& block)
{
    struct stat st {};
    return fstat(block.get(), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

// How much of the block is read before what was read is given back.
constexpr size_t kTakenChunk = size_t{4} << 20;

// The block's first `bytes`, taken into *out: the answer is held once in
// the program. It is read (a hole, which the reader never wrote, reads as
// zeros without becoming memory, as a mapping's reading made it) and each
// part the copy holds is given back to the system as soon as it is read,
// while the block is let go only as the call ends. Mapped and copied whole,
// a preview of 2.4 GB was held twice (a 4.7 GB peak). 1; kRawReaderFailed
// when the block does not hold them (the reader's answer was not true),
// kMemoryRoomExceeded when the room the call reserved for its answer does
// not, or the program's room does not now (nothing is reserved),
// -4 when there is no memory for the copy, kRawReaderNoResources when the
// block cannot be read.
int take_block(const Call& call, uint64_t bytes, std::vector<uint8_t>* out)
{
    const Descriptor& block = call.block;
    out->clear();
    if (!block_holds(block, bytes))
        return kRawReaderFailed;
    if (bytes == 0)
        return 1;
    // What the copy adds: the block's pages it gives back as it grows are
    // memory already (in a control group's use, which the room is read
    // from), and would be counted twice.
    const uint64_t written = block_pages(block);
    if (!call.answerRoom.held() || bytes > call.answerRoom.bytes() ||
        !memory_room_holds(bytes > written ? bytes - written : 0))
        return kMemoryRoomExceeded;
    // Reserved whole, made memory a part at a time as the block's pages go.
    std::vector<uint8_t> taken;
    try {
        taken.reserve(size_t(bytes));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    while (taken.size() < size_t(bytes)) {
        const size_t at = taken.size();
        taken.resize(at + std::min(kTakenChunk, size_t(bytes) - at));
        const ssize_t n = ::pread(block.get(), taken.data() + at, taken.size() - at, off_t(at));
        if (n < 0 && errno == EINTR) {
            taken.resize(at);
            continue;
        }
        if (n <= 0)
            return kRawReaderNoResources;
        taken.resize(at + size_t(n));
        // A block that cannot give its pages back (none of ours) is only
        // held longer.
        fallocate(block.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(at), off_t(n));
    }
    *out = std::move(taken);
    return 1;
}

void take_preview(const rawreader::Reply& reply, RawPreviewImage* out)
{
    out->jpeg = reply.previewKind == rawreader::PreviewKind::Jpeg;
    out->width = reply.previewWidth;
    out->height = reply.previewHeight;
    out->bits = reply.previewBits;
    out->colors = reply.previewColors;
}

} // namespace

double raw_reader_seconds(bool develop, const RawInfo* info)
{
    constexpr double kBaseSeconds = 10.0, kSecondsPerMegapixel = 2.0, kSanitizerSlowdown = 10.0;
    double seconds = kBaseSeconds;
    if (develop && info) {
        const double sensor = double(std::max(info->words[RawInfo::kSensorWidth], 0)) *
                              double(std::max(info->words[RawInfo::kSensorHeight], 0));
        const double shown = double(std::max(info->words[RawInfo::kWidth], 0)) *
                             double(std::max(info->words[RawInfo::kHeight], 0));
        seconds += kSecondsPerMegapixel * std::max(sensor, shown) / 1e6;
    }
    return rawreader::kSanitizerBuild ? seconds * kSanitizerSlowdown : seconds;
}

void set_raw_reader_limits(double seconds, uint64_t residentBytes)
{
    gSeconds.store(seconds, std::memory_order_relaxed);
    gResident.store(residentBytes, std::memory_order_relaxed);
}

uint64_t raw_reader_filter_endings() { return gFilterEndings.load(std::memory_order_relaxed); }

// Every exception of a call is caught here: a reader's answer must not end
// the program by any road (the rows of a lying reader once ended it with an
// uncaught length_error).
template <typename Body>
int guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return -4;
    } catch (...) {
        return kRawReaderFailed;
    }
}

int read_raw_description(const std::string& path, RawColorInfo* color, RawInfo* info, RawFileFacts* facts)
{
    if (!info)
        return -1;
    return guarded([&] {
        Call call;
        if (const int prepared = prepare(&call, path, rawreader::Operation::Describe, nullptr); prepared != 1)
            return prepared;
        if (color)
            call.request.color = *color;
        call.copiesAnswer = facts != nullptr;
        if (const Ending e = run_in_room(&call); e != Ending::Answered)
            return ending_code(e);
        const rawreader::Reply& r = call.reply;
        if (const int holds = description_reply(r, facts != nullptr, block_size(call.block)); holds != 1)
            return holds;
        if (facts) {
            RawFileFacts got;
            got.exifColorSpace = r.exifColorSpace;
            got.interopIndex.assign(r.interopIndex, strnlen(r.interopIndex, sizeof r.interopIndex));
            take_preview(r, &got.preview);
            if (got.preview.jpeg) {
                if (const int copied = take_block(call, r.blockBytes, &got.preview.data); copied != 1)
                    return copied;
            }
            *facts = std::move(got);
        }
        *info = answered_info(r.info);
        if (color)
            *color = r.color;
        return answered_code(r.code);
    });
}

int read_raw_preview(const std::string& path, RawPreviewImage* out, MemoryReservation* room)
{
    if (!out)
        return -1;
    return guarded([&] {
        Call call;
        if (const int prepared = prepare(&call, path, rawreader::Operation::Preview, nullptr); prepared != 1)
            return prepared;
        call.copiesAnswer = true;
        if (room)
            call.besideAnswer = call.blockRoom;
        if (const Ending e = run_in_room(&call); e != Ending::Answered)
            return ending_code(e);
        if (const int holds = preview_reply(call.reply, call.fileBytes, block_size(call.block)); holds != 1)
            return holds;
        RawPreviewImage image;
        take_preview(call.reply, &image);
        if (const int copied = take_block(call, call.reply.blockBytes, &image.data); copied != 1)
            return copied;
        *out = std::move(image);
        if (room)
            *room = std::move(call.answerRoom);
        return 1;
    });
}

int read_raw_development(const std::string& path, const RawConversionOptions& options, RawInfo* info, int order,
                         RawRows* out, int rowBits)
{
    if (!info || !out)
        return -1;
    *out = RawRows();
    return guarded([&] {
        Call call;
        if (const int prepared = prepare(&call, path, rawreader::Operation::Develop, info); prepared != 1)
            return prepared;
        call.request.info = *info;
        call.request.options = options;
        call.request.order = order;
        call.request.rowBits = rowBits == 8 ? 8 : 16;
        call.blockRoom = development_room(call.request);
        if (const Ending e = run_in_room(&call); e != Ending::Answered)
            return ending_code(e);
        const rawreader::Reply& r = call.reply;
        RowsShape shape;
        if (const int holds = development_reply(call.request, r, block_size(call.block), &shape); holds != 1)
            return holds;
        if (!out->adopt(call.block.release(), shape.width, shape.height, shape.sampleBytes, call.hold.release()))
            return kRawReaderNoResources;
        *info = answered_info(r.info);
        return int(r.code);
    });
}

RawRows::~RawRows() { clear(); }

RawRows::RawRows(RawRows&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      width_(std::exchange(o.width_, 0)), height_(std::exchange(o.height_, 0)),
      sampleBytes_(std::exchange(o.sampleBytes_, 0)), fd_(std::exchange(o.fd_, -1)), hold_(std::exchange(o.hold_, -1))
{
}

RawRows& RawRows::operator=(RawRows&& o) noexcept
{
    if (this != &o) {
        clear();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        width_ = std::exchange(o.width_, 0);
        height_ = std::exchange(o.height_, 0);
        sampleBytes_ = std::exchange(o.sampleBytes_, 0);
        fd_ = std::exchange(o.fd_, -1);
        hold_ = std::exchange(o.hold_, -1);
    }
    return *this;
}

bool RawRows::adopt(int fd, int32_t width, int32_t height, int32_t sampleBytes, int hold)
{
    clear();
    const auto bytes = checked_size_product({width, height, 3, sampleBytes});
    void* p = bytes && *bytes > 0 && width > 0 && height > 0 && sampleBytes > 0
                  ? mmap(nullptr, *bytes, PROT_READ, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    if (p == MAP_FAILED) {
        for (const int d : {fd, hold})
            if (d >= 0)
                ::close(d);
        return false;
    }
    data_ = static_cast<const uint8_t*>(p);
    size_ = *bytes;
    width_ = width;
    height_ = height;
    sampleBytes_ = sampleBytes;
    fd_ = fd;
    hold_ = hold;
    return true;
}

void RawRows::clear()
{
    if (data_)
        munmap(const_cast<uint8_t*>(data_), size_);
    // The reader's channel last: the reader ends as it closes, and the
    // block's pages go with the last of their holders.
    for (int* d : {&fd_, &hold_}) {
        if (*d >= 0)
            ::close(*d);
        *d = -1;
    }
    data_ = nullptr;
    size_ = 0;
    width_ = height_ = sampleBytes_ = 0;
}

} // namespace tv
