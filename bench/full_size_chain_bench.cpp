// One photo along the program's own size chain: the preset thumbnail, every
// Step 2 zoom level and its draft, and the full-size render Process makes,
// each through the road the application takes (the Step 1 list, the preview
// merge of Next, the live preview renderer, the thumbnail column's
// decimation and render, the full-resolution pass). Not a timing: every case
// renders once and reports how far the sizes of one photo drift apart.
//
// building_zuzuzeve: the five phone-building1 photos, Daza Zuzuzeve at
// Lighting / Microcontrast settings whose grid is finer than the budget at
// some size (and at the defaults, 0 / 0, for the method's own spread): the
// mean 8-bit code (all samples; 16-bit samples / 257) of the thumbnail (456 x
// 257), the previews 880 and about 1824 wide (the largest level, 1818 x 1020
// after the alignment crop) and the full size, and the largest difference
// between any two of them (gap).
//
// building_zuzuzeve_memory: the resident memory a render at 1824 x 1026
// adds at its peak (Lighting 25, Microcontrast 20), in a child process.
//
// building_factory_hashes: FNV-1a of every factory tone-mapping preset's
// thumbnail and 880-wide preview, and of the Daza Zuzuzeve and Details
// Enhancer presets' full-size renders (one line each on stderr, and one
// hash of them all as a counter), so that a change can show it left them
// byte-identical.
//
// panorama: a near-2:1 panorama of the kit's scene (three photos 2 EV
// apart, written as JPEGs with their exposure times) with the Details Enhancer's defaults and its
// 360-degree wrap on: every zoom level, its draft and the thumbnail
// against the saved (full-size) image reduced to their size: the largest
// difference of the means of the top rows (a 32nd of
// them) (top_gap, 8-bit codes) and
// the lowest PSNR (dB).
//
// TV_CHAIN_LOOK=<folder> writes every render there as a PPM. Skips the
// phone cases without the test data.
#include "app/common/full_resolution.h"
#include "app/common/merge_settings.h"
#include "app/common/preview_merge.h"
#include "app/common/preview_sizes.h"
#include "app/shell/image_selection_model.h"
#include "screens/step2/core/live_preview.h"
#include "screens/step2/core/preset_thumbnails.h"
#include "screens/step2/core/presets.h"
#include "screens/step2/core/setting_values.h"

#include "imageio/imageio.h"
#include "app/core/bracket_files.h"
#include "kit/child_run.h"
#include "kit/kit.h"
#include "kit/scratch_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tv;

