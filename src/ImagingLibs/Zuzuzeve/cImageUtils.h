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
// state or starts threads; tables and matrices given are only read. Calls
// that write different bitmaps may run at the same time.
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

    // ---- arithmetic and statistics ----
    // Values in the order R, G, B, stored B, G, R (the first sample is blue).
    static void Fill(cBitmapBGR8* pBGR, unsigned char pRed, unsigned char pGreen,
                     unsigned char pBlue);
    static void Fill(cBitmapBGR16* pBGR, unsigned short pRed, unsigned short pGreen,
                     unsigned short pBlue);
    // Values in memory order: the first value is every pixel's first float.
    static void Fill(cBitmapXYZ32* pXYZ32, float pValue0, float pValue1, float pValue2);
    static void Fill(cBitmapBGR8* pBGR, unsigned char pValue);
    static void Fill(cBitmapBGR16* pBGR, unsigned short pValue);
    static void Fill(cBitmapXYZ32* pXYZ32, float pValue);

    // Float by float at the same place: pSrc1 -= pSrc2.
    static void Sub(cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2);
    // In place; a factor of exactly 1 returns without touching the bitmap.
    static void Mul(cBitmapXYZ32* pXYZ32, const float pFactor);
    static void Mul(const cBitmapXYZ32* pSrc, cBitmapXYZ32* pDst, const float pFactor);
    static void Mul(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2, cBitmapXYZ32* pDst);

    // Sums over all pixels of the absolute difference of each channel (in
    // memory order: B, G, R for the integer bitmaps), added in double
    // precision; float differences are taken in single precision, integer
    // ones exactly. The two-argument forms return the sum of the three.
    static void Diff(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2, double& pDiff0,
                     double& pDiff1, double& pDiff2);
    static void Diff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2, double& pDiff0,
                     double& pDiff1, double& pDiff2);
    static void Diff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2, double& pDiff0,
                     double& pDiff1, double& pDiff2);
    static double Diff(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2);
    static double Diff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2);
    static double Diff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2);
    // The largest absolute difference of two samples at the same place.
    static int MaxDiff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2);
    static int MaxDiff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2);

    // Per channel: the sum in double precision times 1 / (fWidth x fHeight).
    static void Mean(const cBitmapXYZ32* pSrc, float& pMean0, float& pMean1, float& pMean2);
    // Over one channel (0, 1 or 2), starting from pixel (0, 0).
    static float GetMin(const cBitmapXYZ32* pSrcXYZ32, int pChannel);
    static float GetMax(const cBitmapXYZ32* pSrcXYZ32, int pChannel);
    static void GetMinMax(const cBitmapXYZ32* pSrcXYZ32, int pChannel, float& pMin, float& pMax);
    // Values of the channel below pLow become pLow; other channels untouched.
    static void ClampLow(cBitmapXYZ32* pSrcXYZ32, int pChannel, float pLow);
    // Maps the values linearly onto [0, 1], each channel by its own minimum
    // and maximum or all three by one pair; a constant channel (or bitmap)
    // becomes 0.5.
    static void Normalize(cBitmapXYZ32* pXYZ32, bool pPerChannel);
};

} // namespace DeReraze
