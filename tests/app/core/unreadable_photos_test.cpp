// Photos that cannot be read say so, naming the file and why: when they are
// added (the checks, the thumbnail pass) and when Next loads them. The
// reasons come from the photo services (the double's tables for those a test
// cannot bring about on disk), and from real files: a phone photo cut short
// or overwritten inside, a JPEG without an embedded thumbnail cut short, a
// photo deleted after it was added, a photo its user may not read.
#include "app/shell/image_selection_model.h"
#include "bracket_files.h"
#include "fake_photo_services.h"

#include "kit/libraw_crash.h"
#include "kit/scratch_dir.h"
#include "kit/source_files.h"
#include "kit/testdata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include <unistd.h>

using namespace tv;

namespace {

const char* kGone = "The file is no longer there: it was moved, renamed or deleted.";
const char* kNoPermission = "You do not have permission to read the file.";
const char* kDamaged = "The file is damaged: its image data ends early or is corrupt.";
const char* kUnsupported = "The file holds a kind of image that cannot be read, such as CMYK or indexed colours.";
const char* kNoMemory = "There is not enough memory to read the file.";
// A photo too large for the memory, named by its listed size.
const char* kTooLarge = "The photo is 60 x 40 pixels: more than this computer's memory can hold.";
const char* kTooManyScans = "The photo is stored in more scans than can be read (at most 100); it is not damaged. "
                            "Saved again as a standard JPEG, it can be added.";
// The checks refuse the whole batch: the photo before it goes too, named.
const char* kWithFirst = "\r\n\r\nThe photo with it was not added: first.tif.";
const char* kWithFirstRaw = "\r\n\r\nThe photo with it was not added: first.cr2.";

enum class Stage { Describe, Thumbnail, Preview };

struct UnreadableCase {
    const char* name;
    Stage stage;
    const char* path;
    int code;                 // the failing call's code
    PhotoProblem fileProblem; // what the file system says (Unknown: it opens)
    std::string message;      // the alert's, "" for none at that stage
    PhotoProblem reported;    // the preview load's reason
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

struct UnreadablePhoto : ::testing::TestWithParam<UnreadableCase> {
    tvtest::FakePhotoServices services;
    MemoryUserDefaults defaults;
    ImageSelectionModel model{services, defaults};
    RecordingAlertSink alerts;
};

} // namespace

TEST_P(UnreadablePhoto, IsNamedWithItsReason)
{
    const UnreadableCase& c = GetParam();
    const bool raw = std::string(c.path).ends_with(".cr2");
    const std::string first = raw ? "/u/first.cr2" : "/u/first.tif"; // a batch shares its extension
    services.photos[first] = raw ? tvtest::raw_photo(60, 40) : tvtest::tiff_photo(60, 40);
    tvtest::FakePhoto& p = services.photos[c.path] = services.photos[first];
    p.fileProblem = c.fileProblem;
    switch (c.stage) {
    case Stage::Describe: p.describeResult = c.code; break;
    case Stage::Thumbnail:
        p.pixels = nullptr;
        p.decodeResult = c.code;
        break;
    case Stage::Preview:
        // Listed from its embedded thumbnail; the photo itself fails.
        p.embedded = tvtest::flat_rgb(30, 20);
        p.pixels = nullptr;
        p.decodeResult = c.code;
        break;
    }
    const int listed = model.addPhotosWithPath({first, c.path}, nullptr);
    const auto shown = alerts.alerts();
    if (c.stage != Stage::Preview) {
        // The checks refuse the batch; a thumbnail pass lists the photos
        // before the one it ends at.
        EXPECT_EQ(listed, c.stage == Stage::Describe ? 0 : 1);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Error");
        EXPECT_EQ(shown[0].message, c.message);
        EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"OK"}));
        return;
    }
    ASSERT_EQ(listed, 2);
    EXPECT_TRUE(shown.empty());
    PhotoFailure failed;
    Bytes profile;
    EXPECT_FALSE(model.loadPreviewPhotos(Size{60, 40}, &profile, &failed));
    EXPECT_EQ(failed.path, c.path);
    EXPECT_EQ(failed.problem, c.reported);
    const Alert alert = photo_failure_alert(failed);
    EXPECT_EQ(alert.title, "Error");
    EXPECT_EQ(alert.message, c.message);
    // The set stays as it was.
    EXPECT_EQ(model.document().photos.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadablePhoto,
    ::testing::Values(
        UnreadableCase{"describe_no_permission", Stage::Describe, "/u/locked.tif", -1, PhotoProblem::NoPermission,
                       std::string("Could not get image information for locked.tif\r\n") + kNoPermission + kWithFirst,
                       PhotoProblem::Unknown},
        UnreadableCase{"describe_raw_gone", Stage::Describe, "/u/gone.cr2", -1, PhotoProblem::Missing,
                       std::string("Could not read gone.cr2\r\n") + kGone + kWithFirstRaw, PhotoProblem::Unknown},
        // A file that opens: the reason is what its bytes show (the
        // double's table says damaged).
        UnreadableCase{"describe_damaged_header", Stage::Describe, "/u/odd.tif", -3, PhotoProblem::Unknown,
                       std::string("Could not get image information for odd.tif\r\n") + kDamaged + kWithFirst,
                       PhotoProblem::Unknown},
        UnreadableCase{"thumbnail_damaged", Stage::Thumbnail, "/u/cut.tif", -3, PhotoProblem::Unknown,
                       std::string("Could not read cut.tif\r\n") + kDamaged, PhotoProblem::Unknown},
        UnreadableCase{"thumbnail_no_permission", Stage::Thumbnail, "/u/locked.tif", -1, PhotoProblem::NoPermission,
                       std::string("Could not read locked.tif\r\n") + kNoPermission, PhotoProblem::Unknown},
        UnreadableCase{"thumbnail_unsupported_layout", Stage::Thumbnail, "/u/cmyk.tif", -2, PhotoProblem::Unknown,
                       std::string("Could not read cmyk.tif\r\n") + kUnsupported, PhotoProblem::Unknown},
        UnreadableCase{"thumbnail_no_memory", Stage::Thumbnail, "/u/huge.tif", -4, PhotoProblem::Unknown,
                       std::string("Could not read huge.tif\r\n") + kNoMemory, PhotoProblem::Unknown},
        UnreadableCase{"thumbnail_too_large", Stage::Thumbnail, "/u/huge.tif", kMemoryRoomExceeded,
                       PhotoProblem::Unknown, std::string("Could not read huge.tif\r\n") + kTooLarge,
                       PhotoProblem::Unknown},
        UnreadableCase{"thumbnail_too_many_scans", Stage::Thumbnail, "/u/scans.tif", kJpegTooManyScans,
                       PhotoProblem::Unknown, std::string("Could not read scans.tif\r\n") + kTooManyScans,
                       PhotoProblem::Unknown},
        UnreadableCase{"preview_too_large", Stage::Preview, "/u/huge.tif", kMemoryRoomExceeded, PhotoProblem::Unknown,
                       std::string("Could not read huge.tif\r\n") + kTooLarge, PhotoProblem::TooLarge},
        UnreadableCase{"preview_too_many_scans", Stage::Preview, "/u/scans.tif", kJpegTooManyScans,
                       PhotoProblem::Unknown, std::string("Could not read scans.tif\r\n") + kTooManyScans,
                       PhotoProblem::TooManyScans},
        UnreadableCase{"preview_gone", Stage::Preview, "/u/gone.tif", -1, PhotoProblem::Missing,
                       std::string("Could not read gone.tif\r\n") + kGone, PhotoProblem::Missing},
        UnreadableCase{"preview_no_permission", Stage::Preview, "/u/locked.tif", -1, PhotoProblem::NoPermission,
                       std::string("Could not read locked.tif\r\n") + kNoPermission, PhotoProblem::NoPermission},
        UnreadableCase{"preview_damaged", Stage::Preview, "/u/cut.tif", -3, PhotoProblem::Unknown,
                       std::string("Could not read cut.tif\r\n") + kDamaged, PhotoProblem::Damaged}),
    [](const ::testing::TestParamInfo<UnreadableCase>& i) { return std::string(i.param.name); });

