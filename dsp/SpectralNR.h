#pragma once

#include <juce_dsp/juce_dsp.h>

#include "dsp/NoiseMap.h"
#include "dsp/RealFFT.h"

#include <memory>
#include <new>
#include <vector>

namespace larimo
{

// Heap storage aligned to a cache line, so that every channel's transform
// buffer has the same alignment and SIMD code paths of the FFT apply to all.
template <typename T>
struct CacheAlignedAllocator
{
    using value_type = T;
    static constexpr std::align_val_t alignment { 64 };

    CacheAlignedAllocator() = default;
    template <typename U>
    CacheAlignedAllocator(const CacheAlignedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, alignment); }

    template <typename U>
    bool operator==(const CacheAlignedAllocator<U>&) const noexcept { return true; }
};

using AlignedFloats = std::vector<float, CacheAlignedAllocator<float>>;

// Noise suppression for speech in the frequency domain: a short-time Fourier
// transform with 75 % overlap and square-root Hann windows for analysis and
// synthesis. Each frame's spectrum is weighted per bin by an optimally
// modified log-spectral amplitude gain: a log-spectral amplitude gain where
// speech is present, a floor gain where it is absent, mixed by a speech
// presence probability built from local, wide-band and frame-level a priori
// SNR averages, then smoothed over frequency and time against musical noise.
//
// The noise is either tracked from the signal itself (minima of the smoothed
// power spectrum) or supplied by the owner as a learned profile, optionally a
// map of per-section profiles, scaled by the gain that stands in front of the
// block. With `adaptiveNoise` the learned noise is only where the estimate
// starts and what bounds it: each frame then moves the estimate towards its
// own power by as much as the bin is judged free of speech (the last frame's
// speech presence probability), so that it goes on learning under speech.
// The output is the processed input delayed by exactly fftSize samples.
class SpectralNR
{
public:
    SpectralNR();
    ~SpectralNR();
    SpectralNR(SpectralNR&&) noexcept;
    SpectralNR& operator=(SpectralNR&&) noexcept;
    SpectralNR(const SpectralNR&) = delete;
    SpectralNR& operator=(const SpectralNR&) = delete;

    // Chooses the frame size for the rate (1024 up to 50 kHz, 2048 up to
    // 100 kHz, 4096 above), allocates all state and resets it. The only call
    // that allocates.
    void prepare(double sampleRate, int numChannels);

    // The frame length at a sample rate (also the block's latency), and the
    // analysis window: the square root of a periodic Hann window.
    static int frameSizeFor(double sampleRate);
    int getLatency() const noexcept { return fftSize; }
    static std::vector<float> analysisWindow(int n);

    // Processes numSamples samples in place on min(numChannels, prepared
    // channels) channels. levelGain (null: 1) is the linear gain applied in
    // front of the block per sample; the learned noise is scaled by its square.
    // gateValues (null: -1, no gate information) tells per sample how far the
    // speech gate is open, 0 to 1.
    void process(float* const* channels, int numChannels, int numSamples,
                 const float* levelGain, const float* gateValues);

    float meanGain = 1.0f;           // mean of the final gains of the last frame
    int fftOrder = 10;
    int fftSize = 1024;              // frame length N, also the latency
    int hopSize = 256;               // N / 4
    int numBins = 513;               // N / 2 + 1
    int numChannels = 1;
    int hopPos = 0;                  // samples received since the last frame
    int speechLowBin = 6;            // frame-level speech band, 300 Hz ..
    int speechHighBin = 85;          // .. 4 kHz (exclusive)
    int lowCutBin = 1;               // bins below 60 Hz always get the floor gain
    int learnedFrames = 0;           // live tracking: frames used to seed the estimate
    juce::int64 samplesIn = 0;       // samples received since prepare
    float olaScale = 0.5f;           // overlap-add normalisation 2 * hopSize / N
    float floorClosed = 0.063f;      // floor gain with the gate closed or unknown (-24 dB)
    float floorOpen = 0.126f;        // floor gain with the gate fully open (-18 dB)
    float minSpeechGain = 0.178f;    // lower limit of the speech-present gain (-15 dB)
    float noiseScale = 1.0f;         // multiplier of the noise estimate
    float noiseRise = 1.0f;          // per-frame growth of the live noise estimate
    float gainFallSmoothing = 0.55f; // time smoothing of a falling gain
    int speechSmoothingBins = 1;     // frequency smoothing of the gains in frames of speech, bins either side (noise: 8)
    bool liveNoiseTracking = false;
    bool adaptiveNoise = false;      // learned noise as start and bounds of a speech-aware estimate
    float adaptiveSmoothing = 0.99f; // per-frame smoothing of that estimate where speech is absent
    float adaptiveLowest = 0.5f;     // its bounds, as multiples of the learned noise
    float adaptiveHighest = 1.0f;
    float speechNoiseScale = 1.0f;   // adaptive: further multiplier of the noise under speech
    static constexpr float kDecisionWeight = 0.98f;  // decision-directed weight of the last frame's estimate
    float speechDecisionWeight = kDecisionWeight;    // adaptive: that weight where speech is certain
    // Above 0: the gate is taken as closed where the voice's band (300 Hz to
    // 4 kHz) holds less than this multiple of its learned noise, after a
    // hold of 160 ms and a release of 100 ms. A gate closed so also counts
    // for the floor, the noise judged under speech and the wide smoothing
    // of noise frames.
    float voiceBandGate = 0.0f;
    float bandOpen = 1.0f;           // how far the voice's band holds the gate open, 0 .. 1
    int bandQuiet = 0;               // frames since the voice's band last held speech, up to bandHold + 1
    int bandHold = 30;               // that hold in frames (set by prepare; 30 at 48 kHz)
    int bandRelease = 19;            // and that release (19 at 48 kHz)
    float lastFramePresence = 0.0f;  // speech presence of the last frame in the voice's band, 0 .. 1
    bool enabled = true;             // false: a pure delay of fftSize samples
    const NoiseMap* noiseMap = nullptr;  // per-section noise spectra, not owned

