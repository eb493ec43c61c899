#include "processor/PluginProcessor.h"

#include "engine/Delivery.h"
#include "engine/OutputFile.h"
#include "engine/ReportPage.h"
#include "engine/SourceReader.h"
#include "engine/Utf8.h"
#include "processor/Choices.h"

#include <cstring>
#include <new>
#include <sys/stat.h>
#include <stdexcept>

namespace
{

const juce::String kWaitForJob("Wait for the current job to finish");
const juce::String kOutOfMemory("Not enough memory to process this file");
const juce::String kVersion(LARIMO_VERSION);

} // namespace

// ============================================================================
LarimoAudioProcessor::JobThread::JobThread(LarimoAudioProcessor& ownerToUse, const juce::File& in,
                                           const juce::File& out, const larimo::EnhanceSettings& s)
    : juce::Thread("LARIMO enhance"), owner(ownerToUse), input(in), output(out), settings(s)
{
}

void LarimoAudioProcessor::JobThread::run()
{
    try
    {
        result = larimo::Enhancer::run(
            input, output, settings,
            [this](float fraction, const juce::String& text) {
                owner.progress.store(fraction);
                const juce::ScopedLock lock(owner.statusLock);
                owner.statusText = text;
            },
            owner.cancelRequested,
            [this](float a, float b) { owner.storeMeterMaxima(a, b); });
    }
    catch (const std::bad_alloc&)
    {
        // A corrupt header can make a file look absurdly long: fail the job, not the host.
        result = {};
        result.message = kOutOfMemory;
    }
    catch (const std::length_error&)
    {
        result = {};
        result.message = kOutOfMemory;
    }

    finished.store(true);
}

// ============================================================================
LarimoAudioProcessor::LarimoAudioProcessor()
    : AudioProcessor(BusesProperties()
                         .withInput("Input", juce::AudioChannelSet::stereo(), true)
                         .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "LARIMO", createParameterLayout())
{
    targetParam = parameters.getRawParameterValue("target");
    oversamplingParam = parameters.getRawParameterValue("oversampling");
    deEssParam = parameters.getRawParameterValue("deEss");
    loudnessParam = parameters.getRawParameterValue("loudness");
    voicesParam = parameters.getRawParameterValue("voices");

    // Hosts read the latency before the first prepareToPlay: report the live
    // chain's at 48 kHz and Ultra (gate look-ahead, noise-reduction frame,
    // limiter and oversampled clipper, and the alignment of the speech band).
    larimo::TruePeakLimiter limiter;
    limiter.prepare(48000.0, 1, 64, 4);
    larimo::SoftClipper clipper;
    clipper.prepare(48000.0, 1, 4);
    highPass.prepare(48000.0, chainChannels);
    saturator.prepare(48000.0, chainChannels);
    prepareAlignment(48000.0);
    latencyToReport = chainLatency(480, 1024, limiter, clipper) + alignmentShift;
    setLatencySamples(latencyToReport);

    startTimer(50);
}

LarimoAudioProcessor::~LarimoAudioProcessor()
{
    stopTimer();
    exportJob.reset();

    if (job != nullptr)
    {
        cancelRequested.store(true);
        job->stopThread(20000);
        job.reset();
    }

    detachPreviewSources();
    previewThread.stopThread(2000);
}

juce::AudioProcessorValueTreeState::ParameterLayout LarimoAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    const auto labels = [](const auto& table) {
        juce::StringArray list;
        for (const char* label : table)
            list.add(label);
        return list;
    };

    juce::StringArray loudness { larimo::kPeakOnlyLabel };
    for (const auto& preset : larimo::kPresets)
        loudness.add(preset.label);

    layout.add(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID { "target", 1 }, "Target Output Level",
                                                            labels(larimo::kTargetLabels), 1));
    layout.add(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID { "oversampling", 1 }, "Quality",
                                                            labels(larimo::kQualityLabels), 2));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID { "deEss", 2 }, "De-esser", false));
    // Added with version 3; states saved before it open with their defaults,
    // which render as those states did.
    layout.add(std::make_unique<juce::AudioParameterChoice>(juce::ParameterID { "loudness", 3 }, "Loudness", loudness, 0));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID { "voices", 3 }, "Even out voices", false));
    return layout;
}

bool LarimoAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto& out = layouts.getMainOutputChannelSet();

    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == out;
}

