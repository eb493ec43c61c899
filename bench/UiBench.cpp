// The interface's drawing cost at 1x and 2x display scale, as a share of the
// 33 ms frame budget: what one display tick repaints while a job runs (both
// meters, the animating Enhance button, the drop zone), and the whole editor.

#include "Bench.h"
#include "processor/PluginProcessor.h"
#include "ui/PluginEditor.h"

namespace larimo::bench
{

LARIMO_BLOCK_BENCH(interface)
{
    const juce::ScopedJuceInitialiser_GUI juceInit;
    LarimoAudioProcessor p;
    LarimoAudioProcessorEditor editor(p);
    auto& panel = editor.mainPanel;

    for (float scale : { 1.0f, 2.0f })
    {
        juce::Image frame(juce::Image::ARGB, juce::roundToInt(860 * scale), juce::roundToInt(600 * scale), true);
        int tick = 0;

        const auto paintFrames = [&](int frames, bool whole) {
            for (int i = 0; i < frames; ++i, ++tick)
            {
                // Levels that move every tick, and the button animating as while working.
                p.inputPeak[0] = p.inputPeak[1] = 0.3f + 0.2f * (float) std::sin(0.3 * tick);
                p.inputMeanSquare[0] = p.inputMeanSquare[1] = 0.01f;
                p.outputPeak[0] = p.outputPeak[1] = 0.5f;
                p.outputMeanSquare[0] = p.outputMeanSquare[1] = 0.02f;
                panel.frame(1.0 / 30.0);
                panel.enhanceButton.mode = EnhanceButton::working;
                panel.enhanceButton.progress = (float) (tick % 100) / 100.0f;

                juce::Graphics g(frame);
                g.addTransform(juce::AffineTransform::scale(scale));

                if (whole)
                {
                    panel.paintEntireComponent(g, false);
                    continue;
                }

                for (juce::Component* c : std::initializer_list<juce::Component*> {
                         &panel.inputMeter, &panel.outputMeter, &panel.enhanceButton, &panel.dropZone })
                {
                    const juce::Graphics::ScopedSaveState state(g);
                    g.setOrigin(c->getPosition());
                    c->paintEntireComponent(g, false);
                }
            }
        };

        for (bool whole : { false, true })
        {
            paintFrames(5, whole);  // caches filled
            const int frames = 60;
            const auto seconds = bestOf(3, [&] { paintFrames(frames, whole); });
            const double perFrame = seconds / frames;
            std::printf("%-52s %8.2f ms a frame   %5.1f %% of the 33 ms budget\n",
                        juce::String::formatted("interface, %s, %.0fx scale", whole ? "whole editor" : "one tick's repaint",
                                                scale)
                            .toRawUTF8(),
                        perFrame * 1000.0, 100.0 * perFrame / (1.0 / 30.0));
        }
    }
}

} // namespace larimo::bench
