// Hue and colour kernels of the library's two renderers (cTmRenderer and
// cColorEqRenderer).
//
// The renderers do not hold a pixel as R, G, B. They hold its hue as a
// 16-bit value (65535 standing for 360 degrees), the smallest and the largest
// of its three linear ProPhoto RGB channels and, for the tone mapper, its
// luminance. The colour is rebuilt at the end from the hue wheel, a table of
// 65,536 x 3 floats giving the relative position of R, G and B between the
// smallest (0) and the largest (1) channel for each hue; per-hue corrections
// (hue shift, saturation) only change the wheel, and no pixel loop runs a
// transcendental function: contrast and output encoding are 65,536-entry
// tables indexed by 16-bit quantised values.
//
// Colour planes (cBitmapU16T, floats stored in native byte order across two
// 16-bit samples, read and written with memcpy since they are not aligned):
//  - tone mapper, 7 samples (14 bytes) a pixel: luminance (float, samples
//    0-1), hue (sample 2), smallest (float, 3-4), largest (float, 5-6), the
//    channels being those of the pixel's ProPhoto RGB divided by its
//    luminance;
//  - colour equaliser, 5 samples (10 bytes) a pixel: hue (sample 0),
//    smallest (float, 1-2), largest (float, 3-4) of the linear ProPhoto RGB
//    channels themselves.
//
// Two quantisers turn a value meant to lie in [0, 1] into a table index: by
// 65535 (cTransferLUT::Quantize: trunc(v x 65535), 0 below 0 or for NaN,
// 65535 above 1), used by the one-pixel kernels, and the mantissa index
// (min(trunc(v x 65536), 65535) from the float bits of v + 1, 0 for v <= 0),
// used by the four-pixel kernels; the two may differ by one index. The
// four-pixel kernels take 1 / largest by an exact division, so they give the
// same bytes on every processor.
//
// Output rows are written B, G, R: 16-bit output takes the encoding table's
// values, 8-bit output their high bytes. Kernels write only the width pixels
// of a row (the bitmaps' padding is neither read nor written).
//
// Threads: everything runs on the calling thread except the plane builders
// and RenderOutput with a thread count above 1, which split rows over bands;
// rows are independent, so every thread count gives the same bytes. The
// wheel and tables are only read by the row kernels.
#pragma once

#include <cstdint>
#include <cstring>

#include "ImagingLibs/Zuzuzeve/cMatrix33.h"

namespace DeReraze {

class cBitmapLDR;
class cBitmapU16T;
class cBitmapXYZ32;

// One pixel of the tone mapper's colour planes.
struct sTmPixel {
    float fLuminance = 0.0f;
    uint16_t fHue = 0;
    float fSmallest = 0.0f;
    float fLargest = 0.0f;
};

// One pixel of the colour equaliser's planes.
struct sEqPixel {
    uint16_t fHue = 0;
    float fSmallest = 0.0f;
    float fLargest = 0.0f;
};

class cHueKernels {
public:
    cHueKernels() = delete;

    static constexpr int kHueCount = 65536;
    static constexpr int kWheelFloats = 3 * kHueCount;
    static constexpr int kTmPlaneCount = 7;
    static constexpr int kEqPlaneCount = 5;
    // Degrees to 16-bit hue (65535 / 360) and 16-bit hue to sector position
    // (6 / 65535), as single-precision constants.
    static constexpr float kDegreesToHue = 182.04167f;
    static constexpr float kHueToSector = 9.155413e-5f;
    // Stored as the largest channel of a colour whose largest channel is not
    // above 0: the smallest normal float, so that ratios stay finite.
    static constexpr float kTinyLargest = 1.1754944e-38f;
    // Luminance stored for a pixel whose Y is not above 0.
    static constexpr float kBlackLuminance = 1e-6f;

