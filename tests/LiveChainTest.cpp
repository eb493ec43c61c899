// The processor's audio side: the live chain (latency, mono and stereo hosts,
// quality switches, the true-peak ceiling), the level rider, the meters, and
// the before/after preview of two known files (crossfade, position, end).

#include "Fixtures.h"
#include "ProcessorTestSupport.h"
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace larimo::test;

namespace
{

using Channels = std::vector<std::vector<float>>;

// Runs `in` through processBlock in blocks of `block` samples.
Channels process(LarimoAudioProcessor& p, const Channels& in, int block)
{
    Channels out = in;
    const int n = (int) in[0].size();
    juce::MidiBuffer midi;

    for (int pos = 0; pos < n; pos += block)
    {
        const int len = std::min(block, n - pos);
        std::vector<float*> ptrs;
        for (auto& ch : out)
            ptrs.push_back(ch.data() + pos);
        juce::AudioBuffer<float> buffer(ptrs.data(), (int) ptrs.size(), len);
        p.processBlock(buffer, midi);
    }

    return out;
}

// Quiet white noise (-80 dBFS) with one click of 0.25 at `clickAt`.
Channels quietNoiseWithClick(int channels, int length, int clickAt)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1e-4f, 1e-4f);
    Channels x((size_t) channels, std::vector<float>((size_t) length));
    for (auto& ch : x)
    {
        for (auto& v : ch)
            v = noise(rng);
        ch[(size_t) clickAt] = 0.25f;
    }
    return x;
}

int indexOfLargest(const std::vector<float>& x, int from)
{
    int best = from;
    for (int i = from; i < (int) x.size(); ++i)
        if (std::abs(x[(size_t) i]) > std::abs(x[(size_t) best]))
            best = i;
    return best;
}

// Case q of a rate: qualities 0 to 2, and 3 to 5 the same with the
// de-esser, which adds its delay; prepared for 512-sample blocks.
void prepareCase(LarimoAudioProcessor& p, double rate, int q)
{
    setChoice(p, "oversampling", q % 3);
    p.parameters.getParameter("deEss")->setValueNotifyingHost(q > 2 ? 1.0f : 0.0f);
    p.prepareToPlay(rate, 512);
}

std::string caseName(double rate, int q)
{
    return "rate " + std::to_string(rate) + ", quality " + std::to_string(q % 3) + (q > 2 ? ", de-esser" : "");
}

class LiveChainInHost : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    TempDir dir;
};

} // namespace

TEST_F(LiveChainInHost, ReportedLatencyIsTheDelayOfAClickAtEveryQualityAndRate)
{
    const int initial = LarimoAudioProcessor().getLatencySamples();

    for (double rate : { 44100.0, 48000.0 })
        for (int q = 0; q < 6; ++q)
        {
            SCOPED_TRACE(caseName(rate, q));
            LarimoAudioProcessor p;
            prepareCase(p, rate, q);

            const int clickAt = (int) rate;  // after a second of near silence
            const auto out = process(p, quietNoiseWithClick(2, (int) rate * 2, clickAt), 512);

            EXPECT_EQ(indexOfLargest(out[0], clickAt / 2) - clickAt, p.getLatencySamples());
            EXPECT_EQ(indexOfLargest(out[1], clickAt / 2) - clickAt, p.getLatencySamples());

            if (rate == 48000.0 && q == 2)
            {
                EXPECT_EQ(initial, p.getLatencySamples()) << "the constructor reports the 48 kHz Ultra latency";
            }
        }
}

// What a host measures when it lines the plug-in's output up with its input:
// the cross-correlation of speech in and out, the output moved back by the
// reported latency, peaks at lag 0 and, interpolated between samples, within
// a quarter of a sample of it (the chain's high-pass and shelf lead the
// speech band by most of a sample; the chain makes that whole).
TEST_F(LiveChainInHost, SpeechComesOutWhereTheReportedLatencySays)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        const auto file = makeSpeech(dir, "speech-" + juce::String((int) rate) + ".wav",
                                     "-r " + std::to_string((int) rate) + " -c 2 -b 24", "gain -6");
        const auto speech = readAudio(file);

        for (int q = 0; q < 6; ++q)
        {
            SCOPED_TRACE(caseName(rate, q));
            LarimoAudioProcessor p;
            prepareCase(p, rate, q);

            Channels in = speech.channels;
            const int latency = p.getLatencySamples();
            for (auto& ch : in)
                ch.resize(ch.size() + (size_t) latency, 0.0f);
            const auto out = process(p, in, 512);

            // Over the second half of the speech, past the chain's settling.
            const auto& x = speech.channels[0];
            const auto& y = out[0];
            const int from = (int) x.size() / 2, to = (int) x.size() - 8;
            const auto correlation = [&](int lag) {
                double sum = 0.0;
                for (int i = from; i < to; ++i)
                    sum += (double) x[(size_t) i] * y[(size_t) (i + latency + lag)];
                return sum;
            };

            const double before = correlation(-1), at = correlation(0), after = correlation(1);
            ASSERT_GT(at, std::max(before, after)) << "the correlation peaks at lag " << (before > after ? -1 : 1);
            const double lag = 0.5 * (before - after) / (before - 2.0 * at + after);
            EXPECT_LT(std::abs(lag), 0.25) << "between samples the peak is at " << lag;
        }
    }
}

