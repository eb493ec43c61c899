#include "dsp/HumNotches.h"

#include <algorithm>
#include <cmath>

namespace larimo
{
namespace
{

// The fundamental is read once per this many samples (it drifts slowly).
constexpr int kUpdateInterval = 64;
constexpr double kPi = 3.14159265358979323846;
constexpr double kLowestHz = 40.0, kHighestHz = 70.0;  // around the 45-65 Hz of mains

} // namespace

void HumNotches::prepare(double rate, int numChannels)
{
    sampleRate = rate;
    harmonics = std::max(0, std::min(highestHarmonic, (int) std::floor(0.45 * rate / kHighestHz)));
    state.assign((size_t) numChannels, std::vector<State>((size_t) harmonics));
    feedback.assign((size_t) harmonics, 0.0);
    reset();
}

void HumNotches::reset()
{
    for (auto& channel : state)
        std::fill(channel.begin(), channel.end(), State {});
    position = 0;
}

void HumNotches::process(float* const* channels, int numChannels, int numSamples) noexcept
{
    const int count = std::min(numChannels, (int) state.size());
    const double r = 1.0 - kPi * notchWidthHz / sampleRate;
    const double gain = 0.5 * (1.0 - r * r), a2 = r * r;

    for (int start = 0; start < numSamples; start += kUpdateInterval)
    {
        const int n = std::min(kUpdateInterval, numSamples - start);
        const double f0 = std::clamp(fundamentalAt ? fundamentalAt(position + start) : 50.0, kLowestHz, kHighestHz);

        for (int k = 0; k < harmonics; ++k)
            feedback[(size_t) k] = -2.0 * r * std::cos(2.0 * kPi * (k + 1) * f0 / sampleRate);

        for (int ch = 0; ch < count; ++ch)
        {
            float* x = channels[ch] + start;

            // One notch after another, each the signal less its resonator
            // (transposed direct form II, in double: the poles lie within
            // 1e-4 of the unit circle). In series each keeps its exact zero.
            for (int k = 0; k < harmonics; ++k)
            {
                auto [s1, s2] = state[(size_t) ch][(size_t) k];
                const double a1 = feedback[(size_t) k];
                for (int i = 0; i < n; ++i)
                {
                    const double in = x[i];
                    const double y = gain * in + s1;
                    s1 = -a1 * y + s2;
                    s2 = -gain * in - a2 * y;
                    x[i] = (float) (in - y);
                }
                state[(size_t) ch][(size_t) k] = { s1, s2 };
            }
        }
    }

    position += numSamples;
}

} // namespace larimo
