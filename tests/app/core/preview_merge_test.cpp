// The preview merge on the kit's scene: length checks, what each kind of
// merge leaves in the document, the exposure rule, the darkest-first noise
// reduction; and the combined preview of the Step 1 list.
#include "app/common/combined_preview.h"
#include "app/common/preview_merge.h"
#include "app/common/temporary_files.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace tv;

namespace {

// Renders synthetic brackets of one small scene, wraps them with EXIF records as merge input, and
// compares what PreviewMerge returns with what it leaves in a ZQHdrImageDocument. The fixture's
// photos() has to run before a merge into doc, because it also sets that document's shapes and
// EXIF flag. Preferences are held in memory, and a test sets the keys it needs before merging. The
// last two tests leave the fixture for the combined preview: first its size rules, then its pixels
// as selection, thread count and photo shape change.
constexpr int kW = 120;
constexpr int kH = 80;

// With the default aperture and ISO, records differ by exposure time alone, so the ratio of two
// times is the ratio of the exposures. The GPS record is filled by the same conversion and
// dropped.
ExifRecord record(float seconds, float fNumber = 8.0f, int iso = 100)
{
    PhotoMetadata md{};
    md.exposure_time = seconds;
    md.f_number = fNumber;
    md.iso = iso;
    ExifRecord exif{};
    GpsRecord gps{};
    metadata_to_exif_record(&md, &exif, &gps);
    return exif;
}

struct MergeFixture : ::testing::Test {
    MemoryUserDefaults defaults;
    ZQHdrImageDocument doc;
    std::vector<tvkit::Photo> bracket;

    // Three photos 2 EV apart, optionally shifted, with their records.
    std::vector<MergePhoto> photos(const tvkit::BracketOptions& options = {}, int n = 3)
    {
        const tvkit::Scene scene = tvkit::make_scene(kW, kH);
        bracket = tvkit::render_bracket(scene, tvkit::exposures_ev(n, 2.0f), options);
        std::vector<MergePhoto> out;
        // The recorded time follows the rendered exposure, so records and pixels agree: exposures
        // 1/4, 1 and 4 give 0.0025, 0.01 and 0.04 seconds.
        for (const tvkit::Photo& p : bracket)
            out.push_back(MergePhoto{std::make_shared<const Bytes>(p.bytes), record(0.01f * p.exposure), true});
        doc.working = doc.thumbnail = {kW, kH, 3, 8};
        // Set to true here so that a later false can only come from the merge.
        doc.exifFound = true;
        return out;
    }
};

} // namespace

TEST_F(MergeFixture, PhotoOfTheWrongLengthIsNotMerged)
{
    // A photo is 120 * 80 * 3 = 28800 bytes: the cases are one byte short, one byte over, and
    // empty.
    for (int delta : {-1, 1, -kW * kH * 3}) {
        std::vector<MergePhoto> p = photos();
        Bytes odd = *p[1].pixels;
        // The sum is made in int because delta may be negative; it reaches 0 at the lowest and
        // never goes below.
        odd.resize(static_cast<size_t>(static_cast<int>(odd.size()) + delta));
        // The pixels are shared and const, so the resized copy replaces the pointer instead of
        // changing the photo in place.
        p[1].pixels = std::make_shared<const Bytes>(std::move(odd));
        PreviewMerge merge(doc, defaults, 2);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(merge.mergedHDRimageFrom(p, kAlignNone, false, false, false, true)) << delta;
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(doc.getMergedHdrForPreview());
        EXPECT_EQ(doc.wPreview, 0);
    }
    PreviewMerge merge(doc, defaults, 2);
    EXPECT_FALSE(merge.mergedHDRimageFrom({}, kAlignNone, false, false, false, true));
}

