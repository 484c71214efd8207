/*
 * Counts the luminance of 8-bit pixels, reads percentile bins from the counts, and turns the bins
 * and exposure data of the selected photos into advice texts and an HTML page. thumbnail_content
 * finds the rectangle to count, so that black bars stay out of the bins. analyse_source_photos
 * gathers percentiles and exposure values in one walk over the list, then judges spacing, camera
 * settings and coverage from them. Nothing is kept between calls; the functions depend on their
 * arguments alone.
 */
#include "app/common/exposure_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tv {

LuminanceHistogram luminance_histogram(const uint8_t* pixels, size_t length, int32_t width, int32_t height,
                                       int32_t samples)
{
    return luminance_histogram(pixels, length, width, height, samples, PixelRect{0, 0, width, height});
}

LuminanceHistogram luminance_histogram(const uint8_t* pixels, size_t length, int32_t width, int32_t height,
                                       int32_t samples, const PixelRect& region)
{
    LuminanceHistogram h;
    if (!pixels || width <= 0 || height <= 0 || (samples != 1 && samples != 3))
        return h;
    if (length < static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(samples))
        return h;
    // The corners are clamped, not the size: a region at x = -5 with width 20 in an image 100 wide
    // covers columns 0 to 14. The far corner is held at or beyond the near one, so the pixel count
    // below can't turn negative.
    const int32_t x0 = std::clamp(region.x, 0, width), y0 = std::clamp(region.y, 0, height);
    const int32_t x1 = std::clamp(region.x + std::max(region.width, 0), x0, width);
    const int32_t y1 = std::clamp(region.y + std::max(region.height, 0), y0, height);
    for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* row = pixels + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x0)) *
                                          static_cast<size_t>(samples);
        if (samples == 1) {
            for (int32_t x = x0; x < x1; ++x)
                ++h.bins[*row++];
        } else {
            // The weights add up to 256 and 128 rounds, so white gives (65280 + 128) >> 8 = 255
            // and the index stays within the bins.
            for (int32_t x = x0; x < x1; ++x, row += 3)
                ++h.bins[(77u * row[0] + 150u * row[1] + 29u * row[2] + 128u) >> 8];
        }
    }
    h.totalPixels = static_cast<int64_t>(x1 - x0) * (y1 - y0);
    return h;
}

// Compares the two shapes by cross products and takes half of the space the photo can't fill as
// the bar on either side. Bars that round to nothing leave the whole thumbnail.
PixelRect thumbnail_content(int32_t tw, int32_t th, int32_t photoW, int32_t photoH)
{
    PixelRect all{0, 0, tw, th};
    if (tw <= 0 || th <= 0 || photoW <= 0 || photoH <= 0)
        return all;
    // Letterboxing never turns a landscape into a portrait: a thumbnail still
    // to be turned (or a photo described upright) is compared turned.
    if ((tw >= th) != (photoW >= photoH))
        std::swap(photoW, photoH);
    const int64_t wide = int64_t{tw} * photoH, tall = int64_t{th} * photoW;
    if (wide > tall) { // bars left and right
        // The photo fills the full height here, so its width is th * photoW / photoH, rounded. A
        // square photo in 160 x 120 is 120 wide, leaves bars of 20, and gives columns 21 to 138.
        const int32_t bar = static_cast<int32_t>((tw - (tall + photoH / 2) / photoH) / 2);
        if (bar >= 1 && tw > 2 * (bar + 1))
            return {bar + 1, 0, tw - 2 * (bar + 1), th};
    } else if (tall > wide) { // bars above and below
        // For a photo of 1600 x 900 in 160 x 120 the filled height is 90 and the bar (120 - 90) /
        // 2 = 15, so the result starts at row 16 and has 88 rows.
        const int32_t bar = static_cast<int32_t>((th - (wide + photoW / 2) / photoW) / 2);
        if (bar >= 1 && th > 2 * (bar + 1))
            return {0, bar + 1, tw, th - 2 * (bar + 1)};
    }
    return all;
}

