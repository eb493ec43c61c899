#pragma once

#include <vector>

namespace larimo
{

// Look-ahead downward expander with hold: a gate whose closed state attenuates
// by `rangeDb` rather than muting. The audio path is delayed by `lookahead`
// samples (10 ms) while the detector sees the undelayed input, so the gate is
// open before a word begins. The thresholds can follow a tracked noise floor.
// All channels share one gain, decided every 8 samples and ramped in between.
class SoftGate
{
public:
    double sampleRate = 48000.0;
    double attackMs = 2.0;     // time to open fully
    double releaseMs = 250.0;  // time to close fully
    double holdMs = 300.0;     // time the gate stays open after the level drops
    int lookahead = 480;       // delay of the audio path in samples
    int holdSamples = 14400;
    int writePos = 0;          // write index of the delay lines
    int holdCounter = 0;       // samples of hold left
    int numChannels = 1;
    float openThresholdDb = -50.0f;   // above this the gate opens
    float closeThresholdDb = -55.0f;  // above this an open gate stays open
    float rangeDb = -24.0f;           // attenuation when closed
    float detectorCoeff = 0.0f;       // per sample, mean-square detector
    float meanSquare = 1e-9f;
    float gainDb = 0.0f;              // 0 = open, `rangeDb` = closed
    float attackStepDb = 1.0f;        // dB per sample while opening
    float releaseStepDb = 0.01f;      // dB per sample while closing
    float floorDb = -80.0f;           // tracked noise floor
    bool isOpen = true;
    bool adaptiveThresholds = false;  // thresholds follow `floorDb`
    int blockCounter = 0;             // samples since the last decision
    float gain = 1.0f;                // linear gain applied now
    float targetGain = 1.0f;          // linear gain of the last decision
    float gainStep = 0.0f;            // per-sample increment
    std::vector<std::vector<float>> delayLines;  // `lookahead` + 1 samples per channel

    // Sizes the delay lines and resets the state. The attack and release steps
    // are derived from `rangeDb`, so set the range first.
    void prepare(double sampleRate, int numChannels);

    // Clears the delay lines and the state; the settings stay.
    void reset();

    // The look-ahead delay (10 ms).
    int getLatency() const noexcept { return lookahead; }

    // In place on min(numChannels, prepared channels) channels.
    void process(float* const* channels, int numChannels, int numSamples);

private:
    void decide();
};

} // namespace larimo
