#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Small tools on per-frame data (one value per 10 ms analysis frame), shared by
// the analysis, noise learning and planning steps of the engine.
namespace larimo
{

// Half-open ranges of frames [first, end), sorted by start.
using Runs = std::vector<std::pair<int, int>>;

// Every maximal stretch of non-zero bytes.
Runs runsOf(const std::vector<uint8_t>& mask);

// Joins a run onto the last kept one when the gap between them is at most
// maxGap frames, then keeps the runs at least minLength frames long.
Runs mergeRuns(Runs runs, int maxGap, int minLength);

// Keeps the runs at least minLength frames long, without merging.
Runs dropShortRuns(Runs runs, int minLength);

// Three passes of a moving average over [i - radius, i + radius], each sum
// divided by 2 radius + 1 even where the window is clipped at the ends.
void blur3(std::vector<double>& values, int radius);

// The value at rank round(fraction (n - 1)) of a copy; 0 for no values.
float percentile(std::vector<float> values, float fraction);

// Levels in dB of a power (floored at -200 dB) and of an amplitude (-240 dB).
inline float powerDb(double x)
{
    return (float) (10.0 * std::log10(std::max(1e-20, x)));
}

inline float amplitudeDb(double x)
{
    return (float) (20.0 * std::log10(std::max(1e-12, std::abs(x))));
}

// Where speech stands out of per-frame levels (dB): the 10th percentile of
// the audible frames (above -100 dB) is the noise floor, and the active
// frames lie above floor + max(8, 0.35 (90th percentile - floor)). Nothing
// with fewer than kMinAudibleFrames audible frames.
inline constexpr int kMinAudibleFrames = 50;
inline constexpr float kAudibleDb = -100.0f;
struct ActivityThreshold
{
    float noiseFloorDb, thresholdDb;
};
std::optional<ActivityThreshold> activityThreshold(const std::vector<float>& levelsDb);

// Sets `mask` to 1 over [max(0, start - before), min(size, end + after)) of each run.
void markRuns(std::vector<uint8_t>& mask, const Runs& runs, int before, int after);

// A gain curve with one linear gain per frame, read per sample: each frame's
// gain holds at the frame centre, values in between are interpolated linearly
// and the end values hold beyond the first and last centre.
class LevelGainSource
{
public:
    LevelGainSource() = default;
    LevelGainSource(const std::vector<float>& curveDb, int hop);

    float gainAt(juce::int64 position) const noexcept;

    // One gain per sample for numSamples samples from `position`.
    void fill(float* gains, juce::int64 position, int numSamples) const noexcept;

    int hop = 1;
    std::vector<float> gains;
};

// Linear interpolation of a per-frame curve between frame centres, as
// LevelGainSource does for gains; used for the gate curve.
void fillFromFrames(const std::vector<float>& values, int hop, float* out, juce::int64 position, int numSamples) noexcept;

// The mean power of a signal per millisecond: bin n over samples
// [floor(n rate / 1000), floor((n + 1) rate / 1000)), so that signals at
// different rates share one time grid. Fed block after block in order.
class MillisecondEnvelope
{
public:
    void prepare(double sampleRate, juce::int64 length);
    void add(const float* samples, int numSamples) noexcept;
    // Closes the last bin once every sample has been added.
    void finish() noexcept;

    std::vector<float> bins;

private:
    juce::int64 binEnd() const noexcept;

    double rate = 48000.0;
    juce::int64 position = 0;
    size_t bin = 0;
    double sum = 0.0;
    int count = 0;
};

} // namespace larimo
