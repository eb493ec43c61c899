/*
 * Turns the result of a finished enhancement into strings, either lines of plain text or one line
 * of JSON; printing is left to the caller. The JSON path collects fields in a small object
 * builder: one shared function lists the fields of a result, and the single-file and multitrack
 * reports close that object or add to it first. The text path works the same way, with the
 * multitrack report starting from the single-file one and appending its tracks. No state is kept
 * between calls, so each string depends only on the arguments.
 */
#include "cli/Report.h"

#include "cli/Names.h"
#include "engine/report/Warnings.h"

#include <charconv>
#include <cmath>

namespace larimo::cli
{
namespace
{

// Shortest text that reads back as the same value; JSON has no NaN or infinity.
template <typename Number>
juce::String number(Number value)
{
    // std::to_chars would write "nan" or "inf" here, and a JSON parser would then reject the whole
    // line. Measurements that could not be made therefore reach the reader as null.
    if (! std::isfinite(value))
        return "null";

    // The shortest form of a double takes at most 24 characters, such as -2.2250738585072014e-308,
    // so 64 cannot run out and the error code of to_chars is not looked at.
    char text[64];
    auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    // to_chars writes no terminating zero, so the length has to be passed along.
    return juce::String(text, (size_t) (end - text));
}

juce::String quoted(const juce::String& s)
{
    // escapeString only escapes the contents; the quotation marks are added here, so an empty
    // string becomes "".
    return "\"" + juce::JSON::escapeString(s) + "\"";
}

juce::String boolean(bool b)
{
    return b ? "true" : "false";
}

// A JSON array of already formatted values.
struct JsonArray
{
    // Each item must already be valid JSON, with strings quoted, because the items are later
    // joined with commas and not escaped again.
    juce::StringArray items;
};

// Builds a JSON object as text, with the fields in the order of the calls. After add("a",
// 1).add("b", true) the text is {"a":1,"b":true and only toString() supplies the closing brace.
// Names are not checked for duplicates.
class JsonObject
{
public:
    // The type of the value picks the format() overload. Wrap a plain C string in juce::String
    // before passing it: a const char* converts to bool in preference to juce::String, and would
    // be written as true.
    template <typename Value>
    JsonObject& add(const char* name, const Value& value)
    {
        // Empty text means that no field has been written yet, so the first field opens the brace
        // and later ones are preceded by a comma.
        text << (text.isEmpty() ? "{" : ",") << quoted(name) << ":" << format(value);
        return *this;
    }

    // A file name, whatever bytes it holds.
    JsonObject& addName(const char* name, const juce::String& value)
    {
        // No quotes are added around the value, since jsonName has to return a complete JSON
        // value.
        text << (text.isEmpty() ? "{" : ",") << quoted(name) << ":" << jsonName(value);
        return *this;
    }

    // The brace goes onto a copy, so fields can still be added afterwards. At least one field must
    // have been added, because the opening brace comes with the first.
    juce::String toString() const { return text + "}"; }

private:
    static juce::String format(const juce::String& s) { return quoted(s); }
    static juce::String format(bool b) { return boolean(b); }
    static juce::String format(int v) { return juce::String(v); }
    static juce::String format(juce::int64 v) { return juce::String(v); }
    // Floats are kept apart from doubles so that the shortest text is found at float precision:
    // 0.1f gives 0.1, where widening it first would give 0.10000000149011612.
    static juce::String format(float v) { return number(v); }
    static juce::String format(double v) { return number(v); }
    static juce::String format(const JsonObject& o) { return o.toString(); }
    static juce::String format(const JsonArray& a) { return "[" + a.items.joinIntoString(",") + "]"; }
    // Taking the array by reference keeps its length in the type. Without this overload the array
    // would decay to a pointer and be written as a bool.
    static juce::String format(const float (&values)[4])
    {
        return "[" + number(values[0]) + "," + number(values[1]) + "," + number(values[2]) + "," + number(values[3]) + "]";
    }

