// Noise profile learning: power spectra of frames well away from speech and
// digital silence, averaged over the file and per section, and the choice of
// how deep the noise reduction may go.

#include "dsp/HighPass.h"
#include "dsp/SpectralNR.h"
#include "engine/passes/ChainFront.h"
#include "engine/passes/Passes.h"

#include <cmath>
#include <mutex>

namespace larimo::engine
{

void chooseNoiseDepth(RunContext& run)
{
    const auto& s = run.settings;
    run.nrDepthDb = 0.0f;
    run.nrSpeechDepthDb = 0.0f;

    // Clean recordings get a gentler reduction; any setting below 0 is taken as it is.
    if (run.profileLearned)
    {
        run.nrDepthDb = s.nrDepthDb < 0.0f ? s.nrDepthDb : (run.speechLevelDb - run.learnedNoiseDb > 45.0f ? -24.0f : -30.0f);
        run.nrSpeechDepthDb = std::max(s.nrSpeechDepthDb, run.nrDepthDb);
    }

    run.result.nr = s.nr;
    run.result.nrDepthDb = run.nrDepthDb;
    run.result.nrSpeechDepthDb = run.nrSpeechDepthDb;
}

namespace
{

// Which frames may be learned: every second frame whose K neighbours on both
// sides lie outside padded speech and above digital silence.
std::vector<int> candidateFrames(const RunContext& run, int k)
{
    const int frames = run.frames;
    std::vector<int> excludedBefore((size_t) frames + 1, 0);  // prefix count

    for (int i = 0; i < frames; ++i)
    {
        const bool excluded = run.paddedSpeechMask[(size_t) i] != 0 || run.frameLevelDb[(size_t) i] <= -100.0f;
        excludedBefore[(size_t) i + 1] = excludedBefore[(size_t) i] + (excluded ? 1 : 0);
    }

    std::vector<int> candidates;
    for (int i = 0; i < frames; i += 2)
        if (i - k >= 0 && i + k < frames && excludedBefore[(size_t) (i + k + 1)] == excludedBefore[(size_t) (i - k)])
            candidates.push_back(i);

    return candidates;
}

} // namespace

bool learnNoise(RunContext& run)
{
    auto& result = run.result;
    const auto start = nowSeconds();

    // Frames of the noise reduction's length and window.
    const int n = SpectralNR::frameSizeFor(run.sampleRate);
    const auto window = SpectralNR::analysisWindow(n);
    const int bins = n / 2 + 1;
    run.fftLength = n;

    auto finish = [&] {
        chooseNoiseDepth(run);
        result.noiseSeconds = nowSeconds() - start;
    };

    if (run.settings.bypassNoiseReduction)
    {
        finish();
        return true;
    }

    const int k = (int) ((n / 2 + run.hop - 1) / run.hop) + 1;
    const auto candidates = candidateFrames(run, k);

    float noiseGate = 1e9f;
    if (candidates.size() >= 20)
    {
        std::vector<float> levels;
        levels.reserve(candidates.size());
        for (int i : candidates)
            levels.push_back(run.frameLevelDb[(size_t) i]);
        noiseGate = percentile(std::move(levels), 0.85f);
    }

    const int sectionLength = std::max(400, (run.frames + 3999) / 4000);
    const int sectionCount = (run.frames + sectionLength - 1) / sectionLength;
    std::vector<float> sectionSums((size_t) sectionCount * (size_t) bins, 0.0f);
    std::vector<float> sectionCounts((size_t) sectionCount, 0.0f);
    std::vector<double> total((size_t) bins, 0.0);
    double powerSum = 0.0;
    int learned = 0;

    // The framework's real-only transform (in place, FFTW inside), made and
    // destroyed under FFTW's planner lock. The noise reduction's own plans
    // (RealFFT) round differently in the last bits, and the learned profile
    // has always come from this one.
    std::unique_ptr<juce::dsp::FFT, SpectralNR::FftDeleter> fft;
    {
        std::lock_guard<std::mutex> lock(RealFFT::plannerLock());
        fft.reset(new juce::dsp::FFT(juce::roundToInt(std::log2(n))));
    }
    std::vector<float> work((size_t) n * 2);

    HighPass highPass;
    highPass.prepare(run.sampleRate, run.numChannels);
    const bool applyMatrix = run.numChannels == 2 && ! run.stereoMatrixIsIdentity();

    // Mono source samples from `fifoStart` on, little more than a block and a frame.
    std::vector<float> fifo;
    fifo.reserve((size_t) (run.block + n + run.hop));
    juce::int64 fifoStart = 0;
    size_t next = 0;  // next candidate to walk

    const auto windowStart = [&](int frame) { return (juce::int64) frame * run.hop + run.hop / 2 - n / 2; };

    const bool highPassing = run.passHighPasses();
    // The noise is learned as the front will leave it: without the hum.
    HumNotches hum;
    const bool removingHum = prepareHumNotches(hum, run, 1);
    const auto mix = [&](PassBlock& b) {
        if (highPassing)
            highPass.process(b.audio.getArrayOfWritePointers(), run.numChannels, b.numSamples);
        if (applyMatrix)
            run.applyStereoMatrix(b);
        run.mixToMono(b);
        if (removingHum)
        {
            float* mono[] = { b.mono.data() };
            hum.process(mono, 1, b.numSamples);
        }
        return true;
    };

    bool walkedAll = false;
    const auto learn = [&](PassBlock& block) {
        const auto position = block.position;
        const int count = block.numSamples;
        fifo.insert(fifo.end(), block.mono.begin(), block.mono.begin() + count);
        const auto readEnd = position + count;

        for (; next < candidates.size(); ++next)
        {
            const int frame = candidates[next];
            const auto from = windowStart(frame);

            if (from + n > readEnd)
                break;

            if (from < fifoStart || run.frameLevelDb[(size_t) frame] > noiseGate)
                continue;

            const float* samples = fifo.data() + (from - fifoStart);
            std::fill(work.begin(), work.end(), 0.0f);
            for (int i = 0; i < n; ++i)
                work[(size_t) i] = samples[i] * window[(size_t) i];

            fft->performRealOnlyForwardTransform(work.data(), true);

            const int section = frame / sectionLength;
            float* sum = sectionSums.data() + (size_t) section * (size_t) bins;
            for (int b = 0; b < bins; ++b)
            {
                const float re = work[(size_t) (2 * b)], im = work[(size_t) (2 * b + 1)];
                const float power = re * re + im * im;
                sum[b] += power;
                total[(size_t) b] += power;
            }

            sectionCounts[(size_t) section] += 1.0f;
            powerSum += std::pow(10.0, run.frameLevelDb[(size_t) frame] / 10.0);
            ++learned;
        }

        // Keep only what the next candidate's window still needs.
        if (next < candidates.size())
        {
            const auto keepFrom = std::max(fifoStart, std::min(windowStart(candidates[next]), readEnd));
            fifo.erase(fifo.begin(), fifo.begin() + (keepFrom - fifoStart));
            fifoStart = keepFrom;
        }

        run.report(kNoiseLearningSpan, (double) readEnd / (double) run.length);
        // Every candidate frame walked: the pass stops early.
        walkedAll = next >= candidates.size();
        return ! walkedAll;
    };

    const bool completed = run.pipeline(run.length, { readingStage, mix, learn }, run.passSource());

    // Cancelled, or the source could not be read.
    if (! completed && ! walkedAll)
        return false;

    result.noiseFrames = learned;

    if (learned >= 20)
    {
        run.noiseProfile.resize((size_t) bins);
        for (int b = 0; b < bins; ++b)
            run.noiseProfile[(size_t) b] = (float) (total[(size_t) b] / learned);

        run.profileLearned = true;
        run.learnedNoiseDb = powerDb(powerSum / learned);

        // Each section: its neighbours weighted by a Gaussian of three sections'
        // width, pulled towards the whole-file profile as if that had 50 frames.
        auto& map = run.noiseMap;
        map.bins = bins;
        map.sectionCount = sectionCount;
        map.samplesPerSection = (juce::int64) sectionLength * run.hop;
        map.profiles.assign((size_t) sectionCount * (size_t) bins, 0.0f);
        std::vector<double> acc((size_t) bins);

        for (int s = 0; s < sectionCount; ++s)
        {
            for (int b = 0; b < bins; ++b)
                acc[(size_t) b] = 50.0 * run.noiseProfile[(size_t) b];
            double weight = 50.0;

            for (int j = std::max(0, s - 9); j <= std::min(sectionCount - 1, s + 9); ++j)
            {
                if (sectionCounts[(size_t) j] <= 0.0f)
                    continue;

                const double w = std::exp(-0.5 * (j - s) * (j - s) / 9.0);
                const float* sum = sectionSums.data() + (size_t) j * (size_t) bins;
                for (int b = 0; b < bins; ++b)
                    acc[(size_t) b] += w * sum[b];
                weight += w * sectionCounts[(size_t) j];
            }

            float* profile = map.profiles.data() + (size_t) s * (size_t) bins;
            for (int b = 0; b < bins; ++b)
                profile[b] = (float) (acc[(size_t) b] / weight);
        }
    }

    finish();
    return true;
}

} // namespace larimo::engine
