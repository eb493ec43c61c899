#pragma once

// The voices leveller: brings every phrase of every voice to one level.
// The speech runs of the level analysis are cut into phrases; each phrase's
// loudness is measured (K-weighted, gated like BS.1770 so that pauses between
// syllables and breaths do not count); the phrases are grouped into voices by
// the shape of their spectrum and their pitch; each phrase gets the gain that
// brings it to the programme level, a short one judged mostly by the phrases
// of its own voice around it. The gain holds still inside a phrase and moves
// in the pauses. Private to the engine.

#include "engine/analysis/FrameTools.h"
#include "engine/analysis/VoiceFeatures.h"

#include <cmath>
#include <vector>

namespace larimo::engine
{

struct VoicePhrase
{
    int start = 0, end = 0;      // analysis frames [start, end)
    float loudness = NAN;        // LUFS; NaN when nothing of it passed the gates
    float gatedSeconds = 0.0f;   // how much of it passed the gates
    int voice = 0;
    float gainDb = 0.0f;
};

struct VoicesPlan
{
    std::vector<VoicePhrase> phrases;
    int voiceCount = 0;
};

// A run longer than this (3 s) is cut at its quietest 100 ms at least half a
// second from either end, again and again, so that a voice trailing off or
// rising within a long stretch without a pause is still evened out, at the
// gaps between its words.
inline constexpr int kLongestPhraseFrames = 300;

// Gains stay within this of the programme level.
inline constexpr float kLargestVoiceGainDb = 20.0f;

// The phrases of `speechRuns` with their voices and gains. `features` come
// from VoiceFeatures over the same source; `activeMask` and `frameLevelDb`
// are the level analysis's; `frameSeconds` is the analysis frame's duration.
// `noisePower`, when given (one value per feature frame, the K-weighted
// power of the noise there), is taken out of each frame's power before the
// phrases' loudness is judged (noiseUnderSpeech).
VoicesPlan planVoices(const std::vector<VoiceFrame>& features, const Runs& speechRuns,
                      const std::vector<uint8_t>& activeMask, const std::vector<float>& frameLevelDb,
                      double frameSeconds, const std::vector<float>& noisePower = {});

// The noise's K-weighted power at each feature frame, as the pauses show it:
// the mean power of the feature frames that lie outside `paddedSpeechMask`
// and above digital silence (`frameLevelDb` above -100 dB), the loudest 15 %
// of them left out as noise learning leaves them out, over 30 s around each
// frame (over the whole file where 30 s hold fewer than 50 such frames).
// Empty when the file has fewer than 20 of them.
std::vector<float> noiseUnderSpeech(const std::vector<VoiceFrame>& features, const std::vector<uint8_t>& paddedSpeechMask,
                                    const std::vector<float>& frameLevelDb);

// Frames over which the gain moves from a phrase's to a pause's, at each edge
// of a pause.
inline constexpr int kVoiceRampFrames = 5;

// The levelling curve in dB per frame: each phrase's gain over its frames; in
// a pause the smaller gain of the phrases on either side, never more than
// `pauseCeilingDb` there (when given: one value per frame), reached over
// kVoiceRampFrames at each edge; a pause too short for two ramps moves
// straight from one phrase's gain to the next.
std::vector<float> voicesCurve(const VoicesPlan& plan, int frames, const std::vector<float>& pauseCeilingDb);

} // namespace larimo::engine