// Adds up the bins from dark to bright for each percentage and takes the first one where the sum
// reaches the threshold. An empty histogram has threshold 0, so all six results are 0.
Percentiles histogram_percentiles(const LuminanceHistogram& h)
{
    static constexpr float kPercent[6] = {0.1f, 1.0f, 50.0f, 99.0f, 99.7f, 99.9f};
    int out[6];
    for (int k = 0; k < 6; ++k) {
        // The product in single precision, as the thresholds were tuned with.
        const float scaled = static_cast<float>(h.totalPixels) * kPercent[k];
        // The fraction is dropped: with fewer than 100 pixels the 1 percent threshold is 0 and is
        // met at bin 0 even if that bin is empty.
        const int64_t threshold = static_cast<int64_t>(static_cast<double>(scaled) * 0.01);
        int64_t sum = 0;
        int at = 256;
        for (int i = 0; i < 256; ++i) {
            sum += h.bins[static_cast<size_t>(i)];
            if (sum >= threshold) {
                at = i;
                break;
            }
        }
        out[k] = at;
    }
    return {out[0], out[1], out[2], out[3], out[4], out[5]};
}

namespace {

struct Exposure {
    double t = 0, N = 0;
    int32_t iso = 0;
    bool hasTime = false, hasAperture = false;
};

Exposure read_exposure(const ExifRecord& e)
{
    Exposure x;
    if (e.words[ExifRecord::kExposureDen] > 0) {
        x.t = static_cast<double>(e.words[ExifRecord::kExposureNum]) / e.words[ExifRecord::kExposureDen];
        x.hasTime = true;
    }
    if (e.words[ExifRecord::kFNumberDen] > 0) {
        x.N = static_cast<double>(e.words[ExifRecord::kFNumberNum]) / e.words[ExifRecord::kFNumberDen];
        x.hasAperture = true;
    }
    x.iso = e.words[ExifRecord::kIso];
    return x;
}

// A text followed by its paragraph of advice.
std::string with_paragraph(const char* text, const char* paragraph)
{
    return std::string(text) + "<p style='padding-top: 3px; padding-bottom: 0; margin-bottom: 0;'>" + paragraph +
           "</p>";
}

} // namespace

std::optional<double> photo_exposure_value(const ExifRecord& exif)
{
    const Exposure x = read_exposure(exif);
    // A time of 0 over a valid denominator passes hasTime, but dividing by it would give no finite
    // value.
    if (!x.hasTime || !x.hasAperture || x.t <= 0)
        return std::nullopt;
    // f/8 at 1/100 s gives 64 / 0.01 = 6400, and at ISO 200 this becomes 3200. An ISO below 1
    // counts as unknown and leaves the value unscaled.
    double v = x.N * x.N / x.t;
    // A higher ISO means the photo needed less light for the same brightness,
    // so it divides: the set's phone brackets change ISO and time together,
    // and multiplying would put their brightest photo among the darkest.
    if (x.iso >= 1)
        v = v * 100.0 / x.iso;
    return v;
}

