// Parameters, programs and the saved state through real bytes.

#include "Fixtures.h"
#include "ProcessorTestSupport.h"
#include "processor/PluginProcessor.h"
#include "engine/model/Presets.h"

#include <gtest/gtest.h>

using namespace larimo::test;

namespace
{

// Test bodies run as members of classes derived from this one, so they call its helpers by bare
// name, and each test gets its own dir. The helpers take the processor as an argument because a
// test may hold two at once, one that saves and one that restores.
class ProcessorState : public ::testing::Test
{
protected:
    // A test body finds this member before the function of the same name in larimo::test. It
    // serves the on/off parameters too, with 0 and 1. The id must belong to a registered
    // parameter, as the pointer is used unchecked.
    static void setChoice(LarimoAudioProcessor& p, const char* id, int index)
    {
        auto* param = p.parameters.getParameter(id);
        // The setter takes a normalised value, so the index is scaled first: among three choices,
        // index 1 becomes 0.5.
        param->setValueNotifyingHost(param->convertTo0to1((float) index));
    }

    // The raw value is in the parameter's own range, not 0 to 1, so for a choice it is the index
    // as a float.
    static int choice(LarimoAudioProcessor& p, const char* id) { return (int) p.parameters.getRawParameterValue(id)->load(); }

    // The polling gives up after 250 seconds, so a hung job reaches the assertion still marked as
    // running. A failure there leaves only this helper; the calling test carries on with its next
    // line.
    static void runJob(LarimoAudioProcessor& p)
    {
        p.startEnhancement();
        collectWhileJobRuns(p);
        ASSERT_EQ(p.jobState.load(), LarimoAudioProcessor::done);
    }

    static juce::MemoryBlock stateOf(LarimoAudioProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation(block);
        return block;
    }

    // A state blob wrapping the given XML text in the framework's container.
    static juce::MemoryBlock blob(const juce::String& xml)
    {
        juce::MemoryBlock block;
        // False makes the stream overwrite the block from its start rather than append to it.
        juce::MemoryOutputStream out(block, false);
        // Written low byte first, this gives 56 43 32 21 in hex, the characters "VC2!" that the
        // container test below reads back.
        out.writeInt(0x21324356);
        // The length counts UTF-8 bytes, not characters, and leaves out the zero byte that follows
        // the text.
        out.writeInt((int) xml.getNumBytesAsUTF8());
        out.write(xml.toRawUTF8(), xml.getNumBytesAsUTF8());
        out.writeByte(0);
        // The stream may have grown the block beyond what was written; flushing trims it to the
        // exact size before it is returned.
        out.flush();
        return block;
    }

    // Keeps JUCE's message thread set up for the whole test. As the first member it is built
    // before dir and destroyed after it.
    juce::ScopedJuceInitialiser_GUI juce;
    TempDir dir;
};

} // namespace

