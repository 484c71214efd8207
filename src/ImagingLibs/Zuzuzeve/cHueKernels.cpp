/*
 * Splits an image into per-pixel colour planes and renders such planes back to 8-bit or 16-bit
 * pixels with hue-dependent changes. The builders reduce each pixel to a hue index and its
 * smallest and largest ProPhoto channel; the tone mapper's planes also hold a luminance. The row
 * kernels rebuild a channel as smallest + weight x (largest - smallest), with the weights read
 * from a hue wheel at the pixel's hue, then apply a matrix and an encoding table. The wheel must
 * therefore be filled, plain or adjusted, before a row is rendered. Wheel, planes and tables
 * belong to the caller, and rendering only reads them.
 */
#include "ImagingLibs/Zuzuzeve/cHueKernels.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"
#include "ImagingLibs/Zuzuzeve/cBitmapU16T.h"
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"
#include "ImagingLibs/Zuzuzeve/cColorSpace.h"
#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cTransfer.h"
#include "ImagingLibs/Zuzuzeve/row_bands.h"

namespace DeReraze {

namespace {

// Sector s and fraction f of a sector position p in [0, 6]; p = 6 (only the
// hue 65535 can round to it) is sector 0 with f = 0.
void SectorOf(float p, int& s, float& f) {
    // The fraction is taken before the range check, so p = 2.25 gives sector 2 and f = 0.25. The
    // result picks a case in the switches of the wheel builders and of HsvToRgb, which rely on s
    // being 0 to 5.
    const float fl = std::floor(p);
    s = static_cast<int>(fl);
    f = p - fl;
    if (s >= 6 || s < 0) {
        s = 0;
        f = 0.0f;
    }
}

float* WheelEntry(float* pWheel, int i) { return pWheel + 3 * i; }

// B, G, R of one output pixel from three 16-bit encoded values.
inline void Put(unsigned char* pOut, unsigned short r, unsigned short g, unsigned short b) {
    // Only the high byte is kept, so the value is truncated and not rounded: 0x80FF becomes 0x80,
    // and 65535 becomes 255.
    pOut[0] = static_cast<unsigned char>(b >> 8);
    pOut[1] = static_cast<unsigned char>(g >> 8);
    pOut[2] = static_cast<unsigned char>(r >> 8);
}
inline void Put(unsigned short* pOut, unsigned short r, unsigned short g, unsigned short b) {
    pOut[0] = b;
    pOut[1] = g;
    pOut[2] = r;
}

// The two quantisers as policies of the row templates.
struct sBy65535 {
    static int Index(float v) { return cTransferLUT::Quantize(v); }
    static float Ratio(float pSmallest, float pLargest) { return pSmallest / pLargest; }
};
// Rounding twice can make the ratio differ in its last bits from the single division of sBy65535,
// so the two policies need not give identical pixels.
struct sMantissa {
    static int Index(float v) { return cHueKernels::MantissaIndex(v); }
    // The reciprocal once, then a product: what the vector form computes,
    // with an exact division in place of a processor-dependent estimate.
    static float Ratio(float pSmallest, float pLargest) { return pSmallest * (1.0f / pLargest); }
};

// Channels lo + w_k (hi - lo) through the contrast table, the matrix and
// the encoding table into one output pixel.
template <class tQuant, class tSample>
inline void ContrastAndEncode(const float* w, float lo, float hi, const float* pContrast,
                              const cMatrix33& pMatrix, const unsigned short* pEncoding,
                              tSample* pOut) {
    // A weight of 1 yields hi and a weight of 0 yields lo. With lo = 0.2, hi = 0.6 and a weight of
    // 0.5 the channel is 0.4. An adjusted wheel can hold negative weights, which put a channel
    // below lo.
    const float span = hi - lo;
    const float r = pContrast[tQuant::Index(lo + w[0] * span)];
    const float g = pContrast[tQuant::Index(lo + w[1] * span)];
    const float b = pContrast[tQuant::Index(lo + w[2] * span)];
    float o0, o1, o2;
    // The contrast table acts on the ProPhoto channels, before the matrix. Swapping the two steps
    // would change the colours, because the table is applied to each channel separately and need
    // not be linear.
    pMatrix.Apply(r, g, b, o0, o1, o2);
    Put(pOut, pEncoding[tQuant::Index(o0)], pEncoding[tQuant::Index(o1)],
        pEncoding[tQuant::Index(o2)]);
}

// Renders a tone mapper row without a lightness table. The planes hold colour relative to a
// luminance of 1, so multiplying both the smallest and the largest channel by the same l restores
// brightness and leaves hue and their ratio alone.
template <class tSample>
void OutputRow(const float* pWheel, const unsigned short* pRow, tSample* pOut, int pWidth,
               const unsigned short* pEncoding, const cMatrix33& pMatrix,
               const float* pContrast, float pExposure, float pBlack, float pWhite) {
    // Scale 1 is also the "no levels" mark: levels exactly 1 apart take the
    // exposure path. The flat entry always measures or passes levels, so it
    // meets this only for such levels, and then the two paths differ only by
    // the black offset.
    const float scale = pBlack < pWhite ? 1.0f / (pWhite - pBlack) : 1.0f;
    const bool levels = scale != 1.0f;
    for (int x = 0; x < pWidth; ++x) {
        const sTmPixel p = cHueKernels::LoadTmPixel(pRow + cHueKernels::kTmPlaneCount * x);
        float l;
        if (levels) {
            // Levels replace the exposure, so pExposure has no effect on this path. With black
            // 0.25 and white 0.75 the scale is 2: luminance 0.5 becomes 0.5, and 0.2 becomes -0.1,
            // which is raised to 0 and makes lo and hi both 0.
            l = (p.fLuminance - pBlack) * scale;
            if (l < 0.0f)
                l = 0.0f;
        } else {
            l = p.fLuminance * pExposure;
        }
        ContrastAndEncode<sBy65535>(pWheel + 3 * p.fHue, l * p.fSmallest, l * p.fLargest,
                                    pContrast, pMatrix, pEncoding, pOut + 3 * x);
    }
}

// As OutputRow's exposure path, with a gain that depends on the hue. Smallest and largest get the
// same gain, so the ratio between them survives.
template <class tQuant, class tSample>
void LightnessRow(const float* pWheel, const unsigned short* pRow, tSample* pOut, int pWidth,
                  const unsigned short* pEncoding, float pExposure, const cMatrix33& pMatrix,
                  const float* pContrast, const float* pLightness) {
    for (int x = 0; x < pWidth; ++x) {
        const sTmPixel p = cHueKernels::LoadTmPixel(pRow + cHueKernels::kTmPlaneCount * x);
        // The ratio divides by the stored largest channel, which must not be 0. Describe writes
        // kTinyLargest where the real one is not above 0.
        const float ratio = tQuant::Ratio(p.fSmallest, p.fLargest);
        // A table value of 0.5 is neutral. The factor 2 - 2 x ratio fades the effect out towards
        // grey: a ratio of 1 gives a gain of 1 whatever the table says, while a ratio of 0 lets
        // the gain run from 0 to 2 for table values 0 to 1. With ratio 0.25 and table value 0.75
        // the gain is 1 + 0.25 x 1.5 = 1.375.
        const float k = p.fLuminance * pExposure *
                        (1.0f + (pLightness[p.fHue] - 0.5f) * (2.0f - 2.0f * ratio));
        ContrastAndEncode<tQuant>(pWheel + 3 * p.fHue, p.fSmallest * k, p.fLargest * k,
                                  pContrast, pMatrix, pEncoding, pOut + 3 * x);
    }
}

// The equaliser's planes carry no luminance, because their smallest and largest channels are
// already absolute. There is no exposure or contrast step here either; the hue's lightness gain is
// the only scaling.
template <class tQuant, class tSample>
void EqualizerRow(const float* pWheel, const unsigned short* pRow, tSample* pOut, int pWidth,
                  const unsigned short* pEncoding, const cMatrix33& pMatrix,
                  const float* pLightness) {
    for (int x = 0; x < pWidth; ++x) {
        const sEqPixel p = cHueKernels::LoadEqPixel(pRow + cHueKernels::kEqPlaneCount * x);
        float k = 1.0f;
        // Greys keep a gain of exactly 1 and skip the division, which would be 0 / 0 if both
        // channels were 0.
        if (p.fSmallest != p.fLargest)
            k = 1.0f + (pLightness[p.fHue] - 0.5f) *
                           (2.0f - 2.0f * tQuant::Ratio(p.fSmallest, p.fLargest));
        const float lo = p.fSmallest * k;
        const float span = p.fLargest * k - lo;
        const float* w = pWheel + 3 * p.fHue;
        // A gain above 1 or a negative wheel weight can push a channel out of range. No contrast
        // lookup comes before the matrix on this path, so the channels are bounded here.
        const float r = detail::ClampUnit(lo + w[0] * span);
        const float g = detail::ClampUnit(lo + w[1] * span);
        const float b = detail::ClampUnit(lo + w[2] * span);
        float o0, o1, o2;
        pMatrix.Apply(r, g, b, o0, o1, o2);
        Put(pOut + 3 * x, pEncoding[tQuant::Index(o0)], pEncoding[tQuant::Index(o1)],
            pEncoding[tQuant::Index(o2)]);
    }
}

// Row kernels take a void row and a bit depth; this picks the sample type.
template <class tCall>
void WithSamples(void* pOutputRow, int pBits, tCall pCall) {
    // Any depth other than 8 is taken as 16-bit, so the row must then be aligned for unsigned
    // short and hold 3 x width such samples. The callback is a generic lambda, instantiated once
    // for each sample type.
    if (pBits == 8)
        pCall(static_cast<unsigned char*>(pOutputRow));
    else
        pCall(static_cast<unsigned short*>(pOutputRow));
}

// Hue, smallest and largest of a colour, with the rule for a colour whose
// largest channel is not above 0.
void Describe(float r, float g, float b, uint16_t& pHue, float& pSmallest, float& pLargest) {
    // The extremes must be exact copies of channels, since HueDegrees finds the largest channel by
    // comparing for equality.
    const float mx = std::max(r, std::max(g, b));
    const float mn = std::min(r, std::min(g, b));
    pHue = cHueKernels::HueIndex(cHueKernels::HueDegrees(r, g, b, mn, mx));
    // The hue is still computed from the real channels. While the largest is above 0 the smallest
    // is passed on unchanged and can be negative, as for an XYZ colour outside ProPhoto.
    if (mx > 0.0f) {
        pSmallest = mn;
        pLargest = mx;
    } else {
        pSmallest = 0.0f;
        pLargest = cHueKernels::kTinyLargest;
    }
}

// The caller checks pSource for null first, as this reads its size. The plane count keeps tone
// mapper planes and equaliser planes from being mistaken for one another, since the row kernels
// step through a row by a fixed number of samples.
void CheckPlanes(const detail::sThrowSite& pSite, const cBitmap* pSource,
                 const cBitmapU16T* pPlanes, int pPlaneCount) {
    detail::CheckNotNull(pSite, pPlanes, "Argument pPlanes cannot be null.");
    detail::CheckEqual(pSite, pPlanes->fPlanes, pPlaneCount,
                       "Argument pPlanes has the wrong number of samples per pixel.");
    detail::CheckSameSize(pSite, pPlanes, pSource, "The planes and the image differ in width.",
                          "The planes and the image differ in height.");
}

// Used for the depth of the image that BuildLdrColorPlanes reads. The render entry points do not
// call it; they treat every depth but 8 as 16.
void CheckOutputBits(const detail::sThrowSite& pSite, int pBits) {
    if (pBits != 8 && pBits != 16)
        detail::ThrowAt<cArgumentException>(pSite, "Argument pBits must be 8 or 16.");
}

} // namespace

// ---- hue wheel ---------------------------------------------------------------

void cHueKernels::InitHueWheel(float* pWheel) {
    // The buffer must hold 3 x kHueCount floats, in the order R, G, B for each hue.
    detail::CheckNotNull(DERERAZE_SITE, pWheel, "Argument pWheel cannot be null.");
    for (int i = 0; i < kHueCount; ++i) {
        int s;
        float f;
        SectorOf(static_cast<float>(i) * kHueToSector, s, f);
        float* e = WheelEntry(pWheel, i);
        // Each entry is the fully saturated colour of its hue: one channel at 1, one at 0, and the
        // third rising with f in even sectors or falling in odd ones. Sector 1 with f = 0.25 gives
        // (0.75, 1, 0). Neighbouring sectors meet without a jump, as sector 0 ends at (1, 1, 0),
        // where sector 1 starts.
        switch (s) {
        case 0: e[0] = 1.0f, e[1] = f, e[2] = 0.0f; break;
        case 1: e[0] = 1.0f - f, e[1] = 1.0f, e[2] = 0.0f; break;
        case 2: e[0] = 0.0f, e[1] = 1.0f, e[2] = f; break;
        case 3: e[0] = 0.0f, e[1] = 1.0f - f, e[2] = 1.0f; break;
        case 4: e[0] = f, e[1] = 0.0f, e[2] = 1.0f; break;
        default: e[0] = 1.0f, e[1] = 0.0f, e[2] = 1.0f - f; break;
        }
    }
}

// Rewrites the whole wheel from the two tables without reading its old contents, so repeated calls
// do not accumulate and InitHueWheel need not run first. Each table needs kHueCount entries.
void cHueKernels::UpdateHueWheel(float* pWheel, const float* pHueSaturation,
                                 const unsigned short* pHueHue) {
    detail::CheckNotNull(DERERAZE_SITE, pWheel, "Argument pWheel cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pHueSaturation, "Argument pHueSaturation cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pHueHue, "Argument pHueHue cannot be null.");
    for (int i = 0; i < kHueCount; ++i) {
        // A table value of 32767 leaves the hue where it is. The mask wraps the shifted hue around
        // the circle in both directions: hue 65000 with entry 33767 gives 66000, which wraps to
        // 464, and hue 0 with entry 0 gives -32767, which wraps to 32769.
        const int u = (int{pHueHue[i]} + i - 32767) & 0xFFFF;
        int s;
        float f;
        SectorOf(static_cast<float>(u) * kHueToSector, s, f);
        // Saturation 0.5 gives d = 1 and q = 0, the same weights as InitHueWheel for the shifted
        // hue. Saturation 0 gives q = 1 and three weights of 1, a grey at the pixel's largest
        // channel. Saturation 1 gives q = -1, which pushes the lowest channel below the stored
        // smallest. The largest weight stays 1 for saturations from 0 to 1.
        const float d = 2.0f * pHueSaturation[i];
        const float q = 1.0f - d;
        const float fd = f * d;
        float* e = WheelEntry(pWheel, i);
        switch (s) {
        case 0: e[0] = 1.0f, e[1] = q + fd, e[2] = q; break;
        case 1: e[0] = 1.0f - fd, e[1] = 1.0f, e[2] = q; break;
        case 2: e[0] = q, e[1] = 1.0f, e[2] = q + fd; break;
        case 3: e[0] = q, e[1] = 1.0f - fd, e[2] = 1.0f; break;
        case 4: e[0] = q + fd, e[1] = q, e[2] = 1.0f; break;
        default: e[0] = 1.0f, e[1] = q, e[2] = 1.0f - fd; break;
        }
    }
}

// ---- one colour ------------------------------------------------------------------

float cHueKernels::HueDegrees(float pR, float pG, float pB, float pMin, float pMax) {
    // Equal extremes mean a grey, which has no hue; returning 0 also avoids dividing by a zero
    // range.
    if (pMin == pMax)
        return 0.0f;
    const float range = pMax - pMin;
    // Ties go to red, then green. The red branch covers both ends of the circle, so a negative
    // angle is moved up by a full turn: (1, 0, 0.25) gives -15 and then 345. Anything that matches
    // neither red nor green falls through to the blue formula.
    if (pR == pMax) {
        const float h = (pG - pB) * 60.0f / range;
        return pG < pB ? h + 360.0f : h;
    }
    if (pG == pMax)
        return (pB - pR) * 60.0f / range + 120.0f;
    return (pR - pG) * 60.0f / range + 240.0f;
}

int cHueKernels::MantissaIndex(float pValue) {
    // Adding 1 puts the value in [1, 2), where a float's exponent is fixed and its 23 fraction
    // bits hold the value times 2^23. Dropping the lowest 7 bits leaves a 16-bit index, the value
    // times 65536 truncated: 0.5 gives 32768.
    float t = pValue + 1.0f;
    // The negated test also catches NaN, which gets index 0 like values below 0. The upper limit
    // is the last float below 2, so inputs of 1 and more give 65535 instead of wrapping to 0.
    if (!(t >= 1.0f))
        t = 1.0f;
    else if (t > 1.9999999f)
        t = 1.9999999f;
    uint32_t bits;
    std::memcpy(&bits, &t, 4);
    return static_cast<int>((bits & 0x7FFFFFu) >> 7);
}

void cHueKernels::RgbToHsv(float pR, float pG, float pB, float& pHue, float& pMin, float& pMax) {
    pMax = std::max(pR, std::max(pG, pB));
    pMin = std::min(pR, std::min(pG, pB));
    // The hue is returned in turns, 1/360 of the degrees. The other two results are the extremes
    // themselves and not a saturation and a value, which is the form HsvToRgb takes back.
    pHue = HueDegrees(pR, pG, pB, pMin, pMax) * 0.0027777778f;
}

void cHueKernels::HsvToRgb(float pHue, float pMin, float pMax, float& pR, float& pG, float& pB) {
    // Hues outside [0, 1) wrap, so -0.25 acts as 0.75, and an infinite or NaN hue counts as 0. A
    // tiny negative hue can round to exactly 1 here; SectorOf then receives 6 and returns sector
    // 0.
    const float hue = std::isfinite(pHue) ? pHue - std::floor(pHue) : 0.0f;
    int s;
    float f;
    SectorOf(6.0f * hue, s, f);
    // The middle channel moves from one extreme towards the other by rf. Hue 345/360 with extremes
    // 0 and 1 is sector 5 with f = 0.75, so blue is 1 - 0.75 = 0.25, which restores the (1, 0,
    // 0.25) that has this hue.
    const float rf = (pMax - pMin) * f;
    switch (s) {
    case 0: pR = pMax, pG = pMin + rf, pB = pMin; break;
    case 1: pR = pMax - rf, pG = pMax, pB = pMin; break;
    case 2: pR = pMin, pG = pMax, pB = pMin + rf; break;
    case 3: pR = pMin, pG = pMax - rf, pB = pMax; break;
    case 4: pR = pMin + rf, pG = pMin, pB = pMax; break;
    default: pR = pMax, pG = pMin, pB = pMax - rf; break;
    }
}

// ---- colour planes -----------------------------------------------------------------

void cHueKernels::BuildColorPlanes(const cBitmapXYZ32* pInput, cBitmapU16T* pPlanes,
                                   int pThreadCount) {
    detail::CheckNotNull(DERERAZE_SITE, pInput, "Argument pInput cannot be null.");
    CheckPlanes(DERERAZE_SITE, pInput, pPlanes, kTmPlaneCount);
    const cMatrix33 toProPhoto = cColorSpace_ProPhotoRGB().GetXYZD50ToRGB();
    const int width = pInput->fWidth;
    const int bands = tv::row_band_count(pThreadCount, pInput->fHeight, width);
    // Bands cover separate rows, and each output row depends only on the input row of the same
    // index, so the bands share nothing that is written.
    tv::for_each_row_band(bands, pInput->fHeight, [&](int, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* in =
                reinterpret_cast<const float*>(detail::RowBytes(pInput->fData, pInput->fStride, y));
            BuildColorPlanesRow(in, width, pPlanes->GetRow(y), toProPhoto);
        }
    });
}

