// The colour equaliser: recolours an 8- or 16-bit B, G, R bitmap per hue,
// shifting hues, scaling saturation and scaling lightness, each by a curve
// over the hue circle, and writes the result in the output bitmap's colour
// space. It works on the hue representation of cHueKernels and shares the
// set / render / dirty-flag design and the messages of cTmRenderer, without
// the tone mapping: stage 1 builds the colour planes from the input, stage 2
// renders them.
//
// With the three curves flat at one half the output is the input's colours
// converted from its colour space to the output's (within the 16-bit
// quantisation of the tables). Grey pixels are untouched by the lightness
// curve. Everything runs on the calling thread; a renderer must not be used
// from two threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cMatrix33.h"

namespace DeReraze {

class cBitmapLDR;
class cBitmapU16T;
class cHermiteSpline;

class cColorEqRenderer {
public:
    enum eStage : int32_t {
        eStage_Planes = 0,
        eStage_Equalizer = 1,
    };
    static constexpr int kStageCount = 2;

    cColorEqRenderer();
    cColorEqRenderer(const cColorEqRenderer&) = delete;
    cColorEqRenderer& operator=(const cColorEqRenderer&) = delete;
    virtual ~cColorEqRenderer();

    // Not owned. SetInput marks both stages dirty, SetOutput stage 2; both
    // invalidate the encoding table. Null throws cArgumentNullException.
    void SetInput(cBitmapLDR* pInput);
    void SetOutput(cBitmapLDR* pOutput);
    // As cTmRenderer::SetHueCurves; a changed curve marks stage 2 dirty.
    void SetHueCurves(const cHermiteSpline* pHHCurve, const cHermiteSpline* pHSCurve,
                      const cHermiteSpline* pHLCurve);

    // The checks and messages of cTmRenderer::Render, then the dirty stages.
    void Render(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped);
    void Render();

    void InvalidateAll();
    void InvalidateEqualizer();
    void InvalidateOutputColorSpace();

    bool IsStageDirty(eStage pStage) const { return fDirty[pStage]; }
    int GetStageRunCount(eStage pStage) const { return fRuns[pStage]; }

private:
    void PlanesPhase(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped);
    void EqualizerPhase(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped);
    void PrepareEqualizerTables();

    cBitmapLDR* fInput = nullptr;
    cBitmapLDR* fOutput = nullptr;
    std::unique_ptr<float[]> fHueWheel;
    std::unique_ptr<cBitmapU16T> fColorPlanes;
    std::unique_ptr<cHermiteSpline> fHHCurve;
    std::unique_ptr<cHermiteSpline> fHSCurve;
    std::unique_ptr<cHermiteSpline> fHLCurve;
    std::unique_ptr<unsigned short[]> fEncodingTable;
    bool fEncodingTableValid = false;
    cMatrix33 fOutputMatrix;
    bool fDirty[kStageCount] = {true, true};
    int fRuns[kStageCount] = {0, 0};
    cMatrix33 fProPhotoToXYZ;
};

} // namespace DeReraze