TEST_F(MergeFixture, PreviewMergeAlignsCropsAndFillsTheDocument)
{
    tvkit::BracketOptions o;
    // The offsets span 7 in one direction and 3 in the other, so no full frame is common to all
    // three photos and the crop has something to cut.
    o.shifts = {{0, 0}, {4, 2}, {-3, 3}};
    const std::vector<MergePhoto> p = photos(o);
    PreviewMerge merge(doc, defaults, 2);
    const SharedBytes hdr = merge.mergedHDRimageFrom(p, kAlignByBitmaps, false, false, false, true);
    ASSERT_TRUE(hdr);
    // Cut to the common area, then back to the source's 3:2.
    EXPECT_LT(doc.working.width, kW);
    EXPECT_LT(doc.working.height, kH);
    // Sides are whole pixels, so 3:2 is met only nearly: 113 x 75, for example, gives 1.507.
    EXPECT_NEAR(double(doc.working.width) / doc.working.height, 1.5, 0.03);
    EXPECT_EQ(hdr->size(), static_cast<size_t>(doc.working.width) * doc.working.height * 4);
    // This compares pointers: the document must hold the very buffer that was returned, not an
    // equal copy.
    EXPECT_EQ(doc.getMergedHdrForPreview(), hdr);
    ASSERT_TRUE(doc.getAlignedPhotosForPreview());
    // The aligned photos lie end to end in one buffer, three of width * height * 3 bytes at the
    // cropped size.
    EXPECT_EQ(doc.getAlignedPhotosForPreview()->size(), static_cast<size_t>(3 * doc.working.width * doc.working.height * 3));
    const ImageInfoDico info = doc.getZQImageInfosDico();
    EXPECT_EQ(info.at(kWidthPreview), doc.working.width);
    EXPECT_EQ(info.at(kHeightPreview), doc.working.height);
    EXPECT_EQ(info.at(kCountSourcePhotos), 3);
    EXPECT_EQ(info.at(kSamplesPerPixel), 3);
    EXPECT_EQ(info.at(kBitsPerSampleOrig), 8);
    // A preview merge keeps its aligned photos in memory, so no dump file is named.
    EXPECT_TRUE(doc.getSourcePhotosDumpPath().empty());
    EXPECT_TRUE(doc.exifFound);

    // Without crop the size stays.
    defaults.setInteger(dictionary_entry_key(kAlignmentSettingsV3, kCrop), 0);
    // A new document is needed because the first merge has already reduced doc.working to the
    // cropped size.
    ZQHdrImageDocument uncropped;
    uncropped.working = {kW, kH, 3, 8};
    PreviewMerge merge2(uncropped, defaults, 2);
    ASSERT_TRUE(merge2.mergedHDRimageFrom(p, kAlignByBitmaps, false, false, false, true));
    EXPECT_EQ(uncropped.working, (ImageShape{kW, kH, 3, 8}));
}

TEST_F(MergeFixture, FullResolutionMergeKeepsTheAlignedPhotosInAPrivateFile)
{
    const std::vector<MergePhoto> p = photos();
    // Declared outside the block so that the path can still be checked once the document is gone.
    std::string path;
    {
        ZQHdrImageDocument full;
        full.working = {kW, kH, 3, 8};
        PreviewMerge merge(full, defaults, 2);
        // The last two flags choose the kind of merge: both false is full resolution, the last one
        // true is a preview, and the one before it true is a thumbnail merge.
        const SharedBytes hdr = merge.mergedHDRimageFrom(p, kAlignNone, false, false, false, false);
        ASSERT_TRUE(hdr);
        EXPECT_EQ(full.getMergedHdrFullRes(), hdr);
        EXPECT_FALSE(full.getMergedHdrForPreview());
        path = full.getSourcePhotosDumpPath();
        ASSERT_FALSE(path.empty());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits; what remains must be read and write for the owner
        // alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(static_cast<size_t>(st.st_size), static_cast<size_t>(3 * kW * kH * 3));
        EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(temporary_folder()));
    }
    // The file lasts only as long as the objects of the block above.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MergeFixture, EqualNeighbouringSettingsMakeTheMergeEstimateExposures)
{
    std::vector<MergePhoto> p = photos();
    PreviewMerge merge(doc, defaults, 2);
    // A control with three different records: the flag stays true, so its change below comes from
    // the equal records.
    ASSERT_TRUE(merge.mergedHDRimageFrom(p, kAlignNone, false, false, false, true));
    EXPECT_TRUE(doc.exifFound);

    // Photos 1 and 2 carry the same settings: the exposures come from the
    // photos' brightness and the base photo is the middle one of that order
    // (photo 1 of exposures 1/4, 1, 4).
    p[2].exif = p[1].exif;
    ASSERT_TRUE(merge.mergedHDRimageFrom(p, kAlignNone, false, false, false, true));
    EXPECT_FALSE(doc.exifFound);
    EXPECT_EQ(doc.indexBasePhoto, 1);
}

