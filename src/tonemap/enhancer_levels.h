// Level sizes of the Details Enhancer's pyramids, shared by the entry (work
// sizes, solver arguments) and the gradient stage. Private to the
// tone-mapping library.
//
// Every pyramid here halves a level into (ceil(w/2), ceil(h/2)) only while
// both sides of the level above reach a minimum: at least 6 for the gradient
// pyramid (its smoothing kernel reaches one sample beyond the centre on each
// side, and a side of 5 or less would leave the coarse level nothing of its
// own), at least 10 for the sizes the solvers are given.
#pragma once

#include "pyramid/pyramid.h"
#include "tonemap/details_enhancer.h" // kEnhancerMinSide

#include <cstdint>

namespace tv {

inline constexpr int32_t kGradientMinSide = 6;
inline constexpr int32_t kSolverMinSide = 10;

struct PlaneSize {
    int32_t w;
    int32_t h;
};

inline int64_t cells_of(PlaneSize s)
{
    return static_cast<int64_t>(s.w) * s.h;
}

inline PlaneSize halved(PlaneSize s) { return {pyramid_half(s.w), pyramid_half(s.h)}; }

// The cells of `count` further levels below `top`, a level that cannot halve
// (a side below minSide) being counted again at its own size, as the work
// sizes count it; *last (may be null) receives the size of the last one.
inline int64_t further_level_cells(PlaneSize top, int32_t count, int32_t minSide, PlaneSize* last)
{
    int64_t total = 0;
    PlaneSize s = top;
    for (int32_t k = 0; k < count; ++k) {
        if (s.w >= minSide && s.h >= minSide)
            s = halved(s);
        total += cells_of(s);
    }
    if (last != nullptr)
        *last = s;
    return total;
}

// The levels a pyramid really has when `count` halvings are asked for: level
// 0 is `top`; the list stops at the first level that cannot halve. Writes at
// most count + 1 sizes and returns how many.
inline int32_t built_levels(PlaneSize top, int32_t count, int32_t minSide, PlaneSize* out)
{
    out[0] = top;
    int32_t n = 1;
    while (n <= count && out[n - 1].w >= minSide && out[n - 1].h >= minSide) {
        out[n] = halved(out[n - 1]);
        ++n;
    }
    return n;
}

} // namespace tv
