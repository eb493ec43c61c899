#pragma once

// Finds mains hum and buzz in a recording: a fundamental from 45 to 65 Hz
// whose harmonics stand out of the long-term spectrum as lines, and how it
// drifts over the file.

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace larimo
{

class RealFFT;

struct HumPlan
{
    bool found = false;
    double fundamentalHz = 0.0;  // over the whole file
    int harmonics = 0;           // standing 6 dB or more above the spectrum around them
    int highestHarmonic = 0;
    float levelDb = -INFINITY;   // the hum's power (dB re a full-scale square wave's)

    // The fundamental over time where it drifts: one value per `hopSeconds`,
    // the first at `firstSeconds`, held before and after (empty: it holds
    // still at fundamentalHz).
    double firstSeconds = 0.0, hopSeconds = 1.0;
    std::vector<double> track;

    // The fundamental at a sample position.
    double at(long long position, double sampleRate) const;
};

class HumDetector
{
public:
    explicit HumDetector(double sampleRate);
    ~HumDetector();

    // The next samples of the (mono) recording.
    void add(const float* samples, int numSamples);

    HumPlan finish();

private:
    void analyseFrame();

    double rate;
    int n = 0;       // frame length: resolution under 0.75 Hz
    int hop = 0;
    int filled = 0;  // samples in `frame`
    int topBin = 0;  // the long-term spectrum's last bin (5 kHz or Nyquist)
    int trackFrom = 0, trackTo = 0;  // the bins kept per frame for the drift (30 to 420 Hz)
    static constexpr int kLevels = 32;
    std::vector<float> window, frame, time, spectrum;
    double windowPower = 0.0;  // sum of the window's squares
    std::vector<double> power;  // the frame's, per bin
    std::array<std::vector<double>, kLevels> byLevel;  // power per bin, summed over the frames of each level
    std::array<int, kLevels> framesAt {};
    std::vector<std::vector<float>> tracked;  // per frame, power in the drift's bins
    std::unique_ptr<RealFFT> fft;
};

} // namespace larimo
