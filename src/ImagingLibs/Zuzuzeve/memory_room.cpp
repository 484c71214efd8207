#include "ImagingLibs/Zuzuzeve/memory_room.h"

#include "ImagingLibs/Zuzuzeve/large_blocks.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

namespace tv {

namespace {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

std::atomic<uint64_t> gFixedRoom{0};

// The first number of a small file (a control group's limit); kUnknown for
// "max", no file or no number.
uint64_t number_in_file(const char* path)
{
    FILE* f = std::fopen(path, "r");
    if (!f)
        return kUnknown;
    unsigned long long v = 0;
    const bool got = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    return got ? static_cast<uint64_t>(v) : kUnknown;
}

// Pages of the process (/proc/self/statm): its whole address space, what of
// it is resident, and its data with stacks (fields 1, 2 and 6).
struct ProcessPages {
    uint64_t size = 0;
    uint64_t resident = 0;
    uint64_t data = 0;
};

bool read_process_pages(ProcessPages* out)
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return false;
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    const bool got = std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &data) == 6;
    std::fclose(f);
    out->size = size;
    out->resident = resident;
    out->data = data;
    return got;
}

// What a limit of `limit` bytes leaves beside `used` bytes.
uint64_t left_of(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

// The room, the kept large blocks counted as room when `countKept`.
uint64_t room_now(bool countKept)
{
    if (const uint64_t fixed = gFixedRoom.load(std::memory_order_relaxed); fixed > 0)
        return fixed;
    const long pageSize = sysconf(_SC_PAGESIZE), pages = sysconf(_SC_PHYS_PAGES);
    ProcessPages used;
    if (pageSize <= 0 || pages <= 0 || !read_process_pages(&used))
        return kUnknown;
    const auto page = static_cast<uint64_t>(pageSize);
    // Version 2 of control groups, then version 1, as the process sees its
    // own group; a group without a limit gives a figure beyond the machine.
    const uint64_t machine = std::min({static_cast<uint64_t>(pages) * page, number_in_file("/sys/fs/cgroup/memory.max"),
                                       number_in_file("/sys/fs/cgroup/memory/memory.limit_in_bytes")});
    const uint64_t kept = countKept ? kept_large_block_bytes() : 0;
    uint64_t room = left_of(machine, left_of(used.resident * page, kept));
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        room = std::min(room, left_of(limit.rlim_cur, left_of(used.size * page, kept)));
    if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        room = std::min(room, left_of(limit.rlim_cur, left_of(used.data * page, kept)));
    return room;
}

} // namespace

uint64_t memory_room() { return room_now(true); }

void set_memory_room(uint64_t bytes) { gFixedRoom.store(bytes, std::memory_order_relaxed); }

bool memory_room_holds(uint64_t bytes)
{
    if (bytes <= room_now(false))
        return true;
    if (bytes > room_now(true))
        return false;
    // Only the kept blocks make the room: they go, for a request that is
    // not a large block of its own would not find them.
    release_large_blocks();
    return true;
}

} // namespace tv
