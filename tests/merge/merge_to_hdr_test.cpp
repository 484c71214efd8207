#include "merge/merge.h"
#include "merge/ghost_fill.h"

#include "kit/kit.h"
#include "ghost_mask_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

// Only the first four slots count: every other one holds 7.
ImageDims dims_record(int32_t width, int32_t height, int32_t spp, int32_t bps)
{
    ImageDims d;
    d.width = width;
    d.height = height;
    d.samplesPerPixel = spp;
    d.bitsIn = bps;
    d.bitsOut = d.resolution = d.iccLength = d.is16to8 = d.iptcLength = 7;
    d.reserved9 = d.orientation = d.previewLevel = d.reserved12 = d.yResolution = 7;
    d.tiff.stripOffsets = d.psd.layerSectionOffset = 7;
    return d;
}

void set_up(MergeToHDR& m, int32_t width, int32_t height, int32_t count, int32_t bps = 8)
{
    m.setImageDims(dims_record(width, height, 3, bps));
    m.setImageCount(count);
}

bool bit(const ByteVector& bits, uint64_t i) { return ((bits[i >> 3] >> (7 - (i & 7))) & 1) != 0; }

void set_bit(ByteVector& bits, uint64_t i) { bits[i >> 3] = static_cast<uint8_t>(bits[i >> 3] | (0x80 >> (i & 7))); }

float channel(const ByteVector& rgbe, int width, int x, int y, int c)
{
    const uint8_t* row = rgbe.data() + static_cast<size_t>(y) * width * 4;
    return rgbe_decode_channel(row[c * width + x], row[3 * width + x]);
}

// A smooth ramp (about 0.02 to 0.5) that the middle photo of a 1/4, 1, 4
// bracket exposes well, so the merge and the base photo agree on it.
tvkit::Scene ramp_scene(int width, int height)
{
    std::vector<float> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float v = 0.02f * std::exp2(4.6f * static_cast<float>(x) / static_cast<float>(width)) *
                            (1.0f + 0.05f * static_cast<float>(y % 7));
            float* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = v;
            p[1] = 0.9f * v;
            p[2] = 0.8f * v;
        }
    return tvkit::make_scene_from_radiance(width, height, std::move(rgb));
}

TEST(MergeToHDR, MakeCurve)
{
    MergeToHDR m;
    set_up(m, 8, 8, 1);
    const auto curve = m.makeCurve(2.2f, 1);
    ASSERT_EQ(curve.size(), 256u);
    const float first = static_cast<float>(std::pow(static_cast<double>(1.0f / 256.0f), 2.2000000476837158));
    EXPECT_EQ(curve[0], first);
    EXPECT_EQ(curve[1], first);
    EXPECT_EQ(curve[255], static_cast<float>(std::pow(static_cast<double>(255.0f * (1.0f / 256.0f)),
                                                      static_cast<double>(2.2f))));
    MergeToHDR sixteen;
    set_up(sixteen, 8, 8, 1, 16);
    EXPECT_EQ(sixteen.makeCurve(2.2f, 1).size(), 65536u);
}

TEST(MergeToHDR, PyramidPixelCount)
{
    const int64_t levels[][2] = {{1000, 750}, {500, 375}, {250, 188}, {125, 94}, {63, 47},
                                 {32, 24},    {16, 12},   {8, 6},     {4, 3}};
    int64_t want = 0;
    for (const auto& l : levels)
        want += l[0] * l[1];
    EXPECT_EQ(MergeToHDR::pyramidPixelCount(1000, 750), want);
    EXPECT_EQ(MergeToHDR::pyramidPixelCount(100, 3), 300); // fewer than 2 levels
    EXPECT_EQ(MergeToHDR::pyramidPixelCount(1, 1), 1);
}

// Rejections that would otherwise read past a buffer or merge unset exposures.
TEST(MergeToHDR, RefusesInconsistentInput)
{
    MergeToHDR m;
    const ByteVector photos(16 * 16 * 3 * 2, 100);
    m.setImageCount(2);
    EXPECT_FALSE(m.mergeImagesToHDR(1, photos, 0, 0.0f, nullptr).has_value()); // dimensions never set
    m.setImageDims(dims_record(0, 16, 3, 8));
    EXPECT_FALSE(m.mergeImagesToHDR(1, photos, 0, 0.0f, nullptr).has_value()); // not positive
    set_up(m, 16, 16, 2);
    const ByteVector shortPhotos(photos.size() - 1, 100);
    EXPECT_FALSE(m.mergeImagesToHDR(1, shortPhotos, 0, 0.0f, nullptr).has_value());
    EXPECT_FALSE(m.mergeImagesToHDR(1, photos, 1, 0.0f, nullptr).has_value()); // no exposures set
    m.setDeltaT({1.0f, 2.0f});
    EXPECT_TRUE(m.mergeImagesToHDR(1, photos, 1, 0.0f, nullptr).has_value());

    RecordingAlertSink alerts;
    EXPECT_FALSE(m.mergeImagesToHDR(1, photos, 0, -1.0f, nullptr).has_value());
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "Error");
    EXPECT_EQ(alerts.alerts()[0].buttons, std::vector<std::string>{"OK"});

    // Selective deghosting: no masks, lists of different lengths, a short mask.
    const int32_t selective[2] = {1, 0};
    EXPECT_FALSE(m.mergeImagesToHDR(1, photos, 1, 0.0f, selective).has_value());
    m.setGhostedMasks({ByteVector(32, 0xFF)});
    m.setPhotoAssignedGhostedRects({0, 1});
    EXPECT_FALSE(m.mergeImagesToHDR(1, photos, 1, 0.0f, selective).has_value());
    m.setGhostedMasks({ByteVector(31, 0xFF), ByteVector(32, 0)});
    EXPECT_FALSE(m.mergeImagesToHDR(1, photos, 1, 0.0f, selective).has_value());
}

