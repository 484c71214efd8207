// One float a pixel. fStride = 4 x (fWidth rounded up to 4) bytes.
#pragma once

#include "ImagingLibs/Zuzuzeve/cBitmap.h"

namespace DeReraze {

class cBitmapY32 : public cBitmap {
public:
    cBitmapY32(int pWidth, int pHeight);
    ~cBitmapY32() override;

    static float* AllocBitmapData(int pWidth, int pHeight, int& pStride);
    static void FreeBitmapData(float* pY32);

    float* fData = nullptr; // owned, from cMemUtils::BitmapAlloc
};

} // namespace DeReraze
