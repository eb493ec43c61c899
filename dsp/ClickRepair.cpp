#include "ClickRepair.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <numbers>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace larimo
{
namespace
{

// The prediction error's deviation below which nothing counts as standing
// out (-120 dBFS): digital silence and the last bits of a quiet recording.
constexpr double kErrorFloor = 1e-6;

// The median of |e| of Gaussian noise is 0.6745 of its deviation.
constexpr double kMedianToDeviation = 1.0 / 0.6745;

// A candidate's first sample is where the error exceeds this fraction of
// `threshold` times the centred level; it extends over samples above
// kExtent times that level.
constexpr double kCandidateFraction = 0.6;
constexpr double kExtent = 3.0;

// What stands out by this much (10 dB, in RMS) over the sound after it is a click
// even where that sound is an onset.
constexpr double kClickOverOnset = 3.16;

// The interpolation's model order, in multiples of the detection's.
constexpr int kInterpolationOrderFactor = 3;

// How many times the template's error over the gap exceeds what it leaves of
// the window next to the gap (where the gain was fitted, and nearer in time
// to the period it copies): the pitch drifts, and the windows' own match
// flatters it.
constexpr double kTemplateDistrust = 20.0;

// Joint repair: at most this many channels; a partner channel's roughness
// (mean squared difference) in the gap under this many times its context's;
// its match to the channel (normalised correlation) over this; its delay
// within 0.5 ms; a filter of 2 * 4 + 1 taps (at 48 kHz) mapping it; and its
// error taken as this many times what the filter leaves of the context.
constexpr int kMaxPartnerChannels = 8;
constexpr double kPartnerRoughness = 4.0;
constexpr double kPartnerMatch = 0.5;
constexpr int kMaxPartnerTaps = 17;
constexpr double kPartnerDistrust = 2.0;

int scaled(double seconds, double sampleRate, int atLeast)
{
    return std::max(atLeast, (int) std::lround(seconds * sampleRate));
}

// The median of v[0..count) (reorders it): quickselect with a partition
// that does not branch on the data (the branches of a selection among
// noise-like values are mispredicted half the time).
float median(float* v, int count)
{
    if (count <= 0)
        return 0.0f;
    const int k = count / 2;
    int lo = 0, hi = count;
    while (hi - lo > 16)
    {
        const float a = v[lo], b = v[lo + (hi - lo) / 2], c = v[hi - 1];
        const float pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        // [lo, less) below the pivot.
        int less = lo;
        for (int i = lo; i < hi; ++i)
        {
            const float x = v[i];
            v[i] = v[less];
            v[less] = x;
            less += x < pivot;
        }
        if (k < less)
        {
            hi = less;
            continue;
        }
        if (less > lo)
        {
            lo = less;
            continue;
        }
        // Nothing below the pivot: split off what equals it.
        int equal = less;
        for (int i = less; i < hi; ++i)
        {
            const float x = v[i];
            v[i] = v[equal];
            v[equal] = x;
            equal += x == pivot;
        }
        if (k < equal)
            return pivot;
        lo = equal;
    }
    std::sort(v + lo, v + hi);
    return v[k];
}

// The sum of a[i] b[i] over i < n, in eight float lanes (which vectorises
// without reordering the arithmetic the compiler must keep).
double dot(const float* a, const float* b, int n)
{
    float lanes[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k)
            lanes[k] += a[i + k] * b[i + k];
    double sum = 0.0;
    for (int k = 0; k < 8; ++k)
        sum += lanes[k];
    for (; i < n; ++i)
        sum += (double) a[i] * b[i];
    return sum;
}

// The autocorrelation r[0..maxLag] of x[0..n): each lag summed exactly as
// dot() sums it (the same lanes, the same result), four lags at a time so
// that the loads of x[i] are shared and eight chains of additions run side
// by side (the compiler keeps to two).
void autocorrelate(const float* x, int n, int maxLag, double* r)
{
    int lag = 0;
#if defined(__SSE2__)
    for (; lag + 3 <= maxLag && n - lag - 3 >= 8; lag += 4)
    {
        __m128 low[4], high[4];
        for (int q = 0; q < 4; ++q)
            low[q] = high[q] = _mm_setzero_ps();
        int i = 0;
        for (; i + 8 <= n - lag - 3; i += 8)
        {
            const __m128 a0 = _mm_loadu_ps(x + i), a1 = _mm_loadu_ps(x + i + 4);
            for (int q = 0; q < 4; ++q)
            {
                const float* b = x + lag + q + i;
                low[q] = _mm_add_ps(low[q], _mm_mul_ps(a0, _mm_loadu_ps(b)));
                high[q] = _mm_add_ps(high[q], _mm_mul_ps(a1, _mm_loadu_ps(b + 4)));
            }
        }
        for (int q = 0; q < 4; ++q)
        {
            float lanes[8];
            _mm_storeu_ps(lanes, low[q]);
            _mm_storeu_ps(lanes + 4, high[q]);
            const int count = n - lag - q;
            const float* b = x + lag + q;
            int j = i;
            for (; j + 8 <= count; j += 8)
                for (int k = 0; k < 8; ++k)
                    lanes[k] += x[j + k] * b[j + k];
            double sum = 0.0;
            for (int k = 0; k < 8; ++k)
                sum += lanes[k];
            for (; j < count; ++j)
                sum += (double) x[j] * b[j];
            r[lag + q] = sum;
        }
    }
#endif
    for (; lag <= maxLag; ++lag)
        r[lag] = dot(x, x + lag, n - lag);
}

// dot(a, b), dot(a, a) and dot(b, b) in one pass (the same lanes, the same
// results).
void dot3(const float* a, const float* b, int n, double& ab, double& aa, double& bb)
{
#if defined(__SSE2__)
    __m128 abLow = _mm_setzero_ps(), abHigh = abLow, aaLow = abLow, aaHigh = abLow, bbLow = abLow, bbHigh = abLow;
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m128 a0 = _mm_loadu_ps(a + i), a1 = _mm_loadu_ps(a + i + 4);
        const __m128 b0 = _mm_loadu_ps(b + i), b1 = _mm_loadu_ps(b + i + 4);
        abLow = _mm_add_ps(abLow, _mm_mul_ps(a0, b0));
        abHigh = _mm_add_ps(abHigh, _mm_mul_ps(a1, b1));
        aaLow = _mm_add_ps(aaLow, _mm_mul_ps(a0, a0));
        aaHigh = _mm_add_ps(aaHigh, _mm_mul_ps(a1, a1));
        bbLow = _mm_add_ps(bbLow, _mm_mul_ps(b0, b0));
        bbHigh = _mm_add_ps(bbHigh, _mm_mul_ps(b1, b1));
    }
    const auto finish = [&](__m128 low, __m128 high, const float* x, const float* y) {
        float lanes[8];
        _mm_storeu_ps(lanes, low);
        _mm_storeu_ps(lanes + 4, high);
        double sum = 0.0;
        for (int k = 0; k < 8; ++k)
            sum += lanes[k];
        for (int j = i; j < n; ++j)
            sum += (double) x[j] * y[j];
        return sum;
    };
    ab = finish(abLow, abHigh, a, b);
    aa = finish(aaLow, aaHigh, a, a);
    bb = finish(bbLow, bbHigh, b, b);
#else
    ab = dot(a, b, n);
    aa = dot(a, a, n);
    bb = dot(b, b, n);
#endif
}

// Levinson-Durbin: the predictor a[0..order] (a[0] = 1) from the
// autocorrelation r[0..order]; e[t] = sum_i a[i] x[t - i].
void levinson(const double* r, double* a, double* scratch, int order)
{
    std::fill(a, a + order + 1, 0.0);
    a[0] = 1.0;
    double err = r[0];
    for (int i = 1; i <= order && err > 0.0; ++i)
    {
        double acc = r[i];
        for (int j = 1; j < i; ++j)
            acc += a[j] * r[i - j];
        const double k = -acc / err;
        if (! (std::abs(k) < 1.0))
            break;
        std::copy(a, a + i, scratch);
        for (int j = 1; j < i; ++j)
            a[j] = scratch[j] + k * scratch[i - j];
        a[i] = k;
        err *= 1.0 - k * k;
    }
}

} // namespace

