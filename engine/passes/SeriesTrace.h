#pragma once

// Gathering a run's series (RunSeries.h) as its passes go: cheap readings
// taken from what the passes already compute, in fixed-size bins. Private to
// the engine; nothing here changes what a pass does to the audio.

#include "dsp/RealFFT.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/passes/RunContext.h"
#include "engine/model/RunSeries.h"

#include <memory>

namespace larimo::engine
{

// Follows a signal through a pass: the peak of each bin and the short-term
// loudness once a second, from `meter`, which this feeds (split where a bin
// ends or a reading is due). Samples come in order from position 0.
class SignalTrace
{
public:
    SignalTrace(const RunSeries& series, LoudnessMeter& meter, std::vector<float>& peaks, std::vector<float>& shortTermLufs);

    void add(const float* const* channels, int numChannels, int numSamples);

    // The next `numSamples` of the source's time line are not in the signal
    // (cut out of it): what comes after them is drawn where it was in the
    // source, and the bins between stay empty.
    void skip(juce::int64 numSamples) noexcept { skipped += numSamples; }

private:
    const RunSeries& series;
    LoudnessMeter& meter;
    std::vector<float>& peaks;
    std::vector<float>& shortTerm;
    std::vector<const float*> offsets;
    juce::int64 position = 0, nextReading = 0, second = 0;
    juce::int64 skipped = 0;     // of the source's time line before `position`
    double lastSeconds[3] {};    // the mean K-weighted power of the last three seconds, oldest first
    double readingsPower = 0.0;  // of the current bin's readings
    int readings = 0, silentReadings = 0;
};

// Peaks that reach a stage with a threshold (the soft clipper, the limiter):
// frame by frame, how far over they went, as the stage's gain reduction
// `reductionForOverDb` in the bins of `deepest` and `frames`. `position` is
// where the block's first sample lands in the result (negative while the
// chain's latency fills).
template <typename Reduction>
void traceOvers(const RunSeries& series, std::vector<float>& deepest, std::vector<int>& frames, const float* const* channels,
                int numChannels, int numSamples, juce::int64 position, int hop, float thresholdDb, Reduction reductionForOverDb)
{
    const auto threshold = std::pow(10.0f, 0.05f * thresholdDb);

    for (int offset = 0; offset < numSamples; offset += hop)
    {
        const int m = std::min(hop, numSamples - offset);
        float peak = 0.0f;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax(channels[ch] + offset, m);
            peak = std::max({ peak, -range.getStart(), range.getEnd() });
        }

        const auto at = position + offset;

        if (peak <= threshold || at < 0 || at >= series.length)
            continue;

        const auto bin = (size_t) series.binOf(at);
        deepest[bin] = std::max(deepest[bin], (float) reductionForOverDb(20.0f * std::log10(peak) - thresholdDb));
        ++frames[bin];
    }
}

// The average power spectrum of speech frames seen in a pass: at most about
// kFrames frames spread evenly over the speech, each windowed and transformed
// as the noise learning does, so that it compares with the noise profile.
class SpeechSpectrum
{
public:
    static constexpr int kFrames = 400;

    explicit SpeechSpectrum(const RunContext& run);
    ~SpeechSpectrum();

    // A block of the pass (position = its first source sample, after the
    // high-pass and the stereo correction); frames that cross its ends are left out.
    void add(const PassBlock& b);

    // dB per frequency bin into `series` (with the noise profile in the same scale).
    void finish(RunSeries& series) const;

private:
    const RunContext& run;
    int n = 0;
    int stride = 1;
    std::vector<float> window, time, spectrum;
    std::vector<double> sum;
    int count = 0;
    std::unique_ptr<RealFFT> fft;
};

// After the plans are made: the speech share, the levelling gain and the
// gate's attenuation, per bin, from the per-frame curves.
void traceFramePlans(const RunContext& run, RunSeries& series);

} // namespace larimo::engine
