#pragma once

// A source read with its clicks repaired (ClickRepair): it examines the
// source once, in order, a stretch at a time, as far as it is read, and keeps
// the repaired samples of each click it found; every read of any part of the
// source, then or later, gets them in place of the damaged ones, and every
// other sample as the source has it. Private to the engine.

#include "dsp/ClickRepair.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <mutex>
#include <vector>

namespace larimo::engine
{

class ClickedSource : public juce::AudioFormatReader
{
public:
    // Repairs the first `channels` channels of `source` (the others it
    // leaves out), examining up to `threads` stretches side by side (the
    // result is the same whatever the threads).
    ClickedSource(std::unique_ptr<juce::AudioFormatReader> source, int channels, int threads);
    ~ClickedSource() override;

    bool readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override;

    // The clicks repaired in what has been examined so far.
    int repairedCount() const noexcept { return (int) patches.size(); }

private:
    struct Patch
    {
        juce::int64 start = 0;
        int length = 0;
        std::vector<float> samples;  // channel after channel
    };

    // What one thread examines a stretch with, and what it found there.
    struct Worker
    {
        ClickRepair repair;
        juce::AudioBuffer<float> window;
        std::vector<ClickRegion> found;
        std::vector<Patch> patches;
        std::vector<float*> pointers;  // into `window`, for the source's reader
    };

    // Examines the source as far as `end` (at least), stretch after stretch.
    bool examineUpTo(juce::int64 end);
    // The stretch from `begin` into the worker's patches.
    bool examine(Worker& worker, juce::int64 begin);
    // The patches over [start, start + n) into `channels` (sample 0 at `start`).
    void applyPatches(float* const* channels, int numChannels, juce::int64 start, int n) const;

    std::unique_ptr<juce::AudioFormatReader> source;
    std::mutex reading;          // the source is read by one worker at a time
    std::vector<Worker> workers;
    std::vector<Patch> patches;  // by start
    std::vector<float*> readPointers;  // a read's channels, where its destination begins
    juce::int64 examined = 0;    // the source is examined before this
    int stretch = 0, margin = 0, overlap = 0;
};

} // namespace larimo::engine
