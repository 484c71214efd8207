// A source photo's colour profile reaches the set (and so the saved file and
// the Step 2 preview) only when it is one usable profile: a block of three
// copies of a profile end to end is dropped both where the photo is
// described and where it is decoded.
#include "app/shell/image_selection_model.h"
#include "bracket_files.h"

#include "kit/scratch_dir.h"

#include <gtest/gtest.h>

using namespace tv;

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
        const std::string file =
            tvtest::write_bracket_jpegs(scratch, kept ? "good" : "tripled", 64, 48, 1, false, &icc).paths[0];
        ASSERT_EQ(model.addPhotosWithPath({file}, nullptr), 1);
        EXPECT_EQ(model.document().description.profile, kept ? icc : Bytes{});
        EXPECT_EQ(model.document().description.iccLength, kept ? 560 : 0);
        Bytes preview;
        ASSERT_TRUE(model.loadPreviewPhotos(Size{64, 48}, &preview));
        EXPECT_EQ(preview, kept ? icc : Bytes{});
    }
}
