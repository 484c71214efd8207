/*
 * Copies, converts, fills, measures and rescales the library's bitmaps. The public methods check
 * pointers, sizes and channel numbers first, then walk the rows themselves or pass data pointer,
 * stride and size to the templates in the two unnamed namespaces, which reach rows through Row.
 * Integer bitmaps hold a pixel as B, G, R: plain scaling and the curve conversions keep that order
 * in the floats, while the table-and-matrix conversions swap to R, G, B before the matrix and back
 * after it. The forms without a destination create one, run the matching checked form on it and
 * hand it to the caller. Nothing is kept between calls, so a conversion that needs a curve builds
 * its table afresh or takes one from the caller.
 */
#include "ImagingLibs/Zuzuzeve/cImageUtils.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "ImagingLibs/Zuzuzeve/cBitmapBGR16.h"
#include "ImagingLibs/Zuzuzeve/cBitmapBGR8.h"
#include "ImagingLibs/Zuzuzeve/cBitmapXYZ32.h"
#include "ImagingLibs/Zuzuzeve/cBitmapY8.h"
#include "ImagingLibs/Zuzuzeve/cBitmapCommon.h"

namespace DeReraze {

namespace {

// Kept as reciprocals so that the inner loop multiplies instead of dividing; a product may
// therefore differ in its last bit from sample / 255 or sample / 65535.
constexpr float kScale8 = 1.0f / 255.0f;     // 0.0039215689
constexpr float kScale16 = 1.0f / 65535.0f;  // 0.0000152590

// The right and bottom limits are strict, so a corner at column fWidth is refused, and a bitmap
// without pixels accepts no corner.
bool CornerInside(const cBitmap* pBitmap, int pLeft, int pTop) {
    return pLeft >= 0 && pTop >= 0 && pLeft < pBitmap->fWidth && pTop < pBitmap->fHeight;
}

// The sum is taken in 64 bits because left 10 plus width 2147483647 would overflow an int and
// could look small. The end is exclusive: left 90 with width 10 passes on a bitmap 100 wide. A
// negative corner is not noticed here, so CornerInside has to be asked first.
bool ExtentInside(const cBitmap* pBitmap, int pLeft, int pTop, int pWidth, int pHeight) {
    return int64_t{pLeft} + pWidth <= pBitmap->fWidth && int64_t{pTop} + pHeight <= pBitmap->fHeight;
}

// Start of row y as samples. Going through the stride, rather than 3 x width, is what keeps row
// padding out of the pixel loops.
template <class tSample>
const tSample* Row(const tSample* pData, int32_t pStride, int y) {
    return reinterpret_cast<const tSample*>(detail::RowBytes(pData, pStride, y));
}
// The same for writable data; the constness of the data pointer selects the overload, so a source
// row cannot be written by mistake.
template <class tSample>
tSample* Row(tSample* pData, int32_t pStride, int y) {
    return reinterpret_cast<tSample*>(detail::RowBytes(pData, pStride, y));
}

// The checks of every rectangle copy after its two null checks, then the copy
// of pPixelBytes a pixel, row by row with memmove. Width and height are
// refused with the null-argument class: that is the class callers of the
// rectangle copies have always been given for them. When both rectangles lie
// in one buffer and the destination is lower, rows go bottom to top so that
// no source row is overwritten before it is read; the result is then that of
// a copy through a temporary, and identical to a plain copy wherever the
// rectangles are apart.
template <class tBitmap>
void CopyRectangle(const detail::sThrowSite& pSite, const tBitmap* pSrcBitmap, tBitmap* pDstBitmap,
                   int pPixelBytes, int pSrcLeft, int pSrcTop, int pDstLeft, int pDstTop,
                   int pWidth, int pHeight) {
    // The order of the checks decides which exception a call with several bad arguments gets:
    // size, then source, then destination. All of them run before the first byte moves, so a
    // refused copy leaves the destination as it was.
    if (pWidth <= 0)
        detail::ThrowAt<cArgumentNullException>(pSite, "Argument pWidth must be greater than zero.");
    if (pHeight <= 0)
        detail::ThrowAt<cArgumentNullException>(pSite,
                                                "Argument pHeight must be greater than zero.");
    // The corner test comes before the extent test because the latter relies on a corner that is
    // not negative.
    if (!CornerInside(pSrcBitmap, pSrcLeft, pSrcTop))
        detail::ThrowAt<cArgumentException>(
            pSite, "Top/Left corner of source rectangle is out of range.");
    if (!ExtentInside(pSrcBitmap, pSrcLeft, pSrcTop, pWidth, pHeight))
        detail::ThrowAt<cArgumentException>(
            pSite, "Bottom/Right corner of source rectangle is out of range.");
    if (!CornerInside(pDstBitmap, pDstLeft, pDstTop))
        detail::ThrowAt<cArgumentException>(
            pSite, "Top/Left corner of destination rectangle is out of range.");
    if (!ExtentInside(pDstBitmap, pDstLeft, pDstTop, pWidth, pHeight))
        detail::ThrowAt<cArgumentException>(
            pSite, "Bottom/Right corner of destination rectangle is out of range.");

    const unsigned char* src = reinterpret_cast<const unsigned char*>(pSrcBitmap->fData);
    unsigned char* dst = reinterpret_cast<unsigned char*>(pDstBitmap->fData);
    // Bytes of the rectangle's own pixels in a row, without padding: 10 pixels of 6 bytes give 60.
    // Both factors are widened before the product, so it is not formed in int.
    const size_t rowBytes = static_cast<size_t>(pPixelBytes) * static_cast<size_t>(pWidth);
    // Example: copying rows 0-9 onto rows 2-11 of one bitmap top to bottom would overwrite row 2
    // before it is read as a source. With equal tops each row is copied onto itself, and a
    // sideways overlap there is left to memmove. Sharing is recognised by equal data pointers.
    const bool bottomUp = src == dst && pDstTop > pSrcTop;
    for (int i = 0; i < pHeight; ++i) {
        // For a height of 10, bottomUp visits offsets 9, 8, ... 0. The same offset serves source
        // and destination, so the rows stay paired in either direction.
        const int r = bottomUp ? pHeight - 1 - i : i;
        const unsigned char* s =
            detail::RowBytes(src, pSrcBitmap->fStride, int64_t{pSrcTop} + r) +
            static_cast<size_t>(pPixelBytes) * static_cast<size_t>(pSrcLeft);
        unsigned char* d = detail::RowBytes(dst, pDstBitmap->fStride, int64_t{pDstTop} + r) +
                           static_cast<size_t>(pPixelBytes) * static_cast<size_t>(pDstLeft);
        // memcpy would not do here: when source and destination lie in the same row and their
        // columns overlap, its result is undefined.
        std::memmove(d, s, rowBytes);
    }
}

// The creating forms: a new bitmap of the source's size (pArgs: its colour
// space) filled by the matching checked form, owned by the caller.
template <class tDst, class tSrc, class... tArgs>
tDst* NewFilled(const tSrc* pSrc, void (*pFill)(const tSrc*, tDst*), tArgs... pArgs) {
    // The size is read from pSrc before pFill can check anything, so callers test pSrc for null
    // first. The unique_ptr frees the new bitmap if pFill throws.
    std::unique_ptr<tDst> dst(new tDst(pSrc->fWidth, pSrc->fHeight, pArgs...));
    // The type of pFill, source and destination pointer returning void, is what picks the checked
    // form when a caller passes an overloaded name such as BGR8ToBGR32.
    pFill(pSrc, dst.get());
    return dst.release();
}

// ExtractChannel and ReplaceChannel address one of the three floats.
void CheckChannel(const detail::sThrowSite& pSite, int pChannel) {
    // Channels 0 to 2 are accepted. A 3 would address channel 0 of the next pixel, since the loops
    // compute 3 * x + pChannel, and would run past the last pixel of the row.
    if (pChannel < 0)
        detail::ThrowAt<cInvalidOperationException>(pSite, "pChannel cannot be less than zero.");
    if (pChannel > 2)
        detail::ThrowAt<cInvalidOperationException>(pSite, "pChannel cannot be greater than two.");
}

// Treats a row as a flat run of 3 x width samples, because all channels get the same factor. The
// channel order is thus carried over: B, G, R in gives B, G, R floats. An 8-bit 51 times 1/255
// becomes about 0.2.
template <class tInt>
void ScaleToFloat(const tInt* pSrc, int32_t pSrcStride, float* pDst, int32_t pDstStride,
                  int pWidth, int pHeight, float pScale) {
    for (int y = 0; y < pHeight; ++y) {
        const tInt* s = Row(pSrc, pSrcStride, y);
        float* d = Row(pDst, pDstStride, y);
        for (int k = 0; k < 3 * pWidth; ++k)
            d[k] = static_cast<float>(s[k]) * pScale;
    }
}

// The reverse of ScaleToFloat, with clamping to [0, 1]. The final cast truncates and does not
// round: 0.5 with a pMax of 255 gives 127.5 and is stored as 127.
template <class tInt>
void ScaleFromFloat(const float* pSrc, int32_t pSrcStride, tInt* pDst, int32_t pDstStride,
                    int pWidth, int pHeight, float pMax) {
    for (int y = 0; y < pHeight; ++y) {
        const float* s = Row(pSrc, pSrcStride, y);
        tInt* d = Row(pDst, pDstStride, y);
        for (int k = 0; k < 3 * pWidth; ++k) {
            const float v = s[k];
            // The test is written in the negative because a NaN fails every ordered comparison;
            // with a plain v < 0 it would fall through to the cast, which is undefined for NaN.
            // Infinity is caught by the next branch.
            if (!(v >= 0.0f))
                d[k] = 0; // negative or NaN
            else if (v > 1.0f)
                d[k] = static_cast<tInt>(pMax);
            else
                d[k] = static_cast<tInt>(v * pMax);
        }
    }
}

// The sample itself is the index, so pTable must have an entry for each value of tInt: 256 for
// 8-bit and 65,536 for 16-bit data. One table serves all three channels, and no matrix is applied.
template <class tInt>
void TableToFloat(const tInt* pSrc, int32_t pSrcStride, float* pDst, int32_t pDstStride,
                  int pWidth, int pHeight, const float* pTable) {
    for (int y = 0; y < pHeight; ++y) {
        const tInt* s = Row(pSrc, pSrcStride, y);
        float* d = Row(pDst, pDstStride, y);
        for (int k = 0; k < 3 * pWidth; ++k)
            d[k] = pTable[s[k]];
    }
}

// The table is indexed by a 16-bit quantised value whatever tInt is, so an 8-bit output also needs
// a table of 65,536 entries.
template <class tInt>
void TableFromFloat(const float* pSrc, int32_t pSrcStride, tInt* pDst, int32_t pDstStride,
                    int pWidth, int pHeight, const tInt* pTable) {
    for (int y = 0; y < pHeight; ++y) {
        const float* s = Row(pSrc, pSrcStride, y);
        tInt* d = Row(pDst, pDstStride, y);
        // Quantize pins values outside [0, 1] to the table's ends and NaN to entry 0, so no range
        // test is needed here; 0.5 becomes trunc(32767.5) = entry 32767.
        for (int k = 0; k < 3 * pWidth; ++k)
            d[k] = pTable[cTransferLUT::Quantize(s[k])];
    }
}

// Decodes through the table first and applies the matrix to the decoded values; the reverse order
// would give other colours whenever the table is not linear. Nothing here clamps the result, so
// floats below 0 or above 1 can come out.
template <class tInt>
void IntToFloat3(const tInt* pSrc, int32_t pSrcStride, float* pDst, int32_t pDstStride,
                 int pWidth, int pHeight, const float* pTable, const cMatrix33& pMatrix) {
    for (int y = 0; y < pHeight; ++y) {
        const tInt* s = Row(pSrc, pSrcStride, y);
        float* d = Row(pDst, pDstStride, y);
        for (int x = 0; x < pWidth; ++x, s += 3, d += 3) {
            // Red is the last sample of a stored pixel, and the matrix takes R, G, B, hence the
            // indices 2, 1, 0. Reading them in memory order would exchange red and blue.
            const float r = pTable[s[2]];
            const float g = pTable[s[1]];
            const float b = pTable[s[0]];
            pMatrix.Apply(r, g, b, d[0], d[1], d[2]);
        }
    }
}

// The mirror of IntToFloat3: matrix first, then the encoding table, then the store in B, G, R
// order.
template <class tInt>
void Float3ToInt(const float* pSrc, int32_t pSrcStride, tInt* pDst, int32_t pDstStride,
                 int pWidth, int pHeight, const tInt* pTable, const cMatrix33& pMatrix) {
    for (int y = 0; y < pHeight; ++y) {
        const float* s = Row(pSrc, pSrcStride, y);
        tInt* d = Row(pDst, pDstStride, y);
        for (int x = 0; x < pWidth; ++x, s += 3, d += 3) {
            float r, g, b;
            // The matrix result goes to locals in float because it may leave [0, 1]; limiting it
            // is left to Quantize in the lookups below.
            pMatrix.Apply(s[0], s[1], s[2], r, g, b);
            // A channel of 1.3 reads entry 65535 and one of -0.02 reads entry 0, so an
            // out-of-range colour is clipped channel by channel and its hue may shift.
            d[2] = pTable[cTransferLUT::Quantize(r)];
            d[1] = pTable[cTransferLUT::Quantize(g)];
            d[0] = pTable[cTransferLUT::Quantize(b)];
        }
    }
}

// Applies the matrix to the floats in memory order, without clamping. Source and destination may
// be the very same rows, but a destination shifted a few pixels ahead in the same rows would
// overwrite pixels not yet read.
void TransformRows(const float* pSrc, int32_t pSrcStride, float* pDst, int32_t pDstStride,
                   int pWidth, int pHeight, const cMatrix33& pMatrix) {
    for (int y = 0; y < pHeight; ++y) {
        const float* s = Row(pSrc, pSrcStride, y);
        float* d = Row(pDst, pDstStride, y);
        for (int x = 0; x < pWidth; ++x, s += 3, d += 3) {
            // All three read before any is written: source and destination
            // may be one bitmap.
            const float c0 = s[0], c1 = s[1], c2 = s[2];
            pMatrix.Apply(c0, c1, c2, d[0], d[1], d[2]);
        }
    }
}

} // namespace

// ---- rectangle copies ------------------------------------------------------

void cImageUtils::Copy(const cBitmapBGR8* pSrcBGR, cBitmapBGR8* pDstBGR, int pSrcLeft,
                       int pSrcTop, int pDstLeft, int pDstTop, int pWidth, int pHeight) {
    // DERERAZE_SITE is expanded in the public method and passed down, so an exception thrown
    // inside a helper carries this method's site and not the helper's.
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR, "Argument pSrcBGR cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR, "Argument pDstBGR cannot be null.");
    // The 3 is the pixel size in bytes, three 8-bit samples. It scales both the column offset and
    // the row length, so it has to match the bitmap type.
    CopyRectangle(DERERAZE_SITE, pSrcBGR, pDstBGR, 3, pSrcLeft, pSrcTop, pDstLeft, pDstTop,
                  pWidth, pHeight);
}

void cImageUtils::Copy(const cBitmapBGR16* pSrcBGR, cBitmapBGR16* pDstBGR, int pSrcLeft,
                       int pSrcTop, int pDstLeft, int pDstTop, int pWidth, int pHeight) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR, "Argument pSrcBGR cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR, "Argument pDstBGR cannot be null.");
    // Three 16-bit samples make 6 bytes a pixel.
    CopyRectangle(DERERAZE_SITE, pSrcBGR, pDstBGR, 6, pSrcLeft, pSrcTop, pDstLeft, pDstTop,
                  pWidth, pHeight);
}

