#pragma once

// One recording made with one microphone per person, given as one file per
// microphone, into one mix: each track through the front of the chain
// (high-pass, levelling, its own noise learning and reduction), each
// microphone gated where it carries only another's voice (bleed) or nothing,
// the tracks brought to one speech level and summed, and the rest of the
// chain run once on the mix.

#include "engine/Enhancer.h"

#include <vector>

namespace larimo
{

struct MultitrackSettings
{
    // A stereo mix with the speakers a little apart (track order, left to
    // right); otherwise mono.
    bool pan = false;
    // When set, each processed track (gated, at its level in the mix, at
    // the mix's rate and length) is written there as <name>_LARIMO.wav.
    juce::File stemsFolder;
};

// What became of one track.
struct TrackResult
{
    bool used = false;            // false: left silent (see `message`)
    juce::String message;
    double sampleRate = 0.0;
    int numChannels = 0;
    juce::int64 lengthInSamples = 0;
    float speechLevelDb = NAN;    // its own speaker's level in the source
    float noiseFloorDb = NAN;
    float nrDepthDb = 0.0f;       // its noise reduction's depth outside speech
    int voiceCount = 0;           // the voices its leveller told apart (voices leveller)
    int clicksRepaired = 0;       // with click repair
    float ownPercent = 0.0f;      // share of the file where its own speaker talks
    float bleedPercent = 0.0f;    // and where it carries only others' voices
    float bleedLevelDb = NAN;     // the loudest other voice here against its own mic (dB)
    float bleedDelayMs = NAN;     // and how much later it arrives here
    float bleedReductionDb = NAN; // how much lower bleed stands against its own speech where the
                                  // microphone is idle (gate closed), after than before
    float gainDb = 0.0f;          // the gain that brings it to the mix's speech level
    float pan = 0.0f;             // -1 left .. 1 right (0 in a mono mix)
    juce::String stemPath;
};

struct MultitrackResult
{
    EnhanceResult mix;            // the mix's run; ok only when everything is written
    int failedTrack = -1;         // the track a failure came from (-1: the mix's)
    std::vector<TrackResult> tracks;
};

class Multitrack
{
public:
    static constexpr int kMaxTracks = 8;

    // Tracks start at the same moment; shorter ones are padded with
    // silence, all are resampled to the highest of their rates. `settings`
    // apply as for one file (ceiling, loudness target, quality, format...).
    // A cancelled or failed run leaves no file, the stems included (but a
    // stem that cannot be named once the mix is written fails the run and
    // leaves the mix and the stems named before it, each complete). The
    // tracks are worked on side by side: progress may come from any of the
    // run's threads (one call at a time).
    static MultitrackResult run(const std::vector<juce::File>& tracks, const juce::File& out, const EnhanceSettings& settings,
                                const MultitrackSettings& multitrack, Enhancer::ProgressCallback progress,
                                const std::atomic<bool>& cancel);
};

} // namespace larimo
