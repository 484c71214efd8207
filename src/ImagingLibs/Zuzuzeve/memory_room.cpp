#include "ImagingLibs/Zuzuzeve/memory_room.h"

#include "ImagingLibs/Zuzuzeve/large_blocks.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

namespace {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

std::atomic<uint64_t> gFixedRoom{0};

// ---- The files, read from their start at every look ----
//
// Every file memory_room() reads is opened once and read again with pread
// from its start (the kernel writes /proc and control-group files anew for
// each read from the start): a process that may not open files any more
// (the RAW reader) still sees its room, and its group's usage as it is now.

int open_fact(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

void close_fact(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A file's text from its start, cut at the buffer's size. A group's
// memory.stat, the longest read at every look, is 1.1 - 1.6 kB.
struct FactText {
    char bytes[8192];
    size_t size = 0;
    std::string_view view() const { return {bytes, size}; }
};

// Empty when the file cannot be read (not open, a folder, gone). The
// kernel writes all of a small file's text in one read: a read that does
// not fill what was asked is its end (another would make the whole text
// again, for nothing).
void read_fact(int fd, FactText* text)
{
    text->size = 0;
    while (fd >= 0 && text->size < sizeof text->bytes) {
        const size_t asked = sizeof text->bytes - text->size;
        const ssize_t n = ::pread(fd, text->bytes + text->size, asked, static_cast<off_t>(text->size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text->size += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < asked)
            return;
    }
}

// The unsigned number at the start of `text` (spaces before it skipped);
// kUnknown for "max", nothing or anything else.
uint64_t leading_number(std::string_view text)
{
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos || text[i] < '0' || text[i] > '9')
        return kUnknown;
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (v > (kUnknown - digit) / 10)
            return kUnknown;
        v = v * 10 + digit;
    }
    return v;
}

uint64_t number_in_file(int fd)
{
    FactText text;
    read_fact(fd, &text);
    return leading_number(text.view());
}

// The number after `key` at the start of a line of `text` ("key value" or
// "key: value"); kUnknown when no line has it.
uint64_t keyed_number(std::string_view text, std::string_view key)
{
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            (line[key.size()] == ' ' || line[key.size()] == ':'))
            return leading_number(line.substr(key.size() + 1));
        at = end + 1;
    }
    return kUnknown;
}

// What a limit of `limit` bytes leaves beside `used` bytes.
uint64_t left_of(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

// ---- The process's control groups ----
//
// A control group's memory limit holds every process in it, and every
// group above it holds its own and its children's together: the kernel
// ends a process of the group (a RAW reader, or the program) when the
// tightest of them is reached, however much the machine has free. The
// program often runs inside one: a systemd scope or service with MemoryMax,
// the desktop's scope for each application, a container. So the room is
// also what each group from the process's own up to the root of its
// hierarchy leaves: its limit less what it holds now. The root folder's
// limit alone is the whole machine's, or a container's own: in a group of
// 1.25 GiB it gives 25 GB.
enum class GroupKind { kVersion2, kVersion1 };

// The open files of one group of the chain. Version 2: memory.max, and
// memory.high beside it (above it the kernel holds the group's work back
// until it has reclaimed, which makes a merge crawl), memory.current and
// memory.stat. Version 1: memory.limit_in_bytes, memory.usage_in_bytes and
// memory.stat; its limits hold the children too, where the hierarchy is on
// (kernels since 5.11 no longer let it be turned off; a group where it is
// off is held to its parents' limits here all the same: a room too small,
// never too large).
struct GroupFiles {
    GroupKind kind = GroupKind::kVersion2;
    int limit = -1;
    int high = -1;
    int usage = -1;
    int stat = -1;
};

// The groups of the process, its own first, as the list of its groups
// (/proc/self/cgroup) read `listed`. Once made, never changed: a process
// moved to another group (a launcher moves a program it started into the
// application's scope) gets a new chain, and the old one stays open (its
// files may still be being read on another thread).
struct GroupChain {
    std::string listed;
    std::vector<GroupFiles> groups;
    const GroupChain* previous = nullptr;
};

// Where the process's memory is counted: the version and its group's path
// in the hierarchy, as /proc/self/cgroup lists it.
struct Membership {
    GroupKind kind = GroupKind::kVersion2;
    std::string path;
};

std::vector<std::string_view> split(std::string_view text, char by)
{
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t end = std::min(text.find(by, at), text.size());
        parts.push_back(text.substr(at, end - at));
        if (end == text.size())
            return parts;
        at = end + 1;
    }
}

