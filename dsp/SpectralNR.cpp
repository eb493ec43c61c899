// SpectralNR's frame processing: analysis, noise estimate, per-bin gains and
// overlap-add synthesis, with the per-bin loops written for SIMD.

#include "dsp/SpectralNR.h"
#include "dsp/FastMath.h"
#include "dsp/SimdKernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace larimo
{
namespace
{

constexpr float kPowerFloor = 1e-12f;
constexpr float kMaxPostSnr = 10000.0f;
constexpr float kMinPrioriSnr = 0.0032f;
constexpr float kTableMinLog = 9.2103405f;   // -ln(1e-4)
constexpr float kTableLogSpan = 12.206073f;  // ln(20 / 1e-4)
constexpr float kTableMaxArg = 20.0f;
constexpr float kMaxAbsence = 0.98f;
constexpr float kMaxExponent = 60.0f;

// Exponential integral E1(x) for x > 0: the power series below 1, the
// continued fraction (modified Lentz) from 1 on.
double exponentialIntegral(double x)
{
    if (x < 1.0)
    {
        double sum = 0.0;
        double term = 1.0;  // (-x)^k / k!

        for (int k = 1; k <= 39; ++k)
        {
            term *= -x / k;
            sum += term / k;
        }

        return -0.5772156649015329 - std::log(x) - sum;
    }

    double b = x + 1.0;
    double c = 1e300;
    double d = 1.0 / b;
    double h = d;

    for (int k = 1; k <= 200; ++k)
    {
        const double a = -(double) k * k;
        b += 2.0;
        d = 1.0 / (a * d + b);
        c = b + a / c;
        const double delta = c * d;
        h *= delta;

        if (std::abs(delta - 1.0) < 1e-12)
            break;
    }

    return h * std::exp(-x);
}

// prefix[0] = 0 and prefix[k + 1] = src[0] + ... + src[k], summed in double.
void prefixSum(const float* src, double* prefix, int size)
{
    double sum = 0.0;
    prefix[0] = 0.0;

    for (int k = 0; k < size; ++k)
    {
        sum += src[k];
        prefix[k + 1] = sum;
    }
}

// dst[k] = mean of src over k - width .. k + width clipped to the array, from
// the prefix sums of src.
void boxMean(const double* prefix, float* dst, int size, int width)
{
    const int headEnd = std::min(width, size);
    const int tailStart = std::max(headEnd, size - width);
    const double inverse = 1.0 / (2 * width + 1);

    auto clipped = [&](int k) {
        const int lo = std::max(0, k - width);
        const int hi = std::min(size, k + width + 1);
        dst[k] = (float) ((prefix[hi] - prefix[lo]) / (hi - lo));
    };

    for (int k = 0; k < headEnd; ++k)
        clipped(k);
    for (int k = headEnd; k < tailStart; ++k)
        dst[k] = (float) ((prefix[k + width + 1] - prefix[k - width]) * inverse);
    for (int k = tailStart; k < size; ++k)
        clipped(k);
}

// The per-bin kernels below are written as branch-free loops over plain
// arrays so that they run on SIMD lanes. GCC only turns the selects into SIMD
// blends when it may ignore floating-point exception flags, which nothing here
// reads; values are not affected.
#if defined(__GNUC__) && ! defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
#endif

// Log ramp from -10 dB (0) to -5 dB (1) used for the presence decisions:
// ln(x / 0.1) / 1.1512047 in between.
inline float presenceRamp(float x)
{
    constexpr float kLogTenth = -2.3025851f;
    constexpr float kInverseSpan = 1.0f / 1.1512047f;
    const float ramp = (fastLog(x) - kLogTenth) * kInverseSpan;
    return x <= 0.1f ? 0.0f : (x >= 0.3162f ? 1.0f : ramp);
}


inline float absenceOdds(float presence)
{
    const float absence = lesser(kMaxAbsence, 1.0f - presence);
    return absence / (1.0f - absence);
}

LARIMO_SIMD_KERNEL void floorPowers(const float* __restrict src, float scale, float* __restrict dst, int size)
{
    for (int k = 0; k < size; ++k)
        dst[k] = greater(src[k] * scale, kPowerFloor);
}

LARIMO_SIMD_KERNEL void interpolatePowers(const float* __restrict p0, const float* __restrict p1, float f,
                                          float scale, float* __restrict dst, int size)
{
    for (int k = 0; k < size; ++k)
        dst[k] = greater((p0[k] + (p1[k] - p0[k]) * f) * scale, kPowerFloor);
}

// Live noise tracking: follows minima of the smoothed power quickly and
// rises by the factor `rise` per frame otherwise.
LARIMO_SIMD_KERNEL void trackNoise(const float* __restrict power, float* __restrict smooth, float* __restrict noise,
                                   float rise, int size)
{
    for (int k = 0; k < size; ++k)
    {
        const float s = 0.8f * smooth[k] + 0.2f * power[k];
        const float previous = noise[k];
        const float next = previous > s ? 0.7f * previous + 0.3f * s : previous * rise;
        smooth[k] = s;
        noise[k] = greater(next, kPowerFloor);
    }
}

// The speech-aware estimate: each bin moves towards the frame's power by as
// much as speech was absent from it in the last frame (smoothing a where it
// was absent, none where it was certainly present), held within lowest ..
// highest times the learned noise, which it starts from.
LARIMO_SIMD_KERNEL void adaptNoise(const float* __restrict power, const float* __restrict presence,
                                   const float* __restrict learned, float a, float lowest, float highest,
                                   float* __restrict estimate, float* __restrict noise, int size)
{
    for (int k = 0; k < size; ++k)
    {
        const float anchor = learned[k];
        const float previous = estimate[k] > 0.0f ? estimate[k] : anchor;
        const float keep = a + (1.0f - a) * presence[k];
        const float moved = keep * previous + (1.0f - keep) * power[k];
        const float bounded = lesser(greater(moved, lowest * anchor), highest * anchor);
        estimate[k] = bounded;
        noise[k] = greater(bounded, kPowerFloor);
    }
}

// A posteriori SNR gamma, decision-directed a priori SNR xi, the gain
// function's argument v and the position of v in the gain table.
LARIMO_SIMD_KERNEL void snrEstimates(const float* __restrict power, const float* __restrict noise, float noiseScale,
                                     float decisionWeight, const float* __restrict previousGain, float* __restrict postSnr,
                                     float* __restrict prioriSnr, float* __restrict lsaArg, float* __restrict wiener,
                                     float* __restrict position, float* __restrict smoothSnr, int size)
{
    const float newWeight = 1.0f - decisionWeight;  // 0.01999998 in single precision for 0.98
    const float tableScale = (float) (SpectralNR::kExpIntTableSize - 1) / kTableLogSpan;

    for (int k = 0; k < size; ++k)
    {
        const float gamma = lesser(kMaxPostSnr, power[k] / (noise[k] * noiseScale));
        const float previous = previousGain[k];
        const float xi = greater(kMinPrioriSnr, decisionWeight * previous * previous * postSnr[k]
                                                    + newWeight * greater(gamma - 1.0f, 0.0f));
        const float w = xi / (1.0f + xi);
        const float v = gamma * w;
        position[k] = (fastLog(greater(v, 1e-4f)) + kTableMinLog) * tableScale;
        wiener[k] = w;
        prioriSnr[k] = xi;
        lsaArg[k] = v;
        postSnr[k] = gamma;
        smoothSnr[k] = 0.7f * smoothSnr[k] + 0.3f * xi;
    }
}

// Speech-present gain: xi / (1 + xi) * exp(0.5 E1(v)), the exponential
// integral read from the table by linear interpolation (1 from v = 20 on),
// limited to minGain .. 1.
LARIMO_SIMD_KERNEL void speechGains(const float* __restrict table, const float* __restrict position,
                                    const float* __restrict lsaArg, const float* __restrict wiener, float minGain,
                                    float* __restrict gain, int size)
{
    constexpr int kLastSegment = SpectralNR::kExpIntTableSize - 2;

    for (int k = 0; k < size; ++k)
    {
        const float t = position[k];
        const int truncated = (int) t;
        const int i = truncated < 0 ? 0 : (truncated > kLastSegment ? kLastSegment : truncated);
        const float f = lesser(greater(t - (float) i, 0.0f), 1.0f);
        const float interpolated = table[i] + (table[i + 1] - table[i]) * f;
        const float e = lsaArg[k] < kTableMaxArg ? interpolated : 1.0f;
        gain[k] = lesser(greater(wiener[k] * e, minGain), 1.0f);
    }
}

// Gain per bin: speechGain^p * floor^(1 - p) with p the speech presence
// probability, evaluated as exp(p ln speechGain + (1 - p) ln floor). Where p
// is 1 the speech gain is kept exactly.
LARIMO_SIMD_KERNEL void mixedGains(const float* __restrict local, const float* __restrict global,
                                   float framePresence, const float* __restrict prioriSnr,
                                   const float* __restrict lsaArg, const float* __restrict gain, float logFloor,
                                   float* __restrict out, float* __restrict presence, int size)
{
    auto mix = [&](int k, float odds) {
        const float decay = fastExp(-lesser(lsaArg[k], kMaxExponent));
        const float p = 1.0f / (1.0f + odds * (1.0f + prioriSnr[k]) * decay);
        const float g = gain[k];
        const float mixed = fastExp(p * fastLog(g) + (1.0f - p) * logFloor);
        out[k] = p == 1.0f ? g : mixed;
        presence[k] = p;
    };

    if (framePresence > 0.0f)
    {
        for (int k = 0; k < size; ++k)
            mix(k, absenceOdds(presenceRamp(local[k]) * presenceRamp(global[k]) * framePresence));
    }
    else
    {
        const float odds = absenceOdds(0.0f);
        for (int k = 0; k < size; ++k)
            mix(k, odds);
    }
}

// Time smoothing of the frequency-smoothed gains (not below the floor): falls
// are slowed by `fall`, rises by `rise`.
LARIMO_SIMD_KERNEL void smoothGains(const float* __restrict smoothed, float floorGain, float fall, float rise,
                                    float* __restrict gain, int size)
{
    for (int k = 0; k < size; ++k)
    {
        const float a = greater(floorGain, smoothed[k]);
        const float b = gain[k];
        gain[k] = b > a ? fall * b + (1.0f - fall) * a : rise * b + (1.0f - rise) * a;
    }
}

#if defined(__GNUC__) && ! defined(__clang__)
#pragma GCC pop_options
#endif

// The frame loops, element by element.
LARIMO_SIMD_KERNEL void multiply(const float* __restrict a, const float* __restrict b, float* __restrict out, int size)
{
    for (int i = 0; i < size; ++i)
        out[i] = a[i] * b[i];
}

LARIMO_SIMD_KERNEL void multiplyInPlace(float* __restrict x, const float* __restrict by, int size)
{
    for (int i = 0; i < size; ++i)
        x[i] *= by[i];
}

// The mean of c spectra of `size` floats: summed in channel order, then divided.
LARIMO_SIMD_KERNEL void meanOf(const AlignedFloats* spectra, int c, float* __restrict mean, int size)
{
    std::copy_n(spectra[0].data(), size, mean);
    for (int ch = 1; ch < c; ++ch)
    {
        const float* __restrict y = spectra[ch].data();
        for (int i = 0; i < size; ++i)
            mean[i] += y[i];
    }
    const auto count = (float) c;
    for (int i = 0; i < size; ++i)
        mean[i] /= count;
}

// |X|^2 of interleaved (re, im) bins.
LARIMO_SIMD_KERNEL void powerOf(const float* __restrict x, float* __restrict power, int bins)
{
    for (int k = 0; k < bins; ++k)
        power[k] = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
}

// Each gain twice, for the (re, im) of its bin.
LARIMO_SIMD_KERNEL void twice(const float* __restrict g, float* __restrict out, int bins)
{
    for (int k = 0; k < bins; ++k)
    {
        out[2 * k] = g[k];
        out[2 * k + 1] = g[k];
    }
}

// `frame` times the window added to the accumulator that has moved on by
// `hop` (n samples from `next`): onto the n - hop it still holds, and as the
// hop that it gains.
LARIMO_SIMD_KERNEL void overlapAdd(float* __restrict next, const float* __restrict frame,
                                   const float* __restrict window, int n, int hop)
{
    const int keep = n - hop;
    for (int i = 0; i < keep; ++i)
        next[i] = next[i] + frame[i] * window[i];
    for (int i = keep; i < n; ++i)
        next[i] = frame[i] * window[i];
}

double sumOf(const float* x, int size)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int k = 0;

    for (; k + 4 <= size; k += 4)
    {
        s0 += x[k];
        s1 += x[k + 1];
        s2 += x[k + 2];
        s3 += x[k + 3];
    }

    for (; k < size; ++k)
        s0 += x[k];

    return (s0 + s1) + (s2 + s3);
}

} // namespace

