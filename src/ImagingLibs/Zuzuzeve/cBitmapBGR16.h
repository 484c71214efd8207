// Three unsigned 16-bit samples a pixel (host byte order), B, G, R in memory,
// encoded in the bitmap's colour space. fStride = 6 x (fWidth rounded up to 4)
// bytes.
#pragma once

#include "ImagingLibs/Zuzuzeve/cBitmap.h"

namespace DeReraze {

class cBitmapBGR8;
class cBitmapXYZ32;

class cBitmapBGR16 : public cBitmapLDR {
public:
    cBitmapBGR16(int pWidth, int pHeight, eColorSpaceID pID);
    cBitmapBGR16(int pWidth, int pHeight, cColorSpace* pReferentColorSpace);
    ~cBitmapBGR16() override;

    // A new bitmap filled from a B, G, R 16-bit buffer; owned by the caller.
    static cBitmapBGR16* FromBGR16Data(int pFromWidth, int pFromHeight, int pFromStride,
                                       const unsigned char* pFromBGR16, eColorSpaceID pID);
    static unsigned short* AllocBitmapData(int pWidth, int pHeight, int& pStride);
    static void FreeBitmapData(unsigned short* pBGR16);

    void CopyFromBGR16(int pFromWidth, int pFromHeight, int pFromStride,
                       const unsigned char* pFromBGR16);
    // Takes R, G, B samples with their two bytes exchanged: each sample is
    // byte-swapped and the pixel reversed to B, G, R.
    void CopyFromLittleEndianRGB16(int pFromWidth, int pFromHeight, int pFromStride,
                                   const unsigned short* pFromLERGB16);

    // 16 to 8 bits by integer division by 257; the target keeps its space.
    void ToBGR8(cBitmapBGR8* pToBGR8) const;
    // 8 to 16 bits by multiplication by 257; this bitmap keeps its space.
    void FromBGR8(const cBitmapBGR8* pFromBGR8);

    void FromXYZ32(cBitmapXYZ32* pFromXYZ32);
    void FromXYZ32(cBitmapXYZ32* pFromXYZ32, cTransferLUT_F32I16* pCustomTransferLUT,
                   cMatrix33 pMatrix);
    void ToXYZ32(cBitmapXYZ32* pToXYZ32) override;
    void ToXYZ32Linear(cBitmapXYZ32* target) override;
    int32_t GetStride() const override;
    int32_t GetBitsPerChannel() const override;
    void* GetData() override;

    unsigned short* GetData16() { return fData; }

    unsigned short* fData = nullptr; // owned, from cMemUtils::BitmapAlloc
};

} // namespace DeReraze
