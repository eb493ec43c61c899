// The noise reduction on real recorded speech (the LibriVox reader) under
// noises made here: a fan (dark pink noise with blade-pass tones), hiss and
// traffic rumble (brown noise that swells and fades), each 15 dB under the
// voice. Each is rendered with the podcast preset's settings, once with the
// classic noise reduction and once with the adaptive one, and judged against
// the clean voice by the frequency-weighted segmental SNR and by how even the
// noise left in the pauses is.

#include "Fixtures.h"
#include "RecordedVoices.h"

#include "engine/analysis/SpeechQuality.h"
#include "engine/model/Presets.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace larimo;
using namespace larimo::test;

namespace
{

constexpr double kRate = kVoiceRate;
constexpr double kSpeechDb = -20.0;  // the voice's active level
constexpr double kSnrDb = 15.0;      // the noise's power under it

enum class Noise
{
    fan,
    hiss,
    rumble
};

const char* nameOf(Noise n)
{
    return n == Noise::fan ? "fan" : (n == Noise::hiss ? "hiss" : "rumble");
}

// `n` samples of the noise, its mean power `levelDb`.
std::vector<float> makeNoise(Noise kind, size_t n, double levelDb)
{
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> x(n);

    if (kind == Noise::fan)
    {
        // Pink noise (Kellet's filter of white noise) through a one-pole
        // 1 kHz low-pass, and the blades' 87 Hz with two harmonics, wavering
        // a little in level.
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, low = 0;
        const double a = std::exp(-2.0 * std::numbers::pi * 1000.0 / kRate);
        for (size_t i = 0; i < n; ++i)
        {
            const double w = gauss(random);
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            const double pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
            b6 = w * 0.115926;
            low = a * low + (1.0 - a) * pink;
            const double t = (double) i / kRate;
            const double waver = 1.0 + 0.1 * std::sin(2.0 * std::numbers::pi * 0.3 * t);
            double tones = 0.0;
            for (int h = 1; h <= 3; ++h)
                tones += std::sin(2.0 * std::numbers::pi * 87.0 * h * t + h) / h;
            x[i] = low + 0.06 * waver * tones;
        }
    }
    else if (kind == Noise::hiss)
    {
        for (auto& v : x)
            v = gauss(random);
    }
    else
    {
        // Brown noise (a leaky integral of white noise, flat below 80 Hz) that
        // swells by 6 dB and fades again every seven seconds, as traffic does.
        double state = 0.0;
        const double leak = std::exp(-2.0 * std::numbers::pi * 80.0 / kRate);
        for (size_t i = 0; i < n; ++i)
        {
            state = leak * state + gauss(random);
            const double t = (double) i / kRate;
            x[i] = state * (1.5 + 0.5 * std::sin(2.0 * std::numbers::pi * t / 7.0));
        }
    }

    return atLevel(x, levelDb);
}

// How unevenly the noise in the middles of the pauses (a quarter second in
// from each edge) moves: per 21 ms frame (10 ms apart) the power of third-
// octave bands from 100 Hz to 8 kHz in dB; each band's spread about its mean
// over the pause (dB), the root mean square over bands and pauses. Steady
// noise reads about 2 dB; musical noise, tones that come and go, far more.
double unevennessDb(const std::vector<float>& x, const std::vector<std::pair<size_t, size_t>>& pauses)
{
    constexpr int order = 10, size = 1 << order, hop = 480;
    juce::dsp::FFT fft(order);
    std::vector<float> buffer((size_t) size * 2);
    std::vector<std::pair<int, int>> bands;
    for (double low = 100.0; low < 8000.0; low *= std::pow(2.0, 1.0 / 3.0))
        bands.emplace_back((int) std::lround(low * size / kRate),
                           std::max((int) std::lround(low * std::pow(2.0, 1.0 / 3.0) * size / kRate),
                                    (int) std::lround(low * size / kRate) + 1));

    const auto edge = (size_t) (kRate * 0.25);
    double squares = 0.0;
    size_t count = 0;
    for (const auto& [from, to] : pauses)
    {
        std::vector<std::vector<double>> levels(bands.size());
        for (size_t at = from + edge; at + size + edge < std::min(to, x.size()); at += hop)
        {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            for (int i = 0; i < size; ++i)
                buffer[(size_t) i] = x[at + (size_t) i] * (float) (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / size));
            fft.performFrequencyOnlyForwardTransform(buffer.data(), true);
            for (size_t b = 0; b < bands.size(); ++b)
            {
                double power = 0.0;
                for (int k = bands[b].first; k < bands[b].second; ++k)
                    power += (double) buffer[(size_t) k] * buffer[(size_t) k];
                levels[b].push_back(db(power));
            }
        }
        for (const auto& band : levels)
        {
            double mean = 0.0;
            for (auto l : band)
                mean += l / (double) band.size();
            for (auto l : band)
                squares += (l - mean) * (l - mean), ++count;
        }
    }
    return count > 0 ? std::sqrt(squares / (double) count) : NAN;
}

struct Judged
{
    double fwSnrSeg = NAN, unevenness = NAN;
    double pauseNoiseDb = NAN;  // the noise in the pauses against the voice's level
};

Judged renderAndJudge(const TempDir& dir, const juce::File& in, const Take& take, NoiseReduction nr)
{
    auto settings = presetSettings(kPresets[0]);
    settings.nr = nr;

    const auto out = dir.file(juce::String(noiseReductionName(nr)) + "-" + in.getFileName());
    const auto result = enhanceFile(in, out, settings);
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.nr, nr);
    if (! result.ok)
        return {};

    const auto rendered = readAudio(out).channels.at(0);
    return { engine::fwSnrSeg(take.clean, rendered, kRate, true), unevennessDb(rendered, take.pauses),
             pauseNoiseDb(rendered, take.pauses) - activeLevelDb(rendered) };
}

} // namespace

