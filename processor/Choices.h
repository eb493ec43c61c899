#pragma once

#include <algorithm>
#include <array>
#include <cmath>

namespace larimo
{

// The two user choices, as every reader sees them: a raw parameter value rounded
// to the nearest index (halves away from zero) and clamped to 0..2.
inline int choiceIndex(float rawValue) noexcept
{
    if (! std::isfinite(rawValue))
        return 0;

    return (int) std::clamp(std::lround(rawValue), 0L, 2L);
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
