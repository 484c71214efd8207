#include "merge/merge.h"

#include "kit/kit.h"
#include "ghost_mask_test_support.h"
#include "merge/ghost_mask_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace tv;

namespace {

constexpr float kGiven = -1.0f; // exposure mode: use the exposures as given

struct MaskRun {
    int32_t code = 0;
    std::vector<uint8_t> mask;
    std::vector<float> exposures;
};

MaskRun run(const std::vector<uint8_t>& stack, int n, int w, int h, int bits, float strength, float mode,
            std::vector<float> exposures, int threads = 0, int channelOrder = 0)
{
    MaskRun r;
    r.mask.assign(static_cast<size_t>(w) * static_cast<size_t>(h) / 8 + 1, 0);
    exposures.resize(static_cast<size_t>(std::max(n, 0)), 0.0f);
    const float params[2] = {strength, 0.0f};
    if (threads > 0)
        r.code = ghost_mask_auto_threaded(threads, params, PhotoStack{n, w, h, 3, bits, stack.data()}, mode,
                                          channelOrder, exposures.data(), r.mask.data());
    else
        r.code = ghost_mask_auto(params, n, w, h, 3, bits, mode, channelOrder, exposures.data(), stack.data(),
                                 r.mask.data());
    r.exposures = exposures;
    return r;
}

// n uniform photos of w x h, photo k of colour colours[k].
std::vector<uint8_t> uniform_stack(const std::vector<std::array<int, 3>>& colours, int w, int h)
{
    std::vector<uint8_t> s;
    for (const auto& c : colours)
        for (int i = 0; i < w * h; ++i)
            for (int v : c)
                s.push_back(static_cast<uint8_t>(v));
    return s;
}

TEST(GhostMask, ThresholdsAndDepths)
{
    // The integer part toward zero: 44 gives 0 (from -0.6), 43 is the first
    // negative threshold.
    const std::pair<int, int> thresholds[] = {{100, 15}, {70, 15}, {69, 14}, {50, 3}, {46, 0},
                                              {45, 0},   {44, 0},  {43, -1}, {0, -27}};
    for (auto [s, t] : thresholds)
        EXPECT_EQ(ghost_mask_threshold(s), t) << "s " << s;
    // Pixel limits: the strength itself up to the default, then a quarter of
    // each step above it (the menu's 112 and 88 judge at 80 and 74).
    const std::pair<int, int> limits[] = {{-3, -3}, {0, 0}, {55, 55}, {70, 70}, {73, 70},
                                          {74, 71}, {88, 74}, {112, 80}, {806, 254}, {810, 255}};
    for (auto [s, limit] : limits)
        EXPECT_EQ(ghost_mask_pixel_limit(s), limit) << "s " << s;
    const std::pair<int, int> depths[] = {{10, 2}, {999, 2}, {1000, 3}, {1999, 3}, {2000, 4},
                                          {3000, 4}, {7999, 5}, {8000, 6}, {20000, 6}};
    for (auto [side, depth] : depths) {
        EXPECT_EQ(ghost_mask_reduction_depth(side, 5), depth) << side;
        EXPECT_EQ(ghost_mask_reduction_depth(5, side), depth) << side;
    }
    const std::pair<int, int> radii[] = {{1, 1},    {10, 1},    {1499, 1}, {1500, 2},
                                         {2499, 2}, {2500, 3},  {6000, 6}, {20000, 20}};
    for (auto [side, radius] : radii) {
        EXPECT_EQ(ghost_mask_neighbourhood_radius(side, 5), radius) << side;
        EXPECT_EQ(ghost_mask_neighbourhood_radius(5, side), radius) << side;
    }
}

// One photo compares nothing: only a negative threshold marks pixels, and
// then every one of them (and no bit past the image in the last byte).
TEST(GhostMask, OnePhotoOrNone)
{
    const std::vector<uint8_t> stack = uniform_stack({{90, 120, 60}}, 10, 10);
    for (auto [n, strength, all] : {std::tuple{1, 70.0f, false}, std::tuple{1, 44.0f, false},
                                    std::tuple{1, 43.0f, true}, std::tuple{0, 70.0f, false},
                                    std::tuple{0, -1.0f, true}}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " s " << strength);
        const MaskRun r = run(stack, n, 10, 10, 8, strength, kGiven, {1.0f});
        EXPECT_EQ(r.code, 104);
        EXPECT_EQ(count_mask_bits(r.mask, 100), all ? 100 : 0);
        EXPECT_EQ(r.mask[12], all ? 0xF0 : 0x00);
    }
}