// The plain merge is merge_exposures_rgbe with the exposures from metadata
// (mode -1) or estimated from ev; the ghost strength is irrelevant there.
TEST(MergeToHDR, PlainMergeIsTheExposureMerge)
{
    const auto scene = ramp_scene(48, 32);
    const auto photos = tvkit::render_bracket(scene, {0.25f, 1.0f, 4.0f}, {});
    const auto stack = tvkit::pack_photos(photos);
    MergeToHDR m;
    set_up(m, 48, 32, 3);
    m.setDeltaT({0.25f, 1.0f, 4.0f});
    const auto plain = m.mergeImagesToHDR(1, stack, 1, 0.0f, nullptr);
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), 48u * 32u * 4u);
    const int32_t off[2] = {0, 80};
    EXPECT_EQ(m.mergeImagesToHDR(0, stack, 1, 0.0f, off), plain);
    EXPECT_FALSE(m.finalGhostingMaskInfo().has_value());

    std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    std::vector<float> curve(256);
    float stats[3];
    ByteVector direct(48 * 32 * 4);
    ASSERT_EQ(merge_exposures_rgbe(nullptr, 0, 3, 48, 32, 3, -1.0f, 8, 0, curve.data(), exposures.data(),
                                   stack.data(), stats, direct.data()),
              32);
    EXPECT_EQ(*plain, direct);
    EXPECT_EQ(m.imMin(), stats[0]);
    EXPECT_EQ(m.imMax(), stats[1]);
    EXPECT_EQ(m.imMoy(), stats[2]);
}

// An image too small for a pyramid level: the blend has nothing to do, so the
// deghosting merge answers with the plain merge instead of an empty buffer.
TEST(MergeToHDR, TinyImageDeghostingGivesThePlainMerge)
{
    const auto photos = tvkit::render_bracket(ramp_scene(40, 3), {0.25f, 1.0f, 4.0f}, {});
    const auto stack = tvkit::pack_photos(photos);
    MergeToHDR m;
    set_up(m, 40, 3, 3);
    m.setDeltaT({0.25f, 1.0f, 4.0f});
    const auto plain = m.mergeImagesToHDR(1, stack, 1, 0.0f, nullptr);
    const int32_t ghost[2] = {2, 70};
    const auto deghosted = m.mergeImagesToHDR(1, stack, 1, 0.0f, ghost);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(deghosted, plain);
    EXPECT_GT(m.imMax(), 0.0f);
}

// With no base photo set the photo of median exposure is chosen: position
// count/2 of the ranking from darkest to brightest.
TEST(MergeToHDR, BasePhotoIsTheMedianExposure)
{
    struct Case {
        std::vector<float> exposures;
        int32_t base;
    } cases[] = {{{4.0f, 1.0f, 2.0f}, 2}, {{1.0f, 2.0f, 4.0f, 8.0f}, 2}};
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.exposures.size());
        const auto photos = tvkit::render_bracket(ramp_scene(40, 24), c.exposures, {});
        MergeToHDR m;
        set_up(m, 40, 24, n);
        m.setDeltaT(c.exposures);
        const int32_t ghost[2] = {2, 70};
        ASSERT_TRUE(m.mergeImagesToHDR(1, tvkit::pack_photos(photos), 1, 0.0f, ghost).has_value());
        EXPECT_EQ(m.indexBasePhoto(), c.base);
        ASSERT_TRUE(m.finalGhostingMaskInfo().has_value());
        std::vector<int32_t> want(static_cast<size_t>(n), -1);
        want[0] = c.base;
        EXPECT_EQ(m.finalGhostingMaskInfo()->indexFixedExpo, want);
    }
}

