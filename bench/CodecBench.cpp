// `larimo_bench codecs`: what each lossy encoder does to the loudness and the
// true peak of our speech renders, per format and bit rate. Each recording is
// rendered once to WAV (the podcast preset's settings), then encoded once at
// unity gain with the delivery's own encoder and decoded as a player does;
// the table prints the decoded file's loudness and true peak minus the
// render's. The engine's codec corrections (engine/io/CodecShift.h) are read
// from this table.

#include "Bench.h"

#include "engine/Enhancer.h"
#include "engine/analysis/SpeechQuality.h"
#include "engine/io/CodecShift.h"
#include "engine/io/Delivery.h"
#include "engine/io/FFmpegReader.h"
#include "engine/model/Presets.h"

#include <cmath>
#include <cstdlib>

namespace larimo::bench
{
namespace
{

struct Recording
{
    const char* name;
    const char* make;  // a shell command that writes $out
};

// Real and synthetic speech at the rates and channel counts podcasts come in.
const Recording kRecordings[] = {
    { "reader, 44.1 kHz stereo",
      "sox /usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0{870,880,890,920,930}.wav "
      "-r 44100 -c 2 \"$out\"" },
    { "reader, 48 kHz mono",
      "sox /usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0{870,880,890,920,930}.wav "
      "-r 48000 -c 1 \"$out\"" },
    { "woman, 48 kHz stereo",
      "sox /usr/share/sounds/alsa/{Front_Center,Front_Left,Front_Right,Rear_Center,Rear_Left,Rear_Right}.wav "
      "-r 48000 -c 2 \"$out\" repeat 2" },
    { "synthetic show, 48 kHz stereo",
      "espeak-ng -s 150 -w /tmp/larimo-codec-a.wav 'Welcome back to the show. Today we talk about recording voices "
      "at home, and why the room matters more than the microphone.' && sox /tmp/larimo-codec-a.wav -r 48000 -c 2 "
      "\"$out\" pad 0.4 0.6 repeat 3 && rm /tmp/larimo-codec-a.wav" },
};

struct Rate
{
    DeliveryFormat format;
    int kbps;
};

const Rate kRates[] = {
    { DeliveryFormat::mp3, 64 },   { DeliveryFormat::mp3, 96 },  { DeliveryFormat::mp3, 128 }, { DeliveryFormat::mp3, 160 },
    { DeliveryFormat::mp3, 192 },  { DeliveryFormat::mp3, 256 }, { DeliveryFormat::mp3, 320 }, { DeliveryFormat::m4a, 64 },
    { DeliveryFormat::m4a, 96 },   { DeliveryFormat::m4a, 128 }, { DeliveryFormat::m4a, 192 }, { DeliveryFormat::opus, 32 },
    { DeliveryFormat::opus, 48 },  { DeliveryFormat::opus, 64 }, { DeliveryFormat::opus, 96 },
};

// A file decoded whole, mixed to mono.
std::vector<float> decodeMono(const juce::File& file, double& rate)
{
    std::vector<float> mono;
    auto reader = FFmpegReader::open(file);
    if (reader == nullptr)
        return mono;

    rate = reader->sampleRate;
    const int channels = (int) reader->numChannels;
    juce::AudioBuffer<float> block(channels, 8192);

    for (;;)
    {
        const auto n = reader->decodeNext(block.getArrayOfWritePointers(), channels, 8192);
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i)
        {
            float sum = 0.0f;
            for (int ch = 0; ch < channels; ++ch)
                sum += block.getSample(ch, i);
            mono.push_back(sum / (float) channels);
        }
    }