void ClickRepair::prepare(double rate, int maxBlockSamples)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
    capacity = std::max(0, maxBlockSamples);

    order = std::clamp((int) std::lround(24.0 * sampleRate / 48000.0), 8, 64);
    // Below 32 kHz a voice's glottal pulses are as few samples long as a
    // click, and stand out of the error as much (a reader at 16 kHz gave 50
    // regions a minute at the full-band threshold, none at 48 kHz): the
    // threshold rises to twice its value at 16 kHz and below.
    threshold = kThreshold * std::clamp(32000.0 / sampleRate, 1.0, 2.0);
    hop = scaled(0.010, sampleRate, 16);
    window = 3 * hop;
    levelBlock = scaled(0.0025, sampleRate, 8);
    levelReach = scaled(0.010, sampleRate, 16);
    side = scaled(0.012, sampleRate, 16);
    guard = scaled(0.0001, sampleRate, 2);
    mergeGap = scaled(0.0005, sampleRate, 4);
    maxClick = scaled(0.005, sampleRate, 16);
    maxRegion = maxClick + 2 * guard;
    context = std::max(3 * order, scaled(0.012, sampleRate, 16));
    shortestPeriod = scaled(0.002, sampleRate, 8);
    longestPeriod = scaled(0.0125, sampleRate, 16);
    pitchWindow = scaled(0.008, sampleRate, 8);
    reach = std::max(context, pitchWindow + 2 * longestPeriod + order);
    partnerDelay = scaled(0.0005, sampleRate, 4);
    partnerTaps = std::clamp((int) std::lround(4.0 * sampleRate / 48000.0), 1, (kMaxPartnerTaps - 1) / 2);
    partnerReach = partnerDelay + partnerTaps;
    marginSamples = std::max({ side + order + 2 * guard + mergeGap, reach, scaled(0.020, sampleRate, 16) });

    hann.resize((size_t) window);
    for (int i = 0; i < window; ++i)
        hann[(size_t) i] = (float) (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i + 0.5) / window));
    frame.assign((size_t) window, 0.0f);
    autocorr.assign((size_t) order + 1, 0.0);
    hopModels.assign((size_t) (capacity / hop + 1) * (size_t) (order + 1), 0.0);
    hopModelsFloat.assign(hopModels.size(), 0.0f);
    levinsonScratch.assign((size_t) order + 1, 0.0);

    error.assign((size_t) capacity, 0.0f);
    level.assign((size_t) (capacity / levelBlock + 2), 0.0f);
    blockMedians.assign(level.size(), 0.0f);
    changedBlock.assign(level.size(), 0);
    sortScratch.assign((size_t) std::max(levelBlock + 2 * levelReach, side) + 1, 0.0f);
    work.assign((size_t) capacity, 0.0f);

    // Regions of one channel start at least mergeGap apart, merged ones at
    // least `order` apart.
    const auto regionsBound = (size_t) (capacity / std::min(mergeGap, order) + 2);
    for (auto* list : { &channelRegions, &provisional, &allRegions })
    {
        list->clear();
        list->reserve(regionsBound);
    }

    const int longestGap = 2 * maxRegion;
    interpolationOrder = std::min(kInterpolationOrderFactor * order, 128);
    ar.assign((size_t) interpolationOrder + 1, 0.0);
    burgForward.assign((size_t) 2 * context + 2, 0.0f);
    burgBackward.assign((size_t) 2 * context + 2, 0.0f);
    burgBackwardNext.assign((size_t) 2 * context + 2, 0.0f);
    band.assign((size_t) longestGap + (size_t) 2 * interpolationOrder, 0.0);
    toeplitzReversed.assign((size_t) longestGap, 0.0);
    toeplitzSaved.assign((size_t) longestGap, 0.0);
    coarse.assign((size_t) (pitchWindow + longestPeriod) + 2, 0.0f);
    excitationBefore.assign((size_t) longestGap + (size_t) 2 * interpolationOrder, 0.0f);
    excitationAfter.assign((size_t) longestGap + (size_t) 2 * interpolationOrder, 0.0f);
    rhs.assign((size_t) longestGap, 0.0);
    partnerWave.assign((size_t) longestGap, 0.0);
    partnerStride = 2 * reach + longestGap;
    partnerOriginal.assign((size_t) kMaxPartnerChannels * (size_t) partnerStride, 0.0f);
    known.assign((size_t) longestGap + (size_t) 2 * interpolationOrder, 0.0);
    periodic.assign((size_t) longestGap + (size_t) 2 * interpolationOrder, 0.0);
}

