/*
 * Converts single colours by composing a few small steps: a transfer curve per value, a 3 x 3
 * matrix, and a clamp where the result must stay in range. The conversions through a cColorSpace
 * read that object's matrices and apply no transfer curve, so their RGB values are linear. The
 * built-in sRGB and ProPhoto conversions take or give encoded values and go through ThroughMatrix
 * with the constants below. The pointer forms do the arithmetic and the vector forms wrap them. No
 * state is kept between calls.
 */
#include "ImagingLibs/Zuzuzeve/cColorFormulas.h"

#include <cmath>

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"

namespace DeReraze {

namespace {

using detail::ClampUnit;

// The built-in matrices, rows top to bottom, applied to column vectors. They
// are fixed numbers rather than derived from cColorSpace, so that these
// formulas give the same values whatever the colour spaces' own rounding.
constexpr cMatrix33 kSRGBToXYZD50{{0.4360219f, 0.3851089f, 0.1430812f,   //
                                   0.2224752f, 0.7169066f, 0.06061822f,  //
                                   0.01392813f, 0.09710152f, 0.7141586f}};
// The inverse of the matrix above, to float precision. The two are separate constants, so a change
// to one needs the matching change to the other, and a round trip is exact only to rounding.
constexpr cMatrix33 kXYZD50ToSRGB{{3.134312f, -1.617233f, -0.4906858f,  //
                                   -0.9787438f, 1.916114f, 0.0334498f,  //
                                   0.07194818f, -0.2289864f, 1.405271f}};
constexpr cMatrix33 kProPhotoToXYZD50{{0.7976673f, 0.1351922f, 0.03135253f,       //
                                       0.2880374f, 0.7118769f, 0.00008566264f,    //
                                       -0.0000000323565f, 0.0000000126223f, 0.8251882f}};
constexpr cMatrix33 kXYZD50ToProPhoto{{1.345956f, -0.25561f, -0.05111226f,    //
                                       -0.5445967f, 1.508161f, 0.02053506f,   //
                                       0.0000000611067f, -0.000000033092f, 1.211845f}};
// Goes straight from linear sRGB to linear ProPhoto. Each row sums to 1 within rounding, so white
// (1, 1, 1) stays white, and no entry is negative, so inputs in [0, 1] give no negative result for
// the power function that follows.
constexpr cMatrix33 kSRGBToProPhoto{{0.5292875f, 0.33012807f, 0.14058411f,    //
                                     0.09835835f, 0.87347555f, 0.028165776f,  //
                                     0.016878754f, 0.11767199f, 0.86544955f}};
// Has negative entries, because ProPhoto holds colours that sRGB cannot: pure ProPhoto red gives
// about (2.03, -0.23, -0.009), which is why ProPhotoTo_sRGB clamps.
constexpr cMatrix33 kProPhotoToSRGB{{2.0343146f, -0.72753626f, -0.30677804f,   //
                                     -0.22879943f, 1.2317188f, -0.002919575f,  //
                                     -0.008565982f, -0.15328328f, 1.1618491f}};

constexpr float kOneOver360 = 0.0027777778f;
constexpr float kOneOver60 = 0.016666668f;

// Linear near black and a power above it, for example 0.5 gives 0.526066^2.4, about 0.214.
// Negative values take the linear branch, so they stay finite and keep their sign.
float DecodeSRGB(float v) {
    if (v <= 0.04045f)
        return v * 0.07739938f; // 1 / 12.92
    return std::pow(v * 0.94786733f + 0.052132703f, 2.4f); // (v + 0.055) / 1.055
}

// The reverse of DecodeSRGB. The limits match: 0.0031308 x 12.92 is about 0.04045, where the
// decoder changes branch. Negative values stay on the linear branch here too, which lets
// out-of-gamut colours through XYZD50To_sRGB without a NaN.
float EncodeSRGB(float v) {
    if (v <= 0.0031308f)
        return 12.92f * v;
    return 1.055f * std::pow(v, 0.41666666f) - 0.055f;
}

// A plain power with no linear part near black: 0.5 gives about 0.287. A negative base with a
// fractional exponent is NaN, here and in EncodeProPhoto.
float DecodeProPhoto(float v) { return std::pow(v, 1.8f); }
float EncodeProPhoto(float v) { return std::pow(v, 0.5555556f); }

// pCurve applied to each of three values.
template <class tCurve>
void Each(tCurve pCurve, float a, float b, float c, float* pA, float* pB, float* pC) {
    *pA = pCurve(a);
    *pB = pCurve(b);
    *pC = pCurve(c);
}

// Clamps R, G, B to [0, 1] in that order; the flag says whether the last
// value that needed clamping was not below 0.
bool ClampFlagged(float r, float g, float b, float* pR, float* pG, float* pB) {
    // Each clamped value overwrites the flag, so the order of the calls matters: (-0.1, 0.5, 1.2)
    // gives true, since the 1.2 comes last, while (1.2, 0.5, -0.1) gives false. Values in range
    // leave the flag alone.
    bool flag = true;
    auto clamp = [&flag](float v) {
        if (v < 0.0f) {
            flag = false;
            return 0.0f;
        }
        if (v > 1.0f) {
            flag = true;
            return 1.0f;
        }
        return v;
    };
    *pR = clamp(r);
    *pG = clamp(g);
    *pB = clamp(b);
    return flag;
}

// The pipeline of the built-in conversions: decode, matrix, encode, each
// step optional.
template <class tDecode, class tEncode>
void ThroughMatrix(tDecode pDecode, const cMatrix33& pMatrix, tEncode pEncode, float a, float b,
                   float c, float* pA, float* pB, float* pC) {
    // The matrix needs all three decoded values before the first result is written. As the inputs
    // are passed by value, the result pointers may point at the caller's input variables.
    float o0, o1, o2;
    pMatrix.Apply(pDecode(a), pDecode(b), pDecode(c), o0, o1, o2);
    Each(pEncode, o0, o1, o2, pA, pB, pC);
}

// Stands in for a step that is left out: as decoder for XYZ input, as encoder for XYZ output.
float Same(float v) { return v; }

// The vector form of a pointer-form function of three values.
using tPointerForm = void (*)(float, float, float, float*, float*, float*);
cVector3 AsVector(tPointerForm pFunction, const cVector3& pIn) {
    cVector3 out;
    pFunction(pIn.x, pIn.y, pIn.z, &out.x, &out.y, &out.z);
    return out;
}

} // namespace

// ---- chromaticity notations ------------------------------------------------

void cColorFormulas::YxyToXYZ(float Y, float x, float y, float* pX, float* pY, float* pZ) {
    *pX = x * Y / y;
    *pY = Y;
    *pZ = (1.0f - x - y) * Y / y;
}

// Example: x = 0.3127, y = 0.3290 gives X = 0.9505, Y = 1 and Z = 0.3583 / 0.3290 = 1.089.
void cColorFormulas::xyToXYZ(float x, float y, float* pX, float* pY, float* pZ) {
    *pX = x / y;
    *pY = 1.0f;
    *pZ = (1.0f - x - y) / y;
}

cVector3 cColorFormulas::xyToXYZ(const cVector2& pxy) {
    cVector3 out;
    xyToXYZ(pxy.x, pxy.y, &out.x, &out.y, &out.z);
    return out;
}

void cColorFormulas::XYZToxyz(float X, float Y, float Z, float* px, float* py, float* pz) {
    // One division serves all three results. Black (0, 0, 0) makes this infinite, and 0 times
    // infinity is NaN, so callers that may pass black must test for it first.
    const float inverse = 1.0f / (X + Y + Z);
    *px = X * inverse;
    *py = Y * inverse;
    *pz = Z * inverse;
}

void cColorFormulas::XYZToxyY(float X, float Y, float Z, float* px, float* py, float* pY) {
    float z;
    XYZToxyz(X, Y, Z, px, py, &z);
    *pY = Y;
}

void cColorFormulas::XYZToxy(float X, float Y, float Z, float* px, float* py) {
    float z;
    XYZToxyz(X, Y, Z, px, py, &z);
}

cVector2 cColorFormulas::XYZToxy(const cVector3& pXYZ) {
    cVector2 out;
    XYZToxy(pXYZ.x, pXYZ.y, pXYZ.z, &out.x, &out.y);
    return out;
}

// ---- through colour spaces ---------------------------------------------------

void cColorFormulas::RGBToXYZ(const cColorSpace* pColorSpace, float R, float G, float B,
                              float* pX, float* pY, float* pZ) {
    pColorSpace->GetRGBToXYZ().Apply(R, G, B, *pX, *pY, *pZ);
}

void cColorFormulas::RGBToXYZD50(const cColorSpace* pColorSpace, float R, float G, float B,
                                 float* pX, float* pY, float* pZ) {
    pColorSpace->GetRGBToXYZD50().Apply(R, G, B, *pX, *pY, *pZ);
}

void cColorFormulas::RGBToxy(const cColorSpace* pColorSpace, float R, float G, float B,
                             float* px, float* py) {
    float X, Y, Z;
    RGBToXYZ(pColorSpace, R, G, B, &X, &Y, &Z);
    // Divides by the sum where XYZToxyz multiplies by its reciprocal, so the two can differ in the
    // last bit.
    const float sum = X + Y + Z;
    *px = X / sum;
    *py = Y / sum;
}

bool cColorFormulas::YxyToRGB(const cColorSpace* pColorSpace, float Y, float x, float y,
                              float* pR, float* pG, float* pB) {
    float X, Yo, Z, r, g, b;
    YxyToXYZ(Y, x, y, &X, &Yo, &Z);
    pColorSpace->GetXYZToRGB().Apply(X, Yo, Z, r, g, b);
    return ClampFlagged(r, g, b, pR, pG, pB);
}

bool cColorFormulas::xyToRGB(const cColorSpace* pColorSpace, float x, float y, float* pR,
                             float* pG, float* pB) {
    float X, Y, Z;
    xyToXYZ(x, y, &X, &Y, &Z);
    float rgb[3];
    pColorSpace->GetXYZToRGB().Apply(X, Y, Z, rgb[0], rgb[1], rgb[2]);
    // Negatives must be zeroed before the scaling, and only they clear the flag; values above 1 do
    // not, since the scaling brings them back. Example: (2, 0.5, -0.3) becomes (2, 0.5, 0), then
    // (1, 0.25, 0), and returns false.
    bool inside = true;
    for (float& v : rgb)
        if (v < 0.0f) {
            v = 0.0f;
            inside = false;
        }
    const float largest = std::fmax(rgb[0], std::fmax(rgb[1], rgb[2]));
    // Y = 1 was an arbitrary brightness, so the colour is scaled up or down to the brightest one
    // of its hue: (0.2, 0.1, 0.05) becomes (1, 0.5, 0.25). The test avoids a division by 0.
    if (largest != 0.0f) {
        const float inverse = 1.0f / largest;
        for (float& v : rgb)
            v *= inverse;
    }
    *pR = rgb[0];
    *pG = rgb[1];
    *pB = rgb[2];
    return inside;
}

bool cColorFormulas::uvToRGB(const cColorSpace* pColorSpace, float u, float v, float* pR,
                             float* pG, float* pB) {
    // Both coordinates share this denominator. Example: u' = 0.1978, v' = 0.4683 gives 5.694,
    // hence x = 0.3126 and y = 0.3290.
    const float denominator = 6.0f * u - 16.0f * v + 12.0f;
    return xyToRGB(pColorSpace, 9.0f * u / denominator, 4.0f * v / denominator, pR, pG, pB);
}

bool cColorFormulas::ConvertRGB(const cColorSpace* pSource, const cColorSpace* pTarget, float R,
                                float G, float B, float* pR, float* pG, float* pB) {
    float X, Y, Z, r, g, b;
    // Meeting in XYZ relative to D50 carries the source's white to the target's white even where
    // the two white points differ; the unadapted matrices would leave a colour cast.
    pSource->GetRGBToXYZD50().Apply(R, G, B, X, Y, Z);
    pTarget->GetXYZD50ToRGB().Apply(X, Y, Z, r, g, b);
    return ClampFlagged(r, g, b, pR, pG, pB);
}

// ---- HSV ---------------------------------------------------------------------

void cColorFormulas::RGBToHSV(float R, float G, float B, float* pH, float* pS, float* pV) {
    const float r = ClampUnit(R), g = ClampUnit(G), b = ClampUnit(B);
    const float largest = std::fmax(r, std::fmax(g, b));
    const float smallest = std::fmin(r, std::fmin(g, b));
    *pV = largest;
    *pS = largest == 0.0f ? 0.0f : 1.0f - smallest / largest;
    const float range = largest - smallest;
    float h = 0.0f;
    // A grey has no hue and would divide by 0 below; it keeps h = 0.
    if (range != 0.0f) {
        // The exact comparison is sound because largest is a copy of one of the three. Where two
        // tie for largest either branch gives the same hue: yellow (1, 1, 0) is 60 from the red
        // branch and 60 from the green one.
        if (largest == r) {
            // Between -60 and 60 here, with the negative half moved to the top of the circle: (1,
            // 0, 0.5) gives -30, then 330.
            h = 60.0f * (g - b) / range;
            if (g < b)
                h += 360.0f;
        } else if (largest == g) {
            h = 60.0f * (b - r) / range + 120.0f;
        } else {
            h = 60.0f * (r - g) / range + 240.0f;
        }
    }
    *pH = h;
}

cVector3 cColorFormulas::RGBToHSV(const cVector3& pRGB) {
    // RGBToHSV is overloaded; the parameter type of AsVector selects the pointer form, so this
    // does not call itself. The other vector forms passed to AsVector rely on the same.
    return AsVector(&RGBToHSV, pRGB);
}

void cColorFormulas::HSVToRGB(float H, float S, float V, float* pR, float* pG, float* pB) {
    // Into [0, 360): hues below -360 are first brought into (0, 360] by a true
    // modulo (adding 360 once would leave them negative), hues from -360 up
    // to 0 by adding 360. A non-finite hue has no angle; it counts as 0.
    float hue = std::isfinite(H) ? H : 0.0f;
    if (hue < -360.0f)
        hue = std::fmod(hue, 360.0f) + 360.0f;
    else if (hue < 0.0f)
        hue += 360.0f;
    // Removes whole turns: for 750 the floor is 2, which leaves 30.
    hue -= 360.0f * std::floor(hue * kOneOver360);

    const float s = ClampUnit(S), v = ClampUnit(V);
    const float h = hue * kOneOver60;
    // The sector picks which channel holds v and which holds p; f is the position within it, along
    // which q falls from v to p and t rises from p to v. Example: H = 90, S = 1, V = 0.8 gives
    // sector 1 and f = 0.5, so p = 0, q = 0.4 and the colour is (0.4, 0.8, 0).
    const float sector = std::floor(h);
    const float f = h - sector;
    const float p = (1.0f - s) * v;
    const float q = (1.0f - s * f) * v;
    const float t = ((f - 1.0f) * s + 1.0f) * v;
    // Rounding can leave the hue a hair outside [0, 360), giving sector 6 or
    // -1: the wheel continues into sector 0 or 5 there.
    float r, g, b;
    switch ((static_cast<int>(sector) + 6) % 6) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
    }
    *pR = ClampUnit(r);
    *pG = ClampUnit(g);
    *pB = ClampUnit(b);
}

