#include "ImagingLibs/Zuzuzeve/large_blocks.h"

#include "ImagingLibs/Zuzuzeve/parallel_for.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace tv {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this a block gains nothing: it cannot hold a whole aligned huge page
// with room to spare.
constexpr size_t kAdviseFrom = size_t{4} << 20;
// Bands of whole 64 kB chunks.
constexpr size_t kChunk = size_t{64} << 10;

template <class F>
void in_bands(int32_t threads, size_t bytes, const F& f)
{
    const auto chunks = static_cast<int64_t>((bytes + kChunk - 1) / kChunk);
    const int32_t n = engine_thread_count(std::max(threads, 1), chunks, static_cast<int64_t>(kChunk / 4));
    parallel_for_bands(n, static_cast<int32_t>(std::min<int64_t>(chunks, INT32_MAX)), [&](int32_t first, int32_t end) {
        const size_t b = static_cast<size_t>(first) * kChunk;
        const size_t e = std::min(bytes, static_cast<size_t>(end) * kChunk);
        if (e > b)
            f(b, e - b);
    });
}

// Every large block made and not yet let go, in use or kept.
struct LargeBlock {
    void* p;
    size_t bytes;
    bool inUse;
};

struct BlockTable {
    std::mutex m;
    std::vector<LargeBlock> blocks;
    size_t inUse = 0; // bytes of the blocks in use
    size_t kept = 0;  // bytes of the kept ones
    size_t most = 0;  // the most ever in use at once
};

BlockTable& block_table()
{
    static BlockTable* t = new BlockTable; // never destroyed: frees may come late in exit
    return *t;
}

// Frees kept blocks, the largest first, until the kept ones, those in use
// and `coming` more bytes fit in what was once in use at the same time (all
// of them when `all`). The table's mutex is held.
size_t release_kept(BlockTable& t, size_t coming, bool all)
{
    size_t freed = 0;
    while (t.kept > 0 && (all || t.inUse + t.kept + coming > std::max(t.most, t.inUse + coming))) {
        auto largest = t.blocks.end();
        for (auto it = t.blocks.begin(); it != t.blocks.end(); ++it)
            if (!it->inUse && (largest == t.blocks.end() || it->bytes > largest->bytes))
                largest = it;
        freed += largest->bytes;
        t.kept -= largest->bytes;
        std::free(largest->p);
        t.blocks.erase(largest);
    }
    return freed;
}

// A kept block of at least `bytes` and at most twice that, the smallest such;
// null when none. The table's mutex is held.
void* take_kept(BlockTable& t, size_t bytes)
{
    LargeBlock* best = nullptr;
    for (LargeBlock& b : t.blocks)
        if (!b.inUse && b.bytes >= bytes && b.bytes / 2 <= bytes && (best == nullptr || b.bytes < best->bytes))
            best = &b;
    if (best == nullptr)
        return nullptr;
    best->inUse = true;
    t.kept -= best->bytes;
    t.inUse += best->bytes;
    return best->p;
}

// Makes the pages of [p, p + bytes) present and writable without writing a
// byte, in bands of whole huge pages on up to `threads` threads. Advice
// only: where the system does not know it, the first writes fault as before.
void prefault_in_bands(int32_t threads, unsigned char* p, size_t bytes)
{
    if (p == nullptr || bytes < kAdviseFrom)
        return;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (end <= first)
        return;
    const auto pages = static_cast<int64_t>((end - first + kHugePage - 1) / kHugePage);
    const int32_t n = engine_thread_count(std::max(threads, 1), pages, static_cast<int64_t>(kHugePage / 4));
    parallel_for_bands(n, static_cast<int32_t>(std::min<int64_t>(pages, INT32_MAX)), [&](int32_t b, int32_t e) {
        const uintptr_t from = first + static_cast<uintptr_t>(b) * kHugePage;
        const uintptr_t to = std::min<uintptr_t>(end, first + static_cast<uintptr_t>(e) * kHugePage);
        if (to > from)
            ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
}

} // namespace

std::optional<size_t> free_huge_page_blocks(std::string_view buddyinfo, size_t pageBytes)
{
    int hugeOrder = 0;
    while (hugeOrder < 30 && (pageBytes << hugeOrder) < kHugePage)
        ++hugeOrder;
    if (pageBytes == 0 || (pageBytes << hugeOrder) != kHugePage)
        return std::nullopt;
    size_t total = 0;
    bool anyZone = false;
    while (!buddyinfo.empty()) {
        const size_t eol = buddyinfo.find('\n');
        std::string_view line = buddyinfo.substr(0, eol);
        buddyinfo.remove_prefix(eol == std::string_view::npos ? buddyinfo.size() : eol + 1);
        // "Node 0, zone   Normal   n0 n1 ... n10": the counts follow the zone's name.
        const size_t zone = line.find("zone");
        if (zone == std::string_view::npos)
            continue;
        line.remove_prefix(zone + 4);
        const auto skipSpaces = [&] {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
        };
        skipSpaces();
        while (!line.empty() && line.front() != ' ' && line.front() != '\t')
            line.remove_prefix(1); // the zone's name
        int order = 0;
        for (skipSpaces(); !line.empty(); skipSpaces(), ++order) {
            size_t count = 0;
            const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), count);
            if (ec != std::errc() || order > 40)
                return std::nullopt;
            line.remove_prefix(static_cast<size_t>(next - line.data()));
            if (order >= hugeOrder) {
                const int shift = order - hugeOrder;
                if (shift >= 40 || count > (SIZE_MAX >> shift) || total > SIZE_MAX - (count << shift))
                    return std::nullopt;
                total += count << shift;
            }
        }
        if (order == 0)
            return std::nullopt;
        anyZone = true;
    }
    if (!anyZone)
        return std::nullopt;
    return total;
}

