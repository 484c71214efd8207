/*
 * Hands out heap blocks for plain and tiled bitmaps and guards writes into them. Sizes are worked
 * out in 64 bits from one stride rule, checked against their limits, and only then passed to
 * malloc. Plain blocks go back through Free, while a tiled bitmap is an array of separately
 * allocated bands that TiledBitmapFree takes apart. No state is kept between calls, so the caller
 * has to hold on to the stride, tile count and tile height it receives.
 */
#include "ImagingLibs/Zuzuzeve/cMemUtils.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ImagingLibs/Zuzuzeve/cException.h"

namespace DeReraze {

namespace {

// Adding 3 and clearing the two low bits moves up to the next multiple of 4: 5 gives 8, while 8
// gives 11 and then 8 again.
int64_t RoundUp4(int64_t pValue) { return (pValue + 3) & ~int64_t{3}; }

// Stride in 64 bits so that absurd widths are refused instead of wrapping.
int64_t Stride64(int pWidth, int pPixelByteSize) {
    // The width is rounded, not the byte count: 5 pixels of 3 bytes give 3 x 8 = 24. Two positive
    // int arguments cannot overflow the 64-bit product.
    return static_cast<int64_t>(pPixelByteSize) * RoundUp4(pWidth);
}

// Picks one byte of the constant by the address modulo 4, so four neighbouring guard bytes all
// differ: remainder 0 gives 0xBC, remainder 1 gives 0x15.
unsigned char GuardValue(const unsigned char* pByte) {
    const uint32_t kGuard = 0xFAEF15BCu;
    const unsigned shift = static_cast<unsigned>(reinterpret_cast<uintptr_t>(pByte) & 3u) * 8u;
    return static_cast<unsigned char>((kGuard >> shift) & 0xFFu);
}

} // namespace

void* cMemUtils::Alloc(size_t pByteCount) { return std::malloc(pByteCount); }

void* cMemUtils::Calloc(size_t pCount, size_t pElementSize) {
    return std::calloc(pCount, pElementSize);
}

// Also releases a BitmapAlloc block, which is a single malloc block; null is accepted and does
// nothing.
void cMemUtils::Free(void* pBlock) { std::free(pBlock); }

void* cMemUtils::BitmapAlloc(int pWidth, int pHeight, int pPixelByteSize, int& pStride) {
    if (pWidth <= 0 || pHeight <= 0 || pPixelByteSize <= 0)
        return nullptr;
    const int64_t stride = Stride64(pWidth, pPixelByteSize);
    if (stride > INT_MAX)
        return nullptr;
    // Written before the block is obtained, so a set stride does not prove success; callers must
    // test the returned pointer.
    pStride = static_cast<int>(stride);
    const int64_t rows = RoundUp4(pHeight);
    // Dividing instead of multiplying keeps the test itself from overflowing. The stride is at
    // least 4 here, so the quotient fits the signed type.
    if (rows > static_cast<int64_t>(SIZE_MAX / static_cast<uint64_t>(stride)))
        return nullptr;
    return std::malloc(static_cast<size_t>(stride) * static_cast<size_t>(rows));
}

int cMemUtils::GetBitmapStride(int pWidth, int pPixelByteSize) {
    if (pWidth <= 0 || pPixelByteSize <= 0)
        return -1;
    const int64_t stride = Stride64(pWidth, pPixelByteSize);
    return stride > INT_MAX ? -1 : static_cast<int>(stride);
}

void cMemUtils::SafeMemCopy(void* pDst, const void* pSrc, unsigned int pByteCount,
                            void* pBlockStart, unsigned int pBlockLength) {
    if (pBlockStart == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument 'pBlockStart' cannot be null.");
    if (pSrc == nullptr)
        DERERAZE_THROW(cArgumentNullException, "Argument 'pSrc' cannot be null.");
    if (pByteCount == 0)
        DERERAZE_THROW(cArgumentException, "Argument 'pByteCount' must be greater than zero.");
    if (pBlockLength == 0)
        DERERAZE_THROW(cArgumentException, "Argument 'pBlockLength' must be greater than zero.");
    // Addresses compared as integers: the block and the destination need not
    // be parts of one object, where pointer ordering would be unspecified.
    const uintptr_t dst = reinterpret_cast<uintptr_t>(pDst);
    const uintptr_t start = reinterpret_cast<uintptr_t>(pBlockStart);
    // This also rejects a null pDst, since pBlockStart is known to be non-null.
    if (dst < start)
        DERERAZE_THROW(cArgumentException, "Argument 'pDst' cannot be less than 'pBlockStart'.");
    const uintptr_t offset = dst - start;
    if (offset >= pBlockLength)
        DERERAZE_THROW(cArgumentException,
                       "Argument 'pDst' cannot be greater than or equal to 'pBlockStart + "
                       "pBlockLength'.");
    // The sum is taken in 64 bits so it cannot wrap. With a block of 100 bytes and offset 90, 10
    // bytes pass and 11 throw.
    if (static_cast<uint64_t>(offset) + pByteCount > pBlockLength)
        DERERAZE_THROW(cArgumentException, "Cannot copy outside of memory block.");
    // memmove: identical to a plain copy for the disjoint ranges callers must
    // pass, and harmless should they overlap after all.
    std::memmove(pDst, pSrc, pByteCount);
}

unsigned char** cMemUtils::TiledBitmapAlloc(int pWidth, int pHeight, int pPixelByteSize,
                                            int& pStride, int& pTileCount, int& pTileHeight) {
    if (pWidth <= 0)
        DERERAZE_THROW(cArgumentException, "Argument 'pWidth' cannot be less or equal to 0.");
    if (pHeight <= 0)
        DERERAZE_THROW(cArgumentException, "Argument 'pHeight' cannot be less or equal to 0.");
    if (pPixelByteSize <= 0)
        DERERAZE_THROW(cArgumentException,
                       "Argument 'pPixelByteSize' cannot be less or equal to 0.");
    const int64_t stride = Stride64(pWidth, pPixelByteSize);
    if (stride > kMaxTileBytes)
        DERERAZE_THROW(cInvalidOperationException, "Scanline width exceeds max tile size.");
    // At least 1, because wider rows were refused above. A stride of 23040 gives 455 rows per
    // tile, so 1080 rows need 3 tiles.
    const int64_t rowsPerTile = kMaxTileBytes / stride;
    const int64_t paddedHeight = RoundUp4(pHeight);
    const int64_t tileCount = paddedHeight / rowsPerTile + (paddedHeight % rowsPerTile ? 1 : 0);
    if (tileCount > INT_MAX)
        return nullptr; // the count record is 32-bit; such a bitmap cannot be had anyway

    // Zeroed entries let the failure path free every slot, including those never reached.
    auto* tiles = static_cast<unsigned char**>(
        std::calloc(static_cast<size_t>(tileCount), sizeof(unsigned char*)));
    if (tiles == nullptr)
        return nullptr;
    bool failed = false;
    for (int64_t t = 0; t < tileCount && !failed; ++t) {
        // The last tile holds just the remaining rows: 1080 - 455 x 2 = 170.
        const int64_t rows = t < tileCount - 1 ? rowsPerTile : paddedHeight - rowsPerTile * t;
        tiles[t] = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(rows * stride)));
        failed = tiles[t] == nullptr;
    }
    if (failed) {
        for (int64_t t = 0; t < tileCount; ++t)
            std::free(tiles[t]);
        std::free(tiles);
        return nullptr;
    }
    // The outputs are set only on success; a null return or an exception leaves them untouched.
    pStride = static_cast<int>(stride);
    pTileCount = static_cast<int>(tileCount);
    pTileHeight = static_cast<int>(rowsPerTile);
    return tiles;
}

void cMemUtils::TiledBitmapFree(unsigned char** pTiles, int pTileCount, int pTileHeight) {
    if (pTiles == nullptr)
        DERERAZE_THROW(cArgumentException, "Argument 'pTiles' cannot be null.");
    if (pTileCount <= 0)
        DERERAZE_THROW(cArgumentException, "Argument 'pTileCount' cannot be less or equal to 0.");
    if (pTileHeight <= 0)
        DERERAZE_THROW(cArgumentException,
                       "Argument 'pTileHeight' cannot be less or equal to 0.");
    // Null tiles are noted and reported only after everything else is released, so the array is
    // already gone when that exception arrives and must not be passed in again. The argument
    // checks above throw before anything is freed.
    bool metNull = false;
    for (int t = 0; t < pTileCount; ++t) {
        if (pTiles[t] == nullptr) {
            metNull = true;
            continue;
        }
        std::free(pTiles[t]);
        pTiles[t] = nullptr;
    }
    std::free(pTiles);
    if (metNull)
        DERERAZE_THROW(cInvalidOperationException,
                       "Tiles array contains one or several null tiles.");
}

void cMemUtils::SetGuardByte(unsigned char* pByte) { *pByte = GuardValue(pByte); }

void cMemUtils::CheckGuardByte(const unsigned char* pByte) {
    // The trap raises no exception, so no handler or destructor runs. The byte must have been set
    // at this address, or at one with the same remainder modulo 4.
    if (*pByte != GuardValue(pByte))
        __builtin_trap();
}

} // namespace DeReraze
