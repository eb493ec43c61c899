#include "engine/analysis/HumDetector.h"

#include "dsp/RealFFT.h"

#include <algorithm>
#include <numeric>

namespace larimo
{
namespace
{

constexpr double kLowest = 45.0, kHighest = 65.0;  // where mains fundamentals lie
constexpr double kTrackTopHz = 420.0;              // harmonics that measure the drift
constexpr float kStandsOutDb = 6.0f;               // a harmonic counted as there
constexpr float kClearlyDb = 10.0f;                // a harmonic that proves hum (two of them)
constexpr float kAloneDb = 20.0f;                  // or one this clear

// The hum's power near `hz` in `power` (the three bins around it, the Hann
// window's main lobe) over the spectrum around it (the median bin 3-10 Hz
// away on both sides, times three), in dB; and the power above that floor.
struct Line
{
    float prominenceDb = 0.0f;
    double excess = 0.0;
};

template <typename Power>
Line lineAt(const Power& power, int size, double hz, double binHz)
{
    const int centre = (int) std::lround(hz / binHz);
    if (centre < 2 || centre + 2 >= size)
        return {};

    double peak = 0.0;
    for (int k = centre - 1; k <= centre + 1; ++k)
        peak += power[(size_t) k];

    std::vector<double> around;
    const int nearBins = (int) std::ceil(3.0 / binHz), farBins = (int) std::ceil(10.0 / binHz);
    for (int d = nearBins; d <= farBins; ++d)
    {
        if (centre - d >= 0)
            around.push_back(power[(size_t) (centre - d)]);
        if (centre + d < size)
            around.push_back(power[(size_t) (centre + d)]);
    }
    if (around.empty())
        return {};

    std::nth_element(around.begin(), around.begin() + (long) around.size() / 2, around.end());
    const double floor = 3.0 * std::max(around[around.size() / 2], 1e-30);
    return { (float) (10.0 * std::log10(std::max(peak, 1e-30) / floor)), std::max(0.0, peak - floor) };
}

// The peak's frequency near `hz` by a parabola through the log power of the
// largest bin within two of it and its neighbours.
template <typename Power>
double peakNear(const Power& power, int size, double hz, double binHz)
{
    const int centre = (int) std::lround(hz / binHz);
    int best = centre;
    for (int k = centre - 2; k <= centre + 2; ++k)
        if (k > 0 && k + 1 < size && power[(size_t) k] > power[(size_t) best])
            best = k;
    if (best <= 0 || best + 1 >= size)
        return hz;

    const double a = std::log(std::max((double) power[(size_t) best - 1], 1e-30));
    const double b = std::log(std::max((double) power[(size_t) best], 1e-30));
    const double c = std::log(std::max((double) power[(size_t) best + 1], 1e-30));
    const double denominator = a - 2.0 * b + c;
    const double offset = denominator < 0.0 ? 0.5 * (a - c) / denominator : 0.0;
    return ((double) best + std::clamp(offset, -0.5, 0.5)) * binHz;
}

} // namespace

double HumPlan::at(long long position, double sampleRate) const
{
    if (track.empty())
        return fundamentalHz;

    const double x = ((double) position / sampleRate - firstSeconds) / hopSeconds;
    if (x <= 0.0)
        return track.front();
    const auto i = (size_t) x;
    if (i + 1 >= track.size())
        return track.back();
    const double t = x - (double) i;
    return track[i] + t * (track[i + 1] - track[i]);
}

HumDetector::HumDetector(double sampleRate) : rate(sampleRate)
{
    n = 1024;
    while (rate / n > 0.75)
        n *= 2;
    hop = n / 2;

    window.resize((size_t) n);
    for (int i = 0; i < n; ++i)
        window[(size_t) i] = (float) (0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * i / n));

    frame.assign((size_t) n, 0.0f);
    time.assign((size_t) n, 0.0f);
    spectrum.assign((size_t) n + 2, 0.0f);
    fft = RealFFT::create(n, time.data(), spectrum.data());

    const double binHz = rate / n;
    topBin = std::min(n / 2, (int) (5000.0 / binHz));
    power.assign((size_t) topBin + 1, 0.0);
    for (auto w : window)
        windowPower += (double) w * w;
    trackFrom = (int) (30.0 / binHz);  // under the lowest fundamental, by more than the floor's reach
    trackTo = std::min(topBin, (int) std::ceil(kTrackTopHz / binHz) + 3);
}

HumDetector::~HumDetector() = default;

