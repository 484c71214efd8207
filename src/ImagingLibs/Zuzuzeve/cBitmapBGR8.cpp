/*
 * Holds 8-bit B, G, R pixels, copies them to and from caller buffers and converts them to and from
 * XYZ floats. Each XYZ direction comes in two forms: one builds a look-up table from the bitmap's
 * own colour space and takes the matrix from it, the other uses a table and matrix supplied by the
 * caller. The pixel loops of the conversions are in cImageUtils, while the copies work row by row
 * because source, bitmap and target may each have a different stride.
 */
#include "ImagingLibs/Zuzuzeve/cBitmapBGR8.h"

#include <cstring>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"
#include "ImagingLibs/Zuzuzeve/cImageUtils.h"

namespace DeReraze {

namespace {
constexpr int kPixelBytes = 3;
} // namespace

cBitmapBGR8::cBitmapBGR8(int pWidth, int pHeight, eColorSpaceID pID) {
    detail::ConstructLDR(DERERAZE_SITE, *this, pWidth, pHeight, pID);
}

cBitmapBGR8::cBitmapBGR8(int pWidth, int pHeight, cColorSpace* pReferentColorSpace) {
    detail::ConstructLDR(DERERAZE_SITE, *this, pWidth, pHeight, pReferentColorSpace);
}

// Copies the caller's pixels, so the buffer may be freed once the constructor returns. The
// arguments are checked before anything is allocated.
cBitmapBGR8::cBitmapBGR8(int pFromWidth, int pFromHeight, int pFromStride,
                         unsigned char* pFromBGR8, eColorSpaceID pID) {
    detail::CheckPositive(DERERAZE_SITE, pFromWidth,
                          "Argument pFromWidth must be greater than zero.");
    detail::CheckPositive(DERERAZE_SITE, pFromHeight,
                          "Argument pFromHeight must be greater than zero.");
    detail::CheckRowFits(DERERAZE_SITE, pFromStride, kPixelBytes, pFromWidth,
                         "Argument pFromStride must be greater than or equal to 3*pFromWidth.");
    detail::CheckNotNull(DERERAZE_SITE, pFromBGR8, "Argument pFromBGR8 cannot be null.");
    detail::AttachPixels(*this, pFromWidth, pFromHeight,
                         [&] { fColorSpace = cColorSpace::FromID(pID); });
    // The copy can throw when the bitmap already owns pixels and a colour space. A constructor
    // that throws never reaches its class's destructor, so the release has to happen here.
    detail::FillOrRelease(
        *this, [&] { CopyFromBGR8(pFromWidth, pFromHeight, pFromStride, pFromBGR8); });
}

cBitmapBGR8::~cBitmapBGR8() { detail::ReleasePixels(*this); }

unsigned char* cBitmapBGR8::AllocBitmapData(int pWidth, int pHeight, int& pStride) {
    return detail::AllocBlock<unsigned char>(DERERAZE_SITE, pWidth, pHeight, kPixelBytes, pStride,
                                             "Out of memory while allocating bitmap array.");
}

void cBitmapBGR8::FreeBitmapData(unsigned char* pBGR8) {
    detail::FreeBlock(DERERAZE_SITE, pBGR8, "Argument 'pBGR8' cannot be null.");
}

void cBitmapBGR8::CopyFromBGR8(int pFromWidth, int pFromHeight, int pFromStride,
                               const unsigned char* pFromBGR8) {
    detail::CheckCopySource(
        DERERAZE_SITE, *this, pFromWidth, pFromHeight, pFromStride, kPixelBytes, pFromBGR8,
        "Argument pFromStride must be greater than or equal to 3*this->fWidth.",
        "Argument pFromBGR8 cannot be null.");
    detail::CopyPixelsIn(fData, fStride, fWidth, fHeight, kPixelBytes, pFromBGR8, pFromStride,
                         pFromStride);
}

void cBitmapBGR8::CopyToBGR8(unsigned char* pDstBGR8, int pDstWidth, int pDstHeight,
                             int pDstStride) const {
    detail::CheckCopyToBGR8(DERERAZE_SITE, *this, pDstBGR8, pDstWidth, pDstHeight, pDstStride);
    // Only the pixels are copied, 15 bytes for a width of 5, so the target's own row padding is
    // left untouched. memcpy also requires that the target does not overlap this bitmap's rows.
    const size_t rowBytes = static_cast<size_t>(kPixelBytes) * static_cast<size_t>(fWidth);
    for (int y = 0; y < fHeight; ++y)
        std::memcpy(detail::RowBytes(pDstBGR8, pDstStride, y), detail::RowBytes(fData, fStride, y),
                    rowBytes);
}

void cBitmapBGR8::FromXYZ32(cBitmapXYZ32* pFromXYZ32) {
    detail::CheckFromXYZ32(DERERAZE_SITE, pFromXYZ32, *this);
    // The table maps linear floats to encoded bytes and lives only for this call. To convert many
    // bitmaps of one space, build it once and use the overload that takes a table.
    std::unique_ptr<cTransferLUT_F32I8> table(
        new cTransferLUT_F32I8(fColorSpace->GetTransferFromLinear()));
    cImageUtils::Float3ToBGR8(pFromXYZ32, this, table.get(), fColorSpace->GetXYZD50ToRGB());
}

void cBitmapBGR8::FromXYZ32(cBitmapXYZ32* pFromXYZ32, cTransferLUT_F32I8* pCustomTransferLUT,
                            cMatrix33 pMatrix) {
    detail::CheckFromXYZ32(DERERAZE_SITE, pFromXYZ32, *this);
    // The caller keeps the table, which is not deleted here. Table and matrix should describe this
    // bitmap's colour space, since a plain ToXYZ32 afterwards decodes with that space.
    detail::CheckNotNull(DERERAZE_SITE, pCustomTransferLUT,
                         "Argument pCustomTransferLUT cannot be null.");
    cImageUtils::Float3ToBGR8(pFromXYZ32, this, pCustomTransferLUT, pMatrix);
}

void cBitmapBGR8::ToXYZ32(cBitmapXYZ32* pToXYZ32, cTransferLUT_I8F32* pCustomTransferLUT,
                          cMatrix33 pMatrix) {
    detail::CheckToXYZ32(DERERAZE_SITE, pToXYZ32, *this);
    detail::CheckNotNull(DERERAZE_SITE, pCustomTransferLUT,
                         "Argument pCustomTransferLUT cannot be null.");
    cImageUtils::BGR8ToFloat3(this, pToXYZ32, pCustomTransferLUT, pMatrix);
}

void cBitmapBGR8::ToXYZ32(cBitmapXYZ32* pToXYZ32) {
    detail::CheckToXYZ32(DERERAZE_SITE, pToXYZ32, *this);
    // Decoding needs the opposite curve to FromXYZ32: samples are first made linear through the
    // table, as the matrix to XYZ holds only for linear RGB.
    std::unique_ptr<cTransferLUT_I8F32> table(
        new cTransferLUT_I8F32(fColorSpace->GetTransferToLinear()));
    cImageUtils::BGR8ToFloat3(this, pToXYZ32, table.get(), fColorSpace->GetRGBToXYZD50());
}

void cBitmapBGR8::ToXYZ32Linear(cBitmapXYZ32* target) {
    // No matrix is passed, because the result stays in the bitmap's own primaries, in B, G, R
    // order, and is not XYZ despite the target's type.
    cImageUtils::BGR8ToBGR32Linear(this, target);
}

int32_t cBitmapBGR8::GetBitsPerChannel() const { return 8; }

void* cBitmapBGR8::GetData() { return fData; }

} // namespace DeReraze
