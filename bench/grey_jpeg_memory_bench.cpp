// A huge grey JPEG (one sample a pixel, side x side, the largest a JPEG
// frame holds is 65535) taken as a user takes it, each stage in a process of
// its own (child_process.h), with its wall time and peak resident memory:
// stage 0 lists it in Step 1 (description, checks, the thumbnail from a
// reduced decode), stage 1 lists it and loads it at the preview size Next
// merges at (the photo decoded whole, then reduced). A grey photo is spread
// to three samples only where the workflow takes them, after the reduction:
// at 30000 x 30000 the preview load holds the decoded grey (900 MB) and not
// three times that, as it did when the whole decode was spread. The JPEG is
// written a row at a time into a scratch folder, so the benchmark process
// holds next to nothing when it forks.
//
// Measured on the loaded 8-core test machine, peak MB and seconds, with the
// whole decode spread against spread once reduced: 30000 x 30000 Step 1
// 44 / 17 MB (about 1 s), Next 2586 / 871 MB and 15.4 / 7.3 s; 45000 x 45000
// Step 1 95 / 34 MB (2.3 s), Next 5804 / 1943 MB and 35.0 / 19.3 s.
#include "app/common/preview_merge.h"
#include "app/common/preview_sizes.h"
#include "app/shell/image_selection_model.h"
#include "child_process.h"
#include "imageio/imageio.h"
#include "kit/scratch_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <jpeglib.h>
#include <string>
#include <vector>

using namespace tv;

namespace {

// A grey gradient with a fine texture (so that it is not a flat field a
// codec makes nothing of), quality 80, baseline.
bool write_grey_jpeg(const std::string& path, int side)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(side);
    c.image_height = static_cast<JDIMENSION>(side);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(side));
    while (c.next_scanline < c.image_height) {
        const long long y = c.next_scanline;
        for (int x = 0; x < side; ++x)
            row[static_cast<size_t>(x)] =
                static_cast<JSAMPLE>((x * 255LL / side + y * 97 / side + ((x ^ y) & 15)) & 255);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return std::fclose(f) == 0;
}

// Args: the photo's side, the stage (0 Step 1, 1 Step 1 and the load at Next).
void BM_HugeGreyJpeg(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const bool next = state.range(1) == 1;
    const tvkit::ScratchDir scratch("tv_grey_jpeg_bench");
    const std::string path = scratch.path("grey.jpg").string();
    if (!write_grey_jpeg(path, side)) {
        state.SkipWithError("the JPEG could not be written");
        return;
    }
    RecordingAlertSink alerts;
    std::vector<double> seconds, peaks;
    for (auto _ : state) {
        double s = 0.0, mb = 0.0;
        const bool ok = tvbench::run_child(
            [&]() {
                MemoryUserDefaults defaults;
                ImageSelectionModel model(engine_photo_services(), defaults);
                if (model.addPhotosWithPath({path}, nullptr) != 1)
                    return 1;
                if (!next)
                    return 0;
                // The preview size Next merges at (Workflow::next).
                ZQHdrImageDocument& doc = model.document();
                const SizeF full{double(doc.description.size.width), double(doc.description.size.height)};
                const PreviewSizeLevels levels =
                    getBasePreviewSizes(doc.description.size.width, doc.description.size.height, defaults);
                const SizeF p = tm3BasePreviewSize(previewDimForSizeLevel(levels.maxSize, full), full);
                Bytes profile;
                const auto photos = load_preview_photos(
                    model.services(), doc, Size{static_cast<int>(p.width), static_cast<int>(p.height)}, &profile);
                return photos && photos->size() == 1 && doc.working.samples == 3 ? 0 : 2;
            },
            &s, &mb);
        if (!ok) {
            state.SkipWithError("the photo was not listed or loaded");
            return;
        }
        seconds.push_back(s);
        peaks.push_back(mb);
        state.SetIterationTime(s);
    }
    state.counters["seconds"] = tvbench::median(seconds);
    state.counters["peak_MB"] = *std::max_element(peaks.begin(), peaks.end());
}
BENCHMARK(BM_HugeGreyJpeg)
    ->ArgNames({"side", "next"})
    ->Args({30000, 0})
    ->Args({30000, 1})
    ->Args({45000, 0})
    ->Args({45000, 1})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace
