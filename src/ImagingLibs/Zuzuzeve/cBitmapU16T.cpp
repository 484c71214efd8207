#include "ImagingLibs/Zuzuzeve/cBitmapU16T.h"

#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cMemUtils.h"

namespace DeReraze {

cBitmapU16T::cBitmapU16T(int pWidth, int pHeight, int pPlane) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    if (pPlane <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pPlane must be greater than zero.");
    // Twice the plane count in 64 bits: an absurd count must not wrap into a
    // small pixel size.
    if (int64_t{2} * pPlane > cMemUtils::kMaxTileBytes)
        DERERAZE_THROW(cInvalidOperationException, "Scanline width exceeds max tile size.");
    int stride = 0, tileCount = 0, tileHeight = 0;
    unsigned char** tiles =
        cMemUtils::TiledBitmapAlloc(pWidth, pHeight, 2 * pPlane, stride, tileCount, tileHeight);
    if (tiles == nullptr)
        DERERAZE_THROW(cOutOfMemoryException, "Cannot alloc bitmap tiles.");
    fWidth = pWidth;
    fHeight = pHeight;
    fStride = stride;
    fPlanes = pPlane;
    fTiles = tiles;
    fTileCount = tileCount;
    fTileHeight = tileHeight;
}

cBitmapU16T::~cBitmapU16T() {
    if (fTiles != nullptr) {
        cMemUtils::TiledBitmapFree(fTiles, fTileCount, fTileHeight);
        fTiles = nullptr;
    }
}

} // namespace DeReraze
