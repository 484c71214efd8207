/*
 * Stores pixels of three floats in separately allocated row bands instead of one block. Both
 * constructors attach the tiles first; the copying one then fills them through CopyFromXYZ32,
 * which finds each destination row with GetRow.
 */
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32T.h"

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"

namespace DeReraze {

namespace {
constexpr int kPixelBytes = 12;
} // namespace

cBitmapXYZ32T::cBitmapXYZ32T(int pWidth, int pHeight) {
    detail::CheckSize(DERERAZE_SITE, pWidth, pHeight);
    detail::AttachTiles(DERERAZE_SITE, *this, pWidth, pHeight, kPixelBytes);
}

cBitmapXYZ32T::cBitmapXYZ32T(const cBitmapXYZ32* pFrom) {
    detail::CheckNotNull(DERERAZE_SITE, pFrom, "Argument pFrom cannot be null.");
    detail::AttachTiles(DERERAZE_SITE, *this, pFrom->fWidth, pFrom->fHeight, kPixelBytes);
    detail::FillOrRelease(*this, [&] {
        CopyFromXYZ32(pFrom->fWidth, pFrom->fHeight, pFrom->fStride, pFrom->fData);
    });
}

cBitmapXYZ32T::~cBitmapXYZ32T() { detail::ReleaseTiles(*this); }

void cBitmapXYZ32T::CopyFromXYZ32(int pFromWidth, int pFromHeight, int pFromStride,
                                  const float* pFromXYZ32) {
    detail::CheckCopySource(
        DERERAZE_SITE, *this, pFromWidth, pFromHeight, pFromStride, kPixelBytes, pFromXYZ32,
        "Argument pFromStride must be greater than or equal to 12*this->fWidth.",
        "Argument pFromXYZ32 cannot be null.");
    // Always row by row: the tiles are separate blocks. Source rows start on
    // whole floats.
    const size_t rowBytes = static_cast<size_t>(kPixelBytes) * static_cast<size_t>(fWidth);
    // GetRow picks the tile for each row, so the copy can cross tile borders. The source step is
    // rounded down to 4 bytes, for example 27 to 24 at width 2, and still spans a full row because
    // 12 x fWidth is a multiple of 4.
    detail::CopyRowsIn(pFromXYZ32, pFromStride & ~3, rowBytes, fHeight,
                       [this](int y) { return GetRow(y); });
}

} // namespace DeReraze
