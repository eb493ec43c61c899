#pragma once

#include "dsp/Biquad.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace larimo
{

// The K-weighting of ITU-R BS.1770 (a +4 dB high shelf around 1.7 kHz, then a
// high-pass near 38 Hz) designed for any sample rate from the analogue
// prototypes behind the standard's 48 kHz coefficients, so that at 48 kHz the
// two sections are the published ones. Loudness in LUFS is
// -0.691 + 10 log10(mean square of the weighted signal) for one channel;
// the -0.691 cancels the weighting's +0.691 dB at 997 Hz.
struct KWeighting
{
    Biquad shelf, highPass;

    explicit KWeighting(double sampleRate)
    {
        {
            constexpr double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
            const double k = std::tan(std::numbers::pi * f0 / sampleRate);
            const double vh = std::pow(10.0, gainDb / 20.0);
            const double vb = std::pow(vh, 0.4996667741545416);
            const double a0 = 1.0 + k / q + k * k;
            shelf.b0 = (vh + vb * k / q + k * k) / a0;
            shelf.b1 = 2.0 * (k * k - vh) / a0;
            shelf.b2 = (vh - vb * k / q + k * k) / a0;
            shelf.a1 = 2.0 * (k * k - 1.0) / a0;
            shelf.a2 = (1.0 - k / q + k * k) / a0;
        }
        {
            constexpr double f0 = 38.13547087602444, q = 0.5003270373238773;
            const double k = std::tan(std::numbers::pi * f0 / sampleRate);
            const double a0 = 1.0 + k / q + k * k;
            highPass.b0 = 1.0;
            highPass.b1 = -2.0;
            highPass.b2 = 1.0;
            highPass.a1 = 2.0 * (k * k - 1.0) / a0;
            highPass.a2 = (1.0 - k / q + k * k) / a0;
        }
    }

    double process(double x) noexcept { return highPass.process(shelf.process(x)); }

    // |H|^2 of the two sections at `frequency` (Hz): the weight of a
    // spectrum's power at that frequency.
    double powerGainAt(double frequency, double sampleRate) const noexcept
    {
        const auto z = std::polar(1.0, -2.0 * std::numbers::pi * frequency / sampleRate);  // z^-1
        const auto section = [&](const Biquad& s) {
            return std::norm((s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z));
        };
        return section(shelf) * section(highPass);
    }
};

} // namespace larimo
