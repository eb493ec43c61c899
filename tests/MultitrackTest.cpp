// The multitrack mode: its bleed plan on envelopes whose answers are known,
// the resampler against a sine worked out by hand, and whole mixes of an
// interview recorded on two microphones, built from two real voices: each
// microphone carries its own speaker, the other one lower and later, and its
// own noise; one microphone is 15 dB quieter.

#include "Fixtures.h"
#include "RecordedVoices.h"

#include "engine/analysis/BleedPlan.h"
#include "engine/Multitrack.h"
#include "engine/io/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace larimo;
using namespace larimo::engine;
using namespace larimo::test;

namespace
{

// A millisecond envelope (power per bin) of bursts: `on` gives each bin's
// level in dB, or nothing for silence; a little steady noise under all.
std::vector<float> envelope(int bins, const std::function<std::optional<double>(int)>& on, double noiseDb, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> flutter(-3.0, 3.0);
    std::vector<float> e((size_t) bins);
    for (int t = 0; t < bins; ++t)
    {
        double p = std::pow(10.0, (noiseDb + flutter(random) * 0.3) / 10.0);
        if (auto level = on(t))
            p += std::pow(10.0, (*level + flutter(random)) / 10.0);
        e[(size_t) t] = (float) p;
    }
    return e;
}

// Syllable-like bursts: 120 ms on, 80 ms off, within each of `turns`.
std::optional<double> talking(int t, const std::vector<std::pair<int, int>>& turns, double levelDb)
{
    for (const auto& [from, to] : turns)
        if (t >= from && t < to && (t - from) % 200 < 120)
            return levelDb + 4.0 * std::sin(t * 0.05);
    return std::nullopt;
}

} // namespace

TEST(BleedPlan, GridPowerAveragesTenMillisecondsMovedByTheDelay)
{
    std::vector<float> e(100, 0.0f);
    for (int t = 20; t < 30; ++t)
        e[(size_t) t] = 2.0f;

    const auto still = gridPower(e, 10);
    EXPECT_FLOAT_EQ(still[2], 2.0f);
    EXPECT_FLOAT_EQ(still[1], 0.0f);

    // 5 ms later: half of frame 2 and half of frame 3.
    const auto later = gridPower(e, 10, 5);
    EXPECT_FLOAT_EQ(later[2], 1.0f);
    EXPECT_FLOAT_EQ(later[3], 1.0f);
}

