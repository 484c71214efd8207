// Editable curves of the DeReraze class library: cubic Hermite splines through
// two or more control points (cHermiteSpline), and splines whose points are
// blended between stored key frames (cInterpolatedHermiteSpline, with the
// renderer's contrast curve cContrastCurve).
//
// A spline is a cTransfer on [0, 1]. It is evaluated through tables that it
// samples from itself and keeps until its points, tangents or mode change:
// a float table of 65537 entries (entry k is the curve at x = k / 65535; the
// last repeats entry 65535) that Evaluate indexes, and three tables derived
// from it for 16-bit and 8-bit work. The tables are built lazily on the first
// Evaluate or table request, so a curve is not safe for concurrent use: a
// caller that shares one between threads requests its tables first, on one
// thread, and then only reads them.
//
// Control points are kept sorted by x with at least 0.000001 between
// neighbours; equal x keep their order (the sort is stable). Every change goes
// through UpdatePointArray, which sorts, spaces, makes the tangents of the
// mode and clears the tables. Table values are clamped to [0, 1]; flat ends
// continue the first and the last point's y (clamped) outside their x.
//
// Errors throw the library's exceptions (cException.h) before anything has
// changed.
#pragma once

#include <cstdint>
#include <memory>

#include "ImagingLibs/Zuzuzeve/cMatrix33.h"
#include "ImagingLibs/Zuzuzeve/cTransfer.h"

namespace DeReraze {

struct sControlPoint {
    cVector2 fPosition;        // x: the curve's input, y: its output
    cVector2 fNextTangent;     // leaving the point, for the segment to its right
    cVector2 fPreviousTangent; // arriving at the point, for the segment to its left
    int32_t fID = 0;           // the point's index just before the last re-sort

    // All six floats and fID.
    bool operator==(const sControlPoint& pOther) const;
    bool operator!=(const sControlPoint& pOther) const { return !(*this == pOther); }
};

// How tangents are made and segments drawn. A fixed 32-bit type: any value is
// a valid mode; values beyond 3 keep the tangents as 1 does.
enum eSplineInterpolationMode : int32_t {
    eSplineInterpolationMode_Smooth = 0, // tangents from the neighbouring points, cubic segments
    eSplineInterpolationMode_Manual = 1, // tangents as the caller set them, cubic segments
    eSplineInterpolationMode_Linear = 2, // straight lines between the points
    eSplineInterpolationMode_Flat = 3,   // every tangent (0.2, 0): a flat S through each point
};

class cHermiteSpline : public cTransfer {
public:
    static constexpr int kFloatTableSize = 65537;
    static constexpr int kSmallTableSize = 257;

    // The identity: points (0, 0) and (1, 1), mode 0.
    cHermiteSpline();
    cHermiteSpline(float x0, float y0, float x1, float y1);
    cHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2);
    cHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2, float x3,
                   float y3);
    // The other's mode and points; tables of its own.
    cHermiteSpline(const cHermiteSpline& pOther);
    cHermiteSpline& operator=(const cHermiteSpline&) = delete;
    ~cHermiteSpline() override;

    // Always throws cInvalidOperationException: splines are copied with the
    // copy constructor.
    cTransfer* Clone() const override;
    // The float table at x clamped to [0, 1] (NaN counts as 0).
    float Evaluate(float x) override;
    // Appends a point and returns its index after sorting (-1 if it is not
    // found). In mode 1 a point strictly inside the curve's x range is moved
    // onto the curve and its segment split so that the curve keeps its shape;
    // outside it gets the tangents (0.25, 0).
    virtual int AddPoint(const cVector2& pPoint);
    // Sorts, spaces and makes tangents as the header says, then clears the
    // tables; fewer than two points throw cInvalidOperationException.
    virtual void UpdatePointArray();
    // Each getter builds its table if needed; the pointer stays valid (its
    // values may change) as long as the curve lives.
    virtual const float* GetFloatTable();
    // Entry k = float table[k] x 65535, truncated (k up to 65535).
    virtual const unsigned short* GetUShortTable();
    // Entry k = float table[257 k]: the curve at x = k / 255 (k up to 255).
    virtual const float* GetFloatTable256();
    // Entry k = float table[257 k] x 255, truncated (k up to 255).
    virtual const unsigned char* GetByteTable();
    virtual void InvalidateTables();
    virtual void BuildFloatTable();
    virtual void BuildUShortTable();
    virtual void BuildFloatTable256();
    virtual void BuildByteTable();

    // Replaces every point by copies of pCPs (all members, any order) and the
    // mode; at least two points.
    void SetControlPoints(eSplineInterpolationMode pMode, int pControlPointCount,
                          const sControlPoint* pCPs);

    // References into the point array. Writing through them does not clear
    // the tables: call UpdatePointArray afterwards.
    cVector2& GetPointAt(int pIndex);
    cVector2& GetNextTangentAt(int pIndex);
    cVector2& GetPreviousTangentAt(int pIndex);
    // Stored in mode 1 only (the other modes compute their tangents); in
    // every mode the curve is then refreshed.
    void SetNextTangentAt(int pIndex, const cVector2& pTangent);
    void SetNextTangentAt(int pIndex, float x, float y);
    void SetPreviousTangentAt(int pIndex, const cVector2& pTangent);
    void SetPreviousTangentAt(int pIndex, float x, float y);
    // The last point takes the removed one's place before the re-sort. A
    // curve keeps at least two points.
    void RemovePointAt(int pIndex);
    // Returns the moved point's index after sorting (-1 if it is not found).
    int MovePoint(int pIndex, const cVector2& pPoint);
    int MovePoint(int pIndex, float x, float y);
    int AddPoint(float x, float y);

    void SetInterpolationMode(eSplineInterpolationMode pMode);
    eSplineInterpolationMode GetInterpolationMode() const { return fInterpolationMode; }
    int GetControlPointCount() const { return fCount; }
    bool HasManualTangents() const { return fInterpolationMode == eSplineInterpolationMode_Manual; }
    // Index of the first point whose fID is pPointID, -1 if none.
    int FindPointIndex(int pPointID) const;

    // Same mode, point count and points (all members).
    bool operator==(const cHermiteSpline& pOther) const;
    bool operator!=(const cHermiteSpline& pOther) const { return !(*this == pOther); }

