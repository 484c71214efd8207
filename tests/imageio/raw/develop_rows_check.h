// One check shared by the RAW development tests: develop_raw_rows (the
// program's path, memory of one photo) gives the bytes and the record that
// develop_raw gives into a buffer of the capacity rule.
#pragma once

#include "imageio/imageio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace rawtest {

// For the file at path, described as `described`: at full size (with
// highlight recovery), at half size and as the small 8-bit image of
// targetWidth x targetHeight; `capacity` bytes of buffer for develop_raw.
inline void expect_rows_into_a_vector_equal_the_buffer(const std::string& path, const tv::RawInfo& described,
                                                       size_t capacity, int32_t targetWidth, int32_t targetHeight)
{
    for (const int type : {0, 22, 2}) {
        tv::RawInfo a = described;
        if (type == 2) {
            a.words[2] = targetWidth;
            a.words[3] = targetHeight;
        }
        tv::RawInfo b = a;
        const tv::RawConversionOptions opt{type, 1, 0, type == 0 ? 1 : 0};
        std::vector<uint8_t> buffer(capacity, 0);
        const int rows = tv::develop_raw(1, path.c_str(), &opt, &a, 0, 0, buffer.data());
        ASSERT_GT(rows, 0) << type;
        std::vector<uint8_t> grown;
        ASSERT_EQ(tv::develop_raw_rows(path.c_str(), &opt, &b, 0, &grown), rows) << type;
        const size_t bytes = type == 2 ? size_t(a.words[2]) * size_t(rows) * 3 : size_t(a.words[0]) * size_t(rows) * 6;
        ASSERT_EQ(grown.size(), bytes) << type;
        EXPECT_TRUE(std::equal(grown.begin(), grown.end(), buffer.begin())) << type;
        EXPECT_EQ(std::memcmp(a.words, b.words, sizeof a.words), 0) << type;
    }
}

} // namespace rawtest
