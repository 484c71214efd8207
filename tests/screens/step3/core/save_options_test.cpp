// The save rules: the size menu, the size handed back, the proposed name,
// the format's extension and the remembered crop and size options.
#include "screens/step3/core/save_options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

// One image size and the menu expected for it. The name becomes the suffix of the generated test's
// name, so it must be unique and hold letters, digits and underscores only.
struct SizeMenuCase {
    const char* name;
    int32_t width, height;
    std::vector<SaveSizeInfo> lowRes; // the low-res items offered, in order
    bool half = true;                 // Half Size offered
};

// googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// SizeMenuCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SizeMenuCase& c, std::ostream* os) { *os << c.name; }

// The parameterised cases run under the suite name "Sizes/SaveSizeMenu", so they do not clash with
// the plain TEST below that also uses the name SaveSizeMenu but has another fixture class.
class SaveSizeMenu : public ::testing::TestWithParam<SizeMenuCase> {};

} // namespace

TEST_P(SaveSizeMenu, FullHalfAndTheLowResSizesThatFit)
{
    const SizeMenuCase& c = GetParam();
    const std::vector<SaveSizeItem> items = populateSaveSizeMenu(c.width, c.height);
    // Position of the first low-res item: Full Size is at 0, and Half Size, when offered, takes 1
    // and moves the rest down.
    const size_t first = c.half ? 2 : 1;
    // This has to be an ASSERT: the checks below index into items up to this count, and a shorter
    // menu would be read past its end.
    ASSERT_EQ(items.size(), first + c.lowRes.size());
    EXPECT_EQ(items[0], (SaveSizeItem{SaveSizeItem::Kind::Full, kFullSizeLabel, c.width, c.height}));
    if (c.half) {
        // Integer division drops the odd pixel, so 1281 x 961 gives 640 x 480.
        EXPECT_EQ(items[1], (SaveSizeItem{SaveSizeItem::Kind::Half, kHalfSizeLabel, c.width / 2, c.height / 2}));
        EXPECT_EQ(sizeForSaving(items, 1), (SaveSizeInfo{c.width / 2, c.height / 2}));
    }
    for (size_t i = 0; i < c.lowRes.size(); ++i) {
        EXPECT_EQ(items[first + i].kind, SaveSizeItem::Kind::LowRes);
        EXPECT_EQ((SaveSizeInfo{items[first + i].width, items[first + i].height}), c.lowRes[i]) << "item " << first + i;
        // The index counts from the top of the whole menu, not from the first low-res item: for
        // 1300 x 3, which has no Half Size, 1280 x 2 is item 1.
        EXPECT_EQ(sizeForSaving(items, static_cast<int32_t>(first + i)), c.lowRes[i]);
    }
    EXPECT_FALSE(sizeForSaving(items, 0)); // full size: nothing to resize
    // Every smaller size offered is one the save can make: both sides at
    // least 2 (the resampler makes no side below 2), none above the image's.
    for (size_t i = 1; i < items.size(); ++i) {
        EXPECT_GE(items[i].width, 2) << "item " << i;
        EXPECT_GE(items[i].height, 2) << "item " << i;
        EXPECT_LE(items[i].width, c.width) << "item " << i;
        EXPECT_LE(items[i].height, c.height) << "item " << i;
    }
}

// The expected low-res sizes put the longer side at 1280, 1024 or 800 and scale the other,
// rounding down: 600 x 2000 gives 1024 x 600 / 2000 = 307.2, so 307 x 1024. A size whose longer
// side exceeds the image's is left out, which is why 1000 x 700 keeps just 800 x 560 and 799 x 700
// keeps none.
INSTANTIATE_TEST_SUITE_P(Sizes, SaveSizeMenu,
                         ::testing::Values(SizeMenuCase{"landscape_4000x3000", 4000, 3000,
                                                        {{1280, 960}, {1024, 768}, {800, 600}}},
                                           SizeMenuCase{"square_crop_900", 900, 900, {{800, 800}}},
                                           SizeMenuCase{"only_800_fits_1000x700", 1000, 700, {{800, 560}}},
                                           SizeMenuCase{"portrait_3000x4000", 3000, 4000,
                                                        {{960, 1280}, {768, 1024}, {600, 800}}},
                                           SizeMenuCase{"too_small_for_any", 799, 700, {}},
                                           SizeMenuCase{"narrow_portrait", 600, 2000, {{384, 1280}, {307, 1024}, {240, 800}}},
                                           SizeMenuCase{"odd_halves", 1281, 961, {{1280, 960}, {1024, 768}, {800, 600}}},
                                           // Small and elongated results: only the sizes with both sides
                                           // of at least 2 (half of 3 x 3 is 1 x 1; 1280 x 3 / 1300 is 2,
                                           // 800 x 3 / 1300 is 1; 20000 x 2 halves to 10000 x 1).
                                           SizeMenuCase{"tiny_3x3", 3, 3, {}, false},
                                           SizeMenuCase{"smallest_half_5x4", 5, 4, {}, true},
                                           SizeMenuCase{"strip_1300x3", 1300, 3, {{1280, 2}, {1024, 2}}, false},
                                           SizeMenuCase{"strip_20000x2", 20000, 2, {}, false},
                                           SizeMenuCase{"tall_strip_2x20000", 2, 20000, {}, false}),
                         [](const ::testing::TestParamInfo<SizeMenuCase>& p) { return std::string(p.param.name); });