// Two uniform photos: the mapping between them is measured from the photos
// themselves, so a uniform pair that brightens (by the exposure ratio or by
// any other curve) leaves the pixels unmarked even at the most sensitive
// strength; a channel that is darker in the brighter photo is marked, as no
// camera curve does that to a still pixel, dark or not.
TEST(GhostMask, UniformPairs)
{
    const float ratio = std::exp2(2.2f); // 8-bit values double
    struct Case {
        const char* name;
        std::array<int, 3> dark, bright;
        bool marked;
    };
    const Case cases[] = {
        {"follows_ratio", {100, 100, 100}, {200, 200, 200}, false},
        {"other_curve", {0, 50, 0}, {0, 255, 255}, false},
        {"black_stays_black", {0, 0, 0}, {0, 0, 60}, false},
        {"darkened_channel", {100, 100, 100}, {255, 0, 255}, true},
        {"darkened_dark_channel", {0, 50, 0}, {0, 0, 60}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MaskRun r = run(uniform_stack({c.dark, c.bright}, 16, 16), 2, 16, 16, 8, 45.0f, kGiven,
                              {1.0f, c.name == std::string("follows_ratio") ? ratio : 1.01f});
        ASSERT_EQ(r.code, 256);
        EXPECT_EQ(count_mask_bits(r.mask, 256), c.marked ? 256 : 0);
    }
}

// A bracket of the test scene with a bright object standing in the middle
// photo only: its area is marked (grown a little), nothing far from it is.
struct GhostScene {
    int w = 320, h = 240;
    tvkit::Rect object{40, 150, 40, 40};
    std::vector<tvkit::Photo> photos;

    GhostScene(int width = 320, int height = 240) : w(width), h(height)
    {
        tvkit::BracketOptions o;
        o.ghost.colour = {0.9f, 0.85f, 0.8f};
        o.ghost_at = {{1, object}};
        photos = tvkit::render_bracket(tvkit::make_scene(w, h), {0.25f, 1.0f, 4.0f}, o);
    }
    // The photos in the given order, packed.
    std::vector<uint8_t> stack(const std::vector<int>& order) const
    {
        std::vector<tvkit::Photo> p;
        for (int i : order)
            p.push_back(photos[static_cast<size_t>(i)]);
        return tvkit::pack_photos(p);
    }
};

TEST(GhostMask, MovingObjectIsMarkedAndGrown)
{
    const GhostScene g;
    const MaskRun r = run(g.stack({0, 1, 2}), 3, g.w, g.h, 8, 70.0f, kGiven, {0.25f, 1.0f, 4.0f});
    ASSERT_EQ(r.code, g.w * g.h);
    int64_t inside = 0, grownRing = 0, far = 0;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
            if (!mask_bit(r.mask, int64_t{y} * g.w + x))
                continue;
            const bool in = g.object.contains(x, y);
            const bool near = tvkit::Rect{g.object.x - 16, g.object.y - 16, g.object.width + 32,
                                          g.object.height + 32}.contains(x, y);
            inside += in ? 1 : 0;
            grownRing += (near && !in) ? 1 : 0;
            far += near ? 0 : 1;
        }
    EXPECT_EQ(inside, int64_t{g.object.width} * g.object.height);
    EXPECT_GT(grownRing, 4 * g.object.width); // the marks reach past the object
    EXPECT_EQ(far, 0);
}

