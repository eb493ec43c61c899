#include "dsp/StereoFix.h"

#include "dsp/OnePole.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>

namespace larimo
{
namespace
{

// Q of the four sections of an eighth-order Butterworth high-pass.
constexpr double kSideHighPassQ[4] = { 0.50979558, 0.60134489, 0.89997622, 2.56291545 };
constexpr double kSideHighPassHz = 180.0;
constexpr double kMeasureHighPassHz = 150.0;
constexpr double kMeasureHighPassQ = 0.7071;

// Window activity test and the noise floor it is measured against.
constexpr float kActiveAboveDb = -60.0f;
constexpr float kActiveAboveFloorDb = 10.0f;
constexpr float kFloorRiseDb = 0.04f;  // per window: 4 dB per second at 10 ms windows

constexpr double kAverageDivisor = 300.0;  // long-term averages: about 3 s of active windows
constexpr int kWindowsBeforeDecision = 99;  // decide from the 100th active window on

inline void glide(float& value, float towards, float coefficient)
{
    value += coefficient * (towards - value);
}

// One sample pair through the matrix; the side of the result goes through the
// side high-pass, the mid stays as it is.
template <size_t N>
inline void correctPair(const StereoFix::Matrix& m, Biquad (&sections)[N], float& left, float& right) noexcept
{
    const float xl = left;
    const float xr = right;
    const float ol = m.ll * xl + m.lr * xr;
    const float orr = m.rl * xl + m.rr * xr;

    const float mid = (ol + orr) * 0.5f;
    double side = (double) ((ol - orr) * 0.5f);

    for (auto& section : sections)
        side = section.process(side);

    const auto filteredSide = (float) side;
    left = mid + filteredSide;
    right = mid - filteredSide;
}

} // namespace

void StereoFix::prepare(double newSampleRate, int newNumChannels)
{
    sampleRate = newSampleRate;
    numChannels = newNumChannels;

    for (int i = 0; i < 4; ++i)
        sideHighPass[i].setHighPass(sampleRate, kSideHighPassHz, kSideHighPassQ[i]);

    for (auto& section : measureHighPass)
        section.setHighPass(sampleRate, kMeasureHighPassHz, kMeasureHighPassQ);

    windowLength = (int) std::lround(sampleRate * 0.01);
    if (windowLength < 2)
        windowLength = 1;

    matrixSmoothing = (float) onePoleCoefficient(0.5, sampleRate);
    reset();
}

void StereoFix::reset()
{
    for (auto& section : sideHighPass)
        section.reset();
    for (auto& section : measureHighPass)
        section.reset();

    current = Matrix {};
    if (adaptive)
        target = Matrix {};
    else
        current = target;

    windowFill = 0;
    activeWindows = 0;
    sumLL = sumRR = sumLR = 0.0;
    avgLL = avgRR = avgLR = 0.0;
    floorDb = -70.0f;
    lastFlipped = false;
    info = Info {};
}

void StereoFix::process(float* const* channels, int channelCount, int numSamples)
{
    if (channelCount != 2 || numChannels != 2 || numSamples <= 0)
        return;

    float* left = channels[0];
    float* right = channels[1];

    if (! adaptive)
    {
        // A fixed matrix: work on local copies of the matrix and the side
        // filters, which the writes to the audio would otherwise force to be
        // reloaded for every sample.
        const auto m = current;
        Biquad sections[std::extent_v<decltype(sideHighPass)>];
        std::copy(std::begin(sideHighPass), std::end(sideHighPass), sections);

        for (int i = 0; i < numSamples; ++i)
            correctPair(m, sections, left[i], right[i]);

        std::copy(std::begin(sections), std::end(sections), sideHighPass);
        return;
    }

    // Adaptive: measure, decide and glide towards the decision, sample by sample.
    for (int i = 0; i < numSamples; ++i)
    {
        const float xl = left[i];
        const float xr = right[i];
        const double yl = measureHighPass[0].process((double) xl);
        const double yr = measureHighPass[1].process((double) xr);
        sumLL += yl * yl;
        sumRR += yr * yr;
        sumLR += yl * yr;

        if (++windowFill >= windowLength)
        {
            const double n = (double) windowFill;
            const double pL = sumLL / n;
            const double pR = sumRR / n;
            const double cLR = sumLR / n;
            windowFill = 0;
            sumLL = sumRR = sumLR = 0.0;

            const auto levelDb = (float) (10.0 * std::log10(std::max({ pL, pR, 1e-20 })));

            if (levelDb < floorDb)
                floorDb = levelDb;
            else
                floorDb += kFloorRiseDb;

            if (levelDb > kActiveAboveDb && levelDb > floorDb + kActiveAboveFloorDb)
            {
                if (activeWindows == 0)
                {
                    avgLL = pL;
                    avgRR = pR;
                    avgLR = cLR;
                    activeWindows = 1;
                }
                else
                {
                    avgLL += (pL - avgLL) / kAverageDivisor;
                    avgRR += (pR - avgRR) / kAverageDivisor;
                    avgLR += (cLR - avgLR) / kAverageDivisor;

                    if (activeWindows++ >= kWindowsBeforeDecision)
                    {
                        target = compute(avgLL, avgRR, avgLR, &info, true, lastFlipped);
                        lastFlipped = info.flipped;
                    }
                }
            }
        }

        glide(current.ll, target.ll, matrixSmoothing);
        glide(current.lr, target.lr, matrixSmoothing);
        glide(current.rl, target.rl, matrixSmoothing);
        glide(current.rr, target.rr, matrixSmoothing);

        correctPair(current, sideHighPass, left[i], right[i]);
    }
}

StereoFix::Matrix StereoFix::compute(double pL, double pR, double c, Info* info, bool live, bool wasFlipped)
{
    const double total = pL + pR;

    if (total < 1e-14)
    {
        if (info != nullptr)
            *info = Info {};
        return Matrix {};
    }

    const double correlation = c / std::sqrt(pL * pR + 1e-20);
    const double balanceDb = 10.0 * std::log10((pL + 1e-20) / (pR + 1e-20));
    const double imbalance = std::abs(balanceDb);

    // Polarity: a clearly negative correlation between two channels of similar
    // level means one of them is inverted. Live decisions keep a flip until the
    // correlation has risen past -0.2, so that they do not chatter.
    const double flipBelow = live ? (wasFlipped ? -0.2 : -0.35) : -0.3;
    const bool flipped = imbalance < 18.0 && correlation < flipBelow;
    const double s = flipped ? -1.0 : 1.0;

    // Level matching: each channel to the mean power of the two.
    double gL = 1.0, gR = 1.0;

    if (imbalance > 0.25)
    {
        gL = std::clamp(std::sqrt(total / (2.0 * pL + 1e-20)), 0.25, 4.0);
        gR = std::clamp(std::sqrt(total / (2.0 * pR + 1e-20)), 0.25, 4.0);
    }

    // From 12 dB of imbalance on, fade towards the louder channel on both
    // outputs; from 18 dB on that is all there is.
    const double F = std::clamp((imbalance - 12.0) / 6.0, 0.0, 1.0);
    const double G = 1.0 - F;

    double ll, lr, rl, rr;

    if (balanceDb >= 0.0)
    {
        ll = G * gL + F;
        lr = 0.0;
        rl = F;
        rr = G * s * gR;
    }
    else
    {
        ll = G * gL;
        lr = F * s;
        rl = 0.0;
        rr = s * (G * gR + F);
    }

    // Mid and side power of the output this matrix would give.
    const double PL = pL * ll * ll + 2.0 * c * ll * lr + pR * lr * lr;
    const double PR = pL * rl * rl + 2.0 * c * rl * rr + pR * rr * rr;
    const double X = pL * ll * rl + c * (ll * rr + lr * rl) + pR * lr * rr;
    const double M = (PL + PR + 2.0 * X) / 4.0;
    const double S = std::max((PL + PR - 2.0 * X) / 4.0, 0.0);
    const double r = S / (M + 1e-20);
    const double sideDb = 10.0 * std::log10(r + 1e-10);

    // Width: bring the side down to 6 dB below the mid, by at most half.
    // Mixing each output row with the other keeps the mid and scales the side by v.
    double v = 1.0;

    if (r > 0.25)
    {
        v = std::max(std::sqrt(0.25 / r), 0.5);

        if (v < 1.0)
        {
            const double p = (1.0 + v) / 2.0;
            const double q = (1.0 - v) / 2.0;
            const double newLl = p * ll + q * rl, newLr = p * lr + q * rr;
            const double newRl = q * ll + p * rl, newRr = q * lr + p * rr;
            ll = newLl;
            lr = newLr;
            rl = newRl;
            rr = newRr;
        }
    }

    if (info != nullptr)
    {
        info->flipped = flipped;
        info->correlation = (float) correlation;
        info->balanceDb = (float) balanceDb;
        info->monoBlend = (float) F;
        info->widthScale = (float) v;
        info->sideDb = (float) sideDb;
    }

    return { (float) ll, (float) lr, (float) rl, (float) rr };
}

} // namespace larimo
