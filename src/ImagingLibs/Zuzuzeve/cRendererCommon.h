// Internal to the DeReraze class library: what the two renderers
// (cTmRenderer, cColorEqRenderer) and the renderer's filters share, so that
// their checks, messages, curves and tables are made one way. Only the
// library's .cpp files include it.
#pragma once

#include <atomic>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cBitmap.h"
#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"
#include "ImagingLibs/Zuzuzeve/cHermiteSpline.h"

namespace DeReraze::detail {

// Cancel and stopped flags: null means "no flag".
inline bool IsStopRequested(const std::atomic<bool>* pCancel) {
    return pCancel != nullptr && pCancel->load(std::memory_order_relaxed);
}
inline bool WasStopped(const std::atomic<bool>* pStopped) {
    return pStopped != nullptr && pStopped->load(std::memory_order_relaxed);
}
inline void SetStopped(std::atomic<bool>* pStopped) {
    if (pStopped != nullptr)
        pStopped->store(true, std::memory_order_relaxed);
}
// Tests the cancel flag and, when it is set, sets the stopped flag.
inline bool StopIfRequested(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped) {
    if (!IsStopRequested(pCancel))
        return false;
    SetStopped(pStopped);
    return true;
}

// The checks of both renderers' Render, in this order.
inline void CheckRenderable(const sThrowSite& pSite, const cBitmap* pInput,
                            const cBitmap* pOutput) {
    if (pInput == nullptr)
        ThrowAt<cInvalidOperationException>(pSite, "Input image is not set.");
    if (pOutput == nullptr)
        ThrowAt<cInvalidOperationException>(pSite, "Output image is not set.");
    if (pInput->fWidth != pOutput->fWidth)
        ThrowAt<cInvalidOperationException>(
            pSite, "The input and output images do not have the same width.");
    if (pInput->fHeight != pOutput->fHeight)
        ThrowAt<cInvalidOperationException>(
            pSite, "The input and output images do not have the same height.");
}

// A hue curve flat at one half (mode 3, points (0, 0.5) and (1, 0.5)),
// which leaves hue, saturation and lightness unchanged.
inline std::unique_ptr<cHermiteSpline> MakeFlatHueCurve() {
    auto curve = std::make_unique<cHermiteSpline>();
    curve->SetInterpolationMode(eSplineInterpolationMode_Flat);
    curve->MovePoint(0, 0.0f, 0.5f);
    curve->MovePoint(1, 1.0f, 0.5f);
    return curve;
}

// The hue-hue, hue-saturation and hue-lightness curves of a renderer: null
// arguments throw (in that order); each given curve that differs from the
// stored one replaces it by a copy. All copies are made before any curve is
// replaced. Returns whether any curve was replaced.
inline bool ReplaceChangedCurves(const sThrowSite& pSite, const cHermiteSpline* pHHCurve,
                                 const cHermiteSpline* pHSCurve, const cHermiteSpline* pHLCurve,
                                 std::unique_ptr<cHermiteSpline>& pHH,
                                 std::unique_ptr<cHermiteSpline>& pHS,
                                 std::unique_ptr<cHermiteSpline>& pHL) {
    if (pHHCurve == nullptr)
        ThrowAt<cArgumentNullException>(pSite, "Argument pHHCurve is null.");
    if (pHSCurve == nullptr)
        ThrowAt<cArgumentNullException>(pSite, "Argument pHSCurve is null.");
    if (pHLCurve == nullptr)
        ThrowAt<cArgumentNullException>(pSite, "Argument pHLCurve is null.");
    const cHermiteSpline* given[3] = {pHHCurve, pHSCurve, pHLCurve};
    std::unique_ptr<cHermiteSpline>* stored[3] = {&pHH, &pHS, &pHL};
    std::unique_ptr<cHermiteSpline> copies[3];
    for (int i = 0; i < 3; ++i)
        if (**stored[i] != *given[i])
            copies[i] = std::make_unique<cHermiteSpline>(*given[i]);
    bool changed = false;
    for (int i = 0; i < 3; ++i)
        if (copies[i]) {
            *stored[i] = std::move(copies[i]);
            changed = true;
        }
    return changed;
}

// The 16-bit encoding table of a colour space: entry i =
// trunc(encode(i / 65535) x 65535), encode being its from-linear curve.
inline void BuildEncodingTable(const cColorSpace* pSpace, unsigned short* pTable) {
    cTransfer* encode = pSpace->GetTransferFromLinear();
    const float step = 1.0f / 65535.0f;
    for (int i = 0; i < 65536; ++i)
        pTable[i] = static_cast<unsigned short>(
            ClampUnit(encode->Evaluate(static_cast<float>(i) * step)) * 65535.0f);
}

} // namespace DeReraze::detail
