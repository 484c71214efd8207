// Internal to the DeReraze class library: the pieces its bitmap classes (and
// cImageUtils, cTransfer) need in the same form: argument checks, the one
// owner of pixel blocks, allocation and release, row copies. Not part of the
// public surface; only the library's .cpp files include it.
//
// The check helpers take the throw site of the public operation that calls
// them (DERERAZE_SITE), so that an exception still names that operation's
// signature, file and line, exactly as a DERERAZE_THROW written in its body
// would, and never the helper.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "ImagingLibs/Zuzuzeve/cBitmap.h"
#include "ImagingLibs/Zuzuzeve/cException.h"
#include "ImagingLibs/Zuzuzeve/cMemUtils.h"

namespace DeReraze::detail {

// Where a public operation stands: filled at the call by DERERAZE_SITE.
struct sThrowSite {
    int32_t fLine;
    const char* fFile;
    const char* fTimestamp;
    const char* fFunction;
};

template <class tException>
[[noreturn]] inline void ThrowAt(const sThrowSite& pSite, const char* pMessage) {
    ThrowException<tException>(pMessage, pSite.fLine, pSite.fFile, pSite.fTimestamp,
                               pSite.fFunction);
}

// ---- values ----------------------------------------------------------------

// A float brought into [0, 1] before it is scaled to an integer or used as a
// unit value; NaN gives 0 (converting NaN, or a value beyond the range, to an
// integer would be undefined).
inline float ClampUnit(float v) {
    if (!(v >= 0.0f))
        return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

// ---- argument checks -------------------------------------------------------

inline void CheckNotNull(const sThrowSite& pSite, const void* pPointer, const char* pMessage) {
    if (pPointer == nullptr)
        ThrowAt<cArgumentNullException>(pSite, pMessage);
}

inline void CheckPositive(const sThrowSite& pSite, int pValue, const char* pMessage) {
    if (pValue <= 0)
        ThrowAt<cArgumentException>(pSite, pMessage);
}

inline void CheckEqual(const sThrowSite& pSite, int pValue, int pExpected, const char* pMessage) {
    if (pValue != pExpected)
        ThrowAt<cArgumentException>(pSite, pMessage);
}

// A row of pWidth pixels must fit in pStride bytes; the product in 64 bits so
// that a huge width cannot wrap into a small one.
inline void CheckRowFits(const sThrowSite& pSite, int pStride, int pPixelBytes, int pWidth,
                         const char* pMessage) {
    if (static_cast<int64_t>(pStride) < int64_t{pPixelBytes} * pWidth)
        ThrowAt<cArgumentException>(pSite, pMessage);
}

// The size check of every (pWidth, pHeight) constructor and AllocBitmapData.
inline void CheckSize(const sThrowSite& pSite, int pWidth, int pHeight) {
    CheckPositive(pSite, pWidth, "Argument pWidth must be greater than zero.");
    CheckPositive(pSite, pHeight, "Argument pHeight must be greater than zero.");
}

// Two bitmaps of one size: the width first, then the height.
inline void CheckSameSize(const sThrowSite& pSite, const cBitmap* pA, const cBitmap* pB,
                          const char* pWidthMessage, const char* pHeightMessage) {
    CheckEqual(pSite, pA->fWidth, pB->fWidth, pWidthMessage);
    CheckEqual(pSite, pA->fHeight, pB->fHeight, pHeightMessage);
}

// pPeer must be a bitmap of this bitmap's size: null, width, height in turn.
inline void CheckSameSizePeer(const sThrowSite& pSite, const cBitmap* pPeer, const cBitmap& pSelf,
                              const char* pNullMessage, const char* pWidthMessage,
                              const char* pHeightMessage) {
    CheckNotNull(pSite, pPeer, pNullMessage);
    CheckSameSize(pSite, pPeer, &pSelf, pWidthMessage, pHeightMessage);
}

// The float bitmap an 8- or 16-bit bitmap encodes from or decodes into.
inline void CheckFromXYZ32(const sThrowSite& pSite, const cBitmap* pFromXYZ32,
                           const cBitmap& pSelf) {
    CheckSameSizePeer(pSite, pFromXYZ32, pSelf, "Argument pFromXYZ32 cannot be null.",
                      "Argument pFromXYZ32->fWidth must be equal to this->fWidth.",
                      "Argument pFromXYZ32->fHeight must be equal to this->fHeight.");
}
inline void CheckToXYZ32(const sThrowSite& pSite, const cBitmap* pToXYZ32, const cBitmap& pSelf) {
    CheckSameSizePeer(pSite, pToXYZ32, pSelf, "Argument pToXYZ32 cannot be null.",
                      "Argument pToXYZ32->fWidth must be equal to this->fWidth.",
                      "Argument pToXYZ32->fHeight must be equal to this->fHeight.");
}

// The checks of CopyFromBGR8, CopyFromBGR16 and both CopyFromXYZ32: a caller
// buffer of this bitmap's size, rows of pPixelBytes x fWidth bytes.
inline void CheckCopySource(const sThrowSite& pSite, const cBitmap& pSelf, int pFromWidth,
                            int pFromHeight, int pFromStride, int pPixelBytes,
                            const void* pFrom, const char* pStrideMessage,
                            const char* pNullMessage) {
    CheckEqual(pSite, pFromWidth, pSelf.fWidth,
               "Argument pFromWidth must be equal to this->fWidth.");
    CheckEqual(pSite, pFromHeight, pSelf.fHeight,
               "Argument pFromHeight must be equal to this->fHeight.");
    CheckRowFits(pSite, pFromStride, pPixelBytes, pFromWidth, pStrideMessage);
    CheckNotNull(pSite, pFrom, pNullMessage);
}

// The checks of both CopyToBGR8 (colour and grey): 3 bytes a destination pixel.
inline void CheckCopyToBGR8(const sThrowSite& pSite, const cBitmap& pSelf,
                            const unsigned char* pDstBGR8, int pDstWidth, int pDstHeight,
                            int pDstStride) {
    CheckNotNull(pSite, pDstBGR8, "Argument pDstBGR8 cannot be null.");
    CheckEqual(pSite, pDstWidth, pSelf.fWidth, "Argument pDstWidth must be equal to this->fWidth.");
    CheckEqual(pSite, pDstHeight, pSelf.fHeight,
               "Argument pDstHeight must be equal to this->fHeight.");
    CheckRowFits(pSite, pDstStride, 3, pDstWidth,
                 "Argument pDstStride must be greater than or equal to 3*pDstWidth.");
}

// ---- pixel blocks ----------------------------------------------------------

// The one deleter of the library's pixel blocks, which come from cMemUtils.
struct sFreeBlock {
    void operator()(void* pBlock) const { cMemUtils::Free(pBlock); }
};
template <class tSample>
using tOwnedBlock = std::unique_ptr<tSample, sFreeBlock>;

// The body of every AllocBitmapData: size checks, a padded block of
// pPixelBytes a pixel, pNoMemoryMessage (each class has its own text) when
// there is none. pStride is written only on success.
template <class tSample>
tSample* AllocBlock(const sThrowSite& pSite, int pWidth, int pHeight, int pPixelBytes,
                    int& pStride, const char* pNoMemoryMessage) {
    CheckSize(pSite, pWidth, pHeight);
    int stride = 0;
    void* block = cMemUtils::BitmapAlloc(pWidth, pHeight, pPixelBytes, stride);
    if (block == nullptr)
        ThrowAt<cOutOfMemoryException>(pSite, pNoMemoryMessage);
    pStride = stride;
    return static_cast<tSample*>(block);
}

// The body of every FreeBitmapData.
inline void FreeBlock(const sThrowSite& pSite, void* pBlock, const char* pNullMessage) {
    CheckNotNull(pSite, pBlock, pNullMessage);
    cMemUtils::Free(pBlock);
}

// Gives pBitmap a pixel block of its class (tBitmap::AllocBitmapData) and
// its geometry. pBeforeCommit runs once the block exists and may throw (an
// unknown colour space, a failing Clone): the block is then freed and the
// bitmap keeps no member set.
template <class tBitmap, class tBeforeCommit>
void AttachPixels(tBitmap& pBitmap, int pWidth, int pHeight, tBeforeCommit&& pBeforeCommit) {
    using tSample = std::remove_pointer_t<decltype(pBitmap.fData)>;
    int stride = 0;
    tOwnedBlock<tSample> data(tBitmap::AllocBitmapData(pWidth, pHeight, stride));
    pBeforeCommit();
    pBitmap.fWidth = pWidth;
    pBitmap.fHeight = pHeight;
    pBitmap.fStride = stride;
    pBitmap.fData = data.release();
}
template <class tBitmap>
void AttachPixels(tBitmap& pBitmap, int pWidth, int pHeight) {
    AttachPixels(pBitmap, pWidth, pHeight, [] {});
}

// The two (pWidth, pHeight, colour space) constructors of the 8- and 16-bit
// bitmaps: a colour space made by cColorSpace::FromID (an unknown id throws
// and the block is freed), or a Clone of the caller's.
template <class tBitmap>
void ConstructLDR(const sThrowSite& pSite, tBitmap& pBitmap, int pWidth, int pHeight,
                  eColorSpaceID pID) {
    CheckSize(pSite, pWidth, pHeight);
    AttachPixels(pBitmap, pWidth, pHeight,
                 [&] { pBitmap.fColorSpace = cColorSpace::FromID(pID); });
}
template <class tBitmap>
void ConstructLDR(const sThrowSite& pSite, tBitmap& pBitmap, int pWidth, int pHeight,
                  cColorSpace* pReferentColorSpace) {
    CheckSize(pSite, pWidth, pHeight);
    CheckNotNull(pSite, pReferentColorSpace, "Argument pReferentColorSpace cannot be null.");
    AttachPixels(pBitmap, pWidth, pHeight,
                 [&] { pBitmap.fColorSpace = pReferentColorSpace->Clone(); });
}

// What a single-block bitmap's destructor releases: the pixels, then (8- and
// 16-bit bitmaps) the colour space, each pointer set to null.
template <class tBitmap>
void ReleasePixels(tBitmap& pBitmap) {
    if (pBitmap.fData != nullptr) {
        cMemUtils::Free(pBitmap.fData);
        pBitmap.fData = nullptr;
    }
    if constexpr (std::is_base_of_v<cBitmapLDR, tBitmap>) {
        if (pBitmap.fColorSpace != nullptr) {
            delete pBitmap.fColorSpace;
            pBitmap.fColorSpace = nullptr;
        }
    }
}

// Tiles of pPixelBytes a pixel for a tiled bitmap, "Cannot alloc bitmap
// tiles." when memory runs out; a row wider than a tile throws from
// cMemUtils::TiledBitmapAlloc.
template <class tBitmap>
void AttachTiles(const sThrowSite& pSite, tBitmap& pBitmap, int pWidth, int pHeight,
                 int pPixelBytes) {
    int stride = 0, tileCount = 0, tileHeight = 0;
    unsigned char** tiles =
        cMemUtils::TiledBitmapAlloc(pWidth, pHeight, pPixelBytes, stride, tileCount, tileHeight);
    if (tiles == nullptr)
        ThrowAt<cOutOfMemoryException>(pSite, "Cannot alloc bitmap tiles.");
    pBitmap.fWidth = pWidth;
    pBitmap.fHeight = pHeight;
    pBitmap.fStride = stride;
    pBitmap.fTiles = tiles;
    pBitmap.fTileCount = tileCount;
    pBitmap.fTileHeight = tileHeight;
}

template <class tBitmap>
void ReleaseTiles(tBitmap& pBitmap) {
    if (pBitmap.fTiles != nullptr) {
        cMemUtils::TiledBitmapFree(pBitmap.fTiles, pBitmap.fTileCount, pBitmap.fTileHeight);
        pBitmap.fTiles = nullptr;
    }
}

// Runs a constructor's last step (filling the new pixels); should it throw,
// the constructor's destructor will not run, so what it made is released here.
template <class tBitmap, class tFill>
void FillOrRelease(tBitmap& pBitmap, tFill&& pFill) {
    try {
        pFill();
    } catch (...) {
        if constexpr (requires { pBitmap.fTiles; })
            ReleaseTiles(pBitmap);
        else
            ReleasePixels(pBitmap);
        throw;
    }
}

// ---- row copies ------------------------------------------------------------

// pHeight rows of pRowBytes from a caller buffer (rows pSrcStride bytes apart)
// to pDstRow(y).
template <class tDstRow>
void CopyRowsIn(const void* pSrc, int64_t pSrcStride, size_t pRowBytes, int pHeight,
                tDstRow&& pDstRow) {
    for (int y = 0; y < pHeight; ++y)
        std::memcpy(pDstRow(y), RowBytes(pSrc, pSrcStride, y), pRowBytes);
}

// The copy of CopyFromBGR8, CopyFromBGR16 and cBitmapXYZ32::CopyFromXYZ32.
// Equal strides make it one block move, which stops after the last row's
// pixels: the padding behind them is not part of what the caller has to own.
// Otherwise row by row, source rows pSrcRowStep bytes apart.
inline void CopyPixelsIn(void* pDst, int32_t pDstStride, int pWidth, int pHeight, int pPixelBytes,
                         const void* pSrc, int32_t pSrcStride, int64_t pSrcRowStep) {
    const size_t rowBytes = static_cast<size_t>(pPixelBytes) * static_cast<size_t>(pWidth);
    if (pSrcStride == pDstStride) {
        const size_t bytes =
            static_cast<size_t>(pHeight - 1) * static_cast<size_t>(pDstStride) + rowBytes;
        std::memcpy(pDst, pSrc, bytes);
        return;
    }
    CopyRowsIn(pSrc, pSrcRowStep, rowBytes, pHeight,
               [&](int y) { return RowBytes(pDst, pDstStride, y); });
}

} // namespace DeReraze::detail

// The throw site of the enclosing function, for the check helpers above.
#define DERERAZE_SITE                                                                           \
    ::DeReraze::detail::sThrowSite { __LINE__, __FILE__, __TIMESTAMP__, __PRETTY_FUNCTION__ }
