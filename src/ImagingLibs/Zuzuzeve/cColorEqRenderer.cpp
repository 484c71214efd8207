/*
 * Renders in up to two stages, each behind a dirty flag: colour planes are built from the input,
 * then the equalised picture is written to the output. The setters and Invalidate calls raise
 * flags; Render runs the flagged stages in order and clears a flag once its stage ends unstopped.
 * The second stage reads the planes left by the first, so a curve or output change reuses them
 * while a new input rebuilds both. The encoding table has a validity flag of its own, because it
 * depends on the output's colour space and not on the curves.
 */
#include "ImagingLibs/Zuzuzeve/cColorEqRenderer.h"

#include "ImagingLibs/Zuzuzeve/cBitmapU16T.h"
#include "ImagingLibs/Zuzuzeve/cColorSpace.h"
#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cHueKernels.h"
#include "ImagingLibs/Zuzuzeve/cRendererCommon.h"

namespace DeReraze {

cColorEqRenderer::cColorEqRenderer()
    : fHueWheel(new float[cHueKernels::kWheelFloats]),
      fEncodingTable(new unsigned short[cHueKernels::kHueCount]) {
    fProPhotoToXYZ = cColorSpace_ProPhotoRGB().GetRGBToXYZD50();
    cHueKernels::InitHueWheel(fHueWheel.get());
    fHHCurve = detail::MakeFlatHueCurve();
    fHSCurve = detail::MakeFlatHueCurve();
    fHLCurve = detail::MakeFlatHueCurve();
}

cColorEqRenderer::~cColorEqRenderer() = default;

void cColorEqRenderer::SetInput(cBitmapLDR* pInput) {
    if (pInput == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pInput is null.");
    fInput = pInput;
    fEncodingTableValid = false;
    InvalidateAll();
}

void cColorEqRenderer::SetOutput(cBitmapLDR* pOutput) {
    if (pOutput == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument pOutput is null.");
    fOutput = pOutput;
    fEncodingTableValid = false;
    fDirty[eStage_Equalizer] = true;
}

void cColorEqRenderer::SetHueCurves(const cHermiteSpline* pHHCurve,
                                    const cHermiteSpline* pHSCurve,
                                    const cHermiteSpline* pHLCurve) {
    if (detail::ReplaceChangedCurves(DERERAZE_SITE, pHHCurve, pHSCurve, pHLCurve, fHHCurve,
                                     fHSCurve, fHLCurve))
        fDirty[eStage_Equalizer] = true;
}

void cColorEqRenderer::InvalidateAll() { fDirty[eStage_Planes] = fDirty[eStage_Equalizer] = true; }

void cColorEqRenderer::InvalidateEqualizer() { fDirty[eStage_Equalizer] = true; }

// For an output whose colour space changed in place: without this call PrepareEqualizerTables
// would go on using the table of the old space.
void cColorEqRenderer::InvalidateOutputColorSpace() {
    fEncodingTableValid = false;
    fDirty[eStage_Equalizer] = true;
}

void cColorEqRenderer::Render() {
    std::atomic<bool> cancel{false}, stopped{false};
    Render(&cancel, &stopped);
}

void cColorEqRenderer::Render(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped) {
    detail::CheckRenderable(DERERAZE_SITE, fInput, fOutput);
    std::atomic<bool> ownStopped{false};
    if (pStopped == nullptr)
        pStopped = &ownStopped;
    if (fDirty[eStage_Planes]) {
        // Counted before the phase runs, so a run that is stopped counts too.
        ++fRuns[eStage_Planes];
        PlanesPhase(pCancel, pStopped);
        if (detail::WasStopped(pStopped))
            return;
        // Reached only by an unstopped phase; after a stop the flag stays set and the next Render
        // repeats the stage.
        fDirty[eStage_Planes] = false;
    }
    if (fDirty[eStage_Equalizer]) {
        ++fRuns[eStage_Equalizer];
        EqualizerPhase(pCancel, pStopped);
        if (detail::WasStopped(pStopped))
            return;
        fDirty[eStage_Equalizer] = false;
    }
}

void cColorEqRenderer::PlanesPhase(const std::atomic<bool>* pCancel,
                                   std::atomic<bool>* pStopped) {
    if (detail::StopIfRequested(pCancel, pStopped))
        return;
    // Frees the old planes before the new ones are allocated, so that both are not held in memory
    // at once.
    fColorPlanes.reset();
    fColorPlanes =
        std::make_unique<cBitmapU16T>(fInput->fWidth, fInput->fHeight, cHueKernels::kEqPlaneCount);
    cHueKernels::BuildLdrColorPlanes(fInput, fColorPlanes.get());
    detail::StopIfRequested(pCancel, pStopped);
}

void cColorEqRenderer::PrepareEqualizerTables() {
    // The right-hand factor acts first: ProPhoto RGB to XYZ (D50), then XYZ to the output's RGB.
    // The product is formed on each run; only the costlier table is cached.
    fOutputMatrix =
        cMatrix33::Multiply(fOutput->GetColorSpace()->GetXYZD50ToRGB(), fProPhotoToXYZ);
    if (!fEncodingTableValid) {
        detail::BuildEncodingTable(fOutput->GetColorSpace(), fEncodingTable.get());
        fEncodingTableValid = true;
    }
}

void cColorEqRenderer::EqualizerPhase(const std::atomic<bool>* pCancel,
                                      std::atomic<bool>* pStopped) {
    PrepareEqualizerTables();
    cHueKernels::UpdateHueWheel(fHueWheel.get(), fHSCurve->GetFloatTable(),
                                fHHCurve->GetUShortTable());
    if (detail::StopIfRequested(pCancel, pStopped))
        return;
    cHueKernels::RenderEqualizer(fHueWheel.get(), fColorPlanes.get(), fOutput,
                                 fEncodingTable.get(), fOutputMatrix, fHLCurve->GetFloatTable());
}

} // namespace DeReraze
