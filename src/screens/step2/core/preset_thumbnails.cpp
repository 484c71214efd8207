/*
 * Renders small sample images of the factory presets from the preview data and works out the
 * column that shows them. A run claims the shared run state, then a background job halves the HDR
 * and photos once to a working size, and each preset is rendered from that one reduced copy.
 * Finished images go to the caller's sink one at a time, with the index of their preset in the
 * list the run was given. The run state ties this together: its counter admits one run at a time
 * and lets waitIdle block until the job has ended, and its stop flag is read before each render.
 */
#include "screens/step2/core/preset_thumbnails.h"

#include "pyramid/pyramid.h"
#include "tonemap/tonemap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace tv {

namespace {

// Upper bound on halvings: the whole part of log2 of the mean side, so 6000 x 4000 (mean 5000)
// gives 12. A mean below 1 gives 0, which keeps log2 away from zero and negative input.
int32_t halving_limit(int32_t w, int32_t h)
{
    const double mean = (static_cast<double>(w) + static_cast<double>(h)) / 2.0;
    return mean >= 1.0 ? static_cast<int32_t>(std::floor(std::log2(mean))) : 0;
}

// Takes every step-th bit of every step-th row. Bits are only ever set, so dst must start zeroed.
// Here srcRow is in bytes and each row begins on a byte boundary.
void decimate_bits(int32_t dstW, int32_t dstH, int32_t srcRow, int step, const uint8_t* src, uint8_t* dst)
{
    // Rounded up to whole bytes: a width of 10 takes 2 bytes a row.
    const int32_t dstRow = (dstW + 7) / 8;
    for (int32_t y = 0; y < dstH; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * step * srcRow;
        uint8_t* d = dst + static_cast<size_t>(y) * dstRow;
        for (int32_t x = 0; x < dstW; ++x) {
            const size_t sx = static_cast<size_t>(x) * step;
            // The most significant bit comes first. With step 4, x = 10 reads bit 40, which is
            // byte 5 under mask 0x80, and writes byte 1 under mask 0x20.
            if (s[sx / 8] & (0x80u >> (sx % 8)))
                d[x / 8] = static_cast<uint8_t>(d[x / 8] | (0x80u >> (x % 8)));
        }
    }
}

// Picks samples without averaging. srcRow counts elements of In, not bytes, because it is added to
// a typed pointer. A shift of 8 reduces a 16-bit sample to its high byte (0xABCD to 0xAB); a shift
// of 0 copies the value.
template <typename In, typename Out>
void decimate_samples(int32_t dstW, int32_t dstH, int32_t spp, int32_t srcRow, int step, int shift, const In* src,
                      Out* dst)
{
    // First, middle and last are 0, 1, 2 for three samples and all 0 for one. With four samples
    // the middle is 1, so sample 2 of the destination is not written.
    const int32_t mid = (spp - 1) / 2;
    for (int32_t y = 0; y < dstH; ++y) {
        const In* s = src + static_cast<size_t>(y) * step * srcRow;
        Out* d = dst + static_cast<size_t>(y) * spp * dstW;
        for (int32_t x = 0; x < dstW; ++x) {
            const In* sp = s + static_cast<size_t>(x) * step * spp;
            Out* dp = d + static_cast<size_t>(x) * spp;
            dp[0] = static_cast<Out>(sp[0] >> shift);
            dp[mid] = static_cast<Out>(sp[mid] >> shift);
            dp[spp - 1] = static_cast<Out>(sp[spp - 1] >> shift);
        }
    }
}

// Each row holds four byte planes one after another, each as wide as the image, so a pixel's four
// bytes lie srcW apart in the source and dstW apart in the result. Picking whole pixels keeps the
// four bytes of one pixel together, which averaging them byte by byte would not.
void decimate_rgbe(int32_t srcW, int32_t dstW, int32_t dstH, int step, const uint8_t* src, uint8_t* dst)
{
    for (int32_t y = 0; y < dstH; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * step * 4 * srcW;
        uint8_t* d = dst + static_cast<size_t>(y) * 4 * dstW;
        for (int plane = 0; plane < 4; ++plane)
            for (int32_t x = 0; x < dstW; ++x)
                d[plane * dstW + x] = s[static_cast<size_t>(plane) * srcW + static_cast<size_t>(x) * step];
    }
}

} // namespace

