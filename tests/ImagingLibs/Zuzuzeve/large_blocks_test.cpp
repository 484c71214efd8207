#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

using namespace tv;

namespace {

constexpr size_t kMB = size_t{1} << 20;

// Each test starts and ends with nothing kept.
class LargeBlocks : public ::testing::Test {
protected:
    void SetUp() override { release_large_blocks(); }
    void TearDown() override { release_large_blocks(); }
};

// A freed block comes back for the next request it fits (at most twice the
// size asked for), keeps its bytes unless zeroing is asked for, and is let
// go on request.
TEST_F(LargeBlocks, FreedBlockIsHandedOutAgain)
{
    void* first = nullptr;
    {
        Scratch<unsigned char> a = large_byte_block(8 * kMB, false);
        ASSERT_TRUE(a);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % (2 * kMB), 0u);
        std::memset(a.get(), 0x5A, 8 * kMB);
        first = a.get();
    }
    EXPECT_EQ(kept_large_block_bytes(), 8 * kMB);
    {
        Scratch<unsigned char> b = large_byte_block(5 * kMB, false);
        EXPECT_EQ(b.get(), first);
        EXPECT_EQ(b[5 * kMB - 1], 0x5A); // not zeroed: a reused block keeps its bytes
        EXPECT_EQ(kept_large_block_bytes(), 0u);
    }
    {
        Scratch<float> c = large_block<float>(6 * kMB / sizeof(float), true, 4);
        ASSERT_EQ(static_cast<void*>(c.get()), first);
        const std::vector<unsigned char> zeros(6 * kMB, 0);
        EXPECT_EQ(std::memcmp(c.get(), zeros.data(), zeros.size()), 0);
    }
    {
        Scratch<unsigned char> small = large_byte_block(3 * kMB, false); // below the large size: malloc
        EXPECT_NE(small.get(), first);
    }
    EXPECT_EQ(release_large_blocks(), 8 * kMB);
    EXPECT_EQ(kept_large_block_bytes(), 0u);
}

// Kept blocks never make the process hold more than it once held in use at
// the same time: a request that nothing kept fits lets kept blocks go first.
TEST_F(LargeBlocks, KeptBlocksNeverRaiseWhatIsHeld)
{
    {
        Scratch<unsigned char> a = large_byte_block(16 * kMB, false);
        Scratch<unsigned char> b = large_byte_block(8 * kMB, false);
        ASSERT_TRUE(a && b);
    } // most in use at once: 24 MB; both kept now
    EXPECT_EQ(kept_large_block_bytes(), 24 * kMB);
    // 40 MB fits no kept block; held with it: 40 + 24 > 40, so both go.
    Scratch<unsigned char> big = large_byte_block(40 * kMB, false);
    ASSERT_TRUE(big);
    EXPECT_EQ(kept_large_block_bytes(), 0u);
    big.reset();
    {
        // In use 4 MB (new) + 40 kept = 44 > most 40: but 4 MB fits no kept
        // block (40 is more than twice 4), so the kept 40 MB goes.
        Scratch<unsigned char> c = large_byte_block(4 * kMB, false);
        ASSERT_TRUE(c);
        EXPECT_EQ(kept_large_block_bytes(), 0u);
    }
}

// Blocks taken and freed on many threads at once stay consistent.
TEST_F(LargeBlocks, TakenAndFreedOnSeveralThreads)
{
    parallel_for_bands(8, 64, [](int32_t a, int32_t b) {
        for (int32_t i = a; i < b; ++i) {
            Scratch<unsigned char> s = large_byte_block((4 + static_cast<size_t>(i % 3)) * kMB, true);
            ASSERT_TRUE(s);
            EXPECT_EQ(s[0], 0);
            s[0] = 1;
        }
    });
    EXPECT_LE(kept_large_block_bytes(), 8 * 6 * kMB);
}