void cImageUtils::Copy(const cBitmapLDR* pSrcBGR, cBitmapLDR* pDstBGR, int pSrcLeft,
                       int pSrcTop, int pDstLeft, int pDstTop, int pWidth, int pHeight) {
    // The null checks are needed here although the typed overloads repeat them, because
    // GetBitsPerChannel is called on both bitmaps before the dispatch.
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR, "Argument pSrcBGR cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR, "Argument pDstBGR cannot be null.");
    // Equal depth is required since the bytes are copied unchanged; Convert is the way from one
    // depth to the other. The test also lets a single depth query decide both casts below.
    if (pSrcBGR->GetBitsPerChannel() != pDstBGR->GetBitsPerChannel())
        DERERAZE_THROW(cArgumentException,
                       "Argument pSrcBGR and pDstBGR must have the same bit depth.");
    // static_cast does no run-time check, so the reported depth alone decides the type: 8 is taken
    // as cBitmapBGR8 and anything else as cBitmapBGR16. A further depth would need its own branch
    // here.
    if (pSrcBGR->GetBitsPerChannel() == 8)
        Copy(static_cast<const cBitmapBGR8*>(pSrcBGR), static_cast<cBitmapBGR8*>(pDstBGR),
             pSrcLeft, pSrcTop, pDstLeft, pDstTop, pWidth, pHeight);
    else
        Copy(static_cast<const cBitmapBGR16*>(pSrcBGR), static_cast<cBitmapBGR16*>(pDstBGR),
             pSrcLeft, pSrcTop, pDstLeft, pDstTop, pWidth, pHeight);
}