bool PresetThumbRecord::inCategory(std::string_view category) const
{
    return std::find(categories.begin(), categories.end(), category) != categories.end();
}

// The position in the returned list is what identifies a thumbnail later; as skipped presets leave
// no gap, it can differ from the position in the factory list.
std::vector<PresetThumbRecord> shown_factory_presets(int photoCount, const PresetResourceLoader& loader)
{
    std::vector<PresetThumbRecord> shown;
    for (const FactoryPreset& p : factory_presets_list()) {
        if (photoCount == 1 && p.inCategory(kCategoryFusion))
            continue;
        // Method 10 is the last one admitted, so presets of the fusion method 15 are left out for
        // any number of photos.
        if (p.method <= 0 || p.method > 10)
            continue;
        // A preset whose settings cannot be obtained is dropped, and the others are still listed.
        std::optional<MethodParams> params = factory_preset_params(p, loader);
        if (!params)
            continue;
        PresetThumbRecord r;
        r.name = p.name;
        r.method = p.method;
        r.params = *params;
        for (const char* c : p.categories)
            if (c)
                r.categories.emplace_back(c);
        shown.push_back(std::move(r));
    }
    return shown;
}

// Halves both sides while the halved size still qualifies. For 2016 x 1136 it goes to 1008 x 568,
// then 504 x 284, and stops there because 252 + 142 = 394 is below 400. Only pyramid_half may
// produce these sizes, since downsize_thumb repeats the same halvings and refuses a size it cannot
// reach.
Size thumb_working_size(int32_t w, int32_t h)
{
    const int32_t limit = halving_limit(w, h);
    for (int32_t i = 0; i < limit && w >= 4 && h >= 4; ++i) {
        const int32_t hw = pyramid_half(w);
        const int32_t hh = pyramid_half(h);
        if (hw + hh < 400)
            break;
        // Every preset renders at this size, the enhancer's not below ten
        // pixels a side: an elongated preview (879 x 10) stays whole rather
        // than halved to 440 x 5, where they would all be blank.
        if (hw < kEnhancerMinSide || hh < kEnhancerMinSide)
            break;
        w = hw;
        h = hh;
    }
    return {w, h};
}

// Scales to a long side of 120, truncating the other: 504 x 284 gives 120 x 67, and a square gives
// 120 x 120. The product is formed in 64 bits so that a large side times 120 cannot overflow. A
// side of zero or less gives an empty size.
Size thumb_long_side_120(int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0)
        return {};
    if (w > h)
        return {120, static_cast<int32_t>(static_cast<int64_t>(h) * 120 / w)};
    return {static_cast<int32_t>(static_cast<int64_t>(w) * 120 / h), 120};
}

// Returns the destination rows on success, -1 for bad arguments, -5 when repeated halving does not
// land on the destination size, and 0 for an unknown sample type. flag matters for 16-bit samples
// only: set, the output is 8-bit, otherwise it stays 16-bit.
int downsize_thumb(int sampleType, int32_t srcW, int32_t srcH, int32_t spp, int32_t srcRow, int32_t dstW,
                   int32_t dstH, int flag, const uint8_t* src, uint8_t* dst)
{
    if (srcW < 5 || srcH < 5 || dstW < 5 || dstH < 5 || !src || !dst || spp < 1)
        return -1;
    int k = 0;
    if (srcW != dstW || srcH != dstH) {
        int32_t w = srcW, h = srcH;
        const int32_t limit = halving_limit(srcW, srcH);
        // Counts the halvings that lead from the source to the destination. The width drives the
        // loop and both sides are checked after it, so a destination of other proportions is
        // refused rather than stretched.
        while (w > dstW && h > 3 && k < limit) {
            w = pyramid_half(w);
            h = pyramid_half(h);
            ++k;
        }
        if (w != dstW || h != dstH)
            return -5;
    }
    // k halvings become one stride: 2016 to 504 is two halvings, so every fourth pixel is taken.
    // Rounded-up halves stay in bounds: 879 to 440 reads column 439 x 2 = 878 last.
    const int step = 1 << k;
    switch (sampleType) {
    case 1: decimate_bits(dstW, dstH, srcRow, step, src, dst); break;
    case 8: decimate_samples(dstW, dstH, spp, srcRow, step, 0, src, dst); break;
    case 16: {
        const auto* s16 = reinterpret_cast<const uint16_t*>(src);
        if (flag)
            decimate_samples(dstW, dstH, spp, srcRow, step, 8, s16, dst);
        else
            decimate_samples(dstW, dstH, spp, srcRow, step, 0, s16, reinterpret_cast<uint16_t*>(dst));
        break;
    }
    // The RGBE case works out its row length from srcW and ignores srcRow.
    case 32: decimate_rgbe(srcW, dstW, dstH, step, src, dst); break;
    default: return 0;
    }
    return dstH;
}

