// SpectralNR, the STFT noise suppressor: frame geometry and exact delay, the
// gain table, floors, the frame-centre alignment of the level-gain and gate
// curves, the section map, and its effect on tones, white noise and noisy
// speech.

#include "Fixtures.h"
#include "dsp/SpectralNR.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace larimo;
using namespace larimo::test;

namespace
{

constexpr double kPi = 3.14159265358979323846;

double db(double powerRatio) { return 10.0 * std::log10(powerRatio); }

double meanSquare(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) x[i] * x[i];
    return sum / (double) (to - from);
}

std::vector<float> whiteNoise(size_t length, float amplitude, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> x(length);
    for (auto& v : x)
        v = uniform(rng);
    return x;
}

// Expected |X[k]|^2 of uniform white noise in [-a, a] under the block's
// window: variance a^2 / 3 times the window's energy, which for the square
// root of a periodic Hann window of length N is exactly N / 2.
float whiteNoisePower(float amplitude, int fftSize) { return amplitude * amplitude / 3.0f * (float) fftSize / 2.0f; }

// Mean power per FFT bin of x[from, from + count) between f1 and f2 Hz:
// Hann-windowed transforms of 32768 samples with half overlap, averaged. The
// window's side lobes fall fast, so a tone far outside the band adds nothing.
double bandPower(const std::vector<float>& x, size_t from, size_t count, double rate, double f1, double f2)
{
    constexpr int order = 15, size = 1 << order;
    juce::dsp::FFT fft(order);
    std::vector<float> buffer(2 * size);
    const int k1 = (int) std::ceil(f1 * size / rate), k2 = (int) std::floor(f2 * size / rate);
    double sum = 0.0;
    int frames = 0;

    for (size_t start = from; start + size <= from + count; start += size / 2, ++frames)
    {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        for (int i = 0; i < size; ++i)
            buffer[(size_t) i] = x[start + (size_t) i] * (float) (0.5 - 0.5 * std::cos(2.0 * kPi * i / size));
        fft.performFrequencyOnlyForwardTransform(buffer.data(), true);
        for (int k = k1; k <= k2; ++k)
            sum += (double) buffer[(size_t) k] * buffer[(size_t) k];
    }

    return sum / (frames * (k2 - k1 + 1));
}

// E1(x) = Ein(x) - Euler's constant - ln x, with Ein(x), the integral of
// (1 - e^-t) / t from 0 to x, by Simpson's rule.
double exponentialIntegral(double x)
{
    const int steps = 1000;
    const double h = x / steps;
    auto f = [](double t) { return t == 0.0 ? 1.0 : -std::expm1(-t) / t; };
    double sum = f(0.0) + f(x);
    for (int i = 1; i < steps; ++i)
        sum += f(i * h) * (i % 2 == 1 ? 4.0 : 2.0);
    return sum * h / 3.0 - 0.5772156649015329 - std::log(x);
}

// Runs a mono signal through the block in pieces of `block` samples.
void processMono(SpectralNR& nr, std::vector<float>& x, int block, const float* levelGain = nullptr,
                 const float* gate = nullptr)
{
    for (size_t pos = 0; pos < x.size(); pos += (size_t) block)
    {
        const int n = (int) std::min<size_t>((size_t) block, x.size() - pos);
        float* channels[] = { x.data() + pos };
        nr.process(channels, 1, n, levelGain != nullptr ? levelGain + pos : nullptr,
                   gate != nullptr ? gate + pos : nullptr);
    }
}

} // namespace

