#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace larimo::bench
{

// Runs `work` `repeats` times and returns the best wall-clock time in seconds:
// the least disturbed run on a noisy machine.
inline double bestOf(int repeats, const std::function<void()>& work)
{
    double best = 1e30;

    for (int i = 0; i < repeats; ++i)
    {
        auto start = juce::Time::getMillisecondCounterHiRes();
        work();
        best = std::min(best, (juce::Time::getMillisecondCounterHiRes() - start) * 0.001);
    }

    return best;
}

// Prints one line: name and seconds of audio per second of processing.
inline void reportSpeed(const juce::String& name, double audioSeconds, double seconds, const juce::String& extra = {})
{
    std::printf("%-52s %10.1fx real time%s\n", name.toRawUTF8(), audioSeconds / seconds, extra.toRawUTF8());
    std::fflush(stdout);
}

// Benchmarks of single blocks register themselves with LARIMO_BLOCK_BENCH and
// run with `larimo_bench blocks`.
struct BlockBench
{
    const char* name;
    void (*run)();
};

inline std::vector<BlockBench>& blockBenches()
{
    static std::vector<BlockBench> all;
    return all;
}

struct BlockBenchRegistration
{
    BlockBenchRegistration(const char* name, void (*run)()) { blockBenches().push_back({ name, run }); }
};

#define LARIMO_BLOCK_BENCH(id)                                                                \
    static void id();                                                                         \
    static ::larimo::bench::BlockBenchRegistration id##Registration(#id, &id);                \
    static void id()

void runEngineBench(const juce::File& source);

// Two microphone tracks of `minutes` (made in `folder` once) mixed, against one enhanced alone.
bool runMultitrackBench(const juce::File& folder, int minutes);  // false when it could not run

// What each lossy encoder at each bit rate does to the loudness and peaks of speech renders.
bool runCodecBench(const juce::File& folder);

} // namespace larimo::bench
