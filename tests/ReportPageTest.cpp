// The run's series (what it did over time) and the visual report page drawn
// from them: the series read the signals as an independent look at the files
// does, gathering them leaves the render as it was, and the page is
// well-formed and holds the run's figures exactly.

#include "Fixtures.h"

#include "engine/report/ReportPage.h"
#include "engine/model/RunSeries.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>

using namespace larimo;
using namespace larimo::test;

namespace
{

constexpr double kRate = 48000.0;
constexpr float kNoiseRms = 0.001f;       // -60 dBFS, the same in both channels
constexpr float kToneAmplitude = 0.1f;    // a 1 kHz tone at -20 dBFS in both channels
constexpr double kToneFrom = 14.0, kToneSeconds = 8.0;

// 1.5 s of noise, the speech fixture, 2 s of noise, the tone, 1 s of noise; 48 kHz stereo.
juce::File makeRecording(const TempDir& dir)
{
    const auto speech = readAudio(makeSpeech(dir, "speech.wav", "-r 48000 -c 1 -b 24"));
    std::vector<float> mono((size_t) (kRate * 1.5), 0.0f);
    mono.insert(mono.end(), speech.channels[0].begin(), speech.channels[0].end());
    mono.resize((size_t) (kRate * kToneFrom), 0.0f);
    for (int i = 0; i < (int) (kRate * kToneSeconds); ++i)
        mono.push_back(kToneAmplitude * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 1000.0 * i / kRate));
    mono.resize(mono.size() + (size_t) kRate, 0.0f);

    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, kNoiseRms);
    for (auto& x : mono)
        x += noise(random);

    auto file = dir.file("talk.wav");
    writeWav(file, kRate, { mono, mono }, 32);
    return file;
}

float largestIn(const std::vector<float>& x, juce::int64 from, juce::int64 to)
{
    float peak = 0.0f;
    for (auto i = from; i < to; ++i)
        peak = std::max(peak, std::abs(x[(size_t) i]));
    return peak;
}

float parsed(const juce::String& text)
{
    float value = NAN;
    const auto s = text.toStdString();
    std::from_chars(s.data(), s.data() + s.size(), value);
    return value;
}

// Every element of the page with a `data-key`, by key.
std::map<juce::String, juce::String> figuresOf(const juce::XmlElement& page)
{
    std::map<juce::String, juce::String> figures;
    std::function<void(const juce::XmlElement&)> walk = [&](const juce::XmlElement& e) {
        if (e.hasAttribute("data-key") && e.hasAttribute("data-value"))
            figures[e.getStringAttribute("data-key")] = e.getStringAttribute("data-value");
        for (auto* child : e.getChildIterator())
            walk(*child);
    };
    walk(page);
    return figures;
}

int countElements(const juce::XmlElement& e, const juce::String& tag, const juce::String& cssClass = {})
{
    int n = e.hasTagName(tag) && (cssClass.isEmpty() || e.getStringAttribute("class") == cssClass) ? 1 : 0;
    for (auto* child : e.getChildIterator())
        n += countElements(*child, tag, cssClass);
    return n;
}

const juce::XmlElement* findPath(const juce::XmlElement& e, const juce::String& cssClass)
{
    if (e.hasTagName("path") && e.getStringAttribute("class") == cssClass)
        return &e;
    for (auto* child : e.getChildIterator())
        if (auto* found = findPath(*child, cssClass))
            return found;
    return nullptr;
}

} // namespace

