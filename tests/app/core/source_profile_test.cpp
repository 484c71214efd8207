// A source photo's colour profile reaches the set (and so the saved file and
// the Step 2 preview) only when it is one usable profile: a block of three
// copies of a profile end to end is dropped both where the photo is
// described and where it is decoded.
#include "app/shell/image_selection_model.h"

#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

using namespace tv;

namespace {

std::string jpeg_with_profile(const tvkit::ScratchDir& dir, const std::string& name, const Bytes& icc)
{
    const int w = 64, h = 48;
    const Bytes pixels(static_cast<size_t>(w) * h * 3, 120);
    ImageDims info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    info.iccLength = static_cast<int32_t>(icc.size());
    const std::string file = dir.path(name).string();
    EXPECT_GT(ZQwritejpg(file.c_str(), 95, &info, w * 3, icc.data(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                         pixels.data()),
              0);
    return file;
}

} // namespace

TEST(SourceProfile, OnlyAUsableProfileReachesTheSet)
{
    Bytes good(560);
    ASSERT_EQ(extract_profile(1, 560, good.data()), 560);
    Bytes tripled;
    for (int i = 0; i < 3; ++i)
        tripled.insert(tripled.end(), good.begin(), good.end());
    const tvkit::ScratchDir scratch("tv_source_profile");
    for (const auto& [icc, kept] : {std::pair{good, true}, std::pair{tripled, false}}) {
        SCOPED_TRACE(kept ? "one profile" : "three copies");
        MemoryUserDefaults defaults;
        ImageSelectionModel model(engine_photo_services(), defaults);
        RecordingAlertSink alerts;
        const std::string file = jpeg_with_profile(scratch, kept ? "good.jpg" : "tripled.jpg", icc);
        ASSERT_EQ(model.addPhotosWithPath({file}, nullptr), 1);
        EXPECT_EQ(model.document().description.profile, kept ? icc : Bytes{});
        EXPECT_EQ(model.document().description.iccLength, kept ? 560 : 0);
        Bytes preview;
        ASSERT_TRUE(model.loadPreviewPhotos(Size{64, 48}, &preview));
        EXPECT_EQ(preview, kept ? icc : Bytes{});
    }
}
