/*
 * Runs a one-multiply recursive allpass over each channel, carrying its last input and output
 * between blocks; prepare must size that state first, or process touches no channel.
 */
#include "dsp/FractionalDelay.h"

#include <algorithm>

namespace larimo
{

void FractionalDelay::prepare(int numChannels, double delaySamples)
{
    delay = std::clamp(delaySamples, 0.5, 1.5);
    // The clamp keeps a between 1/3 (delay 0.5) and -0.2 (delay 1.5), so the recursion decays; at
    // 1.0 a is 0, a plain one-sample delay.
    a = (float) ((1.0 - delay) / (1.0 + delay));
    previousIn.assign((size_t) std::max(0, numChannels), 0.0f);
    previousOut.assign(previousIn.size(), 0.0f);
}

void FractionalDelay::reset()
{
    std::fill(previousIn.begin(), previousIn.end(), 0.0f);
    std::fill(previousOut.begin(), previousOut.end(), 0.0f);
}

void FractionalDelay::process(float* const* channels, int numChannels, int numSamples) noexcept
{
    const int nch = std::min(numChannels, (int) previousIn.size());

    for (int ch = 0; ch < nch; ++ch)
    {
        float* x = channels[ch];
        float xPrev = previousIn[(size_t) ch], yPrev = previousOut[(size_t) ch];

        for (int i = 0; i < numSamples; ++i)
        {
            // Copied because x[i] is overwritten below while the next sample still needs the
            // unfiltered input.
            const float in = x[i];
            const float y = a * (in - yPrev) + xPrev;
            xPrev = in;
            yPrev = y;
            x[i] = y;
        }

        previousIn[(size_t) ch] = xPrev;
        previousOut[(size_t) ch] = yPrev;
    }
}

} // namespace larimo
