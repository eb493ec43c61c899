// The click repair on real recorded voices: clicks added at known places are
// found and taken out, the voices' own plosives and onsets are left alone,
// and a tone and silence give nothing to find.

#include "RecordedVoices.h"
#include "dsp/ClickRepair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstring>
#include <random>

using larimo::ClickRegion;
using larimo::ClickRepair;

namespace larimo::test
{
namespace
{

using Channels = std::vector<std::vector<float>>;

struct Repaired
{
    Channels audio;
    std::vector<ClickRegion> regions;  // in the whole signal's indexing
};

// Detection and repair the way the engine runs them: one-second spans, each
// examined in a block with margin() of context on each side and the spans
// overlapping by the longest region, so that a click across a span's edge is
// whole in the next one.
Repaired repairInBlocks(Channels audio, double rate)
{
    ClickRepair repair;
    repair.prepare(rate, 0);
    const int margin = repair.margin(), overlap = repair.maxRegionLength(), span = (int) rate;
    repair.prepare(rate, span + overlap + 2 * margin);

    Repaired out;
    const int n = (int) audio[0].size();
    std::vector<ClickRegion> found;
    std::vector<float*> pointers(audio.size());
    for (int at = 0; at < n; at += span)
    {
        const int begin = std::max(0, at - overlap - margin), end = std::min(n, at + span + margin);
        for (size_t c = 0; c < audio.size(); ++c)
            pointers[c] = audio[c].data() + begin;
        found.clear();
        repair.detect(pointers.data(), (int) audio.size(), end - begin, found);
        repair.repair(pointers.data(), (int) audio.size(), end - begin, found);
        for (auto r : found)
            out.regions.push_back({ r.start + begin, r.length });
    }
    out.audio = std::move(audio);
    return out;
}

// Every sample outside the regions is the input's, bit for bit; returns how
// many samples the regions cover.
size_t checkUntouchedOutside(const Channels& in, const Repaired& out)
{
    std::vector<char> inRegion(in[0].size(), 0);
    for (auto r : out.regions)
        std::fill(inRegion.begin() + r.start, inRegion.begin() + r.start + r.length, 1);
    for (size_t c = 0; c < in.size(); ++c)
    {
        size_t differing = 0;
        for (size_t i = 0; i < in[c].size(); ++i)
            differing += ! inRegion[i] && std::memcmp(&in[c][i], &out.audio[c][i], sizeof(float)) != 0;
        EXPECT_EQ(differing, 0u) << "channel " << c;
    }
    return (size_t) std::count(inRegion.begin(), inRegion.end(), 1);
}

// The reader's five recordings one after another, at 48 kHz or resampled.
std::vector<float> readerVoice(const TempDir& dir, double levelDb, double rate)
{
    std::vector<float> voice;
    for (const auto* path : kReader)
    {
        const auto more = utterance(dir, path, levelDb);
        voice.insert(voice.end(), more.begin(), more.end());
    }
    if (rate == kVoiceRate)
        return voice;
    writeWav(dir.file("voice.wav"), kVoiceRate, { voice }, 32);
    EXPECT_EQ(shell("sox " + q(dir.file("voice.wav").getFullPathName()) + " -r " + std::to_string((int) rate) + " "
                    + q(dir.file("voice-resampled.wav").getFullPathName())),
              0);
    return readAudio(dir.file("voice-resampled.wav")).channels.at(0);
}

// A short decaying burst: a mouth click or lip smack as it reaches the
// microphone, or a digital click rung out by a converter's filter.
struct Click
{
    size_t at;
    size_t channel;
    int length;
    double hz, peak, phase;

