#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/Enhancer.h"
#include "processor/LiveChain.h"
#include "processor/PreviewTransport.h"

#include <array>
#include <atomic>
#include <memory>

// The one audio processor that both the standalone application and plug-in
// hosts create. It loads the source recording, runs one enhancement job at a
// time on its job thread and publishes the job's progress and result for the
// editor, which polls it on its display timer; it also encodes exports on an
// export thread of its own. It holds the parameters (peak ceiling, quality,
// de-esser, loudness, voices leveller), the programs and the saved state,
// and runs the live chain (LiveChain) or the preview on the audio thread.
//
// Threads: every operation below runs on the message thread, except
// processBlock (audio thread). The job thread touches the processor only
// through the progress callback (under statusLock) and the meter callback
// (atomics). The audio thread runs the live chain or the preview mix; it
// reads and writes atomics and its own blocks, and never locks or allocates.
class LarimoAudioProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    enum JobState
    {
        idle = 0,
        running = 1,
        done = 2,
        failed = 3,
        cancelled = 4
    };

    LarimoAudioProcessor();
    ~LarimoAudioProcessor() override;

    // --- fixed answers --------------------------------------------------------
    const juce::String getName() const override { return "LARIMO"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool hasEditor() const override { return true; }
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    juce::AudioProcessorEditor* createEditor() override;

    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    using AudioProcessor::processBlock;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    // --- programs and saved state ---------------------------------------------
    int getNumPrograms() override { return 3; }
    int getCurrentProgram() override { return currentProgram; }
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // --- job control ----------------------------------------------------------
    bool loadFile(const juce::File& file, juce::String& error);
    void startEnhancement();
    void cancelEnhancement();
    void collectFinishedJob();
    bool isResultCurrent();
    juce::File getResultFile() const;
    void refreshPreviewSources();

    // Starts both preview players together at the source player's position,
    // without a fade, listening to the result when `previewEnhanced`.
    void startPreview();
    // Stops preview; both players keep their position and sources.
    void stopPreview();
    // Stops preview and lets go of both files (players detached, readers closed).
    void detachPreviewSources();

    // The current choices, rounded and clamped.
    int getTargetIndex() const noexcept;
    int getQualityIndex() const noexcept;
    int getLoudnessIndex() const noexcept;
    bool getVoices() const noexcept;
    bool getDeEss() const noexcept;

    // The window's switches, by parameter id, in the order they came: the
    // voices leveller, the de-esser, and the clean-up edits (clicks
    // repaired, breaths turned down, pauses over kMaxPauseSeconds shortened).
    static constexpr std::array<const char*, 5> kToggles { "voices", "deEss", "declick", "breaths", "shortenPauses" };
    static constexpr double kMaxPauseSeconds = 1.0;
    bool getToggle(const char* id) const;

    // Chooses a loudness (0 "Peak only", else a preset) as the user does: a
    // preset also sets the leveller and de-esser toggles to its own, which
    // the user may change afterwards.
    void chooseLoudness(int index);

    // What Enhance renders with for the current choices: the same settings
    // as the tool's for the matching options.
    larimo::EnhanceSettings settingsForRender() const;

    // Exports the finished render into `target` in a delivery format other
    // than WAV, on a thread of its own: the format's render is encoded with
    // the source's tags, chapters and cover and checked as it decodes,
    // exactly as the tool delivers it. False with `error` set when it cannot
    // start. Progress in exportProgress; the editor collects it.
    bool startExport(const juce::File& target, larimo::DeliveryFormat format, juce::String& error);
    void cancelExport();
    bool isExporting() const noexcept { return exportJob != nullptr; }
    // Publishes a finished export: true when one finished (ok or not), with
    // `error` empty when it was written.
    bool collectFinishedExport(juce::String& error);

    // Writes the visual report of the finished render ("<name>_LARIMO.html",
    // in the work folder or beside the result) and returns it; an empty file
    // with `error` set when it cannot.
    juce::File writeReport(juce::String& error);

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // --- parameter access -----------------------------------------------------
    juce::AudioProcessorValueTreeState parameters;
    std::atomic<float>* targetParam = nullptr;
    std::atomic<float>* oversamplingParam = nullptr;
    std::atomic<float>* deEssParam = nullptr;
    std::atomic<float>* loudnessParam = nullptr;
    std::atomic<float>* voicesParam = nullptr;
    int currentProgram = 0;

    // --- meter accumulators: running maxima, reset by the editor when read ----
    std::atomic<float> inputPeak[2] {};
    std::atomic<float> inputMeanSquare[2] {};
    std::atomic<float> outputPeak[2] {};
    std::atomic<float> outputMeanSquare[2] {};

    // --- loaded source --------------------------------------------------------
    juce::File sourceFile;
    double sourceSampleRate = 0.0;
    int sourceNumChannels = 0;
    juce::int64 sourceLengthInSamples = 0;
    juce::String sourceFormatName;
    bool hasSource = false;

    // --- job and published status ---------------------------------------------
    class JobThread;
    std::unique_ptr<JobThread> job;
    std::atomic<int> jobState { idle };
    std::atomic<float> progress { 0.0f };
    std::atomic<bool> cancelRequested { false };
    juce::CriticalSection statusLock;
    juce::String statusText;
    juce::String failureText;
    juce::File resultFile;
    // The choices the result was rendered with (-1: not known, as in states
    // saved before the choice existed).
    int resultTarget = -1;
    int resultOs = -1;
    int resultLoudness = -1;
    std::array<int, kToggles.size()> resultToggles;  // each kToggles' switch, -1 unknown
    // The result is rendered with the choices as they are now.
    void rememberChoicesOfResult();
    larimo::EnhanceResult lastResult;
    larimo::EnhanceSettings resultSettings;

    // --- export (message thread) ----------------------------------------------
    class ExportJob;
    std::unique_ptr<ExportJob> exportJob;
    std::atomic<float> exportProgress { 0.0f };
    juce::String exportLabel;  // "MP3" while one is encoded
    // The delivered file's own loudness and true peak, measured as it decodes
    // (NaN for a WAV export: the render's figures hold).
    float exportedLoudnessLufs = NAN;
    float exportedTruePeakDb = NAN;

    // --- host and standalone facts --------------------------------------------
    bool isStandaloneApp = false;
    bool previewAvailable = true;
    juce::File workFolder;
    juce::String exportedPath;

    // --- live chain and preview (audio thread) ----------------------------------
    int meterInputChannels = 2;
    int meterOutputChannels = 2;
    double currentSampleRate = 48000.0;
    LiveChain liveChain;
    juce::AudioBuffer<float> previewScratch;
    juce::TimeSliceThread previewThread { "LARIMO preview" };
    std::unique_ptr<juce::AudioFormatReaderSource> beforeReaderSource, afterReaderSource;
    PreviewTransport beforeTransport, afterTransport;
    std::atomic<bool> previewPlaying { false };
    std::atomic<bool> previewEnhanced { true };
    std::atomic<bool> hostPlaying { false };
    std::atomic<bool> prepared { false };
    std::atomic<float> previewMix { 1.0f };  // crossfade position, 0 = before, 1 = after

private:
    void storeMeterMaxima(float sourcePeak, float renderedPeak) noexcept;
    juce::File chooseOutputFile() const;
    bool resultMatchesChoices() const;
    LiveChain::Settings liveSettings() const noexcept;
    void playPreview(juce::AudioBuffer<float>& buffer, int n) noexcept;

    // A latency change found on the audio thread is reported to the host from
    // the message thread: telling the host takes locks and posts messages.
    void timerCallback() override;
    std::atomic<int> latencyToReport { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LarimoAudioProcessor)
};

