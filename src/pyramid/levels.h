// The one geometry of every pyramid in the engine: level 0 is the image,
// level l+1 halves level l with odd sides rounding up (w/2 + w%2), and the
// levels of one pyramid lie one after another in one buffer, each right
// behind the previous one. Offsets count elements of one channel (pixels);
// a pyramid of c interleaved channels is addressed at c x offset.
#pragma once

#include <cstdint>

namespace tv {

// Deep enough for any int32 size: a side halves to 1 within 32 levels.
inline constexpr int32_t kMaxPyramidLevels = 39;

// The side of the next coarser level.
inline int32_t pyramid_half(int32_t side) { return side / 2 + side % 2; }
inline int64_t pyramid_half(int64_t side) { return side / 2 + side % 2; }

// Sizes and offsets of the first `count` levels.
struct PyramidLevels {
    int32_t count = 0;                    // levels described: 0 .. count-1
    int32_t w[kMaxPyramidLevels] = {};    // level widths
    int32_t h[kMaxPyramidLevels] = {};    // level heights
    uint64_t off[kMaxPyramidLevels + 1] = {}; // element offset of level l; off[count] = total elements

    uint64_t total() const { return off[count]; }
    uint64_t elements(int32_t l) const { return off[l + 1] - off[l]; }
};

// One step between two levels: the fine level w x h, the next coarser one
// wn x hn (its halves), the interleaved samples of a pixel and whether the
// left and right borders are joined (panoramas closing on themselves). The
// filters between two levels (reduction, expansion, Laplacian) take it.
struct LevelStep {
    int32_t w = 0, h = 0;   // fine level
    int32_t wn = 0, hn = 0; // coarse level
    int32_t spp = 1;
    int32_t wrap = 0;       // non-zero: left and right borders joined
};

// The step from level l to level l + 1 of a level table.
inline LevelStep level_step(const PyramidLevels& lt, int32_t l, int32_t spp, int32_t wrap)
{
    return LevelStep{lt.w[l], lt.h[l], lt.w[l + 1], lt.h[l + 1], spp, wrap};
}

// The first `levels` levels (clamped to 0 .. kMaxPyramidLevels) of a
// pyramid on a width x height level 0. Sides below 1 give empty levels.
PyramidLevels pyramid_levels(int32_t width, int32_t height, int32_t levels);

// trunc(float(ln(min side) x 1/ln 2)): floor(log2) of the shorter side, the
// double rounded to single precision first so powers of two are exact
// (ln 8 x 1/ln 2 is 2.9999999999999996 in double). 0 when a side is below 1.
// The pyramids of the merge and of exposure fusion take their depth from it.
int32_t pyramid_log2_levels(int32_t width, int32_t height);

// How many times a width x height level can be reduced, at most `wanted`
// times, while the level being reduced has both sides of at least 2 (a side
// of 1 has no neighbourhood to filter).
int32_t pyramid_reductions(int32_t width, int32_t height, int32_t wanted);

} // namespace tv
