#include "processor/PluginProcessor.h"

#include "engine/io/Delivery.h"
#include "engine/io/OutputFile.h"
#include "engine/report/ReportPage.h"
#include "engine/io/SourceReader.h"
#include "engine/io/Utf8.h"
#include "processor/Choices.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <stdexcept>

namespace
{

const juce::String kWaitForJob("Wait for the current job to finish");
const juce::String kOutOfMemory("Not enough memory to process this file");
const juce::String kVersion(LARIMO_VERSION);
constexpr int kReadAhead = 65536;  // samples each preview player reads ahead
constexpr double kCrossfadeSeconds = 0.03;
constexpr int kStartBuffered = 8192; // samples read ahead before preview starts

// A running maximum that the editor resets when it reads it. A plain load and
// store: a larger value written at the same moment may be lost, which meters
// tolerate, and the audio thread never spins.
void raiseTo(std::atomic<float>& slot, float value) noexcept
{
    if (value > slot.load(std::memory_order_relaxed))
        slot.store(value, std::memory_order_relaxed);
}

// Opens `file` for `transport` when the framework can read it; leaves the
// transport without a source otherwise (it then plays silence).
void openForPreview(const juce::File& file, juce::TimeSliceThread& thread,
                    std::unique_ptr<juce::AudioFormatReaderSource>& readerSource, PreviewTransport& transport)
{
    auto* reader = larimo::openSource(file).release();

    if (reader == nullptr)
        return;

    readerSource = std::make_unique<juce::AudioFormatReaderSource>(reader, true);

    if (! thread.isThreadRunning())
        thread.startThread();

    transport.setSource(readerSource.get(), kReadAhead, &thread, reader->sampleRate);
}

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
    resultToggles.fill(-1);

    // Hosts read the latency before the first prepareToPlay.
    latencyToReport = LiveChain::defaultLatency();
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

namespace
{

// Where a saved state keeps the switch a result was rendered with:
// "resultVoices" for "voices".
juce::String resultPropertyFor(const char* id)
{
    const juce::String name(id);
    return "result" + name.substring(0, 1).toUpperCase() + name.substring(1);
}

} // namespace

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
    // Added with version 4, off in older states, as they rendered.
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID { "declick", 4 }, "Remove clicks", false));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID { "breaths", 4 }, "Soften breaths", false));
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID { "shortenPauses", 4 }, "Shorten pauses", false));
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
        for (size_t i = 0; i < kToggles.size(); ++i)
            state.setProperty(resultPropertyFor(kToggles[i]), resultToggles[i], nullptr);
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

    // The framework's parser steps over the character after a hexadecimal
    // character reference that is cut short ("&#x" without its digits and
    // ';'), past the end of the text when it is the last; the states it
    // writes hold none such.
    for (const auto* p = text; (p = static_cast<const char*>(std::memchr(p, '&', (size_t) (text + length - p)))) != nullptr; ++p)
    {
        if (text + length - p < 3 || p[1] != '#' || (p[2] != 'x' && p[2] != 'X'))
            continue;

        int digits = 0;
        while (p + 3 + digits < text + length && juce::CharacterFunctions::getHexDigitValue((juce::juce_wchar) p[3 + digits]) >= 0)
            ++digits;

        if (digits == 0 || digits > 8 || p + 3 + digits >= text + length || p[3 + digits] != ';')
            return nullptr;
    }

    // The framework's parser loops for ever on a processing instruction
    // ("<?...?>") followed by text inside an element. A state of ours has one
    // only as the XML declaration at the very start.
    const auto xml = juce::String::fromUTF8(text, length);
    const auto declaration = xml.trimStart().startsWith("<?") ? xml.indexOf("?>") : -1;
    if (xml.indexOf(declaration + 1, "<?") >= 0)
        return nullptr;

    return juce::parseXML(xml);
}

// The framework reads a parameter's value with a parser whose exponent
// overflows a signed int on a long run of digits ("0e99999999999"). Each
// value is read here first: one that is not wholly a finite number is left
// out, so that its parameter takes its default, and the rest are written
// back in the shortest form that reads as the same number.
void normaliseParameterValues(juce::XmlElement& state)
{
    for (auto* child = state.getFirstChildElement(); child != nullptr;)
    {
        auto* next = child->getNextElement();

        if (child->hasAttribute("value"))
        {
            const auto text = child->getStringAttribute("value").trim().toStdString();
            double value = 0.0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);

            if (error != std::errc() || end != text.data() + text.size() || ! std::isfinite(value))
            {
                state.removeChildElement(child, true);
            }
            else
            {
                char shortest[32];
                const auto written = std::to_chars(shortest, shortest + sizeof(shortest), value);
                child->setAttribute("value", juce::String(shortest, (size_t) (written.ptr - shortest)));
            }
        }

        child = next;
    }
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
    normaliseParameterValues(*xml);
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
        for (size_t i = 0; i < kToggles.size(); ++i)
            resultToggles[i] = xml->getIntAttribute(resultPropertyFor(kToggles[i]), -1);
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

