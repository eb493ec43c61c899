// The block-wise half-band cascade against the reference it stands in for,
// juce::dsp::Oversampling<float> with equiripple FIR stages at normal quality
// and integer latency: up-sampled and down-sampled samples must be the same
// floats, bit for bit, across block sizes, channel counts, silence, quiet and
// full-scale material, and after a reset.

#include "dsp/HalfBandCascade.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace larimo
{
namespace
{

// One set-up to compare. maxBlock is what both up-samplers are prepared for, and the block lengths
// are derived from it, so none may exceed it.
struct Case
{
    int factor;
    int channels;
    int maxBlock;
};

// Compares representations, not values: 0.0f and -0.0f count as different here, and a NaN matches
// a NaN with the same bits, both unlike ==.
bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

TEST(HalfBandCascade, MatchesJuceOversamplingBitForBit)
{
    const Case cases[] = { { 2, 1, 512 }, { 2, 2, 4096 }, { 4, 2, 4096 }, { 4, 3, 300 }, { 4, 1, 64 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "factor " << c.factor << ", " << c.channels << " ch, block " << c.maxBlock);

        // The third-from-last choice here is made by stage count, an exponent of two: one stage
        // gives factor 2, two stages give factor 4.
        juce::dsp::Oversampling<float> reference((size_t) c.channels, c.factor == 2 ? 1 : 2,
                                                 juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple,
                                                 false, true);
        reference.initProcessing((size_t) c.maxBlock);

        HalfBandCascade cascade;
        cascade.prepare(c.channels, c.factor, c.maxBlock);

        // The seed depends on the case alone, so a failure repeats: factor 4 with 2 channels gives
        // 7 + 124 + 2 = 133.
        std::mt19937 rng(7u + (unsigned) c.factor * 31u + (unsigned) c.channels);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        // Full, single-sample and odd lengths make the filter history cross uneven block borders.
        // For maxBlock 300 they are 300, 1, 101, 17, 295 and 150.
        const int lengths[] = { c.maxBlock, 1, c.maxBlock / 3 + 1, 17, c.maxBlock - 5, c.maxBlock / 2 };

        // The second round starts with filters that have already run, so history left behind by
        // either reset would show up as a mismatch.
        for (int round = 0; round < 2; ++round)
        {
            reference.reset();
            cascade.reset();

            // The six silent blocks, 10 to 15, use each length once while the noise rings out.
            for (int k = 0; k < 24; ++k)
            {
                const int n = std::max(1, lengths[k % 6]);
                // loud noise, then silence, then a quiet tone with denormal-range tails
                std::vector<std::vector<float>> a((size_t) c.channels, std::vector<float>((size_t) n));
                for (int ch = 0; ch < c.channels; ++ch)
                    for (int i = 0; i < n; ++i)
                        a[(size_t) ch][(size_t) i] = k < 10 ? 1.2f * noise(rng)
                                                   : k < 16 ? 0.0f
                                                            : 1e-6f * std::sin(0.01f * (float) (i + ch));
                // Each side needs its own copy, because down-sampling writes its result over the
                // input.
                auto b = a;

                std::vector<float*> pa, pb;
                for (int ch = 0; ch < c.channels; ++ch)
                {
                    pa.push_back(a[(size_t) ch].data());
                    pb.push_back(b[(size_t) ch].data());
                }

                // The blocks only refer to the samples through pa and pb, so those vectors must
                // stay alive and unchanged until the down pass.
                juce::dsp::AudioBlock<float> blockA(pa.data(), (size_t) c.channels, (size_t) n);
                juce::dsp::AudioBlock<float> blockB(pb.data(), (size_t) c.channels, (size_t) n);

                auto highA = reference.processSamplesUp(blockA);
                auto highB = cascade.processSamplesUp(blockB);
                ASSERT_EQ(highA.getNumSamples(), highB.getNumSamples());
                ASSERT_EQ(highA.getNumSamples(), (size_t) (n * c.factor));

                for (int ch = 0; ch < c.channels; ++ch)
                    for (size_t i = 0; i < highA.getNumSamples(); ++i)
                    {
                        ASSERT_TRUE(sameBits(highA.getSample(ch, (int) i), highB.getSample(ch, (int) i)))
                            << "up, block " << k << ", channel " << ch << ", sample " << i;
                        // an in-place change between up and down, as the limiter makes
                        const float changed = highA.getSample(ch, (int) i) * 0.75f;
                        // Both sides get the same value, so a mismatch after the down pass comes
                        // from down-sampling alone.
                        highA.setSample(ch, (int) i, changed);
                        highB.setSample(ch, (int) i, changed);
                    }

                reference.processSamplesDown(blockA);
                cascade.processSamplesDown(blockB);

                for (int ch = 0; ch < c.channels; ++ch)
                    for (int i = 0; i < n; ++i)
                        ASSERT_TRUE(sameBits(a[(size_t) ch][(size_t) i], b[(size_t) ch][(size_t) i]))
                            << "down, block " << k << ", channel " << ch << ", sample " << i;
            }
        }
    }
}

} // namespace
} // namespace larimo
