// The set's document: its image-information dictionary and its private
// temporary file of aligned photos.
#include "app/common/hdr_image_document.h"
#include "app/common/temporary_files.h"

#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tv;

namespace {

// Stream buffer iterators take every byte as it is, without skipping white space. A file that
// cannot be opened gives an empty result, so it fails a comparison with real content.
Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(ImageInfo, FreshDocumentHoldsTheFourAlwaysPresentKeys)
{
    ZQHdrImageDocument doc;
    // The count of photos is listed although it is 0, whereas sizes of 0 are missing. A reader of
    // the dictionary may rely on these four keys but must check for the others.
    const ImageInfoDico expect{{kSamplesPerPixel, 3}, {kBitsPerSampleOrig, 8}, {kBitsPerSampleFinal, 8},
                               {kCountSourcePhotos, 0}};
    EXPECT_EQ(doc.getZQImageInfosDico(), expect);
}

TEST(ImageInfo, SizesAppearOnlyAboveZeroAndRoundTrip)
{
    ZQHdrImageDocument doc;
    // The seven sizes have different values from 1 to 7, so two keys mapped to each other's fields
    // would show up in the round trip.
    const ImageInfoDico all{{kWidthOrigUncropped, 1},  {kHeightOrigUncropped, 2}, {kWidthFullRes, 3},
                            {kHeightFullRes, 4},       {kRowFullRes, 5},          {kSamplesPerPixel, 1},
                            {kBitsPerSampleOrig, 16},  {kBitsPerSampleFinal, 16}, {kCountSourcePhotos, 5},
                            {kWidthPreview, 6},        {kHeightPreview, 7}};
    doc.setZQImageInfosFrom(all);
    EXPECT_EQ(doc.getZQImageInfosDico(), all);
    EXPECT_EQ(doc.rowFullResImage, 5);
    EXPECT_EQ(doc.bpsOut, 16);

    // Sizes of 0 or below are left out, and setting back from that
    // dictionary leaves the fields as they are.
    ZQHdrImageDocument other;
    other.wPreview = -4;
    other.wFullResImage = 0;
    other.hPreview = 9;
    const ImageInfoDico d = other.getZQImageInfosDico();
    EXPECT_EQ(d.count(kWidthPreview), 0u);
    EXPECT_EQ(d.count(kWidthFullRes), 0u);
    EXPECT_EQ(d.at(kHeightPreview), 9);
    // Only the keys present are applied. The preview width keeps its 6 and the full width its 3,
    // but the preview height goes from 7 to 9. The always-present keys do overwrite: samples per
    // pixel go from 1 to 3 and the photo count from 5 to 0.
    doc.setZQImageInfosFrom(d);
    EXPECT_EQ(doc.wPreview, 6);
    EXPECT_EQ(doc.wFullResImage, 3);
    EXPECT_EQ(doc.hPreview, 9);
    EXPECT_EQ(doc.sppImage, 3);
    EXPECT_EQ(doc.cntSourcePhotos, 0);
}

TEST(TemporaryFile, CreatedPrivateUniqueAndRemovedWithTheDocument)
{
    tvkit::ScratchDir dir("tv_doc");
    const std::string folder = dir.dir().string();
    const Bytes photos{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The count covers the whole process, so files left by other tests are allowed for by
    // comparing with this starting value.
    const size_t liveBefore = live_temporary_file_count();
    std::string first, second;
    {
        // The inner block ends the document's life before the checks that follow it, as the
        // destructor is what removes the current file.
        ZQHdrImageDocument doc;
        ASSERT_TRUE(doc.writeSourcePhotosDump(photos.data(), photos.size(), folder));
        first = doc.getSourcePhotosDumpPath();
        // A second write makes a new file and moves the path on to it. It neither reuses nor
        // deletes the first, which stays registered, hence the count of two more.
        ASSERT_TRUE(doc.writeSourcePhotosDump(photos.data(), photos.size(), folder));
        second = doc.getSourcePhotosDumpPath();
        EXPECT_NE(first, second);
        for (const std::string& p : {first, second}) {
            const std::string name = std::filesystem::path(p).filename().string();
            // "<base>.<pid>.XXXXXX": the next start knows whose it is.
            const std::string pid = std::to_string(::getpid());
            EXPECT_EQ(name.rfind(std::string(kSourcePhotosDumpName) + "." + pid + ".", 0), 0u) << name;
            // The 8 is made up of two dots and the six random characters.
            EXPECT_EQ(name.size(), std::string(kSourcePhotosDumpName).size() + pid.size() + 8) << name;
            EXPECT_EQ(temporary_file_owner(name), ::getpid());
            struct stat st {};
            // lstat and not stat, so that a symlink would be seen as a link and not as the file it
            // points to.
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(read_file(p), photos); // end to end, no header
        }
        EXPECT_EQ(live_temporary_file_count(), liveBefore + 2);
    }
    // Released: its own file is gone; the earlier one, whose path was
    // replaced, stays until the program ends.
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_TRUE(std::filesystem::exists(first));
    remove_all_temporary_files();
    EXPECT_FALSE(std::filesystem::exists(first));
    // Zero and not the starting value, because the call above clears every registered file in the
    // process, including those of earlier tests.
    EXPECT_EQ(live_temporary_file_count(), 0u);
}

TEST(TemporaryFile, PlantedNamesAreNeitherFollowedNorRemoved)
{
    tvkit::ScratchDir dir("tv_doc");
    const std::string folder = dir.dir().string();
    const std::string base = std::string(kSourcePhotosDumpName);
    // The old fixed name, a file left by an earlier run and a dangling
    // symlink another user planted toward a file of their choosing.
    const std::filesystem::path target = dir.path("victim");
    const std::filesystem::path link = dir.path(base);
    // The link's target does not exist. If the writer opened the fixed name and followed the link,
    // it would create the target, and the check for it below would find it.
    std::filesystem::create_symlink(target, link);
    {
        std::ofstream(dir.path(base + ".old")) << "earlier";
    }
    const Bytes photos(1000, 7);
    std::string made;
    {
        ZQHdrImageDocument doc;
        ASSERT_TRUE(doc.writeSourcePhotosDump(photos.data(), photos.size(), folder));
        made = doc.getSourcePhotosDumpPath();
        EXPECT_NE(made, link.string());
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    // exists() follows links and would report false for a dangling one even while it is still
    // there, so the link itself is asked about.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::exists(dir.path(base + ".old")));
    EXPECT_FALSE(std::filesystem::exists(made));
}

TEST(TemporaryFile, FailuresLeaveNoPathAndReleaseStillClears)
{
    ZQHdrImageDocument doc;
    const Bytes photos(16, 1);
    // The capture stays open until the log is fetched below, so it holds the messages of both the
    // failed write and the failed removal.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(doc.writeSourcePhotosDump(photos.data(), photos.size(), "/nonexistent-folder-of-tonalvista"));
    // A failed write leaves the path empty, so a caller never gets the name of a file that was not
    // written.
    EXPECT_TRUE(doc.getSourcePhotosDumpPath().empty());

    // A file deleted behind the document's back: release logs it and goes on.
    tvkit::ScratchDir dir("tv_doc");
    ASSERT_TRUE(doc.writeSourcePhotosDump(photos.data(), photos.size(), dir.dir().string()));
    const std::string path = doc.getSourcePhotosDumpPath();
    std::filesystem::remove(path);
    // Both images are set so that release has something left to drop after the failed removal. If
    // it gave up at the missing file, they would stay in memory.
    doc.setMergedHdrFullRes(std::make_shared<const Bytes>(Bytes(8, 1)));
    doc.setFinalImageFullRes(std::make_shared<const Bytes>(Bytes(8, 2)));
    // Called directly and not through the destructor, so that the cleared state can still be
    // looked at.
    doc.release();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Tried but failed to remove temporary file: " + path), std::string::npos) << log;
    EXPECT_TRUE(doc.getSourcePhotosDumpPath().empty());
    EXPECT_FALSE(doc.getMergedHdrFullRes());
    EXPECT_FALSE(doc.getFinalImageFullRes());
}

TEST(TemporaryFile, ShortWriteRemovesThePartialFile)
{
    // A file-size limit makes the write stop part way, as a full disk does.
    tvkit::ScratchDir dir("tv_doc");
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. It has to be ignored
    // before the limit is lowered; the write then fails with an error the code can handle.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit changes, because an ordinary process may raise that again up to the hard
    // limit. Of the 1000 bytes at most 100 fit.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Bytes photos(1000, 3);
    testing::internal::CaptureStderr();
    const std::string path = write_private_temporary_file("x", photos.data(), photos.size(), dir.dir().string());
    // The log text is not needed; the call ends the capture.
    testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the handler belong to the whole process, so both are put back before the
    // checks; otherwise later tests would run under them.
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(path.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.dir()));
    // The limit is back to normal here, so this failure comes from the null data with a size of 4.
    EXPECT_TRUE(write_private_temporary_file("x", nullptr, 4, dir.dir().string()).empty());
}

namespace {

// A process id that no process has: a child that has ended and been reaped.
pid_t ended_process()
{
    // The child leaves through _exit, which skips the exit handlers and stream buffers it copied
    // from the test program. The wait matters too: until it is reaped, an ended child keeps its
    // process id and would still look alive. Afterwards the system may hand the number out again,
    // so it should be used soon.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// What is put on disk under the name. The same name can be removable as one kind and not as
// another.
enum class Kind { File, Link, Folder, FolderWithFiles, OtherUsersFile };

struct StaleCase {
    const char* name;
    std::string fileName; // "{ended}" and "{running}" stand for process ids
    Kind kind;
    // Whether the file must be gone afterwards. The number of true values is also the return value
    // expected from the removal.
    bool removed;
};

} // namespace

TEST(TemporaryFile, StaleFilesOfEndedProcessesAreRemovedAndNoOtherFile)
{
    const std::string base = kSourcePhotosDumpName;
    const std::string tags = kTagCopyFolderName;
    const std::string ended = std::to_string(ended_process());
    // The parent is a process that is running but is not this one, so the check cannot pass just
    // by comparing with its own id.
    const std::string running = std::to_string(::getppid());
    // All cases share one folder, so each file name has to be unique. A name counts only with the
    // known base, a process id without a leading zero and a suffix of exactly six characters. The
    // kind must fit as well: a plain file for the dump name, a folder for the tag copy name.
    const std::vector<StaleCase> cases = {
        {"ended process", base + "." + ended + ".aB3dE9", Kind::File, true},
        {"running process", base + "." + running + ".aB3dE9", Kind::File, false},
        {"this process", base + "." + std::to_string(::getpid()) + ".aB3dE9", Kind::File, false},
        {"ended process, a link", base + "." + ended + ".lInK00", Kind::Link, false},
        {"ended process, a folder", base + "." + ended + ".fOld00", Kind::Folder, false},
        {"ended process, another user's", base + "." + ended + ".oThEr0", Kind::OtherUsersFile, false},
        {"no process id (an older run's name)", base + ".aB3dE9", Kind::File, false},
        {"a leading zero", base + ".0" + ended + ".aB3dE9", Kind::File, false},
        {"a longer suffix", base + "." + ended + ".aB3dE9x", Kind::File, false},
        {"another program's", "other." + ended + ".aB3dE9", Kind::File, false},
        {"a tag copy's folder, ended process", tags + "." + ended + ".tAgS00", Kind::FolderWithFiles, true},
        {"a tag copy's folder, running process", tags + "." + running + ".tAgS00", Kind::FolderWithFiles, false},
        {"a tag copy's name, a link", tags + "." + ended + ".lInK00", Kind::Link, false},
        {"a tag copy's name, no process id", tags + ".tAgS00", Kind::FolderWithFiles, false},
    };
    tvkit::ScratchDir dir("tv_stale");
    // The target of every planted link. It lies in the scanned folder itself, but its name fits
    // neither pattern, so only a followed link could remove or change it.
    const std::filesystem::path outside = dir.path("outside");
    std::ofstream(outside) << "kept";
    for (const StaleCase& c : cases) {
        const std::filesystem::path p = dir.path(c.fileName);
        switch (c.kind) {
        case Kind::File:
            std::ofstream(p) << "x";
            break;
        case Kind::Link:
            std::filesystem::create_symlink(outside, p);
            break;
        case Kind::Folder:
            std::filesystem::create_directory(p);
            break;
        case Kind::FolderWithFiles:
            std::filesystem::create_directory(p);
            std::ofstream(p / "tags.exif") << "x";
            // The folder holds a link next to a plain file, so that removing its contents has to
            // delete the link and not its target.
            std::filesystem::create_symlink(outside, p / "source.jpg");
            break;
        case Kind::OtherUsersFile:
            // When the owner cannot be changed, the file must not stay: it would belong to this
            // user and be removed as stale, giving a count of 3 where the table expects 2.
            std::ofstream(p) << "x";
            // Only root can give a file away; others leave the case out.
            if (::geteuid() != 0 || ::chown(p.c_str(), 65534, 65534) != 0)
                std::filesystem::remove(p);
            break;
        }
    }
    const auto removed = std::count_if(cases.begin(), cases.end(), [](const StaleCase& c) { return c.removed; });
    EXPECT_EQ(remove_stale_temporary_files(dir.dir().string()), static_cast<size_t>(removed));
    EXPECT_TRUE(std::filesystem::exists(outside)); // a link in a removed folder is not followed
    for (const StaleCase& c : cases) {
        // Without root this file was never left in place, so its absence says nothing about the
        // removal.
        if (c.kind == Kind::OtherUsersFile && ::geteuid() != 0)
            continue;
        std::error_code ec;
        const bool there =
            std::filesystem::symlink_status(dir.path(c.fileName), ec).type() != std::filesystem::file_type::not_found;
        EXPECT_EQ(there, !c.removed) << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(outside));
}
