// The automatic ghost mask: pixels where something moved between the
// exposures of a bracket, so that neighbouring exposures disagree beyond what
// the camera's own mapping between them explains.
//
// Photos are taken in exposure order and each is compared with the next
// darker one. How a still scene maps between the two is measured from the
// photos, not assumed: per channel, a joint histogram of the two photos'
// codes (sampled over about 2^20 pixels) gives for every code of one photo
// the median and quartiles of the other's, the medians are fitted by a
// non-decreasing curve with the bounds every camera curve keeps (its ratio
// brighter / darker code never rises with the code; its rise per code is at
// most 1.5 times the exposure ratio), and the quartiles set a fence around
// the curve. So the detector follows any tone curve (a pure gamma, a linear
// toe, a shoulder, a phone's S) where a fixed exposure-ratio prediction
// was right for one curve only. A pixel's codes are held against the fences
// of the codes around it, within a radius of one pixel per 1000 of the
// image's larger side (so an edge that alignment left a little apart is no
// ghost, at any size), both ways round (brighter from darker and darker from brighter), and the
// excesses of the three channels are summed; its score is the worst of its
// comparisons, so a ghost in an outer photo, seen by one comparison only,
// counts in full. A pixel whose score exceeds the strength is marked; the
// marks are smoothed and grown at a coarse pyramid level, brought back to
// full size and thresholded into one plane of the ghostMask bitmap. The
// milder strengths above the default take the default's marks and keep,
// whole, the areas in which at least a quarter of the marked pixels score
// above their own limit (ghost_mask_pixel_limit): a milder setting never
// marks a pixel that a stronger one leaves, from "Very Mild" to "Medium".
//
// Measured on the test kit's ghost brackets (3 and 5 photos 2 EV apart, a
// pure 2.2 curve and a camera curve with toe and shoulder, objects 40 to 100
// levels from their backdrop in an inner or outer photo): at the default
// strength 70 every object is covered in full and nothing else is marked,
// and so at every setting of the menu, from 112 ("Very Mild", pixels judged
// at 80) to 55 ("Very Strong"). The old fixed prediction marked none of
// them at 70. On the real phone brackets, aligned, at most 0.3 % of the
// pixels are marked at 70 and 2.3 % at 55, at 1000 x 560, 2000 x 1120 and
// 4000 x 2250 alike; with a 3 x 3 neighbourhood at every size the half-size
// sets had 2.1-3.0 % at 70 and 5.6-9.9 % at 55 (leftover misalignment,
// measured in pixels, grows with the image).
//
// The pixel pass first holds each code against its own code's fences only:
// the union of fences around a pixel holds those, so a pixel that this
// clears is clear, and in a still scene that is nearly every pixel (all but
// 2 % in the benchmark's bracket, 1.5 % in the real phone sets). Only the
// pixels left in doubt are judged against their neighbourhoods, whose
// extremes are built only for rows that hold one. Where the processor has
// AVX-512 with byte permutes (checked at run time) the first test takes 64
// pixels at a time; either way the mask is the same, byte for byte. On
// 3 x 24 MP this took the detector from about 1.1-1.9 s to 0.4-0.6 s on one
// thread (measured on a loaded machine, alternating runs).
//
// Runs as one call on the calling thread; the histograms (one per pair and
// channel), rows of the pixel pass, the marks' pyramid and the bytes of the
// mask are split over threads created and joined within the call, with a
// result that does not depend on the thread count. Buffers belong to the
// caller; scratch is freed before returning.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>

namespace tv {

// params: only word 0 is read, the strength s (truncated to an integer; 70 by
// default, larger marks fewer pixels). Photos: n images of width x height x
// spp interleaved 8-bit samples, or 16-bit samples judged by their high byte,
// packed one after another; channelOrder 0 puts R at sample 0 and B at sample
// spp - 1, non-zero the reverse; G is sample (spp - 1)/2.
// The exposures give the photos' order and the ratios that bound the fitted
// mappings' rise; the mappings themselves are measured. exposureMode <= -0.5
// uses the exposures as given, unless one is not a finite positive number;
// otherwise (or then) they are measured from the photos by
// estimate_photo_exposures (exposureMode being the step in stops, 0 = from
// the photos) and written back.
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

// ghost_mask_auto with an explicit thread count (clamped to 1..32) and the
// photos (n, width, height, spp, bits) as one PhotoStack; the mask
// is identical for every count. ghost_mask_auto passes engine_processor_count().
int32_t ghost_mask_auto_threaded(int32_t nThreads, const float* params, const PhotoStack& photoStack,
                                 float exposureMode, int32_t channelOrder, float* exposures, unsigned char* mask);

// Levels the marks are reduced by before they are grown: 2 below a larger
// side of 1000, then one more for each doubling up to 6 from 8000.
int32_t ghost_mask_reduction_depth(int32_t width, int32_t height);

// Radius of the neighbourhood whose codes a pixel is judged against: one
// pixel per 1000 of the larger side, rounded, at least 1.
int32_t ghost_mask_neighbourhood_radius(int32_t width, int32_t height);

// The score a pixel must exceed to be marked at strength s: s itself up to
// the default 70; above it, 70 + (s - 70) / 4 is what a quarter of the
// pixels of an area the default marks must exceed for the area to be kept,
// so that the mildest settings still mark objects a stop or more off their
// backdrop, whole.
int32_t ghost_mask_pixel_limit(int32_t strength);

// Threshold applied to the smoothed marks for strength s: 15 from 70 up, else
// the integer part (toward zero) of 0.6 s - 27, negative (every pixel) below 44.
int32_t ghost_mask_threshold(int32_t strength);

} // namespace tv
