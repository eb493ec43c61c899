#include "engine/analysis/FrameTools.h"

#include "dsp/SimdKernel.h"

#include <algorithm>
#include <cmath>

namespace larimo
{

Runs runsOf(const std::vector<uint8_t>& mask)
{
    Runs runs;
    const int n = (int) mask.size();

    for (int i = 0; i < n;)
    {
        if (mask[(size_t) i] == 0)
        {
            ++i;
            continue;
        }

        int end = i;
        while (end < n && mask[(size_t) end] != 0)
            ++end;

        runs.emplace_back(i, end);
        i = end;
    }

    return runs;
}

Runs mergeRuns(Runs runs, int maxGap, int minLength)
{
    Runs merged;

    for (const auto& run : runs)
    {
        if (! merged.empty() && run.first - merged.back().second <= maxGap)
            merged.back().second = std::max(merged.back().second, run.second);
        else
            merged.push_back(run);
    }

    return dropShortRuns(std::move(merged), minLength);
}

Runs dropShortRuns(Runs runs, int minLength)
{
    runs.erase(std::remove_if(runs.begin(), runs.end(),
                              [minLength](const auto& r) { return r.second - r.first < minLength; }),
               runs.end());
    return runs;
}

void blur3(std::vector<double>& values, int radius)
{
    const size_t n = values.size();
    const double divisor = 2.0 * radius + 1.0;
    std::vector<double> prefix(n + 1);

    for (int pass = 0; pass < 3; ++pass)
    {
        prefix[0] = 0.0;
        for (size_t k = 0; k < n; ++k)
            prefix[k + 1] = prefix[k] + values[k];

        for (size_t i = 0; i < n; ++i)
        {
            const auto hi = std::min(i + (size_t) radius + 1, n);
            const auto lo = i >= (size_t) radius ? i - (size_t) radius : 0;
            values[i] = (prefix[hi] - prefix[lo]) / divisor;
        }
    }
}

float percentile(std::vector<float> values, float fraction)
{
    if (values.empty())
        return 0.0f;

    // The rank is worked out in float like the fraction itself: 0.9f x 5 must
    // give 4.5 and round up, which the double product 4.4999999 would not.
    const auto n = (long) values.size();
    const auto k = std::clamp(std::lround(fraction * (float) (n - 1)), 0L, n - 1);
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[(size_t) k];
}

std::optional<ActivityThreshold> activityThreshold(const std::vector<float>& levelsDb)
{
    std::vector<float> audible;
    for (auto level : levelsDb)
        if (level > kAudibleDb)
            audible.push_back(level);

    if (audible.size() < (size_t) kMinAudibleFrames)
        return std::nullopt;

    const float floorDb = percentile(audible, 0.10f);
    const float p90 = percentile(audible, 0.90f);
    return ActivityThreshold { floorDb, floorDb + std::max(8.0f, 0.35f * (p90 - floorDb)) };
}

void markRuns(std::vector<uint8_t>& mask, const Runs& runs, int before, int after)
{
    const int n = (int) mask.size();

    for (const auto& [start, end] : runs)
        for (int i = std::max(0, start - before); i < std::min(n, end + after); ++i)
            mask[(size_t) i] = 1;
}

LevelGainSource::LevelGainSource(const std::vector<float>& curveDb, int hopSamples) : hop(hopSamples)
{
    gains.resize(curveDb.size());
    for (size_t i = 0; i < curveDb.size(); ++i)
        gains[i] = std::pow(10.0f, 0.05f * curveDb[i]);
}

namespace
{
inline float interpolateAt(const std::vector<float>& values, int hop, juce::int64 position) noexcept
{
    const auto n = (juce::int64) values.size();
    if (n == 0)
        return 1.0f;

    const double f = ((double) position - hop * 0.5) / hop;
    const double i0 = std::floor(f);
    const double t = f - i0;
    const auto i = (juce::int64) i0;
    const float a = values[(size_t) std::clamp<juce::int64>(i, 0, n - 1)];
    const float b = values[(size_t) std::clamp<juce::int64>(i + 1, 0, n - 1)];
    return a + (b - a) * (float) t;
}
} // namespace

float LevelGainSource::gainAt(juce::int64 position) const noexcept
{
    return interpolateAt(gains, hop, position);
}

void LevelGainSource::fill(float* out, juce::int64 position, int numSamples) const noexcept
{
    fillFromFrames(gains, hop, out, position, numSamples);
}

namespace
{

// f[k] = ((first + k) - half) / hop for a tile of positions.
LARIMO_SIMD_KERNEL void framePositions(double first, double half, double hop, double* __restrict f, int count)
{
    for (int k = 0; k < count; ++k)
        f[k] = ((first + (double) k) - half) / hop;
}

// The straight line from a (frame) to b (frame + 1) at the positions f.
LARIMO_SIMD_KERNEL void interpolateRun(float a, float b, double frame, const double* __restrict f,
                                       float* __restrict out, int count)
{
    for (int k = 0; k < count; ++k)
        out[k] = a + (b - a) * (float) (f[k] - frame);
}

} // namespace

void fillFromFrames(const std::vector<float>& values, int hop, float* out, juce::int64 position, int numSamples) noexcept
{
    const auto n = (juce::int64) values.size();

    if (n == 0 || hop < 1 || numSamples <= 0)
    {
        for (int k = 0; k < numSamples; ++k)
            out[k] = interpolateAt(values, hop, position + k);
        return;
    }

    // interpolateAt for a run of positions, without a floor() per sample: the
    // frame position f rises monotonically and by at most 1 per sample (the
    // quotient of consecutive integers by hop >= 1, correctly rounded), so the
    // integer part only ever steps up by one, exactly where floor(f) does.
    // The divisions go first, a tile at a time, in a loop of their own that
    // the compiler vectorises (positions below 2^53 are exact in double, so
    // counting them in double gives the same quotients).
    const double half = hop * 0.5;
    auto frame = (juce::int64) std::floor(((double) position - half) / hop);
    constexpr int kTile = 256;
    double f[kTile];

    for (int start = 0; start < numSamples; start += kTile)
    {
        const int count = std::min(kTile, numSamples - start);
        const auto first = (double) (position + start);

        framePositions(first, half, (double) hop, f, count);

        // Then a run of samples at a time between the same two frames.
        for (int k = 0; k < count;)
        {
            if (f[k] >= (double) (frame + 1))
                ++frame;

            int end = k + 1;
            while (end < count && f[end] < (double) (frame + 1))
                ++end;

            const float a = values[(size_t) std::clamp<juce::int64>(frame, 0, n - 1)];
            const float b = values[(size_t) std::clamp<juce::int64>(frame + 1, 0, n - 1)];
            interpolateRun(a, b, (double) frame, f + k, out + start + k, end - k);
            k = end;
        }
    }
}

void MillisecondEnvelope::prepare(double sampleRate, juce::int64 length)
{
    rate = sampleRate;
    position = 0;
    bin = 0;
    sum = 0.0;
    count = 0;
    bins.assign((size_t) std::max<juce::int64>(1, (juce::int64) std::ceil((double) length * 1000.0 / rate - 1e-6)), 0.0f);
}

juce::int64 MillisecondEnvelope::binEnd() const noexcept
{
    return (juce::int64) std::floor((double) (bin + 1) * rate / 1000.0 + 1e-6);
}

void MillisecondEnvelope::add(const float* samples, int numSamples) noexcept
{
    for (int i = 0; i < numSamples && bin < bins.size();)
    {
        const auto end = binEnd();
        const int stop = (int) std::clamp<juce::int64>(end - position, i, numSamples);
        count += stop - i;

        for (; i < stop; ++i)
            sum += (double) samples[i] * samples[i];

        if (position + i >= end)
        {
            bins[bin++] = count > 0 ? (float) (sum / count) : 0.0f;
            sum = 0.0;
            count = 0;
        }
    }

    position += numSamples;
}

void MillisecondEnvelope::finish() noexcept
{
    if (bin < bins.size() && count > 0)
        bins[bin] = (float) (sum / count);

    bin = bins.size();
}

} // namespace larimo