TEST_F(LiveChainInHost, ZeroSampleBlockChangesNothing)
{
    LarimoAudioProcessor p;
    p.prepareToPlay(48000.0, 512);
    TestPlayHead head;
    head.playing = true;
    p.setPlayHead(&head);
    setChoice(p, "oversampling", 0);

    juce::AudioBuffer<float> empty(2, 0);
    juce::MidiBuffer midi;
    p.processBlock(empty, midi);

    EXPECT_EQ(p.liveChain.activeQuality, 2);
    EXPECT_FALSE(p.hostPlaying.load());
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_EQ(p.inputPeak[c].load(), 0.0f);
        EXPECT_EQ(p.outputMeanSquare[c].load(), 0.0f);
    }
}

TEST_F(LiveChainInHost, MonoHostRunsAMonoChainThatFeedsEveryOutput)
{
    LarimoAudioProcessor p;
    ASSERT_TRUE(p.setBusesLayout({ { juce::AudioChannelSet::mono() }, { juce::AudioChannelSet::mono() } }));
    p.prepareToPlay(48000.0, 256);
    EXPECT_EQ(p.liveChain.getNumChannels(), 1);
    EXPECT_EQ(p.meterOutputChannels, 1);

    const auto speech = readAudio(makeSpeech(dir, "s.wav", "-r 48000 -c 1 -b 24"));
    const auto mono = process(p, { speech.channels[0] }, 256);
    EXPECT_GT(*std::max_element(mono[0].begin(), mono[0].end()), 0.05f);

    // A host buffer with a second channel: it gets the chain's channel 0.
    const auto stereo = process(p, { speech.channels[0], speech.channels[0] }, 256);
    EXPECT_EQ(stereo[0], stereo[1]);
    EXPECT_GT(*std::max_element(stereo[1].begin(), stereo[1].end()), 0.05f);
}

TEST_F(LiveChainInHost, QualitySwitchResetsTheNewSetAndReportsItsLatency)
{
    LarimoAudioProcessor p;
    p.prepareToPlay(48000.0, 512);
    ASSERT_EQ(p.liveChain.activeQuality, 2);
    const int ultraLatency = p.getLatencySamples();

    // Leave stale state in the Normal set, as a long run at Normal would.
    Channels hot(2, std::vector<float>(4096));
    for (size_t i = 0; i < hot[0].size(); ++i)
        hot[0][i] = hot[1][i] = 3.0f * (float) std::sin(0.3 * (double) i);
    std::vector<float*> ptrs { hot[0].data(), hot[1].data() };
    p.liveChain.clippers[0].threshold = 0.5f;
    p.liveChain.clippers[0].process(ptrs.data(), 2, 4096);
    p.liveChain.limiters[0].process(ptrs.data(), 2, 4096);
    ASSERT_GT(p.liveChain.clippers[0].maxReductionDb, 0.0f);
    ASSERT_GT(p.liveChain.limiters[0].reductionDb, 0.0f);

    // Switch mid-stream and go on with a quiet tone.
    setChoice(p, "oversampling", 0);
    Channels quiet(2, std::vector<float>(512));
    for (size_t i = 0; i < 512; ++i)
        quiet[0][i] = quiet[1][i] = 0.001f * (float) std::sin(0.05 * (double) i);
    process(p, quiet, 512);

    EXPECT_EQ(p.liveChain.activeQuality, 0);
    EXPECT_EQ(p.liveChain.limiters[0].reductionDb, 0.0f);
    EXPECT_EQ(p.liveChain.clippers[0].maxReductionDb, 0.0f);

    // The host hears of the new latency from the message thread.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
    EXPECT_EQ(p.getLatencySamples(), p.liveChain.latencyAt(0));
    EXPECT_LT(p.getLatencySamples(), ultraLatency);
}