    juce::String text;
};

juce::String db(float value)
{
    return juce::String(value, 1) + " dB";
}

} // namespace

// Returns an empty string for a failed result as well as for a target that was met, so the caller
// can test for emptiness.
juce::String loudnessWarning(const juce::String& argument, const EnhanceResult& r)
{
    const auto sentence = r.ok ? loudnessShortfallSentence(r, [](double v, int d) { return juce::String(v, d); })
                               : juce::String();

    // messageLine would turn an empty sentence into "file: " and a newline, which no longer looks
    // empty to the caller.
    if (sentence.isEmpty())
        return {};

    // As a message line: "file: the loudness target ... without crushing it".
    return messageLine(argument, sentence);
}

juce::String messageLine(const juce::String& argument, const juce::String& sentence)
{
    // "The target was missed." for a.wav becomes "a.wav: the target was missed". Only the first
    // letter is lowered, so units such as LUFS later in the sentence keep their capitals.
    return argument + ": " + sentence.substring(0, 1).toLowerCase() + sentence.substring(1).trimCharactersAtEnd(".") + "\n";
}

juce::String tagNoteLines(const juce::String& argument, const EnhanceResult& r)
{
    // Stays empty when the file failed or has no notes; otherwise each note ends in its own
    // newline.
    juce::String lines;

    if (r.ok)
        for (const auto& note : r.tagNotes)
            lines << messageLine(argument, note);

    return lines;
}

double speedFactor(const EnhanceResult& result)
{
    // Guards both divisions; a result without a sample rate or a processing time reports 0.
    if (result.sampleRate <= 0.0 || result.totalSeconds <= 0.0)
        return 0.0;

    // 2,880,000 samples at 48,000 Hz are 60 s; processed in 4 s, that gives 15. Pauses that were
    // cut still count as audio here.
    return ((double) result.lengthInSamples / result.sampleRate) / result.totalSeconds;
}

// Does not look at r.ok, so call it only for a file that succeeded. Lines whose sentence is empty,
// or whose stage did not run, are left out.
juce::String textReport(const juce::String& argument, const EnhanceSettings& settings, const EnhanceResult& r,
                        const juce::File& reportPage)
{
    // The delivered file is shorter by the pauses' cuts.
    const auto seconds = r.sampleRate > 0.0 ? (double) r.lengthInSamples / r.sampleRate - r.pauseSecondsCut : 0.0;
    // Covers every format but WAV, and selects the values measured on the delivered file over
    // those of the render.
    const bool encoded = r.format != DeliveryFormat::wav;
    const bool fullChain = settings.renderMode != RenderMode::levellingOnly;
    // Hides the number() template inside this function: text for people has a fixed count of
    // decimals, not the shortest exact form.
    const auto number = [](double v, int decimals) { return juce::String(v, decimals); };

    juce::String s;
    s << argument << " -> " << r.outputPath << "\n";

    if (const auto verdict = verdictSentence(settings, r, number); verdict.isNotEmpty())
        s << "  " << verdict << "\n";

    // What was delivered.
    s << "  " << formatInfo(r.format).label;
    // A bit rate of 0 means the format has none, and the sample depth is named in its place.
    if (r.bitrateKbps > 0)
        s << " " << r.bitrateKbps << " kbit/s";
    else
        s << " 24-bit";
    s << (r.rf64 ? " (RF64)" : "") << ", " << r.numChannels << " ch, "
      << juce::String(encoded ? r.deliveredSampleRate : r.sampleRate, 0) << " Hz, " << juce::String(seconds, 1)
      << " s of audio, enhanced in " << juce::String(r.totalSeconds, 2) << " s (" << juce::String(speedFactor(r), 1)
      << "x real time)";
    if (r.encodings > 1)
        s << ", encoded " << r.encodings << " times to meet the target (gain corrected by " << db(r.deliveryGainDb) << ")";
    s << "\n";

    // How loud it is now: as it decodes, for an encoded file.
    const auto loudness = deliveredLoudness(r);
    // From -23 to -16 LUFS this is 7, printed as "louder by 7.0 LU". The word carries the
    // direction, so the number is printed without its sign.
    const auto louder = loudness - r.sourceLoudnessLufs;
    s << "  " << (louder >= 0.0f ? "louder by " : "quieter by ") << juce::String(std::abs(louder), 1) << " LU: from "
      << juce::String(r.sourceLoudnessLufs, 1) << " to " << juce::String(loudness, 1) << " LUFS";
    // A target that is not finite drops the clause; the JSON report writes null for the same
    // field.
    if (std::isfinite(r.loudnessTargetLufs))
        s << " (target " << juce::String(r.loudnessTargetLufs, 1) << " LUFS)";
    s << ", loudness range " << juce::String(r.loudnessRangeLu, 1) << " LU";
    if (std::isfinite(deliveredTruePeak(r)))
        s << ", true peak " << juce::String(deliveredTruePeak(r), 2) << " dBTP";
    s << (encoded ? " as it decodes" : "") << "\n";

    s << "  speech evened out by the " << levellerName(r.leveller) << " leveller";
    if (r.leveller == Leveller::voices)
        s << " (" << r.voiceCount << (r.voiceCount == 1 ? " voice)" : " voices)");
    s << ": its level from " << db(r.speechLevelDb) << " to " << db(r.levelledSpeechDb) << "; speech is "
      << juce::String(r.speechPercent, 1) << "% of the file\n";

    if (fullChain)
    {
        // The depths are printed as absolute values because "turned down by" already gives the
        // direction.
        s << "  noise turned down" << (r.nr == NoiseReduction::adaptive ? " adaptively" : "") << " by up to "
          << db(std::abs(r.nrDepthDb)) << " in the pauses and " << db(std::abs(r.nrSpeechDepthDb)) << " under speech: in the pauses " << db(r.noiseFloorDb) << " before, " << db(r.residualNoiseDb) << " after (with "
          << db(r.outputGainDb) << " of output gain)\n";
        s << "  the soft clipper rounded off " << juce::String(r.clippedPercent, 2) << "% of the samples ("
          << (r.clippedPercent < 5.0f ? "normal: speech sounds crushed from about 5%" : "more than speech takes without sounding crushed")
          << ")";
        const auto peak = deliveredTruePeak(r);
        // Both sides are rounded to tenths, the precision the ceiling is printed with. With a
        // ceiling of -1.0, a peak of -0.96 rounds to -1.0 and counts as held, while -0.94 rounds
        // to -0.9 and the clause is left out. The text "TP" completes the unit from db() to
        // "dBTP".
        if (std::isfinite(peak) && std::round(peak * 10.0f) <= std::round(r.ceilingDb * 10.0f))
            s << ", and the limiter held the true peak under the " << db(r.ceilingDb) << "TP ceiling";
        s << "\n";
    }

    if (const auto hum = humSentence(r, number); hum.isNotEmpty())
        s << "  hum: " << hum << "\n";

    // A NaN threshold means the de-esser was asked for but could not be set. This has to be tested
    // first, or the branch below would print reductions that never took place.
    if (r.deEss && std::isnan(r.deEssThresholdDb))
        s << "  de-esser: too few vowels and sibilants to set it, left off\n";
    else if (r.deEss)
        s << "  de-esser: sibilants turned down " << db(r.deEssMedianDb) << " (median), at most " << db(r.deEssMaxDb) << "\n";

    if (const auto clicks = clicksSentence(r); clicks.isNotEmpty())
        s << "  clicks: " << clicks << "\n";
    if (const auto breaths = breathsSentence(r, number); breaths.isNotEmpty())
        s << "  breaths: " << breaths << "\n";
    if (const auto pauses = pausesSentence(r, number); pauses.isNotEmpty())
        s << "  pauses: " << pauses << "\n";

    // A default-constructed File stands for "no page".
    if (reportPage != juce::File())
        s << "  report -> " << reportPage.getFullPathName() << "\n";

    return s;
}

// Carries only these five fields, so a reader must check "skipped" before expecting measurements.
// resultObject does not write that key.
juce::String jsonSkipped(const juce::String& argument, const juce::File& output)
{
    JsonObject o;
    o.addName("input", argument)
        .add("ok", true)
        .add("skipped", true)
        .add("message", juce::String())
        .addName("outputPath", output.getFullPathName());
    return o.toString();
}

namespace
{

// Returns the object still open, so that jsonMultitrack can append its own fields. A failed result
// gets the same fields, with "ok" false. File names and paths go through addName, other text
// through add.
JsonObject resultObject(const juce::String& argument, const EnhanceResult& r, const juce::File& reportPage)
{
    JsonObject stereoInfo;
    stereoInfo.add("flipped", r.stereoInfo.flipped)
        .add("correlation", r.stereoInfo.correlation)
        .add("balanceDb", r.stereoInfo.balanceDb)
        .add("monoBlend", r.stereoInfo.monoBlend)
        .add("widthScale", r.stereoInfo.widthScale)
        .add("sideDb", r.stereoInfo.sideDb);

    JsonObject o;
    o.addName("input", argument)
        .add("ok", r.ok)
        .add("message", r.message)
        .addName("outputPath", r.outputPath)
        .add("sampleRate", r.sampleRate)
        .add("numChannels", r.numChannels)
        .add("sourceNumChannels", r.sourceNumChannels)
        .add("lengthInSamples", r.lengthInSamples)
        .add("noiseFloorDb", r.noiseFloorDb)
        .add("speechLevelDb", r.speechLevelDb)
        .add("levelledSpeechDb", r.levelledSpeechDb)
        .add("speechPercent", r.speechPercent)
        .add("leveller", juce::String(levellerName(r.leveller)))
        .add("voiceCount", r.voiceCount)
        .add("deEss", r.deEss)
        .add("deEssThresholdDb", r.deEssThresholdDb)
        .add("deEssMedianDb", r.deEssMedianDb)
        .add("deEssMaxDb", r.deEssMaxDb)
        .add("nr", juce::String(noiseReductionName(r.nr)))
        .add("dehum", r.dehum)
        .add("humHz", r.humHz)
        .add("humHarmonics", r.humHarmonics)
        .add("humHighestHarmonic", r.humHighestHarmonic)
        .add("humLevelDb", r.humLevelDb)
        .add("declick", r.declick)
        .add("clicksRepaired", r.clicksRepaired)
        .add("breathReductionDb", r.breathReductionDb)
        .add("breathsReduced", r.breathsReduced)
        .add("maxPauseSeconds", r.maxPauseSeconds)
        .add("pausesShortened", r.pausesShortened)
        .add("pauseSecondsCut", r.pauseSecondsCut)
        .add("nrDepthDb", r.nrDepthDb)
        .add("nrSpeechDepthDb", r.nrSpeechDepthDb)
        .add("gateOpenPercent", r.gateOpenPercent)
        .add("expanderThresholdDb", r.expanderThresholdDb)
        .add("expanderThreshold2Db", r.expanderThreshold2Db)
        .add("expanderDepthDb", r.expanderDepthDb)
        .add("quietestBurstDb", r.quietestBurstDb)
        .add("residualNoiseDb", r.residualNoiseDb)
        .add("compressorThresholdDb", r.compressorThresholdDb)
        .add("outputGainDb", r.outputGainDb)
        .add("stereoPeakExcessDb", r.stereoPeakExcessDb)
        .add("stereoAnalysed", r.stereoAnalysed)
        .add("stereoInfo", stereoInfo)
        .add("stereoMatrix", r.stereoMatrix)
        .add("clipThresholdDb", r.clipThresholdDb)
        .add("clipperPeak", r.clipperPeak)
        .add("clipDistortionDb", r.clipDistortionDb)
        .add("clippedPercent", r.clippedPercent)
        .add("ceilingDb", r.ceilingDb)
        .add("limiterThresholdDb", r.limiterThresholdDb)
        .add("stereoSeconds", r.stereoSeconds)
        .add("noiseFrames", r.noiseFrames)
        .add("speechBurstCount", r.speechBurstCount)
        .add("latencySamples", r.latencySamples)
        .add("analysisSeconds", r.analysisSeconds)
        .add("noiseSeconds", r.noiseSeconds)
        .add("measureSeconds", r.measureSeconds)
        .add("renderSeconds", r.renderSeconds)
        .add("totalSeconds", r.totalSeconds)
        .add("rf64", r.rf64)
        .add("loudnessLufs", r.loudnessLufs)
        .add("loudnessRangeLu", r.loudnessRangeLu)
        .add("truePeakDb", r.truePeakDb)
        .add("sourceLoudnessLufs", r.sourceLoudnessLufs)
        .add("loudnessTargetLufs", r.loudnessTargetLufs)
        .add("loudnessShortfallLu", r.loudnessShortfallLu)
        .add("format", juce::String(formatInfo(r.format).name))
        .add("bitrateKbps", r.bitrateKbps);

    JsonArray notes;
    // JsonArray does not escape its items, so each note is quoted before it goes in.
    for (const auto& note : r.tagNotes)
        notes.items.add(quoted(note));
    o.add("tagNotes", notes);

    // What the delivered file decodes to, when it is not the render itself.
    if (r.format != DeliveryFormat::wav)
        o.add("deliveredSampleRate", r.deliveredSampleRate)
            .add("deliveredLoudnessLufs", r.deliveredLoudnessLufs)
            .add("deliveredTruePeakDb", r.deliveredTruePeakDb)
            .add("deliveryGainDb", r.deliveryGainDb)
            .add("encodings", r.encodings)
            .add("encodeSeconds", r.encodeSeconds);

    // The key is absent, not null, when there is no page.
    if (reportPage != juce::File())
        o.addName("reportPath", reportPage.getFullPathName());

    return o;
}

juce::String signedDb(float value)
{
    // 3 gives "+3.0 dB" and -2.5 gives "-2.5 dB", whose minus sign comes from the number itself;
    // exactly 0 gets no sign.
    return (value > 0.0f ? "+" : "") + juce::String(value, 1) + " dB";
}

} // namespace

juce::String jsonReport(const juce::String& argument, const EnhanceResult& r, const juce::File& reportPage)
{
    return resultObject(argument, r, reportPage).toString();
}

juce::String textMultitrack(const Job& job, const EnhanceSettings& settings, const MultitrackResult& r)
{
    // The empty File leaves out the report line; the mix is otherwise described like a single
    // file.
    auto s = textReport(job.argument, settings, r.mix, {});

    for (size_t i = 0; i < r.tracks.size(); ++i)
    {
        const auto& t = r.tracks[i];
        // job.trackArguments and r.tracks are matched by index and must be in the same order, or a
        // track would be shown under another's name. Numbering starts at 1 for the reader.
        s << "  track " << (int) i + 1 << " " << job.trackArguments[(int) i] << ": ";

        // A track left out of the mix shows its message in place of the measurements; its sample
        // rate and stem may still follow.
        if (! t.used)
            s << "left silent: " << t.message;
        else
        {
            s << "speech " << db(t.speechLevelDb) << ", noise floor " << db(t.noiseFloorDb) << ", noise reduction "
              << db(t.nrDepthDb) << ", own voice " << juce::String(t.ownPercent, 1) << "%, bleed "
              << juce::String(t.bleedPercent, 1) << "%";

            if (std::isfinite(t.bleedReductionDb))
                s << " (turned down " << db(t.bleedReductionDb) << ")";

            s << ", gain " << signedDb(t.gainDb);
        }

        // The rate is named only where it differs from that of the mix.
        if (t.sampleRate != r.mix.sampleRate)
            s << ", from " << juce::String(t.sampleRate, 0) << " Hz";

        s << "\n";

        if (t.stemPath.isNotEmpty())
            s << "    stem -> " << t.stemPath << "\n";
    }

    return s;
}

juce::String jsonMultitrack(const Job& job, const MultitrackResult& r)
{
    JsonArray tracks;

    for (size_t i = 0; i < r.tracks.size(); ++i)
    {
        const auto& t = r.tracks[i];
        JsonObject o;
        // Matched by index as in the text report. Unused tracks are listed too, with "used" false,
        // so positions in the array agree with the job's tracks.
        o.addName("input", job.trackArguments[(int) i])
            .add("used", t.used)
            .add("message", t.message)
            .add("sampleRate", t.sampleRate)
            .add("numChannels", t.numChannels)
            .add("lengthInSamples", t.lengthInSamples)
            .add("speechLevelDb", t.speechLevelDb)
            .add("noiseFloorDb", t.noiseFloorDb)
            .add("nrDepthDb", t.nrDepthDb)
            .add("voiceCount", t.voiceCount)
            .add("clicksRepaired", t.clicksRepaired)
            .add("ownPercent", t.ownPercent)
            .add("bleedPercent", t.bleedPercent)
            .add("bleedLevelDb", t.bleedLevelDb)
            .add("bleedDelayMs", t.bleedDelayMs)
            .add("bleedReductionDb", t.bleedReductionDb)
            .add("gainDb", t.gainDb)
            .add("pan", t.pan);

        if (t.stemPath.isNotEmpty())
            o.addName("stemPath", t.stemPath);

        // Each track is closed to finished JSON here and goes into the array without further
        // quoting.
        tracks.items.add(o.toString());
    }

    // The mix's fields stay at the top level, as in jsonReport, and the two multitrack fields are
    // appended before toString() closes the object.
    return resultObject(job.argument, r.mix, {}).add("failedTrack", r.failedTrack).add("tracks", tracks).toString();
}

} // namespace larimo::cli
