// larimo: the command-line front end of the enhancement engine, for batch work
// and scripting. Headless: no display and no audio device are touched.

#include "cli/Inputs.h"
#include "cli/Names.h"
#include "cli/Options.h"
#include "cli/Report.h"
#include "engine/report/ReportPage.h"
#include "engine/Enhancer.h"
#include "engine/Multitrack.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace
{

using namespace larimo;

// Set by SIGINT/SIGTERM; every run watches it as its cancel flag.
std::atomic<bool> interrupted { false };
// A signal handler may only touch an atomic that is lock-free, so the build stops on a platform
// where this flag would need a lock.
static_assert(std::atomic<bool>::is_always_lock_free);

// Only raises the flag. Running jobs poll it, and main and runMix turn it into exit status 130.
extern "C" void onSignal(int)
{
    interrupted.store(true);
}

// Minutes are not carried into hours, so 3725 s reads 62:05. Rounding comes before the split, so
// 59.6 s gives 1:00 and not 0:60. Negative input counts as zero.
juce::String formatDuration(double seconds)
{
    auto s = (int) std::lround(std::max(0.0, seconds));
    return juce::String(s / 60) + ":" + juce::String(s % 60).paddedLeft('0', 2);
}

// Progress on stderr. On a terminal every running file has one line that is
// redrawn in place; otherwise each phase change is one plain line. Reports and
// failures are printed above the live lines.
class ProgressDisplay
{
public:
    enum class Mode { quiet, plain, terminal };

    explicit ProgressDisplay(Mode m) : mode(m) {}

    int begin(const juce::String& name)
    {
        std::lock_guard lock(mutex);
        auto slot = (int) lines.size();

        for (int i = 0; i < (int) lines.size(); ++i)
            if (! lines[(size_t) i].active)
                slot = i;

        if (slot == (int) lines.size())
            lines.push_back({});

        lines[(size_t) slot] = { true, name, {}, 0.0f, juce::Time::getMillisecondCounterHiRes(), {} };
        redraw(true);
        return slot;
    }

    void update(int slot, float fraction, const juce::String& phase)
    {
        std::lock_guard lock(mutex);
        auto& line = lines[(size_t) slot];
        bool phaseChanged = line.phase != phase;
        line.fraction = fraction;
        line.phase = phase;

        // A plain line for each phase as it starts, once: the tracks of a
        // mix report their phases in turn, and would otherwise print a line
        // at every turn.
        if (mode == Mode::plain && phaseChanged && ! line.printed.contains(phase))
        {
            line.printed.add(phase);
            std::cerr << cli::bytesOf(line.name) << ": " << phase << std::endl;
        }
        else if (mode == Mode::terminal)
            redraw(phaseChanged);
    }

    void end(int slot)
    {
        std::lock_guard lock(mutex);
        lines[(size_t) slot].active = false;
        redraw(true);
    }

    // Prints a finished file's output (stdout) or failure (stderr) without
    // tearing the live lines apart.
    void print(std::ostream& stream, const juce::String& text)
    {
        std::lock_guard lock(mutex);
        // The live lines go first, so the text starts where they stood. The flushes keep stderr's
        // cursor movement and the text in order when both streams reach the same terminal.
        // redraw() then finds drawnLines at 0 and erases nothing of the text.
        clearLive();
        stream << cli::bytesOf(text) << std::flush;
        redraw(true);
    }

private:
    struct Line
    {
        bool active = false;
        juce::String name, phase;
        float fraction = 0.0f;
        double startMs = 0.0;
        juce::StringArray printed;  // the phases printed (plain mode)
    };

    // Moves the cursor up by the number of drawn lines and erases from there to the end of the
    // screen; three live lines send "3A". The check for 0 matters, because terminals commonly
    // treat a count of 0 as 1 and would erase a line of finished output.
    void clearLive()
    {
        if (mode != Mode::terminal || drawnLines == 0)
            return;

        std::cerr << "\x1b[" << drawnLines << "A\r\x1b[J" << std::flush;
        drawnLines = 0;
    }

    // The caller must hold the mutex, which is not recursive. With force unset, calls less than
    // 100 ms after the last drawing are dropped. Nothing is lost, since the values are kept in
    // lines and appear at the next redraw.
    void redraw(bool force)
    {
        if (mode != Mode::terminal)
            return;

        auto now = juce::Time::getMillisecondCounterHiRes();

        if (! force && now - lastDrawMs < 100.0)
            return;

        lastDrawMs = now;
        clearLive();

        for (const auto& line : lines)
        {
            if (! line.active)
                continue;

            auto elapsed = (now - line.startMs) * 0.001;
            juce::String text;
            text << line.name << "  " << (line.phase.isEmpty() ? juce::String("Opening") : line.phase) << "  "
                 << juce::String(juce::roundToInt(line.fraction * 100.0f)).paddedLeft(' ', 3) << "%  "
                 << formatDuration(elapsed);

            // The rest is extrapolated from the average speed so far: 30 s elapsed at 0.25 gives
            // 30 * 0.75 / 0.25 = 90 s, shown as 1:30 left. Up to 2 % no estimate is shown, which
            // also keeps a zero fraction out of the division.
            if (line.fraction > 0.02f)
                text << " elapsed, " << formatDuration(elapsed * (1.0 - line.fraction) / line.fraction) << " left";

            std::cerr << "\r\x1b[2K" << cli::bytesOf(text) << "\n";
            ++drawnLines;
        }

        std::cerr << std::flush;
    }

    Mode mode;
    // Guards the lines, the drawing state and the output written through this class, as several
    // workers share one display.
    std::mutex mutex;
    std::vector<Line> lines;
    // How many live lines stand directly above the cursor; clearLive() relies on it being exact.
    int drawnLines = 0;
    double lastDrawMs = 0.0;
};

// Built at startup, while there is memory. JUCE strings share their text by reference count, so
// assigning this one after an allocation failure needs no new buffer.
const juce::String kOutOfMemory("Not enough memory to process this file");

// What a batch did, counted as its files end.
struct Tally
{
    std::atomic<int> enhanced { 0 }, skipped { 0 }, failed { 0 };
};

// With --skip-existing, a result that is there already is said and left alone.
bool skippedAsThere(const cli::Options& options, const cli::Job& job, ProgressDisplay& display)
{
    if (! options.skipExisting || ! cli::isFile(job.output))
        return false;

    display.print(std::cout, options.json ? cli::jsonSkipped(job.argument, job.output) + "\n"
                                          : job.argument + " -> " + job.output.getFullPathName() + " (already there, skipped)\n");
    return true;
}

// run(), or a result saying the memory ran out; `message` picks the result's message.
template <typename Result, typename Run, typename Message>
Result orOutOfMemory(Run&& run, Message&& message)
{
    try
    {
        return run();
    }
    catch (const std::bad_alloc&)
    {
    }
    catch (const std::length_error&)  // a vector asked for more than can exist
    {
    }

    // Only the message is filled in, so a default-constructed Result has to read as not ok for the
    // callers to report it. Other exceptions pass through.
    Result result;
    message(result) = kOutOfMemory;
    return result;
}

// The settings come by value because the format differs per job, while the workers share one
// options object.
EnhanceResult runOne(const cli::Job& job, EnhanceSettings settings, ProgressDisplay& display)
{
    auto slot = display.begin(job.argument);
    settings.format = job.format;

    auto result = orOutOfMemory<EnhanceResult>(
        [&] {
            // The run must use the files and settings handed to this lambda, not those of the job
            // directly.
            return cli::runWithNames(job, settings, [&](const juce::File& in, const juce::File& out, const EnhanceSettings& s) {
                return Enhancer::run(
                    in, out, s, [&](float fraction, const juce::String& phase) { display.update(slot, fraction, phase); },
                    interrupted, nullptr);
            });
        },
        [](EnhanceResult& r) -> juce::String& { return r.message; });

    display.end(slot);
    return result;
}

// --multitrack: one mix from all the files. Exit status as for one file.
int runMix(const cli::Options& options, const cli::Job& job, ProgressDisplay& display)
{
    if (skippedAsThere(options, job, display))
        return 0;

    // The tracks are checked before any work: one that cannot be read fails the mix.
    MultitrackResult unreadable;
    for (size_t i = 0; i < job.tracks.size(); ++i)
        if (const auto problem = cli::inputProblem(job.tracks[i]); problem.isNotEmpty())
        {
            display.print(std::cerr, job.trackArguments[(int) i] + ": " + problem + "\n");
            if (unreadable.failedTrack < 0)
            {
                unreadable.failedTrack = (int) i;
                unreadable.mix.message = problem;
            }
        }

    if (unreadable.failedTrack >= 0)
    {
        if (options.json)
            display.print(std::cout, cli::jsonMultitrack(job, unreadable) + "\n");
        return 1;
    }

    auto settings = options.settings;
    settings.format = job.format;
    MultitrackSettings multitrack;
    multitrack.pan = options.pan;
    multitrack.stemsFolder = job.stems;

    const auto slot = display.begin(options.outPath);
    auto result = orOutOfMemory<MultitrackResult>(
        [&] {
            return Multitrack::run(job.tracks, job.output, settings, multitrack,
                                   [&](float fraction, const juce::String& phase) { display.update(slot, fraction, phase); },
                                   interrupted);
        },
        [](MultitrackResult& r) -> juce::String& { return r.mix.message; });

    display.end(slot);

    if (! result.mix.ok && ! interrupted.load())
        display.print(std::cerr, (result.failedTrack >= 0 ? job.trackArguments[result.failedTrack] : options.outPath) + ": "
                                     + result.mix.message + "\n");

    for (size_t i = 0; i < result.tracks.size(); ++i)
        if (result.mix.ok && ! result.tracks[i].used)
            display.print(std::cerr, job.trackArguments[(int) i] + ": left silent in the mix: " + result.tracks[i].message + "\n");

    if (const auto warning = cli::loudnessWarning(options.outPath, result.mix); warning.isNotEmpty())
        display.print(std::cerr, warning);

    if (options.json)
        display.print(std::cout, cli::jsonMultitrack(job, result) + "\n");
    else if (result.mix.ok)
        display.print(std::cout, cli::textMultitrack(job, settings, result));

    return interrupted.load() ? 130 : result.mix.ok ? 0 : 1;
}

// The one message, and where the options are explained: the whole usage
// text would scroll the message away.
int usageError(const juce::String& error)
{
    std::cerr << "larimo: " << cli::bytesOf(error) << "\n" << cli::kHelpHint;
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add(cli::nameFromBytes(argv[i]));

    cli::Options options;
    juce::String error;

    if (! cli::parseOptions(args, options, error))
        return usageError(error);

    if (options.action == cli::Options::Action::help)
    {
        std::cout << cli::usageText();
        return 0;
    }

    if (options.action == cli::Options::Action::version)
    {
        std::cout << LARIMO_VERSION << "\n";
        return 0;
    }

    std::vector<cli::Job> jobs;

    if (! cli::planJobs(options, jobs, error))
        return usageError(error);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // A file-size limit fails the write (as a full disk does) instead of
    // killing the run: an optional temporary copy is then left out.
    std::signal(SIGXFSZ, SIG_IGN);

    auto mode = options.quiet             ? ProgressDisplay::Mode::quiet
                : isatty(STDERR_FILENO) != 0 ? ProgressDisplay::Mode::terminal
                                             : ProgressDisplay::Mode::plain;
    ProgressDisplay display(mode);

    if (options.multitrack)
    {
        const auto status = runMix(options, jobs.front(), display);
        if (status == 130)
            std::cerr << "larimo: interrupted\n";
        return status;
    }

    std::atomic<size_t> next { 0 };
    std::atomic<bool> anyFailed { false };
    Tally tally;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    // Every input is checked before any work: those that cannot be read are
    // said first, each with its cause, and the others are enhanced.
    std::vector<char> readable(jobs.size(), 1);
    for (size_t i = 0; i < jobs.size(); ++i)
        if (const auto problem = cli::inputProblem(jobs[i].input); problem.isNotEmpty())
        {
            readable[i] = 0;
            anyFailed.store(true);
            ++tally.failed;
            display.print(std::cerr, jobs[i].argument + ": " + problem + "\n");

            if (options.json)
            {
                EnhanceResult failed;
                failed.message = problem;
                display.print(std::cout, cli::jsonReport(jobs[i].argument, failed) + "\n");
            }
        }

    auto worker = [&] {
        for (;;)
        {
            auto index = next.fetch_add(1);

            if (index >= jobs.size() || interrupted.load())
                return;

            const auto& job = jobs[index];

            if (readable[index] == 0)
                continue;

            if (skippedAsThere(options, job, display))
            {
                ++tally.skipped;
                continue;
            }

            auto result = runOne(job, options.settings, display);

            if (! result.ok)
            {
                anyFailed.store(true);

                if (! interrupted.load())
                    display.print(std::cerr, job.argument + ": " + result.message + "\n");
            }

            if (const auto warning = cli::loudnessWarning(job.argument, result); warning.isNotEmpty())
                display.print(std::cerr, warning);

            // The page is written once the result is there; without it the
            // result stands, and the file counts as failed.
            auto report = job.report;
            if (result.ok && report != juce::File()
                && ! cli::writeUnderName(report, [&](const juce::File& page) {
                       return ReportPage::write(page, ReportPage::make(job.input.getFileName(), options.settings, result));
                   }))
            {
                anyFailed.store(true);
                display.print(std::cerr, job.argument + ": Cannot write the report " + report.getFullPathName() + "\n");
                report = juce::File();
            }

            if (result.ok && result.sourceNumChannels > result.numChannels)
                display.print(std::cerr, job.argument + ": only the first " + juce::String(result.numChannels) + " of "
                                             + juce::String(result.sourceNumChannels) + " channels were enhanced\n");

            if (const auto notes = cli::tagNoteLines(job.argument, result); notes.isNotEmpty())
                display.print(std::cerr, notes);

            if (options.json)
                display.print(std::cout, cli::jsonReport(job.argument, result, report) + "\n");
            else if (result.ok)
                display.print(std::cout, cli::textReport(job.argument, options.settings, result, report));

            const bool whole = result.ok && (job.report == juce::File() || report != juce::File());
            ++(whole ? tally.enhanced : tally.failed);
        }
    };

    auto threadCount = std::min<size_t>((size_t) options.jobs, jobs.size());
    std::vector<std::thread> threads;

    // Several files at once already share the cores: each then runs on one
    // thread unless told otherwise.
    if (threadCount > 1 && options.settings.threads == 0)
        options.settings.threads = 1;

    for (size_t i = 1; i < threadCount; ++i)
        threads.emplace_back(worker);

    worker();

    for (auto& t : threads)
        t.join();

    if (interrupted.load())
    {
        std::cerr << "larimo: interrupted\n";
        return 130;
    }

    // A batch ends with what became of its files; the lines above say which.
    if (jobs.size() > 1 && ! options.quiet)
        std::cerr << "larimo: " << tally.enhanced.load() << " enhanced, " << tally.skipped.load() << " skipped, "
                  << tally.failed.load() << " failed in "
                  << formatDuration((juce::Time::getMillisecondCounterHiRes() - startMs) * 0.001) << "\n";

    return anyFailed.load() ? 1 : 0;
}