void HumDetector::add(const float* samples, int numSamples)
{
    if (fft == nullptr)
        return;

    while (numSamples > 0)
    {
        const int take = std::min(numSamples, n - filled);
        std::copy(samples, samples + take, frame.begin() + filled);
        filled += take;
        samples += take;
        numSamples -= take;

        if (filled == n)
        {
            analyseFrame();
            std::copy(frame.begin() + hop, frame.end(), frame.begin());
            filled = n - hop;
        }
    }
}

void HumDetector::analyseFrame()
{
    for (int i = 0; i < n; ++i)
        time[(size_t) i] = frame[(size_t) i] * window[(size_t) i];
    fft->forward(time.data(), spectrum.data());

    auto& kept = tracked.emplace_back((size_t) (trackTo - trackFrom + 1));
    double energy = 0.0;
    for (int k = 0; k <= topBin; ++k)
    {
        const double re = spectrum[(size_t) (2 * k)], im = spectrum[(size_t) (2 * k + 1)];
        const double p = re * re + im * im;
        power[(size_t) k] = p;
        energy += p;
        if (k >= trackFrom && k <= trackTo)
            kept[(size_t) (k - trackFrom)] = (float) p;
    }

    // Summed by the frame's level, in 6 dB steps, so that the quiet frames
    // (the pauses, where hum is bare) can be looked at on their own. Frames
    // of digital silence have no hum to show.
    const double meanSquare = 2.0 * energy / ((double) n * windowPower);
    if (meanSquare < 1e-10)
        return;
    const auto level = (size_t) std::clamp((int) std::floor(10.0 * std::log10(meanSquare) / 6.0) + 17, 0, kLevels - 1);
    auto& into = byLevel[level];
    if (into.empty())
        into.assign((size_t) topBin + 1, 0.0);
    for (int k = 0; k <= topBin; ++k)
        into[(size_t) k] += power[(size_t) k];
    ++framesAt[level];
}