// Over a recording of known parts: gathering the series changes no sample
// of the result (the default render, with a loudness target, which may take
// a corrected second pass, and levelling only); the waveforms are the files'
// own peaks bin for bin; the short-term loudness of a steady -20 dBFS stereo
// tone reads -20 LUFS; the learned noise profile sits where white noise of
// the known level must; and the gate is closed in the noise before speech.
TEST(RunSeries, ReadTheSignalsAndLeaveTheRenderAsItIs)
{
    TempDir dir;
    const auto in = makeRecording(dir);
    const auto source = readAudio(in);

    struct Case
    {
        const char* name;
        std::optional<float> loudness;
        RenderMode renderMode;
    };
    const Case cases[] = { { "default", {}, RenderMode::full }, { "loudness target", -14.0f, RenderMode::full }, { "levelling only", {}, RenderMode::levellingOnly } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EnhanceSettings settings;
        settings.loudnessLufs = c.loudness;
        settings.renderMode = c.renderMode;
        const auto plainOut = dir.file("plain.wav"), tracedOut = dir.file("traced.wav");
        const auto plain = enhanceFile(in, plainOut, settings);
        settings.gatherSeries = true;
        const auto traced = enhanceFile(in, tracedOut, settings);
        ASSERT_TRUE(plain.ok && traced.ok) << traced.message;
        EXPECT_EQ(plain.series, nullptr);
        ASSERT_NE(traced.series, nullptr);

        juce::MemoryBlock a, b;
        ASSERT_TRUE(plainOut.loadFileAsData(a) && tracedOut.loadFileAsData(b));
        EXPECT_TRUE(a == b) << "the result is the same with the series gathered";
        EXPECT_EQ(plain.loudnessLufs, traced.loudnessLufs);

        const auto& s = *traced.series;
        ASSERT_EQ(s.bins, RunSeries::kMaxBins);
        const auto result = readAudio(tracedOut);

        // Waveforms: the highest sample of each bin, over both channels (the
        // result's before its 24-bit rounding: within half a step).
        for (int bin = 0; bin < s.bins; ++bin)
        {
            const auto from = s.binStart(bin), to = s.binStart(bin + 1);
            ASSERT_LT(from, to);
            const auto sourcePeak = std::max(largestIn(source.channels[0], from, to), largestIn(source.channels[1], from, to));
            const auto resultPeak = std::max(largestIn(result.channels[0], from, to), largestIn(result.channels[1], from, to));
            ASSERT_EQ(s.sourcePeak[(size_t) bin], sourcePeak) << "bin " << bin;
            ASSERT_NEAR(s.resultPeak[(size_t) bin], resultPeak, 1.0f / (1 << 23)) << "bin " << bin;
        }

        // Short-term loudness of the tone, once its 3 s window lies inside it.
        int readings = 0;
        for (int bin = 0; bin < s.bins; ++bin)
        {
            const double end = (double) s.binStart(bin + 1) / kRate;
            if (end >= kToneFrom + 3.2 && end <= kToneFrom + kToneSeconds - 0.1 && std::isfinite(s.sourceShortTermLufs[(size_t) bin]))
            {
                EXPECT_NEAR(s.sourceShortTermLufs[(size_t) bin], -20.0, 0.1) << "at " << end << " s";
                ++readings;
            }
        }
        EXPECT_GE(readings, 4) << "about a reading a second";

        // Inside the speech the levelling gain is what brought the speech to its level.
        EXPECT_NEAR(s.levelGainDb[(size_t) s.binOf((juce::int64) (4.0 * kRate))], traced.levelledSpeechDb - traced.speechLevelDb, 4.0);

        if (c.renderMode == RenderMode::levellingOnly)
        {
            EXPECT_TRUE(s.noiseSpectrumDb.empty());
            continue;
        }

        // White noise of RMS r through the noise learning's sqrt-Hann window
        // of n: E|X|^2 = r^2 sum w^2 = r^2 n / 2, against a full-scale sine's
        // (sum w / 2)^2 with sum w = cot(pi / 2n).
        ASSERT_FALSE(s.noiseSpectrumDb.empty());
        const int n = (int) std::lround(kRate / s.spectrumBinHz);
        const double windowSum = 1.0 / std::tan(juce::MathConstants<double>::pi / (2.0 * n));
        const double expectedDb = 10.0 * std::log10(kNoiseRms * kNoiseRms * n / 2.0 / (0.25 * windowSum * windowSum));
        double noiseDb = 0.0, speechOverNoiseDb = 0.0;
        int noiseBins = 0, speechBins = 0;
        for (size_t k = 0; k < s.noiseSpectrumDb.size(); ++k)
        {
            const double hz = (double) k * s.spectrumBinHz;
            if (hz >= 1000.0 && hz <= 10000.0)
                noiseDb += s.noiseSpectrumDb[k], ++noiseBins;
            if (hz >= 300.0 && hz <= 3000.0)
                speechOverNoiseDb += s.speechSpectrumDb[k] - s.noiseSpectrumDb[k], ++speechBins;
        }
        EXPECT_NEAR(noiseDb / noiseBins, expectedDb, 1.0);
        EXPECT_GT(speechOverNoiseDb / speechBins, 20.0) << "speech stands well above the noise";

        // The noise before the speech is gated, the speech is not.
        EXPECT_LE(s.gateDb[(size_t) s.binOf((juce::int64) (0.5 * kRate))], -10.0f);
        EXPECT_EQ(s.gated[(size_t) s.binOf((juce::int64) (0.5 * kRate))], 1.0f);
        EXPECT_GE(s.gateDb[(size_t) s.binOf((juce::int64) (4.0 * kRate))], -1.0f);
        EXPECT_GE(s.speech[(size_t) s.binOf((juce::int64) (4.0 * kRate))], 0.5f);
        EXPECT_EQ(s.speech[(size_t) s.binOf((juce::int64) (0.5 * kRate))], 0.0f);
    }
}