namespace {

uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// An 8-bit RGB image of one render.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

Image from16(const Bytes& bytes, int w, int h)
{
    Image im{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    const auto* s = reinterpret_cast<const uint16_t*>(bytes.data());
    for (size_t i = 0; i < im.rgb.size(); ++i)
        im.rgb[i] = static_cast<uint8_t>(std::lround(s[i] / 257.0));
    return im;
}

double mean_code(const Image& im)
{
    double sum = 0.0;
    for (uint8_t v : im.rgb)
        sum += v;
    return im.rgb.empty() ? 0.0 : sum / double(im.rgb.size());
}

void look(const Image& im, const std::string& name)
{
    if (const char* dir = std::getenv("TV_CHAIN_LOOK"))
        tvkit::write_pnm(std::string(dir) + "/" + name + ".ppm",
                         tvkit::ImageView::u8(im.rgb.data(), im.width, im.height, 3));
}

// One photo set taken along the roads: listed, merged for Step 2, and
// ready for its full-resolution pass.
struct PhotoSet {
    MemoryUserDefaults defaults;
    std::unique_ptr<ImageSelectionModel> model;
    PreviewSources sources;
    SizeF full;
    PreviewSizeLevels levels;
    bool ok = false;

    explicit PhotoSet(const std::vector<std::string>& paths)
    {
        model = std::make_unique<ImageSelectionModel>(engine_photo_services(), defaults);
        if (model->addPhotosWithPath(paths, nullptr) != static_cast<int>(paths.size()))
            return;
        ZQHdrImageDocument& doc = model->document();
        full = SizeF{double(doc.description.size.width), double(doc.description.size.height)};
        // Next, as Workflow::next and its preview-merge job run it.
        levels = getBasePreviewSizes(doc.description.size.width, doc.description.size.height, defaults);
        const SizeF p = tm3BasePreviewSize(previewDimForSizeLevel(levels.maxSize, full), full);
        Bytes profile;
        auto photos = load_preview_photos(model->services(), doc,
                                          Size{static_cast<int>(p.width), static_cast<int>(p.height)}, &profile);
        if (!photos)
            return;
        PreviewMerge merge(doc, defaults, engine_processor_count());
        if (!merge.mergedHDRimageFrom(*photos, getAlignType(defaults), false, false, false, true))
            return;
        sources.width = doc.working.width;
        sources.height = doc.working.height;
        sources.spp = doc.working.samples;
        sources.imageCount = static_cast<int32_t>(photos->size());
        sources.hdr = doc.getMergedHdrForPreview();
        sources.photos = doc.getAlignedPhotosForPreview();
        sources.dims = doc.imageDimsData();
        ok = sources.hdr != nullptr;
    }

    PreviewRenderer renderer() const
    {
        PreviewRenderer r;
        r.setSources(sources);
        r.setOrigImageDim(full);
        return r;
    }

    ThumbnailSource thumbnailSource() const
    {
        ThumbnailSource t;
        t.width = sources.width;
        t.height = sources.height;
        t.spp = sources.spp;
        t.photoCount = sources.imageCount;
        t.hdr = sources.hdr;
        t.photos = sources.photos;
        t.threads = engine_processor_count();
        t.photo = photo_size(full);
        return t;
    }

    std::optional<Image> thumbnail(int method, const MethodParams& params) const
    {
        DecimatedSource d;
        if (decimate_thumbnail_source(thumbnailSource(), &d) <= 0)
            return std::nullopt;
        ThumbnailImage t;
        if (render_preset_thumbnail(d, method, params, engine_processor_count(), &t) <= 0)
            return std::nullopt;
        return Image{t.width, t.height, std::move(t.pixels)};
    }

    std::optional<Image> preview(int level, int method, const MethodParams& params) const
    {
        PreviewRenderer r = renderer();
        r.changeSize(level, false);
        auto bytes = r.render(method, params, false);
        if (!bytes)
            return std::nullopt;
        const auto [w, h] = r.renderSize(method);
        return Image{w, h, std::move(*bytes)};
    }

    std::optional<Image> draft(int level, int method, const MethodParams& params) const
    {
        PreviewRenderer r = renderer();
        r.changeSize(level, false);
        auto d = r.renderDraft(method, params);
        if (!d)
            return std::nullopt;
        return Image{d->width, d->height, std::move(d->bytes)};
    }

    // Process: the full-resolution pass (the HDR of an earlier pass tone-
    // mapped again when there is one, as going back from Step 3 does).
    std::optional<Image> fullSize(int method, const MethodParams& params)
    {
        ZQHdrImageDocument& doc = model->document();
        auto job = std::make_unique<FullResJob>();
        job->method = method;
        job->params = params;
        job->processorCount = engine_processor_count();
        begin_full_res_job(*job, doc, defaults, plan_full_res_pass(doc, method, 1));
        job->runOnMain = [](const std::function<void()>& f) { f(); };
        if (processAtFullRes(*job) != kFullResDone)
            return std::nullopt;
        adopt_full_res_results(*job, doc);
        const SharedBytes& final = doc.getFinalImageFullRes();
        if (!final)
            return std::nullopt;
        return from16(*final, doc.wFullResImage, doc.hFullResImage);
    }
};

std::vector<std::string> building_paths()
{
    std::vector<std::string> paths;
    for (const char* f : {"20240401_175701.JPG", "20240401_175712.JPG", "20240401_175720.JPG", "20240401_175728.JPG",
                          "20240401_175738.JPG"}) {
        const auto p = tvkit::testdata_file(std::string("brackets/phone-building1/") + f);
        if (!p)
            return {};
        paths.push_back(p->string());
    }
    return paths;
}

PhotoSet* building()
{
    static std::unique_ptr<PhotoSet> set = [] {
        const auto paths = building_paths();
        return paths.empty() ? nullptr : std::make_unique<PhotoSet>(paths);
    }();
    return set && set->ok ? set.get() : nullptr;
}

constexpr int kZuzuzeve = 4;
constexpr int kEnhancer = 1;

MethodParams zuzuzeve_settings(int lighting, int microcontrast)
{
    MethodParams p;
    default_method_params(kZuzuzeve, &p);
    p.slot[setting_slot(Method::DazaZuzuzeve, "Lighting")] = float(lighting);
    p.slot[setting_slot(Method::DazaZuzuzeve, "Microcontrast")] = float(microcontrast);
    return p;
}

// Args: Lighting, Microcontrast.
void building_zuzuzeve(benchmark::State& state)
{
    PhotoSet* set = building();
    if (!set) {
        state.SkipWithError("the phone-building1 photos of the test data are not here");
        return;
    }
    const MethodParams p = zuzuzeve_settings(int(state.range(0)), int(state.range(1)));
    const std::string tag = "zuzuzeve_L" + std::to_string(state.range(0)) + "_M" + std::to_string(state.range(1));
    std::optional<Image> thumb, p880, p1824, full;
    for (auto _ : state) {
        thumb = set->thumbnail(kZuzuzeve, p);
        p880 = set->preview(0, kZuzuzeve, p);
        p1824 = set->preview(set->levels.maxSize, kZuzuzeve, p);
        full = set->fullSize(kZuzuzeve, p);
    }
    if (!thumb || !p880 || !p1824 || !full) {
        state.SkipWithError("a render gave nothing");
        return;
    }
    const double means[] = {mean_code(*thumb), mean_code(*p880), mean_code(*p1824), mean_code(*full)};
    state.counters["thumb"] = means[0];
    state.counters["p880"] = means[1];
    state.counters["p1824"] = means[2];
    state.counters["full"] = means[3];
    state.counters["gap"] = *std::max_element(std::begin(means), std::end(means)) -
                            *std::min_element(std::begin(means), std::end(means));
    look(*thumb, tag + "_thumb");
    look(*p880, tag + "_880");
    look(*p1824, tag + "_1824");
    look(*full, tag + "_full");
}

void building_zuzuzeve_memory(benchmark::State& state)
{
    PhotoSet* set = building();
    if (!set) {
        state.SkipWithError("the phone-building1 photos of the test data are not here");
        return;
    }
    const MethodParams p = zuzuzeve_settings(25, 20);
    PreviewRenderer r = set->renderer();
    r.changeSize(set->levels.maxSize, false);
    const auto [w, h] = r.renderSize(kZuzuzeve);
    tvkit::ChildRun run;
    for (auto _ : state)
        run = tvkit::run_in_child([&] { return r.render(kZuzuzeve, p, false) ? 1 : 0; }, 600);
    state.counters["width"] = w;
    state.counters["height"] = h;
    state.counters["result"] = run.code;
    state.counters["added_MB"] = run.addedMb;
}

void building_factory_hashes(benchmark::State& state)
{
    PhotoSet* set = building();
    if (!set) {
        state.SkipWithError("the phone-building1 photos of the test data are not here");
        return;
    }
    const auto loader = folder_resource_loader((tvkit::resources_dir() / "presets").string());
    uint64_t all = 1469598103934665603ull;
    int renders = 0;
    for (auto _ : state) {
        for (const FactoryPreset& preset : factory_presets_list()) {
            if (preset.method < 1 || preset.method > 4)
                continue;
            const std::optional<MethodParams> params = factory_preset_params(preset, loader);
            if (!params)
                continue;
            std::vector<std::pair<const char*, std::optional<Image>>> renders_of = {
                {"thumb", set->thumbnail(preset.method, *params)},
                {"p880", set->preview(0, preset.method, *params)}};
            if (preset.method == kZuzuzeve || preset.method == kEnhancer)
                renders_of.emplace_back("full", set->fullSize(preset.method, *params));
            for (const auto& [road, im] : renders_of) {
                const uint64_t h = im ? fnv1a(im->rgb.data(), im->rgb.size()) : 0;
                std::fprintf(stderr, "preset %-24s method %d %-5s %016llx\n", preset.name, preset.method, road,
                             static_cast<unsigned long long>(h));
                all = fnv1a(reinterpret_cast<const uint8_t*>(&h), sizeof h, all);
                ++renders;
            }
        }
    }
    state.counters["renders"] = renders;
    state.counters["hash_low32"] = double(all & 0xffffffffu);
}

// ---- panoramas ----------------------------------------------------------------

struct Panorama {
    tvkit::ScratchDir scratch{"tv_full_size_chain"};
    std::unique_ptr<PhotoSet> set;

    Panorama(int w, int h) : set(std::make_unique<PhotoSet>(tvtest::write_bracket_jpegs(scratch, "pano", w, h, 3).paths))
    {
    }
};

// The saved image reduced to w x h as the preview's reductions do.
Image reduced(const Image& full, int w, int h)
{
    Image out{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    resample_area(full.width, full.height, full.width * 3, w, h, w * 3, 3, 8, full.rgb.data(), out.rgb.data());
    return out;
}

struct Agreement {
    double topGap = 0.0; // mean of the top rows (a 32nd of them, at least one), render minus saved
    double psnr = 0.0;
};

Agreement agreement(const Image& render, const Image& saved)
{
    const Image s = reduced(saved, render.width, render.height);
    const size_t topSamples = size_t(render.width) * std::max(1, render.height / 32) * 3;
    double top = 0.0, squares = 0.0;
    for (size_t i = 0; i < render.rgb.size(); ++i) {
        const double d = double(render.rgb[i]) - double(s.rgb[i]);
        if (i < topSamples)
            top += d;
        squares += d * d;
    }
    const double mse = squares / double(render.rgb.size());
    return {top / double(topSamples), mse > 0.0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0};
}

// Args: width, height of the panorama.
void panorama(benchmark::State& state)
{
    const int w = int(state.range(0)), h = int(state.range(1));
    Panorama pano(w, h);
    if (!pano.set || !pano.set->ok) {
        state.SkipWithError("the panorama could not be made or merged");
        return;
    }
    PhotoSet& set = *pano.set;
    MethodParams p;
    default_method_params(kEnhancer, &p);
    p.slot[setting_slot(Method::DetailsEnhancer, "IsPano360")] = 1.0f;
    const std::string tag = "pano_" + std::to_string(w) + "x" + std::to_string(h);
    std::optional<Image> saved;
    for (auto _ : state)
        saved = set.fullSize(kEnhancer, p);
    if (!saved) {
        state.SkipWithError("the full-size render gave nothing");
        return;
    }
    look(*saved, tag + "_full");
    double worstTop = 0.0, worstPsnr = 99.0, thumbTop = 0.0, thumbPsnr = 0.0;
    int renders = 0;
    auto count = [&](const std::optional<Image>& im, const std::string& name) {
        if (!im)
            return Agreement{};
        const Agreement a = agreement(*im, *saved);
        std::fprintf(stderr, "%s %-16s %4d x %-4d top %+6.1f  psnr %5.1f dB\n", tag.c_str(), name.c_str(), im->width,
                     im->height, a.topGap, a.psnr);
        look(*im, tag + "_" + name);
        if (std::fabs(a.topGap) > std::fabs(worstTop))
            worstTop = a.topGap;
        worstPsnr = std::min(worstPsnr, a.psnr);
        ++renders;
        return a;
    };
    for (int level = set.levels.minSize; level <= set.levels.maxSize; ++level) {
        count(set.preview(level, kEnhancer, p), "level" + std::to_string(level));
        count(set.draft(level, kEnhancer, p), "draft" + std::to_string(level));
    }
    const Agreement t = count(set.thumbnail(kEnhancer, p), "thumbnail");
    thumbTop = t.topGap;
    thumbPsnr = t.psnr;
    state.counters["renders"] = renders;
    state.counters["top_gap"] = worstTop;
    state.counters["psnr"] = worstPsnr;
    state.counters["thumb_top_gap"] = thumbTop;
    state.counters["thumb_psnr"] = thumbPsnr;
}

} // namespace

BENCHMARK(building_zuzuzeve)
    ->ArgNames({"lighting", "microcontrast"})
    ->Args({0, 20})
    ->Args({0, 21})
    ->Args({-10, 20})
    ->Args({25, 20})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(building_zuzuzeve_memory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(building_factory_hashes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(panorama)
    ->ArgNames({"width", "height"})
    ->Args({2048, 1023})
    ->Args({4098, 2048})
    ->Args({8000, 3998})
    ->Args({8002, 4000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