cVector3 cColorFormulas::HSVToRGB(const cVector3& pHSV) {
    return AsVector(&HSVToRGB, pHSV);
}

// ---- transfer functions --------------------------------------------------------

void cColorFormulas::sRGBToLinear(float r, float g, float b, float* pR, float* pG, float* pB) {
    Each(DecodeSRGB, r, g, b, pR, pG, pB);
}

void cColorFormulas::LinearTo_sRGB(float r, float g, float b, float* pR, float* pG, float* pB) {
    Each(EncodeSRGB, r, g, b, pR, pG, pB);
}

void cColorFormulas::ProPhotoToLinear(float r, float g, float b, float* pR, float* pG,
                                      float* pB) {
    Each(DecodeProPhoto, r, g, b, pR, pG, pB);
}

void cColorFormulas::LinearToProPhoto(float r, float g, float b, float* pR, float* pG,
                                      float* pB) {
    Each(EncodeProPhoto, r, g, b, pR, pG, pB);
}

// ---- built-in matrices -----------------------------------------------------------

void cColorFormulas::sRGBToXYZD50(float R, float G, float B, float* pX, float* pY, float* pZ) {
    ThroughMatrix(DecodeSRGB, kSRGBToXYZD50, Same, R, G, B, pX, pY, pZ);
}

