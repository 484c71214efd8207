// Preset thumbnails without widgets: the shown presets for one and for two
// or more photos, the working size, the decimation, a whole run over the
// kit's scene, stopping, and the column layout.
#include "screens/step2/core/preset_thumbnails.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

using namespace tv;
namespace fs = std::filesystem;

namespace {

PresetResourceLoader factory_loader()
{
    return folder_resource_loader((tvkit::resources_dir() / "presets").string());
}

// The kit's scene at w x h as the preview HDR, and a bracket of n photos.
ThumbnailSource scene_source(int w, int h, int n)
{
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    ThumbnailSource s;
    s.width = w;
    s.height = h;
    s.spp = 3;
    s.photoCount = n;
    s.hdr = std::make_shared<std::vector<uint8_t>>(tvkit::encode_rgbe_planar(scene.data(), w, h));
    if (n >= 2) {
        tvkit::BracketOptions o;
        s.photos = std::make_shared<std::vector<uint8_t>>(
            tvkit::pack_photos(tvkit::render_bracket(scene, tvkit::exposures_ev(n, 2.0f), o)));
    }
    s.threads = 1;
    return s;
}

bool is_grey(const ThumbnailImage& img)
{
    for (size_t i = 0; i + 2 < img.pixels.size(); i += 3)
        if (std::abs(img.pixels[i] - img.pixels[i + 1]) > 2 || std::abs(img.pixels[i + 1] - img.pixels[i + 2]) > 2)
            return false;
    return true;
}

} // namespace

TEST(PresetThumbnails, ShownPresetsForOneAndForSeveralPhotos)
{
    const auto two = shown_factory_presets(2, factory_loader());
    const auto one = shown_factory_presets(1, factory_loader());
    EXPECT_EQ(two.size(), 39u); // every preset but the two interior fusions
    EXPECT_EQ(one.size(), 34u); // and no fusion preset at all
    for (const auto& r : one)
        EXPECT_LT(r.method, 10) << r.name;
    EXPECT_EQ(std::count_if(two.begin(), two.end(), [](const auto& r) { return r.name == "Natural"; }), 1);
    EXPECT_EQ(std::count_if(one.begin(), one.end(), [](const auto& r) { return r.name == "Natural"; }), 0);
    EXPECT_EQ(two.front().name, "Detailed");
    EXPECT_EQ(two.back().name, "B&W Natural");
}

TEST(PresetThumbnails, WorkingSizeIsTheLastHalvingAtOrAbove400)
{
    EXPECT_EQ(thumb_working_size(1824, 1216), (Size{456, 304}));
    EXPECT_EQ(thumb_working_size(500, 375), (Size{250, 188}));
    EXPECT_EQ(thumb_working_size(3073, 1728), (Size{385, 216}));
    EXPECT_EQ(thumb_working_size(300, 200), (Size{300, 200})); // already small
    EXPECT_EQ(thumb_long_side_120(3073, 1728), (Size{120, 67}));
    EXPECT_EQ(thumb_long_side_120(1728, 3073), (Size{67, 120}));
}