    double operator()(int i, double rate) const
    {
        return peak * std::exp(-5.0 * i / length) * std::sin(2.0 * std::numbers::pi * hz * i / rate + phase);
    }
};

// The active frames of a signal (10 ms, within 15.9 dB of the active level).
bool inSpeech(const std::vector<float>& clean, size_t at, double rate, double activeDb)
{
    const auto frame = (size_t) (0.01 * rate);
    const size_t from = at > frame / 2 ? at - frame / 2 : 0;
    double sum = 0.0;
    for (size_t i = from; i < std::min(clean.size(), from + frame); ++i)
        sum += (double) clean[i] * clean[i];
    return db(sum / (double) frame) > activeDb - 15.9;
}

} // namespace

// Clicks of 0.2-3 ms at 2-7 kHz, from the speech's RMS to 20 dB above it,
// every quarter second or so, in the words and in the pauses: each one found
// and repaired counts when the repaired signal's error over the click's span
// is at least 10 dB under the clicked signal's.
TEST(ClickRepair, FindsAndRepairsClicksInRecordedSpeech)
{
    struct Case
    {
        const char* name;
        double rate;
        int channels;
        double levelDb;
    };
    const Case cases[] = {
        { "48 kHz mono, -20 dB", 48000.0, 1, -20.0 },
        { "48 kHz stereo, -50 dB", 48000.0, 2, -50.0 },
        { "96 kHz mono, -26 dB", 96000.0, 1, -26.0 },
        { "44.1 kHz stereo, -20 dB", 44100.0, 2, -20.0 },
    };

    TempDir dir;
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        const double rate = test.rate;
        const auto voice = readerVoice(dir, test.levelDb, rate);
        const double rms = std::pow(10.0, test.levelDb / 20.0);

        // The second channel: the same voice a little later and quieter, as a
        // second microphone hears it, each with its own room noise.
        Channels clean(test.channels, std::vector<float>(voice.size()));
        for (int c = 0; c < test.channels; ++c)
        {
            const auto noise = roomNoise(voice.size(), test.levelDb - 45.0, 11 + c);
            const size_t delay = 17 * c;
            for (size_t i = 0; i < voice.size(); ++i)
                clean[c][i] = (float) ((i >= delay ? voice[i - delay] : 0.0f) * (1.0 - 0.3 * c) + noise[i]);
        }

        std::mt19937 random(42);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        std::vector<Click> clicks;
        const double lengthsMs[] = { 0.2, 0.5, 1.0, 2.0, 3.0 };
        const double levelsDb[] = { 0.0, 6.0, 12.0, 20.0 };
        for (auto at = (size_t) (0.3 * rate); at + (size_t) (0.3 * rate) < voice.size();
             at += (size_t) ((0.2 + 0.1 * uniform(random)) * rate))
        {
            const auto k = clicks.size();
            clicks.push_back({ at, k % (size_t) test.channels,
                               (int) std::lround(lengthsMs[k % 5] * 1e-3 * rate), 2000.0 + 5000.0 * uniform(random),
                               rms * std::pow(10.0, levelsDb[(k / 5) % 4] / 20.0), 2.0 * std::numbers::pi * uniform(random) });
        }

        auto clicked = clean;
        for (const auto& click : clicks)
            for (int i = 0; i < click.length; ++i)
                clicked[click.channel][click.at + (size_t) i] += (float) click(i, rate);

        const auto out = repairInBlocks(clicked, rate);
        const auto covered = checkUntouchedOutside(clicked, out);

        // Found: a region covers the click's first, largest samples.
        // Repaired: its error over the click's span 10 dB under the clicked one.
        int found = 0, repaired = 0, inWords = 0;
        int repairedAt[4] = {}, clicksAt[4] = {};
        for (size_t k = 0; k < clicks.size(); ++k)
        {
            const auto& click = clicks[k];
            const auto level = (k / 5) % 4;
            found += std::any_of(out.regions.begin(), out.regions.end(), [&](ClickRegion r) {
                return r.start <= (int) click.at && r.start + r.length >= (int) click.at + std::min(click.length, 5);
            });
            double before = 0.0, after = 0.0;
            for (int i = 0; i < click.length; ++i)
            {
                const auto at = click.at + (size_t) i;
                before += std::pow((double) clicked[click.channel][at] - clean[click.channel][at], 2.0);
                after += std::pow((double) out.audio[click.channel][at] - clean[click.channel][at], 2.0);
            }
            const bool ok = db(before) - db(after) >= 10.0;
            repaired += ok;
            repairedAt[level] += ok;
            ++clicksAt[level];
            inWords += inSpeech(voice, click.at, rate, test.levelDb);
        }

        const double seconds = (double) voice.size() / rate;
        std::printf("%s: %zu clicks (%d in words), %d found, %d repaired by 10 dB or more "
                    "(at +0/6/12/20 dB: %d/%d/%d/%d of %d/%d/%d/%d); %zu regions, %.2f %% of the signal\n",
                    test.name, clicks.size(), inWords, found, repaired, repairedAt[0], repairedAt[1], repairedAt[2],
                    repairedAt[3], clicksAt[0], clicksAt[1], clicksAt[2], clicksAt[3], out.regions.size(),
                    100.0 * (double) covered / (double) voice.size());
        EXPECT_GE(found, 0.95 * (double) clicks.size());
        EXPECT_LE(out.regions.size(), clicks.size() + 5);
        // Interpolation can only guess what the voice did under a click: under
        // a click at the voice's RMS the voice itself is about as large as the
        // click, and the 10 dB fail in about half the vowels. The second
        // channel heard the voice without the click, and says what it was.
        EXPECT_GE(repaired, (test.channels > 1 ? 0.85 : 0.70) * (double) clicks.size());
        EXPECT_GE(repairedAt[3], 0.85 * clicksAt[3]);
        // Little more than the clicks themselves (1.3 ms on average, four a second) is replaced.
        EXPECT_LT((double) covered / rate, seconds * 4.0 * 2.5e-3);
    }
}