TEST_F(LiveChainInHost, TruePeakOfHotMaterialStaysUnderEveryCeiling)
{
    // Speech driven 18 dB into clipping, as a hot microphone gives it, and a
    // dense, bright, hard-clipped music bed (detuned saw chords and noise).
    const auto hot = readAudio(makeSpeech(dir, "hot.wav", "-r 48000 -c 2 -b 24", "gain 18"));
    Channels bed(2, std::vector<float>(5 * 48000));
    std::mt19937 rng(3);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < bed[c].size(); ++i)
        {
            double chord = 0.0;
            for (double f : { 110.0, 164.8, 220.0, 329.6, 659.3 })
                chord += 0.35 * (2.0 * std::fmod(f * (1.0 + 0.003 * (double) c) * (double) i / 48000.0, 1.0) - 1.0);
            bed[c][i] = juce::jlimit(-1.0f, 1.0f, (float) chord + 0.3f * gauss(rng));
        }

    const float ceilings[] = { -0.3f, -3.0f, -6.0f };

    for (const Channels* material : { &hot.channels, (const Channels*) &bed })
        for (int t = 0; t < 3; ++t)
            for (int q = 0; q < 3; ++q)
            {
                SCOPED_TRACE(std::string(material == &bed ? "music bed" : "hot speech") + ", target "
                             + std::to_string(t) + ", quality " + std::to_string(q));
                LarimoAudioProcessor p;
                setChoice(p, "target", t);
                setChoice(p, "oversampling", q);
                p.prepareToPlay(48000.0, 480);
                const auto out = process(p, *material, 480);
                const double tp = 20.0 * std::log10(measureTruePeak(out, 48000.0));
                EXPECT_LE(tp, ceilings[t] + 0.02);
                EXPECT_GT(tp, ceilings[t] - 3.0) << "the chain drives the limiter";
            }
}

TEST_F(LiveChainInHost, LevelRiderMovesThreeDbPerSecondAndHoldsNearSilence)
{
    struct Case
    {
        float levelDb;     // steady sine level (mean square)
        double seconds;
        float expectedDb;  // worked by hand: 3 dB/s towards -22 dB, within -15..+12
        float tolerance;
    };
    const Case cases[] = {
        // Wants +18, limited to +12: rising from the moment the 0.4 s
        // detector passes -60 dB (after about 4 us).
        { -40.0f, 1.0, 3.0f, 0.03f },
        { -40.0f, 6.0, 12.0f, 0.01f },  // at the +12 dB limit
        // Wants -12: falling, after rising while the detector was still below
        // -22 dB (0.4 s x -ln(1 - 10^-1.2) = 0.026 s): 3 x 0.026 - 3 x 1.974.
        { -10.0f, 2.0, -5.84f, 0.03f },
        { -65.0f, 3.0, 0.0f, 0.0f },    // below -60 dB: holds
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.levelDb) + " dB for " + std::to_string(c.seconds) + " s");
        LiveLevelRider rider;
        rider.prepare(48000.0);
        const float amplitude = std::sqrt(2.0f) * std::pow(10.0f, c.levelDb / 20.0f);
        std::vector<float> x((size_t) (c.seconds * 48000.0));
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = amplitude * (float) std::sin(2.0 * 3.14159265358979 * 1000.0 * (double) i / 48000.0);
        float* ch[] = { x.data() };
        rider.process(ch, 1, (int) x.size());
        EXPECT_NEAR(rider.gainDb, c.expectedDb, c.tolerance);
        EXPECT_NEAR(rider.gain, std::pow(10.0f, rider.gainDb / 20.0f), 1e-6f);
    }
}

