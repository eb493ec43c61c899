#include "dsp/DeEsser.h"

#include "dsp/FastMath.h"
#include "dsp/OnePole.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace larimo
{
namespace
{

constexpr double kSplitHz = 4500.0;   // the high band starts here
constexpr double kKaiserBeta = 6.0;   // about 60 dB of stop band for the split
constexpr int kTrackerStep = 16;      // samples between updates of the voiced level
constexpr float kVoicedGapDb = 15.0f; // a voiced band this far under the level is a pause or a tail

// 10 log10(x) of a power.
inline float powerDb(float x)
{
    return 4.3429448f * fastLog(std::max(x, 1e-20f));
}

// The modified Bessel function I0, by its power series.
double besselI0(double x)
{
    double sum = 1.0, term = 1.0;

    for (int k = 1; k < 50 && term > 1e-12 * sum; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }

    return sum;
}

// One-pole smoothing coefficient for a time constant, per step at `rate`.
float coefficient(double ms, double rate)
{
    return (float) onePoleCoefficient(ms * 0.001, rate);
}

} // namespace

namespace
{

// The value under which `fraction` of the counts lie, bins of `step` from `from`; NaN without counts.
float percentileOf(const std::array<uint32_t, 256>& counts, float fraction, float from, float step)
{
    uint64_t total = 0;
    for (auto c : counts)
        total += c;

    if (total == 0)
        return NAN;

    uint64_t seen = 0;
    for (size_t bin = 0; bin < counts.size(); ++bin)
    {
        seen += counts[bin];
        if ((double) seen >= fraction * (double) total)
            return from + step * (float) bin;
    }

    return from + step * (float) (counts.size() - 1);
}

} // namespace

float DeEsser::Stats::voicedMedianDb() const noexcept
{
    return percentileOf(voiced, 0.5f, -100.0f, 0.5f);
}

float DeEsser::Stats::medianDb() const noexcept
{
    uint64_t total = 0;
    for (auto c : histogram)
        total += c;

    if (total == 0)
        return 0.0f;

    uint64_t seen = 0;
    for (size_t bin = 0; bin < histogram.size(); ++bin)
    {
        seen += histogram[bin];
        if (2 * seen >= total)
            return 0.1f * (float) bin;
    }

    return 0.1f * (float) (histogram.size() - 1);
}

float DeEsser::Stats::excessPercentileDb(float fraction) const noexcept
{
    return percentileOf(excess, fraction, -30.0f, 0.25f);
}

void DeEsser::prepare(double sampleRate, int numChannels)
{
    numChannelsPrepared = std::max(0, numChannels);
    active = sampleRate >= 16000.0;
    delay = latencyFor(sampleRate);
    taps = 2 * delay + 1;

    // The high band: the centre tap minus a Kaiser-windowed sinc low-pass,
    // normalised to unity at DC (so the high band has none).
    std::vector<double> lowPass((size_t) taps);
    double sum = 0.0;
    const double fc = kSplitHz / sampleRate;

    for (int k = 0; k < taps; ++k)
    {
        const double t = k - delay;
        const double sinc = t == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
        const double r = t / delay;
        lowPass[(size_t) k] = sinc * besselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(kKaiserBeta);
        sum += lowPass[(size_t) k];
    }

    highBand.assign((size_t) taps, 0.0f);
    for (int k = 0; k < taps; ++k)
        highBand[(size_t) k] = (float) ((k == delay ? 1.0 : 0.0) - lowPass[(size_t) k] / sum);

    chans.assign((size_t) numChannelsPrepared, Channel { std::vector<float>((size_t) (2 * taps), 0.0f) });

    sibilanceHigh.setHighPass(sampleRate, 5000.0, std::numbers::sqrt2 / 2.0);
    sibilanceLow.setLowPass(sampleRate, std::min(10000.0, 0.45 * sampleRate), std::numbers::sqrt2 / 2.0);
    voicedHigh.setHighPass(sampleRate, 300.0, std::numbers::sqrt2 / 2.0);
    voicedLow.setLowPass(sampleRate, 3000.0, std::numbers::sqrt2 / 2.0);

    sibilanceAttack = coefficient(2.0, sampleRate);
    sibilanceRelease = coefficient(20.0, sampleRate);
    voicedSmooth = coefficient(10.0, sampleRate);
    trackerCoeff = coefficient(300.0, sampleRate / kTrackerStep);
    gainAttack = coefficient(1.0, sampleRate);
    gainRelease = coefficient(10.0, sampleRate);
    statsPeriod = std::max(1, (int) std::lround(0.005 * sampleRate));

    reset();
}

void DeEsser::reset()
{
    for (auto& c : chans)
        std::fill(c.history.begin(), c.history.end(), 0.0f);

    for (auto* b : { &sibilanceHigh, &sibilanceLow, &voicedHigh, &voicedLow })
        b->reset();

    pos = 0;
    tick = 0;
    sibilancePower = voicedPower = 0.0f;
    voicedDb = startVoicedDb;
    limitPower = INFINITY;  // until the first update
    reductionDb = 0.0f;
    stats = {};
    statsCount = 0;
    statsPeak = 0.0f;
    statsExcess = -INFINITY;
}

void DeEsser::process(float* const* channels, int numChannels, int numSamples)
{
    const int nch = std::min(numChannels, numChannelsPrepared);

    if (nch <= 0)
        return;

    const float mixScale = 1.0f / (float) nch;
    const float slope = 1.0f - 1.0f / std::max(1.0f, ratio);

    for (int i = 0; i < numSamples; ++i)
    {
        float mono = 0.0f;

        for (int ch = 0; ch < nch; ++ch)
        {
            auto& h = chans[(size_t) ch].history;
            h[(size_t) pos] = h[(size_t) (pos + taps)] = channels[ch][i];
            mono += channels[ch][i];
        }

        if (active)
        {
            // The two bands' envelopes, on the mix.
            mono *= mixScale;
            const auto s = (float) sibilanceLow.process(sibilanceHigh.process(mono));
            const auto v = (float) voicedLow.process(voicedHigh.process(mono));
            sibilancePower += (s * s > sibilancePower ? sibilanceAttack : sibilanceRelease) * (s * s - sibilancePower);
            voicedPower += voicedSmooth * (v * v - voicedPower);

            // The voiced level follows vowels only: not sibilants, pauses or tails.
            if (++tick == kTrackerStep)
            {
                tick = 0;

                if (voicedPower > sibilancePower && voicedPower > 1e-10f)
                {
                    const auto db = powerDb(voicedPower);

                    if (! std::isfinite(voicedDb))
                        voicedDb = db;
                    else if (db > voicedDb - kVoicedGapDb)
                        voicedDb += trackerCoeff * (db - voicedDb);
                }

                limitPower = std::isfinite(voicedDb) ? std::pow(10.0f, 0.1f * (voicedDb + thresholdDb)) : INFINITY;
            }

            // Only where the sibilance band outweighs the voiced band right
            // now (a sibilant, not a bright vowel) and rises over the limit.
            float target = 0.0f;
            const float limit = std::max(limitPower, voicedPower);
            if (sibilancePower > limit)
                target = std::min(maxReductionDb, (powerDb(sibilancePower) - powerDb(limit)) * slope);

            // A sibilant: the sibilance band outweighs the voiced band, and
            // is not far under the vowels (quieter, it is noise in a pause).
            if (sibilancePower > voicedPower && std::isfinite(voicedDb) && statsCount % kTrackerStep == 0)
            {
                const auto excess = powerDb(sibilancePower) - std::max(voicedDb, powerDb(voicedPower));
                if (excess > -kVoicedGapDb)
                    statsExcess = std::max(statsExcess, excess);
            }

            reductionDb += (target > reductionDb ? gainAttack : gainRelease) * (target - reductionDb);

            // Back to exactly none, so that the output is exactly the input again.
            if (target == 0.0f && reductionDb < 0.001f)
                reductionDb = 0.0f;
        }

        if (measureOnly)
            reductionDb = 0.0f;

        // The delayed input, less the part of its high band the reduction takes.
        const float keep = reductionDb > 0.0f ? fastExp(-0.11512925f * reductionDb) : 1.0f;  // 10^(-dB/20)

        for (int ch = 0; ch < nch && ! measureOnly; ++ch)
        {
            const float* w = chans[(size_t) ch].history.data() + pos + 1;  // the last `taps` inputs, oldest first
            float out = w[delay];

            if (keep < 1.0f)
            {
                float high = 0.0f;
                for (int k = 0; k < taps; ++k)
                    high += highBand[(size_t) k] * w[k];
                out -= (1.0f - keep) * high;
            }

            channels[ch][i] = out;
        }

        pos = pos + 1 == taps ? 0 : pos + 1;

        statsPeak = std::max(statsPeak, reductionDb);
        if (++statsCount == statsPeriod)
        {
            if (statsPeak >= 0.5f)
            {
                ++stats.histogram[(size_t) std::min<long>((long) stats.histogram.size() - 1, std::lround(statsPeak * 10.0f))];
                stats.maxDb = std::max(stats.maxDb, statsPeak);
            }

            if (std::isfinite(voicedDb))
                ++stats.voiced[(size_t) std::clamp<long>(std::lround((voicedDb + 100.0f) * 2.0f), 0, (long) stats.voiced.size() - 1)];

            if (std::isfinite(statsExcess))
                ++stats.excess[(size_t) std::clamp<long>(std::lround((statsExcess + 30.0f) * 4.0f), 0, (long) stats.excess.size() - 1)];

            statsCount = 0;
            statsPeak = 0.0f;
            statsExcess = -INFINITY;
        }
    }
}

} // namespace larimo
