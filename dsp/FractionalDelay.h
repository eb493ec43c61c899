#pragma once

#include <vector>

namespace larimo
{

// A delay of a fraction of a sample and up to one and a half, for what lies
// well below Nyquist: the first-order Thiran allpass
//   H(z) = (a + z^-1) / (1 + a z^-1),  a = (1 - d) / (1 + d),
// whose phase delay is d at low frequencies (within 0.01 sample up to about
// a tenth of the sample rate for 0.5 <= d < 1.5, where it is most exact). Its
// magnitude is 1 at every frequency. An impulse's largest sample comes out
// at round(d).
class FractionalDelay
{
public:
    double delay = 1.0;
    float a = 0.0f;
    std::vector<float> previousIn, previousOut;  // per channel

    // Sets the delay (clamped to 0.5 .. 1.5) and clears the state.
    void prepare(int numChannels, double delaySamples);

    void reset();

    // In place on min(numChannels, prepared channels) channels.
    void process(float* const* channels, int numChannels, int numSamples) noexcept;
};

} // namespace larimo
