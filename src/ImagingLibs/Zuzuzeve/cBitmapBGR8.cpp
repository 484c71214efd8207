#include "ImagingLibs/Zuzuzeve/cBitmapBGR8.h"

#include <cstring>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"
#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cImageUtils.h"
#include "ImagingLibs/Zuzuzeve/cMemUtils.h"

namespace DeReraze {

namespace {

struct sFreeBlock {
    void operator()(void* pBlock) const { cMemUtils::Free(pBlock); }
};
using tOwnedBytes = std::unique_ptr<unsigned char, sFreeBlock>;

constexpr int kPixelBytes = 3;

} // namespace

cBitmapBGR8::cBitmapBGR8(int pWidth, int pHeight, eColorSpaceID pID) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    int stride = 0;
    tOwnedBytes data(AllocBitmapData(pWidth, pHeight, stride));
    fColorSpace = cColorSpace::FromID(pID); // throws for unknown ids; data is then freed
    fWidth = pWidth;
    fHeight = pHeight;
    fStride = stride;
    fData = data.release();
}

cBitmapBGR8::cBitmapBGR8(int pWidth, int pHeight, cColorSpace* pReferentColorSpace) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    if (pReferentColorSpace == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pReferentColorSpace cannot be null.");
    int stride = 0;
    tOwnedBytes data(AllocBitmapData(pWidth, pHeight, stride));
    fColorSpace = pReferentColorSpace->Clone();
    fWidth = pWidth;
    fHeight = pHeight;
    fStride = stride;
    fData = data.release();
}

