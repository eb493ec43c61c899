/*
 * Turns the command line into settings and a list of jobs, and prints the help from the same table
 * it parses with. parseOptions finds each option in kOptionRules and lets its function store into
 * a Parsing; once the arguments are read, it fills the gaps from the preset and checks which
 * options go together. planJobs then resolves the paths, settles the format and compares the files
 * to be written with the inputs and with each other, leaving multitrack runs to planMix. These
 * steps stop at the first problem with false and a message in `error`, and planJobs counts on
 * parseOptions having succeeded before it.
 */
#include "cli/Options.h"

#include "cli/Names.h"

#include "engine/Multitrack.h"
#include "engine/io/OutputFile.h"
#include "engine/model/Presets.h"
#include "processor/Choices.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include <sys/stat.h>

namespace larimo::cli
{
namespace
{

// At most nine characters, sign included, so the number fits an int: the largest is 999999999.
// `value` is written only on success.
bool parseInt(const juce::String& text, int& value)
{
    auto t = text.trim();

    if (t.isEmpty() || ! t.substring(t[0] == '-' || t[0] == '+' ? 1 : 0).containsOnly("0123456789")
        || t.length() > 9)
        return false;

    value = t.getIntValue();
    return true;
}

// A decimal number, all of the text.
bool parseNumber(const juce::String& text, float& value)
{
    // strtod stops at the first character it cannot use, so comparing `end` with the end of the
    // text refuses "12dB". Infinity and NaN would parse, hence the test for a finite value.
    const auto t = text.trim().toStdString();
    char* end = nullptr;
    const auto v = t.empty() ? 0.0 : std::strtod(t.c_str(), &end);

    if (t.empty() || end != t.c_str() + t.size() || ! std::isfinite(v))
        return false;

    value = (float) v;
    return true;
}

juce::File resolve(const juce::String& path)
{
    // getChildFile returns an absolute path as it is, so this serves relative and absolute
    // arguments alike.
    return juce::File::getCurrentWorkingDirectory().getChildFile(path);
}

} // namespace

namespace
{

// What the options have said so far, while they are read.
struct Parsing
{
    Parsing(Options& o, juce::String& e) : options(o), error(e) {}

    // Options that no preset touches are stored here as they are read; those a preset also sets
    // wait in the fields below for the end of parseOptions.
    Options& options;
    juce::String& error;
    juce::String name, value;  // the option as given, and its value

    // What was given on its own is kept apart from a preset's values until
    // all options are read: the preset fills in only what was not given.
    std::optional<float> loudness, ceiling;
    std::optional<Leveller> leveller;
    // Empty and false differ: in "--preset podcast --de-ess off" the false says the user chose
    // off, and the preset must not turn it on again.
    std::optional<bool> deEss;
    std::optional<bool> dehum;
    std::optional<bool> declick;
    std::optional<float> breaths;  // 0: off
    std::optional<bool> adaptiveNr;
    // Points into kPresets. A later --preset replaces an earlier one, whose values are then not
    // used at all.
    const Preset* preset = nullptr;

    // Returns false so that a rule can refuse in one expression, either "return p.fail(...)" or
    // after "||".
    bool fail(const juce::String& message)
    {
        error = message;
        return false;
    }

    // A switch: `into` is whether the value is `on`; a value that is
    // neither `on` nor `off` is refused ("NAME must be ON or OFF, not ...").
    bool onOrOff(std::optional<bool>& into, const char* on, const char* off)
    {
        if (value != on && value != off)
            return fail(name + " must be " + on + " or " + off + ", not \"" + value + "\"");

        // `on` is the word that stands for true, whatever it says: "--nr adaptive" stores true and
        // "--nr classic" stores false.
        into = value == on;
        return true;
    }

    // The value's whole number, at least 1; else false with "LABEL must be
    // WHAT, not "VALUE"".
    bool wholeNumber(int& number, const char* label, const char* what)
    {
        // parseInt stores the number before it is compared with 1, so after "--jobs 0" the option
        // holds 0; parseOptions returns false right then.
        return (parseInt(value, number) && number >= 1)
               || fail(juce::String(label) + " must be " + what + ", not \"" + value + "\"");
    }

    // A number from `low` to `high`, in `unit`.
    bool number(float low, float high, const char* range, const char* unit, float& result)
    {
        // Both ends are allowed. `range` is only the wording of `low` and `high` for the message,
        // so change the three together.
        if (! parseNumber(value, result) || result < low || result > high)
            return fail(name + " must be a number from " + range + " (" + unit + "), not \"" + value + "\"");
        return true;
    }

