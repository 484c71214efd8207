// A tiled bitmap of fPlanes unsigned 16-bit samples a pixel. Rows are spread
// over row bands (tiles) of at most 10 MiB each, so that a many-plane work
// image of a large photo never needs one huge block. Row y lies in tile
// y / fTileHeight; fetch a row once with GetRow and walk along it.
#pragma once

#include "ImagingLibs/Zuzuzeve/cBitmap.h"

namespace DeReraze {

class cBitmapU16T : public cBitmap {
public:
    cBitmapU16T(int pWidth, int pHeight, int pPlane);
    ~cBitmapU16T() override;

    // The first sample of row y. No checks: y must be in [0, fHeight).
    unsigned short* GetRow(int y) {
        return reinterpret_cast<unsigned short*>(fTiles[y / fTileHeight]) +
               static_cast<int64_t>(y % fTileHeight) * (fStride / 2);
    }
    const unsigned short* GetRow(int y) const {
        return reinterpret_cast<const unsigned short*>(fTiles[y / fTileHeight]) +
               static_cast<int64_t>(y % fTileHeight) * (fStride / 2);
    }

    int32_t fPlanes = 0;                // samples a pixel
    unsigned char** fTiles = nullptr;   // owned, from cMemUtils::TiledBitmapAlloc
    int32_t fTileCount = 0;
    int32_t fTileHeight = 0;            // rows a tile
};

} // namespace DeReraze