// The photos may come in any order: the bounds travel with each photo, so
// the same set gives the same mask, with given and with estimated exposures.
TEST(GhostMask, InputOrderDoesNotMatter)
{
    const GhostScene g;
    const std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    for (float mode : {kGiven, 0.0f}) {
        SCOPED_TRACE(mode);
        const MaskRun sorted = run(g.stack({0, 1, 2}), 3, g.w, g.h, 8, 70.0f, mode, exposures);
        ASSERT_GT(count_mask_bits(sorted.mask, int64_t{g.w} * g.h), 0);
        for (const std::vector<int>& order : {std::vector<int>{2, 0, 1}, std::vector<int>{1, 2, 0}}) {
            std::vector<float> e;
            for (int i : order)
                e.push_back(exposures[static_cast<size_t>(i)]);
            const MaskRun shuffled = run(g.stack(order), 3, g.w, g.h, 8, 70.0f, mode, e);
            EXPECT_EQ(shuffled.mask, sorted.mask);
            if (mode == 0.0f) {
                for (size_t k = 0; k < order.size(); ++k)
                    EXPECT_EQ(shuffled.exposures[k], sorted.exposures[static_cast<size_t>(order[k])]);
            }
        }
    }
}

// A block whose red and blue darken in the brighter photo while its
// surround brightens as the exposures say is marked, grown a little and no
// farther, whichever order the photos come in.
TEST(GhostMask, DarkeningBlockIsMarkedInEitherOrder)
{
    const int w = 64, h = 64;
    std::vector<uint8_t> dark = uniform_stack({{30, 30, 30}}, w, h);
    std::vector<uint8_t> bright = uniform_stack({{72, 72, 72}}, w, h);
    for (int y = 16; y < 48; ++y)
        for (int x = 16; x < 48; ++x) {
            const auto i = static_cast<size_t>(y * w + x) * 3;
            dark[i] = 40;
            dark[i + 1] = 30;
            dark[i + 2] = 40;
            bright[i] = 0;
            bright[i + 1] = 200;
            bright[i + 2] = 0;
        }
    std::vector<uint8_t> sorted = dark, reversed = bright;
    sorted.insert(sorted.end(), bright.begin(), bright.end());
    reversed.insert(reversed.end(), dark.begin(), dark.end());
    const MaskRun a = run(sorted, 2, w, h, 8, 70.0f, kGiven, {1.0f, 2.0f});
    const MaskRun b = run(reversed, 2, w, h, 8, 70.0f, kGiven, {2.0f, 1.0f});
    int64_t inside = 0, far = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool set = mask_bit(a.mask, int64_t{y} * w + x);
            inside += (set && x >= 16 && x < 48 && y >= 16 && y < 48) ? 1 : 0;
            far += (set && (x < 8 || x >= 56 || y < 8 || y >= 56)) ? 1 : 0;
        }
    EXPECT_EQ(inside, 32 * 32);
    EXPECT_EQ(far, 0);
    EXPECT_EQ(b.mask, a.mask);
}

// 16-bit photos are judged by their high bytes; a B, G, R layout with the
// channel-order flag gives the R, G, B result; the thread count changes
// nothing.
TEST(GhostMask, DepthLayoutAndThreadsAgree)
{
    const GhostScene g(517, 300);
    const std::vector<float> exposures = {0.25f, 1.0f, 4.0f};
    const std::vector<uint8_t> stack = g.stack({0, 1, 2});
    const MaskRun reference = run(stack, 3, g.w, g.h, 8, 70.0f, kGiven, exposures, 1);
    ASSERT_GT(count_mask_bits(reference.mask, int64_t{g.w} * g.h), 0);

    EXPECT_EQ(run(stack, 3, g.w, g.h, 8, 70.0f, kGiven, exposures, 7).mask, reference.mask);

    std::vector<uint8_t> wide(stack.size() * 2);
    for (size_t i = 0; i < stack.size(); ++i) {
        const auto v = static_cast<uint16_t>(stack[i] * 256 + (i * 37) % 256);
        std::memcpy(wide.data() + 2 * i, &v, 2);
    }
    EXPECT_EQ(run(wide, 3, g.w, g.h, 16, 70.0f, kGiven, exposures, 3).mask, reference.mask);

    std::vector<uint8_t> bgr = stack;
    for (size_t i = 0; i + 2 < bgr.size(); i += 3)
        std::swap(bgr[i], bgr[i + 2]);
    EXPECT_EQ(run(bgr, 3, g.w, g.h, 8, 70.0f, kGiven, exposures, 0, 1).mask, reference.mask);
}

