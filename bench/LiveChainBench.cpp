// The plug-in's live chain through processBlock, 512-sample blocks at 48 kHz
// stereo, at each quality: the cost of one block as a share of the block's own
// duration (the audio thread's budget), and the speed as a multiple of real time.

#include "BlockSignals.h"
#include "processor/PluginProcessor.h"

namespace larimo::bench
{

LARIMO_BLOCK_BENCH(liveChain)
{
    constexpr double rate = 48000.0;
    constexpr int seconds = 10, block = 512;
    const juce::ScopedJuceInitialiser_GUI juceInit;
    const auto speech = noiseBursts(rate, seconds, -12.0, 5u);
    const char* names[] = { "Normal", "HQ", "Ultra" };

    for (int q = 0; q < 3; ++q)
    {
        LarimoAudioProcessor p;
        auto* quality = p.parameters.getParameter("oversampling");
        quality->setValueNotifyingHost(quality->convertTo0to1((float) q));

        const auto best = bestOnCopies(3, speech, [&](auto& work) {
            p.prepareToPlay(rate, block);
            juce::MidiBuffer midi;
            const int n = (int) work[0].size();
            for (int pos = 0; pos + block <= n; pos += block)
            {
                float* ptrs[] = { work[0].data() + pos, work[1].data() + pos };
                juce::AudioBuffer<float> buffer(ptrs, 2, block);
                p.processBlock(buffer, midi);
            }
        });

        const double blocks = std::floor(rate * seconds / block);
        const double share = best / blocks / (block / rate);
        reportSpeed(juce::String("live chain, processBlock, ") + names[q], seconds, best,
                    juce::String::formatted("   %.2f %% of each 512-sample block", 100.0 * share));
    }
}

// The blocks a host sees first: the worst block of the first second after
// prepareToPlay, and after each parameter switch (quality, target, de-esser),
// as a share of the block period, against a steady block (the median of the
// second second). Five fresh processors per quality; the worst of each is kept.
LARIMO_BLOCK_BENCH(liveChainStart)
{
    constexpr double rate = 48000.0;
    constexpr int block = 1024;
    const juce::ScopedJuceInitialiser_GUI juceInit;
    const auto speech = noiseBursts(rate, 8, -12.0, 9u);
    const double period = block / rate;
    const char* names[] = { "Normal", "HQ", "Ultra" };

    // Processes one second from `from` (in samples) block by block; the worst and the median block's time.
    const auto second = [&](LarimoAudioProcessor& p, std::vector<std::vector<float>>& work, int from) {
        std::vector<double> times;
        juce::MidiBuffer midi;
        for (int pos = from; pos + block <= from + (int) rate; pos += block)
        {
            float* ptrs[] = { work[0].data() + pos, work[1].data() + pos };
            juce::AudioBuffer<float> buffer(ptrs, 2, block);
            const auto start = juce::Time::getHighResolutionTicks();
            p.processBlock(buffer, midi);
            times.push_back(juce::Time::highResolutionTicksToSeconds(juce::Time::getHighResolutionTicks() - start));
        }
        std::sort(times.begin(), times.end());
        return std::pair { times.back(), times[times.size() / 2] };
    };

    for (int q = 0; q < 3; ++q)
    {
        double afterPrepare = 0.0, steady = 1e9, afterQuality = 0.0, afterTarget = 0.0, afterDeEss = 0.0;

        for (int repeat = 0; repeat < 5; ++repeat)
        {
            auto work = speech;
            LarimoAudioProcessor p;
            const auto set = [&](const char* id, float plain) {
                auto* param = p.parameters.getParameter(id);
                param->setValueNotifyingHost(param->convertTo0to1(plain));
            };
            set("oversampling", (float) q);
            p.prepareToPlay(rate, block);

            afterPrepare = std::max(afterPrepare, second(p, work, 0).first);
            steady = std::min(steady, second(p, work, (int) rate).second);
            set("oversampling", (float) ((q + 1) % 3));
            afterQuality = std::max(afterQuality, second(p, work, 2 * (int) rate).first);
            set("oversampling", (float) q);
            second(p, work, 3 * (int) rate);
            set("target", 2.0f);
            afterTarget = std::max(afterTarget, second(p, work, 4 * (int) rate).first);
            set("deEss", 1.0f);
            afterDeEss = std::max(afterDeEss, second(p, work, 5 * (int) rate).first);
        }

        std::printf("live chain start, %-6s  worst block of the first second, share of a %d-sample block: after prepare %.1f %%, "
                    "after a quality switch %.1f %%, target %.1f %%, de-esser %.1f %% (steady block %.1f %%)\n",
                    names[q], block, 100.0 * afterPrepare / period, 100.0 * afterQuality / period, 100.0 * afterTarget / period,
                    100.0 * afterDeEss / period, 100.0 * steady / period);
    }
}

} // namespace larimo::bench