// A dark object walking along a grey wall: it stands in a different place
// in each photo of a 1/4, 1, 4 bracket, 38 to 125 levels below the wall. At
// the default strength the detector marks all three places, and the
// deghosting merge shows the object once, where the base photo (the middle
// exposure) has it, as dark as that photo has it (the blend's range reaches
// down to it, below the plain merge's floor, which the faded object sets);
// where the other photos had it, the wall (below the top of the range);
// elsewhere the plain merge.
TEST(MergeToHDR, DeghostingShowsAWalkingObjectOnce)
{
    const int w = 576, h = 240;
    std::vector<float> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float v = 0.1f * (1.0f + 0.3f * static_cast<float>(x) / static_cast<float>(w)) *
                            (1.0f + 0.05f * static_cast<float>(y % 7));
            float* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = v;
            p[1] = 0.9f * v;
            p[2] = 0.8f * v;
        }
    const tvkit::Scene scene = tvkit::make_scene_from_radiance(w, h, std::move(rgb));
    const tvkit::Rect at[3] = {{40, 80, 56, 80}, {260, 80, 56, 80}, {480, 80, 56, 80}};
    tvkit::BracketOptions options;
    options.ghost.colour = {0.005f, 0.005f, 0.005f};
    options.ghost_at = {{0, at[0]}, {1, at[1]}, {2, at[2]}};
    const std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    const auto photos = tvkit::render_bracket(scene, exposures, options);
    const auto stack = tvkit::pack_photos(photos);

    MergeToHDR m;
    set_up(m, w, h, 3);
    m.setDeltaT(exposures);
    const auto plain = m.mergeImagesToHDR(1, stack, 1, 0.0f, nullptr);
    ASSERT_TRUE(plain.has_value());
    const double brightest = 0.95 * m.imMax() / 256.0;
    const double darkest = 1.05 * m.imMin() / 256.0;
    const int32_t ghost[2] = {2, 70};
    const auto deghosted = m.mergeImagesToHDR(1, stack, 1, 0.0f, ghost);
    ASSERT_TRUE(deghosted.has_value());
    EXPECT_EQ(m.indexBasePhoto(), 1);

    double plainWorst = 0.0, baseShown = 0.0, baseFaded = 0.0, baseOwn = 0.0;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // Inside each place, away from the blended edge.
        for (int y = at[k].y + 12; y < at[k].y + at[k].height - 12; y += 2)
            for (int x = at[k].x + 12; x < at[k].x + at[k].width - 12; x += 2)
                for (int c = 0; c < 3; ++c) {
                    const double wall = scene.radiance(x, y)[static_cast<size_t>(c)];
                    const double got = channel(*deghosted, w, x, y, c);
                    if (k == 1) {
                        // The base photo's own value, on the merge's scale
                        // (its exposure is 1).
                        const int code = photos[1].bytes[(static_cast<size_t>(y) * w + x) * 3 + c];
                        const double own = std::pow(code / 256.0, 2.2);
                        baseOwn += own;
                        EXPECT_LT(got, darkest) << x << "," << y << "," << c;
                        baseShown += got;
                        baseFaded += channel(*plain, w, x, y, c);
                    } else if (wall < brightest) {
                        EXPECT_NEAR(got, wall, wall * 0.12) << x << "," << y << "," << c;
                        plainWorst = std::max(plainWorst, std::fabs(channel(*plain, w, x, y, c) - wall) / wall);
                    }
                }
    }
    EXPECT_GT(plainWorst, 0.15); // the plain merge shows the object faded where it passed
    // Where the base photo has it the object is a twentieth as bright as its
    // faded image in the plain merge (0.046 measured) and at the photo's own
    // values (0.998 of them; 1.8 times while the blend's coarsest levels, 32
    // pixels a sample, brought the lighter merge into a dark object this
    // small).
    EXPECT_LT(baseShown, 0.1 * baseFaded);
    EXPECT_NEAR(baseShown, baseOwn, 0.05 * baseOwn);
    int64_t compared = 0;
    // Elsewhere: farther than 16 pixels from every place (the photo's weight
    // fades out within 6 pixels of the mask here, and no level of the blend
    // reaches further; the dark object's coarse levels used to reach 48
    // pixels, 3 % off at 36).
    const auto near = [&](int x, int y) {
        for (const tvkit::Rect& r : at)
            if (tvkit::Rect{r.x - 16, r.y - 16, r.width + 32, r.height + 32}.contains(x, y))
                return true;
        return false;
    };
    for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2)
            for (int c = 0; c < 3; ++c) {
                const double want = channel(*plain, w, x, y, c);
                if (near(x, y) || want > brightest || want < darkest)
                    continue;
                ++compared;
                EXPECT_NEAR(channel(*deghosted, w, x, y, c), want, want * 0.03) << x << "," << y << "," << c;
            }
    EXPECT_GT(compared, 10000);
}

// A dark square that stands only in the middle photo, which disagrees with
// both its neighbours there: automatic deghosting marks it, fills it from the
// base photo (here the darkest, which does not show it) and leaves the rest of
// the image as the plain merge has it. The progress notifications come in
// order.
TEST(MergeToHDR, AutomaticDeghostingRemovesAMovingSquare)
{
    const int w = 512, h = 256;
    // The middle photo reads about 30 in the square where its neighbours
    // predict about 120; the darkest photo reads about 66 there, well exposed.
    const tvkit::Rect square{320, 80, 96, 96};
    tvkit::BracketOptions options;
    options.ghost.colour = {0.01f, 0.01f, 0.01f};
    options.ghost_at = {{1, square}};
    const std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    const auto scene = ramp_scene(w, h);
    const auto stack = tvkit::pack_photos(tvkit::render_bracket(scene, exposures, options));

    MergeToHDR m;
    set_up(m, w, h, 3);
    m.setDeltaT(exposures);
    const auto plain = m.mergeImagesToHDR(1, stack, 1, 0.0f, nullptr);
    ASSERT_TRUE(plain.has_value());
    // The blend's 15-bit scale spans the luminance range: a channel above the
    // brightest luminance or below the darkest is clipped to it, so those are
    // not compared.
    const double brightest = 0.95 * m.imMax() / 256.0;
    const double darkest = 1.05 * m.imMin() / 256.0;
    m.setIndexBasePhoto(0);

    NotificationRecorder recorder(kProgressReportUpdated);
    // Strength 50: the square scores about 57 (70, the default, asks for
    // more than this synthetic ghost offers).
    const int32_t ghost[2] = {2, 50};
    const auto deghosted = m.mergeImagesToHDR(0, stack, 1, 0.0f, ghost);
    ASSERT_TRUE(deghosted.has_value());
    ASSERT_EQ(deghosted->size(), static_cast<size_t>(w * h * 4));
    EXPECT_EQ(m.indexBasePhoto(), 0);

    const auto& info = m.finalGhostingMaskInfo();
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->ghostMask.size(), static_cast<size_t>(w * h / 8));
    EXPECT_EQ(info->indexFixedExpo, (std::vector<int32_t>{0, -1, -1}));
    int64_t inside = 0, far = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool set = bit(info->ghostMask, static_cast<uint64_t>(y) * w + x);
            if (square.contains(x, y))
                inside += set;
            else if (x < 220)
                far += set;
        }
    EXPECT_EQ(inside, square.width * square.height);
    EXPECT_EQ(far, 0);

    // Inside the square (away from its blended edge) the output follows the
    // base photo, i.e. the scene without the square; the plain merge does not.
    // The coarsest pyramid levels (64 pixels a sample here) still carry some
    // of the ghosted merge into the square, a few percent darker.
    double plainWorst = 0.0;
    for (int y = square.y + 16; y < square.y + square.height - 16; ++y)
        for (int x = square.x + 16; x < square.x + square.width - 16; ++x)
            for (int c = 0; c < 3; ++c) {
                const double want = scene.radiance(x, y)[static_cast<size_t>(c)];
                EXPECT_NEAR(channel(*deghosted, w, x, y, c), want, want * 0.1) << x << "," << y << "," << c;
                plainWorst = std::max(plainWorst, std::fabs(channel(*plain, w, x, y, c) - want) / want);
            }
    EXPECT_GT(plainWorst, 0.2);
    // Far from the square the deghosted output is the plain merge.
    for (int y = 0; y < h; y += 3)
        for (int x = 0; x < 200; x += 3)
            for (int c = 0; c < 3; ++c) {
                const double want = channel(*plain, w, x, y, c);
                if (want > brightest || want < darkest)
                    continue;
                EXPECT_NEAR(channel(*deghosted, w, x, y, c), want, want * 0.03) << x << "," << y << "," << c;
            }

    const auto notes = recorder.notifications();
    ASSERT_GE(notes.size(), 4u);
    EXPECT_EQ(*notes[0].text(kProgressText), "Detecting ghosts...");
    EXPECT_EQ(notes[0].object, nullptr);
    EXPECT_EQ(*notes[0].number(kProgressStatus), -1.0);
    EXPECT_NE(notes[0].text(kProgressDescription)->find("'Ghosts' are artifacts"), std::string::npos);
    EXPECT_EQ(*notes[1].text(kProgressText), "Merging to HDR...");
    EXPECT_EQ(notes[1].object, &m);
    EXPECT_EQ(*notes[1].number(kProgressStatus), -1.0);
    double last = 0.0;
    for (size_t i = 2; i < notes.size(); ++i) {
        EXPECT_EQ(*notes[i].text(kProgressText), "Merging to HDR...");
        EXPECT_EQ(*notes[i].text(kProgressDescription), "none");
        EXPECT_GT(*notes[i].number(kProgressStatus), last);
        last = *notes[i].number(kProgressStatus);
    }
    EXPECT_NEAR(last, 95.0, 1e-4);

    // Quiet: the same image, nothing posted.
    recorder.clear();
    EXPECT_EQ(m.mergeImagesToHDR(1, stack, 1, 0.0f, ghost), deghosted);
    EXPECT_TRUE(recorder.notifications().empty());
}

