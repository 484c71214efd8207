// Roots of the DeReraze bitmap family.
//
// Every bitmap keeps its pixels in one buffer (or, for the tiled classes, in
// row bands) whose rows are fStride bytes apart and padded to whole groups of
// 4 x 4 pixels; pixel (x, y) begins at byte y * fStride + x * (bytes per
// pixel). Operations read and write only the fWidth x fHeight pixels; the
// padding holds unspecified values. Width, height and stride are fixed for a
// bitmap's lifetime. Members are public because the renderer and the image
// utilities walk the rows directly.
//
// An 8- or 16-bit bitmap (cBitmapLDR) always owns one RGB colour space: its
// samples are values encoded by that space's curve, stored blue first.
#pragma once

#include <cstdint>

#include "ImagingLibs/Zuzuzeve/cColorSpace.h"

namespace DeReraze {

class cBitmapXYZ32;

class cBitmap {
public:
    cBitmap() = default;
    cBitmap(const cBitmap&) = delete;
    cBitmap& operator=(const cBitmap&) = delete;
    virtual ~cBitmap();

    virtual int32_t GetStride() const;
    // Always throws cInvalidOperationException: no class of the library can
    // change its geometry after construction.
    virtual void SwapWidthHeight();

    int32_t GetHeight() const { return fHeight; }

    int32_t fWidth = 0;  // pixels, at least 1
    int32_t fHeight = 0; // rows, at least 1
    int32_t fStride = 0; // bytes from one row to the next
};

class cBitmapLDR : public cBitmap {
public:
    cBitmapLDR() = default;
    ~cBitmapLDR() override;

    // Decodes through the colour space into XYZ relative to D50.
    virtual void ToXYZ32(cBitmapXYZ32* pToXYZ32) = 0;
    // Linear-light B, G, R floats in the memory order of the samples.
    virtual void ToXYZ32Linear(cBitmapXYZ32* target) = 0;
    virtual int32_t GetBitsPerChannel() const = 0;
    virtual void* GetData() = 0;

    cColorSpace* GetColorSpace() const { return fColorSpace; }
    // Stores a Clone of pColorSpace (the caller keeps its own). The clone is
    // made before the current space is released, so passing the bitmap's own
    // space keeps it, and a failing Clone leaves the bitmap as it was. A null
    // argument throws cArgumentNullException.
    void SetColorSpace(cColorSpace* pColorSpace);
    // Unknown identifiers throw and leave the bitmap unchanged.
    void SetColorSpace(eColorSpaceID pID);
    void GetWhitePoint(float& x, float& y) const;

    cColorSpace* fColorSpace = nullptr; // owned; never null in a constructed bitmap
};

namespace detail {

// Byte pointer to row y of a buffer with rows pStride bytes apart; the
// multiplication in 64 bits so that large images cannot overflow it.
template <class T>
inline unsigned char* RowBytes(T* pData, int64_t pStride, int64_t y) {
    return reinterpret_cast<unsigned char*>(pData) + y * pStride;
}
template <class T>
inline const unsigned char* RowBytes(const T* pData, int64_t pStride, int64_t y) {
    return reinterpret_cast<const unsigned char*>(pData) + y * pStride;
}

} // namespace detail

} // namespace DeReraze
