// The Details Enhancer's ToneCompression on the two phone brackets of the
// test data (building1 and library1, all five photos merged), rendered
// through the program's own roads from a preset file: the file written with
// the setting and its mode, read as Step 2 reads a user preset (and so held
// to the settings' bounds), then rendered as the Step 2 preview at every
// level of the set's size chain, as the draft shown before the exact render
// at the smallest and the largest level, as a preset thumbnail, and by the
// Process pass at full size (its HDR merged once per bracket and reused, as
// when the user comes back to Step 2 and presses Process again). Each render
// reports the value it was given, its size, the mean of its samples (8-bit
// levels; the full size's 16-bit samples / 257), the share of white pixels
// (all three samples at 250 or more) and image 0 when it gave none. Each
// case is one benchmark timed once; the image measures are the counters.
// At the end a summary gives, per bracket and case, how many renders gave an
// image, the whitest render, the full size's mean and the largest gaps
// between the means of the preview levels, of the drafts and of the
// thumbnail and the full size's: a case is usable when every road gives an
// image, none is more than a quarter white and every preview level's mean is
// within 15 levels of the full size's (what Step 2 shows is what is saved).
// The drafts (shown only until the exact render comes) and the thumbnail are
// smaller than any level and part from the full size at the defaults already
// (17 to 23 levels on the kit's scene), so their gaps are only reported.
//
// TV_TONECOMP_CASES: a list like "L-60,L-40,S-78,S-70" (L Light mode, S
// Slider mode, then the written value; the default). TV_TONECOMP_BRACKETS:
// the brackets to render, "phone-building1", "phone-library1" (the default
// two) and "kit-scene" (the kit's scene as three JPEG photos of 3000 x 2000,
// another size chain). TV_TONECOMP_LOOK=DIR leaves every render there as a
// PPM file. Without the test data the phone brackets are skipped.
#include "app/common/full_resolution.h"
#include "app/common/photo_services.h"
#include "app/common/preview_merge.h"
#include "app/shell/image_selection_model.h"
#include "jpeg_bracket.h"
#include "kit/scratch_dir.h"
#include "kit/testdata.h"
#include "screens/step2/core/live_preview.h"
#include "screens/step2/core/preset_thumbnails.h"
#include "screens/step2/core/presets.h"
#include "screens/step2/core/setting_values.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tv;

namespace {

struct Case {
    bool light = false;
    float written = 0.0f;
    std::string name() const
    {
        std::ostringstream s;
        s << (light ? "Light" : "Slider") << written;
        return s.str();
    }
};

std::vector<Case> cases()
{
    const char* env = std::getenv("TV_TONECOMP_CASES");
    std::string text = env != nullptr ? env : "L-60,L-40,S-78,S-70";
    std::vector<Case> list;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.size() < 2 || (item[0] != 'L' && item[0] != 'S'))
            continue;
        list.push_back({item[0] == 'L', std::strtof(item.c_str() + 1, nullptr)});
    }
    return list;
}

// A bracket listed in Step 1 and merged for Step 2 as the workflow does it.
struct Bracket {
    std::string name;
    MemoryUserDefaults defaults;
    std::unique_ptr<ImageSelectionModel> model;
    PreviewSources sources;
    SizeF full;
    PreviewSizeLevels levels;
    bool merged = false;
    bool fullResMade = false;
};

// The kit's scene (about 18 stops) at 3000 x 2000: three JPEG photos 2 EV
// apart, their exposures estimated from the photos.
const std::vector<std::string>& kit_bracket()
{
    static const tvbench::JpegBracket b("tv_tonecomp_bench", 3000, 2000, {0.25f, 1.0f, 4.0f});
    return b.paths;
}