// createEditor() lives with the editor, in the interface's library.

// ============================================================================
// Programs and saved state

void LarimoAudioProcessor::setCurrentProgram(int index)
{
    const int p = juce::jlimit(0, 2, index);
    currentProgram = p;

    if (auto* target = parameters.getParameter("target"))
        target->setValueNotifyingHost(target->convertTo0to1((float) larimo::kProgramTargets[(size_t) p]));
}

const juce::String LarimoAudioProcessor::getProgramName(int index)
{
    return index >= 0 && index < 3 ? juce::String(larimo::kProgramNames[(size_t) index]) : juce::String();
}

void LarimoAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    auto state = parameters.copyState();
    state.setProperty("file", hasSource ? sourceFile.getFullPathName() : juce::String(), nullptr);

    {
        const juce::ScopedLock lock(statusLock);
        state.setProperty("result", jobState.load() == done ? resultFile.getFullPathName() : juce::String(), nullptr);
        state.setProperty("resultTarget", resultTarget, nullptr);
        state.setProperty("resultOs", resultOs, nullptr);
        state.setProperty("resultLoudness", resultLoudness, nullptr);
        state.setProperty("resultVoices", resultVoices, nullptr);
        state.setProperty("resultDeEss", resultDeEss, nullptr);
    }

    state.setProperty("program", currentProgram, nullptr);
    state.setProperty("version", kVersion, nullptr);

    if (auto xml = state.createXml())
        copyXmlToBinary(*xml, destData);
}

namespace
{

// The framework's own reader of the blob that copyXmlToBinary writes ("VC2!",
// the text's length, the text), except that the text must be valid UTF-8: a
// host can hand back a damaged state, and the framework's XML parser reads
// past the end of text whose multi-byte sequences run over it.
std::unique_ptr<juce::XmlElement> readStateXml(const void* data, int sizeInBytes)
{
    constexpr juce::uint32 kMagic = 0x21324356;

    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt(data) != kMagic)
        return nullptr;

    const auto* text = static_cast<const char*>(data) + 8;
    auto length = std::min(sizeInBytes - 8, (int) juce::ByteOrder::littleEndianInt(text - 4));

    // The text ends at a zero byte, as the framework reads it.
    if (length > 0)
        if (const auto* end = static_cast<const char*>(std::memchr(text, 0, (size_t) length)))
            length = (int) (end - text);

    // Not the framework's check: it lets overlong forms through, which its
    // conversion then reads past the end of.
    if (length <= 0 || ! larimo::isStrictUtf8(text, (size_t) length))
        return nullptr;

    // The framework's parser loops for ever on a processing instruction
    // ("<?...?>") followed by text inside an element. A state of ours has one
    // only as the XML declaration at the very start.
    const auto xml = juce::String::fromUTF8(text, length);
    const auto declaration = xml.trimStart().startsWith("<?") ? xml.indexOf("?>") : -1;
    if (xml.indexOf(declaration + 1, "<?") >= 0)
        return nullptr;

    return juce::parseXML(xml);
}

} // namespace

void LarimoAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    auto xml = readStateXml(data, sizeInBytes);

    if (xml == nullptr)
        return;

    const auto type = parameters.state.getType().toString();

    if (! xml->getTagName().equalsIgnoreCase(type))
        return;

    xml->setTagName(type);  // a differently cased root keeps the tree's own type
    const auto stored = juce::ValueTree::fromXml(*xml);
    parameters.replaceState(stored);

    // A parameter the state does not hold (saved before it existed) takes its
    // default, not whatever it was set to before the state arrived.
    for (auto* parameter : getParameters())
        if (auto* withID = dynamic_cast<juce::RangedAudioParameter*>(parameter))
            if (! stored.getChildWithProperty("id", withID->paramID).isValid())
                withID->setValueNotifyingHost(withID->getDefaultValue());

    currentProgram = juce::jlimit(0, 2, xml->getIntAttribute("program", 0));
    const auto storedFile = xml->getStringAttribute("file");
    const auto storedResult = xml->getStringAttribute("result");

    if (jobState.load() == running)
        return;

    if (storedFile.isEmpty() || ! (storedFile.startsWithChar('/') || storedFile.startsWithChar('~')))
        return;

    const juce::File file(storedFile);

    if (! file.existsAsFile())
        return;

    juce::String ignored;

    if (! loadFile(file, ignored))
        return;

    if (storedResult.isNotEmpty() && juce::File::isAbsolutePath(storedResult) && juce::File(storedResult).existsAsFile())
    {
        const juce::ScopedLock lock(statusLock);
        resultFile = juce::File(storedResult);
        resultTarget = xml->getIntAttribute("resultTarget", -1);
        resultOs = xml->getIntAttribute("resultOs", -1);
        resultLoudness = xml->getIntAttribute("resultLoudness", -1);
        resultVoices = xml->getIntAttribute("resultVoices", -1);
        resultDeEss = xml->getIntAttribute("resultDeEss", -1);
        jobState.store(done);
        progress.store(1.0f);
        statusText = larimo::phase::enhanced;
    }

    refreshPreviewSources();
}