protected:
    enum eTable { kFloat = 0, kUShort = 1, kFloat256 = 2, kByte = 3 };

    eSplineInterpolationMode fInterpolationMode = eSplineInterpolationMode_Smooth;
    std::unique_ptr<sControlPoint[]> fControlPoints;
    int32_t fCount = 0;
    std::unique_ptr<float[]> fFloatTable;            // kFloatTableSize entries
    std::unique_ptr<unsigned short[]> fUShortTable;  // kFloatTableSize entries
    std::unique_ptr<float[]> fFloatTable256;         // kSmallTableSize entries
    std::unique_ptr<unsigned char[]> fByteTable;     // kSmallTableSize entries
    bool fTableValid[4] = {false, false, false, false};

private:
    // The four tables, zero-filled, before anything else of a constructor.
    void AllocateTables();
    // The positions of a constructor, mode 0, then UpdatePointArray.
    void InitPoints(const float* pXY, int pCount);
};

// A spline whose current points are the linear blend of two neighbouring key
// frames. Every key frame holds fCount points; a change in the number of
// current points (AddPoint, RemovePointAt, SetControlPoints with another
// count) lays all key frames out again as copies of the current points.
class cInterpolatedHermiteSpline : public cHermiteSpline {
public:
    // The matching cHermiteSpline curve, with two key frames equal to it.
    cInterpolatedHermiteSpline();
    cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1);
    cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2);
    cInterpolatedHermiteSpline(float x0, float y0, float x1, float y1, float x2, float y2,
                               float x3, float y3);
    cInterpolatedHermiteSpline(const cInterpolatedHermiteSpline&) = delete;
    cInterpolatedHermiteSpline& operator=(const cInterpolatedHermiteSpline&) = delete;
    ~cInterpolatedHermiteSpline() override;

    // The base's, then the key frames laid out again when the point count
    // has changed since they were last laid out.
    void UpdatePointArray() override;

    // pCPs holds pKeyFrameCount frames of pControlPointCount points each;
    // frame 0 becomes the current curve and every frame is stored as given
    // (unsorted, tangents and fID included).
    void SetKeyFrames(eSplineInterpolationMode pMode, int pControlPointCount, int pKeyFrameCount,
                      const sControlPoint* pCPs);
    // The same from six floats a point: x, y, previous tangent x, y, next
    // tangent x, y; each point's fID is its index within its frame.
    void SetKeyFrames(eSplineInterpolationMode pMode, int pControlPointCount, int pKeyFrameCount,
                      const float* pCPs);
    // t from 0 to 1 runs across the frames: with n frames, frame k sits at
    // k / (n - 1) and positions in between blend their two neighbours
    // linearly. t at or above 1 gives the last frame, below 0 or NaN the
    // first. Does nothing with fewer than two frames.
    void SetKeyFramePosition(float t);
    // Copies the current points into frame pKeyFrame, or back; an index
    // outside [0, key frame count) throws cArgumentException.
    void StoreKeyFrame(int pKeyFrame);
    void LoadKeyFrame(int pKeyFrame);
    int GetKeyFrameCount() const { return fKeyFrameCount; }
    // fKeyFrameCount x GetControlPointCount() points, frame by frame.
    const sControlPoint* GetKeyFrames() const { return fKeyFrames.get(); }

protected:
    int32_t fKeyFrameCount = 0;
    std::unique_ptr<sControlPoint[]> fKeyFrames;
    int32_t fLaidOutCount = -1; // the fCount the key frames were last laid out for

private:
    // The state of every constructor: two frames, copies of the current points.
    void InitKeyFrames();
    // pKeyFrameCount frames, each a copy of the current points.
    void LayOutKeyFrames(int pKeyFrameCount);
};

// The Daza Zuzuzeve renderer's contrast curve: a key-framed spline with a
// class of its own.
class cContrastCurve : public cInterpolatedHermiteSpline {
public:
    using cInterpolatedHermiteSpline::cInterpolatedHermiteSpline;
    ~cContrastCurve() override;
};

} // namespace DeReraze