// Pins order, ids, names, defaults and version hints for all eight parameters. Hosts and saved
// states refer to parameters by these, so a change here can detach existing automation or
// sessions.
TEST_F(ProcessorState, ParametersAreTheTwoChoices)
{
    LarimoAudioProcessor p;
    const auto& params = p.getParameters();
    ASSERT_EQ(params.size(), 8);

    auto* target = dynamic_cast<juce::AudioParameterChoice*>(params[0]);
    auto* quality = dynamic_cast<juce::AudioParameterChoice*>(params[1]);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(quality, nullptr);

    EXPECT_EQ(target->paramID, "target");
    EXPECT_EQ(target->getName(100), "Target Output Level");
    EXPECT_EQ(target->choices, juce::StringArray({ "0 dB", "-3 dB", "-6 dB" }));
    // The defaults are -3 dB here and Ultra for the quality below, which is the state a processor
    // has before a test sets anything.
    EXPECT_EQ(target->getIndex(), 1);
    EXPECT_EQ(target->getVersionHint(), 1);

    EXPECT_EQ(quality->paramID, "oversampling");
    EXPECT_EQ(quality->getName(100), "Quality");
    EXPECT_EQ(quality->choices, juce::StringArray({ "Normal", "HQ", "Ultra" }));
    EXPECT_EQ(quality->getIndex(), 2);
    EXPECT_EQ(quality->getVersionHint(), 1);

    // Added later, off unless switched on.
    auto* deEss = dynamic_cast<juce::AudioParameterBool*>(params[2]);
    ASSERT_NE(deEss, nullptr);
    EXPECT_EQ(deEss->paramID, "deEss");
    EXPECT_EQ(deEss->getName(100), "De-esser");
    EXPECT_FALSE(deEss->get());
    EXPECT_EQ(deEss->getVersionHint(), 2);

    // Added with the delivery presets: "Peak only" and the classic leveller
    // render as before they existed.
    auto* loudness = dynamic_cast<juce::AudioParameterChoice*>(params[3]);
    auto* voices = dynamic_cast<juce::AudioParameterBool*>(params[4]);
    ASSERT_NE(loudness, nullptr);
    ASSERT_NE(voices, nullptr);
    EXPECT_EQ(loudness->paramID, "loudness");
    EXPECT_EQ(loudness->getName(100), "Loudness");
    EXPECT_EQ(loudness->choices, juce::StringArray({ "Peak only", "Podcast", "Streaming", "Broadcast" }));
    EXPECT_EQ(loudness->getIndex(), 0);
    EXPECT_EQ(loudness->getVersionHint(), 3);
    EXPECT_EQ(voices->paramID, "voices");
    EXPECT_EQ(voices->getName(100), "Even out voices");
    EXPECT_FALSE(voices->get());
    EXPECT_EQ(voices->getVersionHint(), 3);

    // The clean-up edits: off, so that older states render as they did.
    const std::pair<const char*, const char*> edits[] = { { "declick", "Remove clicks" }, { "breaths", "Soften breaths" },
                                                          { "shortenPauses", "Shorten pauses" } };
    // The three edits follow the five parameters checked above, so they sit at positions 5 to 7.
    for (int i = 0; i < 3; ++i)
    {
        auto* edit = dynamic_cast<juce::AudioParameterBool*>(params[5 + i]);
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->paramID, edits[i].first);
        EXPECT_EQ(edit->getName(100), edits[i].second);
        EXPECT_FALSE(edit->get());
        EXPECT_EQ(edit->getVersionHint(), 4);
    }
}

