// The clean-up edits: long pauses shortened (where the cuts go, the splice
// that makes them, and a whole run with its chapters), breaths between
// phrases turned down, and clicks repaired, on a real reader's voice.

#include "Fixtures.h"
#include "RecordedVoices.h"
#include "engine/cleanup/PauseCuts.h"
#include "engine/model/RunSeries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace larimo;
using namespace larimo::engine;

namespace larimo::test
{
namespace
{

constexpr int kHop = 480;  // 10 ms at 48 kHz

TEST(PauseCuts, EachLongPauseKeepsItsLimitWithItsJoinsInTheQuietAwayFromSpeech)
{
    // Speech over frames [0, 100), [400, 500), [602, 700), [1000, 1100);
    // pauses of 3 s, 1.02 s and 3 s. The second long pause has a noise in
    // its middle: the cut takes it, its joins lie in the quiet on both sides.
    const Runs speech { { 0, 100 }, { 400, 500 }, { 602, 700 }, { 1000, 1100 } };
    std::vector<float> levels(1100, -60.0f);
    for (int f = 760; f < 940; ++f)
        levels[(size_t) f] = -40.0f;

    const auto cuts = planPauseCuts(speech, levels, kHop, kVoiceRate, 1.0);
    ASSERT_EQ(cuts.size(), 2u);  // 1.02 s loses less than a crossfade: left as it is

    const juce::int64 guard = (juce::int64) (kPauseGuardSeconds * kVoiceRate);
    const juce::int64 fade = pauseFadeSamples(kVoiceRate);
    const std::pair<int, int> pauses[] = { { 100, 400 }, { 700, 1000 } };
    for (size_t i = 0; i < cuts.size(); ++i)
    {
        const auto start = (juce::int64) pauses[i].first * kHop, end = (juce::int64) pauses[i].second * kHop;
        SCOPED_TRACE(i);
        EXPECT_EQ(cuts[i].length, end - start - (juce::int64) kVoiceRate);  // 1 s of the pause is left
        EXPECT_GE(cuts[i].start - fade, start + guard - fade);
        EXPECT_LE(cuts[i].start + cuts[i].length, end - guard);
    }

    // Both joins of the second cut (where its fades sound) lie in the quiet.
    for (const auto join : { cuts[1].start - fade, cuts[1].start - 1, cuts[1].start + cuts[1].length - fade,
                             cuts[1].start + cuts[1].length - 1 })
        EXPECT_EQ(levels[(size_t) (join / kHop)], -60.0f) << join;

    // Positions in the result: before, inside and after the cuts.
    EXPECT_EQ(resultPosition(cuts, 1000), 1000);
    EXPECT_EQ(resultPosition(cuts, cuts[0].start + 5), cuts[0].start);
    EXPECT_EQ(resultPosition(cuts, 1100 * kHop), 1100 * kHop - cuts[0].length - cuts[1].length);
    EXPECT_EQ(samplesCut(cuts, 1100 * kHop), cuts[0].length + cuts[1].length);
}

TEST(PauseCuts, TheSpliceLeavesOutTheCutAndCrossfadesItsEdgesWhateverTheBlocks)
{
    const int channels = 2, n = 200000;
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<std::vector<float>> in((size_t) channels, std::vector<float>((size_t) n));
    for (auto& channel : in)
        for (auto& v : channel)
            v = noise(random);

    const PauseCuts cuts { { 30000, 50000 }, { 120000, 4000 } };
    const int fade = pauseFadeSamples(kVoiceRate);

    for (const int block : { 1, 777, 4096, n })
    {
        SCOPED_TRACE(block);
        PauseSplicer splicer(cuts, channels, kVoiceRate);
        std::vector<std::vector<float>> out((size_t) channels);
        for (int at = 0; at < n; at += block)
        {
            const int m = std::min(block, n - at);
            const float* pointers[] = { in[0].data() + at, in[1].data() + at };
            ASSERT_TRUE(splicer.process(pointers, m, [&](const float* const* c, int k) {
                for (int ch = 0; ch < channels; ++ch)
                    out[(size_t) ch].insert(out[(size_t) ch].end(), c[ch], c[ch] + k);
                return true;
            }));
        }

        ASSERT_EQ((int) out[0].size(), n - 54000);
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto& x = in[(size_t) ch];
            const auto& y = out[(size_t) ch];
            for (int p = 0; p < n; ++p)
            {
                // Every source sample outside the cuts and their fades is where resultPosition says.
                const bool faded = std::any_of(cuts.begin(), cuts.end(), [&](const PauseCut& c) {
                    return p >= c.start - fade && p < c.start + c.length;
                });
                if (! faded)
                {
                    ASSERT_EQ(y[(size_t) resultPosition(cuts, p)], x[(size_t) p]) << p;
                }
            }

            // The fade of the first cut: cos and sin of a quarter turn, at sample centres.
            for (int k = 0; k < fade; k += 97)
            {
                const double t = std::acos(-1.0) / 2.0 * (k + 0.5) / fade;
                const double expected = x[(size_t) (30000 - fade + k)] * std::cos(t) + x[(size_t) (80000 - fade + k)] * std::sin(t);
                EXPECT_NEAR(y[(size_t) (30000 - fade + k)], expected, 1e-6);
            }
        }
    }
}

// A breath: white noise band-passed (two one-pole high-passes near 300 Hz,
// two one-pole low-passes near 2.5 kHz), under a sine-squared envelope.
std::vector<float> breath(double seconds, double levelDb, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const auto n = (size_t) (seconds * kVoiceRate);
    const double hp = std::exp(-2.0 * std::acos(-1.0) * 300.0 / kVoiceRate);
    const double lp = std::exp(-2.0 * std::acos(-1.0) * 2500.0 / kVoiceRate);
    std::vector<double> y(n);
    double h1 = 0, h2 = 0, x1 = 0, x2 = 0, l1 = 0, l2 = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const double x = noise(random);
        h1 = hp * (h1 + x - x1), x1 = x;
        h2 = hp * (h2 + h1 - x2), x2 = h1;
        l1 = (1 - lp) * h2 + lp * l1;
        l2 = (1 - lp) * l1 + lp * l2;
        y[i] = l2 * std::pow(std::sin(std::acos(-1.0) * (double) i / (double) n), 2.0);
    }
    return atLevel(y, levelDb);
}

