// Three unsigned 8-bit samples a pixel, B, G, R in memory, encoded in the
// bitmap's colour space. fStride = 3 x (fWidth rounded up to 4).
#pragma once

#include "ImagingLibs/Zuzuzeve/cBitmap.h"

namespace DeReraze {

class cBitmapXYZ32;

class cBitmapBGR8 : public cBitmapLDR {
public:
    cBitmapBGR8(int pWidth, int pHeight, eColorSpaceID pID);
    // Stores a Clone of pReferentColorSpace.
    cBitmapBGR8(int pWidth, int pHeight, cColorSpace* pReferentColorSpace);
    cBitmapBGR8(int pFromWidth, int pFromHeight, int pFromStride, unsigned char* pFromBGR8,
                eColorSpaceID pID);
    ~cBitmapBGR8() override;

    // 3 x W4 x H4 bytes, pStride = 3 x W4; throws cOutOfMemoryException.
    static unsigned char* AllocBitmapData(int pWidth, int pHeight, int& pStride);
    static void FreeBitmapData(unsigned char* pBGR8);

    // With pFromStride == fStride the rows are copied as one block, padding
    // included (except after the last row, which the source need not hold).
    void CopyFromBGR8(int pFromWidth, int pFromHeight, int pFromStride,
                      const unsigned char* pFromBGR8);
    // Writes 3 x fWidth bytes a row; the rest of each destination row is kept.
    void CopyToBGR8(unsigned char* pDstBGR8, int pDstWidth, int pDstHeight, int pDstStride) const;

    // Encodes XYZ (D50) into this bitmap's colour space.
    void FromXYZ32(cBitmapXYZ32* pFromXYZ32);
    // The same with the caller's table and matrix; the colour space is not used.
    void FromXYZ32(cBitmapXYZ32* pFromXYZ32, cTransferLUT_F32I8* pCustomTransferLUT,
                   cMatrix33 pMatrix);
    void ToXYZ32(cBitmapXYZ32* pToXYZ32, cTransferLUT_I8F32* pCustomTransferLUT,
                 cMatrix33 pMatrix);
    void ToXYZ32(cBitmapXYZ32* pToXYZ32) override;
    void ToXYZ32Linear(cBitmapXYZ32* target) override;
    int32_t GetBitsPerChannel() const override;
    void* GetData() override;

    unsigned char* GetData8() { return fData; }

    unsigned char* fData = nullptr; // owned, from cMemUtils::BitmapAlloc
};

} // namespace DeReraze
