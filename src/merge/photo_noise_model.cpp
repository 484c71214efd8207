#include "merge/photo_noise_model.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv {

namespace {

constexpr int32_t kBlock = 32;

// Brightness compensation of both measures: noise shows less in bright
// areas, where the smoothing width also shrinks to a fifth. The factor is
// (1 - 0.2) / 255 with 0.2 held in single precision.
constexpr double kBrightnessFactor = 0.003137254890273599;
// 1 / 5766, the scale of block_seam_difference for 32 x 32 blocks.
constexpr double kSeamScale = 0.0001734304543877905;

// Blocks whose 16 samples average below 4 or above 251 are nearly black or
// white: clipping hides their noise.
constexpr int32_t kDarkestMean = 4;
constexpr int32_t kBrightestMean = 251;
// At most this many of the quietest blocks of each brightness half get the
// (expensive) seam measure, and the level is the mean of the lowest four.
constexpr int32_t kSeamBlocksPerGroup = 32;
constexpr int32_t kLowestSeams = 4;

struct IntPair {
    int32_t key;
    int32_t index;
};
struct FloatPair {
    float key;
    int32_t index;
};
static_assert(sizeof(IntPair) == 8 && sizeof(FloatPair) == 8, "sort pairs are 8 bytes");

bool saturated(uint32_t v) { return v == 0 || v == 255; }

bool is_strength_factor(float s) { return s >= 0.5f && s <= 1.5f; }

// The first measure of the block whose top-left sample is at `origin`:
// gradients to the right and downward at 16 sample pixels, each channel
// summed apart and scaled up for the differences skipped at clipped samples.
// Also gives the block's mean brightness of those samples (0 for a block
// without measurable gradient).
void first_measure(const uint8_t* pixels, size_t rowLength, size_t origin, float* measure, int32_t* mean)
{
    int32_t sum[3] = {0, 0, 0};
    int32_t total[3] = {0, 0, 0};
    int32_t skipped = 0;
    for (size_t y = 0; y < 32; y += 8) {
        for (size_t x = 0; x < 32; x += 8) {
            const size_t p = origin + y * rowLength + 3 * x;
            for (size_t ch = 0; ch < 3; ++ch) {
                const uint32_t v = pixels[p + ch];
                total[ch] += static_cast<int32_t>(v);
                if (saturated(v)) {
                    skipped += 2;
                    continue;
                }
                const uint32_t right = pixels[p + 3 + ch];
                const uint32_t below = pixels[p + rowLength + ch];
                if (saturated(right))
                    ++skipped;
                else
                    sum[ch] += std::abs(static_cast<int32_t>(v) - static_cast<int32_t>(right));
                if (saturated(below))
                    ++skipped;
                else
                    sum[ch] += std::abs(static_cast<int32_t>(v) - static_cast<int32_t>(below));
            }
        }
    }
    // 288, not 96 (the pair count): the measure is on a scale three times
    // that of a per-pair mean, which the level formula was fitted to.
    const float scale = 1.0f / static_cast<float>(288 - skipped);
    int32_t m = 0;
    for (int32_t s : sum)
        m += static_cast<int32_t>(static_cast<float>(s * 288) * scale);
    *mean = m == 0 ? 0 : (total[0] / 16 + total[1] / 16 + total[2] / 16) / 3;
    *measure = static_cast<float>(static_cast<double>(m) / (1.0 - kBrightnessFactor * *mean));
}

// Per-block tables in the caller's scratch, aligned for their element types.
// A block's position follows from its number, so it is not kept.
struct BlockTables {
    float* measure;
    int32_t* mean;
};

BlockTables block_tables(void* scratch, size_t blocks)
{
    auto address = reinterpret_cast<uintptr_t>(scratch);
    address = (address + 3) & ~uintptr_t{3};
    auto* base = reinterpret_cast<unsigned char*>(address);
    return BlockTables{reinterpret_cast<float*>(base), reinterpret_cast<int32_t*>(base + 4 * blocks)};
}

// Sample offset of the top-left pixel of block (i, j).
size_t block_origin(int32_t i, int32_t j, size_t rowLength)
{
    return static_cast<size_t>(kBlock) * static_cast<size_t>(j) * rowLength + 96 * static_cast<size_t>(i);
}

template <class Pair, class Key>
int32_t sort_indices(int32_t count, const Key* keys, int32_t* indices, int (*compare)(const void*, const void*))
{
    if (count < 1)
        return 0;
    Scratch<Pair> pairs = scratch_alloc<Pair>(static_cast<size_t>(count));
    if (!pairs)
        return -4;
    for (int32_t i = 0; i < count; ++i)
        pairs[i] = Pair{keys[i], i};
    // Stable: blocks with equal keys stay in block-number order, so the same
    // photo always picks the same blocks.
    std::stable_sort(pairs.get(), pairs.get() + count,
                     [compare](const Pair& a, const Pair& b) { return compare(&a, &b) < 0; });
    for (int32_t i = 0; i < count; ++i)
        indices[i] = pairs[i].index;
    return count;
}

} // namespace

