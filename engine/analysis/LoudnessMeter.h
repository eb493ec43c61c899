#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <vector>

namespace larimo
{

// Loudness by ITU-R BS.1770-4 / EBU R128: integrated loudness and loudness
// range (EBU Tech 3342). It reads what libebur128 (the reference
// implementation) reads in its histogram mode: the same K-weighting
// coefficients, the same 400 ms gating blocks every 100 ms and 3 s
// short-term blocks every second, kept as counts in 0.1 LU bins, so memory
// stays the same however long the programme. The filter runs on channel
// pairs side by side in double precision, and the blocks are summed from
// 100 ms partial sums, which is several times quicker than libebur128's
// sample-by-sample filter and its summing of every window again.
class LoudnessMeter
{
public:
    // The channels' speakers by `channelMask` (ChannelLayout.h; 0, or one
    // not of `numChannels` speakers: the default layout of that many),
    // weighed by BS.1770 as loudnessWeightOf says. Above eight channels
    // without a layout, the first six count as L R C LFE Ls Rs and the
    // rest are left out, as libebur128 counts them.
    LoudnessMeter(int numChannels, double sampleRate, uint64_t channelMask = 0);

    void add(const float* const* channels, int numSamples);

    // LUFS; -inf for silence.
    double integratedLufs() const;

    // LU; 0 when too short to tell.
    double rangeLu() const;

    // LUFS over the last `milliseconds` added (at most 3000); -inf for silence.
    double windowLufs(unsigned milliseconds) const;

private:
    void filterPairs(const float* const* data, int start, int n);
    void endSubBlock();

    long rate;
    int subBlockFrames;                 // 100 ms, rounded as libebur128 rounds it
    struct Lane
    {
        int channel;
        double weight;
    };
    std::vector<Lane> weighed;          // the channels that count, in pairs (an odd one out paired with a weight of 0)
    std::array<double, 5> b {}, a {};   // the K-weighting's two sections as one fourth-order filter
    std::vector<double> state;          // per pair: the four delayed values of both lanes

    std::vector<double> energies;       // the last frames' weighed power, a ring as long as 3 s
    size_t ringPosition = 0;

    double subBlockSum = 0.0;
    int subBlockFilled = 0;
    std::array<double, 30> subBlocks {}; // the last 30 sub-blocks' sums, a ring
    juce::int64 subBlockCount = 0;

    std::array<juce::uint32, 1000> blockHistogram {}, shortTermHistogram {};
};

} // namespace larimo