void ClickRepair::predictionError(const float* fit, const float* signal, int n, const std::vector<ClickRegion>* only)
{
    size_t next = 0;  // the first region of `only` that may still meet a window

    for (int from = 0; from < n; from += hop)
    {
        const int to = std::min(n, from + hop);
        const int windowStart = (from + to) / 2 - window / 2;
        const int begin = std::max(0, windowStart), end = std::min(n, windowStart + window);

        if (only != nullptr)
        {
            while (next < only->size() && (*only)[next].start + (*only)[next].length <= begin)
                ++next;
            if (next == only->size() || (*only)[next].start >= end)
                continue;
            for (int b = from / levelBlock; b <= (to - 1) / levelBlock; ++b)
                changedBlock[(size_t) b] = 1;
        }

        const int length = end - begin;
        const float* w = hann.data() + (begin - windowStart);
        for (int i = 0; i < length; ++i)
            frame[(size_t) i] = fit[begin + i] * w[i];
        autocorrelate(frame.data(), length, order, autocorr.data());

        // A white floor 60 dB down keeps the model well-conditioned on pure
        // tones; below the error floor there is nothing to model.
        double* coefficients = hopModels.data() + (size_t) (from / hop) * (size_t) (order + 1);
        if (autocorr[0] > kErrorFloor * kErrorFloor * length)
        {
            autocorr[0] *= 1.0 + 1e-6;
            levinson(autocorr.data(), coefficients, levinsonScratch.data(), order);
        }
        else
        {
            std::fill(coefficients, coefficients + order + 1, 0.0);
            coefficients[0] = 1.0;
        }
        float* a = hopModelsFloat.data() + (size_t) (from / hop) * (size_t) (order + 1);
        for (int i = 0; i <= order; ++i)
            a[i] = (float) coefficients[i];

        // The first `order` samples of the block have a shorter past.
        int t = from;
        for (; t < std::min(to, order); ++t)
        {
            float e = signal[t];
            for (int i = 1; i <= t; ++i)
                e += a[i] * signal[t - i];
            error[(size_t) t] = std::abs(e);
        }
        // Twenty-four samples at a time, each tap for all of them
        // (vectorisable, six chains of additions side by side).
        for (; t + 24 <= to; t += 24)
        {
            float e[24];
            for (int k = 0; k < 24; ++k)
                e[k] = signal[t + k];
            for (int i = 1; i <= order; ++i)
            {
                const float c = a[i];
                const float* past = signal + t - i;
                for (int k = 0; k < 24; ++k)
                    e[k] += c * past[k];
            }
            for (int k = 0; k < 24; ++k)
                error[(size_t) (t + k)] = std::abs(e[k]);
        }
        for (; t < to; ++t)
        {
            float e = signal[t];
            for (int i = 1; i <= order; ++i)
                e += a[i] * signal[t - i];
            error[(size_t) t] = std::abs(e);
        }
    }
}

void ClickRepair::robustLevels(int n, bool onlyChanged)
{
    // Each block's own median, then for each block the median of those of
    // the blocks within levelReach: the median of the error over the reach,
    // as near as makes no difference to a threshold, at a ninth of the cost.
    // After a partial refit only the blocks it changed and those within
    // reach of them are read again.
    const int blocks = (n + levelBlock - 1) / levelBlock;
    const int reachBlocks = std::max(1, levelReach / levelBlock);
    for (int block = 0; block < blocks; ++block)
    {
        if (onlyChanged && ! changedBlock[(size_t) block])
            continue;
        const int begin = block * levelBlock, end = std::min(n, begin + levelBlock);
        std::copy(error.begin() + begin, error.begin() + end, sortScratch.begin());
        blockMedians[(size_t) block] = median(sortScratch.data(), end - begin);
    }

    for (int block = 0; block < blocks; ++block)
    {
        const int first = std::max(0, block - reachBlocks), last = std::min(blocks, block + reachBlocks + 1);
        if (onlyChanged && std::none_of(changedBlock.begin() + first, changedBlock.begin() + last, [](char c) { return c != 0; }))
            continue;
        std::copy(blockMedians.begin() + first, blockMedians.begin() + last, sortScratch.begin());
        level[(size_t) block] = median(sortScratch.data(), last - first) * (float) kMedianToDeviation;
    }
}

