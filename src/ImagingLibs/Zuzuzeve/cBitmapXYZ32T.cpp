#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32T.h"

#include <cstring>

#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"
#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cMemUtils.h"

namespace DeReraze {

namespace {
constexpr int kPixelBytes = 12;
} // namespace

cBitmapXYZ32T::cBitmapXYZ32T(int pWidth, int pHeight) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    int stride = 0, tileCount = 0, tileHeight = 0;
    unsigned char** tiles =
        cMemUtils::TiledBitmapAlloc(pWidth, pHeight, kPixelBytes, stride, tileCount, tileHeight);
    if (tiles == nullptr)
        DERERAZE_THROW(cOutOfMemoryException, "Cannot alloc bitmap tiles.");
    fWidth = pWidth;
    fHeight = pHeight;
    fStride = stride;
    fTiles = tiles;
    fTileCount = tileCount;
    fTileHeight = tileHeight;
}

cBitmapXYZ32T::cBitmapXYZ32T(const cBitmapXYZ32* pFrom) {
    if (pFrom == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFrom cannot be null.");
    int stride = 0, tileCount = 0, tileHeight = 0;
    unsigned char** tiles = cMemUtils::TiledBitmapAlloc(pFrom->fWidth, pFrom->fHeight,
                                                        kPixelBytes, stride, tileCount,
                                                        tileHeight);
    if (tiles == nullptr)
        DERERAZE_THROW(cOutOfMemoryException, "Cannot alloc bitmap tiles.");
    fWidth = pFrom->fWidth;
    fHeight = pFrom->fHeight;
    fStride = stride;
    fTiles = tiles;
    fTileCount = tileCount;
    fTileHeight = tileHeight;
    try {
        CopyFromXYZ32(pFrom->fWidth, pFrom->fHeight, pFrom->fStride, pFrom->fData);
    } catch (...) {
        cMemUtils::TiledBitmapFree(fTiles, fTileCount, fTileHeight);
        fTiles = nullptr;
        throw;
    }
}

cBitmapXYZ32T::~cBitmapXYZ32T() {
    if (fTiles != nullptr) {
        cMemUtils::TiledBitmapFree(fTiles, fTileCount, fTileHeight);
        fTiles = nullptr;
    }
}

void cBitmapXYZ32T::CopyFromXYZ32(int pFromWidth, int pFromHeight, int pFromStride,
                                  const float* pFromXYZ32) {
    if (pFromWidth != fWidth)
        DERERAZE_THROW(cArgumentException, "Argument pFromWidth must be equal to this->fWidth.");
    if (pFromHeight != fHeight)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromHeight must be equal to this->fHeight.");
    if (static_cast<int64_t>(pFromStride) < int64_t{kPixelBytes} * pFromWidth)
        DERERAZE_THROW(cArgumentException,
                       "Argument pFromStride must be greater than or equal to 12*this->fWidth.");
    if (pFromXYZ32 == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pFromXYZ32 cannot be null.");
    const size_t rowBytes = static_cast<size_t>(kPixelBytes) * static_cast<size_t>(fWidth);
    const int64_t srcStride = pFromStride & ~3; // source rows start on whole floats
    for (int y = 0; y < fHeight; ++y)
        std::memcpy(GetRow(y), detail::RowBytes(pFromXYZ32, srcStride, y), rowBytes);
}

} // namespace DeReraze