bool has_word(std::string_view list, std::string_view word)
{
    for (const std::string_view w : split(list, ','))
        if (w == word)
            return true;
    return false;
}

// From lines "hierarchy:controllers:path". A version 1 hierarchy with the
// memory controller counts the memory, where there is one (a hybrid system
// lists the version 2 hierarchy too, without that controller); else the
// version 2 hierarchy ("0::path"). False when neither is listed.
bool find_membership(std::string_view listed, Membership* out)
{
    bool v2 = false;
    for (const std::string_view line : split(listed, '\n')) {
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (has_word(controllers, "memory")) {
            *out = {GroupKind::kVersion1, path};
            return true;
        }
        if (!v2 && line.substr(0, first) == "0" && controllers.empty()) {
            *out = {GroupKind::kVersion2, path};
            v2 = true;
        }
    }
    return v2;
}

// A path of /proc/self/mountinfo, whose spaces, tabs, newlines and
// backslashes are written as \ooo.
std::string unescape_mount_path(std::string_view text)
{
    const auto octal = [&](size_t k) {
        return k < text.size() && text[k] >= '0' && text[k] <= '7';
    };
    std::string path;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            path.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                             (text[i + 3] - '0')));
            i += 3;
        } else {
            path.push_back(text[i]);
        }
    }
    return path;
}

// Where systems mount the hierarchy.
const char* usual_mount(GroupKind kind)
{
    return kind == GroupKind::kVersion2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
}

// A mount of the hierarchy: the folder of the hierarchy it shows (the
// "root" field; a container without a namespace of its own for its groups
// is shown its own group's folder) and where it is mounted.
struct GroupMount {
    std::string root;
    std::string point;
};