void ClickRepair::findClicks(const float* signal, int n, std::vector<ClickRegion>& into, bool keepOnsets)
{
    const auto levelAt = [&](int t) { return std::max((double) level[(size_t) (t / levelBlock)], kErrorFloor); };

    // The peak and the robust deviation of the error over [begin, end).
    const auto peakOf = [&](int begin, int end) {
        float peak = 0.0f;
        for (int t = std::max(0, begin); t < std::min(n, end); ++t)
            peak = std::max(peak, error[(size_t) t]);
        return (double) peak;
    };
    const auto deviationOf = [&](int begin, int end) {
        begin = std::max(0, begin);
        end = std::max(begin, std::min(n, end));
        std::copy(error.begin() + begin, error.begin() + end, sortScratch.begin());
        return median(sortScratch.data(), end - begin) * kMedianToDeviation;
    };

    const int last = n - marginSamples - guard;
    for (int t = marginSamples + guard; t < last; ++t)
    {
        // Skip to the next sample over its block's candidate threshold.
        {
            int block = t / levelBlock;
            auto bar = (float) (kCandidateFraction * threshold * levelAt(t));
            int blockEnd = std::min(last, (block + 1) * levelBlock);
            while (t < last && error[(size_t) t] <= bar)
                if (++t == blockEnd && t < last)
                {
                    ++block;
                    bar = (float) (kCandidateFraction * threshold * levelAt(t));
                    blockEnd = std::min(last, (block + 1) * levelBlock);
                }
            if (t >= last)
                break;
        }

        // The stretch around t where the error stays high, allowing dips
        // shorter than mergeGap.
        int first = t, lastHigh = t;
        for (int j = t - 1, dip = 0; j >= std::max(0, t - maxClick) && dip < mergeGap; --j)
        {
            if (error[(size_t) j] > kExtent * levelAt(j))
                first = j, dip = 0;
            else
                ++dip;
        }
        for (int j = t + 1, dip = 0; j < n && j - first <= maxClick && dip < mergeGap; ++j)
        {
            if (error[(size_t) j] > kExtent * levelAt(j))
                lastHigh = j, dip = 0;
            else
                ++dip;
        }
        t = lastHigh + mergeGap;

        if (lastHigh - first + 1 > maxClick)
            continue;

        // The peaks first: they are cheaper than the medians and reject most.
        const double peak = peakOf(first, lastHigh + 1);
        const double peakBefore = peakOf(first - guard - side, first - guard);
        const double peakAfter = peakOf(lastHigh + 1 + guard, lastHigh + 1 + guard + side);
        if (peak <= peakRatio * std::max(peakBefore, peakAfter))
            continue;
        const double deviation = std::max({ deviationOf(first - guard - side, first - guard),
                                            deviationOf(lastHigh + 1 + guard, lastHigh + 1 + guard + side), kErrorFloor });
        if (peak <= threshold * deviation)
            continue;
        // The forward error starts with the click but rings on for up to
        // `order` samples after it; the backward error (the same predictor
        // run the other way) ends with it.
        int lastBackward = first;
        for (int j = first; j <= lastHigh && j + order < n; ++j)
        {
            const double* a = hopModels.data() + (size_t) (j / hop) * (size_t) (order + 1);
            double e = 0.0;
            for (int i = 0; i <= order; ++i)
                e += a[i] * signal[j + i];
            if (std::abs(e) > kExtent * levelAt(j))
                lastBackward = j;
        }

        // Sound that goes on louder than what came before is an onset: a
        // plosive's release and the aspiration after it, a word after a
        // pause, its closure or silence just before (4 ms). The error's level
        // does not tell: each side's model whitens its own sound.
        const auto power = [&](int begin, int end) {
            begin = std::max(0, begin);
            end = std::min(n, end);
            double sum = 0.0;
            for (int j = begin; j < end; ++j)
                sum += (double) signal[j] * signal[j];
            return end > begin ? sum / (end - begin) : 0.0;
        };
        const double powerBefore = power(first - guard - side / 3, first - guard);
        const double powerAfter = power(lastBackward + 1 + guard, lastBackward + 1 + guard + side);
        // A click at a word's start is louder still than the word.
        const bool louderThanAfter = power(first, lastBackward + 1) > kClickOverOnset * kClickOverOnset * powerAfter;
        if (! keepOnsets && ! louderThanAfter
            && powerAfter > onsetRise * onsetRise * std::max(powerBefore, kErrorFloor * kErrorFloor))
            continue;

        const ClickRegion region { first - guard, lastBackward + 1 + guard - (first - guard) };
        if (region.start >= marginSamples && region.start + region.length <= n - marginSamples
            && into.size() < into.capacity())
            into.push_back(region);
    }
}

void ClickRepair::detect(const float* const* channels, int numChannels, int n, std::vector<ClickRegion>& found)
{
    if (n <= 2 * marginSamples || n > capacity || numChannels <= 0)
        return;

    allRegions.clear();
    for (int c = 0; c < numChannels; ++c)
    {
        const float* x = channels[c];
        predictionError(x, x, n, nullptr);
        robustLevels(n, false);
        channelRegions.clear();
        findClicks(x, n, channelRegions, true);

        if (! channelRegions.empty())
        {
            // Read the error again with models fitted where what was found
            // (and a little around it) is provisionally repaired: a loud
            // click's ringing no longer shapes the model, so all of it stands
            // out, not only its onset.
            provisional.clear();
            for (const auto& r : channelRegions)
            {
                const int start = std::max(order, r.start - 2 * guard);
                const int end = std::min(n - order, std::max(r.start + r.length + 2 * guard, r.start + maxClick));
                provisional.push_back({ start, end - start });
            }
            std::copy(x, x + n, work.begin());
            repairChannel(work.data(), n, provisional, false);
            std::fill(changedBlock.begin(), changedBlock.end(), 0);
            predictionError(work.data(), x, n, &provisional);
            robustLevels(n, true);
            channelRegions.clear();
            findClicks(x, n, channelRegions, false);
        }

        // Merge this channel's regions into those of the channels before.
        provisional.clear();
        size_t a = 0, b = 0;
        while (a < allRegions.size() || b < channelRegions.size())
        {
            const bool takeA = b == channelRegions.size()
                               || (a < allRegions.size() && allRegions[a].start <= channelRegions[b].start);
            const ClickRegion r = takeA ? allRegions[a++] : channelRegions[b++];
            if (! provisional.empty() && r.start <= provisional.back().start + provisional.back().length + order)
            {
                auto& back = provisional.back();
                back.length = std::max(back.start + back.length, r.start + r.length) - back.start;
            }
            else if (provisional.size() < provisional.capacity())
                provisional.push_back(r);
        }
        allRegions.swap(provisional);
    }

    for (const auto& r : allRegions)
        if (r.length <= maxRegion)
            found.push_back(r);
}

