/*
 * Wraps a libswresample context in a push/pull queue. push sends each block through drain, which
 * appends the converted samples to fifo, and pull takes them from its front. finish must follow
 * the last push: it flushes the context, then trims or pads the queue so that the running total in
 * produced matches the length computed from inputLength.
 */
#include "engine/io/Resampler.h"

extern "C"
{
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <new>

namespace larimo::engine
{

Resampler::Resampler(double from, double to) : inRate((int) std::lround(from)), outRate((int) std::lround(to))
{
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;

    if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, outRate, &mono, AV_SAMPLE_FMT_FLT, inRate, 0, nullptr) < 0
        || context == nullptr)
        throw std::bad_alloc();

    // Options take effect at swr_init, so they are all set before it.
    av_opt_set_int(context, "filter_size", 64, 0);
    av_opt_set_int(context, "phase_shift", 10, 0);
    av_opt_set_double(context, "cutoff", 0.97, 0);
    av_opt_set_int(context, "dither_method", 0, 0);

    if (swr_init(context) < 0)
    {
        swr_free(&context);
        throw std::bad_alloc();
    }
}

Resampler::~Resampler()
{
    swr_free(&context);
}

void Resampler::drain(const uint8_t** in, int n)
{
    const auto room = swr_get_out_samples(context, n);

    // The room is an upper bound on what this call can give, so scratch is sized by it and only
    // the samples really made are queued.
    if (room <= 0)
        return;

    scratch.resize((size_t) room);
    auto* out = reinterpret_cast<uint8_t*>(scratch.data());
    const auto made = swr_convert(context, &out, room, in, n);

    if (made > 0)
    {
        fifo.insert(fifo.end(), scratch.begin(), scratch.begin() + made);
        produced += made;
    }
}

void Resampler::push(const float* in, int n)
{
    if (n <= 0 || finished)
        return;

    const auto* bytes = reinterpret_cast<const uint8_t*>(in);
    drain(&bytes, n);
    inputLength += n;
}

void Resampler::finish()
{
    if (finished)
        return;

    finished = true;
    // Taking off 1e-9 keeps rounding error from adding a sample: 441 samples from 44100 to 48000
    // give 480, not 481, while 1000 give 1088.4, so 1089.
    const auto wanted = (int64_t) std::ceil((double) inputLength * outRate / inRate - 1e-9);

    // The filter's tail, then silence or a cut to the exact length.
    for (int guard = 0; produced < wanted && guard < 64; ++guard)
    {
        const auto before = produced;
        drain(nullptr, 0);

        if (produced == before)
            break;
    }

    // Samples already pulled cannot be taken back, so the cut stops at what the queue still holds.
    if (produced > wanted)
        fifo.resize(fifo.size() - std::min(fifo.size(), (size_t) (produced - wanted)));

    for (; produced < wanted; ++produced)
        fifo.push_back(0.0f);
}

int Resampler::pull(float* out, int n)
{
    const auto count = (int) std::min<size_t>((size_t) n, fifo.size());
    std::copy_n(fifo.begin(), count, out);
    fifo.erase(fifo.begin(), fifo.begin() + count);
    return count;
}

} // namespace larimo::engine
