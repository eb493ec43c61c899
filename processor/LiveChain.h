#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "dsp/DeEsser.h"
#include "dsp/FractionalDelay.h"
#include "dsp/HighPass.h"
#include "dsp/SoftClipper.h"
#include "dsp/SoftGate.h"
#include "dsp/SpectralNR.h"
#include "dsp/StereoFix.h"
#include "dsp/TruePeakLimiter.h"
#include "dsp/TubeSaturator.h"
#include "dsp/VoiceCompressor.h"
#include "processor/LiveLevelRider.h"

#include <array>

// The plug-in's real-time enhancement: high-pass, speech-band alignment,
// adaptive stereo fix, a slow level rider, live noise reduction, compressor,
// gate, make-up gain, a clipper driven by the block peaks, tube brightness,
// the de-esser when asked for, and the true-peak limiter. A lighter cousin
// of the offline render: it decides from what it has heard so far.
//
// prepare() allocates; everything else runs on the audio thread and never
// allocates or locks. The processor hands it its choices on every block.
class LiveChain
{
public:
    // What the processor's parameters ask of the chain.
    struct Settings
    {
        int targetIndex = 1;   // true-peak ceiling and make-up gain, as the "target" choice
        int qualityIndex = 2;  // the clipper's and limiter's oversampling, as the "oversampling" choice
        bool deEss = false;
    };

    // For `sampleRate`, `numChannels` (1 or 2) and blocks of at most
    // `maxBlockSize` samples; takes `settings` as they stand.
    void prepare(double sampleRate, int numChannels, int maxBlockSize, const Settings& settings);

    // Takes the choices for the next block. A change of quality starts the
    // new set of clipper and limiter fresh; true when the latency changed.
    bool update(const Settings& settings) noexcept;

    // Processes `n` samples of the first `numChannels` channels of `buffer`
    // in place; channels beyond them get a copy of channel 0.
    void process(juce::AudioBuffer<float>& buffer, int numChannels, int n) noexcept;

    bool isPrepared() const noexcept { return activeQuality >= 0; }
    int getNumChannels() const noexcept { return chainChannels; }

    // The delay in samples at quality index q (for the prepared rate, with
    // the de-esser as last set), and at the active quality.
    int latencyAt(int q) const noexcept;
    int getLatency() const noexcept { return latencyAt(activeQuality); }

    // What the chain reports before any preparation: its delay at 48 kHz,
    // stereo, Ultra, without the de-esser.
    static int defaultLatency();

    // --- the blocks, open for inspection ------------------------------------
    larimo::HighPass highPass;
    // The high-pass and the tube stage's shelf are minimum-phase: in the
    // speech band they put the output a fraction of a sample ahead of the
    // whole-sample delays. This delay makes the chain's delay there whole;
    // alignmentShift is what that adds to (or, above 48 kHz, takes off) the
    // latency.
    larimo::FractionalDelay alignment;
    int alignmentShift = 0;
    larimo::StereoFix stereoFix;
    LiveLevelRider levelRider;
    larimo::SpectralNR noiseReduction;
    larimo::VoiceCompressor compressor;
    larimo::SoftGate gate;
    std::array<larimo::SoftClipper, 3> clippers;
    larimo::TubeSaturator saturator;
    larimo::DeEsser deEsser;
    std::array<larimo::TruePeakLimiter, 3> limiters;

    int activeQuality = -1;  // -1 until prepared
    bool deEssActive = false;
    int targetIndex = 1;

private:
    static int chainLatency(int gateLookahead, int noiseReductionFrame, const larimo::TruePeakLimiter& limiter,
                            const larimo::SoftClipper& clipper) noexcept;
    // Sets `alignment` and `alignmentShift` for the prepared high-pass and tube stage.
    void prepareAlignment(double rate);
    void setCeiling(int q) noexcept;

    double sampleRate = 48000.0;
    int chainChannels = 2;
    float clipDriveDb = -20.0f;
};
