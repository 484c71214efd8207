// What the fuzz targets share (fuzz/fuzz_file.h): the comparison of two
// developments, and the memory files' links in the temporary folder.
#include "fuzz/fuzz_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/scratch_dir.h"

namespace fs = std::filesystem;

extern char** environ;

// Two developments alike pass; two that differ, in a byte or in length, end
// the target with the reason, where the first difference lies.
TEST(FuzzFileDeathTest, DevelopmentsThatDifferEndTheTargetWithTheReason)
{
    const uint8_t a[] = {1, 2, 3, 4}, b[] = {1, 2, 9, 4};
    tvfuzz::require_same_development(a, 4, a, 4, "fuzz_test");
    tvfuzz::require_same_development(a, 0, b, 0, "fuzz_test");
    EXPECT_DEATH(tvfuzz::require_same_development(a, 4, b, 4, "fuzz_test"),
                 "fuzz_test: two developments of the same file differ \\(4 and 4 bytes, first at byte 2\\)");
    EXPECT_DEATH(tvfuzz::require_same_development(a, 4, a, 3, "fuzz_test"),
                 "fuzz_test: two developments of the same file differ \\(4 and 3 bytes, first at byte 3\\)");
}

namespace {

// The number of a process that has ended.
pid_t ended_process()
{
    std::string program = "/bin/true";
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

} // namespace

// A target killed with SIGKILL leaves its memory files' links (one for each
// RAW extension), dangling: the first memory file of a later target removes
// those, and only those. A link of a running target (here this process's,
// to a descriptor it holds), one of another name or to another file stays.
TEST(FuzzFile, LinksLeftDanglingByEndedTargetsAreRemoved)
{
    const tvkit::ScratchDir scratch("tv_fuzz_links");
    const fs::path dir = scratch.dir();
    const pid_t gone = ended_process();
    ASSERT_GT(gone, 0);
    const std::string goneFds = "/proc/" + std::to_string(gone) + "/fd/";
    const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string mine = std::to_string(getpid());
    struct Link {
        std::string name, target;
        bool stays;
    };
    const Link links[] = {
        {"tvfuzz-" + std::to_string(gone) + "-3.dng", goneFds + "3", false},
        {"tvfuzz-" + std::to_string(gone) + "-8.raw", goneFds + "8", false},
        {"tvfuzz-" + mine + "-" + std::to_string(held) + ".cr2", "/proc/" + mine + "/fd/" + std::to_string(held), true},
        {"tvfuzz-" + std::to_string(gone) + "-4.nef", "/nowhere/4", true},
        {"tvfuzz-" + std::to_string(gone) + "-5.arw", goneFds + "6", true},
        {"other-" + std::to_string(gone) + "-3.dng", goneFds + "3", true},
    };
    for (const Link& l : links)
        fs::create_symlink(l.target, dir / l.name);

    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    setenv("TMPDIR", dir.c_str(), 1);
    {
        const tvfuzz::MemoryFile file(".dng");
        EXPECT_TRUE(fs::exists(file.path())) << file.path();
        EXPECT_EQ(fs::path(file.path()).parent_path(), dir);
    }
    if (before)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ::close(held);

    for (const Link& l : links)
        EXPECT_EQ(fs::is_symlink(dir / l.name), l.stays) << l.name;
}