void cImageUtils::Copy(const cBitmapY8* pSrcY8, cBitmapY8* pDstY8, int pSrcLeft, int pSrcTop,
                       int pDstLeft, int pDstTop, int pWidth, int pHeight) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcY8, "Argument pSrcY8 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstY8, "Argument pDstY8 cannot be null.");
    // One byte a pixel, as there is a single grey sample.
    CopyRectangle(DERERAZE_SITE, pSrcY8, pDstY8, 1, pSrcLeft, pSrcTop, pDstLeft, pDstTop,
                  pWidth, pHeight);
}

// ---- scaling ---------------------------------------------------------------

void cImageUtils::BGR8ToBGR32(const cBitmapBGR8* pSrcBGR8, cBitmapXYZ32* pDstBGR32) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR8, "Argument pSrcBGR8 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR32, "Argument pDstBGR32 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pDstBGR32, pSrcBGR8,
                          "Argument pDstBGR32->fWidth must be equal to pSrcBGR8->fWidth.",
                          "Argument pDstBGR32->fHeight must be equal to pSrcBGR8->fHeight.");
    // No curve is involved: the floats are the stored samples divided by 255, still encoded and
    // still in B, G, R order. BGR8ToBGR32Linear is the form that decodes.
    ScaleToFloat(pSrcBGR8->fData, pSrcBGR8->fStride, pDstBGR32->fData, pDstBGR32->fStride,
                 pSrcBGR8->fWidth, pSrcBGR8->fHeight, kScale8);
}

cBitmapXYZ32* cImageUtils::BGR8ToBGR32(const cBitmapBGR8* pSrcBGR8) {
    // Checked here as well as in the filling form, because NewFilled reads the source's size
    // before that form runs.
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR8, "Argument pSrcBGR8 cannot be null.");
    return NewFilled<cBitmapXYZ32>(pSrcBGR8, BGR8ToBGR32);
}

void cImageUtils::BGR32ToBGR8(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR8* pDstBGR8) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR8, "Argument pDstBGR8 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pSrcBGR32, pDstBGR8,
                          "Argument pSrcBGR32->fWidth must be equal to pDstBGR8->fWidth.",
                          "Argument pSrcBGR32->fHeight must be equal to pDstBGR8->fHeight.");
    // Inputs outside [0, 1] are clipped and the rest truncated, so a value needs to reach 1.0 to
    // be stored as 255; 0.999 gives trunc(254.745) = 254.
    ScaleFromFloat(pSrcBGR32->fData, pSrcBGR32->fStride, pDstBGR8->fData, pDstBGR8->fStride,
                   pSrcBGR32->fWidth, pSrcBGR32->fHeight, 255.0f);
}

cBitmapBGR8* cImageUtils::BGR32ToBGR8(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pID) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    // pID is handed to the new bitmap as its colour space and does not influence the samples,
    // since BGR32ToBGR8 applies no curve. The floats should already be encoded for that space.
    return NewFilled<cBitmapBGR8>(pSrcBGR32, BGR32ToBGR8, pID);
}

void cImageUtils::BGR16ToBGR32(const cBitmapBGR16* pSrcBGR16, cBitmapXYZ32* pDstBGR32) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR16, "Argument pSrcBGR16 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR32, "Argument pDstBGR32 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pDstBGR32, pSrcBGR16,
                          "Argument pDstBGR32->fWidth must be equal to pSrcBGR16->fWidth.",
                          "Argument pDstBGR32->fHeight must be equal to pSrcBGR16->fHeight.");
    // The 16-bit twin of BGR8ToBGR32: 65535 maps to 1 and the samples stay encoded.
    ScaleToFloat(pSrcBGR16->fData, pSrcBGR16->fStride, pDstBGR32->fData, pDstBGR32->fStride,
                 pSrcBGR16->fWidth, pSrcBGR16->fHeight, kScale16);
}

cBitmapXYZ32* cImageUtils::BGR16ToBGR32(const cBitmapBGR16* pSrcBGR16) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR16, "Argument pSrcBGR16 cannot be null.");
    return NewFilled<cBitmapXYZ32>(pSrcBGR16, BGR16ToBGR32);
}

void cImageUtils::BGR32ToBGR16(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR16* pDstBGR16) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR16, "Argument pDstBGR16 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pSrcBGR32, pDstBGR16,
                          "Argument pSrcBGR32->fWidth must be equal to pDstBGR16->fWidth.",
                          "Argument pSrcBGR32->fHeight must be equal to pDstBGR16->fHeight.");
    // Truncates like the 8-bit form, in finer steps: 0.25 x 65535 = 16383.75 is stored as 16383.
    ScaleFromFloat(pSrcBGR32->fData, pSrcBGR32->fStride, pDstBGR16->fData, pDstBGR16->fStride,
                   pSrcBGR32->fWidth, pSrcBGR32->fHeight, 65535.0f);
}

cBitmapBGR16* cImageUtils::BGR32ToBGR16(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pID) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    // As in the 8-bit creating form, pID labels the result without changing its samples.
    return NewFilled<cBitmapBGR16>(pSrcBGR32, BGR32ToBGR16, pID);
}

// ---- through the colour space's curves ----------------------------------------