TEST(SpectralNR, DisabledIsAnExactDelayOfOneFrame)
{
    struct Case
    {
        double rate;
        int fftSize, speechLow, speechHigh, lowCut;
    };
    // Band edges by hand: round(f * N / rate) for 300 Hz, 4 kHz and 60 Hz.
    const Case cases[] = {
        { 44100.0, 1024, 7, 93, 1 },
        { 48000.0, 1024, 6, 85, 1 },
        { 96000.0, 2048, 6, 85, 1 },
        { 192000.0, 4096, 6, 85, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        SpectralNR nr;
        nr.prepare(c.rate, 2);
        nr.enabled = false;

        EXPECT_EQ(nr.fftSize, c.fftSize);
        EXPECT_EQ(nr.hopSize, c.fftSize / 4);
        EXPECT_EQ(nr.numBins, c.fftSize / 2 + 1);
        EXPECT_EQ(nr.speechLowBin, c.speechLow);
        EXPECT_EQ(nr.speechHighBin, c.speechHigh);
        EXPECT_EQ(nr.lowCutBin, c.lowCut);
        EXPECT_NEAR(nr.noiseRise, std::pow(10.0, 0.1 * (c.fftSize / 4) / c.rate), 1e-6);

        const size_t length = (size_t) (3 * c.fftSize + 777);
        const std::vector<float> in[] = { whiteNoise(length, 0.5f, 1), whiteNoise(length, 0.5f, 2) };
        std::vector<float> out[] = { in[0], in[1] };

        const int blocks[] = { 1, 13, 256, 1000, 77 };
        size_t pos = 0;
        for (int b = 0; pos < length; ++b)
        {
            const int n = (int) std::min<size_t>((size_t) blocks[b % 5], length - pos);
            float* channels[] = { out[0].data() + pos, out[1].data() + pos };
            nr.process(channels, 2, n, nullptr, nullptr);
            pos += (size_t) n;
        }

        double worst = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < length; ++i)
            {
                const float expected = i >= (size_t) c.fftSize ? in[ch][i - (size_t) c.fftSize] : 0.0f;
                worst = std::max(worst, (double) std::abs(out[ch][i] - expected));
            }
        EXPECT_LT(worst, 1e-6);
    }
}

TEST(SpectralNR, GainTableHoldsTheExponentialIntegral)
{
    SpectralNR nr;
    nr.prepare(48000.0, 1);
    ASSERT_EQ(nr.expIntTable.size(), 512u);

    // E1(x) from tables of the exponential integral (Abramowitz and Stegun,
    // ch. 5), on both sides of x = 1 where the evaluation changes method.
    const std::pair<double, double> known[] = {
        { 1e-4, 8.6332247046 },           { 0.1, 1.8229239584193906 },  { 0.5, 0.5597735947761608 },
        { 1.0, 0.21938393439552029 },     { 2.0, 0.04890051070806112 }, { 5.0, 0.0011482955912753257 },
        { 10.0, 4.156968929685324e-06 }, { 20.0, 9.8355252906e-11 },
    };

    // The entries sit at x = 1e-4 * 200000^(j / 511); in between, straight
    // lines in ln x. The end points are entries themselves; elsewhere the
    // line's error is below 5e-5 (the curvature of exp(E1 / 2) over ln x is
    // under 0.43 of its value, the step 0.0239).
    for (const auto& [x, e1] : known)
    {
        SCOPED_TRACE(x);
        const double position = std::log(x / 1e-4) / std::log(200000.0) * 511.0;
        const int i = std::min(510, (int) position);
        const double f = position - i;
        const double a = nr.expIntTable[(size_t) i], b = nr.expIntTable[(size_t) i + 1];
        const double value = a + (b - a) * f;
        const double expected = std::exp(0.5 * e1);
        const bool node = x == 1e-4 || x == 20.0;
        EXPECT_NEAR(value / expected, 1.0, node ? 1e-6 : 1e-4);
    }
}