// Encodes the finished render for an export on its own thread with copies
// of its inputs; raises `finished` as its last step.
class LarimoAudioProcessor::ExportJob : public juce::Thread
{
public:
    // `work` encodes, reading `cancel` and filling `error` and the figures.
    explicit ExportJob(std::function<bool(ExportJob&)> work);
    // Going away cancels the encoding, which leaves nothing at the target.
    ~ExportJob() override;

    void run() override;

    std::function<bool(ExportJob&)> work;
    juce::File target;
    std::atomic<bool> cancel { false };
    std::atomic<bool> finished { false };
    bool ok = false;  // written before `finished`
    juce::String error;
    float loudnessLufs = NAN, truePeakDb = NAN;
};

// Raises the running maxima of the first two channels' peak and mean square
// (channel 0 only for a mono buffer); the editor resets them when it reads them.
// A buffer marked clear measures 0.
void meterBlock(const juce::AudioBuffer<float>& buffer, int numSamples, std::atomic<float>* peaks,
                std::atomic<float>* meanSquares) noexcept;

// Runs one enhancement on its own thread with copies of its inputs; raises
// `finished` as its last step. The message thread collects the result.
class LarimoAudioProcessor::JobThread : public juce::Thread
{
public:
    JobThread(LarimoAudioProcessor& ownerToUse, const juce::File& in, const juce::File& out,
              const larimo::EnhanceSettings& s);

    void run() override;

    LarimoAudioProcessor& owner;
    juce::File input;
    juce::File output;
    larimo::EnhanceSettings settings;
    larimo::EnhanceResult result;
    std::atomic<bool> finished { false };
};
