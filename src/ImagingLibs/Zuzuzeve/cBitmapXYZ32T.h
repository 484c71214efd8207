// The tiled counterpart of cBitmapXYZ32: three floats a pixel, rows spread
// over tiles of at most 10 MiB. Row y lies in tile y / fTileHeight.
#pragma once

#include "ImagingLibs/Zuzuzeve/cBitmap.h"

namespace DeReraze {

class cBitmapXYZ32;

class cBitmapXYZ32T : public cBitmap {
public:
    cBitmapXYZ32T(int pWidth, int pHeight);
    explicit cBitmapXYZ32T(const cBitmapXYZ32* pFrom);
    ~cBitmapXYZ32T() override;

    // Row by row (the tiles are separate blocks).
    void CopyFromXYZ32(int pFromWidth, int pFromHeight, int pFromStride,
                       const float* pFromXYZ32);

    // The first float of row y. No checks: y must be in [0, fHeight).
    float* GetRow(int y) {
        return reinterpret_cast<float*>(fTiles[y / fTileHeight]) +
               static_cast<int64_t>(y % fTileHeight) * (fStride / 4);
    }
    const float* GetRow(int y) const {
        return reinterpret_cast<const float*>(fTiles[y / fTileHeight]) +
               static_cast<int64_t>(y % fTileHeight) * (fStride / 4);
    }

    unsigned char** fTiles = nullptr; // owned, from cMemUtils::TiledBitmapAlloc
    int32_t fTileCount = 0;
    int32_t fTileHeight = 0;
};

} // namespace DeReraze