TEST(SpectralNR, GainsFollowTheEstimatorFormulas)
{
    // Tones at several levels in white noise, so that the bins cover weak to
    // strong SNRs. After each frame, every bin's state is checked against the
    // estimator's formulas, evaluated here in double precision with an
    // independent exponential integral.
    const double rate = 48000.0;
    SpectralNR nr;
    nr.prepare(rate, 1);
    const float amplitude = 0.01f;
    nr.noiseProfile.assign((size_t) nr.numBins, whiteNoisePower(amplitude, nr.fftSize));
    nr.noiseScale = 1.2f;
    nr.floorClosed = 0.05f;
    nr.floorOpen = 0.2f;

    const size_t length = 200 * (size_t) nr.hopSize;
    auto x = whiteNoise(length, amplitude, 8);
    std::vector<float> gate(length);
    for (size_t i = 0; i < length; ++i)
    {
        const double t = (double) i / rate;
        for (int tone = 0; tone < 12; ++tone)
            x[i] += (float) (0.0005 * std::pow(1.8, tone) * std::sin(2.0 * kPi * (400.0 + 1000.0 * tone) * t));
        gate[i] = (float) (0.5 + 0.5 * std::sin(3.0 * t));
    }

    auto presence = [](double v) { return v <= 0.1 ? 0.0 : (v >= 0.3162 ? 1.0 : std::log(v / 0.1) / 1.1512047); };
    int tableBins = 0;

    for (size_t pos = 0; pos < length; pos += (size_t) nr.hopSize)
    {
        const auto previousGain = nr.frameGain, previousGamma = nr.prevPostSnr;
        float* channels[] = { x.data() + pos };
        nr.process(channels, 1, nr.hopSize, nullptr, gate.data() + pos);
        if (pos < 20 * (size_t) nr.hopSize || (pos / (size_t) nr.hopSize) % 4 != 0)
            continue;

        const double q = gate[(size_t) nr.samplesIn - (size_t) (nr.fftSize / 2)];  // at the frame centre
        const double floorGain = std::exp(q * std::log(0.2) + (1.0 - q) * std::log(0.05));
        double band = 0.0;
        for (int k = 6; k < 85; ++k)  // 300 Hz to 4 kHz
            band += nr.smoothSnr[(size_t) k];
        const double frameTerm = presence(band / 79.0);

        for (int k = 1; k < nr.numBins; ++k)
        {
            const double gamma = std::min(10000.0, (double) nr.framePower[(size_t) k]
                                                       / (nr.noisePower[(size_t) k] * 1.2));
            const double xi = nr.prioriSnr[(size_t) k], v = nr.lsaArg[(size_t) k];
            ASSERT_NEAR(nr.prevPostSnr[(size_t) k] / gamma, 1.0, 1e-5) << k;
            // Decision-directed a priori SNR.
            const double g = previousGain[(size_t) k];
            const double directed = 0.98 * g * g * previousGamma[(size_t) k] + 0.02 * std::max(gamma - 1.0, 0.0);
            ASSERT_NEAR(xi / std::max(0.0032, directed), 1.0, 1e-5) << k;
            ASSERT_NEAR(v / (gamma * xi / (1.0 + xi)), 1.0, 1e-5) << k;

            // Speech-present gain, the log-spectral amplitude rule; the table
            // adds at most 5e-5 of interpolation error.
            const double lsa = v >= 20.0 ? 1.0 : std::exp(0.5 * exponentialIntegral(std::max(v, 1e-4)));
            const double speech = std::clamp(xi / (1.0 + xi) * lsa, 0.178, 1.0);
            ASSERT_NEAR(nr.speechGain[(size_t) k] / speech, 1.0, 1e-4) << k << " v " << v;
            tableBins += v > 1e-3 && v < 20.0 ? 1 : 0;

            // Presence probability and the mix of speech gain and floor.
            auto mean = [&](const std::vector<float>& values, int width) {
                double sum = 0.0;
                int count = 0;
                for (int j = std::max(0, k - width); j <= std::min(nr.numBins - 1, k + width); ++j, ++count)
                    sum += values[(size_t) j];
                return sum / count;
            };
            const double present = presence(mean(nr.smoothSnr, 1)) * presence(mean(nr.smoothSnr, 15)) * frameTerm;
            const double absence = std::min(0.98, 1.0 - present);
            const double p = 1.0 / (1.0 + absence / (1.0 - absence) * (1.0 + xi) * std::exp(-std::min(v, 60.0)));
            const double expected = std::pow(nr.speechGain[(size_t) k], p) * std::pow(floorGain, 1.0 - p);
            ASSERT_NEAR(nr.frameGain[(size_t) k] / expected, 1.0, 5e-6) << k;
        }
    }
    EXPECT_GT(tableBins, 2000);  // the table's range was well used
}

