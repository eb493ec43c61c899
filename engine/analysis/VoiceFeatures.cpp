#include "engine/analysis/VoiceFeatures.h"

#include "dsp/KWeighting.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace larimo::engine
{

VoiceFeatures::VoiceFeatures(double rate, int hopSamples, int analysisFrames)
    : sampleRate(rate), hop(hopSamples)
{
    window = std::max(16, 2 * (int) std::lround(kWindowSeconds * rate / 2.0));
    minLag = std::max(2, (int) std::floor(rate / kHighestPitchHz));
    maxLag = std::max(minLag + 2, (int) std::ceil(rate / kLowestPitchHz));
    maxLag = std::min(maxLag, window / 2);

    // Long enough that the autocorrelation up to maxLag does not wrap round.
    fftSize = 16;
    while (fftSize < window + maxLag + 1)
        fftSize *= 2;

    featureCount = (size_t) ((analysisFrames + kFramesPerFeature - 1) / kFramesPerFeature);
    frames.reserve(featureCount);

    hann.resize((size_t) window);
    double energy = 0.0;
    for (int i = 0; i < window; ++i)
    {
        hann[(size_t) i] = (float) (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i + 0.5) / window));
        energy += (double) hann[(size_t) i] * hann[(size_t) i];
    }

    // The window's own autocorrelation falls with the lag; dividing it out
    // leaves a periodic signal's correlation near 1 at its period.
    lagCorrection.assign((size_t) maxLag + 1, 0.0f);
    for (int lag = minLag; lag <= maxLag; ++lag)
    {
        double sum = 0.0;
        for (int i = 0; i + lag < window; ++i)
            sum += (double) hann[(size_t) i] * hann[(size_t) (i + lag)];
        lagCorrection[(size_t) lag] = (float) (energy / std::max(sum, 1e-9));
    }

    // Parseval with the window: each bin's power, K-weighted, as a share of
    // the windowed mean square (bins 1 .. n/2 - 1 stand for two).
    const KWeighting k(rate);
    const int bins = fftSize / 2 + 1;
    binWeight.resize((size_t) bins);
    for (int b = 0; b < bins; ++b)
    {
        const double twice = (b == 0 || b == bins - 1) ? 1.0 : 2.0;
        binWeight[(size_t) b] = (float) (twice * k.powerGainAt(b * rate / fftSize, rate) / (fftSize * energy));
    }

    // Bands spaced evenly in log frequency.
    int first = std::max(1, (int) std::ceil(kLowestBandHz * fftSize / rate));
    for (int band = 0; band < VoiceFrame::kBands; ++band)
    {
        const double edge = bandLowHz(band + 1, rate);
        const int end = std::clamp((int) std::ceil(edge * fftSize / rate), first + 1, bins);
        bandBins.emplace_back(first, end);
        first = std::min(end, bins - 1);
    }

    time.assign((size_t) fftSize, 0.0f);
    spectrum.assign((size_t) fftSize + 2, 0.0f);
    fft = RealFFT::create(fftSize, time.data(), spectrum.data());
}

double VoiceFeatures::bandLowHz(int band, double sampleRate) noexcept
{
    const double low = kLowestBandHz, high = std::min(kHighestBandHz, 0.45 * sampleRate);
    return low * std::pow(high / low, (double) band / VoiceFrame::kBands);
}

VoiceFeatures::~VoiceFeatures() = default;

void VoiceFeatures::add(const float* mono, int numSamples)
{
    history.insert(history.end(), mono, mono + numSamples);

    const auto windowStart = [&](size_t j) { return (long long) (2 * j + 1) * hop - window / 2; };

    while (frames.size() < featureCount
           && windowStart(frames.size()) + window <= historyStart + (long long) history.size())
        analyseNext();

    // Keep what the next window still needs.
    if (frames.size() < featureCount)
    {
        const auto keepFrom = std::max(historyStart, windowStart(frames.size()));
        const auto drop = (size_t) std::min<long long>(keepFrom - historyStart, (long long) history.size());
        history.erase(history.begin(), history.begin() + (std::ptrdiff_t) drop);
        historyStart += (long long) drop;
    }
    else
    {
        historyStart += (long long) history.size();
        history.clear();
    }
}