// ============================================================================
// Job control

int LarimoAudioProcessor::getTargetIndex() const noexcept
{
    return larimo::choiceIndex(targetParam->load());
}

int LarimoAudioProcessor::getQualityIndex() const noexcept
{
    return larimo::choiceIndex(oversamplingParam->load());
}

int LarimoAudioProcessor::getLoudnessIndex() const noexcept
{
    return larimo::choiceIndex(loudnessParam->load(), larimo::kLoudnessChoices);
}

bool LarimoAudioProcessor::getVoices() const noexcept
{
    return voicesParam->load() > 0.5f;
}

bool LarimoAudioProcessor::getDeEss() const noexcept
{
    return deEssParam->load() > 0.5f;
}

void LarimoAudioProcessor::chooseLoudness(int index)
{
    const auto set = [this](const char* id, float value) {
        if (auto* parameter = parameters.getParameter(id))
        {
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
            parameter->endChangeGesture();
        }
    };

    const int i = juce::jlimit(0, larimo::kLoudnessChoices - 1, index);
    set("loudness", (float) i);

    if (const auto* preset = larimo::presetForLoudness(i))
    {
        set("voices", preset->leveller == larimo::Leveller::voices ? 1.0f : 0.0f);
        set("deEss", preset->deEss ? 1.0f : 0.0f);
    }
}

larimo::EnhanceSettings LarimoAudioProcessor::settingsForRender() const
{
    larimo::EnhanceSettings settings;
    settings.ceilingDb = larimo::kTargetCeilings[(size_t) getTargetIndex()];
    settings.oversampling = larimo::oversamplingForQuality(getQualityIndex());
    settings.deEss = getDeEss();
    settings.leveller = getVoices() ? larimo::Leveller::voices : larimo::Leveller::classic;

    if (const auto* preset = larimo::presetForLoudness(getLoudnessIndex()))
    {
        settings.loudnessLufs = preset->loudnessLufs;
        settings.ceilingDb = preset->ceilingDb;
    }

    // The curves for the visual report; gathering them leaves the render as it is.
    settings.gatherSeries = true;

    // The application's private work folder also takes the decoded copy of a
    // compressed source.
    if (isStandaloneApp && workFolder.isDirectory())
        settings.temporaryFolder = workFolder;

    return settings;
}

bool LarimoAudioProcessor::loadFile(const juce::File& file, juce::String& error)
{
    if (jobState.load() == running)
    {
        error = kWaitForJob;
        return false;
    }

    const auto reader = larimo::openSource(file);

    if (reader == nullptr)
    {
        error = "Cannot open " + file.getFileName() + ": " + larimo::whyUnreadable(file);
        return false;
    }

    exportJob.reset();

    stopPreview();

    if (isStandaloneApp)
    {
        // The standalone application keeps results in its work folder until they
        // are exported; a new source makes the old result worthless.
        const auto oldResult = getResultFile();

        if (oldResult != juce::File() && workFolder != juce::File() && oldResult.isAChildOf(workFolder))
        {
            detachPreviewSources();
            oldResult.deleteFile();
        }

        const juce::ScopedLock lock(statusLock);
        exportedPath.clear();
    }

    sourceFile = file;
    sourceSampleRate = reader->sampleRate;
    sourceNumChannels = (int) reader->numChannels;
    sourceLengthInSamples = reader->lengthInSamples;
    sourceFormatName = reader->getFormatName();
    hasSource = true;

    {
        const juce::ScopedLock lock(statusLock);
        resultFile = juce::File();
        resultTarget = resultOs = resultLoudness = resultVoices = resultDeEss = -1;
        failureText.clear();
        statusText.clear();
    }

    jobState.store(idle);
    progress.store(0.0f);
    refreshPreviewSources();
    return true;
}

