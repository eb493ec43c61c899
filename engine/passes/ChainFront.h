#pragma once

// The front of the chain that the measuring pass runs (and the render too when
// the measuring pass could not keep what it gave, and each track of a
// multitrack run): high-pass, the stereo correction, the hum removal (where
// hum was found), the levelling gain and the noise reduction with the gate
// curve.
// One method per pass stage; each touches only its own part, so the stages
// may run on threads of their own. Private to the engine.

#include "dsp/HighPass.h"
#include "dsp/HumNotches.h"
#include "dsp/SpectralNR.h"
#include "dsp/StereoFix.h"
#include "dsp/VoiceCompressor.h"
#include "engine/passes/RunContext.h"

namespace larimo::engine
{

class ChainFront
{
public:
    // For `numChannels` channels, set up from the run's plans. With
    // `stereoCorrection` the analysed matrix is applied after the high-pass.
    ChainFront(const RunContext& run, int numChannels, bool stereoCorrection);

    // High-pass (unless the pass reads the high-passed copy), stereo
    // correction and hum removal of `audio` in place, and the block's
    // per-sample levelling gain and gate curve into `b`.
    void filter(float* const* audio, PassBlock& b);

    // The levelling gain and the noise reduction of `audio` in place.
    void reduceNoise(float* const* audio, PassBlock& b);

    // The noise reduction's delay: the front's only one.
    int latency() const noexcept { return nr.fftSize; }

private:
    const RunContext& run;
    const int channels;
    const bool stereoCorrection;
    const bool highPassing;  // the pass reads the source itself, not its high-passed copy
    HighPass highPass;
    StereoFix stereo;
    HumNotches hum;
    const bool removingHum;
    SpectralNR nr;
    // The gate curve that the noise reduction's floor follows: the run's, or
    // for the adaptive reduction the run's without its short openings.
    std::vector<float> steadyGate;
    const std::vector<float>& floorGate;
};

// The hum removal for the hum the run found, from the stream's first
// sample; false (and `notches` unused) where none was found.
bool prepareHumNotches(HumNotches& notches, const RunContext& run, int numChannels);

// The stereo correction with the analysed matrix installed, adaptation off.
void prepareFixedStereo(StereoFix& stereo, const RunContext& run);

// The compressor that follows the front, at the run's threshold: the
// measuring pass's on the mono mix, the render's on the channels.
void prepareCompressor(VoiceCompressor& compressor, const RunContext& run);

} // namespace larimo::engine