void SpectralNR::FftDeleter::operator()(juce::dsp::FFT* f) const noexcept
{
    std::lock_guard<std::mutex> lock(RealFFT::plannerLock());
    delete f;
}

int SpectralNR::frameSizeFor(double sampleRate)
{
    return sampleRate <= 50000.0 ? 1024 : (sampleRate <= 100000.0 ? 2048 : 4096);
}

std::vector<float> SpectralNR::analysisWindow(int n)
{
    std::vector<float> w((size_t) n);
    for (int i = 0; i < n; ++i)
        w[(size_t) i] = (float) std::sqrt(0.5 - 0.5 * std::cos(2.0 * juce::MathConstants<double>::pi * i / n));
    return w;
}

SpectralNR::SpectralNR() = default;
SpectralNR::~SpectralNR() = default;
SpectralNR::SpectralNR(SpectralNR&&) noexcept = default;
SpectralNR& SpectralNR::operator=(SpectralNR&&) noexcept = default;

void SpectralNR::prepare(double sampleRate, int channelCount)
{
    fftSize = frameSizeFor(sampleRate);
    fftOrder = juce::roundToInt(std::log2(fftSize));
    hopSize = fftSize / 4;
    numBins = fftSize / 2 + 1;
    numChannels = std::max(1, channelCount);

    const int n = fftSize;
    const int bins = numBins;

    fft.reset();
    {
        std::lock_guard<std::mutex> lock(RealFFT::plannerLock());
        fft.reset(new juce::dsp::FFT(fftOrder));
    }

    window = analysisWindow(n);

    olaScale = (float) (2 * hopSize) / (float) n;

    const auto room = (size_t) (n + kRingSpan * hopSize);
    inputRing.assign((size_t) numChannels, std::vector<float>(room, 0.0f));
    outputAccum.assign((size_t) numChannels, std::vector<float>(room, 0.0f));
    fftBuffer.assign((size_t) numChannels, AlignedFloats((size_t) (2 * n), 0.0f));
    timeFrame.assign((size_t) n, 0.0f);

    // Plans only depend on the size and the buffers' alignment, which the
    // allocator fixes; planning scribbles over the buffer it is given.
    if (transform == nullptr || transform->size() != n)
    {
        transform.reset();
        transform = RealFFT::create(n, timeFrame.data(), fftBuffer[0].data());
        std::fill(fftBuffer[0].begin(), fftBuffer[0].end(), 0.0f);
        std::fill(timeFrame.begin(), timeFrame.end(), 0.0f);
    }

    // The FFTW inverse is unnormalised. 1 / N and olaScale are powers of two,
    // so folding them into the window changes no rounding.
    const float synthesisScale = transform != nullptr ? olaScale / (float) n : olaScale;
    synthesisWindow.resize((size_t) n);
    for (int i = 0; i < n; ++i)
        synthesisWindow[(size_t) i] = window[(size_t) i] * synthesisScale;

    levelGainRing.assign(room, 1.0f);
    gateRing.assign(room, -1.0f);
    ringStart = accumStart = 0;
    noisePower.assign((size_t) bins, kPowerFloor);
    if ((int) noiseProfile.size() != bins)
        noiseProfile.assign((size_t) bins, kPowerFloor);

    for (auto* v : { &frameGain, &finalGain, &framePower, &prevPostSnr, &prioriSnr, &lsaArg, &speechGain,
                     &smoothSnr, &localSnr, &globalSnr, &smoothPower, &presence, &adaptedNoise, &wienerGain,
                     &tablePosition })
        v->assign((size_t) bins, 0.0f);
    spectrumScratch.assign((size_t) (2 * bins), 0.0f);
    prefixScratch.assign((size_t) (bins + 1), 0.0);

    auto bin = [&](double hz) { return (int) std::round(hz * n / sampleRate); };
    speechLowBin = juce::jlimit(1, bins - 1, bin(300.0));
    const int high = std::min(bins, bin(4000.0));
    speechHighBin = high > speechLowBin ? high : speechLowBin + 1;
    lowCutBin = juce::jlimit(1, bins - 1, bin(60.0));

    noiseRise = (float) std::pow(10.0, 0.1 * hopSize / sampleRate);

    expIntTable.resize(kExpIntTableSize);
    const double logStep = std::log(200000.0) / (kExpIntTableSize - 1);
    const double logStart = std::log(1e-4);
    for (int j = 0; j < kExpIntTableSize; ++j)
    {
        const double x = std::exp(j * logStep + logStart);
        expIntTable[(size_t) j] = (float) std::exp(0.5 * exponentialIntegral(x));
    }

    std::fill(frameGain.begin(), frameGain.end(), 1.0f);
    std::fill(finalGain.begin(), finalGain.end(), 1.0f);
    std::fill(prevPostSnr.begin(), prevPostSnr.end(), 1.0f);
    learnedFrames = 0;
    lastFramePresence = 0.0f;
    bandQuiet = 0;
    bandOpen = 1.0f;
    bandHold = std::max(1, (int) std::lround(0.16 * sampleRate / hopSize));
    bandRelease = std::max(1, (int) std::lround(0.1 * sampleRate / hopSize));
    hopPos = 0;
    samplesIn = 0;
}