void ClickRepair::repair(float* const* channels, int numChannels, int n, const std::vector<ClickRegion>& regions)
{
    if (n <= 0 || regions.empty() || numChannels <= 0)
        return;
    if (numChannels == 1 || numChannels > kMaxPartnerChannels)
    {
        for (int c = 0; c < numChannels; ++c)
            repairChannel(channels[c], n, regions, true);
        return;
    }

    // Gap by gap, every channel: a channel without the click there (its
    // high frequencies no stronger in the gap than around it) is a partner
    // the others' interpolation may lean on, as it was before any repair.
    forEachGap(regions, n, [&](int start, int end, int contextBegin, int contextEnd) {
        bool clean[kMaxPartnerChannels] = {};
        for (int c = 0; c < numChannels; ++c)
        {
            const float* x = channels[c];
            const auto roughness = [&](int from, int to) {
                double sum = 0.0;
                for (int t = std::max(from, 1); t < to; ++t)
                    sum += ((double) x[t] - x[t - 1]) * ((double) x[t] - x[t - 1]);
                return to > from ? sum / (to - from) : 0.0;
            };
            const double around = 0.5 * (roughness(std::max(contextBegin, start - context), start)
                                         + roughness(end, std::min(contextEnd, end + context)));
            clean[c] = around > 0.0 && roughness(start, end) < kPartnerRoughness * around;
            std::copy(x + contextBegin, x + contextEnd, partnerOriginal.begin() + (std::ptrdiff_t) c * (std::ptrdiff_t) partnerStride);
        }
        for (int c = 0; c < numChannels; ++c)
        {
            partner = nullptr;
            partnerOrigin = contextBegin;
            for (int other = 0; other < numChannels && partner == nullptr; ++other)
                if (other != c && clean[other])
                    partner = partnerOriginal.data() + (std::ptrdiff_t) other * (std::ptrdiff_t) partnerStride;
            interpolate(channels[c], start, end - start, contextBegin, contextEnd, true);
        }
        partner = nullptr;
    });
}

void ClickRepair::forEachGap(const std::vector<ClickRegion>& regions, int n,
                             const std::function<void(int start, int end, int contextBegin, int contextEnd)>& each)
{
    const int longestGap = (int) rhs.size();
    for (size_t i = 0; i < regions.size();)
    {
        int start = regions[i].start;
        int end = start + regions[i].length;
        size_t j = i + 1;
        while (j < regions.size() && regions[j].start <= end + order)
        {
            end = std::max(end, regions[j].start + regions[j].length);
            ++j;
        }
        const int nextStart = j < regions.size() ? regions[j].start : n;
        i = j;

        start = std::max(0, start);
        end = std::min(n, end);
        if (end > start && end - start <= longestGap)
            each(start, end, std::max(0, start - reach), std::min({ n, end + reach, nextStart }));
    }
}

void ClickRepair::repairChannel(float* x, int n, const std::vector<ClickRegion>& regions, bool pitched)
{
    forEachGap(regions, n, [&](int start, int end, int contextBegin, int contextEnd) {
        interpolate(x, start, end - start, contextBegin, contextEnd, pitched);
    });
}

double ClickRepair::partnerTemplate(const float* x, int start, int end, int contextBegin, int contextEnd)
{
    // The partner channel p (the same sound from another microphone, or the
    // other side of a stereo mix) mapped onto x by a short filter: first the
    // delay at which p best matches x over the context on both sides, then
    // the least-squares taps around that delay. The gap's waveform is the
    // filter run over p; what the filter leaves of the context is its error.
    const int length = end - start;
    const int leftBegin = std::max(contextBegin + partnerReach, start - context);
    const int rightEnd = std::min(contextEnd - partnerReach, end + context);
    const int leftCount = start - leftBegin, rightCount = rightEnd - end;
    if (leftCount < context / 2 || rightCount < context / 2)
        return 0.0;
    // The partner's sample t (its copy starts at partnerOrigin).
    const auto p = [&](int t) { return partner + (t - partnerOrigin); };
    const double energy = dot(x + leftBegin, x + leftBegin, leftCount) + dot(x + end, x + end, rightCount);
    if (! (energy > 0.0))
        return 0.0;

    int bestDelay = 0;
    double bestMatch = kPartnerMatch;
    for (int delay = -partnerDelay; delay <= partnerDelay; ++delay)
    {
        const double cross = dot(x + leftBegin, p(leftBegin - delay), leftCount) + dot(x + end, p(end - delay), rightCount);
        const double power = dot(p(leftBegin - delay), p(leftBegin - delay), leftCount) + dot(p(end - delay), p(end - delay), rightCount);
        const double match = power > 0.0 ? std::abs(cross) / std::sqrt(energy * power) : 0.0;
        if (match > bestMatch)
            bestMatch = match, bestDelay = delay;
    }
    if (bestMatch <= kPartnerMatch)
        return 0.0;

    // Taps h[j], j in [-partnerTaps, partnerTaps]: x[t] ~ sum_j h[j] p[t - delay - j].
    const int taps = 2 * partnerTaps + 1;
    double gram[kMaxPartnerTaps * kMaxPartnerTaps], cross[kMaxPartnerTaps];
    for (int a = 0; a < taps; ++a)
    {
        const int shiftA = bestDelay + a - partnerTaps;
        cross[a] = dot(x + leftBegin, p(leftBegin - shiftA), leftCount) + dot(x + end, p(end - shiftA), rightCount);
        for (int b = 0; b <= a; ++b)
        {
            const int shiftB = bestDelay + b - partnerTaps;
            gram[a * taps + b] = gram[b * taps + a]
                = dot(p(leftBegin - shiftA), p(leftBegin - shiftB), leftCount) + dot(p(end - shiftA), p(end - shiftB), rightCount);
        }
        gram[a * taps + a] *= 1.0 + 1e-9;
    }
    // Cholesky, in place (lower triangle), then the two triangular solves.
    for (int a = 0; a < taps; ++a)
    {
        for (int b = 0; b <= a; ++b)
        {
            double sum = gram[a * taps + b];
            for (int k = 0; k < b; ++k)
                sum -= gram[a * taps + k] * gram[b * taps + k];
            if (a == b)
            {
                if (! (sum > 0.0))
                    return 0.0;
                gram[a * taps + a] = std::sqrt(sum);
            }
            else
                gram[a * taps + b] = sum / gram[b * taps + b];
        }
    }
    double h[kMaxPartnerTaps];
    for (int a = 0; a < taps; ++a)
    {
        double sum = cross[a];
        for (int k = 0; k < a; ++k)
            sum -= gram[a * taps + k] * h[k];
        h[a] = sum / gram[a * taps + a];
    }
    for (int a = taps - 1; a >= 0; --a)
    {
        double sum = h[a];
        for (int k = a + 1; k < taps; ++k)
            sum -= gram[k * taps + a] * h[k];
        h[a] = sum / gram[a * taps + a];
    }
    double explained = 0.0;
    for (int a = 0; a < taps; ++a)
        explained += h[a] * cross[a];
    const double variance = std::max(energy - explained, 1e-9 * energy) / (leftCount + rightCount);

    for (int t = 0; t < length; ++t)
    {
        double sum = 0.0;
        for (int a = 0; a < taps; ++a)
            sum += h[a] * *p(start + t - (bestDelay + a - partnerTaps));
        partnerWave[(size_t) t] = sum;
    }
    return variance;
}

