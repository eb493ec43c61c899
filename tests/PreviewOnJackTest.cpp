// Preview through a real audio server: the processor plays through JACK (dummy
// driver) the way the standalone application opens its output, while
// jack_rec, a separate JACK client, records what the processor sends to the
// device. The recording must be the source from its first sample, then the
// result at the same position after a 30 ms crossfade, then silence after the
// end. Runs when tests/preview_jack.sh has started a server; skipped otherwise.

#include "Fixtures.h"
#include "processor/PluginProcessor.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <gtest/gtest.h>

#include <random>

using namespace larimo::test;

namespace
{

using Channels = std::vector<std::vector<float>>;

Channels noise(unsigned seed, int length)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    Channels x(2, std::vector<float>((size_t) length));
    for (auto& ch : x)
        for (auto& v : ch)
            v = d(rng);
    return x;
}

bool recorderIsConnected()
{
    std::string out;
    shell("jack_lsp -c 2>/dev/null", &out);
    return out.find("jackrec:input1\n   LARIMO:out_1") != std::string::npos
           && out.find("jackrec:input2\n   LARIMO:out_2") != std::string::npos;
}

} // namespace

TEST(PreviewOnJack, TheDevicePlaysSourceThenResultAtTheSamePosition)
{
    if (std::getenv("LARIMO_JACK_TEST") == nullptr)
        GTEST_SKIP() << "needs the JACK server of tests/preview_jack.sh";

    juce::ScopedJuceInitialiser_GUI juceInit;
    TempDir dir;
    constexpr int rate = 48000, length = 2 * rate, fade = 1440;
    const auto before = noise(1, length), after = noise(2, length);
    writeWav(dir.file("before.wav"), rate, before, 32);
    writeWav(dir.file("after.wav"), rate, after, 32);

    // The application's audio path: default devices, no input, two outputs.
    LarimoAudioProcessor p;
    juce::AudioDeviceManager devices;
    juce::AudioProcessorPlayer player;
    ASSERT_EQ(devices.initialiseWithDefaultDevices(0, 2), "");
    auto* device = devices.getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->getTypeName(), "JACK");
    ASSERT_EQ(device->getCurrentSampleRate(), (double) rate);
    player.setProcessor(&p);
    devices.addAudioCallback(&player);

    juce::String error;
    ASSERT_TRUE(p.loadFile(dir.file("before.wav"), error)) << error;
    {
        const juce::ScopedLock lock(p.statusLock);
        p.resultFile = dir.file("after.wav");
    }
    p.jobState = LarimoAudioProcessor::done;
    p.refreshPreviewSources();

    const auto recording = dir.file("played.wav");
    juce::ChildProcess recorder;
    ASSERT_TRUE(recorder.start(juce::StringArray { "jack_rec", "-f", recording.getFullPathName(), "-d", "4", "-b",
                                                   "32", "LARIMO:out_1", "LARIMO:out_2" }));
    for (int i = 0; i < 200 && ! recorderIsConnected(); ++i)
        juce::Thread::sleep(10);
    ASSERT_TRUE(recorderIsConnected());

    p.previewEnhanced = false;
    p.startPreview();
    juce::Thread::sleep(800);
    p.previewEnhanced = true;
    for (int i = 0; i < 400 && p.previewPlaying.load(); ++i)
        juce::Thread::sleep(10);
    EXPECT_FALSE(p.previewPlaying.load()) << "preview stops at the end";

    EXPECT_TRUE(recorder.waitForProcessToFinish(10000));
    devices.removeAudioCallback(&player);
    player.setProcessor(nullptr);
    devices.closeAudioDevice();

    const auto played = readAudio(recording);
    ASSERT_EQ(played.channels.size(), 2u);
    const auto& left = played.channels[0];
    const auto& right = played.channels[1];

    // The first sound is the source's first sample.
    size_t start = 0;
    while (start < left.size() && std::abs(left[start]) < 1e-6f)
        ++start;
    ASSERT_LT(start + length, left.size()) << "the recording holds the whole preview";
    for (int i = 0; i < 16; ++i)
        ASSERT_NEAR(left[start + (size_t) i], before[0][(size_t) i], 1e-6f) << "sample " << i;

    // The source, sample by sample, until the switch.
    size_t switchAt = 0;
    while (switchAt < (size_t) length && std::abs(left[start + switchAt] - before[0][switchAt]) < 1e-6f)
    {
        ASSERT_NEAR(right[start + switchAt], before[1][switchAt], 1e-6f) << "sample " << switchAt;
        ++switchAt;
    }
    EXPECT_GT(switchAt, (size_t) rate / 2) << "the switch came after about 0.8 s";
    ASSERT_LT(switchAt + fade, (size_t) length);

    // A 30 ms linear crossfade into the result at the same position, then the result.
    for (size_t i = switchAt; i < (size_t) length; ++i)
    {
        const float mix = std::min(1.0f, (float) (i - switchAt + 1) / (float) fade);
        for (int ch = 0; ch < 2; ++ch)
        {
            const float expected = (1.0f - mix) * before[(size_t) ch][i] + mix * after[(size_t) ch][i];
            ASSERT_NEAR(played.channels[(size_t) ch][start + i], expected, i < switchAt + fade ? 1e-3f : 1e-6f)
                << "channel " << ch << ", sample " << i;
        }
    }

    // Silence after the end.
    for (size_t i = start + length; i < std::min(left.size(), start + length + (size_t) rate / 4); ++i)
        ASSERT_EQ(left[i], 0.0f) << "sample " << i - start;
}

