// Reading the ghostMask bit plane in the ghost-mask tests, the strengths
// of the merge options' menu, and a hash that pins masks and merged images.
#pragma once

#include "kit/kit.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// FNV-1a of a mask's (or an image's) bytes, for pinning them.
inline uint64_t bytes_hash(const std::vector<uint8_t>& bytes)
{
    return tvkit::fnv1a(bytes.data(), bytes.size());
}

// Bit i of a mask, most significant bit first in each byte.
inline bool mask_bit(const std::vector<uint8_t>& mask, int64_t i)
{
    return ((mask[static_cast<size_t>(i >> 3)] >> (7 - (i & 7))) & 1) != 0;
}

// Bits set among the first `pixels`.
inline int64_t count_mask_bits(const std::vector<uint8_t>& mask, int64_t pixels)
{
    int64_t c = 0;
    for (int64_t i = 0; i < pixels; ++i)
        c += mask_bit(mask, i) ? 1 : 0;
    return c;
}

// The strengths of the merge options' menu, from "Very Mild" to "Very
// Strong" (stored settings 20, 35, 50, 65, 80 through the workflow's
// mapping); 70, "Medium", is the default.
struct MenuSetting {
    const char* name;
    int strength;
};
inline constexpr MenuSetting kMenu[] = {
    {"Very Mild", 112}, {"Mild", 88}, {"Medium", 70}, {"Strong", 62}, {"Very Strong", 55},
};
