// The larimo tool as scripts meet it: the real binary, its exact outputs,
// messages and exit codes.

#include "Fixtures.h"

#include "engine/io/Utf8.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace larimo::test;

namespace
{

// Drives the built binary through a shell in temporary folders and checks its two output streams,
// its exit status and the files it leaves. runLarimo() puts a shell prefix before the quoted
// binary, which the tests use to change folder, set limits or switch user, and collects what came
// back in a Result. Exit status 0 means that no file failed, 1 that a file failed and 2 a usage
// error; 130 and 137 belong to runs ended by SIGINT and SIGKILL. Arguments reach the shell as
// written, so a test quotes its own paths and may use shell syntax in them.
struct Result
{
    int status = -1;
    std::string out, err;
};

// The prefix is joined straight to the binary's path, so it has to end in a separator: "&& " after
// a command, or a space after a variable assignment.
Result runLarimo(const std::string& args, const std::string& prefix = {})
{
    Result r;
    r.status = shell(prefix + q(LARIMO_CLI_PATH) + " " + args, &r.out, &r.err);
    return r;
}

// Blank lines are dropped, so indices and sizes in the tests count only lines with text.
juce::StringArray lines(const std::string& text)
{
    juce::StringArray result;
    result.addLines(juce::String(text));
    result.removeEmptyStrings();
    return result;
}

// The environment to run the tool in with HOME at `home`: as root, as the
// user nobody instead (root may write anywhere), with `dir` and `home` opened
// to that user.
std::string asOrdinaryUser(const TempDir& dir, const juce::File& home)
{
    // An ordinary user is already held back by the folder permissions, so only HOME has to change.
    if (geteuid() != 0)
        return "HOME=" + q(home.getFullPathName()) + " ";

    // The user nobody must be able to pass through the temporary folder to reach anything in it,
    // and must own `home` to create folders there. EXPECT is used because ASSERT returns without a
    // value and cannot stand in a function that returns a string.
    EXPECT_EQ(shell("chmod 755 " + q(dir.path().getFullPathName()) + " && chown nobody " + q(home.getFullPathName())), 0);
    // setpriv keeps the environment it is given, so the HOME assigned in front of it reaches the
    // tool.
    return "HOME=" + q(home.getFullPathName()) + " setpriv --reuid=nobody --regid=nogroup --clear-groups ";
}

// Runs the tool on "long.wav" in `dir`, sends it `signal` once it is
// enhancing (after `wait` more), and returns its exit status as the shell
// saw it; its stderr is left in err.txt.
std::string signalWhileEnhancing(const TempDir& dir, const std::string& signal, const std::string& wait)
{
    // The tool runs in the background so that $! holds its process id. The loop polls for the
    // phase line up to 2000 times, 5 ms apart, so for 10 s or a little more, and then the signal
    // goes out in either case. A shell without job control starts background commands with SIGINT
    // ignored, so the INT case also relies on the tool installing its own handler. For a process
    // killed by a signal, wait gives 128 plus the signal's number.
    auto script = "cd " + q(dir.path().getFullPathName()) + " && (" + q(LARIMO_CLI_PATH)
                  + " long.wav 2>err.txt & pid=$!; "
                    "for i in $(seq 1 2000); do grep -q Enhancing err.txt && break; sleep 0.005; done; "
                    "sleep " + wait + "; kill -" + signal + " $pid; wait $pid; echo $? > status.txt)";
    EXPECT_EQ(shell(script), 0);
    // trim() removes the newline that echo wrote, so callers can compare the bare number.
    return dir.file("status.txt").loadFileAsString().trim().toStdString();
}

} // namespace