// A preset chosen as the user does sets its toggles, which stay the user's to
// change; the render's settings are the tool's for the same preset.
TEST_F(ProcessorState, ALoudnessPresetSetsItsTogglesAndTheRenderSettings)
{
    LarimoAudioProcessor p;
    // Index 2 is "-6 dB". It differs from the -1 dB ceiling the presets use, so the checks can
    // tell which of the two reached the render.
    setChoice(p, "target", 2);
    setChoice(p, "oversampling", 1);

    auto settings = p.settingsForRender();
    EXPECT_EQ(settings.ceilingDb, -6.0f);
    // The setting is not the parameter's index: index 1, "HQ", comes out as 2.
    EXPECT_EQ(settings.oversampling, 2);
    EXPECT_FALSE(settings.loudnessLufs.has_value());
    EXPECT_EQ(settings.leveller, larimo::Leveller::classic);
    EXPECT_FALSE(settings.deEss);

    // Each pair is a loudness index and the LUFS value expected for it: Podcast -16, Streaming
    // -14, Broadcast -23. Index 0, "Peak only", has none and is covered at the end.
    const std::tuple<int, float> presets[] = { { 1, -16.0f }, { 2, -14.0f }, { 3, -23.0f } };
    for (auto [index, lufs] : presets)
    {
        SCOPED_TRACE(index);
        // Both toggles go off before each preset, so finding them on afterwards shows that this
        // call to chooseLoudness did it, not the previous round.
        setChoice(p, "voices", 0);
        setChoice(p, "deEss", 0);
        p.chooseLoudness(index);
        EXPECT_EQ(p.getLoudnessIndex(), index);
        EXPECT_TRUE(p.getVoices());
        EXPECT_TRUE(p.getDeEss());

        settings = p.settingsForRender();
        ASSERT_TRUE(settings.loudnessLufs.has_value());
        EXPECT_EQ(*settings.loudnessLufs, lufs);
        EXPECT_EQ(settings.ceilingDb, -1.0f) << "the preset's ceiling, not the row's";
        EXPECT_EQ(settings.oversampling, 2);
        EXPECT_EQ(settings.leveller, larimo::Leveller::voices);
        EXPECT_TRUE(settings.deEss);
        EXPECT_TRUE(settings.declick);
        EXPECT_EQ(settings.breathReductionDb, larimo::kBreathReductionDb);
        EXPECT_EQ(settings.maxPauseSeconds, 0.0) << "pauses stay unless asked";
    }
    setChoice(p, "shortenPauses", 1);
    EXPECT_EQ(p.settingsForRender().maxPauseSeconds, LarimoAudioProcessor::kMaxPauseSeconds);
    setChoice(p, "shortenPauses", 0);

    // The user turns a toggle off under the preset; "Peak only" leaves the toggles as they are.
    setChoice(p, "deEss", 0);
    EXPECT_FALSE(p.settingsForRender().deEss);
    p.chooseLoudness(0);
    // Without a loudness the ceiling comes from the target again, which has stayed at index 2, -6
    // dB, all along.
    EXPECT_FALSE(p.settingsForRender().loudnessLufs.has_value());
    EXPECT_EQ(p.settingsForRender().ceilingDb, -6.0f);
    EXPECT_TRUE(p.getVoices());
    EXPECT_FALSE(p.getDeEss());
}

// A state saved before the loudness, the voices toggle or the de-esser
// existed opens as it did then, whatever the processor held before.
TEST_F(ProcessorState, OldStatesOpenAsTheyDid)
{
    auto in = makeSpeech(dir, "talk.wav", "-r 8000 -c 1 -b 16");
    const auto result = dir.file("talk_LARIMO.wav");
    // A plain copy stands in for a rendered result, because restoring looks for the file and no
    // job has to run.
    in.copyFileTo(result);

    LarimoAudioProcessor p;
    // This also switches the voices and de-esser toggles on, so finding them off after the restore
    // shows that parameters absent from the old state go back to their defaults.
    p.chooseLoudness(2);
    setChoice(p, "oversampling", 0);

    // resultTarget 1 and resultOs 2 equal the two parameter values, and no newer result attributes
    // are given. The result therefore counts as current only if the missing ones are read as the
    // old behaviour.
    auto b = blob("<?xml version=\"1.0\" encoding=\"UTF-8\"?><LARIMO file=\"" + in.getFullPathName() + "\" result=\""
                  + result.getFullPathName() + "\" resultTarget=\"1\" resultOs=\"2\" program=\"0\" version=\"1.0.0\">"
                  "<PARAM id=\"target\" value=\"1.0\"/><PARAM id=\"oversampling\" value=\"2.0\"/></LARIMO>");
    p.setStateInformation(b.getData(), (int) b.getSize());
    EXPECT_EQ(p.getLoudnessIndex(), 0);
    EXPECT_FALSE(p.getVoices());
    EXPECT_FALSE(p.getDeEss());
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::done);
    EXPECT_TRUE(p.isResultCurrent()) << "a result without the newer choices matches them as they were";

    // The new choices round-trip, and the result remembers what it was rendered with.
    p.chooseLoudness(3);
    // The preset has just switched the de-esser on. Turning it off saves a mix that neither the
    // defaults nor the preset would produce, so the restored values must come from the state
    // itself.
    setChoice(p, "deEss", 0);
    {
        const juce::ScopedLock lock(p.statusLock);
        // Takes the present choices as those of the existing result, in place of a render. The
        // call is made with statusLock held.
        p.rememberChoicesOfResult();
    }
    const auto saved = stateOf(p);
    LarimoAudioProcessor restored;
    restored.setStateInformation(saved.getData(), (int) saved.getSize());
    EXPECT_EQ(restored.getLoudnessIndex(), 3);
    EXPECT_TRUE(restored.getVoices());
    EXPECT_FALSE(restored.getDeEss());
    EXPECT_TRUE(restored.isResultCurrent());
    // One toggle that differs from the remembered choices is enough to make the result out of
    // date.
    setChoice(restored, "deEss", 1);
    EXPECT_FALSE(restored.isResultCurrent());
}