TEST_F(LiveChainInHost, MetersKeepTheLargestPeakAndMeanSquarePerChannel)
{
    std::atomic<float> peaks[2] {}, ms[2] {};

    juce::AudioBuffer<float> stereo(2, 4);
    const float left[] = { 0.5f, -0.5f, 0.5f, -0.5f }, right[] = { 1.0f, 0.0f, 0.0f, -1.0f };
    stereo.copyFrom(0, 0, left, 4);
    stereo.copyFrom(1, 0, right, 4);
    meterBlock(stereo, 4, peaks, ms);
    EXPECT_FLOAT_EQ(peaks[0], 0.5f);
    EXPECT_FLOAT_EQ(ms[0], 0.25f);
    EXPECT_FLOAT_EQ(peaks[1], 1.0f);
    EXPECT_FLOAT_EQ(ms[1], 0.5f);

    // Smaller values do not lower the maxima; a cleared buffer measures 0.
    stereo.clear();
    meterBlock(stereo, 4, peaks, ms);
    EXPECT_FLOAT_EQ(peaks[1], 1.0f);

    // A mono buffer meters channel 0 only.
    std::atomic<float> monoPeaks[2] {}, monoMs[2] {};
    juce::AudioBuffer<float> mono(1, 4);
    mono.copyFrom(0, 0, right, 4);
    meterBlock(mono, 4, monoPeaks, monoMs);
    EXPECT_FLOAT_EQ(monoPeaks[0], 1.0f);
    EXPECT_EQ(monoPeaks[1].load(), 0.0f);
}

// ============================================================================
// Preview

namespace
{

constexpr int kRate = 48000;
constexpr int kFileLength = 48000;
constexpr float kOffset = 0.25f;

// Position-coded material: the source ramps with its sample index, the result
// is the same ramp lifted by kOffset (right channels negated), so the output
// tells both the position played and the crossfade at every sample.
float ramp(int i) { return (float) i / 96000.0f; }

class Preview : public LiveChainInHost
{
protected:
    void SetUp() override
    {
        Channels before(2, std::vector<float>(kFileLength)), after = before;
        for (int i = 0; i < kFileLength; ++i)
        {
            before[0][(size_t) i] = ramp(i);
            before[1][(size_t) i] = -ramp(i);
            after[0][(size_t) i] = ramp(i) + kOffset;
            after[1][(size_t) i] = -ramp(i) - kOffset;
        }
        writeWav(dir.file("before.wav"), kRate, before, 32);
        writeWav(dir.file("after.wav"), kRate, after, 32);

        juce::String error;
        ASSERT_TRUE(p.loadFile(dir.file("before.wav"), error)) << error;
        p.setPlayHead(&head);
    }

    void attachResult()
    {
        {
            const juce::ScopedLock lock(p.statusLock);
            p.resultFile = dir.file("after.wav");
        }
        p.jobState = LarimoAudioProcessor::done;
        p.refreshPreviewSources();
    }

    // One block as a device would ask for it: when the read-ahead has caught up.
    void block(juce::AudioBuffer<float>& buffer)
    {
        const auto wanted = std::min<juce::int64>(played + buffer.getNumSamples(), kFileLength);
        for (int i = 0; i < 2000 && (p.beforeTransport.getBufferedEnd() < wanted
                                     || (p.afterTransport.hasSource() && p.afterTransport.getBufferedEnd() < wanted));
             ++i)
            juce::Thread::sleep(1);

        buffer.clear();
        juce::MidiBuffer midi;
        p.processBlock(buffer, midi);
        played += buffer.getNumSamples();
    }

    LarimoAudioProcessor p;
    TestPlayHead head;
    juce::int64 played = 0;
};

} // namespace

TEST_F(Preview, SwitchesBeforeAfterOverThirtyMillisecondsAtTheSamePosition)
{
    attachResult();
    p.prepareToPlay(kRate, 256);
    p.previewEnhanced = false;
    p.startPreview();

    const int switchAt = 40 * 256;
    const int fade = (int) std::lround(0.03 * kRate);
    std::vector<float> left, right;
    juce::AudioBuffer<float> buffer(2, 256);

    while (played < 3 * switchAt)
    {
        if (played == switchAt)
            p.previewEnhanced = true;
        block(buffer);
        left.insert(left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + 256);
        right.insert(right.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + 256);
    }

    for (int i = 0; i < (int) left.size(); ++i)
    {
        // Crossfade position expected at sample i, from the output and by hand.
        const float mix = (left[(size_t) i] - ramp(i)) / kOffset;
        const float expected = i < switchAt ? 0.0f : std::min(1.0f, (float) (i - switchAt + 1) / (float) fade);
        ASSERT_NEAR(mix, expected, 1e-3f) << "sample " << i;
        ASSERT_FLOAT_EQ(right[(size_t) i], -left[(size_t) i]) << "sample " << i;
    }

    EXPECT_LT((left[(size_t) (switchAt + fade - 2)] - ramp(switchAt + fade - 2)) / kOffset, 0.9995f);
    EXPECT_TRUE(p.previewPlaying.load());
}

