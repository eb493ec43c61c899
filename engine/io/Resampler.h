#pragma once

// A streaming sample-rate converter for one channel: a long windowed sinc,
// flat to 0.97 of the lower Nyquist rate. The output is aligned with the
// input (output sample n is the signal at time n / outRate) and, once the
// input has ended, exactly ceil(inputLength outRate / inRate) samples long
// however the input is cut into blocks. Private to the engine.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct SwrContext;

namespace larimo::engine
{

class Resampler
{
public:
    // Throws std::bad_alloc when the converter cannot be set up.
    Resampler(double inRate, double outRate);
    ~Resampler();

    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Feeds n input samples.
    void push(const float* in, int n);

    // Marks the end of the input: what the filter still holds comes out.
    void finish();

    // Up to n converted samples into `out`; returns how many (fewer only once
    // the input has ended and everything has come out).
    int pull(float* out, int n);

    // How many converted samples are ready.
    size_t ready() const noexcept { return fifo.size(); }

private:
    void drain(const uint8_t** in, int n);

    SwrContext* context = nullptr;
    int inRate, outRate;
    int64_t inputLength = 0, produced = 0;
    bool finished = false;
    std::deque<float> fifo;
    std::vector<float> scratch;
};

} // namespace larimo::engine