// Two masks for photo 3 become one plane, their union; a mask for a photo
// that does not exist is left out (no plane, no bits, no read past a plane).
// 13 x 11 pixels: the stored mask keeps the last pixel's bit.
TEST(MergeToHDR, SelectiveMasksForOnePhotoMakeOnePlane)
{
    const int w = 13, h = 11, n = 4;
    const uint64_t plane = static_cast<uint64_t>(w * h);
    const auto photos = tvkit::render_bracket(ramp_scene(w, h), {0.25f, 0.5f, 1.0f, 2.0f}, {});
    ByteVector a((plane + 7) / 8, 0), b((plane + 7) / 8, 0), stray((plane + 7) / 8, 0xFF);
    for (uint64_t p = 0; p < 20; ++p)
        set_bit(a, p);
    set_bit(b, plane - 1);
    set_bit(b, 70);
    MergeToHDR m;
    set_up(m, w, h, n);
    m.setDeltaT({0.25f, 0.5f, 1.0f, 2.0f});
    m.setGhostedMasks({a, stray, b, stray});
    m.setPhotoAssignedGhostedRects({3, 9, 3, -1});
    const int32_t ghost[2] = {1, 0};
    const auto result = m.mergeImagesToHDR(1, tvkit::pack_photos(photos), 1, 0.0f, ghost);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), plane * 4);
    const auto& info = m.finalGhostingMaskInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->indexFixedExpo, (std::vector<int32_t>{3, -1, -1, -1}));
    ASSERT_EQ(info->ghostMask.size(), (plane + 7) / 8);
    for (uint64_t p = 0; p < plane; ++p)
        EXPECT_EQ(bit(info->ghostMask, p), p < 20 || p == 70 || p == plane - 1) << p;
}

// ---------------------------------------------------------------------------
// The last traces of a ghost: an object 2 to 4 times brighter than a flat,
// faintly woven backdrop stands only in the brightest photo of a 1/4, 1, 4
// bracket (noise of 1.5 codes). At every setting of the menu, "Very Mild"
// included, the detector marks it and the middle photo fills it: no haze of
// the object may stay there (its core within 5 % of the backdrop, under 5 %
// of it more than 20 % off) and no ring around it (the mean of every band
// of distances out to 150 pixels from the mask within 1 % of the backdrop
// further out). The blend's weights used to fall off across the mask's
// edge, and its coarsest levels, a sample for 64 to 256 pixels, took a
// share of the merge's object even at the mask's middle and left a wide
// dark ring around it: x1.12-1.23 and a ring down to -4 % here.

struct FlatBackdropGhost {
    int w;
    int h;
    tvkit::Rect object;
    float backdrop = 0.03f;
    ByteVector stack;
    std::vector<float> exposures = {0.25f, 1.0f, 4.0f};

