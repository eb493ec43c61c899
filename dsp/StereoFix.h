#pragma once

#include "dsp/Biquad.h"

namespace larimo
{

// Stereo correction for two-channel speech: a 2x2 gain matrix that repairs
// inverted polarity, a quiet or dead channel, a level imbalance and an image
// that is too wide, followed by a high-pass on the side signal that folds
// everything below 180 Hz to mono.
//
// Adaptive mode (the live chain) measures the input continuously and glides
// towards a matrix recomputed from long-term averages. Fixed mode (the offline
// engine) applies the matrix its owner installs in `current` and `target`
// after `prepare`, unchanged. Anything but two channels passes untouched.
class StereoFix
{
public:
    // One decision of the stereo correction, kept by the engine for its report.
    struct Info
    {
        bool flipped = false;      // right channel enters with inverted polarity
        float correlation = 1.0f;  // c / sqrt(pL * pR)
        float balanceDb = 0.0f;    // 10 log10(pL / pR), positive when left is louder
        float monoBlend = 0.0f;    // 0..1, share that copies the louder channel
        float widthScale = 1.0f;   // factor on the side signal, never below 0.5
        float sideDb = -100.0f;    // side-to-mid power ratio before width reduction
    };

    // Output left = ll * left + lr * right, output right = rl * left + rr * right.
    struct Matrix
    {
        float ll = 1.0f;
        float lr = 0.0f;
        float rl = 0.0f;
        float rr = 1.0f;
    };

    double sampleRate = 48000.0;
    int numChannels = 2;
    int windowLength = 480;      // samples per measurement window (10 ms)
    int windowFill = 0;          // samples in the current window
    int activeWindows = 0;       // windows that passed the activity test
    bool adaptive = false;
    bool lastFlipped = false;    // previous polarity decision, for the hysteresis
    float matrixSmoothing = 0.0f;  // per-sample glide of `current` towards `target`
    float floorDb = -70.0f;      // tracked noise floor of the window levels
    double sumLL = 0.0, sumRR = 0.0, sumLR = 0.0;  // current window
    double avgLL = 0.0, avgRR = 0.0, avgLR = 0.0;  // long-term averages of window means
    Matrix current;
    Matrix target;
    Info info;
    Biquad sideHighPass[4];      // eighth-order Butterworth high-pass, 180 Hz
    Biquad measureHighPass[2];   // 150 Hz high-pass of left and right, measuring only

    // Designs the filters and resets every measurement. Set `adaptive` first.
    void prepare(double sampleRate, int numChannels);

    // Clears the filters and every measurement; a fixed matrix (not
    // adaptive) stays.
    void reset();

    int getLatency() const noexcept { return 0; }

    // In place on two channels; anything else is left untouched.
    void process(float* const* channels, int numChannels, int numSamples);

    // The correction matrix for the powers of left and right and their cross
    // product (means or sums: only their ratios matter). `live` selects the
    // polarity thresholds with hysteresis around `wasFlipped`; offline callers
    // pass false, false. `info` is filled in when not null.
    static Matrix compute(double powerL, double powerR, double crossLR, Info* info, bool live, bool wasFlipped);
};

} // namespace larimo
