// The voices leveller: its K-weighting against the published filter, its
// features on signals whose answers are obvious, its plan on made-up phrases,
// and whole renders of real recorded speech next to the classic leveller's:
// a LibriVox reader (a man) from Debian's pocketsphinx-testdata, and the
// woman who speaks the channel names of alsa-utils' speaker test.

#include "Fixtures.h"
#include "RecordedVoices.h"

#include "dsp/KWeighting.h"
#include "engine/analysis/VoiceFeatures.h"
#include "engine/analysis/VoicesLeveller.h"
#include "engine/model/Presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace larimo;
using namespace larimo::engine;
using namespace larimo::test;

namespace
{

std::vector<float> sine(double rate, double frequency, double amplitude, double seconds)
{
    std::vector<float> x((size_t) (rate * seconds));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (amplitude * std::sin(2.0 * std::numbers::pi * frequency * (double) i / rate));
    return x;
}

} // namespace

TEST(KWeighting, IsThePublishedFilterAt48kHzAndTheSameCurveAtOtherRates)
{
    const KWeighting k(48000.0);
    EXPECT_NEAR(k.shelf.b0, 1.53512485958697, 1e-7);
    EXPECT_NEAR(k.shelf.b1, -2.69169618940638, 1e-7);
    EXPECT_NEAR(k.shelf.b2, 1.19839281085285, 1e-7);
    EXPECT_NEAR(k.shelf.a1, -1.69065929318241, 1e-7);
    EXPECT_NEAR(k.shelf.a2, 0.73248077421585, 1e-7);
    EXPECT_NEAR(k.highPass.a1, -1.99004745483398, 1e-7);
    EXPECT_NEAR(k.highPass.a2, 0.99007225036621, 1e-7);

    // +0.691 dB at 1 kHz is what the -0.691 of the loudness formula cancels;
    // the designs are prewarped, so the curve below a few kHz is nearly the
    // same at any usual rate (at 16 kHz the shelf is squeezed towards Nyquist
    // and reads 0.04 dB more at 1 kHz).
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        const KWeighting at(rate);
        EXPECT_NEAR(db(at.powerGainAt(997.0, rate)), 0.691, 0.02);
        EXPECT_NEAR(db(at.powerGainAt(100.0, rate)), db(k.powerGainAt(100.0, 48000.0)), 0.05);
        EXPECT_LT(db(at.powerGainAt(20.0, rate)), -10.0);  // the high-pass
    }
}

