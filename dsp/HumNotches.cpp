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
    state.assign((size_t) numChannels, std::vector<HumNotchState>((size_t) harmonics));
    feedback.assign((size_t) harmonics, 0.0);
    reset();
}

void HumNotches::reset()
{
    for (auto& channel : state)
        std::fill(channel.begin(), channel.end(), HumNotchState {});
    position = 0;
}

namespace
{

// K notches in series on C channels (which share the coefficients) over n
// samples, sample by sample, so that the harmonics' recursions, and the
// channels', overlap in the processor instead of each waiting on its own last
// sample; the states stay in registers. Each notch is the signal less its
// resonator (transposed direct form II, in double: the poles lie within 1e-4
// of the unit circle), rounded to float between notches as a block of them
// one after another would be, so the result does not depend on how the
// harmonics and channels are grouped.
template <int K, int C>
void notchSeries(float* const* x, int n, HumNotchState* const* state, const double* feedback, double gain,
                 double a2) noexcept
{
    double s1[K][C], s2[K][C], a1[K];
    for (int k = 0; k < K; ++k)
    {
        a1[k] = feedback[k];
        for (int c = 0; c < C; ++c)
            s1[k][c] = state[c][k].s1, s2[k][c] = state[c][k].s2;
    }

    for (int i = 0; i < n; ++i)
    {
        float v[C];
        for (int c = 0; c < C; ++c)
            v[c] = x[c][i];

        for (int k = 0; k < K; ++k)
            for (int c = 0; c < C; ++c)
            {
                const double in = v[c];
                const double y = gain * in + s1[k][c];
                s1[k][c] = -a1[k] * y + s2[k][c];
                s2[k][c] = -gain * in - a2 * y;
                v[c] = (float) (in - y);
            }

        for (int c = 0; c < C; ++c)
            x[c][i] = v[c];
    }

    for (int k = 0; k < K; ++k)
        for (int c = 0; c < C; ++c)
            state[c][k] = { s1[k][c], s2[k][c] };
}

// All the harmonics on C channels, four at a time (as many as keep their
// states in registers).
template <int C>
void allNotches(float* const* x, int n, HumNotchState* const* state, const double* feedback, int harmonics,
                double gain, double a2) noexcept
{
    for (int k = 0; k < harmonics; k += 4)
    {
        HumNotchState* states[C];
        for (int c = 0; c < C; ++c)
            states[c] = state[c] + k;

        switch (std::min(4, harmonics - k))
        {
            case 1: notchSeries<1, C>(x, n, states, feedback + k, gain, a2); break;
            case 2: notchSeries<2, C>(x, n, states, feedback + k, gain, a2); break;
            case 3: notchSeries<3, C>(x, n, states, feedback + k, gain, a2); break;
            default: notchSeries<4, C>(x, n, states, feedback + k, gain, a2); break;
        }
    }
}

} // namespace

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

        // The channels in pairs, then the one left over. In series each
        // notch keeps its exact zero.
        for (int ch = 0; ch < count; ch += 2)
        {
            float* x[] = { channels[ch] + start, ch + 1 < count ? channels[ch + 1] + start : nullptr };
            HumNotchState* states[] = { state[(size_t) ch].data(), ch + 1 < count ? state[(size_t) ch + 1].data() : nullptr };

            if (ch + 1 < count)
                allNotches<2>(x, n, states, feedback.data(), harmonics, gain, a2);
            else
                allNotches<1>(x, n, states, feedback.data(), harmonics, gain, a2);
        }
    }

    position += numSamples;
}

} // namespace larimo