// What the alignment leaves: a checkerboard of 48-pixel squares that lies
// `shift` pixels lower and further right in the brighter photo (its edges
// away from the frame's, where one photo would show a band the other
// lacks). A pixel is judged against the codes around it within a radius
// that grows with the image (one pixel per 1000 of its larger side), so a
// shift within the radius is no ghost and one beyond it is; every thread
// count gives the same mask, the rows a band starts with included.
TEST(GhostMask, ShiftWithinTheNeighbourhoodIsNoGhost)
{
    struct Case {
        int width;
        int shift;
        bool marked;
    };
    const Case cases[] = {{1400, 1, false}, {1400, 2, true},  {1600, 2, false},
                          {1600, 3, true},  {3600, 4, false}, {3600, 5, true}};
    const int h = 96;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " shifted by " << c.shift);
        std::vector<uint8_t> stack;
        for (int photo = 0; photo < 2; ++photo) {
            const int shift = photo == 0 ? 0 : c.shift;
            const int dark = photo == 0 ? 60 : 90, light = photo == 0 ? 140 : 210;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < c.width; ++x) {
                    const bool lit = ((x - shift + 120) / 48 + (y - shift + 120) / 48) % 2 != 0;
                    stack.insert(stack.end(), 3, static_cast<uint8_t>(lit ? light : dark));
                }
        }
        const int64_t pixels = int64_t{c.width} * h;
        const MaskRun one = run(stack, 2, c.width, h, 8, 70.0f, kGiven, {1.0f, 2.0f}, 1);
        const int64_t marked = count_mask_bits(one.mask, pixels);
        if (c.marked)
            EXPECT_GT(marked, pixels / 10);
        else
            EXPECT_EQ(marked, 0);
        EXPECT_EQ(run(stack, 2, c.width, h, 8, 70.0f, kGiven, {1.0f, 2.0f}, 7).mask, one.mask);
    }
}

// Refusals leave the mask and the exposures alone; a run only ever sets bits.
TEST(GhostMask, RefusalsAndExistingBits)
{
    const std::vector<uint8_t> stack = uniform_stack({{100, 100, 100}, {255, 0, 255}}, 16, 16);
    const float params[1] = {45.0f};
    std::vector<uint8_t> mask(33, 0x5A);
    std::vector<float> e = {1.0f, 1.5f};
    EXPECT_EQ(ghost_mask_auto(params, 2, 16, 16, 3, 12, 0.0f, 0, e.data(), stack.data(), mask.data()), -2);
    EXPECT_EQ(ghost_mask_auto(nullptr, 2, 16, 16, 3, 8, 0.0f, 0, e.data(), stack.data(), mask.data()), -1);
    EXPECT_EQ(ghost_mask_auto(params, 2, 16, 16, 3, 8, 0.0f, 0, e.data(), nullptr, mask.data()), -1);
    EXPECT_EQ(ghost_mask_auto(params, 2, 1 << 16, 1 << 16, 3, 8, 0.0f, 0, e.data(), stack.data(), mask.data()), -1);
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t b) { return b == 0x5A; }));
    EXPECT_EQ(e, (std::vector<float>{1.0f, 1.5f}));

    // The uniform pair that follows its ratio marks nothing, so every bit set
    // before the call is still there and nothing is added.
    const std::vector<uint8_t> still = uniform_stack({{100, 100, 100}, {200, 200, 200}}, 16, 16);
    e = {1.0f, std::exp2(2.2f)};
    EXPECT_EQ(ghost_mask_auto(params, 2, 16, 16, 3, 8, kGiven, 0, e.data(), still.data(), mask.data()), 256);
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](uint8_t b) { return b == 0x5A; }));

    // An unusable exposure is replaced by estimates, written back.
    e = {1.0f, 0.0f};
    std::fill(mask.begin(), mask.end(), 0);
    EXPECT_EQ(ghost_mask_auto(params, 2, 16, 16, 3, 8, kGiven, 0, e.data(), stack.data(), mask.data()), 256);
    EXPECT_TRUE(e[0] > 0.0f && e[1] > 0.0f) << e[0] << " " << e[1];
}

