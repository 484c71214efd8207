// Grey photos (one sample a pixel, as a monochrome workflow writes them) go
// the whole road a colour bracket goes, through the real windows: listed
// with a combined preview, Next, Step 2 on each method (the four tone
// mappers and both fusions), Process, Step 3 and Save, to a JPEG or a 16-bit
// TIFF. JPEG and TIFF sources alike, a bracket and a single photo. The saved
// file is read back by libjpeg or libtiff and by exiftool: three channels,
// equal in every pixel (in a 16-bit file from Daza Zuzuzeve, within a
// fraction of an 8-bit step), and a picture, not a flat field.
#include "app/common/saving_with_metadata.h"
#include "app/shell/image_selection_controller.h"
#include "bracket_files.h"
#include "kit/colour_difference.h"
#include "kit/testdata.h"
#include "screens/step2/core/setting_values.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step3/core/save_options.h"
#include "screens/step3/finish_controller.h"
#include "ui_Finish.h"
#include "ui_ImageSelection.h"

#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>

using namespace tv;

namespace {

constexpr int kW = 96;
constexpr int kH = 64;

struct GreyRoadCase {
    const char* name;
    tvtest::GreyFile source;
    int count;
    int32_t method;
    int32_t saveFormat; // kSaveFormatTiff or kSaveFormatJpeg
};

void PrintTo(const GreyRoadCase& c, std::ostream* os) { *os << c.name; }

struct GreyRoad : ::testing::TestWithParam<GreyRoadCase> {
    RecordingAlertSink alerts;
    tvkit::ScratchDir scratch{"tv_grey_road"};

    void SetUp() override
    {
        auto* d = dynamic_cast<MemoryUserDefaults*>(platform().defaults);
        ASSERT_NE(d, nullptr); // test_main installs memory defaults
        *d = MemoryUserDefaults{};
        d->setInteger(kSkipMergeOptions, 1);
        d->setInteger(dictionary_entry_key(kNoiseReductionSettingsV3, kNeedNoiseReduction), 1); // no question
    }
};

// exiftool's value of one tag of a file ("-s3 -n"), "" when it has none.
std::string exiftool_tag(const std::string& exiftool, const std::string& tag, const std::string& file)
{
    QProcess reader;
    reader.start(QString::fromStdString(exiftool),
                 {"-s3", "-n", QString::fromStdString("-" + tag), QString::fromStdString(file)});
    if (!reader.waitForFinished(30000))
        return {};
    return reader.readAllStandardOutput().trimmed().toStdString();
}

} // namespace

