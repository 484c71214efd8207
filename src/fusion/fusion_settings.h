// The slots of the 60-float MethodParams block that the fusion kernels read
// (and, for the collapse gain, write). "Fusion/Natural" names them Strength,
// ExposureBalance, ShadowsContrast and Sharpness; "Fusion/Interior" hands the
// same kernels rewritten values in the same slots.
#pragma once

namespace tv {

inline constexpr int kFusionStrengthSlot = 0;        // exponent of the weight curve
inline constexpr int kFusionExposureBalanceSlot = 1; // balance factors by brightness rank
inline constexpr int kFusionShadowsContrastSlot = 2; // above 0: shaped tone curve instead of the bell
inline constexpr int kFusionSharpnessSlot = 8;       // local-contrast gain of the collapse
inline constexpr int kFusionGainVariantSlot = 13;    // 1..7: level-dependent collapse gain

} // namespace tv
