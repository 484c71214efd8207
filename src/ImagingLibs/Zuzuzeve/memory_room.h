// How much memory the process may still reserve, so that a photo the machine
// can never hold (a legal grey JPEG of 65500 x 65500 pixels asks libjpeg for
// 8.6 GB of coefficients before its first row) is refused before any of it
// is reserved, with a reason, rather than failing half-way with the memory
// gone, or the system's out-of-memory killer ending the process.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tv {

// The code of a request refused against memory_room(), with nothing of it
// reserved; -4 stays memory asked for and not had. Apart from the other
// decode codes, and from LibRaw's small ones (-1 to -8), which RAW decoding
// passes on.
inline constexpr int32_t kMemoryRoomExceeded = -9;

// The bytes the process may still reserve: the machine's physical memory
// less what the process holds resident, no more than each of its control
// groups leaves (from its own group up to the root of its hierarchy: the
// group's limit less what the group holds now, its inactive file pages
// not counted, memory_room.cpp says why), and no more than its
// address-space and data limits (RLIMIT_AS, RLIMIT_DATA) leave beside what
// it has mapped. Resident memory, not mapped data, is set against the
// machine: a sanitizer maps terabytes of shadow it never touches. The large
// blocks kept for reuse count as room (memory_room_holds lets them go when
// a request needs them). Other programs' memory is not counted against the
// machine (what they hold they may give back), but it is against a group
// they share with the process (its limit holds them all). Read afresh on
// every call (/proc/self/statm, /proc/self/cgroup and the groups' files);
// UINT64_MAX when nothing can be read, so that a machine which says nothing
// refuses nothing.
uint64_t memory_room();

// What the machine can give now without swapping, other programs counted
// (MemAvailable of /proc/meminfo), and no more than the process's control
// groups leave as in memory_room() (the kept large blocks not counted: they
// are no room for another process); 0 when nothing says.
uint64_t memory_available();

// Opens what memory_room() and memory_available() read of the system and
// keeps it open: for a process that is about to lose the right to open
// files (the RAW reader), so that its room stays what it is elsewhere. A
// process moved to another control group afterwards (none is, of the
// readers) would find its new group's files closed to it and be held to
// the machine and its own limits only.
void keep_memory_facts_open();

// Tests: memory_room() and memory_available() read the system's files
// under `folder` from now on (proc/self/statm, proc/self/cgroup,
// proc/self/mountinfo, proc/meminfo, and the control groups' folders where
// that mountinfo says, each under `folder`); "" reads the system's own
// again. Called while no other thread reads the room.
void set_memory_facts_root(const std::string& folder);

// Tests: memory_room() gives `bytes` from now on, on every thread, whatever
// the process holds (0 gives the machine's figure back).
void set_memory_room(uint64_t bytes);

// True when `bytes` more can be reserved: at most memory_room(). When the
// kept large blocks are what makes the room, they are let go first.
bool memory_room_holds(uint64_t bytes);

// Room reserved from memory_room() by work running side by side, before it
// makes the memory. memory_room() counts what the process holds; work that
// is about to hold more (a RAW reader writing a preview the program then
// copies, the image decoded from it) is not in it yet, and decodes run side
// by side (Step 1 decodes an addition's photos at once) would each see the
// same room and together go past it: five previews of 512 MB and the images
// made of them, each held to the room alone, take 2.6 GB at once, and the
// kernel ends the program in a control group of 2 GiB. So such work
// reserves from one ledger for the process: what the reservations held now
// have taken is set against memory_room() as it is now (read at every try),
// which already counts what of it has been made: counted twice, work may
// wait longer than it must, but never takes room another's bytes will fill.
// A reservation is held until its bytes are made, or as long as they live.
//
// A reservation that does not fit beside those held waits for them to be
// given back; with none held, it takes what there is, up to what it asked
// for, and its holder refuses work larger than it (kMemoryRoomExceeded).
// Work holding a reservation never waits for another (grow() does not
// wait), so every holder ends and gives its room back, and no wait lasts
// for ever.
class MemoryReservation {
public:
    MemoryReservation() = default;
    ~MemoryReservation() { release(); }
    MemoryReservation(MemoryReservation&& o) noexcept
        : held_(std::exchange(o.held_, false)), bytes_(std::exchange(o.bytes_, 0))
    {}
    MemoryReservation& operator=(MemoryReservation&& o) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;

    bool held() const { return held_; }
    uint64_t bytes() const { return bytes_; }

    // Takes `more` beside what it holds when they fit beside all the
    // reservations held, at once: true; false (nothing taken) otherwise.
    bool grow(uint64_t more);
    // Gives it back (the holder's bytes made, or let go).
    void release();

private:
    friend MemoryReservation reserve_memory(uint64_t bytes);
    bool held_ = false;
    uint64_t bytes_ = 0;
};

// A reservation of `bytes`, as above: waits while they do not fit beside
// the reservations held; with none held, takes what there is up to them.
MemoryReservation reserve_memory(uint64_t bytes);

// Tests: the bytes the reservations held now have taken.
uint64_t memory_reserved();

} // namespace tv