TEST_F(ProcessorState, ProgramsSetTheTargetOnly)
{
    LarimoAudioProcessor p;
    EXPECT_EQ(p.getNumPrograms(), 3);
    EXPECT_EQ(p.getProgramName(0), "Podcast (-3 dB peak)");
    EXPECT_EQ(p.getProgramName(1), "Loud (0 dB peak)");
    EXPECT_EQ(p.getProgramName(2), "Headroom (-6 dB peak)");
    // Names outside 0 to 2 come back empty, whereas selecting such a program, further down, clamps
    // the index.
    EXPECT_EQ(p.getProgramName(3), "");
    EXPECT_EQ(p.getProgramName(-1), "");

    setChoice(p, "oversampling", 1);
    // Each row is the index asked for, the program expected and the target index expected. Program
    // and target numbers differ: program 0 is -3 dB, which is target 1. 7 clamps to program 2 and
    // -1 to program 0.
    const std::tuple<int, int, int> cases[] = { { 1, 1, 0 }, { 0, 0, 1 }, { 2, 2, 2 }, { 7, 2, 2 }, { -1, 0, 1 } };

    for (auto [index, program, target] : cases)
    {
        SCOPED_TRACE(index);
        p.setCurrentProgram(index);
        EXPECT_EQ(p.getCurrentProgram(), program);
        EXPECT_EQ(choice(p, "target"), target);
        // Set to 1 before the loop, the quality has to survive every program change.
        EXPECT_EQ(choice(p, "oversampling"), 1);
    }

    // Program names are fixed, so renaming one has no effect.
    p.changeProgramName(0, "Mine");
    EXPECT_EQ(p.getProgramName(0), "Podcast (-3 dB peak)");
}

