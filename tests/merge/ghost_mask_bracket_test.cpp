// The automatic ghost mask judged on whole brackets: a moving object in the
// test scene under two camera curves (a table of cases: coverage and
// false marks at the default setting, the mildest and strongest settings
// ordered around it), and the real brackets aligned by the feature aligner
// (marks at every menu setting printed, bounded at the default and the
// strongest).
#include "align/align.h"
#include "merge/merge.h"

#include "kit/kit.h"
#include "ghost_mask_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

constexpr float kGiven = -1.0f; // exposure mode: use the exposures as given

constexpr int kDefault = 70;

std::vector<uint8_t> detect(const std::vector<uint8_t>& stack, int n, int w, int h, int strength,
                            std::vector<float> exposures)
{
    std::vector<uint8_t> mask(static_cast<size_t>(w) * static_cast<size_t>(h) / 8 + 1, 0);
    const float params[1] = {static_cast<float>(strength)};
    EXPECT_EQ(ghost_mask_auto(params, n, w, h, 3, 8, kGiven, 0, exposures.data(), stack.data(), mask.data()),
              (int64_t{w} * h + 7) / 8 * 8);
    return mask;
}

// ---------------------------------------------------------------------------
// A bracket 2 EV apart of the test scene with a grey backdrop in its lower
// left, in front of which an object stands in one photo only: darker or
// lighter than the backdrop by `contrast` levels of that photo, whose codes
// put the backdrop at 140 (dark object) or 50 (light object). Mild noise
// (1.5 levels) in every photo.

enum class Holder { Darkest, Middle, Brightest };

struct BracketCase {
    int photos;
    tvkit::Curve curve;
    int contrast;
    bool darkOnLight;
    Holder holder;
};

std::string case_name(const BracketCase& c)
{
    static const char* holders[] = {"Darkest", "Middle", "Brightest"};
    return std::to_string(c.photos) + "Photos" + (c.curve == tvkit::Curve::Camera ? "Camera" : "Power22") +
           (c.darkOnLight ? "Dark" : "Light") + std::to_string(c.contrast) + "In" +
           holders[static_cast<int>(c.holder)];
}

void PrintTo(const BracketCase& c, std::ostream* os) { *os << case_name(c); }

std::vector<BracketCase> bracket_cases()
{
    std::vector<BracketCase> cases;
    for (int photos : {3, 5})
        for (tvkit::Curve curve : {tvkit::Curve::Power22, tvkit::Curve::Camera})
            for (bool dark : {true, false})
                for (int contrast : {40, 60, 100})
                    for (Holder holder : {Holder::Darkest, Holder::Middle, Holder::Brightest})
                        cases.push_back({photos, curve, contrast, dark, holder});
    return cases;
}

struct GhostBracket {
    static constexpr int kW = 320, kH = 224;
    int factor;             // of enlargement by pixel repetition
    int w, h;               // of the photos
    tvkit::Rect object;     // where the object stands, in the photos
    std::vector<float> exposures;
    std::vector<uint8_t> stack;

    explicit GhostBracket(const BracketCase& c, int enlarged = 1)
        : factor(enlarged), w(kW * enlarged), h(kH * enlarged),
          object{60 * enlarged, 150 * enlarged, 28 * enlarged, 44 * enlarged}
    {
        const tvkit::Rect rendered{60, 150, 28, 44};
        exposures = tvkit::exposures_ev(c.photos, 2.0f);
        const int holder = c.holder == Holder::Darkest ? 0 : c.holder == Holder::Middle ? c.photos / 2 : c.photos - 1;
        const float e = exposures[static_cast<size_t>(holder)];
        const auto radiance = [&](int code) { return tvkit::response_inverse(c.curve, code / 256.0f) / e; };
        const int backdropCode = c.darkOnLight ? 140 : 50;
        const float backdrop = radiance(backdropCode);
        const float objectRadiance = radiance(backdropCode + (c.darkOnLight ? -c.contrast : c.contrast));

        static const tvkit::Scene base = tvkit::make_scene(kW, kH);
        std::vector<float> rgb = base.rgb;
        for (int y = 130; y < 214; ++y)
            for (int x = 20; x < 200; ++x) {
                // A faint weave, so the backdrop is not one flat colour.
                const float v = backdrop * (1.0f + 0.03f * std::sin(0.9f * static_cast<float>(x)) *
                                                       std::sin(0.7f * static_cast<float>(y)));
                float* p = &rgb[(static_cast<size_t>(y) * kW + static_cast<size_t>(x)) * 3];
                p[0] = p[1] = p[2] = v;
            }
        tvkit::BracketOptions o;
        o.curve = c.curve;
        o.noise_sigma = 1.5f;
        o.ghost.colour = {objectRadiance, objectRadiance, objectRadiance};
        o.ghost_at = {{holder, rendered}};
        const auto photos = tvkit::render_bracket(tvkit::make_scene_from_radiance(kW, kH, rgb), exposures, o);
        stack = enlarged == 1 ? tvkit::pack_photos(photos) : tvkit::pack_photos_enlarged8(photos, w, h, enlarged);
    }
};

