// The record of live temporary files: a save's file beside its target is
// recorded from creation to rename, a clean-up removes it (the save then
// fails and the target stays), and once the process is ending no save
// creates a file at all.
#include "imageio/imageio.h"

#include "imageio/reader_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

using namespace tv;
namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& p)
{
    const readertest::Bytes bytes = readertest::read_file(p.string());
    return std::string(bytes.begin(), bytes.end());
}

size_t files_in(const fs::path& folder) { return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {})); }

} // namespace

TEST(LiveTemporaryFiles, ASavesFileIsRecordedUntilItIsRenamedOrAbandoned)
{
    tvkit::ScratchDir dir("tv_live");
    const std::string target = dir.path("out.jpg").string();
    const size_t before = live_temporary_file_count();
    {
        ReplacementFile file;
        ASSERT_TRUE(file.open(target.c_str()));
        EXPECT_EQ(live_temporary_file_count(), before + 1);
        std::fputs("new", file.file());
        ASSERT_TRUE(file.commit());
        EXPECT_EQ(live_temporary_file_count(), before);
    }
    EXPECT_EQ(contents(target), "new");
    {
        ReplacementFile file;
        ASSERT_TRUE(file.open(target.c_str()));
        EXPECT_EQ(live_temporary_file_count(), before + 1);
    }
    EXPECT_EQ(live_temporary_file_count(), before);
    EXPECT_EQ(files_in(dir.dir()), 1u);
}

TEST(LiveTemporaryFiles, TheCleanUpRemovesASaveInProgressAndTheTargetStays)
{
    tvkit::ScratchDir dir("tv_live");
    const std::string target = dir.path("out.tif").string();
    std::ofstream(target) << "old";
    ReplacementFile file;
    ASSERT_TRUE(file.open(target.c_str()));
    std::fputs("new", file.file());
    ASSERT_EQ(files_in(dir.dir()), 2u);
    remove_all_temporary_files();
    EXPECT_EQ(files_in(dir.dir()), 1u);
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(files_in(dir.dir()), 1u);
}

TEST(LiveTemporaryFiles, OnceTheProcessIsEndingNoSaveCreatesAFile)
{
    // The end is for good: it runs in a child process.
    tvkit::ScratchDir dir("tv_live");
    const std::string target = dir.path("out.jpg").string();
    const std::string open = dir.path("open.jpg").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ReplacementFile running;
        if (!running.open(open.c_str()))
            ::_exit(10);
        remove_temporary_files_for_exit();
        ReplacementFile late;
        const bool refused = !late.open(target.c_str()) && errno == ECANCELED;
        ::_exit(refused && !running.commit() ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(files_in(dir.dir()), 0u);
}