// A sine's loudness, a harmonic tone's pitch and where their power lies, at
// several rates and however the samples arrive.
TEST(VoiceFeatures, ReadLoudnessPitchAndSpectrumOfKnownSignals)
{
    for (double rate : { 16000.0, 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        const int hop = (int) std::lround(rate * 0.01);

        const auto analyse = [&](const std::vector<float>& x, int blockSize) {
            const int frames = (int) ((x.size() + (size_t) hop - 1) / (size_t) hop);
            VoiceFeatures features(rate, hop, frames);
            for (size_t at = 0; at < x.size(); at += (size_t) blockSize)
                features.add(x.data() + at, (int) std::min((size_t) blockSize, x.size() - at));
            features.finish();
            EXPECT_EQ(features.frames.size(), (size_t) (frames + 1) / 2);
            return features.frames;
        };

        // 0.5 amplitude: mean square 0.125, -9.03 dB, and so -9.03 LUFS.
        const auto tone = sine(rate, 997.0, 0.5, 2.0);
        const auto toneFrames = analyse(tone, 4096);
        const double bandWidth = std::pow(std::min(6000.0, 0.45 * rate) / 100.0, 1.0 / VoiceFrame::kBands);
        const int toneBand = (int) std::floor(std::log(997.0 / 100.0) / std::log(bandWidth));

        for (size_t j = 5; j + 5 < toneFrames.size(); ++j)
        {
            EXPECT_NEAR(-0.691 + db(toneFrames[j].power), -9.03, 0.05) << j;
            EXPECT_GT(toneFrames[j].shapeDb(toneBand), -0.5f) << j;
        }

        // Cut into odd blocks, the same frames.
        const auto cut = analyse(tone, 777);
        for (size_t j = 0; j < cut.size(); ++j)
        {
            EXPECT_EQ(cut[j].power, toneFrames[j].power);
            EXPECT_EQ(cut[j].pitchHz, toneFrames[j].pitchHz);
        }

        // A 150 Hz tone with twenty harmonics falling 6 dB per octave.
        std::vector<float> buzz((size_t) (rate * 2.0), 0.0f);
        for (int h = 1; h <= 20 && 150.0 * h < 0.45 * rate; ++h)
        {
            const auto partial = sine(rate, 150.0 * h, 0.3 / h, 2.0);
            for (size_t i = 0; i < buzz.size(); ++i)
                buzz[i] += partial[i];
        }

        int onPitch = 0, interior = 0;
        const auto buzzFrames = analyse(buzz, 4096);
        for (size_t j = 5; j + 5 < buzzFrames.size(); ++j, ++interior)
            onPitch += std::abs(buzzFrames[j].pitchHz - 150.0f) < 1.5f ? 1 : 0;
        EXPECT_GE(onPitch, interior * 95 / 100);

        std::mt19937 random(7);
        std::normal_distribution<float> gauss(0.0f, 0.1f);
        std::vector<float> noise((size_t) (rate * 2.0));
        for (auto& v : noise)
            v = gauss(random);

        int voiced = 0;
        const auto noiseFrames = analyse(noise, 4096);
        for (const auto& f : noiseFrames)
            voiced += f.pitchHz > 0.0f ? 1 : 0;
        EXPECT_LE(voiced, (int) noiseFrames.size() / 20);
    }
}

TEST(VoicesLeveller, CurveHoldsInPhrasesAndMovesInPauses)
{
    VoicesPlan plan;
    plan.phrases = { { 100, 200, -20.0f, 1.0f, 0, 3.0f }, { 260, 300, -20.0f, 0.4f, 0, -2.0f },
                     { 305, 400, -20.0f, 1.0f, 0, 6.0f } };
    constexpr int R = kVoiceRampFrames;

    for (const bool capped : { false, true })
    {
        SCOPED_TRACE(capped);
        const auto curve = voicesCurve(plan, 500, capped ? std::vector<float>(500, 0.0f) : std::vector<float> {});
        ASSERT_EQ(curve.size(), 500u);

        for (const auto& p : plan.phrases)
            for (int i = p.start; i < p.end; ++i)
                EXPECT_EQ(curve[(size_t) i], p.gainDb) << i;

        // Before the first phrase: its gain, or the ceiling with a ramp up to it.
        EXPECT_EQ(curve[0], capped ? 0.0f : 3.0f);
        EXPECT_EQ(curve[100 - R - 1], capped ? 0.0f : 3.0f);
        for (int i = 100 - R; i < 100; ++i)
            EXPECT_GE(curve[(size_t) i], curve[(size_t) i - 1]);

        // A pause takes the smaller gain (and no more than the ceiling),
        // reached over R frames after the phrase before it.
        for (int i = 200 + R; i < 260; ++i)
            EXPECT_EQ(curve[(size_t) i], -2.0f) << i;
        for (int i = 200; i < 200 + R; ++i)
            EXPECT_TRUE(curve[(size_t) i] < 3.0f && curve[(size_t) i] > -2.0f) << i;

        // Too short for two ramps: straight from one gain to the next.
        for (int i = 300; i < 305; ++i)
            EXPECT_NEAR(curve[(size_t) i], -2.0f + 8.0f * (float) (i - 299) / 6.0f, 1e-5f) << i;

        EXPECT_EQ(curve[499], capped ? 0.0f : 6.0f);
    }
}

namespace
{

// Feature frames of a made-up voice: a spectral tilt, a pitch, a loudness,
// with a little repeatable jitter.
struct MadeUpSpeech
{
    std::vector<VoiceFrame> features;
    Runs runs;
    std::vector<uint8_t> active;
    std::vector<float> levelDb;
    std::mt19937 random { 3 };

    void pause(int frames) { grow(frames, false, 0.0f, 0.0f, 0.0f); }

    void phrase(int frames, float tiltDb, float pitchHz, float lufs)
    {
        runs.emplace_back((int) active.size(), (int) active.size() + frames);
        grow(frames, true, tiltDb, pitchHz, lufs);
    }

    void grow(int frames, bool speech, float tiltDb, float pitchHz, float lufs)
    {
        std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
        for (int i = 0; i < frames; ++i)
        {
            active.push_back(speech ? 1 : 0);
            levelDb.push_back(speech ? lufs : -80.0f);
            if (active.size() % 2 == 1)
            {
                VoiceFrame f;
                f.power = (float) std::pow(10.0, ((speech ? lufs + jitter(random) : -90.0f) + 0.691) / 10.0);
                f.pitchHz = speech ? pitchHz * (1.0f + 0.03f * jitter(random)) : 0.0f;
                for (int b = 0; b < VoiceFrame::kBands; ++b)
                    f.shape[(size_t) b] = (uint8_t) std::lround(2.0 * (3.0 + b * tiltDb + jitter(random)));
                features.push_back(f);
            }
        }
    }
};

} // namespace

TEST(VoicesLeveller, EvensOutVoicesAndGivesAShortInterjectionItsVoicesGain)
{
    // A host at -20 LUFS and a guest at -35 in turns of three seconds; the
    // guest also says something short that reads 4 dB louder than the guest.
    MadeUpSpeech s;
    s.pause(50);
    for (int turn = 0; turn < 12; ++turn)
    {
        const bool host = turn % 2 == 0;
        s.phrase(300, host ? 2.0f : 5.0f, host ? 210.0f : 110.0f, host ? -20.0f : -35.0f);
        s.pause(60);
        if (turn == 4)
        {
            s.phrase(24, 5.0f, 110.0f, -31.0f);
            s.pause(60);
        }
    }

    const auto plan = planVoices(s.features, s.runs, s.active, s.levelDb, 0.01);
    EXPECT_EQ(plan.voiceCount, 2);
    ASSERT_EQ(plan.phrases.size(), 13u);

    const auto& first = plan.phrases[0];
    for (const auto& p : plan.phrases)
    {
        SCOPED_TRACE(p.start);
        EXPECT_EQ(p.voice == first.voice, p.loudness > -28.0f && p.end - p.start > 24);
        if (p.end - p.start > 24)
        {
            EXPECT_NEAR(p.loudness + p.gainDb, first.loudness + first.gainDb, 0.05);
        }
    }

    const auto& interjection = plan.phrases[5];
    ASSERT_EQ(interjection.end - interjection.start, 24);
    EXPECT_NEAR(interjection.gainDb, plan.phrases[6].gainDb, 0.5);
}

TEST(VoicesLeveller, OneVoiceInTwoLevelsComesOutEven)
{
    MadeUpSpeech s;
    for (int sentence = 0; sentence < 8; ++sentence)
    {
        s.phrase(250, 3.0f, 150.0f, sentence % 2 == 0 ? -18.0f : -40.0f);
        s.pause(50);
    }

    const auto plan = planVoices(s.features, s.runs, s.active, s.levelDb, 0.01);
    ASSERT_EQ(plan.phrases.size(), 8u);
    for (const auto& p : plan.phrases)
        EXPECT_NEAR(p.loudness + p.gainDb, plan.phrases[0].loudness + plan.phrases[0].gainDb, 0.05);
}

// Phrases that all sound exactly alike (a test tone, a synthetic voice) are
// one voice, each kept at its level's gain.
TEST(VoicesLeveller, IdenticalPhrasesAreOneVoice)
{
    VoiceFrame frame;
    frame.power = 1e-2f;
    frame.pitchHz = 200.0f;
    frame.shape.fill(20);

    Runs runs;
    for (int p = 0; p < 12; ++p)
        runs.emplace_back(p * 130, p * 130 + 100);
    const int frames = 12 * 130;

    const auto plan = planVoices(std::vector<VoiceFrame>((size_t) frames / 2, frame), runs, std::vector<uint8_t>((size_t) frames, 1),
                                 std::vector<float>((size_t) frames, -20.0f), 0.01);
    EXPECT_EQ(plan.voiceCount, 1);
    ASSERT_EQ(plan.phrases.size(), 12u);
    for (const auto& p : plan.phrases)
        EXPECT_NEAR(p.gainDb, 0.0f, 1e-4f);
}

// The noise under the phrases, read from the pauses, comes off each frame's
// power before the phrase is judged, never below a hundredth of it.
TEST(VoicesLeveller, JudgesPhrasesWithTheNoiseTakenOut)
{
    // Twelve phrases of one frame power, with pauses of 1e-4 between them.
    VoiceFrame speech, pause;
    speech.power = 1e-2f;
    speech.pitchHz = 200.0f;
    speech.shape.fill(20);
    pause.power = 1e-4f;
    pause.shape.fill(20);

    Runs runs;
    const int frames = 12 * 130;
    std::vector<VoiceFrame> features((size_t) frames / 2, pause);
    std::vector<uint8_t> padded((size_t) frames, 0);
    for (int p = 0; p < 12; ++p)
    {
        runs.emplace_back(p * 130, p * 130 + 100);
        for (int f = p * 130; f < p * 130 + 100; ++f)
            padded[(size_t) f] = 1;
        for (int j = p * 65; j < p * 65 + 50; ++j)
            features[(size_t) j] = speech;
    }
    const std::vector<float> levelDb((size_t) frames, -20.0f);

    const auto noise = noiseUnderSpeech(features, padded, levelDb);
    ASSERT_EQ(noise.size(), features.size());
    for (float n : noise)
        EXPECT_FLOAT_EQ(n, 1e-4f);

    struct Case
    {
        float noise;
        double loudness;  // LUFS: -0.691 + 10 log10 of what is left
    };
    const Case cases[] = {
        { 0.0f, -0.691 - 20.0 },             // nothing taken out
        { 5e-3f, -0.691 - 23.0103 },         // half of it
        { 2e-2f, -0.691 - 40.0 },            // more than all of it: a hundredth is left
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.noise);
        const auto plan = planVoices(features, runs, std::vector<uint8_t>((size_t) frames, 1), levelDb, 0.01,
                                     std::vector<float>(features.size(), c.noise));
        ASSERT_EQ(plan.phrases.size(), 12u);
        for (const auto& p : plan.phrases)
            EXPECT_NEAR(p.loudness, c.loudness, 1e-3);
    }
}

