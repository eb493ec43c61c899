/*
 * Builds test speech at known levels and measures it. takeOf joins utterances with silent pauses
 * and records where the pauses lie, so that pauseNoiseDb can later measure only there. Utterances
 * are scaled by their active level, which ignores quiet frames, while atLevel, used for the room
 * noise, scales by the RMS of all samples.
 */
#include "RecordedVoices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace larimo::test
{

double activeLevelDb(const std::vector<float>& x, size_t from, size_t to)
{
    const size_t frame = (size_t) (kVoiceRate * 0.01);
    std::vector<double> powers;
    for (size_t at = from; at + frame <= to; at += frame)
    {
        double sum = 0.0;
        for (size_t i = at; i < at + frame; ++i)
            sum += (double) x[i] * x[i];
        powers.push_back(sum / (double) frame);
    }

    double level = 0.0;
    for (auto p : powers)
        level += p / (double) powers.size();

    // Frames more than 15.9 dB below the current level are dropped and the mean is taken again.
    // With half the frames at power 1 and half at 0, the level goes from 0.5 to 1.
    for (int iteration = 0; iteration < 20; ++iteration)
    {
        const double threshold = level * std::pow(10.0, -1.59);
        double sum = 0.0;
        int count = 0;
        for (auto p : powers)
            if (p > threshold)
            {
                sum += p;
                ++count;
            }
        // In pure silence no frame exceeds the threshold, so the level stays as it is instead of
        // dividing by zero.
        level = count > 0 ? sum / count : level;
    }

    return db(level);
}

std::vector<float> atLevel(const std::vector<double>& x, double levelDb)
{
    double sum = 0.0;
    for (auto v : x)
        sum += v * v;
    const double scale = std::pow(10.0, levelDb / 20.0) / std::sqrt(sum / (double) x.size());
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = (float) (x[i] * scale);
    return out;
}

std::vector<float> roomNoise(size_t n, double levelDb, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> x(n);
    double state = 0.0;
    for (auto& v : x)
    {
        // Carrying over 0.7 of the previous value tilts the noise towards low frequencies.
        state = 0.7 * state + gauss(random);
        v = state;
    }
    return atLevel(x, levelDb);
}

double pauseNoiseDb(const std::vector<float>& x, const std::vector<std::pair<size_t, size_t>>& pauses)
{
    // A quarter second is skipped at both ends, so pauses of half a second or less contribute
    // nothing.
    const auto edge = (size_t) (kVoiceRate * 0.25);
    double sum = 0.0;
    size_t count = 0;
    for (const auto& [from, to] : pauses)
        for (size_t i = from + edge; i + edge < std::min(to, x.size()); ++i, ++count)
            sum += (double) x[i] * x[i];
    return db(sum / (double) std::max<size_t>(count, 1));
}

std::vector<float> utterance(const TempDir& dir, const juce::String& path, double levelDb)
{
    const juce::File source(path);
    const auto wav = dir.file(source.getFileNameWithoutExtension() + "-48k.wav");
    // The converted file is reused by name, so recordings sharing a dir need distinct file names.
    if (! wav.existsAsFile())
    {
        EXPECT_EQ(shell("sox " + q(source.getFullPathName()) + " -r 48000 -b 24 " + q(wav.getFullPathName())), 0)
            << path << " (Debian packages pocketsphinx-testdata and alsa-utils)";
    }

    auto audio = readAudio(wav).channels.at(0);
    const double gain = std::pow(10.0, (levelDb - activeLevelDb(audio, 0, audio.size())) / 20.0);
    for (auto& v : audio)
        v = (float) (v * gain);
    return audio;
}

Take takeOf(const TempDir& dir, const std::vector<const char*>& paths, double levelDb, double pauseSeconds)
{
    Take take { std::vector<float>((size_t) kVoiceRate, 0.0f), {} };
    for (const auto* path : paths)
    {
        const auto audio = utterance(dir, path, levelDb);
        take.clean.insert(take.clean.end(), audio.begin(), audio.end());
        // The range is noted before the resize below fills it with silence. The opening second is
        // not listed as a pause.
        take.pauses.emplace_back(take.clean.size(), take.clean.size() + (size_t) (kVoiceRate * pauseSeconds));
        take.clean.resize(take.pauses.back().second, 0.0f);
    }
    return take;
}

} // namespace larimo::test