// What tests/app_preview_jack.sh recorded from the application: the render from
// its first sample (PLAY with AFTER selected), then, after a 30 ms crossfade,
// the source at the same position (BEFORE), then silence after the end.
TEST(AppPreviewRecording, IsTheRenderThenTheSourceAtTheSamePosition)
{
    const char* played = std::getenv("LARIMO_PLAYED");
    if (played == nullptr)
        GTEST_SKIP() << "run by tests/app_preview_jack.sh";

    juce::ScopedJuceInitialiser_GUI juceInit;
    const auto rec = readAudio(juce::File(played));
    const auto render = readAudio(juce::File(std::getenv("LARIMO_RENDER")));
    const auto source = readAudio(juce::File(std::getenv("LARIMO_SOURCE")));
    ASSERT_EQ(rec.channels.size(), 2u);
    ASSERT_EQ(render.frames(), source.frames());
    const auto length = (size_t) render.frames();
    const auto& left = rec.channels[0];

    // Where the render's first sound (past its quiet start) appears in the
    // recording, and so where the render's sample 0 was played.
    size_t onset = 0;
    while (onset < length && std::abs(render.channels[0][onset]) < 0.01f)
        ++onset;
    constexpr size_t probe = 2000;
    ASSERT_LT(onset + probe, length);

    size_t at = 0;
    bool found = false;
    for (; at + probe < left.size() && ! found; ++at)
    {
        found = true;
        for (size_t i = 0; i < probe && found; ++i)
            found = std::abs(left[at + i] - render.channels[0][onset + i]) < 1e-6f;
    }
    ASSERT_TRUE(found) << "the render is not in the recording";
    const size_t start = at - 1 - onset;
    ASSERT_LT(start + length, left.size()) << "the recording holds the whole preview";

    size_t switchAt = 0;
    while (switchAt < length && std::abs(left[start + switchAt] - render.channels[0][switchAt]) < 1e-6f)
    {
        ASSERT_NEAR(rec.channels[1][start + switchAt], render.channels[1][switchAt], 1e-6f) << switchAt;
        ++switchAt;
    }
    EXPECT_GT(switchAt, (size_t) rec.sampleRate / 2) << "BEFORE was clicked about a second in";
    ASSERT_LT(switchAt + 1440, length);

    for (size_t i = switchAt + 1440; i < length; ++i)
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_NEAR(rec.channels[(size_t) ch][start + i], source.channels[(size_t) ch][i], 1e-6f)
                << "channel " << ch << ", sample " << i;

    for (size_t i = start + length + 2; i < std::min(left.size(), start + length + 4800); ++i)
        ASSERT_EQ(left[i], 0.0f) << "after the end, sample " << i - start;
}
