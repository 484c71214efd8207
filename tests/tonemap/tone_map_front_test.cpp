#include "tonemap/method_engines.h"
#include "tonemap/tonemap.h"

#include "fake_engines.h"
#include "kit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

using namespace method_words;


ByteVector hdr_of(int w, int h)
{
    const tvkit::Scene scene = tvkit::make_scene(w, h);
    return tvkit::encode_rgbe_planar(scene.rgb.data(), w, h);
}

MethodParams defaults(int method)
{
    MethodParams p;
    default_method_params(method, &p);
    return p;
}

std::optional<ByteVector> render(ToneMap& t, int method, bool fullSize, const ByteVector& source,
                                 ByteVector* work = nullptr, bool reuse = false)
{
    switch (method) {
    case 1: return t.enhancerToneMap(fullSize, source);
    case 2: return t.compressorToneMap(fullSize, source);
    case 3: return t.optimizerToneMap(fullSize, reuse, source, work);
    default: return t.zuzuzeveTonemapped(fullSize, source);
    }
}

// ---- Result sizes ----------------------------------------------------------------

struct LengthCase {
    const char* name;
    int method;
    int bitsOut;
    int extraSamples; // row length beyond width x spp
    size_t bytes;     // of a 20 x 12 image
};

void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrontLengths : public ::testing::TestWithParam<LengthCase> {};

// height x rowLen x bits/8, the Daza Zuzuzeve ignoring the row length, at
// preview and full size (where the Details Enhancer's and the Contrast
// Optimizer's work blocks, shortened, are the result); an engine result of
// 0 or below gives no image.
TEST_P(FrontLengths, ResultHoldsWholeRows)
{
    const LengthCase& c = GetParam();
    const ByteVector source(4 * 20 * 12, 0x40);
    for (const bool fullSize : {false, true})
        for (int32_t engineResult : {1, 0, -4}) {
            SCOPED_TRACE(fullSize ? "full size" : "preview");
            ToneMap t(fake::engines());
            t.setImageDimsFrom(tvkit::rgb_dims(20, 12, c.bitsOut, 60 + c.extraSamples));
            fake::reset(engineResult);
            const auto out = render(t, c.method, fullSize, source);
            ASSERT_EQ(fake::log().calls.size(), 1u);
            EXPECT_EQ(t.lastResult(), engineResult); // -4: the engine ran out of memory
            if (engineResult <= 0) {
                EXPECT_FALSE(out.has_value()) << engineResult;
                continue;
            }
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(out->size(), c.bytes);
            const ImageDesc& d = fake::log().calls[0].desc;
            EXPECT_EQ(static_cast<size_t>(d.jMax) * static_cast<size_t>(d.rowOut) * static_cast<size_t>(d.bpsOut / 8),
                      c.bytes);
        }
}

INSTANTIATE_TEST_SUITE_P(Table, FrontLengths,
                         ::testing::Values(LengthCase{"enhancer_packed", 1, 8, 0, 12 * 60},
                                           LengthCase{"enhancer_wide_rows", 1, 16, 9, 12 * 69 * 2},
                                           LengthCase{"compressor_wide_rows", 2, 8, 9, 12 * 69},
                                           LengthCase{"optimizer_wide_rows", 3, 16, 9, 12 * 69 * 2},
                                           LengthCase{"optimizer_packed", 3, 16, 0, 12 * 60 * 2},
                                           LengthCase{"zuzuzeve_ignores_the_row_length", 4, 16, 9, 12 * 60 * 2}),
                         [](const ::testing::TestParamInfo<LengthCase>& i) { return std::string(i.param.name); });

// A missing source, a source shorter than the geometry, or no geometry:
// no engine call, no image.
TEST(ToneMapFront, RefusesMissingOrShortSources)
{
    for (int method = 1; method <= 4; ++method) {
        ToneMap t(fake::engines());
        fake::reset();
        EXPECT_FALSE(render(t, method, false, ByteVector(4 * 20 * 12, 0)).has_value()) << "no size set";
        t.setImageDimsFrom(tvkit::rgb_dims(20, 12, 8));
        EXPECT_FALSE(render(t, method, false, ByteVector()).has_value());
        EXPECT_FALSE(render(t, method, false, ByteVector(4 * 20 * 12 - 1, 0)).has_value());
        EXPECT_EQ(t.lastResult(), -1);
        EXPECT_TRUE(fake::log().calls.empty()) << method;
    }
}

