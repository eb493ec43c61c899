#pragma once

// What the voices leveller knows of each stretch of a recording: per feature
// frame (two 10 ms analysis frames) the K-weighted loudness, the shape of the
// spectrum and the pitch, measured on the level analysis's mono mix as it
// streams past. Private to the engine.

#include "dsp/RealFFT.h"
#include "dsp/SpectralNR.h"  // AlignedFloats

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace larimo::engine
{

struct VoiceFrame
{
    static constexpr int kBands = 12;

    float power = 0.0f;    // K-weighted mean square: -0.691 + 10 log10(power) is its loudness (LUFS)
    float pitchHz = 0.0f;  // 0: unvoiced
    // Each band's power below the frame's total over all bands, in 0.5 dB
    // steps (0: all of it; 255: 127.5 dB or more below).
    std::array<uint8_t, kBands> shape {};

    float shapeDb(int band) const noexcept { return -0.5f * (float) shape[(size_t) band]; }
};

class VoiceFeatures
{
public:
    static constexpr int kFramesPerFeature = 2;
    static constexpr double kWindowSeconds = 0.030;
    static constexpr double kLowestPitchHz = 80.0, kHighestPitchHz = 400.0;
    static constexpr double kLowestBandHz = 100.0, kHighestBandHz = 6000.0;

    // For a source of `frames` analysis frames of `hop` samples. Feature
    // frame j is centred on sample (2 j + 1) hop, between analysis frames
    // 2 j and 2 j + 1, and reads a 30 ms Hann window there.
    VoiceFeatures(double sampleRate, int hop, int frames);
    ~VoiceFeatures();

    // The next `numSamples` of the mono mix, in order from the first sample.
    void add(const float* mono, int numSamples);

    // After the last sample: the frames whose windows reach past the end read zeros there.
    void finish();

    // Where band `band` of the spectrum's shape starts at `sampleRate` (its
    // end is where band + 1 starts).
    static double bandLowHz(int band, double sampleRate) noexcept;

    // The feature frame holding analysis frame `frame`.
    static int featureOf(int frame) noexcept { return frame / kFramesPerFeature; }

    std::vector<VoiceFrame> frames;  // complete after finish()

private:
    void analyseNext();

    double sampleRate;
    int hop, window, fftSize, minLag, maxLag;
    size_t featureCount;
    std::vector<float> history;   // source samples from historyStart on
    long long historyStart = 0;
    std::vector<float> hann, lagCorrection, binWeight;
    std::vector<std::pair<int, int>> bandBins;  // [first, end) bins of each band
    AlignedFloats time, spectrum;
    std::unique_ptr<RealFFT> fft;
};

} // namespace larimo::engine
