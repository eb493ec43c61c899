#pragma once

#include <juce_core/juce_core.h>

// The man page and the README's table of options, made from the options'
// own table (cli/Options.cpp) as --help is, so that the three say the same.
namespace larimo::cli
{

// larimo(1) in roff, for `version`.
juce::String manPage(const juce::String& version);

// The README's table of options, in Markdown.
juce::String markdownOptions();

} // namespace larimo::cli