// --- real recorded speech -----------------------------------------------------

namespace
{

constexpr double kRate = kVoiceRate;

// A recording built from utterances placed one after another, with room
// noise under all of it; where each utterance and each pause lies.
struct Programme
{
    struct Part
    {
        size_t start, end;
        int speaker;
    };

    std::vector<float> samples = std::vector<float>((size_t) (kRate * 0.8), 0.0f);
    std::vector<Part> parts;
    std::vector<std::pair<size_t, size_t>> pauses;

    void add(const std::vector<float>& audio, int speaker, double pauseSeconds)
    {
        parts.push_back({ samples.size(), samples.size() + audio.size(), speaker });
        samples.insert(samples.end(), audio.begin(), audio.end());
        pauses.emplace_back(samples.size(), samples.size() + (size_t) (kRate * pauseSeconds));
        samples.resize(pauses.back().second, 0.0f);
    }

    // With steady, slightly dark room noise, or with white hiss, the same every time.
    juce::File write(const TempDir& dir, const juce::String& name, double noiseDb, bool hiss = false)
    {
        auto noise = roomNoise(samples.size(), noiseDb, 11);
        if (hiss)
        {
            juce::Random random(11);
            const double amplitude = std::sqrt(3.0) * std::pow(10.0, noiseDb / 20.0);  // uniform: a^2 / 3
            for (auto& n : noise)
                n = (float) (amplitude * (2.0 * random.nextDouble() - 1.0));
        }
        auto mixed = samples;
        for (size_t i = 0; i < mixed.size(); ++i)
            mixed[i] += noise[i];

        const auto file = dir.file(name);
        writeWav(file, kRate, { mixed }, 24);
        return file;
    }
};

struct Rendered
{
    EnhanceResult result;
    std::vector<float> samples;
};

Rendered render(const juce::File& in, const TempDir& dir, const EnhanceSettings& settings, const juce::String& name)
{
    const auto out = dir.file(name + "-" + in.getFileName());
    Rendered r { enhanceFile(in, out, settings), {} };
    EXPECT_TRUE(r.result.ok) << r.result.message;
    if (r.result.ok)
        r.samples = readAudio(out).channels.at(0);
    EXPECT_EQ(r.samples.size(), (size_t) r.result.lengthInSamples);
    return r;
}

Rendered render(const juce::File& in, const TempDir& dir, Leveller leveller, RenderMode renderMode = RenderMode::full)
{
    EnhanceSettings settings;
    settings.leveller = leveller;
    settings.renderMode = renderMode;
    return render(in, dir, settings, juce::String(levellerName(leveller)) + "-" + juce::String((int) renderMode));
}

// The podcast preset's settings, as the tool's --preset podcast sets them.
EnhanceSettings podcastSettings()
{
    return presetSettings(kPresets[0]);
}


} // namespace

