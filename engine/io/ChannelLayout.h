#pragma once

// Speaker layouts as channel masks: the bits of a WAV's dwChannelMask, which
// are FFmpeg's AV_CH_* bits (front left 1, front right 2, front centre 4,
// LFE 8, back left 0x10, ...); the channels come in the order of their bits.

#include <bit>
#include <cstdint>

namespace larimo
{

// The layout a result has when its source says none: mono, stereo, 3.0
// (L R C), quad (L R and the back pair), 5.0 and 5.1 with the back pair,
// 7.0 and 7.1 (back and side pairs), as the WAV writer labels one to six
// channels; 0 (no layout, channels numbered) above eight.
constexpr uint64_t defaultChannelMask(int numChannels)
{
    constexpr uint64_t masks[] = { 0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3f, 0x637, 0x63f };
    return numChannels >= 0 && numChannels <= 8 ? masks[numChannels] : 0;
}

// The layout of a result of `numChannels` from a source whose mask is
// `sourceMask` (0: none said): the source's when it names that many
// channels, else the default.
constexpr uint64_t resultChannelMask(uint64_t sourceMask, int numChannels)
{
    return sourceMask != 0 && std::popcount(sourceMask) == numChannels ? sourceMask : defaultChannelMask(numChannels);
}

// A channel's weight in the loudness by BS.1770 for the speaker of `bit`:
// the LFEs left out, the surrounds (back, side and top-back speakers) +1.5 dB
// (1.41), every other speaker 1.0, as FFmpeg's ebur128 filter weighs them.
constexpr double loudnessWeightOf(uint64_t bit)
{
    constexpr uint64_t lfe = 0x8 | 0x800000000ull;  // LOW_FREQUENCY, LOW_FREQUENCY_2
    constexpr uint64_t surround = 0x10 | 0x100 | 0x20 | 0x8000 | 0x10000 | 0x20000 | 0x200 | 0x400  // back, top back, side
                                  | 0x200000000ull | 0x400000000ull;  // surround direct left, right
    return (bit & lfe) != 0 ? 0.0 : (bit & surround) != 0 ? 1.41 : 1.0;
}

} // namespace larimo
