/*
 * Turns the listed photos' thumbnails into one 8-bit preview and works out the size to show it at.
 * make_combined_preview drives the rest: it merges the thumbnails into an HDR image, picks
 * tone-mapping settings from the thumbnail size, tone-maps, and then blackens letterbox bars if
 * the photos really have them. Each stage that can fail returns nothing, which ends the whole
 * preview. The bar test reads the source thumbnails, not the tone-mapped result, since tone
 * mapping can brighten the noise in the bars.
 */
#include "app/common/combined_preview.h"

#include "app/common/exposure_report.h"
#include "app/common/preview_merge.h"
#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "tonemap/tonemap.h"

#include <array>
#include <cmath>
#include <cstring>

namespace tv {

// The cast cuts towards zero, so the fraction is measured from there. For 48, log2(1.5) is about
// 0.58 and gives 1; for 40 it is about 0.32 and gives 0. Below 32 the difference is never
// positive, so 20 (about -0.68) gives 0, not -1. v must be above 0.
int32_t combined_preview_scale_term(int32_t v)
{
    const double l = std::log2(static_cast<double>(v) / 32.0);
    const auto whole = static_cast<int32_t>(l);
    return l - whole > 0.5 ? whole + 1 : whole;
}

MethodParams combined_preview_params(int32_t w, int32_t h)
{
    MethodParams p{};
    default_method_params(method_code(Method::DetailsEnhancer), &p);
    // 160 x 120 gives 2 + 2 = 4 and keeps the defaults; 120 x 80 gives 2 + 1 = 3 and takes Light
    // mode.
    if (combined_preview_scale_term(w) + combined_preview_scale_term(h) < 4)
        setting(p, {Method::DetailsEnhancer, "SmoothingMode"}) = 0.0f; // Light mode
    return p;
}

void combined_preview_frame(int32_t w, int32_t h, double* frameWidth, double* frameHeight)
{
    double fw = std::min(w, 180), fh = h;
    if (w > 180)
        fh = static_cast<double>(h) * 180.0 / w;
    // The width is worked out again from the original size, so the proportions hold: 400 x 300
    // first becomes 180 x 135, which is too tall, and ends as 160 x 120.
    if (fh > 120.0) {
        fw = static_cast<double>(w) * 120.0 / h;
        fh = 120.0;
    }
    *frameWidth = fw;
    *frameHeight = fh;
}

std::optional<Bytes> enhancer_tone_map_preview(const MethodParams& params, const Bytes& hdr, int32_t w, int32_t h,
                                               int32_t samples)
{
    // The HDR input takes four bytes a pixel whatever samples is; samples shapes only the output.
    // Testing the signs first keeps a negative size from turning into a huge size_t.
    if (w <= 0 || h <= 0 || hdr.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
        return std::nullopt;
    ImageDims dims;
    dims.width = w;
    dims.height = h;
    dims.samplesPerPixel = samples;
    dims.bitsIn = 32;
    dims.bitsOut = 8;
    ToneMap front;
    front.setImageDimsFrom(dims);
    front.setDocType(0);
    front.setTMParam1(params);
    std::optional<ByteVector> image = front.enhancerToneMap(false, std::span<const uint8_t>(hdr.data(), hdr.size()));
    if (!image)
        return std::nullopt;
    return Bytes(image->begin(), image->end());
}

namespace {

// A camera's bars are black up to the JPEG noise at their edge, and a
// thumbnail may sit a row off its neighbours. Bars are taken as bars when at
// least three quarters of their samples are this dark in every thumbnail;
// otherwise the thumbnail was stretched, not letterboxed, and shows scene
// there.
constexpr uint8_t kDarkestBarSample = 24;
constexpr double kDarkBarShare = 0.75;

// The share of the samples outside `inner` (an image of w x h x samples)
// that are at most kDarkestBarSample; 1 when there are none.
double dark_share_outside(const Bytes& pixels, int32_t w, int32_t h, int32_t samples, const PixelRect& inner)
{
    int64_t dark = 0, count = 0;
    for (int32_t y = 0; y < h; ++y) {
        const bool rowInside = y >= inner.y && y < inner.y + inner.height;
        for (int32_t x = 0; x < w; ++x) {
            if (rowInside && x >= inner.x && x < inner.x + inner.width)
                continue;
            const uint8_t* px = pixels.data() + (static_cast<size_t>(y) * w + x) * samples;
            for (int32_t c = 0; c < samples; ++c)
                dark += px[c] <= kDarkestBarSample;
            count += samples;
        }
    }
    // With nothing outside, the answer 1 lets the thumbnail pass the bar test instead of blocking
    // it.
    return count > 0 ? static_cast<double>(dark) / static_cast<double>(count) : 1.0;
}

// Sets every sample outside `inner` to 0.
void blacken_outside(Bytes& pixels, int32_t w, int32_t h, int32_t samples, const PixelRect& inner)
{
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = pixels.data() + static_cast<size_t>(y) * w * samples;
        if (y < inner.y || y >= inner.y + inner.height) {
            std::memset(row, 0, static_cast<size_t>(w) * samples);
            continue;
        }
        std::memset(row, 0, static_cast<size_t>(inner.x) * samples);
        const int32_t right = inner.x + inner.width;
        std::memset(row + static_cast<size_t>(right) * samples, 0, static_cast<size_t>(w - right) * samples);
    }
}

} // namespace

std::optional<CombinedPreview> make_combined_preview(ZQHdrImageDocument& document, const UserDefaults& defaults,
                                                     int32_t threads)
{
    std::vector<MergePhoto> photos;
    for (const SourcePhoto& p : document.photos) {
        // A photo without a thumbnail is left out; an unselected one stays in, with its flag
        // passed on to the merge.
        if (p.thumbnail.empty())
            continue;
        photos.push_back(MergePhoto{std::make_shared<const Bytes>(p.thumbnail), p.description.exif, p.selected});
    }
    if (photos.empty())
        return std::nullopt;
    PreviewMerge merge(document, defaults, threads);
    const SharedBytes hdr = merge.mergedHDRimageFrom(photos, kAlignByBitmaps, false, false, true, false);
    if (!hdr)
        return std::nullopt;
    const ImageShape& s = document.thumbnail;
    CombinedPreview out;
    out.width = s.width;
    out.height = s.height;
    out.samples = s.samples;
    auto image = enhancer_tone_map_preview(combined_preview_params(s.width, s.height), *hdr, s.width, s.height,
                                           s.samples);
    // The blackening below writes by these dimensions, so a buffer of another size must not get
    // past here.
    if (!image || image->size() != static_cast<size_t>(s.width) * s.height * s.samples)
        return std::nullopt;
    out.pixels = std::move(*image);
    const ImageShape& full = document.description.size;
    const PixelRect content = thumbnail_content(s.width, s.height, full.width, full.height);
    // Content that fills the thumbnail means there are no bars to look for.
    if (content != PixelRect{0, 0, s.width, s.height}) {
        // The bars themselves, without the content's blurred edge row.
        PixelRect edged = content;
        // Growing by one on both sides moves the start back by 1 and adds 2 to the size. Content
        // in rows 15 to 104 of 120 becomes rows 14 to 105, leaving 14 rows above and 14 below to
        // be tested.
        if (content.x > 0) {
            edged.x -= 1;
            edged.width += 2;
        }
        if (content.y > 0) {
            edged.y -= 1;
            edged.height += 2;
        }
        const size_t bytes = static_cast<size_t>(s.width) * s.height * s.samples;
        bool letterboxed = true;
        // One thumbnail that fails is enough to leave the preview as it is, even if that photo is
        // unselected. The size is compared first, so dark_share_outside never reads past a smaller
        // buffer.
        for (const MergePhoto& p : photos)
            letterboxed = letterboxed && p.pixels->size() == bytes &&
                          dark_share_outside(*p.pixels, s.width, s.height, s.samples, edged) >= kDarkBarShare;
        // Uses content, not edged: the blurred row left out of the test is blackened too.
        if (letterboxed)
            blacken_outside(out.pixels, s.width, s.height, s.samples, content);
    }
    combined_preview_frame(out.width, out.height, &out.frameWidth, &out.frameHeight);
    return out;
}

} // namespace tv
