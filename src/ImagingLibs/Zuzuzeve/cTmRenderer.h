// The Daza Zuzuzeve renderer: an HDR image, a float bitmap in XYZ (D50),
// becomes an 8- or 16-bit RGB bitmap.
//
// The log luminance is split into a smooth base layer (bilateral grid,
// cTmFilters) and a detail layer; both are compressed through 65,536-entry
// tone curves built from the image's statistics; the result is stretched
// between a black and a white level measured from a histogram (or given by
// the caller); each pixel's colour is rebuilt from its hue and chroma
// relative to its luminance (cHueKernels), a key-framed contrast curve is
// applied per channel and the colour converted to the output bitmap's space.
//
// Four stages, each with a dirty flag, so that a change reruns only what
// depends on it:
//   1 luminance: colour planes and log10 luminance (and its extremes);
//   2 base and detail layers with their extremes and means;
//   3 tone curves, exposure, tone-mapped luminance, black and white levels;
//   4 output tables, hue wheel and the output pixels.
// Render runs the dirty stages in order; a stage that is stopped by the
// cancel flag keeps its flag and Render returns at once.
//
// Stage 2's bilateral grid takes its sigmas from Microcontrast (spatial) and
// Lighting (range), but is held to four cells a pixel of the photo
// (SetPhotoSize; the input itself when none is given), at least 2^20 and at
// most 2^23: a grid the two ask for beyond that is made coarser
// (cTmFilters::FitGrid), first along x and y alone (down to the spatial
// sigma of the default Microcontrast), then along all three axes by one
// factor. The widening is found at the photo's size and used at every size
// of it, and no grid of any size exceeds 2^23 cells, so no setting makes a
// render take more than 128 MiB of grid. No slider and no factory preset
// comes near the budget; their renders keep their bytes.
//
// A uniform-luminance image (no base or detail range) ends stage 3 before
// its curves are used: the luminance stays that of stage 1, the levels stay
// black 0 and white 1 and the exposure 1, so stage 4 renders each pixel at its
// own linear luminance through the contrast curve (exposure on) or times
// 2^exposure offset.
//
// Threads: stages 1 to 4 split their pixel passes over up to the thread
// count (SetThreadCount) in row bands; every per-band partial result is
// combined in a way that does not depend on the bands (extremes, integer
// histograms, per-row sums added in row order), so the output is the same
// bytes for every thread count. A renderer must not be used from two threads
// at once. The cancel and stopped flags may be set from another thread.
//
// Errors: the library's exceptions (cException.h), thrown before anything of
// the renderer changes; planes that cannot be allocated throw std::bad_alloc.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cMatrix33.h"

namespace DeReraze {

class cBitmapLDR;
class cBitmapU16T;
class cBitmapXYZ32;
class cContrastCurve;
class cHermiteSpline;

class cTmRenderer {
public:
    // The stages, for IsStageDirty and GetStageRunCount.
    enum eStage : int32_t {
        eStage_Luminance = 0,
        eStage_BaseDetail = 1,
        eStage_ToneCurves = 2,
        eStage_Output = 3,
    };
    static constexpr int kStageCount = 4;
    static constexpr int kTableSize = 65536;

    cTmRenderer();
    cTmRenderer(const cTmRenderer&) = delete;
    cTmRenderer& operator=(const cTmRenderer&) = delete;
    virtual ~cTmRenderer();

