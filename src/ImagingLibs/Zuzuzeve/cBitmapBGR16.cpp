#include "ImagingLibs/Zuzuzeve/cBitmapBGR16.h"

#include <cstring>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cBitmapBGR8.h"
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"
#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cImageUtils.h"
#include "ImagingLibs/Zuzuzeve/cMemUtils.h"

namespace DeReraze {

namespace {

struct sFreeBlock {
    void operator()(void* pBlock) const { cMemUtils::Free(pBlock); }
};
using tOwnedSamples = std::unique_ptr<unsigned short, sFreeBlock>;

constexpr int kPixelBytes = 6;

} // namespace

cBitmapBGR16::cBitmapBGR16(int pWidth, int pHeight, eColorSpaceID pID) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    int stride = 0;
    tOwnedSamples data(AllocBitmapData(pWidth, pHeight, stride));
    fColorSpace = cColorSpace::FromID(pID); // throws for unknown ids; data is then freed
    fWidth = pWidth;
    fHeight = pHeight;
    fStride = stride;
    fData = data.release();
}

cBitmapBGR16::cBitmapBGR16(int pWidth, int pHeight, cColorSpace* pReferentColorSpace) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    if (pReferentColorSpace == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pReferentColorSpace cannot be null.");
    int stride = 0;
    tOwnedSamples data(AllocBitmapData(pWidth, pHeight, stride));
    fColorSpace = pReferentColorSpace->Clone();
    fWidth = pWidth;
    fHeight = pHeight;
    fStride = stride;
    fData = data.release();
}

cBitmapBGR16::~cBitmapBGR16() {
    if (fData != nullptr) {
        cMemUtils::Free(fData);
        fData = nullptr;
    }
    if (fColorSpace != nullptr) {
        delete fColorSpace;
        fColorSpace = nullptr;
    }
}

