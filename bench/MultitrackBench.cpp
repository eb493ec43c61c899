// The multitrack mode against one track: two microphones of an interview
// (turns, each microphone hearing the other speaker 20 dB lower and 10 ms
// later, noise of their own), mixed; and the first of them enhanced alone.

#include "Bench.h"
#include "engine/Multitrack.h"

#include <cstdlib>

namespace larimo::bench
{

// Makes the two recordings unless both are there, times one track alone and then the pair, and
// returns false when the recordings could not be made or either run failed. The length is part of
// each file name (60 gives host-60min.wav), so a run with other minutes makes its own pair and a
// run with the same minutes reuses it.
bool runMultitrackBench(const juce::File& folder, int minutes)
{
    const auto host = folder.getChildFile("host-" + juce::String(minutes) + "min.wav");
    const auto guest = folder.getChildFile("guest-" + juce::String(minutes) + "min.wav");

    if (! host.existsAsFile() || ! guest.existsAsFile())
    {
        folder.createDirectory();
        const auto seconds = juce::String(minutes * 60);
        // With phrases of la and lb seconds, the host speaks from 0.5 and the guest from la + 1.0.
        // Both padded tracks last la + lb + 1.0 seconds, so the turns still alternate when they
        // are looped. The delayed copies are trimmed back to that length, and the factor 0.1 is
        // the 20 dB of the bleed.
        const auto command =
            "cd " + folder.getFullPathName().quoted('\'') + " && set -e"
            " && espeak-ng -s 150 -w a.wav 'Welcome back to the show. Today we talk about recording voices at home.'"
            " && espeak-ng -v en+f3 -s 165 -w b.wav 'Thanks for having me. The room matters more than the microphone.'"
            " && sox a.wav -r 48000 a48.wav && sox b.wav -r 48000 b48.wav"
            " && la=$(soxi -D a48.wav) && lb=$(soxi -D b48.wav)"
            " && sox a48.wav ta.wav pad 0.5 \"$(awk \"BEGIN { print $lb + 0.5 }\")\""
            " && sox b48.wav tb.wav pad \"$(awk \"BEGIN { print $la + 1.0 }\")\" 0"
            " && sox ta.wav tad.wav delay 0.01 trim 0 \"$(soxi -D ta.wav)\" && sox tb.wav tbd.wav delay 0.01 trim 0 \"$(soxi -D tb.wav)\""
            " && sox -m -v 1 ta.wav -v 0.1 tbd.wav h1.wav && sox -m -v 1 tb.wav -v 0.1 tad.wav g1.wav"
            " && sox h1.wav h2.wav repeat 1000 trim 0 " + seconds + " && sox g1.wav g2.wav repeat 1000 trim 0 " + seconds +
            " && sox -n -r 48000 -c 1 n1.wav synth " + seconds + " pinknoise vol 0.002"
            " && sox -n -r 48000 -c 1 n2.wav synth " + seconds + " brownnoise vol 0.001"
            " && sox -m h2.wav n1.wav -b 24 " + host.getFileName() + " && sox -m g2.wav n2.wav -b 24 " + guest.getFileName() +
            " && rm a.wav b.wav a48.wav b48.wav ta.wav tb.wav tad.wav tbd.wav h1.wav g1.wav h2.wav g2.wav n1.wav n2.wav";

        if (std::system(command.toRawUTF8()) != 0)
        {
            std::fprintf(stderr, "could not make the multitrack recordings (espeak-ng, sox)\n");
            return false;
        }
    }

    // Both measurements write to this one scratch file, since only their times and returned
    // figures are used.
    const auto out = folder.getChildFile("bench-mix.wav");
    std::atomic<bool> cancel { false };
    EnhanceResult alone;
    MultitrackResult mixed;

    const auto one = bestOf(2, [&] { alone = Enhancer::run(host, out, {}, nullptr, cancel, nullptr); });
    const auto both = bestOf(2, [&] { mixed = Multitrack::run({ host, guest }, out, {}, {}, nullptr, cancel); });
    out.deleteFile();

    // Checked before any figure is worked out: the lines below divide by the sample rate of one
    // result and index the tracks of the other.
    if (! alone.ok || ! mixed.mix.ok)
    {
        std::printf("multitrack failed: %s%s\n", alone.message.toRawUTF8(), mixed.mix.message.toRawUTF8());
        return false;
    }

    // As long as the recordings came out (the loop they repeat may fall short of the minutes asked).
    const auto audioSeconds = (double) alone.lengthInSamples / alone.sampleRate;

    reportSpeed("enhance one track (" + juce::String(audioSeconds / 60.0, 1) + " min, 48 kHz mono)", audioSeconds, one);
    // The speed counts the length of the recording once, not once per track. If one track took 10
    // s and the pair 19 s, the ratio printed is 1.90x.
    reportSpeed("multitrack, two tracks", audioSeconds, both,
                juce::String::formatted("   %.2fx one track's time; bleed turned down %.1f / %.1f dB", both / one,
                                        mixed.tracks[0].bleedReductionDb, mixed.tracks[1].bleedReductionDb));
    return true;
}

} // namespace larimo::bench
