// The whole run next to its input/output floor: a plain decode of the source
// and write of a 24-bit WAV of the same shape.

#include "Bench.h"
#include "engine/Enhancer.h"
#include "engine/model/Presets.h"
#include "dsp/TruePeakMeter.h"
#include "engine/analysis/LoudnessMeter.h"
#include "engine/report/ReportPage.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>
#include <thread>

namespace larimo::bench
{
namespace
{

// Copies the source block by block through one buffer, so memory use does not grow with its
// length. The source must be readable: runEngineBench has already opened the same file when it
// calls this.
void decodeAndWrite(const juce::File& source, const juce::File& target)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(source));
    // A FileOutputStream on an existing file continues at its end, so the output of the previous
    // run has to go first.
    target.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(target, 16384);
    // The writer takes over the stream and completes the WAV header when it is destroyed, so the
    // file is finished by the time this function returns and that work is part of the floor's
    // time.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        juce::WavAudioFormat().createWriterFor(stream.release(), reader->sampleRate, reader->numChannels, 24, {}, 0));

    const int block = 32768;
    juce::AudioBuffer<float> buffer((int) reader->numChannels, block);

    for (juce::int64 pos = 0; pos < reader->lengthInSamples; pos += block)
    {
        // The last block is shorter: 100000 samples make three blocks of 32768 and one of 1696.
        auto n = (int) std::min<juce::int64>(block, reader->lengthInSamples - pos);
        reader->read(buffer.getArrayOfWritePointers(), (int) reader->numChannels, pos, n);
        writer->writeFromFloatArrays(buffer.getArrayOfReadPointers(), (int) reader->numChannels, n);
    }
}

} // namespace