    // Not owned; marks every stage dirty and the encoding table invalid.
    void SetInput(cBitmapXYZ32* pInput);
    // The input as rows made on demand instead of a stored image: pRow(y,
    // xyz) writes row y's pWidth XYZ (D50) pixels, 3 floats each, exactly as
    // the stored image would hold them. Stage 1 (and a stage 3 that must
    // put stage 1's luminances back) asks for each row once, from the row
    // bands' threads at once, so the function must be safe to call
    // concurrently for different rows; it must stay callable while the
    // renderer renders. Saves the 12-bytes-a-pixel image and its pass
    // (288 MB at 24 MP). Replaces SetInput's image; marks like SetInput.
    using tInputRows = std::function<void(int pRow, float* pXYZ)>;
    void SetInputRows(int pWidth, int pHeight, tInputRows pRows);
    // Not owned; marks stage 4 dirty and the encoding table invalid.
    void SetOutput(cBitmapLDR* pOutput);
    // Hue-hue, hue-saturation and hue-lightness curves (the last is kept but
    // no stage uses it). Each one that differs from the stored curve
    // (mode, point count or any point) is copied in and marks stage 4 dirty.
    void SetHueCurves(const cHermiteSpline* pHHCurve, const cHermiteSpline* pHSCurve,
                      const cHermiteSpline* pHLCurve);
    // Stores the settings, sets the levels to black 0 and white 1 and marks
    // every stage dirty (stage 4 not with passMode 9, unless a later setting
    // marks it again). passMode 1 with a given white level above 0 makes
    // stage 3 use the given levels instead of measuring them.
    void SetParameters(bool pContrastCurveOn, bool pExposureOn, bool pPano, float pContrast,
                       float pBoost, float pCurveBase, float pExposureOffset,
                       float pMicrocontrast, float pLighting, float pDetail, float pWhiteClip,
                       float pBlackClip, int pPassMode, float pBlackLevel, float pWhiteLevel);
    // The same settings for a renderer that keeps its stages between renders
    // (a preview): marks dirty only the stages that read a setting that
    // changed, so the next Render gives the bytes a renderer set up anew
    // with SetParameters would. Stage 2 after the microcontrast, lighting,
    // detail or panorama flag; stage 3 after the contrast, boost, clips,
    // pass mode or given levels (and then the levels start again at black 0
    // and white 1); stage 4 after any setting. The settings come as one
    // record, in SetParameters' order.
    struct sParameters {
        bool contrastCurveOn;
        bool exposureOn;
        bool pano;
        float contrast;
        float boost;
        float curveBase;
        float exposureOffset;
        float microcontrast;
        float lighting;
        float detail;
        float whiteClip;
        float blackClip;
        int passMode;
        float blackLevel;
        float whiteLevel;
    };
    void UpdateParameters(const sParameters& p);
    // Threads for the pixel passes; values below 1 count as 1.
    void SetThreadCount(int pThreadCount);
    // The full size of the photo the input shows (0 x 0, the default: the
    // input is the photo; a side not above 0 counts as that). Stage 2 widens
    // its grid as the photo's grid would be widened, so that every size of
    // one photo is smoothed alike. A change marks stages 2 to 4 dirty (the
    // levels start again at black 0 and white 1).
    void SetPhotoSize(int pWidth, int pHeight);

    // Checks, in this order: no input ("Input image is not set."), no output
    // ("Output image is not set."), widths, heights
    // (cInvalidOperationException); then runs the dirty stages. Null flags
    // mean nothing can stop it.
    void Render(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped);
    void Render();

    // The black and white level of the last stage 3.
    void GetLevels(float* pBlack, float* pWhite) const;

    void InvalidateAll();
    void InvalidateOutput();
    void InvalidateOutputColorSpace();
    void InvalidateLevels();
    void InvalidateToneMapping();

    // State for tests and diagnostics.
    bool IsStageDirty(eStage pStage) const { return fDirty[pStage]; }
    // How often the stage has been entered since construction.
    int GetStageRunCount(eStage pStage) const { return fRuns[pStage]; }
    float GetExposure() const { return fExposure; }
    // The spatial and range sigmas of the last stage 2's grid, widened as it
    // used them (0 before the first).
    void GetGridSigmas(float* pSigmaS, float* pSigmaR) const;