juce::File LarimoAudioProcessor::chooseOutputFile() const
{
    const auto name = larimo::OutputFile::resultNameFor(sourceFile);

    if (isStandaloneApp && workFolder != juce::File())
    {
        // Private, like the folder the application made at start-up.
        if (! workFolder.isDirectory())
            ::mkdir(workFolder.getFullPathName().toRawUTF8(), 0700);

        return workFolder.getChildFile(name);
    }

    const auto folder = sourceFile.getParentDirectory();

    if (folder.isDirectory() && folder.hasWriteAccess())
        return folder.getChildFile(name);

    const auto fallback = larimo::OutputFile::getFallbackFolder();
    fallback.createDirectory();
    return fallback.getChildFile(name);
}

void LarimoAudioProcessor::startEnhancement()
{
    // A start while a job still works would stop its thread without asking it
    // to cancel, and end in a forced kill: it is ignored. (A job that has
    // finished but was not collected yet is dropped below.)
    if ((job != nullptr && ! job->finished.load()) || ! hasSource)
        return;

    stopPreview();

    if (job != nullptr)
    {
        // A finished job that nobody collected: its result is dropped.
        job->stopThread(5000);
        job.reset();
    }

    exportJob.reset();
    cancelRequested.store(false);
    progress.store(0.0f);

    {
        const juce::ScopedLock lock(statusLock);
        statusText = larimo::phase::analysing;
        failureText.clear();
        resultTarget = getTargetIndex();
        resultOs = getQualityIndex();
        resultLoudness = getLoudnessIndex();
        resultVoices = getVoices() ? 1 : 0;
        resultDeEss = getDeEss() ? 1 : 0;
    }

    jobState.store(running);
    const auto output = chooseOutputFile();

    {
        const juce::ScopedLock lock(statusLock);
        exportedPath.clear();
    }

    job = std::make_unique<JobThread>(*this, sourceFile, output, settingsForRender());
    job->startThread();
}

void LarimoAudioProcessor::cancelEnhancement()
{
    if (jobState.load() == running)
        cancelRequested.store(true);
}

void LarimoAudioProcessor::collectFinishedJob()
{
    if (job == nullptr || ! job->finished.load())
        return;

    job->stopThread(5000);
    const auto result = job->result;
    const auto settings = job->settings;
    job.reset();

    {
        const juce::ScopedLock lock(statusLock);
        lastResult = result;
        resultSettings = settings;

        if (result.ok)
        {
            resultFile = juce::File(result.outputPath);
            statusText = larimo::phase::enhanced;
        }
        else
        {
            failureText = result.message;
            statusText = result.message;
        }
    }

    jobState.store(result.ok ? done : (cancelRequested.load() ? cancelled : failed));
    refreshPreviewSources();
}

bool LarimoAudioProcessor::resultMatchesChoices() const
{
    const juce::ScopedLock lock(statusLock);
    const auto matches = [](int stored, int current) { return stored < 0 || stored == current; };
    const int loudness = resultLoudness < 0 ? 0 : resultLoudness;

    // Under a preset the peak-ceiling row is not in use.
    return resultOs == getQualityIndex() && loudness == getLoudnessIndex()
           && (loudness > 0 || resultTarget == getTargetIndex()) && matches(resultVoices, getVoices() ? 1 : 0)
           && matches(resultDeEss, getDeEss() ? 1 : 0);
}

bool LarimoAudioProcessor::isResultCurrent()
{
    return jobState.load() == done && resultMatchesChoices() && getResultFile().existsAsFile();
}

juce::File LarimoAudioProcessor::getResultFile() const
{
    const juce::ScopedLock lock(statusLock);
    return resultFile;
}

// ============================================================================
// Export and report

LarimoAudioProcessor::ExportJob::ExportJob(std::function<bool(ExportJob&)> workToDo)
    : juce::Thread("LARIMO export"), work(std::move(workToDo))
{
}

LarimoAudioProcessor::ExportJob::~ExportJob()
{
    cancel.store(true);
    stopThread(-1);
}

