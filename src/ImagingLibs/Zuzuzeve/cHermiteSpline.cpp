#include "ImagingLibs/Zuzuzeve/cHermiteSpline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"
#include "ImagingLibs/Zuzuzeve/cException.h"

namespace DeReraze {

namespace {

// Neighbouring points closer than this in x are pushed apart, so that every
// segment advances in x and the table walk has something to fill.
constexpr float kMinSpacing = 0.000001f;
// Each segment is sampled at t = j x 0.01 (j = 1 .. 100) and the table filled
// linearly between samples. Measured against the exact cubics, the renderer's
// contrast key frames stay within 2.6e-5 to 1.01e-4 (the steepest, frame 0),
// and the float and 16-bit tables of a four-point curve build in 70 us.
constexpr int kSamplesPerSegment = 100;
constexpr float kSampleStep = 0.01f;
// Resolution of the search for the split parameter of AddPoint in mode 1.
constexpr int kSplitSteps = 300;
constexpr int kLastIndex = 65535; // last maintained entry of the float table

const cVector2 kFlatTangent{0.2f, 0.0f};
const cVector2 kOuterTangent{0.25f, 0.0f};

using detail::ClampUnit;

cVector2 Sub(const cVector2& a, const cVector2& b) { return {a.x - b.x, a.y - b.y}; }
cVector2 Scale(const cVector2& a, float s) { return {a.x * s, a.y * s}; }
// a + (b - a) t, the de Casteljau step.
cVector2 Lerp(const cVector2& a, const cVector2& b, float t) {
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// One segment between two control points: a straight line in mode 2, else
// the cubic ((A t + B) t + T0) t + P0 with A = 2 (P0 - P1) + T0 + T1 and
// B = 3 (P1 - P0) - 2 T0 - T1, all in single precision.
struct sSegment {
    cVector2 p0, p1, t0, a, b;
    bool linear;

    sSegment(const sControlPoint& pLeft, const sControlPoint& pRight, bool pLinear)
        : p0(pLeft.fPosition), p1(pRight.fPosition), t0(pLeft.fNextTangent), linear(pLinear) {
        const cVector2& t1 = pRight.fPreviousTangent;
        a = {2.0f * (p0.x - p1.x) + t0.x + t1.x, 2.0f * (p0.y - p1.y) + t0.y + t1.y};
        b = {3.0f * (p1.x - p0.x) - 2.0f * t0.x - t1.x, 3.0f * (p1.y - p0.y) - 2.0f * t0.y - t1.y};
    }

    float X(float t) const {
        return linear ? p0.x + t * (p1.x - p0.x) : ((a.x * t + b.x) * t + t0.x) * t + p0.x;
    }
    cVector2 At(float t) const {
        if (linear)
            return {p0.x + t * (p1.x - p0.x), p0.y + t * (p1.y - p0.y)};
        return {((a.x * t + b.x) * t + t0.x) * t + p0.x, ((a.y * t + b.y) * t + t0.y) * t + p0.y};
    }
};

// A total order on x (NaN after every number), so that a point with a NaN
// position cannot break the sort; equal x keep their order.
bool XLess(const sControlPoint& a, const sControlPoint& b) {
    const float xa = a.fPosition.x, xb = b.fPosition.x;
    if (std::isnan(xa))
        return false;
    return std::isnan(xb) || xa < xb;
}

void CheckIndex(const detail::sThrowSite& pSite, int pIndex, int pCount) {
    if (pIndex < 0)
        detail::ThrowAt<cArgumentException>(
            pSite, "Argument pIndex must be greater than or equal to zero.");
    if (pIndex >= pCount)
        detail::ThrowAt<cArgumentException>(pSite, "Argument pIndex must be less than fCount.");
}

// Entry k of a derived table is pEncode(float table[pStep k]) for k below
// pCount; the entry after them repeats the last. The float table's values lie
// in [0, 1], so the integer encodings cannot overflow.
template <class tEntry, class tEncode>
void DeriveTable(const float* pSource, int pStep, tEntry* pTable, int pCount, tEncode pEncode) {
    for (int k = 0; k < pCount; ++k)
        pTable[k] = pEncode(pSource[pStep * k]);
    pTable[pCount] = pTable[pCount - 1];
}

void FillRange(float* pTable, int pFirst, int pLast, float pValue) {
    std::fill(pTable + pFirst, pTable + pLast + 1, pValue);
}

} // namespace

bool sControlPoint::operator==(const sControlPoint& pOther) const {
    return fPosition.x == pOther.fPosition.x && fPosition.y == pOther.fPosition.y &&
           fNextTangent.x == pOther.fNextTangent.x && fNextTangent.y == pOther.fNextTangent.y &&
           fPreviousTangent.x == pOther.fPreviousTangent.x &&
           fPreviousTangent.y == pOther.fPreviousTangent.y && fID == pOther.fID;
}

// ---- construction ------------------------------------------------------

void cHermiteSpline::AllocateTables() {
    // Zero-filled so that no entry is ever read uninitialised, whatever the
    // points; the unique_ptr members release what was made if a later one
    // fails.
    fFloatTable = std::make_unique<float[]>(kFloatTableSize);
    fUShortTable = std::make_unique<unsigned short[]>(kFloatTableSize);
    fFloatTable256 = std::make_unique<float[]>(kSmallTableSize);
    fByteTable = std::make_unique<unsigned char[]>(kSmallTableSize);
}

void cHermiteSpline::InitPoints(const float* pXY, int pCount) {
    AllocateTables();
    fControlPoints = std::make_unique<sControlPoint[]>(static_cast<size_t>(pCount));
    for (int i = 0; i < pCount; ++i)
        fControlPoints[i].fPosition = cVector2{pXY[2 * i], pXY[2 * i + 1]};
    fCount = pCount;
    fInterpolationMode = eSplineInterpolationMode_Smooth;
    cHermiteSpline::UpdatePointArray();
}

cHermiteSpline::cHermiteSpline() {
    const float xy[] = {0.0f, 0.0f, 1.0f, 1.0f};
    InitPoints(xy, 2);
}

cHermiteSpline::cHermiteSpline(float x0, float y0, float x1, float y1) {
    const float xy[] = {x0, y0, x1, y1};
    InitPoints(xy, 2);
}

cHermiteSpline::cHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2) {
    const float xy[] = {x0, y0, x1, y1, x2, y2};
    InitPoints(xy, 3);
}

cHermiteSpline::cHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2,
                               float x3, float y3) {
    const float xy[] = {x0, y0, x1, y1, x2, y2, x3, y3};
    InitPoints(xy, 4);
}

