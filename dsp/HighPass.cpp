#include "dsp/HighPass.h"

#include <algorithm>
#include <cmath>

namespace larimo
{

void HighPass::prepare(double sampleRate, int numChannels)
{
    const double w = 439.822971502571 / sampleRate;  // 2 pi 70 Hz / fs
    const double alpha = std::sin(w) / 1.41421356;   // Q = 1 / sqrt 2
    const double cosw = std::cos(w);
    const double a0 = 1.0 + alpha;

    b0 = 0.5 * (1.0 + cosw) / a0;
    b1 = -(1.0 + cosw) / a0;
    b2 = b0;
    a1 = -2.0 * cosw / a0;
    a2 = (1.0 - alpha) / a0;

    state.assign((size_t) std::max(0, numChannels) * 2, 0.0);
}

void HighPass::process(float* const* channels, int numChannels, int numSamples) noexcept
{
    numChannels = std::min(numChannels, (int) state.size() / 2);
    int ch = 0;

    // Each sample's recursion depends on the previous one, so a single channel
    // runs at the latency of the filter's arithmetic; two channels filtered in
    // the same loop overlap their chains. Each channel's values are computed
    // exactly as in the single-channel loop below.
    for (; ch + 1 < numChannels; ch += 2)
    {
        double s1 = state[(size_t) ch * 2], s2 = state[(size_t) ch * 2 + 1];
        double t1 = state[(size_t) ch * 2 + 2], t2 = state[(size_t) ch * 2 + 3];
        float* left = channels[ch];
        float* right = channels[ch + 1];

        for (int i = 0; i < numSamples; ++i)
        {
            const double x = left[i];
            const double u = right[i];
            const double y = b0 * x + s1;
            const double v = b0 * u + t1;
            s1 = b1 * x - a1 * y + s2;
            t1 = b1 * u - a1 * v + t2;
            s2 = b2 * x - a2 * y;
            t2 = b2 * u - a2 * v;
            left[i] = (float) y;
            right[i] = (float) v;
        }

        state[(size_t) ch * 2] = s1;
        state[(size_t) ch * 2 + 1] = s2;
        state[(size_t) ch * 2 + 2] = t1;
        state[(size_t) ch * 2 + 3] = t2;
    }

    for (; ch < numChannels; ++ch)
    {
        double s1 = state[(size_t) ch * 2];
        double s2 = state[(size_t) ch * 2 + 1];
        float* data = channels[ch];

        for (int i = 0; i < numSamples; ++i)
        {
            const double x = data[i];
            const double y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            data[i] = (float) y;
        }

        state[(size_t) ch * 2] = s1;
        state[(size_t) ch * 2 + 1] = s2;
    }
}

} // namespace larimo