Bracket& bracket(const std::string& folder)
{
    static std::map<std::string, std::unique_ptr<Bracket>> made;
    std::unique_ptr<Bracket>& b = made[folder];
    if (b)
        return *b;
    b = std::make_unique<Bracket>();
    b->name = folder;
    std::vector<std::string> paths;
    if (folder == "kit-scene") {
        paths = kit_bracket();
    } else {
        const std::optional<std::filesystem::path> dir = tvkit::testdata_file("brackets/" + folder);
        if (!dir)
            return *b;
        for (const auto& e : std::filesystem::directory_iterator(*dir))
            paths.push_back(e.path().string());
        std::sort(paths.begin(), paths.end());
    }
    if (paths.empty())
        return *b;
    b->model = std::make_unique<ImageSelectionModel>(engine_photo_services(), b->defaults);
    if (b->model->addPhotosWithPath(paths, nullptr) != static_cast<int>(paths.size()))
        return *b;
    ZQHdrImageDocument& doc = b->model->document();
    b->full = {double(doc.description.size.width), double(doc.description.size.height)};
    b->levels = getBasePreviewSizes(doc.description.size.width, doc.description.size.height, b->defaults);
    const SizeF preview = tm3BasePreviewSize(previewDimForSizeLevel(b->levels.maxSize, b->full), b->full);
    Bytes profile;
    auto photos = load_preview_photos(b->model->services(), doc,
                                      Size{static_cast<int>(preview.width), static_cast<int>(preview.height)},
                                      &profile);
    if (!photos)
        return *b;
    PreviewMerge merge(doc, b->defaults, engine_processor_count());
    if (!merge.mergedHDRimageFrom(*photos, getAlignType(b->defaults), false, false, false, true))
        return *b;
    PreviewSources& s = b->sources;
    s.width = doc.working.width;
    s.height = doc.working.height;
    s.spp = 3;
    s.imageCount = static_cast<int32_t>(photos->size());
    s.hdr = doc.getMergedHdrForPreview();
    s.photos = doc.getAlignedPhotosForPreview();
    s.dims = doc.imageDimsData();
    b->merged = true;
    return *b;
}

// The block as Step 2 has it after loading a preset file written with it.
std::optional<MethodParams> from_preset_file(const Case& c)
{
    static tvkit::ScratchDir scratch("tv_tonecomp_bench");
    MethodParams p = default_params(1);
    setting(p, {Method::DetailsEnhancer, "SmoothingMode"}) = c.light ? 0.0f : 1.0f;
    setting(p, {Method::DetailsEnhancer, "ToneCompression"}) = c.written;
    const std::string path = scratch.path(c.name() + ".xmp").string();
    if (write_settings_file(path.c_str(), 1, &p) != 1)
        return std::nullopt;
    int method = 0;
    MethodParams held{};
    if (read_user_preset(path, 1, &method, &held) != 1 || method != 1)
        return std::nullopt;
    return held;
}

struct Measure {
    double mean = 0;
    double whitePct = 0;
};

// 8-bit samples (or 16-bit with wide), 3 a pixel.
Measure measure(const uint8_t* data, size_t pixels, bool wide)
{
    double sum = 0;
    size_t white = 0;
    for (size_t i = 0; i < pixels; ++i) {
        int v[3];
        for (int c = 0; c < 3; ++c) {
            const size_t k = i * 3 + size_t(c);
            v[c] = wide ? reinterpret_cast<const uint16_t*>(data)[k] / 257 : data[k];
            sum += v[c];
        }
        if (v[0] >= 250 && v[1] >= 250 && v[2] >= 250)
            ++white;
    }
    return {pixels ? sum / double(pixels * 3) : 0.0, pixels ? 100.0 * double(white) / double(pixels) : 0.0};
}

