// A listed photo is told changed by its file alone: the file's identity and
// size on disk, and the size it shows. A RAW file read another way than
// when it was listed (its embedded preview or a development, as the memory
// of the moment lets the reader answer) is the same photo; so is one whose
// description is refused now while its file is the one listed.
#include "app/common/photo_services.h"
#include "fake_photo_services.h"

#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>

using namespace tv;

namespace {

constexpr FileIdentity kListedFile{1, 100, 5000};

struct ChangeCase {
    const char* name;
    bool listedFromPreview;                      // the road the photo was listed with
    std::function<void(tvtest::FakePhoto&)> now; // what the file is like at Next or Process
    std::optional<PhotoProblem> expected;
    int32_t width = 0; // the size a Changed photo is reported with
    int32_t height = 0;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

struct ListedPhotoChanged : ::testing::TestWithParam<ChangeCase> {};

} // namespace

TEST_P(ListedPhotoChanged, IsToldByTheFileItself)
{
    const ChangeCase& c = GetParam();
    tvtest::FakePhotoServices services;
    tvtest::FakePhoto& photo = services.photos["/r/IMG_1.CR2"] = tvtest::raw_photo(60, 40);
    photo.description.format = PhotoFormat::Raw;
    photo.description.rawFromPreview = c.listedFromPreview;
    photo.file = kListedFile;
    const PhotoDescription listed = photo.description;
    c.now(photo);

    const auto changed = listed_photo_changed(services, "/r/IMG_1.CR2", listed, kListedFile, 1);
    ASSERT_EQ(changed.has_value(), c.expected.has_value());
    if (!changed)
        return;
    EXPECT_EQ(changed->path, "/r/IMG_1.CR2");
    EXPECT_EQ(changed->problem, *c.expected);
    EXPECT_EQ(changed->width, c.width);
    EXPECT_EQ(changed->height, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListedPhotoChanged,
    ::testing::Values(
        // The same file, another road: not changed.
        ChangeCase{"listed_from_its_preview_developed_now", true, [](auto& p) { p.previewMisses = 1; }, std::nullopt},
        ChangeCase{"listed_developed_from_its_preview_now", false, [](auto& p) { p.description.rawFromPreview = true; },
                   std::nullopt},
        // The same file, its description refused for the moment: its decode
        // answers for it.
        ChangeCase{"same_file_not_described_now", true, [](auto& p) { p.describeResult = -9; }, std::nullopt},
        // Another file, whatever it describes as.
        ChangeCase{"renamed_over_at_the_same_length", true, [](auto& p) { p.file->inode = 101; }, PhotoProblem::Changed,
                   60, 40},
        ChangeCase{"written_anew_at_another_length", true, [](auto& p) { p.file->bytes = 6000; }, PhotoProblem::Changed,
                   60, 40},
        ChangeCase{"another_file_not_described", true,
                   [](auto& p) {
                       p.file->inode = 101;
                       p.describeResult = -3;
                   },
                   PhotoProblem::Damaged},
        // The same file showing another size.
        ChangeCase{"another_shown_size", true, [](auto& p) { p.description.width = 80; }, PhotoProblem::Changed, 80,
                   40},
        ChangeCase{"gone", true,
                   [](auto& p) {
                       p.file.reset();
                       p.describeResult = -1;
                       p.fileProblem = PhotoProblem::Missing;
                   },
                   PhotoProblem::Missing}),
    [](const ::testing::TestParamInfo<ChangeCase>& i) { return std::string(i.param.name); });

TEST(FileIdentity, IsTheFileAndItsLengthNotTheName)
{
    tvkit::ScratchDir scratch("tv_file_identity");
    const std::string path = scratch.write("IMG_1.CR2", {1, 2, 3, 4});
    const auto listed = file_identity(path);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->bytes, 4);

    // Written again in place at the same length: the same file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "wxyz";
    EXPECT_EQ(file_identity(path), listed);
    // Another file renamed over it, of the same length: another one.
    std::filesystem::rename(scratch.write("other.CR2", {1, 2, 3, 4}), path);
    const auto renamed = file_identity(path);
    ASSERT_TRUE(renamed);
    EXPECT_NE(renamed, listed);
    EXPECT_EQ(renamed->bytes, 4);
    // Longer in place: another one.
    std::ofstream(path, std::ios::binary | std::ios::app) << "more";
    EXPECT_EQ(file_identity(path)->bytes, 8);
    EXPECT_NE(file_identity(path), renamed);
    std::filesystem::remove(path);
    EXPECT_FALSE(file_identity(path));
}