TEST(PresetThumbnails, DownsizeTakesTheFirstPixelOfEachBlock)
{
    // 20 x 20 -> 5 x 5: two halvings, blocks of 4 x 4.
    const int W = 20, H = 20, w = 5, h = 5;
    std::vector<uint8_t> rgb(W * H * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<uint8_t>(i * 7 + i / 13);
    std::vector<uint8_t> out(w * h * 3, 0);
    ASSERT_EQ(downsize_thumb(8, W, H, 3, 3 * W, w, h, 1, rgb.data(), out.data()), h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(out[(y * w + x) * 3 + c], rgb[(y * 4 * W + x * 4) * 3 + c]);

    // RgbePlanarRows: each of the four planes of a taken row.
    std::vector<uint8_t> rgbe(W * H * 4), planes(w * h * 4, 0);
    for (size_t i = 0; i < rgbe.size(); ++i)
        rgbe[i] = static_cast<uint8_t>(i * 3 + 1);
    ASSERT_EQ(downsize_thumb(32, W, H, 3, 3 * W, w, h, 0, rgbe.data(), planes.data()), h);
    for (int y = 0; y < h; ++y)
        for (int p = 0; p < 4; ++p)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(planes[y * 4 * w + p * w + x], rgbe[y * 4 * 4 * W + p * W + x * 4]);

    // A bit plane: every 4th bit of every 4th row, most significant first.
    std::vector<uint8_t> bits((W + 7) / 8 * H, 0), bitsOut(1 * h, 0);
    bits[0] = 0x88; // columns 0 and 4 of row 0
    bits[(W + 7) / 8 * 4 + 0] = 0x40; // column 1 of row 4: not a taken column
    bits[(W + 7) / 8 * 8 + 2] = 0x80; // column 16 of row 8
    ASSERT_EQ(downsize_thumb(1, W, H, 1, (W + 7) / 8, w, h, 0, bits.data(), bitsOut.data()), h);
    EXPECT_EQ(bitsOut[0], 0xC0); // x 0 and 1
    EXPECT_EQ(bitsOut[1], 0x00);
    EXPECT_EQ(bitsOut[2], 0x08); // x 4 of row 2 (column 16 of row 8)

    // 16-bit high bytes into 8 bits.
    std::vector<uint16_t> s16(W * H * 3);
    for (size_t i = 0; i < s16.size(); ++i)
        s16[i] = static_cast<uint16_t>(i * 257);
    std::vector<uint8_t> o8(w * h * 3, 0);
    ASSERT_EQ(downsize_thumb(16, W, H, 3, 3 * W, w, h, 1, reinterpret_cast<uint8_t*>(s16.data()), o8.data()), h);
    EXPECT_EQ(o8[3], s16[12] >> 8);
}

TEST(PresetThumbnails, DownsizeRefusesBadSizesAndWritesNothing)
{
    std::vector<uint8_t> src(16 * 16 * 3, 9), dst(16 * 16 * 3, 0xAB);
    EXPECT_EQ(downsize_thumb(8, 16, 16, 3, 48, 4, 4, 0, src.data(), dst.data()), -1); // below 5
    EXPECT_EQ(downsize_thumb(8, 16, 16, 3, 48, 6, 6, 0, src.data(), dst.data()), -5); // not a halving
    EXPECT_EQ(downsize_thumb(8, 16, 16, 3, 48, 8, 7, 0, src.data(), dst.data()), -5);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t v) { return v == 0xAB; }));
    EXPECT_EQ(downsize_thumb(8, 16, 16, 3, 48, 16, 16, 0, src.data(), dst.data()), 16); // same size: a copy
    EXPECT_EQ(dst[0], 9);
    EXPECT_EQ(downsize_thumb(12, 16, 16, 3, 48, 8, 8, 0, src.data(), dst.data()), 0);
}

TEST(PresetThumbnails, ARunRendersEveryShownPresetAndMonochromeIsGrey)
{
    for (int photos : {1, 3}) {
        SCOPED_TRACE(photos);
        const ThumbnailSource src = scene_source(64, 40, photos);
        const auto presets = shown_factory_presets(photos, factory_loader());
        ThumbnailRunState state;
        std::vector<ThumbnailImage> images(presets.size());
        std::vector<size_t> order;
        const int handed = run_preset_thumbnails(src, presets, state, [&](size_t i, ThumbnailImage&& img) {
            order.push_back(i);
            images[i] = std::move(img);
        });
        EXPECT_EQ(handed, static_cast<int>(presets.size()));
        for (size_t i = 0; i < presets.size(); ++i) {
            SCOPED_TRACE(presets[i].name);
            ASSERT_EQ(images[i].width, 64);
            ASSERT_EQ(images[i].pixels.size(), 64u * 40 * 3);
            const auto [lo, hi] = std::minmax_element(images[i].pixels.begin(), images[i].pixels.end());
            EXPECT_GT(*hi - *lo, 60); // an image, not a flat field
            const bool mono = presets[i].inCategory(kCategoryBlackWhite);
            EXPECT_EQ(is_grey(images[i]), mono);
        }
        // The tone-mapping presets first, then the fusion ones.
        const auto firstFusion = std::find_if(order.begin(), order.end(), [&](size_t i) { return presets[i].method >= 10; });
        EXPECT_TRUE(std::all_of(firstFusion, order.end(), [&](size_t i) { return presets[i].method >= 10; }));
    }
}

TEST(PresetThumbnails, AnElongatedPreviewRendersEveryPresetTenPixelsThick)
{
    // Halving 879 x 10 would sum above 400 but leave 5 rows, too few for the
    // enhancer: the run keeps the preview's size and every preset renders.
    EXPECT_EQ(thumb_working_size(879, 10), (Size{879, 10}));
    EXPECT_EQ(thumb_working_size(10, 685), (Size{10, 685}));
    EXPECT_EQ(thumb_working_size(1800, 40), (Size{450, 10})); // halved while both halves keep ten
    for (const Size size : {Size{400, 10}, Size{10, 400}}) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        const ThumbnailSource src = scene_source(size.width, size.height, 3);
        const auto presets = shown_factory_presets(3, factory_loader());
        ThumbnailRunState state;
        std::vector<int> sizes;
        const int handed = run_preset_thumbnails(src, presets, state, [&](size_t, ThumbnailImage&& img) {
            sizes.push_back(img.width * img.height);
        });
        EXPECT_EQ(handed, static_cast<int>(presets.size()));
        EXPECT_EQ(sizes, std::vector<int>(presets.size(), 4000));
    }
}