    // A file or folder name, not empty, for option `label`.
    bool path(const juce::String& label, const char* kind, juce::String& result)
    {
        // An empty string means "not given" in the checks of parseOptions and planJobs, so
        // "--out-dir=" has to be refused here or it would count as no option at all.
        if (value.isEmpty())
            return fail(label + " needs a " + kind + " name");
        result = value;
        return true;
    }
};

// One option: the names it goes by, the value it takes ("--name value" or
// "--name=value"; null for none) as the usage text shows it, what it does,
// and the text that explains it in --help, the man page and the README (a
// "~" there is a space that lines are not broken at).
struct OptionRule
{
    std::array<const char*, 2> names;  // an unused one null
    const char* value;
    // A plain function pointer, so the lambdas in the table capture nothing and work only through
    // the Parsing. On false, parseOptions stops and expects `error` to be set already.
    bool (*apply)(Parsing&);
    const char* text;

    bool takesValue() const { return value != nullptr; }

    bool isNamed(const juce::String& name) const
    {
        // Options with one name leave the second slot null, which is skipped before the
        // comparison.
        return std::any_of(names.begin(), names.end(), [&](const char* n) { return n != nullptr && name == n; });
    }
};

// In the order --help shows them.
const OptionRule kOptionRules[] = {
    { { "--target" }, "0|-3|-6",
      [](Parsing& p) {
          int target = 0;
          if (! parseInt(p.value, target) || (target != 0 && target != -3 && target != -6))
              return p.fail("--target must be 0, -3 or -6, not \"" + p.value + "\"");

          // The targets 0, -3 and -6 become the indices 0, 1 and 2; the test above lets no other
          // value get here.
          p.options.settings.ceilingDb = kTargetCeilings[(size_t) (-target / 3)];
          // The setting alone could not show that the user chose it. This copy marks it as given,
          // so a preset before or after it leaves the ceiling alone. --target, --program and
          // --ceiling write the same two places, so the last of them wins.
          p.ceiling = p.options.settings.ceilingDb;
          return true;
      },
      "true-peak ceiling: -0.3, -3.0 or -6.0 dBTP (default~-3)" },
    { { "--program" }, "0|1|2",
      [](Parsing& p) {
          int program = 0;
          if (! parseInt(p.value, program) || program < 0 || program > 2)
              return p.fail("--program must be 0, 1 or 2, not \"" + p.value + "\"");

          // Two steps: the program gives the index of a target, and that index gives the ceiling,
          // so a program follows its target if the table of ceilings changes.
          p.options.settings.ceilingDb = kTargetCeilings[(size_t) kProgramTargets[(size_t) program]];
          p.ceiling = p.options.settings.ceilingDb;
          return true;
      },
      "the same as a target: 0~Podcast (-3~dB peak), 1~Loud (0~dB peak), 2~Headroom (-6~dB peak)" },
    { { "--ceiling" }, "DB",
      [](Parsing& p) {
          float db = 0.0f;
          if (! p.number(-12.0f, -0.1f, "-12 to -0.1", "dBTP", db))
              return false;

          p.options.settings.ceilingDb = db;
          p.ceiling = db;
          return true;
      },
      "any true-peak ceiling from -12 to -0.1~dBTP" },
    { { "--loudness" }, "LUFS",
      [](Parsing& p) {
          float lufs = 0.0f;
          if (! p.number(-30.0f, -10.0f, "-30 to -10", "LUFS", lufs))
              return false;

          // Not put into the settings yet: a preset may still supply a loudness, and parseOptions
          // copies whichever holds at the end.
          p.loudness = lufs;
          return true;
      },
      "make the result this loud (integrated loudness, -30 to -10~LUFS) instead of placing the speech peaks under the "
      "ceiling" },
    { { "--preset" }, "podcast|streaming|broadcast",
      [](Parsing& p) {
          // Cleared first, so that an unknown name after a valid --preset is refused instead of
          // passing with the earlier pointer.
          p.preset = nullptr;
          for (const auto& preset : kPresets)
              if (p.value == preset.name)
                  p.preset = &preset;

          return p.preset != nullptr
                 || p.fail("--preset must be podcast, streaming or broadcast, not \"" + p.value + "\"");
      },
      "podcast (-16~LUFS, -1~dBTP), streaming (-14~LUFS, -1~dBTP) or broadcast (-23~LUFS, -1~dBTP), each with the "
      "voices leveller, the de-esser, the hum removal, the adaptive noise reduction, click repair and breaths turned "
      "down by 8~dB: a starting point, which --loudness, --ceiling, --target, --program, --leveller, --de-ess, "
      "--dehum, --nr, --declick and --breaths change (--preset podcast --loudness -19)" },
    { { "--leveller" }, "classic|voices",
      [](Parsing& p) {
          if (p.value == "classic")
              p.leveller = Leveller::classic;
          else if (p.value == "voices")
              p.leveller = Leveller::voices;
          else
              return p.fail("--leveller must be classic or voices, not \"" + p.value + "\"");
          return true;
      },
      "classic (the default) evens out the level smoothly over about a second; voices tells the speakers apart and "
      "brings every voice and sentence to one level, moving the gain only in pauses: pick it for interviews, guests on "
      "weaker microphones, or a speaker who leans in and out" },
    { { "--de-ess" }, "on|off",
      [](Parsing& p) { return p.onOrOff(p.deEss, "on", "off"); },
      "turn down sibilants (\"s\", \"sh\") where they stand out more than the recording's own did, against a threshold "
      "measured on the recording (default off; on with a preset)" },
    { { "--dehum" }, "auto|off",
      [](Parsing& p) { return p.onOrOff(p.dehum, "auto", "off"); },
      "auto finds mains hum and buzz (a 45-65 Hz fundamental and its harmonics) and notches it out, under speech as "
      "in the pauses, following its drift; where there is none it does nothing (default off; auto with a preset)" },
    { { "--nr" }, "classic|adaptive",
      [](Parsing& p) { return p.onOrOff(p.adaptiveNr, "adaptive", "classic"); },
      "classic (the default) takes out the noise the pauses show, as it was there; adaptive goes on learning it under "
      "speech, following coloured noise (a fan, air conditioning, rumble, traffic) where it falls, keeps what is left "
      "of it even in the pauses, and has the voices leveller judge each phrase with the noise under it taken out "
      "(adaptive with a preset)" },
    { { "--declick" }, "on|off",
      [](Parsing& p) { return p.onOrOff(p.declick, "on", "off"); },
      "repair mouth clicks, lip smacks, crackle and digital clicks (impulses of a few milliseconds that stand out of "
      "the sound around them) by interpolating the damaged samples from both sides; every other sample stays as it "
      "was (default off; on with a preset)" },
    { { "--breaths" }, "DB|off",
      [](Parsing& p) {
          if (p.value == "off")
          {
              // Off is stored as 0 and not left empty, since empty would let a preset bring its
              // own reduction back. A typed 0 is refused by the range below, so "off" is the one
              // way to write it.
              p.breaths = 0.0f;
              return true;
          }
          float db = 0.0f;
          // number has already set a message, but one that does not mention "off"; this replaces
          // it.
          if (! p.number(-40.0f, -1.0f, "-40 to -1", "dB", db))
              return p.fail("--breaths must be off or a number from -40 to -1 (dB), not \"" + p.value + "\"");
          p.breaths = db;
          return true;
      },
      "turn the breaths between phrases down by DB (-40 to -1, e.g. -12), with short fades that stop short of the "
      "words (default off; -8 with a preset)" },
    { { "--max-pause" }, "SECONDS",
      [](Parsing& p) {
          float seconds = 0.0f;
          if (! p.number(0.3f, 60.0f, "0.3 to 60", "seconds", seconds))
              return false;
          // Stored at once, because the preset step does not touch pauses.
          p.options.settings.maxPauseSeconds = seconds;
          return true;
      },
      "shorten every pause between phrases that is longer than SECONDS (0.3 to 60) to that length, cut where it is "
      "quietest with a short crossfade of the room tone; chapters move with the cuts, and the report says how much "
      "time was taken out (default: pauses stay as they are)" },
    { { "--quality" }, "normal|hq|ultra",
      [](Parsing& p) {
          // Lower-cased first, so HQ and hq mean the same.
          const auto q = p.value.toLowerCase();
          auto& oversampling = p.options.settings.oversampling;

          if (q == "normal")
              oversampling = 1;
          else if (q == "hq")
              oversampling = 2;
          else if (q == "ultra")
              oversampling = 4;
          else
              return p.fail("--quality must be normal, hq or ultra, not \"" + p.value + "\"");
          return true;
      },
      "oversampling of clipper and limiter: 1x, 2x, 4x (default ultra)" },
    { { "--level-only" }, nullptr,
      [](Parsing& p) {
          // Clashes with --nr, --loudness and others are looked for after the last argument, so
          // the order in which they are given makes no difference.
          p.options.settings.renderMode = RenderMode::levellingOnly;
          return true;
      },
      "only high-pass, stereo fix and levelling: no noise reduction, dynamics or limiting" },
    { { "-o", "--output" }, "PATH", [](Parsing& p) { return p.path("-o", "file", p.options.outPath); },
      "output file (one input only); its extension picks the format: .wav, .mp3, .m4a (AAC), .opus or .flac" },
    { { "--format" }, "wav|mp3|m4a|opus|flac",
      [](Parsing& p) {
          // Left empty unless given, so that planJobs can tell a typed "--format wav" from the
          // default: only a typed format can contradict the extension of -o.
          p.options.format = deliveryFormatNamed(p.value);
          return p.options.format.has_value()
                 || p.fail("--format must be " + deliveryFormatList() + ", not \"" + p.value + "\"");
      },
      "the results' format for --out-dir and results beside the source (default wav: 24-bit). mp3, m4a and opus are "
      "encoded with the source's tags, chapters and cover and kept under the ceiling as they decode; flac is the 24-bit "
      "render, lossless" },
    { { "--bitrate" }, "KBPS",
      [](Parsing& p) { return p.wholeNumber(p.options.settings.bitrateKbps, "--bitrate", "a whole number of kbit/s"); },
      "bit rate of mp3, m4a and opus (default mp3 and m4a: 96~mono, 128~stereo; opus: 48~mono, 64~stereo)" },
    { { "--out-dir" }, "DIR", [](Parsing& p) { return p.path(p.name, "folder", p.options.outDir); },
      "folder for the output files" },
    { { "--report" }, "FILE.html", [](Parsing& p) { return p.path(p.name, "file", p.options.reportPath); },
      "also write a one-page visual report of the enhancement (one input only): what was delivered and whether it meets "
      "its target, the waveforms before and after, levelling, gate, loudness, clipper and limiter over time, noise, and "
      "the figures; one HTML page that opens from disk in any browser and prints" },
    { { "--report-dir" }, "DIR", [](Parsing& p) { return p.path(p.name, "folder", p.options.reportDir); },
      "a report for every input, <name>_LARIMO.html in DIR" },
    { { "--multitrack" }, nullptr, [](Parsing& p) { return p.options.multitrack = true; },
      "the files (2 to 8, -o for the mix) are one recording made with one microphone per person: each track is levelled "
      "(by default with the voices leveller) and cleaned on its own, each microphone is turned down where it only picks "
      "up another speaker (bleed) or nothing, and the tracks are mixed and finished as one" },
    { { "--pan" }, nullptr, [](Parsing& p) { return p.options.pan = true; },
      "with --multitrack: a stereo mix with the speakers a little apart, in the order of the files from left to right" },
    { { "--stems" }, "DIR", [](Parsing& p) { return p.path(p.name, "folder", p.options.stemsDir); },
      "with --multitrack: also each processed track as it goes into the mix, <name>_LARIMO.wav in DIR, at the mix's "
      "rate and length" },
    { { "-j", "--jobs" }, "N",
      [](Parsing& p) { return p.wholeNumber(p.options.jobs, "--jobs", "a whole number of at least 1"); },
      "enhance up to N files at once (default 1)" },
    { { "--threads" }, "N",
      [](Parsing& p) { return p.wholeNumber(p.options.settings.threads, "--threads", "a whole number of at least 1"); },
      "threads for each file (default: the machine's cores when one file is enhanced at a time, else 1); the output is "
      "the same whatever the threads" },
    { { "--skip-existing" }, nullptr, [](Parsing& p) { return p.options.skipExisting = true; },
      "leave out inputs whose result already exists (to resume a batch)" },
    { { "--json" }, nullptr, [](Parsing& p) { return p.options.json = true; },
      "print one JSON object per file on stdout instead of the report; in file names, each byte that is not part of "
      "valid UTF-8 is written as \\udcXX" },
    { { "-q", "--quiet" }, nullptr, [](Parsing& p) { return p.options.quiet = true; },
      "no progress display, and no summary line after a batch" },
    { { "-h", "--help" }, nullptr, [](Parsing& p) { p.options.action = Options::Action::help; return true; },
      "show this text" },
    { { "--version" }, nullptr, [](Parsing& p) { p.options.action = Options::Action::version; return true; },
      "show the version" },
};

// Words of `text` in lines of at most `width` characters, each after `indent`.
juce::String wrapped(const juce::String& text, int indent, int width)
{
    juce::StringArray words;
    words.addTokens(text, " ", "");
    juce::String result, line;

    for (const auto& word : words)
    {
        // The 1 is the space before the word, and `width` includes the indent. The first word of a
        // line is taken without a test, so a word longer than the line stands alone instead of
        // causing empty lines.
        if (line.isNotEmpty() && indent + line.length() + 1 + word.length() > width)
        {
            result << juce::String::repeatedString(" ", indent) << line << "\n";
            line.clear();
        }
        line << (line.isEmpty() ? "" : " ") << word;
    }

    // The last line is still in `line` and is added here. The "~" marks become spaces only now,
    // after the breaking, so "-16~LUFS" was one word until this point and cannot be split.
    return (result + juce::String::repeatedString(" ", indent) + line + "\n").replaceCharacter('~', ' ');
}

} // namespace

// Reads the arguments from left to right, then settles what depends on several of them. Files are
// appended and settings that no option names mostly keep what they held, so pass a fresh Options.
// After false, `options` may be half filled and only `error` is of use.
bool parseOptions(const juce::StringArray& args, Options& options, juce::String& error)
{
    bool onlyFiles = false;
    Parsing parsing { options, error };

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        // A lone "-" counts as a file name, and so does everything after "--", which is how a file
        // called "-take.wav" can be given.
        if (onlyFiles || ! arg.startsWith("-") || arg == "-")
        {
            options.files.add(arg);
            continue;
        }

        if (arg == "--")
        {
            onlyFiles = true;
            continue;
        }

        // Split at the first "=" only, so "--out-dir=a=b" has the value "a=b". Whether a "=" was
        // there is kept apart from the value: "--out-dir=" has an empty value, and must not take
        // the next argument instead.
        const bool hasInlineValue = arg.containsChar('=');
        parsing.name = arg.upToFirstOccurrenceOf("=", false, false);
        parsing.value = hasInlineValue ? arg.fromFirstOccurrenceOf("=", false, false) : juce::String();

        const auto* rule = std::find_if(std::begin(kOptionRules), std::end(kOptionRules),
                                        [&](const OptionRule& r) { return r.isNamed(parsing.name); });

        if (rule == std::end(kOptionRules))
        {
            error = "unknown option " + parsing.name;
            return false;
        }

        if (rule->takesValue() && ! hasInlineValue)
        {
            if (i + 1 >= args.size())
            {
                error = "option " + parsing.name + " needs a value";
                return false;
            }

            // The next argument is taken even if it starts with a dash, which "--loudness -19"
            // needs. Advancing `i` keeps it from being read again as an option or a file.
            parsing.value = args[++i];
        }
        else if (! rule->takesValue() && hasInlineValue)
        {
            error = "option " + parsing.name + " takes no value";
            return false;
        }

        if (! rule->apply(parsing))
            return false;
    }