// The page of a run: parsed as XML; each figure's exact value is the
// result's; every curve is drawn, the waveforms with a point per bin.
TEST(ReportPage, IsWellFormedAndHoldsTheRunsFigures)
{
    TempDir dir;
    const auto in = makeRecording(dir);
    EnhanceSettings settings;
    settings.gatherSeries = true;
    settings.deEss = true;
    const auto r = enhanceFile(in, dir.file("out.wav"), settings);
    ASSERT_TRUE(r.ok) << r.message;

    const auto page = ReportPage::make("talk.wav", settings, r);
    auto xml = juce::XmlDocument::parse(page);
    ASSERT_NE(xml, nullptr) << juce::XmlDocument(page).getLastParseError();
    EXPECT_TRUE(xml->hasTagName("html"));

    const std::pair<const char*, float> expected[] = {
        { "loudnessLufs", r.loudnessLufs },         { "sourceLoudnessLufs", r.sourceLoudnessLufs },
        { "loudnessRangeLu", r.loudnessRangeLu },   { "truePeakDb", r.truePeakDb },
        { "speechLevelDb", r.speechLevelDb },       { "levelledSpeechDb", r.levelledSpeechDb },
        { "noiseFloorDb", r.noiseFloorDb },         { "residualNoiseDb", r.residualNoiseDb },
        { "speechPercent", r.speechPercent },       { "gateOpenPercent", r.gateOpenPercent },
        { "outputGainDb", r.outputGainDb },         { "clippedPercent", r.clippedPercent },
        { "deEssMedianDb", r.deEssMedianDb },       { "deEssMaxDb", r.deEssMaxDb },
    };
    const auto figures = figuresOf(*xml);
    for (const auto& [key, value] : expected)
    {
        ASSERT_EQ(figures.count(key), 1u) << key;
        EXPECT_EQ(parsed(figures.at(key)), value) << key;
    }

    EXPECT_EQ(countElements(*xml, "svg"), 7);
    for (const char* curve : { "wave source", "wave result", "gain", "gate", "loud source", "loud result", "speech-spectrum", "noise-spectrum" })
        EXPECT_NE(findPath(*xml, curve), nullptr) << curve;

    const auto wave = findPath(*xml, "wave result")->getStringAttribute("d");
    EXPECT_EQ(wave.length() - wave.removeCharacters("ML").length(), 2 * RunSeries::kMaxBins) << "a point per bin, above and below";
    EXPECT_EQ(countElements(*xml, "p", "warning"), 0);

    // Levelling only: no clipper, limiter or noise reduction to show or to give figures for.
    settings.renderMode = RenderMode::levellingOnly;
    settings.deEss = false;
    const auto levelled = enhanceFile(in, dir.file("levelled.wav"), settings);
    ASSERT_TRUE(levelled.ok) << levelled.message;
    xml = juce::XmlDocument::parse(ReportPage::make("talk.wav", settings, levelled));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(countElements(*xml, "svg"), 4);
    const auto levelledFigures = figuresOf(*xml);
    EXPECT_EQ(levelledFigures.count("residualNoiseDb") + levelledFigures.count("clippedPercent"), 0u);
    EXPECT_EQ(parsed(levelledFigures.at("loudnessLufs")), levelled.loudnessLufs);
}

