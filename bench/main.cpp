// larimo_bench [blocks [NAME] | engine [SOURCE] | multitrack [MINUTES] | codecs]:
// speed figures as ratios, so that they compare across machines. Without an
// argument blocks and engine run; multitrack (two 60-minute tracks by default)
// and codecs (what the encoders do to loudness and peaks) only when asked for. The engine runs
// on SOURCE or on a 10-minute 48 kHz stereo speech file made with espeak-ng and
// sox (kept in the working folder for the next run).

#include "Bench.h"

#include <algorithm>
#include <cstdlib>

int main(int argc, char* argv[])
{
    juce::String what = argc > 1 ? argv[1] : "";

    if (what.isEmpty() || what == "blocks")
    {
        // `blocks NAME` runs only that one.
        const juce::String only = what == "blocks" && argc > 2 ? argv[2] : "";
        std::printf("per second of 48 kHz stereo audio:\n");
        for (const auto& b : larimo::bench::blockBenches())
            if (only.isEmpty() || only == b.name)
                b.run();
    }

    if (what == "multitrack")
    {
        return larimo::bench::runMultitrackBench(juce::File::getCurrentWorkingDirectory().getChildFile("bench-data"),
                                                 argc > 2 ? std::max(1, std::atoi(argv[2])) : 60)
                   ? 0
                   : 1;
    }

    if (what == "codecs")
        return larimo::bench::runCodecBench(juce::File::getCurrentWorkingDirectory().getChildFile("bench-data")) ? 0 : 1;

    if (what.isNotEmpty() && what != "engine")
        return 0;

    juce::File source;

    if (argc > 2)
        source = juce::File::getCurrentWorkingDirectory().getChildFile(argv[2]);
    else
    {
        source = juce::File::getCurrentWorkingDirectory().getChildFile("bench-data/speech-10min.wav");

        if (! source.existsAsFile())
        {
            source.getParentDirectory().createDirectory();
            auto dir = source.getParentDirectory().getFullPathName().quoted('\'');
            auto command = "cd " + dir + " && espeak-ng -s 150 -w a.wav 'Welcome back to the show. Today we talk about "
                           "recording voices at home, and why the room matters more than the microphone.' && "
                           "sox a.wav -r 48000 -c 2 b.wav pad 0.4 0.6 && sox b.wav speech-10min.wav repeat 120 trim 0 600 && "
                           "rm a.wav b.wav";
            if (std::system(command.toRawUTF8()) != 0)
            {
                std::fprintf(stderr, "could not make the benchmark recording (espeak-ng, sox)\n");
                return 1;
            }
        }
    }

    larimo::bench::runEngineBench(source);
    return 0;
}
