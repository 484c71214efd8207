// The Fusion object: the ghost-fill photo it picks, the geometry and
// settings it hands the engine (seen through a stand-in engine), the output
// length, its alerts on failures and refused inputs, and a real run.
#include "fusion/fusion.h"

#include "fusion_runs.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

// What the stand-in engine saw, and what it answers.
struct EngineCall {
    // Stays 0 when processFusion refuses its input before reaching the engine, which is how the
    // failure cases tell a refusal from an engine error.
    int calls = 0;
    // 1 is the engine's success code; the failure cases put a negative code here through the
    // StandIn constructor.
    int32_t answer = 1;
    int32_t n = 0, weightBits = 0, pyramidBits = 0, wrap = 0;
    uint64_t workSize = 0;
    // Only whether each pointer was non-null is kept, so no test reads a buffer after the call
    // that owned it has ended.
    bool mask = false, kept = false, progress = false;
    optimParam options{};
    ImageDesc desc{};
    MethodParams settings{};
    std::vector<int32_t> fill;
};
// stand_in has no parameter for state of its own, so it reports through this global. The StandIn
// constructor resets it, so a test must build its StandIn before it reads anything here, and two
// live at once would share it.
EngineCall g_call;

// Takes the engine's place with the same parameter list. The unnamed parameters, among them the
// photos and the output image, are neither read nor written, so tests that use it can check the
// output's length but not its pixels.
int32_t stand_in(progress_callback progress, MethodParams* settings, const uint8_t*, int32_t n, int32_t weightBits,
                 int32_t pyramidBits, double, optimParam options, ImageDesc desc, int32_t wrap, int64_t,
                 unsigned char* kept, unsigned char*, const int32_t* fill, const unsigned char* mask, uint64_t workSize,
                 unsigned char*)
{
    ++g_call.calls;
    g_call.n = n;
    g_call.weightBits = weightBits;
    g_call.pyramidBits = pyramidBits;
    g_call.wrap = wrap;
    g_call.workSize = workSize;
    g_call.mask = mask != nullptr;
    g_call.kept = kept != nullptr;
    g_call.progress = progress != nullptr;
    g_call.options = options;
    g_call.desc = desc;
    // Copied before the sharpness slot is overwritten below, so the record holds what
    // processFusion passed in.
    g_call.settings = *settings;
    settings->slot[kFusionSharpnessSlot] = 99.0f; // the engine rewrites its copy
    // Reads n entries without a null check, so processFusion has to pass a full list on every run,
    // even one without a mask, where all entries are -1.
    g_call.fill.assign(fill, fill + n);
    return g_call.answer;
}

// Three samples per pixel throughout. A rowLength of 0 leaves the output row at the image's own
// width: 64 pixels give 192 samples.
ImageDims dims(int32_t w, int32_t h, int32_t bitsOut = 16, int32_t rowLength = 0, int32_t bitsIn = 8)
{
    ImageDims d{};
    d.width = w;
    d.height = h;
    d.samplesPerPixel = 3;
    d.bitsIn = bitsIn;
    d.bitsOut = bitsOut;
    d.rowLength = rowLength;
    return d;
}

// ExifRecords whose exposures are 2^(value / 1000).
std::vector<ByteVector> records(const std::vector<int32_t>& evX1000)
{
    std::vector<ByteVector> out;
    for (int32_t v : evX1000) {
        ExifRecord r{};
        // The value is in thousandths of a power of two: 1000 stands for exposure 2, -2000 for
        // 0.25.
        r.words[ExifRecord::kExposureValueX1000] = v;
        // Each record travels as the raw bytes of the struct, so the vector has exactly its size.
        ByteVector bytes(sizeof r);
        std::memcpy(bytes.data(), &r, sizeof r);
        out.push_back(bytes);
    }
    return out;
}

// A Fusion wired to stand_in, with inputs that processFusion accepts as they are. Tests change one
// thing on top of this, so a refusal can be put down to that change.
struct StandIn {
    Fusion fusion;
    ByteVector photos;

    StandIn(int32_t n, const ImageDims& d, int32_t answer = 1)
    {
        // Reset first, so that neither calls nor a recorded value is left over from an earlier
        // test.
        g_call = EngineCall{};
        g_call.answer = answer;
        fusion.setEngine(stand_in);
        fusion.setImageDimsFrom(d);
        fusion.setImageCount(n);
        // The size must match exactly, as one byte more or less is refused. Two 16 x 8 photos at 8
        // bits take 2 * 16 * 8 * 3 * 1 = 768 bytes. Zeros will do because stand_in doesn't look at
        // them.
        photos.assign(static_cast<size_t>(n) * static_cast<size_t>(d.width) * static_cast<size_t>(d.height) * 3u *
                          static_cast<size_t>(d.bitsIn / 8),
                      0);
    }
};

