/*
 * Reduces sample blocks and per-frame curves to one value per bin of a run's series. The signal
 * trace cuts incoming blocks at bin ends and at each full second, so a peak or loudness reading is
 * credited to one bin. The speech spectrum adds up power block by block and is turned into dB by
 * its finish step, which has to come after the last block. The frame plans are averaged in one go
 * once their curves exist. Where nothing was measured, an entry stays as it was or becomes NaN,
 * which the report draws as no value.
 */
#include "engine/passes/SeriesTrace.h"

#include "dsp/SpectralNR.h"

namespace larimo::engine
{

SignalTrace::SignalTrace(const RunSeries& s, LoudnessMeter& m, std::vector<float>& p, std::vector<float>& st)
    : series(s), meter(m), peaks(p), shortTerm(st)
{
    // Each second's power alone, which costs a third of reading the 3 s
    // window each time (libebur128 sums the window's samples at every
    // reading); the short-term loudness is the mean of the last three.
    second = std::max<juce::int64>(1, std::llround(series.sampleRate));
    nextReading = second;
}

void SignalTrace::add(const float* const* channels, int numChannels, int numSamples)
{
    offsets.resize((size_t) numChannels);
    int done = 0;

    for (; done < numSamples && position + skipped < series.length;)
    {
        // Bins are on the source's time line; readings on the signal's own.
        const int bin = series.binOf(position + skipped);
        const auto binEnd = series.binStart(bin + 1) - skipped;
        // The piece stops at whichever comes first: the block's end, the bin's end or the next
        // reading. With second = 48000 and a bin ending at 30000, a long block is cut at 30000 and
        // again at 48000.
        const int n = (int) std::min<juce::int64>(numSamples - done, std::min(binEnd, nextReading) - position);

        float peak = 0.0f;
        for (int ch = 0; ch < numChannels; ++ch)
        {
            offsets[(size_t) ch] = channels[ch] + done;
            const auto range = juce::FloatVectorOperations::findMinAndMax(offsets[(size_t) ch], n);
            peak = std::max({ peak, -range.getStart(), range.getEnd() });
        }

        auto& binPeak = peaks[(size_t) bin];
        // NaN marks a bin that has had no samples yet. A bin is usually filled by several pieces,
        // so later ones can only raise its peak.
        binPeak = std::isnan(binPeak) ? peak : std::max(binPeak, peak);
        meter.add(offsets.data(), n);
        position += n;
        done += n;

        if (position == nextReading)
        {
            // BS.1770: loudness = -0.691 + 10 log10(power), whatever the window.
            const auto lufs = meter.windowLufs(1000);
            std::copy(lastSeconds + 1, lastSeconds + 3, lastSeconds);
            // Back from loudness to power so that seconds can be averaged: -20.691 LUFS gives
            // 0.01. A silent second reads as minus infinity and counts as zero power.
            lastSeconds[2] = std::isfinite(lufs) ? std::pow(10.0, (lufs + 0.691) / 10.0) : 0.0;

            if (position >= 3 * second)
            {
                const auto power = (lastSeconds[0] + lastSeconds[1] + lastSeconds[2]) / 3.0;
                if (power > 0.0)
                    readingsPower += power, ++readings;
                else
                    ++silentReadings;
            }
            nextReading += second;
        }

        // A bin shorter than a second may end without a reading; its entry is then left alone.
        if (position == binEnd && readings + silentReadings > 0)
        {
            // Silent readings stay out of the mean and matter only when there are no others, which
            // gives minus infinity.
            shortTerm[(size_t) bin] = readings > 0 ? (float) (-0.691 + 10.0 * std::log10(readingsPower / readings)) : -INFINITY;
            readingsPower = 0.0;
            readings = silentReadings = 0;
        }
    }

    // Past the end of the series the meter still reads what it is given.
    if (done < numSamples)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            offsets[(size_t) ch] = channels[ch] + done;
        meter.add(offsets.data(), numSamples - done);
    }
}

SpeechSpectrum::SpeechSpectrum(const RunContext& r) : run(r)
{
    n = SpectralNR::frameSizeFor(run.sampleRate);
    window = SpectralNR::analysisWindow(n);
    time.assign((size_t) n, 0.0f);
    spectrum.assign((size_t) n + 2, 0.0f);
    sum.assign((size_t) n / 2 + 1, 0.0);
    fft = RealFFT::create(n, time.data(), spectrum.data());

    int speechFrames = 0;
    for (auto s : run.speechMask)
        speechFrames += s != 0 ? 1 : 0;
    // 1200 speech frames give a stride of 3, so about 400 are used; the division rounds down, so
    // anything under 800 speech frames keeps them all.
    stride = std::max(1, speechFrames / kFrames);
}

