#include "engine/analysis/BleedPlan.h"

#include "engine/analysis/FrameTools.h"

#include <algorithm>
#include <cmath>

namespace larimo::engine
{
namespace
{

constexpr int kGrid = BleedPlan::kGridMs;
constexpr float kOwnMarginDb = 6.0f;       // how far over the predicted bleed a microphone's own voice is
constexpr float kAloneMarginDb = 6.0f;     // frames this near the lowest coupling count as the other alone
constexpr int kMergeGapFrames = 25;        // a phrase's pauses up to 250 ms stay open
constexpr int kMinRunFrames = 3;
constexpr int kLeadFrames = 4;             // fully open 40 ms before the first own frame
constexpr float kAttackDbPerFrame = 10.0f;  // and opening over the 30 ms before that
constexpr int kHoldFrames = 15;            // held 150 ms after the last
constexpr float kReleaseDbPerFrame = 3.0f;  // and closing over the 100 ms after that
constexpr size_t kMostDelayFrames = 20000;  // frames the delay search reads at most

// The largest of three neighbouring frames: what may reach frame k from
// another microphone within a frame's misalignment.
std::vector<float> widened(const std::vector<float>& p)
{
    std::vector<float> w(p.size());
    for (size_t k = 0; k < p.size(); ++k)
        w[k] = std::max({ p[k], k > 0 ? p[k - 1] : 0.0f, k + 1 < p.size() ? p[k + 1] : 0.0f });
    return w;
}

struct Activity
{
    float noiseFloorDb = -200.0f;
    std::vector<uint8_t> active;
    bool anything = false;
};

// Speech activity as the level analysis finds it: the 10th percentile of the
// audible frames is the noise floor, active frames stand well above it.
Activity activityOf(const std::vector<float>& power)
{
    Activity a;
    std::vector<float> levels(power.size());
    for (size_t k = 0; k < power.size(); ++k)
        levels[k] = powerDb(power[k]);

    a.active.assign(power.size(), 0);

    const auto threshold = activityThreshold(levels);
    if (! threshold)
        return a;

    a.noiseFloorDb = threshold->noiseFloorDb;
    for (size_t k = 0; k < power.size(); ++k)
        a.active[k] = levels[k] > threshold->thresholdDb ? 1 : 0;

    a.anything = std::find(a.active.begin(), a.active.end(), 1) != a.active.end();
    return a;
}

// The gate's gain per frame: open over the own runs (joined across short
// pauses, very short ones dropped), ahead of them and holding after, with
// ramps in dB between open and closed.
std::vector<float> gateFor(const std::vector<uint8_t>& own)
{
    const int frames = (int) own.size();
    std::vector<uint8_t> open((size_t) frames, 0);
    markRuns(open, mergeRuns(runsOf(own), kMergeGapFrames, kMinRunFrames), kLeadFrames, kHoldFrames);

    std::vector<float> gain((size_t) frames);
    for (int k = 0; k < frames; ++k)
        gain[(size_t) k] = open[(size_t) k] ? 0.0f : BleedPlan::kClosedDb;

    for (int k = 1; k < frames; ++k)
        gain[(size_t) k] = std::max(gain[(size_t) k], gain[(size_t) k - 1] - kReleaseDbPerFrame);
    for (int k = frames - 2; k >= 0; --k)
        gain[(size_t) k] = std::max(gain[(size_t) k], gain[(size_t) k + 1] - kAttackDbPerFrame);

    return gain;
}

} // namespace

std::vector<float> gridPower(const std::vector<float>& envelope, int frames, int delayMs)
{
    std::vector<float> power((size_t) frames, 0.0f);
    const auto bins = (long) envelope.size();

    for (int k = 0; k < frames; ++k)
    {
        double sum = 0.0;
        for (long t = (long) k * kGrid - delayMs, end = t + kGrid; t < end; ++t)
            if (t >= 0 && t < bins)
                sum += envelope[(size_t) t];
        power[(size_t) k] = (float) (sum / kGrid);
    }

    return power;
}

int bleedDelayMs(const std::vector<float>& here, const std::vector<float>& there, const std::vector<int>& where)
{
    if (where.empty())
        return 0;

    // Amplitude envelopes over the chosen frames, `there` with the lags' margin.
    const auto bins = (long) std::min(here.size(), there.size());
    const auto amplitude = [](const std::vector<float>& e, long t) {
        return t >= 0 && t < (long) e.size() ? std::sqrt(std::max(0.0f, e[(size_t) t])) : 0.0f;
    };

    std::vector<long> times;
    const size_t step = std::max<size_t>(1, where.size() / kMostDelayFrames);
    for (size_t n = 0; n < where.size(); n += step)
        for (long t = (long) where[n] * kGrid; t < (long) where[n] * kGrid + kGrid && t < bins; ++t)
            times.push_back(t);

    if (times.size() < 2)
        return 0;

    double meanHere = 0.0;
    for (auto t : times)
        meanHere += amplitude(here, t);
    meanHere /= (double) times.size();

    // What does not depend on the lag, once.
    std::vector<double> y(times.size());
    double syy = 0.0;
    for (size_t n = 0; n < times.size(); ++n)
    {
        y[n] = amplitude(here, times[n]) - meanHere;
        syy += y[n] * y[n];
    }

    std::vector<float> thereAmplitude(there.size());
    for (size_t t = 0; t < there.size(); ++t)
        thereAmplitude[t] = amplitude(there, (long) t);

    int best = 0;
    double bestScore = -2.0;

    for (int lag = -BleedPlan::kMaxDelayMs; lag <= BleedPlan::kMaxDelayMs; ++lag)
    {
        double sx = 0.0, sxx = 0.0, sxy = 0.0;
        for (size_t n = 0; n < times.size(); ++n)
        {
            const long t = times[n] - lag;
            const double x = t >= 0 && t < (long) there.size() ? thereAmplitude[(size_t) t] : 0.0f;
            sx += x;
            sxx += x * x;
            sxy += x * y[n];
        }

        const double n = (double) times.size();
        const double varX = sxx - sx * sx / n;
        const double score = varX > 0.0 && syy > 0.0 ? sxy / std::sqrt(varX * syy) : -1.0;

        // Ties go to the smaller delay.
        if (score > bestScore + 1e-9 || (std::abs(score - bestScore) <= 1e-9 && std::abs(lag) < std::abs(best)))
        {
            bestScore = score;
            best = lag;
        }
    }

    return best;
}

BleedPlan planBleed(const std::vector<std::vector<float>>& envelopes, int frames)
{
    BleedPlan plan;
    plan.frames = frames;
    const auto count = envelopes.size();
    plan.microphones.resize(count);

    std::vector<Activity> activity(count);

    for (size_t i = 0; i < count; ++i)
    {
        auto& mic = plan.microphones[i];
        mic.delayMs.assign(count, 0.0f);
        mic.couplingDb.assign(count, -200.0f);
        mic.own.assign((size_t) frames, 0);
        mic.bleed.assign((size_t) frames, 0);
        mic.gateDb.assign((size_t) frames, BleedPlan::kClosedDb);
        mic.power = gridPower(envelopes[i], frames);

        if (envelopes[i].empty())
            continue;

        activity[i] = activityOf(mic.power);
        mic.used = activity[i].anything;
        mic.noiseFloorDb = activity[i].noiseFloorDb;
    }

    // Each microphone's strong speech (the louder half of its active frames)
    // and its power widened by a frame, for the others' couplings.
    std::vector<std::vector<int>> strongFrames(count);
    std::vector<std::vector<float>> nearby(count);

    for (size_t j = 0; j < count; ++j)
    {
        if (! plan.microphones[j].used)
            continue;

        const auto& power = plan.microphones[j].power;
        std::vector<float> levels;
        for (int k = 0; k < frames; ++k)
            if (activity[j].active[(size_t) k])
                levels.push_back(powerDb(power[(size_t) k]));

        const float strong = percentile(levels, 0.5f);
        for (int k = 0; k < frames; ++k)
            if (activity[j].active[(size_t) k] && powerDb(power[(size_t) k]) >= strong)
                strongFrames[j].push_back(k);

        nearby[j] = widened(power);
    }

    // What each microphone would carry of the others' voices alone.
    std::vector<std::vector<double>> expected(count, std::vector<double>((size_t) frames, 0.0));

    for (size_t i = 0; i < count; ++i)
    {
        if (! plan.microphones[i].used)
            continue;

        for (size_t j = 0; j < count; ++j)
        {
            if (j == i || ! plan.microphones[j].used)
                continue;

            const auto& frames_j = strongFrames[j];
            if (frames_j.size() < 50)
                continue;

            const auto& here = plan.microphones[i].power;

            // The coupling: how much lower the other's voice is here, from the
            // frames where the other talks alone (the lowest ratios).
            const auto couplingOver = [&](const std::vector<float>& there) {
                std::vector<float> ratio;
                ratio.reserve(frames_j.size());
                for (auto k : frames_j)
                    ratio.push_back(powerDb(here[(size_t) k]) - powerDb(there[(size_t) k]));
                return percentile(ratio, 0.2f);
            };

            const float roughDb = couplingOver(nearby[j]);

            std::vector<int> alone;
            for (auto k : frames_j)
                if (powerDb(here[(size_t) k]) - powerDb(nearby[j][(size_t) k]) <= roughDb + kAloneMarginDb)
                    alone.push_back(k);

            const int delay = bleedDelayMs(envelopes[i], envelopes[j], alone);
            const auto arriving = widened(gridPower(envelopes[j], frames, delay));
            const float couplingDb = couplingOver(arriving);

            auto& mic = plan.microphones[i];
            mic.delayMs[j] = (float) delay;
            mic.couplingDb[j] = couplingDb;

            const double coupling = std::pow(10.0, couplingDb / 10.0);
            for (int k = 0; k < frames; ++k)
                expected[i][(size_t) k] += coupling * arriving[(size_t) k];
        }
    }

    const double ownMargin = std::pow(10.0, kOwnMarginDb / 10.0);

    for (size_t i = 0; i < count; ++i)
    {
        auto& mic = plan.microphones[i];

        if (! mic.used)
            continue;

        const double audible = std::pow(10.0, (mic.noiseFloorDb + kOwnMarginDb) / 10.0);

        for (int k = 0; k < frames; ++k)
        {
            const auto p = (double) mic.power[(size_t) k];
            const auto e = expected[i][(size_t) k];
            const bool own = activity[i].active[(size_t) k] && p > e * ownMargin;
            mic.own[(size_t) k] = own ? 1 : 0;
            mic.bleed[(size_t) k] = ! own && e > audible ? 1 : 0;
        }

        mic.gateDb = gateFor(mic.own);
    }

    return plan;
}

} // namespace larimo::engine