// An interview: the host (the LibriVox reader) at -20 dB in turns of 3 to 17
// seconds, the guest (the speaker test's voice) 15 dB below in turns of 3 to 5.
TEST(VoicesLeveller, AnInterviewWithAQuietGuestComesOutEven)
{
    TempDir dir;
    const std::vector<std::vector<const char*>> turns = {
        { kReader[0] },
        { kChannelNames[0], kChannelNames[1], kChannelNames[2] },
        { kReader[1], kReader[2], kReader[3] },
        { kChannelNames[3], kChannelNames[4] },
        { kReader[0] },
        { kChannelNames[5], kChannelNames[6], kChannelNames[7] },
        { kReader[4] },
    };

    Programme show;
    for (size_t t = 0; t < turns.size(); ++t)
    {
        const int speaker = t % 2 == 0 ? 0 : 1;
        for (size_t u = 0; u < turns[t].size(); ++u)
            show.add(utterance(dir, turns[t][u], speaker == 0 ? -20.0 : -35.0), speaker,
                     u + 1 < turns[t].size() ? 0.6 : 0.9);
    }
    // With quiet room noise, and with hiss 30 dB under the host (15 under the
    // guest), which must not make the guest's phrases read louder than they are.
    for (const double noiseDb : { -65.0, -50.0 })
    {
    SCOPED_TRACE(noiseDb);
    const bool hiss = noiseDb > -60.0;
    const auto in = show.write(dir, "interview" + juce::String((int) -noiseDb) + ".wav", noiseDb, hiss);

    // Each speaker's active level over all of their speech.
    const auto levels = [&](const std::vector<float>& x) {
        std::array<double, 2> power {};
        std::array<size_t, 2> length {};
        for (const auto& p : show.parts)
        {
            const double level = std::pow(10.0, activeLevelDb(x, p.start, p.end) / 10.0);
            power[(size_t) p.speaker] += level * (double) (p.end - p.start);
            length[(size_t) p.speaker] += p.end - p.start;
        }
        return std::array<double, 2> { db(power[0] / (double) length[0]), db(power[1] / (double) length[1]) };
    };

    const auto classic = render(in, dir, Leveller::classic);
    const auto voices = render(in, dir, Leveller::voices);
    const auto levelOnly = render(in, dir, Leveller::voices, RenderMode::levellingOnly);
    // The preset, whose adaptive noise reduction has the leveller judge the
    // phrases with the noise under them taken out.
    const auto preset = render(in, dir, podcastSettings(), "podcast");
    ASSERT_FALSE(classic.samples.empty() || voices.samples.empty() || levelOnly.samples.empty() || preset.samples.empty());

    const auto before = levels(show.samples), c = levels(classic.samples), v = levels(voices.samples),
               l = levels(levelOnly.samples), p = levels(preset.samples);
    std::printf("interview (noise %.0f dB), host - guest with the podcast preset (dB): %.2f\n", noiseDb, p[0] - p[1]);
    EXPECT_LE(std::abs(p[0] - p[1]), 1.0);
    EXPECT_EQ(preset.result.voiceCount, 2);
    std::printf("interview (noise %.0f dB), host - guest (dB): source %.2f, classic %.2f, voices %.2f, voices levelling only %.2f; "
                "voices found %d\n",
                noiseDb, before[0] - before[1], c[0] - c[1], v[0] - v[1], l[0] - l[1], voices.result.voiceCount);
    EXPECT_NEAR(before[0] - before[1], 15.0, 0.5);
    EXPECT_LE(std::abs(v[0] - v[1]), 1.0);
    EXPECT_LE(std::abs(l[0] - l[1]), 1.0);
    EXPECT_EQ(voices.result.leveller, Leveller::voices);
    EXPECT_EQ(levelOnly.result.leveller, Leveller::voices);
    EXPECT_EQ(classic.result.voiceCount, 0);
    EXPECT_EQ(voices.result.voiceCount, 2);

    // The noise in the pauses, between turns and inside the guest's, is no
    // louder than the classic leveller leaves it.
    std::vector<std::pair<size_t, size_t>> guestPauses;
    for (size_t i = 0; i + 1 < show.parts.size(); ++i)
        if (show.parts[i].speaker == 1 && show.parts[i + 1].speaker == 1)
            guestPauses.push_back(show.pauses[i]);

    const double classicNoise = pauseNoiseDb(classic.samples, show.pauses), voicesNoise = pauseNoiseDb(voices.samples, show.pauses);
    const double classicGuestNoise = pauseNoiseDb(classic.samples, guestPauses),
                 voicesGuestNoise = pauseNoiseDb(voices.samples, guestPauses);
    std::printf("interview, noise in pauses (dB): classic %.1f, voices %.1f; within the guest's turns: classic %.1f, voices %.1f\n",
                classicNoise, voicesNoise, classicGuestNoise, voicesGuestNoise);
    EXPECT_LE(voicesNoise, classicNoise + 1.0);
    EXPECT_LE(voicesGuestNoise, classicGuestNoise + 1.0);
}
}