size_t huge_pages_to_advise(size_t wanted, std::optional<size_t> free)
{
    constexpr size_t kReserve = 16; // 2 MB blocks left to the rest of the machine
    if (!free)
        return wanted;
    return std::min(wanted, *free > kReserve ? *free - kReserve : 0);
}

namespace {

enum class HugePagePolicy { Always, Advised, Never, Unknown };

HugePagePolicy huge_page_policy()
{
    static const HugePagePolicy policy = [] {
        char text[128] = {};
        const int fd = ::open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return HugePagePolicy::Unknown;
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        const std::string_view t(text, n > 0 ? static_cast<size_t>(n) : 0);
        if (t.find("[always]") != std::string_view::npos)
            return HugePagePolicy::Always;
        if (t.find("[madvise]") != std::string_view::npos)
            return HugePagePolicy::Advised;
        if (t.find("[never]") != std::string_view::npos)
            return HugePagePolicy::Never;
        return HugePagePolicy::Unknown;
    }();
    return policy;
}

// /proc/buddyinfo, opened once and read again from its start at each look
// (the kernel writes it anew for every read from the start).
int buddyinfo_descriptor()
{
    static const int fd = ::open("/proc/buddyinfo", O_RDONLY | O_CLOEXEC);
    return fd;
}

// The system's free 2 MB blocks now; nothing where it does not list them.
std::optional<size_t> free_huge_page_blocks_now()
{
    char text[8192];
    const int fd = buddyinfo_descriptor();
    if (fd < 0)
        return std::nullopt;
    size_t length = 0;
    for (ssize_t n; length < sizeof text && (n = ::pread(fd, text + length, sizeof text - length,
                                                         static_cast<off_t>(length))) > 0;)
        length += static_cast<size_t>(n);
    if (length == sizeof text)
        return std::nullopt; // more zones than this reads: do not guess
    return free_huge_page_blocks(std::string_view(text, length), static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
}

} // namespace

void keep_huge_page_facts_open()
{
    huge_page_policy();
    buddyinfo_descriptor();
}

void advise_huge_pages(void* block, size_t bytes)
{
    if (block == nullptr || bytes < 2 * kHugePage)
        return;
    const HugePagePolicy policy = huge_page_policy();
    if (policy == HugePagePolicy::Always || policy == HugePagePolicy::Never)
        return;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~uintptr_t{kHugePage - 1};
    if (end <= first)
        return;
    const size_t pages = huge_pages_to_advise((end - first) / kHugePage, free_huge_page_blocks_now());
    if (pages > 0)
        ::madvise(reinterpret_cast<void*>(first), pages * kHugePage, MADV_HUGEPAGE);
}

void scratch_free(void* p)
{
    // Large blocks are 2 MB-aligned; a malloc block practically never is, so
    // ordinary frees do not take the lock.
    if (p == nullptr)
        return;
    if (reinterpret_cast<uintptr_t>(p) % kHugePage == 0) {
        BlockTable& t = block_table();
        std::lock_guard<std::mutex> lock(t.m);
        for (LargeBlock& b : t.blocks)
            if (b.p == p) {
                b.inUse = false;
                t.inUse -= b.bytes;
                t.kept += b.bytes;
                return;
            }
    }
    std::free(p);
}

size_t release_large_blocks()
{
    BlockTable& t = block_table();
    std::lock_guard<std::mutex> lock(t.m);
    // From here on only what is in use now counts as once held.
    t.most = t.inUse;
    return release_kept(t, 0, true);
}

size_t kept_large_block_bytes()
{
    BlockTable& t = block_table();
    std::lock_guard<std::mutex> lock(t.m);
    return t.kept;
}

Scratch<unsigned char> large_byte_block(size_t bytes, bool zeroed, int32_t threads)
{
    if (bytes > std::numeric_limits<size_t>::max() - kHugePage)
        return Scratch<unsigned char>();
    if (bytes < kAdviseFrom)
        return zeroed ? scratch_alloc_zeroed<unsigned char>(bytes) : scratch_alloc<unsigned char>(bytes);
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    BlockTable& t = block_table();
    unsigned char* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(t.m);
        p = static_cast<unsigned char*>(take_kept(t, rounded));
        if (p == nullptr) {
            // Nothing fits: kept blocks go first as far as needed for the
            // process to hold no more than it once held without them.
            release_kept(t, rounded, false);
            try {
                t.blocks.reserve(t.blocks.size() + 1);
            } catch (const std::bad_alloc&) {
                return Scratch<unsigned char>();
            }
            p = static_cast<unsigned char*>(std::aligned_alloc(kHugePage, rounded));
            if (p == nullptr) {
                // Out of memory with blocks kept: let them all go and try once more.
                if (release_kept(t, 0, true) > 0)
                    p = static_cast<unsigned char*>(std::aligned_alloc(kHugePage, rounded));
                if (p == nullptr)
                    return Scratch<unsigned char>();
            }
            advise_huge_pages(p, rounded); // advice only: a refusal changes nothing
            t.blocks.push_back({p, rounded, true});
            t.inUse += rounded;
            t.most = std::max(t.most, t.inUse);
        }
    }
    if (zeroed)
        fill_in_bands(threads, p, 0, bytes);
    return Scratch<unsigned char>(p);
}


