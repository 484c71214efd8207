#include "ImagingLibs/Zuzuzeve/memory_room.h"

#include "ImagingLibs/Zuzuzeve/large_blocks.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <string>

namespace tv {

namespace {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

std::atomic<uint64_t> gFixedRoom{0};

// The files memory_room() reads, each opened once and read again from its
// start at every look (the kernel writes them anew for each read from the
// start): a process that may not open files any more (the RAW reader) still
// sees its room.
enum FactFile { kStatm, kGroupV2, kGroupV1, kFactFiles };

// Opened by the process `owner`: a process forked from it (tests fork) opens
// its own, since /proc/self of the forking process is not the child's.
struct FactFiles {
    pid_t owner = -1;
    int fds[kFactFiles] = {-1, -1, -1};

    void open_now()
    {
        static const char* const kPaths[kFactFiles] = {"/proc/self/statm", "/sys/fs/cgroup/memory.max",
                                                       "/sys/fs/cgroup/memory/memory.limit_in_bytes"};
        for (int i = 0; i < kFactFiles; ++i) {
            if (fds[i] >= 0)
                ::close(fds[i]);
            fds[i] = ::open(kPaths[i], O_RDONLY | O_CLOEXEC);
        }
        owner = ::getpid();
    }
};

int fact_descriptor(FactFile which)
{
    static FactFiles files = [] {
        FactFiles f;
        f.open_now();
        return f;
    }();
    // Only a forked child, on its one thread, finds another owner.
    if (files.owner != ::getpid())
        files.open_now();
    return files.fds[which];
}

// The file's text from its start; empty when it cannot be read.
std::string fact_text(FactFile which)
{
    const int fd = fact_descriptor(which);
    char text[256];
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// The first number of a small file (a control group's limit); kUnknown for
// "max", no file or no number.
uint64_t number_in_file(FactFile which)
{
    unsigned long long v = 0;
    const std::string text = fact_text(which);
    return std::sscanf(text.c_str(), "%llu", &v) == 1 ? static_cast<uint64_t>(v) : kUnknown;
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
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    const std::string statm = fact_text(kStatm);
    const bool got =
        std::sscanf(statm.c_str(), "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &data) == 6;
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
    const uint64_t machine =
        std::min({static_cast<uint64_t>(pages) * page, number_in_file(kGroupV2), number_in_file(kGroupV1)});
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

void keep_memory_facts_open()
{
    for (const FactFile which : {kStatm, kGroupV2, kGroupV1})
        fact_descriptor(which);
}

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
