/*
 * Cleans up a finished RGBE image in place by running up to two passes over it, both called
 * through the function table in HdrPassRoutines. A pass reads the image and writes into one shared
 * work buffer, which is copied back only when the pass reports success. The second pass therefore
 * starts from the first one's result, or from the untouched image if the first failed.
 */
#include "merge/hdr_aberration_noise_pass.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "merge/chromatic_aberration.h"
#include "merge/hdr_noise.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tv {

namespace {

void* zeroed_block(size_t bytes)
{
    // calloc may return null for zero bytes, which the caller would take for lack of memory, so at
    // least one byte is requested.
    return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

void post_stage(const void* sender, const char* englishText)
{
    NotificationCenter::defaultCenter().post(kProgressReportUpdated, sender,
                                             {{kProgressText, localized_string(englishText)},
                                              {kProgressStatus, -1.0}});
}

} // namespace

HdrPassRoutines default_hdr_pass_routines()
{
    return HdrPassRoutines{reduce_chromatic_aberration, reduce_hdr_noise, zeroed_block};
}

void reduceCAorNoise(int32_t iMax, int32_t jMax, const void* mergeObject, ByteVector& rgbeData, char isBatch,
                     int32_t reduceCA, int32_t reduceNoiseAfter, const HdrPassRoutines& routines)
{
    // The product is formed in 64 bits. The -1 for sides that are not positive matches no buffer
    // length, so even an empty buffer is turned away below.
    const int64_t expected = iMax > 0 && jMax > 0 ? int64_t{4} * iMax * jMax : -1;
    if (static_cast<int64_t>(rgbeData.size()) != expected) {
        std::fprintf(stderr, "rgbeData len is %lld  while %lld expected\n", static_cast<long long>(rgbeData.size()),
                     static_cast<long long>(expected));
        return;
    }
    const size_t bytes = rgbeData.size();
    const Scratch<unsigned char> workBuffer(static_cast<unsigned char*>(routines.allocateWork(bytes)));
    if (!workBuffer) {
        if (isBatch == 0)
            show_alert(Alert{localized_string("Error"),
                             reduceCA != 0 ? "Insufficient memory for chromatic aberrations reduction"
                                           : "Insufficient memory for noise reduction",
                             {localized_string("OK")}});
        return;
    }
    unsigned char* image = rgbeData.data();
    if (reduceCA != 0) {
        if (isBatch == 0)
            post_stage(mergeObject, "Reducing chromatic aberrations on HDR image...");
        if (routines.reduceAberration(iMax, jMax, 4 * iMax, 32, nullptr, image, 0, workBuffer.get()) > 0)
            std::memcpy(image, workBuffer.get(), bytes);
    }
    if (reduceNoiseAfter > 0) {
        if (isBatch == 0)
            post_stage(mergeObject, "Reducing noise on HDR image...");
        if (routines.reduceNoise(reduceNoiseAfter, iMax, jMax, 4 * iMax, 3, 32, image, workBuffer.get()) > 0)
            std::memcpy(image, workBuffer.get(), bytes);
    }
}

} // namespace tv
