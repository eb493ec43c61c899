// The oversampled clipper passes quiet stretches as whole runs. Material that
// alternates silence, quiet tone and clipping bursts must come out the same
// however it is cut into blocks (runs of one sample up to whole blocks), and
// a quiet stretch well after the last burst must be the input 32 samples late.

#include "dsp/SoftClipper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace larimo
{
namespace
{

std::vector<float> burstsAndQuiet(int length)
{
    std::mt19937 rng(5u);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> x((size_t) length, 0.0f);

    for (int i = 0; i < length; ++i)
    {
        const int section = (i / 700) % 4;
        x[(size_t) i] = section == 0 ? 0.0f
                      : section == 1 ? 0.05f * std::sin(0.03f * (float) i)
                      : section == 2 ? 1.6f * noise(rng)  // well over a -6 dB threshold
                                     : 0.2f * noise(rng);
    }

    return x;
}

std::vector<float> runInBlocks(int factor, const std::vector<float>& in, int block)
{
    SoftClipper c;
    c.prepare(48000.0, 1, factor);
    c.thresholdDb = -6.0f;
    c.threshold = std::pow(10.0f, -0.3f);

    auto x = in;
    for (size_t pos = 0; pos < x.size(); pos += (size_t) block)
    {
        float* p = x.data() + pos;
        c.process(&p, 1, (int) std::min((size_t) block, x.size() - pos));
    }

    return x;
}

TEST(SoftClipperRuns, SameOutputForAnyBlockingAndQuietRunsAreDelayedInput)
{
    const auto in = burstsAndQuiet(12000);

    for (int factor : { 2, 4 })
    {
        const auto whole = runInBlocks(factor, in, (int) in.size());

        for (int block : { 1, 7, 33, 34, 35, 256 })
        {
            const auto cut = runInBlocks(factor, in, block);
            ASSERT_EQ(std::memcmp(whole.data(), cut.data(), sizeof(float) * whole.size()), 0)
                << "factor " << factor << ", block " << block;
        }

        // Section 1 of the second cycle (samples 3500..4199) follows a burst
        // section by more than the 32 + 34 samples the error path reaches.
        for (int i = 3500 + 100; i < 4200; ++i)
            ASSERT_EQ(whole[(size_t) i], in[(size_t) i - 32]) << "factor " << factor << ", sample " << i;
    }
}

} // namespace
} // namespace larimo