// --- real files through the engine's services ---------------------------------

namespace {

struct RealUnreadable : ::testing::Test {
    MemoryUserDefaults defaults;
    ImageSelectionModel model{engine_photo_services(), defaults};
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_unreadable"};

    const ZQHdrImageDocument& doc() const { return model.document(); }

    // A copy of `from` keeping its first `keep` bytes.
    std::string cut_copy(const std::filesystem::path& from, size_t keep, const std::string& name)
    {
        std::ifstream in(from, std::ios::binary);
        std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        bytes.resize(std::min(keep, bytes.size()));
        return scratch.write(name, bytes);
    }
};

} // namespace

TEST_F(RealUnreadable, PhoneJpegCutShortIsRefusedWhenAdded)
{
    TV_REQUIRE_TESTDATA(first, "brackets/phone-building1/20240401_175701.JPG");
    const auto dir = first.parent_path();
    const std::string whole = cut_copy(dir / "20240401_175712.JPG", SIZE_MAX, "whole.JPG");
    const std::string cut = cut_copy(dir / "20240401_175720.JPG", 1000000, "cut.JPG");
    const std::string after = cut_copy(dir / "20240401_175728.JPG", SIZE_MAX, "after.JPG");
    // Its embedded thumbnail is whole, but its data ends early: the
    // thumbnail pass ends there, with the photo before it listed.
    EXPECT_EQ(model.addPhotosWithPath({whole, cut, after}, nullptr), 1);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].message,
              std::string("Could not read cut.JPG\r\n") + kDamaged + "\r\n\r\nThe photo after it was not added: after.JPG.");
    ASSERT_EQ(doc().photos.size(), 1u);
    EXPECT_EQ(doc().photos[0].path, whole);
}

