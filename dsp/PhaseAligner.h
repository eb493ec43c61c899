#pragma once

#include "dsp/Biquad.h"
#include "dsp/SpectralNR.h"  // AlignedFloats

#include <memory>
#include <vector>

namespace larimo
{
class RealFFT;

// Undoes the phase of minimum-phase filter sections, offline: a linear-phase
// FIR whose response is exp(-j (phi(w) + w L)), phi the sections' own phase,
// so that the sections followed by it have their magnitude as before and a
// phase that is a pure delay of L samples. Through it every frequency of a
// high-passed voice lines up again with the source (a minimum-phase 70 Hz
// high-pass leads a voice's 300 Hz by 8 samples at 48 kHz and its 1 kHz by
// less than one). Applied by overlap-save FFT convolution; its latency is L
// plus one convolution block.
class PhaseAligner
{
public:
    PhaseAligner();
    ~PhaseAligner();
    PhaseAligner(PhaseAligner&&) noexcept;
    PhaseAligner& operator=(PhaseAligner&&) noexcept;

    // The FIR for `sections` (a0 = 1) at the rate; allocates, clears the state.
    void prepare(double sampleRate, int numChannels, const std::vector<Biquad>& sections);

    // The delay from input to output, in samples, worked out without preparing.
    static int latencyFor(double sampleRate) noexcept;
    int getLatency() const noexcept { return latency; }

    void reset();

    // In place on min(numChannels, prepared channels) channels.
    void process(float* const* channels, int numChannels, int numSamples) noexcept;

    // The FIR's taps (2 L + 1, centred on L), for tests.
    const std::vector<float>& taps() const noexcept { return fir; }

private:
    int half = 0, fftSize = 0, blockSize = 0, latency = 0;
    int filled = 0;  // new input samples in the current block
    std::vector<float> fir;
    AlignedFloats response;            // the FIR's spectrum, interleaved (re, im)
    std::vector<AlignedFloats> input;  // per channel: the last fftSize input samples
    std::vector<AlignedFloats> output; // per channel: the block being played out
    AlignedFloats time, spectrum;
    std::unique_ptr<RealFFT> fft;
};

} // namespace larimo
