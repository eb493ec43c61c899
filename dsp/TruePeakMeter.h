#pragma once

#include <array>
#include <vector>

namespace larimo
{

// The interpolating filter that ITU-R BS.1770-4 Annex 2 itself gives for
// true-peak meters: 48 taps in 4 phases of 12, newest input first. Phase p's
// output at input n is the signal at n - 5.875 + p / 4; no phase passes the
// samples themselves, and the phases' gains differ a little, so meters built
// on it read some material up to about 0.1 dB higher than libebur128.
inline constexpr float kAnnex2Phases[4][12] = {
    { 0.0017089843750f, 0.0109863281250f, -0.0196533203125f, 0.0332031250000f, -0.0594482421875f, 0.1373291015625f,
      0.9721679687500f, -0.1022949218750f, 0.0476074218750f, -0.0266113281250f, 0.0148925781250f, -0.0083007812500f },
    { -0.0291748046875f, 0.0292968750000f, -0.0517578125000f, 0.0891113281250f, -0.1665039062500f, 0.4650878906250f,
      0.7797851562500f, -0.2003173828125f, 0.1015625000000f, -0.0582275390625f, 0.0330810546875f, -0.0189208984375f },
    { -0.0189208984375f, 0.0330810546875f, -0.0582275390625f, 0.1015625000000f, -0.2003173828125f, 0.7797851562500f,
      0.4650878906250f, -0.1665039062500f, 0.0891113281250f, -0.0517578125000f, 0.0292968750000f, -0.0291748046875f },
    { -0.0083007812500f, 0.0148925781250f, -0.0266113281250f, 0.0476074218750f, -0.1022949218750f, 0.9721679687500f,
      0.1373291015625f, -0.0594482421875f, 0.0332031250000f, -0.0196533203125f, 0.0109863281250f, 0.0017089843750f },
};

// The highest true peak of a programme as ITU-R BS.1770-4 reads it, the way
// libebur128 (the reference implementation) reconstructs it: 4x oversampling
// below 96 kHz and 2x below 192 kHz, with a 49-tap Hann-windowed sinc split
// into phases and not normalised; at 192 kHz and above the sample peak.
// Vectorised float, a small fraction of libebur128's own cost; readings agree
// with it within float rounding. With `Filters::both` it also reads through
// the standard's own filter (kAnnex2Phases, at every rate) and gives the
// higher reading: what a result must hold on every meter.
class TruePeakMeter
{
public:
    enum class Filters
    {
        libebur128,
        both
    };

    TruePeakMeter(int numChannels, double sampleRate, Filters filters = Filters::libebur128);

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
    std::vector<float> phaseGains;  // each phase's sum of |taps|
    std::vector<std::vector<float>> windows;  // per channel: kHistory inputs, then the block
    float highest = 0.0f;
};

} // namespace larimo
