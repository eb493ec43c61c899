#include "engine/cleanup/PauseCuts.h"

#include <cmath>
#include <limits>

namespace larimo::engine
{

PauseCuts planPauseCuts(const Runs& speechRuns, const std::vector<float>& frameLevelDb, int hop, double sampleRate,
                        double maxPauseSeconds)
{
    PauseCuts cuts;
    const auto keep = (juce::int64) std::llround(maxPauseSeconds * sampleRate);
    const auto guard = std::min<juce::int64>((juce::int64) std::llround(kPauseGuardSeconds * sampleRate), keep / 2);
    const auto fade = (juce::int64) pauseFadeSamples(sampleRate);
    const auto frames = (juce::int64) frameLevelDb.size();

    // The level of the frame a sample lies in (beyond the frames: silence).
    const auto levelAt = [&](juce::int64 sample) {
        const auto frame = sample / hop;
        return frame >= 0 && frame < frames ? frameLevelDb[(size_t) frame] : -200.0f;
    };

    // The power of the frames that a fade from `from` on plays over.
    const auto fadePower = [&](juce::int64 from) {
        double sum = 0.0;
        for (auto frame = from / hop; frame <= (from + fade - 1) / hop; ++frame)
            sum += std::pow(10.0, 0.1 * levelAt(frame * hop));
        return sum;
    };

    for (size_t r = 1; r < speechRuns.size(); ++r)
    {
        const auto start = (juce::int64) speechRuns[r - 1].second * hop;
        const auto end = (juce::int64) speechRuns[r].first * hop;
        const auto length = end - keep - start;

        if (guard < fade || length < fade)
            continue;

        // The joins, where the crossfades sound, go where the pause is
        // quietest: the cut [at, at + length) may start anywhere that leaves
        // the guard before it and after it, in steps of a frame, and the
        // fades before its start and before its end play over the fewest
        // decibels.
        juce::int64 best = start + guard;
        double quietest = std::numeric_limits<double>::infinity();

        for (auto at = start + guard; at <= start + keep - guard; at += hop)
        {
            const auto loudness = fadePower(at - fade) + fadePower(at + length - fade);
            if (loudness < quietest)
            {
                quietest = loudness;
                best = at;
            }
        }

        cuts.push_back({ best, length });
    }

    return cuts;
}

juce::int64 resultPosition(const PauseCuts& cuts, juce::int64 sourcePosition) noexcept
{
    juce::int64 removed = 0;
    for (const auto& cut : cuts)
    {
        if (sourcePosition < cut.start)
            break;
        if (sourcePosition < cut.start + cut.length)
            return cut.start - removed;
        removed += cut.length;
    }
    return sourcePosition - removed;
}

juce::int64 samplesCut(const PauseCuts& cuts, juce::int64 end) noexcept
{
    return end - resultPosition(cuts, end);
}

int pauseFadeSamples(double sampleRate) noexcept
{
    return std::max(1, (int) std::lround(kPauseFadeSeconds * sampleRate));
}

PauseSplicer::PauseSplicer(PauseCuts c, int numChannels, double sampleRate)
    : cuts(std::move(c)), channels(numChannels), fade(pauseFadeSamples(sampleRate)), held(numChannels, fade),
      pointers((size_t) numChannels)
{
}

bool PauseSplicer::process(const float* const* input, int numSamples, const Emit& emit, const Cut& onCut)
{
    if (next >= cuts.size())
    {
        position += numSamples;
        return numSamples == 0 || emit(input, numSamples);
    }

    if (out.getNumSamples() < numSamples)
        out.setSize(channels, numSamples);

    int written = 0;
    int i = 0;

    // Hands on what is in `out` and starts it again.
    const auto flush = [&] {
        for (int ch = 0; ch < channels; ++ch)
            pointers[(size_t) ch] = out.getReadPointer(ch);
        const bool ok = written == 0 || emit(pointers.data(), written);
        written = 0;
        return ok;
    };

    // Copies input samples [from, from + count) to the output's end.
    const auto pass = [&](int from, int count) {
        for (int ch = 0; ch < channels; ++ch)
            out.copyFrom(ch, written, input[ch] + from, count);
        written += count;
    };

    while (i < numSamples)
    {
        const auto p = position + i;
        const int left = numSamples - i;

        if (next >= cuts.size())
        {
            pass(i, left);
            i = numSamples;
            break;
        }

        const auto& cut = cuts[next];
        const auto holdFrom = cut.start - fade, dropFrom = cut.start, mixFrom = cut.start + cut.length - fade,
                   end = cut.start + cut.length;
        const auto until = [&](juce::int64 boundary) { return (int) std::min<juce::int64>(left, boundary - p); };

        if (p < holdFrom)
        {
            const int count = until(holdFrom);
            pass(i, count);
            i += count;
        }
        else if (p < dropFrom)
        {
            const int count = until(dropFrom);
            for (int ch = 0; ch < channels; ++ch)
                held.copyFrom(ch, (int) (p - holdFrom), input[ch] + i, count);
            i += count;
        }
        else if (p < mixFrom)
        {
            i += until(mixFrom);
        }
        else
        {
            const int count = until(end);
            const auto k0 = (int) (p - mixFrom);
            for (int ch = 0; ch < channels; ++ch)
            {
                const float* x = input[ch] + i;
                const float* h = held.getReadPointer(ch);
                float* y = out.getWritePointer(ch, written);
                for (int k = 0; k < count; ++k)
                {
                    // Equal power: the room tone on both sides is noise, unrelated.
                    const double t = juce::MathConstants<double>::halfPi * ((k0 + k) + 0.5) / fade;
                    y[k] = (float) (h[k0 + k] * std::cos(t) + x[k] * std::sin(t));
                }
            }
            written += count;
            i += count;
            if (p + count >= end)
            {
                // What came before the cut goes out before its length is told.
                if (onCut)
                {
                    if (! flush())
                        return false;
                    onCut(cut.length);
                }
                ++next;
            }
        }
    }

    position += numSamples;
    return flush();
}

} // namespace larimo::engine
