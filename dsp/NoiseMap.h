#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace larimo
{

// Noise power spectra learned per section of a recording. The noise reduction
// interpolates between the sections around each frame so that it can follow
// noise that changes slowly over a long file. Section s covers the samples
// s * samplesPerSection .. (s + 1) * samplesPerSection - 1 and its spectrum
// belongs to the middle of that range.
struct NoiseMap
{
    int bins = 0;                          // values per section (fft length / 2 + 1)
    int sectionCount = 0;
    juce::int64 samplesPerSection = 1;
    std::vector<float> profiles;           // sectionCount x bins, section after section

    const float* section(int s) const { return profiles.data() + (size_t) s * (size_t) bins; }
};

} // namespace larimo