void LarimoAudioProcessor::ExportJob::run()
{
    try
    {
        ok = work(*this);
    }
    catch (const std::bad_alloc&)
    {
        ok = false;
        error = kOutOfMemory;
    }

    finished.store(true);
}

bool LarimoAudioProcessor::startExport(const juce::File& target, larimo::DeliveryFormat format, juce::String& error)
{
    if (exportJob != nullptr)
    {
        error = "Still encoding " + exportJob->target.getFileName();
        return false;
    }

    if (jobState.load() != done || ! getResultFile().existsAsFile() || format == larimo::DeliveryFormat::wav)
    {
        error = "Nothing to export yet";
        return false;
    }

    target.getParentDirectory().createDirectory();

    larimo::EnhanceSettings settings;
    larimo::EnhanceResult rendered;
    {
        const juce::ScopedLock lock(statusLock);
        settings = resultSettings;
        rendered = lastResult;
        exportLabel = larimo::formatInfo(format).label;
    }

    std::function<bool(ExportJob&)> work;

    if (! larimo::formatInfo(format).lossy)
    {
        // Lossless: the render itself is encoded and checked, as the tool
        // delivers the same render.
        larimo::DeliveryRequest request;
        request.format = format;
        request.ceilingDb = settings.ceilingDb;
        request.renderLufs = rendered.loudnessLufs;
        request.targetLufs = settings.loudnessLufs.value_or(NAN);

        work = [this, request, render = getResultFile(), source = sourceFile](ExportJob& e) {
            larimo::DeliveryReport report;
            const bool written = larimo::Delivery::encodeTo(render, e.target, larimo::readSourceTags(source), request,
                                                            [this](double done) { exportProgress = (float) done; },
                                                            e.cancel, report, e.error);
            e.loudnessLufs = report.loudnessLufs;
            e.truePeakDb = report.truePeakDb;
            return written;
        };
    }
    else
    {
        // Lossy: the tool's own run for this format, with the same settings.
        // Its render leaves the encoder the room it needs under the ceiling,
        // so that the encoded file holds the ceiling and the loudness target
        // as it decodes; that render differs from the WAV one by that room.
        settings.format = format;
        settings.exactOutput = true;
        settings.gatherSeries = false;

        work = [this, settings, source = sourceFile](ExportJob& e) {
            const auto result = larimo::Enhancer::run(
                source, e.target, settings, [this](float fraction, const juce::String&) { exportProgress = fraction; },
                e.cancel, {});
            e.error = result.message;
            e.loudnessLufs = result.deliveredLoudnessLufs;
            e.truePeakDb = result.deliveredTruePeakDb;
            return result.ok;
        };
    }

    exportProgress = 0.0f;
    exportJob = std::make_unique<ExportJob>(std::move(work));
    exportJob->target = target;
    exportJob->startThread();
    return true;
}

void LarimoAudioProcessor::cancelExport()
{
    exportJob.reset();
}

bool LarimoAudioProcessor::collectFinishedExport(juce::String& error)
{
    if (exportJob == nullptr || ! exportJob->finished.load())
        return false;

    exportJob->stopThread(-1);
    error = exportJob->ok ? juce::String() : exportJob->error;

    if (exportJob->ok)
    {
        const juce::ScopedLock lock(statusLock);
        exportedPath = exportJob->target.getFullPathName();
        exportedLoudnessLufs = exportJob->loudnessLufs;
        exportedTruePeakDb = exportJob->truePeakDb;
    }

    exportJob.reset();
    return true;
}

juce::File LarimoAudioProcessor::writeReport(juce::String& error)
{
    larimo::EnhanceSettings settings;
    larimo::EnhanceResult result;
    juce::File render;
    {
        const juce::ScopedLock lock(statusLock);
        settings = resultSettings;
        result = lastResult;
        render = resultFile;
    }

    if (jobState.load() != done || ! result.ok)
    {
        error = "No report yet: press Enhance Audio first";
        return {};
    }

    const auto folder = isStandaloneApp && workFolder.isDirectory() ? workFolder : render.getParentDirectory();
    const auto page = folder.getChildFile(larimo::OutputFile::resultNameFor(sourceFile, "html"));

    if (! larimo::ReportPage::write(page, larimo::ReportPage::make(sourceFile.getFileName(), settings, result)))
    {
        error = "Could not write the report into " + folder.getFullPathName();
        return {};
    }

    return page;
}
