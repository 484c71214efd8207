/*
 * Manages the single block behind a bitmap of one float a pixel: allocated by the constructor,
 * released by the destructor, with static helpers for blocks held outside a bitmap.
 */
#include "ImagingLibs/Zuzuzeve/cBitmapY32.h"

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"

namespace DeReraze {

cBitmapY32::cBitmapY32(int pWidth, int pHeight) {
    detail::CheckSize(DERERAZE_SITE, pWidth, pHeight);
    detail::AttachPixels(*this, pWidth, pHeight);
}

cBitmapY32::~cBitmapY32() { detail::ReleasePixels(*this); }

float* cBitmapY32::AllocBitmapData(int pWidth, int pHeight, int& pStride) {
    return detail::AllocBlock<float>(DERERAZE_SITE, pWidth, pHeight, 4, pStride,
                                     "Cannot alloc bitmap array.");
}

void cBitmapY32::FreeBitmapData(float* pY32) {
    // Null throws instead of being ignored.
    detail::FreeBlock(DERERAZE_SITE, pY32, "Argument 'pY32' cannot be null.");
}

} // namespace DeReraze