// Two speakers taking turns, each heard on the other's microphone lower and
// later; one stretch where both talk at once.
TEST(BleedPlan, FindsEachMicrophonesDelayAndCouplingAndKeepsDoubleTalk)
{
    constexpr int kBins = 60000;  // a minute
    const std::vector<std::pair<int, int>> turnsA { { 1000, 9000 }, { 20000, 30000 }, { 41000, 50000 }, { 55000, 58000 } };
    const std::vector<std::pair<int, int>> turnsB { { 10000, 19000 }, { 31000, 40000 }, { 55000, 58000 } };
    constexpr int kDelayBtoA = 8, kDelayAtoB = 14;

    // Microphone A: A at -20 dB, B 20 dB under its own level on B's microphone,
    // which is 15 dB quieter (B's own -35 dB, so -55 dB here).
    const auto micA = envelope(kBins, [&](int t) -> std::optional<double> {
        const auto a = talking(t, turnsA, -20.0);
        const auto b = talking(t - kDelayBtoA, turnsB, -35.0 - 20.0);
        if (! a && ! b)
            return std::nullopt;
        return db(std::pow(10.0, a.value_or(-200.0) / 10.0) + std::pow(10.0, b.value_or(-200.0) / 10.0));
    }, -70.0, 1);
    const auto micB = envelope(kBins, [&](int t) -> std::optional<double> {
        const auto b = talking(t, turnsB, -35.0);
        const auto a = talking(t - kDelayAtoB, turnsA, -20.0 - 18.0 - 15.0);
        if (! a && ! b)
            return std::nullopt;
        return db(std::pow(10.0, a.value_or(-200.0) / 10.0) + std::pow(10.0, b.value_or(-200.0) / 10.0));
    }, -75.0, 2);

    const auto plan = planBleed({ micA, micB, {} }, kBins / BleedPlan::kGridMs);
    ASSERT_EQ(plan.microphones.size(), 3u);
    const auto& a = plan.microphones[0];
    const auto& b = plan.microphones[1];
    EXPECT_FALSE(plan.microphones[2].used);  // an empty envelope: a silent track

    EXPECT_NEAR(a.delayMs[1], kDelayBtoA, 1.0);
    EXPECT_NEAR(b.delayMs[0], kDelayAtoB, 1.0);
    // B on A's microphone against B on its own: -55 against -35.
    EXPECT_NEAR(a.couplingDb[1], -20.0, 3.0);
    EXPECT_NEAR(b.couplingDb[0], -53.0 + 20.0, 3.0);

    const auto share = [](const std::vector<uint8_t>& mask, int from, int to) {
        double n = 0.0;
        for (int k = from / 10; k < to / 10; ++k)
            n += mask[(size_t) k];
        return n / (double) ((to - from) / 10);
    };

    // Inside a turn the speaker's own microphone is own and open; the other's
    // is bleed and closed (the middle of the turn, away from holds).
    EXPECT_GT(share(a.own, 2000, 8000), 0.5);
    EXPECT_EQ(share(a.bleed, 2000, 8000), 0.0);
    EXPECT_EQ(share(b.own, 2000, 8000), 0.0);
    EXPECT_GT(share(b.bleed, 2000, 8000), 0.5);
    EXPECT_EQ(b.gateDb[500], BleedPlan::kClosedDb);
    EXPECT_EQ(a.gateDb[500], 0.0f);
    EXPECT_EQ(share(a.own, 11000, 18000), 0.0);
    EXPECT_GT(share(b.own, 11000, 18000), 0.5);

    // Both talking at once: both stay open.
    EXPECT_GT(share(a.own, 55500, 57500), 0.5);
    EXPECT_GT(share(b.own, 55500, 57500), 0.5);
    EXPECT_EQ(a.gateDb[5650], 0.0f);
    EXPECT_EQ(b.gateDb[5650], 0.0f);

    // Open 40 ms before a turn's first own frame, ramping over the 30 ms before.
    const auto firstOwn = (int) (std::find(b.own.begin(), b.own.end(), 1) - b.own.begin());
    EXPECT_EQ(b.gateDb[(size_t) firstOwn - 4], 0.0f);
    EXPECT_LT(b.gateDb[(size_t) firstOwn - 5], 0.0f);
    EXPECT_EQ(b.gateDb[(size_t) firstOwn - 8], BleedPlan::kClosedDb);
}

// 44.1 to 48 kHz: a 1 kHz sine comes out as the same sine at the new rate,
// from its first sample (no delay), as long as the input said.
TEST(Resampler, ConvertsASineWithoutDelayToTheExactLength)
{
    constexpr double in = 44100.0, out = 48000.0;
    std::vector<float> x(44100 + 7);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * (double) i / in));

    Resampler resampler(in, out);
    for (size_t at = 0; at < x.size(); at += 1000)
        resampler.push(x.data() + at, (int) std::min<size_t>(1000, x.size() - at));
    resampler.finish();

    std::vector<float> y(60000);
    const auto n = resampler.pull(y.data(), (int) y.size());
    EXPECT_EQ(n, (int) std::ceil((double) x.size() * out / in));

    // Away from the ends, where the filter sees the sine on both sides.
    double error = 0.0, signal = 0.0;
    for (int i = 2000; i < n - 2000; ++i)
    {
        const double expected = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / out);
        error += (y[(size_t) i] - expected) * (y[(size_t) i] - expected);
        signal += expected * expected;
    }
    EXPECT_LT(db(error / signal), -90.0);
}

// --- an interview on two microphones ------------------------------------------

namespace
{

constexpr double kRate = kVoiceRate;

size_t at(double seconds)
{
    return (size_t) std::lround(seconds * kRate);
}

// `voice` as another microphone hears it: `delayMs` later, `gainDb` lower,
// a little duller (a one-pole low-pass at about 4 kHz).
std::vector<float> heardFrom(const std::vector<float>& voice, double delayMs, double gainDb)
{
    const auto delay = at(delayMs / 1000.0);
    const double g = std::pow(10.0, gainDb / 20.0), a = std::exp(-2.0 * std::numbers::pi * 4000.0 / kRate);
    std::vector<float> out(voice.size(), 0.0f);
    double state = 0.0;
    for (size_t i = delay; i < voice.size(); ++i)
    {
        state = (1.0 - a) * voice[i - delay] + a * state;
        out[i] = (float) (g * state);
    }
    return out;
}

struct Interview
{
    struct Part
    {
        size_t start, end;
        int speaker;
        bool overlapped;
    };