double ClickRepair::pitchTemplate(const float* x, int start, int end, int m, int contextBegin, int contextEnd)
{
    const int length = end - start;
    const int decimation = std::max(1, (int) std::lround(sampleRate / 12000.0));

    // One side: `direction` -1 looks back from the gap, +1 ahead. The period
    // is where the waveform next to the gap best matches itself a period
    // away (searched on a coarse grid of sums of `decimation` samples, then
    // at every sample around the best few). The gap's waveform is then the
    // one a whole number of periods away (far enough that it involves no
    // sample of the gap), scaled by the gain that best maps the window next
    // to the gap onto its own copy that far away; what that mapping leaves
    // of the window is the template's expected error. Returns that error's
    // variance, 0 where the side is not periodic.
    const auto side = [&](int direction, float* lagged) {
        const int windowBegin = direction < 0 ? start - pitchWindow : end;
        const int room = direction < 0 ? windowBegin - contextBegin - m : contextEnd - (windowBegin + pitchWindow);
        const int longest = std::min(longestPeriod, room);
        const double energy = dot(x + windowBegin, x + windowBegin, pitchWindow);
        if (! (energy > 0.0) || longest < shortestPeriod)
            return 0.0;

        const auto match = [&](int period) {
            const float* other = x + windowBegin + direction * period;
            const double cross = dot(x + windowBegin, other, pitchWindow), power = dot(other, other, pitchWindow);
            return power > 0.0 ? cross / std::sqrt(energy * power) : 0.0;
        };

        // Coarse: the window and the stretch it is compared with, summed in
        // groups of `decimation`.
        const int coarseWindow = pitchWindow / decimation;
        const int coarseFirst = (shortestPeriod + decimation - 1) / decimation, coarseLast = longest / decimation;
        const int spanBegin = direction < 0 ? windowBegin - coarseLast * decimation : windowBegin;
        const int spanLength = coarseWindow + coarseLast + 1;
        for (int j = 0; j < spanLength; ++j)
        {
            float sum = 0.0f;
            for (int k = 0; k < decimation; ++k)
            {
                const int at = spanBegin + j * decimation + k;
                sum += at < contextEnd ? x[at] : 0.0f;
            }
            coarse[(size_t) j] = sum;
        }
        const float* here = coarse.data() + (direction < 0 ? coarseLast : 0);
        const double coarseEnergy = dot(here, here, coarseWindow);
        int candidates[3] = { 0, 0, 0 };
        double scores[3] = { 0.0, 0.0, 0.0 };
        double previous = -1.0, beforePrevious = -1.0;
        for (int q = coarseFirst; q <= coarseLast + 1; ++q)
        {
            double score = -1.0;
            if (q <= coarseLast)
            {
                const float* other = here + direction * q;
                const double power = dot(other, other, coarseWindow);
                score = power > 0.0 && coarseEnergy > 0.0 ? dot(here, other, coarseWindow) / std::sqrt(coarseEnergy * power) : 0.0;
            }
            // q - 1 a local maximum: keep the best three.
            if (q - 1 >= coarseFirst && previous >= beforePrevious && previous >= score && previous > 0.5)
            {
                int worst = 0;
                for (int c = 1; c < 3; ++c)
                    if (scores[c] < scores[worst])
                        worst = c;
                if (previous > scores[worst])
                    scores[worst] = previous, candidates[worst] = q - 1;
            }
            beforePrevious = previous;
            previous = score;
        }

        int best = 0;
        double bestMatch = 0.7;  // normalised correlation below which the sound is not periodic
        for (int c = 0; c < 3; ++c)
            if (candidates[c] != 0)
                for (int period = std::max(shortestPeriod, candidates[c] * decimation - decimation + 1);
                     period <= std::min(longest, candidates[c] * decimation + decimation - 1); ++period)
                {
                    const double value = match(period);
                    if (value > bestMatch)
                        bestMatch = value, best = period;
                }
        if (best == 0)
            return 0.0;

        const int lag = best * ((length + best - 1) / best);
        if (lag > room)
            return 0.0;
        const float* other = x + windowBegin + direction * lag;
        const double cross = dot(x + windowBegin, other, pitchWindow), power = dot(other, other, pitchWindow);
        if (! (power > 0.0) || cross <= 0.0)
            return 0.0;
        const double gain = cross / power;
        const double variance = std::max(energy - cross * gain, 1e-6 * energy) / pitchWindow;
        for (int t = 0; t < length; ++t)
            lagged[t] = (float) (gain * x[start + t + direction * lag]);
        return variance;
    };

    const double before = side(-1, excitationBefore.data()), after = side(+1, excitationAfter.data());
    if (before == 0.0 && after == 0.0)
        return 0.0;
    // Both sides: cross-faded over the gap, each side's error weighted as
    // its share.
    double variance = 0.0;
    for (int t = 0; t < length; ++t)
    {
        const double w = before == 0.0 ? 0.0 : after == 0.0 ? 1.0 : 1.0 - (t + 0.5) / length;
        periodic[(size_t) t] = w * excitationBefore[(size_t) t] + (1.0 - w) * excitationAfter[(size_t) t];
        variance += w * w * before + (1.0 - w) * (1.0 - w) * after;
    }
    return variance / length;
}

