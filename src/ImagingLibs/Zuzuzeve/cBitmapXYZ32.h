// Three single-precision floats a pixel and no colour space. ToXYZ32 fills it
// and FromXYZ32 reads it as CIE XYZ relative to D50 (X first);
// ToXYZ32Linear fills it with linear B, G, R; other users keep their own data
// in it. fStride = 12 x (fWidth rounded up to 4) bytes.
#pragma once

#include "ImagingLibs/Zuzuzeve/cBitmap.h"

namespace DeReraze {

class cBitmapXYZ32 : public cBitmap {
public:
    cBitmapXYZ32(int pWidth, int pHeight);
    // A copy of pFrom's pixels.
    explicit cBitmapXYZ32(const cBitmapXYZ32* pFrom);
    ~cBitmapXYZ32() override;

    static float* AllocBitmapData(int pWidth, int pHeight, int& pStride);
    static void FreeBitmapData(float* pXYZ32);

    void CopyFromXYZ32(int pFromWidth, int pFromHeight, int pFromStride,
                       const float* pFromXYZ32);
    // Every float to a byte at the same position: 0 below 0 (and for NaN),
    // 255 above 1, else v x 255 truncated.
    void BGRFloatToBGR8Data(int pToWidth, int pToHeight, int pToStride,
                            unsigned char* pToBGR8) const;

    float* GetData() { return fData; }
    void TransformInPlace(cMatrix33 pMatrix);

    float* fData = nullptr; // owned, from cMemUtils::BitmapAlloc
};

} // namespace DeReraze