void cImageUtils::BGR8ToBGR32Linear(const cBitmapBGR8* pSrcBGR8, cBitmapXYZ32* pDstBGR32) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR8, "Argument pSrcBGR8 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR32, "Argument pDstBGR32 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pDstBGR32, pSrcBGR8,
                          "Argument pDstBGR32->fWidth must be equal to pSrcBGR8->fWidth.",
                          "Argument pDstBGR32->fHeight must be equal to pSrcBGR8->fHeight.");
    // The curve comes from the source bitmap's own colour space. The table is built after the
    // checks, so a refused call does not pay for it, and the unique_ptr releases it on every way
    // out. For many bitmaps of one colour space, BGR8ToFloat3 with a table kept by the caller
    // avoids rebuilding it.
    std::unique_ptr<cTransferLUT_I8F32> table(
        new cTransferLUT_I8F32(pSrcBGR8->GetColorSpace()->GetTransferToLinear()));
    // Only the curve is undone. The floats are linear but keep the bitmap's primaries and its B,
    // G, R order, so a matrix written for R, G, B cannot be applied to them as they are.
    TableToFloat(pSrcBGR8->fData, pSrcBGR8->fStride, pDstBGR32->fData, pDstBGR32->fStride,
                 pSrcBGR8->fWidth, pSrcBGR8->fHeight, table->fCache);
}

cBitmapXYZ32* cImageUtils::BGR8ToBGR32Linear(const cBitmapBGR8* pSrcBGR8) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR8, "Argument pSrcBGR8 cannot be null.");
    return NewFilled<cBitmapXYZ32>(pSrcBGR8, BGR8ToBGR32Linear);
}

void cImageUtils::BGR32LinearToBGR8(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR8* pDstBGR8) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR8, "Argument pDstBGR8 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pSrcBGR32, pDstBGR8,
                          "Argument pSrcBGR32->fWidth must be equal to pDstBGR8->fWidth.",
                          "Argument pSrcBGR32->fHeight must be equal to pDstBGR8->fHeight.");
    // The curve is taken from the destination, because the float bitmap is not asked for a colour
    // space. The destination must therefore carry the wanted space before the call.
    std::unique_ptr<cTransferLUT_F32I8> table(
        new cTransferLUT_F32I8(pDstBGR8->GetColorSpace()->GetTransferFromLinear()));
    // The lookup also clips, through Quantize: linear values above 1 are stored like 1, negative
    // ones and NaN like 0.
    TableFromFloat(pSrcBGR32->fData, pSrcBGR32->fStride, pDstBGR8->fData, pDstBGR8->fStride,
                   pSrcBGR32->fWidth, pSrcBGR32->fHeight, table->fCache);
}

cBitmapBGR8* cImageUtils::BGR32LinearToBGR8(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pID) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    // Unlike in BGR32ToBGR8, pID matters for the samples here: it sets the new bitmap's colour
    // space, from which the filling form takes its encoding curve.
    return NewFilled<cBitmapBGR8>(pSrcBGR32, BGR32LinearToBGR8, pID);
}

void cImageUtils::BGR16ToBGR32Linear(const cBitmapBGR16* pSrcBGR16, cBitmapXYZ32* pDstBGR32) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR16, "Argument pSrcBGR16 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR32, "Argument pDstBGR32 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pDstBGR32, pSrcBGR16,
                          "Argument pDstBGR32->fWidth must be equal to pSrcBGR16->fWidth.",
                          "Argument pDstBGR32->fHeight must be equal to pSrcBGR16->fHeight.");
    // The table covers all 16-bit sample values, so its cost is the same for a tiny bitmap as for
    // a large one.
    std::unique_ptr<cTransferLUT_I16F32> table(
        new cTransferLUT_I16F32(pSrcBGR16->GetColorSpace()->GetTransferToLinear()));
    TableToFloat(pSrcBGR16->fData, pSrcBGR16->fStride, pDstBGR32->fData, pDstBGR32->fStride,
                 pSrcBGR16->fWidth, pSrcBGR16->fHeight, table->fCache);
}

cBitmapXYZ32* cImageUtils::BGR16ToBGR32Linear(const cBitmapBGR16* pSrcBGR16) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR16, "Argument pSrcBGR16 cannot be null.");
    return NewFilled<cBitmapXYZ32>(pSrcBGR16, BGR16ToBGR32Linear);
}

void cImageUtils::BGR32LinearToBGR16(const cBitmapXYZ32* pSrcBGR32, cBitmapBGR16* pDstBGR16) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstBGR16, "Argument pDstBGR16 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pSrcBGR32, pDstBGR16,
                          "Argument pSrcBGR32->fWidth must be equal to pDstBGR16->fWidth.",
                          "Argument pSrcBGR32->fHeight must be equal to pDstBGR16->fHeight.");
    // As in the 8-bit form, the destination's colour space selects the encoding. The table has
    // 16-bit entries, so the precision kept is that of the 65,536-step quantisation of the linear
    // input.
    std::unique_ptr<cTransferLUT_F32I16> table(
        new cTransferLUT_F32I16(pDstBGR16->GetColorSpace()->GetTransferFromLinear()));
    TableFromFloat(pSrcBGR32->fData, pSrcBGR32->fStride, pDstBGR16->fData, pDstBGR16->fStride,
                   pSrcBGR32->fWidth, pSrcBGR32->fHeight, table->fCache);
}

cBitmapBGR16* cImageUtils::BGR32LinearToBGR16(const cBitmapXYZ32* pSrcBGR32, eColorSpaceID pID) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcBGR32, "Argument pSrcBGR32 cannot be null.");
    // pID again decides the encoding as well as the label of the result.
    return NewFilled<cBitmapBGR16>(pSrcBGR32, BGR32LinearToBGR16, pID);
}

// ---- table and matrix ----------------------------------------------------------

void cImageUtils::BGR8ToFloat3(const cBitmapBGR8* pFromBGR8, cBitmapXYZ32* pToXYZ32,
                               const cTransferLUT_I8F32* pTransferLUT, cMatrix33 pMatrix) {
    detail::CheckNotNull(DERERAZE_SITE, pFromBGR8, "Argument pFromBGR8 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pToXYZ32, "Argument pToXYZ32 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pFromBGR8, pToXYZ32,
                          "Argument pFromBGR8->fWidth must be equal to pToXYZ32->fWidth.",
                          "Argument pFromBGR8->fHeight must be equal to pToXYZ32->fHeight.");
    // The table is checked last, so a call with both a size mismatch and a null table reports the
    // size.
    detail::CheckNotNull(DERERAZE_SITE, pTransferLUT, "Argument pTransferLUT cannot be null.");
    // The bitmap's colour space is not consulted: the caller vouches that the table decodes this
    // bitmap and that the matrix expects linear R, G, B. The table is only read, so one can serve
    // many calls.
    IntToFloat3(pFromBGR8->fData, pFromBGR8->fStride, pToXYZ32->fData, pToXYZ32->fStride,
                pFromBGR8->fWidth, pFromBGR8->fHeight, pTransferLUT->fCache, pMatrix);
}

