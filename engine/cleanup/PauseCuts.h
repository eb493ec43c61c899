#pragma once

// Long pauses shortened: where to cut (planned from the speech found on the
// 10 ms frame grid) and the splice that leaves the cut time out of a stream
// of samples, with an equal-power crossfade of the room tone on both sides
// of each cut. Private to the engine.

#include "engine/analysis/FrameTools.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <vector>

namespace larimo::engine
{

// Samples [start, start + length) of the source's time line are left out.
struct PauseCut
{
    juce::int64 start = 0;
    juce::int64 length = 0;
};

using PauseCuts = std::vector<PauseCut>;

// How long a crossfade at a cut lasts, and how near speech a cut may come.
inline constexpr double kPauseFadeSeconds = 0.03;
inline constexpr double kPauseGuardSeconds = 0.15;
int pauseFadeSamples(double sampleRate) noexcept;

// Every pause between two runs of speech longer than `maxPauseSeconds`
// shortened to that length: the part left out lies at the pause's quietest
// point where it can (by the frames' levels, over the cut's own length), at
// least min(kPauseGuardSeconds, maxPause / 2) from the speech on either side.
// A pause that would lose less than a crossfade is left as it is. Sorted by
// start, none overlapping.
PauseCuts planPauseCuts(const Runs& speechRuns, const std::vector<float>& frameLevelDb, int hop, double sampleRate,
                        double maxPauseSeconds);

// Where a sample of the source lands in the shortened result (a sample
// inside a cut: where the cut is).
juce::int64 resultPosition(const PauseCuts& cuts, juce::int64 sourcePosition) noexcept;

// The samples the cuts take out of [0, end).
juce::int64 samplesCut(const PauseCuts& cuts, juce::int64 end) noexcept;

// Takes the source's time line in order, block by block, and hands on what
// is left of it: the fade's samples before a cut are held back, mixed
// (equal power) with the fade's samples before the cut's end, and the rest
// of the cut dropped. Without cuts every block goes through unchanged.
class PauseSplicer
{
public:
    // `emit` gets the spliced samples in order; false from it ends the work.
    using Emit = std::function<bool(const float* const* channels, int numSamples)>;

    PauseSplicer(PauseCuts cuts, int numChannels, double sampleRate);

    // The next `numSamples` samples of the source's time line, from sample 0
    // on, with nothing left out; false when `emit` said so. `onCut`, when
    // given, hears of each cut's length where it falls among what `emit`
    // gets (after the crossfade, which stands for the source up to the cut).
    using Cut = std::function<void(juce::int64 length)>;
    bool process(const float* const* channels, int numSamples, const Emit& emit, const Cut& onCut = {});

private:
    PauseCuts cuts;
    size_t next = 0;         // the first cut not yet passed
    juce::int64 position = 0;
    int channels, fade;
    juce::AudioBuffer<float> held, out;
    std::vector<const float*> pointers;  // into `out`, for `emit`
};

} // namespace larimo::engine