// Stop bursts and other abrupt high-frequency onsets after a quiet stretch
// (a closure or a pause), in 1 ms frames of the signal high-passed at 2 kHz:
// the frame 20 dB over the mean of the 30 ms before, those 30 ms at least
// 20 dB under the voice's active level, and the next 5 ms still 10 dB over
// them (a burst lasts). Each as the 5 ms before and 30 ms after its onset.
std::vector<std::pair<size_t, size_t>> abruptOnsets(const std::vector<float>& x, double activeDb)
{
    // Second-order Butterworth high-pass at 2 kHz (bilinear transform).
    const double w = std::tan(std::numbers::pi * 2000.0 / kVoiceRate), norm = 1.0 / (1.0 + std::sqrt(2.0) * w + w * w);
    const double b0 = norm, a1 = 2.0 * (w * w - 1.0) * norm, a2 = (1.0 - std::sqrt(2.0) * w + w * w) * norm;
    std::vector<double> hf, full;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, sumHf = 0, sumFull = 0;
    const int frame = 48;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double y = b0 * (x[i] - 2.0 * x1 + x2) - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x[i], y2 = y1, y1 = y;
        sumHf += y * y;
        sumFull += (double) x[i] * x[i];
        if ((i + 1) % frame == 0)
        {
            hf.push_back(db(sumHf / frame));
            full.push_back(db(sumFull / frame));
            sumHf = sumFull = 0.0;
        }
    }

    std::vector<std::pair<size_t, size_t>> onsets;
    for (size_t j = 30; j + 5 < hf.size(); ++j)
    {
        double before = 0.0, fullBefore = 0.0;
        for (size_t k = j - 30; k < j; ++k)
            before += std::pow(10.0, hf[k] / 10.0) / 30.0, fullBefore += std::pow(10.0, full[k] / 10.0) / 30.0;
        const bool lasts = std::all_of(hf.begin() + (long) j, hf.begin() + (long) j + 5, [&](double v) { return v > db(before) + 10.0; });
        if (hf[j] > db(before) + 20.0 && db(fullBefore) < activeDb - 20.0 && lasts)
        {
            onsets.push_back({ j * frame - 5 * frame, (j + 30) * frame });
            j += 30;
        }
    }
    return onsets;
}