int ClickRepair::burg(const float* x, const Segment* segments, int numSegments, int wanted)
{
    // Forward and backward errors of every segment, one after another.
    int total = 0;
    for (int s = 0; s < numSegments; ++s)
        for (int t = segments[s].begin; t < segments[s].end; ++t, ++total)
            burgForward[(size_t) total] = burgBackward[(size_t) total] = x[t];

    std::fill(ar.begin(), ar.end(), 0.0);
    ar[0] = 1.0;
    burgPower = total > 0 ? dot(burgForward.data(), burgForward.data(), total) / total : 0.0;
    int m = 0;
    for (; m < wanted; ++m)
    {
        // Stage m + 1 pairs f[t] with b[t - 1] inside each segment.
        double numerator = 0.0, denominator = 0.0;
        for (int s = 0, offset = 0; s < numSegments; offset += segments[s].end - segments[s].begin, ++s)
        {
            const int from = offset + m + 1, count = segments[s].end - segments[s].begin - (m + 1);
            if (count <= 0)
                continue;
            const float* f = burgForward.data() + from;
            const float* b = burgBackward.data() + from - 1;
            double sumFb, sumFf, sumBb;
            dot3(f, b, count, sumFb, sumFf, sumBb);
            numerator += sumFb;
            denominator += sumFf + sumBb;
        }
        if (! (denominator > 1e-30))
            break;
        const double k = std::clamp(-2.0 * numerator / denominator, -0.999999, 0.999999);
        const auto kf = (float) k;
        burgPower *= 1.0 - k * k;

        // The new backward errors go to the other buffer, so that each
        // stage's loop reads only the last stage's values.
        for (int s = 0, offset = 0; s < numSegments; offset += segments[s].end - segments[s].begin, ++s)
        {
            const int from = offset + m + 1, to = offset + segments[s].end - segments[s].begin;
            float* __restrict f = burgForward.data();
            const float* __restrict b = burgBackward.data();
            float* __restrict nb = burgBackwardNext.data();
            for (int t = from; t < to; ++t)
            {
                const float ft = f[t], bt = b[t - 1];
                f[t] = ft + kf * bt;
                nb[t] = bt + kf * ft;
            }
        }
        burgBackward.swap(burgBackwardNext);

        for (int l = 1; l <= m / 2; ++l)
        {
            const double low = ar[(size_t) l], high = ar[(size_t) (m + 1 - l)];
            ar[(size_t) l] = low + k * high;
            ar[(size_t) (m + 1 - l)] = high + k * low;
        }
        if ((m + 1) % 2 == 0)
            ar[(size_t) (m + 1) / 2] += k * ar[(size_t) (m + 1) / 2];
        ar[(size_t) m + 1] = k;
    }
    return m;
}

bool ClickRepair::solveToeplitz(const double* r, int m, int length)
{
    // Levinson's recursion for T u = rhs, T[i][j] = r[|i - j|] (zero beyond
    // m), in O(length^2): `rhs` becomes u. The recursion's y[0..k) is kept
    // both in order and reversed (the latter ending at reversed[length]),
    // so that every update runs forwards through memory.
    double* u = rhs.data();
    double* y = known.data();
    double* reversed = toeplitzReversed.data();
    double* saved = toeplitzSaved.data();
    double normalised[129];
    for (int i = 0; i <= m; ++i)
        normalised[i] = r[i] / r[0];
    for (int i = m + 1; i <= std::min(length, 128); ++i)
        normalised[i] = 0.0;

    for (int i = 0; i < length; ++i)
        u[i] /= r[0];
    if (length == 1)
        return true;
    y[0] = reversed[length - 1] = -normalised[1];
    double alpha = -normalised[1], beta = 1.0;
    for (int k = 1; k < length; ++k)
    {
        beta *= 1.0 - alpha * alpha;
        if (! (beta > 1e-14))
            return false;
        const double* yReversed = reversed + length - k;  // y[k - 1 - j] at j
        double sum = 0.0;
        for (int i = 1; i <= std::min(k, m); ++i)
            sum += normalised[i] * u[k - i];
        const double mu = (u[k] - sum) / beta;
        for (int j = 0; j < k; ++j)
            u[j] += mu * yReversed[j];
        u[k] = mu;
        if (k < length - 1)
        {
            sum = 0.0;
            for (int i = 1; i <= std::min(k, m); ++i)
                sum += normalised[i] * y[k - i];
            alpha = (-(k + 1 <= m ? normalised[k + 1] : 0.0) - sum) / beta;
            // y'[j] = y[j] + alpha y[k - 1 - j], y'[k] = alpha; the reversed
            // copy likewise, one further down.
            std::copy(y, y + k, saved);
            double* __restrict forward = y;
            double* __restrict backward = reversed + length - k;
            for (int j = 0; j < k; ++j)
            {
                forward[j] += alpha * backward[j];
                backward[j] += alpha * saved[j];
            }
            y[k] = alpha;
            reversed[length - k - 1] = alpha;
        }
    }
    return true;
}

