// The 360-degree wrap of the Details Enhancer: which borders of the image
// join, decided once for a render, and the forms of its stages that are told
// the decision instead of making it. Private to the tone-mapping library.
//
// With the panorama flag (word 15) the left and right borders always join.
// The top row also meets at one point, its middle cell, only when the image
// is equirectangular: the top row of a spherical panorama is all one point,
// the zenith, and coupling it there lifted the correlation of Light-mode
// renders of 2:1 panoramas with their log luminance from 0.88 to 0.97 (at
// smoothing 0). Any other image is a cylinder, a strip cut from one
// included: its top row is a border like the bottom one. Coupling a strip's
// top row to one point gave a wrong solve: 4:1 strips of the phone brackets
// rendered no image (the conjugate gradients drifting off to a range the
// final pass refuses, -5) or washed out (a spread of 11 where the wrap-off
// render has 32), and at best a top third darker or brighter than the rest.
#pragma once

#include "tonemap/enhancer_pixel.h"
#include "tonemap/poisson_relax.h"

#include "imageio/imageio.h"

#include <cstdint>
#include <cstdio>

namespace tv {

// Twice as wide as high, to a pixel: the shape of an equirectangular
// panorama. A 2:1 photo keeps it at every size it is rendered at: a preview
// scales both sides and rounds each (|round(2x) - 2 round(x)| <= 1), and
// halving both sides rounding up keeps any size within a pixel of 2:1
// within it. The reverse does not hold (202 x 100 halves to 101 x 50), so
// the choice is made on the image a render is asked for and handed down,
// never made again on a level or a reduced copy.
inline bool equirectangular(int32_t width, int32_t height)
{
    const int64_t d = int64_t{width} - 2 * int64_t{height};
    return d >= -1 && d <= 1;
}

// The wrap mode (poisson_relax.h) of a render of a width x height image:
// kWrapNone without settings (which every stage refuses) or without the
// panorama flag, kWrapPole for an equirectangular image, kWrapCylinder for
// any other.
inline int32_t enhancer_wrap_mode(const MethodParams* params, int32_t width, int32_t height)
{
    if (params == nullptr || !enhancer::panorama(params))
        return kWrapNone;
    return equirectangular(width, height) ? kWrapPole : kWrapCylinder;
}

// attenuate_gradients, solve_poisson_multigrid and solve_poisson_cg with the
// wrap mode given; the public entries take enhancer_wrap_mode of their
// params and desc. The Details Enhancer's entry decides once, on the full
// image, and its reduced pass solves the reduced copy with that decision.
int32_t attenuate_gradients_wrapped(int32_t mode, const MethodParams* params, int32_t levels, HdrStats* stats,
                                    const float* exponentTable, const float* linearTable, ImageDesc desc,
                                    optimParam opt, progress_callback progress, unsigned char* source,
                                    float* floatArea, int32_t wrap);

int32_t solve_poisson_multigrid_wrapped(int32_t wL, int32_t hL, uint64_t pyramidLength, int64_t rhsOffset,
                                        int32_t levels, const MethodParams* params, ImageDesc desc, optimParam opt,
                                        std::FILE* rhsFile, progress_callback progress, float* base, int32_t wrap);

int32_t solve_poisson_cg_wrapped(int32_t levels, const MethodParams* params, progress_callback progress,
                                 float* data, ImageDesc desc, optimParam opt, float* spare, size_t spareFloats,
                                 int32_t wrap);

} // namespace tv