int compare_int_key(const void* a, const void* b)
{
    const int32_t x = static_cast<const IntPair*>(a)->key;
    const int32_t y = static_cast<const IntPair*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

int compare_float_key(const void* a, const void* b)
{
    const float x = static_cast<const FloatPair*>(a)->key;
    const float y = static_cast<const FloatPair*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

int32_t sort_indices_by_int(int32_t count, const int32_t* keys, int32_t* indices)
{
    return sort_indices<IntPair>(count, keys, indices, compare_int_key);
}

int32_t sort_indices_by_float(int32_t count, const float* keys, int32_t* indices)
{
    return sort_indices<FloatPair>(count, keys, indices, compare_float_key);
}

int32_t init_noise_model(noise_model* model)
{
    if (model == nullptr)
        return -1;
    noise_model m{};
    m.noise_level = kDefaultNoiseLevel;
    m.white_threshold_share = 0.2f;
    std::fill(std::begin(m.threshold_factor), std::end(m.threshold_factor), 1.0f);
    m.source_luma_share = 0.3f;
    m.source_chroma_share = -0.204229f;
    std::fill(std::begin(m.blend_gain), std::end(m.blend_gain), 1.0f);
    m.detail_scale = 0.2f;
    std::fill(std::begin(m.detail_gain), std::end(m.detail_gain), 1.0f);
    m.luma_fade_start = 100.0f;
    m.luma_fade_width = 137.96f;
    m.chroma_detail_gain = 0.2f;
    m.reserved = 1.0f;
    *model = m;
    return 1;
}

void reset_noise_model_after_failed_estimate(noise_model* model)
{
    const float s = model->noise_level;
    init_noise_model(model);
    if (is_strength_factor(s))
        model->noise_level = kDefaultNoiseLevel * s;
}

float block_seam_difference(int32_t rowLength, int32_t n, int64_t position, const uint8_t* pixels)
{
    if (n < 4)
        return -1.0f; // no seams inside the block
    const size_t row = static_cast<size_t>(rowLength);
    const uint8_t* block = pixels + position;
    const int32_t seams[3] = {n / 4, n / 2, 3 * n / 4};
    float sum = 0.0f;
    int32_t skipped = 0;
    auto pair = [&](uint32_t a, uint32_t b) {
        if (a < 2 || a > 253 || b < 2 || b > 253) {
            ++skipped;
            return;
        }
        sum += static_cast<float>(std::abs(static_cast<int32_t>(a) - static_cast<int32_t>(b)));
    };
    for (int32_t y = 0; y < n; ++y) {
        const uint8_t* line = block + static_cast<size_t>(y) * row;
        for (int32_t s : seams)
            for (size_t ch = 0; ch < 3; ++ch)
                pair(line[3 * static_cast<size_t>(s - 1) + ch], line[3 * static_cast<size_t>(s) + ch]);
    }
    for (int32_t x = 0; x < n; ++x) {
        for (int32_t r : seams) {
            const uint8_t* above = block + static_cast<size_t>(r - 1) * row + 3 * static_cast<size_t>(x);
            for (size_t ch = 0; ch < 3; ++ch)
                pair(above[ch], above[row + ch]);
        }
    }
    const int32_t counted = 18 * n - skipped;
    if (counted <= 0)
        return -1.0f;
    const float scale = static_cast<float>(6 * (n - 1) * (n - 1));
    return sum * scale / static_cast<float>(counted);
}

int32_t estimate_noise_model(int32_t width, int32_t height, int32_t rowLength, noise_model* model, void* scratch,
                             const uint8_t* pixels)
{
    if (model == nullptr || scratch == nullptr || pixels == nullptr || width < 0 || height < 0 ||
        int64_t{rowLength} < int64_t{3} * width)
        return -1;

    // 1. Whole blocks only; pixels past the last one are not looked at.
    const int32_t bx = width / kBlock;
    const int32_t by = height / kBlock;
    const int32_t blocks = bx * by;
    if (blocks == 0)
        return -2;

    // 2.-4. First measure and mean of every block.
    const BlockTables t = block_tables(scratch, static_cast<size_t>(blocks));
    const size_t row = static_cast<size_t>(rowLength);
    for (int32_t j = 0; j < by; ++j) {
        for (int32_t i = 0; i < bx; ++i) {
            const int32_t b = i + bx * j;
            first_measure(pixels, row, block_origin(i, j, row), &t.measure[b], &t.mean[b]);
        }
    }

    // 5. Blocks neither nearly black nor nearly white.
    Scratch<int32_t> kept = scratch_alloc<int32_t>(static_cast<size_t>(blocks));
    Scratch<int32_t> keys = scratch_alloc<int32_t>(static_cast<size_t>(blocks));
    Scratch<int32_t> order = scratch_alloc<int32_t>(static_cast<size_t>(blocks));
    Scratch<float> measures = scratch_alloc<float>(static_cast<size_t>(blocks));
    if (!kept || !keys || !order || !measures)
        return -4;
    int32_t k = 0;
    for (int32_t b = 0; b < blocks; ++b)
        if (t.mean[b] >= kDarkestMean && t.mean[b] <= kBrightestMean)
            kept[k++] = b;
    if (k == 0)
        return -2;

    // 6. The median brightness splits the kept blocks into a darker and a
    // brighter group, each in block-number order.
    for (int32_t q = 0; q < k; ++q)
        keys[q] = t.mean[kept[q]];
    if (sort_indices_by_int(k, keys.get(), order.get()) < 0)
        return -4;
    const int32_t median = keys[order[k / 2]];
    Scratch<int32_t> dark = scratch_alloc<int32_t>(static_cast<size_t>(k));
    Scratch<int32_t> bright = scratch_alloc<int32_t>(static_cast<size_t>(k));
    if (!dark || !bright)
        return -4;
    int32_t nDark = 0, nBright = 0;
    for (int32_t q = 0; q < k; ++q) {
        const int32_t b = kept[q];
        if (t.mean[b] < median)
            dark[nDark++] = b;
        else
            bright[nBright++] = b;
    }
    if (nDark == 0 || nBright == 0)
        return -3;

    // 7.-9. The quietest blocks of each group by the first measure get the
    // seam measure, brightness-compensated. A block whose seam samples are all
    // clipped has no measure and is left out.
    const int32_t chosen = std::min({nDark, nBright, kSeamBlocksPerGroup});
    float seams[2 * kSeamBlocksPerGroup];
    int32_t nSeams = 0;
    for (const auto& [group, size] : {std::pair{dark.get(), nDark}, std::pair{bright.get(), nBright}}) {
        for (int32_t q = 0; q < size; ++q)
            measures[q] = t.measure[group[q]];
        if (sort_indices_by_float(size, measures.get(), order.get()) < 0)
            return -4;
        for (int32_t q = 0; q < chosen; ++q) {
            const int32_t b = group[order[q]];
            const auto origin = static_cast<int64_t>(block_origin(b % bx, b / bx, row));
            const float v = block_seam_difference(rowLength, kBlock, origin, pixels);
            if (v < 0.0f)
                continue;
            seams[nSeams++] =
                static_cast<float>(static_cast<double>(v) * kSeamScale / (1.0 - kBrightnessFactor * t.mean[b]));
        }
    }
    if (nSeams == 0)
        return -2;

    // 10.-11. The lowest four: the level is where the quietest blocks are.
    std::sort(seams, seams + nSeams);
    const int32_t averaged = std::min(nSeams, kLowestSeams);
    float sum = 0.0f;
    for (int32_t q = 0; q < averaged; ++q)
        sum += seams[q];
    const float a = sum / static_cast<float>(averaged);
    float level = std::max(static_cast<float>(35.0 * static_cast<double>(a) - 15.0), 15.0f);

    // 12. A strength factor given on entry.
    const float s = model->noise_level;
    if (is_strength_factor(s))
        level = static_cast<float>(static_cast<double>(level) * std::exp2(2.0 * static_cast<double>(s) - 2.0));

    // 13. The fields the level decides.
    model->noise_level = level;
    model->source_chroma_share = static_cast<float>(
        std::clamp(static_cast<double>(level) * -0.0028571428571428571 + -0.071428571428571425, -0.5, 0.0));
    model->luma_fade_start = 100.0f;
    model->luma_fade_width = std::clamp(2.0f * level + 45.0f, 0.0f, 155.0f);
    return static_cast<int32_t>(level);
}

void noise_model_to_thresholds(const noise_model* model, NoiseThresholds* thresholds)
{
    const noise_model& m = *model;
    NoiseThresholds t{};
    const float base = m.noise_level > 0.00001f ? 1.5f * m.noise_level : 0.000015f;
    const float e = 0.125f * m.detail_scale;
    t.smooth_width[0] = m.threshold_factor[0] * base;
    t.smooth_width[1] = 0.5f * base * m.threshold_factor[1];
    t.smooth_width[2] = 0.25f * base * m.threshold_factor[2];
    t.smooth_width[3] = 0.125f * base * m.threshold_factor[3];
    for (int l = 0; l < 4; ++l)
        t.blend_gain[l] = m.blend_gain[l];
    t.detail_gain[0] = m.detail_gain[0] * e;
    for (int l = 1; l < 4; ++l)
        t.detail_gain[l] = static_cast<float>(static_cast<double>(2.0f * e) * static_cast<double>(m.detail_gain[l]));
    t.bright_attenuation = std::clamp(1.0f - m.white_threshold_share, 0.0f, 0.99f);
    t.chroma_detail_gain = 0.125f * m.chroma_detail_gain;
    t.fade_start = m.luma_fade_start;
    t.fade_end = m.luma_fade_start + m.luma_fade_width;
    t.fade_slope = -1.0f / m.luma_fade_width;
    t.fade_offset = 1.0f - t.fade_slope * m.luma_fade_start;
    t.denoised_luma_share = 1.0f - m.source_luma_share;
    t.denoised_chroma_weight = 1.0f - m.source_chroma_share;
    *thresholds = t;
}

} // namespace tv