    std::array<std::vector<float>, 2> voices;  // each speaker alone, as at their own microphone
    std::vector<Part> parts;
    std::vector<std::pair<size_t, size_t>> pauses;  // nobody talks
    std::array<juce::File, 2> microphones;

    // How each microphone hears the other speaker: lower (dB) and later (ms).
    struct Bleed
    {
        double bOnADb, bOnAMs, aOnBDb, aOnBMs;
    };

    // Both speakers at -20 dB active level at their own microphones, each
    // heard on the other's as `bleed` says; B's microphone is 15 dB quieter;
    // noise -65 dB on A, -72 dB on B.
    Interview(const TempDir& dir, const Bleed& bleed)
    {
        const std::vector<std::pair<int, const char*>> turns {
            { 0, kReader[0] },        { 1, kChannelNames[0] }, { 1, kChannelNames[1] }, { 0, kReader[1] },
            { 1, kChannelNames[2] },  { 1, kChannelNames[3] }, { 0, kReader[2] },       { 1, kChannelNames[4] },
            { 0, kReader[3] },        { 1, kChannelNames[5] }, { 0, kReader[4] },
        };

        size_t position = at(0.8);
        for (const auto& [speaker, path] : turns)
        {
            const auto audio = utterance(dir, path, -20.0);
            place(speaker, audio, position, false);
            pauses.emplace_back(position + audio.size(), position + audio.size() + at(0.9));
            position += audio.size() + at(0.9);
        }

        // The guest breaks in over the host's last second.
        const auto last = parts.back();
        const auto breakIn = utterance(dir, kChannelNames[6], -20.0);
        place(1, breakIn, last.end - at(1.0), true);
        parts[parts.size() - 2].overlapped = true;
        pauses.back().first = std::max(pauses.back().first, parts.back().end);
        for (auto& v : voices)
            v.resize(std::max(voices[0].size(), voices[1].size()) + at(0.9), 0.0f);
        pauses.back().second = voices[0].size();

        const auto n = voices[0].size();
        const auto bOnA = heardFrom(voices[1], bleed.bOnAMs, bleed.bOnADb), aOnB = heardFrom(voices[0], bleed.aOnBMs, bleed.aOnBDb);
        const auto noiseA = roomNoise(n, -65.0, 3), noiseB = roomNoise(n, -72.0, 4);
        const double quieter = std::pow(10.0, -15.0 / 20.0);
        std::vector<float> a(n), b(n);
        for (size_t i = 0; i < n; ++i)
        {
            a[i] = voices[0][i] + bOnA[i] + noiseA[i];
            b[i] = (float) (quieter * (voices[1][i] + aOnB[i])) + noiseB[i];
        }

        microphones = { dir.file("host.wav"), dir.file("guest.wav") };
        writeWav(microphones[0], kRate, { a }, 24);
        writeWav(microphones[1], kRate, { b }, 24);
    }

    void place(int speaker, const std::vector<float>& audio, size_t start, bool overlapped)
    {
        auto& v = voices[(size_t) speaker];
        v.resize(std::max(v.size(), start + audio.size()), 0.0f);
        for (size_t i = 0; i < audio.size(); ++i)
            v[start + i] += audio[i];
        parts.push_back({ start, start + audio.size(), speaker, overlapped });
    }

    // The samples of `x` over one speaker's parts that nobody else talks over.
    std::vector<float> over(const std::vector<float>& x, int speaker) const
    {
        std::vector<float> out;
        for (const auto& p : parts)
            if (p.speaker == speaker && ! p.overlapped)
                out.insert(out.end(), x.begin() + (long) p.start, x.begin() + (long) std::min(p.end, x.size()));
        return out;
    }

    double meanPowerOver(const std::vector<float>& x, int speaker) const
    {
        const auto y = over(x, speaker);
        double sum = 0.0;
        for (auto v : y)
            sum += (double) v * v;
        return db(sum / (double) std::max<size_t>(1, y.size()));
    }

};

// A second-order Butterworth high-pass at 70 Hz (the cookbook's bilinear design).
std::vector<float> highPassed(const std::vector<float>& x)
{
    const double w = 2.0 * std::numbers::pi * 70.0 / kRate, alpha = std::sin(w) / (2.0 * std::sqrt(0.5)), c = std::cos(w);
    const double a0 = 1.0 + alpha, b0 = (1.0 + c) / 2.0 / a0, b1 = -(1.0 + c) / a0, a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
    std::vector<float> y(x.size());
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double v = b0 * x[i] + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x[i], y2 = y1, y1 = v;
        y[i] = (float) v;
    }
    return y;
}

