#pragma once

#include "engine/model/Presets.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace larimo
{

// A choice as every reader sees it: a raw parameter value rounded to the
// nearest index (halves away from zero) and clamped to 0..count-1.
inline int choiceIndex(float rawValue, int count = 3) noexcept
{
    if (! std::isfinite(rawValue))
        return 0;

    return (int) std::clamp(std::lround(rawValue), 0L, (long) count - 1);
}

// The choices' labels, as the parameters and the window show them.
inline constexpr std::array<const char*, 3> kTargetLabels { "0 dB", "-3 dB", "-6 dB" };
inline constexpr std::array<const char*, 3> kQualityLabels { "Normal", "HQ", "Ultra" };

// The loudness choice: index 0 ("Peak only") leaves the output level to the
// peak ceiling; index i > 0 is the delivery preset kPresets[i - 1].
inline constexpr const char* kPeakOnlyLabel = "Peak only";
inline constexpr int kLoudnessChoices = 1 + (int) kPresets.size();

inline const Preset* presetForLoudness(int loudnessIndex) noexcept
{
    return loudnessIndex > 0 && loudnessIndex < kLoudnessChoices ? &kPresets[(size_t) loudnessIndex - 1] : nullptr;
}

// Target index 0, 1, 2: true-peak ceilings of "0 dB" (kept just below full scale), "-3 dB", "-6 dB".
inline constexpr std::array<float, 3> kTargetCeilings { -0.3f, -3.0f, -6.0f };

// Quality index q: oversampling factor 2^q of the clipper and limiter.
inline constexpr int oversamplingForQuality(int qualityIndex) noexcept { return 1 << std::clamp(qualityIndex, 0, 2); }

// The three programs and the target index each sets; programs leave the quality alone.
inline constexpr std::array<const char*, 3> kProgramNames { "Podcast (-3 dB peak)", "Loud (0 dB peak)",
                                                           "Headroom (-6 dB peak)" };
inline constexpr std::array<int, 3> kProgramTargets { 1, 0, 2 };

} // namespace larimo