TEST(SpectralNR, SilenceSettlesAtTheFloor)
{
    // With nothing in the input the a posteriori SNR is 0, so xi sits at its
    // lower limit 0.0032 and v = 0. By hand: the speech gain is
    // max(minSpeechGain, xi / (1 + xi) * exp(E1(1e-4) / 2)); all three
    // presence terms are 0, so the absence probability is 0.98 and
    // p = 1 / (1 + 49 (1 + xi)); the final gain is max(floor, G^p floor^(1-p)).
    struct Case
    {
        bool live;
        float floorClosed, minSpeechGain;
    };
    const Case cases[] = { { false, 0.063f, 0.178f }, { true, 0.25118864f, 0.31622776f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.live ? "live tracking" : "learned profile");
        SpectralNR nr;
        nr.prepare(48000.0, 2);
        nr.liveNoiseTracking = c.live;
        nr.floorClosed = c.floorClosed;
        nr.minSpeechGain = c.minSpeechGain;

        std::vector<float> left(48000, 0.0f), right(48000, 0.0f);
        float* channels[] = { left.data(), right.data() };
        nr.process(channels, 2, 48000, nullptr, nullptr);

        const double xi = 0.0032;
        const double speech = std::max<double>(c.minSpeechGain, xi / (1.0 + xi) * std::exp(0.5 * 8.6332247046));
        const double p = 1.0 / (1.0 + 49.0 * (1.0 + xi));
        const double floorGain = c.floorClosed;
        const double settled = std::max(floorGain, std::pow(speech, p) * std::pow(floorGain, 1.0 - p));
        EXPECT_LT(db(settled * settled / (floorGain * floorGain)), 0.25);  // within a quarter dB of the floor

        for (int k = 0; k < nr.numBins; ++k)
        {
            ASSERT_GE(nr.finalGain[(size_t) k], c.floorClosed * 0.99999f) << k;
            ASSERT_LE(nr.finalGain[(size_t) k], settled * 1.0001) << k;
            // Away from the floor-gain bins at the bottom (reached by the
            // 17-bin frequency smoothing) every bin has the settled value.
            if (k > nr.lowCutBin + 8)
            {
                ASSERT_NEAR(nr.finalGain[(size_t) k] / settled, 1.0, 1e-4) << k;
            }
        }
        for (float v : left)
            ASSERT_EQ(v, 0.0f);
    }
}

TEST(SpectralNR, BinsBelowSixtyHertzGetTheFloor)
{
    // At 8 kHz the 60 Hz limit is bin round(60 * 1024 / 8000) = 8; at 48 kHz
    // it is bin 1. A loud low tone, a DC offset and broadband noise far above
    // the (default, tiny) noise profile: the bins above the limit open up,
    // the ones below get exactly the floor before smoothing.
    const std::pair<double, int> cases[] = { { 8000.0, 8 }, { 48000.0, 1 } };

    for (const auto& [rate, limit] : cases)
    {
        SCOPED_TRACE(rate);
        SpectralNR nr;
        nr.prepare(rate, 1);
        ASSERT_EQ(nr.lowCutBin, limit);

        auto x = whiteNoise((size_t) rate, 0.1f, 3);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += 0.2f + 0.5f * (float) std::sin(2.0 * kPi * 30.0 * (double) i / rate);

        for (size_t pos = 0; pos + (size_t) nr.hopSize <= x.size(); pos += (size_t) nr.hopSize)
        {
            float* channels[] = { x.data() + pos };
            nr.process(channels, 1, nr.hopSize, nullptr, nullptr);
            for (int k = 0; k < limit; ++k)
                ASSERT_EQ(nr.frameGain[(size_t) k], nr.floorClosed) << k;
        }

        for (int k = limit; k < nr.numBins; ++k)
            EXPECT_GT(nr.frameGain[(size_t) k], 0.9f) << k;
    }
}

TEST(SpectralNR, FloorBlendsGeometricallyByTheGateValue)
{
    const float closed = 0.05f, open = 0.2f;
    const std::pair<float, float> cases[] = {
        { 0.0f, closed }, { 0.5f, 0.1f /* sqrt(0.05 * 0.2) */ }, { 1.0f, open }, { -1.0f, closed },
    };

    for (const auto& [gateValue, expected] : cases)
    {
        SCOPED_TRACE(gateValue);
        SpectralNR nr;
        nr.prepare(48000.0, 1);
        nr.floorClosed = closed;
        nr.floorOpen = open;

        std::vector<float> x(4096, 0.0f), gate(4096, gateValue);
        processMono(nr, x, 512, nullptr, gate.data());
        // Bin 0 lies below 60 Hz and carries the floor gain itself.
        EXPECT_NEAR(nr.frameGain[0], expected, expected * 1e-6);
    }
}