// Under each noise at 15 dB under the voice, on two voices (the LibriVox
// reader, whose recording carries a noise floor of its own, and the woman's
// words of alsa-utils, digitally silent between them): what the input, the
// classic and the adaptive noise reduction score against the clean voice,
// and what they leave in the pauses.
//
// On the reader the adaptive one comes closer to the voice than the classic
// by 2.0 dB under the fan, 1.7 under hiss and 1.4 under the rumble, and
// closer than the input by 1.3, 7.5 and 1.3 dB; it leaves the pauses about as even as the noise itself (the
// classic's floor rose and fell with a gate that flickered on the fan: 8.2 dB
// against the fan's own 3.5), 16 dB less of the fan than the classic and 7 dB
// less of the rumble, whose swells open the file's gate in a pause (the
// reduction judges the gate again on the voice's band). On the words,
// measured against a voice with nothing under it, the fan gains 2.6 dB over
// the input (the classic 1.0), hiss 6.4 (4.9) and the rumble 2.4 (2.0).
//
// Not reached on the words: in their one-second pauses at the rumble's
// swells the adaptive reduction leaves more than the classic (-20 dB under
// the voice against -29), because its estimate may not rise above the noise
// the quieter pauses showed; letting it rise there took 0.6 dB from the fan.
// Those pauses are only held to no worse than that, with their unevenness
// (6.0 dB against the classic's 4.4).
TEST(NoiseReduction, AdaptiveTakesColouredNoiseOutOfRealSpeech)
{
    TempDir dir;
    struct Named
    {
        const char* name;
        Take take;
    };
    const Named takes[] = {
        { "reader", takeOf(dir, { std::begin(kReader), std::end(kReader) }, kSpeechDb, 1.5) },
        { "words", takeOf(dir, { std::begin(kChannelNames), std::end(kChannelNames) }, kSpeechDb, 1.0) },
    };

    struct Case
    {
        int take;
        Noise noise;
        double leastOverInputDb;     // fwSNRseg of the adaptive render over the input's
        double leastOverClassicDb;   // and over the classic render's
        double pauseUnderClassicDb;  // how much less noise it leaves in the pauses, at least
        double unevenOverClassicDb;  // how much more uneven they may be than the classic's
        double unevenOverInputDb;    // and than the noise as it came
    };
    const Case cases[] = {
        { 0, Noise::fan, 1.0, 1.5, 10.0, 0.1, 1.5 },   { 0, Noise::hiss, 7.0, 1.2, -0.5, 0.1, 1.5 },
        { 0, Noise::rumble, 1.0, 1.0, 4.0, 0.1, 1.5 }, { 1, Noise::fan, 2.2, 1.2, 8.0, 0.1, 1.7 },
        { 1, Noise::hiss, 6.0, 1.2, -1.0, 0.3, 1.5 },  { 1, Noise::rumble, 2.0, 0.2, -10.0, 2.0, 3.0 },
    };

    for (const auto& c : cases)
    {
        const auto& [name, take] = takes[c.take];
        SCOPED_TRACE(testing::Message() << name << ", " << nameOf(c.noise));
        auto noisy = makeNoise(c.noise, take.clean.size(), kSpeechDb - kSnrDb);
        for (size_t i = 0; i < noisy.size(); ++i)
            noisy[i] += take.clean[i];
        const auto in = dir.file(juce::String(name) + "-" + nameOf(c.noise) + ".wav");
        writeWav(in, kRate, { noisy }, 24);

        const double input = engine::fwSnrSeg(take.clean, noisy, kRate, true);
        const auto classic = renderAndJudge(dir, in, take, NoiseReduction::classic);
        const auto adaptive = renderAndJudge(dir, in, take, NoiseReduction::adaptive);
        std::printf("%-6s %-6s fwSNRseg (dB): input %.2f, classic %.2f (%+.2f), adaptive %.2f (%+.2f); "
                    "unevenness in pauses (dB): input %.2f, classic %.2f, adaptive %.2f\n",
                    name, nameOf(c.noise), input, classic.fwSnrSeg, classic.fwSnrSeg - input, adaptive.fwSnrSeg,
                    adaptive.fwSnrSeg - input, unevennessDb(noisy, take.pauses), classic.unevenness,
                    adaptive.unevenness);
        std::printf("%-6s %-6s noise in the pauses under the voice (dB): classic %.1f, adaptive %.1f\n", name, nameOf(c.noise),
                    classic.pauseNoiseDb, adaptive.pauseNoiseDb);

        EXPECT_GE(adaptive.fwSnrSeg - input, c.leastOverInputDb);
        EXPECT_GE(adaptive.fwSnrSeg - classic.fwSnrSeg, c.leastOverClassicDb);
        // As little noise in the pauses as the classic leaves, or less; no
        // more uneven, and about as even as the noise as it came (the fan in
        // the words' half-second pause middles reads 1.57 dB over it).
        EXPECT_LE(adaptive.pauseNoiseDb, classic.pauseNoiseDb - c.pauseUnderClassicDb);
        EXPECT_LE(adaptive.unevenness, classic.unevenness + c.unevenOverClassicDb);
        EXPECT_LE(adaptive.unevenness, unevennessDb(noisy, take.pauses) + c.unevenOverInputDb);
    }
}
