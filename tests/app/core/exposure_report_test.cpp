// The exposure report: percentiles worked by hand, the spacing, shooting-mode
// and ISO advice over tables of exposure data, the coverage texts over
// synthetic histograms, and the real phone bracket whose ISO changes.
#include "app/common/exposure_report.h"
#include "app/shell/image_selection_model.h"

#include "kit/testdata.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tv;

namespace {

// perBin pixels in each bin of [lo, hi].
LuminanceHistogram spread(int lo, int hi, int perBin = 100)
{
    LuminanceHistogram h;
    for (int i = lo; i <= hi; ++i)
        h.bins[static_cast<size_t>(i)] = static_cast<uint32_t>(perBin);
    h.totalPixels = static_cast<int64_t>(hi - lo + 1) * perBin;
    return h;
}

LuminanceHistogram with_peak(LuminanceHistogram h, int bin, uint32_t count)
{
    h.bins[static_cast<size_t>(bin)] += count;
    h.totalPixels += count;
    return h;
}

ExifRecord exposure(int timeNum, int timeDen, int fNum, int fDen, int iso)
{
    ExifRecord e{};
    e.words[ExifRecord::kExposureNum] = timeNum;
    e.words[ExifRecord::kExposureDen] = timeDen;
    e.words[ExifRecord::kFNumberNum] = fNum;
    e.words[ExifRecord::kFNumberDen] = fDen;
    e.words[ExifRecord::kIso] = iso;
    return e;
}

// A set: one exposure record per photo, every photo selected, each with a
// mid-grey histogram unless given one.
struct Set {
    std::vector<ExifRecord> exif;
    std::vector<LuminanceHistogram> hist;
    std::vector<bool> selected;

    explicit Set(std::vector<ExifRecord> e) : exif(std::move(e)), hist(exif.size(), spread(30, 230)),
                                             selected(exif.size(), true) {}
    ExposureReport run() const
    {
        std::vector<ReportPhoto> rows;
        for (size_t i = 0; i < exif.size(); ++i)
            rows.push_back({selected[i], &hist[i], &exif[i]});
        return analyse_source_photos(rows);
    }
};

// Times in 1/n s at f/8, ISO 100.
Set times(std::initializer_list<int> denominators, int iso = 100)
{
    std::vector<ExifRecord> e;
    for (int d : denominators)
        e.push_back(exposure(1, d, 8, 1, iso));
    return Set(e);
}

const std::string kLarge = "The spacing between the exposures is larger than recommended. We suggest setting the EV "
                           "spacing to 2 or less for best results.";
const std::string kSmall = "The spacing between the exposures is quite small. You can deselect every second exposure "
                           "to speed up processing times.";
const std::string kIsoChanged = "It seems that the ISO changed between the photos. For good HDR results, set your "
                                "camera to Aperture Priority, or Manual mode, so that only the shutter speed changes "
                                "between the photos.";

} // namespace

TEST(ExposureReport, HistogramsCountLuminanceOfGreyAndRgb)
{
    const uint8_t grey[4] = {0, 7, 7, 255};
    const LuminanceHistogram g = luminance_histogram(grey, 4, 2, 2, 1);
    EXPECT_EQ(g.totalPixels, 4);
    EXPECT_EQ(g.bins[7], 2u);
    EXPECT_EQ(g.bins[255], 1u);
    // White stays 255, pure red (77 x 255 + 128) / 256 = 77, pure blue 29.
    const uint8_t rgb[9] = {255, 255, 255, 255, 0, 0, 0, 0, 255};
    const LuminanceHistogram c = luminance_histogram(rgb, 9, 3, 1, 3);
    EXPECT_EQ(c.bins[255], 1u);
    EXPECT_EQ(c.bins[77], 1u);
    EXPECT_EQ(c.bins[29], 1u);
    // A buffer too short for its size or an unknown layout counts nothing.
    EXPECT_TRUE(luminance_histogram(rgb, 8, 3, 1, 3).empty());
    EXPECT_TRUE(luminance_histogram(rgb, 9, 1, 1, 4).empty());
}