void SpectralNR::process(float* const* channels, int channelCount, int numSamples, const float* levelGain,
                         const float* gateValues)
{
    const int c = std::min({ channelCount, numChannels, (int) inputRing.size() });

    if (c <= 0 || numSamples <= 0)
        return;

    juce::ScopedNoDenormals noDenormals;
    const int n = fftSize;
    int done = 0;

    // Runs of samples up to the next frame boundary: each sample's output is
    // taken from the accumulator before its input enters the ring.
    while (done < numSamples)
    {
        const int count = std::min(numSamples - done, hopSize - hopPos);
        const int ringPos = ringStart + n - hopSize + hopPos;

        for (int ch = 0; ch < c; ++ch)
        {
            float* io = channels[ch] + done;
            std::memcpy(inputRing[(size_t) ch].data() + ringPos, io, sizeof(float) * (size_t) count);
            std::memcpy(io, outputAccum[(size_t) ch].data() + accumStart + hopPos, sizeof(float) * (size_t) count);
        }

        if (levelGain != nullptr)
            std::memcpy(levelGainRing.data() + ringPos, levelGain + done, sizeof(float) * (size_t) count);
        else
            std::fill_n(levelGainRing.data() + ringPos, count, 1.0f);

        if (gateValues != nullptr)
            std::memcpy(gateRing.data() + ringPos, gateValues + done, sizeof(float) * (size_t) count);
        else
            std::fill_n(gateRing.data() + ringPos, count, -1.0f);

        samplesIn += count;
        hopPos += count;
        done += count;

        if (hopPos == hopSize)
        {
            runFrame(c);
            hopPos = 0;
        }
    }
}

