// Cost of the SpectralNR block per second of 48 kHz stereo, set up the way
// the render uses it (learned profile, section map, level-gain and gate
// curves), with the adaptive estimate started from that profile, and the
// way the live chain does (tracking the noise itself).

#include "Bench.h"
#include "dsp/SpectralNR.h"

#include <cmath>

namespace larimo::bench
{
namespace
{

constexpr double kRate = 48000.0;
constexpr int kSeconds = 10;
constexpr int kBlock = 512;

// Noise with a syllable-like tone burst every 300 ms, different per channel.
std::vector<std::vector<float>> makeSignal()
{
    const int length = (int) kRate * kSeconds;
    std::vector<std::vector<float>> channels(2, std::vector<float>((size_t) length));
    // The fixed seed gives the same noise on every run, so timings are taken on equal input.
    juce::Random random(7);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
        {
            const double t = i / kRate;
            // The tone sounds for the first 180 ms of every 300 ms: 180 Hz in the first channel
            // and 220 Hz in the second, each with 900 Hz added, over noise within 0.01 of zero.
            const bool voiced = std::fmod(t, 0.3) < 0.18;
            const double tone = voiced ? 0.2 * std::sin(2.0 * juce::MathConstants<double>::pi * (180.0 + 40.0 * ch) * t)
                                             + 0.1 * std::sin(2.0 * juce::MathConstants<double>::pi * 900.0 * t)
                                       : 0.0;
            channels[(size_t) ch][(size_t) i] = (float) (tone + 0.01 * (random.nextFloat() * 2.0f - 1.0f));
        }

    return channels;
}

void run(const char* name, bool live, bool adaptive = false)
{
    const auto source = makeSignal();
    const int length = (int) source[0].size();
    std::vector<float> levelGain((size_t) length), gate((size_t) length);
    for (int i = 0; i < length; ++i)
    {
        levelGain[(size_t) i] = 1.0f + 0.5f * (float) std::sin(i / kRate);
        gate[(size_t) i] = std::fmod(i / kRate, 0.3) < 0.18 ? 1.0f : 0.0f;
    }

    SpectralNR nr;
    NoiseMap map;
    auto work = source;

    auto once = [&] {
        nr.prepare(kRate, 2);
        if (live)
        {
            nr.liveNoiseTracking = true;
            nr.floorClosed = 0.25118864f;
            nr.minSpeechGain = 0.31622776f;
            nr.noiseScale = 1.6f;
        }
        else
        {
            nr.noiseProfile.assign((size_t) nr.numBins, 0.01f * 0.01f / 3.0f * 512.0f);
            map.bins = nr.numBins;
            map.sectionCount = 3;
            map.samplesPerSection = 192000;
            map.profiles.assign((size_t) (map.sectionCount * map.bins), 0.02f);
            nr.noiseMap = &map;
            nr.floorClosed = 0.0316f;
            nr.floorOpen = 0.1f;
            nr.minSpeechGain = 0.17782794f;
            nr.noiseScale = adaptive ? 1.0f : 1.2f;
            nr.adaptiveNoise = adaptive;
        }

        work = source;
        float* chans[2] = { work[0].data(), work[1].data() };
        for (int pos = 0; pos < length; pos += kBlock)
        {
            const int count = std::min(kBlock, length - pos);
            float* at[2] = { chans[0] + pos, chans[1] + pos };
            nr.process(at, 2, count, live ? nullptr : levelGain.data() + pos, live ? nullptr : gate.data() + pos);
        }
    };

    once();  // plans and warms the caches; preparation is not what is measured here
    const double seconds = bestOf(20, [&] {
        float* chans[2] = { work[0].data(), work[1].data() };
        for (int pos = 0; pos < length; pos += kBlock)
        {
            const int count = std::min(kBlock, length - pos);
            float* at[2] = { chans[0] + pos, chans[1] + pos };
            nr.process(at, 2, count, live ? nullptr : levelGain.data() + pos, live ? nullptr : gate.data() + pos);
        }
    });

    reportSpeed(name, kSeconds, seconds);
}

} // namespace

LARIMO_BLOCK_BENCH(SpectralNRLearned)
{
    run("SpectralNR, learned profile with map and curves", false);
}

LARIMO_BLOCK_BENCH(SpectralNRAdaptive)
{
    run("SpectralNR, adaptive from the learned profile", false, true);
}

LARIMO_BLOCK_BENCH(SpectralNRLive)
{
    run("SpectralNR, live noise tracking", true);
}

} // namespace larimo::bench
