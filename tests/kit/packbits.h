// PackBits as document writers code a row on its own, shared by the test
// kit's PSD writers, the reader tests and the fuzz seeds. Header-only: the
// seed maker takes no test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvkit {

// The n bytes of a row as PackBits: runs of three or more equal bytes as
// repeat codes (at most 128 each), the rest as copies of at most 128.
inline std::vector<uint8_t> packbits_row(const uint8_t* row, size_t n)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        size_t copy = 0;
        while (i + copy < n && copy < 128) {
            if (i + copy + 2 < n && row[i + copy] == row[i + copy + 1] && row[i + copy] == row[i + copy + 2])
                break;
            ++copy;
        }
        out.push_back(static_cast<uint8_t>(copy - 1));
        out.insert(out.end(), row + i, row + i + copy);
        i += copy;
    }
    return out;
}

} // namespace tvkit