    // Stage 1's per-row pass: log10 of Y clamped to [2^-128, FLT_MAX] (a Y
    // that is not a number counts as 2^-128), and the extremes of the
    // clamped Y over rows [pFirstRow, pEndRow).
    // The same for one row of pWidth XYZ pixels.
    static void LogLuminanceRow(const float* pXYZ, int pWidth, float* pOut, float& pMin, float& pMax);
    static void LogLuminanceRange(const cBitmapXYZ32* pInput, float* pLogPlane, int pFirstRow,
                                  int pEndRow, float& pMin, float& pMax);

private:
    void LuminancePhase(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped);
    void ToneMappingPhase1(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped);
    void ToneMappingPhase2(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped);
    void OutputPhase(const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped);
    void PrepareOutputTables();
    // Stage 1's colour planes and log luminance with its extremes, from the
    // stored image or the input rows.
    void BuildPlanes(bool pLogPlane, const std::atomic<bool>* pCancel, std::atomic<bool>* pStopped);
    void MeasureLevels(float pMinL, float pMaxL);

    cBitmapXYZ32* fInput = nullptr;
    tInputRows fInputRows;
    int fWidth = 0;  // of the input, stored or as rows
    int fHeight = 0;
    cBitmapLDR* fOutput = nullptr;
    std::unique_ptr<float[]> fHueWheel;
    std::unique_ptr<cBitmapU16T> fColorPlanes;
    std::unique_ptr<float[]> fLogPlane;
    // The detail layer is log luminance - base, taken again where it is
    // needed rather than kept: a plane less (96 MB at 24 MP) to allocate.
    std::unique_ptr<float[]> fBasePlane;
    std::unique_ptr<cContrastCurve> fContrastCurve;
    std::unique_ptr<cHermiteSpline> fHHCurve;
    std::unique_ptr<cHermiteSpline> fHSCurve;
    std::unique_ptr<cHermiteSpline> fHLCurve;
    std::unique_ptr<unsigned short[]> fEncodingTable;
    bool fEncodingTableValid = false;
    std::unique_ptr<float[]> fContrastTable;
    float fKeyFramePosition = -1000.0f;

    // Settings.
    float fContrast = 0.0f;
    float fBoost = 0.0f;
    bool fContrastCurveOn = true;
    float fCurveBase = 0.0f;
    bool fExposureOn = true;
    float fExposureOffset = 0.0f;
    float fMicrocontrast = 100.0f;
    float fLighting = 100.0f;
    float fDetail = 100.0f;
    bool fPano = false;
    float fWhiteClip = 0.0f;
    float fBlackClip = 0.0f;
    int fPassMode = 0;
    float fGivenBlack = 0.0f;
    float fGivenWhite = 0.0f;
    int fPhotoWidth = 0;
    int fPhotoHeight = 0;

    bool fDirty[kStageCount] = {true, true, true, true};
    // Stage 3 has written tone-mapped luminances over stage 1's in the
    // colour planes: a later stage 3 that ends early (uniform luminance)
    // must put stage 1's back.
    bool fPlanesToneMapped = false;
    int fRuns[kStageCount] = {0, 0, 0, 0};

    // Statistics.
    float fMinLuminance = 0.0f;
    float fMaxLuminance = 0.0f;
    float fLogMinLuminance = 0.0f;
    float fLogMaxLuminance = 0.0f;
    float fBaseMin = 0.0f;
    float fBaseMax = 0.0f;
    float fDetailMin = 0.0f;
    float fDetailMax = 0.0f;
    double fMeanBase = 0.0;
    double fMeanAbsDetail = 0.0;
    float fBlack = 0.0f;
    float fWhite = 1.0f;
    float fExposure = 1.0f;
    float fGridSigmaS = 0.0f;
    float fGridSigmaR = 0.0f;
    std::unique_ptr<float[]> fBaseCurve;
    std::unique_ptr<float[]> fDetailCurve;

    cMatrix33 fProPhotoToXYZ;
    int fThreadCount = 1;
};

} // namespace DeReraze
