#pragma once

#include <juce_dsp/juce_dsp.h>

#include <vector>

namespace larimo
{

// A block-wise implementation of the cascade that juce::dsp::Oversampling<float>
// builds for filterHalfBandFIREquiripple at normal quality: one 2x half-band
// equiripple FIR stage per doubling, designed with the same FilterDesign call.
//
// JUCE filters sample by sample and shifts its whole filter state after every
// sample. Here each stage keeps its recent input in a linear history in front
// of the new block and computes a whole block per filter tap, one output per
// vector lane. Every output value is built from the same float operations in
// the same order as JUCE's (the accumulator starts at zero and adds the
// symmetric tap pairs from the outermost inwards, then the centre tap), so the
// results are bit-identical to juce::dsp::Oversampling<float> with the same
// stages, only faster.
class HalfBandCascade
{
public:
    // One 2x stage: the half-band taps of even index below the centre, with
    // the sample offsets (back in time from the newest sample) of the older
    // and the newer sample of each symmetric pair.
    struct Filter
    {
        std::vector<float> taps;
        std::vector<int> olderOffset, newerOffset;
        float centre = 0.5f;
        int centreOffset = 0; // delay of the centre tap's input
        int history = 0;      // samples of history the filter reaches back
    };

    struct Stage
    {
        Filter up, down;
        int maxInput = 0;                             // longest input block at this stage's lower rate
        std::vector<std::vector<float>> upInput;      // per channel: history + 2 * input
        std::vector<std::vector<float>> output;       // per channel: the stage's high-rate block
        std::vector<std::vector<float>> downEven;     // per channel: history + even high-rate samples
        std::vector<std::vector<float>> downOdd;      // per channel: history + odd high-rate samples
    };

    int numChannels = 0;
    int factor = 1;
    std::vector<Stage> stages;

    // Designs log2(factor) stages (factor 2 or 4) for blocks of up to maxBlockSize base-rate samples.
    void prepare(int numChannels, int factor, int maxBlockSize);

    // Clears every filter history.
    void reset();

    // Upsamples the block (at most numChannels channels, at most maxBlockSize
    // samples) and returns the high-rate block, owned by the cascade.
    juce::dsp::AudioBlock<float> processSamplesUp(const juce::dsp::AudioBlock<float>& block);

    // Downsamples the high-rate block returned by the last processSamplesUp
    // (possibly changed in place) into `block`, which has that call's shape.
    void processSamplesDown(juce::dsp::AudioBlock<float>& block);

private:
    std::vector<float*> highChannels;
    int lastChannels = 0;
};

} // namespace larimo