// A reader's three sentences at -24 dB, with a breath before the second and
// the third (in the gap after the sentence before, well clear of it), a
// 3-second pause before a fourth, and steady room noise at -70 dB.
struct Reading
{
    std::vector<float> samples;
    std::vector<std::pair<size_t, size_t>> breaths, sentences;
};

Reading reading(const TempDir& dir)
{
    Reading r;
    const auto silence = [&](double seconds) { r.samples.resize(r.samples.size() + (size_t) (seconds * kVoiceRate), 0.0f); };
    const auto sentence = [&](const char* path) {
        const auto voice = utterance(dir, path, -24.0);
        r.sentences.emplace_back(r.samples.size(), r.samples.size() + voice.size());
        r.samples.insert(r.samples.end(), voice.begin(), voice.end());
    };

    sentence(kReader[0]);
    for (const auto* path : { kReader[1], kReader[2] })
    {
        silence(0.35);
        const auto b = breath(0.45, -42.0, (unsigned) r.breaths.size() + 1);
        r.breaths.emplace_back(r.samples.size(), r.samples.size() + b.size());
        r.samples.insert(r.samples.end(), b.begin(), b.end());
        silence(0.15);
        sentence(path);
    }
    silence(3.0);
    sentence(kReader[0]);

    const auto noise = roomNoise(r.samples.size(), -70.0, 3);
    for (size_t i = 0; i < r.samples.size(); ++i)
        r.samples[i] += noise[i];
    return r;
}

double powerOver(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        sum += (double) x[i] * x[i];
    return sum / (double) std::max<size_t>(1, std::min(to, x.size()) - from);
}

