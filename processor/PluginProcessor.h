#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/HighPass.h"
#include "engine/Enhancer.h"

#include <atomic>
#include <memory>

// The one audio processor that both the standalone application and plug-in
// hosts create. It loads the source recording, runs one enhancement job at a
// time on its job thread and publishes the job's progress and result for the
// editor, which polls it on its display timer. It also holds the two choice
// parameters, the programs and the saved state.
//
// Threads: every operation below runs on the message thread. The job thread
// touches the processor only through the progress callback (under statusLock)
// and the meter callback (atomics). The audio thread only reads atomics.
class LarimoAudioProcessor : public juce::AudioProcessor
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

    // The current choices, rounded and clamped.
    int getTargetIndex() const noexcept;
    int getQualityIndex() const noexcept;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // --- parameter access -----------------------------------------------------
    juce::AudioProcessorValueTreeState parameters;
    std::atomic<float>* targetParam = nullptr;
    std::atomic<float>* oversamplingParam = nullptr;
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
    int resultTarget = -1;
    int resultOs = -1;
    larimo::EnhanceResult lastResult;

    // --- host and standalone facts --------------------------------------------
    bool isStandaloneApp = false;
    bool previewAvailable = true;
    juce::File workFolder;
    juce::String exportedPath;

    // --- preview --------------------------------------------------------------
    juce::AudioFormatManager formatManager;

    // --- live chain -----------------------------------------------------------
    larimo::HighPass liveHighPass;

private:
    void storeMeterMaxima(float sourcePeak, float renderedPeak) noexcept;
    juce::File chooseOutputFile() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LarimoAudioProcessor)
};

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