    // References, so that the preset fills in the Parsing itself. The ceiling is only read, as the
    // preset's ceiling goes straight into the settings.
    auto& loudness = parsing.loudness;
    const auto& ceiling = parsing.ceiling;
    auto& leveller = parsing.leveller;
    auto& deEss = parsing.deEss;
    const auto* preset = parsing.preset;

    // A preset is a starting point: a loudness, ceiling, leveller, de-esser,
    // hum removal or noise reduction given on its own, before or after it,
    // takes the place of the preset's.
    if (preset != nullptr)
    {
        // With "--preset podcast --loudness -19" the loudness already holds -19 and stays, while
        // the ceiling and the rest come from the preset.
        if (! loudness.has_value())
            loudness = preset->loudnessLufs;

        // A ceiling given on its own is in the settings already, so only its absence needs work
        // here.
        if (! ceiling.has_value())
            options.settings.ceilingDb = preset->ceilingDb;

        if (! leveller.has_value())
            leveller = preset->leveller;

        if (! deEss.has_value())
            deEss = preset->deEss;

        if (! parsing.dehum.has_value())
            parsing.dehum = preset->dehum;

        // The preset names a mode while the option is kept as a switch, so the mode is turned into
        // "is it adaptive" and back into a mode below.
        if (! parsing.adaptiveNr.has_value())
            parsing.adaptiveNr = preset->nr == NoiseReduction::adaptive;

        if (! parsing.declick.has_value())
            parsing.declick = preset->declick;

        if (! parsing.breaths.has_value())
            parsing.breaths = preset->breathReductionDb;
    }

