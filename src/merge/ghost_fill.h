// Ghost areas where the photo that fills them clips (or is black): those
// pixels are taken from the photos of the bracket that record them. Inside
// the merge library only.
//
// A photo fills a ghost area whole, so that what moved is shown once, as
// that photo has it. Where it clips, its codes say only that the scene was
// at least that bright: a sky that only the darker frames record came out
// of a deghosting merge as a grey patch at x0.72-0.80 of its brightness
// over the ghosts, its blue gone, and the blend carried the shortfall out
// to the feather's end (-27 % at the edge, -9 % 60 pixels out on a 4032
// pixel bracket). Such pixels take the value of the nearest exposure in
// the right direction that records them, on the merge's own scale, which
// is the filling photo's brought to its exposure; pixels the filling photo
// holds are left to it.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "merge/pyramid_blend.h"

#include <cstdint>
#include <vector>

namespace tv {

// The pixels of one photo slot taken from other photos: pixel indices in
// ascending order and three values each (R, G, B) on the HDR image's scale.
struct ClippedFill {
    std::vector<uint32_t> pixels;
    std::vector<float> rgb;

    SlotFill view() const { return SlotFill{static_cast<uint64_t>(pixels.size()), pixels.data(), rgb.data()}; }
};

// The fill of photo `slotPhoto` over one mask plane (width x height bits
// from bit `firstBit` of `masks`, ghostMask order), for its clipped and
// black pixels up to `reach` pixels from a set bit (deghost_blend_reach).
// A clipped pixel (a channel at 250 or above, of the 8-bit value the blend
// takes) is taken from the nearest darker photo that holds it well (its
// largest channel from 16 to 232), else from the nearest that records it
// (5 to 249), and only where that photo reaches at least 0.8 of the
// clipping point in the channels the filling photo clips: a darker photo in
// which something else stands there is passed over. Those channels keep at
// least the filling photo's own value. A black pixel (every channel at 4 or
// below) likewise from the nearest brighter photo whose value leaves the
// filling photo black, within four codes. A clipped pixel that every darker
// photo clips takes the merged image's value (`hdr`, RgbePlanarRows) where
// that is no duller than the clipping point; a pixel nothing records stays
// the filling photo's. Values are code / 2^bits raised to 2.2, times 256 /
// exposure, as the blend takes a photo's codes. exposures: one a photo; with
// one that is not finite and positive nothing is filled. Throws
// std::bad_alloc when memory is lacking.
ClippedFill fill_clipped_pixels(const PhotoStack& photos, const float* exposures, int32_t slotPhoto,
                                const unsigned char* hdr, const unsigned char* masks, uint64_t firstBit, int32_t reach);

} // namespace tv