// One reader whose sentences alternate between -18 and -40 dB, half a second apart.
TEST(VoicesLeveller, SentencesTwentyTwoDecibelsApartComeOutEven)
{
    TempDir dir;
    Programme talk;
    const char* const order[] = { kReader[0], kReader[1], kReader[2], kReader[3], kReader[4], kReader[1], kReader[3], kReader[2] };
    for (size_t s = 0; s < std::size(order); ++s)
        talk.add(utterance(dir, order[s], s % 2 == 0 ? -18.0 : -40.0), (int) (s % 2), 0.5);
    const auto in = talk.write(dir, "sentences.wav", -70.0);

    const auto spread = [&](const std::vector<float>& x) {
        double low = 1e9, high = -1e9;
        for (const auto& p : talk.parts)
        {
            const double level = activeLevelDb(x, p.start, p.end);
            low = std::min(low, level);
            high = std::max(high, level);
        }
        return high - low;
    };

    const auto classic = render(in, dir, Leveller::classic);
    const auto voices = render(in, dir, Leveller::voices);
    ASSERT_FALSE(classic.samples.empty() || voices.samples.empty());

    std::printf("sentences, loudest - quietest sentence (dB): source %.2f, classic %.2f, voices %.2f\n",
                spread(talk.samples), spread(classic.samples), spread(voices.samples));
    EXPECT_LE(spread(voices.samples), 2.0);
}