TEST_F(MergeFixture, ThumbnailMergeTakesOnlyTheSelectedPhotos)
{
    std::vector<MergePhoto> p = photos();
    PreviewMerge merge(doc, defaults, 2);
    p[2].selected = false;
    const SharedBytes some = merge.mergedHDRimageFrom(p, kAlignByBitmaps, false, false, true, false);
    // The reference holds just the two selected photos; equal bytes show that the unselected one
    // had no influence.
    const SharedBytes two = merge.mergedHDRimageFrom({p[0], p[1]}, kAlignByBitmaps, false, false, true, false);
    ASSERT_TRUE(some && two);
    EXPECT_EQ(*some, *two);
    // No document data from a thumbnail merge.
    EXPECT_FALSE(doc.getMergedHdrForPreview());
    EXPECT_EQ(doc.getZQImageInfosDico().count(kWidthPreview), 0u);
    // A preview merge takes every photo given, selected or not.
    const SharedBytes all = merge.mergedHDRimageFrom(p, kAlignNone, false, false, false, true);
    ASSERT_TRUE(all);
    EXPECT_EQ(doc.cntSourcePhotos, 3);
}

TEST_F(MergeFixture, NoiseReductionCleansTheDarkestPhotosFirst)
{
    tvkit::BracketOptions o;
    o.noise_sigma = 6.0f;
    std::vector<MergePhoto> p = photos(o, 4);
    // Listed out of exposure order: the records say photo 3 is the darkest,
    // then photo 1.
    const float seconds[4] = {0.1f, 0.01f, 0.5f, 0.001f};
    // The photos are laid end to end with one record each in the same order, so position i in both
    // means the same photo.
    Bytes stack;
    std::vector<ExifRecord> records;
    for (int i = 0; i < 4; ++i) {
        // These times replace the ones photos() derived, so the order of darkness comes from the
        // records and not from the pixels.
        records.push_back(record(seconds[i]));
        stack.insert(stack.end(), p[static_cast<size_t>(i)].pixels->begin(), p[static_cast<size_t>(i)].pixels->end());
    }
    const size_t one = static_cast<size_t>(kW) * kH * 3;
    // Compares the 28800 bytes of photo i with the untouched stack; a single differing byte counts
    // as changed.
    auto changed = [&](const Bytes& after, int i) {
        return !std::equal(after.begin() + static_cast<std::ptrdiff_t>(i * one),
                           after.begin() + static_cast<std::ptrdiff_t>((i + 1) * one),
                           stack.begin() + static_cast<std::ptrdiff_t>(i * one));
    };
    // From darkest to brightest the photos are 3, 1, 0, 2. Settings 0 and 1 both clean two of four
    // photos, hence 3 and 1; setting 2 cleans all four.
    const struct {
        int where;
        bool expect[4];
    } cases[] = {{0, {false, true, false, true}}, {1, {false, true, false, true}}, {2, {true, true, true, true}}};
    for (const auto& c : cases) {
        defaults.setInteger(dictionary_entry_key(kNoiseReductionSettingsV3, kNoiseReductionWhere), c.where);
        // Each setting starts from a fresh copy, or changes made by the previous one would be
        // counted again.
        Bytes work = stack;
        PreviewMerge merge(doc, defaults, 2);
        merge.applyNoiseReductionTo(work, records);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(changed(work, i), c.expect[i]) << "where " << c.where << ", photo " << i;
    }
}