    return mono;
}

// FFmpeg's AAC encoder with each of its two search methods, against LAME at
// the same rate, by fwSNRseg of the decoded file against the render, and by
// the time each encoding takes.
void compareAacCoders(const juce::File& render, const juce::File& folder, const char* name)
{
    double rate = 0.0;
    const auto clean = decodeMono(render, rate);
    const auto seconds = (double) clean.size() / rate;

    for (const int kbps : { 64, 96, 128, 192 })
        for (const auto* how : { "aac -aac_coder twoloop", "aac -aac_coder fast", "libmp3lame" })
        {
            const auto coded = folder.getChildFile(juce::String("codec-quality.") + (juce::String(how).startsWith("aac") ? "m4a" : "mp3"));
            const auto command = juce::String("ffmpeg -v error -y -i ") + render.getFullPathName().quoted() + " -c:a " + how
                                 + " -b:a " + juce::String(kbps) + "k " + coded.getFullPathName().quoted();
            const auto start = juce::Time::getMillisecondCounterHiRes();
            if (std::system(command.toRawUTF8()) != 0)
                continue;
            const auto took = (juce::Time::getMillisecondCounterHiRes() - start) * 0.001;

            double codedRate = 0.0;
            const auto decoded = decodeMono(coded, codedRate);
            std::printf("%-32s %3d kbit/s %-24s fwSNRseg %5.2f dB   %6.1fx real time\n", name, kbps, how,
                        engine::fwSnrSeg(clean, decoded, rate), seconds / took);
            coded.deleteFile();
        }
}

} // namespace

bool runCodecBench(const juce::File& folder)
{
    folder.createDirectory();
    std::printf("decoded minus render, loudness LU / true peak dB (the engine's correction in brackets)\n");
    std::printf("%-32s", "");
    for (const auto& r : kRates)
        std::printf(" %6s %4d", formatInfo(r.format).name, r.kbps);
    std::printf("\n");

    const auto& podcast = kPresets[0];
    int i = 0;
    std::vector<std::pair<const char*, juce::File>> qualities;  // the renders, for the encoders' quality

    for (const auto& recording : kRecordings)
    {
        const auto source = folder.getChildFile("codec-" + juce::String(i++) + ".wav");
        if (! source.existsAsFile())
        {
            // The commands use bash's brace lists: run as a script of their own.
            const auto script = folder.getChildFile("codec-make.sh");
            script.replaceWithText("out=" + source.getFullPathName().quoted('\'') + "\n" + recording.make + "\n", false, false, "\n");
            const bool made = std::system(("bash " + script.getFullPathName().quoted('\'') + " >/dev/null 2>&1").toRawUTF8()) == 0;
            script.deleteFile();

            if (! made)
            {
                std::printf("%s: could not be made\n", recording.name);
                continue;
            }
        }

        EnhanceSettings settings;
        settings.loudnessLufs = podcast.loudnessLufs;
        settings.ceilingDb = podcast.ceilingDb;
        settings.leveller = podcast.leveller;
        settings.deEss = podcast.deEss;
        std::atomic<bool> cancel { false };
        const auto render = folder.getChildFile("codec-render.wav");
        const auto result = Enhancer::run(source, render, settings, nullptr, cancel, nullptr);

        if (! result.ok)
        {
            std::printf("%s: %s\n", recording.name, result.message.toRawUTF8());
            continue;
        }

        std::printf("%-32s", recording.name);
        juce::String corrections;

        for (const auto& r : kRates)
        {
            DeliveryRequest request;
            request.format = r.format;
            request.bitrateKbps = r.kbps;
            request.ceilingDb = 20.0f;  // never over: one encoding at unity gain
            DeliveryReport report;
            juce::String error;
            const auto encoded = folder.getChildFile(juce::String("codec.") + formatInfo(r.format).name);

            if (! Delivery::encodeTo(render, encoded, {}, request, nullptr, cancel, report, error))
            {
                std::printf(" %11s", "failed");
                continue;
            }

            std::printf(" %+5.2f/%+5.2f", report.loudnessLufs - result.loudnessLufs, report.truePeakDb - result.truePeakDb);
            const auto shift = codecShift(r.format, report.bitrateKbps, (int) result.numChannels);
            corrections << juce::String::formatted(" [%+4.1f/%+4.1f]", shift.loudnessLu, shift.peakDb);
            encoded.deleteFile();
        }

        std::printf("\n%-32s%s\n", "", corrections.toRawUTF8());
        qualities.push_back({ recording.name, source.withFileExtension("render.wav") });
        render.moveFileTo(qualities.back().second);
    }

    std::printf("\nthe encoders' quality on the same renders (mono mix):\n");
    for (const auto& [name, render] : qualities)
    {
        compareAacCoders(render, folder, name);
        render.deleteFile();
    }

    return true;
}

} // namespace larimo::bench
