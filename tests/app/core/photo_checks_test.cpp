// The source photo checks, with photos described by a fake photo service:
// the alert texts, the set's description, and the regressions of the faults
// mended (metadata of an earlier set, the exposure flag, per-photo turns).
#include "app/shell/image_selection_model.h"
#include "fake_photo_services.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <gtest/gtest.h>

using namespace tv;
using tvtest::FakePhotoServices;

namespace {

// The model is built from services and defaults, so both must stay declared before it: members are
// constructed in declaration order and destroyed in reverse. GoogleTest makes a new fixture for
// each test, so no photos, defaults or alerts carry over from one test to the next.
struct ChecksFixture : ::testing::Test {
    FakePhotoServices services;
    MemoryUserDefaults defaults;
    ImageSelectionModel model{services, defaults};
    RecordingAlertSink alerts;

    const ZQHdrImageDocument& doc() const { return model.document(); }
    // A reference into the model's live document, not a snapshot: the same call gives other values
    // after the next check or reset.
    const SetDescription& set() const { return model.document().description; }
    std::vector<int> flips() const
    {
        std::vector<int> out;
        for (const auto& p : doc().photos)
            out.push_back(p.flip());
        return out;
    }
    // Gives an empty string when nothing was recorded, so a comparison with an expected text fails
    // cleanly instead of calling back() on an empty list.
    std::string lastAlert() const
    {
        const auto all = alerts.alerts();
        return all.empty() ? std::string() : all.back().message;
    }
};

} // namespace

TEST_F(ChecksFixture, ExtensionRuleWithinABatch)
{
    services.photos["/p/a.jpg"] = tvtest::jpeg_photo(60, 40);
    services.photos["/p/b.JPG"] = tvtest::jpeg_photo(60, 40);
    services.photos["/p/c.jpeg"] = tvtest::jpeg_photo(60, 40);
    // Letter case does not count in the comparison: .jpg and .JPG pass as one extension.
    EXPECT_EQ(model.checkSourceAndGetInfo({"/p/a.jpg", "/p/b.JPG"}), 0);
    EXPECT_TRUE(alerts.alerts().empty());
    model.resetImageSelection(nullptr);
    // The comparison is of the extension's spelling, not of the format: .jpg beside .jpeg is
    // refused although both fakes are JPEG photos of the same size.
    EXPECT_EQ(model.checkSourceAndGetInfo({"/p/a.jpg", "/p/c.jpeg"}), -1);
    // The count is for the whole test so far, so it also shows that the reset raised no alert. It
    // is asserted because the next lines index the first entry.
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(lastAlert(), "All images should have the same file extension.\r\n\r\n");
    // The default folder is written at once, even for a failed batch.
    EXPECT_EQ(defaults.stringForKey(kImageSelectionDefaultFolder).value_or(""), "/p/a.jpg");
    // A lower bound, as two batches were checked and the exact number of syncs per batch is not
    // fixed here.
    EXPECT_GE(defaults.syncCount, 2);
}

TEST_F(ChecksFixture, MismatchTextsAndTheUnchangedSet)
{
    for (const char* p : {"/s/1.jpg", "/s/2.jpg", "/s/3.jpg"})
        services.photos[p] = tvtest::jpeg_photo(6000, 4000);
    services.photos["/s/small.jpg"] = tvtest::jpeg_photo(4000, 3000);
    // The same 6000 x 4000 as the listed photos, so that the dimension rule passes and the channel
    // count is the only difference left to report.
    services.photos["/s/grey.jpg"] = tvtest::jpeg_photo(6000, 4000);
    services.photos["/s/grey.jpg"].description.samples = 1;
    services.photos["/s/bad.jpg"] = tvtest::jpeg_photo(6000, 4000);
    services.photos["/s/bad.jpg"].describeResult = -3;
    // The three photos are the reference for the cases below, which are compared with a set
    // already listed and not with each other.
    ASSERT_EQ(model.checkSourceAndGetInfo({"/s/1.jpg", "/s/2.jpg", "/s/3.jpg"}), 0);
    // The number in the dimension text counts within the added batch: small.jpg would be the
    // fourth photo of the list but is called image # 1, while the first image is the one listed
    // earlier.
    const struct {
        const char* path;
        const char* text;
    } cases[] = {
        {"/s/small.jpg", "Images do not have the same dimension - first image is 6000x4000 but image # 1 is 4000x3000"},
        {"/s/grey.jpg", "Images do not have the same number of channels\r\ngrey.jpg is grey (one channel). The other "
                        "photos are in colour (three channels).\r\n\r\nAdd photos of one kind only: all in colour, or "
                        "all grey."},
        {"/s/bad.jpg", "Could not get image information for bad.jpg\r\nThe file is damaged: its image data ends early "
                       "or is corrupt."},
    };
    for (const auto& c : cases) {
        // No reset is needed between the cases, because a refused photo must leave the set alone.
        // If one were taken in, the count of three after the loop would no longer hold.
        EXPECT_EQ(model.checkSourceAndGetInfo({c.path}), -1) << c.path;
        EXPECT_EQ(lastAlert(), c.text);
    }
    EXPECT_EQ(doc().photos.size(), 3u);
    EXPECT_EQ(set().size.width, 6000);
}

