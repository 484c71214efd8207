// The checked string copies the program defines for LibRaw: for any other
// caller they give the C library's results, and an overflow still ends the
// process. (LibRaw's own overflows are cut; raw_info_test's damaged DNG goes
// through that path.)
#include "imageio/raw/decoder/libraw_text_guard.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

extern "C" {
char* __strcpy_chk(char* dest, const char* src, size_t destlen) noexcept;
char* __strcat_chk(char* dest, const char* src, size_t destlen) noexcept;
char* __strncat_chk(char* dest, const char* src, size_t len, size_t destlen) noexcept;
char* __strncpy_chk(char* dest, const char* src, size_t len, size_t destlen) noexcept;
void* __memcpy_chk(void* dest, const void* src, size_t len, size_t destlen) noexcept;
int __snprintf_chk(char* s, size_t maxlen, int flag, size_t slen, const char* format, ...) noexcept;
int __sprintf_chk(char* s, int flag, size_t slen, const char* format, ...) noexcept;
}

namespace {

TEST(LibRawTextGuard, CopiesThatFitAreTheCLibrarys)
{
    char a[8];
    EXPECT_STREQ(__strcpy_chk(a, "1234567", sizeof a), "1234567"); // exactly full
    std::strcpy(a, "ab");
    EXPECT_STREQ(__strcat_chk(a, "cdefg", sizeof a), "abcdefg");
    std::strcpy(a, "ab");
    EXPECT_STREQ(__strncat_chk(a, "cdefghijk", 5, sizeof a), "abcdefg");
    char b[8];
    std::memset(b, 'x', sizeof b);
    __strncpy_chk(b, "ab", sizeof b, sizeof b);
    EXPECT_EQ(std::string(b, sizeof b), std::string("ab\0\0\0\0\0\0", 8)); // padded as strncpy pads
    char c[4] = {};
    __memcpy_chk(c, "wxyz", 4, sizeof c);
    EXPECT_EQ(std::memcmp(c, "wxyz", 4), 0);
    EXPECT_EQ(__snprintf_chk(a, sizeof a, 1, sizeof a, "%d-%s", 42, "abcdef"), 9); // cut as snprintf cuts
    EXPECT_STREQ(a, "42-abcd");
    EXPECT_EQ(__sprintf_chk(a, 1, sizeof a, "%03d", 7), 3);
    EXPECT_STREQ(a, "007");
    EXPECT_EQ(tv::libraw_text_cuts(), 0);
}

TEST(LibRawTextGuardDeathTest, OverflowOutsideLibRawEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char a[8];
    std::strcpy(a, "abcd");
    EXPECT_DEATH(__strcat_chk(a, "efghij", sizeof a), "buffer overflow detected");
    EXPECT_DEATH(__strcpy_chk(a, "123456789", sizeof a), "buffer overflow detected");
    EXPECT_DEATH(__sprintf_chk(a, 1, sizeof a, "%s", "123456789"), "buffer overflow detected");
}

} // namespace