// Settings the method cannot render (not a number, or beyond the range its
// engine renders) are refused before the engine is called.
struct RefusedCase {
    const char* name;
    int method;
    int slot;
    float value;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrontRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(FrontRefuses, WithoutCallingTheEngine)
{
    const RefusedCase& c = GetParam();
    ToneMap t(fake::engines());
    t.setImageDimsFrom(tvkit::rgb_dims(20, 12, 8));
    MethodParams p = defaults(c.method);
    p.slot[c.slot] = c.value;
    switch (c.method) {
    case 1: t.setTMParam1(p); break;
    case 2: t.setTMParam2(p); break;
    case 3: t.setTMParam3(p); break;
    default: t.setTMParam4(p); break;
    }
    fake::reset();
    EXPECT_FALSE(render(t, c.method, true, ByteVector(4 * 20 * 12, 0x40)).has_value());
    EXPECT_EQ(t.lastResult(), kSettingsNotRenderable);
    EXPECT_TRUE(fake::log().calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrontRefuses,
    ::testing::Values(RefusedCase{"enhancer_white_clip_nan", 1, 3, std::numeric_limits<float>::quiet_NaN()},
                      RefusedCase{"enhancer_smoothing_60", 1, 17, 60.0f},
                      RefusedCase{"enhancer_run_word_infinite", 1, 19, std::numeric_limits<float>::infinity()},
                      RefusedCase{"compressor_contrast_1e20", 2, 2, 1e20f},
                      // A preset's black clip of 25 in the file's power form.
                      RefusedCase{"optimizer_black_clip_25", 3, 4, 165.7f},
                      RefusedCase{"zuzuzeve_brightness_nan", 4, 8, std::numeric_limits<float>::quiet_NaN()},
                      // Inside what a preset file carries, beyond what the engine renders.
                      RefusedCase{"enhancer_shadows_clipping_300", 1, 11, 300.0f},
                      RefusedCase{"compressor_compression_75", 2, 1, 75.0f},
                      RefusedCase{"compressor_contrast_10_5", 2, 2, 10.5f},
                      RefusedCase{"zuzuzeve_strength_1000", 4, 0, 1000.0f},
                      RefusedCase{"zuzuzeve_lighting_30", 4, 1, 30.0f},
                      RefusedCase{"zuzuzeve_microcontrast_25", 4, 5, 25.0f},
                      // A word no key writes, which a stored block may carry:
                      // 3e38 made a near-white image.
                      RefusedCase{"zuzuzeve_colour_brightness_3e38", 4, 7, 3e38f}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// ---- Settings, threads, descriptors ---------------------------------------------------

TEST(ToneMapFront, EachMethodGetsItsOwnSettingsCopy)
{
    const ByteVector source(4 * 20 * 12, 0x40);
    ToneMap t(fake::engines());
    t.setImageDimsFrom(tvkit::rgb_dims(20, 12, 8));
    EXPECT_GE(t.threadCount(), 1);
    EXPECT_LE(t.threadCount(), 32);

    // Never set: the Daza Zuzuzeve on 60 zero words, also after the defaults.
    fake::reset();
    ASSERT_TRUE(t.zuzuzeveTonemapped(true, source));
    t.setParamToDefault();
    ASSERT_TRUE(t.zuzuzeveTonemapped(true, source));
    ASSERT_TRUE(t.compressorToneMap(false, source));
    ASSERT_TRUE(t.enhancerToneMap(false, source));
    ASSERT_TRUE(t.optimizerToneMap(false, false, source, nullptr));
    const auto& calls = fake::log().calls;
    ASSERT_EQ(calls.size(), 5u);
    const MethodParams zeros{};
    EXPECT_EQ(std::memcmp(&calls[0].settings, &zeros, sizeof zeros), 0);
    EXPECT_EQ(std::memcmp(&calls[1].settings, &zeros, sizeof zeros), 0);
    EXPECT_EQ(std::memcmp(&calls[2].settings, &zeros, sizeof zeros), 0);
    const MethodParams d1 = defaults(1), d3 = defaults(3);
    EXPECT_EQ(std::memcmp(&calls[3].settings, &d1, sizeof d1), 0);
    EXPECT_EQ(std::memcmp(&calls[4].settings, &d3, sizeof d3), 0);
    for (const fake::Seen& s : calls) {
        EXPECT_EQ(s.options.nbProc, t.threadCount());
        EXPECT_FALSE(s.progress) << "no progress from the Daza Zuzuzeve, nor without the full-size flag";
    }
    // The engines' descriptors: the Tone Compressor leaves bpsIn and rowIn
    // at their defaults; the Daza Zuzuzeve sees passMode 0.
    EXPECT_EQ(calls[2].desc.bpsIn, 8);
    EXPECT_EQ(calls[2].desc.rowIn, 0);
    EXPECT_EQ(calls[0].desc.bpsIn, 32);
    EXPECT_EQ(calls[0].options.passMode, 0);

    // The caller's settings are copied, never written: a render changes
    // nothing the next render sees.
    MethodParams p = defaults(3);
    p.slot[kWhiteLevelWord] = 0.0f;
    t.setTMParam3(p);
    fake::reset();
    ASSERT_TRUE(t.optimizerToneMap(false, false, source, nullptr));
    ASSERT_TRUE(t.optimizerToneMap(false, false, source, nullptr));
    EXPECT_EQ(fake::log().calls[1].settings.slot[kWhiteLevelWord], 0.0f);
}

struct PassCase {
    const char* name;
    bool fullSize;
    int w, h;
    int passMode;
};

void PrintTo(const PassCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrontEnhancerPasses : public ::testing::TestWithParam<PassCase> {};

// The two-pass mode is asked for only at full size with a long side above
// 2000; progress only at full size.
TEST_P(FrontEnhancerPasses, PassModeFollowsTheLongSide)
{
    const PassCase& c = GetParam();
    ToneMap t(fake::engines());
    t.setImageDimsFrom(tvkit::rgb_dims(c.w, c.h, 16));
    fake::reset();
    ASSERT_TRUE(t.enhancerToneMap(c.fullSize, ByteVector(4 * static_cast<size_t>(c.w * c.h), 0x40)));
    EXPECT_EQ(fake::log().calls[0].options.passMode, c.passMode);
    EXPECT_EQ(fake::log().calls[0].progress, c.fullSize);
}

INSTANTIATE_TEST_SUITE_P(Table, FrontEnhancerPasses,
                         ::testing::Values(PassCase{"full_size_2001_wide", true, 2001, 12, 1},
                                           PassCase{"full_size_2001_high", true, 12, 2001, 1},
                                           PassCase{"full_size_2000", true, 2000, 12, 0},
                                           PassCase{"preview_3000", false, 3000, 12, 0}),
                         [](const ::testing::TestParamInfo<PassCase>& i) { return std::string(i.param.name); });

// ---- The Contrast Optimizer's kept work data ---------------------------------------------

struct OptimizerFixture : ::testing::Test {
    static constexpr int w = 20, h = 12;
    ByteVector source = ByteVector(4 * w * h, 0x40);
    ByteVector work = ByteVector(4 * pyramid_buffer_size(w, h), 0);

    ToneMap front()
    {
        ToneMap t(fake::engines());
        t.setImageDimsFrom(tvkit::rgb_dims(w, h, 8));
        MethodParams p = defaults(3);
        p.slot[kWhiteLevelWord] = 7.0f; // what the caller's block holds
        t.setTMParam3(p);
        return t;
    }
    const fake::Seen& call() const { return fake::log().calls.back(); }
};

// Building: runMode 2 with the work data; the front hands back the work data
// and the range the engine measured. Reusing it (same source and size):
// only the colour stage, with the caller's range in word 18, both kept as
// they were.
TEST_F(OptimizerFixture, BuildThenReuse)
{
    ToneMap build = front();
    fake::reset();
    ASSERT_TRUE(build.optimizerToneMap(false, false, source, &work));
    EXPECT_EQ(call().settings.slot[kRunModeWord], kRunKeep);
    EXPECT_EQ(call().reuse, 0);
    EXPECT_EQ(call().work, work.data());
    EXPECT_EQ(build.tm3WorkPreview(), work);
    EXPECT_EQ(build.getTm3DR(), fake::kMeasuredRange);

    ToneMap reuse = front();
    reuse.setTm3DR(3.25f);
    ASSERT_TRUE(reuse.optimizerToneMap(false, true, source, &work));
    EXPECT_EQ(call().reuse, 1);
    EXPECT_EQ(call().settings.slot[kRunModeWord], 0.0f);
    EXPECT_EQ(call().settings.slot[kWhiteLevelWord], 3.25f);
    EXPECT_EQ(reuse.getTm3DR(), 3.25f);
    EXPECT_TRUE(reuse.tm3WorkPreview().empty());

    // No kept range: word 18 as the caller's settings hold it.
    ToneMap noRange = front();
    ASSERT_TRUE(noRange.optimizerToneMap(false, true, source, &work));
    EXPECT_EQ(call().reuse, 1);
    EXPECT_EQ(call().settings.slot[kWhiteLevelWord], 7.0f);
}

// Work data built from another source of the same size, from the same bytes
// taken as another size, or by a build that failed, is not reused: the render builds anew and hands back the new data
// and range.
TEST_F(OptimizerFixture, WorkDataOfAnotherSourceIsRebuilt)
{
    ToneMap build = front();
    fake::reset();
    ASSERT_TRUE(build.optimizerToneMap(false, false, source, &work));

    ByteVector other = source;
    other[100] ^= 1;
    ToneMap reuse = front();
    reuse.setTm3DR(3.25f);
    ASSERT_TRUE(reuse.optimizerToneMap(false, true, other, &work));
    EXPECT_EQ(call().reuse, 0);
    EXPECT_EQ(call().settings.slot[kRunModeWord], kRunKeep);
    EXPECT_EQ(reuse.getTm3DR(), fake::kMeasuredRange);
    EXPECT_EQ(reuse.tm3WorkPreview(), work);

    // The same bytes as a 12 x 20 image: work data of the same length, but
    // its luminance is laid out for the other size.
    ToneMap turned(fake::engines());
    turned.setImageDimsFrom(tvkit::rgb_dims(h, w, 8));
    ASSERT_EQ(4 * pyramid_buffer_size(h, w), work.size());
    ASSERT_TRUE(turned.optimizerToneMap(false, false, source, &work));
    ToneMap unturned = front();
    ASSERT_TRUE(unturned.optimizerToneMap(false, true, source, &work));
    EXPECT_EQ(call().reuse, 0) << "work data of the 12 x 20 image";

    fake::reset(-4);
    ToneMap failed = front();
    EXPECT_FALSE(failed.optimizerToneMap(false, false, source, &work));
    fake::reset();
    ToneMap after = front();
    ASSERT_TRUE(after.optimizerToneMap(false, true, source, &work));
    EXPECT_EQ(call().reuse, 0) << "the failed build's data is not reused";
}

// Work data of another length: a plain render; the kept preview data stays.
TEST_F(OptimizerFixture, WorkDataOfTheWrongLengthIsNotUsed)
{
    ByteVector wrong(work.size() - 4, 0);
    ToneMap t = front();
    t.setTm3WorkPreview(ByteVector{1, 2, 3});
    fake::reset();
    ASSERT_TRUE(t.optimizerToneMap(false, false, source, &wrong));
    EXPECT_EQ(call().work, nullptr);
    EXPECT_EQ(call().settings.slot[kRunModeWord], 0.0f);
    EXPECT_EQ(t.tm3WorkPreview(), (ByteVector{1, 2, 3}));
    EXPECT_EQ(t.getTm3DR(), fake::kMeasuredRange);
}

// At full size: progress, no work data, and no work area lent behind the
// image: the block the engine is given is the result, and its scratch is
// its own, touched only where a run uses it.
TEST_F(OptimizerFixture, FullSizeLendsNoWorkArea)
{
    ToneMap t = front();
    fake::reset();
    ASSERT_TRUE(t.optimizerToneMap(true, false, source, &work));
    EXPECT_TRUE(call().progress);
    EXPECT_EQ(call().work, nullptr);
    EXPECT_EQ(call().workBytes, 0u);
}

// ---- Real renders -----------------------------------------------------------------

// A preview that builds, then one that reuses the work data with only the
// saturation changed, gives the very image of a plain render with that
// saturation.
TEST(ToneMapFrontReal, OptimizerReuseEqualsAPlainRender)
{
    const int w = 120, h = 80;
    const ByteVector source = hdr_of(w, h);
    ByteVector work(4 * pyramid_buffer_size(w, h), 0);
    MethodParams p = defaults(3);

    ToneMap build;
    build.setTMParam3(p);
    build.setImageDimsFrom(tvkit::rgb_dims(w, h, 8));
    const auto first = build.optimizerToneMap(false, false, source, &work);
    ASSERT_TRUE(first);
    const ByteVector kept = build.tm3WorkPreview();
    const float range = build.getTm3DR();
    EXPECT_GT(range, 0.0f);

    p.slot[13] = 6.0f;
    ToneMap reuse;
    reuse.setTMParam3(p);
    reuse.setImageDimsFrom(tvkit::rgb_dims(w, h, 8));
    reuse.setTm3DR(range);
    ByteVector keptCopy = kept;
    const auto reused = reuse.optimizerToneMap(false, true, source, &keptCopy);

    ToneMap plain;
    plain.setTMParam3(p);
    plain.setImageDimsFrom(tvkit::rgb_dims(w, h, 8));
    const auto fresh = plain.optimizerToneMap(false, false, source, nullptr);
    ASSERT_TRUE(reused);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*reused, *fresh);
    EXPECT_NE(*reused, *first);
}

// ---- The preview keep ----------------------------------------------------------------

struct KeepCase {
    const char* name;
    int method;
    std::vector<std::pair<int, float>> moves; // settings words moved one after another
};

void PrintTo(const KeepCase& c, std::ostream* os)
{
    *os << c.name;
}

class ToneMapFrontKeep : public ::testing::TestWithParam<KeepCase> {};

std::optional<ByteVector> preview(int method, const MethodParams& p, const ByteVector& source, int w, int h,
                                  ToneMapPreviewKeep* keep, PhotoSize photo = {})
{
    ToneMap t;
    t.setPhotoSize(photo);
    switch (method) {
    case 1: t.setTMParam1(p); break;
    case 2: t.setTMParam2(p); break;
    case 3: t.setTMParam3(p); break;
    default: t.setTMParam4(p); break;
    }
    t.setImageDimsFrom(tvkit::rgb_dims(w, h, 8));
    switch (method) {
    case 1: return t.enhancerToneMap(false, source, keep);
    case 2: return t.compressorToneMap(false, source, keep);
    case 3: return t.optimizerToneMap(false, false, source, nullptr, keep);
    default: return t.zuzuzeveTonemapped(false, source, keep);
    }
}

// A preview that keeps its stages between renders gives, after every move of
// a slider (one that feeds the expensive stages or only the last ones), the
// bytes of a render from nothing; a keep made from another image of the
// same size, or told another photo (the Details Enhancer's wrap and the Daza
// Zuzuzeve's grid follow the photo), is rebuilt, not used.
TEST_P(ToneMapFrontKeep, EveryRenderEqualsARenderFromNothing)
{
    const KeepCase& c = GetParam();
    const int w = 120, h = 80;
    const ByteVector source = hdr_of(w, h);
    ByteVector other = source;
    for (size_t i = 0; i < other.size() / 4; ++i)
        other[i] = static_cast<uint8_t>(other[i] / 2); // the red plane of the first rows darker
    ToneMapPreviewKeep keep;
    MethodParams p = defaults(c.method);
    int step = 0;
    PhotoSize photo;
    auto check = [&](const ByteVector& image) {
        const auto kept = preview(c.method, p, image, w, h, &keep, photo);
        const auto fresh = preview(c.method, p, image, w, h, nullptr, photo);
        ASSERT_TRUE(kept);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(*kept, *fresh) << "step " << step;
        ++step;
    };
    check(source);
    for (const auto& [word, value] : c.moves) {
        p.slot[word] = value;
        check(source);
        check(source); // nothing moved
    }
    check(other);
    check(source);
    photo = {160, 80}; // twice as wide as high: the pole
    check(source);
    photo = {800, 600};
    check(source);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ToneMapFrontKeep,
    ::testing::Values(
        // Strength, saturation, brightness and shadows smoothing reuse the
        // solution; tone compression, detail contrast and the white clip
        // solve anew.
        KeepCase{"DetailsEnhancer", 1, {{1, 40.0f}, {2, 4.0f}, {8, -3.0f}, {10, 20.0f}, {0, 5.0f}, {6, 4.0f},
                                         {3, 1.5f}, {1, 90.0f}, {22, 6.0f}, {15, 1.0f}}},
        KeepCase{"ToneCompressor", 2, {{1, 5.0f}, {0, 3.0f}, {13, 4.0f}}},
        // The output block only (the work data is the caller's).
        KeepCase{"ContrastOptimizer", 3, {{0, 60.0f}, {8, 2.0f}, {1, 3.0f}}},
        // Strength and boost redo the tone curves, lighting and
        // microcontrast the base layer as well; saturation and brightness
        // only the colour stage.
        // Lighting 25 and Microcontrast 21 at last: a grid held to the
        // photo's budget.
        KeepCase{"DazaZuzuzeve", 4, {{0, 70.0f}, {2, 5.0f}, {1, 4.0f}, {5, -3.0f}, {13, 5.0f}, {8, 2.0f},
                                     {3, 1.2f}, {2, 0.0f}, {15, 1.0f}, {1, 25.0f}, {5, 21.0f}}}),
    [](const ::testing::TestParamInfo<KeepCase>& i) { return std::string(i.param.name); });

// runMode (word 19) is the front's to set: a block read back from the
// user's settings with 1 (reuse) or 2 (keep) in it renders as the same block
// without, plainly, at full size and from kept stages alike. A stored 1 made
// the plain Details Enhancer render "reuse" a solution it never computed,
// and the preview from kept stages differed from it.
TEST(ToneMapFrontReal, AStoredRunModeNeverSteersARender)
{
    const int w = 60, h = 40;
    const ByteVector source = hdr_of(w, h);
    for (const int method : {1, 2, 3, 4}) {
        const MethodParams clean = defaults(method);
        const auto expected = preview(method, clean, source, w, h, nullptr);
        ASSERT_TRUE(expected);
        for (const float runMode : {1.0f, 2.0f}) {
            SCOPED_TRACE(::testing::Message() << "method " << method << " runMode " << runMode);
            MethodParams stored = clean;
            stored.slot[19] = runMode;
            ToneMapPreviewKeep keep;
            const auto plain = preview(method, stored, source, w, h, nullptr);
            const auto kept = preview(method, stored, source, w, h, &keep);
            const auto keptAgain = preview(method, stored, source, w, h, &keep);
            ASSERT_TRUE(plain && kept && keptAgain);
            EXPECT_EQ(*plain, *expected);
            EXPECT_EQ(*kept, *expected);
            EXPECT_EQ(*keptAgain, *expected);
        }
    }
    // The full-size render Process makes.
    auto fullSize = [&](const MethodParams& p) {
        ToneMap t;
        t.setTMParam1(p);
        t.setImageDimsFrom(tvkit::rgb_dims(w, h, 16));
        return t.enhancerToneMap(true, source);
    };
    MethodParams stored = defaults(1);
    stored.slot[19] = 1.0f;
    const auto clean = fullSize(defaults(1));
    const auto fromStored = fullSize(stored);
    ASSERT_TRUE(clean && fromStored);
    EXPECT_EQ(*fromStored, *clean);
}

// A full-size render lets the engine's scratch go as it ends: kept, it sat
// beside the result through the 8-bit copy and the save that follow. A
// preview keeps it, for the next render to find touched already.
TEST(ToneMapFrontReal, FullSizeOptimizerKeepsNoScratch)
{
    const int w = 1280, h = 960; // the luminance image and the pyramid are large blocks
    const ByteVector source = hdr_of(w, h);
    ToneMap t;
    t.setTMParam3(defaults(3));
    t.setImageDimsFrom(tvkit::rgb_dims(w, h, 16));
    ASSERT_TRUE(t.optimizerToneMap(false, false, source, nullptr));
    EXPECT_GT(kept_large_block_bytes(), 0u) << "a preview keeps the engine's scratch";
    ASSERT_TRUE(t.optimizerToneMap(true, false, source, nullptr));
    EXPECT_EQ(kept_large_block_bytes(), 0u);
}

struct RealCase {
    const char* name;
    int method;
    int w, h;
    int bitsOut;
    bool fullSize;
};

void PrintTo(const RealCase& c, std::ostream* os)
{
    *os << c.name;
}

class ToneMapFrontRenders : public ::testing::TestWithParam<RealCase> {};

// Each method through the front as its three callers use it: a picture
// (not flat, not clipped away) of the promised length; at full size the
// methods that report progress report it rising to 100 percent.
TEST_P(ToneMapFrontRenders, MakesAnImageWithItsProgress)
{
    const RealCase& c = GetParam();
    const ByteVector source = hdr_of(c.w, c.h);
    ToneMap t;
    t.setParamToDefault();
    if (c.method == 4)
        t.setTMParam4(defaults(4));
    t.setImageDimsFrom(tvkit::rgb_dims(c.w, c.h, c.bitsOut));
    NotificationRecorder progress(kProgressReportUpdated);
    ByteVector work(4 * pyramid_buffer_size(c.w, c.h), 0);
    const auto out = render(t, c.method, c.fullSize, source, &work);
    ASSERT_TRUE(out.has_value());
    const size_t samples = static_cast<size_t>(c.w) * static_cast<size_t>(c.h) * 3;
    ASSERT_EQ(out->size(), samples * static_cast<size_t>(c.bitsOut / 8));

    const tvkit::ImageView view = c.bitsOut == 8 ? tvkit::ImageView::u8(out->data(), c.w, c.h, 3)
                                                 : tvkit::ImageView::u16(reinterpret_cast<const uint16_t*>(out->data()),
                                                                         c.w, c.h, 3);
    double lo = view.peak(), hi = 0.0, sum = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        lo = std::min(lo, view.sample(i));
        hi = std::max(hi, view.sample(i));
        sum += view.sample(i);
    }
    const double mean = sum / static_cast<double>(samples) / view.peak();
    EXPECT_GT(hi - lo, 0.5 * view.peak()) << "a range of tones";
    EXPECT_GT(mean, 0.1);
    EXPECT_LT(mean, 0.9);

    const auto notes = progress.notifications();
    const bool reports = c.fullSize && (c.method == 1 || c.method == 3);
    if (!reports) {
        EXPECT_TRUE(notes.empty());
        return;
    }
    ASSERT_FALSE(notes.empty());
    double last = -1.0;
    for (const Notification& n : notes) {
        ASSERT_NE(n.number(kProgressStatus), nullptr);
        EXPECT_GE(*n.number(kProgressStatus), last);
        last = *n.number(kProgressStatus);
    }
    EXPECT_EQ(last, 100.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToneMapFrontRenders,
    ::testing::Values(RealCase{"enhancer_thumbnail", 1, 64, 40, 8, false},
                      RealCase{"enhancer_preview", 1, 240, 160, 8, false},
                      RealCase{"enhancer_full_size", 1, 480, 320, 16, true},
                      RealCase{"compressor_thumbnail", 2, 64, 40, 8, false},
                      RealCase{"compressor_preview", 2, 240, 160, 8, false},
                      RealCase{"compressor_full_size", 2, 480, 320, 16, true},
                      RealCase{"optimizer_thumbnail", 3, 64, 40, 8, false},
                      RealCase{"optimizer_preview", 3, 240, 160, 8, false},
                      RealCase{"optimizer_full_size", 3, 480, 320, 16, true},
                      RealCase{"zuzuzeve_thumbnail", 4, 64, 40, 8, false},
                      RealCase{"zuzuzeve_preview", 4, 240, 160, 8, false},
                      RealCase{"zuzuzeve_full_size", 4, 480, 320, 16, true}),
    [](const ::testing::TestParamInfo<RealCase>& i) { return std::string(i.param.name); });

// The notification's texts go through the engine's translator, with the
// English text as the key; the sender is null.
TEST(ToneMapFront, ProgressTextsAreLocalised)
{
    const LocalizerFn previous = set_localizer([](std::string_view key) {
        return key == "Tone mapping..." ? std::string("Tonabbildung ...") : std::string();
    });
    NotificationRecorder progress(kProgressReportUpdated);
    ToneMap::tone_map_progress(nullptr, 0.25f);
    set_localizer(previous);
    const auto notes = progress.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].object, nullptr);
    EXPECT_EQ(*notes[0].text(kProgressText), "Tonabbildung ...");
    EXPECT_EQ(*notes[0].text(kProgressDescription),
              "Tone Mapping compresses the tonal range of the image.  This has the effect of revealing highlight "
              "and shadow details, and is necessary to view the full tonal range captured by bracketed photos on "
              "the low dynamic range of monitors and prints.");
    EXPECT_EQ(*notes[0].number(kProgressStatus), 25.0);
}

} // namespace
