#pragma once

#include "TestSupport.h"

#include "engine/Enhancer.h"

namespace larimo::test
{

// About nine seconds of synthetic speech (espeak-ng) in two sentences, mono, 22.05 kHz,
// made once per test process and shared read-only.
const juce::File& speechSource();

// The speech converted by sox: `soxOptions` go before the output file (rate,
// channels, bits), `effects` after it. The format follows the extension.
juce::File makeSpeech(const TempDir& dir, const juce::String& name, const std::string& soxOptions,
                      const std::string& effects = {});

// One run of the engine, without progress or meter callbacks.
EnhanceResult enhanceFile(const juce::File& in, const juce::File& out, const EnhanceSettings& settings = {});

} // namespace larimo::test
