/*
 * Turns four contrast values into a lookup table and applies it, with sharpening, to an 8-bit
 * preview copy or the full-resolution image. Slider values become control points, then limited
 * tangents, then a sampled table. A pass has three stages: preparePass collects shared references
 * and the layout, run works on its own copy of the image, and adoptPass stores the result in the
 * core or the document. The layout fields must describe the preview copy they are used with, so
 * loading and cropping replace both. At save, cropFullRes has to precede the full-resolution pass,
 * since preparePass refuses a size mismatch.
 */
#include "screens/step3/core/finishing_pass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace tv {

// t is not clamped, and contrastCurvePoints relies on that: a factor of 2 lands as far beyond b as
// b is from a.
float lerp(float a, float b, float t) { return a + (b - a) * t; }

float hermiteInterpolate(float x, const std::vector<float>& points, const std::vector<float>& slopes)
{
    const size_t n = points.size() / 2;
    if (n != slopes.size()) {
        std::fprintf(stderr, "inconsistent input in hermiteInterpolate\n");
        return 0.0f;
    }
    // Fewer than two points make no segment, so a single point gives a constant. Returning here
    // also keeps the unsigned n - 2 below from wrapping.
    if (n < 2)
        return n == 1 ? points[1] : 0.0f;
    size_t k = 0;
    // Searching downwards makes the first hit the last start at or below x. With starts 0, 0.25,
    // 0.5, 0.75 and x = 0.6, i = 3 fails and i = 2 matches, so k is 2. Segment 0 is the default
    // and needs no test.
    for (size_t i = n - 2; i >= 1; --i) {
        if (x >= points[2 * i]) {
            k = i;
            break;
        }
    }
    const float xk = points[2 * k], yk = points[2 * k + 1];
    const float xk1 = points[2 * k + 2], yk1 = points[2 * k + 3];
    const float w = xk1 - xk;
    // t is 0 to 1 inside the segment and goes outside that range when x lies beyond the end
    // points, where the end cubic is extended. The x values must ascend, because equal neighbours
    // make w zero.
    const float t = (x - xk) / w;
    const double td = t;
    const double t2 = td * td, t3 = t2 * td;
    const double h00 = 1.0 - 3.0 * t2 + 2.0 * t3;
    const double h10 = td - 2.0 * t2 + t3;
    const double h01 = 3.0 * t2 - 2.0 * t3;
    const float h11 = t * t * t - t * t;
    // The slopes are per unit of x while the basis works in t, so the slope terms are scaled by
    // the segment width w.
    return static_cast<float>(h00 * yk + h01 * yk1 + w * (h10 * slopes[k] + static_cast<double>(h11) * slopes[k + 1]));
}

// For s = 0.5 and h = 0.25 with d = l = 0, x1 is 0.08 and y1 is lerp(0.08, 0.01, 2) = -0.06. At
// the other end x3 is 0.96, the factor 0.75 is raised to 1, and y3 is 0.995.
std::array<float, 10> contrastCurvePoints(const std::array<float, 4>& values)
{
    const double s = values[0], d = values[1], l = values[2], h = values[3];
    // The lerp factor is at least 1, so the shadow and highlight points
    // leave the diagonal by at least the distance to their targets (and may
    // leave 0..1).
    float x1 = 0.25f, y1 = 0.25f, x3 = 0.75f, y3 = 0.75f;
    if (s != 0.0 || d != 0.0) {
        x1 = static_cast<float>(0.16 * s + 0.2 * d);
        y1 = lerp(x1, static_cast<float>(0.02 * (d + s)), static_cast<float>(std::max(4.0 * (d + s), 1.0)));
    }
    // Only the difference of d and l moves the mid point sideways: equal values leave it at 0.5,
    // and d = 0.5 with l = 0 gives 0.5625.
    const float x2 = static_cast<float>((d - l) * 0.125 + 0.5);
    if (l != 0.0 || h != 0.0) {
        x3 = static_cast<float>(1.0 - 0.2 * l - 0.16 * h);
        y3 = lerp(x3, static_cast<float>(1.0 - 0.02 * (h + l)), static_cast<float>(std::max(3.0 * (h + l), 1.0)));
    }
    return {0.0f, 0.0f, x1, y1, x2, 0.5f, x3, y3, 1.0f, 1.0f};
}