ExposureReport analyse_source_photos(const std::vector<ReportPhoto>& photos)
{
    ExposureReport r;
    if (photos.empty())
        return r;
    for (const ReportPhoto& p : photos)
        r.selectedCount += p.selected ? 1 : 0;
    if (r.selectedCount == 0)
        return r;

    // pct and darkP997 grow together, one entry for each selected photo with a usable histogram,
    // and under, over and dark are indices into them. values grows on its own and may be shorter.
    std::vector<Percentiles> pct;
    std::vector<double> values;
    double refN = 0;
    int32_t refIso = 0;
    bool apertureChanged = false, isoChanged = false;
    int under = -1, over = -1, lowestMedian = 0, highestMedian = 0;
    std::vector<int> darkP997;
    int dark = -1;

    for (const ReportPhoto& p : photos) {
        if (!p.selected)
            continue;
        if (p.exif) {
            const Exposure x = read_exposure(*p.exif);
            const double N = x.hasAperture ? x.N : 0.0;
            // The reference is replaced until a photo has given an exposure value. The changes
            // found are used only when all selected photos gave one, and then the reference is the
            // first of them.
            if (values.empty()) {
                refN = N;
                refIso = x.iso;
            } else {
                apertureChanged = apertureChanged || N != refN;
                isoChanged = isoChanged || x.iso != refIso;
            }
            if (const auto v = photo_exposure_value(*p.exif))
                values.push_back(*v);
        }
        if (!p.histogram || p.histogram->empty())
            continue;
        const Percentiles q = histogram_percentiles(*p.histogram);
        const int idx = static_cast<int>(pct.size());
        pct.push_back(q);
        darkP997.push_back(-1);
        if (under < 0 || q.p50 < lowestMedian) {
            under = idx;
            lowestMedian = q.p50;
        }
        if (over < 0 || q.p50 > highestMedian) {
            over = idx;
            highestMedian = q.p50;
        }
        // Dark means 99 percent of the pixels at bin 59 or below and 99.7 percent at 119 or below.
        // dark ends as the one of these with the brightest highlights; photos that are not dark
        // keep -1 in darkP997.
        if (q.p99_7 <= 119 && q.p99 <= 59) {
            darkP997[static_cast<size_t>(idx)] = q.p99_7;
            if (dark < 0 || q.p99_7 > darkP997[static_cast<size_t>(dark)])
                dark = idx;
        }
    }
    // One selected photo without a usable histogram cancels the report, because the coverage texts
    // speak for the whole selection.
    if (static_cast<int>(pct.size()) != r.selectedCount)
        return r;

    const int n = r.selectedCount;
    const bool plural = n >= 4;
    // A photo without an exposure value would leave a gap in the series that looks like a wide
    // step, so all of them must have one.
    if (n >= 2 && static_cast<int>(values.size()) == n) {
        std::vector<float> asFloat(values.begin(), values.end());
        std::vector<int32_t> order(values.size());
        sort_indices_ascending(n, asFloat.data(), order.data());
        // Spacing is judged only when the whole list is selected; deselecting one photo also drops
        // this advice.
        if (n == static_cast<int>(photos.size())) {
            double sum = 0;
            int equal = 0;
            for (int k = 0; k + 1 < n; ++k) {
                const double a = values[static_cast<size_t>(order[static_cast<size_t>(k)])];
                const double b = values[static_cast<size_t>(order[static_cast<size_t>(k + 1)])];
                if (a == b)
                    ++equal;
                else if (a > 0)
                    sum += b / a;
            }
            const int pairs = n - 1 - equal;
            const char* large = "The spacing between the exposures is larger than recommended. We suggest setting "
                                "the EV spacing to 2 or less for best results.";
            const char* small = "The spacing between the exposures is quite small. You can deselect every second "
                                "exposure to speed up processing times.";
            if (pairs > 0) {
                // The ratios are averaged before the logarithm. Values 100, 400 and 1600 give (4 +
                // 4) / 2 = 4, which is 2 stops; ratios of 2 and 8 give log2(5), about 2.3, and not
                // 2.
                r.spacing = std::log2(sum / pairs);
                if (r.spacing > 2.5)
                    r.RecommendationSpacing = large;
                else if (n == 5 && r.spacing < 0.6)
                    r.RecommendationSpacing = small;
            } else if (n == 5) {
                // Every photo alike: as close as photos can be.
                r.RecommendationSpacing = small;
            }
        }
        if (apertureChanged)
            r.RecommendationShootingMode =
                "It seems that the Aperture isn't the same for all photos. For good HDR results, set your camera "
                "to Aperture Priority or Manual mode, so that only the shutter speed changes between the photos. "
                "If the Aperture changes, the depth of field changes as well, and the merged image won't be sharp.";
        else if (isoChanged)
            r.RecommendationShootingMode =
                "It seems that the ISO changed between the photos. For good HDR results, set your camera to "
                "Aperture Priority, or Manual mode, so that only the shutter speed changes between the photos.";
        // refIso speaks for all photos only when the ISO did not change. ISO 800 itself passes
        // without advice.
        if (!isoChanged && refIso >= 801) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "The photos were taken at ISO %d.  To limit noise, we recommend you keep the ISO under 800.",
                          static_cast<int>(refIso));
            r.RecommendationISO = buf;
        }
    }

    // Settles equal medians: under moves to the photo with the darkest highlights, over to the one
    // with the brightest shadows. Of two photos with median 0 and 99.7 percent bins of 200 and
    // 120, under becomes the second.
    for (int i = 0; i < n; ++i) {
        const Percentiles& q = pct[static_cast<size_t>(i)];
        if (q.p50 == lowestMedian && q.p99_7 < pct[static_cast<size_t>(under)].p99_7)
            under = i;
        if (q.p50 == highestMedian && q.p1 > pct[static_cast<size_t>(over)].p1)
            over = i;
    }

    // The 1 percent bin of the brightest photo: 0 means that about one pixel in a hundred is black
    // even there.
    const int darkest = pct[static_cast<size_t>(over)].p1;
    if (darkest == 0)
        r.ReportCoverHL = with_paragraph(
            "The most overexposed photo may not cover the darkest parts of the scene.",
            "You will probably need to add photos with longer exposures to brighten the dark parts of the scene.");
    else if (darkest <= 25)
        r.ReportCoverHL =
            with_paragraph("The most overexposed photo may not cover the darkest parts of the scene very well.",
                           "If the merged image is too dark, try adding photos with longer exposures.");
    else
        r.ReportCoverHL = plural ? "The overexposed photos cover the darkest parts of the scene well."
                                 : "The overexposed photo covers the darkest parts of the scene well.";

    const Percentiles& u = pct[static_cast<size_t>(under)];
    // A 99.7 percent bin of 252 with a 99 percent bin of 240 takes the middle text. The last text
    // needs the 99 percent bin at 255, so about one pixel in a hundred or more is full white.
    if (u.p99_7 < 250)
        r.ReportCoverSH = plural ? "The underexposed photos cover the brightest parts of the scene well."
                                 : "The underexposed photo covers the brightest parts of the scene well.";
    else if (u.p99 < 255)
        r.ReportCoverSH = plural ? "The underexposed photos do not cover the brightest parts of the scene very well."
                                 : "The underexposed photo doesn't cover the brightest parts of the scene very well.";
    else
        r.ReportCoverSH = "None of the photos cover the brightest parts of the scene. ";

    // Dark photos are mentioned only when no other photo holds the highlights, that is, has its
    // 99.7 percent bin under 250.
    if (dark >= 0) {
        bool coveredElsewhere = false, brightElsewhere = false;
        for (int i = 0; i < n; ++i) {
            if (darkP997[static_cast<size_t>(i)] != -1)
                continue;
            coveredElsewhere = coveredElsewhere || pct[static_cast<size_t>(i)].p99_7 < 250;
            brightElsewhere = brightElsewhere || pct[static_cast<size_t>(i)].p99 < 250;
        }
        if (!coveredElsewhere) {
            const bool single = dark == under;
            // The firmer wording is for dark photos whose 99.7 percent bins are all under 61, or
            // for a set where another photo keeps its 99 percent bin under 250. It replaces the
            // shadow text set earlier.
            if (brightElsewhere || pct[static_cast<size_t>(dark)].p99_7 < 61)
                r.ReportCoverHL = single ? "The underexposed photo is too dark. Tonalvista won't be able to use it."
                                         : "The underexposed photos are too dark. Tonalvista won't be able to use them.";
            else
                r.ReportTooDark = single ? "The underexposed photo seems to be quite dark, too dark for good results."
                                         : "The underexposed photos seem to be quite dark, too dark for good results.";
        }
    }
    r.made = true;
    return r;
}