// The page opens with the delivered file and a verdict on it against the
// preset or the target and ceiling asked; the loudness that counts is the
// delivered one, and the de-esser's figures have a row of their own.
TEST(ReportPage, SaysWhetherTheDeliveredFileIsReady)
{
    struct Case
    {
        std::optional<float> target;
        float ceiling;
        DeliveryFormat format;
        float loudness, peak, shortfall;
        const char* verdict;
    };
    const Case cases[] = {
        { -16.0f, -1.0f, DeliveryFormat::mp3, -16.04f, -1.1f, 0.0f, "Ready for podcast: -16.0 LUFS, -1.1 dBTP" },
        { -16.0f, -1.0f, DeliveryFormat::mp3, -17.3f, -1.0f, 1.3f, "Not ready for podcast: -17.3 LUFS is 1.3 LU under the -16.0 LUFS asked" },
        { -23.0f, -1.0f, DeliveryFormat::wav, -23.2f, -0.8f, 0.0f, "Not ready for broadcast: -0.8 dBTP is over the -1.0 dBTP ceiling" },
        { -19.0f, -1.0f, DeliveryFormat::opus, -19.1f, -1.2f, 0.0f, "Ready: -19.1 LUFS as asked, -1.2 dBTP within the -1.0 dBTP ceiling" },
        { std::nullopt, -3.0f, DeliveryFormat::wav, -17.6f, -3.03f, 0.0f, "Ready: -3.0 dBTP within the -3.0 dBTP ceiling, -17.6 LUFS" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.verdict);
        EnhanceSettings settings;
        settings.loudnessLufs = c.target;
        settings.ceilingDb = c.ceiling;
        EnhanceResult r;
        r.ok = r.deEss = true;
        r.deEssThresholdDb = 2.0f;
        r.deEssMedianDb = 4.0f;
        r.deEssMaxDb = 11.9f;
        r.sampleRate = kRate;
        r.numChannels = 1;
        r.format = c.format;
        r.outputPath = juce::String("/shows/episode.") + formatInfo(c.format).name;
        r.ceilingDb = c.ceiling;
        r.loudnessTargetLufs = c.target.value_or(NAN);
        r.loudnessShortfallLu = c.shortfall;
        // The render's own figures, which an encoded file's replace.
        r.loudnessLufs = c.format == DeliveryFormat::wav ? c.loudness : -15.6f;
        r.truePeakDb = c.format == DeliveryFormat::wav ? c.peak : -1.6f;
        if (c.format != DeliveryFormat::wav)
        {
            r.deliveredLoudnessLufs = c.loudness;
            r.deliveredTruePeakDb = c.peak;
        }

        auto xml = juce::XmlDocument::parse(ReportPage::make("raw.wav", settings, r));
        ASSERT_NE(xml, nullptr);
        const auto* body = xml->getChildByName("body");
        EXPECT_EQ(body->getChildByName("h1")->getAllSubText(), r.outputPath.fromLastOccurrenceOf("/", false, false));
        EXPECT_TRUE(body->getChildByName("p")->getAllSubText().contains(" from raw.wav "));
        const auto* verdict = body->getChildElement(2);
        EXPECT_TRUE(verdict->getStringAttribute("class").startsWith("verdict"));
        EXPECT_EQ(verdict->getAllSubText(), juce::String(c.verdict).replace("-", juce::String::fromUTF8("\xe2\x88\x92")));

        const auto figures = figuresOf(*xml);
        const bool encoded = c.format != DeliveryFormat::wav;
        EXPECT_EQ(figures.count("loudnessLufs") + figures.count("deliveredLoudnessLufs"), 1u) << "one loudness that counts";
        EXPECT_EQ(parsed(figures.at(encoded ? "deliveredLoudnessLufs" : "loudnessLufs")), c.loudness);
        EXPECT_EQ(figures.count(encoded ? "truePeakDb" : "deliveredTruePeakDb"), 0u);

        std::function<const juce::XmlElement*(const juce::XmlElement&)> deEsserRow = [&](const juce::XmlElement& e) -> const juce::XmlElement* {
            if (e.hasTagName("tr") && e.getChildByName("th") != nullptr && e.getChildByName("th")->getAllSubText() == "De-esser")
                return &e;
            for (auto* child : e.getChildIterator())
                if (auto* found = deEsserRow(*child))
                    return found;
            return nullptr;
        };
        const auto* row = deEsserRow(*xml);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->getNumChildElements(), 2) << "its name and one cell, not a source and a result";
        EXPECT_EQ(row->getChildElement(1)->getAllSubText(),
                  juce::String::fromUTF8("sibilants turned down 4.0\xe2\x80\x89" "dB (median), at most 11.9\xe2\x80\x89" "dB"));
    }
}