    // Each microphone of a multitrack recording is levelled phrase by phrase.
    options.settings.leveller = leveller.value_or(options.multitrack ? Leveller::voices : Leveller::classic);
    // From here on, what neither an option nor the preset decided is off.
    options.settings.deEss = deEss.value_or(false);
    options.settings.dehum = parsing.dehum.value_or(false);
    options.settings.nr = parsing.adaptiveNr.value_or(false) ? NoiseReduction::adaptive : NoiseReduction::classic;

    // After the merge an adaptive mode from the preset looks the same as one the user typed, so
    // this test is left out when there is a preset. That combination is refused further down, by
    // the test on the loudness the preset has filled in. The tests on breaths, hum and de-essing
    // work the same way.
    if (options.settings.nr == NoiseReduction::adaptive && options.settings.renderMode == RenderMode::levellingOnly
        && preset == nullptr)
    {
        error = "--nr does not apply to --level-only";
        return false;
    }

    options.settings.declick = parsing.declick.value_or(false);
    options.settings.breathReductionDb = parsing.breaths.value_or(0.0f);

    // Below 0 means a reduction is wanted, so "--breaths off" is accepted together with
    // --level-only.
    if (options.settings.breathReductionDb < 0.0f && options.settings.renderMode == RenderMode::levellingOnly
        && preset == nullptr)
    {
        error = "--breaths does not apply to --level-only";
        return false;
    }