// The container: magic number, length, one line of XML with its declaration,
// and a trailing zero byte; the root holds the attributes in order.
TEST_F(ProcessorState, SavedStateIsTheFrameworkContainerWithOneLineOfXml)
{
    LarimoAudioProcessor p;
    setChoice(p, "target", 2);
    p.setCurrentProgram(2);
    auto block = stateOf(p);

    // Nine bytes are the container's own: four of magic number, four of length and the closing
    // zero. Having more than that also makes the fixed offsets read below valid.
    ASSERT_GT(block.getSize(), 9u);
    auto* bytes = static_cast<const juce::uint8*>(block.getData());
    EXPECT_EQ(bytes[0], 'V');
    EXPECT_EQ(bytes[1], 'C');
    EXPECT_EQ(bytes[2], '2');
    EXPECT_EQ(bytes[3], '!');
    auto length = juce::ByteOrder::littleEndianInt(bytes + 4);
    EXPECT_EQ(length, block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    // This constructor limits characters while the length counts bytes. There are never more
    // characters than bytes, so nothing is cut off, and the zero byte ends the text.
    juce::String xml(juce::CharPointer_UTF8((const char*) bytes + 8), (size_t) length);
    EXPECT_TRUE(xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << xml;
    EXPECT_FALSE(xml.containsAnyOf("\r\n")) << xml;

    auto root = juce::parseXML(xml);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getTagName(), "LARIMO");
    juce::StringArray attributes;
    for (int i = 0; i < root->getNumAttributes(); ++i)
        attributes.add(root->getAttributeName(i));
    // Comparing the arrays checks the order as well as the names, so a new attribute has to be
    // added here in its place.
    EXPECT_EQ(attributes, juce::StringArray({ "file", "result", "resultTarget", "resultOs", "resultLoudness",
                                              "resultVoices", "resultDeEss", "resultDeclick", "resultBreaths",
                                              "resultShortenPauses", "program", "version" }));
    EXPECT_EQ(root->getStringAttribute("file"), "");
    // -1 marks that there is no result yet, as 0 is a valid target index.
    EXPECT_EQ(root->getIntAttribute("resultTarget"), -1);
    EXPECT_EQ(root->getIntAttribute("program"), 2);
    EXPECT_EQ(root->getStringAttribute("version"), "1.0.0");

    int params = 0;
    for (auto* param : root->getChildWithTagNameIterator("PARAM"))
    {
        ++params;
        if (param->getStringAttribute("id") == "target")
        {
            // Parameters are saved in their own range, so the third choice is stored as 2.0 and
            // not as the normalised 1.0.
            EXPECT_EQ(param->getDoubleAttribute("value"), 2.0);
        }
    }
    EXPECT_EQ(params, 8);  // target, quality, the de-esser, loudness, voices and the three edits
}

TEST_F(ProcessorState, RestoringSourceAndResultBringsBackTheDoneState)
{
    auto in = makeSpeech(dir, "talk.wav", "-r 8000 -c 1 -b 16");
    juce::MemoryBlock saved;
    juce::File result;
    {
        // The scope ends the first processor before the second is made, so only the saved bytes
        // and the files on disk carry over.
        LarimoAudioProcessor p;
        juce::String error;
        ASSERT_TRUE(p.loadFile(in, error));
        // Only the quality is set, so the job renders with the default target, index 1. That is
        // the resultTarget expected after the restore.
        setChoice(p, "oversampling", 0);
        runJob(p);
        result = p.getResultFile();
        p.setCurrentProgram(1);  // target 0 dB: the stored result no longer matches
        // A property that is no parameter, put on the state tree, has to travel with it.
        p.parameters.state.setProperty("uiWidth", 1000, nullptr);
        saved = stateOf(p);
    }

    LarimoAudioProcessor restored;
    restored.setStateInformation(saved.getData(), (int) saved.getSize());
    EXPECT_EQ(restored.sourceFile, in);
    EXPECT_EQ(restored.jobState.load(), LarimoAudioProcessor::done);
    EXPECT_EQ(restored.progress.load(), 1.0f);
    EXPECT_EQ(restored.statusText, "Enhanced");
    EXPECT_EQ(restored.getResultFile(), result);
    EXPECT_EQ(restored.resultTarget, 1);
    EXPECT_EQ(restored.resultOs, 0);
    EXPECT_EQ(restored.getCurrentProgram(), 1);
    EXPECT_EQ(choice(restored, "target"), 0);
    EXPECT_EQ(choice(restored, "oversampling"), 0);
    EXPECT_EQ((int) restored.parameters.state.getProperty("uiWidth"), 1000);
    EXPECT_FALSE(restored.isResultCurrent());  // stored with -3 dB, parameters say 0 dB
    // The done state was rebuilt from the saved paths, not from a render, so there is no render
    // outcome to report.
    EXPECT_FALSE(restored.lastResult.ok);

    // Going back to the target the result was rendered with makes it current again without a new
    // job.
    setChoice(restored, "target", 1);
    EXPECT_TRUE(restored.isResultCurrent());
}

TEST_F(ProcessorState, MissingFilesRestoreOnlyParametersAndProgram)
{
    auto in = makeSpeech(dir, "talk.wav", "-r 8000 -c 1 -b 16");
    // Builds a state whose parameter values and program are the same each time, so the cases
    // differ only in their source and result paths.
    const auto xml = [&](const juce::String& file, const juce::String& result) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LARIMO file=\"" + file + "\" result=\"" + result
               + "\" resultTarget=\"1\" resultOs=\"2\" program=\"9\" version=\"1.0.0\">"
                 "<PARAM id=\"target\" value=\"2.0\"/><PARAM id=\"oversampling\" value=\"0.0\"/></LARIMO>";
    };

    {
        LarimoAudioProcessor p;
        auto b = blob(xml(dir.file("gone.wav").getFullPathName(), dir.file("gone_LARIMO.wav").getFullPathName()));
        p.setStateInformation(b.getData(), (int) b.getSize());
        EXPECT_EQ(choice(p, "target"), 2);
        EXPECT_EQ(choice(p, "oversampling"), 0);
        EXPECT_EQ(p.getCurrentProgram(), 2);  // 9 clamped
        EXPECT_FALSE(p.hasSource);
        EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::idle);
    }
    {
        LarimoAudioProcessor p;
        auto b = blob(xml(in.getFullPathName(), dir.file("gone_LARIMO.wav").getFullPathName()));
        p.setStateInformation(b.getData(), (int) b.getSize());
        // The source exists and is loaded, but with its result gone the job state stays idle and
        // no result file is reported.
        EXPECT_EQ(p.sourceFile, in);
        EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::idle);
        EXPECT_EQ(p.getResultFile(), juce::File());
    }
    {
        LarimoAudioProcessor p;  // a relative source path is not reloaded
        auto b = blob(xml("talk.wav", ""));
        p.setStateInformation(b.getData(), (int) b.getSize());
        EXPECT_FALSE(p.hasSource);
    }
}