TEST(Edits, BreathsGoDownByWhatWasAskedAndTheWordsStayAsTheyWere)
{
    TempDir dir;
    const auto r = reading(dir);
    const auto in = dir.file("reading.wav");
    writeWav(in, kVoiceRate, { r.samples });

    EnhanceSettings settings;
    const auto plain = enhanceFile(in, dir.file("plain.wav"), settings);
    settings.breathReductionDb = -12.0f;
    const auto softer = enhanceFile(in, dir.file("softer.wav"), settings);
    ASSERT_TRUE(plain.ok && softer.ok) << softer.message;
    EXPECT_GE(softer.breathsReduced, 2);
    EXPECT_EQ(plain.breathsReduced, 0);

    const auto a = readAudio(dir.file("plain.wav")).channels[0];
    const auto b = readAudio(dir.file("softer.wav")).channels[0];
    ASSERT_EQ(a.size(), b.size());

    // Each breath's middle half, 12 dB down within 2 dB.
    for (const auto& [from, to] : r.breaths)
    {
        const auto quarter = (to - from) / 4;
        EXPECT_NEAR(db(powerOver(b, from + quarter, to - quarter) / powerOver(a, from + quarter, to - quarter)), -12.0, 2.0);
    }

    // The words: every 10 ms of a sentence within 20 dB of its voice is as
    // it was (the reader's own breaths, turned down too, lie lower).
    int frames = 0, changed = 0;
    for (const auto& [from, to] : r.sentences)
        for (size_t at = from; at + kHop <= to; at += kHop)
        {
            const double before = powerOver(a, at, at + kHop);
            if (db(before) < db(powerOver(a, from, to)) - 20.0)
                continue;
            ++frames;
            changed += std::abs(db(powerOver(b, at, at + kHop) / before)) > 0.5 ? 1 : 0;
        }
    EXPECT_GT(frames, 500);
    EXPECT_EQ(changed, 0) << "of " << frames;
}

