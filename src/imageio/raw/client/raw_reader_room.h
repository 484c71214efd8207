// The memory the RAW readers running at once share (raw_reader.h).
//
// Each call of a reader is held to the memory its kind of work needs: a
// description or a preview little beside the file, a development what a
// photo of the size it declares takes. And the readers running at once (a
// set's photos are listed and developed side by side) share one room,
// counted from the memory the machine and the program's control groups
// have available as the first of them starts, so that readers that run
// away together fail inside themselves, each at its own limit, before the
// machine or the group runs short and the kernel's out-of-memory killer
// must choose a process to end (perhaps the program).
// A call that does not fit beside those running waits for them; one that
// runs alone takes what there is, up to its need.
//
// The answers the program copies out of the readers' blocks (a preview's
// bytes) are the program's memory, and outlive the readers' room: room for
// them is reserved from the program's (reserve_memory, memory_room.h)
// before the reader's is taken. Internal to imageio.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tv {

struct RawInfo;

class ReaderRoom {
public:
    // roomNow: the bytes the readers may hold between them now.
    explicit ReaderRoom(std::function<uint64_t()> roomNow) : roomNow_(std::move(roomNow)) {}

    // Room for a call that needs `need` bytes: waits while it does not fit
    // beside the calls running, then takes it; a call with none running
    // beside it takes what there is (at least kLeast), up to its need.
    // Returns the bytes taken, which give() returns.
    uint64_t take(uint64_t need);
    void give(uint64_t taken);

    // Less than this is not a room a reader can start in: it maps 10 MB of
    // libraries, and LibRaw's object alone takes 0.4 MB more.
    static constexpr uint64_t kLeast = uint64_t{64} << 20;

private:
    std::function<uint64_t()> roomNow_;
    std::mutex mutex_;
    std::condition_variable freed_;
    uint64_t total_ = 0; // the room of the calls running, read as the first of them started
    uint64_t taken_ = 0;
    int running_ = 0;
};

// a + b, or the largest number where that would not fit (a room "without
// limit" plus anything).
uint64_t saturating_add(uint64_t a, uint64_t b);

// Room taken from the room above for as long as it is held.
class RoomTaken {
public:
    RoomTaken(ReaderRoom& room, uint64_t bytes) : room_(room), taken_(room.take(bytes)) {}
    ~RoomTaken() { room_.give(taken_); }
    RoomTaken(const RoomTaken&) = delete;
    RoomTaken& operator=(const RoomTaken&) = delete;
    uint64_t bytes() const { return taken_; }

private:
    ReaderRoom& room_;
    uint64_t taken_;
};

// The program's room: the memory the machine and the program's control
// groups have available (memory_available: the readers are in the
// program's groups) less an eighth for the program beside the readers, and
// no more than memory_room(); set_raw_reader_room fixes it for tests.
ReaderRoom& raw_reader_room();
void set_raw_reader_room(uint64_t bytes);

// The memory a call needs: a description or a preview of a file of
// `fileBytes`, or (info given) a development of the photo info describes.
uint64_t raw_reader_need(uint64_t fileBytes, const RawInfo* develop);

} // namespace tv