TEST_F(ProcessorState, ARootTagInOtherLetterCaseIsAccepted)
{
    LarimoAudioProcessor p;
    auto b = blob("<?xml version=\"1.0\" encoding=\"UTF-8\"?><larimo program=\"2\">"
                  "<PARAM id=\"target\" value=\"0.0\"/><PARAM id=\"oversampling\" value=\"1.0\"/></larimo>");
    p.setStateInformation(b.getData(), (int) b.getSize());
    EXPECT_EQ(choice(p, "target"), 0);
    EXPECT_EQ(choice(p, "oversampling"), 1);
    // Program 2 would set the target to index 2, yet the target stays at the saved 0: restoring
    // takes over the program number without applying the program.
    EXPECT_EQ(p.getCurrentProgram(), 2);

    auto again = stateOf(p);  // still saved under the tree's own type
    auto root = juce::AudioProcessor::getXmlFromBinary(again.getData(), (int) again.getSize());
    EXPECT_EQ(root->getTagName(), "LARIMO");
}

// Corrupt, truncated and foreign blobs change nothing at all.
TEST_F(ProcessorState, BadBlobsAreIgnored)
{
    LarimoAudioProcessor p;
    setChoice(p, "target", 2);
    p.setCurrentProgram(2);
    auto good = stateOf(p);
    // The processor moves away from what the good state holds, so a damaged copy accepted by
    // mistake would show up as target 2 or program 2.
    setChoice(p, "target", 0);
    p.setCurrentProgram(1);
    const auto before = stateOf(p);

    // Takes the block by value, so the good state stays intact. Element 1 is the second 32-bit
    // word, the length at byte 4, stored low byte first on any machine.
    auto withLength = [](juce::MemoryBlock b, juce::uint32 n) {
        static_cast<juce::uint32*>(b.getData())[1] = juce::ByteOrder::swapIfBigEndian(n);
        return b;
    };
    auto truncated = good;
    // The header still announces the full length, though only half of the bytes follow.
    truncated.setSize(good.getSize() / 2);
    auto wrongMagic = good;
    static_cast<char*>(wrongMagic.getData())[0] = 'X';

    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        { "empty", juce::MemoryBlock() },
        { "eight bytes", juce::MemoryBlock(good.getData(), 8) },
        { "wrong magic", wrongMagic },
        { "zero length", withLength(good, 0) },
        { "truncated XML", truncated },
        { "not XML", blob("this is not xml at all") },
        { "foreign root", blob("<?xml version=\"1.0\"?><OTHERPLUGIN program=\"0\"><PARAM id=\"target\" value=\"2.0\"/></OTHERPLUGIN>") },
    };

    for (const auto& [name, b] : cases)
    {
        SCOPED_TRACE(name);
        p.setStateInformation(b.getData(), (int) b.getSize());
        // Comparing whole saved states covers everything that gets saved, not just the target and
        // program the blobs carry.
        EXPECT_EQ(stateOf(p), before);
        EXPECT_EQ(p.getCurrentProgram(), 1);
    }
}

