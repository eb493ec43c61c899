#pragma once

#include "engine/model/Run.h"

#include <array>

namespace larimo
{

// The delivery presets: what a publisher asks of an episode. The tool's
// `--preset NAME` and the window's loudness row read this one table, so that
// the same choice renders the same file.
struct Preset
{
    const char* name;   // as the tool takes it: "podcast"
    const char* label;  // as the window shows it: "Podcast"
    float loudnessLufs; // integrated loudness of the result
    float ceilingDb;    // true-peak ceiling (dBTP)
    Leveller leveller;  // the leveller it starts from (the user may change it)
    bool deEss;         // whether it starts with the de-esser on
    bool dehum;         // whether it starts with the hum removal on
    bool declick;       // whether it starts with click repair on
    float breathReductionDb;  // how far it turns breaths down (0: not at all)
    NoiseReduction nr;  // the noise reduction it starts with
};

// How far the presets (and the window's "Soften breaths") turn breaths down.
inline constexpr float kBreathReductionDb = -8.0f;

inline constexpr std::array<Preset, 3> kPresets { {
    { "podcast", "Podcast", -16.0f, -1.0f, Leveller::voices, true, true, true, kBreathReductionDb, NoiseReduction::adaptive },
    { "streaming", "Streaming", -14.0f, -1.0f, Leveller::voices, true, true, true, kBreathReductionDb, NoiseReduction::adaptive },
    { "broadcast", "Broadcast", -23.0f, -1.0f, Leveller::voices, true, true, true, kBreathReductionDb, NoiseReduction::adaptive },
} };

// A run's settings with everything `preset` sets (the others at their defaults).
inline EnhanceSettings presetSettings(const Preset& preset)
{
    EnhanceSettings settings;
    settings.loudnessLufs = preset.loudnessLufs;
    settings.ceilingDb = preset.ceilingDb;
    settings.leveller = preset.leveller;
    settings.deEss = preset.deEss;
    settings.dehum = preset.dehum;
    settings.nr = preset.nr;
    settings.declick = preset.declick;
    settings.breathReductionDb = preset.breathReductionDb;
    return settings;
}

} // namespace larimo
