/*
 * Renders the Step 2 preview at the size of a zoom level, from the source buffers or from reduced
 * copies of them. changeSize turns a level into a geometry and useGeometry fills the copies for
 * it, so the sources and original dimensions must be set before, and renders come after. render
 * picks the size by method, hands over to the tone-mapping or fusion path and records the last
 * successful settings, which slowRender compares with the next ones. renderDraft runs the same
 * path in a second, smaller renderer. The Contrast Optimizer's dynamic range is one value for the
 * whole process.
 */
#include "screens/step2/core/live_preview.h"

#include "fusion/fusion.h"
#include "tonemap/tonemap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <tuple>

namespace tv {

// --- sizes -----------------------------------------------------------------------

PreviewGeometry preview_geometry(int32_t level, SizeF origDim, SizeF biggest) {
    const SizeF p = previewDimForSizeLevel(level, origDim);
    const SizeF t = tm3BasePreviewSize(p, origDim);
    PreviewGeometry g;
    // Each side is capped on its own at the biggest size and then cut to a whole number, so 533.7
    // becomes 533.
    g.pw = static_cast<int32_t>(std::min(p.width, biggest.width));
    g.ph = static_cast<int32_t>(std::min(p.height, biggest.height));
    g.tw = static_cast<int32_t>(std::min(t.width, biggest.width));
    g.th = static_cast<int32_t>(std::min(t.height, biggest.height));
    return g;
}

int32_t preview_level_fitting(int32_t level, int32_t minLevel, SizeF origDim, SizeF biggestPreviewDim, SizeF area) {
    // Tries the levels downwards and takes the first whose size fits the area. From level 4 with
    // minLevel 1 it tests 4, 3 and 2, then returns 1 untested, so a caller gets a level even when
    // nothing fits. A level already below minLevel comes back unchanged.
    for (int32_t l = level; l > minLevel; --l) {
        const PreviewGeometry g = preview_geometry(l, origDim, biggestPreviewDim);
        if (g.pw <= area.width && g.ph <= area.height)
            return l;
    }
    return std::min(level, minLevel);
}

// --- the ghost mask's resize ---------------------------------------------------------

int32_t resize_nearest_rgb8(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH, int32_t srcSpp, int32_t dstSpp,
                            int32_t type, int32_t srcRowBytes, int32_t dstRowBytes, const uint8_t* src, uint8_t* dst) {
    if (type != 16 && type != 8 && type != 1)
        return -1;
    // An empty destination counts as done with 0 rows, before the pointers are looked at; -1 is
    // kept for input that cannot be worked on.
    if (dstH < 1)
        return 0;
    if (src == nullptr || dst == nullptr || srcW < 1 || srcH < 1 || dstW < 1)
        return -1;
    const float sx = static_cast<float>(srcW) / static_cast<float>(dstW);
    const float sy = static_cast<float>(srcH) / static_cast<float>(dstH);
    // From 6 columns to 3 the step is 2, so columns 0, 1 and 2 read 0, 2 and 4. The min guards the
    // last column and row against float rounding that would land one past the end.
    auto srcCol = [&](int32_t i) { return std::min(static_cast<int32_t>(static_cast<float>(i) * sx), srcW - 1); };
    auto srcRow = [&](int32_t j) { return std::min(static_cast<int32_t>(static_cast<float>(j) * sy), srcH - 1); };

    if (type == 1) {
        for (int32_t j = 0; j < dstH; ++j) {
            // Mask rows follow each other without padding, so a row can start inside a byte. At a
            // width of 10, row 1 starts at bit 10, which is byte 1 with mask 0x20. The index is
            // 64-bit because it counts pixels of the whole image.
            const int64_t sRow = static_cast<int64_t>(srcRow(j)) * srcW;
            const int64_t dRow = static_cast<int64_t>(j) * dstW;
            for (int32_t i = 0; i < dstW; ++i) {
                const int64_t s = sRow + srcCol(i);
                // Bits are only ever set, never cleared, so the caller must pass a zeroed
                // destination.
                if (src[s >> 3] & (0x80 >> (s & 7))) {
                    const int64_t d = dRow + i;
                    dst[d >> 3] = static_cast<uint8_t>(dst[d >> 3] | (0x80 >> (d & 7)));
                }
            }
        }
        return dstH;
    }

    // Checked after the bit-mask branch, since masks are passed with 0 samples per pixel.
    if (srcSpp < 1 || dstSpp < 1)
        return -1;
    const int32_t bytesPerSample = type == 16 ? 2 : 1;
    // A row length of 0, or one too short for the pixels, falls back to tightly packed rows. Only
    // the source counts two bytes per sample; the output is 8-bit in both cases.
    const int64_t srcRow0 = std::max<int64_t>(srcRowBytes, static_cast<int64_t>(srcSpp) * srcW * bytesPerSample);
    const int64_t dstRow0 = std::max<int64_t>(dstRowBytes, static_cast<int64_t>(dstSpp) * dstW);
    // Picks the first, middle and last sample: 0, 1, 2 for three samples, and 0 three times for
    // one. With four it is 0, 1 and 3, so sample 2 of a four-sample destination is not written.
    const int32_t sMid = (srcSpp - 1) / 2, dMid = (dstSpp - 1) / 2;
    const int32_t sPick[3] = {0, sMid, srcSpp - 1};
    const int32_t dPick[3] = {0, dMid, dstSpp - 1};
    for (int32_t j = 0; j < dstH; ++j) {
        const uint8_t* sRow = src + srcRow(j) * srcRow0;
        uint8_t* dRow = dst + j * dstRow0;
        for (int32_t i = 0; i < dstW; ++i) {
            const uint8_t* sp = sRow + static_cast<int64_t>(srcCol(i)) * srcSpp * bytesPerSample;
            uint8_t* dp = dRow + static_cast<int64_t>(i) * dstSpp;
            for (int k = 0; k < 3; ++k) {
                if (type == 16) {
                    uint16_t v;
                    // Copied rather than cast because the address may not be aligned for 16 bits.
                    // The high byte is kept: 0x1234 becomes 0x12.
                    std::memcpy(&v, sp + sPick[k] * 2, 2);
                    dp[dPick[k]] = static_cast<uint8_t>(v >> 8);
                } else {
                    dp[dPick[k]] = sp[sPick[k]];
                }
            }
        }
    }
    return dstH;
}

// --- the preview area's layout -----------------------------------------------------

FrameF preview_area(const ScrollPreviewInput& in) {
    // The column sits at the window's left: hidden, it leaves its width to
    // the area, which then starts that much further left.
    FrameF a = in.initScroll;
    if (!in.thumbnailsShown)
        a.x -= in.thumbColumnWidth;
    // With a 150 column hidden, the window 100 wider and an area loaded 800 wide, the area starts
    // 150 further left and becomes 1050 wide.
    const double e = (in.window.width - in.initWindow.width) + (in.thumbnailsShown ? 0.0 : in.thumbColumnWidth);
    const double f = in.window.height - in.initWindow.height;
    // A window shrunk by more than the area's own size gives 0, not a negative side that would
    // upset the centring.
    a.width = std::max(0.0, a.width + e);
    a.height = std::max(0.0, a.height + f);
    return a;
}

ScrollPreviewLayout adjustScrollPreview(const ScrollPreviewInput& in) {
    const FrameF a = preview_area(in);
    FrameF r;
    r.width = std::min(in.image.width, a.width);
    r.height = std::min(in.image.height, a.height);
    // An image smaller than the area is centred: 600 in an area of 1000 starts 200 in. A larger
    // one is cut to the area, which makes the offset 0.
    r.x = a.x + (a.width - r.width) / 2;
    r.y = a.y + (a.height - r.height) / 2;
    return {r, in.initMinWidth};
}

// --- the settings store's reuse decision ---------------------------------------------

bool checkSameCoreHdrParam(int method, const std::optional<MethodParams>& stored, const MethodParams& params) {
    // Without a stored block there is nothing to reuse, so the answer is false; a result other
    // than 1 also counts as different.
    return stored && same_core_params(method, &*stored, &params) == 1;
}

// --- reduced copies ------------------------------------------------------------------

namespace {

// A zero-filled buffer, or nullopt when it cannot be had.
std::optional<ByteVector> zeroed(size_t bytes) {
    // A vector throws length_error for a size beyond its maximum and bad_alloc when memory runs
    // out; both become nullopt, so a preview can fail without ending the program.
    try {
        return ByteVector(bytes, 0);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

size_t hdr_bytes(int32_t w, int32_t h) { return static_cast<size_t>(w) * static_cast<size_t>(h) * 4; }
// The extra byte takes the bits left over by the division: 10 x 10 pixels are 100 bits, 12 whole
// bytes and 4 bits, so 13 bytes.
size_t mask_bytes(int32_t w, int32_t h) { return static_cast<size_t>(w) * static_cast<size_t>(h) / 8 + 1; }

} // namespace

bool reduce_hdr_copy(const uint8_t* hdr, int32_t W, int32_t H, int32_t w, int32_t h, ReducedCopy& keep) {
    if (hdr == nullptr || w < 1 || h < 1)
        return false;
    std::optional<ByteVector> out = zeroed(hdr_bytes(w, h));
    if (!out)
        return false;
    if (resample_area(W, H, 0, w, h, 3 * w, 3, kResampleRgbe, hdr, out->data()) <= 0)
        return false;
    // The copy is replaced only after the reduction succeeded, so a failure leaves the earlier one
    // whole. Renders ask fits(w, h) before they read it.
    keep = {std::move(*out), w, h};
    return true;
}

bool reduce_photos_copy(const uint8_t* photos, int32_t count, int32_t W, int32_t H, int32_t spp, int32_t w, int32_t h,
                        ReducedCopy& keep) {
    if (photos == nullptr || count < 1 || w < 1 || h < 1 || spp < 1)
        return false;
    // The photos lie one after another without gaps, so photo k starts at k times the size of one
    // photo, in the source and in the copy.
    const size_t srcPhoto = static_cast<size_t>(W) * H * spp;
    const size_t dstPhoto = static_cast<size_t>(w) * h * spp;
    std::optional<ByteVector> out = zeroed(dstPhoto * count);
    if (!out)
        return false;
    for (int32_t k = 0; k < count; ++k) {
        // One photo that cannot be reduced would leave a black photo in the
        // copy, which the fusion preview blends in without a word: keep the
        // previous copy instead.
        if (resample_area(W, H, spp * W, w, h, spp * w, spp, kResampleU8, photos + srcPhoto * k,
                          out->data() + dstPhoto * k) < 0)
            return false;
    }
    keep = {std::move(*out), w, h};
    return true;
}

bool reduce_mask_copy(const uint8_t* mask, int32_t W, int32_t H, int32_t w, int32_t h, ReducedCopy& keep) {
    if (mask == nullptr || w < 1 || h < 1)
        return false;
    std::optional<ByteVector> out = zeroed(mask_bytes(w, h));
    if (!out)
        return false;
    // The zeros for samples and row lengths are not read for type 1. The resize only sets bits,
    // which is why the buffer comes from zeroed().
    if (resize_nearest_rgb8(W, H, w, h, 0, 0, 1, 0, 0, mask, out->data()) < 0)
        return false;
    keep = {std::move(*out), w, h};
    return true;
}

// Starts at 0, which readers take as no range known yet. It is atomic because it is shared by all
// renderers, whichever thread they run on.
std::atomic<float>& kept_tm3_dynamic_range() {
    static std::atomic<float> range{0.0f};
    return range;
}

// --- the renderer ----------------------------------------------------------------------

std::pair<int32_t, int32_t> draft_size(int32_t w, int32_t h) {
    // Divides both sides by the smallest whole number, from 2 up, that brings the product down to
    // kDraftPixels: 1200 x 800 is tried as 600 x 400, then 400 x 266. Very narrow photos could
    // reach 0 on one side, hence the floor of 2.
    int32_t k = 2;
    while (static_cast<int64_t>(w / k) * (h / k) > kDraftPixels)
        ++k;
    return {std::max(w / k, 2), std::max(h / k, 2)};
}

PreviewRenderer::PreviewRenderer() = default;
PreviewRenderer::~PreviewRenderer() = default;
PreviewRenderer::PreviewRenderer(PreviewRenderer&&) noexcept = default;
PreviewRenderer& PreviewRenderer::operator=(PreviewRenderer&&) noexcept = default;

void PreviewRenderer::forgetKept() {
    keep_ = ToneMapPreviewKeep{};
    // No method has code 0, so slowRender treats the next render of a method with slow stages as
    // slow.
    lastRendered_ = 0;
    lastParams_.reset();
    draft_.reset();
}

const PreviewGeometry& PreviewRenderer::changeSize(int32_t level, bool useGhostMask) {
    // The source buffers' own size is the cap, so a level never asks for more pixels than they
    // hold.
    const SizeF biggest{static_cast<double>(src_.width), static_cast<double>(src_.height)};
    return useGeometry(preview_geometry(level, origDim_, biggest), useGhostMask);
}

const PreviewGeometry& PreviewRenderer::useGeometry(const PreviewGeometry& geometry, bool useGhostMask) {
    geo_ = geometry;
    useGhostMask_ = useGhostMask;
    // What was kept belongs to the old size, and the draft renderer was built from it, so both go
    // before new copies are made.
    forgetKept();
    const int32_t W = src_.width, H = src_.height;
    // At the buffers' full size no copies are made; the renders then read the sources directly.
    if (geo_.pw < W || geo_.ph < H) {
        if (src_.hdr && src_.hdr->size() >= hdr_bytes(W, H)) {
            reduce_hdr_copy(src_.hdr->data(), W, H, geo_.pw, geo_.ph, hdr_);
            // The Contrast Optimizer has a preview size of its own and so needs a separate copy of
            // the HDR.
            if (geo_.tw < W || geo_.th < H)
                reduce_hdr_copy(src_.hdr->data(), W, H, geo_.tw, geo_.th, tm3Hdr_);
        }
        // Each source is measured against the dimensions it claims before it is reduced, so a
        // short buffer is skipped instead of read past its end.
        const size_t photoBytes = static_cast<size_t>(W) * H * src_.spp;
        if (src_.photos && src_.imageCount > 0 && src_.photos->size() >= photoBytes * src_.imageCount)
            reduce_photos_copy(src_.photos->data(), src_.imageCount, W, H, src_.spp, geo_.pw, geo_.ph, photos_);
        if (useGhostMask && src_.imageCount >= 2 && src_.ghostMask && src_.ghostMask->size() >= mask_bytes(W, H))
            reduce_mask_copy(src_.ghostMask->data(), W, H, geo_.pw, geo_.ph, mask_);
    }
    return geo_;
}

ImageDims PreviewRenderer::imageDimsData() const {
    ImageDims d = src_.dims;
    d.width = geo_.pw;
    d.height = geo_.ph;
    return d;
}

std::pair<int32_t, int32_t> PreviewRenderer::renderSize(int method) const {
    if (method == method_code(Method::ContrastOptimizer))
        return {geo_.tw, geo_.th};
    return {geo_.pw, geo_.ph};
}

std::optional<ByteVector> PreviewRenderer::render(int method, const std::optional<MethodParams>& params,
                                                  bool sameCore) {
    // Cleared before the first early return, so a refused render does not leave the previous one's
    // flags behind.
    last_ = LastRender{};
    last_.method = method;
    const auto [w, h] = renderSize(method);
    if (w < 1 || h < 1 || src_.spp < 1)
        return std::nullopt;
    std::optional<ByteVector> out;
    if (method >= 1 && method <= 4)
        out = renderToneMap(method, params, sameCore, w, h);
    else if (method == kMethodFusionNatural || method == kMethodFusionInterior)
        out = renderFusion(method, params, w, h);
    // Output of any other length than the render size needs is refused, because the caller would
    // read it with the wrong row width.
    const size_t expected = static_cast<size_t>(w) * h * src_.spp;
    if (!out || out->size() != expected)
        return std::nullopt;
    // Recorded only on success, so slowRender compares with settings that really were rendered and
    // whose stages can have been kept.
    lastRendered_ = method;
    lastParams_ = params;
    return out;
}

namespace {

// Slots whose change makes a render redo its expensive stages, by method.
// The Details Enhancer's core slots feed the Poisson solve (343 ms at the
// default preview of a 24 MP set, 4 cores). The fusion weights (slots 0 to
// 2) redo every stage but the photos' band levels; Interior's second stage
// (fed by 0, 1, 14, 16 and 17, and by the collapse that slots 8 and 13
// feed) costs 310 ms whichever of them moved, while its colour-only slots
// take 15 ms.
constexpr int kFusionNaturalSlow[] = {0, 1, 2};
constexpr int kFusionInteriorSlow[] = {0, 1, 2, 8, 13, 14, 16, 17};

bool slots_differ(std::span<const int> slots, const MethodParams& a, const MethodParams& b) {
    // Written as not equal, so a NaN in either block counts as a difference and leads to the slow
    // answer.
    return std::any_of(slots.begin(), slots.end(), [&](int s) { return !(a.slot[s] == b.slot[s]); });
}

} // namespace

bool PreviewRenderer::slowRender(int method, const std::optional<MethodParams>& params, bool sameCore) const {
    (void)sameCore;
    // Methods 2 and 4 are never reported as slow.
    if (method != 1 && method != 3 && method != 10 && method != 15)
        return false;
    // Method 3 is reported as slow every time. For the others, a change of method or a missing
    // block leaves nothing to compare, so the slow answer is given.
    if (method == 3 || lastRendered_ != method || !params || !lastParams_)
        return true;
    switch (method) {
    case 1: return same_core_params(1, &*lastParams_, &*params) != 1;
    case 10: return slots_differ(kFusionNaturalSlow, *lastParams_, *params);
    default: return slots_differ(kFusionInteriorSlow, *lastParams_, *params);
    }
}

std::optional<PreviewRenderer::Draft> PreviewRenderer::renderDraft(int method,
                                                                    const std::optional<MethodParams>& params) {
    const auto [w, h] = renderSize(method);
    // Below twice the draft's smallest side the exact render is as quick.
    if (w < 4 || h < 4 || src_.spp < 1)
        return std::nullopt;
    // The draft renderer is kept between calls so that its own reduced copies and kept stages
    // serve the next draft; it is built again only when the geometry changed or forgetKept dropped
    // it.
    if (!draft_ || draftFor_ != geo_) {
        auto draft = std::make_unique<PreviewRenderer>();
        // A draft's range comes from a smaller image and must not replace the one that full
        // previews read.
        draft->publishesRange_ = false;
        draft->showsAlerts_ = false;
        // Sources and original dimensions go in before useGeometry, which fills the reduced copies
        // from them.
        draft->setSources(src_);
        draft->setOrigImageDim(origDim_);
        PreviewGeometry g;
        std::tie(g.pw, g.ph) = draft_size(geo_.pw, geo_.ph);
        std::tie(g.tw, g.th) = draft_size(geo_.tw, geo_.th);
        draft->useGeometry(g, useGhostMask_);
        draft_ = std::move(draft);
        draftFor_ = geo_;
    }
    // Handed over at each call, since the engine may have changed while the draft renderer was
    // kept.
    draft_->fusionEngine_ = fusionEngine_;
    // Passing false for sameCore makes the Contrast Optimizer rebuild its work data, so a draft
    // never takes the shared range either.
    std::optional<ByteVector> bytes = draft_->render(method, params, false);
    if (!bytes)
        return std::nullopt;
    const auto [dw, dh] = draft_->renderSize(method);
    return Draft{std::move(*bytes), dw, dh};
}

std::optional<ByteVector> PreviewRenderer::renderToneMap(int method, const std::optional<MethodParams>& params,
                                                         bool sameCore, int32_t w, int32_t h) {
    const int32_t W = src_.width, H = src_.height;
    // The source at the render size: a reduced copy when the render is
    // narrower than the buffers, else the full preview HDR.
    const uint8_t* source = nullptr;
    size_t sourceBytes = 0;
    if (w < W || h < H) {
        const ReducedCopy& copy = method == method_code(Method::ContrastOptimizer) ? tm3Hdr_ : hdr_;
        // A copy that could not be made at this size ends the render here, rather than showing one
        // of another size.
        if (!copy.fits(w, h))
            return std::nullopt;
        source = copy.data.data();
        sourceBytes = copy.data.size();
        last_.usedReducedSource = true;
    } else {
        // This branch is reached only when neither side is smaller than the buffers, so a mismatch
        // means a render larger than the source, which is refused.
        if (!src_.hdr || w != W || h != H)
            return std::nullopt;
        source = src_.hdr->data();
        sourceBytes = src_.hdr->size();
    }

    ToneMap tm;
    switch (method) {
    case 1: tm.setTMParam1(params); break;
    case 2: tm.setTMParam2(params); break;
    case 3: tm.setTMParam3(params); break;
    default: tm.setTMParam4(params); break;
    }
    if (!params)
        tm.setParamToDefault();
    ImageDims rec = src_.dims;
    rec.width = w;
    rec.height = h;
    rec.bitsIn = 8;
    rec.bitsOut = 8;
    rec.rowLength = w * src_.spp;
    tm.setImageDimsFrom(rec);
    tm.setDocType(0);
    // Every level and every draft is a size of the photo: they wrap and
    // smooth as the full-size render of Process will.
    tm.setPhotoSize(photo_size(origDim_));
    const std::span<const uint8_t> hdr(source, sourceBytes);

    // One method's keep at a time: what another method kept is only memory.
    if (keptMethod_ != method) {
        keep_ = ToneMapPreviewKeep{};
        keptMethod_ = method;
    }
    // Method 3 passes through the switch without output and is rendered further down, because it
    // also needs its work data.
    std::optional<ByteVector> out;
    switch (method) {
    case 1: out = tm.enhancerToneMap(false, hdr, &keep_); break;
    case 2: out = tm.compressorToneMap(false, hdr, &keep_); break;
    case 4: out = tm.zuzuzeveTonemapped(false, hdr, &keep_); break;
    default: break;
    }
    if (method != method_code(Method::ContrastOptimizer)) {
        last_.noMemory = tm.lastResult() == -4;
        return out;
    }

    // Contrast Optimizer: reuse the work data while only non-core settings
    // changed and the work data still has this size.
    const size_t workBytes = static_cast<size_t>(pyramid_buffer_size(w, h)) * sizeof(float);
    bool readRange = true;
    bool reuse = false;
    // The caller's sameCore is not enough by itself: the settings that built tm3Work_ must share
    // their core with params too. A render without params therefore never reuses.
    const bool workFromSameCore =
        params && tm3WorkParams_ && same_core_params(method_code(Method::ContrastOptimizer), &*tm3WorkParams_, &*params) == 1;
    if (tm3Work_.size() == workBytes) {
        if (sameCore && workFromSameCore) {
            reuse = true;
            readRange = false;
            const float kept = kept_tm3_dynamic_range().load();
            if (kept > 0.0f) {
                tm.setTm3DR(kept);
                last_.gaveDynamicRange = true;
            }
        }
    } else {
        // Work data of another size cannot be reused. The new buffer is obtained before the old
        // one is given up, so running out of memory leaves the old one in place.
        std::optional<ByteVector> fresh = zeroed(workBytes);
        if (!fresh) {
            last_.noMemory = true;
            return std::nullopt;
        }
        tm3Work_ = std::move(*fresh);
    }
    last_.sameCore = reuse;
    // The front builds into tm3Work_ in place (and, when the kept data turn
    // out to come from another source, builds anew instead of reusing), so
    // the work data need no copying back, and its range is that of the work
    // data whenever it built them.
    out = tm.optimizerToneMap(false, reuse, hdr, &tm3Work_, &keep_);
    last_.noMemory = tm.lastResult() == -4;
    // A fresh build publishes its range whatever it is; a reuse publishes only a positive one, so
    // a range of 0 does not wipe out the value kept from the build.
    if (out && publishesRange_ && (readRange || tm.getTm3DR() > 0.0f))
        kept_tm3_dynamic_range() = tm.getTm3DR();
    // After a reuse the earlier settings stay, as they are the ones that built the data. A failed
    // build clears them, so the next render cannot reuse half-built work data.
    if (!reuse)
        tm3WorkParams_ = out ? params : std::nullopt;
    return out;
}

std::optional<ByteVector> PreviewRenderer::renderFusion(int method, const std::optional<MethodParams>& params,
                                                        int32_t w, int32_t h) {
    const int32_t W = src_.width, H = src_.height;
    const size_t photoBytes = static_cast<size_t>(w) * h * src_.spp;
    const uint8_t* photos = nullptr;
    const ByteVector* mask = nullptr;
    ByteVector fullMask;
    if (w < W || h < H) {
        if (!photos_.fits(w, h))
            return std::nullopt;
        photos = photos_.data.data();
        // A mask that does not fit is left out and the fusion runs without one; only missing
        // photos end the render.
        if (mask_.fits(w, h))
            mask = &mask_.data;
        last_.usedReducedSource = true;
    } else {
        if (!src_.photos || w != W || h != H || src_.photos->size() < photoBytes * src_.imageCount)
            return std::nullopt;
        photos = src_.photos->data();
        if (src_.ghostMask && src_.imageCount >= 2)
            mask = src_.ghostMask.get();
    }
    if (src_.imageCount < 1)
        return std::nullopt;

    Fusion fusion;
    fusion.setShowsAlerts(showsAlerts_);
    fusion.setEngine(fusionEngine_);
    if (params)
        fusion.setParam(*params);
    else
        fusion.setParamToDefault();
    ImageDims rec = imageDimsData();
    rec.width = w;
    rec.height = h;
    fusion.setImageDimsFrom(rec);
    fusion.setImageCount(src_.imageCount);
    // Metadata is matched to photos by position, so a list of another length is not passed on at
    // all.
    if (src_.metadata.size() == static_cast<size_t>(src_.imageCount))
        fusion.setMetadataArr(src_.metadata);
    // The stages a settings change leaves as they were are kept between
    // renders: a Sharpness change redoes only the collapse and the colour
    // stage.
    std::optional<ByteVector> out =
        fusion.processFusionReusing({photos, photoBytes * src_.imageCount}, mask, method, fusionReuse_);
    last_.noMemory = fusion.lastResult() == -4;
    return out;
}

// Returns a copy of one unprocessed photo at the preview size, or an empty vector when the index
// is out of range or the buffer is missing or too short.
ByteVector PreviewRenderer::basePhoto(int32_t index) const {
    const int32_t w = geo_.pw, h = geo_.ph;
    if (index < 0 || index >= src_.imageCount || w < 1 || h < 1)
        return {};
    const size_t bytes = static_cast<size_t>(w) * h * src_.spp;
    const uint8_t* base = nullptr;
    size_t have = 0;
    if (w < src_.width) {
        if (!photos_.fits(w, h))
            return {};
        base = photos_.data.data();
        have = photos_.data.size();
    } else if (src_.photos) {
        base = src_.photos->data();
        have = src_.photos->size();
    }
    if (base == nullptr || have < bytes * (index + 1))
        return {};
    // At 100 x 50 with 3 samples a photo takes 15000 bytes, so index 2 copies bytes 30000 up to
    // 45000; the check before it asked for at least 45000.
    return ByteVector(base + bytes * index, base + bytes * (index + 1));
}

} // namespace tv
