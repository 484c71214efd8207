// The slots of the 60-float MethodParams block that the fusion kernels and
// engines read (and, for the collapse gain and the Interior rewrite, write).
// The settings are looked up by name in the method schema; "Fusion/Interior"
// hands the same kernels rewritten values in the Natural slots, and
// "Fusion/Intensive" and "Fusion/2 images" give some of the same slot numbers
// meanings of their own.
#pragma once

#include "imageio/imageio.h"

namespace tv {

inline constexpr int kFusionStrengthSlot = setting_slot(Method::FusionNatural, "Strength"); // exponent of the weight curve
inline constexpr int kFusionExposureBalanceSlot =
    setting_slot(Method::FusionNatural, "ExposureBalance"); // balance factors by brightness rank
inline constexpr int kFusionShadowsContrastSlot =
    setting_slot(Method::FusionNatural, "ShadowsContrast"); // above 0: shaped tone curve instead of the bell
inline constexpr int kFusionPanoramaSlot =
    setting_slot(Method::FusionNatural, "IsPano360"); // its integer part is the wrap flag
inline constexpr int kFusionSharpnessSlot =
    setting_slot(Method::FusionNatural, "Sharpness"); // local-contrast gain of the collapse
inline constexpr int kFusionInteriorSlot = setting_slot(Method::FusionInterior, "Interior"); // exactly 1: the Interior path
// Words the engine sets for itself or its callers set for a run.
inline constexpr int kFusionInteriorLiftSlot = 10;   // Interior: set to 5.625 for the second stage
inline constexpr int kFusionGainVariantSlot = 13;    // 1..7: level-dependent collapse gain
inline constexpr int kFusionInteriorStageSlot = 18;  // Interior: set to 1 for the second stage
inline constexpr int kFusionRunModeSlot = 19;        // 0 full run; 1 reuse the kept image

// "Fusion/Interior" as it arrives: DepthHighlights (the gamma of the lifted
// photo), Highlights, Shadows.
inline constexpr int kInteriorDepthHighlightsSlot = setting_slot(Method::FusionInterior, "DepthHighlights");
inline constexpr int kInteriorHighlightsSlot = setting_slot(Method::FusionInterior, "Highlights");
inline constexpr int kInteriorShadowsSlot = setting_slot(Method::FusionInterior, "Shadows");

// "Fusion/Intensive": Strength (narrower bells when larger), Radius of the
// edge-preserving smoothing.
inline constexpr int kIntensiveStrengthSlot = setting_slot(Method::FusionIntensive, "Strength");
inline constexpr int kIntensiveRadiusSlot = setting_slot(Method::FusionIntensive, "Radius");

// "Fusion/2 images": the indices of the two photos, set by the caller.
inline constexpr int kTwoImagesFirstSlot = 0;
inline constexpr int kTwoImagesSecondSlot = 1;

// Method codes of the fusion engines.
inline constexpr int kMethodFusionNatural = method_code(Method::FusionNatural);
inline constexpr int kMethodFusionIntensive = method_code(Method::FusionIntensive);
inline constexpr int kMethodMeanWithAlpha = method_code(Method::MeanWithAlpha);
inline constexpr int kMethodFusionTwoImages = method_code(Method::FusionTwoImages);
inline constexpr int kMethodAverage = method_code(Method::Average);
inline constexpr int kMethodFusionInterior = method_code(Method::FusionInterior);

} // namespace tv