TEST(Cli, VersionAndHelp)
{
    auto version = runLarimo("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "1.0.0\n");

    auto help = runLarimo("--help");
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the option list that follows may change freely.
    EXPECT_EQ(help.out.rfind("Usage: larimo [options] FILE...\n", 0), 0u);
    EXPECT_EQ(help.err, "");
}

TEST(Cli, UsageErrorsExitWithTwo)
{
    const std::pair<const char*, const char*> cases[] = {
        { "", "larimo: no input file given\n" },
        { "--target 5 a.wav", "larimo: --target must be 0, -3 or -6, not \"5\"\n" },
        { "--program 3 a.wav", "larimo: --program must be 0, 1 or 2, not \"3\"\n" },
        { "--quality max a.wav", "larimo: --quality must be normal, hq or ultra, not \"max\"\n" },
        { "--jobs 0 a.wav", "larimo: --jobs must be a whole number of at least 1, not \"0\"\n" },
        { "--threads two a.wav", "larimo: --threads must be a whole number of at least 1, not \"two\"\n" },
        { "--frobnicate a.wav", "larimo: unknown option --frobnicate\n" },
        { "--loudnes -16 a.wav", "larimo: unknown option --loudnes\n" },
        { "a.wav --target", "larimo: option --target needs a value\n" },
        { "-o x.wav a.wav b.wav", "larimo: -o takes one input file; use --out-dir for several\n" },
        { "-o x.wav --out-dir d a.wav", "larimo: -o and --out-dir cannot be used together\n" },
        { "--out-dir /tmp a.wav sub/a.flac", "larimo: a.wav and sub/a.flac would both be written to /tmp/a_LARIMO.wav\n" },
        { "-o /tmp a.wav", "larimo: -o names a folder: /tmp (use --out-dir for a folder)\n" },
        { "-o out/new/ a.wav", "larimo: -o names a folder: out/new/ (use --out-dir for a folder)\n" },
        { "--out-dir /etc/passwd a.wav", "larimo: --out-dir names a file, not a folder: /etc/passwd\n" },
        { "--loudness -3 a.wav", "larimo: --loudness must be a number from -30 to -10 (LUFS), not \"-3\"\n" },
        { "--loudness loud a.wav", "larimo: --loudness must be a number from -30 to -10 (LUFS), not \"loud\"\n" },
        { "--ceiling 2 a.wav", "larimo: --ceiling must be a number from -12 to -0.1 (dBTP), not \"2\"\n" },
        { "--preset loud a.wav", "larimo: --preset must be podcast, streaming or broadcast, not \"loud\"\n" },
        { "--preset Podcast a.wav", "larimo: --preset must be podcast, streaming or broadcast, not \"Podcast\"\n" },
        { "--level-only --preset podcast a.wav", "larimo: --loudness and --preset do not apply to --level-only\n" },
        { "--leveller smooth a.wav", "larimo: --leveller must be classic or voices, not \"smooth\"\n" },
        { "--de-ess yes a.wav", "larimo: --de-ess must be on or off, not \"yes\"\n" },
        { "--level-only --de-ess on a.wav", "larimo: --de-ess does not apply to --level-only\n" },
        { "--dehum on a.wav", "larimo: --dehum must be auto or off, not \"on\"\n" },
        { "--level-only --dehum auto a.wav", "larimo: --dehum does not apply to --level-only\n" },
        { "--declick yes a.wav", "larimo: --declick must be on or off, not \"yes\"\n" },
        { "--breaths 0 a.wav", "larimo: --breaths must be off or a number from -40 to -1 (dB), not \"0\"\n" },
        { "--breaths soft a.wav", "larimo: --breaths must be off or a number from -40 to -1 (dB), not \"soft\"\n" },
        { "--level-only --breaths -12 a.wav", "larimo: --breaths does not apply to --level-only\n" },
        { "--max-pause 0.1 a.wav", "larimo: --max-pause must be a number from 0.3 to 60 (seconds), not \"0.1\"\n" },
        { "--max-pause off a.wav", "larimo: --max-pause must be a number from 0.3 to 60 (seconds), not \"off\"\n" },
        { "--nr strong a.wav", "larimo: --nr must be adaptive or classic, not \"strong\"\n" },
        { "--nr Adaptive a.wav", "larimo: --nr must be adaptive or classic, not \"Adaptive\"\n" },
        { "--level-only --nr adaptive a.wav", "larimo: --nr does not apply to --level-only\n" },
        { "-o out.txt a.wav", "larimo: -o must end in the extension of a format (wav, mp3, m4a, opus or flac), not out.txt\n" },
        { "-o episode.ogg a.wav", "larimo: -o must end in the extension of a format (wav, mp3, m4a, opus or flac), not episode.ogg\n" },
        { "-o episode a.wav", "larimo: -o must end in the extension of a format (wav, mp3, m4a, opus or flac), not episode\n" },
        { "--format ogg a.wav", "larimo: --format must be wav, mp3, m4a, opus or flac, not \"ogg\"\n" },
        { "--format mp3 -o x.flac a.wav", "larimo: --format mp3 does not match -o x.flac\n" },
        { "--bitrate fast --format mp3 a.wav", "larimo: --bitrate must be a whole number of kbit/s, not \"fast\"\n" },
        { "--bitrate 500 -o x.mp3 a.wav", "larimo: --bitrate for mp3 must be from 32 to 320 (kbit/s), not 500\n" },
        { "--bitrate 8 --format opus a.wav", "larimo: --bitrate for opus must be from 16 to 256 (kbit/s), not 8\n" },
        { "--bitrate 128 -o x.flac a.wav", "larimo: --bitrate applies to mp3, m4a and opus, not to flac\n" },
        { "--bitrate 128 a.wav", "larimo: --bitrate applies to mp3, m4a and opus, not to wav\n" },
        { "--report r.html a.wav b.wav", "larimo: --report takes one input file; use --report-dir for several\n" },
        { "--report r.html --report-dir d a.wav", "larimo: --report and --report-dir cannot be used together\n" },
        { "--report /tmp a.wav", "larimo: --report names a folder: /tmp (use --report-dir for a folder)\n" },
        { "--report-dir /etc/passwd a.wav", "larimo: --report-dir names a file, not a folder: /etc/passwd\n" },
        { "--report /tmp/x.wav -o /tmp/x.wav a.wav", "larimo: --report must end in .html or .htm, not /tmp/x.wav\n" },
        { "--report a.wav a.wav", "larimo: --report must end in .html or .htm, not a.wav\n" },
        { "--report a.html a.html", "larimo: a.html would be overwritten by its own result\n" },
        { "y.wav y_LARIMO.wav", "larimo: y_LARIMO.wav would be overwritten by the result of y.wav\n" },
        { "y_LARIMO.wav y.wav", "larimo: y_LARIMO.wav would be overwritten by the result of y.wav\n" },
        { "--report-dir . y.wav y_LARIMO.html", "larimo: y_LARIMO.html would be overwritten by the report of y.wav\n" },
        { "--report", "larimo: option --report needs a value\n" },
        { "--multitrack -o m.wav a.wav", "larimo: --multitrack takes 2 to 8 tracks, not 1\n" },
        { "--multitrack -o m.wav 1 2 3 4 5 6 7 8 9", "larimo: --multitrack takes 2 to 8 tracks, not 9\n" },
        { "--multitrack a.wav b.wav", "larimo: --multitrack needs -o FILE for the mix\n" },
        { "--multitrack --out-dir d a.wav b.wav", "larimo: --multitrack needs -o FILE for the mix\n" },
        { "--multitrack --level-only -o m.wav a.wav b.wav", "larimo: --level-only does not apply to --multitrack\n" },
        { "--multitrack --report r.html -o m.wav a.wav b.wav", "larimo: --report does not apply to --multitrack\n" },
        { "--pan a.wav", "larimo: --pan applies to --multitrack only\n" },
        { "--stems d a.wav", "larimo: --stems applies to --multitrack only\n" },
        { "--multitrack --stems /etc/passwd -o m.wav a.wav b.wav", "larimo: --stems names a file, not a folder: /etc/passwd\n" },
        { "--multitrack -o b.wav a.wav b.wav", "larimo: b.wav would be overwritten by the mix\n" },
        { "--multitrack -o m.wav a.wav b.wav ./a.wav", "larimo: a.wav and ./a.wav are the same file (--multitrack takes each track once)\n" },
        { "--multitrack -o m.wav /etc/passwd /etc/../etc/passwd",
          "larimo: /etc/passwd and /etc/../etc/passwd are the same file (--multitrack takes each track once)\n" },
        { "--multitrack -o \"$(printf 'm\\351.wav')\" a.wav b.wav",
          "larimo: --multitrack writes only names that are UTF-8, not m\351.wav\n" },
        { "--multitrack --stems /tmp/s -o m.wav x/a.wav y/a.flac",
          "larimo: x/a.wav and y/a.flac would both be written to /tmp/s/a_LARIMO.wav\n" },
    };

    for (const auto& [args, message] : cases)
    {
        SCOPED_TRACE(args);
        auto r = runLarimo(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message + std::string("Run larimo --help to see the options.\n"));
    }
}

// The man page and the README's table are made from the table --help is made
// from: the README holds the table as it is made now, and the man page
// renders every entry of it whole, its synopsis and then all of its text.
TEST(Cli, TheManPageAndTheReadmeShowEveryOption)
{
    std::string table;
    ASSERT_EQ(shell(q(LARIMO_DOCS_PATH) + " markdown", &table), 0);
    EXPECT_TRUE(juce::File(LARIMO_README).loadFileAsString().contains(juce::String(table)))
        << "the README's table of options is not this:\n" << table;

    std::string page, err;
    ASSERT_EQ(shell("LC_ALL=C MANWIDTH=1000 man -l " + q(LARIMO_MAN_PAGE), &page, &err), 0);
    EXPECT_EQ(err, "");
    juce::StringArray rendered;
    for (auto line : lines(page))
    {
        while (line.contains("  "))
            line = line.replace("  ", " ");
        rendered.add(line.trim());
    }

    int entries = 0;
    for (const auto& row : lines(table))
    {
        if (! row.startsWith("| `"))
            continue;

        const auto plain = [](const juce::String& cell) { return cell.replace("`", "").replace("\\|", "|"); };
        const auto synopsis = plain(row.fromFirstOccurrenceOf("| ", false, false).upToFirstOccurrenceOf("` | ", false, false));
        const auto text = plain(row.fromFirstOccurrenceOf("` | ", false, false).dropLastCharacters(2));
        SCOPED_TRACE(synopsis);
        // A short synopsis has its text beside it, a long one under it.
        const auto at = rendered.indexOf(synopsis);
        if (at >= 0)
            EXPECT_EQ(rendered[at + 1], text);
        else
            EXPECT_TRUE(rendered.contains(synopsis + " " + text)) << page;
        ++entries;
    }
    EXPECT_EQ(entries, 30);
}

// Several files at once as JSON: one object per file with every result field.
TEST(Cli, BatchWithJsonReportsEveryField)
{
    TempDir dir;
    makeSpeech(dir, "one.wav", "-r 48000 -c 2 -b 16");
    makeSpeech(dir, "two.flac", "-r 44100 -c 1 -b 16");
    makeSpeech(dir, "three.ogg", "-r 48000 -c 2");
    auto outDir = dir.file("results");

    auto r = runLarimo("--json --quiet --jobs 2 --target 0 --quality hq --out-dir " + q(outDir.getFullPathName()) + " "
                    + q(dir.file("one.wav").getFullPathName()) + " " + q(dir.file("two.flac").getFullPathName()) + " "
                    + q(dir.file("three.ogg").getFullPathName()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const juce::StringArray fields { "input", "ok", "message", "outputPath", "sampleRate", "numChannels", "sourceNumChannels",
                                     "lengthInSamples", "noiseFloorDb", "speechLevelDb", "levelledSpeechDb",
                                     "speechPercent", "leveller", "voiceCount", "deEss", "deEssThresholdDb", "deEssMedianDb", "deEssMaxDb",
                                     "nr", "dehum", "humHz", "humHarmonics", "humHighestHarmonic", "humLevelDb", "declick", "clicksRepaired",
                                     "breathReductionDb", "breathsReduced", "maxPauseSeconds", "pausesShortened", "pauseSecondsCut", "nrDepthDb", "nrSpeechDepthDb", "gateOpenPercent",
                                     "expanderThresholdDb", "expanderThreshold2Db", "expanderDepthDb",
                                     "quietestBurstDb", "residualNoiseDb", "compressorThresholdDb", "outputGainDb",
                                     "stereoPeakExcessDb", "stereoAnalysed", "stereoInfo", "stereoMatrix",
                                     "clipThresholdDb", "clipperPeak", "clipDistortionDb", "clippedPercent",
                                     "ceilingDb", "limiterThresholdDb", "stereoSeconds", "noiseFrames",
                                     "speechBurstCount", "latencySamples", "analysisSeconds", "noiseSeconds",
                                     "measureSeconds", "renderSeconds", "totalSeconds", "rf64", "loudnessLufs",
                                     "loudnessRangeLu", "truePeakDb", "sourceLoudnessLufs", "loudnessTargetLufs",
                                     "loudnessShortfallLu", "format", "bitrateKbps", "tagNotes" };

    auto objects = lines(r.out);
    ASSERT_EQ(objects.size(), 3);
    juce::StringArray outputs;

    for (const auto& line : objects)
    {
        juce::var parsed;
        ASSERT_TRUE(juce::JSON::parse(line, parsed).wasOk()) << line;
        auto* object = parsed.getDynamicObject();
        ASSERT_NE(object, nullptr);

        juce::StringArray names;
        for (const auto& property : object->getProperties())
            names.add(property.name.toString());
        EXPECT_EQ(names, fields);

        EXPECT_TRUE((bool) parsed["ok"]);
        EXPECT_EQ(parsed["message"].toString(), "");
        EXPECT_EQ((double) parsed["ceilingDb"], -0.3);  // printed as the float's shortest form
        EXPECT_TRUE(parsed["stereoMatrix"].isArray());
        EXPECT_EQ(parsed["stereoMatrix"].size(), 4);
        EXPECT_TRUE(parsed["stereoInfo"].getDynamicObject() != nullptr);
        EXPECT_TRUE(parsed["lengthInSamples"].isInt() || parsed["lengthInSamples"].isInt64());
        outputs.add(juce::File(parsed["outputPath"].toString()).getFileName());
    }

    outputs.sort(false);
    EXPECT_EQ(outputs, juce::StringArray({ "one_LARIMO.wav", "three_LARIMO.wav", "two_LARIMO.wav" }));
    EXPECT_EQ(readAudio(outDir.getChildFile("two_LARIMO.wav")).sampleRate, 44100.0);
}

// --report: a page for the file, named in the report, whose figures are the
// JSON report's exactly; --report-dir: a page for each file of a batch; a
// page that cannot be written fails the file (exit status 1) and keeps its result.
TEST(Cli, VisualReportPages)
{
    TempDir dir;
    makeSpeech(dir, "one.wav", "-r 48000 -c 2 -b 16");
    makeSpeech(dir, "two.flac", "-r 44100 -c 1 -b 16");
    const auto cd = "cd " + q(dir.path().getFullPathName()) + " && ";

    // The page is named relative to the working folder, while reportPath is expected as a full
    // path.
    auto r = runLarimo("--json --quiet --report page.html one.wav", cd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    juce::var json;
    ASSERT_TRUE(juce::JSON::parse(juce::String(r.out), json).wasOk()) << r.out;
    EXPECT_EQ(json["reportPath"].toString(), dir.file("page.html").getFullPathName());

    // Parsed as XML, so the page must be well formed: a tag left open, which a browser would
    // accept, gives a null pointer here.
    auto page = juce::XmlDocument::parse(dir.file("page.html"));
    ASSERT_NE(page, nullptr);
    int figures = 0;
    // Held in a std::function because the lambda calls itself for each child element; a lambda
    // stored in an auto variable could not name itself this way.
    std::function<void(const juce::XmlElement&)> compare = [&](const juce::XmlElement& e) {
        if (e.hasAttribute("data-value"))
        {
            // The number as the JSON line writes it (the framework's JSON reader rounds).
            const auto key = e.getStringAttribute("data-key").toStdString();
            const auto at = r.out.find("\"" + key + "\":");
            ASSERT_NE(at, std::string::npos) << key;
            // Skips the key, its two quotes and the colon. For ceilingDb, 9 characters long, the
            // value starts 12 characters after the opening quote.
            const auto from = at + key.size() + 3;
            // The value ends at the next comma or closing brace, which suits plain numbers; an
            // array such as stereoMatrix would be cut at its first comma.
            EXPECT_EQ(e.getStringAttribute("data-value").toStdString(), r.out.substr(from, r.out.find_first_of(",}", from) - from)) << key;
            ++figures;
        }
        for (auto* child : e.getChildIterator())
            compare(*child);
    };
    compare(*page);
    // Without a minimum, a page carrying no figures would pass the comparison above unnoticed.
    EXPECT_GE(figures, 12);

    r = runLarimo("--quiet --report-dir pages one.wav two.flac", cd);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : { "one_LARIMO.html", "two_LARIMO.html" })
    {
        EXPECT_NE(r.out.find("  report -> " + dir.file("pages").getChildFile(name).getFullPathName().toStdString() + "\n"),
                  std::string::npos) << r.out;
        EXPECT_NE(juce::XmlDocument::parse(dir.file("pages").getChildFile(name)), nullptr) << name;
    }

    // No folder can be created under /proc, not even by root, so the write fails whoever runs the
    // tests.
    r = runLarimo("--quiet --report /proc/none/page.html -o fresh.wav one.wav", cd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "one.wav: Cannot write the report /proc/none/page.html\n");
    EXPECT_TRUE(dir.file("fresh.wav").existsAsFile());
    EXPECT_EQ(r.out.find("report ->"), std::string::npos);
}

// A failure is "FILE: message" on stderr and exit status 1; the other files
// are still enhanced. Plain phase lines go to stderr when it is not a terminal,
// and a batch ends with a line that counts what became of its files.
TEST(Cli, AFailedFileIsReportedAndTheRestDone)
{
    TempDir dir;
    makeSpeech(dir, "good.wav", "-r 48000 -c 1 -b 16");
    makeSpeech(dir, "done.wav", "-r 48000 -c 1 -b 16");
    dir.file("done_LARIMO.wav").replaceWithText("done before");
    dir.file("bad.wav").replaceWithText("not audio");

    auto r = runLarimo("--skip-existing good.wav bad.wav done.wav", "cd " + q(dir.path().getFullPathName()) + " && ");
    EXPECT_EQ(r.status, 1);

    auto err = lines(r.err);
    EXPECT_TRUE(err[err.size() - 1].matchesWildcard("larimo: 1 enhanced, 1 skipped, 1 failed in 0:0?", false)) << r.err;
    EXPECT_EQ(err[0], "bad.wav: No decoder recognises this file as audio (LARIMO reads WAV, AIFF, FLAC, MP3, Ogg, Opus, M4A, W64, CAF or a video's sound)");
    EXPECT_TRUE(err.contains("good.wav: Analysing")) << r.err;
    EXPECT_TRUE(err.contains("good.wav: Enhancing")) << r.err;

    auto out = lines(r.out);
    ASSERT_GE(out.size(), 1);
    EXPECT_EQ(out[0], "good.wav -> " + dir.file("good_LARIMO.wav").getFullPathName());
    EXPECT_TRUE(r.out.find("x real time") != std::string::npos);
    EXPECT_TRUE(dir.file("good_LARIMO.wav").existsAsFile());
    EXPECT_FALSE(dir.file("bad_LARIMO.wav").exists());
}

// Inputs that cannot be enhanced are each said by their cause before any
// work; one whose run fails for its length is called too short, however loud.
TEST(Cli, EachUnreadableInputIsSaidByItsCause)
{
    TempDir dir;
    dir.file("some-folder").createDirectory();
    dir.file("empty.wav").create();
    dir.file("notes.txt").replaceWithText("not audio");
    dir.file("locked.wav").replaceWithText("not readable");
    const auto cd = "cd " + q(dir.path().getFullPathName()) + " && ";
    ASSERT_EQ(shell(cd + "chmod 000 locked.wav && sox -n -r 48000 -c 1 -b 16 short.wav synth 0.05 sine 440 vol 0.1"), 0);

    const std::pair<std::string, std::string> cases[] = {
        { "missing.wav", "No such file" },
        { "some-folder/", "This is a folder, not a recording (name the files in it, as in folder/*.wav)" },
        { "empty.wav", "The file is empty (0 bytes)" },
        { "notes.txt", "No decoder recognises this file as audio (LARIMO reads WAV, AIFF, FLAC, MP3, Ogg, Opus, M4A, W64, CAF or a "
                       "video's sound)" },
        { "locked.wav", "Cannot read this file (no permission)" },
        { "short.wav", "The file is too short to enhance (under half a second)" },  // said once it is analysed
    };

    std::string args, expected;
    for (const auto& [name, message] : cases)
    {
        args += " " + name;
        expected += name + ": " + message + "\n";
    }

    // As root the file without permissions is readable all the same.
    const auto prefix = asOrdinaryUser(dir, dir.file("some-folder"));
    auto r = runLarimo("--quiet" + args, cd + prefix);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected);

    r = runLarimo("--quiet --json missing.wav", cd);
    EXPECT_EQ(r.status, 1);
    const auto json = juce::JSON::parse(juce::String(r.out));
    EXPECT_FALSE((bool) json["ok"]);
    EXPECT_EQ(json["message"].toString(), "No such file");
}

// Programs choose the target exactly as the processor's programs do.
TEST(Cli, ProgramsChooseTheCeiling)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.wav", "-r 8000 -c 1 -b 16");
    // The last entry gives no option and must land on the same -3 dB as program 0, which pins the
    // default.
    const std::pair<const char*, double> cases[] = { { "--program 0", -3.0 }, { "--program 1", -0.3 },
                                                     { "--program 2", -6.0 }, { "--target -6", -6.0 },
                                                     { "", -3.0 } };

    for (const auto& [option, ceiling] : cases)
    {
        SCOPED_TRACE(option);
        auto r = runLarimo("--json --quiet " + std::string(option) + " " + q(in.getFullPathName()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_DOUBLE_EQ((double) juce::JSON::parse(juce::String(r.out))["ceilingDb"], ceiling);
    }
}

// A preset is a starting point: what is given on its own, before or after
// it, takes the place of the preset's value.
TEST(Cli, APresetSetsDefaultsThatOtherOptionsChange)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.wav", "-r 8000 -c 1 -b 16");

    struct Case
    {
        const char* options;
        double ceiling, loudness;
        const char* leveller;
        bool deEss;
    };
    const Case cases[] = {
        { "--preset podcast", -1.0, -16.0, "voices", true },
        { "--preset podcast --loudness -19", -1.0, -19.0, "voices", true },
        { "--target -3 --preset broadcast", -3.0, -23.0, "voices", true },
        { "--preset streaming --ceiling -2 --leveller classic --de-ess off", -2.0, -14.0, "classic", false },
        { "--preset broadcast --preset podcast", -1.0, -16.0, "voices", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options);
        auto r = runLarimo("--json --quiet " + std::string(c.options) + " " + q(in.getFullPathName()));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto json = juce::JSON::parse(juce::String(r.out));
        EXPECT_DOUBLE_EQ((double) json["ceilingDb"], c.ceiling);
        EXPECT_DOUBLE_EQ((double) json["loudnessTargetLufs"], c.loudness);
        EXPECT_EQ(json["leveller"].toString(), c.leveller);
        EXPECT_EQ((bool) json["deEss"], c.deEss);
    }
}

TEST(Cli, LevelOnlyRendersWithoutTheChain)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.wav", "-r 16000 -c 1 -b 16");
    auto r = runLarimo("--json --quiet --level-only " + q(in.getFullPathName()));
    ASSERT_EQ(r.status, 0) << r.err;
    auto json = juce::JSON::parse(juce::String(r.out));
    EXPECT_EQ((int) json["latencySamples"], 0);
    EXPECT_EQ((int) json["noiseFrames"], 0);
    // With no processing delay to make up for, the output must have exactly as many frames as the
    // source.
    EXPECT_EQ(readAudio(dir.file("in_LARIMO.wav")).frames(), readAudio(in).frames());
}

TEST(Cli, OutputOptionNamesTheFile)
{
    TempDir dir;
    auto in = makeSpeech(dir, "in.aiff", "-r 44100 -c 2 -b 16");
    // The folder renders does not exist yet and the file name contains a space, so this covers
    // creating the folder as well as keeping the name in one piece.
    auto out = dir.file("renders/final take.wav");

    auto r = runLarimo("--quiet -o " + q(out.getFullPathName()) + " " + q(in.getFullPathName()));
    ASSERT_EQ(r.status, 0) << r.err;
    // The source has 16 bits; a WAV result is written with 24.
    EXPECT_EQ(readAudio(out).bitsPerSample, 24);
}

// A source in a folder the user cannot write to is rendered into Documents/LARIMO.
// -o and --out-dir are where the user wants the result: when it cannot go
// there, the file fails and nothing is written anywhere else.
TEST(Cli, AnExplicitDestinationIsHonouredOrTheFileFails)
{
    TempDir dir;
    auto in = makeSpeech(dir, "talk.flac", "-r 44100 -c 1");
    auto locked = dir.file("locked");
    auto home = dir.file("home");
    locked.createDirectory();
    home.createDirectory();
    // Written before the chmod below takes away the right to create files in the folder.
    ASSERT_TRUE(locked.getChildFile("mine.wav").replaceWithText("an earlier file"));

    // The source is made readable for other users, so that a failure can only concern the
    // destination. Mode 555 still lets the folder be listed and entered, but nothing can be
    // created in it.
    ASSERT_EQ(shell("chmod 644 " + q(in.getFullPathName()) + " && chmod 555 " + q(locked.getFullPathName())), 0);
    const auto prefix = asOrdinaryUser(dir, home);

    // The four ways to meet the locked folder: a new file in it, a file that already exists there,
    // the folder as output folder, and a new folder that would have to be created inside it.
    const std::pair<std::string, juce::File> cases[] = {
        { "-o " + q(locked.getChildFile("out.wav").getFullPathName()), locked.getChildFile("out.wav") },
        { "-o " + q(locked.getChildFile("mine.wav").getFullPathName()), locked.getChildFile("mine.wav") },
        { "--out-dir " + q(locked.getFullPathName()), locked.getChildFile("talk_LARIMO.wav") },
        { "--out-dir " + q(locked.getChildFile("new").getFullPathName()), locked.getChildFile("new/talk_LARIMO.wav") },
    };

    for (const auto& [destination, target] : cases)
    {
        SCOPED_TRACE(destination);
        auto r = runLarimo("--quiet " + destination + " " + q(in.getFullPathName()), prefix);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, in.getFullPathName() + ": Cannot write the output file\n");
        EXPECT_EQ(r.out, "");
    }

    EXPECT_EQ(locked.getChildFile("mine.wav").loadFileAsString(), "an earlier file");
    auto files = dir.allFiles();
    files.sort(false);
    // The listing covers the whole temporary folder, home included, so it also shows that no
    // result went to the Documents fallback.
    EXPECT_EQ(files.joinIntoString(" "), "locked/mine.wav talk.flac");
}