TEST_F(RealUnreadable, PhoneJpegOverwrittenInsideIsListedAndRefusedAtNext)
{
    TV_REQUIRE_TESTDATA(first, "brackets/phone-building1/20240401_175701.JPG");
    const auto dir = first.parent_path();
    const std::string whole = cut_copy(dir / "20240401_175712.JPG", SIZE_MAX, "whole.JPG");
    const std::string bad = cut_copy(dir / "20240401_175720.JPG", SIZE_MAX, "bad.JPG");
    {
        std::fstream f(bad, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(bad) * 6 / 10));
        for (int i = 0; i < 128; ++i)
            f.write("\xFF\xD9", 2);
    }
    // Whole to its end marker and listed from its embedded thumbnail; the
    // corrupt data is found when the photo itself is decoded.
    ASSERT_EQ(model.addPhotosWithPath({whole, bad}, nullptr), 2);
    EXPECT_TRUE(alerts.alerts().empty());
    PhotoFailure failed;
    Bytes profile;
    EXPECT_FALSE(model.loadPreviewPhotos(Size{1008, 567}, &profile, &failed));
    EXPECT_EQ(failed.path, bad);
    EXPECT_EQ(photo_failure_alert(failed).message, std::string("Could not read bad.JPG\r\n") + kDamaged);
    EXPECT_EQ(doc().photos.size(), 2u);
}

TEST_F(RealUnreadable, JpegWithoutThumbnailCutShortIsRefusedWhenAdded)
{
    const auto files = tvtest::write_bracket_jpegs(scratch, "photo", 320, 240, 2);
    const std::string cut = cut_copy(files.paths[1], std::filesystem::file_size(files.paths[1]) / 2, "cut.jpg");
    // The reduced decode of the list's thumbnail reads every coefficient:
    // the damage is found there.
    EXPECT_EQ(model.addPhotosWithPath({files.paths[0], cut}, nullptr), 1);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message, std::string("Could not read cut.jpg\r\n") + kDamaged);
}

// A RAW photo that the RAW reader fails on when Next loads it (replaced after
// it was listed by bytes LibRaw dies on) is named with that reason; the
// program goes on.
TEST_F(RealUnreadable, RawThatTheReaderFailsOnAtNextIsNamed)
{
    const std::string a = tvkit::write_small_cfa_dng(scratch, "a.dng");
    const std::string b = tvkit::write_small_cfa_dng(scratch, "b.dng");
    ASSERT_EQ(model.addPhotosWithPath({a, b}, nullptr), 2);
    scratch.write("b.dng", tvkit::libraw_crash_dng());
    PhotoFailure failed;
    Bytes profile;
    EXPECT_FALSE(model.loadPreviewPhotos(Size{64, 48}, &profile, &failed));
    EXPECT_EQ(failed.path, b);
    EXPECT_EQ(failed.problem, PhotoProblem::RawReaderFailed);
    EXPECT_EQ(photo_failure_alert(failed).message,
              std::string("Could not read b.dng\r\n") + photo_problem_text(PhotoProblem::RawReaderFailed));
    EXPECT_EQ(doc().photos.size(), 2u);
}

// A RAW reader that cannot be started at Next (or at processing) is the
// program's problem, said without blaming a photo; the photos stay listed,
// and are not said to be left out.
TEST_F(RealUnreadable, RawReaderThatCannotStartAtNextLeavesThePhotosListed)
{
    const std::string a = tvkit::write_small_cfa_dng(scratch, "a.dng");
    const std::string b = tvkit::write_small_cfa_dng(scratch, "b.dng");
    ASSERT_EQ(model.addPhotosWithPath({a, b}, nullptr), 2);
    setenv("TONALVISTA_RAW_HELPER", "/nonexistent/tonalvista-raw-reader", 1);
    PhotoFailure failed;
    Bytes profile;
    EXPECT_FALSE(model.loadPreviewPhotos(Size{64, 48}, &profile, &failed));
    unsetenv("TONALVISTA_RAW_HELPER");
    EXPECT_EQ(failed.problem, PhotoProblem::RawReaderMissing);
    EXPECT_EQ(photo_failure_alert(failed).message,
              "Could not read the RAW photos\r\n" + photo_problem_text(PhotoProblem::RawReaderMissing));
    EXPECT_EQ(doc().photos.size(), 2u);
    // While being added, the photo is one of those not added.
    EXPECT_EQ(photo_failure_alert(failed, {b}, FailedPhoto::BeingAdded).message,
              "Could not read the RAW photos\r\n" + photo_problem_text(PhotoProblem::RawReaderMissing) +
                  "\r\n\r\nThe photos were not added: " + std::filesystem::path(failed.path).filename().string() +
                  ", b.dng.");
}

