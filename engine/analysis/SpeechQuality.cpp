/*
 * Scores how near a processed signal's spectrum comes to its reference's, as a single figure in
 * dB. One lag is found for the whole signal, then both signals are walked frame by frame at that
 * lag and each spectrum is reduced to band sums. The frame scores are held until the walk ends,
 * because which of them count depends on the loudest reference frame.
 */
#include "engine/analysis/SpeechQuality.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace larimo::engine
{

double fwSnrSeg(const std::vector<float>& clean, const std::vector<float>& coded, double rate, bool levelPerFrame)
{
    // The processed signal may start a few samples off: line it up by cross-correlation.
    int lag = 0;
    double best = -1.0;
    const size_t span = std::min<size_t>({ clean.size(), coded.size(), (size_t) (rate * 20.0) });
    for (int l = -3000; l <= 3000; ++l)
    {
        double c = 0.0;
        // Staying 3000 samples inside both ends keeps i + l in range and gives every lag equally
        // many products.
        for (size_t i = 3000; i + 3000 < span; i += 4)
            c += (double) clean[i] * coded[(size_t) ((long) i + l)];
        if (c > best)
            best = c, lag = l;
    }

    const int order = 11, size = 1 << order;
    const int frame = (int) (0.03 * rate), hop = frame / 4;
    juce::dsp::FFT fft(order);
    std::vector<float> window((size_t) frame), x((size_t) size * 2), y((size_t) size * 2);
    for (int i = 0; i < frame; ++i)
        window[(size_t) i] = 0.5f - 0.5f * std::cos(2.0f * juce::MathConstants<float>::pi * (float) i / (float) frame);

    constexpr int bands = 25;
    std::array<int, bands + 1> edges {};
    for (int b = 0; b <= bands; ++b)
        edges[(size_t) b] = (int) std::lround(50.0 * std::pow(16000.0 / 50.0, (double) b / bands) * size / rate);

    struct Frame
    {
        double energy, snr;
    };
    std::vector<Frame> frames;
    std::array<double, bands> cleanBand {}, codedBand {};

    // A negative lag starts the walk later so that at + lag never falls below 0: with lag -200 it
    // starts at 200.
    for (long at = std::max(0, -lag); at + frame < (long) clean.size() && at + lag + frame < (long) coded.size(); at += hop)
    {
        // The transform overwrites its input, so the padding after the frame must be zeroed again
        // each time.
        std::fill(x.begin(), x.end(), 0.0f);
        std::fill(y.begin(), y.end(), 0.0f);
        double energy = 0.0;
        for (int i = 0; i < frame; ++i)
        {
            x[(size_t) i] = clean[(size_t) (at + i)] * window[(size_t) i];
            y[(size_t) i] = coded[(size_t) (at + lag + i)] * window[(size_t) i];
            energy += (double) x[(size_t) i] * x[(size_t) i];
        }
        fft.performFrequencyOnlyForwardTransform(x.data(), true);
        fft.performFrequencyOnlyForwardTransform(y.data(), true);

        double cleanSum = 0.0, codedSum = 0.0;
        for (int b = 0; b < bands; ++b)
        {
            double cx = 0.0, cy = 0.0;
            // Low bands can be narrower than a bin: at 48 kHz band 1 has both edges at 3, so it
            // still reads bin 3, which band 2 shares.
            for (int k = edges[(size_t) b]; k < std::max(edges[(size_t) b] + 1, edges[(size_t) b + 1]); ++k)
                cx += x[(size_t) k], cy += y[(size_t) k];
            cleanBand[(size_t) b] = cx;
            codedBand[(size_t) b] = cy;
            cleanSum += cx;
            codedSum += cy;
        }

        const double scale = levelPerFrame && codedSum > 0.0 ? cleanSum / codedSum : 1.0;
        double weighted = 0.0, weights = 0.0;
        for (int b = 0; b < bands; ++b)
        {
            const double cx = cleanBand[(size_t) b], cy = codedBand[(size_t) b] * scale;
            // Magnitudes 1 and 0.9 give 20 dB; equal ones hit the 1e-20 floor and clamp to 35.
            const double snr = juce::jlimit(-10.0, 35.0, 10.0 * std::log10(cx * cx / std::max(1e-20, (cx - cy) * (cx - cy))));
            const double w = std::pow(cx, 0.2);
            weighted += w * snr;
            weights += w;
        }
        frames.push_back({ energy, weights > 0.0 ? weighted / weights : 0.0 });
    }

    double loudest = 0.0;
    for (const auto& f : frames)
        loudest = std::max(loudest, f.energy);

    double sum = 0.0;
    int counted = 0;
    // The strict comparison drops every frame of a silent reference, so the result is then NaN.
    for (const auto& f : frames)
        if (f.energy > loudest * 1e-5)
            sum += f.snr, ++counted;

    return counted > 0 ? sum / counted : NAN;
}

} // namespace larimo::engine