TEST_F(ChecksFixture, BitsTextAndRawSets)
{
    services.photos["/r/a.CR2"] = tvtest::raw_photo(3504, 2336);
    services.photos["/r/b.CR2"] = tvtest::raw_photo(3504, 2336);
    services.photos["/r/bad.CR2"] = tvtest::raw_photo(3504, 2336);
    services.photos["/r/bad.CR2"].describeResult = -2;
    // The problem is set beside the result code because the alert is expected to give this reason.
    // The -3 cases of the test above set the code alone and expect the text for a damaged file.
    services.photos["/r/bad.CR2"].describeProblem = PhotoProblem::RawNotRecognised;
    ASSERT_EQ(model.checkSourceAndGetInfo({"/r/a.CR2", "/r/b.CR2"}), 0);
    // This depth is what the 8-bit TIFF further down is measured against.
    EXPECT_EQ(set().size.bits, 16);
    // The fake RAW photos' label, as the sRGB profile of a developed photo.
    EXPECT_EQ(set().iccLength, 3144);
    EXPECT_EQ(set().profile.size(), 3144u);
    EXPECT_EQ(set().orientation, 0);
    EXPECT_TRUE(doc().exifFound);
    EXPECT_EQ(model.checkSourceAndGetInfo({"/r/bad.CR2"}), -1);
    EXPECT_EQ(lastAlert(), "Could not read bad.CR2\r\nThe file is not a camera RAW photo that can be read: its contents "
                           "are of another kind, or come from a camera that is not supported.");

    // Given the pixel size of the RAW photos on purpose: with 3504 x 2336 on both sides only the
    // bits, 8 against 16, can differ.
    services.photos["/t/8.tif"] = tvtest::tiff_photo(3504, 2336, 300, 8);
    model.resetImageSelection(nullptr);
    ASSERT_EQ(model.checkSourceAndGetInfo({"/r/a.CR2"}), 0);
    // The TIFF comes in a call of its own because extensions are compared within a batch. Here
    // .tif follows .CR2 and the alert is about the bits, not the extension.
    EXPECT_EQ(model.checkSourceAndGetInfo({"/t/8.tif"}), -1);
    EXPECT_EQ(lastAlert(), "Images do not have the same number of bits per channel. ");
}

TEST_F(ChecksFixture, UprightJpegsAndTiffResolutions)
{
    for (const char* p : {"/o/1.jpg", "/o/2.jpg", "/o/3.jpg"})
        services.photos[p] = tvtest::jpeg_photo(6000, 4000, 6);
    ASSERT_EQ(model.checkSourceAndGetInfo({"/o/1.jpg", "/o/2.jpg", "/o/3.jpg"}), 0);
    // Orientation 6 is a quarter turn, so the stored 6000 x 4000 is described as 4000 x 6000. The
    // set's orientation then reads 1, since the turn is already in the size, and each photo keeps
    // flip 6 for its decoding.
    EXPECT_EQ(set().size.width, 4000);
    EXPECT_EQ(set().size.height, 6000);
    EXPECT_EQ(set().orientation, 1);
    EXPECT_EQ(flips(), (std::vector<int>{6, 6, 6}));

    model.resetImageSelection(nullptr);
    services.photos["/d/a.tif"] = tvtest::tiff_photo(600, 400, 300);
    services.photos["/d/b.tif"] = tvtest::tiff_photo(600, 400, 240);
    ASSERT_EQ(model.checkSourceAndGetInfo({"/d/a.tif", "/d/b.tif"}), 0);
    // The two photos have 300 and 240 dpi. Differing resolutions do not refuse the batch; the set
    // then has no common value and holds 0.
    EXPECT_EQ(set().dpi, 0);
}

