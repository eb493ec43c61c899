#pragma once

#include "engine/model/Run.h"

#include <atomic>

namespace larimo
{

// The offline engine. It keeps no state: every run opens, analyses and renders
// on the calling thread, and concurrent runs share nothing.
class Enhancer
{
public:
    static constexpr int kMaxChannels = larimo::kMaxChannels;

    using ProgressCallback = larimo::ProgressCallback;
    using MeterCallback = larimo::MeterCallback;

    static EnhanceResult run(const juce::File& in,
                             const juce::File& out,
                             const EnhanceSettings& settings,
                             ProgressCallback progress,
                             const std::atomic<bool>& cancel,
                             MeterCallback meter);
};

} // namespace larimo