void look(const std::string& name, const uint8_t* data, int32_t w, int32_t h, bool wide)
{
    const char* dir = std::getenv("TV_TONECOMP_LOOK");
    if (dir == nullptr)
        return;
    std::ofstream out(std::filesystem::path(dir) / (name + ".ppm"), std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    for (size_t i = 0; i < size_t(w) * size_t(h) * 3; ++i) {
        const auto v = static_cast<char>(wide ? reinterpret_cast<const uint16_t*>(data)[i] >> 8 : data[i]);
        out.write(&v, 1);
    }
}

// Every render of a bracket and case, printed as one line each when the
// program ends (after the library's own report).
class Summary {
public:
    struct Render {
        bool image = false;
        Measure m;
    };
    struct Row {
        float given = 0;
        std::map<std::string, Render> roads; // "full" is the saved image
    };
    // The largest gap between a kind of render's mean and the full size's.
    struct Gap {
        double levels = 0;
        std::string at = "-";
        void widen(double d, const std::string& road)
        {
            if (d > levels) {
                levels = d;
                at = road;
            }
        }
    };
    void add(const std::string& key, const std::string& road, float given, bool image, Measure m)
    {
        Row& r = rows_[key];
        r.given = given;
        r.roads[road] = {image, m};
    }
    ~Summary()
    {
        if (rows_.empty())
            return;
        std::printf("\n%-28s %7s %7s %7s %9s %10s %-9s %9s %9s %s\n", "bracket/case", "given", "images", "white%",
                    "full mean", "level gap", "at", "draft gap", "thumb gap", "usable");
        for (const auto& [key, row] : rows_) {
            int images = 0;
            double white = 0;
            Gap levels, drafts, thumb;
            const auto full = row.roads.find("full");
            const bool haveFull = full != row.roads.end() && full->second.image;
            for (const auto& [road, r] : row.roads) {
                if (!r.image)
                    continue;
                ++images;
                white = std::max(white, r.m.whitePct);
                if (!haveFull || road == "full")
                    continue;
                Gap& g = road.rfind("draft", 0) == 0 ? drafts : road == "thumb" ? thumb : levels;
                g.widen(std::abs(r.m.mean - full->second.m.mean), road);
            }
            const bool usable =
                images == static_cast<int>(row.roads.size()) && white <= 25.0 && levels.levels <= 15.0;
            std::printf("%-28s %7.1f %3d/%-3zu %7.2f %9.1f %10.1f %-9s %9.1f %9.1f %s\n", key.c_str(), row.given,
                        images, row.roads.size(), white, haveFull ? full->second.m.mean : 0.0, levels.levels,
                        levels.at.c_str(), drafts.levels, thumb.levels, usable ? "yes" : "no");
        }
    }

private:
    std::map<std::string, Row> rows_;
};

Summary& summary()
{
    static Summary s;
    return s;
}

void report(benchmark::State& state, const std::string& key, const std::string& road, const uint8_t* data, int32_t w,
            int32_t h, bool wide, float given)
{
    std::string name = key + "_" + road;
    std::replace(name.begin(), name.end(), '/', '_');
    const Measure m = data ? measure(data, size_t(w) * size_t(h), wide) : Measure{};
    summary().add(key, road, given, data != nullptr, m);
    state.counters["given"] = given;
    state.counters["w"] = w;
    state.counters["h"] = h;
    state.counters["image"] = data ? 1 : 0;
    state.counters["mean"] = m.mean;
    state.counters["white_pct"] = m.whitePct;
    if (data)
        look(name, data, w, h, wide);
}

constexpr int32_t kSmallestLevel = -99, kLargestLevel = 99;

// road: a preview level, "draft", "thumb" or "full".
void BM_ToneCompression(benchmark::State& state, std::string folder, Case c, std::string road, int32_t level)
{
    Bracket& b = bracket(folder);
    const std::optional<MethodParams> params = from_preset_file(c);
    if (!b.merged || !params) {
        state.SkipWithError("the bracket or the preset could not be had");
        return;
    }
    if (road == "draft")
        level = level == kSmallestLevel ? b.levels.minSize : b.levels.maxSize;
    if (road == "level" && (level < b.levels.minSize || level > b.levels.maxSize)) {
        state.SkipWithError("not a level of this set");
        return;
    }
    const float given = setting(*params, {Method::DetailsEnhancer, "ToneCompression"});
    const std::string key = folder + "/" + c.name();
    const std::string shown = road == "draft" ? (level == b.levels.minSize ? "draft_min" : "draft_max")
                              : road == "level" ? "level" + std::to_string(level)
                                                : road;
    for (auto _ : state) {
        if (road == "full") {
            FullResJob job;
            job.method = 1;
            job.params = params;
            job.processorCount = engine_processor_count();
            ZQHdrImageDocument& doc = b.model->document();
            begin_full_res_job(job, doc, b.defaults, plan_full_res_pass(doc, 1, 1));
            job.runOnMain = [](const std::function<void()>& f) { f(); };
            const int32_t code = processAtFullRes(job);
            if (code == kFullResDone) {
                const SharedBytes image = job.doc.getFinalImageFullRes();
                report(state, key, shown, image->data(), job.doc.wFullResImage, job.doc.hFullResImage, true, given);
                adopt_full_res_results(job, doc); // the HDR is reused by the next case
            } else {
                report(state, key, shown, nullptr, 0, 0, true, given);
                state.counters["code"] = code;
            }
        } else if (road == "thumb") {
            ThumbnailSource src;
            src.width = b.sources.width;
            src.height = b.sources.height;
            src.hdr = b.sources.hdr;
            src.threads = engine_processor_count();
            DecimatedSource d;
            ThumbnailImage image;
            const int r = decimate_thumbnail_source(src, &d) == 1
                              ? render_preset_thumbnail(d, 1, *params, engine_processor_count(), &image)
                              : -1;
            report(state, key, shown, r > 0 ? image.pixels.data() : nullptr, image.width, image.height, false, given);
        } else {
            PreviewRenderer r;
            r.setSources(b.sources);
            r.setOrigImageDim(b.full);
            r.changeSize(level, false);
            if (road == "draft") {
                const std::optional<PreviewRenderer::Draft> d = r.renderDraft(1, params);
                report(state, key, shown, d ? d->bytes.data() : nullptr, d ? d->width : 0, d ? d->height : 0, false,
                       given);
            } else {
                const std::optional<ByteVector> bytes = r.render(1, params, false);
                const auto [w, h] = r.renderSize(1);
                report(state, key, shown, bytes ? bytes->data() : nullptr, w, h, false, given);
            }
        }
    }
}

// Registered before the library's main runs.
const bool registered = [] {
    const char* only = std::getenv("TV_TONECOMP_BRACKETS");
    const bool testdata = tvkit::testdata_dir().has_value();
    for (const std::string folder : {"phone-building1", "phone-library1", "kit-scene"})
        for (const Case& c : cases()) {
            const bool phone = folder != "kit-scene";
            if ((only != nullptr ? std::string(only).find(folder) == std::string::npos : !phone) ||
                (phone && !testdata))
                continue;
            const std::string prefix = std::string("ToneCompression/") + folder + "/" + c.name() + "/";
            // Every level a set may have (those the set lacks are skipped).
            for (int32_t level = -3; level <= 4; ++level)
                benchmark::RegisterBenchmark((prefix + "level" + std::to_string(level)).c_str(), BM_ToneCompression,
                                             folder, c, std::string("level"), level)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            // The draft shown before the exact render, at the set's smallest
            // and largest level.
            for (int32_t level : {kSmallestLevel, kLargestLevel})
                benchmark::RegisterBenchmark((prefix + (level == kSmallestLevel ? "draft_min" : "draft_max")).c_str(),
                                             BM_ToneCompression, folder, c, std::string("draft"), level)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            for (const char* road : {"thumb", "full"})
                benchmark::RegisterBenchmark((prefix + road).c_str(), BM_ToneCompression, folder, c,
                                             std::string(road), 0)
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
        }
    return true;
}();

} // namespace
