// Exceptions and raw memory of the DeReraze class library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ImagingLibs/Zuzuzeve/DeReraze.h"
#include "dereraze_test_util.h"

using namespace DeReraze;


// Drives the allocation, copy and guard-byte helpers of cMemUtils through valid and refused calls,
// and checks the exceptions that refusals raise. Most tests walk a table of cases whose expected
// sizes or message texts are worked out by hand, so a changed wording or padding rule fails here.
// Allocation tests take the stride and tile layout from output arguments, touch the far end of the
// memory, then hand the block back to the matching free function. Some size refusals come back as
// a null pointer or -1, others as exceptions.
TEST(DeRerazeException, CarriesClassTitleMessageAndThrowSite) {
    unsigned char block[4] = {};
    try {
        cMemUtils::SafeMemCopy(block, nullptr, 1, block, 4);
        FAIL() << "no exception";
    } catch (const cArgumentException&) {
        // This handler stands first, so it would also catch cArgumentNullException if that type
        // derived from cArgumentException. Reaching the next handler shows that it does not.
        FAIL() << "a null argument must not be reported as cArgumentException";
    } catch (const cException& e) {
        EXPECT_STREQ(e.GetType(), "cArgumentNullException");
        EXPECT_STREQ(e.GetDescription(), "Argument Null Error");
        EXPECT_STREQ(e.GetMessage(), "Argument 'pSrc' cannot be null.");
        EXPECT_STREQ(e.what(), e.GetMessage());
        // Only a part of the path is compared, because the directory in front of the file name
        // depends on the build.
        EXPECT_NE(std::string(e.GetFile()).find("cMemUtils.cpp"), std::string::npos);
        EXPECT_NE(std::string(e.GetFunction()).find("DeReraze::cMemUtils::SafeMemCopy"),
                  std::string::npos);
        EXPECT_GT(e.GetLine(), 0);
        EXPECT_GT(std::strlen(e.GetTimestamp()), 0u);
        // Thrown by value: a copy owns its own texts.
        const cException copy = e;
        // The copy has the static type cException, so the title must be held in the base object
        // rather than come from an override in the thrown class.
        EXPECT_STREQ(copy.GetDescription(), "Argument Null Error");
    }
}

TEST(DeRerazeException, TitlesOfEveryClass) {
    struct Case {
        std::function<void()> call;
        const char* type;
        const char* title;
    };
    unsigned char block[4] = {};
    // A zero byte count, a null block start and a 1 x 1 bitmap that refuses SwapWidthHeight each
    // raise a different class.
    const Case cases[] = {
        {[&] { cMemUtils::SafeMemCopy(block, block, 0, block, 4); }, "cArgumentException",
         "Invalid Argument Error"},
        {[&] { cMemUtils::SafeMemCopy(block, block, 1, nullptr, 4); }, "cArgumentNullException",
         "Argument Null Error"},
        {[] { cBitmapXYZ32(1, 1).SwapWidthHeight(); }, "cInvalidOperationException",
         "Invalid Operation Error"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.type << ": no exception";
        } catch (const cException& e) {
            EXPECT_STREQ(e.GetType(), c.type);
            EXPECT_STREQ(e.GetDescription(), c.title);
        }
    }
    // No call here runs out of memory, so the constants are compared directly.
    EXPECT_STREQ(cOutOfMemoryException::kTitle, "Out of Memory");
    EXPECT_STREQ(cOutOfMemoryException::kClassName, "cOutOfMemoryException");
}

TEST(DeRerazeMemory, BitmapStrideAndBlockPadToGroupsOfFour) {
    struct Case {
        // Width and height are both rounded up to a multiple of four pixels: 5 x 5 at 3 bytes
        // becomes 8 x 8, giving a stride of 8 * 3 = 24 and a block of 24 * 8 = 192 bytes.
        int w, h, bytes, stride, blockBytes;
    } const cases[] = {{5, 5, 3, 24, 192}, {4, 4, 3, 12, 48}, {1, 1, 12, 48, 192}, {7, 2, 2, 16, 64}};
    for (const Case& c : cases) {
        int stride = -1;
        void* block = cMemUtils::BitmapAlloc(c.w, c.h, c.bytes, stride);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(stride, c.stride);
        EXPECT_EQ(cMemUtils::GetBitmapStride(c.w, c.bytes), c.stride);
        std::memset(block, 0xA5, static_cast<size_t>(c.blockBytes)); // whole 4 x 4 groups exist
        cMemUtils::Free(block);
    }
    // A stride that no 32-bit record can hold is refused instead of wrapped.
    int stride = 7;
    // The true stride is 25,769,803,584 bytes; cut to 32 bits it would read as -192.
    EXPECT_EQ(cMemUtils::BitmapAlloc(0x7FFFFFF0, 1, 12, stride), nullptr);
    EXPECT_EQ(cMemUtils::GetBitmapStride(0x7FFFFFF0, 12), -1);
}

