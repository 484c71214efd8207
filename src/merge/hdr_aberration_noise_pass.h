// The aberration and noise pass of a merged HDR image: the merge object's
// in-place clean-up of a finished RgbePlanarRows image, chromatic-aberration
// reduction first and HDR noise reduction after it, each on request.
//
// It is the body of MergeToHDR's reduceCAorNoise: the object's width and
// height (as setImageDims set them) and the object itself (the sender of its
// notifications) are handed in. Runs on the calling thread; notifications
// are posted synchronously there, alerts go to the engine's alert sink.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <cstdint>

namespace tv {

// The two passes and the work buffer, replaceable so that tests can stand
// in for them; the defaults are reduce_chromatic_aberration,
// reduce_hdr_noise and a plain allocation.
struct HdrPassRoutines {
    int32_t (*reduceAberration)(int32_t width, int32_t height, int32_t rowBytes, int32_t bits, int32_t* work,
                                const unsigned char* pixels, int32_t mode, void* out);
    int32_t (*reduceNoise)(int32_t strength, int32_t width, int32_t height, int32_t rowLength, int32_t spp,
                           int32_t bits, const unsigned char* image, unsigned char* output);
    // A zero-filled block of `bytes` bytes owned by the caller (freed with
    // std::free), or null when there is no memory.
    void* (*allocateWork)(size_t bytes);
};

HdrPassRoutines default_hdr_pass_routines();

// rgbeData: iMax x jMax pixels of RgbePlanarRows, rewritten in place.
//  - A length other than 4 x iMax x jMax (sides that are not positive
//    included) only prints "rgbeData len is %d  while %d expected" to
//    stderr.
//  - Without memory for the work buffer: an "Error" alert saying
//    "Insufficient memory for chromatic aberrations reduction" (reduceCA
//    set) or "Insufficient memory for noise reduction", unless isBatch;
//    nothing changes.
//  - reduceCA non-zero: "progressReportUpdated" with "Reducing chromatic
//    aberrations on HDR image..." (status -1, unless isBatch), then the
//    aberration pass; its result replaces the image when it returns above 0.
//  - reduceNoiseAfter above 0: the same with "Reducing noise on HDR
//    image...", then the noise pass at that strength, kept when above 0.
// A pass that fails leaves the image as the pass before it left it; the other
// pass still runs.
void reduceCAorNoise(int32_t iMax, int32_t jMax, const void* mergeObject, ByteVector& rgbeData, char isBatch,
                     int32_t reduceCA, int32_t reduceNoiseAfter,
                     const HdrPassRoutines& routines = default_hdr_pass_routines());

} // namespace tv