// A noisy bracket of `photos` photos of width x height, `bits` a sample,
// every exposure 2.5 times the one before: bands of scene codes, a clipped
// and a black stripe, rare codes, and a block that moves 40 columns a photo.
std::vector<uint8_t> noisy_bracket(int width, int height, int bits, int photos)
{
    uint32_t seed = 12345u + static_cast<uint32_t>(width);
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8u;
    };
    std::vector<uint8_t> stack;
    for (int k = 0; k < photos; ++k)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool block = x >= 40 * k && x < 40 * k + 30 && y >= 8 && y < 24;
                for (int ch = 0; ch < 3; ++ch) {
                    int v = 20 + ((x / 13 + y / 7 + ch) % 5) * 12 + (x % 97 == 0 ? 60 : 0);
                    v = (v * (2 + 5 * k)) / 2;
                    if (x % 211 < 9)
                        v = 255;
                    if (x % 173 < 7)
                        v = 0;
                    if (block)
                        v = 30 + 80 * ch;
                    v += static_cast<int>(next() % 7) - 3;
                    if (next() % 89 == 0)
                        v = static_cast<int>(next() % 256);
                    v = std::clamp(v, 0, 255);
                    if (bits == 8) {
                        stack.push_back(static_cast<uint8_t>(v));
                    } else {
                        const auto wide = static_cast<uint16_t>(v * 256 + static_cast<int>(next() % 256));
                        stack.push_back(static_cast<uint8_t>(wide & 0xff));
                        stack.push_back(static_cast<uint8_t>(wide >> 8));
                    }
                }
            }
    return stack;
}

std::vector<float> noisy_bracket_exposures(int photos)
{
    std::vector<float> exposures;
    for (int k = 0; k < photos; ++k)
        exposures.push_back(std::pow(2.5f, static_cast<float>(k)));
    return exposures;
}

// The masks of noisy brackets with clipped and black areas, rare codes and
// a moving block, at neighbourhood radii 1 to 3 and widths on either side of
// the 512-column tiles, 8 and 16 bits, pinned by their hashes: the pixel
// pass is reworked for speed now and then, and must keep every byte, the
// opened fence sides (-1 and 256) and the tiles' seams included. 1 and 7
// threads agree.
TEST(GhostMask, PinnedMasksOfNoisyBrackets)
{
    struct Case {
        int width;
        int height;
        int bits;
        int photos;
        uint64_t hash;
    };
    const Case cases[] = {{511, 61, 8, 2, 0x008e00c909bf54f1ull},  {513, 47, 16, 3, 0xe8617290ec1a0619ull},
                          {1030, 40, 8, 3, 0x2bda64e0175c2212ull}, {1600, 33, 8, 4, 0x255f5eee94f453efull},
                          {2600, 29, 8, 3, 0x95c19fff355546b4ull}, {7, 5, 8, 3, 0xe4bc4fd9252be94full}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.bits << " bits");
        const std::vector<uint8_t> stack = noisy_bracket(c.width, c.height, c.bits, c.photos);
        const std::vector<float> exposures = noisy_bracket_exposures(c.photos);
        const MaskRun one = run(stack, c.photos, c.width, c.height, c.bits, 70.0f, kGiven, exposures, 1);
        const int64_t pixels = int64_t{c.width} * c.height;
        ASSERT_EQ(one.code, (pixels + 7) / 8 * 8);
        const uint64_t hash = bytes_hash(one.mask);
        // Pins of empty masks would say little (the tiny frame aside).
        EXPECT_GT(count_mask_bits(one.mask, pixels), c.width > 64 ? pixels / 50 : -1);
        EXPECT_EQ(hash, c.hash);
        EXPECT_EQ(run(stack, c.photos, c.width, c.height, c.bits, 70.0f, kGiven, exposures, 7).mask, one.mask);
    }
}