// With the voice-band check the gate counts as open only where the voice's
// band (300 Hz to 4 kHz) holds more than voiceBandGate times its learned
// noise. The gate is given fully open throughout, as a whole-band gate is
// under a loud low rumble; bin 0 carries the floor gain itself.
TEST(SpectralNR, VoiceBandGateClosesWhereOnlyNoiseIsInTheVoiceBand)
{
    const double rate = 48000.0;
    const float closed = 0.05f, open = 0.2f;
    enum Signal
    {
        learnedNoise,  // white noise at the learned level
        lowRumble,     // the same under tones at 80, 120 and 160 Hz, 13 dB over the noise
        voiceBandTone  // the same under a 1031 Hz tone 30 dB over the noise in the band
    };
    struct Case
    {
        Signal signal;
        float voiceBandGate;
        float expected;
    };
    const Case cases[] = {
        { learnedNoise, 4.0f, closed }, { lowRumble, 4.0f, closed }, { voiceBandTone, 4.0f, open },
        { learnedNoise, 0.0f, open },   { lowRumble, 0.0f, open },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "signal " << (int) c.signal << ", voice-band gate " << c.voiceBandGate);
        SpectralNR nr;
        nr.prepare(rate, 1);
        nr.floorClosed = closed;
        nr.floorOpen = open;
        nr.voiceBandGate = c.voiceBandGate;
        const float amplitude = 0.01f;
        nr.noiseProfile.assign((size_t) nr.numBins, whiteNoisePower(amplitude, nr.fftSize));

        auto x = whiteNoise((size_t) rate, amplitude, 9);
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double t = (double) i / rate;
            if (c.signal == lowRumble)
                for (double f : { 80.0, 120.0, 160.0 })
                    x[i] += 0.02f * (float) std::sin(2.0 * kPi * f * t);
            if (c.signal == voiceBandTone)
                x[i] += 0.1f * (float) std::sin(2.0 * kPi * 22.0 * rate / nr.fftSize * t);
        }
        std::vector<float> gate(x.size(), 1.0f);
        processMono(nr, x, 512, nullptr, gate.data());
        EXPECT_NEAR(nr.frameGain[0], c.expected, c.expected * 1e-5);
    }
}

TEST(SpectralNR, CurvesAreReadAtTheFrameCentre)
{
    // Frame after frame the centre of the analysed frame is input sample
    // samplesIn - N / 2. Only there do the level gain (the learned noise
    // follows its square) and the gate value count.
    SpectralNR nr;
    nr.prepare(48000.0, 1);
    const int n = nr.fftSize, hop = nr.hopSize;
    for (int k = 0; k < nr.numBins; ++k)
        nr.noiseProfile[(size_t) k] = 1e-3f * (float) (1 + k);
    nr.floorClosed = 0.05f;
    nr.floorOpen = 0.2f;

    const int length = 40 * hop;
    const int levelAt = 20 * hop, gateAt = 28 * hop;  // both frame centres
    std::vector<float> x = whiteNoise((size_t) length, 0.01f, 4), levelGain((size_t) length, 1.0f),
                       gate((size_t) length, 0.0f);
    levelGain[(size_t) levelAt] = 2.0f;
    levelGain[(size_t) levelAt + 1] = 3.0f;  // never a centre
    gate[(size_t) gateAt] = 1.0f;
    gate[(size_t) gateAt - 1] = 1.0f;

    int seen = 0;
    for (int pos = 0; pos < length; pos += hop)
    {
        float* channels[] = { x.data() + pos };
        nr.process(channels, 1, hop, levelGain.data() + pos, gate.data() + pos);

        const auto centre = nr.samplesIn - n / 2;
        const float scale = centre == levelAt ? 4.0f : 1.0f;
        for (int k = 0; k < nr.numBins; ++k)
            ASSERT_EQ(nr.noisePower[(size_t) k], nr.noiseProfile[(size_t) k] * scale) << "centre " << centre;
        EXPECT_NEAR(nr.frameGain[0], centre == gateAt ? 0.2f : 0.05f, 1e-7f) << "centre " << centre;
        seen += centre == levelAt || centre == gateAt ? 1 : 0;
    }
    EXPECT_EQ(seen, 2);
}

