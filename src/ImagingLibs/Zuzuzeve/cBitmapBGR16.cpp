/*
 * Holds 16-bit B, G, R pixels and moves them to and from raw buffers, 8-bit bitmaps and XYZ
 * floats. Incoming buffers and peer bitmaps are checked first; the pixel work then goes to
 * cImageUtils or the detail helpers, except for the byte-swapping copy, which loops here. The XYZ
 * conversions take both their curve and their matrix from the colour space the bitmap owns, unless
 * the caller passes its own pair. Replacing that space therefore changes what the stored samples
 * mean without touching them.
 */
#include "ImagingLibs/Zuzuzeve/cBitmapBGR16.h"

#include <memory>

#include "ImagingLibs/Zuzuzeve/cBitmapBGR8.h"
#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"
#include "ImagingLibs/Zuzuzeve/cImageUtils.h"

namespace DeReraze {

namespace {
// Three samples of two bytes. A source row 5 pixels wide must span at least 30 bytes, whatever
// padding follows it.
constexpr int kPixelBytes = 6;
} // namespace

cBitmapBGR16::cBitmapBGR16(int pWidth, int pHeight, eColorSpaceID pID) {
    detail::ConstructLDR(DERERAZE_SITE, *this, pWidth, pHeight, pID);
}

cBitmapBGR16::cBitmapBGR16(int pWidth, int pHeight, cColorSpace* pReferentColorSpace) {
    detail::ConstructLDR(DERERAZE_SITE, *this, pWidth, pHeight, pReferentColorSpace);
}

cBitmapBGR16::~cBitmapBGR16() { detail::ReleasePixels(*this); }

cBitmapBGR16* cBitmapBGR16::FromBGR16Data(int pFromWidth, int pFromHeight, int pFromStride,
                                          const unsigned char* pFromBGR16, eColorSpaceID pID) {
    detail::CheckPositive(DERERAZE_SITE, pFromWidth,
                          "Argument pFromWidth must be greater than zero.");
    detail::CheckPositive(DERERAZE_SITE, pFromHeight,
                          "Argument pFromHeight must be greater than zero.");
    detail::CheckRowFits(DERERAZE_SITE, pFromStride, kPixelBytes, pFromWidth,
                         "Argument pFromStride must be greater than or equal to 2*3*pFromWidth.");
    detail::CheckNotNull(DERERAZE_SITE, pFromBGR16, "Argument pFromBGR16 cannot be null.");
    // The new bitmap stays in the unique_ptr while the copy runs, so a throw there destroys it;
    // release() then passes ownership to the caller.
    std::unique_ptr<cBitmapBGR16> bitmap(new cBitmapBGR16(pFromWidth, pFromHeight, pID));
    bitmap->CopyFromBGR16(pFromWidth, pFromHeight, pFromStride, pFromBGR16);
    return bitmap.release();
}

// pStride is an output: it receives the row step in bytes that the caller needs to walk the block.
// Give the block back through FreeBitmapData.
unsigned short* cBitmapBGR16::AllocBitmapData(int pWidth, int pHeight, int& pStride) {
    return detail::AllocBlock<unsigned short>(DERERAZE_SITE, pWidth, pHeight, kPixelBytes,
                                              pStride,
                                              "Out of memory while allocating bitmap array.");
}

void cBitmapBGR16::FreeBitmapData(unsigned short* pBGR16) {
    detail::FreeBlock(DERERAZE_SITE, pBGR16, "Argument 'pBGR16' cannot be null.");
}

void cBitmapBGR16::CopyFromBGR16(int pFromWidth, int pFromHeight, int pFromStride,
                                 const unsigned char* pFromBGR16) {
    detail::CheckCopySource(
        DERERAZE_SITE, *this, pFromWidth, pFromHeight, pFromStride, kPixelBytes, pFromBGR16,
        "Argument pFromStride must be greater than or equal to 2*3*this->fWidth.",
        "Argument pFromBGR16 cannot be null.");
    detail::CopyPixelsIn(fData, fStride, fWidth, fHeight, kPixelBytes, pFromBGR16, pFromStride,
                         pFromStride);
}

void cBitmapBGR16::CopyFromLittleEndianRGB16(int pFromWidth, int pFromHeight, int pFromStride,
                                             const unsigned short* pFromLERGB16) {
    detail::CheckCopySource(
        DERERAZE_SITE, *this, pFromWidth, pFromHeight, pFromStride, kPixelBytes, pFromLERGB16,
        "Argument pFromStride must be greater than or equal to 2*3*this->fWidth.",
        "Argument pFromLERGB16 cannot be null.");
    // Strides count bytes but these pointers step in 16-bit samples, hence the halving: a 48-byte
    // row is 24 samples. The 64-bit type keeps y times the step from overflowing on large images.
    const int64_t srcStepSamples = pFromStride / 2;
    const int64_t dstStepSamples = fStride / 2;
    for (int y = 0; y < fHeight; ++y) {
        const unsigned short* src = pFromLERGB16 + y * srcStepSamples;
        unsigned short* dst = fData + y * dstStepSamples;
        for (int x = 0; x < fWidth; ++x) {
            const unsigned short* s = src + 3 * x;
            unsigned short* d = dst + 3 * x;
            // Exchanges the two bytes of a sample: 0x1234 gives 0x3400 from the low byte and 0x12
            // from the high one, together 0x3412.
            auto swap = [](unsigned short v) {
                return static_cast<unsigned short>(((v & 0xFFu) << 8) | (v >> 8));
            };
            // Blue comes from the third source sample and red from the first. d[0] is written
            // before s[0] is read, so the source must not be this bitmap's own pixels.
            d[0] = swap(s[2]);
            d[1] = swap(s[1]);
            d[2] = swap(s[0]);
        }
    }
}

void cBitmapBGR16::ToBGR8(cBitmapBGR8* pToBGR8) const {
    detail::CheckSameSizePeer(DERERAZE_SITE, pToBGR8, *this, "Argument pToBGR8 cannot be null.",
                              "Argument pToBGR8->fWidth must be equal to this->fWidth.",
                              "Argument pToBGR8->fHeight must be equal to this->fHeight.");
    // The division drops the remainder: 511 becomes 1, and only 65535 reaches 255.
    cImageUtils::Convert(this, pToBGR8);
}

void cBitmapBGR16::FromBGR8(const cBitmapBGR8* pFromBGR8) {
    detail::CheckSameSizePeer(DERERAZE_SITE, pFromBGR8, *this,
                              "Argument pFromBGR8 cannot be null.",
                              "Argument pFromBGR8->fWidth must be equal to this->fWidth.",
                              "Argument pFromBGR8->fHeight must be equal to this->fHeight.");
    // Multiplying by 257 repeats the byte, so 0x12 becomes 0x1212 and 255 becomes 65535; ToBGR8
    // turns each such value back into the original byte.
    cImageUtils::Convert(pFromBGR8, this);
}

void cBitmapBGR16::FromXYZ32(cBitmapXYZ32* pFromXYZ32) {
    detail::CheckFromXYZ32(DERERAZE_SITE, pFromXYZ32, *this);
    // XYZ is linear light, so the table is built from the curve that encodes. It is made anew on
    // each call and freed on return, also when the conversion throws.
    std::unique_ptr<cTransferLUT_F32I16> table(
        new cTransferLUT_F32I16(fColorSpace->GetTransferFromLinear()));
    cImageUtils::Float3ToBGR16(pFromXYZ32, this, table.get(), fColorSpace->GetXYZD50ToRGB());
}

void cBitmapBGR16::FromXYZ32(cBitmapXYZ32* pFromXYZ32, cTransferLUT_F32I16* pCustomTransferLUT,
                             cMatrix33 pMatrix) {
    // The bitmap's own space is neither used nor updated here. If the table and matrix don't match
    // it, a later ToXYZ32 decodes the samples by a different curve than the one that wrote them.
    detail::CheckFromXYZ32(DERERAZE_SITE, pFromXYZ32, *this);
    detail::CheckNotNull(DERERAZE_SITE, pCustomTransferLUT,
                         "Argument pCustomTransferLUT cannot be null.");
    cImageUtils::Float3ToBGR16(pFromXYZ32, this, pCustomTransferLUT, pMatrix);
}

void cBitmapBGR16::ToXYZ32(cBitmapXYZ32* pToXYZ32) {
    detail::CheckToXYZ32(DERERAZE_SITE, pToXYZ32, *this);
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