// Where a part's first word starts: the first 10 ms window (moved 1 ms at a
// time, from 100 ms before the part) within 20 dB of `levelDb`, its
// speaker's level in `x`; in samples.
long onset(const std::vector<float>& x, size_t start, double levelDb)
{
    const auto window = at(0.01), step = at(0.001);
    const double threshold = std::pow(10.0, (levelDb - 20.0) / 10.0) * (double) window;
    for (size_t t = start - at(0.1); t + window < x.size(); t += step)
    {
        double sum = 0.0;
        for (size_t i = t; i < t + window; ++i)
            sum += (double) x[i] * x[i];
        if (sum > threshold)
            return (long) t;
    }
    return (long) x.size();
}

} // namespace

namespace
{

void checkInterview(const Interview::Bleed& bleed, Leveller leveller, NoiseReduction nr)
{
    TempDir dir;
    const Interview show(dir, bleed);

    MultitrackSettings options;
    options.stemsFolder = dir.file("stems");
    EnhanceSettings settings;
    settings.leveller = leveller;
    settings.nr = nr;
    std::atomic<bool> cancel { false };
    const auto result = Multitrack::run({ show.microphones[0], show.microphones[1] }, dir.file("mix.wav"), settings, options,
                                        nullptr, cancel);
    ASSERT_TRUE(result.mix.ok) << result.mix.message;
    ASSERT_EQ(result.tracks.size(), 2u);

    const auto mixAudio = readAudio(dir.file("mix.wav"));
    const auto& mix = mixAudio.channels.at(0);
    std::array<std::vector<float>, 2> stems, inputs;
    for (size_t m = 0; m < 2; ++m)
    {
        ASSERT_TRUE(result.tracks[m].used) << result.tracks[m].message;
        stems[m] = readAudio(juce::File(result.tracks[m].stemPath)).channels.at(0);
        inputs[m] = readAudio(show.microphones[m]).channels.at(0);
        EXPECT_EQ(stems[m].size(), mix.size());
    }
    EXPECT_EQ(mix.size(), show.voices[0].size());

    // The speakers' levels in the mix, one microphone 15 dB quieter.
    const double host = activeLevelDb(show.over(mix, 0)), guest = activeLevelDb(show.over(mix, 1));
    std::cout << "levels in the mix (dB): host " << host << ", guest " << guest << "\n";
    EXPECT_NEAR(host, guest, 1.0);

    // Bleed against each microphone's own speaker, before and after.
    for (int m = 0; m < 2; ++m)
    {
        const int other = 1 - m;
        const double before = show.meanPowerOver(inputs[(size_t) m], other) - show.meanPowerOver(inputs[(size_t) m], m);
        const double after = show.meanPowerOver(stems[(size_t) m], other) - show.meanPowerOver(stems[(size_t) m], m);
        std::cout << "microphone " << m << ": bleed against own speech " << before << " dB before, " << after
                  << " dB after (reported reduction " << result.tracks[(size_t) m].bleedReductionDb << " dB, delay "
                  << result.tracks[(size_t) m].bleedDelayMs << " ms, gain " << result.tracks[(size_t) m].gainDb << " dB)\n";
        EXPECT_LE(after, before - 20.0);
        EXPECT_NEAR(result.tracks[(size_t) m].bleedReductionDb, before - after, 3.0);
    }
    EXPECT_NEAR(result.tracks[0].bleedDelayMs, bleed.bOnAMs, 1.0);
    EXPECT_NEAR(result.tracks[1].bleedDelayMs, bleed.aOnBMs, 1.0);

    // The noise in the pauses, against the speech, no higher than that of
    // the quieter of the two microphones enhanced on their own, plus 3 dB.
    const double mixNoise = pauseNoiseDb(mix, show.pauses) - 0.5 * (host + guest);
    double quietest = 0.0;
    for (int m = 0; m < 2; ++m)
    {
        const auto alone = enhanceFile(show.microphones[(size_t) m], dir.file("alone" + juce::String(m) + ".wav"));
        ASSERT_TRUE(alone.ok) << alone.message;
        const auto x = readAudio(dir.file("alone" + juce::String(m) + ".wav")).channels.at(0);
        const double noise = pauseNoiseDb(x, show.pauses) - activeLevelDb(show.over(x, m));
        std::cout << "microphone " << m << " enhanced alone: pause noise " << noise << " dB under its speech\n";
        quietest = m == 0 ? noise : std::min(quietest, noise);
    }
    std::cout << "mix: pause noise " << mixNoise << " dB under the speech\n";
    EXPECT_LE(mixNoise, quietest + 3.0);

    // No word start cut by more than 10 ms. The clean voices without what
    // lies under 70 Hz (the recordings' own rumble, which every chain takes
    // off first), so that a rumble before a word does not count as its start.
    const std::array<std::vector<float>, 2> rumbleFree { highPassed(show.voices[0]), highPassed(show.voices[1]) };
    long latest = -1000000;
    for (const auto& p : show.parts)
    {
        if (p.overlapped)
            continue;
        const auto clean = onset(rumbleFree[(size_t) p.speaker], p.start, -20.0);
        const auto mixed = onset(mix, p.start, p.speaker == 0 ? host : guest);
        latest = std::max(latest, mixed - clean);
    }
    std::cout << "latest word start in the mix: " << 1000.0 * (double) latest / kRate << " ms after the clean voice's\n";
    EXPECT_LE((double) latest, 0.010 * kRate);

    // Under the ceiling.
    EXPECT_LE(20.0 * std::log10(measureTruePeak(mixAudio.channels, kRate)), result.mix.ceilingDb + 0.02);
}

} // namespace

