/*
 * Makes 8-bit grey bitmaps from interleaved B, G, R pixels, halves them, and writes them back out
 * as three equal channels. FromBitmapLDR picks FromBGR8 or FromBGR16 by sample size; both check
 * the caller's buffer and then share GreyFromBGR, which does the weighting. These conversions and
 * HalfSize return a new bitmap that the caller must delete; a unique_ptr holds it until it is
 * complete.
 */
#include "ImagingLibs/Zuzuzeve/cBitmapY8.h"

#include <memory>

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"

namespace DeReraze {

namespace {

// Luma weights summing to 65535, so that the weighted sum of three 16-bit
// samples still fits 32 unsigned bits.
constexpr uint32_t kWeightB = 7471;
constexpr uint32_t kWeightG = 38469;
constexpr uint32_t kWeightR = 19595;

// The checks of FromBGR8 and FromBGR16, in their order: source, width,
// height, stride (pPixelBytes a pixel).
void CheckColourSource(const detail::sThrowSite& pSite, const void* pSrc, const char* pNullMessage,
                       int pSrcWidth, int pSrcHeight, int pSrcStride, int pPixelBytes,
                       const char* pStrideMessage) {
    detail::CheckNotNull(pSite, pSrc, pNullMessage);
    detail::CheckPositive(pSite, pSrcWidth, "Argument pSrcWidth must be greater than zero.");
    detail::CheckPositive(pSite, pSrcHeight, "Argument pSrcHeight must be greater than zero.");
    detail::CheckRowFits(pSite, pSrcStride, pPixelBytes, pSrcWidth, pStrideMessage);
}

// Grey of 8-bit (pShift 16) or 16-bit (pShift 24) B, G, R samples in unsigned
// 32-bit arithmetic; source rows pStepSamples samples apart.
template <class tSample>
cBitmapY8* GreyFromBGR(const tSample* pSrc, int pSrcWidth, int pSrcHeight, int64_t pStepSamples,
                       int pShift) {
    std::unique_ptr<cBitmapY8> grey(new cBitmapY8(pSrcWidth, pSrcHeight));
    for (int y = 0; y < pSrcHeight; ++y) {
        // pStepSamples is 64 bits wide, so the row offset is too and cannot overflow an int on a
        // large image.
        const tSample* s = pSrc + y * pStepSamples;
        unsigned char* d = detail::RowBytes(grey->fData, grey->fStride, y);
        // The unsigned weights make the whole sum unsigned: 16-bit white is 65535 x 65535 =
        // 4294836225, just under 2^32, and >> 24 gives 255. The shift truncates, so 8-bit white,
        // 255 x 65535 = 16711425, becomes 254 after >> 16.
        for (int x = 0; x < pSrcWidth; ++x, s += 3)
            d[x] = static_cast<unsigned char>(
                (kWeightB * s[0] + kWeightG * s[1] + kWeightR * s[2]) >> pShift);
    }
    return grey.release();
}

} // namespace

cBitmapY8::cBitmapY8(int pWidth, int pHeight) {
    detail::CheckSize(DERERAZE_SITE, pWidth, pHeight);
    detail::AttachPixels(*this, pWidth, pHeight);
}

cBitmapY8::~cBitmapY8() { detail::ReleasePixels(*this); }

unsigned char* cBitmapY8::AllocBitmapData(int pWidth, int pHeight, int& pStride) {
    return detail::AllocBlock<unsigned char>(DERERAZE_SITE, pWidth, pHeight, 1, pStride,
                                             "Out of memory while allocating bitmap array.");
}

void cBitmapY8::FreeBitmapData(unsigned char* pY8) {
    detail::FreeBlock(DERERAZE_SITE, pY8, "Argument 'pY8' cannot be null.");
}

cBitmapY8* cBitmapY8::FromBGR8(const unsigned char* pSrcBGR8, int pSrcWidth, int pSrcHeight,
                               int pSrcStride) {
    CheckColourSource(DERERAZE_SITE, pSrcBGR8, "Argument pSrcBGR8 cannot be null.", pSrcWidth,
                      pSrcHeight, pSrcStride, 3,
                      "Argument pSrcStride must be greater than or equal to 3*pSrcWidth.");
    return GreyFromBGR(pSrcBGR8, pSrcWidth, pSrcHeight, pSrcStride, 16);
}

cBitmapY8* cBitmapY8::FromBGR16(const unsigned short* pSrcBGR16, int pSrcWidth, int pSrcHeight,
                                int pSrcStride) {
    // Rows of 16-bit B, G, R pixels are 6 bytes a pixel long: a shorter stride
    // would make the rows overlap and the last one run past the buffer.
    CheckColourSource(DERERAZE_SITE, pSrcBGR16, "Argument pSrcBGR16 cannot be null.", pSrcWidth,
                      pSrcHeight, pSrcStride, 6,
                      "Argument pSrcStride must be greater than or equal to 2*3*pSrcWidth.");
    // The step is counted in 16-bit samples, hence half the byte stride. An odd stride loses its
    // last byte: 13 becomes 6 samples, which still holds the 2 pixels of 6 bytes that the check
    // let through.
    return GreyFromBGR(pSrcBGR16, pSrcWidth, pSrcHeight, pSrcStride / 2, 24);
}

cBitmapY8* cBitmapY8::FromBitmapLDR(cBitmapLDR* pSrcLDR) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcLDR, "Argument pSrcLDR cannot be null.");
    switch (pSrcLDR->GetBitsPerChannel()) {
    case 8:
        return FromBGR8(static_cast<const unsigned char*>(pSrcLDR->GetData()), pSrcLDR->fWidth,
                        pSrcLDR->fHeight, pSrcLDR->fStride);
    case 16:
        return FromBGR16(static_cast<const unsigned short*>(pSrcLDR->GetData()), pSrcLDR->fWidth,
                         pSrcLDR->fHeight, pSrcLDR->fStride);
    default:
        // Another sample size does not throw: the caller gets null and must test for it.
        return nullptr;
    }
}

