#pragma once

#include <functional>
#include <vector>

namespace larimo
{

// One notch's two states (transposed direct form II).
struct HumNotchState
{
    double s1 = 0.0, s2 = 0.0;
};

// Removes mains hum and buzz: a narrow notch at each harmonic k f0 of a
// fundamental (k = 1 .. `highestHarmonic`), one after another, each the
// signal less a resonator
//   H_k(z) = (1 - r^2) / 2 * (1 - z^-2) / (1 - 2 r cos(w_k) z^-1 + r^2 z^-2),
// which passes its harmonic at unity gain and zero phase, so that the
// signal less it has a zero there; the notches' -3 dB width is about
// B = (1 - r) fs / pi. The fundamental may drift (fundamentalAt, read every
// 64 samples). Only the harmonics asked for are notched: a notch also holds
// and lets ring what speech puts into its band, so notches where there is
// no hum would only add that. No latency.
class HumNotches
{
public:
    // The fundamental (Hz) at a sample position of the stream; set before prepare().
    std::function<double(long long position)> fundamentalAt;
    int highestHarmonic = 1;
    double notchWidthHz = 1.0;

    void prepare(double sampleRate, int numChannels);
    void reset();
    int getLatency() const noexcept { return 0; }

    // In place, the next `numSamples` samples of every channel.
    void process(float* const* channels, int numChannels, int numSamples) noexcept;

private:
    double sampleRate = 48000.0;
    long long position = 0;
    int harmonics = 0;                      // those under 0.45 fs at the highest fundamental
    std::vector<std::vector<HumNotchState>> state;  // per channel, per harmonic
    std::vector<double> feedback;           // per harmonic: -2 r cos(w_k), for the samples being processed
};

} // namespace larimo
