// The slots of the 60-float MethodParams block that the fusion kernels and
// engines read (and, for the collapse gain and the Interior rewrite, write).
// "Fusion/Natural" names slots 0, 1, 2 and 8 Strength, ExposureBalance,
// ShadowsContrast and Sharpness; "Fusion/Interior" hands the same kernels
// rewritten values in the same slots. "Fusion/Intensive" and "Fusion/2
// images" give some of the same slot numbers meanings of their own.
#pragma once

namespace tv {

inline constexpr int kFusionStrengthSlot = 0;        // exponent of the weight curve
inline constexpr int kFusionExposureBalanceSlot = 1; // balance factors by brightness rank
inline constexpr int kFusionShadowsContrastSlot = 2; // above 0: shaped tone curve instead of the bell
inline constexpr int kFusionPanoramaSlot = 7;        // IsPano360: its integer part is the wrap flag
inline constexpr int kFusionSharpnessSlot = 8;       // local-contrast gain of the collapse
inline constexpr int kFusionInteriorSlot = 9;        // exactly 1: the Interior path
inline constexpr int kFusionInteriorLiftSlot = 10;   // Interior: set to 5.625 for the second stage
inline constexpr int kFusionGainVariantSlot = 13;    // 1..7: level-dependent collapse gain
inline constexpr int kFusionInteriorStageSlot = 18;  // Interior: set to 1 for the second stage
inline constexpr int kFusionRunModeSlot = 19;        // 0 full run; 1 reuse the kept image

// "Fusion/Interior" as it arrives: slot 0 DepthHighlights (the gamma of the
// lifted photo), 1 Highlights, 2 Shadows.
inline constexpr int kInteriorDepthHighlightsSlot = 0;
inline constexpr int kInteriorHighlightsSlot = 1;
inline constexpr int kInteriorShadowsSlot = 2;

// "Fusion/Intensive": slot 0 Strength (narrower bells when larger), slot 2
// Radius of the edge-preserving smoothing.
inline constexpr int kIntensiveStrengthSlot = 0;
inline constexpr int kIntensiveRadiusSlot = 2;

// "Fusion/2 images": the indices of the two photos.
inline constexpr int kTwoImagesFirstSlot = 0;
inline constexpr int kTwoImagesSecondSlot = 1;

// Method codes of the fusion engines.
inline constexpr int kMethodFusionNatural = 10;
inline constexpr int kMethodFusionIntensive = 11;
inline constexpr int kMethodMeanWithAlpha = 12;
inline constexpr int kMethodFusionTwoImages = 13;
inline constexpr int kMethodAverage = 14;
inline constexpr int kMethodFusionInterior = 15;

} // namespace tv