std::string report_html_start()
{
    return "<head><style type='text/css'> "
           "body { padding-left: 5px; padding-right: 4px; font-size:13px; font-family: tahoma, verdana, helvetica, "
           "arial, sans-serif; } p {\tmargin:0; padding-bottom: 10px;}  ul {margin:0; padding:0;}  ul.list li "
           "{padding-bottom: 13px; padding-left: 0px; margin-left: 15px; margin-bottom: 0px; list-style-position: "
           "outside; list-style-type: circle;} "
           " </style></head><body>";
}

std::string report_prompt_page()
{
    return report_html_start() + " <p>Please select at least two photos to check their exposures.</p> " +
           "</body></html>";
}

std::string report_page(const ExposureReport& r)
{
    std::string page = report_html_start() + " " +
                       "<p style='padding-top: 10px;'>After checking the selected photos, it appears that:</p>"
                       "<ul class='list'>";
    // This order is the order on the page, highlights before shadows. The texts go in unescaped,
    // because some carry markup from with_paragraph.
    for (const std::string* entry : {&r.ReportCoverSH, &r.ReportCoverHL, &r.ReportTooDark, &r.RecommendationSpacing,
                                     &r.RecommendationShootingMode, &r.RecommendationISO})
        if (!entry->empty())
            page += "<li>" + *entry + "</li>";
    return page + "</ul>" + "</body></html>";
}

} // namespace tv