struct Judgement {
    double coverage = 0.0;    // of the object's rectangle
    double falseMarks = 0.0;  // of the static area
    int64_t marked = 0;       // all pixels
};

// The static area: farther than `margin` pixels (four pixels of the level
// the marks are grown at) from the object.
Judgement judge(const std::vector<uint8_t>& mask, const tvkit::Rect& object, int w, int h, int margin = 16)
{
    const tvkit::Rect near{object.x - margin, object.y - margin, object.width + 2 * margin,
                           object.height + 2 * margin};
    int64_t in = 0, staticArea = 0, falseMarks = 0;
    Judgement j;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool set = mask_bit(mask, int64_t{y} * w + x);
            j.marked += set ? 1 : 0;
            if (object.contains(x, y))
                in += set ? 1 : 0;
            else if (!near.contains(x, y)) {
                ++staticArea;
                falseMarks += set ? 1 : 0;
            }
        }
    j.coverage = static_cast<double>(in) / (int64_t{object.width} * object.height);
    j.falseMarks = static_cast<double>(falseMarks) / static_cast<double>(staticArea);
    return j;
}

class GhostBracketTable : public ::testing::TestWithParam<BracketCase> {};

// At the default setting the object is covered and the static scene left
// alone; the milder menu settings mark no more, the stronger no less. Every
// object here stands a stop or more off its backdrop, a ghost the menu's
// help says even its mildest setting removes: "Very Mild" covers it too
// (it missed the 40-level objects whole when it judged pixels at 112).
TEST_P(GhostBracketTable, CoveredAtTheDefaultAndOrderedByStrength)
{
    const GhostBracket b(GetParam());
    // Every setting of the menu, "Very Mild" to "Very Strong".
    Judgement at[std::size(kMenu)];
    for (size_t i = 0; i < std::size(kMenu); ++i)
        at[i] = judge(detect(b.stack, GetParam().photos, b.w, b.h, kMenu[i].strength, b.exposures), b.object, b.w,
                      b.h);
    const Judgement& medium = at[2];
    EXPECT_GE(medium.coverage, 0.95);
    EXPECT_LE(medium.falseMarks, 0.01);
    EXPECT_GE(at[0].coverage, 0.95);
    EXPECT_LE(at[0].falseMarks, 0.01);
    for (size_t i = 0; i + 1 < std::size(kMenu); ++i)
        EXPECT_LE(at[i].marked, at[i + 1].marked) << kMenu[i].name << " against " << kMenu[i + 1].name;
}

INSTANTIATE_TEST_SUITE_P(Ghosts, GhostBracketTable, ::testing::ValuesIn(bracket_cases()),
                         [](const ::testing::TestParamInfo<BracketCase>& c) { return case_name(c.param); });

// The same brackets five times larger (1600 x 1120), where a pixel is
// judged against a wider neighbourhood (radius 2): the faintest objects,
// in an outer photo, are still covered in full at the default setting and
// the static scene left alone. The marks are grown at a level reduced 8
// times, so the static area starts 32 pixels from the object.
TEST(GhostBracketEnlarged, FaintObjectsCoveredAtTheDefault)
{
    const BracketCase cases[] = {
        {3, tvkit::Curve::Camera, 40, true, Holder::Brightest},
        {3, tvkit::Curve::Power22, 40, false, Holder::Darkest},
    };
    for (const BracketCase& c : cases) {
        SCOPED_TRACE(case_name(c));
        const GhostBracket b(c, 5);
        ASSERT_EQ(ghost_mask_neighbourhood_radius(b.w, b.h), 2);
        const Judgement j = judge(detect(b.stack, c.photos, b.w, b.h, kDefault, b.exposures), b.object, b.w, b.h, 32);
        EXPECT_GE(j.coverage, 0.95);
        EXPECT_LE(j.falseMarks, 0.01);
    }
}

// ---------------------------------------------------------------------------
// The real brackets, hand-held, decoded at reduced size (the phones' at a
// quarter, 1000 x 560; at half and full size on request) and aligned by the
// feature aligner: people and leaves may move, but most of each scene stands
// still.

