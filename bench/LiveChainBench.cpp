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

} // namespace larimo::bench