TEST(ExposureReport, ThumbnailBarsAreLeftOut)
{
    // A 16:9 phone photo in a 160 x 120 thumbnail: 90 rows of picture, bars
    // of 15 rows, one more row left out on each side.
    EXPECT_EQ(thumbnail_content(160, 120, 4032, 2268), (PixelRect{0, 16, 160, 88}));
    EXPECT_EQ(thumbnail_content(160, 120, 2268, 4032), (PixelRect{0, 16, 160, 88})); // described upright
    EXPECT_EQ(thumbnail_content(160, 120, 3000, 3000), (PixelRect{21, 0, 118, 120}));
    EXPECT_EQ(thumbnail_content(160, 120, 4000, 3000), (PixelRect{0, 0, 160, 120}));
    EXPECT_EQ(thumbnail_content(160, 120, 0, 3000), (PixelRect{0, 0, 160, 120}));

    // Black bars around a mid-grey picture: only the grey is counted.
    std::vector<uint8_t> grey(static_cast<size_t>(160) * 120, 0);
    for (size_t i = 16 * 160; i < static_cast<size_t>(104) * 160; ++i)
        grey[i] = 128;
    const LuminanceHistogram h =
        luminance_histogram(grey.data(), grey.size(), 160, 120, 1, thumbnail_content(160, 120, 4032, 2268));
    EXPECT_EQ(h.totalPixels, 160 * 88);
    EXPECT_EQ(h.bins[128], 160u * 88u);
    EXPECT_EQ(h.bins[0], 0u);
}

TEST(ExposureReport, PercentilesWorkedByHand)
{
    // 1000 pixels, 100 in each of bins 0..9: 1 % is reached in bin 0, half in
    // bin 4, 99 % (990) only in bin 9.
    const Percentiles p = histogram_percentiles(spread(0, 9));
    EXPECT_EQ(p, (Percentiles{0, 0, 4, 9, 9, 9}));
    // Counts that never reach the threshold give 256.
    LuminanceHistogram lying = spread(0, 9);
    lying.totalPixels = 5000;
    EXPECT_EQ(histogram_percentiles(lying).p99, 256);
}

TEST(ExposureReport, HigherIsoMeansLessLightNeeded)
{
    // Same time and aperture: the ISO 1000 frame is the brighter one, so it
    // must rank as needing less light than the ISO 100 frame.
    const double at1000 = *photo_exposure_value(exposure(1, 50, 22, 10, 1000));
    const double at100 = *photo_exposure_value(exposure(1, 50, 22, 10, 100));
    EXPECT_NEAR(at100 / at1000, 10.0, 1e-9);
    EXPECT_FALSE(photo_exposure_value(exposure(1, 0, 8, 1, 100)));
    EXPECT_FALSE(photo_exposure_value(exposure(1, 50, 8, 0, 100)));
}

struct SpacingCase {
    const char* name;
    std::vector<int> denominators; // 1/n s
    std::string expected;
};
void PrintTo(const SpacingCase& c, std::ostream* os) { *os << c.name; }

class Spacing : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(Spacing, TextFollowsTheMeanStep)
{
    const SpacingCase& c = GetParam();
    Set s = [&] {
        std::vector<ExifRecord> e;
        for (int d : c.denominators)
            e.push_back(exposure(1, d, 8, 1, 100));
        return Set(e);
    }();
    const ExposureReport r = s.run();
    ASSERT_TRUE(r.made);
    EXPECT_EQ(r.RecommendationSpacing, c.expected);
}