std::shared_ptr<const ContrastCurveLUT> getContrastCurveLUT(const std::array<float, 4>& values)
{
    const std::array<float, 10> pts = contrastCurvePoints(values);
    float px[5], py[5];
    for (int k = 0; k < 5; ++k) {
        px[k] = pts[2 * k];
        py[k] = pts[2 * k + 1];
    }

    float delta[4], m[5];
    for (int k = 0; k < 4; ++k)
        delta[k] = (py[k + 1] - py[k]) / (px[k + 1] - px[k]);
    // The end points have one neighbouring secant each and take it as their tangent.
    m[0] = delta[0];
    m[4] = delta[3];
    // Inner tangents are the mean of the two neighbouring secants. Next to a flat segment the
    // tangent must be 0, or the curve would overshoot there.
    for (int k = 1; k < 4; ++k)
        m[k] = (delta[k - 1] == 0.0f || delta[k] == 0.0f) ? 0.0f : (delta[k - 1] + delta[k]) / 2.0f;
    // Monotone limiting: alpha and beta from the unlimited tangents, then
    // each segment in turn, a later one overwriting the tangent it shares.
    // A zero secant gives 0/0 and fails the test.
    float alpha[4], beta[4];
    for (int k = 0; k < 4; ++k) {
        alpha[k] = m[k] / delta[k];
        beta[k] = m[k + 1] / delta[k];
    }
    for (int k = 0; k < 4; ++k) {
        const float r2 = alpha[k] * alpha[k] + beta[k] * beta[k];
        // The pair (alpha, beta) is pulled back to a circle of radius 3. For alpha = 4 and beta =
        // 3, r2 is 25 and tau is 0.6, so the tangents become 2.4 and 1.8 times the secant.
        if (r2 > 9.0f) {
            const float tau = 3.0f / std::sqrt(r2);
            m[k] = tau * alpha[k] * delta[k];
            m[k + 1] = tau * beta[k] * delta[k];
        }
    }

    try {
        const std::vector<float> points(pts.begin(), pts.end());
        const std::vector<float> slopes(m, m + 5);
        auto lut = std::make_shared<ContrastCurveLUT>(kContrastCurveEntries);
        // Entry i stands for the input i / 65535, the 16-bit sample value scaled to 0..1.
        const float step = 1.0f / 65535.0f;
        for (int32_t i = 0; i < kContrastCurveEntries; ++i) {
            float y = hermiteInterpolate(static_cast<float>(i) * step, points, slopes);
            // Control points may lie outside 0..1, as the y1 of -0.06 above does, and converting
            // an out-of-range float to uint16_t is undefined. The conversion then truncates: 0.5
            // becomes 32767.
            y = y >= 0.0f ? std::min(y, 1.0f) : 0.0f; // NaN fails the test: 0
            (*lut)[i] = static_cast<uint16_t>(y * 65535.0f);
        }
        return lut;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The casts truncate towards zero, so any reading strictly between -1 and 1, such as 0.6 or -0.9,
// counts as 0.
bool ContrastSliders::allZero() const
{
    return static_cast<int32_t>(shadows) == 0 && static_cast<int32_t>(darks) == 0 &&
           static_cast<int32_t>(lights) == 0 && static_cast<int32_t>(highlights) == 0;
}

ContrastCurveLUT contrastCurveForSliders(const ContrastSliders& sliders)
{
    if (sliders.allZero())
        return identity_contrast_curve();
    // Shadows and darks change sign because pulling them down is what raises contrast: a shadows
    // slider at -50 gives s = 0.5. A slider at 0 gives -0.0, which still compares equal to 0 in
    // contrastCurvePoints.
    const std::array<float, 4> values = {
        static_cast<float>(-static_cast<double>(sliders.shadows) * 0.01),
        static_cast<float>(-static_cast<double>(sliders.darks) * 0.01),
        static_cast<float>(static_cast<double>(sliders.lights) * 0.01),
        static_cast<float>(static_cast<double>(sliders.highlights) * 0.01)};
    const std::shared_ptr<const ContrastCurveLUT> lut = getContrastCurveLUT(values);
    return lut ? *lut : identity_contrast_curve();
}

// The position in this table is the preset's index, and hasUsedSharpenOrContrast counts every
// index above 0 as a change, so "None" must stay first.
const std::array<ContrastPreset, 6> kContrastPresets = {{
    {"None", {0.0f, 0.0f, 0.0f, 0.0f}},
    {"Very Mild Contrast", {-15.0f, 0.0f, 0.0f, 10.0f}},
    {"Mild Contrast", {-25.0f, 0.0f, 0.0f, 15.0f}},
    {"Medium Contrast", {-50.0f, 0.0f, 0.0f, 25.0f}},
    {"Strong Contrast", {-75.0f, 0.0f, 0.0f, 25.0f}},
    {"Extreme Contrast", {-100.0f, -50.0f, 50.0f, 75.0f}},
}};

// The comparison is exact on floats. A shadows slider at 0.4 with the rest at 0 matches no preset
// and gives -1, although allZero() holds for it.
int contrastPresetHeldBy(const ContrastSliders& sliders)
{
    for (size_t i = 0; i < kContrastPresets.size(); ++i)
        if (kContrastPresets[i].values == sliders)
            return static_cast<int>(i);
    return -1;
}

const std::array<SharpenPreset, 4> kSharpenPresets = {{
    {"None", {1.0f, 0.0f, 0.0f}},
    {"Mild Sharpening", {1.5f, 1.0f, 5.0f}},
    {"Medium Sharpening", {2.0f, 2.0f, 5.0f}},
    {"Strong Sharpening", {2.5f, 3.0f, 2.0f}},
}};

SharpenParams sharpenParamsForTitle(std::string_view title)
{
    for (const SharpenPreset& p : kSharpenPresets)
        if (title == p.title)
            return p.params;
    // Entry 0 doubles as the fallback, another reason for "None" to stay first in the table.
    return kSharpenPresets[0].params;
}

bool hasUsedSharpenOrContrast(int sharpenIndex, int contrastIndex, const ContrastSliders& sliders)
{
    return sharpenIndex > 0 || contrastIndex > 0 || !sliders.allZero();
}

namespace {

// The image information the preview copy needs, or false when a key is missing.
bool full_res_layout(const ImageInfoDico& info, int32_t& w, int32_t& h, int32_t& spp, int32_t& bps, int32_t& row)
{
    const auto get = [&info](const char* key, int32_t& out) {
        const auto it = info.find(key);
        if (it == info.end())
            return false;
        out = static_cast<int32_t>(it->second);
        return true;
    };
    return get(kWidthFullRes, w) && get(kHeightFullRes, h) && get(kSamplesPerPixel, spp) &&
           get(kBitsPerSampleFinal, bps) && get(kRowFullRes, row);
}

} // namespace

std::optional<PreviewCopy> make_preview_copy(const ImageInfoDico& info, const SharedBytes& final)
{
    int32_t w = 0, h = 0, samples = 0, bps = 0, row = 0;
    if (!full_res_layout(info, w, h, samples, bps, row))
        return std::nullopt;
    if (!final || w < 1 || h < 1 || samples < 1 || (bps != 8 && bps != 16))
        return std::nullopt;
    // The row length counts samples, not bytes. Only 8-bit images use the stored one; 16-bit rows
    // are taken as packed.
    const int32_t stride = bps == 8 ? row : w * samples;
    // This also stops a zero or negative row length before it is converted to size_t in the size
    // computation.
    if (stride < w * samples)
        return std::nullopt;
    const size_t bytesPerSample = static_cast<size_t>(bps / 8);
    // Samples in the source equal bytes in the copy. A packed 16-bit image of 100 x 50 with 3
    // samples has a stride of 300 and needs 15000 samples, so 30000 source bytes give 15000 copied
    // ones.
    const size_t needed = static_cast<size_t>(h) * stride;
    if (final->size() < needed * bytesPerSample) {
        std::fprintf(stderr, "finalImageData is  %zu / %d   vs  %zu\n", final->size(), static_cast<int>(bytesPerSample),
                     needed);
        return std::nullopt;
    }
    PreviewCopy out;
    out.bytes.resize(needed);
    if (bps == 8) {
        // Whole rows are copied, padding included, which is why the copy keeps the source's row
        // length.
        std::memcpy(out.bytes.data(), final->data(), needed);
    } else {
        const auto* src = reinterpret_cast<const uint16_t*>(final->data());
        for (size_t i = 0; i < needed; ++i)
            out.bytes[i] = static_cast<uint8_t>(src[i] >> 8);
    }
    out.width = w;
    out.height = h;
    out.samples = samples;
    // This is the depth of the final image, not of the 8-bit copy. It ends up in bpsOrig, which
    // the full-resolution pass and crop use.
    out.bits = bps;
    out.rowStride = stride;
    return out;
}

// Sets wInit and hInit, which the crops leave alone. The crop flag and rectangle are not touched
// here; undoCrop resets those itself.
void FinishControllerCore::usePreviewCopy(PreviewCopy copy)
{
    // The layout changes only with the copy, so the two always agree.
    wOrig = wInit = copy.width;
    hOrig = hInit = copy.height;
    spp = copy.samples;
    bpsOrig = copy.bits;
    rowStride = copy.rowStride;
    inputImageForProcess = std::move(copy.bytes);
}

bool FinishControllerCore::updateInputImageForProcess()
{
    if (doc_ == nullptr)
        return false;
    std::optional<PreviewCopy> copy = make_preview_copy(doc_->getZQImageInfosDico(), doc_->getFinalImageFullRes());
    if (!copy)
        return false;
    // The new copy is complete before the old one is replaced, so a failure above leaves the image
    // and layout as they were.
    usePreviewCopy(std::move(*copy));
    return true;
}

// Changes nothing in the core or the document. The job receives shared pointers and plain values,
// so later slider moves or a replaced image do not affect a pass already prepared.
// needRefreshImage is only read; clearing it is left to the caller.
int32_t FinishControllerCore::preparePass(bool fullRes, const FinishSettings& settings, FinishPassJob* job) const
{
    if (!needRefreshImage || doc_ == nullptr)
        return 0;
    const int32_t bits = fullRes ? bpsOrig : 8;
    if (wOrig < 1 || hOrig < 1 || spp < 1 || rowStride < wOrig * spp || (bits != 8 && bits != 16))
        return 0;
    // rowStride is in samples, hence the factor for bytes a sample: 50 rows of 300 samples at 16
    // bits make 30000 bytes.
    const size_t bytes = static_cast<size_t>(hOrig) * rowStride * (bits / 8);
    const SharedBytes final = doc_->getFinalImageFullRes();
    if (fullRes) {
        // A crop applied to the preview but not (yet) to the final image
        // leaves the layout describing the crop: the pass would read the
        // uncropped rows with the crop's row length. Refused, nothing changed.
        const ImageInfoDico info = doc_->getZQImageInfosDico();
        const auto w = info.find(kWidthFullRes), h = info.find(kHeightFullRes);
        if ((w != info.end() && w->second != wOrig) || (h != info.end() && h->second != hOrig))
            return -1;
    }
    const SharedBytes source = fullRes ? final : inputImageForProcess.shared();
    if (source == nullptr || source->size() < bytes)
        return 0;
    job->source = source;
    job->bytes = bytes;
    // The map describes the image before the pass; one of another size (it
    // cannot be the one of this image) is built again.
    job->map = doc_->getHslMap();
    // The reset drops the job's reference only. The document keeps its map until adoptPass stores
    // the one that run() builds.
    if (job->map && job->map->size() != static_cast<size_t>(wOrig) * hOrig * 3)
        job->map.reset();
    job->fullRes = fullRes;
    job->width = wOrig;
    job->height = hOrig;
    job->spp = spp;
    job->rowStride = rowStride;
    job->bits = bits;
    job->threads = nbProc;
    job->settings = settings;
    job->pass = finishPass;
    return 1;
}

// Works on the job's own members and leaves the core and the document alone. Failures are reported
// through result, which adoptPass reads.
void FinishPassJob::run()
{
    // The image and its map are fresh memory of up to 200 MB at full size:
    // advised as huge pages and copied in bands, their first touch costs
    // about half.
    try {
        bitmap = huge_copy_of(source->data(), bytes, threads);
    } catch (const std::bad_alloc&) {
        result = -4;
        return;
    }
    // The map must be built before the pass, because the pass changes bitmap in place and the map
    // has to describe the unfinished image.
    if (!map) {
        const size_t mapBytes = static_cast<size_t>(width) * height * 3;
        std::shared_ptr<Bytes> built;
        try {
            built = std::make_shared<Bytes>(huge_zeroed_bytes(mapBytes));
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "Could not allocate  %zu  bytes for hslMap\n", mapBytes);
            result = -4;
            return;
        }
        // When the build gives no rows, map stays null and the pass is called without one.
        if (build_hsl_map_threaded(threads, width, height, spp, 0, rowStride, bits, bitmap.data(), built->data()) > 0) {
            map = built;
            mapBuilt = true;
        }
    }
    const ContrastCurveLUT lut = contrastCurveForSliders(settings.contrast);
    result = pass(threads, width, height, spp, 0, rowStride, bits, lut.data(), settings.sharpen,
                  map ? map->data() : nullptr, bitmap.data(), kMinPixelsPerThread);
}

int32_t FinishControllerCore::adoptPass(FinishPassJob& job)
{
    // A new map is kept even when the pass failed: it describes the unfinished image, which is
    // then still the current one.
    if (job.mapBuilt && doc_ != nullptr)
        doc_->setHslMap(job.map);
    if (job.result <= 0)
        return job.result; // the final image and the preview stay as they were
    if (!job.fullRes) {
        // The map stays valid after a preview pass, since the next one starts again from
        // inputImageForProcess and not from this result.
        previewImageData = std::move(job.bitmap);
    } else if (doc_ != nullptr) {
        doc_->setFinalImageFullRes(std::make_shared<const Bytes>(std::move(job.bitmap)));
        // The final image is now the finished one, so a map of the unfinished image no longer fits
        // it.
        doc_->setHslMap(nullptr);
    }
    return job.result;
}

// Runs all three stages on the calling thread; ready is 1 only when there is work to run.
int32_t FinishControllerCore::refreshImage(bool fullRes, const FinishSettings& settings)
{
    FinishPassJob job;
    const int32_t ready = preparePass(fullRes, settings, &job);
    if (ready != 1)
        return ready;
    job.run();
    return adoptPass(job);
}

namespace {

// Sides must be at least 5, and the far edges may touch the border: in a width of 100, x = 95 with
// width 5 fits and x = 96 does not. The sums are 64-bit so that a large x cannot overflow.
bool inside(const CropRectPixels& rect, int32_t width, int32_t height)
{
    return rect.x >= 0 && rect.y >= 0 && rect.width >= 5 && rect.height >= 5 &&
           static_cast<int64_t>(rect.x) + rect.width <= width && static_cast<int64_t>(rect.y) + rect.height <= height;
}

} // namespace

int32_t FinishControllerCore::cropPreview(const CropRectPixels& rect)
{
    rectAppliedCrop = rect;
    isCropped = true;
    if (inputImageForProcess.size() < static_cast<size_t>(hOrig) * rowStride)
        return -1;
    // -1 stands for a side that is too small, -2 for a rectangle that reaches outside the image.
    if (!inside(rect, wOrig, hOrig))
        return rect.width < 5 || rect.height < 5 ? -1 : -2;
    // The crop goes into a separate buffer, so a failed allocation or kernel call leaves the
    // preview copy intact.
    Bytes cropped;
    try {
        cropped.assign(static_cast<size_t>(rect.width) * rect.height * spp, 0);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const int32_t r = crop_image(1, wOrig, hOrig, spp, rowStride, 8, rect.width, rect.height, rect.x, rect.y,
                                 inputImageForProcess.data(), cropped.data());
    if (r <= 0)
        return r;
    if (doc_ != nullptr && doc_->getHslMap()) {
        // A map that cannot follow the image is dropped, never kept at the
        // old size: the pass would read it with the crop's width.
        const SharedBytes& map = doc_->getHslMap();
        std::shared_ptr<Bytes> mapCrop;
        int32_t rm = -1;
        // The map is cropped while wOrig and hOrig still hold the old size, so this block has to
        // stay ahead of the layout update. If the map is too small, rm keeps -1 and the map is
        // dropped.
        if (map->size() >= static_cast<size_t>(wOrig) * hOrig * 3) {
            try {
                mapCrop = std::make_shared<Bytes>(static_cast<size_t>(rect.width) * rect.height * 3);
                rm = crop_image(1, wOrig, hOrig, 3, wOrig * 3, 8, rect.width, rect.height, rect.x, rect.y, map->data(),
                                mapCrop->data());
            } catch (const std::bad_alloc&) {
                rm = -4;
            }
        }
        doc_->setHslMap(rm > 0 ? SharedBytes(std::move(mapCrop)) : SharedBytes());
    }
    wOrig = rect.width;
    hOrig = rect.height;
    // Cropped rows are packed: 40 pixels of 3 samples give a row length of 120.
    rowStride = spp * rect.width;
    inputImageForProcess = std::move(cropped);
    return r;
}

// The rectangle is in pixels of the uncropped image. The map is left alone here, as cropPreview
// has already cropped or dropped it.
int32_t FinishControllerCore::cropFullRes()
{
    if (!isCropped || doc_ == nullptr || rectAppliedCrop.width < 5 || rectAppliedCrop.height < 5)
        return 0;
    const SharedBytes final = doc_->getFinalImageFullRes();
    if (!final)
        return 0;
    const ImageInfoDico info = doc_->getZQImageInfosDico();
    const auto value = [&info](const char* key, int32_t fallback) {
        const auto it = info.find(key);
        return it == info.end() ? fallback : static_cast<int32_t>(it->second);
    };
    // The size comes from the document because after cropPreview the core's own layout describes
    // the crop. The layout serves only for keys the document does not have.
    const int32_t w = value(kWidthFullRes, wOrig);
    const int32_t h = value(kHeightFullRes, hOrig);
    const int32_t row = value(kRowFullRes, rowStride);
    const int32_t bits = bpsOrig;
    if (bits != 8 && bits != 16)
        return 0;
    const size_t bytesPerSample = static_cast<size_t>(bits / 8);
    if (row < w * spp || final->size() < static_cast<size_t>(h) * row * bytesPerSample)
        return -1;
    const CropRectPixels& rect = rectAppliedCrop;
    if (!inside(rect, w, h))
        return -2;
    std::shared_ptr<Bytes> cropped;
    try {
        cropped = std::make_shared<Bytes>(static_cast<size_t>(rect.width) * rect.height * spp * bytesPerSample);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const int32_t r = crop_image(1, w, h, spp, row, bits, rect.width, rect.height, rect.x, rect.y, final->data(),
                                 cropped->data());
    if (r <= 0)
        return r;
    wOrig = rect.width;
    hOrig = rect.height;
    rowStride = spp * rect.width;
    // The cropped rows are packed: the row length goes with the size, or an
    // 8-bit image shown again after a cancelled save panel is read with the
    // uncropped row length.
    doc_->setZQImageInfosFrom({{kWidthFullRes, rect.width}, {kHeightFullRes, rect.height}, {kRowFullRes, rowStride}});
    doc_->setFinalImageFullRes(std::move(cropped));
    // Clearing the flag makes a second call return 0 instead of cropping the cropped image again.
    isCropped = false;
    return r;
}

// Works from the document's final image, so it is possible only until cropFullRes has replaced
// that image and cleared isCropped.
bool FinishControllerCore::undoCrop()
{
    if (!isCropped)
        return false;
    rectAppliedCrop = {};
    if (!updateInputImageForProcess())
        return false;
    // The map may have been cropped with the preview and would not fit the restored size. doc_
    // cannot be null here, because the rebuild above succeeded.
    doc_->setHslMap(nullptr);
    isCropped = false;
    return true;
}

} // namespace tv