TEST(SpectralNR, LiveNoiseEstimateFallsFastAndRisesSlowly)
{
    // White noise, 20 dB louder in the first and the last of three seconds.
    // The estimate is seeded by the first frames and follows minima of the
    // smoothed power: it falls quickly, but grows by only noiseRise per frame
    // (1 dB per second) however loud the signal gets.
    const double rate = 48000.0;
    SpectralNR nr;
    nr.prepare(rate, 1);
    nr.liveNoiseTracking = true;
    const int hop = nr.hopSize, frames = 187, second = frames * hop;  // 0.997 s
    auto x = whiteNoise((size_t) (3 * second), 0.001f, 9);
    for (int i = 0; i < 3 * second; ++i)
        x[(size_t) i] *= i < second || i >= 2 * second ? 10.0f : 1.0f;

    // Mean estimate over the bins against the quiet noise's true power. A
    // minimum tracker sits a few dB below the mean power.
    auto estimateDb = [&] {
        double sum = 0.0;
        for (int k = 1; k < nr.numBins - 1; ++k)
            sum += nr.noisePower[(size_t) k];
        return db(sum / (nr.numBins - 2) / whiteNoisePower(0.001f, nr.fftSize));
    };

    double loud = 0.0, soon = 0.0, quiet = 0.0;
    int risingFrames = 0;
    for (int frame = 0; frame < 3 * frames; ++frame)
    {
        const auto previous = nr.noisePower;
        float* channels[] = { x.data() + (size_t) frame * (size_t) hop };
        nr.process(channels, 1, hop, nullptr, nullptr);
        ASSERT_EQ(nr.learnedFrames, std::min(frame + 1, 4));

        if (frame == frames - 1)
            loud = estimateDb();
        if (frame == frames + 60)
            soon = estimateDb();  // a third of a second after the fall
        if (frame == 2 * frames - 1)
            quiet = estimateDb();
        if (frame >= 2 * frames + 4)  // windows wholly in the last second
        {
            for (int k = 0; k < nr.numBins; ++k)
                ASSERT_EQ(nr.noisePower[(size_t) k], previous[(size_t) k] * nr.noiseRise) << k;
            ++risingFrames;
        }
    }

    const double end = estimateDb();
    std::printf("estimate against the quiet noise: %.1f dB loud, %.1f dB a third of a second after the fall, "
                "%.1f dB at the end of the quiet second, %.1f dB after the last loud second\n",
                loud, soon, quiet, end);
    EXPECT_GT(loud - soon, 15.0);
    EXPECT_EQ(risingFrames, frames - 4);
    EXPECT_NEAR(end - quiet, 1.0, 0.15);  // a second of rising by 1 dB per second
}

// The adaptive estimate starts from the learned noise and follows the
// noise that is there (white noise of known power, no speech in it) down to
// half of the learned and never above it.
TEST(SpectralNR, AdaptiveEstimateFollowsTheNoiseWithinItsBounds)
{
    const double rate = 48000.0;
    struct Case
    {
        float learned;   // the learned noise, as a multiple of the true power
        double expected;  // the estimate after four seconds, the same
    };
    const Case cases[] = { { 1.0f, 1.0 }, { 1.6f, 1.0 }, { 4.0f, 2.0 }, { 0.5f, 0.5 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.learned);
        SpectralNR nr;
        nr.prepare(rate, 1);
        nr.adaptiveNoise = true;
        const float power = whiteNoisePower(0.01f, nr.fftSize);
        nr.noiseProfile.assign((size_t) nr.numBins, c.learned * power);
        auto x = whiteNoise((size_t) (4.0 * rate), 0.01f, 5);
        processMono(nr, x, 512);

        // The mean over the bins of the speech band, where the frame's bins
        // are the noise alone.
        double sum = 0.0;
        for (int k = nr.speechLowBin; k < nr.speechHighBin; ++k)
            sum += nr.noisePower[(size_t) k] / power;
        EXPECT_NEAR(sum / (nr.speechHighBin - nr.speechLowBin), c.expected, 0.1 * c.expected);
    }
}