TEST(Edits, LongPausesAreShortenedToTheLimitAndNothingElseChanges)
{
    TempDir dir;
    const auto r = reading(dir);
    const auto in = dir.file("reading.wav");
    writeWav(in, kVoiceRate, { r.samples });

    EnhanceSettings settings;
    settings.gatherSeries = true;  // for the picture, below
    const auto whole = enhanceFile(in, dir.file("whole.wav"), settings);
    settings.maxPauseSeconds = 1.0;
    const auto cut = enhanceFile(in, dir.file("cut.wav"), settings);
    ASSERT_TRUE(whole.ok && cut.ok) << cut.message;

    const auto a = readAudio(dir.file("whole.wav")).channels[0];
    const auto b = readAudio(dir.file("cut.wav")).channels[0];

    // The 3-second pause (with the reader's own silence at the sentences'
    // ends) is the only one over a second.
    EXPECT_EQ(cut.pausesShortened, 1);
    const auto removed = (juce::int64) a.size() - (juce::int64) b.size();
    EXPECT_EQ(removed, std::llround(cut.pauseSecondsCut * kVoiceRate));
    EXPECT_GT(cut.pauseSecondsCut, 2.0);

    // Before the cut's fade and after its end, the result is the uncut
    // render's, sample for sample; in the fade, no step larger than the
    // room tone's own.
    const auto fade = (size_t) pauseFadeSamples(kVoiceRate);
    size_t join = 0;
    while (join < b.size() && b[join] == a[join])
        ++join;
    ASSERT_LT(join, b.size());
    const auto resume = join + fade;
    for (size_t i = resume; i < b.size(); ++i)
        ASSERT_EQ(b[i], a[i + (size_t) removed]) << i;

    // The join lies in the pause's room tone, and steps no more than the
    // room tone does.
    const auto pauseFrom = r.sentences[2].second, pauseTo = r.sentences[3].first;
    const double voice = db(powerOver(a, r.sentences[2].first, pauseFrom));
    EXPECT_LT(db(powerOver(a, join - fade, resume + (size_t) removed)), voice - 30.0);
    float roomStep = 0.0f, joinStep = 0.0f;
    for (size_t i = pauseFrom + 1; i < pauseTo; ++i)
        roomStep = std::max(roomStep, std::abs(a[i] - a[i - 1]));
    for (size_t i = join; i < resume + 1; ++i)
        joinStep = std::max(joinStep, std::abs(b[i] - b[i - 1]));
    EXPECT_LE(joinStep, roomStep);

    // No stretch more than 30 dB under the voice lasts longer than the
    // limit and a tenth of a second; before, one lasted more than 2.5 s.
    const auto longestQuiet = [&](const std::vector<float>& x) {
        size_t longest = 0, run = 0;
        for (size_t at = 0; at + kHop <= x.size(); at += kHop)
        {
            run = db(powerOver(x, at, at + kHop)) < voice - 30.0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return (double) longest * kHop / kVoiceRate;
    };
    EXPECT_GT(longestQuiet(a), 2.5);
    EXPECT_LE(longestQuiet(b), 1.1);

    // The report's picture draws the result on the source's time line: the
    // bins before the join and after the cut hold the uncut render's peaks,
    // those wholly inside the cut nothing.
    ASSERT_TRUE(whole.series != nullptr && cut.series != nullptr);
    const auto& series = *cut.series;
    const auto resumed = (juce::int64) (join + fade) + removed;
    int inside = 0, after = 0;
    for (int bin = 0; bin + 1 < (int) series.resultPeak.size(); ++bin)
    {
        const auto from = series.binStart(bin), to = series.binStart(bin + 1);
        if (to <= (juce::int64) join || from >= resumed)
        {
            after += from >= resumed ? 1 : 0;
            ASSERT_EQ(series.resultPeak[(size_t) bin], whole.series->resultPeak[(size_t) bin]) << bin;
        }
        else if (from >= (juce::int64) (join + fade) && to <= resumed)
        {
            ++inside;
            EXPECT_TRUE(std::isnan(series.resultPeak[(size_t) bin])) << bin;
        }
    }
    EXPECT_GT(inside, 50);
    EXPECT_GT(after, 50);
}

// Mouth clicks in the reading, repaired in the source before the chain: the
// render comes out close to the render of the voice without them, where
// they were and everywhere else.
TEST(Edits, ClicksAreRepairedBeforeTheChainAndTheRestIsTheCleanVoicesRender)
{
    TempDir dir;
    const auto r = reading(dir);
    auto clicked = r.samples;

    // Decaying bursts of 1 ms at 2-7 kHz, 10 dB over the voice's level,
    // every 0.7 s inside the sentences.
    std::vector<size_t> clicks;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> frequency(2000.0, 7000.0);
    const double amplitude = std::pow(10.0, (-24.0 + 10.0) / 20.0) * std::sqrt(2.0);
    for (const auto& [from, to] : r.sentences)
        for (size_t at = from + 24000; at + 24000 < to; at += 33600)
        {
            clicks.push_back(at);
            const double f = frequency(random);
            for (size_t i = 0; i < 48; ++i)
                clicked[at + i] += (float) (amplitude * std::exp(-(double) i / 12.0) * std::sin(2.0 * std::acos(-1.0) * f * (double) i / kVoiceRate));
        }
    ASSERT_GT(clicks.size(), 15u);

    writeWav(dir.file("clean.wav"), kVoiceRate, { r.samples });
    writeWav(dir.file("clicked.wav"), kVoiceRate, { clicked });
    EnhanceSettings settings;
    settings.declick = true;
    const auto clean = enhanceFile(dir.file("clean.wav"), dir.file("clean-out.wav"), settings);
    const auto repaired = enhanceFile(dir.file("clicked.wav"), dir.file("repaired-out.wav"), settings);
    settings.declick = false;
    const auto left = enhanceFile(dir.file("clicked.wav"), dir.file("left-out.wav"), settings);
    ASSERT_TRUE(clean.ok && repaired.ok && left.ok);
    EXPECT_GE(repaired.clicksRepaired, (int) clicks.size());
    EXPECT_EQ(left.clicksRepaired, 0);

    const auto a = readAudio(dir.file("clean-out.wav")).channels[0];
    const auto b = readAudio(dir.file("repaired-out.wav")).channels[0];
    const auto c = readAudio(dir.file("left-out.wav")).channels[0];
    const auto errorOver = [&](const std::vector<float>& x, size_t from, size_t to) {
        double sum = 0.0;
        for (size_t i = from; i < to; ++i)
            sum += ((double) x[i] - a[i]) * ((double) x[i] - a[i]);
        return sum;
    };

    // Over each click's 5 ms, at least 10 dB closer to the clean voice's
    // render than without the repair, for four clicks in five (one voice on
    // one channel: the interpolation alone, without a second channel to
    // draw on, gets within 10 dB of a click inside a vowel about as loud as
    // the vowel for three in four of them).
    int closer = 0;
    for (const auto at : clicks)
        closer += db(errorOver(b, at - 48, at + 192) / errorOver(c, at - 48, at + 192)) <= -10.0 ? 1 : 0;
    EXPECT_GE(closer, (int) (0.8 * (double) clicks.size())) << "of " << clicks.size();

    // Everywhere else the difference stays 40 dB under the voice.
    std::vector<uint8_t> nearClick(a.size(), 0);
    for (const auto at : clicks)
        std::fill(nearClick.begin() + (long) at - 4800, nearClick.begin() + (long) at + 4800, (uint8_t) 1);
    double away = 0.0, voice = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        if (! nearClick[i])
            away += ((double) b[i] - a[i]) * ((double) b[i] - a[i]), voice += (double) a[i] * a[i];
    EXPECT_LT(db(away / voice), -40.0);
}

// Through the tool, into an encoded episode: its chapters move with the cut.
TEST(Edits, ChaptersMoveWithTheCutsIntoTheEpisode)
{
    TempDir dir;
    const auto r = reading(dir);
    writeWav(dir.file("reading.wav"), kVoiceRate, { r.samples });
    const auto path = [&](const char* name) { return q(dir.file(name).getFullPathName()); };

    // The second chapter opens with the sentence after the long pause.
    const auto split = (long long) (1000.0 * (double) r.sentences[3].first / kVoiceRate);
    const auto end = (long long) (1000.0 * (double) r.samples.size() / kVoiceRate);
    dir.file("meta.txt").replaceWithText(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=" + juce::String(split)
                                         + "\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + juce::String(split) + "\nEND="
                                         + juce::String(end) + "\ntitle=Two\n");
    ASSERT_EQ(shell("ffmpeg -v error -y -i " + path("reading.wav") + " -i " + path("meta.txt")
                    + " -map 0:a -map_metadata 1 -map_chapters 1 -c:a flac " + path("reading.mka")),
              0);

    std::string json, err;
    ASSERT_EQ(shell(q(LARIMO_CLI_PATH) + " --quiet --json --max-pause 1.0 -o " + path("episode.m4a") + " " + path("reading.mka"),
                    &json, &err),
              0)
        << err;
    const auto cut = juce::JSON::parse(juce::String(json))["pauseSecondsCut"].toString().getDoubleValue();
    ASSERT_GT(cut, 2.0);

    std::string probed;
    ASSERT_EQ(shell("ffprobe -v error -show_chapters -of json " + path("episode.m4a"), &probed), 0);
    const auto chapters = juce::JSON::parse(juce::String(probed))["chapters"];
    ASSERT_EQ(chapters.size(), 2);
    EXPECT_NEAR(chapters[1]["start_time"].toString().getDoubleValue(), (double) split / 1000.0 - cut, 0.002);
    EXPECT_NEAR(chapters[0]["end_time"].toString().getDoubleValue(), (double) split / 1000.0 - cut, 0.002);
    EXPECT_NEAR(chapters[1]["end_time"].toString().getDoubleValue(), (double) end / 1000.0 - cut, 0.002);
}

} // namespace
} // namespace larimo::test