TEST(CombinedPreviewRules, SettingsByThumbnailSizeAndTheFrame)
{
    MethodParams defaults{};
    default_method_params(1, &defaults);
    // If this default were zero, the light and the ordinary settings could not be told apart
    // below.
    ASSERT_NE(defaults.slot[16], 0.0f);
    // The shorter side does not decide: 256 x 64 is not light, though 100 x 67 is.
    const struct {
        int w, h;
        bool light;
    } settings[] = {{90, 120, true}, {180, 120, false}, {100, 67, true}, {150, 100, false}, {256, 64, false}};
    for (const auto& c : settings) {
        const MethodParams p = combined_preview_params(c.w, c.h);
        EXPECT_EQ(p.slot[16], c.light ? 0.0f : defaults.slot[16]) << c.w << "x" << c.h;
        for (int s = 0; s < 60; ++s) {
            if (s != 16) {
                EXPECT_EQ(p.slot[s], defaults.slot[s]) << s;
            }
        }
    }
    EXPECT_EQ(combined_preview_scale_term(90), 1);
    EXPECT_EQ(combined_preview_scale_term(120), 2);
    EXPECT_EQ(combined_preview_scale_term(16), -1);
    // Sizes are fitted into 180 x 120 with their shape kept and are never enlarged: 240 x 120
    // shrinks by 0.75 to 180 x 90, 180 x 300 by 0.4 to 72 x 120, and 50 x 20 stays.
    const struct {
        int w, h;
        double fw, fh;
    } frames[] = {{240, 120, 180, 90}, {90, 120, 90, 120}, {180, 300, 72, 120}, {360, 120, 180, 60}, {50, 20, 50, 20}};
    for (const auto& c : frames) {
        double fw = 0, fh = 0;
        combined_preview_frame(c.w, c.h, &fw, &fh);
        EXPECT_DOUBLE_EQ(fw, c.fw) << c.w << "x" << c.h;
        EXPECT_DOUBLE_EQ(fh, c.fh) << c.w << "x" << c.h;
    }
}

TEST(CombinedPreview, OfTheSelectedThumbnailsChangesWhenOneIsUnticked)
{
    MemoryUserDefaults defaults;
    ZQHdrImageDocument doc;
    EXPECT_FALSE(make_combined_preview(doc, defaults, 2)); // no thumbnails
    const tvkit::Scene scene = tvkit::make_scene(kW, kH);
    for (const tvkit::Photo& p : tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), {})) {
        SourcePhoto row;
        row.thumbnail = p.bytes;
        row.description.exif = record(0.01f * p.exposure);
        doc.photos.push_back(std::move(row));
    }
    doc.working = doc.thumbnail = {kW, kH, 3, 8};
    doc.exifFound = true;
    const auto all = make_combined_preview(doc, defaults, 2);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->width, kW);
    EXPECT_EQ(all->height, kH);
    EXPECT_EQ(all->pixels.size(), static_cast<size_t>(kW * kH * 3));
    EXPECT_LE(all->frameWidth, 180.0);
    EXPECT_LE(all->frameHeight, 120.0);
    // A tone-mapped scene, not a black or white page.
    double mean = 0;
    for (uint8_t v : all->pixels)
        mean += v;
    mean /= static_cast<double>(all->pixels.size());
    EXPECT_GT(mean, 40.0);
    EXPECT_LT(mean, 215.0);
    // Results do not depend on the thread count.
    const auto oneThread = make_combined_preview(doc, defaults, 1);
    ASSERT_TRUE(oneThread);
    EXPECT_EQ(oneThread->pixels, all->pixels);

    doc.photos[2].selected = false; // the brightest photo
    const auto fewer = make_combined_preview(doc, defaults, 2);
    ASSERT_TRUE(fewer);
    EXPECT_NE(fewer->pixels, all->pixels);
    // No data of the set is stored by the combined preview.
    EXPECT_FALSE(doc.getMergedHdrForPreview());

    // Photos of 2:1 whose 3:2 thumbnails show scene where bars would be
    // (stretched by the camera, not letterboxed): the preview is left whole.
    doc.photos[2].selected = true;
    // The photos are now said to be 240 x 120 while the thumbnails stay 120 x 80. Letterboxed,
    // such a photo would fill 60 rows and leave bars of 10 above and below.
    doc.description.size = {2 * kW, kW, 3, 8};
    const auto stretched = make_combined_preview(doc, defaults, 2);
    ASSERT_TRUE(stretched);
    EXPECT_EQ(stretched->pixels, all->pixels);
}
