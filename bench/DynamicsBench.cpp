// Cost of the stereo correction, the compressor and the gate on 48 kHz stereo
// material: phrases of noise at speech level with short pauses, in blocks of 512.

#include "Bench.h"
#include "dsp/SoftGate.h"
#include "dsp/StereoFix.h"
#include "dsp/VoiceCompressor.h"

#include <vector>

namespace larimo::bench
{
namespace
{

constexpr double kRate = 48000.0;
constexpr int kSeconds = 20;
constexpr int kBlock = 512;

struct Material
{
    std::vector<float> left, right;
};

// Left and a partly correlated right, 400 ms phrases and 100 ms of near-silence.
const Material& material()
{
    static const Material m = [] {
        Material out;
        const auto n = (size_t) (kSeconds * kRate);
        out.left.resize(n);
        out.right.resize(n);
        juce::Random random(42);

        for (size_t i = 0; i < n; ++i)
        {
            const float level = i % 24000 < 19200 ? 0.2f : 0.001f;
            const float a = 2.0f * random.nextFloat() - 1.0f;
            const float b = 2.0f * random.nextFloat() - 1.0f;
            out.left[i] = level * a;
            out.right[i] = level * (0.6f * a + 0.8f * b);
        }
        return out;
    }();
    return m;
}

// Best of five runs of `block` over a fresh copy of the material; only the
// processing is timed.
template <typename Block>
void measure(const juce::String& name, Block& block, const std::function<void()>& prepare)
{
    Material work;
    double best = 1e30;

    for (int run = 0; run < 5; ++run)
    {
        work = material();
        prepare();
        best = std::min(best, bestOf(1, [&] {
            const auto n = (int) work.left.size();
            for (int pos = 0; pos < n; pos += kBlock)
            {
                float* channels[] = { work.left.data() + pos, work.right.data() + pos };
                block.process(channels, 2, std::min(kBlock, n - pos));
            }
        }));
    }

    reportSpeed(name, kSeconds, best);
}

} // namespace

LARIMO_BLOCK_BENCH(stereoFixBench)
{
    StereoFix adaptive;
    measure("StereoFix, adaptive (live)", adaptive, [&] {
        adaptive.adaptive = true;
        adaptive.prepare(kRate, 2);
    });

    StereoFix fixed;
    measure("StereoFix, fixed matrix (offline)", fixed, [&] {
        fixed.prepare(kRate, 2);
        fixed.current = fixed.target = StereoFix::compute(1.0, 1.0, 0.6, nullptr, false, false);
    });
}

LARIMO_BLOCK_BENCH(voiceCompressorBench)
{
    VoiceCompressor compressor;
    measure("VoiceCompressor", compressor, [&] {
        compressor.prepare(kRate);
        compressor.thresholdDb = -24.0f;
        compressor.ratio = 3.0f;
    });
}

LARIMO_BLOCK_BENCH(softGateBench)
{
    SoftGate gate;
    measure("SoftGate, adaptive thresholds (live)", gate, [&] {
        gate.rangeDb = -18.0f;
        gate.adaptiveThresholds = true;
        gate.prepare(kRate, 2);
    });
}

} // namespace larimo::bench
