// Where the colour samples of an interleaved pixel sit, and sample access
// for buffers whose depth is known only at run time. Shared by every pass of
// the colour stage and of the methods built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv {

// Red at sample 0 and blue at spp - 1 (swapped when the buffer is BGR),
// green at (spp - 1)/2; further samples belong to nobody.
struct ChannelPositions {
    size_t r, g, b;
};

inline ChannelPositions channel_positions(int32_t spp, bool bgrOrder)
{
    const size_t last = spp > 0 ? static_cast<size_t>(spp - 1) : 0;
    return {bgrOrder ? last : 0, last / 2, bgrOrder ? 0 : last};
}

// Sample `index` of an 8- or 16-bit buffer (16-bit samples in native order,
// read through memcpy so the buffer need not be aligned).
inline uint32_t sample_at(const unsigned char* base, int bits, size_t index)
{
    if (bits == 8)
        return base[index];
    uint16_t v;
    std::memcpy(&v, base + 2 * index, 2);
    return v;
}

inline void store_sample(unsigned char* base, int bits, size_t index, uint32_t value)
{
    if (bits == 8) {
        base[index] = static_cast<uint8_t>(value);
        return;
    }
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(base + 2 * index, &v, 2);
}

// Where a pass puts the three codes of a pixel: interleaved rows of
// rowSamples samples (red, green and blue at `at`), or three planes R, G, B
// of planeSamples samples each (pixel (x, y) at y x width + x).
struct RgbDestination {
    unsigned char* base;
    bool planar;
    int64_t width;
    int64_t planeSamples;
    int64_t rowSamples;
    int32_t spp;
    ChannelPositions at;
};

template <class T>
inline void store_rgb(const RgbDestination& d, int64_t y, int64_t x, const T code[3])
{
    T* out = reinterpret_cast<T*>(d.base);
    if (d.planar) {
        const int64_t i = y * d.width + x;
        out[i] = code[0];
        out[d.planeSamples + i] = code[1];
        out[2 * d.planeSamples + i] = code[2];
        return;
    }
    T* px = out + y * d.rowSamples + x * d.spp;
    px[d.at.r] = code[0];
    px[d.at.g] = code[1];
    px[d.at.b] = code[2];
}

} // namespace tv