    // ---- hue wheel ----
    // Entry i (three floats) for full saturation at hue i: in sector
    // s = floor(p), p = i x kHueToSector, f = p - s: (1, f, 0), (1 - f, 1, 0),
    // (0, 1, f), (0, 1 - f, 1), (f, 0, 1), (1, 0, 1 - f); p = 6 counts as
    // sector 0 with f = 0.
    static void InitHueWheel(float* pWheel);
    // Every entry with a hue shift and a saturation per hue: hue
    // u = (pHueHue[i] + i - 32767) mod 65536, d = 2 x pHueSaturation[i],
    // q = 1 - d; by sector (1, q + f d, q), (1 - f d, 1, q), (q, 1, q + f d),
    // (q, 1 - f d, 1), (q + f d, q, 1), (1, q, 1 - f d). Tables of 32767 and
    // 0.5 everywhere give InitHueWheel's wheel bit for bit.
    static void UpdateHueWheel(float* pWheel, const float* pHueSaturation,
                               const unsigned short* pHueHue);

    // ---- one colour ----
    // Hue in degrees of (R, G, B) with smallest and largest channel pMin and
    // pMax: 0 when they are equal; ties go to R, then G.
    static float HueDegrees(float pR, float pG, float pB, float pMin, float pMax);
    // trunc(degrees x kDegreesToHue), kept within 0 .. 65535.
    static uint16_t HueIndex(float pDegrees) {
        return static_cast<uint16_t>(TableIndex(pDegrees * kDegreesToHue));
    }
    // A position on a 65,536-entry table: trunc, kept within 0 .. 65535
    // (0 for NaN).
    static int TableIndex(float pPosition) {
        if (!(pPosition > 0.0f))
            return 0;
        return pPosition >= 65535.0f ? 65535 : static_cast<int>(pPosition);
    }
    // The four-pixel kernels' quantiser.
    static int MantissaIndex(float pValue);
    // Hue / 360 in [0, 1), smallest and largest channel.
    static void RgbToHsv(float pR, float pG, float pB, float& pHue, float& pMin, float& pMax);
    // The inverse, sector position 6 x hue (hues outside [0, 1) are wrapped
    // into it).
    static void HsvToRgb(float pHue, float pMin, float pMax, float& pR, float& pG, float& pB);

    // ---- colour planes ----
    // From XYZ (D50) floats to the tone mapper's planes (7 samples a pixel,
    // the input's size). Y not above 0: luminance kBlackLuminance and colour
    // (1, 1, 1); otherwise luminance Y and colour ProPhoto(X / Y, 1, Z / Y).
    // A largest channel not above 0 is stored as smallest 0, largest
    // kTinyLargest.
    static void BuildColorPlanes(const cBitmapXYZ32* pInput, cBitmapU16T* pPlanes,
                                 int pThreadCount = 1);
    // One row of BuildColorPlanes: pWidth XYZ pixels (3 floats each) into
    // pWidth plane pixels; pToProPhoto is the XYZ (D50) to ProPhoto RGB
    // matrix.
    static void BuildColorPlanesRow(const float* pXYZ, int pWidth, unsigned short* pOut,
                                    const cMatrix33& pToProPhoto);
    // From an 8- or 16-bit B, G, R bitmap to the equaliser's planes (5
    // samples a pixel): decoded through its colour space's curve, converted to
    // linear ProPhoto RGB, channels clamped below at 0.
    static void BuildLdrColorPlanes(const cBitmapLDR* pInput, cBitmapU16T* pPlanes,
                                    int pThreadCount = 1);

    static sTmPixel LoadTmPixel(const unsigned short* pPixel) {
        sTmPixel p;
        std::memcpy(&p.fLuminance, pPixel, 4);
        p.fHue = pPixel[2];
        std::memcpy(&p.fSmallest, pPixel + 3, 4);
        std::memcpy(&p.fLargest, pPixel + 5, 4);
        return p;
    }
    static void StoreTmPixel(unsigned short* pPixel, const sTmPixel& p) {
        std::memcpy(pPixel, &p.fLuminance, 4);
        pPixel[2] = p.fHue;
        std::memcpy(pPixel + 3, &p.fSmallest, 4);
        std::memcpy(pPixel + 5, &p.fLargest, 4);
    }
    static void StoreTmLuminance(unsigned short* pPixel, float pLuminance) {
        std::memcpy(pPixel, &pLuminance, 4);
    }
    static sEqPixel LoadEqPixel(const unsigned short* pPixel) {
        sEqPixel p;
        p.fHue = pPixel[0];
        std::memcpy(&p.fSmallest, pPixel + 1, 4);
        std::memcpy(&p.fLargest, pPixel + 3, 4);
        return p;
    }
    static void StoreEqPixel(unsigned short* pPixel, const sEqPixel& p) {
        pPixel[0] = p.fHue;
        std::memcpy(pPixel + 1, &p.fSmallest, 4);
        std::memcpy(pPixel + 3, &p.fLargest, 4);
    }