    FlatBackdropGhost(int width, int height, float brighter) : w(width), h(height)
    {
        object = {w * 2 / 5, h * 3 / 10, w / 10, h / 5};
        std::vector<float> rgb(static_cast<size_t>(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float v = backdrop * (1.0f + 0.02f * std::sin(0.9f * static_cast<float>(x)) *
                                                       std::sin(0.7f * static_cast<float>(y)));
                float* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                p[0] = p[1] = p[2] = v;
            }
        tvkit::BracketOptions o;
        o.noise_sigma = 1.5f;
        o.ghost.colour = {backdrop * brighter, backdrop * brighter, backdrop * brighter};
        o.ghost_at = {{2, object}};
        const auto photos = tvkit::render_bracket(tvkit::make_scene_from_radiance(w, h, std::move(rgb)), exposures, o);
        const auto packed = tvkit::pack_photos(photos);
        stack.assign(packed.begin(), packed.end());
    }
};

struct GhostTraces {
    double coverage = 0.0;  // of the object by the mask
    double haze = 0.0;      // mean of the object's core over the backdrop's
    double hazeOff = 0.0;   // share of the core more than 20 % off the backdrop
    double worstRing = 0.0; // largest |band mean - backdrop| / backdrop, bands out to 150 pixels
};

// Green, held against the backdrop as the result shows it more than 150
// pixels from the mask (a merge of reduced photos sits a little lower);
// means rather than medians, which the codes of a photo reduced in size,
// its noise averaged away, would round. The core leaves a tenth of the
// object's sides out; distances are to the mask's bounding box.
GhostTraces traces_of(const ByteVector& hdr, const ByteVector& mask, const FlatBackdropGhost& g)
{
    GhostTraces t;
    int x0 = g.w, y0 = g.h, x1 = -1, y1 = -1;
    int64_t covered = 0;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x)
            if (bit(mask, static_cast<uint64_t>(y) * g.w + x)) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
                covered += g.object.contains(x, y) ? 1 : 0;
            }
    t.coverage = static_cast<double>(covered) / (int64_t{g.object.width} * g.object.height);
    if (x1 < 0)
        return t;
    const int edges[] = {0, 10, 20, 40, 80, 150, 100000};
    constexpr int kBands = 5;
    double sum[kBands] = {}, far = 0.0;
    int64_t count[kBands] = {}, farCount = 0;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
            const int d = std::max({x0 - x, x - x1, y0 - y, y - y1});
            if (d <= 0)
                continue;
            const double v = channel(hdr, g.w, x, y, 1);
            for (int b = 0; b <= kBands; ++b)
                if (d > edges[b] && d <= edges[b + 1]) {
                    if (b == kBands) {
                        far += v;
                        ++farCount;
                    } else {
                        sum[b] += v;
                        ++count[b];
                    }
                }
        }
    far /= static_cast<double>(std::max<int64_t>(farCount, 1));
    for (int b = 0; b < kBands; ++b)
        if (count[b] > 0)
            t.worstRing = std::max(t.worstRing, std::fabs(sum[b] / static_cast<double>(count[b]) / far - 1.0));
    double core = 0.0;
    int64_t n = 0, off = 0;
    for (int y = g.object.y + g.object.height / 10; y < g.object.y + g.object.height * 9 / 10; ++y)
        for (int x = g.object.x + g.object.width / 10; x < g.object.x + g.object.width * 9 / 10; ++x) {
            const double v = channel(hdr, g.w, x, y, 1) / far;
            core += v;
            ++n;
            off += std::fabs(v - 1.0) > 0.2 ? 1 : 0;
        }
    t.haze = core / static_cast<double>(std::max<int64_t>(n, 1));
    t.hazeOff = static_cast<double>(off) / static_cast<double>(std::max<int64_t>(n, 1));
    return t;
}

// The deghosting merge of the bracket at a strength (70 is "Medium", the
// default); the mask it used goes to `mask` when asked for.
GhostTraces deghost(const FlatBackdropGhost& g, int32_t strength = 70, ByteVector* mask = nullptr)
{
    MergeToHDR m;
    set_up(m, g.w, g.h, 3);
    m.setDeltaT(g.exposures);
    const int32_t ghost[2] = {2, strength};
    const auto hdr = m.mergeImagesToHDR(1, g.stack, 1, 0.0f, ghost);
    if (!hdr || !m.finalGhostingMaskInfo())
        return {};
    EXPECT_EQ(m.indexBasePhoto(), 1);
    if (mask != nullptr)
        *mask = m.finalGhostingMaskInfo()->ghostMask;
    return traces_of(*hdr, m.finalGhostingMaskInfo()->ghostMask, g);
}

TEST(MergeToHDR, NoHazeAndNoRingWhereAGhostWasRemoved)
{
    // The faintest and the brightest object at every setting, the one
    // between at the default.
    for (float brighter : {2.0f, 3.0f, 4.0f}) {
        const FlatBackdropGhost g(900, 600, brighter);
        for (const MenuSetting& s : kMenu) {
            if (brighter == 3.0f && s.strength != 70)
                continue;
            SCOPED_TRACE(testing::Message() << "object x" << brighter << " at " << s.name);
            const GhostTraces t = deghost(g, s.strength);
            std::printf("object x%.0f at %s: covered %.1f %%, core x%.3f (%.1f %% of it 20 %% off), ring %.2f %%\n",
                        static_cast<double>(brighter), s.name, 100 * t.coverage, t.haze, 100 * t.hazeOff,
                        100 * t.worstRing);
            EXPECT_GE(t.coverage, 0.99);
            EXPECT_LE(std::fabs(t.haze - 1.0), 0.05) << "haze x" << t.haze;
            EXPECT_LE(t.hazeOff, 0.05);
            EXPECT_LE(t.worstRing, 0.01);
        }
    }
}