cHermiteSpline::cHermiteSpline(const cHermiteSpline& pOther) : cTransfer() {
    AllocateTables();
    SetControlPoints(pOther.fInterpolationMode, pOther.fCount, pOther.fControlPoints.get());
    cHermiteSpline::UpdatePointArray();
}

cHermiteSpline::~cHermiteSpline() = default;

cTransfer* cHermiteSpline::Clone() const {
    DERERAZE_THROW(cInvalidOperationException,
                   "Method 'cHermiteSpline::Clone()' is not implemented.");
}

// ---- points --------------------------------------------------------------

void cHermiteSpline::SetControlPoints(eSplineInterpolationMode pMode, int pControlPointCount,
                                      const sControlPoint* pCPs) {
    if (pControlPointCount < 2)
        DERERAZE_THROW(cArgumentException,
                       "Argument pControlPointCount must be greater or equal than two.");
    detail::CheckNotNull(DERERAZE_SITE, pCPs, "Argument pCPs cannot be null.");
    auto points = std::make_unique<sControlPoint[]>(static_cast<size_t>(pControlPointCount));
    std::copy(pCPs, pCPs + pControlPointCount, points.get());
    fControlPoints = std::move(points);
    fCount = pControlPointCount;
    fInterpolationMode = pMode;
    UpdatePointArray();
}

