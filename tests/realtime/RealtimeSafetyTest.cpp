// processBlock as an audio thread runs it: the live chain at every quality,
// quality and target switches, mono hosts, the before/after preview (also
// resampled, through its crossfade and its end) and the host transport taking
// over. Every block is watched: no allocation, no lock, no wait.

#include "AudioThreadWatch.h"
#include "../ProcessorTestSupport.h"
#include "../TestSupport.h"
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace larimo::test;

namespace
{

// Speech-like test material: noise bursts and a tone, some of them hot.
void fill(juce::AudioBuffer<float>& buffer, std::mt19937& rng, juce::int64 position)
{
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const float level = (position / 4800) % 3 == 0 ? 1.5f : 0.05f;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample(ch, i, level * (0.3f * noise(rng) + (float) std::sin(0.07 * (double) (position + i))));
}

class RealtimeSafety : public ::testing::Test
{
protected:
    // Runs `blocks` watched blocks of `blockSize` samples; `beforeBlock` may
    // change parameters or flags between blocks (unwatched, as a host would).
    AudioThreadWatch::Counts run(LarimoAudioProcessor& p, int channels, int blockSize, int blocks,
                                 const std::function<void(int)>& beforeBlock = {}, bool paced = false)
    {
        juce::AudioBuffer<float> buffer(channels, blockSize);
        juce::MidiBuffer midi;
        std::mt19937 rng(3);
        AudioThreadWatch::Counts total;

        for (int b = 0; b < blocks; ++b)
        {
            if (beforeBlock)
                beforeBlock(b);

            fill(buffer, rng, (juce::int64) b * blockSize);

            // Preview: let the read-ahead keep up, as it does in real time.
            if (paced)
                for (int i = 0; i < 1000 && p.previewPlaying.load()
                                && p.beforeTransport.getBufferedEnd() < p.beforeTransport.getNextReadPosition() + blockSize
                                && p.beforeTransport.getBufferedEnd() < p.beforeTransport.getTotalLength();
                     ++i)
                    juce::Thread::sleep(1);

            AudioThreadWatch::begin();
            p.processBlock(buffer, midi);
            const auto c = AudioThreadWatch::end();

            total.allocations += c.allocations;
            total.frees += c.frees;
            total.locks += c.locks;
            total.waits += c.waits;
        }

        return total;
    }

    static void expectClean(const AudioThreadWatch::Counts& c)
    {
        EXPECT_EQ(c.allocations, 0);
        EXPECT_EQ(c.frees, 0);
        EXPECT_EQ(c.locks, 0);
        EXPECT_EQ(c.waits, 0);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    TempDir dir;
};

} // namespace

TEST_F(RealtimeSafety, TheWatchSeesWhatItShould)
{
    static int* volatile sink = nullptr;  // keeps the compiler from eliding the pair
    AudioThreadWatch::begin();
    sink = new int(3);
    delete sink;
    juce::CriticalSection lock;
    { const juce::ScopedLock sl(lock); }
    juce::Thread::sleep(1);
    const auto c = AudioThreadWatch::end();

    EXPECT_GE(c.allocations, 1);
    EXPECT_GE(c.frees, 1);
    EXPECT_GE(c.locks, 1);
    EXPECT_GE(c.waits, 1);
}

TEST_F(RealtimeSafety, LiveChainAtEveryQualityAndWhileSwitching)
{
    for (int q = 0; q < 3; ++q)
    {
        SCOPED_TRACE("quality " + std::to_string(q));
        LarimoAudioProcessor p;
        setChoice(p, "oversampling", q);
        p.parameters.getParameter("deEss")->setValueNotifyingHost(q == 2 ? 1.0f : 0.0f);  // the de-esser too
        p.prepareToPlay(48000.0, 512);
        expectClean(run(p, 2, 512, 200));
    }

    LarimoAudioProcessor p;
    p.prepareToPlay(44100.0, 441);
    expectClean(run(p, 2, 441, 300, [&](int b) {
        if (b % 25 == 0)
            setChoice(p, "oversampling", (b / 25) % 3);
        if (b % 40 == 0)
            setChoice(p, "target", (b / 40) % 3);
        if (b % 30 == 15)
            p.parameters.getParameter("deEss")->setValueNotifyingHost((float) ((b / 30) % 2 == 0));
    }));
    EXPECT_EQ(p.liveChain.activeQuality, p.getQualityIndex());
}

TEST_F(RealtimeSafety, MonoHost)
{
    LarimoAudioProcessor p;
    ASSERT_TRUE(p.setBusesLayout({ { juce::AudioChannelSet::mono() }, { juce::AudioChannelSet::mono() } }));
    p.prepareToPlay(48000.0, 256);
    expectClean(run(p, 1, 256, 200));
    expectClean(run(p, 2, 256, 50));
}

TEST_F(RealtimeSafety, PreviewThroughCrossfadeEndAndHostTransport)
{
    for (double fileRate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE("file rate " + std::to_string(fileRate));
        std::vector<std::vector<float>> audio(2, std::vector<float>((size_t) fileRate / 2));
        for (size_t i = 0; i < audio[0].size(); ++i)
            audio[0][i] = audio[1][i] = 0.3f * (float) std::sin(0.05 * (double) i);
        writeWav(dir.file("before.wav"), fileRate, audio);
        writeWav(dir.file("after.wav"), fileRate, audio);

        LarimoAudioProcessor p;
        TestPlayHead head;
        p.setPlayHead(&head);
        juce::String error;
        ASSERT_TRUE(p.loadFile(dir.file("before.wav"), error));
        {
            const juce::ScopedLock lock(p.statusLock);
            p.resultFile = dir.file("after.wav");
        }
        p.jobState = LarimoAudioProcessor::done;
        p.refreshPreviewSources();
        p.prepareToPlay(48000.0, 480);
        p.startPreview();

        const auto counts = run(
            p, 2, 480, 80,
            [&](int b) {
                if (b % 10 == 0)
                    p.previewEnhanced = ! p.previewEnhanced.load();
                head.playing = b >= 20 && b < 25;  // the host takes over for a while
            },
            true);

        expectClean(counts);
        EXPECT_FALSE(p.previewPlaying.load()) << "ran to the end";
    }
}