// A third of a stop: times of 1/100, 1/126, 1/159, 1/200, 1/252 s.
INSTANTIATE_TEST_SUITE_P(ExposureReport, Spacing,
                         ::testing::Values(SpacingCase{"two_stops", {250, 60, 15}, ""},
                                           SpacingCase{"four_stops", {1000, 60, 4}, kLarge},
                                           SpacingCase{"five_third_stops", {100, 126, 159, 200, 252}, kSmall},
                                           SpacingCase{"four_third_stops", {100, 126, 159, 200}, ""},
                                           SpacingCase{"five_equal", {60, 60, 60, 60, 60}, kSmall},
                                           SpacingCase{"three_equal", {60, 60, 60}, ""}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ExposureReport, TwoStopsIsAboutTwo)
{
    const ExposureReport r = times({250, 60, 15}).run();
    EXPECT_NEAR(r.spacing, 2.03, 0.01);
}

TEST(ExposureReport, SpacingOnlyWhenEveryListedPhotoIsSelected)
{
    Set s = times({1000, 60, 4, 2});
    s.selected[3] = false;
    const ExposureReport r = s.run();
    EXPECT_EQ(r.selectedCount, 3);
    EXPECT_TRUE(r.made);
    EXPECT_EQ(r.RecommendationSpacing, "");
}

TEST(ExposureReport, IsoAndShootingModeAdvice)
{
    EXPECT_EQ(times({250, 60, 15}, 1600).run().RecommendationISO,
              "The photos were taken at ISO 1600.  To limit noise, we recommend you keep the ISO under 800.");
    EXPECT_EQ(times({250, 60, 15}, 800).run().RecommendationISO, "");

    // ISO changing: the shooting-mode text on ISO, and no ISO figure.
    Set iso({exposure(1, 60, 8, 1, 100), exposure(1, 60, 8, 1, 1600)});
    EXPECT_EQ(iso.run().RecommendationShootingMode, kIsoChanged);
    EXPECT_EQ(iso.run().RecommendationISO, "");
    // Aperture and ISO changing: the aperture text wins.
    Set both({exposure(1, 60, 8, 1, 100), exposure(1, 60, 56, 10, 1600)});
    EXPECT_EQ(both.run().RecommendationShootingMode.rfind("It seems that the Aperture isn't the same", 0), 0u);
    // A photo without exposure data: no spacing, mode or ISO advice at all.
    Set missing({exposure(1, 60, 8, 1, 100), exposure(1, 0, 8, 1, 1600)});
    const ExposureReport r = missing.run();
    EXPECT_TRUE(r.made);
    EXPECT_EQ(r.RecommendationShootingMode + r.RecommendationISO + r.RecommendationSpacing, "");
}

TEST(ExposureReport, CoverageOfShadowsAndHighlights)
{
    Set s = times({250, 60, 15});
    // The photo with the highest median starts at 150, the one with the
    // lowest ends at 140: both ends of the scene are covered.
    s.hist = {spread(150, 240), spread(60, 200), spread(0, 140)};
    ExposureReport r = s.run();
    EXPECT_EQ(r.ReportCoverHL, "The overexposed photo covers the darkest parts of the scene well.");
    EXPECT_EQ(r.ReportCoverSH, "The underexposed photo covers the brightest parts of the scene well.");

    // The most exposed photo still has a sixth of its pixels black (p1 = 0):
    // add longer exposures.
    s.hist = {with_peak(spread(0, 255), 0, 5000), spread(0, 200), spread(0, 140)};
    r = s.run();
    EXPECT_EQ(r.ReportCoverHL,
              "The most overexposed photo may not cover the darkest parts of the scene.<p style='padding-top: 3px; "
              "padding-bottom: 0; margin-bottom: 0;'>You will probably need to add photos with longer exposures to "
              "brighten the dark parts of the scene.</p>");

    // Every photo clips a large part at white; the brightest reaches 22 at 1 %.
    s.hist = {with_peak(spread(20, 255), 255, 10000), with_peak(spread(10, 255), 255, 10000),
              with_peak(spread(5, 255), 255, 10000)};
    r = s.run();
    EXPECT_EQ(r.ReportCoverSH, "None of the photos cover the brightest parts of the scene. ");
    EXPECT_EQ(r.ReportCoverHL.rfind("The most overexposed photo may not cover the darkest parts of the scene very "
                                    "well.<p",
                                    0),
              0u);
    // Four photos or more: the plural forms.
    Set four = times({250, 125, 60, 30});
    four.hist = {spread(150, 240), spread(100, 220), spread(60, 200), spread(0, 140)};
    EXPECT_EQ(four.run().ReportCoverSH, "The underexposed photos cover the brightest parts of the scene well.");
}

TEST(ExposureReport, TooDarkPhotos)
{
    Set s = times({250, 60, 15});
    // One photo entirely below 50 beside two that clip: it cannot help.
    s.hist = {spread(0, 50), spread(100, 255), spread(150, 255)};
    EXPECT_EQ(s.run().ReportCoverHL, "The underexposed photo is too dark. Tonalvista won't be able to use it.");
    // Its top 0.3 % reaching 100: it may still help a little.
    s.hist[0] = with_peak(spread(0, 58), 100, 30);
    EXPECT_EQ(s.run().ReportTooDark, "The underexposed photo seems to be quite dark, too dark for good results.");
    // Beside a photo that covers the highlights, a dark one is simply not needed.
    s.hist = {spread(0, 50), spread(20, 240), spread(150, 255)};
    const ExposureReport r = s.run();
    EXPECT_EQ(r.ReportTooDark, "");
    EXPECT_EQ(r.ReportCoverHL.find("too dark"), std::string::npos);
}

TEST(ExposureReport, NoReportWithoutUsableHistograms)
{
    Set s = times({250, 60, 15});
    s.hist[1] = LuminanceHistogram{};
    const ExposureReport r = s.run();
    EXPECT_EQ(r.selectedCount, 3);
    EXPECT_FALSE(r.made);
    EXPECT_FALSE(analyse_source_photos({}).made);
    s.selected = {false, false, false};
    EXPECT_EQ(s.run().selectedCount, 0);
}

TEST(ExposureReport, PagesCarryTheirTexts)
{
    const std::string prompt = report_prompt_page();
    EXPECT_NE(prompt.find(" <p>Please select at least two photos to check their exposures.</p> </body></html>"),
              std::string::npos);
    EXPECT_EQ(prompt.rfind("<head><style type='text/css'> body { padding-left: 5px;", 0), 0u);
    const ExposureReport r = times({1000, 60, 4}, 1600).run();
    const std::string page = report_page(r);
    const size_t head = page.find("<p style='padding-top: 10px;'>After checking the selected photos, it appears "
                                  "that:</p><ul class='list'><li>");
    ASSERT_NE(head, std::string::npos);
    // Entries in their fixed order.
    EXPECT_LT(page.find(r.ReportCoverSH), page.find(r.ReportCoverHL));
    EXPECT_LT(page.find(r.ReportCoverHL), page.find(kLarge));
    EXPECT_LT(page.find(kLarge), page.find("ISO 1600"));
    EXPECT_EQ(page.substr(page.size() - 19), "</ul></body></html>");
}

TEST(ExposureReport, PhoneBracketWithChangingIso)
{
    // Five phone photos 1 EV apart in time x ISO, ISO 100 to 1000: the
    // thumbnail pass gives each a histogram, and the report speaks of
    // coverage and of the changing ISO.
    TV_REQUIRE_TESTDATA(first, "brackets/phone-building1/20240401_175701.JPG");
    MemoryUserDefaults defaults;
    RecordingAlertSink alerts;
    ImageSelectionModel model(engine_photo_services(), defaults);
    std::vector<std::string> paths;
    for (const char* n : {"20240401_175701.JPG", "20240401_175712.JPG", "20240401_175720.JPG", "20240401_175728.JPG",
                          "20240401_175738.JPG"})
        paths.push_back((first.parent_path() / n).string());
    ASSERT_EQ(model.addPhotosWithPath(paths, nullptr), 5);
    for (const SourcePhoto& p : model.document().photos)
        EXPECT_GT(p.histogram.totalPixels, 0) << p.path;
    const ExposureReport r = model.analyseSourcePhotos();
    ASSERT_TRUE(r.made);
    EXPECT_EQ(r.selectedCount, 5);
    EXPECT_FALSE(r.ReportCoverSH.empty());
    // The phone's embedded thumbnails are letterboxed: counted with their
    // black bars, the brightest photo would seem to lose the shadows.
    EXPECT_EQ(r.ReportCoverHL, "The overexposed photos cover the darkest parts of the scene well.");
    EXPECT_EQ(r.RecommendationShootingMode, kIsoChanged);
    // Time x ISO spans 4.3 EV over four steps: about 1.1 stops a step.
    EXPECT_NEAR(r.spacing, 1.1, 0.1);
    EXPECT_EQ(r.RecommendationSpacing, "");
}
