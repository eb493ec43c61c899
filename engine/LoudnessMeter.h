#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace larimo
{

// Loudness by ITU-R BS.1770-4 / EBU R128 (libebur128, the reference
// implementation): integrated loudness and loudness range. Memory stays the
// same however long the programme. (libebur128's true-peak meter costs
// several times a whole render: TruePeakMeter reads the same.)
class LoudnessMeter
{
public:
    LoudnessMeter(int numChannels, double sampleRate);
    ~LoudnessMeter();

    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    void add(const float* const* channels, int numSamples);

    // LUFS; -inf for silence.
    double integratedLufs() const;

    // LU; 0 when too short to tell.
    double rangeLu() const;

    // LUFS over the last `milliseconds` added (at most 3000); -inf for silence.
    double windowLufs(unsigned milliseconds) const;

private:
    struct State;
    std::unique_ptr<State> state;
    int channels;
    std::vector<float> interleaved;
};

} // namespace larimo