TEST_P(GreyRoad, ReachesTheSavedFileWithThreeEqualChannels)
{
    const GreyRoadCase& c = GetParam();
    const std::string exiftool = find_program_on_path("exiftool", std::getenv("PATH") ? std::getenv("PATH") : "");
    if (exiftool.empty())
        GTEST_SKIP() << "exiftool is not installed";
    const std::vector<std::string> paths = tvtest::write_grey_bracket(scratch, "grey", kW, kH, c.count, c.source);
    const bool tiff = c.saveFormat == kSaveFormatTiff;
    const std::string saved = (scratch.dir() / (tiff ? "finished.tif" : "finished.jpg")).string();
    auto& panel = static_cast<RecordingSavePanel&>(*platform().savePanel);
    panel = RecordingSavePanel{};
    panel.answers = {SavePanelAnswer(saved, c.saveFormat)};

    ImageSelectionController window;
    window.show();
    window.addPhotosWithPath(paths);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.busy(); }, 20000));
    ASSERT_EQ(window.imageCount(), c.count);
    // The list's combined preview was merged and shows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.combinedPreviewPending(); }, 20000));
    EXPECT_FALSE(window.ui().imgCombined->pixmap().isNull());

    Workflow& flow = window.workflow();
    int methodShown = 0;
    QObject::connect(&flow, &Workflow::step2Opening, [&](ImageAdjustmentController* s2) {
        QTimer::singleShot(0, s2, [&, s2] {
            s2->setCurMethod(c.method);
            methodShown = s2->curMethod();
            s2->clickProcess();
        });
    });
    QObject::connect(&flow, &Workflow::step3Opening, [](FinishController* s3) {
        QTimer::singleShot(0, s3, [s3] { s3->ui().btnSave->click(); });
    });
    window.clickNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return flow.lastStep3Outcome() >= 0 || !alerts.alerts().empty(); }, 60000));
    for (const Alert& a : alerts.alerts())
        ADD_FAILURE() << a.title << ": " << a.message;
    EXPECT_EQ(methodShown, c.method);
    ASSERT_EQ(flow.lastStep3Outcome(), static_cast<int>(Step3Outcome::Saved));
    ASSERT_TRUE(std::filesystem::exists(saved));

    // Read back by the format's own library: RGB, three equal channels.
    std::vector<uint8_t> pixels;
    int w = 0, h = 0, bits = 8;
    if (tiff) {
        ASSERT_TRUE(tvkit::read_rgb_tiff(saved, pixels, w, h, bits));
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(exiftool_tag(exiftool, "SamplesPerPixel", saved), "3");
        EXPECT_EQ(exiftool_tag(exiftool, "BitsPerSample", saved), "16 16 16");
    } else {
        ASSERT_TRUE(tvkit::decode_jpeg_scaled(saved, 1, pixels, w, h));
        EXPECT_EQ(exiftool_tag(exiftool, "ColorComponents", saved), "3");
    }
    EXPECT_GT(w, kW * 3 / 4);
    EXPECT_GT(h, kH * 3 / 4);
    const size_t sample = bits / 8;
    const auto value = [&](size_t i) {
        uint16_t v = pixels[i * sample];
        if (sample == 2)
            std::memcpy(&v, &pixels[i * 2], 2);
        return int(v);
    };
    const size_t n = pixels.size() / sample / 3;
    ASSERT_EQ(n, size_t(w) * size_t(h));
    // Daza Zuzuzeve renders in floating point through the colour space's
    // matrices and curves: a grey comes back within 11 of 65535 (a grey TIFF
    // set alike), below one step of 8 bits.
    const int apart = tiff && c.method == kMethodDazaZuzuzeve ? 16 : 0;
    size_t unequal = 0;
    int lo = value(0), hi = value(0);
    for (size_t p = 0; p < n; ++p) {
        const int g = value(3 * p + 1);
        unequal += std::abs(value(3 * p) - g) > apart || std::abs(value(3 * p + 2) - g) > apart;
        lo = std::min(lo, value(3 * p));
        hi = std::max(hi, value(3 * p));
    }
    EXPECT_EQ(unequal, 0u);
    EXPECT_GT(hi - lo, (tiff ? 65535 : 255) / 4) << lo << ".." << hi;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GreyRoad,
    ::testing::Values(
        GreyRoadCase{"jpegs_details_enhancer_to_jpeg", tvtest::GreyFile::Jpeg, 3, kMethodDetailsEnhancer,
                     kSaveFormatJpeg},
        GreyRoadCase{"jpegs_tone_compressor_to_tiff", tvtest::GreyFile::Jpeg, 3, kMethodToneCompressor, kSaveFormatTiff},
        GreyRoadCase{"jpegs_contrast_optimizer_to_jpeg", tvtest::GreyFile::Jpeg, 3, kMethodContrastOptimizer,
                     kSaveFormatJpeg},
        GreyRoadCase{"jpegs_daza_zuzuzeve_to_tiff", tvtest::GreyFile::Jpeg, 3, kMethodDazaZuzuzeve, kSaveFormatTiff},
        GreyRoadCase{"jpegs_daza_zuzuzeve_to_jpeg", tvtest::GreyFile::Jpeg, 3, kMethodDazaZuzuzeve, kSaveFormatJpeg},
        GreyRoadCase{"jpegs_fusion_natural_to_jpeg", tvtest::GreyFile::Jpeg, 3, kMethodFusionNatural, kSaveFormatJpeg},
        GreyRoadCase{"jpegs_fusion_interior_to_tiff", tvtest::GreyFile::Jpeg, 3, kMethodFusionInterior,
                     kSaveFormatTiff},
        GreyRoadCase{"one_jpeg_details_enhancer_to_tiff", tvtest::GreyFile::Jpeg, 1, kMethodDetailsEnhancer,
                     kSaveFormatTiff},
        GreyRoadCase{"one_jpeg_fusion_natural_to_jpeg", tvtest::GreyFile::Jpeg, 1, kMethodFusionNatural,
                     kSaveFormatJpeg},
        GreyRoadCase{"tiffs8_details_enhancer_to_jpeg", tvtest::GreyFile::Tiff8, 3, kMethodDetailsEnhancer,
                     kSaveFormatJpeg},
        GreyRoadCase{"tiffs8_fusion_interior_to_tiff", tvtest::GreyFile::Tiff8, 3, kMethodFusionInterior,
                     kSaveFormatTiff},
        GreyRoadCase{"tiffs16_contrast_optimizer_to_tiff", tvtest::GreyFile::Tiff16, 3, kMethodContrastOptimizer,
                     kSaveFormatTiff},
        GreyRoadCase{"tiffs16_fusion_natural_to_jpeg", tvtest::GreyFile::Tiff16, 3, kMethodFusionNatural,
                     kSaveFormatJpeg}),
    [](const ::testing::TestParamInfo<GreyRoadCase>& i) { return std::string(i.param.name); });
