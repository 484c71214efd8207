// The RAW readers' memory inside the program's control group: the room the
// readers share is what the group leaves, and a reader, confined, still
// reads its group's files as they change (it opened them before it lost the
// right to open files). The machine is a fake (tvkit::FakeMemorySystem).
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/raw/reader/raw_reader_confine.h"
#include "imageio/raw/client/raw_reader_room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "kit/fake_memory_system.h"

using namespace tv;

namespace {

constexpr uint64_t kMB = uint64_t{1} << 20;

std::string mb(uint64_t n) { return std::to_string(n * kMB) + "\n"; }

// A program in a group of `limitMb` that holds `usedMb`.
void write_group(const tvkit::FakeMemorySystem& fake, uint64_t limitMb, uint64_t usedMb)
{
    fake.write("proc/self/cgroup", "0::/app.scope\n");
    fake.write("proc/self/mountinfo", "30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    fake.write("sys/fs/cgroup/app.scope/memory.max", mb(limitMb));
    fake.write("sys/fs/cgroup/app.scope/memory.current", mb(usedMb));
}

class RawReaderGroups : public ::testing::Test {
protected:
    void TearDown() override { set_memory_facts_root(""); }
};

} // namespace

// In a group of 1.25 GiB holding 256 MB, on a machine with 3 GiB
// available, the readers share the group's 1 GiB less the program's
// eighth: four 48-megapixel developments at once then wait for each other
// instead of being ended by the kernel.
TEST_F(RawReaderGroups, TheReadersShareWhatTheGroupLeaves)
{
    const tvkit::FakeMemorySystem fake;
    write_group(fake, 1280, 256);
    set_memory_facts_root(fake.root());
    ReaderRoom& room = raw_reader_room();
    const uint64_t taken = room.take(UINT64_MAX);
    room.give(taken);
    EXPECT_EQ(taken, 896 * kMB);
}

TEST_F(RawReaderGroups, AConfinedReaderReadsItsGroupAsItChanges)
{
    const tvkit::FakeMemorySystem fake;
    write_group(fake, 1024, 100);
    set_memory_facts_root(fake.root());
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As the reader does before it takes a request (raw_reader_serve).
        keep_memory_facts_open();
        if (!rawreader::confine_raw_reader(parent))
            ::_exit(3);
        for (int look = 0; look < 2; ++look) {
            char go = 0;
            if (look > 0 && ::read(down[0], &go, 1) != 1)
                ::_exit(4);
            const uint64_t available = memory_available();
            if (::write(up[1], &available, sizeof available) != sizeof available)
                ::_exit(5);
        }
        ::_exit(0);
    }
    // Only the child's ends stay open: a child that ends is read as such.
    ::close(up[1]);
    ::close(down[0]);
    uint64_t before = 0, after = 0;
    const bool gotBefore = ::read(up[0], &before, sizeof before) == sizeof before;
    fake.write("sys/fs/cgroup/app.scope/memory.current", mb(600));
    const char go = 1;
    const bool gotAfter =
        gotBefore && ::write(down[1], &go, 1) == 1 && ::read(up[0], &after, sizeof after) == sizeof after;
    ::close(down[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(up[0]);
    ASSERT_TRUE(gotBefore && gotAfter) << "the confined child ended: status " << status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(before, 924 * kMB);
    EXPECT_EQ(after, 424 * kMB);
}