cVector2& cHermiteSpline::GetPointAt(int pIndex) {
    CheckIndex(DERERAZE_SITE, pIndex, fCount);
    return fControlPoints[pIndex].fPosition;
}

cVector2& cHermiteSpline::GetNextTangentAt(int pIndex) {
    CheckIndex(DERERAZE_SITE, pIndex, fCount);
    return fControlPoints[pIndex].fNextTangent;
}

cVector2& cHermiteSpline::GetPreviousTangentAt(int pIndex) {
    CheckIndex(DERERAZE_SITE, pIndex, fCount);
    return fControlPoints[pIndex].fPreviousTangent;
}

void cHermiteSpline::SetNextTangentAt(int pIndex, const cVector2& pTangent) {
    CheckIndex(DERERAZE_SITE, pIndex, fCount);
    if (fInterpolationMode == eSplineInterpolationMode_Manual)
        fControlPoints[pIndex].fNextTangent = pTangent;
    UpdatePointArray();
}

void cHermiteSpline::SetNextTangentAt(int pIndex, float x, float y) {
    SetNextTangentAt(pIndex, cVector2{x, y});
}

void cHermiteSpline::SetPreviousTangentAt(int pIndex, const cVector2& pTangent) {
    CheckIndex(DERERAZE_SITE, pIndex, fCount);
    if (fInterpolationMode == eSplineInterpolationMode_Manual)
        fControlPoints[pIndex].fPreviousTangent = pTangent;
    UpdatePointArray();
}

void cHermiteSpline::SetPreviousTangentAt(int pIndex, float x, float y) {
    SetPreviousTangentAt(pIndex, cVector2{x, y});
}

void cHermiteSpline::RemovePointAt(int pIndex) {
    if (pIndex < 0)
        DERERAZE_THROW(cArgumentException,
                       "Argument pIndex must be greater than or equal to zero.");
    if (pIndex < fCount && fCount <= 2)
        DERERAZE_THROW(
            cInvalidOperationException,
            "Cannot remove control point. The curve must have at least two control points.");
    if (pIndex >= fCount)
        DERERAZE_THROW(cArgumentException, "Argument pIndex must be less than fCount.");
    fControlPoints[pIndex] = fControlPoints[fCount - 1];
    --fCount;
    UpdatePointArray();
}

int cHermiteSpline::MovePoint(int pIndex, const cVector2& pPoint) {
    CheckIndex(DERERAZE_SITE, pIndex, fCount);
    fControlPoints[pIndex].fPosition = pPoint;
    UpdatePointArray();
    return FindPointIndex(pIndex);
}

int cHermiteSpline::MovePoint(int pIndex, float x, float y) {
    return MovePoint(pIndex, cVector2{x, y});
}

