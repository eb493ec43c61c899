#pragma once

#include <functional>
#include <vector>

namespace larimo
{

struct ClickRegion
{
    int start = 0;   // samples, in the block's indexing
    int length = 0;
};

// Finds and repairs clicks: mouth clicks, lip smacks, crackle, digital clicks.
//
// Detection, per channel: a linear predictor (order ~ 24 at 48 kHz, scaled
// with the rate) fitted every 10 ms on a 30 ms Hann window (autocorrelation
// and Levinson) whitens the signal; its prediction error is what the model of
// the sound around cannot explain. A click is a short stretch of that error
// that stands out both from the error's robust level (median of |e|) and from
// its largest peaks in the 12 ms before and the 12 ms after it. Both sides
// matter: a voiced onset or a plosive burst stands out from the silence
// before it, but not from the pitch pulses or the noise of the burst that
// follow it; a glottal pulse does not stand out from its neighbours. A stretch
// longer than 5 ms is sound, not a click. Where something is found (or
// rejected only as an onset: a long click's ringing, partly learnt by the
// models over it, looks like sound getting louder) the models are fitted
// again on the signal with it provisionally repaired, so that a loud click
// does not teach the predictor its own ringing, and the error is read again.
//
// Repair: least-squares autoregressive interpolation (Janssen, Veldhuis and
// Vries 1986): an AR model of three times the detection's order fitted by
// Burg's method on 12 ms of context on both sides of the gap, the gap's
// samples those that minimise the model's prediction error over every error
// term they enter (a Toeplitz system, solved by Levinson's recursion). In
// voiced sound the gap is also drawn towards the waveform a whole number of
// pitch periods before and after it (scaled, cross-faded), in proportion to
// how well that copy predicts the sound next to the gap: a prior on the gap
// besides the model's, as in Vaseghi and Rayner's interpolation of speech
// with a long-term predictor. On more than one channel, a channel whose
// high frequencies are no stronger over the gap than around it (it does not
// have the click) is mapped onto each other channel by a short least-squares
// filter at the delay where it best matches it, and the gap is drawn towards
// that mapping too, in proportion to how well it predicts the context: a
// second microphone, or the other side of a stereo mix, heard the sound
// under the click.
//
// prepare() is the only call that allocates (apart from detect() appending to
// the caller's vector). Blocks may be at most maxBlockSamples long; longer
// ones are left alone.
class ClickRepair
{
public:
    void prepare(double sampleRate, int maxBlockSamples);

    // Context the caller gives on each side of the span it wants examined:
    // detect() reports only regions inside [margin(), n - margin()), and
    // repair() reads up to margin() samples on each side of a region.
    int margin() const noexcept { return marginSamples; }

    // The longest region detect() reports (and repair() repairs; longer ones
    // are left as they are). Examined spans of consecutive blocks that overlap
    // by this much see every click whole in one of them.
    int maxRegionLength() const noexcept { return maxRegion; }

    // Finds short impulsive events (about 0.1-5 ms) in channels[c][0..n) that
    // stand out from the sound around them; appends them to `found` sorted by
    // start, merged across channels (a click on any channel gives one region
    // for all), with a few samples of guard on each side.
    void detect(const float* const* channels, int numChannels, int n, std::vector<ClickRegion>& found);

    // Replaces the samples of each region, on every channel, by least-squares
    // autoregressive interpolation from both sides; leaves every other sample
    // as it was, bit for bit. Regions are taken in order of start; ones that
    // overlap or nearly touch are repaired as one gap.
    void repair(float* const* channels, int numChannels, int n, const std::vector<ClickRegion>& regions);

    // Detection's thresholds (set after prepare() to tune): a click's error
    // peak is at least `threshold` times the error's robust deviation on
    // either side (kThreshold from 32 kHz up, more below; prepare() sets it)
    // and `peakRatio` times the largest error peak on either side.
    static constexpr double kThreshold = 7.0;
    double threshold = kThreshold;
    double peakRatio = 2.0;
    // Nor is anything after which the sound is this many times (in RMS)
    // louder than before it, unless it is itself 10 dB louder than that
    // sound (a click at a word's start).
    double onsetRise = 4.0;

private:
    struct Segment
    {
        int begin = 0, end = 0;
    };

