#include "dsp/HalfBandCascade.h"
#include "dsp/SimdKernel.h"

#include <algorithm>
#include <cstring>

namespace larimo
{
namespace
{

constexpr int kTile = 64; // outputs computed together, one accumulator each

// The half-band filter in JUCE's layout: N = 4n + 3 taps, every second one
// zero apart from the centre tap at (N - 1) / 2.
HalfBandCascade::Filter makeFilter(float transitionWidth, float stopbandDb, bool upsampling)
{
    auto coefficients = juce::dsp::FilterDesign<float>::designFIRLowpassHalfBandEquirippleMethod(transitionWidth, stopbandDb);
    const auto* fir = coefficients->getRawCoefficients();
    const int N = (int) coefficients->getFilterOrder() + 1;
    const int half = N / 2;

    HalfBandCascade::Filter f;

    for (int k = 0; k < half; k += 2)
    {
        f.taps.push_back(fir[k]);
        f.olderOffset.push_back((N - 1 - k) / 2);
        f.newerOffset.push_back(k / 2);
    }

    f.centre = fir[half];
    // Upsampling reads the centre tap from the input history; downsampling
    // keeps the odd high-rate samples in a delay of half / 2 + 1 samples.
    f.centreOffset = upsampling ? (half - 1) / 2 : half / 2 + 1;
    f.history = std::max((N - 1) / 2, f.centreOffset);
    return f;
}


// acc[i] = sum over the taps, in order, of (x[i - older] + x[i - newer]) * tap,
// started from zero, for i in [0, count). x points at the first output's
// newest sample. The tap loop runs outside so that the inner loop runs across
// outputs and vectorises without reordering any output's sum.
template <int Count>
inline void convolveFixed(const HalfBandCascade::Filter& f, const float* x, float* __restrict acc)
{
    const int numTaps = (int) f.taps.size();
    float sum[Count] = {};

    for (int t = 0; t < numTaps; ++t)
    {
        const float* __restrict older = x - f.olderOffset[(size_t) t];
        const float* __restrict newer = x - f.newerOffset[(size_t) t];
        const float tap = f.taps[(size_t) t];

        for (int i = 0; i < Count; ++i)
            sum[i] += (older[i] + newer[i]) * tap;
    }

    for (int i = 0; i < Count; ++i)
        acc[i] = sum[i];
}

// Groups of sixteen outputs keep their sums in vector registers across the
// taps (one with AVX-512); the remainder goes one output at a time.
inline void convolveTile(const HalfBandCascade::Filter& f, const float* x, int count, float* acc)
{
    int i = 0;

    for (; i + 16 <= count; i += 16)
        convolveFixed<16>(f, x + i, acc + i);

    for (; i < count; ++i)
        convolveFixed<1>(f, x + i, acc + i);
}

// Up-sampling: the filtered sample, then the centre tap's, for each input.
// x holds the doubled input after the filter's history.
LARIMO_SIMD_KERNEL void upsample(const HalfBandCascade::Filter& f, const float* x, int n, float* out)
{
    float acc[kTile];

    for (int start = 0; start < n; start += kTile)
    {
        const int count = std::min(kTile, n - start);
        convolveTile(f, x + start, count, acc);

        const float* centre = x + start - f.centreOffset;
        float* o = out + 2 * start;

        for (int i = 0; i < count; ++i)
        {
            o[2 * i] = acc[i];
            o[2 * i + 1] = centre[i] * f.centre;
        }
    }
}

// Down-sampling: the even high-rate samples filtered, plus the centre tap on
// the delayed odd ones. Both arrays hold their history in front.
LARIMO_SIMD_KERNEL void downsample(const HalfBandCascade::Filter& f, const float* even, const float* odd, int n,
                                   float* out)
{
    float acc[kTile];

    for (int start = 0; start < n; start += kTile)
    {
        const int count = std::min(kTile, n - start);
        convolveTile(f, even + start, count, acc);

        const float* centre = odd + start - f.centreOffset;
        float* o = out + start;

        for (int i = 0; i < count; ++i)
            o[i] = acc[i] + centre[i] * f.centre;
    }
}

// Keeps the last `history` samples of a history + n buffer at its front.
void keepHistory(std::vector<float>& buffer, int history, int n)
{
    std::memmove(buffer.data(), buffer.data() + n, sizeof(float) * (size_t) history);
}

} // namespace

void HalfBandCascade::prepare(int newNumChannels, int newFactor, int maxBlockSize)
{
    numChannels = std::max(1, newNumChannels);
    factor = newFactor >= 4 ? 4 : 2;
    stages.clear();

    int maxInput = std::max(1, maxBlockSize);

    for (int s = 0; s < (factor == 4 ? 2 : 1); ++s)
    {
        // The parameters juce::dsp::Oversampling gives its equiripple stages
        // at normal quality, computed in the same float expressions.
        const float twUp = 0.12f * (s == 0 ? 0.5f : 1.0f);
        const float twDown = 0.15f * (s == 0 ? 0.5f : 1.0f);
        const float dbUp = -70.0f + 8.0f * (float) s;
        const float dbDown = -60.0f + 8.0f * (float) s;

        Stage stage;
        stage.up = makeFilter(twUp, dbUp, true);
        stage.down = makeFilter(twDown, dbDown, false);
        stage.maxInput = maxInput;

        const auto nch = (size_t) numChannels;
        stage.upInput.assign(nch, std::vector<float>((size_t) (stage.up.history + maxInput), 0.0f));
        stage.output.assign(nch, std::vector<float>((size_t) (2 * maxInput), 0.0f));
        stage.downEven.assign(nch, std::vector<float>((size_t) (stage.down.history + maxInput), 0.0f));
        stage.downOdd.assign(nch, std::vector<float>((size_t) (stage.down.history + maxInput), 0.0f));
        stages.push_back(std::move(stage));

        maxInput *= 2;
    }

    highChannels.assign((size_t) numChannels, nullptr);
    reset();
}

void HalfBandCascade::reset()
{
    for (auto& stage : stages)
        for (auto* buffers : { &stage.upInput, &stage.output, &stage.downEven, &stage.downOdd })
            for (auto& b : *buffers)
                std::fill(b.begin(), b.end(), 0.0f);

    lastChannels = 0;
}

juce::dsp::AudioBlock<float> HalfBandCascade::processSamplesUp(const juce::dsp::AudioBlock<float>& block)
{
    const int nch = std::min((int) block.getNumChannels(), numChannels);
    int n = (int) block.getNumSamples();
    lastChannels = nch;

    jassert(! stages.empty() && n <= stages.front().maxInput);

    for (size_t s = 0; s < stages.size(); ++s)
    {
        auto& stage = stages[s];
        const auto& f = stage.up;

        for (int ch = 0; ch < nch; ++ch)
        {
            const float* in = s == 0 ? block.getChannelPointer((size_t) ch) : stages[s - 1].output[(size_t) ch].data();
            auto& history = stage.upInput[(size_t) ch];
            float* x = history.data() + f.history;
            float* out = stage.output[(size_t) ch].data();

            for (int i = 0; i < n; ++i)
                x[i] = 2 * in[i];

            upsample(f, x, n, out);

            keepHistory(history, f.history, n);
        }

        n *= 2;
    }

    for (int ch = 0; ch < nch; ++ch)
        highChannels[(size_t) ch] = stages.back().output[(size_t) ch].data();

    return juce::dsp::AudioBlock<float>(highChannels.data(), (size_t) nch, (size_t) n);
}

void HalfBandCascade::processSamplesDown(juce::dsp::AudioBlock<float>& block)
{
    const int nch = std::min((int) block.getNumChannels(), lastChannels);
    const int baseLength = (int) block.getNumSamples();

    for (int s = (int) stages.size() - 1; s >= 0; --s)
    {
        auto& stage = stages[(size_t) s];
        const auto& f = stage.down;
        const int n = baseLength << s; // outputs of this stage

        for (int ch = 0; ch < nch; ++ch)
        {
            const float* high = stage.output[(size_t) ch].data();
            float* out = s == 0 ? block.getChannelPointer((size_t) ch) : stages[(size_t) s - 1].output[(size_t) ch].data();
            auto& evenHistory = stage.downEven[(size_t) ch];
            auto& oddHistory = stage.downOdd[(size_t) ch];
            float* even = evenHistory.data() + f.history;
            float* odd = oddHistory.data() + f.history;

            for (int i = 0; i < n; ++i)
            {
                even[i] = high[2 * i];
                odd[i] = high[2 * i + 1];
            }

            downsample(f, even, odd, n, out);

            keepHistory(evenHistory, f.history, n);
            keepHistory(oddHistory, f.history, n);
        }
    }
}

} // namespace larimo