void cImageUtils::BGR16ToFloat3(const cBitmapBGR16* pFromBGR16, cBitmapXYZ32* pToXYZ32,
                                const cTransferLUT_I16F32* pTransferLUT, cMatrix33 pMatrix) {
    detail::CheckNotNull(DERERAZE_SITE, pFromBGR16, "Argument pFromBGR16 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pToXYZ32, "Argument pToXYZ32 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pFromBGR16, pToXYZ32,
                          "Argument pFromBGR16->fWidth must be equal to pToXYZ32->fWidth.",
                          "Argument pFromBGR16->fHeight must be equal to pToXYZ32->fHeight.");
    detail::CheckNotNull(DERERAZE_SITE, pTransferLUT, "Argument pTransferLUT cannot be null.");
    // The same path as for 8 bits; the 16-bit sample indexes the caller's table directly, without
    // interpolation.
    IntToFloat3(pFromBGR16->fData, pFromBGR16->fStride, pToXYZ32->fData, pToXYZ32->fStride,
                pFromBGR16->fWidth, pFromBGR16->fHeight, pTransferLUT->fCache, pMatrix);
}

void cImageUtils::Float3ToBGR8(const cBitmapXYZ32* pFromXYZ32, cBitmapBGR8* pToBGR8,
                               const cTransferLUT_F32I8* pTransfer, cMatrix33 pMatrix) {
    detail::CheckNotNull(DERERAZE_SITE, pFromXYZ32, "Argument pFromXYZ32 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pToBGR8, "Argument pToBGR8 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pFromXYZ32, pToBGR8,
                          "Argument pFromXYZ32->fWidth must be equal to pToBGR8->fWidth.",
                          "Argument pFromXYZ32->fHeight must be equal to pToBGR8->fHeight.");
    detail::CheckNotNull(DERERAZE_SITE, pTransfer, "Argument pTransfer cannot be null.");
    // Inverse of BGR8ToFloat3 when given the inverse matrix and the matching encoding table, apart
    // from clipping and quantisation. The destination's colour space is not looked at, so the
    // table has to agree with it.
    Float3ToInt(pFromXYZ32->fData, pFromXYZ32->fStride, pToBGR8->fData, pToBGR8->fStride,
                pFromXYZ32->fWidth, pFromXYZ32->fHeight, pTransfer->fCache, pMatrix);
}

void cImageUtils::Float3ToBGR16(const cBitmapXYZ32* pFromXYZ32, cBitmapBGR16* pToBGR16,
                                const cTransferLUT_F32I16* pTransfer, cMatrix33 pMatrix) {
    detail::CheckNotNull(DERERAZE_SITE, pFromXYZ32, "Argument pFromXYZ32 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pToBGR16, "Argument pToBGR16 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pFromXYZ32, pToBGR16,
                          "Argument pFromXYZ32->fWidth must be equal to pToBGR16->fWidth.",
                          "Argument pFromXYZ32->fHeight must be equal to pToBGR16->fHeight.");
    detail::CheckNotNull(DERERAZE_SITE, pTransfer, "Argument pTransfer cannot be null.");
    // The 16-bit twin of Float3ToBGR8; the matrix result is quantised to 65,536 steps before the
    // lookup here too.
    Float3ToInt(pFromXYZ32->fData, pFromXYZ32->fStride, pToBGR16->fData, pToBGR16->fStride,
                pFromXYZ32->fWidth, pFromXYZ32->fHeight, pTransfer->fCache, pMatrix);
}

// ---- bit depth -------------------------------------------------------------------

void cImageUtils::Convert(const cBitmapBGR16* pFromBGR16, cBitmapBGR8* pToBGR8) {
    detail::CheckNotNull(DERERAZE_SITE, pFromBGR16, "Argument pFromBGR16 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pToBGR8, "Argument pToBGR8 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pFromBGR16, pToBGR8,
                          "Argument pFromBGR16->fWidth must be equal to pToBGR8->fWidth.",
                          "Argument pFromBGR16->fHeight must be equal to pToBGR8->fHeight.");
    // Changes the depth and nothing else: the colour spaces of the two bitmaps are neither
    // compared nor converted, so they should be the same for the colours to stay.
    for (int y = 0; y < pFromBGR16->fHeight; ++y) {
        const unsigned short* s = Row(pFromBGR16->fData, pFromBGR16->fStride, y);
        unsigned char* d = Row(pToBGR8->fData, pToBGR8->fStride, y);
        // 257 = 65535 / 255, so the full range maps onto the full range: 65535 gives 255, while
        // 65534 truncates to 254. This is not the same as taking the high byte: 256 has the high
        // byte 1 but gives 0 here.
        for (int k = 0; k < 3 * pFromBGR16->fWidth; ++k)
            d[k] = static_cast<unsigned char>(s[k] / 257u);
    }
}

void cImageUtils::Convert(const cBitmapBGR8* pFromBGR8, cBitmapBGR16* pToBGR16) {
    detail::CheckNotNull(DERERAZE_SITE, pFromBGR8, "Argument pFromBGR8 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pToBGR16, "Argument pToBGR16 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pFromBGR8, pToBGR16,
                          "Argument pFromBGR8->fWidth must be equal to pToBGR16->fWidth.",
                          "Argument pFromBGR8->fHeight must be equal to pToBGR16->fHeight.");
    for (int y = 0; y < pFromBGR8->fHeight; ++y) {
        const unsigned char* s = Row(pFromBGR8->fData, pFromBGR8->fStride, y);
        unsigned short* d = Row(pToBGR16->fData, pToBGR16->fStride, y);
        // Multiplying by 257 repeats the byte in both halves, 0x12 becoming 0x1212, so 255 reaches
        // 65535 exactly; a shift by 8 would stop at 65280. Converting back divides by the same 257
        // and returns the original: 200 becomes 51400 and then 200 again.
        for (int k = 0; k < 3 * pFromBGR8->fWidth; ++k)
            d[k] = static_cast<unsigned short>(s[k] * 257u);
    }
}

// ---- matrix transforms ---------------------------------------------------------

void cImageUtils::ColorTransform(const cBitmapXYZ32* pSrcXYZ32, cBitmapXYZ32* pDstXYZ32,
                                 cMatrix33 pMatrix) {
    detail::CheckNotNull(DERERAZE_SITE, pSrcXYZ32, "Argument pSrcXYZ32 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDstXYZ32, "Argument pDstXYZ32 cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pSrcXYZ32, pDstXYZ32,
                          "Argument pSrcXYZ32->fWidth must be equal to pDstXYZ32->fWidth.",
                          "Argument pSrcXYZ32->fHeight must be equal to pDstXYZ32->fHeight.");
    // The two pointers may name one bitmap, because TransformRows reads a whole pixel before it
    // writes it. The one-bitmap overload below depends on this.
    TransformRows(pSrcXYZ32->fData, pSrcXYZ32->fStride, pDstXYZ32->fData, pDstXYZ32->fStride,
                  pSrcXYZ32->fWidth, pSrcXYZ32->fHeight, pMatrix);
}

void cImageUtils::ColorTransform(cBitmapXYZ32* pXYZ32, cMatrix33 pMatrix) {
    detail::CheckNotNull(DERERAZE_SITE, pXYZ32, "Argument pXYZ32 cannot be null.");
    // Three arguments select the two-bitmap overload, so this is no recursion; the size check
    // compares the bitmap with itself and passes.
    ColorTransform(pXYZ32, pXYZ32, pMatrix);
}

void cImageUtils::TransformInPlace(cBitmapXYZ32* pXYZ32, cMatrix33 pMatrix) {
    detail::CheckNotNull(DERERAZE_SITE, pXYZ32, "Argument pXYZ32 cannot be null.");
    // Gives the same result as the one-bitmap ColorTransform, reaching TransformRows directly
    // without the size check.
    TransformRows(pXYZ32->fData, pXYZ32->fStride, pXYZ32->fData, pXYZ32->fStride, pXYZ32->fWidth,
                  pXYZ32->fHeight, pMatrix);
}

// ---- channels ----------------------------------------------------------------------