    // ---- tone mapper output ----
    // Every row of the 7-sample planes into the output bitmap (of the same
    // size; 8-bit samples when its GetBitsPerChannel is 8, else 16-bit).
    static void RenderOutput(const float* pWheel, const cBitmapU16T* pPlanes, cBitmapLDR* pOutput,
                             const unsigned short* pEncodingTable, const cMatrix33& pMatrix,
                             const float* pContrastTable, float pExposure, float pBlack,
                             float pWhite, int pThreadCount = 1);
    // One row, per pixel: with scale = 1 / (white - black) when black < white,
    // else 1: L = max((luminance - black) x scale, 0) when scale is not 1,
    // else luminance x exposure (so levels whose difference is exactly 1 also
    // take the exposure path); lo = L x smallest, hi = L x largest; channel
    // k = lo + wheel[hue]_k x (hi - lo); each through the contrast table (by
    // 65535), then the matrix, then the encoding table (by 65535).
    // pOutputRow holds width B, G, R pixels of pBits (8 or 16) bits.
    static void RenderOutputRow(const float* pWheel, const unsigned short* pRow, void* pOutputRow,
                                int pWidth, int pBits, const unsigned short* pEncodingTable,
                                const cMatrix33& pMatrix, const float* pContrastTable,
                                float pExposure, float pBlack, float pWhite);
    // A row render that scales each colour by a per-hue lightness:
    // k = luminance x exposure x (1 + (lightness[hue] - 0.5) x
    // (2 - 2 smallest / largest)); lo = smallest k, hi = largest k; then as
    // RenderOutputRow. The four-pixel form takes smallest x (1 / largest) and
    // the mantissa index.
    static void RenderLightnessRow(const float* pWheel, const unsigned short* pRow,
                                   void* pOutputRow, int pWidth, int pBits,
                                   const unsigned short* pEncodingTable, float pExposure,
                                   const cMatrix33& pMatrix, const float* pContrastTable,
                                   const float* pLightnessTable);
    static void RenderLightnessRow4(const float* pWheel, const unsigned short* pRow,
                                    void* pOutputRow, int pWidth, int pBits,
                                    const unsigned short* pEncodingTable, float pExposure,
                                    const cMatrix33& pMatrix, const float* pContrastTable,
                                    const float* pLightnessTable);

    // ---- colour equaliser output ----
    // Every row of the 5-sample planes with RenderEqualizerRow4.
    static void RenderEqualizer(const float* pWheel, const cBitmapU16T* pPlanes,
                                cBitmapLDR* pOutput, const unsigned short* pEncodingTable,
                                const cMatrix33& pMatrix, const float* pLightnessTable);
    // Per pixel: k = 1 + (lightness[hue] - 0.5) x (2 - 2 smallest / largest)
    // (greys keep k = 1); lo = smallest k, hi = largest k; channel
    // lo + wheel_k x (hi - lo) clamped to [0, 1]; matrix; encoding table.
    // The one-pixel form divides and quantises by 65535; the four-pixel form
    // multiplies by 1 / largest and uses the mantissa index.
    static void RenderEqualizerRow(const float* pWheel, const unsigned short* pRow,
                                   void* pOutputRow, int pWidth, int pBits,
                                   const unsigned short* pEncodingTable, const cMatrix33& pMatrix,
                                   const float* pLightnessTable);
    static void RenderEqualizerRow4(const float* pWheel, const unsigned short* pRow,
                                    void* pOutputRow, int pWidth, int pBits,
                                    const unsigned short* pEncodingTable,
                                    const cMatrix33& pMatrix, const float* pLightnessTable);
};

} // namespace DeReraze