// The Step 2 preview merges the photos reduced to preview size and removes
// the ghosts there: it must show what the full-size result shows. The same
// bracket at 2100 x 1400 and reduced to 700 x 466 as the workflow reduces
// it (a third of the size here): both cover the object, both leave the
// backdrop where it stood. The
// blend's feather and levels were a fixed number of pixels, 30 and 64 to 256
// at every size, so at preview size the weights never reached full inside
// the object and it stayed at x1.18 where the full-size result had x1.10.
TEST(MergeToHDR, PreviewRemovesWhatTheFullSizeRemoves)
{
    const FlatBackdropGhost full(2100, 1400, 3.0f);
    FlatBackdropGhost preview = full;
    preview.w = 700;
    preview.h = 466;
    const auto scaled = [&](int v, int from, int to) { return static_cast<int>(int64_t{v} * to / from); };
    preview.object = {scaled(full.object.x, full.w, preview.w), scaled(full.object.y, full.h, preview.h),
                      scaled(full.object.width, full.w, preview.w), scaled(full.object.height, full.h, preview.h)};
    const size_t fullPhoto = static_cast<size_t>(full.w) * full.h * 3;
    const size_t previewPhoto = static_cast<size_t>(preview.w) * preview.h * 3;
    preview.stack.assign(3 * previewPhoto, 0);
    for (size_t k = 0; k < 3; ++k)
        ASSERT_GT(resample_area(full.w, full.h, full.w * 3, preview.w, preview.h, preview.w * 3, 3, 8,
                                full.stack.data() + k * fullPhoto, preview.stack.data() + k * previewPhoto),
                  0);
    ByteVector bigMask, smallMask;
    const GhostTraces big = deghost(full, 70, &bigMask);
    const GhostTraces small = deghost(preview, 70, &smallMask);
    std::printf("core x%.3f at full size, x%.3f at preview size\n", big.haze, small.haze);
    EXPECT_GE(big.coverage, 0.99);
    EXPECT_GE(small.coverage, 0.99);
    EXPECT_LE(std::fabs(big.haze - 1.0), 0.05) << "full size x" << big.haze;
    EXPECT_LE(std::fabs(small.haze - 1.0), 0.05) << "preview x" << small.haze;
    EXPECT_LE(std::fabs(small.haze - big.haze), 0.02) << big.haze << " " << small.haze;

    // The preview's mask is the full-size one reduced: each preview pixel
    // against the majority of the full-size pixels it covers. They may part
    // only along the mask's edge, where the marks are grown by a whole
    // sample of a level reduced 2^R times, R stepping with the image's size
    // (4 preview pixels here, 16 full-size pixels, 5.3 preview pixels, at
    // full size).
    std::vector<uint8_t> reduced(static_cast<size_t>(preview.w) * preview.h, 0);
    int64_t reducedArea = 0, previewArea = 0;
    for (int y = 0; y < preview.h; ++y)
        for (int x = 0; x < preview.w; ++x) {
            int set = 0, all = 0;
            for (int fy = scaled(y, preview.h, full.h); fy < scaled(y + 1, preview.h, full.h); ++fy)
                for (int fx = scaled(x, preview.w, full.w); fx < scaled(x + 1, preview.w, full.w); ++fx) {
                    set += bit(bigMask, static_cast<uint64_t>(fy) * full.w + fx) ? 1 : 0;
                    ++all;
                }
            reduced[static_cast<size_t>(y) * preview.w + x] = 2 * set > all ? 1 : 0;
            reducedArea += 2 * set > all ? 1 : 0;
            previewArea += bit(smallMask, static_cast<uint64_t>(y) * preview.w + x) ? 1 : 0;
        }
    // How far a pixel where the two part lies from the reduced mask's edge:
    // the Chebyshev distance to the nearest reduced pixel of the other state.
    constexpr int kFar = 16;
    int worst = 0;
    for (int y = 0; y < preview.h; ++y)
        for (int x = 0; x < preview.w; ++x) {
            const uint8_t r = reduced[static_cast<size_t>(y) * preview.w + x];
            if ((bit(smallMask, static_cast<uint64_t>(y) * preview.w + x) ? 1 : 0) == r)
                continue;
            int d = 1;
            for (; d <= kFar; ++d) {
                bool edge = false;
                for (int yy = std::max(0, y - d); yy <= std::min(preview.h - 1, y + d) && !edge; ++yy)
                    for (int xx = std::max(0, x - d); xx <= std::min(preview.w - 1, x + d) && !edge; ++xx)
                        edge = reduced[static_cast<size_t>(yy) * preview.w + xx] != r;
                if (edge)
                    break;
            }
            worst = std::max(worst, d);
        }
    std::printf("masks: %lld pixels reduced from full size, %lld at preview size, parting up to %d from the edge\n",
                static_cast<long long>(reducedArea), static_cast<long long>(previewArea), worst);
    EXPECT_LE(worst, 3);
    EXPECT_NEAR(static_cast<double>(previewArea) / static_cast<double>(reducedArea), 1.0, 0.15);
}

// ---------------------------------------------------------------------------
// Ghost areas in a sky the base photo clips.

// Where the photo that fills a ghost area holds every pixel of it (and of
// the blend's reach around it) well, the fill is what it has always been,
// byte for byte, though the bracket clips and blackens the middle photo
// elsewhere: a 1/4, 1, 4 bracket of the ramp with a stripe that clips in
// the middle photo at the left and one it leaves black at the right, and
// a hand-drawn area in the middle filled from the middle photo. The hash
// was taken before clipped pixels of a fill were taken from other photos.
TEST(MergeToHDR, AFillTheBasePhotoHoldsKeepsItsBytes)
{
    const int w = 480, h = 320;
    std::vector<float> rgb = ramp_scene(w, h).rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            if (x < 40)
                p[0] = p[1] = p[2] = 3.0f;
            else if (x >= w - 40)
                p[0] = p[1] = p[2] = 0.0005f;
        }
    tvkit::BracketOptions o;
    o.noise_sigma = 1.5f;
    const std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    const auto photos =
        tvkit::render_bracket(tvkit::make_scene_from_radiance(w, h, std::move(rgb)), exposures, o);
    const uint64_t plane = static_cast<uint64_t>(w) * h;
    ByteVector area((plane + 7) / 8, 0);
    for (int y = 120; y < 200; ++y)
        for (int x = 200; x < 280; ++x)
            set_bit(area, static_cast<uint64_t>(y) * w + x);
    MergeToHDR m;
    set_up(m, w, h, 3);
    m.setDeltaT(exposures);
    m.setGhostedMasks({area});
    m.setPhotoAssignedGhostedRects({1});
    const int32_t ghost[2] = {1, 0};
    const auto result = m.mergeImagesToHDR(1, tvkit::pack_photos(photos), 1, 0.0f, ghost);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(bytes_hash(*result), 0xb9066ff7953ae2d2ull) << std::hex << bytes_hash(*result);
}

