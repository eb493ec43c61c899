// Hum removal in the whole chain: found where it is (and nowhere else), and
// taken off under speech, not only in the pauses that the noise reduction
// already turns down.

#include "Fixtures.h"
#include "RecordedVoices.h"
#include "engine/analysis/SpeechQuality.h"
#include "engine/model/Presets.h"
#include "engine/report/Warnings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

using namespace larimo;

namespace larimo::test
{
namespace
{

// Mains hum or buzz: a fundamental drifting at `driftHzPerSecond`, and its
// harmonics up to `highest` (every one, or the odd ones, as a buzz's
// square-ish wave has them) at `amplitude` / k^`falloff`.
struct Hum
{
    const char* name;
    double hz, driftHzPerSecond;
    int highest;
    bool oddOnly;
    double amplitude, falloff;

    double phase(int k, double seconds) const
    {
        return 2.0 * std::numbers::pi * k * (hz * seconds + 0.5 * driftHzPerSecond * seconds * seconds) + 0.7 * k;
    }

    bool has(int k) const { return k <= highest && (! oddOnly || k % 2 == 1); }
};

const Hum kHums[] = {
    { "50 Hz hum", 50.03, 0.0, 6, false, 0.01, 0.0 },
    { "60 Hz buzz, drifting", 59.96, 0.006, 25, true, 0.05, 1.0 },
};

// `voice` with `hum` on it.
std::vector<float> withHum(const std::vector<float>& voice, const Hum& hum)
{
    std::vector<float> out(voice.size());
    for (size_t i = 0; i < voice.size(); ++i)
    {
        double h = 0.0;
        for (int k = 1; k <= hum.highest; ++k)
            if (hum.has(k))
                h += hum.amplitude / std::pow(k, hum.falloff) * std::sin(hum.phase(k, (double) i / kVoiceRate));
        out[i] = (float) (voice[i] + h);
    }
    return out;
}

// The line at `hz` in the seconds of `x` whose clean voice is active, in
// dB: each second projected onto the line with its phase from the file's
// start, and the projections averaged, so that the hum (whose phase runs on)
// adds up and the voice's own energy near it (whose phase does not) averages
// out.
double lineUnderSpeechDb(const std::vector<float>& x, const std::vector<float>& voice, const Hum& hum, int k)
{
    const auto second = (size_t) kVoiceRate;
    std::complex<double> sum = 0.0;
    int windows = 0;
    for (size_t at = 0; at + second <= std::min(x.size(), voice.size()); at += second)
    {
        if (activeLevelDb(voice, at, at + second) < -30.0)
            continue;
        for (size_t i = 0; i < second; ++i)
            sum += (double) x[at + i] * std::polar(1.0, -hum.phase(k, (double) (at + i) / kVoiceRate));
        ++windows;
    }
    EXPECT_GT(windows, 3);
    return 20.0 * std::log10(std::abs(2.0 * sum) / (double) (second * (size_t) std::max(1, windows)) + 1e-30);
}

} // namespace

TEST(Dehum, FindsMainsHumAndTakesItOffUnderSpeech)
{
    TempDir dir;
    auto voice = utterance(dir, kReader[0], -20.0);
    for (const auto* path : { kReader[1], kReader[2] })
    {
        const auto more = utterance(dir, path, -20.0);
        voice.insert(voice.end(), more.begin(), more.end());
    }
    const auto noise = roomNoise(voice.size(), -65.0, 3);
    std::vector<float> clean(voice.size());
    for (size_t i = 0; i < voice.size(); ++i)
        clean[i] = voice[i] + noise[i];
    writeWav(dir.file("clean.wav"), kVoiceRate, { clean });

    EnhanceSettings off;
    off.exactOutput = true;
    auto on = off;
    on.dehum = true;
    ASSERT_TRUE(enhanceFile(dir.file("clean.wav"), dir.file("clean-off.wav"), off).ok);
    const auto withoutHum = readAudio(dir.file("clean-off.wav")).channels.at(0);

    for (const auto& hum : kHums)
    {
        SCOPED_TRACE(hum.name);
        writeWav(dir.file("hum.wav"), kVoiceRate, { withHum(clean, hum) });

        const auto found = enhanceFile(dir.file("hum.wav"), dir.file("on.wav"), on);
        ASSERT_TRUE(found.ok) << found.message;
        const auto kept = enhanceFile(dir.file("hum.wav"), dir.file("off.wav"), off);
        ASSERT_TRUE(kept.ok);
        // What is left in the pauses, with the hum removed and without.
        std::printf("%s: residual noise %.1f dB without removal, %.1f dB with\n", hum.name, kept.residualNoiseDb, found.residualNoiseDb);
        const auto middle = hum.hz + hum.driftHzPerSecond * 0.5 * (double) voice.size() / kVoiceRate;
        EXPECT_NEAR(found.humHz, middle, 0.02);
        EXPECT_GE(found.humHarmonics, 3);
        const auto said = humSentence(found, [](double v, int d) { return juce::String(v, d); });
        EXPECT_TRUE(said.startsWith(juce::String(found.humHz, 2) + " Hz and ")) << said;
        EXPECT_TRUE(said.contains(juce::String(juce::roundToInt(found.humHighestHarmonic * found.humHz)) + " Hz) at ")) << said;
        EXPECT_TRUE(said.endsWith(" dB, notched out")) << said;

        // Under speech each harmonic below 1 kHz, up to the highest that
        // stood out (only those are notched, so that no notch rings with
        // speech where there is no hum), comes down by 15 dB, or to within
        // 3 dB of what the measurement reads where there is no hum (the
        // voice's own energy near the line).
        const auto removed = readAudio(dir.file("on.wav")).channels.at(0);
        const auto notRemoved = readAudio(dir.file("off.wav")).channels.at(0);
        EXPECT_GE(found.humHighestHarmonic, 5);
        for (int k = 2; k * hum.hz < 1000.0 && k <= found.humHighestHarmonic; ++k)
        {
            if (! hum.has(k))
                continue;
            SCOPED_TRACE(k);
            const auto withoutRemoval = lineUnderSpeechDb(notRemoved, voice, hum, k);
            const auto withRemoval = lineUnderSpeechDb(removed, voice, hum, k);
            const auto floor = lineUnderSpeechDb(withoutHum, voice, hum, k);
            EXPECT_LT(withRemoval, std::max(withoutRemoval - 15.0, floor + 3.0)) << withoutRemoval << " dB without";
            std::printf("%s, harmonic %d: %.1f dB without removal, %.1f dB with, %.1f dB without hum\n", hum.name, k,
                        withoutRemoval, withRemoval, floor);
        }
    }

    // Where there is no hum, nothing is found and nothing changes.
    const auto noHum = enhanceFile(dir.file("clean.wav"), dir.file("clean-on.wav"), on);
    ASSERT_TRUE(noHum.ok);
    EXPECT_EQ(noHum.humHz, 0.0f);
    juce::MemoryBlock a, b;
    ASSERT_TRUE(dir.file("clean-on.wav").loadFileAsData(a));
    ASSERT_TRUE(dir.file("clean-off.wav").loadFileAsData(b));
    EXPECT_TRUE(a == b);
}

// With the podcast preset, against the clean voice by fwSNRseg: the woman's
// words of alsa-utils (nothing under them) under a 50 Hz hum of six
// harmonics and a drifting 60 Hz buzz. Measured: the hum 12.4 dB at the
// input, 17.5 with its removal, 12.0 without; the buzz 6.7, 12.7 and 12.3
// (the noise reduction takes much of a buzz's many harmonics itself). On the
// LibriVox reader, whose own noise floor the chain takes off too (about
// 2 dB of this measure on the clean reading), the milder input (19.3 dB)
// comes out 0.7 dB under it, at 18.6, though 1.2 dB over the render without
// the removal; that voice is not asserted.
TEST(Dehum, HumAndBuzzComeOutCloserToTheVoice)
{
    TempDir dir;
    const auto voice = takeOf(dir, { std::begin(kChannelNames), std::end(kChannelNames) }, -20.0, 1.0).clean;

    // fwSNRseg with the removal over the input's, and over the render's without it.
    const std::pair<double, double> least[] = { { 3.0, 3.0 }, { 3.0, 0.2 } };
    for (size_t h = 0; h < std::size(kHums); ++h)
    {
        const auto& hum = kHums[h];
        SCOPED_TRACE(hum.name);
        const auto hummed = withHum(voice, hum);
        writeWav(dir.file("hum.wav"), kVoiceRate, { hummed }, 24);

        const auto score = [&](bool dehum) {
            auto settings = presetSettings(kPresets[0]);
            settings.dehum = dehum;
            EXPECT_TRUE(enhanceFile(dir.file("hum.wav"), dir.file("out.wav"), settings).ok);
            return engine::fwSnrSeg(voice, readAudio(dir.file("out.wav")).channels.at(0), kVoiceRate, true);
        };
        const double input = engine::fwSnrSeg(voice, hummed, kVoiceRate, true);
        const double removed = score(true), kept = score(false);
        std::printf("%s: fwSNRseg input %.2f dB, with removal %.2f, without %.2f\n", hum.name, input, removed, kept);
        EXPECT_GE(removed - input, least[h].first);
        EXPECT_GE(removed - kept, least[h].second);
    }
}

} // namespace larimo::test