// Separates brightness from colour. X, Y and Z are divided by Y, so the stored channels describe
// the colour at luminance 1 and the render kernels can scale them by any new luminance.
void cHueKernels::BuildColorPlanesRow(const float* pXYZ, int pWidth, unsigned short* pOut,
                                      const cMatrix33& pToProPhoto) {
    const float* in = pXYZ;
    unsigned short* out = pOut;
    for (int x = 0; x < pWidth; ++x, in += 3, out += kTmPlaneCount) {
        sTmPixel p;
        // These values stand for pixels whose Y is not above 0. They are described as a neutral
        // colour with hue 0 and both extremes 1, and only kBlackLuminance makes them dark.
        float r = 1.0f, g = 1.0f, b = 1.0f;
        const float lum = in[1];
        if (lum > 0.0f) {
            p.fLuminance = lum;
            pToProPhoto.Apply(in[0] / lum, 1.0f, in[2] / lum, r, g, b);
        } else {
            p.fLuminance = kBlackLuminance; // also for a Y that is not a number
        }
        Describe(r, g, b, p.fHue, p.fSmallest, p.fLargest);
        StoreTmPixel(out, p);
    }
}

void cHueKernels::BuildLdrColorPlanes(const cBitmapLDR* pInput, cBitmapU16T* pPlanes,
                                      int pThreadCount) {
    detail::CheckNotNull(DERERAZE_SITE, pInput, "Argument pInput cannot be null.");
    CheckPlanes(DERERAZE_SITE, pInput, pPlanes, kEqPlaneCount);
    const int bits = pInput->GetBitsPerChannel();
    CheckOutputBits(DERERAZE_SITE, bits);
    const cColorSpace* space = pInput->GetColorSpace();
    // One matrix per pixel takes the input's linear RGB through XYZ D50 to ProPhoto.
    const cMatrix33 toProPhoto =
        cMatrix33::Multiply(cColorSpace_ProPhotoRGB().GetXYZD50ToRGB(), space->GetRGBToXYZD50());
    // Both tables are made up front; only the one of the input's depth is
    // read.
    std::unique_ptr<cTransferLUT_I8F32> lut8;
    std::unique_ptr<cTransferLUT_I16F32> lut16;
    // Only the table of the input's depth is constructed and the other pointer stays null, so the
    // pixel loop has to branch on the same bits value.
    if (bits == 8)
        lut8 = std::make_unique<cTransferLUT_I8F32>(space->GetTransferToLinear());
    else
        lut16 = std::make_unique<cTransferLUT_I16F32>(space->GetTransferToLinear());
    const void* data = const_cast<cBitmapLDR*>(pInput)->GetData();
    const int width = pInput->fWidth;
    const int bands = tv::row_band_count(pThreadCount, pInput->fHeight, width);
    tv::for_each_row_band(bands, pInput->fHeight, [&](int, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const unsigned char* row = detail::RowBytes(data, pInput->fStride, y);
            unsigned short* out = pPlanes->GetRow(y);
            for (int x = 0; x < width; ++x, out += kEqPlaneCount) {
                float lb, lg, lr;
                if (bits == 8) {
                    const unsigned char* s = row + 3 * x;
                    lb = lut8->fCache[s[0]], lg = lut8->fCache[s[1]], lr = lut8->fCache[s[2]];
                } else {
                    const unsigned short* s = reinterpret_cast<const unsigned short*>(row) + 3 * x;
                    lb = lut16->fCache[s[0]], lg = lut16->fCache[s[1]], lr = lut16->fCache[s[2]];
                }
                float r, g, b;
                // Samples are stored as B, G, R, while the matrix takes R, G, B.
                toProPhoto.Apply(lr, lg, lb, r, g, b);
                sEqPixel p;
                // Negative channels, from colours outside ProPhoto, are raised to 0 before the hue
                // is taken, so hue and extremes describe the same clamped colour.
                // BuildColorPlanesRow does not clamp.
                Describe(std::max(r, 0.0f), std::max(g, 0.0f), std::max(b, 0.0f), p.fHue,
                         p.fSmallest, p.fLargest);
                StoreEqPixel(out, p);
            }
        }
    });
}