// One reader at one level: the voices leveller leaves no more loudness range
// than the classic one, and no more noise in the pauses.
TEST(VoicesLeveller, ASteadySpeakerStaysSteady)
{
    TempDir dir;
    Programme talk;
    for (const auto* name : kReader)
        talk.add(utterance(dir, name, -22.0), 0, 0.7);
    const auto in = talk.write(dir, "steady.wav", -60.0);

    const auto classic = render(in, dir, Leveller::classic);
    const auto voices = render(in, dir, Leveller::voices);
    ASSERT_FALSE(classic.samples.empty() || voices.samples.empty());

    std::printf("steady, loudness range (LU): classic %.2f, voices %.2f; noise in pauses (dB): classic %.1f, voices %.1f\n",
                classic.result.loudnessRangeLu, voices.result.loudnessRangeLu, pauseNoiseDb(classic.samples, talk.pauses),
                pauseNoiseDb(voices.samples, talk.pauses));
    EXPECT_LE(voices.result.loudnessRangeLu, classic.result.loudnessRangeLu + 0.1f);
    EXPECT_LE(pauseNoiseDb(voices.samples, talk.pauses), pauseNoiseDb(classic.samples, talk.pauses) + 1.0);
}

// What the classic leveller refuses, the voices leveller refuses alike.
TEST(VoicesLeveller, RefusesWhatTheClassicLevellerRefuses)
{
    TempDir dir;
    const std::pair<const char*, std::vector<float>> cases[] = {
        { "silent", std::vector<float>((size_t) kRate * 3, 0.0f) },
        { "tone", sine(kRate, 440.0, 0.3, 3.0) },
        { "short", sine(kRate, 440.0, 0.3, 0.3) },
    };

    for (const auto& [name, samples] : cases)
    {
        SCOPED_TRACE(name);
        const auto in = dir.file(juce::String(name) + ".wav");
        writeWav(in, kRate, { samples }, 24);

        EnhanceSettings voices;
        voices.leveller = Leveller::voices;
        const auto a = enhanceFile(in, dir.file("classic.wav"));
        const auto b = enhanceFile(in, dir.file("voices.wav"), voices);
        EXPECT_FALSE(b.ok);
        EXPECT_EQ(a.ok, b.ok);
        EXPECT_EQ(a.message, b.message);
        EXPECT_FALSE(dir.file("voices.wav").exists());
    }
}