TEST_F(ChecksFixture, FirstPhotoMetadataIsNotCarriedIntoTheNextSet)
{
    services.photos["/a/1.jpg"] = tvtest::jpeg_photo(60, 40);
    // This reference is read again after another photo is added to services.photos, so that
    // container must keep references to its elements valid when it grows.
    auto& withIptc = services.photos["/a/1.jpg"].description;
    withIptc.iptc = {0x1C, 2, 0x50, 0, 3, 'B', 'o', 'b'};
    withIptc.iccProfile.assign(400, 7);
    withIptc.iccLength = 400;
    withIptc.gps.latitude_ref = 'N';
    services.photos["/b/1.jpg"] = tvtest::jpeg_photo(60, 40);
    ASSERT_EQ(model.checkSourceAndGetInfo({"/a/1.jpg"}), 0);
    EXPECT_EQ(set().iptc, withIptc.iptc);
    EXPECT_EQ(set().profile.size(), 400u);
    EXPECT_EQ(set().gps.latitude_ref, 'N');
    // Eight is the number of bytes assigned to iptc above, so the length reported with the
    // dimensions must follow the set's own metadata.
    EXPECT_EQ(model.getImageDimsData().iptcLength, 8);
    // Restart, then a set without IPTC or profile: nothing of set A remains.
    model.resetImageSelection(nullptr);
    ASSERT_EQ(model.checkSourceAndGetInfo({"/b/1.jpg"}), 0);
    EXPECT_TRUE(set().iptc.empty());
    EXPECT_EQ(set().iccLength, 0);
    EXPECT_TRUE(set().profile.empty());
    EXPECT_EQ(set().gps.latitude_ref, 0);
    EXPECT_EQ(model.getImageDimsData().iptcLength, 0);

    // A failing batch leaves the set's metadata as it was.
    model.resetImageSelection(nullptr);
    services.photos["/a/2.JPEG"] = tvtest::jpeg_photo(60, 40);
    // The first photo of this batch has IPTC and a profile, and .jpg with .JPEG fails the
    // extension rule. Metadata copied before the batch was accepted would show up in the two
    // checks below.
    EXPECT_EQ(model.checkSourceAndGetInfo({"/a/1.jpg", "/a/2.JPEG"}), -1);
    EXPECT_TRUE(set().iptc.empty());
    EXPECT_TRUE(set().profile.empty());
}

TEST_F(ChecksFixture, ExposureFlagHoldsForEveryListedPhoto)
{
    services.photos["/e/1.tif"] = tvtest::tiff_photo(60, 40);
    tvtest::set_exposure(services.photos["/e/1.tif"].description, 0); // no exposure time
    services.photos["/e/2.tif"] = tvtest::tiff_photo(60, 40);
    // A photo without an exposure time is still accepted; it only turns the flag off.
    ASSERT_EQ(model.checkSourceAndGetInfo({"/e/1.tif"}), 0);
    EXPECT_FALSE(doc().exifFound);
    ASSERT_EQ(model.checkSourceAndGetInfo({"/e/2.tif"}), 0);
    // The second batch has its exposure, the first does not: still off.
    EXPECT_FALSE(doc().exifFound);
    // A JPEG set keeps words 4 and 7..9 at 0.
    model.resetImageSelection(nullptr);
    services.photos["/j/1.jpg"] = tvtest::jpeg_photo(60, 40);
    ASSERT_EQ(model.checkSourceAndGetInfo({"/j/1.jpg"}), 0);
    const ExifRecord& r = doc().photos[0].description.exif;
    for (int w : {4, 7, 8, 9})
        EXPECT_EQ(r.words[w], 0);
    // The flag was off for the TIFF set before the reset, so it must be worked out anew for each
    // set.
    EXPECT_TRUE(doc().exifFound);
}

TEST_F(ChecksFixture, EachPhotoKeepsItsOwnTurn)
{
    // Upright JPEGs turned by the program, then another batch described
    // upright already: the first photos must still be decoded turned.
    services.photos["/f/1.jpg"] = tvtest::jpeg_photo(60, 40, 6);
    // Stored 40 x 60 and upright, this matches the shown size of the first photo, which is stored
    // 60 x 40 and turned. Otherwise the dimension rule would refuse the second batch.
    services.photos["/f/2.JPG"] = tvtest::jpeg_photo(40, 60, 1);
    ASSERT_EQ(model.checkSourceAndGetInfo({"/f/1.jpg"}), 0);
    ASSERT_EQ(model.checkSourceAndGetInfo({"/f/2.JPG"}), 0);
    EXPECT_EQ(flips(), (std::vector<int>{6, 0}));
    // The turn is taken from the photo passed in: flip 6 makes the stored 60 x 40 decode as 40 x
    // 60, although the photo added last has flip 0.
    const auto decoded = model.getImageData(doc().photos[0], 1);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->wImage, 40);
    EXPECT_EQ(decoded->hImage, 60);
}