void SpectralNR::estimateNoise()
{
    learnedNoise();

    if (voiceBandGate > 0.0f)
        judgeVoiceBand();

    // The learned noise of this frame (in noisePower) anchors the estimate
    // that follows the frames.
    if (adaptiveNoise && ! liveNoiseTracking)
        adaptNoise(framePower.data(), presence.data(), noisePower.data(), adaptiveSmoothing, adaptiveLowest,
                   adaptiveHighest, adaptedNoise.data(), noisePower.data(), numBins);
}

void SpectralNR::learnedNoise()
{
    const int bins = numBins;

    if (liveNoiseTracking)
    {
        // The first frames seed the estimate with the signal itself.
        if (learnedFrames <= 3)
        {
            floorPowers(framePower.data(), 1.0f, noisePower.data(), bins);
            std::copy(noisePower.begin(), noisePower.end(), smoothPower.begin());
            ++learnedFrames;
        }

        trackNoise(framePower.data(), smoothPower.data(), noisePower.data(), noiseRise, bins);
        return;
    }

    // The learned noise, scaled by the power of the gain in front of the block
    // at the frame centre.
    const float g = levelGainRing[(size_t) (ringStart + fftSize / 2)];
    const float g2 = g * g;
    const NoiseMap* map = noiseMap;

    if (map != nullptr && map->sectionCount > 0 && map->bins == bins && map->samplesPerSection > 0
        && map->profiles.size() >= (size_t) map->sectionCount * (size_t) bins)
    {
        // Each section's spectrum belongs to the middle of the section:
        // interpolate between the two sections around the frame centre.
        const double t = (double) (samplesIn - fftSize / 2) / (double) map->samplesPerSection - 0.5;
        const double whole = std::floor(t);
        const double last = map->sectionCount - 1;
        const int s0 = (int) juce::jlimit(0.0, last, whole);
        const int s1 = (int) juce::jlimit(0.0, last, whole + 1.0);
        const float f = (float) juce::jlimit(0.0, 1.0, t - whole);
        interpolatePowers(map->section(s0), map->section(s1), f, g2, noisePower.data(), bins);
        return;
    }

    const int known = std::min(bins, (int) noiseProfile.size());
    floorPowers(noiseProfile.data(), g2, noisePower.data(), known);
    std::fill(noisePower.begin() + known, noisePower.end(), kPowerFloor);
}

