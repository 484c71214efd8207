// One unsigned byte a pixel (grey). fStride = fWidth rounded up to 4.
#pragma once

#include "ImagingLibs/Zuzuzeve/cBitmap.h"

namespace DeReraze {

class cBitmapY8 : public cBitmap {
public:
    cBitmapY8(int pWidth, int pHeight);
    ~cBitmapY8() override;

    static unsigned char* AllocBitmapData(int pWidth, int pHeight, int& pStride);
    static void FreeBitmapData(unsigned char* pY8);

    // Grey = (7471 B + 38469 G + 19595 R) >> 16 (8-bit samples) or >> 24
    // (16-bit samples). New bitmaps owned by the caller.
    static cBitmapY8* FromBGR8(const unsigned char* pSrcBGR8, int pSrcWidth, int pSrcHeight,
                               int pSrcStride);
    // pSrcStride in bytes; rows are 6 x pSrcWidth bytes long, so a shorter
    // stride is refused.
    static cBitmapY8* FromBGR16(const unsigned short* pSrcBGR16, int pSrcWidth, int pSrcHeight,
                                int pSrcStride);
    // Null for a bit depth other than 8 or 16.
    static cBitmapY8* FromBitmapLDR(cBitmapLDR* pSrcLDR);

    // The grey value into B, G and R; the rest of each row is kept.
    void CopyToBGR8(unsigned char* pDstBGR8, int pDstWidth, int pDstHeight, int pDstStride) const;
    // fWidth / 2 x fHeight / 2, each pixel the mean of a 2 x 2 block
    // (truncated); an odd last row or column is dropped.
    cBitmapY8* HalfSize() const;

    unsigned char* fData = nullptr; // owned, from cMemUtils::BitmapAlloc
};

} // namespace DeReraze