TEST(Cli, ReadOnlySourceFolderFallsBackToDocuments)
{
    TempDir dir;
    auto sources = dir.file("sources");
    sources.createDirectory();
    auto in = makeSpeech(dir, "sources/talk.flac", "-r 44100 -c 1");
    auto home = dir.file("home");
    home.createDirectory();

    const auto prefix = asOrdinaryUser(dir, home);
    // Done last, because the source had to be written into this folder first. Reading from it
    // still works.
    ASSERT_EQ(shell("chmod 555 " + q(sources.getFullPathName())), 0);

    auto r = runLarimo("--quiet " + q(in.getFullPathName()), prefix);
    ASSERT_EQ(r.status, 0) << r.err;

    // The fallback is looked up through HOME, which the prefix points at this test's own folder;
    // the real user's documents are not touched.
    auto expected = home.getChildFile("Documents/LARIMO/talk_LARIMO.wav");
    EXPECT_EQ(lines(r.out)[0], in.getFullPathName() + " -> " + expected.getFullPathName());
    EXPECT_EQ(readAudio(expected).bitsPerSample, 24);
}

// A full disk (here the file-size limit) fails the file, removes the partial
// render and leaves the earlier result alone.
TEST(Cli, FailedWriteLeavesTheEarlierResult)
{
    TempDir dir;
    makeSpeech(dir, "in.wav", "-r 48000 -c 2 -b 16");
    dir.file("in_LARIMO.wav").replaceWithText("earlier result");

    // Ignoring SIGXFSZ is inherited by the tool, so a write beyond the limit returns an error
    // instead of killing the process. The limit counts units of 512 or 1024 bytes depending on the
    // shell, so 100 of them are at most 102400 bytes, while 48 kHz stereo at 24 bits takes 48000 x
    // 2 x 3 = 288000 bytes a second.
    auto r = runLarimo("--quiet --json in.wav", "cd " + q(dir.path().getFullPathName()) + " && trap '' XFSZ && ulimit -f 100 && ");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "in.wav: Write failed (disk full?)\n");
    juce::var json;
    ASSERT_TRUE(juce::JSON::parse(juce::String(r.out), json).wasOk()) << r.out;
    EXPECT_FALSE((bool) json["ok"]);
    EXPECT_EQ(json["outputPath"].toString(), "");  // nothing was written there
    EXPECT_EQ(dir.file("in_LARIMO.wav").loadFileAsString(), "earlier result");
    // Lists hidden files too if any were left, so a partial render under another name would show
    // up here.
    EXPECT_EQ(dir.allFiles(), juce::StringArray({ "in.wav", "in_LARIMO.wav" }));
}