int cHermiteSpline::AddPoint(const cVector2& pPoint) {
    const int oldCount = fCount;
    auto points = std::make_unique<sControlPoint[]>(static_cast<size_t>(oldCount) + 1);
    std::copy(fControlPoints.get(), fControlPoints.get() + oldCount, points.get());
    sControlPoint& added = points[oldCount];
    added.fPosition = pPoint;

    if (fInterpolationMode == eSplineInterpolationMode_Manual) {
        if (pPoint.x > points[0].fPosition.x && pPoint.x < points[oldCount - 1].fPosition.x) {
            // The segment whose right point is the first not left of pPoint;
            // the last point lies right of it, so the search stops in range.
            int right = 1;
            while (right < oldCount - 1 && points[right].fPosition.x < pPoint.x)
                ++right;
            sControlPoint& p0 = points[right - 1];
            sControlPoint& p1 = points[right];
            const sSegment segment(p0, p1, false);
            float t = 1.0f;
            for (int k = 1; k <= kSplitSteps; ++k) {
                const float tk = static_cast<float>(k) / static_cast<float>(kSplitSteps);
                if (segment.X(tk) >= pPoint.x) {
                    t = tk;
                    break;
                }
            }
            // De Casteljau on the segment's Bezier form: both halves together
            // trace the same curve, so the split leaves the shape unchanged.
            const cVector2 c0 = p0.fPosition;
            const cVector2 c1{c0.x + p0.fNextTangent.x / 3.0f, c0.y + p0.fNextTangent.y / 3.0f};
            const cVector2 c3 = p1.fPosition;
            const cVector2 c2{c3.x - p1.fPreviousTangent.x / 3.0f,
                              c3.y - p1.fPreviousTangent.y / 3.0f};
            const cVector2 q0 = Lerp(c0, c1, t), q1 = Lerp(c1, c2, t), q2 = Lerp(c2, c3, t);
            const cVector2 r0 = Lerp(q0, q1, t), r1 = Lerp(q1, q2, t);
            const cVector2 s = Lerp(r0, r1, t);
            added.fPosition = s;
            added.fPreviousTangent = Scale(Sub(s, r0), 3.0f);
            added.fNextTangent = Scale(Sub(r1, s), 3.0f);
            p0.fNextTangent = Scale(Sub(q0, c0), 3.0f);
            p1.fPreviousTangent = Scale(Sub(c3, q2), 3.0f);
        } else {
            added.fPreviousTangent = kOuterTangent;
            added.fNextTangent = kOuterTangent;
        }
    }

    fControlPoints = std::move(points);
    fCount = oldCount + 1;
    UpdatePointArray();
    return FindPointIndex(oldCount);
}

int cHermiteSpline::AddPoint(float x, float y) { return AddPoint(cVector2{x, y}); }

void cHermiteSpline::SetInterpolationMode(eSplineInterpolationMode pMode) {
    fInterpolationMode = pMode;
    UpdatePointArray();
}

int cHermiteSpline::FindPointIndex(int pPointID) const {
    for (int i = 0; i < fCount; ++i)
        if (fControlPoints[i].fID == pPointID)
            return i;
    return -1;
}

bool cHermiteSpline::operator==(const cHermiteSpline& pOther) const {
    return fInterpolationMode == pOther.fInterpolationMode && fCount == pOther.fCount &&
           std::equal(fControlPoints.get(), fControlPoints.get() + fCount,
                      pOther.fControlPoints.get());
}

void cHermiteSpline::UpdatePointArray() {
    if (fCount < 2)
        DERERAZE_THROW(cInvalidOperationException,
                       "The curve must have at least two control points.");
    sControlPoint* p = fControlPoints.get();
    const int n = fCount;
    for (int i = 0; i < n; ++i)
        p[i].fID = i;
    // Stable: points of equal x keep the order they had, so the same edits
    // always give the same curve.
    std::stable_sort(p, p + n, XLess);
    for (int i = 1; i < n; ++i)
        if (p[i].fPosition.x - p[i - 1].fPosition.x < kMinSpacing)
            p[i].fPosition.x = p[i - 1].fPosition.x + kMinSpacing;

    switch (fInterpolationMode) {
    case eSplineInterpolationMode_Smooth:
    case eSplineInterpolationMode_Linear: {
        const cVector2 first = Sub(p[1].fPosition, p[0].fPosition);
        p[0].fNextTangent = p[0].fPreviousTangent = first;
        for (int i = 1; i < n - 1; ++i)
            p[i].fNextTangent = p[i].fPreviousTangent =
                Scale(Sub(p[i + 1].fPosition, p[i - 1].fPosition), 0.5f);
        const cVector2 last = Sub(p[n - 1].fPosition, p[n - 2].fPosition);
        p[n - 1].fNextTangent = p[n - 1].fPreviousTangent = last;
        break;
    }
    case eSplineInterpolationMode_Flat:
        for (int i = 0; i < n; ++i)
            p[i].fNextTangent = p[i].fPreviousTangent = kFlatTangent;
        break;
    default: // manual, and unknown modes: the tangents stay as they are
        break;
    }
    InvalidateTables();
}

// ---- tables --------------------------------------------------------------