bool LarimoAudioProcessor::getToggle(const char* id) const
{
    const auto* value = parameters.getRawParameterValue(id);
    return value != nullptr && value->load() > 0.5f;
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
        set("declick", preset->declick ? 1.0f : 0.0f);
        set("breaths", preset->breathReductionDb < 0.0f ? 1.0f : 0.0f);
    }
}

larimo::EnhanceSettings LarimoAudioProcessor::settingsForRender() const
{
    larimo::EnhanceSettings settings;
    settings.ceilingDb = larimo::kTargetCeilings[(size_t) getTargetIndex()];
    settings.oversampling = larimo::oversamplingForQuality(getQualityIndex());
    settings.deEss = getDeEss();
    settings.leveller = getVoices() ? larimo::Leveller::voices : larimo::Leveller::classic;

    settings.declick = getToggle("declick");
    settings.breathReductionDb = getToggle("breaths") ? larimo::kBreathReductionDb : 0.0f;
    settings.maxPauseSeconds = getToggle("shortenPauses") ? kMaxPauseSeconds : 0.0;

    // A publisher's preset also removes hum where there is any and reduces the
    // noise adaptively, as the tool's does.
    if (const auto* preset = larimo::presetForLoudness(getLoudnessIndex()))
    {
        settings.loudnessLufs = preset->loudnessLufs;
        settings.ceilingDb = preset->ceilingDb;
        settings.dehum = preset->dehum;
        settings.nr = preset->nr;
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
        resultTarget = resultOs = resultLoudness = -1;
        resultToggles.fill(-1);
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
        rememberChoicesOfResult();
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

void LarimoAudioProcessor::rememberChoicesOfResult()
{
    const juce::ScopedLock lock(statusLock);
    resultTarget = getTargetIndex();
    resultOs = getQualityIndex();
    resultLoudness = getLoudnessIndex();
    for (size_t i = 0; i < kToggles.size(); ++i)
        resultToggles[i] = getToggle(kToggles[i]) ? 1 : 0;
}

bool LarimoAudioProcessor::resultMatchesChoices() const
{
    const juce::ScopedLock lock(statusLock);
    const auto matches = [](int stored, int current) { return stored < 0 || stored == current; };
    const int loudness = resultLoudness < 0 ? 0 : resultLoudness;

    for (size_t i = 0; i < kToggles.size(); ++i)
        if (! matches(resultToggles[i], getToggle(kToggles[i]) ? 1 : 0))
            return false;

    // Under a preset the peak-ceiling row is not in use.
    return resultOs == getQualityIndex() && loudness == getLoudnessIndex()
           && (loudness > 0 || resultTarget == getTargetIndex());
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
// The audio thread: the live chain or the preview mix, and the meters; with
// their preparation and the message-thread operations that attach the
// preview files.

void meterBlock(const juce::AudioBuffer<float>& buffer, int numSamples, std::atomic<float>* peaks,
                std::atomic<float>* meanSquares) noexcept
{
    const int channels = std::min(2, buffer.getNumChannels());
    const bool clear = buffer.hasBeenCleared();

    for (int c = 0; c < channels; ++c)
    {
        float peak = 0.0f, ms = 0.0f;

        if (! clear && numSamples > 0)
        {
            const float* x = buffer.getReadPointer(c);
            double sum = 0.0;

            for (int i = 0; i < numSamples; ++i)
            {
                peak = std::max(peak, std::abs(x[i]));
                sum += (double) x[i] * x[i];
            }

            ms = (float) (sum / numSamples);
        }

        raiseTo(peaks[c], peak);
        raiseTo(meanSquares[c], ms);
    }
}

// The offline job's meter values: block peaks of the source and the render;
// the mean squares are fixed fractions of the squared peaks.
void LarimoAudioProcessor::storeMeterMaxima(float sourcePeak, float renderedPeak) noexcept
{
    for (int slot = 0; slot < 2; ++slot)
    {
        raiseTo(inputPeak[slot], sourcePeak);
        raiseTo(outputPeak[slot], renderedPeak);
        raiseTo(inputMeanSquare[slot], sourcePeak * sourcePeak * 0.03f);
        raiseTo(outputMeanSquare[slot], renderedPeak * renderedPeak * 0.06f);
    }
}

void LarimoAudioProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    prepared = false;

    liveChain.prepare(sampleRate, getTotalNumOutputChannels() >= 2 ? 2 : 1, samplesPerBlock, liveSettings());
    currentSampleRate = sampleRate;

    const int scratchSize = 2 * std::max(64, samplesPerBlock);

    if (previewScratch.getNumChannels() != 2 || previewScratch.getNumSamples() != scratchSize)
        previewScratch.setSize(2, scratchSize, false, true);

    meterInputChannels = meterOutputChannels = liveChain.getNumChannels();

    latencyToReport = liveChain.getLatency();
    setLatencySamples(latencyToReport);

    beforeTransport.prepareToPlay(std::max(64, samplesPerBlock), sampleRate);
    afterTransport.prepareToPlay(std::max(64, samplesPerBlock), sampleRate);

    prepared = true;
}

LiveChain::Settings LarimoAudioProcessor::liveSettings() const noexcept
{
    return { getTargetIndex(), getQualityIndex(), getDeEss() };
}

void LarimoAudioProcessor::releaseResources()
{
    // The players keep their buffers and position: preview goes on where it
    // was when the host prepares again.
    prepared = false;
}

void LarimoAudioProcessor::timerCallback()
{
    const int latency = latencyToReport.load();

    if (latency != getLatencySamples())
        setLatencySamples(latency);
}

void LarimoAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    const int nch = std::min(liveChain.getNumChannels(), buffer.getNumChannels());

    for (int ch = getTotalNumInputChannels(); ch < buffer.getNumChannels(); ++ch)
        buffer.clear(ch, 0, n);

    if (n == 0)
        return;

    bool playing = false;

    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
            playing = position->getIsPlaying();

    hostPlaying = playing;

    meterBlock(buffer, n, inputPeak, inputMeanSquare);

    if (! liveChain.isPrepared())
    {
        // No host asks for audio before preparing; should one do so, the
        // signal passes untouched rather than through unprepared blocks.
        meterBlock(buffer, n, outputPeak, outputMeanSquare);
        return;
    }

    if (liveChain.update(liveSettings()))
        latencyToReport = liveChain.getLatency();

    if (previewPlaying.load() && ! hostPlaying.load() && prepared.load())
        playPreview(buffer, n);
    else
        liveChain.process(buffer, nch, n);

    meterBlock(buffer, n, outputPeak, outputMeanSquare);
}

void LarimoAudioProcessor::playPreview(juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const int half = previewScratch.getNumSamples() / 2;
    const float target = previewEnhanced.load() ? 1.0f : 0.0f;
    const float step = (float) (1.0 / (kCrossfadeSeconds * currentSampleRate));
    float mix = previewMix.load();

    for (int start = 0; start < n;)
    {
        const int chunk = std::min(half, n - start);
        beforeTransport.getNextAudioBlock(juce::AudioSourceChannelInfo(&previewScratch, 0, chunk));
        afterTransport.getNextAudioBlock(juce::AudioSourceChannelInfo(&previewScratch, chunk, chunk));

        const float* before[2] = { previewScratch.getReadPointer(0), previewScratch.getReadPointer(1) };
        const float* after[2] = { previewScratch.getReadPointer(0, chunk), previewScratch.getReadPointer(1, chunk) };
        auto* const* out = buffer.getArrayOfWritePointers();

        for (int i = 0; i < chunk; ++i)
        {
            mix += std::clamp(target - mix, -step, step);

            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            {
                const int s = ch == 0 ? 0 : 1;
                out[ch][start + i] = (1.0f - mix) * before[s][i] + mix * after[s][i];
            }
        }

        start += chunk;
    }

    previewMix = mix;

    if (beforeTransport.hasStreamFinished() && (! afterTransport.hasSource() || afterTransport.hasStreamFinished()))
        previewPlaying = false;
}

// ============================================================================
// Message thread

void LarimoAudioProcessor::detachPreviewSources()
{
    stopPreview();
    beforeTransport.setSource(nullptr, 0, nullptr, 0.0);
    afterTransport.setSource(nullptr, 0, nullptr, 0.0);
    beforeReaderSource.reset();
    afterReaderSource.reset();
}

void LarimoAudioProcessor::refreshPreviewSources()
{
    detachPreviewSources();

    if (hasSource)
        openForPreview(sourceFile, previewThread, beforeReaderSource, beforeTransport);

    if (jobState.load() == done)
        openForPreview(getResultFile(), previewThread, afterReaderSource, afterTransport);
}

void LarimoAudioProcessor::startPreview()
{
    stopPreview();
    afterTransport.setPosition(beforeTransport.getCurrentPosition());

    // Start with sound, not with a block of silence while the disk catches up.
    beforeTransport.waitUntilBuffered(kStartBuffered, 250);
    afterTransport.waitUntilBuffered(kStartBuffered, 250);

    beforeTransport.start();
    afterTransport.start();
    previewMix = previewEnhanced.load() ? 1.0f : 0.0f;
    previewPlaying = true;
}

void LarimoAudioProcessor::stopPreview()
{
    previewPlaying = false;
    beforeTransport.stop();
    afterTransport.stop();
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
