#include "dsp/TruePeakMeter.h"

#include "dsp/SimdKernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace larimo
{
namespace
{

// Eight floats that the compiler keeps in one vector register (two without AVX).
typedef float Lanes __attribute__((vector_size(32)));

// The largest |y| of one phase over n outputs, y[i] = sum_j taps[j] * x[i - j],
// where x[i] is w[history + i]: eight outputs at a time, held in a register
// across the taps.
LARIMO_SIMD_KERNEL
float phasePeak(const float* w, int history, const float* taps, int numTaps, int n)
{
    Lanes top = {};
    int i = 0;

    for (; i + 8 <= n; i += 8)
    {
        Lanes y = {};
        for (int j = 0; j < numTaps; ++j)
        {
            Lanes x;
            std::memcpy(&x, w + history + i - j, sizeof x);
            y += taps[j] * x;
        }

        for (int k = 0; k < 8; ++k)
        {
            const float a = std::abs(y[k]);
            top[k] = a > top[k] ? a : top[k];
        }
    }

    float highest = 0.0f;
    for (int k = 0; k < 8; ++k)
        highest = std::max(highest, top[k]);

    for (; i < n; ++i)
    {
        float y = 0.0f;
        for (int j = 0; j < numTaps; ++j)
            y += taps[j] * w[history + i - j];
        highest = std::max(highest, std::abs(y));
    }

    return highest;
}

} // namespace

TruePeakMeter::TruePeakMeter(int numChannels, double sampleRate, Filters filters)
{
    factor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 1;
    const double pi = 3.14159265358979323846;

    // Phase f of the prototype h[t] (t = 0..48) takes taps f, f + F, f + 2F ...
    // against the newest input, the one before it, ... Phase 0 is the sample
    // itself (its other taps fall on the sinc's zeros): one tap of 1.
    phases.push_back({ 1.0f });
    phaseLengths.push_back(1);

    if (factor > 1)
        for (int f = 1; f < factor; ++f)
        {
            std::array<float, kHistory + 1> taps {};
            int count = 0;

            for (int t = f; t < kTaps; t += factor)
            {
                const double m = (double) t - (kTaps - 1) / 2.0;
                const double x = m * pi / factor;
                const double window = 0.5 * (1.0 - std::cos(2.0 * pi * t / (kTaps - 1)));
                taps[(size_t) count++] = (float) ((std::abs(m) < 1e-9 ? 1.0 : std::sin(x) / x) * window);
            }

            phases.push_back(taps);
            phaseLengths.push_back(count);
        }

    if (filters == Filters::both)
        for (const auto& phase : kAnnex2Phases)
        {
            std::array<float, kHistory + 1> taps {};
            std::copy(std::begin(phase), std::end(phase), taps.begin());
            phases.push_back(taps);
            phaseLengths.push_back((int) std::size(phase));
        }

    for (size_t f = 0; f < phases.size(); ++f)
    {
        float sum = 0.0f;
        for (int j = 0; j < phaseLengths[f]; ++j)
            sum += std::abs(phases[f][(size_t) j]);
        phaseGains.push_back(sum);
    }

    windows.assign((size_t) std::max(0, numChannels), std::vector<float>(kHistory + kBlock, 0.0f));
}

void TruePeakMeter::add(const float* const* channels, int numSamples)
{
    for (size_t ch = 0; ch < windows.size(); ++ch)
    {
        auto& w = windows[ch];
        const float* in = channels[ch];

        for (int start = 0; start < numSamples; start += kBlock)
        {
            const int n = std::min(kBlock, numSamples - start);
            std::copy(in + start, in + start + n, w.begin() + kHistory);

            // No output of a phase exceeds the sum of its |taps| times the
            // largest |input| it reads (the float sums round within a few
            // parts in a million of that): a phase that cannot pass the
            // highest reading so far is not computed.
            float loudest = 0.0f;
            for (int i = 0; i < kHistory + n; ++i)
                loudest = std::max(loudest, std::abs(w[(size_t) i]));

            for (size_t f = 0; f < phases.size(); ++f)
                if (loudest * phaseGains[f] * 1.0001f > highest)
                    highest = std::max(highest, phasePeak(w.data(), kHistory, phases[f].data(), phaseLengths[f], n));

            // The last kHistory inputs open the next block.
            std::copy(w.begin() + n, w.begin() + n + kHistory, w.begin());
        }
    }
}

} // namespace larimo