// The same kind of bracket at pixel limits from the lowest that still leaves
// pixels unmarked (below 45 the smoothed marks' threshold marks every
// pixel) to where only the worst excesses are left, radius 1 and 2,
// 8 and 16 bits: whatever shortcut the pixel pass takes for pixels it can
// tell are still, the masks keep every byte at every limit. Above the
// default 70 a strength s judges pixels at the default's limit and keeps the
// areas in which enough of them pass 70 + (s - 70) / 4, so the strengths
// here are 70 + 4 (limit - 70) for the limits 90, 112, 160, 255, 300 and
// 420; on these low brackets the marks are one area, kept whole (the
// default's mask) or dropped.
TEST(GhostMask, PinnedMasksAcrossStrengths)
{
    struct Case {
        int width;
        int height;
        int bits;
        float strength;
        uint64_t hash;
    };
    const Case cases[] = {
        {1030, 40, 8, 55.0f, 0xb36b892e74dfd616ull},  {1030, 40, 8, 62.0f, 0x9f15c372197c5a8dull},
        {1030, 40, 8, 150.0f, 0x2bda64e0175c2212ull},  {1030, 40, 8, 238.0f, 0x2bda64e0175c2212ull},
        {1030, 40, 8, 430.0f, 0x2bda64e0175c2212ull}, {1030, 40, 8, 810.0f, 0xe0a1a559545d3f47ull},
        {1030, 40, 8, 990.0f, 0xe0a1a559545d3f47ull}, {1030, 40, 8, 1470.0f, 0xe0a1a559545d3f47ull},
        {1600, 33, 8, 55.0f, 0x8de5c46d725a8147ull},  {1600, 33, 8, 238.0f, 0x5a2785be87dca6c4ull},
        {513, 47, 16, 238.0f, 0xe8617290ec1a0619ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.bits << " bits, strength "
                                        << c.strength);
        const std::vector<uint8_t> stack = noisy_bracket(c.width, c.height, c.bits, 3);
        const MaskRun one = run(stack, 3, c.width, c.height, c.bits, c.strength, kGiven, noisy_bracket_exposures(3), 1);
        const int64_t pixels = int64_t{c.width} * c.height;
        if (c.strength <= 70.0f) {
            EXPECT_GT(count_mask_bits(one.mask, pixels), 0);
            EXPECT_LT(count_mask_bits(one.mask, pixels), pixels);
        } else {
            const MaskRun medium =
                run(stack, 3, c.width, c.height, c.bits, 70.0f, kGiven, noisy_bracket_exposures(3), 1);
            EXPECT_TRUE(one.mask == medium.mask || count_mask_bits(one.mask, pixels) == 0);
        }
        EXPECT_EQ(bytes_hash(one.mask), c.hash);
    }
}