// A file-size limit that the result fits under but the temporary float copy
// does not: the copy is left out, and the result is the one made without it.
TEST(Cli, AFileSizeLimitLeavesOutTheTemporaryCopy)
{
    TempDir dir;
    const auto in = makeSpeech(dir, "in.wav", "-r 48000 -c 2 -b 16");
    const auto cd = "cd " + q(dir.path().getFullPathName()) + " && ";
    ASSERT_EQ(runLarimo("--quiet -o free.wav in.wav", cd).status, 0);
    const auto size = dir.file("free.wav").getSize();

    // The float copy takes a third more than the 24-bit result (the shell's
    // ulimit counts 512-byte blocks).
    const auto limit = std::to_string(size * 7 / 6 / 512);
    auto r = runLarimo("--quiet -o limited.wav in.wav", cd + "ulimit -f " + limit + " && ");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    juce::MemoryBlock a, b;
    ASSERT_TRUE(dir.file("free.wav").loadFileAsData(a));
    ASSERT_TRUE(dir.file("limited.wav").loadFileAsData(b));
    EXPECT_TRUE(a == b);
}

// The format follows -o's extension or --format: the report says what was
// delivered and how it decodes, and results beside the source are named
// with the format's extension.
TEST(Cli, DeliversTheFormatItIsAskedFor)
{
    TempDir dir;
    makeSpeech(dir, "talk.wav", "-r 48000 -c 1 -b 16");
    const auto cd = "cd " + q(dir.path().getFullPathName()) + " && ";

    auto text = runLarimo("--quiet --preset podcast -o episode.mp3 talk.wav", cd);
    ASSERT_EQ(text.status, 0) << text.err;
    const auto report = lines(text.out);
    ASSERT_EQ(report.size(), 11);
    EXPECT_EQ(report[0], "talk.wav -> " + dir.file("episode.mp3").getFullPathName());
    EXPECT_TRUE(report[1].startsWith("  Ready for podcast: -1")) << report[1];
    EXPECT_TRUE(report[2].startsWith("  MP3 96 kbit/s, 1 ch, 48000 Hz, ")) << report[2];
    EXPECT_TRUE(report[3].startsWith("  louder by ") && report[3].endsWith(" dBTP as it decodes")) << report[3];
    EXPECT_TRUE(report[4].startsWith("  speech evened out by the voices leveller (")) << report[4];
    EXPECT_TRUE(report[5].startsWith("  noise turned down adaptively by up to ")) << report[5];  // as the presets reduce it
    EXPECT_TRUE(report[6].startsWith("  the soft clipper rounded off ")) << report[6];
    EXPECT_EQ(report[7], "  hum: none found");  // the presets look for it
    EXPECT_TRUE(report[8].startsWith("  de-esser: ")) << report[8];  // and turn the de-esser on
    EXPECT_TRUE(report[9].startsWith("  clicks: ")) << report[9];     // the clicks repaired
    EXPECT_TRUE(report[10].startsWith("  breaths: ")) << report[10];  // and the breaths turned down
    std::string probed;
    ASSERT_EQ(shell("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,bit_rate -of default=nw=1:nk=1 "
                        + q(dir.file("episode.mp3").getFullPathName()), &probed), 0);
    EXPECT_EQ(probed, "mp3\n96000\n");

    auto json = runLarimo("--quiet --json --format opus --bitrate 40 talk.wav", cd);
    ASSERT_EQ(json.status, 0) << json.err;
    juce::var r;
    ASSERT_TRUE(juce::JSON::parse(juce::String(json.out), r).wasOk()) << json.out;
    EXPECT_EQ(r["outputPath"].toString(), dir.file("talk_LARIMO.opus").getFullPathName());
    EXPECT_EQ(r["format"].toString(), "opus");
    EXPECT_EQ((int) r["bitrateKbps"], 40);
    EXPECT_EQ((double) r["deliveredSampleRate"], 48000.0);
    EXPECT_LE((double) r["deliveredTruePeakDb"], -3.0);
    EXPECT_GE((int) r["encodings"], 1);
    EXPECT_TRUE(dir.file("talk_LARIMO.opus").existsAsFile());

    // A run that fails reports the format it was asked for.
    ASSERT_EQ(shell("sox -n -r 16000 -c 1 " + q(dir.file("silent.wav").getFullPathName()) + " trim 0 2"), 0);
    auto failed = runLarimo("--quiet --json -o silent.opus silent.wav", cd);
    EXPECT_EQ(failed.status, 1);
    ASSERT_TRUE(juce::JSON::parse(juce::String(failed.out), r).wasOk()) << failed.out;
    EXPECT_FALSE((bool) r["ok"]);
    EXPECT_EQ(r["format"].toString(), "opus");

    // A WAV result reports no delivery.
    auto wav = runLarimo("--quiet --json talk.wav", cd);
    ASSERT_EQ(wav.status, 0) << wav.err;
    ASSERT_TRUE(juce::JSON::parse(juce::String(wav.out), r).wasOk());
    EXPECT_EQ(r["format"].toString(), "wav");
    EXPECT_FALSE(r.hasProperty("deliveredTruePeakDb"));
}

