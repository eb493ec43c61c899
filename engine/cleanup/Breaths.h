#pragma once

// Breaths between phrases, found and turned down: on the voices' features
// (pitch and spectrum per 20 ms) and the 10 ms frame levels, a breath is a
// stretch of unvoiced sound above the noise floor, well under the voice
// around it, not sibilant, 100-800 ms long, with a pause on at least one
// side; where it meets a word it stops short of it, so that no unvoiced
// onset or tail ("h", "s") is touched. Private to the engine.

#include "engine/analysis/FrameTools.h"
#include "engine/analysis/VoiceFeatures.h"

#include <vector>

namespace larimo::engine
{

struct BreathPlan
{
    std::vector<float> curveDb;  // per 10 ms frame: 0, or down to the reduction over each breath
    int count = 0;               // the breaths found
};

// The plan for the frames of `frameLevelDb`; `reductionDb` (negative)
// over each breath's middle, reached and left in 30 ms ramps inside it.
BreathPlan planBreaths(const std::vector<VoiceFrame>& features, const std::vector<float>& frameLevelDb,
                       float noiseFloorDb, double sampleRate, float reductionDb);

} // namespace larimo::engine
