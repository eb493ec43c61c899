#pragma once

// How near a processed voice comes to its reference, for the benchmarks and
// the tests that judge an encoding or a noise reduction by ear-like figures.

#include <vector>

namespace larimo::engine
{

// Frequency-weighted segmental SNR (Hu and Loizou's fwSNRseg), dB: 30 ms
// Hann frames at 75 % overlap, the magnitude spectra summed into 25 bands
// spaced evenly in log frequency from 50 Hz to 16 kHz, each band's SNR
// |X|^2 / (|X| - |Y|)^2 clamped to -10..35 dB and weighted by |X|^0.2, the
// frames more than 50 dB under the loudest left out. Higher is closer to the
// reference; it judges the spectrum, not the phase. `processed` is first
// lined up with `clean` by cross-correlation (up to 3000 samples either way).
// With `levelPerFrame` each frame of `processed` is first scaled so that its
// bands' magnitudes add up to the reference frame's, as Loizou's own
// measurement normalises both spectra: a levelling or compressor gain that
// moves from phrase to phrase is then no error.
double fwSnrSeg(const std::vector<float>& clean, const std::vector<float>& processed, double rate,
                bool levelPerFrame = false);

} // namespace larimo::engine
