// The result lines up with its source: the render's delay against the
// source, by sub-sample cross-correlation on real voices, at the usual
// rates, qualities, with the presets, levelling only, and in a multitrack
// mix.

#include "Fixtures.h"
#include "RecordedVoices.h"
#include "engine/Multitrack.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace larimo;

namespace larimo::test
{
namespace
{

// Where the cross-correlation of `y` against `x` over [from, to) peaks, in
// samples (positive: y lags), the peak placed between lags by a parabola.
double delayOf(const std::vector<float>& x, const std::vector<float>& y, size_t from, size_t to)
{
    // Lags beyond 40 samples either way are not looked for, so a larger delay is not measured as
    // such. The indexes below are unchecked: `from` must be at least 40 and `to` at least 40 short
    // of the end of `y`, and within `x`.
    constexpr int kMostLag = 40;
    std::vector<double> r(2 * kMostLag + 1, 0.0);
    for (int lag = -kMostLag; lag <= kMostLag; ++lag)
        for (size_t i = from; i < to; ++i)
            r[(size_t) (lag + kMostLag)] += (double) x[i] * y[(size_t) ((long) i + lag)];

    // The outermost two lags are left out of the search, so that the peak has a neighbour on both
    // sides for the parabola.
    const auto best = (int) (std::max_element(r.begin() + 1, r.end() - 1) - r.begin());
    const double a = r[(size_t) best - 1], b = r[(size_t) best], c = r[(size_t) best + 1];
    // The vertex of the parabola through the three sums, as an offset from the middle one. With a
    // = 8, b = 10, c = 9 it is 0.5 x (-1) / (-3) = 0.17, towards the higher neighbour.
    return best - kMostLag + 0.5 * (a - c) / (a - 2.0 * b + c);
}

// A voice at `rate`, with 0.5 s of quiet room around it.
std::vector<float> voiceAt(const TempDir& dir, const char* path, double rate, const juce::String& name)
{
    const auto file = dir.file(name + ".wav");
    // -R keeps sox's dither the same from run to run. The padding comes before the normalising to
    // -12 dBFS and is digital silence until the noise is added below. A failure is only noted
    // here, as a function that returns a value cannot use ASSERT.
    EXPECT_EQ(shell("sox -R " + q(path) + " -r " + juce::String((int) rate).toStdString() + " -b 24 " + q(file.getFullPathName())
                    + " pad 0.5 0.5 gain -n -12"),
              0);
    auto x = readAudio(file).channels.at(0);
    const auto noise = roomNoise(x.size(), -66.0, 5);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += noise[i];
    return x;
}

TEST(Alignment, TheResultLinesUpWithItsSourceToAQuarterSample)
{
    TempDir dir;
    struct Case
    {
        const char* voice;
        double rate;
        const char* name;
        std::function<void(EnhanceSettings&)> set;
    };
    // The inner lambda copies `oversampling`, as it is called long after this call has returned.
    const auto quality = [](int oversampling) { return [=](EnhanceSettings& s) { s.oversampling = oversampling; }; };
    const auto preset = [](EnhanceSettings& s) {
        s.loudnessLufs = -16.0f, s.ceilingDb = -1.0f, s.leveller = Leveller::voices;
        s.deEss = s.dehum = s.declick = true, s.breathReductionDb = -8.0f;
    };
    const Case cases[] = {
        { kReader[0], 44100.0, "reader 44.1 kHz, normal", quality(1) },
        { kReader[1], 48000.0, "reader 48 kHz, hq", quality(2) },
        { kReader[2], 96000.0, "reader 96 kHz, ultra", quality(4) },
        { kChannelNames[4], 48000.0, "full band 48 kHz, ultra", quality(4) },
        { kChannelNames[0], 96000.0, "full band 96 kHz, normal", quality(1) },
        { kReader[3], 48000.0, "reader 48 kHz, the podcast preset", preset },
        { kChannelNames[1], 44100.0, "full band 44.1 kHz, the podcast preset", preset },
        { kReader[4], 96000.0, "reader 96 kHz, levelling only", [](EnhanceSettings& s) { s.renderMode = RenderMode::levellingOnly; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto x = voiceAt(dir, c.voice, c.rate, "in");
        // The render reads this file and not sox's, so that its input is the same signal, noise
        // included, that the delay is measured against.
        writeWav(dir.file("source.wav"), c.rate, { x });
        EnhanceSettings settings;
        c.set(settings);
        const auto result = enhanceFile(dir.file("source.wav"), dir.file("out.wav"), settings);
        ASSERT_TRUE(result.ok) << result.message;
        const auto y = readAudio(dir.file("out.wav")).channels.at(0);
        // Fatal, since delayOf indexes `y` by positions taken from the length of `x`.
        ASSERT_EQ(y.size(), x.size());
        // The half second of padding at each end is left out, which also leaves room for the lags:
        // 22050 samples at 44.1 kHz against the 40 needed.
        EXPECT_NEAR(delayOf(x, y, (size_t) (0.5 * c.rate), x.size() - (size_t) (0.5 * c.rate)), 0.0, 0.25);
    }
}

TEST(Alignment, AMultitrackMixLinesUpWithEachTrack)
{
    TempDir dir;
    // One speaker after the other, each on a microphone of their own.
    const auto a = voiceAt(dir, kReader[0], 48000.0, "a"), b = voiceAt(dir, kChannelNames[2], 48000.0, "b");
    std::vector<float> first(a.size() + b.size()), second(a.size() + b.size());
    const auto quiet = roomNoise(first.size(), -70.0, 9);
    for (size_t i = 0; i < first.size(); ++i)
    {
        first[i] = i < a.size() ? a[i] : quiet[i];
        // The same noise read backwards, so that the two microphones do not carry identical
        // samples at the same time.
        second[i] = i >= a.size() ? b[i - a.size()] : quiet[first.size() - 1 - i];
    }
    writeWav(dir.file("first.wav"), 48000.0, { first });
    writeWav(dir.file("second.wav"), 48000.0, { second });

    std::atomic<bool> cancel { false };
    const auto result = Multitrack::run({ dir.file("first.wav"), dir.file("second.wav") }, dir.file("mix.wav"), {}, {}, nullptr, cancel);
    ASSERT_TRUE(result.mix.ok) << result.mix.message;
    const auto mix = readAudio(dir.file("mix.wav")).channels.at(0);
    ASSERT_EQ(mix.size(), first.size());
    // Each track is measured only where its own speaker talks, less 24000 samples (0.5 s) of
    // padding at each end; elsewhere the mix holds the other voice.
    EXPECT_NEAR(delayOf(first, mix, 24000, a.size() - 24000), 0.0, 0.25);
    EXPECT_NEAR(delayOf(second, mix, a.size() + 24000, mix.size() - 24000), 0.0, 0.25);
}

} // namespace
} // namespace larimo::test