cVector3 cColorFormulas::sRGBToXYZD50(const cVector3& pRGB) {
    return AsVector(&sRGBToXYZD50, pRGB);
}

void cColorFormulas::ProPhotoToXYZD50(float R, float G, float B, float* pX, float* pY,
                                      float* pZ) {
    ThroughMatrix(DecodeProPhoto, kProPhotoToXYZD50, Same, R, G, B, pX, pY, pZ);
}

cVector3 cColorFormulas::ProPhotoToXYZD50(const cVector3& pRGB) {
    return AsVector(&ProPhotoToXYZD50, pRGB);
}

void cColorFormulas::XYZD50To_sRGB(float X, float Y, float Z, float* pR, float* pG, float* pB) {
    ThroughMatrix(Same, kXYZD50ToSRGB, EncodeSRGB, X, Y, Z, pR, pG, pB);
}

cVector3 cColorFormulas::XYZD50To_sRGB(const cVector3& pXYZ) {
    return AsVector(&XYZD50To_sRGB, pXYZ);
}

void cColorFormulas::XYZD50ToProPhoto(float X, float Y, float Z, float* pR, float* pG,
                                      float* pB) {
    ThroughMatrix(Same, kXYZD50ToProPhoto, EncodeProPhoto, X, Y, Z, pR, pG, pB);
}

