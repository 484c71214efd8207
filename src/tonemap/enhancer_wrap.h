// The 360-degree wrap of the Details Enhancer: which borders of the image
// join, decided once for a render, and the forms of its stages that are told
// the decision instead of making it. Private to the tone-mapping library.
//
// With the panorama flag (word 15) the left and right borders always join.
// The top row also meets at one point, its middle cell, only when the photo
// (not the image at hand, see below) is equirectangular: the top row of a spherical panorama is all one point,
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
// panorama.
inline bool equirectangular(int32_t width, int32_t height)
{
    const int64_t d = int64_t{width} - 2 * int64_t{height};
    return d >= -1 && d <= 1;
}

// The wrap mode (poisson_relax.h) of a render of a width x height photo:
// kWrapNone without settings (which every stage refuses) or without the
// panorama flag, kWrapPole for an equirectangular photo, kWrapCylinder for
// any other.
inline int32_t enhancer_wrap_mode(const MethodParams* params, int32_t width, int32_t height)
{
    if (params == nullptr || !enhancer::panorama(params))
        return kWrapNone;
    return equirectangular(width, height) ? kWrapPole : kWrapCylinder;
}

// The wrap mode of a render: that of the photo the image shows
// (photo_size_of), so that a photo's every size wraps alike. The image's own
// shape says nothing: the sizes Step 2 renders a photo at are scaled and
// truncated side by side and then reduced again for its drafts and
// thumbnails, so a 2048 x 1023 photo (a cylinder) has zoom levels, drafts and
// a thumbnail twice as wide as high to a pixel, and a 661 x 330 one (at the
// pole) a zoom level of 550 x 274. Decided on each image, the kit's scene as
// a 4098 x 2048 panorama had 14 of its 17 Step 2 renders at the pole while
// its saved image was a cylinder: their top rows up to 48 levels brighter
// (the thumbnail 48, the 1267 x 633 zoom level 24) than the same sizes
// wrapped as the photo. Within a render the decision is made once and handed down
// (every level and the reduced pass wrap alike).
inline int32_t enhancer_wrap_mode(const MethodParams* params, const ImageDesc& desc, const optimParam& opt)
{
    const PhotoSize photo = photo_size_of(desc, opt);
    return enhancer_wrap_mode(params, photo.width, photo.height);
}

// attenuate_gradients, solve_poisson_multigrid and solve_poisson_cg with the
// wrap mode given; the public entries take enhancer_wrap_mode of their
// params, desc and options. The Details Enhancer's entry decides once, on
// the photo, and its reduced pass solves the reduced copy with that
// decision.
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
