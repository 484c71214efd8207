#include "ImagingLibs/Zuzuzeve/cBitmapU16T.h"

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"

namespace DeReraze {

cBitmapU16T::cBitmapU16T(int pWidth, int pHeight, int pPlane) {
    detail::CheckSize(DERERAZE_SITE, pWidth, pHeight);
    detail::CheckPositive(DERERAZE_SITE, pPlane, "Argument pPlane must be greater than zero.");
    // Twice the plane count in 64 bits: an absurd count must not wrap into a
    // small pixel size.
    if (int64_t{2} * pPlane > cMemUtils::kMaxTileBytes)
        DERERAZE_THROW(cInvalidOperationException, "Scanline width exceeds max tile size.");
    detail::AttachTiles(DERERAZE_SITE, *this, pWidth, pHeight, 2 * pPlane);
    fPlanes = pPlane;
}

cBitmapU16T::~cBitmapU16T() { detail::ReleaseTiles(*this); }

} // namespace DeReraze
