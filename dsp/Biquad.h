#pragma once

#include <cmath>
#include <complex>
#include <numbers>

namespace larimo
{

// One second-order filter section in transposed direct form II, double
// precision. Coefficients are normalised so that a0 = 1; the default is a
// pass-through.
struct Biquad
{
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double z1 = 0.0;
    double z2 = 0.0;

    double process(double x) noexcept
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    void reset() noexcept { z1 = z2 = 0.0; }

    // The audio-cookbook second-order high-pass (bilinear transform) with its
    // corner at `frequency`. The state is left as it is.
    void setHighPass(double sampleRate, double frequency, double q) noexcept
    {
        const double w0 = 2.0 * std::numbers::pi * frequency / sampleRate;
        const double cosW0 = std::cos(w0);
        const double alpha = std::sin(w0) / (2.0 * q);
        const double a0 = 1.0 + alpha;

        b0 = (1.0 + cosW0) / 2.0 / a0;
        b1 = -(1.0 + cosW0) / a0;
        b2 = b0;
        a1 = -2.0 * cosW0 / a0;
        a2 = (1.0 - alpha) / a0;
    }

    // The audio-cookbook second-order low-pass (bilinear transform) with its
    // corner at `frequency`. The state is left as it is.
    void setLowPass(double sampleRate, double frequency, double q) noexcept
    {
        const double w0 = 2.0 * std::numbers::pi * frequency / sampleRate;
        const double cosW0 = std::cos(w0);
        const double alpha = std::sin(w0) / (2.0 * q);
        const double a0 = 1.0 + alpha;

        b0 = (1.0 - cosW0) / 2.0 / a0;
        b1 = (1.0 - cosW0) / a0;
        b2 = b0;
        a1 = -2.0 * cosW0 / a0;
        a2 = (1.0 - alpha) / a0;
    }
};

// The phase delay in samples of a second-order section with these
// coefficients (a0 = 1) at `frequency`: -arg H(e^jw) / w. Negative where the
// output leads its input, as it does through a minimum-phase high-pass.
inline double phaseDelaySamples(double b0, double b1, double b2, double a1, double a2, double frequency,
                                double sampleRate) noexcept
{
    const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
    const auto z1 = std::polar(1.0, -w), z2 = z1 * z1;
    return -std::arg((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2)) / w;
}

inline double phaseDelaySamples(const Biquad& s, double frequency, double sampleRate) noexcept
{
    return phaseDelaySamples(s.b0, s.b1, s.b2, s.a1, s.a2, frequency, sampleRate);
}

} // namespace larimo
