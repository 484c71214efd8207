// The exposure report of Step 1: from each selected photo's luminance
// histogram and exposure data, whether the photos cover the scene's
// shadows and highlights, whether one is too dark to help, whether the
// spacing is too wide or too narrow, whether aperture or ISO changed, and
// whether the ISO was high. The histograms are made by the thumbnail pass
// (luminance_histogram) and kept in each photo's row. Plain C++, on the
// calling thread; the report's texts are English only and fixed.
#pragma once

#include "imageio/imageio.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv {

// 256 bins of luminance counts and the number of pixels counted.
struct LuminanceHistogram {
    std::array<uint32_t, 256> bins{};
    int64_t totalPixels = 0; // `TotalPixelsInHisto`
    bool empty() const { return totalPixels <= 0; }
};

// The histogram of an 8-bit image of `samples` 1 (grey) or 3 (RGB)
// interleaved: grey is its own luminance; RGB counts the Rec. 601 weighting
// (77 R + 150 G + 29 B + 128) / 256. Empty for any other layout or a buffer
// shorter than width x height x samples.
LuminanceHistogram luminance_histogram(const uint8_t* pixels, size_t length, int32_t width, int32_t height,
                                       int32_t samples);

// A rectangle of pixels.
struct PixelRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};
// The same over a part of the image (clipped to it).
LuminanceHistogram luminance_histogram(const uint8_t* pixels, size_t length, int32_t width, int32_t height,
                                       int32_t samples, const PixelRect& region);

// The part of a tw x th embedded thumbnail that shows a photo of photoW x
// photoH (both as stored). Cameras fit a photo of another shape into their
// fixed thumbnail size with black bars (a 16:9 phone photo in a 160 x 120
// thumbnail has 15 black rows above and below, a quarter of its pixels), and
// counted as scene those bars would make every photo look as if it held
// pure black. The bars are left out, with one more pixel for the blurred
// edge; the whole thumbnail when the shapes agree.
PixelRect thumbnail_content(int32_t tw, int32_t th, int32_t photoW, int32_t photoH);

// One photo of the list as the report reads it.
struct ReportPhoto {
    bool selected = false;
    const LuminanceHistogram* histogram = nullptr; // null or empty: no usable histogram
    const ExifRecord* exif = nullptr;              // null: no exposure data
};

// The six luminance percentiles of a histogram (bins 0..256 at which 0.1,
// 1, 50, 99, 99.7 and 99.9 percent of the pixels are reached).
struct Percentiles {
    int p0_1 = 0, p1 = 0, p50 = 0, p99 = 0, p99_7 = 0, p99_9 = 0;
    bool operator==(const Percentiles&) const = default;
};
Percentiles histogram_percentiles(const LuminanceHistogram& h);

// The light a photo asks for: v = N^2 / t, scaled by 100 / ISO when the ISO
// is known. Larger means less light, whichever of time, aperture or ISO
// made it so. Nothing without time or f-number.
std::optional<double> photo_exposure_value(const ExifRecord& exif);

// The report's entries; an empty string is an absent entry.
struct ExposureReport {
    int selectedCount = 0;       // `_cntSelectedPhotos`
    bool made = false;           // false: no report (nothing shown changes)
    std::string ReportCoverSH;
    std::string ReportCoverHL;
    std::string ReportTooDark;
    std::string RecommendationSpacing;
    std::string RecommendationShootingMode;
    std::string RecommendationISO;
    double spacing = 0;          // S, the mean stop ratio in log2, when computed
};

ExposureReport analyse_source_photos(const std::vector<ReportPhoto>& photos);

// The common start of every report page (style sheet inside).
std::string report_html_start();
// The page asking for at least two selected photos.
std::string report_prompt_page();
// The report page of a made report.
std::string report_page(const ExposureReport& report);

} // namespace tv