SpeechSpectrum::~SpeechSpectrum() = default;

void SpeechSpectrum::add(const PassBlock& b)
{
    if (fft == nullptr)
        return;

    const int hop = run.hop;
    const auto end = std::min<juce::int64>(b.position + b.numSamples, run.length);
    // Frames whose window lies inside the block, walked in the speech's own order.
    const auto firstFrame = (int) ((b.position + n / 2 + hop - 1) / hop);

    for (int f = std::max(0, firstFrame); f < run.frames; ++f)
    {
        const auto from = (juce::int64) f * hop + hop / 2 - n / 2;

        // Windows start later as f grows, so the first one to pass the end finishes the walk.
        if (from + n > end)
            break;

        if (run.speechMask[(size_t) f] == 0 || f % stride != 0 || from < b.position)
            continue;

        const auto offset = (int) (from - b.position);
        const float scale = 1.0f / (float) run.numChannels;

        for (int i = 0; i < n; ++i)
        {
            float x = 0.0f;
            for (int ch = 0; ch < run.numChannels; ++ch)
                x += b.audio.getSample(ch, offset + i);
            time[(size_t) i] = x * scale * window[(size_t) i];
        }

        fft->forward(time.data(), spectrum.data());

        for (size_t k = 0; k < sum.size(); ++k)
            sum[k] += (double) spectrum[2 * k] * spectrum[2 * k] + (double) spectrum[2 * k + 1] * spectrum[2 * k + 1];
        ++count;
    }
}

void SpeechSpectrum::finish(RunSeries& series) const
{
    series.noiseSpectrumDb.clear();
    series.speechSpectrumDb.clear();

    // Both spectra stay empty without speech frames or a noise profile of the same size, and the
    // report then leaves its noise chart out.
    if (count == 0 || run.noiseProfile.size() != sum.size())
        return;

    // Both in dB against a full-scale sine, which peaks at (sum of the window / 2)^2 in its bin.
    double windowSum = 0.0;
    for (auto w : window)
        windowSum += w;
    const double fullScale = 0.25 * windowSum * windowSum;

    series.spectrumBinHz = run.sampleRate / n;
    for (size_t k = 0; k < sum.size(); ++k)
    {
        // The speech sum is divided by its frame count here, while the noise profile is taken as
        // an average already.
        series.speechSpectrumDb.push_back(powerDb(sum[k] / count / fullScale));
        series.noiseSpectrumDb.push_back(powerDb(run.noiseProfile[k] / fullScale));
    }
}

void traceFramePlans(const RunContext& run, RunSeries& series)
{
    const int bins = series.bins;
    std::vector<double> speech((size_t) bins, 0.0), gain((size_t) bins, 0.0);
    std::vector<int> frames((size_t) bins, 0);
    std::vector<double> gate((size_t) bins, 0.0), gated((size_t) bins, 0.0);
    const bool planned = run.expanderCurveDb.size() == (size_t) run.frames;
    const auto& gains = run.levelGainSource.gains;

    for (int f = 0; f < run.frames; ++f)
    {
        // A frame belongs to the bin that holds its middle sample, even when it straddles two.
        const auto bin = (size_t) series.binOf((juce::int64) f * run.hop + run.hop / 2);
        ++frames[bin];
        speech[bin] += run.speechMask[(size_t) f] != 0 ? 1.0 : 0.0;
        // Frames beyond the end of the gains add 0 dB but still count in the bin's average.
        if ((size_t) f < gains.size())
            gain[bin] += amplitudeDb(gains[(size_t) f]);
        if (planned)
        {
            gate[bin] += run.expanderCurveDb[(size_t) f];
            gated[bin] += run.expanderCurveDb[(size_t) f] <= -6.0f ? 1.0 : 0.0;
        }
    }

    for (size_t b = 0; b < (size_t) bins; ++b)
    {
        // With more bins than frames some bins get none; skipping them avoids a division by zero.
        if (frames[b] == 0)
            continue;
        series.speech[b] = (float) (speech[b] / frames[b]);
        series.levelGainDb[b] = gains.empty() ? NAN : (float) (gain[b] / frames[b]);
        series.gateDb[b] = planned ? (float) (gate[b] / frames[b]) : NAN;
        series.gated[b] = planned ? (float) (gated[b] / frames[b]) : NAN;
    }
}

} // namespace larimo::engine