    // Deletes the FFT under the lock that guards FFTW's planner.
    struct FftDeleter
    {
        void operator()(juce::dsp::FFT*) const noexcept;
    };

    // FFT of order fftOrder for owners that analyse frames with this block's
    // geometry and window; process itself runs FFTW plans of its own.
    std::unique_ptr<juce::dsp::FFT, FftDeleter> fft;
    std::vector<float> window;         // square root of a periodic Hann window
    // The frame's input and the accumulator of its output live in buffers
    // with room for kRingSpan more hops: a frame moves on by an offset
    // (ringStart, accumStart), and the samples are moved back to the front
    // only when the room is used up.
    static constexpr int kRingSpan = 16;
    int ringStart = 0;                 // where the input frame starts in the rings
    int accumStart = 0;                // where the accumulator starts in outputAccum
    std::vector<float> levelGainRing;  // per-sample level gain aligned with the input frame
    std::vector<float> gateRing;       // per-sample gate value aligned with the input frame
    std::vector<float> noisePower;     // noise power used by the current frame
    std::vector<float> noiseProfile;   // learned whole-file noise power (owner supplied)
    std::vector<float> frameGain;      // gain of the last frame before smoothing
    std::vector<float> finalGain;      // gain applied to the last frame
    std::vector<float> framePower;     // power of the channel average
    std::vector<float> prevPostSnr;    // a posteriori SNR of the last frame
    std::vector<float> prioriSnr;      // a priori SNR
    std::vector<float> lsaArg;         // v = gamma * xi / (1 + xi)
    std::vector<float> speechGain;     // speech-present gain
    std::vector<float> smoothSnr;      // time-smoothed a priori SNR
    std::vector<float> localSnr;       // 3-bin average of smoothSnr
    std::vector<float> globalSnr;      // 31-bin average of smoothSnr
    std::vector<float> smoothPower;    // time-smoothed power (live tracking)
    std::vector<float> presence;       // speech presence probability of the last frame per bin
    std::vector<float> adaptedNoise;   // the speech-aware estimate (adaptiveNoise), 0 until the first frame
    std::vector<float> expIntTable;    // exp(0.5 * E1(x)), x logarithmic from 1e-4 to 20
    std::vector<std::vector<float>> inputRing;    // per channel: the last N input samples, from ringStart
    std::vector<std::vector<float>> outputAccum;  // per channel: overlap-add accumulator, from accumStart
    std::vector<AlignedFloats> fftBuffer;         // per channel: 2N, the frame's spectrum (juce::dsp::FFT layout)

    static constexpr int kExpIntTableSize = 512;

private:

    void runFrame(int channelCount);
    void estimateNoise();
    void judgeVoiceBand();
    void learnedNoise();
    bool computeGains(float floorGain, float scale, float decisionWeight);  // true when the frame is judged noise-dominated

    std::unique_ptr<RealFFT> transform;        // the FFT that process runs
    AlignedFloats timeFrame;                   // windowed frame for the out-of-place transforms
    std::vector<float> synthesisWindow;        // window * olaScale / N (exact powers of two)
    std::vector<float> wienerGain;             // xi / (1 + xi) per bin
    std::vector<float> tablePosition;          // position of v in expIntTable
    std::vector<float> spectrumScratch;        // 2 x bins: channel average, smoothed and expanded gains
    std::vector<double> prefixScratch;         // bins + 1 prefix sums for the frequency averages
};

} // namespace larimo