// The menu's settings in order on the noisy brackets, 8 and 16 bits, two to
// four photos: a stronger setting marks at least as many pixels as the one
// before it, and from "Very Mild" to "Medium" every pixel a milder setting
// marks the next one marks too (the milder settings keep areas of the
// default's marks). "Very Mild" once marked pixels "Mild" and "Medium"
// left, and more of them: its marks were grown where its own, not the
// default's, fell, and the growing step lets a neighbour's smaller mark
// replace a larger one.
TEST(GhostMask, MilderSettingsMarkWithinStrongerOnes)
{
    struct Case {
        int width;
        int height;
        int bits;
        int photos;
    };
    const Case cases[] = {{511, 61, 8, 2}, {513, 47, 16, 3}, {1030, 40, 8, 3}, {1600, 33, 8, 4}, {700, 300, 8, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.bits << " bits, " << c.photos
                                        << " photos");
        const std::vector<uint8_t> stack = noisy_bracket(c.width, c.height, c.bits, c.photos);
        const std::vector<float> exposures = noisy_bracket_exposures(c.photos);
        const int64_t pixels = int64_t{c.width} * c.height;
        std::vector<std::vector<uint8_t>> masks;
        for (const MenuSetting& s : kMenu) {
            const float strength = static_cast<float>(s.strength);
            masks.push_back(run(stack, c.photos, c.width, c.height, c.bits, strength, kGiven, exposures).mask);
        }
        for (size_t i = 0; i + 1 < masks.size(); ++i) {
            int64_t outside = 0, marked = 0, next = 0;
            for (int64_t p = 0; p < pixels; ++p) {
                outside += mask_bit(masks[i], p) && !mask_bit(masks[i + 1], p) ? 1 : 0;
                marked += mask_bit(masks[i], p) ? 1 : 0;
                next += mask_bit(masks[i + 1], p) ? 1 : 0;
            }
            EXPECT_LE(marked, next) << kMenu[i].name << " against " << kMenu[i + 1].name;
            // The milder settings are taken from the default's marks.
            if (kMenu[i + 1].strength >= 70) {
                EXPECT_EQ(outside, 0) << kMenu[i].name << " marks " << outside << " pixels " << kMenu[i + 1].name
                                      << " leaves";
            }
        }
    }
}

// The pixel pass clears the pixels it can tell are still either with wide
// byte permutes or with baseline instructions, chosen by the processor; both
// paths run here (the wide one where this processor has it) on the noisy
// brackets, radius 1 to 3, 8 and 16 bits, strengths whose pixel limits lie
// inside and outside the range the wide path takes (806 and 810 judge at 254
// and 255), and give the same masks.
TEST(GhostMask, WideAndBaselinePathsAgree)
{
    struct Case {
        int width;
        int height;
        int bits;
        int photos;
        float strength;
    };
    const Case cases[] = {{511, 61, 8, 2, 70.0f},    {513, 47, 16, 3, 70.0f},  {1030, 40, 8, 3, 55.0f},
                          {1600, 33, 8, 4, 112.0f},  {2600, 29, 8, 3, 70.0f},  {1030, 40, 8, 3, 806.0f},
                          {1030, 40, 8, 3, 810.0f},  {1030, 40, 8, 3, -1.0f}};
    const bool wide = ghost_mask_allow_wide_path(true);
    if (!wide)
        std::printf("This processor has no wide path: the baseline is compared with itself.\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.bits << " bits, strength "
                                        << c.strength);
        const std::vector<uint8_t> stack = noisy_bracket(c.width, c.height, c.bits, c.photos);
        const std::vector<float> exposures = noisy_bracket_exposures(c.photos);
        ghost_mask_allow_wide_path(true);
        const MaskRun automatic = run(stack, c.photos, c.width, c.height, c.bits, c.strength, kGiven, exposures, 3);
        ghost_mask_allow_wide_path(false);
        const MaskRun baseline = run(stack, c.photos, c.width, c.height, c.bits, c.strength, kGiven, exposures, 3);
        ghost_mask_allow_wide_path(true);
        ASSERT_EQ(automatic.code, baseline.code);
        EXPECT_TRUE(automatic.mask == baseline.mask);
    }
}

} // namespace
