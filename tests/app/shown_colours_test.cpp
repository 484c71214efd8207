// The Step 1 list shows a set's thumbnails through the set's profile, as
// the combined preview and the later steps show the set: an Adobe RGB
// (1998) photo's thumbnail is what Little CMS makes of its samples for an
// sRGB screen; an sRGB photo's, or one without a profile, is its samples.
#include "app/shell/image_selection_controller.h"
#include "fake_photo_services.h"

#include "kit/colour_difference.h"

#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

using namespace tv;

namespace {

struct ListProfileCase {
    const char* name;
    int profile; // the application's profile index, -1 for none
    bool converted;
};

void PrintTo(const ListProfileCase& c, std::ostream* os) { *os << c.name; }

const ListProfileCase kListCases[] = {
    {"no_profile", -1, false},
    {"srgb", 0, false},
    {"adobe_rgb", 1, true},
};

// Saturated colours and greys: every sample runs over 0..255 in its own
// step, so the photo holds colours a wrong profile moves far.
PhotoImage colourful(int w, int h)
{
    PhotoImage image = tvtest::flat_rgb(w, h);
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = static_cast<uint8_t>((i % 3 == 0 ? 37 : i % 3 == 1 ? 101 : 163) * (i / 3) % 256);
    return image;
}

struct ListThumbnails : ::testing::TestWithParam<ListProfileCase> {};

} // namespace

TEST_P(ListThumbnails, AreShownThroughTheSetsProfile)
{
    const ListProfileCase& c = GetParam();
    tvtest::FakePhotoServices services;
    tvtest::FakePhoto photo = tvtest::tiff_photo(150, 100);
    photo.pixels = [] { return colourful(150, 100); };
    if (c.profile >= 0) {
        ASSERT_GT(application_profile(c.profile, &photo.description.iccProfile), 0);
        photo.description.iccLength = static_cast<int32_t>(photo.description.iccProfile.size());
    }
    services.photos["/c/0.tif"] = photo;
    ImageSelectionController window(&services);
    window.addPhotosWithPath({"/c/0.tif"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy() && !window.combinedPreviewPending(); }, 10000));

    const ZQHdrImageDocument& doc = window.model().document();
    ASSERT_EQ(doc.photos.size(), 1u);
    EXPECT_EQ(doc.description.profile, photo.description.iccProfile);
    const Bytes& stored = doc.photos[0].thumbnail;
    const int w = doc.thumbnail.width, h = doc.thumbnail.height;
    ASSERT_EQ(stored.size(), size_t(w) * size_t(h) * 3);
    const std::optional<QImage> thumbnail = window.thumbnailImage(0);
    ASSERT_TRUE(thumbnail);
    const QImage shown = thumbnail->convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(shown.width(), w);
    ASSERT_EQ(shown.height(), h);

    const Bytes expected = c.converted ? tvkit::converted_to_srgb(stored.data(), stored.size() / 3, doc.description.profile)
                                       : stored;
    ASSERT_EQ(expected.size(), stored.size());
    // Qt's conversion and Little CMS's round apart by a level or two.
    int worst = 0, moved = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = shown.constScanLine(y);
        for (int i = 0; i < w * 3; ++i) {
            const size_t at = size_t(y) * size_t(w) * 3 + size_t(i);
            worst = std::max(worst, std::abs(int(row[i]) - int(expected[at])));
            moved = std::max(moved, std::abs(int(row[i]) - int(stored[at])));
        }
    }
    EXPECT_LE(worst, 2);
    // Adobe RGB's saturated colours move far from their samples on an sRGB
    // screen; nothing moves without a conversion.
    if (c.converted)
        EXPECT_GT(moved, 20);
    else
        EXPECT_EQ(moved, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListThumbnails, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<ListProfileCase>& i) { return std::string(i.param.name); });