// ---------------------------------------------------------------------------
// The ghost-fill photo.

struct FillCase {
    std::string name;
    int32_t n;
    std::vector<int32_t> evX1000;   // empty: no metadata
    // One entry for each photo; -1 marks an entry that names no photo.
    std::vector<int32_t> givenList; // empty: none
    bool mask;
    std::vector<int32_t> expected;
};

// GoogleTest finds this by its name and signature and prints the case name in failures, not the
// bytes of the struct.
void PrintTo(const FillCase& c, std::ostream* os)
{
    *os << c.name;
}

class GhostFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(GhostFill, ListHandedToTheEngine)
{
    const FillCase& c = GetParam();
    StandIn s(c.n, dims(8, 8));
    // An empty list means the setter isn't called at all, so the case runs on an object that never
    // received metadata.
    if (!c.evX1000.empty())
        s.fusion.setMetadataArr(records(c.evX1000));
    if (!c.givenList.empty())
        s.fusion.setIndexFixedExpo(c.givenList);
    // One bit per pixel plus a spare byte: 64 pixels give 9 bytes, all bits set.
    const ByteVector mask(8 * 8 / 8 + 1, 0xFF);
    ASSERT_TRUE(s.fusion.processFusion(s.photos, c.mask ? &mask : nullptr, kMethodFusionNatural).has_value());
    // Stops here if the engine wasn't reached, since the fill list below would then be empty
    // rather than wrong.
    ASSERT_EQ(g_call.calls, 1);
    EXPECT_EQ(g_call.fill, c.expected);
    EXPECT_EQ(g_call.mask, c.mask);
}

