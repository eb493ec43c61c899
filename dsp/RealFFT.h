#pragma once

#include <memory>
#include <mutex>

namespace larimo
{

// Real-input FFT of one size on FFTW's single-precision plans, out of place
// (which FFTW does faster than in place). forward: n samples in, n / 2 + 1
// bins out as interleaved (re, im) pairs, the layout of juce::dsp::FFT's
// real-only transform; inverse: back again, not normalised (the result is n
// times the input). Every buffer must be aligned like the ones the plans were
// made with (FFTW picks SIMD code paths by alignment); buffers from one
// allocator of one kind are.
//
// The plans are estimated, not measured: measured plans are chosen by timing,
// so the last bit of a result could differ from one run to the next;
// estimated plans are instant and the same input always gives the same output.
class RealFFT
{
public:
    // Plans for buffers aligned like `time` (n floats) and `spectrum` (n + 2
    // floats), whose contents planning destroys. Null when FFTW declines.
    static std::unique_ptr<RealFFT> create(int n, float* time, float* spectrum);
    ~RealFFT();

    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    int size() const noexcept { return n; }

    void forward(float* time, float* spectrum) const noexcept;

    // Overwrites the spectrum.
    void inverse(float* spectrum, float* time) const noexcept;

    // FFTW's planner keeps global state: making and destroying plans must never
    // overlap between threads. Every plan, ours and those inside
    // juce::dsp::FFT objects, is made and destroyed under this lock.
    static std::mutex& plannerLock();

private:
    struct Plans;
    RealFFT(int size, std::unique_ptr<Plans> plans);

    int n = 0;
    std::unique_ptr<Plans> plans;
};

} // namespace larimo
