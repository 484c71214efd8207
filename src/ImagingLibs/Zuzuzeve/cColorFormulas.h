// One-colour conversions of the DeReraze class library: chromaticity
// notations (XYZ, xyY, xy, xyz, u'v'), RGB to and from XYZ through a colour
// space's matrices, RGB between two spaces, RGB and HSV, the sRGB and ProPhoto
// transfer functions, sRGB and ProPhoto to and from XYZ (D50) with built-in
// matrices, and the inverse of a 3 x 3 matrix.
//
// Everything is single precision and stateless; the functions may run on any
// thread. They check nothing: a y of 0, an X + Y + Z of 0 or a u'v'
// denominator of 0 give infinite or NaN results, and the power functions NaN
// for negative input. Pointer forms take their inputs first and write one
// result through each pointer after them; vector forms take and return
// cVector2 (x, y) or cVector3 (three values in the order of the name).
// Colour spaces are only read (their Get... matrices, Bradford-adapted for
// the D50 forms).
#pragma once

#include "ImagingLibs/Zuzuzeve/cColorSpace.h"
#include "ImagingLibs/Zuzuzeve/cMatrix33.h"

namespace DeReraze {

class cColorFormulas {
public:
    cColorFormulas() = delete;

    // ---- chromaticity notations ----
    // X = x Y / y, Z = (1 - x - y) Y / y.
    static void YxyToXYZ(float Y, float x, float y, float* pX, float* pY, float* pZ);
    // The same with Y = 1.
    static void xyToXYZ(float x, float y, float* pX, float* pY, float* pZ);
    static cVector3 xyToXYZ(const cVector2& pxy);
    // Each of X, Y, Z times the reciprocal of X + Y + Z.
    static void XYZToxyz(float X, float Y, float Z, float* px, float* py, float* pz);
    static void XYZToxyY(float X, float Y, float Z, float* px, float* py, float* pY);
    static void XYZToxy(float X, float Y, float Z, float* px, float* py);
    static cVector2 XYZToxy(const cVector3& pXYZ);

    // ---- through colour spaces ----
    // GetRGBToXYZ x (R, G, B), or GetRGBToXYZD50 x (R, G, B).
    static void RGBToXYZ(const cColorSpace* pColorSpace, float R, float G, float B, float* pX,
                         float* pY, float* pZ);
    static void RGBToXYZD50(const cColorSpace* pColorSpace, float R, float G, float B, float* pX,
                            float* pY, float* pZ);
    // xy of GetRGBToXYZ x (R, G, B).
    static void RGBToxy(const cColorSpace* pColorSpace, float R, float G, float B, float* px,
                        float* py);
    // GetXYZToRGB x the XYZ of (Y, x, y), each result clamped to [0, 1] in the
    // order R, G, B. Returns false when the last result that needed clamping
    // was below 0, true otherwise (also when none did).
    static bool YxyToRGB(const cColorSpace* pColorSpace, float Y, float x, float y, float* pR,
                         float* pG, float* pB);
    // GetXYZToRGB x the XYZ of (x, y) with Y = 1; negative results become 0
    // and all three are then scaled so that the largest is 1 (unless all are
    // 0). Returns true when none was negative: the chromaticity lies inside
    // the space's gamut.
    static bool xyToRGB(const cColorSpace* pColorSpace, float x, float y, float* pR, float* pG,
                        float* pB);
    // CIE 1976 u'v' to xy, then xyToRGB.
    static bool uvToRGB(const cColorSpace* pColorSpace, float u, float v, float* pR, float* pG,
                        float* pB);
    // Through XYZ (D50): target GetXYZD50ToRGB x (source GetRGBToXYZD50 x RGB),
    // clamped and flagged as YxyToRGB.
    static bool ConvertRGB(const cColorSpace* pSource, const cColorSpace* pTarget, float R,
                           float G, float B, float* pR, float* pG, float* pB);

    // ---- HSV ----
    // Inputs clamped to [0, 1]; H in degrees [0, 360), 0 for greys.
    static void RGBToHSV(float R, float G, float B, float* pH, float* pS, float* pV);
    static cVector3 RGBToHSV(const cVector3& pRGB);
    // Any hue, wrapped into [0, 360) (a non-finite hue counts as 0); S and V
    // and the results clamped to [0, 1].
    static void HSVToRGB(float H, float S, float V, float* pR, float* pG, float* pB);
    static cVector3 HSVToRGB(const cVector3& pHSV);

    // ---- transfer functions, three values at a time ----
    // IEC 61966-2-1 decoding and encoding.
    static void sRGBToLinear(float r, float g, float b, float* pR, float* pG, float* pB);
    static void LinearTo_sRGB(float r, float g, float b, float* pR, float* pG, float* pB);
    // v^1.8 and v^(1/1.8).
    static void ProPhotoToLinear(float r, float g, float b, float* pR, float* pG, float* pB);
    static void LinearToProPhoto(float r, float g, float b, float* pR, float* pG, float* pB);

    // ---- built-in matrices (XYZ relative to D50) ----
    // Decode, then the matrix.
    static void sRGBToXYZD50(float R, float G, float B, float* pX, float* pY, float* pZ);
    static cVector3 sRGBToXYZD50(const cVector3& pRGB);
    static void ProPhotoToXYZD50(float R, float G, float B, float* pX, float* pY, float* pZ);
    static cVector3 ProPhotoToXYZD50(const cVector3& pRGB);
    // The matrix, then encode; values outside [0, 1] pass through.
    static void XYZD50To_sRGB(float X, float Y, float Z, float* pR, float* pG, float* pB);
    static cVector3 XYZD50To_sRGB(const cVector3& pXYZ);
    static void XYZD50ToProPhoto(float X, float Y, float Z, float* pR, float* pG, float* pB);
    static cVector3 XYZD50ToProPhoto(const cVector3& pXYZ);
    // Decode, the direct matrix, encode; no clamping.
    static void sRGBToProPhoto(float R, float G, float B, float* pR, float* pG, float* pB);
    // Decode, the direct matrix, clamp to [0, 1], encode: always within [0, 1].
    static void ProPhotoTo_sRGB(float R, float G, float B, float* pR, float* pG, float* pB);

    // The inverse of nine row-major floats by the adjugate times 1 / det.
    // A determinant of exactly 0 returns false and leaves pDst as it was.
    static bool InvertMatrix33(const float* pSrc, float* pDst);
};

} // namespace DeReraze