    if (options.settings.dehum && options.settings.renderMode == RenderMode::levellingOnly && preset == nullptr)
    {
        error = "--dehum does not apply to --level-only";
        return false;
    }

    if (options.settings.deEss && options.settings.renderMode == RenderMode::levellingOnly && preset == nullptr)
    {
        error = "--de-ess does not apply to --level-only";
        return false;
    }

    // No exception for a preset here: it has supplied a loudness by now, so this is where a preset
    // with --level-only ends, and why the message names both options.
    if (loudness.has_value() && options.settings.renderMode == RenderMode::levellingOnly)
    {
        error = "--loudness and --preset do not apply to --level-only";
        return false;
    }

    // Stays empty when neither an option nor a preset gave a loudness, which leaves the level to
    // the ceiling.
    options.settings.loudnessLufs = loudness;

    // A destination the user named is honoured or the file fails; only a
    // result beside the source may go elsewhere.
    options.settings.exactOutput = options.outPath.isNotEmpty() || options.outDir.isNotEmpty();

    // Help and version need no files, so they leave before files are asked for. Mistakes in the
    // options themselves have been reported by then, even next to --help.
    if (options.action != Options::Action::enhance)
        return true;

    if (options.files.isEmpty())
    {
        error = "no input file given";
        return false;
    }