// The cases fix the order of precedence: the middle exposure from the metadata, then a given list
// with one entry per photo, then photo 0. A list of another length is passed over, not refused. In
// MetadataBeforeTheList the exposures are 1, 2 and 4, so photo 1 wins over the listed photo 2.
INSTANTIATE_TEST_SUITE_P(
    Fusion, GhostFill,
    ::testing::Values(
        // Exposures 4, 1, 16, 0.25, 2: ascending order 3, 1, 4, 0, 2; the middle is photo 4.
        FillCase{"MiddleExposure", 5, {2000, 0, 4000, -2000, 1000}, {}, true, {4, -1, -1, -1, -1}},
        // Exposures 1, 4, 2, 8: of the middle two (2 and 4) the brighter.
        FillCase{"EvenCountTakesTheBrighterMiddle", 4, {0, 2000, 1000, 3000}, {}, true, {1, -1, -1, -1}},
        FillCase{"NoMetadataTakesPhotoZero", 2, {}, {}, true, {0, -1}},
        FillCase{"GivenList", 3, {}, {2, -1, -1}, true, {2, -1, -1}},
        FillCase{"GivenListOfAnotherLength", 3, {}, {2, -1}, true, {0, -1, -1}},
        FillCase{"MetadataBeforeTheList", 3, {0, 1000, 2000}, {2, -1, -1}, true, {1, -1, -1}},
        FillCase{"NoMaskNoFill", 5, {2000, 0, 4000, -2000, 1000}, {}, false, {-1, -1, -1, -1, -1}}),
    [](const ::testing::TestParamInfo<FillCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Geometry, settings and output length.

struct GeometryCase {
    std::string name;
    ImageDims dims;
    // In samples, not bytes.
    int32_t rowOut;
};

void PrintTo(const GeometryCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrontGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(FrontGeometry, RecordAndOutputLength)
{
    const GeometryCase& c = GetParam();
    StandIn s(3, c.dims);
    const std::optional<ByteVector> out = s.fusion.processFusion(s.photos, nullptr, kMethodFusionNatural);
    ASSERT_TRUE(out.has_value());
    // Samples per row, times rows, times bytes per sample: ProcessingRecord gives 600 * 50 * 2 =
    // 60 000 bytes.
    EXPECT_EQ(out->size(), static_cast<size_t>(c.rowOut) * c.dims.height * (c.dims.bitsOut / 8));
    EXPECT_EQ(g_call.desc.iMax, c.dims.width);
    EXPECT_EQ(g_call.desc.jMax, c.dims.height);
    EXPECT_EQ(g_call.desc.spp, 3);
    EXPECT_EQ(g_call.desc.bpsIn, c.dims.bitsIn);
    EXPECT_EQ(g_call.desc.bpsOut, c.dims.bitsOut);
    EXPECT_EQ(g_call.desc.rowOut, c.rowOut);
    EXPECT_EQ(g_call.desc.rowIn, 0);
    EXPECT_EQ(g_call.desc.bgrOrder, 0);
    EXPECT_EQ(g_call.n, 3);
    // Weights and pyramid are asked for at 16 bits whatever the depth of the photos or the output;
    // the cases cover 8 and 16 bits of each.
    EXPECT_EQ(g_call.weightBits, 16);
    EXPECT_EQ(g_call.pyramidBits, 16);
    EXPECT_EQ(g_call.wrap, 0);
    EXPECT_EQ(g_call.workSize, 0u);
    EXPECT_FALSE(g_call.kept || g_call.progress);
    EXPECT_EQ(g_call.options.nbProc, engine_processor_count());
    EXPECT_EQ(g_call.options.useTempFiles, 0);
}

// In each case the expected row is the larger of rowLength and 3 * width. A record of 300 samples
// for a 200-pixel width therefore still gives 600, as anything shorter couldn't hold the pixels.
INSTANTIATE_TEST_SUITE_P(Fusion, FrontGeometry,
                         ::testing::Values(GeometryCase{"ProcessingRecord", dims(200, 50, 16, 600), 600},
                                           GeometryCase{"Step1RecordWithResolution", dims(200, 50, 16, 300), 600},
                                           GeometryCase{"EightBitOutput", dims(64, 40, 8, 0), 192},
                                           GeometryCase{"SixteenBitPhotos", dims(64, 40, 8, 0, 16), 192},
                                           // 4000 x 3000 at 16 bits: 72 000 000 bytes.
                                           GeometryCase{"FourThousandByThreeThousand", dims(4000, 3000, 16, 12000),
                                                        12000}),
                         [](const ::testing::TestParamInfo<GeometryCase>& param) { return param.param.name; });

// A row length of 300 samples on a 20-pixel-wide image makes each output
// row 300 samples: more than the photo pyramid the engine works in.
// The real engine runs into an output sized for both (checked under ASan).
TEST(FusionFront, ResolutionWiderThanThePyramid)
{
    fusiontest::Photos p = fusiontest::scene_bracket(2, 20, 16);
    // No setEngine here, so the real engine runs and the pixels can be compared.
    Fusion f;
    f.setImageDimsFrom(dims(20, 16, 16, 300));
    f.setImageCount(2);
    // Gives every slot 0, which matches the MethodParams{} of the direct run below.
    f.setParamToDefault();
    ByteVector photos = p.bytes;
    const std::optional<ByteVector> out = f.processFusion(photos, nullptr, kMethodFusionNatural);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 300u * 16u * 2u);
    // The image sits at the start of each row.
    const fusiontest::FusionRun direct = fusiontest::fuse(p, MethodParams{}, fusiontest::RunOptions{16});
    // Output rows are 300 samples of 2 bytes, 600 bytes apart; the direct run packs its rows at 20
    // * 3 * 2 = 120 bytes. Only those 120 bytes of each row are compared, and the rest of the row
    // is left unchecked.
    for (int y = 0; y < 16; ++y)
        ASSERT_EQ(std::memcmp(out->data() + y * 600, direct.image.data() + y * 120, 120), 0) << y;
}

// The caller's settings stay as they were; Interior's marker goes only into
// the private copy; setParamToDefault gives every slot 0.
TEST(FusionFront, SettingsCopyPerRun)
{
    StandIn s(2, dims(16, 16));
    MethodParams settings{};
    default_method_params(kMethodFusionNatural, &settings);
    settings.slot[kInteriorShadowsSlot] = 20.0f;
    // Taken before setParam, to show at the end that two runs left the caller's block byte for
    // byte the same.
    const MethodParams before = settings;
    s.fusion.setParam(settings);
    ASSERT_TRUE(s.fusion.processFusion(s.photos, nullptr, kMethodFusionInterior).has_value());
    EXPECT_EQ(g_call.settings.slot[kFusionInteriorSlot], 1.0f);
    EXPECT_EQ(g_call.settings.slot[kInteriorShadowsSlot], 20.0f);
    ASSERT_TRUE(s.fusion.processFusion(s.photos, nullptr, kMethodFusionNatural).has_value());
    // The same object ran Interior just before, so a marker kept between runs would show up here
    // as 1.
    EXPECT_EQ(g_call.settings.slot[kFusionInteriorSlot], 0.0f);
    EXPECT_EQ(g_call.settings.slot[kFusionSharpnessSlot], 2.0f); // not the engine's rewrite of the last run
    EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0);

    s.fusion.setParamToDefault();
    ASSERT_TRUE(s.fusion.processFusion(s.photos, nullptr, kMethodFusionNatural).has_value());
    const MethodParams zero{};
    // Compares the whole block, which also shows that no marker or engine rewrite from the earlier
    // runs has survived.
    EXPECT_EQ(std::memcmp(&g_call.settings, &zero, sizeof zero), 0);
}

// ---------------------------------------------------------------------------
// Failures and alerts.

struct FailureCase {
    std::string name;
    int32_t answer; // the stand-in engine's code
    // A plain function pointer, so the lambdas in the table can't capture. It is called in every
    // case, and those with nothing to spoil pass an empty body.
    void (*spoil)(StandIn& s, ByteVector& mask);
    // False where processFusion must refuse the input itself; answer is then never used, which is
    // why those cases leave it at 1.
    bool engineCalled;
    std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrontFailure : public ::testing::TestWithParam<FailureCase> {};

const char* const kNoMemory = "Insufficient memory to fuse images";
const char* const kFailed = "Error with exposure fusion";

TEST_P(FrontFailure, AlertAndNoImage)
{
    const FailureCase& c = GetParam();
    // Made before the run, because it can only collect alerts raised while it exists.
    RecordingAlertSink sink;
    StandIn s(2, dims(16, 8), c.answer);
    ByteVector mask(16 * 8 / 8 + 1, 0);
    // Applied after StandIn has set up a valid run, so the later setter or resize is the one that
    // counts.
    c.spoil(s, mask);
    EXPECT_FALSE(s.fusion.processFusion(s.photos, &mask, kMethodFusionNatural).has_value());
    // Checked before the second run further down, which calls the engine again in the cases that
    // reach it.
    EXPECT_EQ(g_call.calls, c.engineCalled ? 1 : 0);
    const std::vector<Alert> alerts = sink.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Error");
    EXPECT_EQ(alerts[0].message, c.message);
    EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"OK"});
    // A caller with an alert of its own turns the object's off and reads
    // the code: out of memory is told apart from the other failures.
    s.fusion.setShowsAlerts(false);
    EXPECT_FALSE(s.fusion.processFusion(s.photos, &mask, kMethodFusionNatural).has_value());
    // Still the one alert from the first run: the second fails in the same way but raises none.
    EXPECT_EQ(sink.alerts().size(), 1u);
    // Refused inputs also leave a negative code, although the engine never ran and answer was 1.
    EXPECT_LT(s.fusion.lastResult(), 0);
    EXPECT_EQ(s.fusion.lastResult() == -4, c.message == kNoMemory) << s.fusion.lastResult();
}