void VoiceFeatures::finish()
{
    const std::vector<float> zeros((size_t) window + (size_t) (2 * hop), 0.0f);
    while (frames.size() < featureCount)
        add(zeros.data(), (int) zeros.size());
}

void VoiceFeatures::analyseNext()
{
    const auto j = frames.size();
    const long long start = (long long) (2 * j + 1) * hop - window / 2;

    std::fill(time.begin(), time.end(), 0.0f);
    for (int i = 0; i < window; ++i)
    {
        const long long at = start + i - historyStart;
        if (at >= 0)
            time[(size_t) i] = history[(size_t) at] * hann[(size_t) i];
    }

    // fft may be null only if FFTW declined a plan; the frame then reads as silence.
    VoiceFrame frame;
    if (fft == nullptr)
    {
        frame.shape.fill(255);
        frames.push_back(frame);
        return;
    }

    fft->forward(time.data(), spectrum.data());

    const int bins = fftSize / 2 + 1;
    double power = 0.0;
    for (int b = 0; b < bins; ++b)
    {
        const double p = (double) spectrum[(size_t) (2 * b)] * spectrum[(size_t) (2 * b)]
                         + (double) spectrum[(size_t) (2 * b + 1)] * spectrum[(size_t) (2 * b + 1)];
        power += p * binWeight[(size_t) b];
        spectrum[(size_t) (2 * b)] = (float) p;  // the power spectrum, for the autocorrelation
        spectrum[(size_t) (2 * b + 1)] = 0.0f;
    }
    frame.power = (float) power;

    std::array<double, VoiceFrame::kBands> band {};
    double total = 0.0;
    for (size_t b = 0; b < band.size(); ++b)
    {
        for (int k = bandBins[b].first; k < bandBins[b].second; ++k)
            band[b] += spectrum[(size_t) (2 * k)];
        total += band[b];
    }

    for (size_t b = 0; b < band.size(); ++b)
    {
        const double below = total > 0.0 ? -10.0 * std::log10(std::max(band[b], 1e-30) / total) : 127.5;
        frame.shape[b] = (uint8_t) std::clamp(std::lround(2.0 * below), 0L, 255L);
    }

    // Pitch: the autocorrelation is the inverse transform of the power
    // spectrum. Of the lags whose normalised correlation comes within 10 %
    // of the best, the shortest is the period (longer ones are its multiples).
    fft->inverse(spectrum.data(), time.data());
    const float zeroLag = time[0];

    if (zeroLag > 1e-12f * (float) fftSize)
    {
        float best = 0.0f;
        for (int lag = minLag; lag <= maxLag; ++lag)
            best = std::max(best, time[(size_t) lag] / zeroLag * lagCorrection[(size_t) lag]);

        constexpr float kVoiced = 0.5f;
        if (best >= kVoiced)
        {
            const auto r = [&](int lag) { return time[(size_t) lag] / zeroLag * lagCorrection[(size_t) lag]; };

            for (int lag = minLag; lag <= maxLag; ++lag)
            {
                const bool peak = (lag == minLag || r(lag) >= r(lag - 1)) && (lag == maxLag || r(lag) >= r(lag + 1));
                if (peak && r(lag) >= 0.9f * best)
                {
                    // A parabola through the peak and its neighbours places it between lags.
                    double exact = lag;
                    if (lag > minLag && lag < maxLag)
                    {
                        const double a = r(lag - 1), b = r(lag), c = r(lag + 1);
                        const double curvature = a - 2.0 * b + c;
                        if (curvature < 0.0)
                            exact += 0.5 * (a - c) / curvature;
                    }
                    frame.pitchHz = (float) (sampleRate / exact);
                    break;
                }
            }
        }
    }

    frames.push_back(frame);
}

} // namespace larimo::engine
