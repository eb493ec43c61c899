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

juce::String usageText();

// The line under a usage error.
inline constexpr const char* kHelpHint = "Run larimo --help to see the options.\n";

} // namespace larimo::cli
