#pragma once

#include <functional>
#include <vector>

namespace larimo
{

// Removes mains hum and buzz: narrow notches at every multiple of a
// fundamental f0 (45-65 Hz), as one feedback comb,
//   H(z) = (1 + r) / 2 * (1 - z^-D) / (1 - r z^-D),   D = fs / f0,
// whose notches sit at k * f0 with a -3 dB width of B = (1 - r) f0 / (pi r)
// (r = f0 / (f0 + pi B)), and whose gain midway between them is 1. D is read
// from a delay line by four-point Lagrange interpolation, so f0 need not
// divide the rate and may follow a drifting mains frequency (fundamentalAt).
// Being linear, it takes the same off the hum under speech as in pauses;
// what it takes off anything else is the notches' share of the spectrum
// (about B / f0 of a broadband signal's power: -0.09 dB at B = 1 Hz, 50 Hz).
// No latency.
class HumComb
{
public:
    // The fundamental (Hz) at a sample position of the stream; set before prepare().
    std::function<double(long long position)> fundamentalAt;
    double notchWidthHz = 1.0;

    void prepare(double sampleRate, int numChannels);
    void reset();
    int getLatency() const noexcept { return 0; }

    // In place, the next `numSamples` samples of every channel.
    void process(float* const* channels, int numChannels, int numSamples) noexcept;

private:
    double sampleRate = 48000.0;
    int size = 0;      // delay line length, a power of two
    int write = 0;
    long long position = 0;
    std::vector<std::vector<float>> lines;  // v[n] = x[n] + r v[n - D], per channel
};

} // namespace larimo