cBitmapBGR16* cBitmapBGR16::FromBGR16Data(int pFromWidth, int pFromHeight, int pFromStride,
                                          const unsigned char* pFromBGR16, eColorSpaceID pID) {
    if (pFromWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pFromWidth must be greater than zero.");
    if (pFromHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pFromHeight must be greater than zero.");
    if (static_cast<int64_t>(pFromStride) < int64_t{kPixelBytes} * pFromWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromStride must be greater than or equal to 2*3*pFromWidth.");
    if (pFromBGR16 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromBGR16 cannot be null.");
    std::unique_ptr<cBitmapBGR16> bitmap(new cBitmapBGR16(pFromWidth, pFromHeight, pID));
    bitmap->CopyFromBGR16(pFromWidth, pFromHeight, pFromStride, pFromBGR16);
    return bitmap.release();
}

unsigned short* cBitmapBGR16::AllocBitmapData(int pWidth, int pHeight, int& pStride) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    int stride = 0;
    void* block = cMemUtils::BitmapAlloc(pWidth, pHeight, kPixelBytes, stride);
    if (block == nullptr)
        DERERAZE_THROW(cOutOfMemoryException, "Out of memory while allocating bitmap array.");
    pStride = stride;
    return static_cast<unsigned short*>(block);
}

void cBitmapBGR16::FreeBitmapData(unsigned short* pBGR16) {
    if (pBGR16 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument 'pBGR16' cannot be null.");
    cMemUtils::Free(pBGR16);
}

void cBitmapBGR16::CopyFromBGR16(int pFromWidth, int pFromHeight, int pFromStride,
                                 const unsigned char* pFromBGR16) {
    if (pFromWidth != fWidth)
        DERERAZE_THROW(cArgumentException, "Argument pFromWidth must be equal to this->fWidth.");
    if (pFromHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pFromStride) < int64_t{kPixelBytes} * pFromWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromStride must be greater than or equal to 2*3*this->fWidth.");
    if (pFromBGR16 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromBGR16 cannot be null.");
    const size_t rowBytes = static_cast<size_t>(kPixelBytes) * static_cast<size_t>(fWidth);
    if (pFromStride == fStride) {
        // One block move, ending with the last row's pixels (the padding after
        // them need not exist in the caller's buffer).
        const size_t bytes = static_cast<size_t>(fHeight - 1) * static_cast<size_t>(fStride) +
                             rowBytes;
        std::memcpy(fData, pFromBGR16, bytes);
        return;
    }
    for (int y = 0; y < fHeight; ++y)
        std::memcpy(detail::RowBytes(fData, fStride, y),
                    detail::RowBytes(pFromBGR16, pFromStride, y), rowBytes);
}

void cBitmapBGR16::CopyFromLittleEndianRGB16(int pFromWidth, int pFromHeight, int pFromStride,
                                             const unsigned short* pFromLERGB16) {
    if (pFromWidth != fWidth)
        DERERAZE_THROW(cArgumentException, "Argument pFromWidth must be equal to this->fWidth.");
    if (pFromHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pFromStride) < int64_t{kPixelBytes} * pFromWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromStride must be greater than or equal to 2*3*this->fWidth.");
    if (pFromLERGB16 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromLERGB16 cannot be null.");
    const int64_t srcStepSamples = pFromStride / 2;
    const int64_t dstStepSamples = fStride / 2;
    for (int y = 0; y < fHeight; ++y) {
        const unsigned short* src = pFromLERGB16 + y * srcStepSamples;
        unsigned short* dst = fData + y * dstStepSamples;
        for (int x = 0; x < fWidth; ++x) {
            const unsigned short* s = src + 3 * x;
            unsigned short* d = dst + 3 * x;
            auto swap = [](unsigned short v) {
                return static_cast<unsigned short>(((v & 0xFFu) << 8) | (v >> 8));
            };
            d[0] = swap(s[2]);
            d[1] = swap(s[1]);
            d[2] = swap(s[0]);
        }
    }
}

void cBitmapBGR16::ToBGR8(cBitmapBGR8* pToBGR8) const {
    if (pToBGR8 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pToBGR8 cannot be null.");
    if (pToBGR8->fWidth != fWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pToBGR8->fWidth must be equal to this->fWidth.");
    if (pToBGR8->fHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pToBGR8->fHeight must be equal to this->fHeight.");
    cImageUtils::Convert(this, pToBGR8);
}

void cBitmapBGR16::FromBGR8(const cBitmapBGR8* pFromBGR8) {
    if (pFromBGR8 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromBGR8 cannot be null.");
    if (pFromBGR8->fWidth != fWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromBGR8->fWidth must be equal to this->fWidth.");
    if (pFromBGR8->fHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromBGR8->fHeight must be equal to this->fHeight.");
    cImageUtils::Convert(pFromBGR8, this);
}

void cBitmapBGR16::FromXYZ32(cBitmapXYZ32* pFromXYZ32) {
    if (pFromXYZ32 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromXYZ32 cannot be null.");
    if (pFromXYZ32->fWidth != fWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromXYZ32->fWidth must be equal to this->fWidth.");
    if (pFromXYZ32->fHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromXYZ32->fHeight must be equal to this->fHeight.");
    std::unique_ptr<cTransferLUT_F32I16> table(
        new cTransferLUT_F32I16(fColorSpace->GetTransferFromLinear()));
    cImageUtils::Float3ToBGR16(pFromXYZ32, this, table.get(), fColorSpace->GetXYZD50ToRGB());
}

void cBitmapBGR16::FromXYZ32(cBitmapXYZ32* pFromXYZ32, cTransferLUT_F32I16* pCustomTransferLUT,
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
    cImageUtils::Float3ToBGR16(pFromXYZ32, this, pCustomTransferLUT, pMatrix);
}

void cBitmapBGR16::ToXYZ32(cBitmapXYZ32* pToXYZ32) {
    if (pToXYZ32 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pToXYZ32 cannot be null.");
    if (pToXYZ32->fWidth != fWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pToXYZ32->fWidth must be equal to this->fWidth.");
    if (pToXYZ32->fHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pToXYZ32->fHeight must be equal to this->fHeight.");
    std::unique_ptr<cTransferLUT_I16F32> table(
        new cTransferLUT_I16F32(fColorSpace->GetTransferToLinear()));
    cImageUtils::BGR16ToFloat3(this, pToXYZ32, table.get(), fColorSpace->GetRGBToXYZD50());
}

void cBitmapBGR16::ToXYZ32Linear(cBitmapXYZ32* target) {
    cImageUtils::BGR16ToBGR32Linear(this, target);
}

int32_t cBitmapBGR16::GetStride() const { return fStride; }
int32_t cBitmapBGR16::GetBitsPerChannel() const { return 16; }
void* cBitmapBGR16::GetData() { return fData; }

} // namespace DeReraze