// The voices without added clicks: the reader's five recordings and the
// eight channel names, at a high and a low level. What is found is rare,
// changes the voice by little, and never touches a burst.
// At the low rates of telephone and archive recordings a voice's glottal
// pulses are as short as a click: the reader's voice at 8 and 16 kHz gives
// as few regions as at 48 kHz (a dozen a minute), not fifty.
TEST(ClickRepair, LowRatesDoNotTakePitchPulsesForClicks)
{
    TempDir dir;
    for (const double rate : { 8000.0, 16000.0 })
    {
        SCOPED_TRACE(rate);
        const auto x = readerVoice(dir, -18.0, rate);
        const auto out = repairInBlocks({ x }, rate);
        checkUntouchedOutside({ x }, out);
        EXPECT_LE((double) out.regions.size() / ((double) x.size() / rate / 60.0), 15.0) << out.regions.size() << " regions";
    }
}

TEST(ClickRepair, LeavesRecordedVoicesAndTheirPlosivesAlone)
{
    TempDir dir;
    std::vector<const char*> paths(std::begin(kReader), std::end(kReader));
    paths.insert(paths.end(), std::begin(kChannelNames), std::end(kChannelNames));

    double seconds = 0.0, worstChangeDb = -200.0;
    size_t regions = 0, onsetsSeen = 0;
    for (double levelDb : { -18.0, -48.0 })
        for (const auto* path : paths)
        {
            SCOPED_TRACE(path);
            const auto voice = utterance(dir, path, levelDb);
            const auto noise = roomNoise(voice.size(), levelDb - 50.0, 5);
            std::vector<float> x(voice.size());
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = voice[i] + noise[i];
            const auto out = repairInBlocks({ x }, kVoiceRate);
            checkUntouchedOutside({ x }, out);
            seconds += (double) x.size() / kVoiceRate;
            regions += out.regions.size();

            // The change a region makes against the voice's energy over the
            // 50 ms around it.
            for (auto r : out.regions)
            {
                double change = 0.0, energy = 0.0;
                for (int i = r.start; i < r.start + r.length; ++i)
                    change += std::pow((double) out.audio[0][(size_t) i] - x[(size_t) i], 2.0);
                const int around = (int) (0.025 * kVoiceRate);
                for (int i = std::max(0, r.start - around); i < std::min((int) x.size(), r.start + around); ++i)
                    energy += (double) x[(size_t) i] * x[(size_t) i];
                worstChangeDb = std::max(worstChangeDb, db(change) - db(energy));
            }

            const auto onsets = abruptOnsets(x, activeLevelDb(x));
            onsetsSeen += onsets.size();
            for (const auto& [from, to] : onsets)
                for (auto r : out.regions)
                    EXPECT_FALSE((size_t) r.start < to && (size_t) (r.start + r.length) > from)
                        << "region at " << r.start / kVoiceRate << " s on the burst at " << from / kVoiceRate << " s";
        }

    const double perMinute = (double) regions / (seconds / 60.0);
    std::printf("%.0f s of voices: %zu regions (%.1f a minute), the largest change %.1f dB under the 50 ms around; "
                "%zu bursts and onsets\n",
                seconds, regions, perMinute, worstChangeDb, onsetsSeen);
    EXPECT_GT(onsetsSeen, 20u);
    EXPECT_LT(perMinute, 15.0);
    EXPECT_LT(worstChangeDb, -6.0);
}