// A sky that the middle photo of a 1/4, 1/2, 1, 2, 4 bracket clips and
// the darker two record (blue, with brighter streaks of cloud), above
// ground that every photo but the brightest exposes. Something dark crosses
// the sky in the two brighter photos, a little further on in the second,
// and the middle photo fills what the detector marks. Noise of 1.5 codes.
struct ClippedSkyGhost {
    static constexpr int kW = 640, kH = 400, kHorizon = 260;
    std::vector<float> rgb; // the scene's radiance
    ByteVector stack;
    std::vector<float> exposures = tvkit::exposures_ev(5, 1.0f);
    tvkit::Rect first{180, 60, 60, 40};
    tvkit::Rect second{300, 110, 60, 40};

    ClippedSkyGhost() : rgb(static_cast<size_t>(kW) * kH * 3)
    {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                float* p = &rgb[(static_cast<size_t>(y) * kW + x) * 3];
                if (y < kHorizon) {
                    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
                    const float cloud =
                        std::clamp(std::sin(0.05f * fx + 0.11f * fy) * std::sin(0.031f * fy), 0.0f, 1.0f);
                    p[0] = 1.1f + 0.6f * cloud;
                    p[1] = 1.35f + 0.4f * cloud;
                    p[2] = 1.8f;
                } else {
                    const float v = 0.05f + 0.1f * static_cast<float>(x) / kW;
                    p[0] = v;
                    p[1] = 0.9f * v;
                    p[2] = 0.6f * v;
                }
            }
        tvkit::BracketOptions o;
        o.noise_sigma = 1.5f;
        o.ghost.colour = {0.05f, 0.045f, 0.04f};
        o.ghost_at = {{3, first}, {4, second}};
        const auto photos = tvkit::render_bracket(tvkit::make_scene_from_radiance(kW, kH, rgb), exposures, o);
        const auto packed = tvkit::pack_photos(photos);
        stack.assign(packed.begin(), packed.end());
    }

    // Merged over true radiance, channel c.
    double ratio(const ByteVector& hdr, int x, int y, int c) const
    {
        return channel(hdr, kW, x, y, c) / rgb[(static_cast<size_t>(y) * kW + x) * 3 + static_cast<size_t>(c)];
    }
};

// The sky where the ghosts were is as bright as it is, within 5 % (the
// middle photo's clipped sky gave x0.55-0.9), and as blue: blue over red as
// the scene has it. Bands out from the ghost area hold the same, so the
// blend carries no shortfall past its edge; the sky far from the ghosts,
// which the plain merge makes, is the yardstick.
TEST(MergeToHDR, AGhostAreaInAClippedSkyKeepsTheSky)
{
    const ClippedSkyGhost g;
    MergeToHDR m;
    set_up(m, g.kW, g.kH, 5);
    m.setDeltaT(g.exposures);
    const int32_t ghost[2] = {2, 70};
    const auto hdr = m.mergeImagesToHDR(1, g.stack, 1, 0.0f, ghost);
    ASSERT_TRUE(hdr.has_value());
    ASSERT_TRUE(m.finalGhostingMaskInfo().has_value());
    ASSERT_EQ(m.indexBasePhoto(), 2);
    const ByteVector& mask = m.finalGhostingMaskInfo()->ghostMask;

    // Distance of each sky pixel from the mask (Chebyshev, up to 255).
    const int w = g.kW, h = g.kHorizon;
    std::vector<int> distance(static_cast<size_t>(w) * h, 255);
    int64_t covered = 0, objects = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool object = g.first.contains(x, y) || g.second.contains(x, y);
            objects += object ? 1 : 0;
            if (!bit(mask, static_cast<uint64_t>(y) * g.kW + x))
                continue;
            covered += object ? 1 : 0;
            for (int yy = std::max(0, y - 120); yy < std::min(h, y + 121); ++yy)
                for (int xx = std::max(0, x - 120); xx < std::min(w, x + 121); ++xx) {
                    int& d = distance[static_cast<size_t>(yy) * w + xx];
                    d = std::min(d, std::max(std::abs(xx - x), std::abs(yy - y)));
                }
        }
    ASSERT_GE(static_cast<double>(covered) / static_cast<double>(objects), 0.99);
    const int edges[] = {-1, 0, 10, 20, 40, 80, 120};
    constexpr int kBands = 6;
    double sum[kBands][3] = {}, blueOverRed[kBands] = {};
    int64_t count[kBands] = {}, off[kBands] = {};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int d = distance[static_cast<size_t>(y) * w + x];
            for (int b = 0; b < kBands; ++b) {
                if (d <= edges[b] || d > edges[b + 1])
                    continue;
                double worst = 0.0;
                for (int c = 0; c < 3; ++c) {
                    const double r = g.ratio(*hdr, x, y, c);
                    sum[b][c] += r;
                    worst = std::max(worst, std::fabs(r - 1.0));
                }
                blueOverRed[b] += g.ratio(*hdr, x, y, 2) / g.ratio(*hdr, x, y, 0);
                off[b] += worst > 0.05 ? 1 : 0;
                ++count[b];
            }
        }
    double far[3] = {}, farCount = 0.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (distance[static_cast<size_t>(y) * w + x] == 255) {
                for (int c = 0; c < 3; ++c)
                    far[c] += g.ratio(*hdr, x, y, c);
                farCount += 1.0;
            }
    ASSERT_GT(farCount, 1000.0);
    for (int b = 0; b < kBands; ++b) {
        ASSERT_GT(count[b], 0) << b;
        const double n = static_cast<double>(count[b]);
        std::printf("ghost area + %d..%d: x%.3f x%.3f x%.3f, blue/red x%.3f, %.2f %% beyond 5 %%\n", edges[b] + 1,
                    edges[b + 1], sum[b][0] / n, sum[b][1] / n, sum[b][2] / n, blueOverRed[b] / n,
                    100.0 * static_cast<double>(off[b]) / n);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(sum[b][c] / n / (far[c] / farCount), 1.0, 0.05) << "band " << b << " channel " << c;
        EXPECT_NEAR(blueOverRed[b] / n, (far[2] / far[0]), 0.03 * far[2] / far[0]) << "band " << b;
        // Pixel by pixel the darkest photo's noise shows, two stops down
        // (the one a stop down holds the blue too near its top): 7 % of
        // them more than 5 % off in a channel; all of them were.
        if (b == 0) {
            EXPECT_LE(static_cast<double>(off[b]) / n, 0.1);
        }
    }
}

