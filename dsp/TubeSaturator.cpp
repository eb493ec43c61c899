#include "dsp/TubeSaturator.h"

#include "dsp/OnePole.h"
#include "dsp/SimdKernel.h"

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

// Two biquads, one per lane, computed as Biquad::process computes one.
struct PairedBiquad
{
    Double2 b0, b1, b2, a1, a2, z1, z2;

    PairedBiquad(const Biquad& l, const Biquad& r)
        : b0 { l.b0, r.b0 }, b1 { l.b1, r.b1 }, b2 { l.b2, r.b2 }, a1 { l.a1, r.a1 }, a2 { l.a2, r.a2 },
          z1 { l.z1, r.z1 }, z2 { l.z2, r.z2 }
    {
    }

    Double2 process(Double2 x) noexcept
    {
        const Double2 y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    void store(Biquad& l, Biquad& r) const noexcept
    {
        l.z1 = z1[0], l.z2 = z2[0];
        r.z1 = z1[1], r.z2 = z2[1];
    }
};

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

    envRelease = (float) onePolePole(0.08, sampleRate);
    outputGain = (float) std::pow(10.0, 0.05 * outputGainDb);
    reset();
}

void TubeSaturator::reset()
{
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

    // Two channels run side by side, one in each lane of a vector of two
    // doubles, on local copies of their state (kept in registers, not
    // reloaded after every write to the audio). Each lane does the same
    // operations in the same order as the single-channel loop below, so each
    // channel's values are the same as when it runs alone.
    int ch = 0;

    for (; ch + 1 < nch; ch += 2)
    {
        Chan& a = chans[(size_t) ch];
        Chan& b = chans[(size_t) ch + 1];
        PairedBiquad inputHighPass(a.inputHighPass, b.inputHighPass), inputLowPass(a.inputLowPass, b.inputLowPass),
            harmonic1(a.harmonicHighPass1, b.harmonicHighPass1), harmonic2(a.harmonicHighPass2, b.harmonicHighPass2),
            shelf(a.shelf, b.shelf);
        float envelope[2] = { a.envelope, b.envelope };
        const Double2 gain = { (double) outputGain, (double) outputGain };
        const Double2 mix = { (double) amount, (double) amount };
        float* left = channels[ch];
        float* right = channels[ch + 1];

        for (int i = 0; i < numSamples; ++i)
        {
            const Double2 x = { (double) left[i], (double) right[i] };
            const Double2 band = inputLowPass.process(inputHighPass.process(x));
            Double2 harmonicIn;

            for (int k = 0; k < 2; ++k)
            {
                const auto bf = (float) band[k];
                const auto mag = std::abs(bf);
                envelope[k] = mag > envelope[k] ? mag : envelope[k] * envRelease;
                harmonicIn[k] = (double) (bf * bf / (envelope[k] + 1e-7f));
            }

            const Double2 hh = harmonic2.process(harmonic1.process(harmonicIn));
            const Double2 y = gain * (shelf.process(x) + mix * hh);
            left[i] = (float) y[0];
            right[i] = (float) y[1];
        }

        inputHighPass.store(a.inputHighPass, b.inputHighPass);
        inputLowPass.store(a.inputLowPass, b.inputLowPass);
        harmonic1.store(a.harmonicHighPass1, b.harmonicHighPass1);
        harmonic2.store(a.harmonicHighPass2, b.harmonicHighPass2);
        shelf.store(a.shelf, b.shelf);
        a.envelope = envelope[0];
        b.envelope = envelope[1];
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