TEST(PresetThumbnails, ImagesDoNotDependOnTheThreadCount)
{
    ThumbnailSource src = scene_source(64, 40, 2);
    const auto presets = shown_factory_presets(2, factory_loader());
    auto render = [&](int threads) {
        src.threads = threads;
        std::vector<std::vector<uint8_t>> images(presets.size());
        ThumbnailRunState state;
        run_preset_thumbnails(src, presets, state, [&](size_t i, ThumbnailImage&& img) { images[i] = img.pixels; });
        return images;
    };
    EXPECT_EQ(render(1), render(3));
}

// Runs work and then done on a thread of its own (as the application's
// Worker runs work), joined when the runner goes.
struct ThreadRunner : BackgroundRunner {
    std::vector<std::thread> threads;
    void run(std::function<void()> work, std::function<void()> done) override
    {
        threads.emplace_back([work = std::move(work), done = std::move(done)] {
            work();
            done();
        });
    }
    ~ThreadRunner() override
    {
        for (std::thread& t : threads)
            t.join();
    }
};

TEST(PresetThumbnails, StopEndsTheThreadEarlyAndTheCounterFalls)
{
    ThreadRunner runner;
    const ThumbnailSource src = scene_source(96, 64, 2);
    const auto presets = shown_factory_presets(2, factory_loader());
    auto state = std::make_shared<ThumbnailRunState>();
    std::promise<void> ended;
    std::mutex m;
    int images = 0, ends = 0;
    ASSERT_TRUE(start_preset_thumbnails(
        runner, src, presets, state,
        [&](size_t, ThumbnailImage&&) {
            std::lock_guard lock(m);
            if (++images == 3)
                state->stop = true; // a close request or Process while rendering
        },
        [&] {
            std::lock_guard lock(m);
            ++ends;
            ended.set_value();
        }));
    // One run per window at a time.
    EXPECT_FALSE(start_preset_thumbnails(runner, src, presets, state, {}, {}));
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    state->waitIdle();
    std::lock_guard lock(m);
    EXPECT_EQ(images, 3);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(state->counter.load(), 0);
}

TEST(PresetThumbnails, ColumnLayout)
{
    // 3:2 landscape: thumbnails 120 x 80, rows of 96 points, spacing 11.
    const ThumbColumnLayout tall = thumb_column_layout(1824, 1216, 3, 11, 200, 150, 16);
    EXPECT_DOUBLE_EQ(tall.columnHeight, 321);
    EXPECT_DOUBLE_EQ(tall.boxHeight, 321); // the box grows to the column
    EXPECT_TRUE(tall.verticalScroller);
    EXPECT_DOUBLE_EQ(tall.thumbs[0].y, 11);
    EXPECT_DOUBLE_EQ(tall.thumbs[1].y, 11 + 107);
    EXPECT_DOUBLE_EQ(tall.thumbs[2].width, 120);
    EXPECT_DOUBLE_EQ(tall.thumbs[2].height, 80);
    EXPECT_DOUBLE_EQ(tall.labels[0].y, 11 + 80); // right below its thumbnail

    // A box taller than the column centres it.
    const ThumbColumnLayout centred = thumb_column_layout(1824, 1216, 3, 11, 400, 400, 16);
    EXPECT_DOUBLE_EQ(centred.boxHeight, 400);
    EXPECT_DOUBLE_EQ(centred.thumbs[0].y, (400 - 321) / 2.0);
    EXPECT_FALSE(centred.verticalScroller);

    // Portrait 2:3: 120 high and 1.2 times wider than its aspect, centred on 120.
    const ThumbColumnLayout portrait = thumb_column_layout(1216, 1824, 2, 10, 100, 100, 16);
    EXPECT_DOUBLE_EQ(portrait.thumbs[0].height, 120);
    EXPECT_NEAR(portrait.thumbs[0].width, 96, 1e-9);
    EXPECT_NEAR(portrait.thumbs[0].x, 6 + 12, 1e-9);
}