TEST_F(Preview, StopsByItselfAtTheEndOfBothFiles)
{
    attachResult();
    p.prepareToPlay(kRate, 512);
    p.previewEnhanced = true;
    p.startPreview();

    juce::AudioBuffer<float> buffer(2, 512);
    std::vector<float> left;

    while (p.previewPlaying.load() && played < 2 * kFileLength)
    {
        block(buffer);
        left.insert(left.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + 512);
    }

    EXPECT_FALSE(p.previewPlaying.load());
    // It stops in the block that passes the end plus one sample.
    EXPECT_EQ(played, (kFileLength + 2 + 511) / 512 * 512);
    EXPECT_NEAR(left[kFileLength - 1], ramp(kFileLength - 1) + kOffset, 1e-6f);
    EXPECT_EQ(left[kFileLength], 0.0f);
}

TEST_F(Preview, WithoutAResultTheSourceEndStopsIt)
{
    p.prepareToPlay(kRate, 1024);
    p.previewEnhanced = true;
    p.startPreview();
    EXPECT_FALSE(p.afterTransport.hasSource());

    juce::AudioBuffer<float> buffer(2, 1024);
    while (p.previewPlaying.load() && played < 2 * kFileLength)
        block(buffer);

    EXPECT_FALSE(p.previewPlaying.load());
    EXPECT_EQ(played, (kFileLength + 2 + 1023) / 1024 * 1024);
}

TEST_F(Preview, HostTransportGivesTheLiveChainAtOnce)
{
    attachResult();
    p.prepareToPlay(kRate, 256);
    p.startPreview();
    juce::AudioBuffer<float> buffer(2, 256);

    block(buffer);
    EXPECT_GT(buffer.getMagnitude(0, 0, 256), kOffset) << "preview plays";

    head.playing = true;
    block(buffer);  // the host's silence through the live chain
    EXPECT_TRUE(p.hostPlaying.load());
    EXPECT_TRUE(p.previewPlaying.load()) << "the editor stops preview, not the audio thread";
    EXPECT_EQ(buffer.getMagnitude(0, 256), 0.0f);

    head.playing = false;
    block(buffer);
    EXPECT_GT(buffer.getMagnitude(0, 0, 256), kOffset) << "preview again";
}

TEST_F(Preview, PreparingAgainDuringPreviewGoesOnFromTheSamePosition)
{
    attachResult();
    p.prepareToPlay(kRate, 256);
    p.previewEnhanced = false;
    p.startPreview();
    juce::AudioBuffer<float> buffer(2, 256);

    for (int i = 0; i < 20; ++i)
        block(buffer);

    // A device restart: released and prepared again while preview plays.
    p.releaseResources();
    p.prepareToPlay(kRate, 256);
    ASSERT_TRUE(p.previewPlaying.load());
    block(buffer);
    EXPECT_NEAR(buffer.getSample(0, 0), ramp(20 * 256), 1e-6f) << "the next sample of the source";
    EXPECT_NEAR(buffer.getSample(0, 255), ramp(21 * 256 - 1), 1e-6f);
}

TEST_F(Preview, FilesAtAnotherRateAreResampledToTheDeviceRate)
{
    // One second of a 1 kHz tone at 44.1 kHz, played by a 48 kHz device.
    Channels tone(1, std::vector<float>(44100));
    for (size_t i = 0; i < tone[0].size(); ++i)
        tone[0][i] = 0.5f * (float) std::sin(2.0 * 3.14159265358979 * 1000.0 * (double) i / 44100.0);
    writeWav(dir.file("tone.wav"), 44100.0, tone, 32);

    juce::String error;
    ASSERT_TRUE(p.loadFile(dir.file("tone.wav"), error));
    p.prepareToPlay(kRate, 480);
    EXPECT_NEAR(p.beforeTransport.getLengthInSeconds(), 1.0, 1e-4);
    p.previewEnhanced = false;
    p.startPreview();

    juce::AudioBuffer<float> buffer(2, 480);
    std::vector<float> out;
    while (p.previewPlaying.load() && played < 2 * kRate)
    {
        block(buffer);
        out.insert(out.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + 480);
    }

    EXPECT_EQ(played, 48480) << "ends after one second of device time";

    // 1 kHz at the device rate: 48 samples per period, the mono file on both channels.
    int crossings = 0;
    for (size_t i = 4800 + 1; i < 43200; ++i)
        crossings += (out[i - 1] < 0.0f) != (out[i] < 0.0f);
    EXPECT_NEAR(crossings, 2 * 800, 2);
    float peak = 0.0f;
    for (size_t i = 4800; i < 43200; ++i)
        peak = std::max(peak, std::abs(out[i]));
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}