// What a page says without series, for warnings, and with a name that is
// not plain text; and the page of a three-hour run stays small.
TEST(ReportPage, WarningsNamesAndLongRuns)
{
    EnhanceResult r;
    r.ok = true;
    r.sampleRate = kRate;
    r.lengthInSamples = (juce::int64) (3 * 3600 * kRate);
    r.numChannels = 32;
    r.sourceNumChannels = 40;
    r.ceilingDb = -1.0f;
    r.loudnessTargetLufs = -14.0f;
    r.loudnessLufs = -15.3f;
    r.loudnessShortfallLu = 1.3f;

    const auto name = juce::String::fromUTF8("<b>\"Ep. 1\" & 'more'\x01 \xc3\xa9t\xc3\xa9");
    auto xml = juce::XmlDocument::parse(ReportPage::make(name, {}, r));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getChildByName("body")->getChildByName("h1")->getAllSubText(),
              juce::String::fromUTF8("<b>\"Ep. 1\" & 'more'\xef\xbf\xbd \xc3\xa9t\xc3\xa9"));
    EXPECT_EQ(countElements(*xml, "svg"), 0) << "no series, no charts";

    juce::StringArray warnings;
    for (auto* p : xml->getChildByName("body")->getChildIterator())
        if (p->getStringAttribute("class") == "warning")
            warnings.add(p->getAllSubText());
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_EQ(warnings[0], juce::String::fromUTF8("The loudness target of \xe2\x88\x92" "14.0 LUFS was missed by 1.3 LU: \xe2\x88\x92"
                                                  "15.3 LUFS is as loud as this speech goes under the \xe2\x88\x92" "1.0 dBTP ceiling without crushing it."));
    EXPECT_EQ(warnings[1], "Only the first 32 of 40 channels were enhanced; the others are not in the result.");

    // Three hours of made-up curves: as many points as an hour's, and hours on the time axis.
    auto series = std::make_shared<RunSeries>();
    series->prepare(kRate, r.lengthInSamples, (int) (3 * 3600 * 100));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> any(0.0f, 1.0f);
    for (int b = 0; b < series->bins; ++b)
    {
        series->sourcePeak[(size_t) b] = any(random);
        series->resultPeak[(size_t) b] = any(random);
        series->sourceShortTermLufs[(size_t) b] = -40.0f + 20.0f * any(random);
        series->resultShortTermLufs[(size_t) b] = -20.0f + 5.0f * any(random);
        series->speech[(size_t) b] = any(random);
        series->levelGainDb[(size_t) b] = -10.0f + 20.0f * any(random);
        series->gateDb[(size_t) b] = -20.0f * any(random);
        series->gated[(size_t) b] = any(random);
        series->clipDb[(size_t) b] = 1.5f * any(random);
        series->limitDb[(size_t) b] = 3.0f * any(random);
    }
    series->spectrumBinHz = kRate / 2048;
    for (int k = 0; k <= 1024; ++k)
    {
        series->noiseSpectrumDb.push_back(-90.0f + 5.0f * any(random));
        series->speechSpectrumDb.push_back(-40.0f - 0.03f * (float) k);
    }
    r.series = series;

    const auto page = ReportPage::make("long.wav", {}, r);
    EXPECT_LT(page.getNumBytesAsUTF8(), 1024u * 1024u);
    xml = juce::XmlDocument::parse(page);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(countElements(*xml, "svg"), 7);
    EXPECT_TRUE(page.contains(">3:00:00<")) << "the time axis reaches three hours";
    EXPECT_TRUE(page.contains(">1:00:00<"));
}