TEST(SpectralNR, SteadyToneKeepsItsLevelWhileNoiseFalls)
{
    const double rate = 48000.0;
    SpectralNR nr;
    nr.prepare(rate, 1);
    const float amplitude = 0.002f;  // noise about 78 dB below the tone in its bin
    nr.noiseProfile.assign((size_t) nr.numBins, whiteNoisePower(amplitude, nr.fftSize));

    // A tone on bin 22 (1031.25 Hz): 11 periods are exactly 512 samples.
    const double frequency = 22.0 * rate / nr.fftSize;
    const size_t length = (size_t) (5 * rate);
    const auto noise = whiteNoise(length, amplitude, 5);
    std::vector<float> x(length);
    for (size_t i = 0; i < length; ++i)
        x[i] = 0.25f * (float) std::sin(2.0 * kPi * frequency * (double) i / rate) + noise[i];
    processMono(nr, x, 480);

    // Input samples [2 s, 2 s + 188 * 512) come out N samples later. The
    // tone's level there by projection; the noise in 6 to 20 kHz, far from
    // the tone, from spectra.
    const size_t from = (size_t) (2 * rate), count = 188 * 512;
    double c = 0.0, s = 0.0;
    for (size_t i = from; i < from + count; ++i)
    {
        const double phase = 2.0 * kPi * frequency * (double) i / rate;
        c += x[i + (size_t) nr.fftSize] * std::cos(phase);
        s += x[i + (size_t) nr.fftSize] * std::sin(phase);
    }
    const double toneChangeDb = 20.0 * std::log10(std::hypot(c, s) * 2.0 / count / 0.25);
    const double noiseDropDb = db(bandPower(noise, from, count, rate, 6000.0, 20000.0)
                                  / bandPower(x, from + (size_t) nr.fftSize, count, rate, 6000.0, 20000.0));
    std::printf("tone change %.3f dB, noise drop %.1f dB\n", toneChangeDb, noiseDropDb);

    EXPECT_LT(std::abs(toneChangeDb), 0.2);
    // The noise falls clearly, but never below the floor (-24 dB).
    EXPECT_GT(noiseDropDb, 12.0);
    EXPECT_LT(noiseDropDb, 24.3);  // 24.0 plus the spread of the spectral estimate
    EXPECT_GT(nr.finalGain[22], 0.98f);
}

TEST(SpectralNR, NoiseMapFollowsSectionsAtTheirCentres)
{
    // Two sections of one second. The first knows the real noise, the second
    // claims 60 dB less, so there the same noise counts as signal. Each
    // section's spectrum belongs to its middle (0.5 s and 1.5 s); between the
    // middles the estimate moves linearly from one to the other.
    const double rate = 48000.0;
    SpectralNR nr;
    nr.prepare(rate, 1);
    const float amplitude = 0.01f;
    const float truth = whiteNoisePower(amplitude, nr.fftSize);

    NoiseMap map;
    map.bins = nr.numBins;
    map.sectionCount = 2;
    map.samplesPerSection = 48000;
    map.profiles.assign((size_t) (2 * map.bins), truth);
    std::fill(map.profiles.begin() + map.bins, map.profiles.end(), truth * 1e-6f);
    nr.noiseMap = &map;
    nr.noiseProfile.assign((size_t) nr.numBins, truth * 1e-3f);  // the map takes precedence

    const size_t length = 600 * (size_t) nr.hopSize;  // 3.2 s
    const auto input = whiteNoise(length, amplitude, 6);
    auto x = input;
    for (size_t pos = 0; pos < length; pos += (size_t) nr.hopSize)
    {
        float* channels[] = { x.data() + pos };
        nr.process(channels, 1, nr.hopSize, nullptr, nullptr);

        const double centre = (double) (nr.samplesIn - nr.fftSize / 2);
        const double w = std::clamp(centre / 48000.0 - 0.5, 0.0, 1.0);
        const double expected = truth + (truth * 1e-6 - truth) * w;
        ASSERT_NEAR(nr.noisePower[7] / expected, 1.0, 1e-5) << "centre " << centre;
    }

    // Reduced while the first section rules, untouched in the second.
    const size_t n = (size_t) nr.fftSize;
    const double early = db(meanSquare(x, (size_t) (0.1 * rate) + n, (size_t) (0.4 * rate) + n)
                            / meanSquare(input, (size_t) (0.1 * rate), (size_t) (0.4 * rate)));
    const double late = db(meanSquare(x, (size_t) (1.7 * rate) + n, (size_t) (2.9 * rate) + n)
                           / meanSquare(input, (size_t) (1.7 * rate), (size_t) (2.9 * rate)));
    std::printf("noise change: first section %.1f dB, second section %.2f dB\n", early, late);
    EXPECT_LT(early, -15.0);
    EXPECT_NEAR(late, 0.0, 1.0);
}

