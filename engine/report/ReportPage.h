#pragma once

#include "engine/model/Run.h"

namespace larimo
{

// A one-page picture of a finished run, as a self-contained HTML file (inline
// SVG and CSS; no script, font or other resource, so it opens from disk and
// prints): the source's and the result's waveforms on one time axis with
// speech, pauses and gated stretches shaded, the levelling gain and the
// gate's attenuation, short-term loudness before and after, where the
// clipper and limiter acted, the noise profile against the speech spectrum,
// and the run's figures with a plain line for each warning.
//
// The page is well-formed XML (XHTML syntax), so that it can be checked by
// any XML parser. Each figure sits in an element with `data-key` (the JSON
// report's field name) and `data-value` (its value, read back exactly).
struct ReportPage
{
    // `sourceName`: how the source is shown (its file name). Needs the
    // result's series (EnhanceSettings::gatherSeries); without them the page
    // holds the figures only.
    static juce::String make(const juce::String& sourceName, const EnhanceSettings& settings, const EnhanceResult& result);

    // Writes `page` onto `file` in one step (through an unnamed file in its
    // folder), replacing what was there; false, leaving nothing new behind,
    // when that fails.
    static bool write(const juce::File& file, const juce::String& page);
};

} // namespace larimo