TEST_F(ChecksFixture, EightBitJpegsAreShownInTheirExifOrientation)
{
    // The tag alone says how the pixels are shown, whatever their stored
    // shape: a portrait stored 450 x 600 with orientation 6 is a landscape.
    // Only 8-bit JPEGs are oriented by the program; others keep their tag.
    const struct {
        int w, h, orientation, bits;
        // Here shown is the photo's own orientation and described is the set's. Flip is nonzero
        // only for tags 6 and 8, giving 6 and 5. Tags 5 and 7 also swap the sides, 450 x 600 to
        // 600 x 450, but keep flip 0 and are carried by the photo's orientation. In the 16-bit row
        // nothing is turned: the size stays 600 x 450, the photo has 1 and the set keeps the tag
        // 6.
        int shownW, shownH, flip, shown, described;
    } cases[] = {
        {450, 600, 6, 8, 600, 450, 6, 6, 1},
        {6000, 4000, 6, 8, 4000, 6000, 6, 6, 1},
        {600, 450, 8, 8, 450, 600, 5, 8, 1},
        {600, 450, 2, 8, 600, 450, 0, 2, 1},
        {600, 450, 3, 8, 600, 450, 0, 3, 1},
        {600, 450, 4, 8, 600, 450, 0, 4, 1},
        {450, 600, 5, 8, 600, 450, 0, 5, 1},
        {450, 600, 7, 8, 600, 450, 0, 7, 1},
        {600, 450, 1, 8, 600, 450, 0, 1, 1},
        {600, 450, 0, 8, 600, 450, 0, 1, 0},
        {600, 450, 6, 16, 600, 450, 0, 1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + ", " + std::to_string(c.bits) + " bits, " +
                     std::to_string(c.w) + " x " + std::to_string(c.h));
        // Without a reset the second row, shown as 4000 x 6000, would be compared with the 600 x
        // 450 of the first and refused.
        model.resetImageSelection(nullptr);
        services.photos["/o/a.jpg"] = tvtest::jpeg_photo(c.w, c.h, c.orientation);
        services.photos["/o/a.jpg"].description.bits = c.bits;
        ASSERT_EQ(model.checkSourceAndGetInfo({"/o/a.jpg"}), 0);
        EXPECT_EQ(set().size.width, c.shownW);
        EXPECT_EQ(set().size.height, c.shownH);
        ASSERT_EQ(doc().photos.size(), 1u);
        EXPECT_EQ(doc().photos[0].flip(), c.flip);
        EXPECT_EQ(doc().photos[0].orientation, c.shown);
        EXPECT_EQ(set().orientation, c.described);
    }
}