// Bleed within what the mode is for: 15 to 25 dB lower, 3 to 20 ms later.
TEST(Multitrack, AnInterviewOnTwoBleedingMicrophonesComesOutEvenAndClean)
{
    // The tool's default leveller for this mode, and the classic one; the
    // adaptive noise reduction, whose track levels leave out the noise.
    struct Case
    {
        Interview::Bleed bleed;
        Leveller leveller;
        NoiseReduction nr;
    };
    const Case cases[] = {
        { { -20.0, 8.0, -18.0, 12.0 }, Leveller::voices, NoiseReduction::classic },
        { { -15.0, 3.0, -25.0, 20.0 }, Leveller::voices, NoiseReduction::classic },
        { { -20.0, 8.0, -18.0, 12.0 }, Leveller::classic, NoiseReduction::classic },
        { { -20.0, 8.0, -18.0, 12.0 }, Leveller::voices, NoiseReduction::adaptive },
    };

    for (const auto& [bleed, leveller, nr] : cases)
    {
        SCOPED_TRACE(::testing::Message() << "B on A " << bleed.bOnADb << " dB, " << bleed.bOnAMs << " ms; A on B " << bleed.aOnBDb
                                          << " dB, " << bleed.aOnBMs << " ms; " << levellerName(leveller) << " leveller, "
                                          << noiseReductionName(nr) << " noise reduction");
        checkInterview(bleed, leveller, nr);
    }
}

// Long pauses, where neither speaks, come out of the mix and of both stems
// alike: the same length each, the same time taken out, in step to the end.
TEST(Multitrack, PausesAreCutAlikeFromTheMixAndTheStems)
{
    TempDir dir;
    const Interview show(dir, { -20.0, 8.0, -18.0, 12.0 });
    std::atomic<bool> cancel { false };

    const auto render = [&](const char* name, double maxPause) {
        MultitrackSettings options;
        options.stemsFolder = dir.file(name);
        EnhanceSettings settings;
        settings.leveller = Leveller::voices;
        settings.maxPauseSeconds = maxPause;
        const auto result = Multitrack::run({ show.microphones[0], show.microphones[1] }, dir.file(juce::String(name) + ".wav"),
                                            settings, options, nullptr, cancel);
        EXPECT_TRUE(result.mix.ok) << result.mix.message;
        std::vector<std::vector<float>> audio { readAudio(dir.file(juce::String(name) + ".wav")).channels.at(0) };
        for (const auto& track : result.tracks)
            audio.push_back(readAudio(juce::File(track.stemPath)).channels.at(0));
        return std::make_pair(result, audio);
    };

    const auto [whole, uncut] = render("whole", 0.0);
    const auto [shortened, cut] = render("cut", 0.5);
    ASSERT_GE(shortened.mix.pausesShortened, 1);
    const auto removed = (size_t) std::llround(shortened.mix.pauseSecondsCut * kRate);
    EXPECT_EQ(whole.mix.pausesShortened, 0);

    for (size_t k = 0; k < cut.size(); ++k)
    {
        SCOPED_TRACE(k);  // 0: the mix, then the stems
        ASSERT_EQ(cut[k].size() + removed, uncut[k].size());
        // The last second, after every cut, is the same sample for sample.
        for (size_t i = cut[k].size() - at(1.0); i < cut[k].size(); ++i)
            ASSERT_EQ(cut[k][i], uncut[k][i + removed]) << i;
    }
}