TEST(DeRerazeMemory, TiledBitmapGeometry) {
    struct Case {
        // A tile holds at most 10,485,760 bytes of whole rows. With stride 12000 that is 873 rows,
        // leaving 1000 - 873 = 127 for the second tile. Heights are padded to four too, so the
        // one-row bitmap with a full-tile stride needs four tiles.
        int w, h, bytes, stride, tileCount, tileHeight, lastTileRows;
    } const cases[] = {
        {1000, 1000, 12, 12000, 2, 873, 127},
        {3, 1, 4, 16, 1, 655360, 4},
        {10485760, 1, 1, 10485760, 4, 1, 1}, // a row of exactly one tile
        {1000, 1000, 14, 14000, 2, 748, 252},
    };
    for (const Case& c : cases) {
        int stride = 0, count = 0, tileHeight = 0;
        unsigned char** tiles =
            cMemUtils::TiledBitmapAlloc(c.w, c.h, c.bytes, stride, count, tileHeight);
        ASSERT_NE(tiles, nullptr);
        EXPECT_EQ(stride, c.stride);
        EXPECT_EQ(count, c.tileCount);
        EXPECT_EQ(tileHeight, c.tileHeight);
        // Every tile holds the rows it claims (AddressSanitizer checks the ends).
        for (int t = 0; t < count; ++t) {
            const int rows = t < count - 1 ? tileHeight : c.lastTileRows;
            // Writes the last byte of the tile's last row, the first to fall outside if the tile
            // were allocated short.
            tiles[t][static_cast<size_t>(rows) * static_cast<size_t>(stride) - 1] = 1;
        }
        cMemUtils::TiledBitmapFree(tiles, count, tileHeight);
    }
}

TEST(DeRerazeMemory, TiledBitmapRefusals) {
    int s = 0, n = 0, th = 0;
    // Each row leaves the later arguments invalid as well, so the messages also pin the order of
    // the checks: width, height, pixel size.
    struct Case {
        int w, h, bytes;
        const char* message;
    } const cases[] = {
        {0, 0, 0, "Argument 'pWidth' cannot be less or equal to 0."},
        {1, -1, 0, "Argument 'pHeight' cannot be less or equal to 0."},
        {1, 1, 0, "Argument 'pPixelByteSize' cannot be less or equal to 0."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageOf<cArgumentException>(
                      [&] { cMemUtils::TiledBitmapAlloc(c.w, c.h, c.bytes, s, n, th); }),
                  c.message);
    // 10,485,761 pads to 10,485,764 bytes: more than one tile.
    EXPECT_EQ(MessageOf<cInvalidOperationException>(
                  [&] { cMemUtils::TiledBitmapAlloc(10485761, 1, 1, s, n, th); }),
              "Scanline width exceeds max tile size.");
}

TEST(DeRerazeMemory, TiledBitmapFreeReleasesEverythingBeforeComplainingOfNullTiles) {
    int stride = 0, count = 0, tileHeight = 0;
    // At 873 rows a tile, 2000 rows need three tiles, so there is a middle one to remove.
    unsigned char** tiles = cMemUtils::TiledBitmapAlloc(1000, 2000, 12, stride, count, tileHeight);
    ASSERT_NE(tiles, nullptr);
    ASSERT_EQ(count, 3);
    // The tile is released by hand before its slot is cleared, otherwise it would leak itself.
    // With the gap in the middle, a free loop that stopped at the first null would leak tiles[2].
    std::free(tiles[1]);
    tiles[1] = nullptr;
    // LeakSanitizer proves that the other tiles and the array were freed.
    EXPECT_EQ(MessageOf<cInvalidOperationException>(
                  [&] { cMemUtils::TiledBitmapFree(tiles, count, tileHeight); }),
              "Tiles array contains one or several null tiles.");

    // A null array is expected as cArgumentException here, whereas SafeMemCopy reports null
    // pointers as cArgumentNullException.
    EXPECT_EQ(MessageOf<cArgumentException>([] { cMemUtils::TiledBitmapFree(nullptr, 0, 0); }),
              "Argument 'pTiles' cannot be null.");
}

TEST(DeRerazeMemory, SafeMemCopyChecksTheWholeDestinationRange) {
    unsigned char block[16] = {};
    const unsigned char src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    cMemUtils::SafeMemCopy(block + 12, src, 4, block, 16); // exactly up to the end
    EXPECT_EQ(block[12], 1);
    EXPECT_EQ(block[15], 4);

    // The first row ends at 12 + 5 = 17, one byte past the block. The second starts at the end
    // itself, which has its own message. In the last row the destination also lies beyond an empty
    // block, so the length must be checked before the range.
    struct Case {
        void* dst;
        unsigned count, length;
        const char* message;
    } const cases[] = {
        {block + 12, 5, 16, "Cannot copy outside of memory block."},
        {block + 16, 1, 16, "Argument 'pDst' cannot be greater than or equal to 'pBlockStart + pBlockLength'."},
        {block + 1, 0, 16, "Argument 'pByteCount' must be greater than zero."},
        {block + 1, 1, 0, "Argument 'pBlockLength' must be greater than zero."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageOf<cArgumentException>(
                      [&] { cMemUtils::SafeMemCopy(c.dst, src, c.count, block, c.length); }),
                  c.message);
    // The block is declared to start one byte after the destination.
    EXPECT_EQ(MessageOf<cArgumentException>(
                  [&] { cMemUtils::SafeMemCopy(block, src, 1, block + 1, 8); }),
              "Argument 'pDst' cannot be less than 'pBlockStart'.");
    // Source and block start are both null; the message shows that the block start is checked
    // first.
    EXPECT_EQ(MessageOf<cArgumentNullException>(
                  [&] { cMemUtils::SafeMemCopy(block, nullptr, 1, nullptr, 8); }),
              "Argument 'pBlockStart' cannot be null.");
}

TEST(DeRerazeMemory, GuardBytesDependOnTheAddress) {
    // The alignment fixes the low two address bits, so bytes + k has remainder k modulo 4 and the
    // expected values can be listed by index.
    alignas(4) unsigned char bytes[4] = {};
    const unsigned char expected[4] = {0xBC, 0x15, 0xEF, 0xFA};
    for (int k = 0; k < 4; ++k) {
        // Setting and checking must use the same address, since the expected value depends on it.
        cMemUtils::SetGuardByte(bytes + k);
        EXPECT_EQ(bytes[k], expected[k]);
        cMemUtils::CheckGuardByte(bytes + k); // returns normally
    }
}