struct PhoneSet {
    const char* name;
    const char* folder;
    int denominator; // of the decoded size
    const char* files[5];
};
void PrintTo(const PhoneSet& s, std::ostream* os) { *os << s.name; }

constexpr PhoneSet kPhoneSets[] = {
    {"Building",
     "phone-building1",
     4,
     {"20240401_175701.JPG", "20240401_175712.JPG", "20240401_175720.JPG", "20240401_175728.JPG",
      "20240401_175738.JPG"}},
    {"Library",
     "phone-library1",
     4,
     {"20240401_184958.JPG", "20240401_185017.JPG", "20240401_185036.JPG", "20240401_185047.JPG",
      "20240401_185055.JPG"}},
    {"Compact", "sony-rx100m6-autobracket", 1,
     {"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG", "DSC08199.JPG", "DSC08200.JPG"}},
};

class PhoneBracketGhosts : public ::testing::TestWithParam<PhoneSet> {};

// Marks at every menu setting, printed, for the set decoded at
// 1/denominator of its size and aligned.
void judge_phone_set(const PhoneSet& set, const std::filesystem::path& folder, int denominator)
{
    SCOPED_TRACE(testing::Message() << set.name << " at 1/" << denominator);
    std::vector<uint8_t> stack;
    int w = 0, h = 0;
    for (const char* name : set.files) {
        int pw = 0, ph = 0;
        ASSERT_TRUE(tvkit::decode_jpeg_scaled(folder / name, denominator, stack, pw, ph)) << name;
        ASSERT_TRUE(w == 0 || (pw == w && ph == h));
        w = pw;
        h = ph;
    }
    int32_t frame[2] = {0, 0};
    ASSERT_GE(align_photos_by_features(engine_processor_count(), w / 10, h / 10, 1, 5, w, h, 3, 8, frame,
                                       stack.data(), nullptr),
              1);
    w = frame[0];
    h = frame[1];
    // Exposures from the photos themselves, as the workflow does without
    // metadata; the ranking is all the detector takes from them.
    std::vector<float> exposures(5, 0.0f);
    const float params[1] = {static_cast<float>(kDefault)};
    {
        std::vector<uint8_t> mask(static_cast<size_t>(w) * static_cast<size_t>(h) / 8 + 1, 0);
        ASSERT_GT(ghost_mask_auto(params, 5, w, h, 3, 8, 0.0f, 0, exposures.data(), stack.data(), mask.data()), 0);
    }
    std::string line = std::string(set.name) + ":";
    double fraction[std::size(kMenu)];
    for (size_t i = 0; i < std::size(kMenu); ++i) {
        const auto mask = detect(stack, 5, w, h, kMenu[i].strength, exposures);
        fraction[i] = static_cast<double>(count_mask_bits(mask, int64_t{w} * h)) / (int64_t{w} * h);
        char text[40];
        std::snprintf(text, sizeof text, " %d: %.2f%%", kMenu[i].strength, 100.0 * fraction[i]);
        line += text;
    }
    std::printf("%s (%d x %d)\n", line.c_str(), w, h);
    EXPECT_LE(fraction[2], 0.02);
    EXPECT_LE(fraction[4], 0.05);
    // Larger strengths mark fewer pixels: the menu's settings in order.
    for (size_t i = 0; i + 1 < std::size(kMenu); ++i)
        EXPECT_LE(fraction[i], fraction[i + 1]) << kMenu[i].name << " against " << kMenu[i + 1].name;
}

// At the size CI judges them; with TV_GHOST_ALL_SIZES set (to anything but
// 0) the sets decoded at a quarter are judged at half and full size too,
// which takes seconds to tens of seconds a set in Release.
TEST_P(PhoneBracketGhosts, FewMarksOnAStillScene)
{
    const PhoneSet& set = GetParam();
    TV_REQUIRE_TESTDATA(first, std::string("brackets/") + set.folder + "/" + set.files[0]);
    judge_phone_set(set, first.parent_path(), set.denominator);
    const char* all = std::getenv("TV_GHOST_ALL_SIZES");
    if (set.denominator == 4 && all != nullptr && std::string(all) != "0") {
        judge_phone_set(set, first.parent_path(), 2);
        judge_phone_set(set, first.parent_path(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Ghosts, PhoneBracketGhosts, ::testing::ValuesIn(kPhoneSets),
                         [](const ::testing::TestParamInfo<PhoneSet>& s) { return std::string(s.param.name); });

} // namespace
