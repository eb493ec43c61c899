#include "dsp/HumComb.h"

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

void HumComb::prepare(double rate, int numChannels)
{
    sampleRate = rate;

    // The longest delay: the lowest fundamental it takes, and the interpolator's reach.
    const int longest = (int) std::ceil(rate / kLowestHz) + 4;
    size = 1;
    while (size < longest)
        size *= 2;

    lines.assign((size_t) numChannels, std::vector<float>((size_t) size, 0.0f));
    reset();
}

void HumComb::reset()
{
    for (auto& line : lines)
        std::fill(line.begin(), line.end(), 0.0f);
    write = 0;
    position = 0;
}

void HumComb::process(float* const* channels, int numChannels, int numSamples) noexcept
{
    const int mask = size - 1;
    const int count = std::min(numChannels, (int) lines.size());

    for (int start = 0; start < numSamples; start += kUpdateInterval)
    {
        const int n = std::min(kUpdateInterval, numSamples - start);
        const double f0 = std::clamp(fundamentalAt ? fundamentalAt(position + start) : 50.0, kLowestHz, kHighestHz);
        const double d = sampleRate / f0;
        const float r = (float) (f0 / (f0 + kPi * notchWidthHz));
        const float scale = 0.5f * (1.0f + r);

        // v[n - D] by Lagrange interpolation between the four samples around it.
        const int whole = (int) std::floor(d) - 1;
        const float t = (float) (d - std::floor(d)) + 1.0f;  // 1 <= t < 2 past sample `whole`
        const float c0 = -(t - 1.0f) * (t - 2.0f) * (t - 3.0f) / 6.0f;
        const float c1 = t * (t - 2.0f) * (t - 3.0f) / 2.0f;
        const float c2 = -t * (t - 1.0f) * (t - 3.0f) / 2.0f;
        const float c3 = t * (t - 1.0f) * (t - 2.0f) / 6.0f;

        for (int ch = 0; ch < count; ++ch)
        {
            float* x = channels[ch] + start;
            float* v = lines[(size_t) ch].data();
            int w = write;

            for (int i = 0; i < n; ++i, w = (w + 1) & mask)
            {
                // The samples `whole`, `whole + 1`, ... back from the one being written.
                const int p = w - whole;
                const float delayed = c0 * v[p & mask] + c1 * v[(p - 1) & mask] + c2 * v[(p - 2) & mask]
                                      + c3 * v[(p - 3) & mask];
                const float now = x[i] + r * delayed;
                v[w] = now;
                x[i] = scale * (now - delayed);
            }
        }

        write = (write + n) & mask;
    }

    position += numSamples;
}

} // namespace larimo
