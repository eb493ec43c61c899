#pragma once

#include <array>
#include <vector>

namespace larimo
{

// The highest true peak of a programme as ITU-R BS.1770-4 reads it, the way
// libebur128 (the reference implementation) reconstructs it: 4x oversampling
// below 96 kHz and 2x below 192 kHz, with a 49-tap Hann-windowed sinc split
// into phases and not normalised; at 192 kHz and above the sample peak.
// Vectorised float, a small fraction of libebur128's own cost; readings agree
// with it within float rounding.
class TruePeakMeter
{
public:
    TruePeakMeter(int numChannels, double sampleRate);

    void add(const float* const* channels, int numSamples);

    // The highest absolute value over every channel and phase so far (linear).
    float peak() const noexcept { return highest; }

private:
    static constexpr int kTaps = 49;
    static constexpr int kHistory = (kTaps - 1) / 2;  // earlier inputs the longest phase reaches (at 2x)
    static constexpr int kBlock = 1024;

    int factor = 1;
    std::vector<std::array<float, kHistory + 1>> phases;  // phase f's taps, newest input first
    std::vector<int> phaseLengths;
    std::vector<std::vector<float>> windows;  // per channel: kHistory inputs, then the block
    float highest = 0.0f;
};

} // namespace larimo
