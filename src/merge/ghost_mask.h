// The automatic ghost mask: pixels where something moved between the
// exposures of a bracket, so that neighbouring exposures disagree beyond what
// their exposure ratio explains.
//
// Each photo is compared with the next darker one after predicting its 8-bit
// values from the darker one's through the exposure ratio (raised to 1/2.2);
// pixels too dark or too bright in a photo (bounds from its luminance key)
// are left out or compared as grey. A pixel whose weighted mean absolute
// difference, halved, exceeds the strength is marked; the marks are smoothed
// and grown at a coarse pyramid level, brought back to full size and
// thresholded into one plane of the ghostMask bitmap.
//
// Runs as one call on the calling thread; rows of the pixel pass and the
// bytes of the mask are split over threads created and joined within the call,
// with a result that does not depend on the thread count. Buffers belong to
// the caller; scratch is freed before returning.
#pragma once

#include <cstdint>

namespace tv {

// params: only word 0 is read, the strength s (truncated to an integer; 70 by
// default, larger marks fewer pixels). Photos: n images of width x height x
// spp interleaved 8-bit samples, or 16-bit samples judged by their high byte,
// packed one after another; channelOrder 0 puts R at sample 0 and B at sample
// spp - 1, non-zero the reverse; G is sample (spp - 1)/2.
// exposureMode <= -0.5 uses the exposures as given, unless one is not a finite
// positive number; otherwise (or then) they are estimated from the photos'
// luminance keys (exposureMode being the step in stops, 0 = from the photos)
// and written back.
// mask: the caller's zero-filled width x height / 8 + 1 bytes; bit
// (row x width + column), most significant bit first, is set for a ghost
// pixel. Bits are only ever set, never cleared.
// Returns the number of mask bits covered, width x height rounded up to a
// multiple of 8 (0 for an empty image); -1 bad argument (null buffers,
// negative sizes, spp < 1 with photos, more than 2^31 - 8 pixels); -2 bits not
// 8 or 16; -4 out of memory. On failure mask and exposures are untouched.
int32_t ghost_mask_auto(const float* params,   // word 0: strength
                        int32_t n,             // photos; below 1 nothing is compared
                        int32_t width,
                        int32_t height,
                        int32_t spp,
                        int32_t bits,          // 8 or 16
                        float exposureMode,    // see above
                        int32_t channelOrder,  // non-zero: B first, R last
                        float* exposures,      // n floats, in or out
                        const void* photos,
                        unsigned char* mask);

// ghost_mask_auto with an explicit thread count (clamped to 1..32); the mask
// is identical for every count. ghost_mask_auto passes engine_processor_count().
int32_t ghost_mask_auto_threaded(int32_t nThreads, const float* params, int32_t n, int32_t width, int32_t height,
                                 int32_t spp, int32_t bits, float exposureMode, int32_t channelOrder,
                                 float* exposures, const void* photos, unsigned char* mask);

// Levels the marks are reduced by before they are grown: 2 below a larger
// side of 1000, then one more for each doubling up to 6 from 8000.
int32_t ghost_mask_reduction_depth(int32_t width, int32_t height);

// Threshold applied to the smoothed marks for strength s: 15 from 70 up, else
// the integer part (toward zero) of 0.6 s - 27, negative (every pixel) below 44.
int32_t ghost_mask_threshold(int32_t strength);

} // namespace tv