TEST(SpectralNR, NoisySpeechThroughALearnedProfile)
{
    // Synthetic speech twice, with pauses, in white noise 10 dB below the
    // speech passages' mean power. The profile is learned from the first
    // second (noise only) the way the engine learns it: windowed frames,
    // real transform, mean |X|^2.
    TempDir dir;
    auto file = makeSpeech(dir, "speech.wav", "-r 48000 -c 1 -b 24");
    auto speech = readAudio(file);
    ASSERT_EQ(speech.sampleRate, 48000.0);
    const auto& s = speech.channels[0];
    const double rate = 48000.0;
    const size_t lead = (size_t) rate, gap = (size_t) (0.8 * rate);

    std::vector<float> clean(lead, 0.0f);
    std::vector<std::pair<size_t, size_t>> speechSpans, pauses;
    for (int copy = 0; copy < 2; ++copy)
    {
        speechSpans.emplace_back(clean.size(), clean.size() + s.size());
        clean.insert(clean.end(), s.begin(), s.end());
        pauses.emplace_back(clean.size() + (size_t) (0.15 * rate), clean.size() + gap - (size_t) (0.15 * rate));
        clean.insert(clean.end(), gap, 0.0f);
    }

    double speechPower = 0.0;
    for (auto [a, b] : speechSpans)
        speechPower += meanSquare(clean, a, b) / 2.0;
    const float amplitude = (float) std::sqrt(3.0 * speechPower / 10.0);  // uniform noise: variance a^2 / 3
    const auto noise = whiteNoise(clean.size(), amplitude, 7);
    std::vector<float> noisy(clean.size());
    for (size_t i = 0; i < clean.size(); ++i)
        noisy[i] = clean[i] + noise[i];

    SpectralNR nr;
    nr.prepare(rate, 1);
    const int n = nr.fftSize;
    std::vector<double> profile((size_t) nr.numBins, 0.0);
    std::vector<float> buffer((size_t) (2 * n));
    int frames = 0;
    for (size_t start = 0; start + (size_t) n <= lead; start += (size_t) nr.hopSize, ++frames)
    {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        for (int i = 0; i < n; ++i)
            buffer[(size_t) i] = noisy[start + (size_t) i] * nr.window[(size_t) i];
        nr.fft->performRealOnlyForwardTransform(buffer.data(), true);
        for (int k = 0; k < nr.numBins; ++k)
            profile[(size_t) k] += (double) buffer[(size_t) (2 * k)] * buffer[(size_t) (2 * k)]
                                   + (double) buffer[(size_t) (2 * k + 1)] * buffer[(size_t) (2 * k + 1)];
    }
    for (int k = 0; k < nr.numBins; ++k)
        nr.noiseProfile[(size_t) k] = (float) (profile[(size_t) k] / frames);

    // The engine's settings for a recording this noisy: -30 dB outside
    // speech, -20 dB inside, speech gain at least -15 dB, noise scaled by 1.2.
    nr.floorClosed = 0.031622777f;
    nr.floorOpen = 0.1f;
    nr.minSpeechGain = 0.17782794f;
    nr.noiseScale = 1.2f;

    auto out = noisy;
    out.resize(out.size() + (size_t) n, 0.0f);
    processMono(nr, out, 4096);
    out.erase(out.begin(), out.begin() + n);  // undo the latency

    double inPause = 0.0, outPause = 0.0;
    for (auto [a, b] : pauses)
    {
        inPause += meanSquare(noisy, a, b);
        outPause += meanSquare(out, a, b);
    }
    double cleanSpeech = 0.0, outSpeech = 0.0;
    for (auto [a, b] : speechSpans)
    {
        cleanSpeech += meanSquare(clean, a, b);
        outSpeech += meanSquare(out, a, b);
    }

    const double pauseDropDb = db(inPause / outPause);
    const double speechChangeDb = db(outSpeech / cleanSpeech);
    std::printf("noise drop in the pauses %.1f dB, speech level change %+.2f dB (input %+.2f dB)\n", pauseDropDb,
                speechChangeDb, db((cleanSpeech + 2.0 * amplitude * amplitude / 3.0) / cleanSpeech));

    EXPECT_GT(pauseDropDb, 15.0);     // pauses clearly quieter (the floor allows 30 dB)
    EXPECT_GT(speechChangeDb, -3.0);  // speech not muted
    EXPECT_LT(speechChangeDb, 1.0);   // nor raised (the noise alone adds 0.41 dB)
}