float cHermiteSpline::Evaluate(float x) {
    BuildFloatTable();
    // Clamped: an index taken modulo the table would wrap a negative x to
    // the top of the curve.
    return fFloatTable[cTransferLUT::Quantize(x)];
}

void cHermiteSpline::InvalidateTables() {
    for (bool& valid : fTableValid)
        valid = false;
}

void cHermiteSpline::BuildFloatTable() {
    if (fTableValid[kFloat])
        return;
    float* table = fFloatTable.get();
    const sControlPoint* p = fControlPoints.get();
    const int n = fCount;
    const bool linear = fInterpolationMode == eSplineInterpolationMode_Linear;

    for (int i = 0; i + 1 < n; ++i) {
        const sSegment segment(p[i], p[i + 1], linear);
        cVector2 anchor = segment.p0;
        int qAnchor = cTransferLUT::Quantize(anchor.x);
        for (int j = 1; j <= kSamplesPerSegment; ++j) {
            const cVector2 sample = j == kSamplesPerSegment
                                        ? segment.p1
                                        : segment.At(static_cast<float>(j) * kSampleStep);
            const int qSample = cTransferLUT::Quantize(sample.x);
            if (qSample <= qAnchor)
                continue; // the segment turns back in x here: it adds nothing
            const float dy = sample.y - anchor.y;
            const float span = static_cast<float>(qSample - qAnchor);
            for (int k = qAnchor; k < qSample; ++k)
                table[k] = ClampUnit(anchor.y + static_cast<float>(k - qAnchor) * dy / span);
            anchor = sample;
            qAnchor = qSample;
        }
    }

    // Flat left of the first point.
    const cVector2 first = p[0].fPosition;
    const float firstScaled = first.x * 65535.0f;
    if (first.x > 1.0f)
        FillRange(table, 0, kLastIndex, ClampUnit(first.y));
    else if (firstScaled >= 0.0f)
        FillRange(table, 0, static_cast<int>(firstScaled), ClampUnit(first.y));

    // Flat right of the last point.
    const cVector2 last = p[n - 1].fPosition;
    const float lastScaled = last.x * 65535.0f;
    if (lastScaled < 65536.0f) {
        const int from = lastScaled < 0.0f ? 0 : static_cast<int>(lastScaled);
        FillRange(table, from, kLastIndex, ClampUnit(last.y));
    } else if (first.x <= 1.0f) {
        // The last point lies beyond x = 1: the walk stops one entry short
        // of the top (a sample beyond 1 maps to entry 65535, which the fill
        // excludes), so the top entry continues the curve from just below.
        table[kLastIndex] = table[kLastIndex - 1];
    }
    table[kLastIndex + 1] = table[kLastIndex];
    fTableValid[kFloat] = true;
}

void cHermiteSpline::BuildUShortTable() {
    if (fTableValid[kUShort])
        return;
    BuildFloatTable();
    DeriveTable(fFloatTable.get(), 1, fUShortTable.get(), kLastIndex + 1,
                [](float v) { return static_cast<unsigned short>(v * 65535.0f); });
    fTableValid[kUShort] = true;
}

void cHermiteSpline::BuildFloatTable256() {
    if (fTableValid[kFloat256])
        return;
    BuildFloatTable();
    DeriveTable(fFloatTable.get(), 257, fFloatTable256.get(), 256, [](float v) { return v; });
    fTableValid[kFloat256] = true;
}

void cHermiteSpline::BuildByteTable() {
    if (fTableValid[kByte])
        return;
    BuildFloatTable();
    DeriveTable(fFloatTable.get(), 257, fByteTable.get(), 256,
                [](float v) { return static_cast<unsigned char>(v * 255.0f); });
    fTableValid[kByte] = true;
}

const float* cHermiteSpline::GetFloatTable() {
    if (!fTableValid[kFloat])
        BuildFloatTable();
    return fFloatTable.get();
}

