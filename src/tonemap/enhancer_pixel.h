// Per-pixel arithmetic that the Details Enhancer's gradient stage and final
// pass must agree on to the bit (the final pass places each pixel by the same
// log luminance the gradients were taken of), and the settings words both
// read. Private to the tone-mapping library.
#pragma once

#include "tonemap/poisson_team.h"

#include "colorstage/colorstage.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/imageio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tv::enhancer {

// Settings words of method code 1, by their names in the method schema.
consteval int named_word(std::string_view name) { return setting_slot(Method::DetailsEnhancer, name); }
inline constexpr int kToneCompressionWord = named_word("ToneCompression");
inline constexpr int kStrengthWord = named_word("Strength");
inline constexpr int kSaturationWord = named_word("Saturation");
inline constexpr int kWhiteClipWord = named_word("WhiteClip");
inline constexpr int kBlackClipWord = named_word("BlackClip");
inline constexpr int kLightSmoothingWord = named_word("Smoothing");
inline constexpr int kDetailContrastWord = named_word("DetailContrast");
inline constexpr int kMicrosmoothingWord = named_word("Microsmoothing");
inline constexpr int kBrightnessWord = named_word("Brightness");
inline constexpr int kHighlightsSmoothingWord = named_word("HighlightsSmoothing");
inline constexpr int kShadowsSmoothingWord = named_word("ShadowsSmoothing");
inline constexpr int kShadowsClippingWord = named_word("ShadowsClipping");
inline constexpr int kColourTemperatureWord = named_word("ColorTemperature");
inline constexpr int kSaturationHighlightsWord = named_word("SaturationHighlights");
inline constexpr int kSaturationShadowsWord = named_word("SaturationShadows");
inline constexpr int kPanoramaWord = named_word("IsPano360");
inline constexpr int kSmoothingModeWord = named_word("SmoothingMode");
inline constexpr int kSliderSmoothingWord = named_word("SliderSmoothing");
// Words the engine's callers set for a run, not settings.
inline constexpr int kWindowWord = 18;
inline constexpr int kRunModeWord = 19;
inline constexpr int kFirstColumnWord = 56;
inline constexpr int kEndColumnWord = 57;

// runMode values (word 19).
inline constexpr float kRunReuse = 1.0f;
inline constexpr float kRunKeep = 2.0f;

// Slider mode: word 16 truncated is not 0. Every stage and the entry decide
// through this one reading, so a preset's 0.5 or 1.7 cannot send the entry
// down one road and a stage down another.
inline bool slider_mode(const MethodParams* params)
{
    return setting_as_int(params->slot[kSmoothingModeWord]) != 0;
}

inline bool panorama(const MethodParams* params)
{
    return setting_as_int(params->slot[kPanoramaWord]) != 0;
}

// Rec. 709 luminance in single precision, summed in this order.
inline float luminance(float r, float g, float b)
{
    return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

// Log luminance of a RgbePlanarRows pixel: ln(Y x table[E]). False (and no
// value) for a pixel without light: exponent byte 0 or Y not above 0.
inline bool rgbe_log_luminance(uint8_t r, uint8_t g, uint8_t b, uint8_t e, const float* exponentTable, float* out)
{
    const float y = luminance(r, g, b);
    if (e == 0 || !(y > 0.0f))
        return false;
    *out = std::log(y * exponentTable[e]);
    return true;
}

// The log of a pixel that has no light of its own: below -99999999.
inline constexpr float kNoLightLog = -1e9f;
inline bool has_light(float h)
{
    return h > -99999999.0f;
}

// A histogram of `bins` counts over rows 0 .. rows-1 of `width` values: each
// band of rows counts into its own histogram (count(firstRow, endRow,
// counts)), and the bands are added up, so the counts are those of one pass
// whatever the split. Without memory for the bands' histograms one band
// counts alone.
template <class CountRows>
void banded_histogram(const TaskRunner& runner, int32_t threads, int32_t rows, int64_t width, int32_t bins,
                      int32_t* histogram, const CountRows& count)
{
    std::fill(histogram, histogram + bins, 0);
    const int32_t bands = engine_thread_count(threads, rows, width);
    Scratch<int32_t> parts;
    if (bands > 1)
        parts = scratch_alloc_zeroed<int32_t>(static_cast<size_t>(bands) * static_cast<size_t>(bins));
    if (!parts) {
        count(int32_t{0}, rows, histogram);
        return;
    }
    runner.run(bands, [&](int32_t b) {
        count(static_cast<int32_t>(static_cast<int64_t>(b) * rows / bands),
              static_cast<int32_t>(static_cast<int64_t>(b + 1) * rows / bands),
              parts.get() + static_cast<size_t>(b) * static_cast<size_t>(bins));
    });
    for (int32_t b = 0; b < bands; ++b) {
        const int32_t* part = parts.get() + static_cast<size_t>(b) * static_cast<size_t>(bins);
        for (int32_t i = 0; i < bins; ++i)
            histogram[i] += part[i];
    }
}

// x^e for the exponents a pass meets most: 0.5 (the default saturation) by
// the square root, 1 and 0 exactly, others through pow.
inline float power(float x, float e)
{
    if (e == 0.5f)
        return std::sqrt(x);
    if (e == 1.0f)
        return x;
    if (e == 0.0f)
        return 1.0f;
    return std::pow(x, e);
}

} // namespace tv::enhancer
