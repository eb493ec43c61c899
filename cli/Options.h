#pragma once

#include "engine/Enhancer.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace larimo::cli
{

// One file of the batch: where it comes from, as typed and resolved, and where
// its result is asked to go.
struct Job
{
    juce::String argument;
    juce::File input;
    juce::File output;
    DeliveryFormat format = DeliveryFormat::wav;
    juce::File report;  // the visual report's page, if one is asked for
    // With --multitrack the one job is the mix: its tracks as typed and
    // resolved (the argument names them all).
    juce::StringArray trackArguments;
    std::vector<juce::File> tracks;
    juce::File stems;  // --stems, resolved
};

struct Options
{
    enum class Action { enhance, help, version };

    Action action = Action::enhance;
    EnhanceSettings settings;
    juce::String outPath;  // -o
    juce::String outDir;   // --out-dir
    juce::String reportPath;  // --report
    juce::String reportDir;   // --report-dir
    std::optional<DeliveryFormat> format;  // --format
    bool quiet = false;
    bool json = false;
    bool skipExisting = false;
    bool multitrack = false;  // --multitrack: the files are one recording's microphones
    bool pan = false;         // --pan
    juce::String stemsDir;    // --stems
    int jobs = 1;
    juce::StringArray files;
};

// Parses the arguments (without the program name). On a usage error returns
// false and fills `error` with a one-line explanation.
bool parseOptions(const juce::StringArray& args, Options& options, juce::String& error);

// The output file and format for each input: `-o` (the format from its
// extension), `--out-dir`, or `<name>_LARIMO.<format>` beside the source when
// that folder is writable, else in Documents/LARIMO; and its report page
// (`--report`, or `<name>_LARIMO.html` in `--report-dir`). Fails (a usage
// error) when two files would be written to the same path, when a result or
// report would be written onto an input of the batch, or on a format or bit
// rate that cannot be. With --multitrack: one job, the mix, at -o.
bool planJobs(const Options& options, std::vector<Job>& jobs, juce::String& error);

// One option as --help, the man page and the README show it: its names
// ("-o", "--output"), the value it takes ("PATH"; empty for none) and what
// it does, in the order of the usage text; a "~" in the text is a space that
// lines are not broken at.
struct OptionHelp
{
    juce::StringArray names;
    juce::String value;
    juce::String text;
};

std::vector<OptionHelp> optionHelp();

// The prose around the options, as the usage text and the man page both give it.
inline constexpr const char* kDescription =
    "Enhances spoken-word recordings (WAV, AIFF, FLAC, MP3, Ogg Vorbis and Opus, M4A/AAC, W64, CAF, and the sound of "
    "MP4, MOV, MKV and WebM files) into 24-bit WAV files named <name>_LARIMO.wav, or MP3, AAC, Opus or FLAC files: "
    "stereo fix, levelling, noise reduction, compression, gate, soft clipper, tube brightness, an optional de-esser and "
    "true-peak limiting, each set from measurements of the whole file.";
inline constexpr const char* kDestinations =
    "Without -o or --out-dir the result goes beside the source, or into the folder \"LARIMO\" of your documents folder "
    "when the source's folder is not writable. With them it goes where they say or the file fails.";
inline constexpr const char* kBatchSummary =
    "A batch of several files ends with a line on stderr such as \"larimo: 4 enhanced, 1 skipped, 1 failed in 2:05\".";
inline constexpr const char* kExitStatus =
    "Exit status: 0 all files enhanced, 1 a file failed, 2 usage error, 130 interrupted.";

// --help: the synopsis, the description, each option and the prose above.
juce::String usageText();

// The line under a usage error.
inline constexpr const char* kHelpHint = "Run larimo --help to see the options.\n";

} // namespace larimo::cli