void SpectralNR::judgeVoiceBand()
{
    // The frame's power in the voice's band against the learned noise there:
    // speech opens it at once, and it closes over bandRelease frames once
    // bandHold frames in a row have held no speech.
    double power = 0.0, noise = 0.0;
    for (int k = speechLowBin; k < speechHighBin; ++k)
    {
        power += framePower[(size_t) k];
        noise += noisePower[(size_t) k];
    }

    if (power > voiceBandGate * noise)
    {
        bandQuiet = 0;
        bandOpen = 1.0f;
        return;
    }

    bandQuiet = std::min(bandQuiet + 1, bandHold + 1);
    if (bandQuiet > bandHold)
        bandOpen = std::max(0.0f, bandOpen - 1.0f / (float) bandRelease);
}

bool SpectralNR::computeGains(float floorGain, float scale, float decisionWeight)
{
    const int bins = numBins;

    snrEstimates(framePower.data(), noisePower.data(), scale, decisionWeight, frameGain.data(), prevPostSnr.data(),
                 prioriSnr.data(), lsaArg.data(), wienerGain.data(), tablePosition.data(), smoothSnr.data(), bins);
    speechGains(expIntTable.data(), tablePosition.data(), lsaArg.data(), wienerGain.data(), minSpeechGain,
                speechGain.data(), bins);

    // Speech presence from local (3 bins), wide-band (31 bins) and frame-level
    // (speech band) averages of the smoothed a priori SNR.
    double* prefix = prefixScratch.data();
    prefixSum(smoothSnr.data(), prefix, bins);
    boxMean(prefix, localSnr.data(), bins, 1);
    boxMean(prefix, globalSnr.data(), bins, 15);
    const double bandSum = prefix[speechHighBin] - prefix[speechLowBin];
    const float framePresence = presenceRamp((float) (bandSum / (speechHighBin - speechLowBin)));
    lastFramePresence = framePresence;

    // Bins below the low cut always get the floor.
    const int cut = std::min(lowCutBin, bins);
    std::fill_n(frameGain.begin(), cut, floorGain);
    mixedGains(localSnr.data() + cut, globalSnr.data() + cut, framePresence, prioriSnr.data() + cut,
               lsaArg.data() + cut, speechGain.data() + cut, (float) std::log((double) floorGain),
               frameGain.data() + cut, presence.data() + cut, bins - cut);

    return framePresence < 0.5f;
}

