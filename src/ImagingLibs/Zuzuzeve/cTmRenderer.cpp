#include "ImagingLibs/Zuzuzeve/cTmRenderer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "ImagingLibs/Zuzuzeve/cBitmap.h"
#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"
#include "ImagingLibs/Zuzuzeve/cBitmapU16T.h"
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"
#include "ImagingLibs/Zuzuzeve/cColorSpace.h"
#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cHermiteSpline.h"
#include "ImagingLibs/Zuzuzeve/cHueKernels.h"
#include "ImagingLibs/Zuzuzeve/cRendererCommon.h"
#include "ImagingLibs/Zuzuzeve/cTmFilters.h"
#include "ImagingLibs/Zuzuzeve/row_bands.h"
#include "ImagingLibs/Zuzuzeve/scratch.h"

namespace DeReraze {

namespace {

using detail::StopIfRequested;
using detail::WasStopped;

// Lower clamp of Y before its log: 2^-128 (a denormal, log10 = -38.53), so
// that black pixels get a finite log luminance. The upper clamp keeps an
// infinite Y from making the value range of the grid infinite.
constexpr float kMinY = 0x1p-128f;
constexpr float kMaxY = FLT_MAX;

// The contrast curve's five key frames of two points, each point as x, y,
// previous tangent x, y, next tangent x, y. Frame 2 is the plain S of zero
// tangents; frames 0 and 1 lift the shadows, 3 and 4 steepen the midtones.
// The position between them follows the curve base and the contrast.
constexpr float kContrastKeyFrames[5 * 2 * 6] = {
    0.0f, 0.0f, 1.0f, 1.0f, 0.308f, 1.09f,  1.0f, 1.0f, 1.752f, 2.714f, 1.0f, 1.0f,
    0.0f, 0.0f, 1.0f, 1.0f, 0.449f, 0.769f, 1.0f, 1.0f, 2.173f, 2.634f, 1.0f, 1.0f,
    0.0f, 0.0f, 1.0f, 1.0f, 0.0f,   0.0f,   1.0f, 1.0f, 0.0f,   0.0f,   1.0f, 1.0f,
    0.0f, 0.0f, 1.0f, 1.0f, 0.5f,   0.0f,   1.0f, 1.0f, 1.25f,  0.0f,   1.0f, 1.0f,
    0.0f, 0.0f, 1.0f, 1.0f, 1.0f,   0.0f,   1.0f, 1.0f, 2.22f,  0.0f,   1.0f, 1.0f,
};

// The most cells the bilateral grid of stage 2 may have, whatever the
// settings (cTmFilters::FitGrid holds it as a whole). The cells grow with
// 1 / sigmaS^2 (Microcontrast) times the log luminance range over sigmaR
// (Lighting), almost regardless of the image size, and both sigmas reach
// zero inside what a preset may hold: Microcontrast 20 and Lighting 25
// together asked for 66 million cells (1.1 GB, 38 s) on the kit's scene at
// 1824 x 1216 and for 60 million (970 MB) at 40 x 30, and for more than the
// filter accepts on a scene with a black pixel (a log range of 77). So: four
// cells a pixel of the photo, at least 2^20 and at most 2^23 (128 MiB for
// the grid and its ping-pong copy), the cap holding at every size the photo
// is rendered at. Sigmas whose grid fits are used as they are: every
// setting a slider reaches stays below 870,000 cells on any image (no
// Microcontrast slider, Lighting -10..10), the factory presets below
// 620,000.
constexpr double kGridCellsPerPixel = 4.0;
constexpr double kFewestGridCellsHeld = 1048576.0;
constexpr double kMostGridCells = 8388608.0;

// How far sigmaS alone is widened before sigmaR gives way too: to the spatial
// sigma of Microcontrast 0, the method's default (2.5 % of the long side).
// The finest Microcontrast asks for cells below a pixel of the previews, and
// giving up spatial cells first keeps the look: Lighting 0 / Microcontrast 21
// on the phone building rendered its full size at a mean of 144 unheld, 137
// held this way and 119 with both sigmas widened alike (greyer, the shadows
// darker), and its thumbnail, previews and full size, each widened as the
// photo's grid, within 8 levels of each other instead of 20.
constexpr float kSpatialLimit = 0.025f;

double GridCellBudget(int pWidth, int pHeight) {
    return std::clamp(kGridCellsPerPixel * pWidth * pHeight, kFewestGridCellsHeld, kMostGridCells);
}

// Stage 3's exposure constants.
constexpr double kExposureBlend = 0.217637640824031;
constexpr double kExposureShrink = 0.21541590210324923;

} // namespace

// ---- construction ---------------------------------------------------------------

cTmRenderer::cTmRenderer()
    : fHueWheel(new float[cHueKernels::kWheelFloats]),
      fEncodingTable(new unsigned short[kTableSize]),
      fContrastTable(new float[kTableSize]),
      fBaseCurve(new float[kTableSize]),
      fDetailCurve(new float[kTableSize]) {
    fProPhotoToXYZ = cColorSpace_ProPhotoRGB().GetRGBToXYZD50();
    cHueKernels::InitHueWheel(fHueWheel.get());
    fContrastCurve = std::make_unique<cContrastCurve>();
    fContrastCurve->SetKeyFrames(eSplineInterpolationMode_Manual, 2, 5, kContrastKeyFrames);
    fHHCurve = detail::MakeFlatHueCurve();
    fHSCurve = detail::MakeFlatHueCurve();
    fHLCurve = detail::MakeFlatHueCurve();
}

cTmRenderer::~cTmRenderer() = default;

// ---- settings ---------------------------------------------------------------------

void cTmRenderer::SetInput(cBitmapXYZ32* pInput) {
    if (pInput == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pInput is null.");
    fInput = pInput;
    fInputRows = nullptr;
    fWidth = pInput->fWidth;
    fHeight = pInput->fHeight;
    fEncodingTableValid = false;
    InvalidateAll();
}

void cTmRenderer::SetInputRows(int pWidth, int pHeight, tInputRows pRows) {
    if (!pRows)
        DERERAZE_THROW(cArgumentNullException, "Argument pRows is null.");
    if (pWidth <= 0 || pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Arguments pWidth and pHeight must be greater than zero.");
    fInput = nullptr;
    fInputRows = std::move(pRows);
    fWidth = pWidth;
    fHeight = pHeight;
    fEncodingTableValid = false;
    InvalidateAll();
}

void cTmRenderer::SetOutput(cBitmapLDR* pOutput) {
    if (pOutput == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pOutput is null.");
    fOutput = pOutput;
    fEncodingTableValid = false;
    fDirty[eStage_Output] = true;
}

void cTmRenderer::SetHueCurves(const cHermiteSpline* pHHCurve, const cHermiteSpline* pHSCurve,
                               const cHermiteSpline* pHLCurve) {
    if (detail::ReplaceChangedCurves(DERERAZE_SITE, pHHCurve, pHSCurve, pHLCurve, fHHCurve,
                                     fHSCurve, fHLCurve))
        fDirty[eStage_Output] = true;
}

void cTmRenderer::SetParameters(bool pContrastCurveOn, bool pExposureOn, bool pPano,
                                float pContrast, float pBoost, float pCurveBase,
                                float pExposureOffset, float pMicrocontrast, float pLighting,
                                float pDetail, float pWhiteClip, float pBlackClip, int pPassMode,
                                float pBlackLevel, float pWhiteLevel) {
    fWhiteClip = pWhiteClip;
    fBlackClip = pBlackClip;
    fBoost = pBoost;
    fPassMode = pPassMode;
    fGivenBlack = pBlackLevel;
    fGivenWhite = pWhiteLevel;
    fWhite = 1.0f;
    fBlack = 0.0f;

    InvalidateAll();
    if (pPassMode == 9)
        fDirty[eStage_Output] = false;
    if (pContrast != fContrast || pBoost != 0.0f) {
        fContrast = pContrast;
        fDirty[eStage_ToneCurves] = fDirty[eStage_Output] = true;
    }
    if (pContrastCurveOn != fContrastCurveOn || pCurveBase != fCurveBase) {
        fContrastCurveOn = pContrastCurveOn;
        fCurveBase = pCurveBase;
        fDirty[eStage_Output] = true;
    }
    if (pExposureOn != fExposureOn || pExposureOffset != fExposureOffset) {
        fExposureOn = pExposureOn;
        fExposureOffset = pExposureOffset;
        fDirty[eStage_Output] = true;
    }
    if (pMicrocontrast != fMicrocontrast || pLighting != fLighting || pDetail != fDetail ||
        pPano != fPano) {
        fMicrocontrast = pMicrocontrast;
        fLighting = pLighting;
        fDetail = pDetail;
        fPano = pPano;
        fDirty[eStage_BaseDetail] = fDirty[eStage_ToneCurves] = fDirty[eStage_Output] = true;
    }
}

void cTmRenderer::UpdateParameters(const sParameters& p) {
    // Compared as bits: a setting that is not a number counts as changed
    // only when its bits change.
    auto differs = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) != 0; };
    const bool baseDetail = differs(p.microcontrast, fMicrocontrast) || differs(p.lighting, fLighting) ||
                            differs(p.detail, fDetail) || p.pano != fPano;
    const bool toneCurves = baseDetail || differs(p.contrast, fContrast) || differs(p.boost, fBoost) ||
                            differs(p.whiteClip, fWhiteClip) || differs(p.blackClip, fBlackClip) ||
                            p.passMode != fPassMode || differs(p.blackLevel, fGivenBlack) ||
                            differs(p.whiteLevel, fGivenWhite);
    const bool output = toneCurves || p.contrastCurveOn != fContrastCurveOn ||
                        differs(p.curveBase, fCurveBase) || p.exposureOn != fExposureOn ||
                        differs(p.exposureOffset, fExposureOffset);
    fContrastCurveOn = p.contrastCurveOn;
    fExposureOn = p.exposureOn;
    fPano = p.pano;
    fContrast = p.contrast;
    fBoost = p.boost;
    fCurveBase = p.curveBase;
    fExposureOffset = p.exposureOffset;
    fMicrocontrast = p.microcontrast;
    fLighting = p.lighting;
    fDetail = p.detail;
    fWhiteClip = p.whiteClip;
    fBlackClip = p.blackClip;
    fPassMode = p.passMode;
    fGivenBlack = p.blackLevel;
    fGivenWhite = p.whiteLevel;
    if (baseDetail)
        fDirty[eStage_BaseDetail] = true;
    if (toneCurves) {
        fDirty[eStage_ToneCurves] = true;
        fWhite = 1.0f;
        fBlack = 0.0f;
    }
    if (output && p.passMode != 9)
        fDirty[eStage_Output] = true;
}

void cTmRenderer::SetThreadCount(int pThreadCount) { fThreadCount = std::max(1, pThreadCount); }

void cTmRenderer::SetPhotoSize(int pWidth, int pHeight) {
    if (pWidth <= 0 || pHeight <= 0)
        pWidth = pHeight = 0;
    if (pWidth == fPhotoWidth && pHeight == fPhotoHeight)
        return;
    fPhotoWidth = pWidth;
    fPhotoHeight = pHeight;
    InvalidateToneMapping();
    fWhite = 1.0f;
    fBlack = 0.0f;
}

void cTmRenderer::GetGridSigmas(float* pSigmaS, float* pSigmaR) const {
    if (pSigmaS != nullptr)
        *pSigmaS = fGridSigmaS;
    if (pSigmaR != nullptr)
        *pSigmaR = fGridSigmaR;
}

void cTmRenderer::GetLevels(float* pBlack, float* pWhite) const {
    if (pBlack != nullptr)
        *pBlack = fBlack;
    if (pWhite != nullptr)
        *pWhite = fWhite;
}

void cTmRenderer::InvalidateAll() {
    for (bool& dirty : fDirty)
        dirty = true;
}

void cTmRenderer::InvalidateOutput() { fDirty[eStage_Output] = true; }

void cTmRenderer::InvalidateOutputColorSpace() {
    fEncodingTableValid = false;
    fDirty[eStage_Output] = true;
}

void cTmRenderer::InvalidateLevels() {
    fDirty[eStage_ToneCurves] = fDirty[eStage_Output] = true;
}

void cTmRenderer::InvalidateToneMapping() {
    fDirty[eStage_BaseDetail] = fDirty[eStage_ToneCurves] = fDirty[eStage_Output] = true;
}

// ---- rendering -----------------------------------------------------------------------

void cTmRenderer::Render() {
    std::atomic<bool> cancel{false}, stopped{false};
    Render(&cancel, &stopped);
}

void cTmRenderer::Render(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped) {
    if (fInputRows) {
        if (fOutput == nullptr)
            DERERAZE_THROW(cInvalidOperationException, "Output image is not set.");
        if (fWidth != fOutput->fWidth)
            DERERAZE_THROW(cInvalidOperationException,
                           "The input and output images do not have the same width.");
        if (fHeight != fOutput->fHeight)
            DERERAZE_THROW(cInvalidOperationException,
                           "The input and output images do not have the same height.");
    } else {
        detail::CheckRenderable(DERERAZE_SITE, fInput, fOutput);
    }
    std::atomic<bool> ownStopped{false};
    if (pStopped == nullptr)
        pStopped = &ownStopped;

    for (int stage = 0; stage < kStageCount; ++stage) {
        if (!fDirty[stage])
            continue;
        ++fRuns[stage];
        switch (stage) {
        case eStage_Luminance: LuminancePhase(pCancel, pStopped); break;
        case eStage_BaseDetail: ToneMappingPhase1(pCancel, pStopped); break;
        case eStage_ToneCurves: ToneMappingPhase2(pCancel, pStopped); break;
        default: OutputPhase(pCancel, pStopped); break;
        }
        if (WasStopped(pStopped))
            return;
        fDirty[stage] = false;
    }
}

void cTmRenderer::LogLuminanceRow(const float* pXYZ, int pWidth, float* pOut, float& pMin,
                                  float& pMax) {
    float mn = pMin, mx = pMax;
    for (int x = 0; x < pWidth; ++x) {
        float lum = pXYZ[3 * x + 1];
        lum = lum > kMinY ? (lum < kMaxY ? lum : kMaxY) : kMinY;
        mn = std::min(mn, lum);
        mx = std::max(mx, lum);
        pOut[x] = std::log10(lum);
    }
    pMin = mn;
    pMax = mx;
}

void cTmRenderer::LogLuminanceRange(const cBitmapXYZ32* pInput, float* pLogPlane, int pFirstRow,
                                    int pEndRow, float& pMin, float& pMax) {
    const int width = pInput->fWidth;
    for (int y = pFirstRow; y < pEndRow; ++y)
        LogLuminanceRow(reinterpret_cast<const float*>(detail::RowBytes(pInput->fData, pInput->fStride, y)),
                        width, pLogPlane + static_cast<int64_t>(y) * width, pMin, pMax);
}

void cTmRenderer::LuminancePhase(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped) {
    if (StopIfRequested(pCancel, pStopped))
        return;
    const int width = fWidth, height = fHeight;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    fColorPlanes.reset();
    fLogPlane.reset();
    fBasePlane.reset();
    fColorPlanes = std::make_unique<cBitmapU16T>(width, height, cHueKernels::kTmPlaneCount);
    fLogPlane.reset(new float[pixels]);
    fBasePlane.reset(new float[pixels]);
    BuildPlanes(true, pCancel, pStopped);
}

void cTmRenderer::BuildPlanes(bool pLogPlane, const std::atomic<bool>* pCancel,
                              std::atomic<bool>* pStopped) {
    const int width = fWidth, height = fHeight;
    const int bands = tv::row_band_count(fThreadCount, height, width);
    std::vector<float> bandMin(static_cast<size_t>(bands), 1e30f);
    std::vector<float> bandMax(static_cast<size_t>(bands), -1e30f);
    if (fInputRows) {
        // One pass: each row made, turned into planes and log luminance
        // while it is in the cache. The extremes are the same for any
        // banding.
        const cMatrix33 toProPhoto = cColorSpace_ProPhotoRGB().GetXYZD50ToRGB();
        tv::for_each_row_band(bands, height, [&](int b, int y0, int y1) {
            if (StopIfRequested(pCancel, pStopped))
                return;
            std::vector<float> xyz(static_cast<size_t>(width) * 3);
            for (int y = y0; y < y1; ++y) {
                fInputRows(y, xyz.data());
                cHueKernels::BuildColorPlanesRow(xyz.data(), width, fColorPlanes->GetRow(y),
                                                 toProPhoto);
                if (pLogPlane)
                    LogLuminanceRow(xyz.data(), width,
                                    fLogPlane.get() + static_cast<int64_t>(y) * width,
                                    bandMin[static_cast<size_t>(b)], bandMax[static_cast<size_t>(b)]);
            }
        });
    } else {
        cHueKernels::BuildColorPlanes(fInput, fColorPlanes.get(), fThreadCount);
        if (StopIfRequested(pCancel, pStopped))
            return;
        if (pLogPlane)
            tv::for_each_row_band(bands, height, [&](int b, int y0, int y1) {
                if (StopIfRequested(pCancel, pStopped))
                    return;
                LogLuminanceRange(fInput, fLogPlane.get(), y0, y1, bandMin[static_cast<size_t>(b)],
                                  bandMax[static_cast<size_t>(b)]);
            });
    }
    fPlanesToneMapped = false;
    if (!pLogPlane || WasStopped(pStopped))
        return;
    fMinLuminance = 1e30f;
    fMaxLuminance = -1e30f;
    for (int b = 0; b < bands; ++b) {
        fMinLuminance = std::min(fMinLuminance, bandMin[b]);
        fMaxLuminance = std::max(fMaxLuminance, bandMax[b]);
    }
    fLogMinLuminance = std::log10(fMinLuminance);
    fLogMaxLuminance = std::log10(fMaxLuminance);
    StopIfRequested(pCancel, pStopped);
}

void cTmRenderer::ToneMappingPhase1(const std::atomic<bool>* pCancel,
                                    std::atomic<bool>* pStopped) {
    const int width = fWidth, height = fHeight;
    const float m = fMicrocontrast;
    const float f = m < 100.0f ? m * 0.16666667f + 8.333333f : m * 0.75f - 50.0f;
    float sigmaS = static_cast<float>(std::max(width, height)) * 0.001f * f;
    float sigmaR = fLighting * 0.002f + 0.2f;
    // The widening is the photo's: the grid the settings ask for at the
    // photo's size, held to the photo's budget, with this image's log range.
    // The grid asked for hardly depends on the size (its cells span a fixed
    // share of the long side), so a budget of this image's own made a small
    // render widen most: Lighting 0 / Microcontrast 20 on the phone building
    // gave a thumbnail 26 levels darker than the 1824-wide preview.
    const int photoWidth = fPhotoWidth > 0 ? fPhotoWidth : width;
    const int photoHeight = fPhotoHeight > 0 ? fPhotoHeight : height;
    const float photoLong = static_cast<float>(std::max(photoWidth, photoHeight));
    const cTmFilters::sGridWidening widening = cTmFilters::GridWidening(
        photoWidth, photoHeight, fLogMinLuminance, fLogMaxLuminance, GridCellBudget(photoWidth, photoHeight),
        photoLong * kSpatialLimit, photoLong * 0.001f * f, sigmaR);
    cTmFilters::WidenGrid(width, height, widening, sigmaS, sigmaR);
    // This image's grid within the cap, whatever the photo.
    cTmFilters::FitGrid(width, height, fLogMinLuminance, fLogMaxLuminance, kMostGridCells,
                        static_cast<float>(std::max(width, height)) * kSpatialLimit, sigmaS, sigmaR);
    fGridSigmaS = sigmaS;
    fGridSigmaR = sigmaR;
    cTmFilters::BilateralGridFilter(pCancel, pStopped, fThreadCount, fLogPlane.get(),
                                    fBasePlane.get(), width, sigmaS, sigmaR, fLogMinLuminance,
                                    fLogMaxLuminance, fDetail * 0.01f, height, fPano);
    if (WasStopped(pStopped))
        return;

    fBaseMax = -1e30f;
    fBaseMin = 1e30f;
    fDetailMax = -1e30f;
    fDetailMin = 1e30f;
    fMeanBase = 0.0;
    fMeanAbsDetail = 0.0;
    if (StopIfRequested(pCancel, pStopped))
        return;

    // Extremes per band; sums per row, added in row order afterwards, so the
    // means do not depend on how the rows were banded.
    struct sExtremes {
        float baseMin = 1e30f, baseMax = -1e30f, detailMin = 1e30f, detailMax = -1e30f;
    };
    const int bands = tv::row_band_count(fThreadCount, height, width);
    std::vector<sExtremes> extremes(static_cast<size_t>(bands));
    std::vector<double> rowBase(static_cast<size_t>(height));
    std::vector<double> rowDetail(static_cast<size_t>(height));
    tv::for_each_row_band(bands, height, [&](int b, int y0, int y1) {
        sExtremes e;
        for (int y = y0; y < y1; ++y) {
            const int64_t offset = static_cast<int64_t>(y) * width;
            const float* logL = fLogPlane.get() + offset;
            const float* base = fBasePlane.get() + offset;
            double sumBase = 0.0, sumDetail = 0.0;
            for (int x = 0; x < width; ++x) {
                const float d = logL[x] - base[x];
                e.baseMin = std::min(e.baseMin, base[x]);
                e.baseMax = std::max(e.baseMax, base[x]);
                e.detailMin = std::min(e.detailMin, d);
                e.detailMax = std::max(e.detailMax, d);
                sumBase += base[x];
                sumDetail += std::fabs(d);
            }
            rowBase[static_cast<size_t>(y)] = sumBase;
            rowDetail[static_cast<size_t>(y)] = sumDetail;
        }
        extremes[static_cast<size_t>(b)] = e;
    });
    double sumBase = 0.0, sumDetail = 0.0;
    for (int y = 0; y < height; ++y) {
        sumBase += rowBase[static_cast<size_t>(y)];
        sumDetail += rowDetail[static_cast<size_t>(y)];
    }
    for (const sExtremes& e : extremes) {
        fBaseMin = std::min(fBaseMin, e.baseMin);
        fBaseMax = std::max(fBaseMax, e.baseMax);
        fDetailMin = std::min(fDetailMin, e.detailMin);
        fDetailMax = std::max(fDetailMax, e.detailMax);
    }
    const double count = static_cast<double>(width) * static_cast<double>(height);
    fMeanBase = sumBase / count;
    fMeanAbsDetail = sumDetail / count;
}

void cTmRenderer::ToneMappingPhase2(const std::atomic<bool>* pCancel,
                                    std::atomic<bool>* pStopped) {
    // Defined even when the stage ends early below (uniform luminance).
    fExposure = 1.0f;
    const float g = fContrast * 0.01f;
    const float k = g > 0.0f ? 1.0f - g : 1.0f - 3.0f * g;

    const float baseRange = fBaseMax - fBaseMin;
    const float detailRange = fDetailMax - fDetailMin;
    const float step = 1.0f / 65535.0f;
    float baseCurveMax = 0.0f, detailCurveMax = 0.0f;
    for (int i = 0; i < kTableSize; ++i) {
        const float t = static_cast<float>(i) * step;
        const float x = fBaseMin + t * baseRange;
        float e = k;
        if (fBoost > 0.0f) {
            const float r = std::fabs(x / static_cast<float>(fMeanBase));
            if (r > 0.0f)
                e = k * std::pow(r, -0.05f * fBoost - 0.05f);
        }
        fBaseCurve[i] = std::pow(10.0f, e * x);
        baseCurveMax = std::max(baseCurveMax, fBaseCurve[i]);
    }
    for (int i = 0; i < kTableSize; ++i) {
        const float t = static_cast<float>(i) * step;
        const float y = fDetailMin + t * detailRange;
        float e = 1.0f;
        if (fBoost > 0.0f) {
            const float r = std::fabs(y / static_cast<float>(fMeanAbsDetail));
            if (r > 0.0f)
                e = std::pow(r, -0.02f * fBoost - 0.01f);
        }
        fDetailCurve[i] = std::pow(10.0f, e * y);
        detailCurveMax = std::max(detailCurveMax, fDetailCurve[i]);
    }
    if (StopIfRequested(pCancel, pStopped))
        return;
    if (!(baseRange > 0.0f) || !(detailRange > 0.0f)) {
        // Uniform luminance (see the header): stage 4 reads stage 1's
        // luminances, which an earlier stage 3 may have replaced.
        if (fPlanesToneMapped)
            BuildPlanes(false, pCancel, pStopped);
        return;
    }
    fPlanesToneMapped = true;

    {
        const double kk = std::min<double>(k, 1.0);
        const double p = kk >= 0.5 ? 0.5 : 4.0;
        const double pi = 3.14159265358979323846;
        const double f1 = std::pow(std::max(std::cos(kk * pi - pi / 2.0), 0.0), p);
        const double d1 = std::pow(2.0, 2.2 * k) * kExposureBlend;
        const double s = std::clamp(2.0 - 2.0 * k, 0.0, 1.0);
        fExposure = static_cast<float>(
            (std::pow(static_cast<double>(fMaxLuminance), -double{k}) * f1 + d1 * (1.0 - f1)) *
            (1.0 - kExposureShrink * s));
    }

    const int width = fWidth, height = fHeight;
    const int bands = tv::row_band_count(fThreadCount, height, width);
    std::vector<float> bandMin(static_cast<size_t>(bands), baseCurveMax * detailCurveMax);
    std::vector<float> bandMax(static_cast<size_t>(bands), 0.0f);
    const float indexScale = 65535.0f;
    tv::for_each_row_band(bands, height, [&](int b, int y0, int y1) {
        float mn = bandMin[static_cast<size_t>(b)], mx = bandMax[static_cast<size_t>(b)];
        for (int y = y0; y < y1; ++y) {
            if (StopIfRequested(pCancel, pStopped))
                break;
            const int64_t offset = static_cast<int64_t>(y) * width;
            const float* logL = fLogPlane.get() + offset;
            const float* base = fBasePlane.get() + offset;
            unsigned short* planes = fColorPlanes->GetRow(y);
            for (int x = 0; x < width; ++x) {
                const float detail = logL[x] - base[x]; // as stage 2 found it
                const int bi =
                    cHueKernels::TableIndex((base[x] - fBaseMin) * indexScale / baseRange);
                const int di =
                    cHueKernels::TableIndex((detail - fDetailMin) * indexScale / detailRange);
                const float l = fDetailCurve[di] * fBaseCurve[bi];
                cHueKernels::StoreTmLuminance(planes + cHueKernels::kTmPlaneCount * x, l);
                mn = std::min(mn, l);
                mx = std::max(mx, l);
            }
        }
        bandMin[static_cast<size_t>(b)] = mn;
        bandMax[static_cast<size_t>(b)] = mx;
    });
    if (WasStopped(pStopped))
        return;
    float minL = baseCurveMax * detailCurveMax, maxL = 0.0f;
    for (int b = 0; b < bands; ++b) {
        minL = std::min(minL, bandMin[static_cast<size_t>(b)]);
        maxL = std::max(maxL, bandMax[static_cast<size_t>(b)]);
    }

    if (fPassMode == 1 && fGivenWhite > 0.0f) {
        fBlack = fGivenBlack;
        fWhite = fGivenWhite;
        return;
    }
    MeasureLevels(minL, maxL);
}

void cTmRenderer::MeasureLevels(float pMinL, float pMaxL) {
    const int width = fWidth, height = fHeight;
    const float o = pMaxL > pMinL ? 65535.0f / (pMaxL - pMinL) : 1.0f;
    const int bands = tv::row_band_count(fThreadCount, height, width);
    // One histogram a band, added up bin by bin: integer counts, so the sum
    // does not depend on the bands.
    tv::Scratch<uint32_t> histograms =
        tv::scratch_alloc_zeroed<uint32_t>(static_cast<size_t>(bands) * kTableSize);
    if (!histograms) { // no levels
        fBlack = 0.0f;
        fWhite = 1.0f;
        return;
    }
    tv::for_each_row_band(bands, height, [&](int b, int y0, int y1) {
        uint32_t* hist = histograms.get() + static_cast<size_t>(b) * kTableSize;
        for (int y = y0; y < y1; ++y) {
            const unsigned short* planes = fColorPlanes->GetRow(y);
            for (int x = 0; x < width; ++x) {
                float l;
                std::memcpy(&l, planes + cHueKernels::kTmPlaneCount * x, 4);
                ++hist[cHueKernels::TableIndex((l - pMinL) * o)];
            }
        }
    });
    std::vector<uint64_t> hist(kTableSize, 0);
    for (int b = 0; b < bands; ++b)
        for (int i = 0; i < kTableSize; ++i)
            hist[static_cast<size_t>(i)] += histograms[static_cast<size_t>(b) * kTableSize + i];

    const float n = static_cast<float>(width) * static_cast<float>(height);
    const float nb = n * 0.01f * fBlackClip;
    const float nw = n * (1.0f - 0.01f * fWhiteClip);
    int blackBin = 0;
    if (nb > 0.0f) {
        blackBin = 65535;
        uint64_t sum = 0;
        for (int a = 0; a < 65534; ++a) {
            sum += hist[static_cast<size_t>(a)];
            if (static_cast<double>(sum) >= static_cast<double>(nb)) {
                blackBin = a + 1;
                break;
            }
        }
    }
    int whiteBin = 65535;
    if (!(n <= nw)) {
        whiteBin = 0;
        double remainder = n;
        for (int c = 65535; c >= 0; --c) {
            remainder -= static_cast<double>(hist[static_cast<size_t>(c)]);
            if (!(remainder > static_cast<double>(nw))) {
                whiteBin = std::max(c - 1, 0);
                break;
            }
        }
    }
    fBlack = static_cast<float>(blackBin) / o + pMinL;
    fWhite = static_cast<float>(whiteBin) / o + pMinL;
}

void cTmRenderer::PrepareOutputTables() {
    if (!fEncodingTableValid) {
        detail::BuildEncodingTable(fOutput->GetColorSpace(), fEncodingTable.get());
        fEncodingTableValid = true;
    }
    float position = fCurveBase * 0.005f + 0.5f;
    if (fContrastCurveOn && fContrast >= 0.0f)
        position = std::min(position + fContrast * 0.0035f, 1.0f);
    if (position != fKeyFramePosition) {
        fContrastCurve->SetKeyFramePosition(position);
        fKeyFramePosition = position;
        const unsigned short* table = fContrastCurve->GetUShortTable();
        for (int i = 0; i < kTableSize; ++i)
            fContrastTable[i] = static_cast<float>(table[i]) / 65535.0f;
    }
}

void cTmRenderer::OutputPhase(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped) {
    PrepareOutputTables();
    const cMatrix33 matrix =
        cMatrix33::Multiply(fOutput->GetColorSpace()->GetXYZD50ToRGB(), fProPhotoToXYZ);
    const float exposure =
        (fExposureOn ? fExposure : 1.0f) * std::exp2(fExposureOffset);
    cHueKernels::UpdateHueWheel(fHueWheel.get(), fHSCurve->GetFloatTable(),
                                fHHCurve->GetUShortTable());
    if (StopIfRequested(pCancel, pStopped))
        return;
    cHueKernels::RenderOutput(fHueWheel.get(), fColorPlanes.get(), fOutput, fEncodingTable.get(),
                              matrix, fContrastTable.get(), exposure, fBlack, fWhite,
                              fThreadCount);
}

} // namespace DeReraze