// The mounts of the hierarchy that counts the memory, from the text of
// /proc/self/mountinfo ("id parent dev root point options [tags] - type
// source super-options"): "cgroup2", or "cgroup" with the memory option.
std::vector<GroupMount> memory_mounts(std::string_view mountinfo, GroupKind kind)
{
    std::vector<GroupMount> mounts;
    for (const std::string_view line : split(mountinfo, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (dash == fields.end() || fields.end() - dash < 4 || dash - fields.begin() < 6)
            continue;
        const std::string_view type = dash[1], options = dash[3];
        const bool counts = kind == GroupKind::kVersion2
                                ? type == "cgroup2"
                                : type == "cgroup" && has_word(options, "memory");
        if (counts)
            mounts.push_back({unescape_mount_path(fields[3]), unescape_mount_path(fields[4])});
    }
    return mounts;
}

// The folders of the groups, the process's own first, its hierarchy's
// mount last. The group's path is of the hierarchy; the mount that shows
// it is the one whose root holds it (the deepest, when several do). When
// none does (a path outside a namespace's root reads "/.."), only the
// mount's own folder is read; when the mounts are not known, the usual
// place is taken.
std::vector<std::string> group_folders(const std::string& root, const Membership& member)
{
    int mountinfo = open_fact(root + "/proc/self/mountinfo");
    std::string text;
    char chunk[4096];
    for (ssize_t n; mountinfo >= 0 && (n = ::read(mountinfo, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close_fact(mountinfo);
    std::vector<GroupMount> mounts = memory_mounts(text, member.kind);

    const auto holds = [&](const std::string& mountRoot) {
        const std::string& p = member.path;
        if (mountRoot == "/")
            return !p.empty() && p[0] == '/';
        return p.compare(0, mountRoot.size(), mountRoot) == 0 &&
               (p.size() == mountRoot.size() || p[mountRoot.size()] == '/');
    };
    bool outside = member.path.empty() || member.path[0] != '/';
    for (const std::string_view part : split(member.path, '/'))
        outside = outside || part == "..";

    std::string point, inside;
    const GroupMount* best = nullptr;
    for (const GroupMount& m : mounts)
        if (!outside && holds(m.root) && (!best || m.root.size() > best->root.size()))
            best = &m;
    if (best) {
        point = best->point;
        inside = best->root == "/" ? member.path : member.path.substr(best->root.size());
    } else if (!mounts.empty()) {
        point = mounts.front().point;
    } else {
        point = usual_mount(member.kind);
        if (!outside)
            inside = member.path;
    }
    while (point.size() > 1 && point.back() == '/')
        point.pop_back();
    while (!inside.empty() && inside.back() == '/')
        inside.pop_back();

    std::vector<std::string> folders;
    for (;;) {
        folders.push_back(root + point + inside);
        if (inside.empty())
            return folders;
        inside.resize(inside.rfind('/'));
    }
}

GroupFiles open_group(const std::string& folder, GroupKind kind)
{
    GroupFiles g;
    g.kind = kind;
    if (kind == GroupKind::kVersion2) {
        g.limit = open_fact(folder + "/memory.max");
        g.high = open_fact(folder + "/memory.high");
    } else {
        g.limit = open_fact(folder + "/memory.limit_in_bytes");
    }
    // A folder without a limit (the root of a hierarchy, or a group whose
    // parent does not give it the memory controller) holds nothing open.
    if (g.limit >= 0 || g.high >= 0) {
        g.usage = open_fact(
            folder + (kind == GroupKind::kVersion2 ? "/memory.current" : "/memory.usage_in_bytes"));
        g.stat = open_fact(folder + "/memory.stat");
    }
    return g;
}

const GroupChain* open_chain(const std::string& root, std::string listed,
                             const GroupChain* previous) {
    auto* chain = new GroupChain;
    chain->previous = previous;
    Membership member;
    if (find_membership(listed, &member)) {
        for (const std::string& folder : group_folders(root, member)) {
            const GroupFiles g = open_group(folder, member.kind);
            if (g.limit >= 0 || g.high >= 0)
                chain->groups.push_back(g);
        }
    } else {
        // Groups not listed: the limits at the usual root folders, as far
        // as they exist.
        for (const GroupKind kind : {GroupKind::kVersion2, GroupKind::kVersion1}) {
            const GroupFiles g = open_group(root + usual_mount(kind), kind);
            if (g.limit >= 0 || g.high >= 0)
                chain->groups.push_back(g);
        }
    }
    chain->listed = std::move(listed);
    return chain;
}

void close_chain(const GroupChain* chain)
{
    while (chain) {
        for (GroupFiles g : chain->groups)
            for (int* fd : {&g.limit, &g.high, &g.usage, &g.stat})
                close_fact(*fd);
        const GroupChain* previous = chain->previous;
        delete chain;
        chain = previous;
    }
}

// The group's page cache that no process maps, from its memory.stat (the
// group's and its children's together); 0 when it cannot be read.
// Mapped file pages include mapped shared memory, which is on neither file
// list: the difference may come out below 0, which is 0.
uint64_t dropped_first(const GroupFiles& g)
{
    FactText stat;
    read_fact(g.stat, &stat);
    const bool v2 = g.kind == GroupKind::kVersion2;
    const uint64_t inactive =
        keyed_number(stat.view(), v2 ? "inactive_file" : "total_inactive_file");
    const uint64_t active = keyed_number(stat.view(), v2 ? "active_file" : "total_active_file");
    const uint64_t mapped = keyed_number(stat.view(), v2 ? "file_mapped" : "total_mapped_file");
    if (inactive == kUnknown || active == kUnknown || inactive > kUnknown - active)
        return 0;
    return left_of(inactive + active, mapped == kUnknown ? inactive + active : mapped);
}

// `room`, or less where a group of `chain` leaves less.
//
// What a group holds is its usage less its page cache that no process
// maps. The usage counts the page cache of every file the group read (the
// photos, the program's libraries), and before the kernel ends anything it
// drops the pages that no one maps (writing back those written first),
// whichever of its two lists they sit on; the machine's MemAvailable counts
// them so too. The inactive list alone is not enough: a photo read twice
// moves to the active one. In a group of 1.25 GiB, after a 700 MB file was
// read twice, the room read 592 MB that way, and then 1150 MB were had in
// the group without the kernel ending anything (it dropped 580 MB of the
// active file pages). Mapped file pages stay counted: they are the running
// code and its libraries, and the shared memory a RAW reader answers in;
// taking them means reading them again at once.
//
// Where the usage cannot be read, the limit is set against what the
// process holds (`resident`). The large blocks kept for reuse (`kept`)
// count as room, as they do against the machine. memory.stat is read only
// for a group that may be the tightest: at three version 1 groups without
// a limit, a call takes 24 - 32 us so, 42 - 64 us reading it every time
// (13 - 15 us without the groups).
uint64_t held_to_groups(const GroupChain& chain, uint64_t room, uint64_t resident, uint64_t kept)
{
    for (const GroupFiles& g : chain.groups) {
        const uint64_t limit = std::min(number_in_file(g.limit), number_in_file(g.high));
        if (limit == kUnknown)
            continue;
        const uint64_t usage = number_in_file(g.usage);
        if (usage == kUnknown) {
            room = std::min(room, left_of(limit, left_of(resident, kept)));
        } else if (left_of(limit, left_of(usage, kept)) < room) {
            room = std::min(room, left_of(limit, left_of(left_of(usage, dropped_first(g)), kept)));
        }
    }
    return room;
}

// ---- The facts of the process ----

// Opened by the process `owner`: a process forked from it (tests fork)
// opens its own, since /proc/self of the forking process is not the
// child's.
struct Facts {
    std::atomic<pid_t> owner{-1};
    int statm = -1;
    int meminfo = -1;
    int groupList = -1; // /proc/self/cgroup
    std::atomic<const GroupChain*> chain{nullptr};
};

std::mutex gFactsMutex; // opening and replacing the facts
Facts gFacts;

// set_memory_facts_root's folder; empty: the system's own files. Never
// destroyed: the room is read on threads that may outlive static objects.
std::string& facts_root()
{
    static auto* const root = new std::string;
    return *root;
}

void reopen_facts(Facts& f)
{
    close_fact(f.statm);
    close_fact(f.meminfo);
    close_fact(f.groupList);
    close_chain(f.chain.exchange(nullptr));
    f.statm = open_fact(facts_root() + "/proc/self/statm");
    f.meminfo = open_fact(facts_root() + "/proc/meminfo");
    f.groupList = open_fact(facts_root() + "/proc/self/cgroup");
    FactText listed;
    read_fact(f.groupList, &listed);
    f.chain.store(open_chain(facts_root(), std::string(listed.view()), nullptr));
    f.owner.store(::getpid(), std::memory_order_release);
}

Facts& facts()
{
    if (gFacts.owner.load(std::memory_order_acquire) != ::getpid()) {
        const std::lock_guard<std::mutex> lock(gFactsMutex);
        if (gFacts.owner.load(std::memory_order_relaxed) != ::getpid())
            reopen_facts(gFacts);
    }
    return gFacts;
}

// The chain of the groups the process is in now.
const GroupChain& groups_now(Facts& f)
{
    const GroupChain* chain = f.chain.load(std::memory_order_acquire);
    FactText listed;
    read_fact(f.groupList, &listed);
    if (listed.view() == chain->listed)
        return *chain;
    const std::lock_guard<std::mutex> lock(gFactsMutex);
    chain = f.chain.load(std::memory_order_relaxed);
    if (listed.view() != chain->listed) {
        chain = open_chain(facts_root(), std::string(listed.view()), chain);
        f.chain.store(chain, std::memory_order_release);
    }
    return *chain;
}

// Pages of the process (/proc/self/statm): its whole address space, what of
// it is resident, and its data with stacks (fields 1, 2 and 6).
struct ProcessPages {
    uint64_t size = 0;
    uint64_t resident = 0;
    uint64_t data = 0;
};

bool read_process_pages(const Facts& f, ProcessPages* out)
{
    FactText text;
    read_fact(f.statm, &text);
    text.bytes[std::min(text.size, sizeof text.bytes - 1)] = '\0';
    unsigned long long size = 0, resident = 0, shared = 0, code = 0, lib = 0, data = 0;
    const bool got = std::sscanf(text.bytes, "%llu %llu %llu %llu %llu %llu", &size, &resident,
                                 &shared, &code, &lib, &data) == 6;
    out->size = size;
    out->resident = resident;
    out->data = data;
    return got;
}

// The room, the kept large blocks counted as room when `countKept`.
uint64_t room_now(bool countKept)
{
    if (const uint64_t fixed = gFixedRoom.load(std::memory_order_relaxed); fixed > 0)
        return fixed;
    Facts& f = facts();
    const long pageSize = sysconf(_SC_PAGESIZE), pages = sysconf(_SC_PHYS_PAGES);
    ProcessPages used;
    if (pageSize <= 0 || pages <= 0 || !read_process_pages(f, &used))
        return kUnknown;
    const auto page = static_cast<uint64_t>(pageSize);
    const uint64_t kept = countKept ? kept_large_block_bytes() : 0;
    const uint64_t resident = used.resident * page;
    uint64_t room = held_to_groups(groups_now(f), left_of(static_cast<uint64_t>(pages) * page, left_of(resident, kept)),
                                   resident, kept);
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        room = std::min(room, left_of(limit.rlim_cur, left_of(used.size * page, kept)));
    if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        room = std::min(room, left_of(limit.rlim_cur, left_of(used.data * page, kept)));
    return room;
}

} // namespace

uint64_t memory_room() { return room_now(true); }

uint64_t memory_available()
{
    Facts& f = facts();
    FactText meminfo;
    read_fact(f.meminfo, &meminfo);
    const uint64_t kb = keyed_number(meminfo.view(), "MemAvailable");
    const uint64_t machine = kb == kUnknown || kb > (kUnknown >> 10) ? kUnknown : kb << 10;
    ProcessPages used;
    const long pageSize = sysconf(_SC_PAGESIZE);
    const uint64_t resident = pageSize > 0 && read_process_pages(f, &used)
                                  ? used.resident * static_cast<uint64_t>(pageSize)
                                  : 0;
    const uint64_t available = held_to_groups(groups_now(f), machine, resident, 0);
    return available == kUnknown ? 0 : available;
}

void keep_memory_facts_open() { groups_now(facts()); }

void set_memory_facts_root(const std::string& folder)
{
    const std::lock_guard<std::mutex> lock(gFactsMutex);
    facts_root() = folder;
    reopen_facts(gFacts);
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

// ---- The reservations' ledger ----

namespace {

struct Ledger {
    std::mutex mutex;
    std::condition_variable given;
    uint64_t taken = 0;
    int held = 0;
};

// Never destroyed: reservations may be held on threads that outlive static
// objects.
Ledger& ledger()
{
    static auto* const l = new Ledger;
    return *l;
}

// What the room leaves beside the reservations held (the ledger locked).
uint64_t unreserved(const Ledger& l) { return left_of(memory_room(), l.taken); }

} // namespace

MemoryReservation reserve_memory(uint64_t bytes)
{
    Ledger& l = ledger();
    std::unique_lock<std::mutex> lock(l.mutex);
    for (;;) {
        const uint64_t free = unreserved(l);
        if (bytes <= free || l.held == 0) {
            MemoryReservation r;
            r.held_ = true;
            r.bytes_ = std::min(bytes, free);
            l.taken += r.bytes_;
            ++l.held;
            return r;
        }
        l.given.wait(lock);
    }
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& o) noexcept
{
    if (this != &o) {
        release();
        held_ = std::exchange(o.held_, false);
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

bool MemoryReservation::grow(uint64_t more)
{
    if (!held_)
        return false;
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> lock(l.mutex);
    if (more > unreserved(l))
        return false;
    l.taken += more;
    bytes_ += more;
    return true;
}

void MemoryReservation::release()
{
    if (!held_)
        return;
    Ledger& l = ledger();
    {
        const std::lock_guard<std::mutex> lock(l.mutex);
        l.taken -= std::min(bytes_, l.taken);
        --l.held;
    }
    held_ = false;
    bytes_ = 0;
    l.given.notify_all();
}

uint64_t memory_reserved()
{
    Ledger& l = ledger();
    const std::lock_guard<std::mutex> lock(l.mutex);
    return l.taken;
}

} // namespace tv
