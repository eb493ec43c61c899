#include "engine/analysis/LoudnessMeter.h"

#include "dsp/KWeighting.h"
#include "engine/io/ChannelLayout.h"
#include "dsp/SimdKernel.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <limits>

namespace larimo
{

namespace
{

// The histogram's 1000 bins of 0.1 LU from -70 LUFS: each bin's energy is
// that of its centre, and the boundaries place a block in its bin.
struct Bins
{
    std::array<double, 1000> energy;
    std::array<double, 1001> boundary;

    Bins()
    {
        for (int i = 0; i < 1000; ++i)
            energy[(size_t) i] = std::pow(10.0, ((double) i / 10.0 - 69.95 + 0.691) / 10.0);
        for (int i = 0; i <= 1000; ++i)
            boundary[(size_t) i] = std::pow(10.0, ((double) i / 10.0 - 70.0 + 0.691) / 10.0);
    }

    // The bin holding `e`, which is at least boundary[0].
    size_t indexOf(double e) const noexcept
    {
        size_t low = 0, high = 1000;
        do
        {
            const size_t mid = (low + high) / 2;
            (e >= boundary[mid] ? low : high) = mid;
        } while (high - low != 1);
        return low;
    }

    // The first bin at or above a gate of energy `gate`.
    size_t firstAbove(double gate) const noexcept
    {
        if (gate < boundary[0])
            return 0;
        const auto i = indexOf(gate);
        return gate > energy[i] ? i + 1 : i;
    }
};

const Bins& bins()
{
    static const Bins b;
    return b;
}

double energyToLufs(double e)
{
    return 10.0 * (std::log(e) / std::log(10.0)) - 0.691;
}

constexpr int kShortTermSubBlocks = 30;  // 3 s
constexpr int kGatingSubBlocks = 4;      // 400 ms

} // namespace

LoudnessMeter::LoudnessMeter(int numChannels, double sampleRate, uint64_t channelMask)
    : rate(std::lround(sampleRate)), subBlockFrames((int) ((rate + 5) / 10))
{
    // Each channel weighed for its speaker, the speakers in the order of
    // their bits; without a layout, L R C LFE Ls Rs and nothing beyond.
    auto mask = resultChannelMask(channelMask, numChannels);
    for (int ch = 0; ch < numChannels; ++ch)
    {
        double weight = ch < 3 ? 1.0 : (ch == 4 || ch == 5) ? 1.41 : 0.0;

        if (mask != 0)
        {
            const auto bit = mask & (~mask + 1);  // the lowest speaker left
            weight = loudnessWeightOf(bit);
            mask &= ~bit;
        }

        if (weight > 0.0)
            weighed.push_back({ ch, weight });
    }
    if (weighed.size() % 2 != 0)
        weighed.push_back({ weighed.back().channel, 0.0 });

    const KWeighting k((double) rate);
    const double pb[3] = { k.shelf.b0, k.shelf.b1, k.shelf.b2 };
    const double pa[3] = { 1.0, k.shelf.a1, k.shelf.a2 };
    const double rb[3] = { 1.0, -2.0, 1.0 };
    const double ra[3] = { 1.0, k.highPass.a1, k.highPass.a2 };

    b = { pb[0] * rb[0], pb[0] * rb[1] + pb[1] * rb[0], pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0],
          pb[1] * rb[2] + pb[2] * rb[1], pb[2] * rb[2] };
    a = { pa[0] * ra[0], pa[0] * ra[1] + pa[1] * ra[0], pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0],
          pa[1] * ra[2] + pa[2] * ra[1], pa[2] * ra[2] };

    state.assign(weighed.size() * 4, 0.0);

    // 3 s, rounded up to whole sub-blocks.
    auto ringFrames = (size_t) rate * 3;
    if (ringFrames % (size_t) subBlockFrames != 0)
        ringFrames += (size_t) subBlockFrames - ringFrames % (size_t) subBlockFrames;
    energies.assign(ringFrames, 0.0);
}

void LoudnessMeter::add(const float* const* data, int numSamples)
{
    juce::ScopedNoDenormals noDenormals;

    for (int done = 0; done < numSamples;)
    {
        const int n = std::min(numSamples - done, subBlockFrames - subBlockFilled);
        filterPairs(data, done, n);
        done += n;
        subBlockFilled += n;

        if (subBlockFilled == subBlockFrames)
            endSubBlock();
    }
}

