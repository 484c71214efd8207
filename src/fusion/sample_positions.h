// Which samples of a pixel the one-pass blends read and write: the first,
// middle ((spp - 1)/2) and last (R, G, B with three), each written where
// channel_positions puts it (first and last exchanged for B, G, R output).
#pragma once

#include "colorstage/colorstage.h"

#include <cstddef>
#include <cstdint>

namespace tv {

struct SamplePositions {
    size_t in[3];       // read: first, middle, last
    size_t out[3];      // where each is written
    size_t distinct[3]; // the distinct output positions (fewer than three samples repeat)
    int32_t distinctCount = 0;

    SamplePositions(int32_t spp, int32_t channelOrder)
    {
        const ChannelPositions o = channel_positions(spp, channelOrder != 0);
        const size_t last = spp > 0 ? static_cast<size_t>(spp - 1) : 0;
        in[0] = 0;
        in[1] = last / 2;
        in[2] = last;
        out[0] = o.r;
        out[1] = o.g;
        out[2] = o.b;
        for (size_t c : out) {
            bool seen = false;
            for (int32_t i = 0; i < distinctCount; ++i)
                seen = seen || distinct[i] == c;
            if (!seen)
                distinct[distinctCount++] = c;
        }
    }
};

} // namespace tv
