#pragma once

#include "Bench.h"

#include <cmath>
#include <random>
#include <vector>

namespace larimo::bench
{

// Stereo noise bursts shaped like syllables (4 per second), low-passed a
// little, with their sample peak at `peakDb` dBFS.
inline std::vector<std::vector<float>> noiseBursts(double rate, int seconds, double peakDb, unsigned seed)
{
    const int n = (int) rate * seconds;
    std::vector<std::vector<float>> x(2, std::vector<float>((size_t) n));
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    float peak = 0.0f;

    for (auto& ch : x)
    {
        float lp = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            lp += 0.3f * (noise(rng) - lp);
            auto env = (float) std::pow(std::abs(std::sin(juce::MathConstants<double>::pi * 4.0 * i / rate)), 2.0);
            ch[(size_t) i] = lp * env;
            peak = std::max(peak, std::abs(ch[(size_t) i]));
        }
    }

    const auto gain = (float) std::pow(10.0, peakDb / 20.0) / peak;
    for (auto& ch : x)
        for (auto& v : ch)
            v *= gain;
    return x;
}

// Best time of `repeats` runs of `work` on a fresh copy of `signal`; the copy
// is made outside the timing.
template <typename Work>
double bestOnCopies(int repeats, const std::vector<std::vector<float>>& signal, Work&& work)
{
    double best = 1e30;

    for (int r = 0; r < repeats; ++r)
    {
        auto copy = signal;
        best = std::min(best, bestOf(1, [&] { work(copy); }));
    }

    return best;
}

} // namespace larimo::bench