void SpectralNR::runFrame(int c)
{
    const int n = fftSize;
    const int bins = numBins;

    // Analysis.
    for (int ch = 0; ch < c; ++ch)
    {
        float* buffer = fftBuffer[(size_t) ch].data();
        const float* in = inputRing[(size_t) ch].data() + ringStart;
        const float* w = window.data();

        if (transform != nullptr)
        {
            float* time = timeFrame.data();
            multiply(in, w, time, n);
            transform->forward(time, buffer);
        }
        else
        {
            for (int i = 0; i < n; ++i)
                buffer[i] = in[i] * w[i];

            std::fill(buffer + n, buffer + 2 * n, 0.0f);
            fft->performRealOnlyForwardTransform(buffer, true);
        }
    }

    float* gains = spectrumScratch.data();  // ends up holding each bin's gain twice (re, im)

    if (enabled)
    {
        // Power of the channel average.
        const float* x = fftBuffer[0].data();
        if (c > 1)
        {
            meanOf(fftBuffer.data(), c, spectrumScratch.data(), 2 * bins);
            x = spectrumScratch.data();
        }
        powerOf(x, framePower.data(), bins);

        estimateNoise();

        // Floor gain: geometric blend between the closed and open floors by the
        // gate value at the frame centre; the closed floor without a gate.
        float gate = gateRing[(size_t) (ringStart + n / 2)];
        if (voiceBandGate > 0.0f && gate > 0.0f)
            gate = std::min(gate, bandOpen);
        float floorGain = floorClosed;
        if (gate >= 0.0f)
            floorGain = (float) std::exp(gate * std::log((double) floorOpen)
                                         + (1.0 - gate) * std::log((double) floorClosed));

        // The adaptive reduction judges the noise lower where the gate is
        // open and the last frame held speech in the voice's band, by
        // speechNoiseScale where both are certain (blended as the floor is),
        // so that less of the voice goes with it.
        float scale = noiseScale;
        const float speech = adaptiveNoise ? std::max(gate, 0.0f) * lastFramePresence : 0.0f;
        if (speech > 0.0f)
            scale = (float) (noiseScale * std::exp(speech * std::log((double) speechNoiseScale)));

        // Where speech is certain, the a priori SNR follows the frame's own
        // SNR more closely, by speechDecisionWeight (blended like the scale).
        const float weight = speech > 0.0f ? kDecisionWeight - (kDecisionWeight - speechDecisionWeight) * speech
                                           : kDecisionWeight;
        const bool noiseFrame = computeGains(floorGain, scale, weight);
        const bool strong = noiseFrame || (gate >= 0.0f && gate < 0.5f);

        // Against musical noise: smoothing over frequency, then over time.
        float* smoothed = spectrumScratch.data();
        const int width = strong ? 8 : speechSmoothingBins;
        if (width > 0)
        {
            prefixSum(frameGain.data(), prefixScratch.data(), bins);
            boxMean(prefixScratch.data(), smoothed, bins, width);
        }
        else
        {
            std::copy(frameGain.begin(), frameGain.end(), smoothed);
        }
        smoothGains(smoothed, floorGain, gainFallSmoothing, strong ? 0.8f : 0.0f, finalGain.data(), bins);
        meanGain = (float) (sumOf(finalGain.data(), bins) / bins);

        twice(finalGain.data(), gains, bins);
    }
    else
    {
        std::fill(finalGain.begin(), finalGain.end(), 1.0f);
    }

    // Synthesis and overlap-add. The accumulator moves on by one hop (back
    // to the front of its buffer when the room behind is used up).
    const int keep = n - hopSize;
    const auto room = (int) outputAccum[0].size();
    if (accumStart + hopSize + n > room)
    {
        for (auto& channel : outputAccum)
            std::memmove(channel.data(), channel.data() + accumStart, sizeof(float) * (size_t) n);
        accumStart = 0;
    }

    const float* sw = synthesisWindow.data();
    for (int ch = 0; ch < c; ++ch)
    {
        float* buffer = fftBuffer[(size_t) ch].data();

        if (enabled)
            multiplyInPlace(buffer, gains, 2 * bins);

        const float* frame = buffer;
        if (transform != nullptr)
        {
            transform->inverse(buffer, timeFrame.data());
            frame = timeFrame.data();
        }
        else
        {
            fft->performRealOnlyInverseTransform(buffer);
        }

        overlapAdd(outputAccum[(size_t) ch].data() + accumStart + hopSize, frame, sw, n, hopSize);
    }

    accumStart += hopSize;

    // The input moves on by one hop in the same way.
    ringStart += hopSize;
    if (ringStart + n > room)
    {
        for (auto* ring : { &levelGainRing, &gateRing })
            std::memmove(ring->data(), ring->data() + ringStart, sizeof(float) * (size_t) keep);
        for (auto& ring : inputRing)
            std::memmove(ring.data(), ring.data() + ringStart, sizeof(float) * (size_t) keep);
        ringStart = 0;
    }
}

} // namespace larimo
