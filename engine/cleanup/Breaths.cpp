#include "engine/cleanup/Breaths.h"

#include <algorithm>
#include <cmath>

namespace larimo::engine
{
namespace
{

// The frames' time scale: 10 ms.
constexpr double kFrameSeconds = 0.01;

constexpr double kShortestBreathSeconds = 0.10, kLongestBreathSeconds = 0.80;
// How far a breath stays from a voiced frame beside it, and how long a
// stretch without voicing counts as a pause.
constexpr double kWordGuardSeconds = 0.06, kPauseSeconds = 0.15;
// Above the noise floor by this much to be heard at all; under the voice
// around it (within kVoiceAroundSeconds) by at least kUnderVoiceDb.
constexpr float kAboveNoiseDb = 6.0f, kUnderVoiceDb = 6.0f;
constexpr double kVoiceAroundSeconds = 3.0;
// Unvoiced sound within this much of the voice is part of a word.
constexpr float kWordUnderVoiceDb = 12.0f;
// A stretch with more than this share of its power above about 3 kHz is a
// sibilant ("s", "sh"), not a breath.
constexpr double kSibilantShare = 0.5;
constexpr double kSibilantFromHz = 3000.0;
constexpr double kRampSeconds = 0.03;

int framesOf(double seconds)
{
    return std::max(1, (int) std::lround(seconds / kFrameSeconds));
}

} // namespace

BreathPlan planBreaths(const std::vector<VoiceFrame>& features, const std::vector<float>& frameLevelDb,
                       float noiseFloorDb, double sampleRate, float reductionDb)
{
    BreathPlan plan;
    const int frames = (int) frameLevelDb.size();
    plan.curveDb.assign((size_t) frames, 0.0f);

    if (frames == 0 || features.empty() || reductionDb >= 0.0f)
        return plan;

    const auto featureAt = [&](int frame) -> const VoiceFrame& {
        return features[(size_t) std::min<int>(VoiceFeatures::featureOf(frame), (int) features.size() - 1)];
    };

    std::vector<uint8_t> voiced((size_t) frames), breathy((size_t) frames);
    for (int f = 0; f < frames; ++f)
    {
        voiced[(size_t) f] = featureAt(f).pitchHz > 0.0f ? 1 : 0;
        breathy[(size_t) f] = ! voiced[(size_t) f] && frameLevelDb[(size_t) f] > noiseFloorDb + kAboveNoiseDb ? 1 : 0;
    }

    // The voiced frames' levels, for the voice around each stretch.
    std::vector<int> voicedFrames;
    for (int f = 0; f < frames; ++f)
        if (voiced[(size_t) f])
            voicedFrames.push_back(f);

    const int guard = framesOf(kWordGuardSeconds), pause = framesOf(kPauseSeconds);
    const int shortest = framesOf(kShortestBreathSeconds), longest = framesOf(kLongestBreathSeconds);
    const int around = framesOf(kVoiceAroundSeconds), ramp = framesOf(kRampSeconds);

    // The nearest voiced frame before `f` (or -1 000 000) and from `f` on (or +1 000 000).
    const auto voicedBefore = [&](int f) {
        const auto it = std::lower_bound(voicedFrames.begin(), voicedFrames.end(), f);
        return it == voicedFrames.begin() ? -1000000 : *(it - 1);
    };
    const auto voicedFrom = [&](int f) {
        const auto it = std::lower_bound(voicedFrames.begin(), voicedFrames.end(), f);
        return it == voicedFrames.end() ? 1000000 : *it;
    };

    // A breath's level wavers: dips of a frame or two do not split it.
    for (const auto& [first, end] : mergeRuns(runsOf(breathy), 2, 1))
    {
        const int before = voicedBefore(first), after = voicedFrom(end);

        // Between phrases: a pause on one side at least.
        if (first - before <= pause && after - end + 1 <= pause)
            continue;

        // Clear of the words on either side: of their voicing by the guard,
        // and of an unvoiced end or start ("st", "sh"), which is louder than
        // a breath, by the guard beyond it.
        int from = std::max(first, before + 1 + guard), to = std::min(end, after - guard);
        std::vector<float> voice;
        for (auto it = std::lower_bound(voicedFrames.begin(), voicedFrames.end(), from - around);
             it != voicedFrames.end() && *it < to + around; ++it)
            voice.push_back(frameLevelDb[(size_t) *it]);
        if (voice.empty())
            continue;

        const float voiceDb = percentile(voice, 0.5f), wordDb = voiceDb - kWordUnderVoiceDb;
        const auto loud = [&](int f) { return frameLevelDb[(size_t) f] > wordDb; };
        if (from < to && loud(from))
        {
            while (from < to && loud(from))
                ++from;
            from += guard;
        }
        if (from < to && loud(to - 1))
        {
            while (from < to && loud(to - 1))
                --to;
            to -= guard;
        }

        if (to - from < shortest || to - from > longest)
            continue;

        std::vector<float> levels(frameLevelDb.begin() + from, frameLevelDb.begin() + to);
        if (percentile(levels, 0.5f) > voiceDb - kUnderVoiceDb)
            continue;

        // Where its power lies: a sibilant's is high.
        double high = 0.0, total = 0.0;
        for (int f = from; f < to; f += VoiceFeatures::kFramesPerFeature)
        {
            const auto& feature = featureAt(f);
            for (int band = 0; band < VoiceFrame::kBands; ++band)
            {
                const double share = std::pow(10.0, 0.1 * feature.shapeDb(band));
                total += share;
                if (VoiceFeatures::bandLowHz(band, sampleRate) >= kSibilantFromHz)
                    high += share;
            }
        }
        if (total <= 0.0 || high / total > kSibilantShare)
            continue;

        ++plan.count;
        const int steps = std::min(ramp, (to - from) / 2);
        for (int f = from; f < to; ++f)
        {
            const int in = std::min(f - from + 1, to - f);
            plan.curveDb[(size_t) f] = reductionDb * (in > steps ? 1.0f : (float) in / (float) (steps + 1));
        }
    }

    return plan;
}

} // namespace larimo::engine