void cImageUtils::ExtractChannel(const cBitmapXYZ32* pSrcXYZ32, float* pDest, int pChannel) {
    // pDest is a bare pointer whose length cannot be checked: the caller must provide fWidth x
    // fHeight floats.
    detail::CheckNotNull(DERERAZE_SITE, pSrcXYZ32, "Argument pSrcXYZ32 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDest, "Argument pDest cannot be null.");
    CheckChannel(DERERAZE_SITE, pChannel);
    const int width = pSrcXYZ32->fWidth;
    for (int y = 0; y < pSrcXYZ32->fHeight; ++y) {
        const float* s = Row(pSrcXYZ32->fData, pSrcXYZ32->fStride, y);
        // The plane is packed, width floats a row without padding, so it is not addressed by the
        // bitmap's stride. The offset is formed in 64 bits: row 49999 of a 50,000-wide bitmap
        // starts at 2,499,950,000, beyond a 32-bit int.
        float* d = pDest + int64_t{y} * width;
        for (int x = 0; x < width; ++x)
            d[x] = s[3 * x + pChannel];
    }
}

void cImageUtils::ReplaceChannel(const float* pSrc, cBitmapXYZ32* pDstXYZ32, int pChannel) {
    // The destination is checked before the source here, so with both null the exception names
    // pDstXYZ32.
    detail::CheckNotNull(DERERAZE_SITE, pDstXYZ32, "Argument pDstXYZ32 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pSrc, "Argument pSrc cannot be null.");
    CheckChannel(DERERAZE_SITE, pChannel);
    const int width = pDstXYZ32->fWidth;
    for (int y = 0; y < pDstXYZ32->fHeight; ++y) {
        // Reads the same packed layout that ExtractChannel writes, so a plane can be extracted,
        // processed and put back. The other two channels of the bitmap stay untouched.
        const float* s = pSrc + int64_t{y} * width;
        float* d = Row(pDstXYZ32->fData, pDstXYZ32->fStride, y);
        for (int x = 0; x < width; ++x)
            d[3 * x + pChannel] = s[x];
    }
}

// ---- arithmetic and statistics --------------------------------------------------

namespace {

// pRow(a, b) for every row of two bitmaps of one size: their rows as sample
// pointers (3 x fWidth samples each).
template <class tA, class tB, class tRow>
void ForRowPairs(tA* pA, int32_t pStrideA, tB* pB, int32_t pStrideB, int pHeight, tRow&& pRow) {
    // Each side advances by its own stride, so bitmaps of equal size but different padding can be
    // paired. The sizes are not checked here; callers do that first.
    for (int y = 0; y < pHeight; ++y)
        pRow(Row(pA, pStrideA, y), Row(pB, pStrideB, y));
}

// p0, p1, p2 are in memory order, so callers holding red, green and blue must pass blue first for
// the integer bitmaps. Padding after the last pixel of a row is not written.
template <class tSample>
void FillPixels(tSample* pData, int32_t pStride, int pWidth, int pHeight, tSample p0, tSample p1,
                tSample p2) {
    for (int y = 0; y < pHeight; ++y) {
        tSample* d = Row(pData, pStride, y);
        for (int x = 0; x < pWidth; ++x, d += 3) {
            d[0] = p0;
            d[1] = p1;
            d[2] = p2;
        }
    }
}

// Sub, every Diff and both MaxDiff: two bitmaps of one size.
void CheckPair(const detail::sThrowSite& pSite, const cBitmap* pSrc1, const cBitmap* pSrc2) {
    // Both pointers are tested before the sizes are read; with both null, pSrc1 is the one
    // reported.
    detail::CheckNotNull(pSite, pSrc1, "Argument pSrc1 cannot be null.");
    detail::CheckNotNull(pSite, pSrc2, "Argument pSrc2 cannot be null.");
    detail::CheckSameSize(pSite, pSrc1, pSrc2,
                          "Argument pSrc1->fWidth must be equal to pSrc2->fWidth.",
                          "Argument pSrc1->fHeight must be equal to pSrc2->fHeight.");
}

// Per-channel sums of |a - b|: integer samples subtract exactly in 32 bits,
// floats in single precision; every difference is added in double.
template <class tSample>
void SumAbsDiff(const tSample* pA, int32_t pStrideA, const tSample* pB, int32_t pStrideB,
                int pWidth, int pHeight, double (&pSum)[3]) {
    // Doubles hold integers exactly up to 2^53, so for 16-bit samples the sums are exact for more
    // than 10^11 pixels even if each differs by 65535. A float total would start losing small
    // differences after 2^24.
    double sum[3] = {0.0, 0.0, 0.0};
    ForRowPairs(pA, pStrideA, pB, pStrideB, pHeight, [&](const tSample* a, const tSample* b) {
        for (int x = 0; x < pWidth; ++x, a += 3, b += 3)
            for (int c = 0; c < 3; ++c) {
                // if constexpr compiles just the branch that suits the sample type. In the float
                // branch a single NaN sample turns its channel's sum into NaN.
                if constexpr (std::is_floating_point_v<tSample>)
                    sum[c] += static_cast<double>(std::fabs(a[c] - b[c]));
                else
                    sum[c] += static_cast<double>(
                        std::abs(static_cast<int32_t>(a[c]) - static_cast<int32_t>(b[c])));
            }
    });
    for (int c = 0; c < 3; ++c)
        pSum[c] = sum[c];
}

// The three-channel Diff of every bitmap kind, and the sum of its channels
// (checked first, with the same messages, by the two-argument forms).
template <class tBitmap>
void DiffChannels(const detail::sThrowSite& pSite, const tBitmap* pSrc1, const tBitmap* pSrc2,
                  double& pDiff0, double& pDiff1, double& pDiff2) {
    CheckPair(pSite, pSrc1, pSrc2);
    double sum[3];
    SumAbsDiff(pSrc1->fData, pSrc1->fStride, pSrc2->fData, pSrc2->fStride, pSrc1->fWidth,
               pSrc1->fHeight, sum);
    // The outputs are assigned after the checks and the summing, so a call that throws leaves the
    // caller's variables unchanged.
    pDiff0 = sum[0];
    pDiff1 = sum[1];
    pDiff2 = sum[2];
}

template <class tBitmap>
double DiffTotal(const detail::sThrowSite& pSite, const tBitmap* pSrc1, const tBitmap* pSrc2) {
    CheckPair(pSite, pSrc1, pSrc2);
    double d0, d1, d2;
    DiffChannels(pSite, pSrc1, pSrc2, d0, d1, d2);
    // The channels count equally. The unit is the sample's own step: two 10 x 10 8-bit bitmaps
    // that differ by 2 in each sample give 100 x 3 x 2 = 600. Totals of different depths or sizes
    // are therefore not comparable without scaling.
    return d0 + d1 + d2;
}

// One figure over all three channels, for integer samples. Widening to int32_t lets 3 - 5 become
// -2 and then 2. Identical bitmaps give 0, and the largest possible result is 65535, which fits an
// int.
template <class tSample>
int LargestAbsDiff(const tSample* pA, int32_t pStrideA, const tSample* pB, int32_t pStrideB,
                   int pWidth, int pHeight) {
    int largest = 0;
    ForRowPairs(pA, pStrideA, pB, pStrideB, pHeight, [&](const tSample* a, const tSample* b) {
        for (int k = 0; k < 3 * pWidth; ++k)
            largest = std::max(largest, std::abs(static_cast<int32_t>(a[k]) -
                                                 static_cast<int32_t>(b[k])));
    });
    return largest;
}

// Minimum and maximum of one channel, starting from pixel (0, 0).
void ChannelMinMax(const cBitmapXYZ32* pBitmap, int pChannel, float& pMin, float& pMax) {
    // Seeding both results with a real sample means no sentinel value can leak out, but it reads
    // pixel (0, 0) unconditionally, so the bitmap must have at least one pixel. A NaN met later
    // fails both comparisons and is passed over; a NaN in the first pixel remains as both results.
    float lo = pBitmap->fData[pChannel];
    float hi = lo;
    for (int y = 0; y < pBitmap->fHeight; ++y) {
        // The pointer is moved to the wanted channel once per row; steps of 3 then stay on that
        // channel.
        const float* s = Row(pBitmap->fData, pBitmap->fStride, y) + pChannel;
        for (int x = 0; x < pBitmap->fWidth; ++x, s += 3) {
            if (*s < lo)
                lo = *s;
            if (*s > hi)
                hi = *s;
        }
    }
    pMin = lo;
    pMax = hi;
}

// The null test comes first, so a null bitmap is reported even when the channel is wrong too.
void CheckChannelOf(const detail::sThrowSite& pSite, const cBitmapXYZ32* pSrcXYZ32, int pChannel) {
    detail::CheckNotNull(pSite, pSrcXYZ32, "Argument pSrcXYZ32 cannot be null.");
    CheckChannel(pSite, pChannel);
}

} // namespace

void cImageUtils::Fill(cBitmapBGR8* pBGR, unsigned char pRed, unsigned char pGreen,
                       unsigned char pBlue) {
    detail::CheckNotNull(DERERAZE_SITE, pBGR, "Argument pBGR cannot be null.");
    // The parameters come as red, green, blue, and the memory order is B, G, R, hence the reversed
    // arguments.
    FillPixels(pBGR->fData, pBGR->fStride, pBGR->fWidth, pBGR->fHeight, pBlue, pGreen, pRed);
}

void cImageUtils::Fill(cBitmapBGR16* pBGR, unsigned short pRed, unsigned short pGreen,
                       unsigned short pBlue) {
    detail::CheckNotNull(DERERAZE_SITE, pBGR, "Argument pBGR cannot be null.");
    FillPixels(pBGR->fData, pBGR->fStride, pBGR->fWidth, pBGR->fHeight, pBlue, pGreen, pRed);
}

void cImageUtils::Fill(cBitmapXYZ32* pXYZ32, float pValue0, float pValue1, float pValue2) {
    detail::CheckNotNull(DERERAZE_SITE, pXYZ32, "Argument pXYZ32 cannot be null.");
    // No reversal here: a float bitmap may hold X, Y, Z or another triple, so pValue0 goes to the
    // first float as given.
    FillPixels(pXYZ32->fData, pXYZ32->fStride, pXYZ32->fWidth, pXYZ32->fHeight, pValue0, pValue1,
               pValue2);
}

void cImageUtils::Fill(cBitmapBGR8* pBGR, unsigned char pValue) {
    // Equal channels make the order irrelevant. The null check is left to the three-value form.
    Fill(pBGR, pValue, pValue, pValue);
}

void cImageUtils::Fill(cBitmapBGR16* pBGR, unsigned short pValue) {
    Fill(pBGR, pValue, pValue, pValue);
}

void cImageUtils::Fill(cBitmapXYZ32* pXYZ32, float pValue) { Fill(pXYZ32, pValue, pValue, pValue); }

// Works in place: pSrc1 is both the first operand and the result. Nothing is clamped, so
// differences may be negative, which a float bitmap can hold.
void cImageUtils::Sub(cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2) {
    CheckPair(DERERAZE_SITE, pSrc1, pSrc2);
    const int n = 3 * pSrc1->fWidth;
    ForRowPairs(pSrc1->fData, pSrc1->fStride, pSrc2->fData, pSrc2->fStride, pSrc1->fHeight,
                [n](float* a, const float* b) {
                    for (int k = 0; k < n; ++k)
                        a[k] -= b[k];
                });
}

void cImageUtils::Mul(cBitmapXYZ32* pXYZ32, const float pFactor) {
    detail::CheckNotNull(DERERAZE_SITE, pXYZ32, "Argument pXYZ32 cannot be null.");
    // A factor of 1 would rewrite the same values, so the pass is skipped. The null check stands
    // before it, so a null bitmap is refused even with this factor.
    if (pFactor == 1.0f)
        return;
    // Source and destination are the same bitmap, which works because the loop reads and writes
    // one sample at a time at the same position.
    Mul(pXYZ32, pXYZ32, pFactor);
}

void cImageUtils::Mul(const cBitmapXYZ32* pSrc, cBitmapXYZ32* pDst, const float pFactor) {
    detail::CheckNotNull(DERERAZE_SITE, pSrc, "Argument pSrc cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDst, "Argument pDst cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pSrc, pDst,
                          "Argument pSrc->fWidth must be equal to pDst->fWidth.",
                          "Argument pSrc->fHeight must be equal to pDst->fHeight.");
    const int n = 3 * pSrc->fWidth;
    ForRowPairs(pSrc->fData, pSrc->fStride, pDst->fData, pDst->fStride, pSrc->fHeight,
                [n, pFactor](const float* s, float* d) {
                    for (int k = 0; k < n; ++k)
                        d[k] = s[k] * pFactor;
                });
}

void cImageUtils::Mul(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2, cBitmapXYZ32* pDst) {
    detail::CheckNotNull(DERERAZE_SITE, pSrc1, "Argument pSrc1 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pSrc2, "Argument pSrc2 cannot be null.");
    detail::CheckNotNull(DERERAZE_SITE, pDst, "Argument pDst cannot be null.");
    detail::CheckSameSize(DERERAZE_SITE, pSrc1, pDst,
                          "Argument pSrc1->fWidth must be equal to pDst->fWidth.",
                          "Argument pSrc1->fHeight must be equal to pDst->fHeight.");
    // Both sources are measured against pDst, which also makes them equal to each other in size.
    detail::CheckSameSize(DERERAZE_SITE, pSrc2, pDst,
                          "Argument pSrc2->fWidth must be equal to pDst->fWidth.",
                          "Argument pSrc2->fHeight must be equal to pDst->fHeight.");
    // The product is taken sample by sample, channel 0 with channel 0 and so on. pDst may be one
    // of the sources, since a position is read before it is written and not read again.
    const int n = 3 * pDst->fWidth;
    for (int y = 0; y < pDst->fHeight; ++y) {
        const float* a = Row(pSrc1->fData, pSrc1->fStride, y);
        const float* b = Row(pSrc2->fData, pSrc2->fStride, y);
        float* d = Row(pDst->fData, pDst->fStride, y);
        for (int k = 0; k < n; ++k)
            d[k] = a[k] * b[k];
    }
}

void cImageUtils::Diff(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2, double& pDiff0,
                       double& pDiff1, double& pDiff2) {
    // The three results follow memory order: pDiff0 belongs to the first float of the pixels.
    DiffChannels(DERERAZE_SITE, pSrc1, pSrc2, pDiff0, pDiff1, pDiff2);
}

void cImageUtils::Diff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2, double& pDiff0,
                       double& pDiff1, double& pDiff2) {
    // For B, G, R bitmaps pDiff0 is therefore the blue sum, pDiff1 the green and pDiff2 the red,
    // in steps of the 8-bit samples.
    DiffChannels(DERERAZE_SITE, pSrc1, pSrc2, pDiff0, pDiff1, pDiff2);
}

void cImageUtils::Diff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2, double& pDiff0,
                       double& pDiff1, double& pDiff2) {
    // Blue, green and red again, in 16-bit steps: the same picture at this depth gives sums about
    // 257 times those of its 8-bit form.
    DiffChannels(DERERAZE_SITE, pSrc1, pSrc2, pDiff0, pDiff1, pDiff2);
}

double cImageUtils::Diff(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2) {
    return DiffTotal(DERERAZE_SITE, pSrc1, pSrc2);
}

double cImageUtils::Diff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2) {
    return DiffTotal(DERERAZE_SITE, pSrc1, pSrc2);
}

