#pragma once

#include "dsp/Biquad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace larimo
{

// Split-band de-esser. A detector on the channels' mix compares the
// sibilance band (5-10 kHz, fast envelope) with the level of the voiced band
// (300 Hz - 3 kHz) that the voice holds while it speaks vowels (a slow
// tracker that sibilants and pauses do not move). Where a sibilant (the
// sibilance band outweighing the voiced band at that moment, not a bright
// vowel) rises more than `thresholdDb` above that level, only the signal above
// about 4.5 kHz is turned down: the output is the input delayed by the
// splitting filter's half length, minus (1 - gain) times its high band. The
// split is a linear-phase FIR (delay minus low-pass), so the two parts add up
// to the delayed input exactly: with no reduction the output is the input,
// delayed, sample for sample. The detector sees the input that much ahead, so
// the reduction is in place when a sibilant arrives.
class DeEsser
{
public:
    // How far (dB) the sibilance band's envelope may rise above the voiced
    // level before it is reduced; the owner sets it from the recording.
    float thresholdDb = 4.0f;
    float ratio = 6.0f;             // above the threshold, 1 dB out per `ratio` dB in
    float maxReductionDb = 12.0f;

    // With `measureOnly` the de-esser changes nothing (and delays nothing):
    // it only gathers the statistics, to set a threshold from.
    bool measureOnly = false;

    // What it saw and did so far, per 5 ms: the reductions of sibilants (one
    // count where the reduction reached at least 0.5 dB, by its largest value
    // in 0.1 dB steps), and how far sibilants rose over the voiced level
    // (one count where the sibilance band outweighed the voiced band, by the
    // largest excess in 0.25 dB steps from -30 dB).
    struct Stats
    {
        std::array<uint32_t, 256> histogram {};
        std::array<uint32_t, 256> excess {};
        std::array<uint32_t, 256> voiced {};  // the voiced level, in 0.5 dB steps from -100 dB
        float maxDb = 0.0f;

        float medianDb() const noexcept;
        // The excess that `fraction` of the sibilants stay under (NaN without any).
        float excessPercentileDb(float fraction) const noexcept;
        // The median of the voiced level (NaN before the first vowel).
        float voicedMedianDb() const noexcept;
    };
    Stats stats;

    // Below 16 kHz sample rate there is no sibilance band to work on: the
    // de-esser passes the input through, delayed as ever.
    void prepare(double sampleRate, int numChannels);

    // Clears the audio state and the statistics; the settings stay.
    void reset();

    // The voiced level the tracker starts from after prepare or reset (dBFS,
    // power of the voiced band); without it the first vowels set it.
    void setVoicedLevelDb(float db) noexcept { startVoicedDb = db; }

    // Delay in samples (1 ms); latencyFor tells it before preparing.
    int getLatency() const noexcept { return delay; }
    static int latencyFor(double sampleRate) noexcept { return std::max(1, (int) std::lround(0.001 * sampleRate)); }

    // In place on min(numChannels, prepared channels) channels.
    void process(float* const* channels, int numChannels, int numSamples);

private:
    struct Channel
    {
        std::vector<float> history;  // 2 x taps: each input written twice, so the window is contiguous
    };

    bool active = false;
    int numChannelsPrepared = 0;
    int delay = 0, taps = 1, pos = 0;
    std::vector<float> highBand;  // the FIR's high-pass taps, newest input last
    std::vector<Channel> chans;

    Biquad sibilanceHigh, sibilanceLow, voicedHigh, voicedLow;
    float sibilancePower = 0.0f, voicedPower = 0.0f;
    float sibilanceAttack = 0.0f, sibilanceRelease = 0.0f, voicedSmooth = 0.0f;
    float trackerCoeff = 0.0f, gainAttack = 0.0f, gainRelease = 0.0f;
    float voicedDb = NAN, startVoicedDb = NAN;  // NaN: not known yet
    float limitPower = INFINITY;                // the sibilance power where reduction starts
    float reductionDb = 0.0f;
    int tick = 0;
    int statsPeriod = 240, statsCount = 0;
    float statsPeak = 0.0f, statsExcess = -INFINITY;
};

} // namespace larimo
