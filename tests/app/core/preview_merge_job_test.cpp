// The preview merge job of Next, run inline with photos described by a fake
// photo service and the merge replaced: the status texts it shows as each
// photo's load starts, and a RAW set whose reader finds no embedded preview
// once, which is the same set.
#include "app/shell/preview_merge_job.h"
#include "fake_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

using namespace tv;

namespace {

struct Listed {
    std::string path;
    bool selected = true;
};

struct StatusCase {
    const char* name;
    std::vector<std::vector<Listed>> batches; // added one batch after the other
    std::vector<std::string> statuses;        // shown after "Loading images...", in order
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

struct JobFixture : ::testing::Test, tvtest::FakeSet {
    std::vector<std::string> statuses;

    // A job as Next starts it, its merge replaced by a stand-in HDR.
    std::unique_ptr<PreviewMergeJob> job(Size preview)
    {
        auto j = std::make_unique<PreviewMergeJob>();
        j->services = &services;
        j->doc.photos = model.document().photos;
        j->doc.description = model.document().description;
        j->doc.working = model.document().working;
        j->preview = preview;
        j->status = [this](const std::string& text) { statuses.push_back(text); };
        j->mergeSeam = [](const std::vector<MergePhoto>&) { return std::make_shared<const Bytes>(16); };
        return j;
    }
};

struct LoadingStatus : JobFixture, ::testing::WithParamInterface<StatusCase> {};

} // namespace

TEST_P(LoadingStatus, NamesEachRawPhotoAsItsLoadStarts)
{
    const StatusCase& c = GetParam();
    for (const auto& batch : c.batches) {
        std::vector<std::string> paths;
        for (const Listed& l : batch) {
            services.photos[l.path] = l.path.ends_with(".CR2")   ? tvtest::raw_photo(60, 40)
                                      : l.path.ends_with(".tif") ? tvtest::tiff_photo(60, 40, 300, 16)
                                                                 : tvtest::jpeg_photo(60, 40);
            paths.push_back(l.path);
        }
        ASSERT_EQ(model.addPhotosWithPath(paths, nullptr), int(paths.size()));
    }
    size_t row = 0;
    for (const auto& batch : c.batches)
        for (const Listed& l : batch)
            model.document().photos[row++].selected = l.selected;

    const auto j = job(Size{60, 40});
    j->run();
    ASSERT_TRUE(j->merged);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_TRUE(alerts.alerts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, LoadingStatus,
    ::testing::Values(
        // 23 characters are shortened to the first 4, "..." and the last 7;
        // 14 are shown whole. An unticked photo is not loaded.
        StatusCase{
            "raw",
            {{{"/r/IMG_20240401_175701.CR2"}, {"/r/IMG_20240401_175702.CR2", false}, {"/r/IMG_175701.CR2"}}},
            {"Loading RAW file IMG_...701.CR2...", "Loading RAW file IMG_175701.CR2...", "Preparing preview image..."}},
        StatusCase{"jpeg", {{{"/j/DSC08196.JPG"}, {"/j/DSC08197.JPG"}}}, {"Preparing preview image..."}},
        // A photo after a RAW one (a 16-bit TIFF, as RAW photos are
        // 16-bit) is not said to be that RAW file.
        StatusCase{"tiff_after_raw",
                   {{{"/m/IMG_175701.CR2"}}, {{"/m/IMG_175701.tif"}}},
                   {"Loading RAW file IMG_175701.CR2...", "Loading images...", "Preparing preview image..."}}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

// Listed from their embedded previews (smaller than the RAW photo, as
// previews rightly are); at Next the reader finds no preview for the second
// once, as one short of memory answers. The file is the one listed: the set
// loads, at the size of the previews its photos decode to.
TEST_F(JobFixture, ARawSetWhoseReaderMissesAPreviewOnceLoads)
{
    services.photos["/p/IMG_1.CR2"] = tvtest::raw_preview_photo(60, 40, 48, 32, 100);
    services.photos["/p/IMG_2.CR2"] = tvtest::raw_preview_photo(60, 40, 48, 32, 101);
    ASSERT_EQ(model.addPhotosWithPath({"/p/IMG_1.CR2", "/p/IMG_2.CR2"}, nullptr), 2);
    services.photos["/p/IMG_2.CR2"].previewMisses = 1;

    const auto j = job(Size{60, 40});
    j->run();
    EXPECT_TRUE(j->merged);
    EXPECT_EQ(j->failed.path, "");
    EXPECT_EQ(j->photoCount, 2);
    EXPECT_EQ(services.photos["/p/IMG_2.CR2"].previewMisses, 0); // described again, without its preview
    EXPECT_EQ(j->doc.description.size.width, 48);
    EXPECT_EQ(j->doc.description.size.height, 32);
}
