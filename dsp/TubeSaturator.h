#pragma once

#include "dsp/Biquad.h"

#include <vector>

namespace larimo
{

// "Tube brightness": a level-independent second harmonic of the presence band
// (2 kHz up to the low-pass corner), kept above 3 kHz, mixed into a gently
// high-shelved copy of the input.
class TubeSaturator
{
public:
    struct Chan
    {
        Biquad inputHighPass, inputLowPass, harmonicHighPass1, harmonicHighPass2, shelf;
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

    // Clears the filters and envelopes; the settings stay.
    void reset();

    int getLatency() const noexcept { return 0; }

    // In place on min(numChannels, prepared channels) channels. No latency.
    void process(float* const* channels, int numChannels, int numSamples);
};

} // namespace larimo
