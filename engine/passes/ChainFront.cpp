#include "engine/passes/ChainFront.h"

#include <algorithm>
#include <cmath>

namespace larimo::engine
{

void prepareFixedStereo(StereoFix& stereo, const RunContext& run)
{
    stereo.prepare(run.sampleRate, run.numChannels);
    const auto& m = run.stereoMatrix;
    stereo.current = stereo.target = { m[0], m[1], m[2], m[3] };
}

ChainFront::ChainFront(const RunContext& r, int numChannels, bool correctStereo)
    : run(r), channels(numChannels), stereoCorrection(correctStereo), highPassing(r.passHighPasses()),
      removingHum(prepareHumNotches(hum, r, numChannels)),
      floorGate(r.settings.nr == NoiseReduction::adaptive ? steadyGate : r.gateCurve)
{
    const auto& settings = run.settings;
    highPass.prepare(run.sampleRate, channels);

    if (stereoCorrection)
        prepareFixedStereo(stereo, run);

    // The noise reduction with the learned profile and map, at the depths
    // chosen for this file.
    nr.prepare(run.sampleRate, channels);
    nr.liveNoiseTracking = false;

    if (run.profileLearned)
        nr.noiseProfile = run.noiseProfile;

    const auto& map = run.noiseMap;
    nr.noiseMap = map.sectionCount > 0 && map.bins != 0 && map.bins == nr.numBins ? &map : nullptr;
    nr.floorClosed = std::pow(10.0f, 0.05f * run.nrDepthDb);
    nr.floorOpen = std::pow(10.0f, 0.05f * run.nrSpeechDepthDb);
    nr.minSpeechGain = 0.17782794f;
    nr.noiseScale = settings.nrNoiseScale;
    nr.enabled = run.profileLearned;
    // The adaptive reduction starts from the learned noise and goes on
    // learning under speech, following the noise wherever it falls below
    // what the pauses showed (to half of it), never above, and judges it
    // 30 % lower under speech: on the fan, hiss and rumble of
    // NoiseReductionTest that comes closer to the clean voice than the
    // classic reduction's 20 % over the learned noise, while the pauses keep
    // as little noise. Rising above the learned noise, even by 25 %, took
    // more of the voice; judging it half as loud under speech left the
    // rumble's pauses 15 dB louder, where the voice's band was misread.
    if (settings.nr == NoiseReduction::adaptive)
    {
        nr.adaptiveNoise = true;
        nr.adaptiveSmoothing = 0.99f;
        nr.adaptiveLowest = 0.5f;
        nr.adaptiveHighest = 1.0f;
        nr.noiseScale = 1.0f;
        nr.speechNoiseScale = 0.7f;

        // The file's gate judges the whole band, and a noise that swells, as
        // traffic does, opens it in a pause; the reduction then treats the
        // swell as speech and leaves it at the open floor. Judged again on
        // the voice's band, where such noise is weak, the pauses close: on
        // the rumble of NoiseReductionTest the pauses' noise went from -38 to
        // -45 dB under the voice, the fan's from -62 to -67. With the pauses
        // closed, the a priori SNR can also follow speech faster (0.95 where
        // speech is certain, 0.98 elsewhere): fan, hiss and rumble each come
        // 0.2 to 0.4 dB closer to the clean voice. Without the voice-band
        // judgement that faster weight had let the rumble's pauses rise by
        // 15 dB; lower weights took 1 to 2 dB from the hiss, and a
        // voice-band threshold of 2.5 let the rumble's swells through again.
        nr.voiceBandGate = 4.0f;
        nr.speechDecisionWeight = 0.95f;

        // Under speech the gains are not smoothed over frequency: averaging
        // a harmonic's gain with the lower gains between harmonics took
        // several dB off the harmonics themselves. Without it the fan, hiss
        // and rumble of NoiseReductionTest come 0.25 to 0.5 dB closer to the
        // clean voice (a woman's voice from alsa-utils, 0.25 to 0.5 dB too);
        // frames of noise keep their wide smoothing, so the pauses are as
        // before.
        nr.speechSmoothingBins = 0;

        // A gate that flickers open on the noise of a pause would lift the
        // floor with it, and the noise left would rise and fall: the floor
        // follows the gate without its openings of up to 30 frames (the
        // least over each frame's neighbourhood, then the most), while every
        // longer opening keeps its edges. On the fan of NoiseReductionTest
        // that leaves the noise in the pauses nearly as even as the fan
        // itself; openings of up to 60 frames taking out too made the word
        // starts of MultitrackTest's interview 15 ms late.
        constexpr int kRadius = 15;
        const auto& gate = run.gateCurve;
        const int frames = (int) gate.size();
        std::vector<float> least((size_t) frames);
        for (int i = 0; i < frames; ++i)
        {
            float v = gate[(size_t) i];
            for (int j = std::max(0, i - kRadius); j <= std::min(frames - 1, i + kRadius); ++j)
                v = std::min(v, gate[(size_t) j]);
            least[(size_t) i] = v;
        }
        steadyGate.resize((size_t) frames);
        for (int i = 0; i < frames; ++i)
        {
            float v = least[(size_t) i];
            for (int j = std::max(0, i - kRadius); j <= std::min(frames - 1, i + kRadius); ++j)
                v = std::max(v, least[(size_t) j]);
            steadyGate[(size_t) i] = v;
        }
    }
}

bool prepareHumNotches(HumNotches& notches, const RunContext& run, int numChannels)
{
    if (! run.hum.found)
        return false;

    notches.fundamentalAt = [&plan = run.hum, rate = run.sampleRate](long long position) { return plan.at(position, rate); };
    // A drifting hum is followed to a few hundredths of a hertz: wider
    // notches forgive that at the higher harmonics.
    notches.notchWidthHz = run.hum.track.empty() ? 1.0 : 2.0;
    notches.highestHarmonic = run.hum.highestHarmonic;
    notches.prepare(run.sampleRate, numChannels);
    return true;
}

void prepareCompressor(VoiceCompressor& compressor, const RunContext& run)
{
    compressor.prepare(run.sampleRate);
    compressor.thresholdDb = run.compressorThresholdDb;
    compressor.ratio = run.settings.bypassCompressor ? 1.0f : 3.0f;
    compressor.makeupGain = 1.0f;
}

void ChainFront::filter(float* const* audio, PassBlock& b)
{
    if (highPassing)
        highPass.process(audio, channels, b.numSamples);

    if (stereoCorrection)
        stereo.process(audio, channels, b.numSamples);

    if (removingHum)
        hum.process(audio, channels, b.numSamples);

    run.levelGainSource.fill(b.levelGain.data(), b.position, b.numSamples);
    fillFromFrames(floorGate, run.hop, b.gate.data(), b.position, b.numSamples);
}

void ChainFront::reduceNoise(float* const* audio, PassBlock& b)
{
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::multiply(audio[ch], b.levelGain.data(), b.numSamples);

    nr.process(audio, channels, b.numSamples, b.levelGain.data(), b.gate.data());
}

} // namespace larimo::engine
