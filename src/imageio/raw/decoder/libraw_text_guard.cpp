// The checked string functions that LibRaw calls, kept inside their
// destination for LibRaw.
//
// Debian's LibRaw 0.20 is built with the C library's buffer checks, which end
// the process when a copy would run past its destination. A damaged file can
// make LibRaw's naming code run past one: a camera model of 60 characters
// with a suffix appended to it overflows LibRaw's 64-byte model name, and the
// check ended the application on opening the file. These definitions take the
// place of the C library's for the whole process (the dynamic linker binds
// LibRaw's calls to the program's own). For LibRaw they cut the text at its
// destination's end and count the cut, so that ZQLibRaw refuses the file as
// damaged; for every other caller an overflow ends the process as before.
#include "imageio/raw/decoder/libraw_text_guard.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <libraw/libraw.h>

extern "C" [[noreturn]] void __chk_fail(void);

namespace tv {

namespace {

thread_local int tCuts = 0;

// Whether the code at `address` is LibRaw's.
bool called_from_libraw(const void* address)
{
    static const void* const kLibRaw = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<const void*>(&libraw_version), &info) ? info.dli_fbase : nullptr;
    }();
    Dl_info info{};
    return kLibRaw && dladdr(address, &info) && info.dli_fbase == kLibRaw;
}

// An overflow: cut for LibRaw, the C library's ending for anyone else.
void overflow(const void* caller)
{
    if (!called_from_libraw(caller))
        __chk_fail();
    ++tCuts;
}

// Appends what fits of the n bytes of src to the `have` bytes of text in
// dest, and ends the text inside dest.
void append_cut(char* dest, size_t have, const char* src, size_t n, size_t destlen)
{
    if (destlen == 0)
        return;
    if (have >= destlen) {
        dest[destlen - 1] = 0;
        return;
    }
    const size_t k = std::min(n, destlen - 1 - have);
    std::memcpy(dest + have, src, k);
    dest[have + k] = 0;
}

} // namespace

int libraw_text_cuts() { return tCuts; }

} // namespace tv

// The checks are those of the C library: the whole result, with its
// terminating zero where there is one, must fit in `destlen` bytes.
extern "C" {

char* __strcpy_chk(char* dest, const char* src, size_t destlen) noexcept
{
    const size_t n = std::strlen(src);
    if (n < destlen) {
        std::memcpy(dest, src, n + 1);
        return dest;
    }
    tv::overflow(__builtin_return_address(0));
    tv::append_cut(dest, 0, src, n, destlen);
    return dest;
}

char* __strcat_chk(char* dest, const char* src, size_t destlen) noexcept
{
    const size_t have = strnlen(dest, destlen);
    const size_t n = std::strlen(src);
    if (have < destlen && n < destlen - have) {
        std::memcpy(dest + have, src, n + 1);
        return dest;
    }
    tv::overflow(__builtin_return_address(0));
    tv::append_cut(dest, have, src, n, destlen);
    return dest;
}

char* __strncat_chk(char* dest, const char* src, size_t len, size_t destlen) noexcept
{
    const size_t have = strnlen(dest, destlen);
    const size_t n = strnlen(src, len);
    if (have < destlen && n < destlen - have) {
        std::memcpy(dest + have, src, n);
        dest[have + n] = 0;
        return dest;
    }
    tv::overflow(__builtin_return_address(0));
    tv::append_cut(dest, have, src, n, destlen);
    return dest;
}

char* __strncpy_chk(char* dest, const char* src, size_t len, size_t destlen) noexcept
{
    if (len <= destlen)
        return std::strncpy(dest, src, len);
    tv::overflow(__builtin_return_address(0));
    std::strncpy(dest, src, destlen);
    if (destlen > 0)
        dest[destlen - 1] = 0;
    return dest;
}

void* __memcpy_chk(void* dest, const void* src, size_t len, size_t destlen) noexcept
{
    if (len <= destlen)
        return std::memcpy(dest, src, len);
    tv::overflow(__builtin_return_address(0));
    return std::memcpy(dest, src, destlen);
}

int __snprintf_chk(char* s, size_t maxlen, int flag, size_t slen, const char* format, ...) noexcept
    __attribute__((format(printf, 5, 6)));
int __sprintf_chk(char* s, int flag, size_t slen, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));

int __snprintf_chk(char* s, size_t maxlen, int flag, size_t slen, const char* format, ...) noexcept
{
    if (maxlen > slen) {
        tv::overflow(__builtin_return_address(0));
        maxlen = slen;
    }
    (void)flag;
    va_list ap;
    va_start(ap, format);
    const int r = std::vsnprintf(s, maxlen, format, ap);
    va_end(ap);
    return r;
}

int __sprintf_chk(char* s, int flag, size_t slen, const char* format, ...) noexcept
{
    (void)flag;
    va_list ap;
    va_start(ap, format);
    const int r = std::vsnprintf(s, slen, format, ap);
    va_end(ap);
    // The C library checks the length written: a result that did not fit has
    // been cut at slen - 1 characters by vsnprintf.
    if (r >= 0 && size_t(r) >= slen)
        tv::overflow(__builtin_return_address(0));
    return r;
}

} // extern "C"
