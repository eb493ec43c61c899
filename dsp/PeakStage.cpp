#include "dsp/PeakStage.h"

#include "dsp/OnePole.h"
#include "dsp/SimdKernel.h"
#include "dsp/TruePeakMeter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace larimo
{
namespace
{

constexpr int kWindow = 32;   // taps of the interpolation filters
constexpr int kHistory = 34;  // detector history, stored twice over
constexpr int kChunk = 256;   // fast-path decision granularity

double sinc(double x)
{
    return std::abs(x) < 1e-9 ? 1.0 : std::sin(juce::MathConstants<double>::pi * x) / (juce::MathConstants<double>::pi * x);
}

// The largest |dot product| of the 32 taps of each filter with the window
// `w`, each summed in double over eight partial sums (acc[k] takes the taps
// k, k + 8, k + 16, k + 24 in that order), added pairwise at the end. The
// eight sums are two vectors of four, so the products and sums are the same
// whatever the vector width the kernel is built for.
//
// Only a value above `threshold` matters to the caller (any other needs no
// gain), and a filter's value is at most its gain times `peak`, the window's
// largest magnitude: the filters, largest gain first, stop where that bound
// (with room for the rounding of the sums) is within the threshold.
LARIMO_SIMD_KERNEL float largestInterpolated(const std::vector<std::vector<double>>& filters,
                                             const std::vector<double>& gains, const float* w, float peak,
                                             float threshold)
{
    Double4 x[kWindow / 4];
    for (int j = 0; j < kWindow / 4; ++j)
        x[j] = Double4 { (double) w[4 * j], (double) w[4 * j + 1], (double) w[4 * j + 2], (double) w[4 * j + 3] };

    float p = 0.0f;
    for (size_t f = 0; f < filters.size(); ++f)
    {
        if ((double) peak * gains[f] * (1.0 + 1e-4) <= (double) threshold)
            break;

        const double* taps = filters[f].data();
        Double4 low = {}, high = {};
        for (int j = 0; j < kWindow / 4; j += 2)
        {
            Double4 t0, t1;
            std::memcpy(&t0, taps + 4 * j, sizeof t0);
            std::memcpy(&t1, taps + 4 * j + 4, sizeof t1);
            low += t0 * x[j];
            high += t1 * x[j + 1];
        }
        const double sum = ((low[0] + low[1]) + (low[2] + low[3])) + ((high[0] + high[1]) + (high[2] + high[3]));
        p = std::max(p, (float) std::abs(sum));
    }
    return p;
}

// The moving averages of the gain from their running sums over `lookahead`
// samples: 1 where the sum is not below it, else (float) (sum / lookahead)
// (the same value as min(1, sum / lookahead)). Returns the smallest.
LARIMO_SIMD_KERNEL float averagedGains(const double* __restrict sums, double lookahead, float* __restrict applied, int n)
{
    float lowest = 1.0f;
    for (int i = 0; i < n; ++i)
    {
        applied[i] = sums[i] < lookahead ? (float) (sums[i] / lookahead) : 1.0f;
        lowest = applied[i] < lowest ? applied[i] : lowest;
    }
    return lowest;
}

// Passes n samples through a ring delay of length - 1 samples, in place:
// writes each input at pos, pos + 1, ... and returns the value written
// length - 1 samples earlier (the same values as a sample-by-sample loop that
// stores, advances and reads). With `gains`, multiplies each output by it.
inline void delayThrough(float* data, float* line, int length, int pos, int n, const float* gains)
{
    const int delay = length - 1;
    float input[kChunk];
    std::copy(data, data + n, input);

    // Outputs still in the ring: read from pos + 1 on, before any of this chunk is written.
    const int head = std::min(n, delay);
    int rp = pos + 1 == length ? 0 : pos + 1;
    const int first = std::min(head, length - rp);
    std::copy(line + rp, line + rp + first, data);
    std::copy(line, line + (head - first), data + first);

    // Outputs from this chunk's own input.
    std::copy(input, input + (n - head), data + head);

    if (gains != nullptr)
        for (int i = 0; i < n; ++i)
            data[i] *= gains[i];

    // Store the inputs (when n exceeds the ring, the later ones overwrite as in the sample loop).
    for (int i = 0; i < n;)
    {
        const int count = std::min(n - i, length - pos);
        std::copy(input + i, input + i + count, line + pos);
        i += count;
        pos += count;
        if (pos == length)
            pos = 0;
    }
}

} // namespace

void PeakStage::prepare(double sampleRate, int newNumChannels, int newInterpolation, int newLookahead, double releaseMs)
{
    numChannels = std::max(0, newNumChannels);
    interpolation = std::max(1, newInterpolation);
    halfLength = 16;
    detectLatency = detectLatencyFor(interpolation);
    lookahead = std::max(1, newLookahead);

    interpolators.clear();
    interpolatorGains.clear();

    if (interpolation >= 2)
    {
        const auto pi = juce::MathConstants<double>::pi;

        for (int p = 1; p < interpolation; ++p)
        {
            std::vector<double> taps((size_t) kWindow);
            double sum = 0.0;

            for (int i = 0; i < kWindow; ++i)
            {
                auto u = (double) (i - 15) - (double) p / interpolation;
                taps[(size_t) i] = sinc(u) * (0.5 + 0.5 * std::cos(pi * u / 16.5));
                sum += taps[(size_t) i];
            }

            std::vector<float> filter((size_t) kWindow);
            double absSum = 0.0;

            for (int i = 0; i < kWindow; ++i)
            {
                auto t = taps[(size_t) i] / sum;
                filter[(size_t) i] = (float) t;
                absSum += std::abs(t);
            }

            maxFilterGain = std::max(maxFilterGain, (float) absSum);
            addInterpolator(filter);
        }
    }

    releaseCoeff = (float) onePoleCoefficient(releaseMs * 0.001, sampleRate);

    histories.assign((size_t) numChannels, std::vector<float>(2 * kHistory, 0.0f));
    delayLines.assign((size_t) numChannels, std::vector<float>((size_t) (lookahead + detectLatency + 1), 0.0f));
    queueIndex.assign((size_t) (lookahead + 4), 0);
    queueGain.assign((size_t) (lookahead + 4), 1.0f);
    gainRing.assign((size_t) lookahead, 1.0f);

    reset();
}

void PeakStage::addMeterDetector(double sampleRate)
{
    // libebur128 (ITU-R BS.1770-4 true peak) oversamples 4x below 96 kHz and 2x
    // below 192 kHz with a 49-tap Hann-windowed sinc, without normalising its
    // phases; its phase f of factor F judges the point f / F after the sample
    // that the 32-sample window holds at index 15. On dense, bright material
    // it reads higher than the detector's own filters, and that reading is
    // what a result is judged by.
    const int factor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 1;

    if (interpolation < 2)
        return;

    constexpr int taps = 49;
    const int delay = (taps - 1) / 2 / factor;  // input samples from the newest one to the centre
    const auto pi = juce::MathConstants<double>::pi;

    for (int f = 1; f < factor; ++f)
    {
        std::vector<float> filter((size_t) kWindow, 0.0f);
        double absSum = 0.0;

        for (int i = 0; i < kWindow; ++i)
        {
            const int q = 15 + delay - i;  // how many samples before the newest one
            const int t = f + factor * q;   // tap of the 49-tap prototype

            if (q < 0 || t >= taps)
                continue;

            const double m = (double) t - (taps - 1) / 2.0;
            const double x = m * pi / factor;
            const double c = (std::abs(m) < 1e-9 ? 1.0 : std::sin(x) / x) * 0.5 * (1.0 - std::cos(2.0 * pi * t / (taps - 1)));
            filter[(size_t) i] = (float) c;
            absSum += std::abs(c);
        }

        maxFilterGain = std::max(maxFilterGain, (float) absSum);
        addInterpolator(filter);
    }

    // The standard's own filter (at every rate, as TruePeakMeter reads it):
    // phase p of input x[n] judges x at n - 5.875 + p / 4. Its taps sit ten
    // samples back in the window, so that it judges the points 15 + (2p + 1) / 8,
    // between the same two samples as the filters above.
    for (const auto& phase : kAnnex2Phases)
    {
        std::vector<float> filter((size_t) kWindow, 0.0f);
        double absSum = 0.0;

        for (int k = 0; k < (int) std::size(phase); ++k)
        {
            filter[(size_t) (kWindow - 1 - 10 - k)] = phase[k];
            absSum += std::abs(phase[k]);
        }

        maxFilterGain = std::max(maxFilterGain, (float) absSum);
        addInterpolator(filter);
    }
}

void PeakStage::addInterpolator(const std::vector<float>& taps)
{
    double gain = 0.0;
    for (const float t : taps)
        gain += std::abs((double) t);

    const auto at = std::upper_bound(interpolatorGains.begin(), interpolatorGains.end(), gain, std::greater<double>())
                    - interpolatorGains.begin();
    interpolatorGains.insert(interpolatorGains.begin() + at, gain);
    interpolators.emplace(interpolators.begin() + at, taps.begin(), taps.end());
}

void PeakStage::reset()
{
    for (auto& h : histories)
        std::fill(h.begin(), h.end(), 0.0f);
    for (auto& d : delayLines)
        std::fill(d.begin(), d.end(), 0.0f);

    std::fill(gainRing.begin(), gainRing.end(), 1.0f);
    std::fill(queueGain.begin(), queueGain.end(), 1.0f);
    std::fill(queueIndex.begin(), queueIndex.end(), 0);
    ringSum = lookahead;
    ringBelowOne = 0;
    ringPos = delayPos = historyPos = 0;
    front = back = 0;
    counter = 0;
    gain = 1.0f;
    reductionDb = 0.0f;
    minGain = 1.0f;
    prevPeak = 0.0f;
}

void PeakStage::run(juce::dsp::AudioBlock<float>& block)
{
    const int nch = std::min((int) block.getNumChannels(), numChannels);
    const int total = (int) block.getNumSamples();

    if (nch <= 0 || gainRing.empty())
        return;

    for (int start = 0; start < total; start += kChunk)
        runChunk(block, start, std::min(kChunk, total - start), nch);
}

bool PeakStage::fullPathIsIdentity(int nch, float chunkPeak) const
{
    // The full path changes nothing but the delay, the history, the ring
    // position and the queue's placement when: the released gain is 1, the
    // queue holds only gains of 1 (strictly increasing, so a single entry that
    // the first new sample replaces), every ring entry is exactly 1 with a sum
    // of at least `lookahead` (so each average stays 1 and the sum gains +0.0),
    // and no sample can need a gain below 1. The detector sees the chunk and,
    // when interpolating, the 31 samples before it; a window whose largest
    // magnitude times maxFilterGain is within the threshold skips the
    // interpolated points, and its own sample is then within the threshold too.
    if (gain < 1.0f || queueGain[(size_t) front] < 1.0f || ringSum < lookahead || threshold < maxFilterGain * chunkPeak)
        return false;

    if (interpolation >= 2)
    {
        float before = 0.0f;

        for (int ch = 0; ch < nch; ++ch)
        {
            const float* hist = histories[(size_t) ch].data() + historyPos + (kHistory - kWindow) + 1;

            for (int j = 0; j < kWindow - 1; ++j)
                before = std::max(before, std::abs(hist[j]));
        }

        if (threshold < maxFilterGain * before)
            return false;
    }

    return ringBelowOne == 0;
}

void PeakStage::runChunk(juce::dsp::AudioBlock<float>& block, int start, int n, int nch)
{
    const int delayLength = lookahead + detectLatency + 1;
    const bool interpolating = interpolation >= 2;

    float chunkPeak = 0.0f;
    for (int ch = 0; ch < nch; ++ch)
    {
        auto range = juce::FloatVectorOperations::findMinAndMax(block.getChannelPointer((size_t) ch) + start, n);
        chunkPeak = std::max(chunkPeak, std::max(-range.getStart(), range.getEnd()));
    }

    const bool fast = gain >= 1.0f && ringSum >= lookahead - 1e-6 && queueGain[(size_t) front] >= 1.0f
                      && threshold >= maxFilterGain * prevPeak && threshold >= maxFilterGain * chunkPeak;

    // After a full-path chunk `prevPeak` stays above the threshold, so the test
    // above fails for good; a settled limiter (see `fullPathIsIdentity`) still
    // passes the chunk through unchanged, leaving the state exactly as the full
    // path would (including `prevPeak`).
    const bool settled = ! fast && fullPathIsIdentity(nch, chunkPeak);

    if (fast || settled)
    {
        // No gain can be needed: the chunk only passes the delay (and fills the detector history).
        for (int ch = 0; ch < nch; ++ch)
        {
            float* data = block.getChannelPointer((size_t) ch) + start;

            if (interpolating)
            {
                // Only the last kHistory samples stay: earlier ones would be overwritten.
                float* hist = histories[(size_t) ch].data();
                const int first = std::max(0, n - kHistory);
                int hp = (historyPos + first) % kHistory;

                for (int i = first; i < n; ++i)
                {
                    hist[hp] = hist[hp + kHistory] = data[i];
                    hp = hp + 1 == kHistory ? 0 : hp + 1;
                }
            }

            delayThrough(data, delayLines[(size_t) ch].data(), delayLength, delayPos, n, nullptr);
        }

        delayPos = (int) ((delayPos + n) % delayLength);
        if (interpolating)
            historyPos = (historyPos + n) % kHistory;
        counter += n;
        front = 0;
        back = 1;
        queueIndex[0] = counter - 1;
        queueGain[0] = 1.0f;

        if (settled)
        {
            reductionDb = (float) (-20.0 * std::log10(std::max((double) minGain, 1e-12)));
            prevPeak = 2.0f * threshold;
        }
        else
            prevPeak = chunkPeak;

        return;
    }

    // The full path runs in four sweeps over the chunk: detection, needed
    // gains, the gain computer (the only serial part) and the delayed
    // application. Each sample's detection reads only its own input, which
    // the application overwrites after all detection is done, so the sweeps
    // give exactly the values of a sample-by-sample loop.
    float needed[kChunk];
    float applied[kChunk];
    double sums[kChunk];

    // 1. Detection: the sample detectLatency back and, when the window could
    //    hold an inter-sample peak above the threshold, the points after it.
    if (! interpolating)
    {
        std::fill(needed, needed + n, 0.0f);

        for (int ch = 0; ch < nch; ++ch)
        {
            const float* data = block.getChannelPointer((size_t) ch) + start;

            for (int i = 0; i < n; ++i)
                needed[i] = std::max(needed[i], std::abs(data[i]));
        }
    }
    else
    {
        std::fill(needed, needed + n, 0.0f);
        int hp = historyPos;

        for (int ch = 0; ch < nch; ++ch)
        {
            float* hist = histories[(size_t) ch].data();
            const float* data = block.getChannelPointer((size_t) ch) + start;

            // The largest magnitude in each sample's 32-sample window: the 31
            // samples before the chunk and the chunk itself, reduced by
            // doubling spans (window[i] then covers samples i .. i + 31).
            float window[kWindow - 1 + kChunk];
            const int length = kWindow - 1 + n;
            const float* before = hist + historyPos + (kHistory - kWindow) + 1;

            for (int j = 0; j < kWindow - 1; ++j)
                window[j] = std::abs(before[j]);
            for (int i = 0; i < n; ++i)
                window[kWindow - 1 + i] = std::abs(data[i]);

            for (int span = 1; span < kWindow; span *= 2)
                for (int j = 0; j + span < length; ++j)
                    window[j] = std::max(window[j], window[j + span]);

            hp = historyPos;

            for (int i = 0; i < n; ++i)
            {
                const float x = data[i];
                hist[hp] = hist[hp + kHistory] = x;
                const float* w = hist + hp + (kHistory - kWindow) + 1; // w[31] = x
                hp = hp + 1 == kHistory ? 0 : hp + 1;

                float p = std::max(needed[i], std::abs(w[15]));

                if (window[i] * maxFilterGain > threshold)
                    p = std::max(p, largestInterpolated(interpolators, interpolatorGains, w, window[i], threshold));

                needed[i] = p;
            }
        }

        historyPos = hp;
    }

    // 2. Needed gain.
    // (written as a select of two computed values so that it vectorises).
    for (int i = 0; i < n; ++i)
    {
        const float level = needed[i];
        const float ratio = threshold / std::max(level, threshold);
        needed[i] = level > threshold ? ratio : 1.0f;
    }

    // 3. The gain computer, on local copies of the state.
    {
        const int capacity = lookahead + 4;
        float* qGain = queueGain.data();
        juce::int64* qIndex = queueIndex.data();
        float* ring = gainRing.data();
        int qFront = front, qBack = back, pos = ringPos, belowOne = ringBelowOne;
        juce::int64 count = counter;
        float g0 = gain, lowest = minGain;
        double sum = ringSum;

        for (int i = 0; i < n; ++i)
        {
            const float g = needed[i];

            // Sliding minimum over the last lookahead + 1 samples (a ring of
            // `capacity` entries; the wraps are written out to avoid divisions).
            while (qBack != qFront)
            {
                const int last = qBack == 0 ? capacity - 1 : qBack - 1;

                if (qGain[last] < g)
                    break;

                qBack = last;
            }

            qIndex[qBack] = count;
            qGain[qBack] = g;
            qBack = qBack + 1 == capacity ? 0 : qBack + 1;

            while (qIndex[qFront] < count - lookahead)
                qFront = qFront + 1 == capacity ? 0 : qFront + 1;

            ++count;

            // Instant attack to the window minimum, exponential release towards 1.
            // Close to 1 the release step falls below the float resolution and
            // would leave the gain hanging just under 1 for good (a permanent
            // -0.001 to -0.003 dB and no more fast path): once a step no longer
            // moves the gain, the release is complete.
            const float released = g0 + (1.0f - g0) * releaseCoeff;
            g0 = std::min(released == g0 ? 1.0f : released, qGain[qFront]);

            // Moving average over the look-ahead: the running sums here, the
            // divisions after the loop.
            sum += (double) g0 - (double) ring[pos];
            belowOne += (g0 != 1.0f ? 1 : 0) - (ring[pos] != 1.0f ? 1 : 0);
            ring[pos] = g0;
            pos = pos + 1 == lookahead ? 0 : pos + 1;
            sums[i] = sum;
        }

        lowest = std::min(lowest, averagedGains(sums, (double) lookahead, applied, n));

        front = qFront;
        back = qBack;
        ringPos = pos;
        ringBelowOne = belowOne;
        counter = count;
        gain = g0;
        minGain = lowest;
        ringSum = sum;
    }

    // 4. Delay and apply.
    for (int ch = 0; ch < nch; ++ch)
        delayThrough(block.getChannelPointer((size_t) ch) + start, delayLines[(size_t) ch].data(), delayLength, delayPos, n, applied);

    delayPos = (int) ((delayPos + n) % delayLength);

    reductionDb = (float) (-20.0 * std::log10(std::max((double) minGain, 1e-12)));
    prevPeak = 2.0f * threshold;
}

} // namespace larimo