// Measures in a fixed order: the floor, the table of cases, hum removal, compressed sources, the
// meters and batches. Later parts divide by times kept from earlier ones, so they cannot be moved
// or run alone. Test recordings and results are written beside the source, whose folder must be
// writable.
void runEngineBench(const juce::File& source)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // Stays open to the end, since the later parts take the length, rate, channel count and the
    // meters' samples from it.
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(source));

    if (reader == nullptr)
    {
        std::fprintf(stderr, "cannot read %s\n", source.getFullPathName().toRawUTF8());
        return;
    }

    auto audioSeconds = (double) reader->lengthInSamples / reader->sampleRate;
    std::printf("source: %s, %.0f s, %u ch, %.0f Hz\n", source.getFileName().toRawUTF8(), audioSeconds,
                reader->numChannels, reader->sampleRate);

    auto target = source.getSiblingFile("bench-output.wav");
    auto copySeconds = bestOf(3, [&] { decodeAndWrite(source, target); });
    reportSpeed("decode + write 24-bit WAV (the floor)", audioSeconds, copySeconds);

    // Each run uses the machine's cores unless the case says otherwise.
    struct Case
    {
        const char* name;
        int factor;
        std::optional<float> loudness;
        int threads = 0;
        Leveller leveller = Leveller::classic;
        DeliveryFormat format = DeliveryFormat::wav;
        bool deEss = false;
        bool report = false;
        NoiseReduction nr = NoiseReduction::classic;
        // With the podcast preset: 0 without the clean-up edits, 1 with the
        // preset's (click repair, breaths), 2 also with pauses shortened to 1 s.
        int edits = 1;
    };
    // The order of the rows counts, because each ratio divides by a time kept from a row above.
    // "Ultra" has to come before the rows compared with it, and the podcast rows with classic
    // noise reduction and without edits before "WAV result", which in turn is the base for the
    // pauses and the other formats.
    const Case cases[] = { { "Normal", 1, {} },
                           { "HQ", 2, {} },
                           { "Ultra", 4, {} },
                           { "Ultra, one thread", 4, {}, 1 },
                           { "Ultra, -16 LUFS target", 4, -16.0f },
                           { "Ultra, voices leveller", 4, {}, 0, Leveller::voices },
                           { "Ultra, de-esser", 4, {}, 0, Leveller::classic, DeliveryFormat::wav, true },
                           { "Ultra, visual report", 4, {}, 0, Leveller::classic, DeliveryFormat::wav, false, true },
                           // The podcast preset's job into each format, against its WAV job,
                           // which is also measured with the classic noise reduction.
                           { "podcast preset, classic noise reduction", 4, kPresets[0].loudnessLufs, 0, Leveller::voices, DeliveryFormat::wav, true, false, NoiseReduction::classic },
                           { "podcast preset, without the clean-up edits", 4, kPresets[0].loudnessLufs, 0, Leveller::voices, DeliveryFormat::wav, true, false, kPresets[0].nr, 0 },
                           { "podcast preset, WAV result", 4, kPresets[0].loudnessLufs, 0, Leveller::voices, DeliveryFormat::wav, true, false, kPresets[0].nr },
                           { "podcast preset, also pauses shortened to 1 s", 4, kPresets[0].loudnessLufs, 0, Leveller::voices, DeliveryFormat::wav, true, false, kPresets[0].nr, 2 },
                           { "podcast preset, MP3 result", 4, kPresets[0].loudnessLufs, 0, Leveller::voices, DeliveryFormat::mp3, true, false, kPresets[0].nr },
                           { "podcast preset, AAC result", 4, kPresets[0].loudnessLufs, 0, Leveller::voices, DeliveryFormat::m4a, true, false, kPresets[0].nr },
                           { "podcast preset, Opus result", 4, kPresets[0].loudnessLufs, 0, Leveller::voices, DeliveryFormat::opus, true, false, kPresets[0].nr },
                           { "podcast preset, FLAC result", 4, kPresets[0].loudnessLufs, 0, Leveller::voices, DeliveryFormat::flac, true, false, kPresets[0].nr } };
    // Podcast rows are known by three fields together; "Ultra, -16 LUFS target" and "Ultra,
    // de-esser" each have just one of them. A new row with all three is reported as a podcast job.
    const auto isPodcast = [](const Case& c) { return c.loudness && c.deEss && c.leveller == Leveller::voices; };
    // These stay 0 until their row has succeeded, so a ratio to a row that failed prints as inf.
    double ultraSeconds = 0.0, ultraAnalysisSeconds = 0.0, ultraRenderSeconds = 0.0, oneThreadRenderSeconds = 0.0;
    double podcastWavSeconds = 0.0, noEditsSeconds = 0.0, classicNrSeconds = 0.0, classicNrRenderSeconds = 0.0, classicNrMeasureSeconds = 0.0;

    for (const auto& c : cases)
    {
        // The names bind by position, so a field added to Case must be added here at the same
        // place.
        const auto& [name, factor, loudness, threads, leveller, format, deEss, report, nr, edits] = c;
        EnhanceSettings settings;
        if (isPodcast(c))
        {
            // The whole preset is loaded first and the row's own columns are written over it
            // below, so for those fields the table wins, not the preset.
            settings = presetSettings(kPresets[0]);
            if (edits == 0)
                settings.declick = false, settings.breathReductionDb = 0.0f;
            // Pauses are left alone for edits 0 and 1, whatever the preset holds; only 2 sets a
            // limit of one second.
            settings.maxPauseSeconds = edits >= 2 ? 1.0 : 0.0;
        }
        settings.oversampling = factor;
        settings.loudnessLufs = loudness;
        settings.threads = threads;
        settings.leveller = leveller;
        settings.format = format;
        settings.deEss = deEss;
        settings.gatherSeries = report;
        settings.nr = nr;
        std::atomic<bool> cancel { false };
        EnhanceResult result;
        const auto out = target.withFileExtension(formatInfo(format).name);
        const auto page = target.withFileExtension("html");

        // With a report, the page is drawn and written as the tool does after the run.
        auto seconds = bestOf(2, [&] {
            // Both runs write to the same result, so the pass times printed below are those of the
            // second run, while seconds is the better of the two.
            result = Enhancer::run(source, out, settings, nullptr, cancel, nullptr);
            if (report && result.ok)
                ReportPage::write(page, ReportPage::make(source.getFileName(), settings, result));
        });

        if (! result.ok)
        {
            std::printf("enhance %s failed: %s\n", name, result.message.toRawUTF8());
            continue;
        }

        // For example, 600 s of audio enhanced in 30 s prints 20.0x real time, and with a floor of
        // 2 s the extra text says 15.00x.
        reportSpeed(juce::String("enhance, ") + name, audioSeconds, seconds,
                    juce::String::formatted("   %.2fx the floor's time", seconds / copySeconds));
        std::printf("    passes (s): stereo %.2f, analysis %.2f, noise %.2f, measure %.2f, render %.2f, total %.2f\n",
                    result.stereoSeconds, result.analysisSeconds, result.noiseSeconds, result.measureSeconds,
                    result.renderSeconds, result.totalSeconds);

        // The first match wins, so the order of the tests matters. The report row also fits the
        // plain Ultra test further down and would replace that baseline; the classic podcast row
        // also fits the WAV test. "Normal" and "HQ" match nothing and print no comparison.
        if (report)
        {
            std::printf("    %.2fx the time without it; page %lld bytes\n", seconds / ultraSeconds, (long long) page.getSize());
            page.deleteFile();
        }
        else if (isPodcast(c) && nr == NoiseReduction::classic)
        {
            // Counts on the preset's own noise reduction not being the classic one; otherwise all
            // podcast rows would end here and the WAV baseline would stay 0.
            classicNrSeconds = seconds;
            classicNrRenderSeconds = result.renderSeconds;
            classicNrMeasureSeconds = result.measureSeconds;
        }
        else if (isPodcast(c) && edits == 0)
            noEditsSeconds = seconds;
        else if (isPodcast(c) && format == DeliveryFormat::wav && edits == 1)
        {
            // Kept before the other formats run, which report their time as a multiple of this
            // one.
            podcastWavSeconds = seconds;
            std::printf("    result %.2f LUFS, %.2f dBTP; %s noise reduction: %.2fx the time of the classic, render %.2fx, "
                        "measuring pass %.2fx; the clean-up edits: %.2fx the time without them (%d clicks, %d breaths)\n",
                        result.loudnessLufs, result.truePeakDb, noiseReductionName(nr), seconds / classicNrSeconds,
                        result.renderSeconds / classicNrRenderSeconds, result.measureSeconds / classicNrMeasureSeconds,
                        seconds / noEditsSeconds, result.clicksRepaired, result.breathsReduced);
        }
        else if (isPodcast(c) && format == DeliveryFormat::wav)
            std::printf("    %.2fx the time without the clean-up edits; %d pauses shortened, %.1f s taken out\n",
                        seconds / noEditsSeconds, result.pausesShortened, result.pauseSecondsCut);
        else if (isPodcast(c))
            std::printf("    %.2fx the time of the WAV job; %d encoding(s) at %d kbit/s, checking %.2f s after the render; "
                        "delivered %.2f LUFS, %.2f dBTP\n",
                        seconds / podcastWavSeconds, result.encodings, result.bitrateKbps, result.encodeSeconds,
                        result.deliveredLoudnessLufs, result.deliveredTruePeakDb);
        else if (deEss)
            std::printf("    %.2fx the time without it; render %.2fx; sibilants turned down %.1f dB (median), at most %.1f dB\n",
                        seconds / ultraSeconds, result.renderSeconds / ultraRenderSeconds, result.deEssMedianDb, result.deEssMaxDb);
        else if (leveller == Leveller::voices)
            std::printf("    %.2fx the time of the classic leveller; analysis %.2fx\n", seconds / ultraSeconds,
                        result.analysisSeconds / ultraAnalysisSeconds);
        else if (factor == 4 && ! loudness && threads == 0)
        {
            // Only the plain "Ultra" row gets here, since the rows that vary it are caught above
            // or fail this test.
            ultraSeconds = seconds;
            ultraAnalysisSeconds = result.analysisSeconds;
            ultraRenderSeconds = result.renderSeconds;
        }
        else if (threads == 1)
        {
            // Used once more at the end, where the meters' cost is given as a share of this
            // render. The ratio below reads as a gain: 80 s on one thread against 20 s on all of
            // them is 4.00x.
            oneThreadRenderSeconds = result.renderSeconds;
            std::printf("    the machine's %u threads are %.2fx as fast as one\n", std::thread::hardware_concurrency(),
                        seconds / ultraSeconds);
        }
        else if (loudness)
            std::printf("    %.2fx the time without a target; result %.2f LUFS\n", seconds / ultraSeconds, result.loudnessLufs);
    }

    // The podcast job on the source with mains hum mixed in (50 Hz and its
    // harmonics up to the 6th): with the hum found and notched out, against
    // the same job with the removal off. The file's name says how it was made.
    const auto hummed = source.getSiblingFile(source.getFileNameWithoutExtension() + "-hum50x6-0.06.wav");
    // One " 1-6" per channel of the source: for stereo sox gets "remix 1-6 1-6", which mixes the
    // six tones into both channels so that the hum has the source's shape.
    juce::String remix;
    for (unsigned ch = 0; ch < reader->numChannels; ++ch)
        remix << " 1-6";
    // Made under other names and renamed when complete, so that a failed run leaves nothing to reuse.
    const auto tones = hummed.getSiblingFile("bench-hum-tones.wav").getFullPathName().quoted('\'');
    const auto part = hummed.getSiblingFile("bench-hum-part.wav").getFullPathName().quoted('\'');
    // An existing file is reused as it is, so a changed recipe needs a changed name. The command
    // ends in rm, whose exit code is the one system() returns; whether the mix succeeded is
    // therefore decided by the file's existence.
    if (hummed.existsAsFile()
        || (std::system(("sox -r " + juce::String(reader->sampleRate) + " -c 6 -n " + tones + " synth "
                        + juce::String(audioSeconds) + " sine 50 sine 100 sine 150 sine 200 sine 250 sine 300 remix"
                        + remix + " vol 0.06 && sox -m -v 0.9 " + source.getFullPathName().quoted('\'') + " -v 1 "
                        + tones + " " + part + " && mv " + part + " " + hummed.getFullPathName().quoted('\'') + "; rm -f "
                        + tones)
                           .toRawUTF8())
                == 0
            && hummed.existsAsFile()))
    {
        double withoutRemoval = 0.0;
        // The run without removal goes first because the second divides by its time; if either run
        // fails the comparison is given up.
        for (bool dehum : { false, true })
        {
            auto settings = presetSettings(kPresets[0]);
            settings.dehum = dehum;
            std::atomic<bool> cancel { false };
            EnhanceResult result;
            const auto seconds = bestOf(2, [&] { result = Enhancer::run(hummed, target, settings, nullptr, cancel, nullptr); });
            if (! result.ok)
            {
                std::printf("enhance, podcast preset, hummed recording failed: %s\n", result.message.toRawUTF8());
                break;
            }
            if (! dehum)
            {
                withoutRemoval = seconds;
                continue;
            }
            reportSpeed("enhance, podcast preset, 50 Hz hum removed", audioSeconds, seconds,
                        juce::String::formatted("   %.2fx the time without the removal", seconds / withoutRemoval));
            std::printf("    hum found: %.2f Hz, up to harmonic %d, at %.1f dB; passes (s): analysis %.2f, measure %.2f, render %.2f\n",
                        result.humHz, result.humHighestHarmonic, result.humLevelDb, result.analysisSeconds,
                        result.measureSeconds, result.renderSeconds);
        }
    }

    // Compressed sources are decoded once, into a copy the passes read: their
    // renders against the WAV's.
    for (const auto* format : { "flac", "mp3" })
    {
        // An existing file of that name is taken without converting again. When ffmpeg is needed
        // and fails, the format is left out and the benchmark goes on.
        const auto compressed = source.withFileExtension(format);
        if (! compressed.existsAsFile()
            && std::system(("ffmpeg -v error -y -i " + source.getFullPathName().quoted('\'') + " "
                            + compressed.getFullPathName().quoted('\''))
                               .toRawUTF8())
                   != 0)
            continue;

        // These are the struct's defaults, yet the time is set against the Ultra row's, so label
        // and ratio hold only while the defaults amount to the same job.
        EnhanceSettings settings;
        std::atomic<bool> cancel { false };
        const auto seconds = bestOf(2, [&] { Enhancer::run(compressed, target, settings, nullptr, cancel, nullptr); });
        reportSpeed(juce::String("enhance, Ultra, ") + format + " source", audioSeconds, seconds,
                    juce::String::formatted("   %.2fx the WAV's time", seconds / ultraSeconds));
    }

    // The result's loudness, range and true peak are measured as the render
    // writes it: each meter's own cost against the Ultra render.
    const auto minute = (int) std::min<juce::int64>(reader->lengthInSamples, (juce::int64) (60.0 * reader->sampleRate));
    // Holds the first minute, or the whole source when it is shorter; it is read before the timing
    // so that the meters are measured without any file access.
    juce::AudioBuffer<float> chunk((int) reader->numChannels, minute);
    reader->read(&chunk, 0, minute, 0, true, true);

    // Takes a function that makes the meter, so that each of the three runs starts with a new one;
    // making it is part of the time.
    const auto meterShare = [&](auto&& makeMeter) {
        const auto seconds = bestOf(3, [&] {
            auto meter = makeMeter();
            for (int at = 0; at < minute; at += 32768)
            {
                std::vector<const float*> channels;
                for (int ch = 0; ch < chunk.getNumChannels(); ++ch)
                    channels.push_back(chunk.getReadPointer(ch, at));
                meter->add(channels.data(), std::min(32768, minute - at));
            }
        });
        // Scales the cost of the excerpt up to the whole source before dividing. With 0.1 s for 60
        // s of a 600 s source the meter would need 1 s; against a one-thread render of 50 s that
        // is 2 %.
        return 100.0 * seconds * audioSeconds / ((double) minute / reader->sampleRate) / oneThreadRenderSeconds;
    };
    const auto channels = (int) reader->numChannels;
    std::printf("meters on the result, share of the one-thread Ultra render: loudness and range %.1f %%, true peak %.1f %%\n",
                meterShare([&] { return std::make_unique<LoudnessMeter>(channels, reader->sampleRate); }),
                meterShare([&] { return std::make_unique<TruePeakMeter>(channels, reader->sampleRate); }));

    // Batches: four two-minute files, N at a time on one thread each (as
    // larimo --jobs N does), throughput against N = 1.
    const auto excerpt = source.getSiblingFile("bench-2min.wav");
    // The excerpt is made once and reused. The speeds below count 120 s for each file, so the
    // source has to be at least two minutes long.
    if (excerpt.existsAsFile()
        || std::system(("sox " + source.getFullPathName().quoted('\'') + " " + excerpt.getFullPathName().quoted('\'')
                        + " trim 0 120")
                           .toRawUTF8())
               == 0)
    {
        double oneJob = 0.0;

        // One job at a time has to be first, as its time is the base for the others.
        for (int jobs : { 1, 2, 4 })
        {
            const auto seconds = bestOf(1, [&] {
                // Hands out the four files: fetch_add returns the value before the addition, so 0
                // to 3 each start a run and a worker that draws 4 or more stops. Two workers draw
                // 0 to 5 between them.
                std::atomic<int> next { 0 };
                std::vector<std::thread> workers;
                // Each thread gets its own copy of w, because the loop changes the variable while
                // the threads run; the rest can be captured by reference since all threads are
                // joined before it goes out of scope.
                for (int w = 0; w < jobs; ++w)
                    workers.emplace_back([&, w] {
                        EnhanceSettings settings;
                        settings.threads = 1;
                        std::atomic<bool> cancel { false };
                        // One output per worker, so that runs going on at the same time never
                        // write to the same file; a worker overwrites its own from run to run.
                        const auto out = excerpt.getSiblingFile("bench-job" + juce::String(w) + ".wav");
                        while (next.fetch_add(1) < 4)
                            Enhancer::run(excerpt, out, settings, nullptr, cancel, nullptr);
                        out.deleteFile();
                    });
                // Joining inside the timed function makes the time last until the slowest worker
                // is done, and a thread must be joined before the vector destroys it.
                for (auto& t : workers)
                    t.join();
            });

            if (jobs == 1)
                oneJob = seconds;

            // The batch is 480 s of audio: done in 60 s it prints 8.0x real time, and if one at a
            // time took 180 s, 3.00x the throughput.
            reportSpeed(juce::String::formatted("batch of 4 two-minute files, %d at a time", jobs), 4 * 120.0, seconds,
                        juce::String::formatted("   %.2fx the throughput of one at a time", oneJob / seconds));
        }
    }

    // The hummed recording, the compressed copies and the excerpt stay for the next run, which
    // then skips making them.
    target.deleteFile();
}

} // namespace larimo::bench
