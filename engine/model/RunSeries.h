#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <vector>

namespace larimo
{

// What one run did over time, for a picture of it: the recording cut into a
// fixed number of equal bins (at most kMaxBins, one per 10 ms analysis frame
// for short files), so that an hour takes as much memory as a minute and
// draws as crisply. Gathered only when EnhanceSettings::gatherSeries is set.
// Values that a bin has no reading for are NaN.
struct RunSeries
{
    static constexpr int kMaxBins = 1200;

    double sampleRate = 0.0;
    juce::int64 length = 0;  // samples of the source (and of the result)
    int bins = 0;

    // Highest absolute sample of the source and of the result (linear, any channel).
    std::vector<float> sourcePeak, resultPeak;
    // Short-term loudness (BS.1770, 3 s window), LUFS: read once a second,
    // the readings within a bin averaged as power (-inf: silence; NaN in
    // short bins between readings and in the first 3 s).
    std::vector<float> sourceShortTermLufs, resultShortTermLufs;
    // Share of the bin's analysis frames that are speech, and that the gate
    // turns down by 6 dB or more, 0..1.
    std::vector<float> speech, gated;
    // The levelling gain and the gate's attenuation (the expander's gain,
    // <= 0), each the mean over the bin's frames, dB.
    std::vector<float> levelGainDb, gateDb;
    // The soft clipper's and the limiter's deepest gain reduction in the bin
    // (dB, 0 where they did nothing), worked out from the peaks that reached
    // them, and in how many 10 ms frames of the bin they acted.
    std::vector<float> clipDb, limitDb;
    std::vector<int> clipFrames, limitFrames;

    // Power spectra in dB over frequency: the learned noise profile and the
    // average speech frame, both from the same analysis (one value per
    // `spectrumBinHz`; empty when no noise was learned).
    double spectrumBinHz = 0.0;
    std::vector<float> noiseSpectrumDb, speechSpectrumDb;

    // Sets the geometry and sizes every time series (NaN, or 0 for the counts
    // and reductions).
    void prepare(double rate, juce::int64 lengthInSamples, int frames)
    {
        sampleRate = rate;
        length = lengthInSamples;
        bins = juce::jlimit(1, kMaxBins, frames);
        for (auto* v : { &sourcePeak, &resultPeak, &sourceShortTermLufs, &resultShortTermLufs, &speech, &gated, &levelGainDb, &gateDb })
            v->assign((size_t) bins, NAN);
        for (auto* v : { &clipDb, &limitDb })
            v->assign((size_t) bins, 0.0f);
        clipFrames.assign((size_t) bins, 0);
        limitFrames.assign((size_t) bins, 0);
    }

    double seconds() const noexcept { return sampleRate > 0.0 ? (double) length / sampleRate : 0.0; }

    // The bin that holds sample `position` (clamped to the file).
    int binOf(juce::int64 position) const noexcept
    {
        if (length <= 0)
            return 0;
        return (int) juce::jlimit<juce::int64>(0, bins - 1, position * bins / length);
    }

    // The first sample of bin `bin` (bin == bins: the end).
    juce::int64 binStart(int bin) const noexcept { return ((juce::int64) bin * length + bins - 1) / bins; }
};

} // namespace larimo
