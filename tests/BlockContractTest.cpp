// What every processing block promises its owners, checked over all of them
// with one table: the output does not depend on how the input is cut into
// blocks, the latency a block reports is the delay an impulse measures, a
// reset block behaves as a freshly prepared one, and a hot input gives finite
// output.

#include "dsp/DeEsser.h"
#include "dsp/FractionalDelay.h"
#include "dsp/HighPass.h"
#include "dsp/SoftClipper.h"
#include "dsp/SoftGate.h"
#include "dsp/SpectralNR.h"
#include "dsp/StereoFix.h"
#include "dsp/TruePeakLimiter.h"
#include "dsp/TubeSaturator.h"
#include "dsp/VoiceCompressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace larimo
{
namespace
{

constexpr double kRate = 48000.0;
constexpr int kMaxBlock = 4096;
using Channels = std::vector<std::vector<float>>;

// One block under test, prepared for 48 kHz stereo.
struct Block
{
    // Works in place on an array of channel pointers. It keeps its state between calls, so
    // successive calls continue one signal.
    std::function<void(float* const*, int)> process;
    std::function<void()> reset; // empty when the block has none
    int latency = 0;
};

struct Case
{
    const char* name;
    // Builds and prepares a new block on every call, so that no state passes from one run to the
    // next.
    std::function<Block()> make;
};

const std::vector<Case>& cases()
{
    // Built once, at the first call. The table holds only recipes: no block exists until a test
    // calls `make`.
    static const std::vector<Case> all = [] {
        std::vector<Case> list = {
            { "high-pass",
              [] {
                  // Shared ownership keeps the block alive after this lambda returns, and makes
                  // both functions below act on the same object, also when the Block is copied.
                  auto b = std::make_shared<HighPass>();
                  b->prepare(kRate, 2);
                  return Block{ [b](float* const* x, int n) { b->process(x, 2, n); }, [b] { b->reset(); },
                                b->getLatency() };
              } },
            { "stereo fix, adaptive",
              [] {
                  auto b = std::make_shared<StereoFix>();
                  b->adaptive = true;
                  b->prepare(kRate, 2);
                  return Block{ [b](float* const* x, int n) { b->process(x, 2, n); }, [b] { b->reset(); },
                                b->getLatency() };
              } },
            { "noise reduction, live tracking",
              [] {
                  auto b = std::make_shared<SpectralNR>();
                  b->prepare(kRate, 2);
                  b->liveNoiseTracking = true;
                  // The empty second member stands for a missing reset; the reset test passes over
                  // such a block.
                  return Block{ [b](float* const* x, int n) { b->process(x, 2, n, nullptr, nullptr); },
                                {},
                                b->getLatency() };
              } },
            { "compressor",
              [] {
                  auto b = std::make_shared<VoiceCompressor>();
                  b->prepare(kRate);
                  b->thresholdDb = -30.0f;
                  return Block{ [b](float* const* x, int n) { b->process(x, 2, n); }, [b] { b->reset(); },
                                b->getLatency() };
              } },
            { "gate",
              [] {
                  auto b = std::make_shared<SoftGate>();
                  b->prepare(kRate, 2);
                  return Block{ [b](float* const* x, int n) { b->process(x, 2, n); }, [b] { b->reset(); },
                                b->getLatency() };
              } },
            { "de-esser",
              [] {
                  auto b = std::make_shared<DeEsser>();
                  b->prepare(kRate, 2);
                  b->thresholdDb = -6.0f;  // low enough to act on this material
                  return Block{ [b](float* const* x, int n) { b->process(x, 2, n); }, [b] { b->reset(); },
                                b->getLatency() };
              } },
            { "fractional delay, 0.7 samples",  // an impulse's largest sample lands at round(0.7)
              [] {
                  auto b = std::make_shared<FractionalDelay>();
                  b->prepare(2, 0.7);
                  // The latency is given by hand, in whole samples, because the test compares it
                  // with the index of the largest output sample.
                  return Block{ [b](float* const* x, int n) { b->process(x, 2, n); }, [b] { b->reset(); }, 1 };
              } },
            { "tube",
              [] {
                  auto b = std::make_shared<TubeSaturator>();
                  b->prepare(kRate, 2);
                  return Block{ [b](float* const* x, int n) { b->process(x, 2, n); }, [b] { b->reset(); },
                                b->getLatency() };
              } },
        };

        for (int factor : { 1, 2, 4 })
        {
            // The names are picked from literals because Case keeps a bare pointer, which a string
            // put together here would leave dangling.
            list.push_back({ factor == 1   ? "clipper x1"
                             : factor == 2 ? "clipper x2"
                                           : "clipper x4",
                             [factor] {
                                 // `factor` is captured by value, as the loop is long over when
                                 // this runs.
                                 auto b = std::make_shared<SoftClipper>();
                                 b->prepare(kRate, 2, factor);
                                 // The same threshold in decibels and as a linear value: -6 dB is
                                 // 0.501.
                                 b->thresholdDb = -6.0f;
                                 b->threshold = 0.5f;
                                 return Block{ [b](float* const* x, int n) { b->process(x, 2, n); },
                                               [b] { b->reset(); }, b->getLatency() };
                             } });
            list.push_back({ factor == 1   ? "limiter x1"
                             : factor == 2 ? "limiter x2"
                                           : "limiter x4",
                             [factor] {
                                 auto b = std::make_shared<TruePeakLimiter>();
                                 b->prepare(kRate, 2, kMaxBlock, factor);
                                 b->setThreshold(0.5f);
                                 return Block{ [b](float* const* x, int n) { b->process(x, 2, n); },
                                               [b] { b->reset(); }, b->getLatency() };
                             } });
        }
        return list;
    }();

    return all;
}

// A second of speech-like stereo: noise bursts shaped like syllables over a
// low hum, peaking well over the clipper's and limiter's thresholds.
Channels material(float gain, unsigned seed)
{
    const int n = (int) kRate;
    Channels x(2, std::vector<float>((size_t) n));
    // A fixed seed makes the signal repeatable for a given gain and seed.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);

    for (int i = 0; i < n; ++i)
    {
        const double t = i / kRate;
        // The negative half of a 4 Hz sine is cut off and the rest squared: four bursts a second,
        // each 125 ms long with 125 ms of hum after it. The first is at its full height of 1 at t
        // = 0.0625 s.
        const double syllable = std::pow(std::max(0.0, std::sin(2.0 * 3.14159265358979 * 4.0 * t)), 2.0);
        // At a gain of 2 the sine alone reaches 0.6, over the 0.5 that the clipper and limiter are
        // set to, before the noise is added.
        const float voice =
            (float) (syllable * (0.3 * std::sin(2.0 * 3.14159265358979 * 180.0 * t) + 0.1 * noise(random)));
        const float hum = (float) (0.003 * std::sin(2.0 * 3.14159265358979 * 50.0 * t));
        x[0][(size_t) i] = gain * (voice + hum);
        // The right channel is quieter and has some noise of its own, so the two channels are
        // related but never just copies.
        x[1][(size_t) i] = gain * (0.8f * voice + hum + 0.01f * noise(random));
    }

    return x;
}

// The signal through `block` in pieces of `piece` samples.
Channels run(Block& block, Channels x, int piece)
{
    // `x` is a copy that is overwritten in place, so callers can reuse their signal. The result
    // has the input's length: a delayed output starts late, and its tail stays inside the block.
    const int n = (int) x[0].size();
    for (int at = 0; at < n; at += piece)
    {
        float* ptrs[] = { x[0].data() + at, x[1].data() + at };
        // The last piece may be shorter: 48000 samples in pieces of 512 end with one of 384.
        block.process(ptrs, std::min(piece, n - at));
    }
    return x;
}

} // namespace

TEST(BlockContract, OutputDoesNotDependOnHowTheInputIsCut)
{
    const auto x = material(2.0f, 1);

    for (const auto& c : cases())
    {
        SCOPED_TRACE(c.name);
        auto whole = c.make();
        const auto reference = run(whole, x, (int) x[0].size());

        // Single samples, an odd length that drifts against any power-of-two framing inside a
        // block, and a common buffer size.
        for (int piece : { 1, 7, 512 })
        {
            auto block = c.make();
            const auto y = run(block, x, piece);
            // Compared exactly, without a tolerance: state carried across a cut must give the very
            // same floats as no cut at all.
            ASSERT_EQ(y, reference) << "in pieces of " << piece;
        }
    }
}

TEST(BlockContract, ReportedLatencyIsTheMeasuredDelay)
{
    for (const auto& c : cases())
    {
        SCOPED_TRACE(c.name);
        auto block = c.make();
        // The impulse at 1000 leaves more than 15000 samples after it for the delayed peak to
        // appear in.
        Channels x(2, std::vector<float>(16384, 0.0f));
        x[0][1000] = x[1][1000] = 0.25f; // under every threshold
        const auto y = run(block, x, 512);

        size_t peak = 0;
        // The strict comparison keeps the earliest of equal peaks. An output of zeros leaves the
        // peak at 0, which gives -1000 and so fails.
        for (size_t i = 0; i < y[0].size(); ++i)
            if (std::abs(y[0][i]) > std::abs(y[0][peak]))
                peak = i;

        EXPECT_EQ((int) peak - 1000, block.latency);
    }
}

TEST(BlockContract, AResetBlockIsAFreshlyPreparedOne)
{
    // Another seed and a higher gain for the first signal, so that anything left over from it
    // would show in the second.
    const auto first = material(3.0f, 2), second = material(2.0f, 3);

    for (const auto& c : cases())
    {
        auto block = c.make();
        if (! block.reset)
            continue;

        SCOPED_TRACE(c.name);
        // The output is dropped; this run is only there to fill the block's state before the
        // reset.
        run(block, first, 512);
        block.reset();
        auto fresh = c.make();
        EXPECT_EQ(run(block, second, 512), run(fresh, second, 512));
    }
}

TEST(BlockContract, HotInputGivesFiniteOutput)
{
    const auto x = material(50.0f, 4); // peaks about 24 dB over full scale

    for (const auto& c : cases())
    {
        SCOPED_TRACE(c.name);
        auto block = c.make();
        // `run` works on a copy, so every block gets the same hot signal. The loop keeps the
        // returned channels alive while it goes through them.
        for (const auto& channel : run(block, x, 512))
            for (float v : channel)
                ASSERT_TRUE(std::isfinite(v));
    }
}

// The delay a block will have, told before it is prepared (the engine works
// out the render's length from it), is the delay it reports once prepared.
TEST(BlockContract, LatencyToldBeforePreparingIsTheReportedOne)
{
    // Thirty combinations, among them factors 3 and 8, which the table above does not use.
    for (const double rate : { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const int oversampling : { 1, 2, 3, 4, 8 })
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, oversampling " << oversampling);
            TruePeakLimiter limiter;
            limiter.prepare(rate, 2, 512, oversampling);
            // Told from rate and factor alone; the block size of 512 given to prepare has no part
            // in it.
            EXPECT_EQ(TruePeakLimiter::latencyFor(rate, oversampling), limiter.getLatency());

            SoftClipper clipper;
            clipper.prepare(rate, 2, oversampling);
            // The clipper's delay is told from the factor alone, so it must come out the same at
            // all six rates.
            EXPECT_EQ(SoftClipper::latencyFor(oversampling), clipper.getLatency());

            DeEsser deEsser;
            deEsser.prepare(rate, 2);
            // The de-esser's is told from the rate alone; the oversampling loop merely repeats
            // this check.
            EXPECT_EQ(DeEsser::latencyFor(rate), deEsser.getLatency());
        }
}

} // namespace larimo
