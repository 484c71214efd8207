// operator new and delete for the fuzz targets: blocks of 128 KiB and more
// are kept when freed and handed out again for a request of up to their size
// (and at least half of it).
//
// The address sanitizer maps every block above 128 KiB afresh and unmaps it
// when freed, so each run faults in every page of such a block again. LibRaw's
// object alone is 766 KB (measured: 778,240 bytes mapped per identification);
// on this machine those page faults made a RAW identification cost about
// 15 ms of processor time, 50 runs a second. A kept block stays allocated (so
// the sanitizer's red zones around it remain) and is poisoned while it waits,
// so a use after delete is still reported, as a use after poison; the part of
// a kept block beyond a smaller request stays poisoned, so running past the
// request is reported too.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <mutex>
#include <new>

namespace {

constexpr size_t kLargeBlock = size_t{128} << 10;
constexpr int kKeptBlocks = 16;

struct Kept {
    void* block = nullptr;
    size_t size = 0;
    uint64_t given = 0; // when it was given back
};

std::mutex g_lock;
Kept g_kept[kKeptBlocks];
uint64_t g_clock = 0;

void* take(size_t n)
{
    if (n >= kLargeBlock) {
        std::lock_guard<std::mutex> hold(g_lock);
        Kept* best = nullptr;
        for (Kept& k : g_kept)
            if (k.block && k.size >= n && k.size / 2 <= n && (!best || k.size < best->size))
                best = &k;
        if (best) {
            void* p = best->block;
            best->block = nullptr;
            ASAN_UNPOISON_MEMORY_REGION(p, n);
            return p;
        }
    }
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void give_back(void* p) noexcept
{
    if (!p)
        return;
    const size_t n = malloc_usable_size(p);
    if (n >= kLargeBlock) {
        // The longest-kept block makes room when every place is taken: a
        // cache that kept its first sixteen blocks for good filled, in a long
        // run, with sizes no request fitted, and every identification then
        // mapped its 766 KB afresh (60-100 runs a second instead of 1,000).
        void* out = nullptr;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            Kept* slot = &g_kept[0];
            for (Kept& k : g_kept)
                if (!k.block || (slot->block && k.given < slot->given))
                    slot = &k;
            out = slot->block;
            ASAN_POISON_MEMORY_REGION(p, n);
            *slot = Kept{p, n, ++g_clock};
        }
        if (out) {
            ASAN_UNPOISON_MEMORY_REGION(out, malloc_usable_size(out));
            std::free(out);
        }
        return;
    }
    std::free(p);
}

} // namespace

void* operator new(size_t n) { return take(n); }
void* operator new[](size_t n) { return take(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    try {
        return take(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept
{
    try {
        return take(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { give_back(p); }
void operator delete[](void* p) noexcept { give_back(p); }
void operator delete(void* p, size_t) noexcept { give_back(p); }
void operator delete[](void* p, size_t) noexcept { give_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give_back(p); }