    if (options.outPath.isNotEmpty() && options.outDir.isNotEmpty())
    {
        error = "-o and --out-dir cannot be used together";
        return false;
    }

    if (options.multitrack)
    {
        if (options.files.size() < 2 || options.files.size() > Multitrack::kMaxTracks)
        {
            error = "--multitrack takes 2 to " + juce::String(Multitrack::kMaxTracks) + " tracks, not "
                    + juce::String(options.files.size());
            return false;
        }

        // planMix resolves this path without testing it again, so a mix must not get past here
        // without one.
        if (options.outPath.isEmpty())
        {
            error = "--multitrack needs -o FILE for the mix";
            return false;
        }

        // Each entry pairs whether an option was given with its name. The first that was given is
        // the one the message names, so the order matters when there are several.
        const std::pair<bool, const char*> notWith[] = {
            { options.settings.renderMode == RenderMode::levellingOnly, "--level-only" },
            { options.reportPath.isNotEmpty(), "--report" },
            { options.reportDir.isNotEmpty(), "--report-dir" },
        };

        for (const auto& [given, option] : notWith)
            if (given)
            {
                error = juce::String(option) + " does not apply to --multitrack";
                return false;
            }
    }
    else if (options.pan || options.stemsDir.isNotEmpty())
    {
        // If both were given, the message names --pan.
        error = juce::String(options.pan ? "--pan" : "--stems") + " applies to --multitrack only";
        return false;
    }

    // With --multitrack the files are tracks of one result, so one -o for several of them is
    // right.
    if (options.outPath.isNotEmpty() && options.files.size() > 1 && ! options.multitrack)
    {
        error = "-o takes one input file; use --out-dir for several";
        return false;
    }

    if (options.reportPath.isNotEmpty() && options.reportDir.isNotEmpty())
    {
        error = "--report and --report-dir cannot be used together";
        return false;
    }

    // Multitrack runs with a report were turned away above, so several files here are several
    // recordings that would all claim the one page.
    if (options.reportPath.isNotEmpty() && options.files.size() > 1)
    {
        error = "--report takes one input file; use --report-dir for several";
        return false;
    }

    // Set only when a report will be written, so that other runs do not ask the engine for it.
    options.settings.gatherSeries = options.reportPath.isNotEmpty() || options.reportDir.isNotEmpty();

    return true;
}

