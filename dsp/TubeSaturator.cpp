#include "dsp/TubeSaturator.h"

#include <algorithm>
#include <cmath>

namespace larimo
{
namespace
{

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwiceQ = 1.4142; // Q = 0.7071

Biquad highPass(double freq, double rate)
{
    auto w0 = 2.0 * kPi * freq / rate;
    auto cw = std::cos(w0);
    auto alpha = std::sin(w0) / kTwiceQ;
    auto a0 = 1.0 + alpha;
    Biquad s;
    s.b0 = (1.0 + cw) / 2.0 / a0;
    s.b1 = -(1.0 + cw) / a0;
    s.b2 = s.b0;
    s.a1 = -2.0 * cw / a0;
    s.a2 = (1.0 - alpha) / a0;
    return s;
}

Biquad lowPass(double freq, double rate)
{
    auto w0 = 2.0 * kPi * freq / rate;
    auto cw = std::cos(w0);
    auto alpha = std::sin(w0) / kTwiceQ;
    auto a0 = 1.0 + alpha;
    Biquad s;
    s.b0 = (1.0 - cw) / 2.0 / a0;
    s.b1 = (1.0 - cw) / a0;
    s.b2 = s.b0;
    s.a1 = -2.0 * cw / a0;
    s.a2 = (1.0 - alpha) / a0;
    return s;
}

Biquad highShelf(double freq, double gainDb, double rate)
{
    auto A = std::pow(10.0, gainDb / 40.0);
    auto w0 = 2.0 * kPi * freq / rate;
    auto cw = std::cos(w0);
    auto alpha = std::sin(w0) / kTwiceQ;
    auto sa = 2.0 * std::sqrt(A) * alpha;
    auto a0 = (A + 1.0) - (A - 1.0) * cw + sa;
    Biquad s;
    s.b0 = A * ((A + 1.0) + (A - 1.0) * cw + sa) / a0;
    s.b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cw) / a0;
    s.b2 = A * ((A + 1.0) + (A - 1.0) * cw - sa) / a0;
    s.a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cw) / a0;
    s.a2 = ((A + 1.0) - (A - 1.0) * cw - sa) / a0;
    return s;
}

} // namespace

void TubeSaturator::prepare(double newSampleRate, int newNumChannels)
{
    sampleRate = newSampleRate;
    numChannels = std::max(0, newNumChannels);
    chans.assign((size_t) numChannels, Chan {});

    if (numChannels > 0)
    {
        Chan proto;
        proto.inputHighPass = highPass(2000.0, sampleRate);
        proto.inputLowPass = lowPass(std::min(0.22 * sampleRate, 10000.0), sampleRate);
        proto.harmonicHighPass1 = highPass(3000.0, sampleRate);
        proto.harmonicHighPass2 = highPass(3000.0, sampleRate);
        // A corner above Nyquist (5 kHz at an 8 kHz rate) would make the shelf
        // unstable; keep it inside the band.
        proto.shelf = highShelf(std::min((double) shelfFreq, 0.45 * sampleRate), shelfGainDb, sampleRate);
        std::fill(chans.begin(), chans.end(), proto);
    }

    envRelease = (float) std::exp(-1.0 / (0.08 * sampleRate));
    outputGain = (float) std::pow(10.0, 0.05 * outputGainDb);

    for (auto& c : chans)
    {
        c.inputHighPass.reset();
        c.inputLowPass.reset();
        c.harmonicHighPass1.reset();
        c.harmonicHighPass2.reset();
        c.shelf.reset();
        c.envelope = 0.0f;
    }
}

void TubeSaturator::process(float* const* channels, int numChannelsIn, int numSamples)
{
    const int nch = std::min(numChannelsIn, (int) chans.size());

    if (numSamples <= 0)
        return;

    // One sample of one channel.
    auto tick = [this](Chan& c, float input) {
        const double x = input;
        const auto bf = (float) c.inputLowPass.process(c.inputHighPass.process(x));
        const auto mag = std::abs(bf);
        c.envelope = mag > c.envelope ? mag : c.envelope * envRelease;

        // The squared band over its peak level: a second harmonic that grows
        // in proportion to the signal rather than to its square.
        const float h = bf * bf / (c.envelope + 1e-7f);
        const double hh = c.harmonicHighPass2.process(c.harmonicHighPass1.process(h));

        return (float) ((double) outputGain * (c.shelf.process(x) + (double) amount * hh));
    };

    // The filters run on local copies of the channel state (kept in registers,
    // not reloaded after every write to the audio), two channels per loop so
    // that their recursions overlap. Each channel's values are the same as
    // when it runs alone.
    int ch = 0;

    for (; ch + 1 < nch; ch += 2)
    {
        Chan a = chans[(size_t) ch], b = chans[(size_t) ch + 1];
        float* left = channels[ch];
        float* right = channels[ch + 1];

        for (int i = 0; i < numSamples; ++i)
        {
            left[i] = tick(a, left[i]);
            right[i] = tick(b, right[i]);
        }

        chans[(size_t) ch] = a;
        chans[(size_t) ch + 1] = b;
    }

    for (; ch < nch; ++ch)
    {
        Chan c = chans[(size_t) ch];
        float* data = channels[ch];

        for (int i = 0; i < numSamples; ++i)
            data[i] = tick(c, data[i]);

        chans[(size_t) ch] = c;
    }
}

} // namespace larimo