// Ctrl-C cancels the running file through the engine's cancel flag: exit 130,
// no result and no temporary file.
TEST(Cli, InterruptCancelsAndCleansUp)
{
    TempDir dir;
    // SoX's repeat 120 plays the speech 121 times over, which gives the signal time to arrive
    // while the file is still being enhanced.
    makeSpeech(dir, "long.wav", "-r 16000 -c 1 -b 16", "repeat 120");
    dir.file("long_LARIMO.wav").replaceWithText("earlier result");

    // 130 is 128 + 2, the number of SIGINT, as shells report an interrupted command.
    EXPECT_EQ(signalWhileEnhancing(dir, "INT", "0"), "130");
    EXPECT_TRUE(dir.file("err.txt").loadFileAsString().endsWith("larimo: interrupted\n"));
    EXPECT_EQ(dir.file("long_LARIMO.wav").loadFileAsString(), "earlier result");
    // The complete listing: besides the inputs and the script's own two files there may be
    // nothing, so a leftover temporary file fails the test under whatever name it has.
    EXPECT_EQ(dir.allFiles(), juce::StringArray({ "err.txt", "long.wav", "long_LARIMO.wav", "status.txt" }));
}

// A run killed outright (SIGKILL, a power cut) leaves nothing: its render
// has no name until it is complete. Parts that older runs left behind are
// cleared by the next run into that folder once nothing holds them.
TEST(Cli, AKilledRunLeavesNothingAndOldPartsAreCleared)
{
    TempDir dir;
    makeSpeech(dir, "long.wav", "-r 16000 -c 1 -b 16", "repeat 120");
    dir.file("long_LARIMO.wav").replaceWithText("earlier result");

    // The extra 0.2 s let the run get further into its work before it dies. SIGKILL cannot be
    // caught, so no cleanup code runs, and the clean folder checked below must come from how the
    // file is written. 137 is 128 + 9.
    EXPECT_EQ(signalWhileEnhancing(dir, "KILL", "0.2"), "137");
    EXPECT_EQ(dir.file("long_LARIMO.wav").loadFileAsString(), "earlier result");
    EXPECT_EQ(dir.allFiles(), juce::StringArray({ "err.txt", "long.wav", "long_LARIMO.wav", "status.txt" }));

    // Parts of ours an hour old go; a fresh one (maybe being written) and
    // other hidden files stay.
    const auto out = dir.file("out");
    out.createDirectory();
    // The first two follow the tool's pattern, a name followed by 16 lower-case hex digits and
    // .part. The third does too but stays new. The last two differ from it: one has no digits, the
    // other has them in upper case.
    for (const auto* name : { ".a_LARIMO.wav.0123456789abcdef.part", ".b.wav.fedcba9876543210.part", ".fresh.wav.00000000000000aa.part",
                              ".notes.part", ".c.wav.0123456789ABCDEF.part" })
        ASSERT_TRUE(out.getChildFile(name).replaceWithText("part"));
    // Ages all but the fresh file. So .fresh is spared by its age alone, and .notes and .c by
    // their names alone.
    ASSERT_EQ(shell("cd " + q(out.getFullPathName()) + " && touch -d '1 hour ago' .a_* .b.* .notes.part .c.*"), 0);

    makeSpeech(dir, "short.wav", "-r 16000 -c 1 -b 16");
    // An ordinary run into the folder is what triggers the clearing; no option asks for it.
    ASSERT_EQ(runLarimo("--quiet --out-dir " + q(out.getFullPathName()) + " " + q(dir.file("short.wav").getFullPathName())).status, 0);

    juce::StringArray left;
    // Hidden files are included in this search, which matters because the parts all start with a
    // dot.
    for (const auto& f : out.findChildFiles(juce::File::findFiles, false, "*"))
        left.add(f.getFileName());
    left.sort(false);
    EXPECT_EQ(left, juce::StringArray({ ".c.wav.0123456789ABCDEF.part", ".fresh.wav.00000000000000aa.part", ".notes.part",
                                        "short_LARIMO.wav" }));
}

