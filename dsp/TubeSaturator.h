#pragma once

#include <vector>

namespace larimo
{

// "Tube brightness": a level-independent second harmonic of the presence band
// (2 kHz up to the low-pass corner), kept above 3 kHz, mixed into a gently
// high-shelved copy of the input.
class TubeSaturator
{
public:
    // Biquad section in transposed direct form II, double precision.
    struct Section
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        double z1 = 0.0, z2 = 0.0;

        double process(double x)
        {
            auto y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }

        void clear() { z1 = z2 = 0.0; }
    };

    struct Chan
    {
        Section inputHighPass, inputLowPass, harmonicHighPass1, harmonicHighPass2, shelf;
        float envelope = 0.0f;
    };

    float amount = 0.25f;        // mix of the harmonic path
    float shelfGainDb = 1.2f;    // high-shelf gain
    float shelfFreq = 5000.0f;   // high-shelf corner in Hz
    float outputGainDb = -0.07f; // output trim
    double sampleRate = 48000.0;
    int numChannels = 2;
    float envRelease = 0.999f; // per-sample envelope decay (80 ms)
    float outputGain = 1.0f;
    std::vector<Chan> chans;

    void prepare(double sampleRate, int numChannels);

    // In place on min(numChannels, prepared channels) channels. No latency.
    void process(float* const* channels, int numChannels, int numSamples);
};

} // namespace larimo