// ---- tone mapper output -----------------------------------------------------------------

void cHueKernels::RenderOutputRow(const float* pWheel, const unsigned short* pRow,
                                  void* pOutputRow, int pWidth, int pBits,
                                  const unsigned short* pEncodingTable, const cMatrix33& pMatrix,
                                  const float* pContrastTable, float pExposure, float pBlack,
                                  float pWhite) {
    WithSamples(pOutputRow, pBits, [&](auto* out) {
        OutputRow(pWheel, pRow, out, pWidth, pEncodingTable, pMatrix, pContrastTable, pExposure,
                  pBlack, pWhite);
    });
}

void cHueKernels::RenderOutput(const float* pWheel, const cBitmapU16T* pPlanes,
                               cBitmapLDR* pOutput, const unsigned short* pEncodingTable,
                               const cMatrix33& pMatrix, const float* pContrastTable,
                               float pExposure, float pBlack, float pWhite, int pThreadCount) {
    detail::CheckNotNull(DERERAZE_SITE, pWheel, "Argument pWheel cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pOutput, "Argument pOutput cannot be null.");
    CheckPlanes(DERERAZE_SITE, pOutput, pPlanes, kTmPlaneCount);
    detail::CheckNotNull(DERERAZE_SITE, pEncodingTable, "Argument pEncodingTable cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pContrastTable, "Argument pContrastTable cannot be null.");
    // Any depth other than 8 is rendered as 16-bit samples, matching the choice WithSamples makes.
    const int bits = pOutput->GetBitsPerChannel() == 8 ? 8 : 16;
    void* data = pOutput->GetData();
    const int bands = tv::row_band_count(pThreadCount, pOutput->fHeight, pOutput->fWidth);
    // Each band writes only its own output rows and reads the wheel, planes and tables, which must
    // not be changed until the call returns.
    tv::for_each_row_band(bands, pOutput->fHeight, [&](int, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            RenderOutputRow(pWheel, pPlanes->GetRow(y), detail::RowBytes(data, pOutput->fStride, y),
                            pOutput->fWidth, bits, pEncodingTable, pMatrix, pContrastTable,
                            pExposure, pBlack, pWhite);
    });
}

void cHueKernels::RenderLightnessRow(const float* pWheel, const unsigned short* pRow,
                                     void* pOutputRow, int pWidth, int pBits,
                                     const unsigned short* pEncodingTable, float pExposure,
                                     const cMatrix33& pMatrix, const float* pContrastTable,
                                     const float* pLightnessTable) {
    WithSamples(pOutputRow, pBits, [&](auto* out) {
        LightnessRow<sBy65535>(pWheel, pRow, out, pWidth, pEncodingTable, pExposure, pMatrix,
                               pContrastTable, pLightnessTable);
    });
}

// The same formula as RenderLightnessRow, with sMantissa for table indices and ratios. Indices
// come from truncating the value times 65536, so results can differ slightly between the two
// kernels.
void cHueKernels::RenderLightnessRow4(const float* pWheel, const unsigned short* pRow,
                                      void* pOutputRow, int pWidth, int pBits,
                                      const unsigned short* pEncodingTable, float pExposure,
                                      const cMatrix33& pMatrix, const float* pContrastTable,
                                      const float* pLightnessTable) {
    WithSamples(pOutputRow, pBits, [&](auto* out) {
        LightnessRow<sMantissa>(pWheel, pRow, out, pWidth, pEncodingTable, pExposure, pMatrix,
                                pContrastTable, pLightnessTable);
    });
}

// ---- colour equaliser output ----------------------------------------------------------------

void cHueKernels::RenderEqualizerRow(const float* pWheel, const unsigned short* pRow,
                                     void* pOutputRow, int pWidth, int pBits,
                                     const unsigned short* pEncodingTable,
                                     const cMatrix33& pMatrix, const float* pLightnessTable) {
    WithSamples(pOutputRow, pBits, [&](auto* out) {
        EqualizerRow<sBy65535>(pWheel, pRow, out, pWidth, pEncodingTable, pMatrix,
                               pLightnessTable);
    });
}

void cHueKernels::RenderEqualizerRow4(const float* pWheel, const unsigned short* pRow,
                                      void* pOutputRow, int pWidth, int pBits,
                                      const unsigned short* pEncodingTable,
                                      const cMatrix33& pMatrix, const float* pLightnessTable) {
    WithSamples(pOutputRow, pBits, [&](auto* out) {
        EqualizerRow<sMantissa>(pWheel, pRow, out, pWidth, pEncodingTable, pMatrix,
                                pLightnessTable);
    });
}

// Runs on the calling thread, row by row, through the sMantissa kernel. The planes must have the
// kEqPlaneCount layout that BuildLdrColorPlanes writes, and the output must match their size.
void cHueKernels::RenderEqualizer(const float* pWheel, const cBitmapU16T* pPlanes,
                                  cBitmapLDR* pOutput, const unsigned short* pEncodingTable,
                                  const cMatrix33& pMatrix, const float* pLightnessTable) {
    detail::CheckNotNull(DERERAZE_SITE, pWheel, "Argument pWheel cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pOutput, "Argument pOutput cannot be null.");
    CheckPlanes(DERERAZE_SITE, pOutput, pPlanes, kEqPlaneCount);
    detail::CheckNotNull(DERERAZE_SITE, pEncodingTable, "Argument pEncodingTable cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pLightnessTable,
                         "Argument pLightnessTable cannot be null.");
    const int bits = pOutput->GetBitsPerChannel() == 8 ? 8 : 16;
    void* data = pOutput->GetData();
    for (int y = 0; y < pOutput->fHeight; ++y)
        RenderEqualizerRow4(pWheel, pPlanes->GetRow(y), detail::RowBytes(data, pOutput->fStride, y),
                            pOutput->fWidth, bits, pEncodingTable, pMatrix, pLightnessTable);
}

} // namespace DeReraze
