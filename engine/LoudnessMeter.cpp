/*
 * Feeds planar float audio to a libebur128 state and reads loudness back from it. Each add call
 * extends the same measurement, so the readings cover everything added so far, or its latest
 * stretch for the window.
 */
#include "engine/LoudnessMeter.h"

#include <ebur128.h>

#include <cmath>
#include <limits>
#include <new>

namespace larimo
{

struct LoudnessMeter::State
{
    ~State() { ebur128_destroy(&meter); }

    ebur128_state* meter = nullptr;
};

LoudnessMeter::LoudnessMeter(int numChannels, double sampleRate)
    : state(std::make_unique<State>()), channels(numChannels)
{
    // The histogram mode bins block energies instead of listing them, which keeps memory constant.
    // LRA includes the short-term mode, whose 3-second buffer windowLufs reads.
    const int mode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM;
    state->meter = ebur128_init((unsigned) numChannels, (unsigned long) std::lround(sampleRate), mode);

    if (state->meter == nullptr)
        throw std::bad_alloc();
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const float* const* data, int numSamples)
{
    constexpr int kChunk = 4096;
    interleaved.resize((size_t) kChunk * (size_t) channels);

    for (int start = 0; start < numSamples; start += kChunk)
    {
        const int n = std::min(kChunk, numSamples - start);

        for (int ch = 0; ch < channels; ++ch)
        {
            const float* in = data[ch] + start;
            // Frames are interleaved as the library expects: in stereo, sample 5 of channel 1
            // lands at index 11.
            for (int i = 0; i < n; ++i)
                interleaved[(size_t) (i * channels + ch)] = in[i];
        }

        ebur128_add_frames_float(state->meter, interleaved.data(), (size_t) n);
    }
}

double LoudnessMeter::integratedLufs() const
{
    double lufs = -std::numeric_limits<double>::infinity();
    ebur128_loudness_global(state->meter, &lufs);
    return lufs;
}

double LoudnessMeter::rangeLu() const
{
    double lu = 0.0;
    ebur128_loudness_range(state->meter, &lu);
    return lu;
}

double LoudnessMeter::windowLufs(unsigned milliseconds) const
{
    // Stays -inf if the library rejects the window as too long.
    double lufs = -std::numeric_limits<double>::infinity();
    ebur128_loudness_window(state->meter, milliseconds, &lufs);
    return lufs;
}

} // namespace larimo
