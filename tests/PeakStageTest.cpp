// Once a limiting event has fully released, the stage must pass audio through
// as a plain delay again, with no gain left anywhere.

#include "dsp/PeakStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace larimo
{
namespace
{

TEST(PeakStage, ReleasedStageIsAnExactDelay)
{
    for (const int interpolation : { 1, 8 })
    {
        SCOPED_TRACE(interpolation);
        PeakStage stage;
        stage.prepare(48000.0, 2, interpolation, 72, 5.0);
        stage.threshold = 0.5f;

        // 0.1 s of a 0.9 sine (limited), then 1 s of a 0.2 sine: with a 5 ms
        // release the gain is back at 1 long before the last half second.
        const int loud = 4800, total = 52800, block = 960;
        std::vector<float> input((size_t) total);
        for (int i = 0; i < total; ++i)
            input[(size_t) i] = (i < loud ? 0.9f : 0.2f) * (float) std::sin(0.05 * i);

        std::vector<float> left = input, right = input;
        for (int start = 0; start < total; start += block)
        {
            float* channels[] = { left.data() + start, right.data() + start };
            juce::dsp::AudioBlock<float> audio(channels, 2, (size_t) block);
            stage.run(audio);
        }

        EXPECT_LT(stage.minGain, 0.6f);
        const int delay = stage.getDelay();
        for (int i = total / 2; i < total; ++i)
        {
            ASSERT_EQ(left[(size_t) i], input[(size_t) (i - delay)]) << i;
            ASSERT_EQ(right[(size_t) i], input[(size_t) (i - delay)]) << i;
        }
    }
}

} // namespace
} // namespace larimo