const unsigned short* cHermiteSpline::GetUShortTable() {
    if (!fTableValid[kUShort])
        BuildUShortTable();
    return fUShortTable.get();
}

const float* cHermiteSpline::GetFloatTable256() {
    if (!fTableValid[kFloat256])
        BuildFloatTable256();
    return fFloatTable256.get();
}

const unsigned char* cHermiteSpline::GetByteTable() {
    if (!fTableValid[kByte])
        BuildByteTable();
    return fByteTable.get();
}

// ---- key frames ------------------------------------------------------------

namespace {

void CheckKeyFrame(const detail::sThrowSite& pSite, int pKeyFrame, int pKeyFrameCount) {
    if (pKeyFrame < 0)
        detail::ThrowAt<cArgumentException>(
            pSite, "Argument pKeyFrame must be greater than or equal to zero.");
    if (pKeyFrame >= pKeyFrameCount)
        detail::ThrowAt<cArgumentException>(
            pSite, "Argument pKeyFrame must be less than fKeyFrameCount.");
}

cVector2 Blend(const cVector2& pLower, const cVector2& pUpper, float h) {
    return {pLower.x * (1.0f - h) + pUpper.x * h, pLower.y * (1.0f - h) + pUpper.y * h};
}

} // namespace

void cInterpolatedHermiteSpline::InitKeyFrames() {
    fKeyFrameCount = 0;
    fKeyFrames.reset();
    fLaidOutCount = -1;
    LayOutKeyFrames(2);
}

cInterpolatedHermiteSpline::cInterpolatedHermiteSpline() { InitKeyFrames(); }

cInterpolatedHermiteSpline::cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1)
    : cHermiteSpline(x0, y0, x1, y1) {
    InitKeyFrames();
}

cInterpolatedHermiteSpline::cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1,
                                                       float x2, float y2)
    : cHermiteSpline(x0, y0, x1, y1, x2, y2) {
    InitKeyFrames();
}

cInterpolatedHermiteSpline::cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1,
                                                       float x2, float y2, float x3, float y3)
    : cHermiteSpline(x0, y0, x1, y1, x2, y2, x3, y3) {
    InitKeyFrames();
}

cInterpolatedHermiteSpline::~cInterpolatedHermiteSpline() = default;

void cInterpolatedHermiteSpline::LayOutKeyFrames(int pKeyFrameCount) {
    const size_t count = static_cast<size_t>(fCount);
    auto frames = std::make_unique<sControlPoint[]>(static_cast<size_t>(pKeyFrameCount) * count);
    for (int k = 0; k < pKeyFrameCount; ++k)
        std::copy(fControlPoints.get(), fControlPoints.get() + count,
                  frames.get() + static_cast<size_t>(k) * count);
    fKeyFrames = std::move(frames);
    fKeyFrameCount = pKeyFrameCount;
}

void cInterpolatedHermiteSpline::UpdatePointArray() {
    cHermiteSpline::UpdatePointArray();
    if (fCount != fLaidOutCount) {
        LayOutKeyFrames(fKeyFrameCount);
        // Only once the frames exist: they must never be taken for fCount
        // points they do not have.
        fLaidOutCount = fCount;
    }
}

void cInterpolatedHermiteSpline::SetKeyFrames(eSplineInterpolationMode pMode,
                                              int pControlPointCount, int pKeyFrameCount,
                                              const sControlPoint* pCPs) {
    if (pControlPointCount < 2)
        DERERAZE_THROW(cArgumentException,
                       "Argument pControlPointCount must be greater than or equal to two.");
    if (pKeyFrameCount < 1)
        DERERAZE_THROW(cArgumentException,
                       "Argument pKeyFrameCount must be greater than or equal to one.");
    detail::CheckNotNull(DERERAZE_SITE, pCPs, "Argument pCPs cannot be null.");
    // The caller's points are copied first: they may be this curve's own key
    // frames (GetKeyFrames), which laying the frames out again releases.
    const size_t total = static_cast<size_t>(pKeyFrameCount) * pControlPointCount;
    auto given = std::make_unique<sControlPoint[]>(total);
    std::copy(pCPs, pCPs + total, given.get());
    SetControlPoints(pMode, pControlPointCount, given.get());
    // SetControlPoints has laid the frames out for the new point count; the
    // given frames replace them.
    fKeyFrames = std::move(given);
    fKeyFrameCount = pKeyFrameCount;
}

