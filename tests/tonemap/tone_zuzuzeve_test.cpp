#include "tonemap/method_engines.h"
#include "tonemap/tonemap.h"

#include "imageio/imageio.h"
#include "kit/child_run.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

using namespace tv;

namespace {

// ---- A renderer that records its calls ------------------------------------

struct RendererCall {
    int32_t iMax, jMax, rowIn, rowOut, passMode;
    bool fromSource; // read the caller's source (false: a reduced copy)
    PhotoSize photo; // the photo it was told the image shows
    bool operator==(const RendererCall&) const = default;
};

void PrintTo(const RendererCall& c, std::ostream* os)
{
    *os << c.iMax << " x " << c.jMax << " rows " << c.rowIn << "/" << c.rowOut << " passMode " << c.passMode
        << (c.fromSource ? " source" : " copy") << " photo " << c.photo.width << " x " << c.photo.height;
}

struct Recorder {
    std::vector<RendererCall> calls;
    const void* source = nullptr;
    int failAt = -1;      // the call that fails, or -1
    int32_t failWith = 0; // its code
};

Recorder& recorder()
{
    static Recorder r;
    return r;
}

constexpr float kMeasuredBlack = 3.0f;
constexpr float kMeasuredWhite = 180.0f;

// Writes the levels when it measures and fills the rows' pixels with the
// number of the call; passMode 9 writes no pixels.
int32_t recording_renderer(int32_t, float* params, const unsigned char* input, unsigned char* output, ImageDesc d,
                           optimParam o)
{
    Recorder& r = recorder();
    const int index = static_cast<int>(r.calls.size());
    r.calls.push_back({d.iMax, d.jMax, d.rowIn, d.rowOut, o.passMode, input == r.source, o.photo});
    if (index == r.failAt)
        return r.failWith;
    if (o.passMode != 1) {
        params[17] = kMeasuredBlack;
        params[18] = kMeasuredWhite;
    }
    if (o.passMode == 9)
        return 1;
    const size_t bytes = static_cast<size_t>(d.bpsOut / 8);
    for (int y = 0; y < d.jMax; ++y)
        std::memset(output + static_cast<size_t>(y) * static_cast<size_t>(d.rowOut) * bytes, 0x40 + index,
                    static_cast<size_t>(d.iMax) * 3 * bytes);
    return 1;
}

ImageDesc desc_of(int w, int h, int bitsIn = 32, int bitsOut = 8)
{
    ImageDesc d;
    init_image_desc(&d);
    d.iMax = w;
    d.jMax = h;
    d.bpsIn = bitsIn;
    d.bpsOut = bitsOut;
    d.rowIn = 3 * w;
    d.rowOut = 3 * w;
    return d;
}

optimParam options(int passMode, int threads = 2)
{
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    o.passMode = passMode;
    return o;
}

size_t source_bytes(const ImageDesc& d)
{
    const size_t pixels = static_cast<size_t>(d.iMax) * static_cast<size_t>(d.jMax);
    return d.bpsIn == 32 ? 4 * pixels : pixels * 3 * static_cast<size_t>(d.bpsIn / 8);
}

size_t output_bytes(const ImageDesc& d)
{
    return static_cast<size_t>(d.jMax) * static_cast<size_t>(d.rowOut) * static_cast<size_t>(d.bpsOut / 8);
}

struct EntryRun {
    int32_t result = 0;
    std::vector<uint8_t> output;
    tvkit::SettingsBlock settings{};
};

constexpr uint8_t kSentinel = 0xA7;

EntryRun run_recorded(ImageDesc d, optimParam o, tvkit::SettingsBlock settings = {}, uint8_t* kept = nullptr)
{
    std::vector<uint8_t> source(source_bytes(d), 0);
    recorder().calls.clear();
    recorder().source = source.data();
    EntryRun r;
    r.output.assign(output_bytes(d), kSentinel);
    r.result = tone_zuzuzeve_using(&recording_renderer, 0, settings.data(), nullptr, kept, source.data(),
                                   r.output.data(), d, o);
    r.settings = settings;
    return r;
}

bool untouched(const std::vector<uint8_t>& v, uint8_t fill = kSentinel)
{
    return std::all_of(v.begin(), v.end(), [fill](uint8_t b) { return b == fill; });
}

// ---- The two-pass scheme ----------------------------------------------------

struct PassCase {
    const char* name;
    int w, h, passMode;
    std::vector<RendererCall> expected;
    int32_t result;
    PhotoSize photo = {}; // the caller's options.photo
};

void PrintTo(const PassCase& c, std::ostream* os)
{
    *os << c.name;
}

class ZuzuzevePasses : public ::testing::TestWithParam<PassCase> {};

// The reduced size of the statistics run, the passMode of each call, which
// image each reads and the photo each is told it shows (the statistics copy
// the image it was reduced from, unless the caller named a photo); the
// statistics run alone leaves the output as it was and hands the levels
// back.
TEST_P(ZuzuzevePasses, RendererCallsFollowTheImageSize)
{
    const PassCase& c = GetParam();
    optimParam o = options(c.passMode);
    o.photo = c.photo;
    const EntryRun r = run_recorded(desc_of(c.w, c.h), o);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(recorder().calls, c.expected);
    if (c.result == 9) {
        EXPECT_TRUE(untouched(r.output)) << "a statistics run writes no pixels";
    } else {
        EXPECT_FALSE(untouched(r.output));
    }
    if (c.passMode != 1) {
        EXPECT_EQ(r.settings[17], kMeasuredBlack);
        EXPECT_EQ(r.settings[18], kMeasuredWhite);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZuzuzevePasses,
    ::testing::Values(
        PassCase{"long_side_2048_is_one_pass", 2048, 1536, 0, {{2048, 1536, 6144, 6144, 0, true, {}}}, 1},
        PassCase{"long_side_2049_measures_on_1024x767",
                 2049,
                 1536,
                 0,
                 {{1024, 767, 3072, 3072, 9, false, {2049, 1536}}, {2049, 1536, 6147, 6147, 1, true, {}}},
                 1},
        PassCase{"portrait_statistics_only_on_341x1024",
                 1000,
                 3000,
                 9,
                 {{341, 1024, 1023, 1023, 9, false, {1000, 3000}}},
                 9},
        PassCase{"small_statistics_only_on_the_source",
                 640,
                 480,
                 9,
                 {{640, 480, 1920, 1920, 9, true, {640, 480}}},
                 9},
        PassCase{"given_levels_skip_the_statistics_run",
                 3000,
                 1000,
                 1,
                 {{3000, 1000, 9000, 9000, 1, true, {}}},
                 1},
        // trunc(3 x 1024 / 4100) = 0: the copy keeps the two rows the
        // resampler needs.
        PassCase{"thin_strip_keeps_two_rows",
                 4100,
                 3,
                 0,
                 {{1024, 2, 3072, 3072, 9, false, {4100, 3}}, {4100, 3, 12300, 12300, 1, true, {}}},
                 1},
        PassCase{"a_named_photo_reaches_both_runs",
                 3000,
                 2000,
                 0,
                 {{1024, 682, 3072, 3072, 9, false, {6000, 4000}}, {3000, 2000, 9000, 9000, 1, true, {6000, 4000}}},
                 1,
                 {6000, 4000}}),
    [](const ::testing::TestParamInfo<PassCase>& i) { return std::string(i.param.name); });

// ---- Kept results -------------------------------------------------------------

// runMode 2 with 8-bit output keeps the render as the renderer left it
// (before the colour stage), exactly jMax x rowOut bytes; runMode 1 hands it
// back through the colour stage without rendering. A 16-bit output and a
// missing kept buffer keep and reuse nothing.
TEST(ZuzuzeveEntry, KeepsAndReusesTheEightBitRender)
{
    ImageDesc d = desc_of(40, 30);
    d.rowOut = 3 * 40 + 6; // a wider row is kept whole
    const size_t bytes = output_bytes(d);
    std::vector<uint8_t> kept(bytes + 8, 0x11);

    const EntryRun keep = run_recorded(d, options(0), tvkit::settings_block({{19, 2.0f}}), kept.data());
    ASSERT_EQ(keep.result, 1);
    for (int y = 0; y < d.jMax; ++y)
        for (int x = 0; x < 3 * d.iMax; ++x)
            ASSERT_EQ(kept[static_cast<size_t>(y * d.rowOut + x)], 0x40) << "the renderer's bytes, uncoloured";
    EXPECT_TRUE(std::all_of(kept.begin() + static_cast<std::ptrdiff_t>(bytes), kept.end(),
                            [](uint8_t b) { return b == 0x11; }));

    // Reuse: no render; the output is the kept image through the colour stage.
    const tvkit::SettingsBlock colours = tvkit::settings_block({{19, 1.0f}, {13, 4.0f}, {12, 3.0f}});
    const EntryRun reuse = run_recorded(d, options(0), colours, kept.data());
    EXPECT_EQ(reuse.result, 1);
    EXPECT_TRUE(recorder().calls.empty());
    std::vector<uint8_t> expected(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(bytes));
    ASSERT_GT(final_color_pass(2, 0, 4, colours.data(), nullptr, expected.data(), d), 0);
    EXPECT_EQ(reuse.output, expected);

    // 16-bit output: nothing kept, and runMode 1 renders.
    std::vector<uint8_t> kept16(2 * bytes, 0x11);
    const ImageDesc d16 = desc_of(40, 30, 32, 16);
    EXPECT_EQ(run_recorded(d16, options(0), tvkit::settings_block({{19, 2.0f}}), kept16.data()).result, 1);
    EXPECT_TRUE(untouched(kept16, 0x11));
    run_recorded(d16, options(0), tvkit::settings_block({{19, 1.0f}}), kept16.data());
    EXPECT_EQ(recorder().calls.size(), 1u);

    // No kept buffer: runMode 1 renders as usual.
    EXPECT_EQ(run_recorded(d, options(0), tvkit::settings_block({{19, 1.0f}})).result, 1);
    EXPECT_EQ(recorder().calls.size(), 1u);
}

// ---- Failures -------------------------------------------------------------------

struct FailureCase {
    const char* name;
    int w, h;
    int failAt;
    int32_t code;
    size_t calls;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class ZuzuzeveFailures : public ::testing::TestWithParam<FailureCase> {};

// A renderer failure is the entry's result, before the colour stage, with
// the output as the renderer left it (untouched).
TEST_P(ZuzuzeveFailures, RendererCodesArePassedOn)
{
    const FailureCase& c = GetParam();
    recorder().failAt = c.failAt;
    recorder().failWith = c.code;
    const EntryRun r = run_recorded(desc_of(c.w, c.h), options(0));
    recorder().failAt = -1;
    EXPECT_EQ(r.result, c.code);
    EXPECT_EQ(recorder().calls.size(), c.calls);
    EXPECT_TRUE(untouched(r.output));
}

INSTANTIATE_TEST_SUITE_P(Table, ZuzuzeveFailures,
                         ::testing::Values(FailureCase{"out_of_memory_in_one_pass", 64, 48, 0, -4, 1},
                                           FailureCase{"engine_error_in_one_pass", 64, 48, 0, -1, 1},
                                           FailureCase{"statistics_run_fails", 2100, 40, 0, -2, 1},
                                           FailureCase{"full_run_fails_after_statistics", 2100, 40, 1, -4, 2}),
                         [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

TEST(ZuzuzeveEntry, RefusesBadArgumentsWithoutWriting)
{
    tvkit::SettingsBlock s{};
    std::vector<uint8_t> source(4 * 20 * 10, 0), out(3 * 20 * 10, kSentinel);
    const optimParam o = options(0);
    EXPECT_EQ(tone_zuzuzeve(0, nullptr, nullptr, nullptr, source.data(), out.data(), desc_of(20, 10), o), -1);
    EXPECT_EQ(tone_zuzuzeve(0, s.data(), nullptr, nullptr, nullptr, out.data(), desc_of(20, 10), o), -1);
    ImageDesc shortRows = desc_of(20, 10);
    shortRows.rowOut = 59;
    EXPECT_EQ(tone_zuzuzeve(0, s.data(), nullptr, nullptr, source.data(), out.data(), shortRows, o), -1);
    EXPECT_EQ(tone_zuzuzeve(0, s.data(), nullptr, nullptr, source.data(), out.data(), desc_of(20, 10, 12), o), -2);
    EXPECT_EQ(tone_zuzuzeve(0, s.data(), nullptr, nullptr, source.data(), out.data(), desc_of(20, 10, 32, 32), o), -2);
    EXPECT_TRUE(untouched(out));
    EXPECT_EQ(s, tvkit::SettingsBlock{});
}

// ---- With the real renderer --------------------------------------------------

struct RealCase {
    const char* name;
    int w, h, bitsIn;
};

void PrintTo(const RealCase& c, std::ostream* os)
{
    *os << c.name;
}

class ZuzuzeveReal : public ::testing::TestWithParam<RealCase> {};

// The entry is the renderer's image through the colour stage: for a large
// image, rendered with the levels the renderer measured on the reduced copy
// that imageio's resampler makes of the source (RgbePlanarRows, 8 or 16 bits).
TEST_P(ZuzuzeveReal, EqualsTheRendererAndColourStageByHand)
{
    const RealCase& c = GetParam();
    const tvkit::Scene scene = tvkit::make_scene(c.w, c.h);
    std::vector<uint8_t> source;
    if (c.bitsIn == 32) {
        source = tvkit::encode_rgbe_planar(scene.rgb.data(), c.w, c.h);
    } else {
        tvkit::RenderOptions ro;
        ro.bits = c.bitsIn;
        ro.exposure = 0.25f;
        source = tvkit::render_photo(scene, ro).bytes;
    }
    const ImageDesc d = desc_of(c.w, c.h, c.bitsIn, 8);
    tvkit::SettingsBlock settings{};
    MethodParams defaults;
    default_method_params(4, &defaults);
    std::memcpy(settings.data(), defaults.slot, sizeof defaults.slot);
    settings[13] = 3.0f; // a saturation for the colour stage to show

    tvkit::SettingsBlock entrySettings = settings;
    std::vector<uint8_t> entry(output_bytes(d), 0);
    ASSERT_EQ(tone_zuzuzeve(0, entrySettings.data(), nullptr, nullptr, source.data(), entry.data(), d, options(0)), 1);

    tvkit::SettingsBlock handSettings = settings;
    std::vector<uint8_t> hand(output_bytes(d), 0);
    optimParam full = options(0);
    if (std::max(c.w, c.h) > 2048) {
        int32_t rw = 0, rh = 0;
        zuzuzeve_statistics_size(c.w, c.h, &rw, &rh);
        ImageDesc reduced = desc_of(rw, rh, c.bitsIn, 8);
        std::vector<uint8_t> copy(source_bytes(reduced), 0);
        ASSERT_GT(resample_area(c.w, c.h, 3 * c.w, rw, rh, 3 * rw, 3, c.bitsIn, source.data(), copy.data()), 0);
        ASSERT_EQ(cpp_tm_zuzuzeve(0, handSettings.data(), copy.data(), hand.data(), reduced, options(9)), 1);
        full.passMode = 1;
    }
    ASSERT_EQ(cpp_tm_zuzuzeve(0, handSettings.data(), source.data(), hand.data(), d, full), 1);
    ASSERT_GT(final_color_pass(2, 0, 4, handSettings.data(), nullptr, hand.data(), d), 0);
    EXPECT_EQ(entry, hand);
    EXPECT_EQ(entrySettings, handSettings);
    EXPECT_GT(entrySettings[18], entrySettings[17]);
}

INSTANTIATE_TEST_SUITE_P(Table, ZuzuzeveReal,
                         ::testing::Values(RealCase{"one_pass_rgbe", 160, 120, 32},
                                           RealCase{"two_passes_rgbe", 2100, 40, 32},
                                           RealCase{"two_passes_8_bit", 40, 2100, 8},
                                           RealCase{"two_passes_16_bit", 2100, 40, 16}),
                         [](const ::testing::TestParamInfo<RealCase>& i) { return std::string(i.param.name); });

// ---- The bilateral grid held as a whole ---------------------------------------

// The kit's scene as RgbePlanarRows with the widest log luminance range an
// image can have: one black pixel (exponent byte 0) and one of the brightest
// codes, log10 -38.5 and 38.2.
std::vector<uint8_t> widest_range_scene(int w, int h)
{
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    std::vector<uint8_t> rgbe = tvkit::encode_rgbe_planar(scene.rgb.data(), w, h);
    for (int plane = 0; plane < 3; ++plane) {
        rgbe[static_cast<size_t>(plane * w)] = 0;
        rgbe[static_cast<size_t>(plane * w + 1)] = 255;
    }
    rgbe[static_cast<size_t>(3 * w)] = 0;
    rgbe[static_cast<size_t>(3 * w + 1)] = 255;
    return rgbe;
}

// The Step 2 preview of a settings block, as the window renders it (the
// ToneMap front keeping its renderer); nullopt when it gives no image.
std::optional<ByteVector> step2_preview(const MethodParams& settings, std::span<const uint8_t> hdr, int w, int h)
{
    ToneMap t;
    t.setImageDimsFrom(tvkit::rgb_dims(w, h));
    t.setTMParam4(settings);
    ToneMapPreviewKeep keep;
    return t.zuzuzeveTonemapped(false, hdr, &keep);
}

// What the address and thread sanitizers add (shadow memory, quarantined
// blocks) is not the program's, and they render several times slower: their
// builds render the corners at a quarter of the size and do not measure.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif

struct GridCornerCase {
    const char* name;
    std::vector<std::pair<const char*, bool>> settings; // a setting at the top (true) or bottom of its hold
    bool pano;
};

void PrintTo(const GridCornerCase& c, std::ostream* os)
{
    *os << c.name;
}

class ZuzuzeveGridCorners : public ::testing::TestWithParam<GridCornerCase> {};

// Lighting and Microcontrast set the bilateral grid's cells, and each was
// held alone where its own grid stayed small; together at the top of their
// holds they took 1.1 GB and 38 s for a 1824 x 1216 preview of the kit's
// scene, and gave no image (-4) on one with a black pixel. Every corner of
// the holds now renders the preview within 400 MB, on the widest log range.
// Each render runs in a child of its own, stopped after 20 s.
TEST_P(ZuzuzeveGridCorners, RenderAPreviewWithin400MB)
{
    const GridCornerCase& c = GetParam();
    const int w = kMeasured ? 1824 : 456, h = kMeasured ? 1216 : 304;
    MethodParams settings;
    default_method_params(4, &settings);
    for (const auto& [name, top] : c.settings) {
        const Setting* s = find_setting(Method::DazaZuzuzeve, name);
        ASSERT_NE(s, nullptr) << name;
        settings.slot[s->slot] = top ? s->render_max : s->render_min;
    }
    settings.slot[setting_slot(Method::DazaZuzuzeve, "IsPano360")] = c.pano ? 1.0f : 0.0f;
    ASSERT_EQ(check_render_settings(4, &settings), 1);
    const std::vector<uint8_t> hdr = widest_range_scene(w, h);
    const tvkit::ChildRun r = tvkit::run_in_child(
        [&] {
            const std::optional<ByteVector> image = step2_preview(settings, hdr, w, h);
            return image && image->size() == static_cast<size_t>(3 * w * h) ? 1 : 0;
        },
        20);
    EXPECT_EQ(r.code, 1) << "an image in time";
    if (kMeasured) {
        EXPECT_GE(r.addedMb, 0.0);
        EXPECT_LT(r.addedMb, 400.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZuzuzeveGridCorners,
    ::testing::Values(GridCornerCase{"finest_grid", {{"Lighting", true}, {"Microcontrast", true}}, false},
                      GridCornerCase{"finest_grid_panorama", {{"Lighting", true}, {"Microcontrast", true}}, true},
                      GridCornerCase{"finest_range_widest_space", {{"Lighting", true}, {"Microcontrast", false}}, true},
                      GridCornerCase{"finest_space_widest_range", {{"Lighting", false}, {"Microcontrast", true}}, true}),
    [](const ::testing::TestParamInfo<GridCornerCase>& i) { return std::string(i.param.name); });

// The holds of Lighting and Microcontrast end where the renderer's sigmas
// reach zero: at the top of each hold the renderer makes an image, and the
// next float up it refuses (a sigma not above zero).
TEST(ZuzuzeveGrid, HoldsEndWhereTheCellsReachZero)
{
    const int w = 48, h = 32;
    const std::vector<uint8_t> hdr = widest_range_scene(w, h);
    for (const char* name : {"Lighting", "Microcontrast"}) {
        const Setting* s = find_setting(Method::DazaZuzuzeve, name);
        ASSERT_NE(s, nullptr) << name;
        for (const float v : {s->render_max, std::nextafter(s->render_max, 1000.0f)}) {
            MethodParams settings;
            default_method_params(4, &settings);
            settings.slot[s->slot] = v;
            std::vector<uint8_t> out(static_cast<size_t>(3 * w * h), 0);
            EXPECT_EQ(cpp_tm_zuzuzeve(0, settings.slot, hdr.data(), out.data(), desc_of(w, h), options(0)),
                      v == s->render_max ? 1 : -1)
                << name << " " << v;
        }
    }
}

// The grid of every factory preset fits whatever the image, so holding the
// grid changes none of their renders: the Step 2 previews of the five Daza
// Zuzuzeve presets, on the widest log range and as panoramas too, keep their
// bytes. An intended change of the image updates these hashes in a commit of
// its own.
TEST(ZuzuzeveGrid, FactoryPresetsKeepTheirBytes)
{
    struct Pinned {
        const char* file; // nullptr: the method's defaults ("Realistic")
        uint64_t hash, panoramaHash;
    };
    const Pinned pinned[] = {
        {nullptr, 0x78e8a3090b93f561ull, 0xcf73dcc94f6aa3d3ull},
        {"Realistic2", 0xc69c9866dfd4ed68ull, 0xd5f535b28f57906full},
        {"Architecture3", 0x4a868f23133cd9c6ull, 0xe8420c21962c3704ull},
        {"Vibrant2", 0x4b450b11fbe064edull, 0x728fd0bcfc0e7fc2ull},
        {"RealisticBW", 0x61c12b02e134a2fdull, 0xeb02c1730dc13b49ull},
    };
    const int w = 240, h = 160;
    const std::vector<uint8_t> hdr = widest_range_scene(w, h);
    for (const Pinned& p : pinned) {
        MethodParams settings;
        default_method_params(4, &settings);
        if (p.file != nullptr) {
            const std::filesystem::path path = tvkit::resources_dir() / "presets" / (std::string(p.file) + ".xmp");
            ASSERT_GT(read_settings_file(path.string().c_str(), 4, &settings), 0) << path;
        }
        for (bool pano : {false, true}) {
            settings.slot[setting_slot(Method::DazaZuzuzeve, "IsPano360")] = pano ? 1.0f : 0.0f;
            const std::optional<ByteVector> image = step2_preview(settings, hdr, w, h);
            ASSERT_TRUE(image.has_value()) << (p.file ? p.file : "Realistic");
            const uint64_t hash = tvkit::fnv1a(image->data(), image->size());
            EXPECT_EQ(hash, pano ? p.panoramaHash : p.hash)
                << (p.file ? p.file : "Realistic") << (pano ? " panorama" : "") << ": 0x" << std::hex << hash;
        }
    }
}

// ---- Routines nothing in the application calls -----------------------------

TEST(ZuzuzeveModule, UnusedRoutinesKeepTheirArithmetic)
{
    EXPECT_EQ(scaled_power_int(50, 1.0), 100000);
    EXPECT_EQ(scaled_power_int(7, 0.5), 52915);     // 52915.03
    EXPECT_EQ(scaled_power_float(1.0f, 0.5), 32);   // 31.62: fraction above 0.5 rounds up
    EXPECT_EQ(scaled_power_float(2.5f, 1.0), 25);
    EXPECT_EQ(scaled_power_int(100000, 10.0), 2147483647); // held inside the int range

    std::vector<int32_t> record(36, 7);
    clear_record_words(record.data());
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(record[static_cast<size_t>(i)], (i <= 8 || i >= 31) ? 0 : 7) << i;

    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF};
    std::fwrite(bytes, 1, sizeof bytes, f);
    std::rewind(f);
    EXPECT_EQ(read_be64(f), 0x0102030405060708);
    EXPECT_EQ(read_be64(f), -1) << "one byte left";
    std::fclose(f);
}

} // namespace