TEST_F(RealUnreadable, PhotoDeletedAfterAddingIsNamedAtNext)
{
    const auto files = tvtest::write_bracket_jpegs(scratch, "photo", 96, 64, 3);
    ASSERT_EQ(model.addPhotosWithPath(files.paths, nullptr), 3);
    std::filesystem::remove(files.paths[1]);
    PhotoFailure failed;
    Bytes profile;
    EXPECT_FALSE(model.loadPreviewPhotos(Size{96, 64}, &profile, &failed));
    EXPECT_EQ(failed.path, files.paths[1]);
    EXPECT_EQ(failed.problem, PhotoProblem::Missing);
    EXPECT_EQ(photo_failure_alert(failed).message, std::string("Could not read photo_1.jpg\r\n") + kGone);
    EXPECT_EQ(doc().photos.size(), 3u);
    EXPECT_TRUE(alerts.alerts().empty()); // the caller shows it
}

TEST_F(RealUnreadable, PhotoItsUserMayNotReadIsAPermissionProblem)
{
    const auto files = tvtest::write_bracket_jpegs(scratch, "photo", 96, 64, 1);
    EXPECT_EQ(photo_file_problem(files.paths[0]), PhotoProblem::Unknown);
    EXPECT_EQ(photo_file_problem(scratch.path("none.jpg").string()), PhotoProblem::Missing);
    EXPECT_EQ(photo_file_problem(scratch.path("none/photo.jpg").string()), PhotoProblem::Missing);
    std::filesystem::permissions(files.paths[0], std::filesystem::perms::none);
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root, which reads any file: no permission problem can be made here (the "
                        "alert's text is checked through the services double in UnreadablePhoto)";
    EXPECT_EQ(photo_file_problem(files.paths[0]), PhotoProblem::NoPermission);
    EXPECT_EQ(model.addPhotosWithPath(files.paths, nullptr), 0);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].message,
              std::string("Could not get image information for photo_0.jpg\r\n") + kNoPermission);
}

TEST(UnreadablePhotoInABatch, AlertNamesThePhotosLeftOutAfterIt)
{
    // The list takes the photos before the damaged one (its thumbnail pass
    // ends there); the alert names every photo of the addition left out
    // after it, so none goes missing unsaid.
    struct Batch {
        std::vector<std::string> paths;
        int listed;
        std::string after; // the alert's last paragraph, "" for none
    };
    const Batch batches[] = {
        {{"/n/a.tif", "/n/bad.tif", "/n/c.tif", "/n/d.tif"}, 1, "The photos after it were not added: c.tif, d.tif."},
        {{"/n/a.tif", "/n/bad.tif", "/n/c.tif"}, 1, "The photo after it was not added: c.tif."},
        {{"/n/bad.tif", "/n/a.tif"}, 0, "The photo after it was not added: a.tif."},
        {{"/n/a.tif", "/n/bad.tif"}, 1, ""},
    };
    for (const Batch& b : batches) {
        tvtest::FakePhotoServices services;
        for (const char* name : {"/n/a.tif", "/n/c.tif", "/n/d.tif"})
            services.photos[name] = tvtest::tiff_photo(60, 40);
        services.photos["/n/bad.tif"] = tvtest::tiff_photo(60, 40);
        services.photos["/n/bad.tif"].pixels = nullptr; // damaged data: -3
        MemoryUserDefaults defaults;
        ImageSelectionModel model(services, defaults);
        RecordingAlertSink alerts;
        EXPECT_EQ(model.addPhotosWithPath(b.paths, nullptr), b.listed);
        ASSERT_EQ(alerts.alerts().size(), 1u);
        std::string expected = std::string("Could not read bad.tif\r\n") + kDamaged;
        if (!b.after.empty())
            expected += "\r\n\r\n" + b.after;
        EXPECT_EQ(alerts.alerts()[0].message, expected);
    }
}
