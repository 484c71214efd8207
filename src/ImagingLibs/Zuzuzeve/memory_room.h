// How much memory the process may still reserve, so that a photo the machine
// can never hold (a legal grey JPEG of 65500 x 65500 pixels asks libjpeg for
// 8.6 GB of coefficients before its first row) is refused before any of it
// is reserved, with a reason, rather than failing half-way with the memory
// gone, or the system's out-of-memory killer ending the process.
#pragma once

#include <cstdint>

namespace tv {

// The code of a request refused against memory_room(), with nothing of it
// reserved; -4 stays memory asked for and not had. Apart from the other
// decode codes, and from LibRaw's small ones (-1 to -8), which RAW decoding
// passes on.
inline constexpr int32_t kMemoryRoomExceeded = -9;

// The bytes the process may still reserve: the machine's physical memory
// (its control group's limit when lower) less what the process holds
// resident, and no more than its address-space and data limits (RLIMIT_AS,
// RLIMIT_DATA) leave beside what it has mapped. Resident memory, not mapped
// data, is set against the machine: a sanitizer maps terabytes of shadow it
// never touches. The large blocks kept for reuse count as room
// (memory_room_holds lets them go when a request needs them). Other
// programs' memory is not counted: what they hold they may give back. Read
// afresh on every call (/proc/self/statm); UINT64_MAX when nothing can be
// read, so that a machine which says nothing refuses nothing.
uint64_t memory_room();

// Opens what memory_room() reads of the system and keeps it open: for a
// process that is about to lose the right to open files (the RAW reader),
// so that its room stays what it is elsewhere.
void keep_memory_facts_open();

// Tests: memory_room() gives `bytes` from now on, on every thread, whatever
// the process holds (0 gives the machine's figure back).
void set_memory_room(uint64_t bytes);

// True when `bytes` more can be reserved: at most memory_room(). When the
// kept large blocks are what makes the room, they are let go first.
bool memory_room_holds(uint64_t bytes);

} // namespace tv