// Linux names are bytes: a name that is not valid UTF-8 reaches the file
// system as it was typed, its result keeps the whole stem, and JSON writes
// each such byte as \udcXX (reversible: Python's json and os.fsencode).
TEST(Cli, NamesThatAreNotUtf8KeepTheirBytes)
{
    TempDir dir;
    makeSpeech(dir, "speech.wav", "-r 16000 -c 1 -b 16");
    dir.file("tmp").createDirectory();
    const std::string cd = "cd " + q(dir.path().getFullPathName()) + " && TMPDIR=" + q(dir.file("tmp").getFullPathName()) + " ";
    const std::string source = "\"$(printf 'lone\\351.wav')\"";
    ASSERT_EQ(shell(cd + "mv speech.wav " + source), 0);

    Result json;
    json.status = shell(cd + q(LARIMO_CLI_PATH) + " --quiet --json " + source, &json.out, &json.err);
    ASSERT_EQ(json.status, 0) << json.err;
    const auto folder = dir.path().getFullPathName().toStdString();
    EXPECT_NE(json.out.find("{\"input\":\"lone\\udce9.wav\",\"ok\":true,"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"outputPath\":\"" + folder + "/lone\\udce9_LARIMO.wav\""), std::string::npos) << json.out;
    EXPECT_EQ(shell(cd + "test -f \"$(printf 'lone\\351_LARIMO.wav')\""), 0);

    juce::var parsed;
    EXPECT_TRUE(juce::JSON::parse(juce::String(json.out), parsed).wasOk());

    // -o into a folder that does not exist yet, itself named in bytes; the
    // text report prints the names as they are.
    Result text;
    text.status = shell(cd + q(LARIMO_CLI_PATH) + " --quiet " + source + " -o \"$(printf 'new\\376/out\\351.wav')\"", &text.out,
                        &text.err);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')), "lone\xe9.wav -> " + folder + "/new\xfe/out\xe9.wav");
    EXPECT_EQ(shell(cd + "test -f \"$(printf 'new\\376/out\\351.wav')\""), 0);

    // An existing result is found by its bytes.
    Result skipped;
    skipped.status = shell(cd + q(LARIMO_CLI_PATH) + " --quiet --skip-existing " + source, &skipped.out, &skipped.err);
    EXPECT_EQ(skipped.status, 0);
    EXPECT_EQ(skipped.out, "lone\xe9.wav -> " + folder + "/lone\xe9_LARIMO.wav (already there, skipped)\n");

    // A report page is written under its name's bytes too, in a folder so
    // named; its text is UTF-8, showing such a byte as U+FFFD.
    const struct
    {
        std::string option, printed, bytes;  // the page's name as printf writes it, and its bytes
    } reports[] = {
        { "--report-dir \"$(printf 'pages\\376')\"", "pages\\376/lone\\351_LARIMO.html", "pages\xfe/lone\xe9_LARIMO.html" },
        { "--report \"$(printf 'page\\351.html')\"", "page\\351.html", "page\xe9.html" },
    };
    for (const auto& r : reports)
    {
        SCOPED_TRACE(r.option);
        Result report;
        report.status = shell(cd + q(LARIMO_CLI_PATH) + " --quiet -o report.wav " + r.option + " " + source, &report.out, &report.err);
        ASSERT_EQ(report.status, 0) << report.err;
        EXPECT_NE(report.out.find("  report -> " + folder + "/" + r.bytes + "\n"), std::string::npos) << report.out;
        std::string page;
        ASSERT_EQ(shell(cd + "cat \"$(printf '" + r.printed + "')\"", &page), 0);
        EXPECT_TRUE(larimo::isStrictUtf8(page.data(), page.size()));
        EXPECT_NE(page.find("<title>lone\xef\xbf\xbd.wav"), std::string::npos);
    }

    // Nothing is left of the links the engine worked through.
    EXPECT_TRUE(dir.file("tmp").findChildFiles(juce::File::findFilesAndDirectories, false, "*").isEmpty());
}

