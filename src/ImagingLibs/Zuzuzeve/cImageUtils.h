// Static copying and conversion operations on the DeReraze bitmaps.
//
// Integer bitmaps hold B, G, R; the float bitmap holds three floats whose
// meaning depends on the operation:
//  - the BGR32 operations keep the integer bitmap's order (B, G, R floats);
//  - the Float3 operations, ColorTransform and TransformInPlace treat the
//    floats as a vector (c0, c1, c2); the Float3 conversions read an integer
//    pixel as (R, G, B) and store the matrix product X first.
// Float to integer always clamps to [0, 1] (NaN gives 0) and truncates
// v x 255 or v x 65535; 8 to 16 bits multiplies by 257, 16 to 8 divides by
// 257. Every operation checks all its arguments before touching a pixel and
// touches only the fWidth x fHeight pixels of a destination.
//
// Creating forms return a new bitmap owned by the caller. Nothing here keeps
// state or starts threads; tables and matrices given are only read.
#pragma once

#include "ImagingLibs/Zuzuzeve/cColorSpace.h"

namespace DeReraze {

class cBitmapLDR;
class cBitmapBGR8;
class cBitmapBGR16;
class cBitmapXYZ32;
class cBitmapY8;

class cImageUtils {
public:
    cImageUtils() = delete;

    // Rectangle copies between two bitmaps of one kind. Source and
    // destination may be the same bitmap with overlapping rectangles: rows are
    // then copied in the order that reads each source row before it is
    // overwritten, so the result equals a copy through a temporary.
    static void Copy(const cBitmapBGR8* pSrcBGR, cBitmapBGR8* pDstBGR, int pSrcLeft, int pSrcTop,
                     int pDstLeft, int pDstTop, int pWidth, int pHeight);
    static void Copy(const cBitmapBGR16* pSrcBGR, cBitmapBGR16* pDstBGR, int pSrcLeft,
                     int pSrcTop, int pDstLeft, int pDstTop, int pWidth, int pHeight);
    static void Copy(const cBitmapLDR* pSrcBGR, cBitmapLDR* pDstBGR, int pSrcLeft, int pSrcTop,
                     int pDstLeft, int pDstTop, int pWidth, int pHeight);
    static void Copy(const cBitmapY8* pSrcY8, cBitmapY8* pDstY8, int pSrcLeft, int pSrcTop,
                     int pDstLeft, int pDstTop, int pWidth, int pHeight);

    // Plain scaling: s x float(1/255) or s x float(1/65535), and back.
    static void BGR8ToBGR32(const cBitmapBGR8* pSrcBGR8, cBitmapXYZ32* pDstBGR32);
    static cBitmapXYZ32* BGR8ToBGR32(const cBitmapBGR8* pSrcBGR8);
    static void BGR32ToBGR8(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR8* pDstBGR8);
    static cBitmapBGR8* BGR32ToBGR8(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pID);
    static void BGR16ToBGR32(const cBitmapBGR16* pSrcBGR16, cBitmapXYZ32* pDstBGR32);
    static cBitmapXYZ32* BGR16ToBGR32(const cBitmapBGR16* pSrcBGR16);
    static void BGR32ToBGR16(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR16* pDstBGR16);
    static cBitmapBGR16* BGR32ToBGR16(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pID);

    // Through the source's to-linear curve, or the destination's from-linear
    // curve; one table is built per call.
    static void BGR8ToBGR32Linear(const cBitmapBGR8* pSrcBGR8, cBitmapXYZ32* pDstBGR32);
    static cBitmapXYZ32* BGR8ToBGR32Linear(const cBitmapBGR8* pSrcBGR8);
    static void BGR32LinearToBGR8(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR8* pDstBGR8);
    static cBitmapBGR8* BGR32LinearToBGR8(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pID);
    static void BGR16ToBGR32Linear(const cBitmapBGR16* pSrcBGR16, cBitmapXYZ32* pDstBGR32);
    static cBitmapXYZ32* BGR16ToBGR32Linear(const cBitmapBGR16* pSrcBGR16);
    static void BGR32LinearToBGR16(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR16* pDstBGR16);
    static cBitmapBGR16* BGR32LinearToBGR16(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pID);

    // Table and matrix given by the caller: (X, Y, Z) = M (T[R], T[G], T[B])
    // one way, (B, G, R) = T[q(M (X, Y, Z))] the other.
    static void BGR8ToFloat3(const cBitmapBGR8* pFromBGR8, cBitmapXYZ32* pToXYZ32,
                             const cTransferLUT_I8F32* pTransferLUT, cMatrix33 pMatrix);
    static void BGR16ToFloat3(const cBitmapBGR16* pFromBGR16, cBitmapXYZ32* pToXYZ32,
                              const cTransferLUT_I16F32* pTransferLUT, cMatrix33 pMatrix);
    static void Float3ToBGR8(const cBitmapXYZ32* pFromXYZ32, cBitmapBGR8* pToBGR8,
                             const cTransferLUT_F32I8* pTransfer, cMatrix33 pMatrix);
    static void Float3ToBGR16(const cBitmapXYZ32* pFromXYZ32, cBitmapBGR16* pToBGR16,
                              const cTransferLUT_F32I16* pTransfer, cMatrix33 pMatrix);

    static void Convert(const cBitmapBGR16* pFromBGR16, cBitmapBGR8* pToBGR8);
    static void Convert(const cBitmapBGR8* pFromBGR8, cBitmapBGR16* pToBGR16);

    // Each pixel's floats become M x (c0, c1, c2); source and destination may
    // be the same bitmap.
    static void ColorTransform(const cBitmapXYZ32* pSrcXYZ32, cBitmapXYZ32* pDstXYZ32,
                               cMatrix33 pMatrix);
    static void ColorTransform(cBitmapXYZ32* pXYZ32, cMatrix33 pMatrix);
    static void TransformInPlace(cBitmapXYZ32* pXYZ32, cMatrix33 pMatrix);

    // One float channel (0, 1 or 2) to or from a packed array of
    // fWidth x fHeight floats, rows without gaps.
    static void ExtractChannel(const cBitmapXYZ32* pSrcXYZ32, float* pDest, int pChannel);
    static void ReplaceChannel(const float* pSrc, cBitmapXYZ32* pDstXYZ32, int pChannel);
};

} // namespace DeReraze
