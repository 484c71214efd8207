// What the fuzz targets share (fuzz/fuzz_file.h): the comparison of two
// developments.
#include "fuzz/fuzz_file.h"

#include <gtest/gtest.h>

// Two developments alike pass; two that differ, in a byte or in length, end
// the target with the reason, where the first difference lies.
TEST(FuzzFileDeathTest, DevelopmentsThatDifferEndTheTargetWithTheReason)
{
    const uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 9, 4};
    tvfuzz::require_same_development(a, 4, a, 4, "fuzz_test");
    tvfuzz::require_same_development(a, 0, b, 0, "fuzz_test");
    EXPECT_DEATH(tvfuzz::require_same_development(a, 4, b, 4, "fuzz_test"),
                 "fuzz_test: two developments of the same file differ \\(4 and 4 bytes, first at byte 2\\)");
    EXPECT_DEATH(tvfuzz::require_same_development(a, 4, a, 3, "fuzz_test"),
                 "fuzz_test: two developments of the same file differ \\(4 and 3 bytes, first at byte 3\\)");
}