// Returns 1, -1 for unusable input or -4 when memory runs out. out is assigned only at the very
// end, so a failure leaves it as it was. Photos are required and reduced only when there are at
// least two.
int decimate_thumbnail_source(const ThumbnailSource& source, DecimatedSource* out)
{
    if (!out || !source.hdr || source.width < 5 || source.height < 5 || source.spp < 1)
        return -1;
    const size_t W = static_cast<size_t>(source.width), H = static_cast<size_t>(source.height);
    const size_t photoBytes = W * H * static_cast<size_t>(source.spp);
    const bool fusion = source.photoCount >= 2;
    // The lengths are checked before any reading, in size_t so that the products do not overflow
    // 32 bits.
    if (source.hdr->size() < 4 * W * H)
        return -1;
    if (fusion && (!source.photos || source.photos->size() < photoBytes * static_cast<size_t>(source.photoCount)))
        return -1;
    const Size size = thumb_working_size(source.width, source.height);
    const size_t w = static_cast<size_t>(size.width), h = static_cast<size_t>(size.height);
    DecimatedSource d;
    try {
        d.hdr.assign(4 * w * h, 0);
        if (fusion)
            d.photos.assign(static_cast<size_t>(source.photoCount) * w * h * source.spp, 0);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    d.size = size;
    d.spp = source.spp;
    d.photoCount = source.photoCount;
    d.photo = source.photo;
    if (downsize_thumb(32, source.width, source.height, source.spp, source.spp * source.width, size.width, size.height,
                       0, source.hdr->data(), d.hdr.data()) < 0)
        return -1;
    // Photos lie back to back in both buffers, photoBytes apart in the source and w x h x spp
    // apart in the copy.
    for (int32_t k = 0; fusion && k < source.photoCount; ++k) {
        if (downsize_thumb(8, source.width, source.height, source.spp, source.spp * source.width, size.width,
                           size.height, 1, source.photos->data() + k * photoBytes,
                           d.photos.data() + k * w * h * source.spp) < 0)
            return -1;
    }
    *out = std::move(d);
    return 1;
}

// Accepts methods 1 to 4 and the two fusions. The source is only read, so several threads may
// render from the same one. image is filled only on success; otherwise the result is -1, -4 or the
// engine's own value of zero or below.
int render_preset_thumbnail(const DecimatedSource& source, int method, const MethodParams& params, int32_t threads,
                            ThumbnailImage* image)
{
    const bool fusion = method == method_code(Method::FusionNatural) || method == method_code(Method::FusionInterior);
    if (!image || !((method >= 1 && method <= 4) || fusion))
        return -1;
    if (fusion && (source.photoCount < 2 || source.photos.empty()))
        return -1;
    MethodRender render;
    render.threads = clamp_engine_threads(threads);
    render.photoCount = fusion ? source.photoCount : 1;
    render.width = source.size.width;
    render.height = source.size.height;
    render.spp = source.spp;
    render.rowOut = source.size.width * source.spp;
    // Tone mapping reads the RGBE copy as one 32-bit image, while fusion reads the 8-bit photos.
    render.bitsIn = fusion ? 8 : 32;
    render.bitsOut = 8;
    render.method = method;
    render.photo = source.photo;
    const MethodBufferNeeds needs = method_buffer_needs(render, true);

    MethodParams settings = params; // the renderers write into their block
    HdrStats stats{};
    std::vector<uint8_t> src, out, work;
    // One entry per photo, each -1; only the fusion methods are given it.
    std::vector<int32_t> fixedExpo(static_cast<size_t>(render.photoCount), -1);
    try {
        // A fresh copy each time: the fusion engines write into their source.
        const std::vector<uint8_t>& from = fusion ? source.photos : source.hdr;
        src.assign(from.begin(), from.end());
        // The engine may need a source block longer than the pixels, so the remainder is filled
        // with zeros.
        if (src.size() < needs.source)
            src.resize(needs.source, 0);
        out.assign(needs.output, 0);
        work.assign(needs.work, 0);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    MethodBuffers buffers;
    buffers.settings = std::span<MethodParams>(&settings, 1);
    buffers.stats = &stats;
    buffers.work = work;
    if (fusion)
        buffers.indexFixedExpo = fixedExpo;
    buffers.source = src;
    buffers.output = out;
    const int32_t result = tone_map_by_method(render, buffers);
    if (result <= 0)
        return result;
    // The output buffer was sized by the engine's needs, which may exceed the picture, so it is
    // cut to the picture's bytes before being handed over.
    const size_t bytes = static_cast<size_t>(render.width) * render.height * render.spp;
    out.resize(bytes);
    image->width = render.width;
    image->height = render.height;
    image->spp = render.spp;
    image->pixels = std::move(out);
    return result;
}

// Returns how many images were rendered and handed over, or -4 when the source cannot be reduced.
// A preset that fails to render is skipped and not counted.
int run_preset_thumbnails(const ThumbnailSource& source, const std::vector<PresetThumbRecord>& presets,
                          const ThumbnailRunState& state, const ThumbnailSink& sink)
{
    DecimatedSource decimated;
    if (decimate_thumbnail_source(source, &decimated) <= 0)
        return -4;
    // The tone-mapping presets first, then (with two photos or more) the
    // fusion ones.
    std::vector<size_t> order;
    for (size_t i = 0; i < presets.size(); ++i)
        if (presets[i].method < 10)
            order.push_back(i);
    for (size_t i = 0; source.photoCount >= 2 && i < presets.size(); ++i)
        if (presets[i].method >= 10)
            order.push_back(i);

    // Presets are rendered side by side, one thread each, taken from a shared
    // queue in that order. A thumbnail is too small to spread over threads:
    // at 504 x 284 the 39 renders took 1.39 s on one thread and 4.6 s with 8
    // threads a render (a loaded 8-core machine; creating and joining the
    // renders' threads dominates at this size), while the renders
    // themselves are independent.
    struct Shared {
        const DecimatedSource* source;
        const std::vector<PresetThumbRecord>* presets;
        const std::vector<size_t>* order;
        const ThumbnailRunState* state;
        const ThumbnailSink* sink;
        std::mutex sinkMutex;
        std::atomic<int> handed{0};
    } shared{&decimated, &presets, &order, &state, &sink, {}, {}};
    // The worker function captures nothing, so all it needs travels through this block. Shared is
    // held by pointer, which keeps one mutex and one count for all workers.
    struct Args {
        ParallelForArgs header;
        Shared* shared;
    } args{{0, 0, 0, 0}, &shared};
    // The inner maximum keeps the upper bound at 1 for an empty list, as std::clamp needs its
    // bounds in order. 8 threads for 3 presets give 3 workers.
    const int workers = std::clamp(source.threads, 1, static_cast<int>(std::max<size_t>(order.size(), 1)));
    parallel_for_chunked(
        0, static_cast<int>(order.size()), 1, workers, nullptr,
        [](void* p) -> void* {
            auto* a = static_cast<Args*>(p);
            Shared& sh = *a->shared;
            for (int k = a->header.start; k < a->header.end; ++k) {
                // Stopping takes effect between renders: one already under way is finished and
                // still handed over.
                if (sh.state->stop.load())
                    return nullptr;
                const size_t i = (*sh.order)[static_cast<size_t>(k)];
                const PresetThumbRecord& preset = (*sh.presets)[i];
                ThumbnailImage image;
                if (render_preset_thumbnail(*sh.source, preset.method, preset.params, 1, &image) <= 0)
                    continue;
                // Rendering happens outside the lock and only the hand-over inside it, so the sink
                // never runs twice at once within a run. It is called on the rendering thread, and
                // a slow sink holds up the other workers.
                std::lock_guard lock(sh.sinkMutex);
                if (*sh.sink)
                    (*sh.sink)(i, std::move(image));
                ++sh.handed;
            }
            return nullptr;
        },
        nullptr, &args, sizeof args);
    return shared.handed.load();
}

// Blocks the caller until no run is counted. It does not set the stop flag, so without that it
// waits for the remaining renders.
void ThumbnailRunState::waitIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return counter.load() <= 0; });
}