// The advised copies hold exactly the bytes they copy, below and above the
// size from which they are advised, on one thread and several, and a
// vector's copy stops at its end.
TEST(HugeCopies, HoldTheBytesCopied)
{
    std::vector<unsigned char> source(9 * kMB + 123);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    for (const size_t bytes : {size_t{0}, size_t{1}, kMB - 1, source.size()}) {
        SCOPED_TRACE(bytes);
        const ByteVector fromPointer = huge_copy(source.data(), bytes);
        ASSERT_EQ(fromPointer.size(), bytes);
        EXPECT_TRUE(std::equal(fromPointer.begin(), fromPointer.end(), source.begin()));
        EXPECT_EQ(huge_copy(source, bytes), fromPointer);
        // Made present in bands of huge pages first on several threads.
        for (const int32_t threads : {1, 3})
            EXPECT_EQ(huge_copy_of(source.data(), bytes, threads), fromPointer) << threads;
    }
    EXPECT_EQ(huge_copy(source, source.size() + 5).size(), source.size());
    // Zeroed on one thread and with the pages made present in bands on
    // several (the bands end inside a huge page).
    for (const int32_t threads : {1, 3}) {
        const ByteVector banded = huge_zeroed_bytes(5 * kMB + 3, threads);
        EXPECT_EQ(std::count(banded.begin(), banded.end(), 0), std::ptrdiff_t(5 * kMB + 3)) << threads;
    }
}

// A work block shortened to the result at its start keeps that result, and
// grows back into zeros where its pages were given back; a longer size
// leaves it as it is.
TEST(HugeCopies, ShorteningKeepsTheStart)
{
    std::vector<unsigned char> source(9 * kMB + 123);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    ByteVector v = huge_copy_of(source.data(), source.size(), 3);
    shorten_giving_back(v, source.size() + 1);
    EXPECT_EQ(v.size(), source.size());
    const size_t kept = 4 * kMB + 17;
    shorten_giving_back(v, kept);
    ASSERT_EQ(v.size(), kept);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), source.begin()));
    v.resize(source.size());
    EXPECT_EQ(std::count(v.begin() + std::ptrdiff_t(kept), v.end(), 0), std::ptrdiff_t(source.size() - kept));
}

} // namespace

namespace {

// /proc/buddyinfo as this machine's kind lists it (4 kB pages: order 9 is
// 2 MB, order 10 two of them).
constexpr const char* kBuddyInfo =
    "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1      3 \n"
    "Node 0, zone    DMA32      6      6      6      5      4      5      2      4      3      2    752 \n"
    "Node 0, zone   Normal  64025  71812  80629  67417  46286  23335   7339   1537    473    308   1259 \n";

} // namespace

// Huge pages are advised only as far as the system lists free 2 MB blocks,
// less its reserve: counted by hand from the text above, DMA 1 + 2 x 3,
// DMA32 2 + 2 x 752, Normal 308 + 2 x 1259.
TEST(HugePageAdvice, CountsTheFreeTwoMegabyteBlocks)
{
    EXPECT_EQ(free_huge_page_blocks(kBuddyInfo, 4096), std::optional<size_t>(7 + 1506 + 2826));
    // 16 kB pages: 2 MB is order 7.
    EXPECT_EQ(free_huge_page_blocks("Node 0, zone Normal 9 9 9 9 9 9 9 5 2 1\n", 16384),
              std::optional<size_t>(5 + 2 * 2 + 4 * 1));
    for (const char* bad : {"", "no zones here\n", "Node 0, zone Normal 1 2 x\n", "Node 0, zone Normal\n"})
        EXPECT_EQ(free_huge_page_blocks(bad, 4096), std::nullopt) << bad;
    EXPECT_EQ(free_huge_page_blocks(kBuddyInfo, 3000), std::nullopt); // 2 MB is no whole order

    EXPECT_EQ(huge_pages_to_advise(108, 4339), 108u);
    EXPECT_EQ(huge_pages_to_advise(108, 100), 84u); // what is free, less the reserve of 16
    EXPECT_EQ(huge_pages_to_advise(108, 16), 0u);
    EXPECT_EQ(huge_pages_to_advise(108, 0), 0u);
    EXPECT_EQ(huge_pages_to_advise(108, std::nullopt), 108u); // unknown: as the system decides
}
