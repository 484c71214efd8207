// Raw memory of the DeReraze class library. Bitmaps are padded to whole
// groups of 4 x 4 pixels (row length and row count rounded up to multiples of
// 4) so that block-wise kernels never need an edge case; tiled bitmaps split
// their rows over bands of at most kMaxTileBytes so that no single block gets
// huge. Blocks from here belong to the caller until handed back to Free or
// TiledBitmapFree.
#pragma once

#include <cstddef>

namespace DeReraze {

class cMemUtils {
public:
    cMemUtils() = delete;

    // Largest tile of a tiled bitmap, in bytes (10 MiB).
    static constexpr int kMaxTileBytes = 0xA00000;

    // Plain allocation: null on failure.
    static void* Alloc(size_t pByteCount);
    static void* Calloc(size_t pCount, size_t pElementSize);
    static void Free(void* pBlock);

    // pPixelByteSize x (pWidth rounded up to 4) bytes a row, written to
    // pStride; a block of pStride x (pHeight rounded up to 4) bytes, or null
    // when it cannot be had. Throws nothing: the bitmap classes choose the
    // message. Sizes whose stride or block would not fit the 32-bit stride
    // record (or a size_t) are refused with null rather than wrapped.
    static void* BitmapAlloc(int pWidth, int pHeight, int pPixelByteSize, int& pStride);

    // The same stride rule without allocating; -1 when the stride does not
    // fit an int or an argument is not positive.
    static int GetBitmapStride(int pWidth, int pPixelByteSize);

    // Copies pByteCount bytes after checking that the whole destination range
    // lies inside [pBlockStart, pBlockStart + pBlockLength).
    static void SafeMemCopy(void* pDst, const void* pSrc, unsigned int pByteCount,
                            void* pBlockStart, unsigned int pBlockLength);

    // Row bands of at most kMaxTileBytes each. Row r lies in tile
    // r / pTileHeight at row r % pTileHeight. Null when memory runs out
    // (nothing left allocated); throws on bad sizes or a row wider than a tile.
    static unsigned char** TiledBitmapAlloc(int pWidth, int pHeight, int pPixelByteSize,
                                            int& pStride, int& pTileCount, int& pTileHeight);
    static void TiledBitmapFree(unsigned char** pTiles, int pTileCount, int pTileHeight);

    // Memory-corruption detector: the guard value depends on the address.
    // CheckGuardByte stops the process at once when the byte differs.
    static void SetGuardByte(unsigned char* pByte);
    static void CheckGuardByte(const unsigned char* pByte);
};

} // namespace DeReraze