// Filters n frames from `start` into the ring of frame energies (n never
// passes the end of a sub-block, so it fits the ring without wrapping, the
// ring being whole sub-blocks long).
void LoudnessMeter::filterPairs(const float* const* data, int start, int n)
{
    double* out = energies.data() + ringPosition;
    const Double2 b0 = { b[0], b[0] }, b1 = { b[1], b[1] }, b2 = { b[2], b[2] }, b3 = { b[3], b[3] },
                  b4 = { b[4], b[4] };
    const Double2 a1 = { a[1], a[1] }, a2 = { a[2], a[2] }, a3 = { a[3], a[3] }, a4 = { a[4], a[4] };

    for (size_t pair = 0; pair < weighed.size(); pair += 2)
    {
        const float* left = data[weighed[pair].channel] + start;
        const float* right = data[weighed[pair + 1].channel] + start;
        const Double2 weight = { weighed[pair].weight, weighed[pair + 1].weight };

        double* s = state.data() + pair * 4;
        Double2 v1 = { s[0], s[1] }, v2 = { s[2], s[3] }, v3 = { s[4], s[5] }, v4 = { s[6], s[7] };

        for (int i = 0; i < n; ++i)
        {
            const Double2 x = { (double) left[i], (double) right[i] };
            // Direct form II; the newest state enters last, which keeps the
            // feedback path to one multiply and one subtraction.
            const Double2 v0 = x - a4 * v4 - a3 * v3 - a2 * v2 - a1 * v1;
            const Double2 y = b0 * v0 + b1 * v1 + b2 * v2 + b3 * v3 + b4 * v4;
            v4 = v3;
            v3 = v2;
            v2 = v1;
            v1 = v0;

            const Double2 power = y * y * weight;
            out[i] = (pair == 0 ? 0.0 : out[i]) + power[0] + power[1];
        }

        s[0] = v1[0], s[1] = v1[1], s[2] = v2[0], s[3] = v2[1];
        s[4] = v3[0], s[5] = v3[1], s[6] = v4[0], s[7] = v4[1];
    }

    for (int i = 0; i < n; ++i)
        subBlockSum += out[i];

    ringPosition += (size_t) n;
    if (ringPosition == energies.size())
        ringPosition = 0;
}

void LoudnessMeter::endSubBlock()
{
    subBlocks[(size_t) (subBlockCount % kShortTermSubBlocks)] = subBlockSum;
    ++subBlockCount;
    subBlockSum = 0.0;
    subBlockFilled = 0;

    const auto sumOfLast = [&](int count) {
        double sum = 0.0;
        for (int k = 1; k <= count; ++k)
            sum += subBlocks[(size_t) ((subBlockCount - k) % kShortTermSubBlocks)];
        return sum;
    };
    const auto& table = bins();

    // A 400 ms gating block every 100 ms once there are four sub-blocks.
    if (subBlockCount >= kGatingSubBlocks)
    {
        const auto e = sumOfLast(kGatingSubBlocks) / (double) (kGatingSubBlocks * subBlockFrames);
        if (e >= table.boundary[0])
            ++blockHistogram[table.indexOf(e)];
    }

    // A 3 s short-term block every second once there are 3 s.
    if (subBlockCount >= kShortTermSubBlocks && (subBlockCount - kShortTermSubBlocks) % 10 == 0)
    {
        const auto e = sumOfLast(kShortTermSubBlocks) / (double) (kShortTermSubBlocks * subBlockFrames);
        if (e >= table.boundary[0])
            ++shortTermHistogram[table.indexOf(e)];
    }
}

double LoudnessMeter::integratedLufs() const
{
    const auto& table = bins();
    constexpr double silence = -std::numeric_limits<double>::infinity();

    // Absolute gate at -70 LUFS (the histogram's floor), then a relative gate
    // 10 LU below the loudness of what passed it.
    double gate = 0.0;
    juce::uint64 count = 0;
    for (size_t i = 0; i < 1000; ++i)
    {
        gate += blockHistogram[i] * table.energy[i];
        count += blockHistogram[i];
    }
    if (count == 0)
        return silence;

    gate /= (double) count;
    gate *= std::pow(10.0, -10.0 / 10.0);

    double gated = 0.0;
    count = 0;
    for (size_t i = table.firstAbove(gate); i < 1000; ++i)
    {
        gated += blockHistogram[i] * table.energy[i];
        count += blockHistogram[i];
    }
    return count == 0 ? silence : energyToLufs(gated / (double) count);
}

double LoudnessMeter::rangeLu() const
{
    const auto& table = bins();

    // Short-term blocks over the absolute gate, then over a relative gate
    // 20 LU below their mean power; the range is from their 10th to their
    // 95th percentile.
    juce::uint64 count = 0;
    double power = 0.0;
    for (size_t i = 0; i < 1000; ++i)
    {
        count += shortTermHistogram[i];
        power += shortTermHistogram[i] * table.energy[i];
    }
    if (count == 0)
        return 0.0;

    power /= (double) count;
    const auto first = table.firstAbove(std::pow(10.0, -20.0 / 10.0) * power);

    count = 0;
    for (size_t i = first; i < 1000; ++i)
        count += shortTermHistogram[i];
    if (count == 0)
        return 0.0;

    const auto low = (juce::uint64) ((double) (count - 1) * 0.1 + 0.5);
    const auto high = (juce::uint64) ((double) (count - 1) * 0.95 + 0.5);

    juce::uint64 seen = 0;
    size_t i = first;
    while (seen <= low)
        seen += shortTermHistogram[i++];
    const auto lowEnergy = table.energy[i - 1];
    while (seen <= high)
        seen += shortTermHistogram[i++];
    const auto highEnergy = table.energy[i - 1];

    return energyToLufs(highEnergy) - energyToLufs(lowEnergy);
}

double LoudnessMeter::windowLufs(unsigned milliseconds) const
{
    const auto frames = (size_t) rate * milliseconds / 1000;
    if (frames == 0 || frames > energies.size())
        return -std::numeric_limits<double>::infinity();

    // The last `frames` of the ring: before the write position, then from its end.
    double sum = 0.0;
    const auto recent = std::min(frames, ringPosition);
    for (size_t i = ringPosition - recent; i < ringPosition; ++i)
        sum += energies[i];
    for (size_t i = energies.size() - (frames - recent); i < energies.size(); ++i)
        sum += energies[i];

    const auto e = sum / (double) frames;
    return e > 0.0 ? energyToLufs(e) : -std::numeric_limits<double>::infinity();
}

} // namespace larimo