// A parameter value that is not wholly a finite number is left out of the
// state, so the parameter takes its default; a number reads as itself, also
// zero with a long exponent, which the framework's own reading overflows on.
TEST_F(ProcessorState, ParameterValuesThatAreNotNumbersTakeTheirDefaults)
{
    // Read from a fresh processor, so the expected values follow the default if it changes.
    const int fallback = LarimoAudioProcessor().getTargetIndex();
    // Spaces around a number are accepted, but characters after it are not. 1e400 is beyond the
    // range of a double, so it is not finite and falls back as "nan" does.
    const std::pair<const char*, int> cases[] = {
        { "2.0", 2 }, { " 1 ", 1 }, { "0e99999999999", 0 }, { "199999e9999999999999)9.0", fallback },
        { "1e400", fallback }, { "nan", fallback }, { "two", fallback }, { "", fallback },
    };

    for (const auto& [value, expected] : cases)
    {
        SCOPED_TRACE(value);
        LarimoAudioProcessor p;
        // Starts from a target other than the default, so a value merely left untouched cannot
        // pass for the fallback.
        setChoice(p, "target", fallback == 0 ? 1 : 0);
        const auto b = blob(juce::String("<LARIMO program=\"0\"><PARAM id=\"target\" value=\"") + value
                            + "\"/><PARAM id=\"oversampling\" value=\"1.0\"/></LARIMO>");
        p.setStateInformation(b.getData(), (int) b.getSize());
        EXPECT_EQ(p.getTargetIndex(), expected);
        // One unusable value must not cost the rest of the state: the quality beside it is still
        // restored.
        EXPECT_EQ(p.getQualityIndex(), 1);
    }
}

TEST_F(ProcessorState, RestoreWhileAJobRunsTouchesOnlyParametersAndProgram)
{
    // The checks below need the job to be still running, and repeating the speech lengthens it.
    auto in = makeSpeech(dir, "long.wav", "-r 16000 -c 1 -b 16", "repeat 60");
    auto other = makeSpeech(dir, "other.wav", "-r 8000 -c 1 -b 16");
    LarimoAudioProcessor p;
    juce::String error;
    ASSERT_TRUE(p.loadFile(in, error));
    setChoice(p, "oversampling", 1);
    p.startEnhancement();

    // saved while running: no result, but the running job's choices
    auto whileRunning = juce::AudioProcessor::getXmlFromBinary(stateOf(p).getData(), (int) stateOf(p).getSize());
    EXPECT_EQ(whileRunning->getStringAttribute("result"), "");
    // Target 1 is the untouched default and quality 1 was set before the start. They are stored
    // although there is no result path yet.
    EXPECT_EQ(whileRunning->getIntAttribute("resultTarget"), 1);
    EXPECT_EQ(whileRunning->getIntAttribute("resultOs"), 1);

    // Names a source that does exist, so its not being loaded is due to the running job and not to
    // a missing file.
    auto b = blob("<?xml version=\"1.0\"?><LARIMO file=\"" + other.getFullPathName()
                  + "\" program=\"2\"><PARAM id=\"target\" value=\"2.0\"/><PARAM id=\"oversampling\" value=\"0.0\"/></LARIMO>");
    p.setStateInformation(b.getData(), (int) b.getSize());
    EXPECT_EQ(choice(p, "target"), 2);
    EXPECT_EQ(p.getCurrentProgram(), 2);
    EXPECT_EQ(p.sourceFile, in);
    EXPECT_EQ(p.jobState.load(), LarimoAudioProcessor::running);

    // Stops the long job instead of waiting for it to finish.
    p.cancelEnhancement();
}