void cBitmapY8::CopyToBGR8(unsigned char* pDstBGR8, int pDstWidth, int pDstHeight,
                           int pDstStride) const {
    detail::CheckCopyToBGR8(DERERAZE_SITE, *this, pDstBGR8, pDstWidth, pDstHeight, pDstStride);
    for (int y = 0; y < fHeight; ++y) {
        const unsigned char* s = detail::RowBytes(fData, fStride, y);
        unsigned char* d = detail::RowBytes(pDstBGR8, pDstStride, y);
        // Only 3 x fWidth bytes of each row are written, so padding in the destination keeps its
        // contents.
        for (int x = 0; x < fWidth; ++x, d += 3)
            d[0] = d[1] = d[2] = s[x];
    }
}

cBitmapY8* cBitmapY8::HalfSize() const {
    // Odd sizes round down, which drops the last column or row: 5 x 3 gives 2 x 1. A width or
    // height of 1 gives 0, which the constructor rejects with cArgumentException.
    std::unique_ptr<cBitmapY8> half(new cBitmapY8(fWidth / 2, fHeight / 2));
    for (int y = 0; y < half->fHeight; ++y) {
        const unsigned char* s0 = detail::RowBytes(fData, fStride, 2 * y);
        const unsigned char* s1 = detail::RowBytes(fData, fStride, 2 * y + 1);
        unsigned char* d = detail::RowBytes(half->fData, half->fStride, y);
        // Each output pixel is the mean of a 2 x 2 square. Four bytes add up to at most 1020, so
        // the shifted sum stays within 255; it is truncated, 10 + 11 + 11 + 11 = 43 giving 10.
        for (int x = 0; x < half->fWidth; ++x)
            d[x] = static_cast<unsigned char>(
                (s0[2 * x] + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1]) >> 2);
    }
    return half.release();
}

} // namespace DeReraze