void ClickRepair::interpolate(float* x, int start, int length, int contextBegin, int contextEnd, bool pitched)
{
    const int end = start + length;
    const int left = start - contextBegin, right = contextEnd - end;
    int m = std::min({ pitched ? interpolationOrder : order, left - 1, right - 1 });
    if (m < 1)
    {
        // No context to model: a straight line between the neighbours.
        const double a = left > 0 ? x[start - 1] : (right > 0 ? x[end] : 0.0);
        const double b = right > 0 ? x[end] : a;
        for (int i = 0; i < length; ++i)
            x[start + i] = (float) (a + (b - a) * (i + 1) / (length + 1));
        return;
    }

    const int contextLength = pitched ? context : context / 2;
    const Segment segments[] = { { std::max(contextBegin, start - contextLength), start },
                                 { end, std::min(contextEnd, end + contextLength) } };
    m = burg(x, segments, 2, m);

    if (! pitched)
    {
        // The model's prediction forwards from before the gap and backwards
        // from after it (a stationary model predicts both ways with the same
        // coefficients), cross-faded: in O(length * m) rather than the
        // least-squares solution's O(length^2), close enough to keep a click
        // out of a model's fit.
        double* forward = known.data();
        double* backward = rhs.data();
        double* past = band.data();  // m samples before the gap, then the prediction
        for (int i = 0; i < m; ++i)
            past[i] = x[start - m + i];
        for (int t = 0; t < length; ++t)
        {
            double sum = 0.0;
            for (int i = 1; i <= m; ++i)
                sum -= ar[(size_t) i] * past[m + t - i];
            past[m + t] = forward[t] = sum;
        }
        double* future = band.data();  // reversed: m samples after the gap, then the prediction
        for (int i = 0; i < m; ++i)
            future[i] = x[end + m - 1 - i];
        for (int t = 0; t < length; ++t)
        {
            double sum = 0.0;
            for (int i = 1; i <= m; ++i)
                sum -= ar[(size_t) i] * future[m + t - i];
            future[m + t] = sum;
            backward[length - 1 - t] = sum;
        }
        // The weight of the backward prediction, sin^2 rising over the gap,
        // as 0.5 - 0.5 cos by a rotation.
        const double step = std::numbers::pi / length;
        const double stepCos = std::cos(step), stepSin = std::sin(step);
        double c = std::cos(0.5 * step), s = std::sin(0.5 * step);
        for (int t = 0; t < length; ++t)
        {
            const double w = 0.5 - 0.5 * c;
            const double v = (1.0 - w) * forward[t] + w * backward[t];
            const double nextC = c * stepCos - s * stepSin;
            s = s * stepCos + c * stepSin;
            c = nextC;
            if (std::isfinite(v))
                x[start + t] = (float) v;
        }
        return;
    }
    // In voiced sound, the waveform a period away on each side (`periodic`)
    // and how far from it the gap's samples are expected to be.
    const double templateVariance = pitchTemplate(x, start, end, m, contextBegin, contextEnd);
    const double pull = templateVariance > 0.0 ? burgPower / (kTemplateDistrust * templateVariance) : 0.0;
    // And towards the partner channel's sound mapped onto this one.
    const double partnerVariance = partner != nullptr ? partnerTemplate(x, start, end, contextBegin, contextEnd) : 0.0;
    const double partnerPull = partnerVariance > 0.0 ? burgPower / (kPartnerDistrust * partnerVariance) : 0.0;

    // The prediction error e[t] = sum_i a[i] x[t - i] over t in [start, end + m)
    // is A_u x_u + A_k x_k; the gap that makes it closest to the excitation
    // d expected there (zero, or in voiced sound the pitch pulses of the
    // periods around) solves (A_u^T A_u) x_u = -A_u^T (A_k x_k - d),
    // A_u^T A_u Toeplitz (and banded) with the autocorrelation of a.
    double ra[129];
    for (int k = 0; k <= m; ++k)
    {
        double sum = 0.0;
        for (int l = 0; l + k <= m; ++l)
            sum += ar[(size_t) l] * ar[(size_t) (l + k)];
        ra[k] = sum;
    }
    ra[0] *= 1.0 + 1e-12;

    // The known samples' part of each error term: the filter run over the
    // neighbourhood with the gap's samples as zeros.
    double* around = band.data();  // x[start - m .. end + m), the gap zeroed
    for (int i = 0; i < length + 2 * m; ++i)
    {
        const int t = start - m + i;
        around[i] = t >= start && t < end ? 0.0 : (double) x[t];
    }
    // Both filters eight outputs at a time, each coefficient for all eight
    // (vectorisable; every output summed in the same order as alone).
    const auto filter = [&](const double* in, int stride, int count, double* out) {
        int t = 0;
        for (; t + 8 <= count; t += 8)
        {
            double sums[8] = {};
            for (int i = 0; i <= m; ++i)
            {
                const double c = ar[(size_t) i];
                const double* from = in + t + stride * i;
                for (int k = 0; k < 8; ++k)
                    sums[k] += c * from[k];
            }
            std::copy(sums, sums + 8, out + t);
        }
        for (; t < count; ++t)
        {
            double sum = 0.0;
            for (int i = 0; i <= m; ++i)
                sum += ar[(size_t) i] * in[t + stride * i];
            out[t] = sum;
        }
    };
    filter(around + m, -1, length + m, known.data());
    filter(known.data(), 1, length, rhs.data());
    for (int u = 0; u < length; ++u)
        rhs[(size_t) u] = -rhs[(size_t) u] + pull * periodic[(size_t) u] + partnerPull * partnerWave[(size_t) u];
    ra[0] += pull + partnerPull;

    if (! solveToeplitz(ra, m, length))
        return;
    for (int i = 0; i < length; ++i)
        if (! std::isfinite(rhs[(size_t) i]))
            return;
    for (int i = 0; i < length; ++i)
        x[start + i] = (float) rhs[(size_t) i];
}

} // namespace larimo