double cImageUtils::Diff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2) {
    return DiffTotal(DERERAZE_SITE, pSrc1, pSrc2);
}

int cImageUtils::MaxDiff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2) {
    CheckPair(DERERAZE_SITE, pSrc1, pSrc2);
    // Ranges from 0 to 255. Unlike Diff it shows a single wrong sample plainly, while many small
    // differences do not add up.
    return LargestAbsDiff(pSrc1->fData, pSrc1->fStride, pSrc2->fData, pSrc2->fStride,
                          pSrc1->fWidth, pSrc1->fHeight);
}

int cImageUtils::MaxDiff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2) {
    CheckPair(DERERAZE_SITE, pSrc1, pSrc2);
    // Ranges from 0 to 65535, in 16-bit steps.
    return LargestAbsDiff(pSrc1->fData, pSrc1->fStride, pSrc2->fData, pSrc2->fStride,
                          pSrc1->fWidth, pSrc1->fHeight);
}

void cImageUtils::Mean(const cBitmapXYZ32* pSrc, float& pMean0, float& pMean1, float& pMean2) {
    detail::CheckNotNull(DERERAZE_SITE, pSrc, "Argument pSrc cannot be null.");
    // Summed in double because a float sum stops growing once it is large: at 16,777,216 adding
    // 1.0f changes nothing, which a bitmap of that many white pixels would reach.
    double sum[3] = {0.0, 0.0, 0.0};
    for (int y = 0; y < pSrc->fHeight; ++y) {
        const float* s = Row(pSrc->fData, pSrc->fStride, y);
        for (int x = 0; x < pSrc->fWidth; ++x, s += 3)
            for (int c = 0; c < 3; ++c)
                sum[c] += static_cast<double>(s[c]);
    }
    // The pixel count in 64 bits: the same integer product wherever 32 bits
    // would hold it, and no wrap where they would not.
    const double inverse = 1.0 / static_cast<double>(int64_t{pSrc->fWidth} * pSrc->fHeight);
    // The narrowing to float happens last, after the division by the pixel count. At least one
    // pixel is needed for a meaningful mean: with none, 0 x infinity gives NaN.
    pMean0 = static_cast<float>(sum[0] * inverse);
    pMean1 = static_cast<float>(sum[1] * inverse);
    pMean2 = static_cast<float>(sum[2] * inverse);
}