// Which photo fills a pixel the filling photo (the middle one of a 1/4, 1, 4
// bracket) clips or leaves black, on 16 x 8 photos of one colour with the
// mask's one bit at (2, 2): hand-worked values, (code / 256)^2.2 x 256 /
// exposure.
struct FillCase {
    const char* name;
    std::array<int, 3> codes;  // of the darkest, middle and brightest photo (grey)
    float merged;              // the merge's grey there (0: black)
    float expected;            // the fill, or 0 for none
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class ClippedFillTable : public ::testing::TestWithParam<FillCase> {};

TEST_P(ClippedFillTable, TakesThePhotoThatRecordsThePixel)
{
    const FillCase& c = GetParam();
    const int w = 16, h = 8;
    const uint64_t plane = static_cast<uint64_t>(w) * h;
    ByteVector stack;
    for (int code : c.codes)
        stack.insert(stack.end(), plane * 3, static_cast<uint8_t>(code));
    ByteVector hdr(plane * 4, 0);
    if (c.merged > 0.0f) {
        int e = 0;
        const float f = std::frexp(c.merged, &e); // merged = f x 2^e, f in [0.5, 1)
        for (uint64_t x = 0; x < plane; ++x) {
            // one row of 16: m x 2^(E - 128) with m = f x 256
            const uint64_t row = x / w * w * 4, col = x % w;
            hdr[row + col] = hdr[row + w + col] = hdr[row + 2 * w + col] = static_cast<uint8_t>(f * 256.0f);
            hdr[row + 3 * w + col] = static_cast<uint8_t>(e - 8 + 128);
        }
    }
    ByteVector mask((plane + 7) / 8, 0);
    set_bit(mask, 2 * w + 2);
    const std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    const PhotoStack photos{3, w, h, 3, 8, stack.data()};
    const ClippedFill fill = fill_clipped_pixels(photos, exposures.data(), 1, hdr.data(), mask.data(), 0, 4);
    if (c.expected == 0.0f) {
        EXPECT_TRUE(fill.pixels.empty());
        return;
    }
    // Every pixel within reach, in order, at the expected value.
    ASSERT_EQ(fill.pixels.size(), plane);
    for (uint64_t i = 0; i < plane; ++i) {
        ASSERT_EQ(fill.pixels[i], i);
        for (int ch = 0; ch < 3; ++ch)
            ASSERT_NEAR(fill.rgb[3 * i + ch], c.expected, c.expected * 1e-5f) << i;
    }
}

float value_of(int code, float exposure)
{
    return static_cast<float>(std::pow(code / 256.0, 2.2000000476837158) * 256.0 / exposure);
}

INSTANTIATE_TEST_SUITE_P(
    Fill, ClippedFillTable,
    ::testing::Values(
        // The darkest photo records a sky the middle one clips, and the
        // middle one the sky it holds.
        FillCase{"ClippedFromTheDarker", {200, 255, 255}, 0.0f, value_of(200, 0.25f)},
        FillCase{"HeldStaysItsOwn", {100, 190, 255}, 0.0f, 0.0f},
        // Something dark stands in the darkest photo: no sky of that
        // brightness would leave the middle one clipped.
        FillCase{"AnObjectInTheDarkerIsPassedOver", {60, 255, 255}, 0.0f, 0.0f},
        // Clipped everywhere (a lamp): the merge's grey, when it is no
        // duller than the clipping point; else the photo's own.
        FillCase{"ClippedEverywhereTakesTheMerge", {255, 255, 255}, 400.0f, 400.0f},
        FillCase{"ADullerMergeIsLeft", {255, 255, 255}, 100.0f, 0.0f},
        // Black in the middle photo, recorded darkly by the brightest.
        FillCase{"BlackFromTheBrighter", {0, 2, 12}, 0.0f, value_of(12, 4.0f)},
        FillCase{"ABrightObjectInTheBrighterIsPassedOver", {0, 2, 120}, 0.0f, 0.0f}),
    [](const ::testing::TestParamInfo<FillCase>& c) { return std::string(c.param.name); });

} // namespace