// ShortMask leaves 15 bytes where 16 x 8 pixels need 128 bits, or 16 bytes. MetadataOfAnotherCount
// gives three records for two photos, which is refused, unlike a fill list of the wrong length
// without a second photo in it.
INSTANTIATE_TEST_SUITE_P(
    Fusion, FrontFailure,
    ::testing::Values(
        FailureCase{"OutOfMemory", -4, [](StandIn&, ByteVector&) {}, true, kNoMemory},
        FailureCase{"BadArgument", -1, [](StandIn&, ByteVector&) {}, true, kFailed},
        FailureCase{"PyramidDepth", -16, [](StandIn&, ByteVector&) {}, true, kFailed},
        FailureCase{"ShortPhotos", 1, [](StandIn& s, ByteVector&) { s.photos.pop_back(); }, false, kFailed},
        FailureCase{"LongPhotos", 1, [](StandIn& s, ByteVector&) { s.photos.push_back(0); }, false, kFailed},
        FailureCase{"ShortMask", 1, [](StandIn&, ByteVector& m) { m.resize(15); }, false, kFailed},
        FailureCase{"MaskForAListedSecondPlane", 1,
                    [](StandIn& s, ByteVector&) {
                        // The second entry names photo 1, but processFusion takes a single mask,
                        // so there is none to go with it.
                        s.fusion.setIndexFixedExpo({0, 1});
                    },
                    false, kFailed},
        FailureCase{"MetadataOfAnotherCount", 1,
                    [](StandIn& s, ByteVector&) {
                        s.fusion.setMetadataArr(records({0, 1000, 2000}));
                    },
                    false, kFailed},
        FailureCase{"NoPhotos", 1, [](StandIn& s, ByteVector&) { s.fusion.setImageCount(0); }, false, kFailed},
        FailureCase{"TwelveBits", 1, [](StandIn& s, ByteVector&) { s.fusion.setImageDimsFrom(dims(16, 8, 12)); }, false,
                    kFailed}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST(FusionFront, AlertTextsAreLocalised)
{
    RecordingAlertSink sink;
    const LocalizerFn previous = set_localizer([](std::string_view key) -> std::string {
        if (key == "Error")
            return "Fehler";
        if (key == "Insufficient memory to fuse images")
            return "Zu wenig Speicher";
        // An empty answer means no translation, and the caller falls back to the key: the button
        // still reads OK below.
        return {};
    });
    StandIn s(2, dims(8, 8), -4);
    EXPECT_FALSE(s.fusion.processFusion(s.photos, nullptr, kMethodFusionNatural).has_value());
    // Put back before the first ASSERT, which could leave the test early and let the German texts
    // leak into later tests.
    set_localizer(previous);
    ASSERT_EQ(sink.alerts().size(), 1u);
    EXPECT_EQ(sink.alerts()[0].title, "Fehler");
    EXPECT_EQ(sink.alerts()[0].message, "Zu wenig Speicher");
    EXPECT_EQ(sink.alerts()[0].buttons, std::vector<std::string>{"OK"});
}

// ---------------------------------------------------------------------------
// A real run, and the progress poster.

TEST(FusionFront, RealRunIsTheEngineRun)
{
    fusiontest::Photos p = fusiontest::scene_bracket(3, 72, 48);
    MethodParams settings{};
    default_method_params(kMethodFusionNatural, &settings);
    settings.slot[3] = 10.0f;
    Fusion f;
    f.setParam(settings);
    f.setImageDimsFrom(dims(72, 48, 8, 72 * 3));
    f.setImageCount(3);
    // Exposures 0.25, 1 and 4. The middle one is photo 1, hence the list {1, -1, -1} given to the
    // direct run.
    f.setMetadataArr(records({-2000, 0, 2000}));
    ByteVector photos = p.bytes;
    // 0x0F sets half the bits of every byte, so the run has both masked and unmasked pixels.
    const ByteVector mask(72 * 48 / 8 + 1, 0x0F);
    const std::optional<ByteVector> out = f.processFusion(photos, &mask, kMethodFusionNatural);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(photos == p.bytes); // Natural only reads the photos
    const int32_t fixed[3] = {1, -1, -1};
    const fusiontest::FusionRun direct =
        fusiontest::fuse(p, settings, fusiontest::RunOptions{.fixed = fixed, .mask = mask.data()});
    // Checked first, as the image of a failed run would be no reference.
    ASSERT_EQ(direct.code, 1);
    EXPECT_TRUE(*out == direct.image);
}

// A run mode stored in the settings never steers a run: with 1 the engine
// copied back a kept image it was never given and returned black.
TEST(FusionFront, AStoredRunModeNeverSteersARun)
{
    // Both methods are tried, because each prepares its private settings copy differently.
    for (const int32_t method : {kMethodFusionNatural, kMethodFusionInterior}) {
        fusiontest::Photos p = fusiontest::scene_bracket(3, 72, 48);
        MethodParams settings{};
        default_method_params(method, &settings);
        Fusion f;
        f.setImageDimsFrom(dims(72, 48, 8, 72 * 3));
        f.setImageCount(3);
        f.setParam(settings);
        ByteVector photos = p.bytes;
        const std::optional<ByteVector> plain = f.processFusion(photos, nullptr, method);
        ASSERT_TRUE(plain.has_value()) << method;
        settings.slot[kFusionRunModeSlot] = 1.0f;
        f.setParam(settings);
        // Starts again from the original bytes, so the two runs get the same input even if a
        // method writes to its photos.
        photos = p.bytes;
        const std::optional<ByteVector> stored = f.processFusion(photos, nullptr, method);
        ASSERT_TRUE(stored.has_value()) << method;
        EXPECT_TRUE(*stored == *plain) << method;
        // A damaged word is still refused with the block.
        settings.slot[kFusionRunModeSlot] = std::numeric_limits<float>::quiet_NaN();
        f.setParam(settings);
        photos = p.bytes;
        EXPECT_FALSE(f.processFusion(photos, nullptr, method).has_value()) << method;
    }
}

TEST(FusionFront, ProgressPoster)
{
    // Has to exist before the post to receive it.
    NotificationRecorder recorder(kProgressReportUpdated);
    Fusion::post_fusion_progress(nullptr, 0.25f);
    const std::vector<Notification> got = recorder.notifications();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_NE(got[0].text(kProgressText), nullptr);
    EXPECT_EQ(*got[0].text(kProgressText), "Fusing images...");
    EXPECT_EQ(*got[0].text(kProgressDescription), "none");
    // The fraction is posted as a percentage: 0.25 becomes 25.0.
    EXPECT_EQ(*got[0].number(kProgressStatus), 25.0);
}

} // namespace
