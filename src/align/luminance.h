// The aligners' luminance of one pixel: (54 R + 183 G + 19 B) >> 8 of 8-bit
// samples, the high bytes of 16-bit ones. Private to the align library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv::align_detail {

// Sample i of a photo as an 8-bit value. 16-bit samples are read through
// memcpy, so the buffer need not be aligned for uint16_t.
template <class T>
inline uint32_t sample8(const unsigned char* photo, size_t i)
{
    if constexpr (sizeof(T) == 1) {
        return photo[i];
    } else {
        uint16_t v;
        std::memcpy(&v, photo + 2 * i, 2);
        return v >> 8u;
    }
}

// Luminance of the pixel whose red, green and blue samples are at sample
// indices first, first + g and first + b.
template <class T>
inline uint8_t luminance8(const unsigned char* photo, size_t first, size_t g, size_t b)
{
    return static_cast<uint8_t>(
        (54u * sample8<T>(photo, first) + 183u * sample8<T>(photo, first + g) + 19u * sample8<T>(photo, first + b)) >>
        8);
}

} // namespace tv::align_detail