cVector3 cColorFormulas::XYZD50ToProPhoto(const cVector3& pXYZ) {
    return AsVector(&XYZD50ToProPhoto, pXYZ);
}

void cColorFormulas::sRGBToProPhoto(float R, float G, float B, float* pR, float* pG,
                                    float* pB) {
    ThroughMatrix(DecodeSRGB, kSRGBToProPhoto, EncodeProPhoto, R, G, B, pR, pG, pB);
}

void cColorFormulas::ProPhotoTo_sRGB(float R, float G, float B, float* pR, float* pG,
                                     float* pB) {
    // The clamp has to come between the matrix and the curve to keep the encoded result in range.
    // Pure ProPhoto green is about (-0.73, 1.23, -0.15) after the matrix and ends as sRGB (0, 1,
    // 0).
    ThroughMatrix(DecodeProPhoto, kProPhotoToSRGB,
                  [](float v) { return EncodeSRGB(ClampUnit(v)); }, R, G, B, pR, pG, pB);
}

// ---- matrix inverse ------------------------------------------------------------

bool cColorFormulas::InvertMatrix33(const float* pSrc, float* pDst) {
    const float* m = pSrc;
    // c0, c3 and c6 are the cofactors of the first row. They give the determinant and also form
    // the first column of the inverse, so they are computed once. Example: diag(2, 4, 5) has c0 =
    // 20 and det = 40, so the first element is 20 / 40 = 0.5.
    const float c0 = m[4] * m[8] - m[5] * m[7];
    const float c3 = m[5] * m[6] - m[3] * m[8];
    const float c6 = m[3] * m[7] - m[4] * m[6];
    const float det = m[0] * c0 + m[1] * c3 + m[2] * c6;
    if (det == 0.0f)
        return false;
    const float inverse = 1.0f / det;
    // All nine are formed before any is written: pDst may be pSrc.
    const float out[9] = {c0 * inverse,
                          (m[2] * m[7] - m[1] * m[8]) * inverse,
                          (m[1] * m[5] - m[2] * m[4]) * inverse,
                          c3 * inverse,
                          (m[0] * m[8] - m[2] * m[6]) * inverse,
                          (m[2] * m[3] - m[0] * m[5]) * inverse,
                          c6 * inverse,
                          (m[1] * m[6] - m[0] * m[7]) * inverse,
                          (m[0] * m[4] - m[1] * m[3]) * inverse};
    for (int k = 0; k < 9; ++k)
        pDst[k] = out[k];
    return true;
}

} // namespace DeReraze
