#include "imageio/raw/client/raw_reader_room.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/raw_info.h"
#include "imageio/raw/wire/raw_reader_records.h"

#include <algorithm>
#include <atomic>

namespace tv {

namespace {

std::atomic<uint64_t> gFixedRoom{0};

uint64_t room_now()
{
    if (const uint64_t fixed = gFixedRoom.load(std::memory_order_relaxed); fixed > 0)
        return fixed;
    const uint64_t room = memory_room();
    const uint64_t available = memory_available();
    return available > 0 ? std::min(room, available - available / 8) : room;
}

// What a call needs beside what it works on: the reader's libraries and
// LibRaw's tables, heap and threads (the test data's CR2 is described in
// 19 MB resident).
constexpr uint64_t kBase = uint64_t{256} << 20;
// A development's bytes a pixel, of the sensor or of the photo whichever is
// larger, the rows it answers with included. The CR2 of the test data (8.2
// megapixels) develops in 90 MB resident, 11 bytes a pixel with the base
// above; four times that leaves room for the other demosaicing methods and
// for float DNGs, while a runaway reader of a 60-megapixel photo stops at 3
// GB rather than at the machine's whole memory.
constexpr uint64_t kDevelopBytesPerPixel = 48;
// A sanitizer's build holds several times the memory (shadow, red zones,
// its quarantine of freed blocks).
constexpr uint64_t kSanitizerTimes = 4;
constexpr uint64_t kSanitizerBase = uint64_t{512} << 20;

uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

} // namespace

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t ReaderRoom::take(uint64_t need)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const uint64_t now = roomNow_();
        if (running_ == 0)
            total_ = now;
        const uint64_t free = std::min(total_ > taken_ ? total_ - taken_ : 0, now);
        if (need <= free || running_ == 0) {
            const uint64_t taken = std::min(need, std::max(free, kLeast));
            taken_ += taken;
            ++running_;
            return taken;
        }
        freed_.wait(lock);
    }
}

void ReaderRoom::give(uint64_t taken)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        taken_ -= std::min(taken, taken_);
        --running_;
    }
    freed_.notify_all();
}

ReaderRoom& raw_reader_room()
{
    // Never destroyed: calls may run on threads that outlive static objects.
    static ReaderRoom* const room = new ReaderRoom(room_now);
    return *room;
}

void set_raw_reader_room(uint64_t bytes) { gFixedRoom.store(bytes, std::memory_order_relaxed); }

uint64_t raw_reader_need(uint64_t fileBytes, const RawInfo* develop)
{
    uint64_t need = saturating_add(kBase, saturating_mul(fileBytes, 2));
    if (develop) {
        const auto pixels = [](int32_t w, int32_t h) { return uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0)); };
        const uint64_t sensor = pixels(develop->words[RawInfo::kSensorWidth], develop->words[RawInfo::kSensorHeight]);
        const uint64_t shown = pixels(develop->words[RawInfo::kWidth], develop->words[RawInfo::kHeight]);
        need = saturating_add(need, saturating_mul(std::max(sensor, shown), kDevelopBytesPerPixel));
    }
    if (rawreader::kSanitizerBuild)
        need = saturating_add(kSanitizerBase, saturating_mul(need, kSanitizerTimes));
    return need;
}

} // namespace tv
