// Reading the samples of a photo stack (8-bit bytes or native 16-bit words)
// and the 8-bit value the luminance rules judge them by. Inside the merge
// library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv {

// Sample `sample` (counted in samples, not bytes) of a stack of T; read
// through memcpy so a 16-bit stack need not be aligned.
template <class T>
inline uint32_t load_sample(const unsigned char* base, size_t sample)
{
    if constexpr (sizeof(T) == 1) {
        return base[sample];
    } else {
        uint16_t v;
        std::memcpy(&v, base + 2 * sample, 2);
        return v;
    }
}

// The 8-bit value behind a sample: 16-bit photos are judged by their high byte.
template <class T>
inline uint32_t eight_bit(uint32_t sample)
{
    if constexpr (sizeof(T) == 1)
        return sample;
    else
        return sample >> 8;
}

} // namespace tv
