#include "ImagingLibs/Zuzuzeve/cBitmapY8.h"

#include <memory>

#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cMemUtils.h"

namespace DeReraze {

namespace {

// Luma weights summing to 65535, so that the weighted sum of three 16-bit
// samples still fits 32 unsigned bits.
constexpr uint32_t kWeightB = 7471;
constexpr uint32_t kWeightG = 38469;
constexpr uint32_t kWeightR = 19595;

} // namespace

cBitmapY8::cBitmapY8(int pWidth, int pHeight) {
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

cBitmapY8::~cBitmapY8() {
    if (fData != nullptr) {
        cMemUtils::Free(fData);
        fData = nullptr;
    }
}

unsigned char* cBitmapY8::AllocBitmapData(int pWidth, int pHeight, int& pStride) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    int stride = 0;
    void* block = cMemUtils::BitmapAlloc(pWidth, pHeight, 1, stride);
    if (block == nullptr)
        DERERAZE_THROW(cOutOfMemoryException, "Out of memory while allocating bitmap array.");
    pStride = stride;
    return static_cast<unsigned char*>(block);
}

void cBitmapY8::FreeBitmapData(unsigned char* pY8) {
    if (pY8 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument 'pY8' cannot be null.");
    cMemUtils::Free(pY8);
}

cBitmapY8* cBitmapY8::FromBGR8(const unsigned char* pSrcBGR8, int pSrcWidth, int pSrcHeight,
                               int pSrcStride) {
    if (pSrcBGR8 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pSrcBGR8 cannot be null.");
    if (pSrcWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pSrcWidth must be greater than zero.");
    if (pSrcHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pSrcHeight must be greater than zero.");
    if (static_cast<int64_t>(pSrcStride) < int64_t{3} * pSrcWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pSrcStride must be greater than or equal to 3*pSrcWidth.");
    std::unique_ptr<cBitmapY8> grey(new cBitmapY8(pSrcWidth, pSrcHeight));
    for (int y = 0; y < pSrcHeight; ++y) {
        const unsigned char* s = detail::RowBytes(pSrcBGR8, pSrcStride, y);
        unsigned char* d = detail::RowBytes(grey->fData, grey->fStride, y);
        for (int x = 0; x < pSrcWidth; ++x, s += 3)
            d[x] = static_cast<unsigned char>((kWeightB * s[0] + kWeightG * s[1] + kWeightR * s[2]) >>
                                              16);
    }
    return grey.release();
}

cBitmapY8* cBitmapY8::FromBGR16(const unsigned short* pSrcBGR16, int pSrcWidth, int pSrcHeight,
                                int pSrcStride) {
    if (pSrcBGR16 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pSrcBGR16 cannot be null.");
    if (pSrcWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pSrcWidth must be greater than zero.");
    if (pSrcHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pSrcHeight must be greater than zero.");
    // Rows of 16-bit B, G, R pixels are 6 bytes a pixel long: a shorter stride
    // would make the rows overlap and the last one run past the buffer.
    if (static_cast<int64_t>(pSrcStride) < int64_t{6} * pSrcWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pSrcStride must be greater than or equal to 2*3*pSrcWidth.");
    std::unique_ptr<cBitmapY8> grey(new cBitmapY8(pSrcWidth, pSrcHeight));
    const int64_t stepSamples = pSrcStride / 2;
    for (int y = 0; y < pSrcHeight; ++y) {
        const unsigned short* s = pSrcBGR16 + y * stepSamples;
        unsigned char* d = detail::RowBytes(grey->fData, grey->fStride, y);
        for (int x = 0; x < pSrcWidth; ++x, s += 3)
            d[x] = static_cast<unsigned char>((kWeightB * s[0] + kWeightG * s[1] + kWeightR * s[2]) >>
                                              24);
    }
    return grey.release();
}

cBitmapY8* cBitmapY8::FromBitmapLDR(cBitmapLDR* pSrcLDR) {
    if (pSrcLDR == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pSrcLDR cannot be null.");
    switch (pSrcLDR->GetBitsPerChannel()) {
    case 8:
        return FromBGR8(static_cast<const unsigned char*>(pSrcLDR->GetData()), pSrcLDR->fWidth,
                        pSrcLDR->fHeight, pSrcLDR->fStride);
    case 16:
        return FromBGR16(static_cast<const unsigned short*>(pSrcLDR->GetData()), pSrcLDR->fWidth,
                         pSrcLDR->fHeight, pSrcLDR->fStride);
    default:
        return nullptr;
    }
}

void cBitmapY8::CopyToBGR8(unsigned char* pDstBGR8, int pDstWidth, int pDstHeight,
                           int pDstStride) const {
    if (pDstBGR8 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pDstBGR8 cannot be null.");
    if (pDstWidth != fWidth)
        DERERAZE_THROW(cArgumentException, "Argument pDstWidth must be equal to this->fWidth.");
    if (pDstHeight != fHeight)
        DERERAZE_THROW(cArgumentException, "Argument pDstHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pDstStride) < int64_t{3} * pDstWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pDstStride must be greater than or equal to 3*pDstWidth.");
    for (int y = 0; y < fHeight; ++y) {
        const unsigned char* s = detail::RowBytes(fData, fStride, y);
        unsigned char* d = detail::RowBytes(pDstBGR8, pDstStride, y);
        for (int x = 0; x < fWidth; ++x, d += 3)
            d[0] = d[1] = d[2] = s[x];
    }
}

cBitmapY8* cBitmapY8::HalfSize() const {
    std::unique_ptr<cBitmapY8> half(new cBitmapY8(fWidth / 2, fHeight / 2));
    for (int y = 0; y < half->fHeight; ++y) {
        const unsigned char* s0 = detail::RowBytes(fData, fStride, 2 * y);
        const unsigned char* s1 = detail::RowBytes(fData, fStride, 2 * y + 1);
        unsigned char* d = detail::RowBytes(half->fData, half->fStride, y);
        for (int x = 0; x < half->fWidth; ++x)
            d[x] = static_cast<unsigned char>(
                (s0[2 * x] + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1]) >> 2);
    }
    return half.release();
}

} // namespace DeReraze