cBitmapBGR8::cBitmapBGR8(int pFromWidth, int pFromHeight, int pFromStride,
                         unsigned char* pFromBGR8, eColorSpaceID pID) {
    if (pFromWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pFromWidth must be greater than zero.");
    if (pFromHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pFromHeight must be greater than zero.");
    if (static_cast<int64_t>(pFromStride) < int64_t{kPixelBytes} * pFromWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromStride must be greater than or equal to 3*pFromWidth.");
    if (pFromBGR8 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromBGR8 cannot be null.");
    int stride = 0;
    tOwnedBytes data(AllocBitmapData(pFromWidth, pFromHeight, stride));
    std::unique_ptr<cColorSpace> space(cColorSpace::FromID(pID));
    fWidth = pFromWidth;
    fHeight = pFromHeight;
    fStride = stride;
    fData = data.get();
    try {
        CopyFromBGR8(pFromWidth, pFromHeight, pFromStride, pFromBGR8);
    } catch (...) {
        fData = nullptr; // still owned by `data`, which frees it
        throw;
    }
    fColorSpace = space.release();
    (void)data.release();
}

cBitmapBGR8::~cBitmapBGR8() {
    if (fData != nullptr) {
        cMemUtils::Free(fData);
        fData = nullptr;
    }
    if (fColorSpace != nullptr) {
        delete fColorSpace;
        fColorSpace = nullptr;
    }
}

unsigned char* cBitmapBGR8::AllocBitmapData(int pWidth, int pHeight, int& pStride) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    int stride = 0;
    void* block = cMemUtils::BitmapAlloc(pWidth, pHeight, kPixelBytes, stride);
    if (block == nullptr)
        DERERAZE_THROW(cOutOfMemoryException, "Out of memory while allocating bitmap array.");
    pStride = stride;
    return static_cast<unsigned char*>(block);
}

void cBitmapBGR8::FreeBitmapData(unsigned char* pBGR8) {
    if (pBGR8 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument 'pBGR8' cannot be null.");
    cMemUtils::Free(pBGR8);
}

void cBitmapBGR8::CopyFromBGR8(int pFromWidth, int pFromHeight, int pFromStride,
                               const unsigned char* pFromBGR8) {
    if (pFromWidth != fWidth)
        DERERAZE_THROW(cArgumentException, "Argument pFromWidth must be equal to this->fWidth.");
    if (pFromHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pFromStride) < int64_t{kPixelBytes} * pFromWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromStride must be greater than or equal to 3*this->fWidth.");
    if (pFromBGR8 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromBGR8 cannot be null.");
    const size_t rowBytes = static_cast<size_t>(kPixelBytes) * static_cast<size_t>(fWidth);
    if (pFromStride == fStride) {
        // One block move. It stops after the last row's pixels: the padding
        // behind them is not part of what the caller has to own.
        const size_t bytes = static_cast<size_t>(fHeight - 1) * static_cast<size_t>(fStride) +
                             rowBytes;
        std::memcpy(fData, pFromBGR8, bytes);
        return;
    }
    for (int y = 0; y < fHeight; ++y)
        std::memcpy(detail::RowBytes(fData, fStride, y), detail::RowBytes(pFromBGR8, pFromStride, y),
                    rowBytes);
}

void cBitmapBGR8::CopyToBGR8(unsigned char* pDstBGR8, int pDstWidth, int pDstHeight,
                             int pDstStride) const {
    if (pDstBGR8 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pDstBGR8 cannot be null.");
    if (pDstWidth != fWidth)
        DERERAZE_THROW(cArgumentException, "Argument pDstWidth must be equal to this->fWidth.");
    if (pDstHeight != fHeight)
        DERERAZE_THROW(cArgumentException, "Argument pDstHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pDstStride) < int64_t{kPixelBytes} * pDstWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pDstStride must be greater than or equal to 3*pDstWidth.");
    const size_t rowBytes = static_cast<size_t>(kPixelBytes) * static_cast<size_t>(fWidth);
    for (int y = 0; y < fHeight; ++y)
        std::memcpy(detail::RowBytes(pDstBGR8, pDstStride, y), detail::RowBytes(fData, fStride, y),
                    rowBytes);
}

void cBitmapBGR8::FromXYZ32(cBitmapXYZ32* pFromXYZ32) {
    if (pFromXYZ32 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromXYZ32 cannot be null.");
    if (pFromXYZ32->fWidth != fWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromXYZ32->fWidth must be equal to this->fWidth.");
    if (pFromXYZ32->fHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromXYZ32->fHeight must be equal to this->fHeight.");
    std::unique_ptr<cTransferLUT_F32I8> table(
        new cTransferLUT_F32I8(fColorSpace->GetTransferFromLinear()));
    cImageUtils::Float3ToBGR8(pFromXYZ32, this, table.get(), fColorSpace->GetXYZD50ToRGB());
}

void cBitmapBGR8::FromXYZ32(cBitmapXYZ32* pFromXYZ32, cTransferLUT_F32I8* pCustomTransferLUT,
                            cMatrix33 pMatrix) {
    if (pFromXYZ32 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromXYZ32 cannot be null.");
    if (pFromXYZ32->fWidth != fWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromXYZ32->fWidth must be equal to this->fWidth.");
    if (pFromXYZ32->fHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromXYZ32->fHeight must be equal to this->fHeight.");
    if (pCustomTransferLUT == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pCustomTransferLUT cannot be null.");
    cImageUtils::Float3ToBGR8(pFromXYZ32, this, pCustomTransferLUT, pMatrix);
}

void cBitmapBGR8::ToXYZ32(cBitmapXYZ32* pToXYZ32, cTransferLUT_I8F32* pCustomTransferLUT,
                          cMatrix33 pMatrix) {
    if (pToXYZ32 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pToXYZ32 cannot be null.");
    if (pToXYZ32->fWidth != fWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pToXYZ32->fWidth must be equal to this->fWidth.");
    if (pToXYZ32->fHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pToXYZ32->fHeight must be equal to this->fHeight.");
    if (pCustomTransferLUT == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pCustomTransferLUT cannot be null.");
    cImageUtils::BGR8ToFloat3(this, pToXYZ32, pCustomTransferLUT, pMatrix);
}

void cBitmapBGR8::ToXYZ32(cBitmapXYZ32* pToXYZ32) {
    if (pToXYZ32 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pToXYZ32 cannot be null.");
    if (pToXYZ32->fWidth != fWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pToXYZ32->fWidth must be equal to this->fWidth.");
    if (pToXYZ32->fHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pToXYZ32->fHeight must be equal to this->fHeight.");
    std::unique_ptr<cTransferLUT_I8F32> table(
        new cTransferLUT_I8F32(fColorSpace->GetTransferToLinear()));
    cImageUtils::BGR8ToFloat3(this, pToXYZ32, table.get(), fColorSpace->GetRGBToXYZD50());
}

void cBitmapBGR8::ToXYZ32Linear(cBitmapXYZ32* target) {
    cImageUtils::BGR8ToBGR32Linear(this, target);
}

int32_t cBitmapBGR8::GetBitsPerChannel() const { return 8; }

void* cBitmapBGR8::GetData() { return fData; }

} // namespace DeReraze