TEST_F(ChecksFixture, PhotosThinnerThanTenPixelsAreRefusedWithTheirSize)
{
    // The size named is the one shown: a JPEG stored 1000 x 9 and turned by
    // its tag is 9 x 1000. Ten pixels a side is taken.
    const struct {
        const char* path;
        tvtest::FakePhoto photo;
        const char* text; // null: accepted
    } cases[] = {
        {"/t/line.tif", tvtest::tiff_photo(1, 30000),
         "Could not add line.tif\r\nThe photo is 1 x 30000 pixels: each side must be at least 10 pixels."},
        {"/t/row.tif", tvtest::tiff_photo(30000, 1),
         "Could not add row.tif\r\nThe photo is 30000 x 1 pixels: each side must be at least 10 pixels."},
        {"/t/short.jpg", tvtest::jpeg_photo(1, 180),
         "Could not add short.jpg\r\nThe photo is 1 x 180 pixels: each side must be at least 10 pixels."},
        {"/t/turned.jpg", tvtest::jpeg_photo(1000, 9, 6),
         "Could not add turned.jpg\r\nThe photo is 9 x 1000 pixels: each side must be at least 10 pixels."},
        {"/t/nine.CR2", tvtest::raw_photo(9, 9),
         "Could not add nine.CR2\r\nThe photo is 9 x 9 pixels: each side must be at least 10 pixels."},
        {"/t/ten.tif", tvtest::tiff_photo(10, 1000), nullptr},
        {"/t/square.jpg", tvtest::jpeg_photo(10, 10), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        model.resetImageSelection(nullptr);
        // Alerts pile up over the rows, so each row is judged by the growth from this count and
        // not by a total.
        const size_t before = alerts.alerts().size();
        services.photos[c.path] = c.photo;
        if (!c.text) {
            EXPECT_EQ(model.checkSourceAndGetInfo({c.path}), 0);
            EXPECT_EQ(alerts.alerts().size(), before);
            EXPECT_EQ(doc().photos.size(), 1u);
            continue;
        }
        EXPECT_EQ(model.checkSourceAndGetInfo({c.path}), -1);
        ASSERT_EQ(alerts.alerts().size(), before + 1);
        EXPECT_EQ(alerts.alerts().back().title, "Error");
        EXPECT_EQ(lastAlert(), c.text);
        // A photo refused as the first of its set must not stay behind as the only entry.
        EXPECT_TRUE(doc().photos.empty());
    }
}

// A refusal that names one photo of an addition names the others it took
// with it: the whole addition is refused, and the list stays as it was.
TEST_F(ChecksFixture, ARefusalNamingOnePhotoNamesTheOthersOfTheAddition)
{
    // Taken from the function that supplies the reason, so these rows test how the alert is put
    // together and not the wording of the reason.
    const std::string damaged = photo_problem_text(PhotoProblem::Damaged);
    const struct {
        const char* what;
        // The photos in listed go in first and must succeed; those in added are then offered as
        // one addition that must fail. Only names from added may appear in the alert, in the order
        // given and without the refused one.
        std::vector<std::string> listed, added;
        std::string alert;
    } cases[] = {
        {"a thin photo dropped with three good ones",
         {},
         {"/b/a.JPG", "/b/b.JPG", "/b/c.JPG", "/b/thin.JPG"},
         "Could not add thin.JPG\r\nThe photo is 1 x 180 pixels: each side must be at least 10 pixels.\r\n\r\n"
         "The photos with it were not added: a.JPG, b.JPG, c.JPG."},
        {"a thin photo first",
         {},
         {"/b/thin.JPG", "/b/a.JPG"},
         "Could not add thin.JPG\r\nThe photo is 1 x 180 pixels: each side must be at least 10 pixels.\r\n\r\n"
         "The photo with it was not added: a.JPG."},
        // The photos listed before stay, and are not named.
        {"a thin photo added to a list",
         {"/b/a.JPG", "/b/b.JPG"},
         {"/b/c.JPG", "/b/thin.JPG"},
         "Could not add thin.JPG\r\nThe photo is 1 x 180 pixels: each side must be at least 10 pixels.\r\n\r\n"
         "The photo with it was not added: c.JPG."},
        {"a photo whose header is damaged",
         {},
         {"/b/a.JPG", "/b/bad.JPG", "/b/c.JPG"},
         "Could not get image information for bad.JPG\r\n" + damaged +
             "\r\n\r\nThe photos with it were not added: a.JPG, c.JPG."},
        {"a RAW photo that cannot be read",
         {},
         {"/b/bad.CR2", "/b/a.CR2"},
         "Could not read bad.CR2\r\n" + damaged + "\r\n\r\nThe photo with it was not added: a.CR2."},
    };
    for (const char* p : {"/b/a.JPG", "/b/b.JPG", "/b/c.JPG"})
        services.photos[p] = tvtest::jpeg_photo(60, 40);
    services.photos["/b/thin.JPG"] = tvtest::jpeg_photo(1, 180);
    // The same size as the good photos, so the description result set next is the only ground for
    // refusing it.
    services.photos["/b/bad.JPG"] = tvtest::jpeg_photo(60, 40);
    services.photos["/b/bad.JPG"].describeResult = -3;
    services.photos["/b/a.CR2"] = tvtest::raw_photo(60, 40);
    services.photos["/b/bad.CR2"] = tvtest::raw_photo(60, 40);
    services.photos["/b/bad.CR2"].describeResult = -3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model.resetImageSelection(nullptr);
        // The return value is the number of photos added, which is 0 for the rows with an empty
        // list. The assertion stops the test if the starting list is not as the row describes.
        ASSERT_EQ(model.addPhotosWithPath(c.listed, nullptr), static_cast<int>(c.listed.size()));
        // Counted after the starting list is in, so that only alerts of the refused addition are
        // measured.
        const size_t before = alerts.alerts().size();
        // Zero even where three of the four photos are good: an addition is taken whole or not at
        // all.
        EXPECT_EQ(model.addPhotosWithPath(c.added, nullptr), 0);
        // One alert covers the whole addition; the photos refused along with the named one raise
        // none of their own.
        ASSERT_EQ(alerts.alerts().size(), before + 1);
        EXPECT_EQ(alerts.alerts().back().title, "Error");
        EXPECT_EQ(lastAlert(), c.alert);
        EXPECT_EQ(doc().photos.size(), c.listed.size());
    }
}
