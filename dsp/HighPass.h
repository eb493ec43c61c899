#pragma once

#include <algorithm>
#include <vector>

namespace larimo
{

// The fixed 70 Hz rumble filter that stands first in every signal path: a
// second-order Butterworth high-pass (cookbook bilinear design), transposed
// direct form II in double precision, one state pair per channel.
class HighPass
{
public:
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    std::vector<double> state;  // s1, s2 of each channel, channel after channel

    // Designs the filter and clears the state; may be called again at any time.
    void prepare(double sampleRate, int numChannels);

    // Clears the state; the filter stays.
    void reset() noexcept { std::fill(state.begin(), state.end(), 0.0); }

    int getLatency() const noexcept { return 0; }

    // Filters in place; numChannels at most the prepared count.
    void process(float* const* channels, int numChannels, int numSamples) noexcept;
};

} // namespace larimo
