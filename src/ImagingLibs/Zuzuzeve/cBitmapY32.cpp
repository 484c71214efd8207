#include "ImagingLibs/Zuzuzeve/cBitmapY32.h"

#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cMemUtils.h"

namespace DeReraze {

cBitmapY32::cBitmapY32(int pWidth, int pHeight) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    int stride = 0;
    fData = AllocBitmapData(pWidth, pHeight, stride);
    fWidth = pWidth;
    fHeight = pHeight;
    fStride = stride;
}

cBitmapY32::~cBitmapY32() {
    if (fData != nullptr) {
        cMemUtils::Free(fData);
        fData = nullptr;
    }
}

float* cBitmapY32::AllocBitmapData(int pWidth, int pHeight, int& pStride) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    int stride = 0;
    void* block = cMemUtils::BitmapAlloc(pWidth, pHeight, 4, stride);
    if (block == nullptr)
        DERERAZE_THROW(cOutOfMemoryException, "Cannot alloc bitmap array.");
    pStride = stride;
    return static_cast<float*>(block);
}

void cBitmapY32::FreeBitmapData(float* pY32) {
    if (pY32 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument 'pY32' cannot be null.");
    cMemUtils::Free(pY32);
}

} // namespace DeReraze