    // The prediction error of `signal` under models fitted on `fit` (they
    // differ once clicks are provisionally repaired), every hop whose window
    // meets a region of `only` (all hops when `only` is null).
    void predictionError(const float* fit, const float* signal, int n, const std::vector<ClickRegion>* only);
    // The error's robust level per level block (after a partial refit, only
    // where it changed: the blocks flagged in changedBlock and their reach).
    void robustLevels(int n, bool onlyChanged);
    // The clicks of `signal`, from its `error` and `level`, into `into`;
    // with `keepOnsets`, also what only the onset test rejects (a loud,
    // long click that the models fitted over it have partly learnt rings on
    // past the stretch found and looks like sound getting louder; the refit
    // tells it from a real onset).
    void findClicks(const float* signal, int n, std::vector<ClickRegion>& into, bool keepOnsets);
    // Interpolates x[start .. start + length) from the context in
    // [contextBegin, start) and [start + length, contextEnd).
    // Without `pitched` (the detector's provisional repair), a model of the
    // detection's order on half the context and no pitch term: enough to
    // keep a click out of a refit, at a fraction of the cost.
    void interpolate(float* x, int start, int length, int contextBegin, int contextEnd, bool pitched);
    // The gaps `regions` (sorted) make in [0, n), ones that nearly touch
    // merged, each with its context (up to the next region); a gap longer
    // than the longest repaired is left out.
    void forEachGap(const std::vector<ClickRegion>& regions, int n,
                    const std::function<void(int start, int end, int contextBegin, int contextEnd)>& each);
    // Repairs `regions` (sorted) in x[0..n), merging ones that nearly touch.
    void repairChannel(float* x, int n, const std::vector<ClickRegion>& regions, bool pitched);
    // Solves the Toeplitz system of r[0..m] for rhs[0..length) in place.
    bool solveToeplitz(const double* r, int m, int length);
    int burg(const float* x, const Segment* segments, int numSegments, int order);
    // In voiced sound, the waveform expected over the gap [start, end)
    // (into `periodic`): that a whole number of pitch periods before and
    // after it, scaled and cross-faded; returns the variance of its expected
    // error, 0 where neither side is periodic.
    // With another channel clean over the gap (`partner`, its copy from
    // partnerOrigin on),
    // the waveform it predicts over the gap (into `partnerWave`); returns the
    // variance of its expected error, 0 where it does not match this one.
    double partnerTemplate(const float* x, int start, int end, int contextBegin, int contextEnd);
    double pitchTemplate(const float* x, int start, int end, int m, int contextBegin, int contextEnd);

    double sampleRate = 48000.0;
    int capacity = 0;
    int order = 24, interpolationOrder = 48;
    int hop = 480, window = 1440;
    int levelBlock = 120, levelReach = 480;
    int side = 576, guard = 8, mergeGap = 24, maxClick = 240, maxRegion = 256;
    int context = 576, marginSamples = 1440;
    int shortestPeriod = 96, longestPeriod = 600, pitchWindow = 384, reach = 1608;

    std::vector<float> hann, frame;
    std::vector<double> autocorr, levinsonScratch;
    std::vector<double> hopModels;   // each hop's predictor, order + 1 coefficients
    std::vector<float> hopModelsFloat; // the same, in float for the error filter
    std::vector<float> error;        // |prediction error| per sample
    std::vector<float> level;        // robust deviation of the error per level block
    std::vector<float> blockMedians; // the median of |e| in each level block
    std::vector<char> changedBlock;  // level blocks a partial refit changed
    std::vector<float> sortScratch;
    std::vector<float> work;         // the channel with clicks provisionally repaired
    std::vector<ClickRegion> channelRegions, provisional, allRegions;

    // Interpolation: AR model, Burg's forward and backward errors, the gap's
    // neighbourhood, the normal equations' right-hand side (and solution).
    const float* partner = nullptr;   // the partner channel of the gap being repaired
    int partnerOrigin = 0, partnerDelay = 24, partnerTaps = 4, partnerReach = 28, partnerStride = 0;
    std::vector<float> partnerOriginal; // each channel's context and gap, as before the repair
    std::vector<double> partnerWave;
    double burgPower = 0.0;  // the variance of the Burg model's prediction error
    std::vector<double> ar, band, rhs, known, periodic, toeplitzReversed, toeplitzSaved;
    std::vector<float> burgForward, burgBackward, burgBackwardNext;
    // The pitch search's coarse samples, and the waveforms it takes from a
    // whole number of periods before and after the gap.
    std::vector<float> coarse, excitationBefore, excitationAfter;
};

} // namespace larimo
