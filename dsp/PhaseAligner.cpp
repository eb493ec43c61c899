#include "dsp/PhaseAligner.h"

#include "dsp/RealFFT.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

namespace larimo
{
namespace
{

// Half the FIR's length: 50 ms, about fifteen times the longest group delay
// of a 70 Hz high-pass, so that the truncated tails hold next to nothing.
constexpr double kHalfLengthSeconds = 0.05;

int halfLengthFor(double sampleRate) noexcept
{
    return std::max(16, (int) std::lround(kHalfLengthSeconds * sampleRate));
}

int fftSizeFor(int half) noexcept
{
    int n = 1;
    while (n < 4 * half + 2)
        n *= 2;
    return n;
}

} // namespace

PhaseAligner::PhaseAligner() = default;
PhaseAligner::~PhaseAligner() = default;
PhaseAligner::PhaseAligner(PhaseAligner&&) noexcept = default;
PhaseAligner& PhaseAligner::operator=(PhaseAligner&&) noexcept = default;

int PhaseAligner::latencyFor(double sampleRate) noexcept
{
    const int half = halfLengthFor(sampleRate), n = fftSizeFor(half);
    return half + (n - 2 * half);
}

void PhaseAligner::prepare(double sampleRate, int numChannels, const std::vector<Biquad>& sections)
{
    half = halfLengthFor(sampleRate);
    fftSize = fftSizeFor(half);
    const int taps = 2 * half + 1;
    blockSize = fftSize - taps + 1;
    latency = half + blockSize;

    // The response sampled finely (8 points per tap), taken back to the time
    // line, and windowed to 2 L + 1 taps around L.
    int design = 1;
    while (design < 8 * taps)
        design *= 2;
    AlignedFloats designTime((size_t) design), designSpectrum((size_t) design + 2);
    auto designFft = RealFFT::create(design, designTime.data(), designSpectrum.data());

    fir.assign((size_t) taps, 0.0f);
    if (designFft != nullptr)
    {
        for (int k = 0; k <= design / 2; ++k)
        {
            const double w = 2.0 * std::numbers::pi * k / design;
            double phase = 0.0;
            if (k > 0)
            {
                const auto z1 = std::polar(1.0, -w), z2 = z1 * z1;
                for (const auto& s : sections)
                    phase += std::arg((s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2));
            }
            else
            {
                // At 0 Hz a high-pass has no phase of its own; it turns half a
                // cycle on the way up from there, which is where its limit lies.
                for (const auto& s : sections)
                    phase += std::abs(s.b0 + s.b1 + s.b2) < 1e-12 ? std::numbers::pi : 0.0;
            }
            const auto value = std::polar(1.0 / design, -(phase + w * half));
            designSpectrum[(size_t) (2 * k)] = (float) value.real();
            designSpectrum[(size_t) (2 * k + 1)] = (float) value.imag();
        }
        designFft->inverse(designSpectrum.data(), designTime.data());

        for (int i = 0; i < taps; ++i)
        {
            const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i + 1) / (taps + 1));
            fir[(size_t) i] = (float) (designTime[(size_t) i] * window);
        }
    }
    designFft.reset();

    // The FIR's spectrum at the convolution's size, scaled for the inverse.
    time.assign((size_t) fftSize, 0.0f);
    spectrum.assign((size_t) fftSize + 2, 0.0f);
    response.assign((size_t) fftSize + 2, 0.0f);
    fft = RealFFT::create(fftSize, time.data(), spectrum.data());
    std::fill(time.begin(), time.end(), 0.0f);
    for (int i = 0; i < taps; ++i)
        time[(size_t) i] = fir[(size_t) i] / (float) fftSize;
    if (fft != nullptr)
        fft->forward(time.data(), response.data());

    input.assign((size_t) std::max(0, numChannels), AlignedFloats((size_t) fftSize, 0.0f));
    output.assign((size_t) std::max(0, numChannels), AlignedFloats((size_t) blockSize, 0.0f));
    reset();
}

void PhaseAligner::reset()
{
    for (auto& v : input)
        std::fill(v.begin(), v.end(), 0.0f);
    for (auto& v : output)
        std::fill(v.begin(), v.end(), 0.0f);
    filled = 0;
}

void PhaseAligner::process(float* const* channels, int numChannels, int numSamples) noexcept
{
    numChannels = std::min(numChannels, (int) input.size());
    const int taps = 2 * half + 1;

    for (int done = 0; done < numSamples;)
    {
        const int n = std::min(numSamples - done, blockSize - filled);

        // Each sample in swaps with the one the block before made for its place.
        for (int ch = 0; ch < numChannels; ++ch)
        {
            float* x = channels[ch] + done;
            float* in = input[(size_t) ch].data() + taps - 1 + filled;
            float* out = output[(size_t) ch].data() + filled;
            for (int i = 0; i < n; ++i)
            {
                in[i] = x[i];
                x[i] = out[i];
            }
        }

        filled += n;
        done += n;

        if (filled < blockSize)
            continue;

        // A block is in: its convolution, the last blockSize samples of the
        // circular result, plays out during the next block.
        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto& in = input[(size_t) ch];
            auto& out = output[(size_t) ch];
            if (fft == nullptr)
            {
                std::fill(out.begin(), out.end(), 0.0f);
                continue;
            }
            std::memcpy(time.data(), in.data(), sizeof(float) * (size_t) fftSize);
            fft->forward(time.data(), spectrum.data());
            for (int k = 0; k <= fftSize / 2; ++k)
            {
                const std::complex<float> a(spectrum[(size_t) (2 * k)], spectrum[(size_t) (2 * k + 1)]);
                const std::complex<float> b(response[(size_t) (2 * k)], response[(size_t) (2 * k + 1)]);
                const auto c = a * b;
                spectrum[(size_t) (2 * k)] = c.real();
                spectrum[(size_t) (2 * k + 1)] = c.imag();
            }
            fft->inverse(spectrum.data(), time.data());
            std::memcpy(out.data(), time.data() + taps - 1, sizeof(float) * (size_t) blockSize);

            // The last taps - 1 samples open the next block's input.
            std::memmove(in.data(), in.data() + blockSize, sizeof(float) * (size_t) (taps - 1));
        }
        filled = 0;
    }
}

} // namespace larimo