HumPlan HumDetector::finish()
{
    HumPlan plan;
    const auto frames = tracked.size();
    if (frames < 3)
        return plan;  // under about three seconds: too little to tell a line from a voice

    const double binHz = rate / n;
    const int size = topBin + 1;

    // Two long-term spectra: of every frame, and of the quietest quarter of
    // them (at least three), where pauses, which hum fills, weigh more than
    // speech, whose harmonics fill the low bands. A line counts by the
    // clearer of the two.
    std::vector<double> all((size_t) topBin + 1, 0.0), quiet = all;
    int counted = 0, heard = 0;
    for (auto c : framesAt)
        heard += c;
    for (int level = 0; level < kLevels; ++level)
        if (framesAt[(size_t) level] > 0)
        {
            const bool isQuiet = counted < std::max(3, heard / 4);
            for (size_t k = 0; k < all.size(); ++k)
            {
                all[k] += byLevel[(size_t) level][k];
                if (isQuiet)
                    quiet[k] += byLevel[(size_t) level][k];
            }
            counted += isQuiet ? framesAt[(size_t) level] : 0;
        }
    if (counted == 0)
        return plan;

    // The line at `hz` in the spectrum it is clearer in, with the hum's
    // power per frame there, and where in that spectrum it peaks.
    struct Found
    {
        Line line;
        const std::vector<double>* in;
    };
    const auto lineOf = [&](double hz) {
        const auto a = lineAt(all, size, hz, binHz), q = lineAt(quiet, size, hz, binHz);
        return a.prominenceDb >= q.prominenceDb ? Found { { a.prominenceDb, a.excess / heard }, &all }
                                                : Found { { q.prominenceDb, q.excess / counted }, &quiet };
    };

    const double top = std::min(0.45 * rate, topBin * binHz - 12.0);

    // The fundamental whose harmonics stand out most, in steps of a tenth of a bin.
    double best = 0.0, bestScore = 0.0;
    for (double f0 = kLowest; f0 <= kHighest; f0 += binHz / 10.0)
    {
        double score = 0.0;
        for (int k = 1; k * f0 < std::min(top, 1000.0); ++k)
            score += std::max(0.0f, lineOf(k * f0).line.prominenceDb - 3.0f);
        if (score > bestScore)
            bestScore = score, best = f0;
    }
    if (best == 0.0)
        return plan;

    // Which harmonics are there, and the fundamental from where they peak
    // (the higher ones weigh more: they measure it finer).
    int clear = 0;
    float clearest = 0.0f;
    double excess = 0.0, weighted = 0.0, weights = 0.0;
    std::vector<int> measuring;
    // Up to where they stop standing out: four in a row that do not end the
    // series (a buzz may leave every other one out).
    for (int k = 1, misses = 0; k * best < top && k <= 200 && misses < 4; ++k)
    {
        const auto [line, in] = lineOf(k * best);
        if (line.prominenceDb < kStandsOutDb)
        {
            misses += plan.harmonics > 0 || k > 2 ? 1 : 0;
            continue;
        }
        misses = 0;

        ++plan.harmonics;
        plan.highestHarmonic = k;
        excess += line.excess;
        clearest = std::max(clearest, line.prominenceDb);
        if (line.prominenceDb >= kClearlyDb)
        {
            ++clear;
            const double w = (double) k * k * line.prominenceDb;
            weighted += w * peakNear(*in, size, k * best, binHz) / k;
            weights += w;
            if (k * best <= kTrackTopHz)
                measuring.push_back(k);
        }
    }

    if (! (clear >= 2 || clearest >= kAloneDb) || weights <= 0.0)
        return {};

    plan.found = true;
    plan.fundamentalHz = weighted / weights;

    // The power above the floor, from the one-sided spectrum per frame:
    // mean square = 2 * power / (n * sum(w^2)).
    plan.levelDb = (float) (10.0 * std::log10(std::max(2.0 * excess / ((double) n * windowPower), 1e-30)));

    // The drift: each frame's fundamental from the harmonics under 420 Hz
    // that stand out in it, held where none does, then the median of five.
    plan.firstSeconds = 0.5 * n / rate;
    plan.hopSeconds = hop / rate;
    std::vector<double> raw(frames, NAN);
    const auto local = [&](const std::vector<float>& kept) {
        // The frame's bins, indexed from bin 0 (those outside the kept range read 0).
        struct View
        {
            const std::vector<float>& bins;
            int from;
            float operator[](size_t k) const
            {
                const auto i = (long) k - from;
                return i >= 0 && i < (long) bins.size() ? bins[(size_t) i] : 0.0f;
            }
        };
        return View { kept, trackFrom };
    };

    // Each frame looks for the lines where the last frame found them, so
    // that the higher harmonics stay in view as the fundamental drifts.
    double near = plan.fundamentalHz;
    for (size_t f = 0; f < frames; ++f)
    {
        const auto view = local(tracked[f]);
        double sumW = 0.0, sumF = 0.0;
        for (int k : measuring)
        {
            const auto line = lineAt(view, trackTo + 1, k * near, binHz);
            if (line.prominenceDb < kStandsOutDb)
                continue;
            const double w = (double) k * line.prominenceDb;
            sumF += w * peakNear(view, trackTo + 1, k * near, binHz) / k;
            sumW += w;
        }
        if (sumW > 0.0)
            near = raw[f] = std::clamp(sumF / sumW, plan.fundamentalHz - 0.5, plan.fundamentalHz + 0.5);
    }

    // Each frame's reading is noisy (a few hundredths of a hertz under
    // speech, which the notches' width does not forgive at the higher
    // harmonics): the drift is the readings' average over about ten
    // seconds, and only where it stands clear of their noise; else the
    // whole file's fundamental holds.
    std::vector<double> steps;
    for (size_t f = 1; f < frames; ++f)
        if (! std::isnan(raw[f]) && ! std::isnan(raw[f - 1]))
            steps.push_back(std::abs(raw[f] - raw[f - 1]));
    if (steps.size() < 3)
        return plan;
    std::nth_element(steps.begin(), steps.begin() + (long) steps.size() / 2, steps.end());
    const double noise = 1.4826 * steps[steps.size() / 2] / std::sqrt(2.0);

    constexpr long kReach = 7;  // frames each side
    std::vector<double> smooth(frames, plan.fundamentalHz);
    bool drifts = false;
    for (size_t f = 0; f < frames; ++f)
    {
        // A straight line through the readings around the frame, read at
        // the frame: unbiased for a steady drift, also at the file's ends.
        double n0 = 0.0, s1 = 0.0, s2 = 0.0, sy = 0.0, sxy = 0.0;
        for (long d = -kReach; d <= kReach; ++d)
        {
            const auto i = (long) f + d;
            if (i < 0 || i >= (long) frames || std::isnan(raw[(size_t) i]))
                continue;
            const double y = raw[(size_t) i];
            n0 += 1.0, s1 += (double) d, s2 += (double) d * d, sy += y, sxy += (double) d * y;
        }
        if (n0 < 3.0)
            continue;
        // The line's value at the frame, and its standard error in units of
        // one reading's noise (one-sided near the ends, so larger there).
        const double det = n0 * s2 - s1 * s1;
        smooth[f] = det > 0.0 ? (sy * s2 - s1 * sxy) / det : sy / n0;
        const double error = det > 0.0 ? std::sqrt(s2 / det) : 1.0 / std::sqrt(n0);
        drifts = drifts || std::abs(smooth[f] - plan.fundamentalHz) > 4.0 * noise * error;
    }

    if (drifts)
        plan.track = std::move(smooth);

    tracked.clear();
    return plan;
}

} // namespace larimo