TEST(SaveSizeMenu, TitlesAndTheIndexSelectedOnOpening)
{
    EXPECT_EQ(saveSizeTitle(kFullSizeLabel, 4000, 3000), "Full Size (4000 x 3000)");
    EXPECT_EQ(saveSizeTitle(kLowResLabel, 800, 600), "Low-res (800 x 600)");
    EXPECT_EQ(initialSaveSizeIndex(std::nullopt, 5), 0);
    EXPECT_EQ(initialSaveSizeIndex(3, 5), 3);
    // With 5 items the last valid index is 4, so a stored 5 is one past the end and falls back to
    // Full Size.
    EXPECT_EQ(initialSaveSizeIndex(5, 5), 0); // the stored item is not offered for this image
    EXPECT_EQ(initialSaveSizeIndex(-1, 5), 0);
    const std::vector<SaveSizeItem> items = populateSaveSizeMenu(4000, 3000);
    // The 4000 x 3000 menu has five items; an index beyond them gives no size instead of reading
    // outside the vector.
    EXPECT_FALSE(sizeForSaving(items, 9));
    EXPECT_FALSE(sizeForSaving(populateSaveSizeMenu(1, 1), 1)); // half of 1 x 1 is 0 x 0
}

TEST(ProposedSavePath, NameWithTheOutputSize)
{
    struct Case {
        const char* photo;
        int32_t w, h;
        const char* expected;
    };
    // The size goes before the last dot of the file name. Dots in a folder name do not count, nor
    // does a leading dot, so "/photos/.hidden" has no extension and the size lands at its end.
    const Case cases[] = {
        {"/photos/IMG_1.CR2", 6000, 4000, "/photos/IMG_1_6000x4000.CR2"},
        {"/photos/IMG_1.CR2", 3000, 2000, "/photos/IMG_1_3000x2000.CR2"},
        {"/photos/IMG_1", 6000, 4000, "/photos/IMG_1_6000x4000"},
        {"/photos.2024/IMG_1", 60, 40, "/photos.2024/IMG_1_60x40"},
        {"/photos/a.b.tif", 60, 40, "/photos/a.b_60x40.tif"},
        {"/photos/.hidden", 60, 40, "/photos/.hidden_60x40"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proposedSavePath(c.photo, c.w, c.h), c.expected) << c.photo;
    // Only the last extension and the folder go; the size suffix stays. A bare name comes back
    // unchanged.
    EXPECT_EQ(saveNameWithoutFolderOrExtension("/photos/IMG_1_6000x4000.CR2"), "IMG_1_6000x4000");
    EXPECT_EQ(saveNameWithoutFolderOrExtension("IMG_1_6000x4000"), "IMG_1_6000x4000");
}

TEST(SaveFormat, ExtensionAppendedOnceAndDefaultFormat)
{
    struct Case {
        const char* chosen;
        int32_t format;
        const char* expected;
    };
    // A JPEG or TIFF extension, in any letter case, is replaced by the format's own short one, so
    // "name.JPEG" becomes "name.jpg". Any other ending counts as part of the name and is kept:
    // "my.photo" becomes "my.photo.tif".
    const Case cases[] = {
        {"/out/name", kSaveFormatJpeg, "/out/name.jpg"},
        {"/out/name.jpg", kSaveFormatJpeg, "/out/name.jpg"},
        {"/out/name.JPEG", kSaveFormatJpeg, "/out/name.jpg"},
        {"/out/name.jpg", kSaveFormatTiff, "/out/name.tif"},
        {"/out/name.TIFF", kSaveFormatTiff, "/out/name.tif"},
        {"/out/my.photo", kSaveFormatTiff, "/out/my.photo.tif"},
        {"/out.jpg/name", kSaveFormatJpeg, "/out.jpg/name.jpg"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(savePathWithExtension(c.chosen, c.format), c.expected) << c.chosen;
    EXPECT_EQ(extensionForFormatTitle("TIFF 16-bit"), ".tif");
    EXPECT_EQ(extensionForFormatTitle("JPEG"), ".jpg");
    EXPECT_EQ(extensionForFormatTitle("PNG"), "");
    // A missing index and one outside the list, such as 7, both fall back to JPEG.
    EXPECT_EQ(defaultSaveFormatIndex(std::nullopt), kSaveFormatJpeg);
    EXPECT_EQ(defaultSaveFormatIndex(0), kSaveFormatTiff);
    EXPECT_EQ(defaultSaveFormatIndex(7), kSaveFormatJpeg);
}

TEST(SaveFormat, ATypedExtensionNamesTheFormatWritten)
{
    // What the panel returned with the format chosen in its filter, and the
    // file that is written: content and extension always agree.
    struct Case {
        const char* typed;
        int32_t chosen;
        int32_t format;
        const char* written;
    };
    // A typed JPEG or TIFF extension wins over the filter's format; otherwise the filter decides.
    // ".png" names neither format, so it stays in the name, and "/out/.tif" is a name with a
    // leading dot rather than an extension.
    const Case cases[] = {
        {"/out/typed.tif", kSaveFormatJpeg, kSaveFormatTiff, "/out/typed.tif"},
        {"/out/typed.TIFF", kSaveFormatJpeg, kSaveFormatTiff, "/out/typed.tif"},
        {"/out/typed.jpg", kSaveFormatTiff, kSaveFormatJpeg, "/out/typed.jpg"},
        {"/out/typed.Jpeg", kSaveFormatTiff, kSaveFormatJpeg, "/out/typed.jpg"},
        {"/out/typed", kSaveFormatTiff, kSaveFormatTiff, "/out/typed.tif"},
        {"/out/typed", kSaveFormatJpeg, kSaveFormatJpeg, "/out/typed.jpg"},
        {"/out/typed.png", kSaveFormatTiff, kSaveFormatTiff, "/out/typed.png.tif"},
        {"/out.tif/typed", kSaveFormatJpeg, kSaveFormatJpeg, "/out.tif/typed.jpg"},
        {"/out/.tif", kSaveFormatJpeg, kSaveFormatJpeg, "/out/.tif.jpg"},
    };
    for (const Case& c : cases) {
        const int32_t format = saveFormatForTypedPath(c.typed, c.chosen);
        EXPECT_EQ(format, c.format) << c.typed;
        // The path is built with the format just decided, not the chosen one. For "/out/typed.tif"
        // with JPEG in the filter, passing the chosen format would turn the name into "typed.jpg".
        EXPECT_EQ(savePathWithExtension(c.typed, format), c.written) << c.typed;
    }
}

TEST(SaveFormat, ReplaceQuestionNamesTheFileAndItsFolder)
{
    EXPECT_EQ(replaceFileTitle("/home/ann/Pictures/x.jpg"), "x.jpg already exists. Do you want to replace it?");
    // The message names just the last folder, "Pictures", not the whole path to it.
    EXPECT_EQ(replaceFileMessage("/home/ann/Pictures/x.jpg"),
              "A file or folder with the same name already exists in Pictures. Replacing it will overwrite its "
              "current contents.");
}

TEST(LastCropAndSavingSizeOptions, RoundTripAndDefaults)
{
    MemoryUserDefaults defaults;
    const LastCropAndSavingSizeOptions missing = readLastCropAndSavingSizeOptions(defaults);
    EXPECT_TRUE(missing.cropWithRatioOriginalState);
    // Empty rather than 0, so the caller can tell that nothing was stored; initialSaveSizeIndex
    // turns the empty value into Full Size.
    EXPECT_FALSE(missing.savingSizeType);

    writeLastCropAndSavingSizeOptions(defaults, false, 3);
    // Both options go out with a single sync.
    EXPECT_EQ(defaults.syncCount, 1);
    const LastCropAndSavingSizeOptions read = readLastCropAndSavingSizeOptions(defaults);
    EXPECT_FALSE(read.cropWithRatioOriginalState);
    EXPECT_EQ(read.savingSizeType, 3);
    // The stored entry is read directly as well, because a round trip alone would still pass if
    // writer and reader changed the key or the encoding together. The off state is kept as the
    // integer 0.
    EXPECT_EQ(integerInDictionary(defaults, kLastCropAndSavingSizeOptions, kCropWithRatioOriginalState), 0);
}