void copy_in_bands(int32_t threads, void* to, const void* from, size_t bytes)
{
    in_bands(threads, bytes, [&](size_t at, size_t n) {
        std::memcpy(static_cast<unsigned char*>(to) + at, static_cast<const unsigned char*>(from) + at, n);
    });
}

void fill_in_bands(int32_t threads, void* to, unsigned char value, size_t bytes)
{
    in_bands(threads, bytes, [&](size_t at, size_t n) { std::memset(static_cast<unsigned char*>(to) + at, value, n); });
}

ByteVector huge_zeroed_bytes(size_t bytes, int32_t threads)
{
    ByteVector v;
    v.reserve(bytes);
    advise_huge_pages(v.data(), bytes);
    // A vector fills itself on the calling thread, and on fresh memory that
    // fill is mostly page faults: 46-600 ms for a 24 MP photo stack (216 MB)
    // on one thread, against 14-18 ms for the faults in bands on four and
    // about 23 ms for the fill of the present pages (measured).
    if (threads > 1)
        prefault_in_bands(threads, v.data(), bytes);
    v.resize(bytes);
    return v;
}

void shorten_giving_back(ByteVector& v, size_t bytes)
{
    if (bytes >= v.size())
        return;
    const size_t capacity = v.capacity();
    v.resize(bytes);
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(v.data()) + bytes + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(v.data()) + capacity) & ~(page - 1);
    // The bytes past the size are no element's: their pages may go (they
    // come back zeroed should the vector grow into them).
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

ByteVector huge_copy(const ByteVector& from, size_t bytes)
{
    return huge_copy(from.data(), std::min(bytes, from.size()));
}

ByteVector huge_copy(const unsigned char* from, size_t bytes)
{
    ByteVector v;
    v.reserve(bytes);
    advise_huge_pages(v.data(), bytes);
    v.assign(from, from + bytes);
    return v;
}

ByteVector huge_copy_of(const unsigned char* from, size_t bytes, int32_t threads)
{
    if (threads <= 1)
        return huge_copy(from, bytes);
    // The vector's zero fill runs on one thread: left to it, the first touch
    // of a 144 MB image (a fault and a page clear every 2 MB) took 0.3 s of
    // the Details Enhancer's full-size render on 4 cores.
    ByteVector v = huge_zeroed_bytes(bytes, threads);
    copy_in_bands(threads, v.data(), from, bytes);
    return v;
}

} // namespace tv
