/*
 * Supplies the behaviour the bitmap classes share: replacing the colour space a bitmap owns,
 * reading that space's white point, and refusing a change of geometry.
 */
#include "ImagingLibs/Zuzuzeve/cBitmap.h"

#include <memory>

#include "ImagingLibs/Zuzuzeve/cException.h"

namespace DeReraze {

cBitmap::~cBitmap() = default;

int32_t cBitmap::GetStride() const { return fStride; }

void cBitmap::SwapWidthHeight() {
    DERERAZE_THROW(cInvalidOperationException,
                   "SwapWidthHeight() is not implemented for this class.");
}

// Being defaulted, this does not delete fColorSpace; releasing it is left to the derived class.
cBitmapLDR::~cBitmapLDR() = default;

void cBitmapLDR::SetColorSpace(cColorSpace* pColorSpace) {
    if (pColorSpace == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pColorSpace cannot be null.");
    if (pColorSpace == fColorSpace)
        return; // already ours: releasing it first would leave nothing to clone
    std::unique_ptr<cColorSpace> copy(pColorSpace->Clone());
    delete fColorSpace;
    fColorSpace = copy.release();
}

void cBitmapLDR::SetColorSpace(eColorSpaceID pID) {
    // Created before the delete, so that if FromID throws, fColorSpace still points to a live
    // space.
    std::unique_ptr<cColorSpace> space(cColorSpace::FromID(pID));
    delete fColorSpace;
    fColorSpace = space.release();
}

void cBitmapLDR::GetWhitePoint(float& x, float& y) const {
    const cVector2 white = fColorSpace->GetWhitePoint();
    x = white.x;
    y = white.y;
}

} // namespace DeReraze
