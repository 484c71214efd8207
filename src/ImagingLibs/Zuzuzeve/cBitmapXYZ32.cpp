#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"

#include <cstring>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cImageUtils.h"
#include "ImagingLibs/Zuzuzeve/cMemUtils.h"

namespace DeReraze {

namespace {

struct sFreeBlock {
    void operator()(void* pBlock) const { cMemUtils::Free(pBlock); }
};
using tOwnedFloats = std::unique_ptr<float, sFreeBlock>;

constexpr int kPixelBytes = 12;

} // namespace

cBitmapXYZ32::cBitmapXYZ32(int pWidth, int pHeight) {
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

cBitmapXYZ32::cBitmapXYZ32(const cBitmapXYZ32* pFrom) {
    if (pFrom == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFrom cannot be null.");
    int stride = 0;
    tOwnedFloats data(AllocBitmapData(pFrom->fWidth, pFrom->fHeight, stride));
    fWidth = pFrom->fWidth;
    fHeight = pFrom->fHeight;
    fStride = stride;
    fData = data.get();
    try {
        CopyFromXYZ32(pFrom->fWidth, pFrom->fHeight, pFrom->fStride, pFrom->fData);
    } catch (...) {
        fData = nullptr; // `data` frees the block
        throw;
    }
    (void)data.release();
}

cBitmapXYZ32::~cBitmapXYZ32() {
    if (fData != nullptr) {
        cMemUtils::Free(fData);
        fData = nullptr;
    }
}

float* cBitmapXYZ32::AllocBitmapData(int pWidth, int pHeight, int& pStride) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    int stride = 0;
    void* block = cMemUtils::BitmapAlloc(pWidth, pHeight, kPixelBytes, stride);
    if (block == nullptr)
        DERERAZE_THROW(cOutOfMemoryException, "Cannot alloc bitmap array.");
    pStride = stride;
    return static_cast<float*>(block);
}

void cBitmapXYZ32::FreeBitmapData(float* pXYZ32) {
    if (pXYZ32 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument 'pXYZ32' cannot be null.");
    cMemUtils::Free(pXYZ32);
}

void cBitmapXYZ32::CopyFromXYZ32(int pFromWidth, int pFromHeight, int pFromStride,
                                 const float* pFromXYZ32) {
    if (pFromWidth != fWidth)
        DERERAZE_THROW(cArgumentException, "Argument pFromWidth must be equal to this->fWidth.");
    if (pFromHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pFromStride) < int64_t{kPixelBytes} * pFromWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromStride must be greater than or equal to 12*this->fWidth.");
    if (pFromXYZ32 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromXYZ32 cannot be null.");
    const size_t rowBytes = static_cast<size_t>(kPixelBytes) * static_cast<size_t>(fWidth);
    if (pFromStride == fStride) {
        // One block move, ending with the last row's pixels (the padding after
        // them need not exist in the caller's buffer).
        const size_t bytes = static_cast<size_t>(fHeight - 1) * static_cast<size_t>(fStride) +
                             rowBytes;
        std::memcpy(fData, pFromXYZ32, bytes);
        return;
    }
    // Source rows start on whole floats.
    const int64_t srcStride = pFromStride & ~3;
    for (int y = 0; y < fHeight; ++y)
        std::memcpy(detail::RowBytes(fData, fStride, y),
                    detail::RowBytes(pFromXYZ32, srcStride, y), rowBytes);
}

void cBitmapXYZ32::BGRFloatToBGR8Data(int pToWidth, int pToHeight, int pToStride,
                                      unsigned char* pToBGR8) const {
    if (pToWidth != fWidth)
        DERERAZE_THROW(cArgumentException, "Argument pToWidth must be equal to  this->fWidth.");
    if (pToHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pToHeight must be equal to  this->fHeight.");
    if (pToBGR8 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pToBGR8 cannot be null.");
    // A stride shorter than a row would make rows overwrite each other, and a
    // negative one would write before the buffer.
    if (static_cast<int64_t>(pToStride) < int64_t{3} * pToWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pToStride must be greater than or equal to 3*pToWidth.");
    for (int y = 0; y < fHeight; ++y) {
        const float* src = reinterpret_cast<const float*>(detail::RowBytes(fData, fStride, y));
        unsigned char* dst = detail::RowBytes(pToBGR8, pToStride, y);
        for (int k = 0; k < 3 * fWidth; ++k) {
            const float v = src[k];
            if (!(v >= 0.0f))
                dst[k] = 0; // negative or NaN
            else if (v > 1.0f)
                dst[k] = 255;
            else
                dst[k] = static_cast<unsigned char>(v * 255.0f);
        }
    }
}

void cBitmapXYZ32::TransformInPlace(cMatrix33 pMatrix) {
    cImageUtils::TransformInPlace(this, pMatrix);
}

} // namespace DeReraze