// A tone, digital silence and a quiet hiss give nothing to find; a one-sample
// digital click in the tone is found and the tone comes back within -60 dB.
TEST(ClickRepair, TonesSilenceAndADigitalClick)
{
    const double rate = 48000.0;
    const int n = 2 * (int) rate;
    ClickRepair repair;
    repair.prepare(rate, n);

    struct Case
    {
        const char* name;
        double hz, amplitude;
        float click;       // added at one sample, 0 for none
        int clickAt;
    };
    const Case cases[] = {
        { "1 kHz, -6 dBFS", 1000.0, 0.5, 0.0f, 0 },
        { "110 Hz, -60 dBFS", 110.0, 0.001, 0.0f, 0 },
        { "digital zero", 0.0, 0.0, 0.0f, 0 },
        { "1 kHz with a click", 1000.0, 0.5, 0.4f, 50000 },
        { "110 Hz, -60 dBFS, with a click", 110.0, 0.001, -0.002f, 70001 },
        { "a click in digital zero", 0.0, 0.0, 0.5f, 30000 },
        { "a click in the margin", 1000.0, 0.5, 0.4f, 100 },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        std::vector<float> tone((size_t) n);
        for (int i = 0; i < n; ++i)
            tone[(size_t) i] = (float) (test.amplitude * std::sin(2.0 * std::numbers::pi * test.hz * i / rate));
        auto x = tone;
        x[(size_t) test.clickAt] += test.click;

        float* channel[] = { x.data() };
        std::vector<ClickRegion> found;
        repair.detect(channel, 1, n, found);
        repair.repair(channel, 1, n, found);

        const bool inside = test.clickAt >= repair.margin() && test.clickAt < n - repair.margin();
        if (test.click == 0.0f || ! inside)
        {
            EXPECT_TRUE(found.empty()) << found.size() << " regions, the first at " << found[0].start;
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_LE(found[0].start, test.clickAt);
        EXPECT_GT(found[0].start + found[0].length, test.clickAt);
        EXPECT_LT(found[0].length, 40);
        double worst = 0.0;
        for (int i = 0; i < n; ++i)
        {
            ASSERT_TRUE(std::isfinite(x[(size_t) i]));
            worst = std::max(worst, (double) std::abs(x[(size_t) i] - tone[(size_t) i]));
        }
        EXPECT_LT(worst, std::max(1e-3 * test.amplitude, 1e-9)) << "worst error " << worst;
    }
}

// Two microphones hearing one sound (the second 17 samples later and 3 dB
// quieter, each with its own faint hiss): a click on the first is found and
// repaired from the second to within -50 dB of the sound's peak, far closer
// than interpolation alone comes to the sound's noisy part (-30 dB); a click
// that both hear (the second 17 samples later too) is repaired on each
// without bringing the other's click into it (within -20 dB).
TEST(ClickRepair, AClickOnOneOrBothOfTwoMicrophones)
{
    const double rate = 48000.0;
    const int n = (int) rate;
    ClickRepair repair;
    repair.prepare(rate, n);

    std::mt19937 random(7);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    std::vector<double> sound((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        double sum = 0.003 * gaussian(random);
        for (const double hz : { 210.0, 347.0, 533.0, 781.0, 1123.0 })
            sum += 0.1 * std::sin(2.0 * std::numbers::pi * hz * i / rate + hz);
        sound[(size_t) i] = sum;
    }
    std::vector<std::vector<float>> clean(2, std::vector<float>((size_t) n));
    for (int i = 0; i < n; ++i)
    {
        clean[0][(size_t) i] = (float) (sound[(size_t) i] + 1e-5 * gaussian(random));
        clean[1][(size_t) i] = (float) (0.7 * sound[(size_t) std::max(0, i - 17)] + 1e-5 * gaussian(random));
    }

    for (const bool both : { false, true })
    {
        SCOPED_TRACE(both ? "both microphones" : "the first microphone");
        auto x = clean;
        const int at = 24000;
        for (int i = 0; i < 24; ++i)
        {
            const auto click = (float) (0.4 * std::exp(-10.0 * i / 24.0) * std::sin(2.0 * std::numbers::pi * 5000.0 * i / rate));
            x[0][(size_t) (at + i)] += click;
            if (both)
                x[1][(size_t) (at + 17 + i)] -= click;
        }

        float* channels[] = { x[0].data(), x[1].data() };
        std::vector<ClickRegion> found;
        repair.detect(channels, 2, n, found);
        repair.repair(channels, 2, n, found);

        ASSERT_EQ(found.size(), 1u);
        EXPECT_LE(found[0].start, at);
        EXPECT_GE(found[0].start + found[0].length, at + 8);
        double worst[2] = {};
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                worst[c] = std::max(worst[c], (double) std::abs(x[(size_t) c][(size_t) i] - clean[(size_t) c][(size_t) i]));
        EXPECT_LT(worst[0], both ? 0.05 : 1.5e-3);
        EXPECT_LT(worst[1], 0.05);
    }
}

} // namespace larimo::test

