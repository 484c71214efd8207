// The memory room a request is held to before it is made: a figure set by a
// test stands, and the machine's figure follows the process's own limits
// and what it holds, the large blocks it keeps for reuse counting as room,
// and the control groups it is in, from its own up to the root.
// The limits are set in forked children (tvkit::run_in_child), whose data
// may grow by a given headroom only.
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include "kit/child_run.h"
#include "kit/fake_memory_system.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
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

// ---- Control groups: the room follows the process's own group ----
//
// A fake machine (tvkit::FakeMemorySystem) stands in for /proc and the
// control-group folders; each case lists the process's groups, the mounts
// and the groups' files, and the room its groups leave.

namespace {

constexpr uint64_t kNoGroupLimit = UINT64_MAX;

const char* const kMountsV2 = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                              "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 "
                              "cgroup2 rw,nsdelegate,memory_recursiveprot\n";
const char* const kMountsHybrid = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                  "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
                                  "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                                  "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                                  "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

std::string mb(uint64_t n) { return std::to_string(n * kMB) + "\n"; }
// A version 2 memory.stat with the group's page cache on its two lists and
// the file pages mapped.
std::string v2_stat(uint64_t inactiveMb, uint64_t activeMb, uint64_t mappedMb)
{
    return "anon 1000\nfile 2000\nfile_mapped " + std::to_string(mappedMb * kMB) +
           "\nfile_dirty 0\ninactive_anon 0\nactive_anon 0\ninactive_file " + std::to_string(inactiveMb * kMB) +
           "\nactive_file " + std::to_string(activeMb * kMB) + "\n";
}

struct GroupCase {
    const char* name;
    const char* groupList; // proc/self/cgroup; nullptr: none
    const char* mounts;    // proc/self/mountinfo; nullptr: none
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> unreadable;
    uint64_t groupsRoom; // what the groups leave; kNoGroupLimit: nothing
    bool lessResident;   // less what the process holds (a limit whose usage is not read)
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

const std::string kApp = "sys/fs/cgroup/user.slice/user-1000.slice/app.scope/";
const std::string kUser = "sys/fs/cgroup/user.slice/user-1000.slice/";
const std::string kSlice = "sys/fs/cgroup/user.slice/";

const GroupCase kGroupCases[] = {
    // Own group 1 GiB with 100 MB used, 40 MB of it page cache no one maps
    // (20 inactive, 30 active, 10 mapped): 964 MB; a parent without a
    // limit; the slice above 512 MB with 300 MB used, 50 MB of it unmapped
    // page cache: 262 MB, the tightest.
    {"V2TighterParent",
     "0::/user.slice/user-1000.slice/app.scope\n",
     kMountsV2,
     {{kApp + "memory.max", mb(1024)},
      {kApp + "memory.high", "max\n"},
      {kApp + "memory.current", mb(100)},
      {kApp + "memory.stat", v2_stat(20, 30, 10)},
      {kUser + "memory.max", "max\n"},
      {kUser + "memory.current", mb(400)},
      {kSlice + "memory.max", mb(512)},
      {kSlice + "memory.current", mb(300)},
      {kSlice + "memory.stat", v2_stat(30, 40, 20)},
      {"sys/fs/cgroup/memory.stat", v2_stat(0, 0, 0)}},
     {},
     262 * kMB,
     false},
    {"V2NoLimitAnywhere",
     "0::/user.slice/user-1000.slice/app.scope\n",
     kMountsV2,
     {{kApp + "memory.max", "max\n"},
      {kApp + "memory.high", "max\n"},
      {kApp + "memory.current", mb(100)},
      {kSlice + "memory.max", "max\n"},
      {kSlice + "memory.current", mb(300)}},
     {},
     kNoGroupLimit,
     false},
    // Above memory.high the kernel holds the group's work back: 400 MB high,
    // 100 MB used, no memory.stat to read.
    {"V2HighBelowMax",
     "0::/job\n",
     kMountsV2,
     {{"sys/fs/cgroup/job/memory.max", mb(1024)},
      {"sys/fs/cgroup/job/memory.high", mb(400)},
      {"sys/fs/cgroup/job/memory.current", mb(100)}},
     {},
     300 * kMB,
     false},
    // Memory counted by version 1 beside a version 2 hierarchy: the own
    // group has no limit (version 1's huge number), its parent 1280 MB with
    // 1024 MB used, 100 MB of it page cache no one maps (total_, the group's
    // and its children's). The version 2 group's limit does not count.
    {"V1Hybrid",
     "12:pids:/process_api/abc\n4:memory:/process_api/abc\n1:name=systemd:/process_api/abc\n0::/process_api/abc\n",
     kMountsHybrid,
     {{"sys/fs/cgroup/memory/process_api/abc/memory.limit_in_bytes", "9223372036854771712\n"},
      {"sys/fs/cgroup/memory/process_api/abc/memory.usage_in_bytes", mb(200)},
      {"sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", mb(1280)},
      {"sys/fs/cgroup/memory/process_api/memory.usage_in_bytes", mb(1024)},
      {"sys/fs/cgroup/memory/process_api/memory.stat",
       "cache 1\nmapped_file 0\ninactive_file 1\nactive_file 1\ntotal_cache 2\ntotal_mapped_file " +
           std::to_string(20 * kMB) + "\ntotal_inactive_file " + std::to_string(60 * kMB) + "\ntotal_active_file " +
           std::to_string(60 * kMB) + "\n"},
      {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
      {"sys/fs/cgroup/memory/memory.usage_in_bytes", mb(5000)},
      {"sys/fs/cgroup/unified/process_api/abc/memory.max", mb(10)}},
     {},
     356 * kMB,
     false},
    // Inside a namespace of its own the process's group is the mount's root.
    {"NamespaceRoot",
     "0::/\n",
     kMountsV2,
     {{"sys/fs/cgroup/memory.max", mb(800)}, {"sys/fs/cgroup/memory.current", mb(200)}},
     {},
     600 * kMB,
     false},
    // A container without a namespace of its own is shown its own group at
    // the mount's root: the path is of the hierarchy, the folder the root.
    {"MountShowsItsOwnGroup",
     "0::/system.slice/docker-ab.scope\n",
     "30 22 0:26 /system.slice/docker-ab.scope /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n",
     {{"sys/fs/cgroup/memory.max", mb(700)},
      {"sys/fs/cgroup/memory.current", mb(100)},
      {"sys/fs/cgroup/system.slice/docker-ab.scope/memory.max", mb(1)}},
     {},
     600 * kMB,
     false},
    // Mounted elsewhere, under a name mountinfo escapes.
    {"MountedElsewhere",
     "0::/app\n",
     "30 22 0:26 / /run/cgroup\\040two rw - cgroup2 none rw\n",
     {{"run/cgroup two/app/memory.max", mb(300)},
      {"run/cgroup two/app/memory.current", mb(44)},
      {"sys/fs/cgroup/app/memory.max", mb(1)}},
     {},
     256 * kMB,
     false},
    // The own group's usage cannot be read: its limit is set against what
    // the process holds; the parent's limit cannot be read: none.
    {"UnreadableFiles",
     "0::/a/b\n",
     kMountsV2,
     {{"sys/fs/cgroup/a/b/memory.max", mb(500)}, {"sys/fs/cgroup/a/memory.current", mb(1)}},
     {"sys/fs/cgroup/a/b/memory.current", "sys/fs/cgroup/a/memory.max"},
     500 * kMB,
     true},
    // No list of groups: the limits at the usual root folders, as before.
    {"NoGroupsListed",
     nullptr,
     kMountsV2,
     {{"sys/fs/cgroup/memory.max", mb(900)}, {"sys/fs/cgroup/memory/memory.limit_in_bytes", mb(2000)}},
     {},
     900 * kMB,
     true},
    // No mounts listed: the usual place.
    {"NoMountsListed",
     "0::/a\n",
     nullptr,
     {{"sys/fs/cgroup/a/memory.max", mb(256)}, {"sys/fs/cgroup/a/memory.current", "0\n"}},
     {},
     256 * kMB,
     false},
    // A group outside the namespace's root ("/.."): the mount's own folder
    // only, never a folder beside it.
    {"OutsideTheNamespace",
     "0::/../sibling\n",
     kMountsV2,
     {{"sys/fs/cgroup/memory.max", mb(640)},
      {"sys/fs/cgroup/memory.current", mb(40)},
      {"sys/fs/sibling/memory.max", mb(1)}},
     {},
     600 * kMB,
     false},
    // Mapped shared memory counts among the mapped file pages but sits on
    // neither file list: none of the page cache is taken as dropped.
    {"MappedBeyondThePageCache",
     "0::/g\n",
     kMountsV2,
     {{"sys/fs/cgroup/g/memory.max", mb(500)},
      {"sys/fs/cgroup/g/memory.current", mb(200)},
      {"sys/fs/cgroup/g/memory.stat", v2_stat(10, 10, 100)}},
     {},
     300 * kMB,
     false},
    // More used than the limit (the kernel is reclaiming): no room, not a
    // negative one.
    {"UsageAboveTheLimit",
     "0::/g\n",
     kMountsV2,
     {{"sys/fs/cgroup/g/memory.max", mb(100)}, {"sys/fs/cgroup/g/memory.current", mb(150)}},
     {},
     0,
     false},
};

class MemoryGroups : public ::testing::TestWithParam<GroupCase> {
protected:
    void SetUp() override { release_large_blocks(); }
    void TearDown() override { set_memory_facts_root(""); }
};

uint64_t page_bytes() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// What the machine leaves the fake process, its address-space limits
// aside: those the test runs under are not the fake's.
bool no_address_limits()
{
    rlimit as{}, data{};
    return getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur == RLIM_INFINITY && getrlimit(RLIMIT_DATA, &data) == 0 &&
           data.rlim_cur == RLIM_INFINITY;
}

} // namespace

TEST_P(MemoryGroups, TheTightestGroupUpToTheRootHoldsTheRoom)
{
    const GroupCase& c = GetParam();
    const tvkit::FakeMemorySystem fake;
    if (c.groupList)
        fake.write("proc/self/cgroup", c.groupList);
    if (c.mounts)
        fake.write("proc/self/mountinfo", c.mounts);
    for (const auto& [path, text] : c.files)
        fake.write(path, text);
    for (const std::string& path : c.unreadable)
        fake.make_unreadable(path);
    set_memory_facts_root(fake.root());

    const uint64_t resident = tvkit::FakeMemorySystem::kResidentPages * page_bytes();
    const uint64_t groups = c.lessResident ? c.groupsRoom - resident : c.groupsRoom;
    const uint64_t machine = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * page_bytes() - resident;
    EXPECT_EQ(memory_available(), std::min(groups, tvkit::FakeMemorySystem::kAvailableBytes));
    if (no_address_limits())
        EXPECT_EQ(memory_room(), std::min(groups, machine));
    else
        EXPECT_LE(memory_room(), std::min(groups, machine));
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryGroups, ::testing::ValuesIn(kGroupCases),
                         [](const ::testing::TestParamInfo<GroupCase>& i) { return std::string(i.param.name); });

// The files are opened once and read afresh: with the fake machine gone
// from its place (nothing can be opened there any more, as for a confined
// reader), the group's usage is still read as it changes; and a process
// moved to another group is held to that group from then on.
TEST(MemoryGroupFiles, AreReadAfreshAndFollowAMove)
{
    release_large_blocks();
    tvkit::FakeMemorySystem fake;
    fake.write("proc/self/cgroup", "0::/first\n");
    fake.write("proc/self/mountinfo", kMountsV2);
    fake.write("sys/fs/cgroup/first/memory.max", mb(1024));
    fake.write("sys/fs/cgroup/first/memory.current", mb(100));
    fake.write("sys/fs/cgroup/second/memory.max", mb(300));
    fake.write("sys/fs/cgroup/second/memory.current", mb(100));
    set_memory_facts_root(fake.root());
    keep_memory_facts_open();
    EXPECT_EQ(memory_available(), 924 * kMB);

    const std::string moved = fake.root() + "_moved";
    ASSERT_EQ(std::rename(fake.root().c_str(), moved.c_str()), 0);
    std::ofstream(moved + "/sys/fs/cgroup/first/memory.current", std::ios::trunc) << mb(700);
    const uint64_t afresh = memory_available();
    ASSERT_EQ(std::rename(moved.c_str(), fake.root().c_str()), 0);
    EXPECT_EQ(afresh, 324 * kMB);

    fake.write("proc/self/cgroup", "0::/second\n");
    EXPECT_EQ(memory_available(), 200 * kMB);
    set_memory_facts_root("");
}