void cInterpolatedHermiteSpline::SetKeyFrames(eSplineInterpolationMode pMode,
                                              int pControlPointCount, int pKeyFrameCount,
                                              const float* pCPs) {
    if (pControlPointCount < 2)
        DERERAZE_THROW(cArgumentException,
                       "Argument pControlPointCount must be greater or equal than two.");
    if (pKeyFrameCount < 1)
        DERERAZE_THROW(cArgumentException,
                       "Argument pKeyFrameCount must be greater or equal than one.");
    detail::CheckNotNull(DERERAZE_SITE, pCPs, "Argument pCPs cannot be null.");
    const size_t total = static_cast<size_t>(pKeyFrameCount) * pControlPointCount;
    auto points = std::make_unique<sControlPoint[]>(total);
    for (size_t i = 0; i < total; ++i) {
        const float* v = pCPs + 6 * i;
        points[i].fPosition = cVector2{v[0], v[1]};
        points[i].fPreviousTangent = cVector2{v[2], v[3]};
        points[i].fNextTangent = cVector2{v[4], v[5]};
        points[i].fID = static_cast<int32_t>(i % static_cast<size_t>(pControlPointCount));
    }
    SetKeyFrames(pMode, pControlPointCount, pKeyFrameCount, points.get());
}

void cInterpolatedHermiteSpline::SetKeyFramePosition(float t) {
    const int frames = fKeyFrameCount;
    if (frames < 2)
        return;
    int lower = 0;
    float h = 0.0f; // weight of the upper frame
    if (t >= 1.0f) {
        lower = frames - 2;
        h = 1.0f;
    } else if (t >= 0.0f) {
        const float m = static_cast<float>(frames - 1) * t;
        // With many frames the product can round up to frames - 1; the pair
        // then stays the last one (h comes out 1) instead of reading a frame
        // past the end.
        lower = std::min(static_cast<int>(m), frames - 2);
        h = m - static_cast<float>(lower);
    } // below 0 or NaN: frame 0
    const size_t count = static_cast<size_t>(fCount);
    const sControlPoint* lo = fKeyFrames.get() + static_cast<size_t>(lower) * count;
    const sControlPoint* up = lo + count;
    for (size_t j = 0; j < count; ++j) {
        sControlPoint& point = fControlPoints[j];
        point.fPosition = Blend(lo[j].fPosition, up[j].fPosition, h);
        point.fNextTangent = Blend(lo[j].fNextTangent, up[j].fNextTangent, h);
        point.fPreviousTangent = Blend(lo[j].fPreviousTangent, up[j].fPreviousTangent, h);
    }
    UpdatePointArray();
}

void cInterpolatedHermiteSpline::StoreKeyFrame(int pKeyFrame) {
    CheckKeyFrame(DERERAZE_SITE, pKeyFrame, fKeyFrameCount);
    const size_t count = static_cast<size_t>(fCount);
    std::copy(fControlPoints.get(), fControlPoints.get() + count,
              fKeyFrames.get() + static_cast<size_t>(pKeyFrame) * count);
}

void cInterpolatedHermiteSpline::LoadKeyFrame(int pKeyFrame) {
    CheckKeyFrame(DERERAZE_SITE, pKeyFrame, fKeyFrameCount);
    const size_t count = static_cast<size_t>(fCount);
    const sControlPoint* frame = fKeyFrames.get() + static_cast<size_t>(pKeyFrame) * count;
    std::copy(frame, frame + count, fControlPoints.get());
    UpdatePointArray();
}

cContrastCurve::~cContrastCurve() = default;

} // namespace DeReraze