float cImageUtils::GetMin(const cBitmapXYZ32* pSrcXYZ32, int pChannel) {
    CheckChannelOf(DERERAZE_SITE, pSrcXYZ32, pChannel);
    float lo, hi;
    // Both extremes are found in one pass and one is dropped, so a caller needing the two saves a
    // pass with GetMinMax.
    ChannelMinMax(pSrcXYZ32, pChannel, lo, hi);
    return lo;
}

float cImageUtils::GetMax(const cBitmapXYZ32* pSrcXYZ32, int pChannel) {
    CheckChannelOf(DERERAZE_SITE, pSrcXYZ32, pChannel);
    float lo, hi;
    ChannelMinMax(pSrcXYZ32, pChannel, lo, hi);
    return hi;
}

void cImageUtils::GetMinMax(const cBitmapXYZ32* pSrcXYZ32, int pChannel, float& pMin,
                            float& pMax) {
    CheckChannelOf(DERERAZE_SITE, pSrcXYZ32, pChannel);
    // pMin and pMax are written once the whole channel has been scanned, and stay unchanged if a
    // check throws.
    ChannelMinMax(pSrcXYZ32, pChannel, pMin, pMax);
}

// Raises the values of one channel that lie below pLow and leaves the other two alone: with pLow
// 0, -0.2 becomes 0 and 0.3 stays. A NaN fails the comparison and is kept.
void cImageUtils::ClampLow(cBitmapXYZ32* pSrcXYZ32, int pChannel, float pLow) {
    CheckChannelOf(DERERAZE_SITE, pSrcXYZ32, pChannel);
    for (int y = 0; y < pSrcXYZ32->fHeight; ++y) {
        float* s = Row(pSrcXYZ32->fData, pSrcXYZ32->fStride, y) + pChannel;
        for (int x = 0; x < pSrcXYZ32->fWidth; ++x, s += 3)
            if (*s < pLow)
                *s = pLow;
    }
}

// Maps the values linearly so that the smallest becomes 0 and the largest 1, up to rounding. Two
// passes are needed, since the range is known only after the last pixel and the second pass
// overwrites the data.
void cImageUtils::Normalize(cBitmapXYZ32* pXYZ32, bool pPerChannel) {
    detail::CheckNotNull(DERERAZE_SITE, pXYZ32, "Argument pXYZ32 cannot be null.");
    // The starting values are replaced by the first ordinary sample. The upper one is -FLT_MAX and
    // not FLT_MIN, which is the smallest positive normal float and would hide an all-negative
    // channel.
    float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    float hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (int y = 0; y < pXYZ32->fHeight; ++y) {
        const float* s = Row(pXYZ32->fData, pXYZ32->fStride, y);
        for (int x = 0; x < pXYZ32->fWidth; ++x, s += 3)
            for (int c = 0; c < 3; ++c) {
                if (s[c] < lo[c])
                    lo[c] = s[c];
                if (s[c] > hi[c])
                    hi[c] = s[c];
            }
    }
    if (!pPerChannel) {
        // One pair over all three floats of every pixel.
        for (int c = 1; c < 3; ++c) {
            lo[0] = std::min(lo[0], lo[c]);
            hi[0] = std::max(hi[0], hi[c]);
        }
        // Copying the joint pair into all three slots lets the code below serve both modes. One
        // offset and one scale for all channels keep the differences between them in proportion,
        // so with channels spanning 0-1, 0-2 and 0-4 the first ends at 0.25, where per-channel
        // mode would stretch it to 1.
        lo[1] = lo[2] = lo[0];
        hi[1] = hi[2] = hi[0];
    }
    float offset[3], scale[3];
    for (int c = 0; c < 3; ++c) {
        const float range = hi[c] - lo[c];
        // Guards the division below. The comparison is exact, so a very small but non-zero range
        // is still stretched to the full [0, 1]. A channel holding 3 throughout gets offset 2.5
        // and scale 1, hence 0.5.
        if (range == 0.0f) {
            // A constant channel lands in the middle of [0, 1].
            offset[c] = lo[c] - 0.5f;
            scale[c] = 1.0f;
        } else {
            offset[c] = lo[c];
            // Example: with a smallest value of 2 and a largest of 6 the scale is 0.25, so 2
            // becomes 0, 3 becomes 0.25 and 6 becomes 1.
            scale[c] = 1.0f / range;
        }
    }
    for (int y = 0; y < pXYZ32->fHeight; ++y) {
        float* s = Row(pXYZ32->fData, pXYZ32->fStride, y);
        for (int x = 0; x < pXYZ32->fWidth; ++x, s += 3)
            for (int c = 0; c < 3; ++c)
                s[c] = (s[c] - offset[c]) * scale[c];
    }
}

} // namespace DeReraze
