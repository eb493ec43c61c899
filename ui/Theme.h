#pragma once

#include <juce_graphics/juce_graphics.h>

// The palette of the interface, by role.
namespace Theme
{

inline const juce::Colour bg { 0xff050607 };  // window and editor background

} // namespace Theme
