/*
 * Backs a bitmap of three floats a pixel with one padded block, which the constructors obtain
 * through AllocBitmapData and the destructor gives back. Pixels enter by CopyFromXYZ32, which the
 * copying constructor also uses, and leave as bytes through BGRFloatToBGR8Data. Both check sizes,
 * stride and pointer before they touch a pixel, and neither reorders the channels.
 */
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"
#include "ImagingLibs/Zuzuzeve/cImageUtils.h"

namespace DeReraze {

namespace {
constexpr int kPixelBytes = 12;
} // namespace

cBitmapXYZ32::cBitmapXYZ32(int pWidth, int pHeight) {
    // AllocBitmapData checks the size again; checking here first makes the exception name the
    // constructor.
    detail::CheckSize(DERERAZE_SITE, pWidth, pHeight);
    detail::AttachPixels(*this, pWidth, pHeight);
}

cBitmapXYZ32::cBitmapXYZ32(const cBitmapXYZ32* pFrom) {
    detail::CheckNotNull(DERERAZE_SITE, pFrom, "Argument pFrom cannot be null.");
    detail::AttachPixels(*this, pFrom->fWidth, pFrom->fHeight);
    detail::FillOrRelease(*this, [&] {
        CopyFromXYZ32(pFrom->fWidth, pFrom->fHeight, pFrom->fStride, pFrom->fData);
    });
}

cBitmapXYZ32::~cBitmapXYZ32() { detail::ReleasePixels(*this); }

float* cBitmapXYZ32::AllocBitmapData(int pWidth, int pHeight, int& pStride) {
    return detail::AllocBlock<float>(DERERAZE_SITE, pWidth, pHeight, kPixelBytes, pStride,
                                     "Cannot alloc bitmap array.");
}

void cBitmapXYZ32::FreeBitmapData(float* pXYZ32) {
    // Null throws here, unlike with free(). Pass only a block that no bitmap owns: the destructor
    // frees its own fData, so freeing that here as well would release it twice.
    detail::FreeBlock(DERERAZE_SITE, pXYZ32, "Argument 'pXYZ32' cannot be null.");
}

void cBitmapXYZ32::CopyFromXYZ32(int pFromWidth, int pFromHeight, int pFromStride,
                                 const float* pFromXYZ32) {
    // The stride need not be a multiple of 4: with width 4 a stride of 50 passes (48 are needed)
    // and rows are then read 48 bytes apart. As 12 x fWidth is itself a multiple of 4, rounding
    // down never cuts into a row.
    detail::CheckCopySource(
        DERERAZE_SITE, *this, pFromWidth, pFromHeight, pFromStride, kPixelBytes, pFromXYZ32,
        "Argument pFromStride must be greater than or equal to 12*this->fWidth.",
        "Argument pFromXYZ32 cannot be null.");
    // Row by row, source rows start on whole floats.
    detail::CopyPixelsIn(fData, fStride, fWidth, fHeight, kPixelBytes, pFromXYZ32, pFromStride,
                         pFromStride & ~3);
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
            // Written as a negated test so that NaN, which fails every comparison, lands here too.
            // The range is settled before the cast because converting an out-of-range float is
            // undefined; 0.5 gives 127.5, stored as 127.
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