void ThumbnailRunState::endRun()
{
    {
        // The counter drops under the mutex so that a waiter cannot test it, find it positive and
        // then miss the notification before it falls asleep.
        std::lock_guard lock(mutex_);
        counter.fetch_sub(kThumbRunCounterStep);
    }
    idle_.notify_all();
}

// Returns true once the job is handed to the runner, and false for a null state, a run still in
// progress or a runner that throws. The stop flag is not cleared here: a state whose flag is still
// set gives a run without images.
bool start_preset_thumbnails(BackgroundRunner& runner, ThumbnailSource source, std::vector<PresetThumbRecord> presets,
                             std::shared_ptr<ThumbnailRunState> state, ThumbnailSink sink,
                             std::function<void()> onEnd)
{
    if (!state)
        return false;
    int idle = 0;
    // Test and claim are one atomic step, so of two simultaneous starts on the same state only one
    // succeeds.
    if (!state->counter.compare_exchange_strong(idle, kThumbRunCounterStep))
        return false;
    try {
        runner.run(
            [source = std::move(source), presets = std::move(presets), state, sink = std::move(sink)] {
                try {
                    run_preset_thumbnails(source, presets, *state, sink);
                } catch (...) {
                    // A thumbnail job ends quietly: the window only loses images.
                }
                // Reached after an exception too, because the catch above swallows it; otherwise
                // the counter would stay up, waitIdle would block for good and no later run could
                // start. The captured shared_ptr keeps the state alive until then.
                state->endRun();
            },
            [onEnd = std::move(onEnd)] {
                if (onEnd)
                    onEnd();
            });
    } catch (...) {
        state->counter.fetch_sub(kThumbRunCounterStep);
        return false;
    }
    return true;
}

