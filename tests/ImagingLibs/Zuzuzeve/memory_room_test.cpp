// The memory room a request is held to before it is made: a figure set by a
// test stands, and the machine's figure follows the process's own limits
// and what it holds, the large blocks it keeps for reuse counting as room.
// The limits are set in forked children (tvkit::run_in_child), whose data
// may grow by a given headroom only.
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "kit/child_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sys/mman.h>
#include <vector>

using namespace tv;

namespace {

constexpr uint64_t kMB = uint64_t{1} << 20;

} // namespace

TEST(MemoryRoom, AFigureSetByATestStandsUntilTheMachinesComesBack)
{
    set_memory_room(123 * kMB);
    EXPECT_EQ(memory_room(), 123 * kMB);
    EXPECT_TRUE(memory_room_holds(123 * kMB));
    EXPECT_FALSE(memory_room_holds(123 * kMB + 1));
    set_memory_room(0);
    // Any machine that runs the tests has a gigabyte for them, also under
    // the sanitizers, whose terabytes of shadow are mapped, not held.
    EXPECT_GT(memory_room(), 1024 * kMB);
    EXPECT_LT(memory_room(), UINT64_MAX);
}

TEST(MemoryRoom, MemoryMappedButNeverTouchedLeavesTheRoom)
{
    // The sanitizers map terabytes of shadow as data and touch little of
    // it: 64 GB so mapped, and never touched, must not make every photo too
    // large.
    const tvkit::ChildRun r = tvkit::run_in_child(
        [] {
            const size_t bytes = size_t{64} << 30;
            void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (mapped == MAP_FAILED)
                return 2;
            const uint64_t room = memory_room();
            munmap(mapped, bytes);
            return room > 1024 * kMB ? 0 : 1;
        },
        30);
    EXPECT_EQ(r.code, 0);
}

TEST(MemoryRoom, FollowsTheProcessDataLimitAndWhatItHolds)
{
    // Room for 256 MB more data: the figure is that, less the little the
    // child maps after the limit is set.
    const tvkit::ChildRun within = tvkit::run_in_child(
        [] {
            const uint64_t room = memory_room();
            return room <= 256 * kMB && room > 240 * kMB ? 0 : 1;
        },
        30, 256);
    EXPECT_EQ(within.code, 0);
    // 64 MB held take 64 MB of the room; let go to the kept large blocks
    // they are room again, and a request that needs them has them freed.
    const tvkit::ChildRun held = tvkit::run_in_child(
        [] {
            release_large_blocks();
            const uint64_t before = memory_room();
            {
                Scratch<unsigned char> block = large_byte_block(64 * kMB, true);
                if (!block)
                    return 1;
                const uint64_t during = memory_room();
                if (during + 60 * kMB > before || during + 70 * kMB < before)
                    return 2;
            }
            if (kept_large_block_bytes() < 64 * kMB || memory_room() + 4 * kMB < before)
                return 3;
            if (memory_room_holds(before + 8 * kMB))
                return 4;
            if (!memory_room_holds(before - 30 * kMB) || kept_large_block_bytes() != 0)
                return 5;
            return 0;
        },
        30, 512);
    EXPECT_EQ(held.code, 0);
}