// Only the first 32 channels are enhanced; the tool says so.
TEST(Cli, ChannelsBeyondThirtyTwoAreSaid)
{
    TempDir dir;
    const auto speech = readAudio(makeSpeech(dir, "mono.wav", "-r 16000 -c 1 -b 16"));
    // All 40 channels carry the same speech, so the count is the only unusual thing about the
    // file.
    writeWav(dir.file("many.wav"), 16000, std::vector<std::vector<float>>(40, speech.channels[0]), 16);

    auto r = runLarimo("--quiet many.wav", "cd " + q(dir.path().getFullPathName()) + " && ");
    EXPECT_EQ(r.status, 0) << r.err;
    // The notice appears even with --quiet, and the exit status stays 0 because the file was
    // enhanced.
    EXPECT_EQ(r.err, "many.wav: only the first 32 of 40 channels were enhanced\n");
}

// A resumed batch leaves out the inputs whose results exist, and says so.
TEST(Cli, SkipExistingResumesABatch)
{
    TempDir dir;
    makeSpeech(dir, "one.wav", "-r 16000 -c 1 -b 16");
    makeSpeech(dir, "two.wav", "-r 16000 -c 1 -b 16");
    // Plain text and no audio: the existence of the result decides, and its content is not
    // examined.
    dir.file("one_LARIMO.wav").replaceWithText("done before");
    const auto cd = "cd " + q(dir.path().getFullPathName()) + " && ";

    auto r = runLarimo("--quiet --skip-existing one.wav two.wav", cd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto out = lines(r.out);
    ASSERT_GE(out.size(), 2);
    EXPECT_EQ(out[0], "one.wav -> " + dir.file("one_LARIMO.wav").getFullPathName() + " (already there, skipped)");
    EXPECT_EQ(out[1], "two.wav -> " + dir.file("two_LARIMO.wav").getFullPathName());
    EXPECT_EQ(dir.file("one_LARIMO.wav").loadFileAsString(), "done before");
    EXPECT_EQ(readAudio(dir.file("two_LARIMO.wav")).bitsPerSample, 24);

    // The first run has created the result of two.wav, so this time both inputs are skipped.
    r = runLarimo("--quiet --json --skip-existing one.wav two.wav", cd);
    EXPECT_EQ(r.status, 0) << r.err;
    out = lines(r.out);
    ASSERT_EQ(out.size(), 2);
    // A skipped file gets a short object of five fields without any measurements, so readers of
    // the JSON should look at "skipped" before using other fields.
    EXPECT_EQ(out[0], "{\"input\":\"one.wav\",\"ok\":true,\"skipped\":true,\"message\":\"\",\"outputPath\":\""
                          + juce::JSON::escapeString(dir.file("one_LARIMO.wav").getFullPathName()) + "\"}");
    EXPECT_TRUE(out[1].startsWith("{\"input\":\"two.wav\",\"ok\":true,\"skipped\":true")) << out[1];
}

// --multitrack: tracks at other rates and lengths mixed at the highest rate
// and the longest length, a silent track said and left silent, the stems
// aligned with the mix; failures and a cancel leave no mix and no stem.
TEST(Cli, MultitrackMixesTracksOfOtherRatesAndLengths)
{
    TempDir dir;
    makeSpeech(dir, "a.flac", "-r 22050 -c 1 -b 16");
    makeSpeech(dir, "b.wav", "-r 48000 -c 2 -b 24", "pad 10 0");
    ASSERT_EQ(shell("cd " + q(dir.path().getFullPathName()) + " && sox -D -n -r 22050 -c 1 -b 16 silent.wav trim 0 3"), 0);
    const auto in = "cd " + q(dir.path().getFullPathName()) + " && ";
    const auto longest = readAudio(dir.file("b.wav")).frames();

    auto r = runLarimo("--multitrack --json --quiet --stems stems -o mix.wav a.flac b.wav silent.wav", in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "silent.wav: left silent in the mix: The file is (almost) silent\n");

    const auto json = juce::JSON::parse(juce::String(r.out));
    EXPECT_EQ(json["input"].toString(), "a.flac + b.wav + silent.wav");
    EXPECT_TRUE((bool) json["ok"]);
    EXPECT_EQ((double) json["sampleRate"], 48000.0);
    EXPECT_EQ((juce::int64) json["lengthInSamples"], longest);
    EXPECT_EQ((int) json["numChannels"], 1);
    EXPECT_EQ((int) json["failedTrack"], -1);
    EXPECT_EQ(json["leveller"].toString(), "voices");  // this mode's default

    const auto* tracks = json["tracks"].getArray();
    ASSERT_NE(tracks, nullptr);
    ASSERT_EQ(tracks->size(), 3);
    EXPECT_EQ((double) (*tracks)[0]["sampleRate"], 22050.0);
    EXPECT_TRUE((bool) (*tracks)[0]["used"]);
    EXPECT_TRUE((bool) (*tracks)[1]["used"]);
    EXPECT_FALSE((bool) (*tracks)[2]["used"]);
    EXPECT_EQ((*tracks)[2]["message"].toString(), "The file is (almost) silent");

    const auto mix = readAudio(dir.file("mix.wav"));
    EXPECT_EQ(mix.frames(), longest);
    for (const auto* name : { "a_LARIMO.wav", "b_LARIMO.wav", "silent_LARIMO.wav" })
    {
        SCOPED_TRACE(name);
        const auto stem = readAudio(dir.file("stems").getChildFile(name));
        EXPECT_EQ(stem.sampleRate, 48000.0);
        EXPECT_EQ(stem.frames(), longest);
        EXPECT_EQ(stem.channels.size(), 1u);
    }
    const auto silent = readAudio(dir.file("stems/silent_LARIMO.wav")).channels.at(0);
    EXPECT_EQ(std::count(silent.begin(), silent.end(), 0.0f), (long) silent.size());

    // Panned: a stereo mix; the text report has a line per track. The
    // progress on a stderr that is no terminal is a line for each phase of
    // each track as it starts, and never the same line again.
    r = runLarimo("--multitrack --pan -o panned.wav a.flac b.wav", in);
    ASSERT_EQ(r.status, 0) << r.err;
    auto progress = lines(r.err);
    EXPECT_TRUE(progress.contains("panned.wav: Track 2 of 2: Enhancing")) << r.err;
    EXPECT_EQ(progress[progress.size() - 1], "panned.wav: Enhanced");
    const auto count = progress.size();
    progress.removeDuplicates(false);
    EXPECT_EQ(progress.size(), count) << r.err;
    const auto text = lines(r.out);
    EXPECT_EQ(text[0], "a.flac + b.wav -> " + dir.file("panned.wav").getFullPathName());
    EXPECT_TRUE(text[2].contains(" 2 ch, 48000 Hz")) << text[2];
    EXPECT_TRUE(text[text.size() - 2].startsWith("  track 1 a.flac: speech ")) << text.joinIntoString("\n");
    EXPECT_TRUE(text[text.size() - 2].endsWith(", from 22050 Hz"));
    EXPECT_TRUE(text[text.size() - 1].startsWith("  track 2 b.wav: speech "));

    // A track that is no audio; a mix that cannot be written.
    dir.file("notes.txt").replaceWithText("not audio");
    r = runLarimo("--multitrack --quiet --stems failed -o failed.wav a.flac notes.txt", in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "notes.txt: No decoder recognises this file as audio (LARIMO reads WAV, AIFF, FLAC, MP3, Ogg, Opus, M4A, W64, CAF or a video's sound)\n");
    r = runLarimo("--multitrack --quiet --stems failed -o /dev/null/mix.wav a.flac b.wav", in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/dev/null/mix.wav: Cannot write the output file\n");
    EXPECT_FALSE(dir.file("failed.wav").exists());
    EXPECT_TRUE(dir.file("failed").findChildFiles(juce::File::findFiles, false, "*").isEmpty());

    // Interrupted while it works on the tracks: nothing of the run is left.
    makeSpeech(dir, "long1.wav", "-r 16000 -c 1 -b 16", "repeat 40");
    makeSpeech(dir, "long2.wav", "-r 16000 -c 1 -b 16", "pad 5 0 repeat 40");
    ASSERT_EQ(shell(in + "(" + q(LARIMO_CLI_PATH) + " --multitrack --stems cut -o cut.wav long1.wav long2.wav 2>err.txt & pid=$!; "
                    "for i in $(seq 1 2000); do grep -q 'Track 2 of 2: Enhancing' err.txt && break; sleep 0.005; done; "
                    "kill -INT $pid; wait $pid; echo $? > status.txt)"), 0);
    EXPECT_EQ(dir.file("status.txt").loadFileAsString().trim(), "130");
    EXPECT_TRUE(dir.file("err.txt").loadFileAsString().endsWith("larimo: interrupted\n"));
    EXPECT_FALSE(dir.file("cut.wav").exists());
    EXPECT_TRUE(dir.file("cut").findChildFiles(juce::File::findFiles, false, "*").isEmpty());
}