// Sizes and places the thumbnails and their labels, top to bottom. A preview side of zero or less,
// or a negative count, gives the default layout.
ThumbColumnLayout thumb_column_layout(int32_t previewW, int32_t previewH, int count, double spacing,
                                      double boxHeight, double visibleHeight, double labelHeight)
{
    ThumbColumnLayout l;
    if (previewW <= 0 || previewH <= 0 || count < 0)
        return l;
    double tw, th;
    // Landscape previews take the full width. Portrait and square ones take the full height, with
    // a width of 1.2 times the proportional one.
    if (previewW > previewH) {
        tw = kThumbDim;
        th = previewH * kThumbDim / previewW;
    } else {
        th = kThumbDim;
        tw = previewW * kThumbDim / previewH * 1.2;
    }
    const double row = th + kThumbLabelBand;
    // Each row counts one spacing. When the column starts at offset = spacing, its last row
    // therefore ends exactly at columnHeight.
    l.columnHeight = (spacing + row) * count;
    double offset;
    // A box too short for the column grows to it. In a roomier one the column is centred: box
    // 1000, column 400 and spacing 10 give an offset of 300.
    if (boxHeight < l.columnHeight) {
        boxHeight = l.columnHeight;
        offset = spacing;
    } else {
        const double d = boxHeight - l.columnHeight;
        offset = spacing < d ? d / 2 : spacing - d;
    }
    l.boxHeight = boxHeight;
    // Compared with the visible height, not the box, which may itself be taller than what is
    // visible.
    l.verticalScroller = l.columnHeight > visibleHeight;
    for (int k = 0; k < count; ++k) {
        const double top = offset + (spacing + row) * k;
        l.thumbs.push_back({kThumbColumnX + (kThumbDim - tw) / 2, top, tw, th});
        // The label's bottom edge meets the bottom of its row, so a taller label reaches further
        // up towards the image.
        l.labels.push_back({kThumbColumnX, top + row - labelHeight, tw, labelHeight});
    }
    return l;
}

} // namespace tv
