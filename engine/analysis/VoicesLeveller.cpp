#include "engine/analysis/VoicesLeveller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace larimo::engine
{
namespace
{

constexpr int kDims = VoiceFrame::kBands + 1;  // spectral shape, then pitch
using Point = std::array<double, kDims>;

// BS.1770's gates: -70 LUFS absolute, then 10 LU below the mean of what passed.
constexpr double kAbsoluteGatePower = 1.1724653e-7;  // 10^((-70 + 0.691) / 10)
constexpr double kRelativeGate = 0.1;

// What is left of a frame's power with the noise taken out is never less
// than this share of it (-20 dB): a frame the noise all but fills still
// counts as the quiet speech it may be.
constexpr double kLeastSpeechShare = 0.01;

// A phrase with this much gated speech is judged by its own loudness alone;
// shorter ones lean on the phrases of their voice around them, and one with
// less than kOwnFromSeconds entirely.
constexpr double kReliableSeconds = 1.0, kOwnFromSeconds = 0.25;
// Phrases with less gated speech than this do not shape the voices.
constexpr double kClusteringSeconds = 0.25;
// How far in time and in level a phrase's neighbours still speak for it.
constexpr double kNeighbourSeconds = 20.0;
constexpr double kNeighbourLevelDb = 4.0;
// The pitch weighs as much as half the bands of the spectral shape together.
constexpr double kPitchWeight = 2.5;
constexpr int kMostVoices = 4;
constexpr double kVoiceSeparation = 6.0;
// Fewer phrases than this long enough to describe a voice are one voice.
constexpr size_t kFewestPhrasesForVoices = 10;

// Cuts runs longer than kLongestPhraseFrames at their quietest ten frames,
// at least kMargin frames from either end; those frames become a short pause
// between the pieces.
Runs splitLongRuns(const Runs& runs, const std::vector<float>& levelDb)
{
    constexpr int kCut = 10, kMargin = 50;
    std::vector<double> prefix(levelDb.size() + 1, 0.0);
    for (size_t i = 0; i < levelDb.size(); ++i)
        prefix[i + 1] = prefix[i] + std::pow(10.0, levelDb[i] / 10.0);

    Runs out, pending(runs.rbegin(), runs.rend());
    while (! pending.empty())
    {
        const auto [start, end] = pending.back();
        pending.pop_back();

        if (end - start <= kLongestPhraseFrames)
        {
            out.emplace_back(start, end);
            continue;
        }

        int best = start + kMargin;
        double quietest = std::numeric_limits<double>::max();
        for (int w = start + kMargin; w + kCut <= end - kMargin; ++w)
        {
            const double power = prefix[(size_t) (w + kCut)] - prefix[(size_t) w];
            if (power < quietest)
            {
                quietest = power;
                best = w;
            }
        }

        pending.emplace_back(best + kCut, end);
        pending.emplace_back(start, best);
    }

    return out;
}

struct Measured
{
    Point point {};
    bool hasPitch = false;
};

// The phrase's gated loudness and, from its gated frames, its mean spectral
// shape (relative to its own mean over the bands) and median pitch in
// semitones. With `noisePower` (per feature frame) each frame's power is
// judged with the noise under it taken out, never below kLeastSpeechShare of
// what it read.
Measured measurePhrase(VoicePhrase& phrase, const std::vector<VoiceFrame>& features,
                       const std::vector<uint8_t>& activeMask, double frameSeconds,
                       const std::vector<float>& noisePower)
{
    const auto powerOf = [&](int j) {
        const double p = features[(size_t) j].power;
        if ((size_t) j >= noisePower.size())
            return p;
        return std::max(p - (double) noisePower[(size_t) j], kLeastSpeechShare * p);
    };

    const int frames = (int) activeMask.size();
    std::vector<int> candidates;

    for (int j = VoiceFeatures::featureOf(phrase.start);
         j <= VoiceFeatures::featureOf(phrase.end - 1) && j < (int) features.size(); ++j)
    {
        bool active = false;
        for (int f = j * VoiceFeatures::kFramesPerFeature; f < (j + 1) * VoiceFeatures::kFramesPerFeature; ++f)
            active = active || (f >= phrase.start && f < phrase.end && f < frames && activeMask[(size_t) f] != 0);

        if (active && powerOf(j) > kAbsoluteGatePower)
            candidates.push_back(j);
    }

    Measured m;
    if (candidates.empty())
        return m;

    double sum = 0.0;
    for (int j : candidates)
        sum += powerOf(j);

    const double gate = kRelativeGate * sum / (double) candidates.size();
    double gatedSum = 0.0;
    int gated = 0;
    std::vector<double> pitches;

    for (int j : candidates)
    {
        const auto& frame = features[(size_t) j];
        const double power = powerOf(j);
        if (power < gate)
            continue;

        gatedSum += power;
        ++gated;
        for (int b = 0; b < VoiceFrame::kBands; ++b)
            m.point[(size_t) b] += frame.shapeDb(b);
        if (frame.pitchHz > 0.0f)
            pitches.push_back(12.0 * std::log2(frame.pitchHz / 100.0));
    }

    phrase.loudness = (float) (-0.691 + 10.0 * std::log10(gatedSum / gated));
    phrase.gatedSeconds = (float) (gated * VoiceFeatures::kFramesPerFeature * frameSeconds);

    double mean = 0.0;
    for (int b = 0; b < VoiceFrame::kBands; ++b)
        mean += m.point[(size_t) b] /= gated;
    mean /= VoiceFrame::kBands;
    for (int b = 0; b < VoiceFrame::kBands; ++b)
        m.point[(size_t) b] -= mean;

    if (pitches.size() >= 3)
    {
        auto middle = pitches.begin() + (std::ptrdiff_t) (pitches.size() / 2);
        std::nth_element(pitches.begin(), middle, pitches.end());
        m.point[kDims - 1] = *middle;
        m.hasPitch = true;
    }

    return m;
}

double distance2(const Point& a, const Point& b)
{
    double d = 0.0;
    for (int i = 0; i < kDims; ++i)
        d += (a[(size_t) i] - b[(size_t) i]) * (a[(size_t) i] - b[(size_t) i]);
    return d;
}

struct Clustering
{
    std::vector<Point> centres;
    std::vector<int> label;
    std::vector<double> clusterWeight;
    double spread = 0.0;  // weighted sum of squared distances to the centres
};

// Weighted k-means from a start chosen like k-means++ (each further centre
// drawn with odds of its weighted squared distance to the centres so far), by
// a generator with a fixed seed so that a file always gives the same voices.
Clustering kMeansFrom(const std::vector<Point>& points, const std::vector<double>& weight, int k, std::mt19937& random)
{
    const size_t n = points.size();
    Clustering c;
    c.centres.push_back(points[(size_t) std::distance(weight.begin(), std::max_element(weight.begin(), weight.end()))]);

    std::vector<double> odds(n);
    while ((int) c.centres.size() < k)
    {
        for (size_t i = 0; i < n; ++i)
        {
            double nearest = std::numeric_limits<double>::max();
            for (const auto& centre : c.centres)
                nearest = std::min(nearest, distance2(points[i], centre));
            odds[i] = weight[i] * nearest;
        }
        // All points on the centres already: nothing to draw from.
        if (std::accumulate(odds.begin(), odds.end(), 0.0) <= 0.0)
        {
            c.centres.push_back(points[0]);
            continue;
        }

        std::discrete_distribution<size_t> pick(odds.begin(), odds.end());
        c.centres.push_back(points[pick(random)]);
    }

    c.label.assign(n, 0);
    for (int iteration = 0; iteration < 30; ++iteration)
    {
        bool changed = iteration == 0;
        for (size_t i = 0; i < n; ++i)
        {
            int best = 0;
            for (int j = 1; j < k; ++j)
                if (distance2(points[i], c.centres[(size_t) j]) < distance2(points[i], c.centres[(size_t) best]))
                    best = j;
            changed = changed || best != c.label[i];
            c.label[i] = best;
        }

        if (! changed)
            break;

        std::vector<Point> sums((size_t) k, Point {});
        c.clusterWeight.assign((size_t) k, 0.0);
        for (size_t i = 0; i < n; ++i)
        {
            const auto j = (size_t) c.label[i];
            c.clusterWeight[j] += weight[i];
            for (int d = 0; d < kDims; ++d)
                sums[j][(size_t) d] += weight[i] * points[i][(size_t) d];
        }

        for (size_t j = 0; j < (size_t) k; ++j)
            if (c.clusterWeight[j] > 0.0)
                for (int d = 0; d < kDims; ++d)
                    c.centres[j][(size_t) d] = sums[j][(size_t) d] / c.clusterWeight[j];
    }

    c.clusterWeight.assign((size_t) k, 0.0);
    for (size_t i = 0; i < n; ++i)
    {
        c.clusterWeight[(size_t) c.label[i]] += weight[i];
        c.spread += weight[i] * distance2(points[i], c.centres[(size_t) c.label[i]]);
    }

    return c;
}

// The best of several starts.
Clustering kMeans(const std::vector<Point>& points, const std::vector<double>& weight, int k)
{
    std::mt19937 random(1);
    auto best = kMeansFrom(points, weight, k, random);
    for (int start = 1; start < (k > 1 ? 8 : 1); ++start)
    {
        auto next = kMeansFrom(points, weight, k, random);
        if (next.spread < best.spread)
            best = std::move(next);
    }
    return best;
}

// How far apart two clusters lie: the distance between their centres over
// the spread of their members along the line through the centres. Splitting
// one cloud of points in two gives about 2.7 in one dimension, and with the
// few phrases of a short recording up to about 5 in these dimensions; two
// voices that differ in pitch or timbre lie further apart.
double separation(const std::vector<Point>& points, const std::vector<double>& weight, const Clustering& c, int a, int b)
{
    Point direction {};
    double length = 0.0;
    for (int d = 0; d < kDims; ++d)
    {
        direction[(size_t) d] = c.centres[(size_t) b][(size_t) d] - c.centres[(size_t) a][(size_t) d];
        length += direction[(size_t) d] * direction[(size_t) d];
    }
    length = std::sqrt(length);

    double spread = 0.0, total = 0.0;
    for (size_t i = 0; i < points.size(); ++i)
    {
        if (c.label[i] != a && c.label[i] != b)
            continue;

        double along = 0.0;
        for (int d = 0; d < kDims; ++d)
            along += (points[i][(size_t) d] - c.centres[(size_t) c.label[i]][(size_t) d]) * direction[(size_t) d];
        spread += weight[i] * along * along / std::max(length * length, 1e-30);
        total += weight[i];
    }

    return length / std::max(std::sqrt(spread / std::max(total, 1e-30)), 1e-9);
}

// Each phrase's voice. Phrases long enough to describe a voice are
// standardised and clustered; one more voice is accepted while every pair of
// voices lies at least kVoiceSeparation apart and every voice holds at least
// 5 % of the speech (and a second of it) in two or more phrases.
int findVoices(std::vector<VoicePhrase>& phrases, std::vector<Measured>& measured)
{
    std::vector<size_t> members;
    for (size_t i = 0; i < phrases.size(); ++i)
        if (phrases[i].gatedSeconds >= kClusteringSeconds)
            members.push_back(i);

    for (auto& p : phrases)
        p.voice = 0;

    if (members.size() < kFewestPhrasesForVoices)
        return 1;

    // A phrase without a pitch (whispered, or too short) takes the mean pitch.
    double pitchSum = 0.0, pitchWeight = 0.0;
    for (auto i : members)
        if (measured[i].hasPitch)
        {
            pitchSum += phrases[i].gatedSeconds * measured[i].point[kDims - 1];
            pitchWeight += phrases[i].gatedSeconds;
        }
    for (auto& m : measured)
        if (! m.hasPitch)
            m.point[kDims - 1] = pitchWeight > 0.0 ? pitchSum / pitchWeight : 0.0;

    // Standardise every dimension over the members.
    double total = 0.0;
    for (auto i : members)
        total += phrases[i].gatedSeconds;

    Point mean {}, scale {};
    for (auto i : members)
        for (int d = 0; d < kDims; ++d)
            mean[(size_t) d] += phrases[i].gatedSeconds * measured[i].point[(size_t) d] / total;
    for (auto i : members)
        for (int d = 0; d < kDims; ++d)
            scale[(size_t) d] += phrases[i].gatedSeconds
                                 * std::pow(measured[i].point[(size_t) d] - mean[(size_t) d], 2.0) / total;
    for (int d = 0; d < kDims; ++d)
    {
        const double sd = std::sqrt(scale[(size_t) d]);
        scale[(size_t) d] = sd > 1e-6 ? (d == kDims - 1 ? kPitchWeight : 1.0) / sd : 0.0;
    }

    std::vector<Point> points(phrases.size());
    for (size_t i = 0; i < phrases.size(); ++i)
        for (int d = 0; d < kDims; ++d)
            points[i][(size_t) d] = (measured[i].point[(size_t) d] - mean[(size_t) d]) * scale[(size_t) d];

    std::vector<Point> memberPoints;
    std::vector<double> weight;
    for (auto i : members)
    {
        memberPoints.push_back(points[i]);
        weight.push_back(phrases[i].gatedSeconds);
    }

    auto best = kMeans(memberPoints, weight, 1);
    for (int k = 2; k <= std::min(kMostVoices, (int) members.size() / 2); ++k)
    {
        auto next = kMeans(memberPoints, weight, k);
        bool enough = true;

        for (int j = 0; j < k; ++j)
        {
            const auto count = std::count(next.label.begin(), next.label.end(), j);
            enough = enough && count >= 2 && next.clusterWeight[(size_t) j] >= std::max(0.05 * total, 1.0);
            for (int other = j + 1; other < k; ++other)
                enough = enough && separation(memberPoints, weight, next, j, other) >= kVoiceSeparation;
        }

        if (! enough)
            break;
        best = std::move(next);
    }

    // Every measured phrase, short ones too, joins the nearest voice.
    for (size_t i = 0; i < phrases.size(); ++i)
    {
        if (std::isnan(phrases[i].loudness))
            continue;

        int nearest = 0;
        for (int j = 1; j < (int) best.centres.size(); ++j)
            if (distance2(points[i], best.centres[(size_t) j]) < distance2(points[i], best.centres[(size_t) nearest]))
                nearest = j;
        phrases[i].voice = nearest;
    }

    return (int) best.centres.size();
}

double centreSeconds(const VoicePhrase& p, double frameSeconds)
{
    return 0.5 * (p.start + p.end) * frameSeconds;
}

} // namespace

VoicesPlan planVoices(const std::vector<VoiceFrame>& features, const Runs& speechRuns,
                      const std::vector<uint8_t>& activeMask, const std::vector<float>& frameLevelDb,
                      double frameSeconds, const std::vector<float>& noisePower)
{
    VoicesPlan plan;
    std::vector<Measured> measured;

    for (const auto& [start, end] : splitLongRuns(speechRuns, frameLevelDb))
    {
        VoicePhrase phrase;
        phrase.start = start;
        phrase.end = end;
        measured.push_back(measurePhrase(phrase, features, activeMask, frameSeconds, noisePower));
        plan.phrases.push_back(phrase);
    }

    auto& phrases = plan.phrases;
    if (phrases.empty())
        return plan;

    plan.voiceCount = findVoices(phrases, measured);

    // The level each phrase is judged at: its own when it is long enough;
    // else leaning, by how short it is, on the phrases of its voice near it
    // in time and in level (a short phrase's own reading is rough, but good
    // enough to tell a quiet stretch of a voice from a loud one).
    std::vector<double> judged(phrases.size(), std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < phrases.size(); ++i)
    {
        const auto& p = phrases[i];
        if (std::isnan(p.loudness))
            continue;

        const double own = std::clamp((p.gatedSeconds - kOwnFromSeconds) / (kReliableSeconds - kOwnFromSeconds), 0.0, 1.0);
        double sum = 0.0, weights = 0.0;

        if (own < 1.0)
        {
            for (size_t j = 0; j < phrases.size(); ++j)
            {
                const auto& q = phrases[j];
                if (j == i || q.voice != p.voice || std::isnan(q.loudness))
                    continue;

                const double dt = std::abs(centreSeconds(p, frameSeconds) - centreSeconds(q, frameSeconds));
                if (dt > 10.0 * kNeighbourSeconds)
                    continue;  // weighs less than 5e-5: not worth the exponentials over hours of phrases

                const double dl = (q.loudness - p.loudness) / kNeighbourLevelDb;
                const double w = std::min(1.0, q.gatedSeconds / kReliableSeconds) * std::exp(-dt / kNeighbourSeconds)
                                 * std::exp(-0.5 * dl * dl);
                sum += w * q.loudness;
                weights += w;
            }
        }

        judged[i] = weights >= 1e-3 ? own * p.loudness + (1.0 - own) * sum / weights : p.loudness;
    }

    // A phrase that nothing of passed the gates takes the level of the
    // nearest phrase that was measured.
    for (size_t i = 0; i < phrases.size(); ++i)
    {
        if (! std::isnan(judged[i]))
            continue;

        double nearest = std::numeric_limits<double>::max();
        for (size_t j = 0; j < phrases.size(); ++j)
        {
            const double dt = std::abs(centreSeconds(phrases[i], frameSeconds) - centreSeconds(phrases[j], frameSeconds));
            if (! std::isnan(phrases[j].loudness) && dt < nearest)
            {
                nearest = dt;
                judged[i] = phrases[j].loudness;
            }
        }
    }

    // The programme level: the mean level of the speech, weighted by time.
    double sum = 0.0, weights = 0.0;
    for (size_t i = 0; i < phrases.size(); ++i)
        if (! std::isnan(judged[i]))
        {
            sum += phrases[i].gatedSeconds * judged[i];
            weights += phrases[i].gatedSeconds;
        }

    if (weights <= 0.0)
        return plan;  // nothing measurable: every gain stays 0

    const double programme = sum / weights;
    for (size_t i = 0; i < phrases.size(); ++i)
        phrases[i].gainDb = (float) std::clamp(programme - judged[i], (double) -kLargestVoiceGainDb,
                                               (double) kLargestVoiceGainDb);

    return plan;
}

std::vector<float> voicesCurve(const VoicesPlan& plan, int frames, const std::vector<float>& pauseCeilingDb)
{
    std::vector<float> curve((size_t) frames, 0.0f);
    const auto& phrases = plan.phrases;
    if (phrases.empty() || frames <= 0)
        return curve;

    constexpr int R = kVoiceRampFrames;
    const bool capped = ! pauseCeilingDb.empty();

    // A pause [from, to) between phrases with gains `left` and `right` (NaN
    // where the pause is the start or end of the file).
    const auto fillPause = [&](int from, int to, float left, float right) {
        const int length = to - from;
        if (length <= 0)
            return;

        const bool hasLeft = ! std::isnan(left), hasRight = ! std::isnan(right);
        if (hasLeft && hasRight && length <= 2 * R)
        {
            for (int i = 0; i < length; ++i)
                curve[(size_t) (from + i)] = left + (right - left) * (float) (i + 1) / (float) (length + 1);
            return;
        }

        const float pause = std::min(hasLeft ? left : right, hasRight ? right : left);
        const auto level = [&](int i) { return capped ? std::min(pause, pauseCeilingDb[(size_t) i]) : pause; };

        for (int i = from; i < to; ++i)
            curve[(size_t) i] = level(i);

        if (hasLeft && length > R)
            for (int i = 0; i < R; ++i)
                curve[(size_t) (from + i)] = left + (level(from + R) - left) * (float) (i + 1) / (float) (R + 1);

        if (hasRight && length > R)
            for (int i = 0; i < R; ++i)
                curve[(size_t) (to - R + i)] =
                    level(to - R - 1) + (right - level(to - R - 1)) * (float) (i + 1) / (float) (R + 1);
    };

    const float none = std::numeric_limits<float>::quiet_NaN();
    fillPause(0, std::min(phrases.front().start, frames), none, phrases.front().gainDb);

    for (size_t i = 0; i < phrases.size(); ++i)
    {
        const auto& p = phrases[i];
        std::fill(curve.begin() + std::clamp(p.start, 0, frames), curve.begin() + std::clamp(p.end, 0, frames), p.gainDb);

        const int next = i + 1 < phrases.size() ? phrases[i + 1].start : frames;
        fillPause(std::min(p.end, frames), std::min(next, frames), p.gainDb,
                  i + 1 < phrases.size() ? phrases[i + 1].gainDb : none);
    }

    return curve;
}

std::vector<float> noiseUnderSpeech(const std::vector<VoiceFrame>& features, const std::vector<uint8_t>& paddedSpeechMask,
                                    const std::vector<float>& frameLevelDb)
{
    const int count = (int) features.size();
    const int frames = (int) std::min(paddedSpeechMask.size(), frameLevelDb.size());
    std::vector<int> pause;
    std::vector<double> levels;

    for (int j = 0; j < count; ++j)
    {
        bool quiet = true;
        for (int f = j * VoiceFeatures::kFramesPerFeature; f < (j + 1) * VoiceFeatures::kFramesPerFeature; ++f)
            quiet = quiet && f < frames && paddedSpeechMask[(size_t) f] == 0 && frameLevelDb[(size_t) f] > -100.0f;
        if (quiet)
        {
            pause.push_back(j);
            levels.push_back(features[(size_t) j].power);
        }
    }

    if (pause.size() < 20)
        return {};

    auto sorted = levels;
    const auto top = sorted.begin() + (std::ptrdiff_t) (0.85 * (double) (sorted.size() - 1));
    std::nth_element(sorted.begin(), top, sorted.end());
    const double loudest = *top;

    // Prefix sums over the feature frames of the pause frames' powers and counts.
    std::vector<double> sum((size_t) count + 1, 0.0), number((size_t) count + 1, 0.0);
    std::vector<uint8_t> counted((size_t) count, 0);
    std::vector<double> power((size_t) count, 0.0);
    for (size_t i = 0; i < pause.size(); ++i)
        if (levels[i] <= loudest)
            counted[(size_t) pause[i]] = 1, power[(size_t) pause[i]] = levels[i];

    double total = 0.0, totalCount = 0.0;
    for (int j = 0; j < count; ++j)
    {
        sum[(size_t) j + 1] = sum[(size_t) j] + power[(size_t) j];
        number[(size_t) j + 1] = number[(size_t) j] + counted[(size_t) j];
    }
    total = sum[(size_t) count];
    totalCount = number[(size_t) count];

    // 30 s around each frame: 15 s (of 10 ms analysis frames) to either side.
    constexpr int kHalfSpan = 1500 / VoiceFeatures::kFramesPerFeature;
    std::vector<float> noise((size_t) count);
    for (int j = 0; j < count; ++j)
    {
        const auto from = (size_t) std::max(0, j - kHalfSpan), to = (size_t) std::min(count, j + kHalfSpan + 1);
        const double n = number[to] - number[from];
        noise[(size_t) j] = (float) (n >= 50.0 ? (sum[to] - sum[from]) / n : total / totalCount);
    }
    return noise;
}

} // namespace larimo::engine
