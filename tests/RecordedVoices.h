#pragma once

// Real recorded speech for tests: a LibriVox reader (a man) from Debian's
// pocketsphinx-testdata, and the woman who speaks the channel names of
// alsa-utils' speaker test.

#include "TestSupport.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace larimo::test
{

inline constexpr double kVoiceRate = 48000.0;

// A power (or power ratio) in dB, -200 dB for silence.
inline double db(double power)
{
    return 10.0 * std::log10(std::max(power, 1e-20));
}

#define LARIMO_READER "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-"
inline const char* const kReader[] = { LARIMO_READER "0870.wav", LARIMO_READER "0880.wav", LARIMO_READER "0890.wav",
                                       LARIMO_READER "0920.wav", LARIMO_READER "0930.wav" };
#undef LARIMO_READER

#define LARIMO_CHANNELS "/usr/share/sounds/alsa/"
inline const char* const kChannelNames[] = {
    LARIMO_CHANNELS "Front_Center.wav", LARIMO_CHANNELS "Front_Left.wav", LARIMO_CHANNELS "Front_Right.wav",
    LARIMO_CHANNELS "Rear_Center.wav",  LARIMO_CHANNELS "Rear_Left.wav",  LARIMO_CHANNELS "Rear_Right.wav",
    LARIMO_CHANNELS "Side_Left.wav",    LARIMO_CHANNELS "Side_Right.wav"
};
#undef LARIMO_CHANNELS

// The active speech level of a stretch of a 48 kHz signal (dB): the mean
// power of its 10 ms frames that lie less than 15.9 dB below that mean,
// found by iterating (the threshold of ITU-T P.56, without its envelope's
// hangover).
double activeLevelDb(const std::vector<float>& x, size_t from, size_t to);
inline double activeLevelDb(const std::vector<float>& x)
{
    return activeLevelDb(x, 0, x.size());
}

// `x` scaled so that its mean power is `levelDb`, in single precision.
std::vector<float> atLevel(const std::vector<double>& x, double levelDb);

// Steady, slightly dark noise (first-order, 0.7) with a level of `levelDb`,
// its own for each seed.
std::vector<float> roomNoise(size_t n, double levelDb, unsigned seed);

// The mean power (dB) of the middles of the pauses [from, to) of a 48 kHz
// signal, a quarter second in from each edge.
double pauseNoiseDb(const std::vector<float>& x, const std::vector<std::pair<size_t, size_t>>& pauses);

// One recording at 48 kHz, its active level set to `levelDb`.
std::vector<float> utterance(const TempDir& dir, const juce::String& path, double levelDb);

// Recordings one after another at `levelDb`, after a second of silence and
// each followed by `pauseSeconds` of it; where the pauses lie.
struct Take
{
    std::vector<float> clean;
    std::vector<std::pair<size_t, size_t>> pauses;
};
Take takeOf(const TempDir& dir, const std::vector<const char*>& paths, double levelDb, double pauseSeconds);

} // namespace larimo::test
