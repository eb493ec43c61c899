#include "dsp/SoftClipper.h"

#include "dsp/SimdKernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace larimo
{
namespace
{

constexpr int kHistory = 32; // window of the interpolators
constexpr int kFrames = 34;  // error frames under the band-limiting filter
constexpr int kDelay = 32;   // latency of the oversampled path
constexpr int kCentre = 16;  // the error frame k samples old is centred on the output when k = 16

double sinc(double x)
{
    return std::abs(x) < 1e-9 ? 1.0 : std::sin(juce::MathConstants<double>::pi * x) / (juce::MathConstants<double>::pi * x);
}

// Dot product of 32 float taps with 32 float samples, summed in double over
// four partial sums (lane k takes the taps k, k + 4, ... in order), which are
// the lanes of one vector.
inline double dot32(const float* taps, const float* w)
{
    Double4 acc = {};

    for (int j = 0; j < kHistory; j += 4)
        acc += Double4 { taps[j], taps[j + 1], taps[j + 2], taps[j + 3] } * Double4 { w[j], w[j + 1], w[j + 2], w[j + 3] };

    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

} // namespace

double SoftClipper::reductionForOverDb(double over)
{
    if (over <= 0.0)
        return 0.0;
    if (over <= 1.5)
        return over * over / 3.0;
    if (over <= 3.0)
    {
        auto d = over - 1.5;
        return d + 0.75 - d * d / 3.0;
    }
    return 1.5;
}

float SoftClipper::clip(float x)
{
    auto m = std::abs(x);

    if (m <= threshold)
        return x;

    auto over = 20.0 * std::log10(std::max((double) m, 1e-12)) - (double) thresholdDb;
    auto r = reductionForOverDb(over);
    maxReductionDb = std::max(maxReductionDb, (float) r);
    return (float) ((double) x * std::pow(10.0, -r / 20.0));
}

void SoftClipper::prepare(double /*sampleRate*/, int newNumChannels, int oversampling)
{
    numChannels = std::max(0, newNumChannels);
    factor = oversampling < 2 ? 1 : (oversampling < 4 ? 2 : 4);
    firLength = kHistory;
    interpolators.clear();
    decimator.clear();
    maxFilterGain = 1.0f;

    if (factor > 1)
    {
        const auto pi = juce::MathConstants<double>::pi;
        double largest = 1.0;

        for (int i = 1; i < factor; ++i)
        {
            std::vector<double> taps((size_t) kHistory);
            double sum = 0.0;

            for (int j = 0; j < kHistory; ++j)
            {
                auto d = (double) (j - 15) - (double) i / factor;
                taps[(size_t) j] = sinc(d) * (0.5 + 0.5 * std::cos(pi * d / 16.5));
                sum += taps[(size_t) j];
            }

            std::vector<float> phase((size_t) kHistory);
            double absSum = 0.0;

            for (int j = 0; j < kHistory; ++j)
            {
                auto t = taps[(size_t) j] / sum;
                phase[(size_t) j] = (float) t;
                absSum += std::abs(t);
            }

            largest = std::max(largest, absSum);
            interpolators.push_back(std::move(phase));
        }

        maxFilterGain = (float) largest;

        std::vector<double> taps((size_t) (kFrames * factor), 0.0);
        double total = 0.0;

        for (int k = 0; k < kFrames; ++k)
        {
            for (int j = 0; j < factor; ++j)
            {
                auto l = (double) (k - kCentre) - (double) j / factor;
                auto t = std::abs(l) < 16.0 ? sinc(0.9 * l) * (0.5 + 0.5 * std::cos(pi * l / 16.0)) : 0.0;
                taps[(size_t) (k * factor + j)] = t;
                total += t;
            }
        }

        decimator.resize(taps.size());
        for (size_t n = 0; n < taps.size(); ++n)
            decimator[n] = (float) (taps[n] / total);
    }

    chans.assign((size_t) numChannels, Chan {});
    for (auto& c : chans)
    {
        c.history.assign(2 * kHistory, 0.0f);
        c.errorRing.assign((size_t) (kFrames * factor), 0.0f);
        c.frameSet.assign(kFrames, 0);
        c.dryDelay.assign(kDelay + 1, 0.0f);
    }

    reset();
}

void SoftClipper::reset()
{
    for (auto& c : chans)
    {
        std::fill(c.history.begin(), c.history.end(), 0.0f);
        std::fill(c.errorRing.begin(), c.errorRing.end(), 0.0f);
        std::fill(c.frameSet.begin(), c.frameSet.end(), 0);
        std::fill(c.dryDelay.begin(), c.dryDelay.end(), 0.0f);
        c.historyPos = c.errorPos = c.dryPos = 0;
        c.sampleCount = 0;
        c.lastLoud = c.lastClip = -1000000;
    }

    maxReductionDb = 0.0f;
}

void SoftClipper::process(float* const* channels, int numChannelsIn, int numSamples)
{
    const int nch = std::min(numChannelsIn, (int) chans.size());

    if (numSamples <= 0)
        return;

    for (int ch = 0; ch < nch; ++ch)
    {
        float* data = channels[ch];

        if (factor == 1)
        {
            for (int i = 0; i < numSamples; ++i)
                data[i] = clip(data[i]);
        }
        else
        {
            processOversampled(chans[(size_t) ch], data, numSamples);
        }
    }
}

LARIMO_SIMD_KERNEL void SoftClipper::processOversampled(Chan& c, float* data, int numSamples)
{
    // Below this bound no interpolated value can exceed the threshold.
    const float loudBound = threshold / maxFilterGain;
    float* history = c.history.data();
    float* ring = c.errorRing.data();
    float* dry = c.dryDelay.data();
    const float* dec = decimator.data();

    for (int n = 0; n < numSamples; ++n)
    {
        // Quiet run: no error frame is computed and none is under the
        // band-limiting filter, so until the next loud sample the output is
        // the input delayed.
        if (c.sampleCount - c.lastLoud >= kHistory && (c.sampleCount - kCentre) - c.lastClip >= kFrames)
        {
            int m = 0;
            while (n + m < numSamples && std::abs(data[n + m]) <= loudBound)
                ++m;

            if (m > 0)
            {
                passQuietRun(c, data + n, m);
                n += m - 1;
                continue;
            }
        }

        const float x = data[n];
        const juce::int64 e = c.sampleCount;

        history[c.historyPos] = history[c.historyPos + kHistory] = x;
        const float* w = history + c.historyPos + 1; // w[0..31] oldest to newest, w[31] = x
        c.historyPos = (c.historyPos + 1) & (kHistory - 1);

        if (std::abs(x) > loudBound)
            c.lastLoud = e;

        float* frame = ring + c.errorPos * factor;

        if (e - c.lastLoud < kHistory)
        {
            // The error at the sample 16 back and at the points between it and the next.
            bool any = false;
            frame[0] = clip(w[15]) - w[15];
            any = frame[0] != 0.0f;

            for (int i = 1; i < factor; ++i)
            {
                auto s = (float) dot32(interpolators[(size_t) (i - 1)].data(), w);
                frame[i] = clip(s) - s;
                any = any || frame[i] != 0.0f;
            }

            if (any)
                c.lastClip = e - kCentre;
            c.frameSet[(size_t) c.errorPos] = any;
        }
        else
        {
            std::fill(frame, frame + factor, 0.0f);
            c.frameSet[(size_t) c.errorPos] = 0;
        }

        dry[c.dryPos] = x;
        c.dryPos = (c.dryPos + 1) % (kDelay + 1);
        float y = dry[c.dryPos];

        if ((e - kCentre) - c.lastClip < kFrames)
        {
            // A frame of zeros adds only zeros to the sum, which leave it as
            // it is (it starts at +0 and never becomes -0), so it is passed over.
            double acc = 0.0;

            for (int k = 0; k < kFrames; ++k)
            {
                int f = c.errorPos - k;
                if (f < 0)
                    f += kFrames;
                if (! c.frameSet[(size_t) f])
                    continue;

                const float* taps = dec + k * factor;
                const float* err = ring + f * factor;

                for (int j = 0; j < factor; ++j)
                    acc += (double) taps[j] * err[j];
            }

            y = (float) ((double) y + acc);
        }

        data[n] = y;
        c.errorPos = (c.errorPos + 1) % kFrames;
        ++c.sampleCount;
    }
}

void SoftClipper::passQuietRun(Chan& c, float* data, int m)
{
    // The state afterwards is that of m steps of the sample loop's quiet
    // branch: the history and the dry delay hold the newest inputs, the
    // error frames passed are zero, and each output is the input from 32
    // samples earlier.
    float* history = c.history.data();
    float* ring = c.errorRing.data();
    float* dry = c.dryDelay.data();
    constexpr int kDryLength = kDelay + 1;

    for (int k = std::max(0, m - kHistory); k < m; ++k)
    {
        const int pos = (c.historyPos + k) & (kHistory - 1);
        history[pos] = history[pos + kHistory] = data[k];
    }
    c.historyPos = (c.historyPos + m) & (kHistory - 1);

    if (m >= kFrames)
    {
        std::fill(c.errorRing.begin(), c.errorRing.end(), 0.0f);
        std::fill(c.frameSet.begin(), c.frameSet.end(), 0);
    }
    else
        for (int k = 0; k < m; ++k)
        {
            const int f = (c.errorPos + k) % kFrames;
            std::fill(ring + f * factor, ring + (f + 1) * factor, 0.0f);
            c.frameSet[(size_t) f] = 0;
        }
    c.errorPos = (c.errorPos + m) % kFrames;

    // Input j of the run goes to slot (dryPos + j) mod 33; output k is the
    // input 32 steps earlier, found in slot (dryPos + k + 1) mod 33 for k < 32.
    float earlier[kDelay];
    const int fromRing = std::min(m, kDelay);

    for (int k = 0; k < fromRing; ++k)
        earlier[k] = dry[(c.dryPos + k + 1) % kDryLength];

    for (int j = std::max(0, m - kDryLength); j < m; ++j)
        dry[(c.dryPos + j) % kDryLength] = data[j];
    c.dryPos = (c.dryPos + m) % kDryLength;

    if (m > kDelay)
        std::memmove(data + kDelay, data, sizeof(float) * (size_t) (m - kDelay));

    std::copy(earlier, earlier + fromRing, data);
    c.sampleCount += m;
}

} // namespace larimo
