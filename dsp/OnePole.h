#pragma once

#include <cmath>

namespace larimo
{

// A one-pole smoother y[n] = y[n-1] + c (x[n] - y[n-1]) with time constant
// `seconds`: its step response reaches 1 - 1/e of the step after that time.
// The pole is p = exp(-1 / (seconds * sampleRate)) and the coefficient
// c = 1 - p. Valid for seconds * sampleRate > 0.
inline double onePolePole(double seconds, double sampleRate) noexcept
{
    return std::exp(-1.0 / (seconds * sampleRate));
}

inline double onePoleCoefficient(double seconds, double sampleRate) noexcept
{
    return 1.0 - onePolePole(seconds, sampleRate);
}

// One sample of a mean-square detector: the one-pole average (coefficient
// `coefficient`) of the mean square of `numChannels` channels at sample `i`,
// the squares summed and divided by `channelScale`. Returns the new average.
inline float meanSquareStep(float meanSquare, const float* const* channels, int numChannels, float channelScale, int i,
                            float coefficient) noexcept
{
    float sum = 0.0f;
    for (int ch = 0; ch < numChannels; ++ch)
        sum += channels[ch][i] * channels[ch][i];

    return meanSquare + (sum / channelScale - meanSquare) * coefficient;
}

} // namespace larimo