namespace
{

// The one job of --multitrack: the mix at -o, the tracks beside it, and
// their stems, none of them onto another or onto a track.
// One file under two names: the same path, or the same file on its device.
bool isSameFile(const juce::File& a, const juce::File& b)
{
    // stat follows links, so a link and its target have the same device and inode, as do two hard
    // links. Where either file cannot be looked up, only equal paths count as the same.
    struct stat x {}, y {};
    return a == b
           || (::stat(bytesOf(a.getFullPathName()).c_str(), &x) == 0 && ::stat(bytesOf(b.getFullPathName()).c_str(), &y) == 0
               && x.st_dev == y.st_dev && x.st_ino == y.st_ino);
}

// Adds exactly one job on success and none on failure. parseOptions must have seen to it that
// there are at least two files and that -o is set.
bool planMix(const Options& options, DeliveryFormat format, std::vector<Job>& jobs, juce::String& error)
{
    // Names go to the engine as they are: they must be UTF-8.
    for (const auto& name : { options.outPath, options.stemsDir })
        if (carriesRawBytes(name))
        {
            error = "--multitrack writes only names that are UTF-8, not " + name;
            return false;
        }

    Job job;
    job.argument = options.files.joinIntoString(" + ");
    job.trackArguments = options.files;
    job.output = resolve(options.outPath);
    job.format = format;
    // An empty File stands for "no stems"; the loop over the stems below depends on that.
    job.stems = options.stemsDir.isNotEmpty() ? resolve(options.stemsDir) : juce::File();

    if (options.stemsDir.isNotEmpty() && isFile(job.stems))
    {
        error = "--stems names a file, not a folder: " + options.stemsDir;
        return false;
    }

    for (const auto& arg : options.files)
    {
        if (carriesRawBytes(arg))
        {
            error = "--multitrack reads only tracks whose names are UTF-8, not " + arg;
            return false;
        }

        // Each pass adds one track or returns, so job.tracks[i] belongs to options.files[i]. The
        // messages below use that to name a track as the user typed it.
        job.tracks.push_back(resolve(arg));
    }

    // Each track once: the same file twice (by its name, or a link to it)
    // would be taken for two voices each other's bleed.
    for (size_t i = 0; i < job.tracks.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (isSameFile(job.tracks[i], job.tracks[j]))
            {
                error = options.files[(int) j] + " and " + options.files[(int) i]
                        + " are the same file (--multitrack takes each track once)";
                return false;
            }

    // Nothing written onto a track, nor two results onto one file.
    const auto overwrites = [&](const juce::File& written, const char* what) {
        // True means a clash, with `error` set. The position of the hit is also the index of the
        // argument to name.
        const auto hit = std::find(job.tracks.begin(), job.tracks.end(), written);
        if (hit != job.tracks.end())
            error = options.files[(int) (hit - job.tracks.begin())] + " would be overwritten by " + what;
        return hit != job.tracks.end();
    };

    if (overwrites(job.output, "the mix"))
        return false;

    // Maps each path to be written to the argument that will be blamed for it. It starts with the
    // mix, so that a stem cannot land on the mix either.
    std::map<juce::String, juce::String> taken { { job.output.getFullPathName(), options.outPath } };

    // Does nothing without --stems, as job.stems is then empty.
    for (size_t i = 0; i < job.tracks.size() && job.stems != juce::File(); ++i)
    {
        const auto stem = job.stems.getChildFile(OutputFile::resultNameFor(job.tracks[i]));

        if (overwrites(stem, "a stem"))
            return false;

        // Tracks from different folders can share a name: a/anna.wav and b/anna.wav would both
        // become anna_LARIMO.wav in the stems' folder.
        if (auto it = taken.find(stem.getFullPathName()); it != taken.end())
        {
            error = it->second + " and " + options.files[(int) i] + " would both be written to " + stem.getFullPathName();
            return false;
        }

        taken[stem.getFullPathName()] = options.files[(int) i];
    }

    jobs.push_back(job);
    return true;
}

} // namespace

// Checks what concerns the whole run first, then plans file by file, and last compares the jobs
// with each other. After false, `jobs` may hold the files planned before the problem and must not
// be run.
bool planJobs(const Options& options, std::vector<Job>& jobs, juce::String& error)
{
    jobs.clear();
    std::map<juce::String, juce::String> taken;  // output path -> argument

    // A file name for -o and a folder for --out-dir, never the other way round.
    if (options.outPath.isNotEmpty()
        && (options.outPath.endsWithChar('/') || isDirectory(resolve(options.outPath))))
    {
        // The test for a trailing slash refuses "new/" even before such a folder exists, when
        // isDirectory would still say no.
        error = "-o names a folder: " + options.outPath + " (use --out-dir for a folder)";
        return false;
    }

    // A folder that does not exist yet passes; only something other than a folder in its place is
    // refused.
    if (options.outDir.isNotEmpty() && isFile(resolve(options.outDir)))
    {
        error = "--out-dir names a file, not a folder: " + options.outDir;
        return false;
    }

    if (options.reportPath.isNotEmpty()
        && (options.reportPath.endsWithChar('/') || isDirectory(resolve(options.reportPath))))
    {
        error = "--report names a folder: " + options.reportPath + " (use --report-dir for a folder)";
        return false;
    }

    // A page never takes the place of a recording.
    if (options.reportPath.isNotEmpty()
        && ! (options.reportPath.endsWithIgnoreCase(".html") || options.reportPath.endsWithIgnoreCase(".htm")))
    {
        error = "--report must end in .html or .htm, not " + options.reportPath;
        return false;
    }

    if (options.reportDir.isNotEmpty() && isFile(resolve(options.reportDir)))
    {
        error = "--report-dir names a file, not a folder: " + options.reportDir;
        return false;
    }

    // The format: -o's extension, else --format, else WAV.
    auto format = options.format.value_or(DeliveryFormat::wav);

    if (options.outPath.isNotEmpty())
    {
        const auto named = deliveryFormatOf(juce::File(resolve(options.outPath)));

        // An extension that names no format is refused, even when --format was given, instead of
        // writing one format under the name of another.
        if (! named.has_value())
        {
            error = "-o must end in the extension of a format (" + deliveryFormatList() + "), not " + options.outPath;
            return false;
        }

        // "-o talk.mp3" alone gives mp3, and "--format flac -o talk.mp3" is refused. Comparing
        // with `format` instead would turn the WAV default into a clash.
        if (options.format.has_value() && *options.format != *named)
        {
            error = juce::String("--format ") + formatInfo(*options.format).name + " does not match -o " + options.outPath;
            return false;
        }

        format = *named;
    }

    // Has to wait until the format is settled, because the limits are the format's own. A typed
    // bit rate is at least 1, so it is sure to be tested here.
    if (options.settings.bitrateKbps > 0)
    {
        const auto& f = formatInfo(format);

        if (! f.lossy)
        {
            error = juce::String("--bitrate applies to mp3, m4a and opus, not to ") + f.name;
            return false;
        }

        if (options.settings.bitrateKbps < f.minKbps || options.settings.bitrateKbps > f.maxKbps)
        {
            error = juce::String("--bitrate for ") + f.name + " must be from " + juce::String(f.minKbps) + " to "
                    + juce::String(f.maxKbps) + " (kbit/s), not " + juce::String(options.settings.bitrateKbps);
            return false;
        }
    }

    // Handed over only now, so that the mix has gone through the same tests of -o, format and bit
    // rate as a single file.
    if (options.multitrack)
        return planMix(options, format, jobs, error);

    for (const auto& arg : options.files)
    {
        Job job;
        job.argument = arg;
        job.input = resolve(arg);
        job.format = format;

        auto name = OutputFile::resultNameFor(job.input, formatInfo(format).name);

        if (options.outPath.isNotEmpty())
            job.output = resolve(options.outPath);
        else if (options.outDir.isNotEmpty())
            job.output = resolve(options.outDir).getChildFile(name);
        else
        {
            // Results go beside the source if that folder can be written into. Sources from
            // several read-only folders end up together in the fallback folder, where equal names
            // can meet; `taken` below catches that.
            auto folder = job.input.getParentDirectory();
            job.output = isWritableFolder(folder)
                           ? folder.getChildFile(name)
                           : OutputFile::getFallbackFolder().getChildFile(name);
        }

        if (options.reportPath.isNotEmpty())
            job.report = resolve(options.reportPath);
        else if (options.reportDir.isNotEmpty())
            job.report = resolve(options.reportDir).getChildFile(OutputFile::resultNameFor(job.input, "html"));

        // Without a report job.report is an empty File, which matches no input.
        if (job.output == job.input || job.report == job.input)
        {
            error = arg + " would be overwritten by its own result";
            return false;
        }

        if (job.report == job.output)
        {
            error = "the report and the result of " + arg + " would both be written to " + job.output.getFullPathName();
            return false;
        }

        // Results and reports share one map, so a report is also kept off the result of another
        // file.
        for (const auto& file : { job.output, job.report })
        {
            // No report was asked for. If the empty path were entered, the second file of a batch
            // would seem to clash with the first.
            if (file == juce::File())
                continue;

            auto key = file.getFullPathName();

            if (auto it = taken.find(key); it != taken.end())
            {
                error = it->second + " and " + arg + " would both be written to " + key;
                return false;
            }

            // Entered with the argument as typed, so a later clash can name both files: with
            // --out-dir, a/talk.wav and b/talk.wav want the same result.
            taken[key] = arg;
        }

        jobs.push_back(job);
    }

    // Nor onto another input of the batch: it could be written before that
    // input is read, and its result would be made from ours.
    for (const auto& job : jobs)
        for (const auto& other : jobs)
            for (const auto& [written, what] : { std::pair { job.output, "result" }, std::pair { job.report, "report" } })
                if (&other != &job && written != juce::File() && written == other.input)
                {
                    // Looked for only after the loop above, since the input that would be hit may
                    // come later in the list than the job that hits it. A job's own input was
                    // compared when it was planned, so it is passed over here.
                    error = other.argument + " would be overwritten by the " + what + " of " + job.argument;
                    return false;
                }

    return true;
}

// Copies the table in its own order, which is therefore the order of the printed options.
std::vector<OptionHelp> optionHelp()
{
    std::vector<OptionHelp> entries;

    for (const auto& rule : kOptionRules)
    {
        OptionHelp entry;
        for (const auto* name : rule.names)
            if (name != nullptr)
                entry.names.add(name);
        // The null of a switch becomes an empty value, which usageText leaves out of the synopsis.
        entry.value = rule.value;
        // Still holds its "~" marks; wrapped turns them into spaces for --help.
        entry.text = rule.text;
        entries.push_back(entry);
    }

    return entries;
}

juce::String usageText()
{
    juce::String s;
    s << "Usage: larimo [options] FILE...\n\n" << wrapped(kDescription, 0, 80) << "\nOptions:\n";

    // A synopsis of up to 24 characters shares its line with the text and keeps two spaces or more
    // between them. "  --breaths DB|off" has 18 and fits, while "  --leveller classic|voices" has
    // 27, so its text starts on the next line.
    constexpr int kTextColumn = 26;

    for (const auto& entry : optionHelp())
    {
        auto synopsis = "  " + entry.names.joinIntoString(", ") + (entry.value.isEmpty() ? "" : " " + entry.value);
        // Every line comes back indented by the column. Beside a short synopsis the first indent
        // is trimmed off, because the padded synopsis fills that space.
        auto text = wrapped(entry.text, kTextColumn, 80);

        // The text beside a short synopsis, else under it.
        if (synopsis.length() < kTextColumn - 1)
            s << synopsis.paddedRight(' ', kTextColumn) << text.trimStart();
        else
            s << synopsis << "\n" << text;
    }

    s << "\n" << wrapped(kDestinations, 0, 80) << "\n" << wrapped(kBatchSummary, 0, 80) << "\n"
      << wrapped(kExitStatus, 0, 80);
    return s;
}

} // namespace larimo::cli
